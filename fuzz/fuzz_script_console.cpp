// What a client sends to a 'J' '+' session: the whole input is in the connection before the
// command runs, and the client then closes its side, so the loop ends at "#J-" or when the channel
// is gone. Debug messages posted meanwhile go to the listener.
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "foundation/users/access_list.h"
#include "fuzz/fuzz_net.h"
#include "program/compose_program.h"
#include "script/console/script_console.h"

#include <cstddef>
#include <cstdint>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (KSInit(), ComposeProgram(), true);
    (void)ready;
    if (size > 16384)
        return 0;
    int pair[2];
    if (!fuzz_net::OpenPair(pair))
        return 0;
    std::thread client = fuzz_net::SendAllThenDrain(pair[1], data, size);

    TMState state;
    if (!InitTerminalSession(&state, 0, 0, 3246)) {
        close(pair[0]);
        client.join();
        close(pair[1]);
        return 0;
    }
    state.networkSession = 1;
    state.port = state.peer = CreateSocketPort(3246, pair[0], 1);
    BeginTerminalSession(&state);
    std::thread poster([] {
        for (int i = 0; i < 50; ++i)
            PostScriptDebugMessage("message", i, 2);
    });
    MsgStreamReset(state.request);
    const uint8_t request[] = {0xA8, 'J', '+'};
    state.request->Write(request, sizeof request);
    DispatchTerminalCommand(&state);
    poster.join();
    EndTerminalSession(&state);
    CleanupTerminalSession(&state);
    FreeTerminalSessionResources(&state); // closes pair[0]
    client.join();
    close(pair[1]);
    return 0;
}
