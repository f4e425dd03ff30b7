// Bytes of a client session fed to the system terminal: each message the
// receiver completes goes to the dispatcher, or to the console once the
// session entered it. Replies are drained and dropped.
#include "comms/console/cmd_mgr.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void Drain(int s) {
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

// Every command group, as the running program has them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ComposeProgram();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (KSInit(), true);
    (void)ready;
    if (size > 8192)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (size)
        send(pair[1], data, size, MSG_NOSIGNAL);
    shutdown(pair[1], SHUT_WR);

    TMState state;
    if (!InitTerminalSession(&state, 0, 0, 3246)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    state.networkSession = 1;
    state.port = state.peer = CreateSocketPort(3246, pair[0], 1);
    for (int i = 0; i < 1000 && state.runState == TM_RUNNING; ++i) {
        int r = MsgStreamReceive(state.request, state.port, 0);
        if (r == 0) {
            if (MsgStreamGetType(state.request) == MSG_TYPE_PLAIN) {
                if (IsConsoleMode(&state))
                    RunConsoleLine(&state);
            } else {
                DispatchTerminalCommand(&state);
            }
            MsgStreamReset(state.request);
        } else if (r < 0) {
            MsgStreamReset(state.request);
            if (!state.port->IsConnected())
                break;
            state.port->ResetStatus();
        } else {
            break;
        }
        Drain(pair[1]);
    }
    CleanupTerminalSession(&state);
    FreeTerminalSessionResources(&state); // closes pair[0]
    close(pair[1]);
    return 0;
}
