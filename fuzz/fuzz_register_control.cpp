// The register actions posted to /control through the composed web server: the input is what the
// client sends after "POST /control HTTP/1.1\r\n" (its headers, SOAPACTION among them, and the
// envelope), served by the request handling into the register control handler. Register memory
// is at its smallest; one user may write registers, so that a write with the seeds' credentials
// gets past the check and one without them is challenged.
#include "web/http/http_connection.h"
#include "web/http/http_server.h"
#include "web/request/request_handling.h"
#include "web/vfs/vfs.h"

#include "comms/register/register_memory.h"
#include "foundation/base/zor_array.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxInput = 65536;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    SetFlashFileName(nullptr);
    InitFlashStore();
    ComposeProgram();
    SetLoginPauseFunction([](int32_t) {});
    InitRegisterMemory(REGMEM_MIN_SIZE);
    FsMakeDir("/webs");
    InitVfs();
    CZorArray<UserRecord> users(2);
    const char* names[] = {"admin", "guest"};
    const uint32_t rights[] = {ALL_RIGHTS, 0};
    for (int i = 0; i < 2; ++i) {
        users[i] = UserRecord{};
        users[i].type = USER_NAMED;
        users[i].rights = rights[i];
        std::strcpy(users[i].name, names[i]);
        std::strcpy(users[i].password, "pw");
    }
    SetUserList(users, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput)
        return 0;
    CMemoryConnection connection("POST /control HTTP/1.1\r\n" +
                                 std::string(reinterpret_cast<const char*>(data), size));
    connection.sendLimit = 1 << 20;
    ServeHttpConnection(connection, WebRequestCallback);
    return 0;
}
