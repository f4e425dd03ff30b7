// The built-in programs through the composed web server: the first byte picks the program and
// the method, the rest is what the client sends after "<method> /cgi_bin/<program>" (its query,
// the rest of the head and any body), served by the request handling and the program runners.
//   byte 0 & 3: image.cgi, result_table.cgi, config_server.cgi (3 as 0); bit 2 set: POST, else GET.
// A camera runs so that the data server behind the programs has a driver to serve from.
#include "web/http/http_connection.h"
#include "web/http/http_server.h"
#include "web/request/request_handling.h"
#include "web/results/inspect_data_server.h"
#include "web/vfs/vfs.h"

#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "host/camera_model.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t kMaxInput = 65536;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    SelectCameraModel(GetSelectedTypeCode());
    SetFlashFileName(nullptr);
    InitFlashStore();
    ComposeProgram();
    InitAcquisitionController();
    InitCameraDrivers();
    InitImageManager();
    StartCameraDriver();
    FsMakeDir("/webs");
    InitVfs();
    // The data server's thread starts with the first request that needs it; started here, it is
    // not taken for a program's thread that an input left running.
    GetDataServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput)
        return 0;
    static const char* const kPrograms[] = {"image.cgi", "result_table.cgi", "config_server.cgi"};
    const std::string method = data[0] & 4 ? "POST" : "GET";
    CMemoryConnection connection(method + " /cgi_bin/" + kPrograms[(data[0] & 3) % 3] +
                                 std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    connection.sendLimit = 1 << 22;
    const int32_t running = KSGetRunningThreadCount();
    ServeHttpConnection(connection, WebRequestCallback);
    // A posted program runs on its own thread, which ends after it has signalled its end.
    KSWaitThreadsEnded(running, 10000);
    return 0;
}
