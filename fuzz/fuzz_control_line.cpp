// The host window protocol on the control socket, fed what a local client writes: lines of
// decimal request numbers (or anything else) that the server reads, parses and answers through
// the main frame's query handler, until the client stops writing.
#include "foundation/os/ks_os.h"
#include "fuzz/fuzz_net.h"
#include "host/main_frame.h"
#include "platform/shell/control_socket.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

CMainFrame* g_frame = nullptr;
CControlServer* g_server = nullptr;
sockaddr_un g_address{};
char g_folder[] = "/tmp/fuzz_control_line.XXXXXX";

int32_t Query(int32_t request) {
    // The exit request would end the run; the rest are answered as the running program does.
    if (request == 2)
        return 0;
    return g_frame->OnHostQuery(request);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    ComposeProgram();
    if (!mkdtemp(g_folder))
        std::abort();
    std::string path = std::string(g_folder) + "/control";
    g_frame = new CMainFrame;
    g_server = new CControlServer;
    if (g_server->Start(path, Query) != 0)
        std::abort();
    // The server removes its socket when it stops; the folder goes after it.
    std::atexit([] {
        g_server->Stop();
        rmdir(g_folder);
    });
    g_address.sun_family = AF_UNIX;
    std::strncpy(g_address.sun_path, path.c_str(), sizeof g_address.sun_path - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    if (connect(s, reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address) != 0) {
        close(s);
        return 0;
    }
    // Replies are drained while the input is written so that neither side waits on the other.
    std::thread peer(fuzz_net::Drain, s);
    if (size > 0)
        send(s, data, size, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    peer.join(); // the server has closed its end: this client is served
    close(s);
    return 0;
}
