// Bytes from a robot controller: the first byte picks the driver (Fanuc,
// MotoMan, ABB serial or Brackwell Arms), the rest is what the controller
// sends; the driver runs its session on them until the peer has nothing more.
// The message parsers also see the bytes directly. Every driver empties its input
// when it starts (and some after a bad frame): the port keeps its input there, as
// if the controller sent each byte just after, so the bytes reach the protocol.
// The controller reads every reply, so the driver runs through the whole input
// instead of ending on its write time-out.
#include "comms/register/register_memory.h"
#include "comms/robot/abb_driver.h"
#include "comms/robot/brackwell_driver.h"
#include "comms/robot/fanuc_driver.h"
#include "comms/robot/motoman_driver.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "fuzz/fuzz_net.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <thread>
#include <unistd.h>

namespace {

class AfterStartPort : public CSocketPort {
public:
    explicit AfterStartPort(int socket) : CSocketPort(socket, 1, 2) {}
    int FlushInput() override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Inputs can make the program connect out or listen (an Ethernet terminal, a Modbus master
    // node): the entry keeps to a network namespace of its own when the system grants one.
    fuzz_net::OwnNetwork();
    ComposeProgram();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (KSInit(), InitRegisterMemory(-1), true);
    (void)ready;
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t* body = data + 1;
    int n = static_cast<int>(size - 1);
    AbbFrame frame;
    AbbParseFrame(body, n, frame);
    MotoRequest request;
    MotoParseRequest(body, n, true, request);
    MotoParseRequest(body, n, false, request);
    if (n >= 5)
        FanucParseRequest(body);

    void (*drivers[])(TMState*) = {FanucDriver, MotoManDriver, AbbDriver, BrackwellDriver};
    void (*driver)(TMState*) = drivers[data[0] % 4];
    int pair[2];
    if (!fuzz_net::OpenPair(pair))
        return 0;
    // Drained until the driver's end closes.
    std::thread reader = fuzz_net::SendAllThenDrain(pair[1], body, size - 1);
    TMState state;
    if (InitTerminalSession(&state, 0, 0, 1)) {
        state.networkSession = 1;
        // Session number 2 against port index 1: not the terminal's own serial port.
        state.port = state.peer = new AfterStartPort(pair[0]);
        driver(&state);
        CleanupTerminalSession(&state);
        FreeTerminalSessionResources(&state); // closes pair[0]
    } else {
        close(pair[0]);
    }
    reader.join();
    close(pair[1]);
    return 0;
}
