// A connection accepted by an Ethernet terminal of the composed program, fed what its peer
// sends: byte 0 picks the configured driver (a position in the driver table), the rest arrives
// on the connection, which the peer then closes. The drivers empty their input when they start:
// the channel keeps it, as if the peer sent each byte just after.
#include "comms/ethterm/ethernet_terminal.h"
#include "comms/register/register_memory.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "foundation/users/access_list.h"
#include "fuzz/fuzz_net.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <unistd.h>

namespace {

class AfterStartPort : public CSocketPort {
public:
    using CSocketPort::CSocketPort;
    int FlushInput() override { return 0; }
};

CSocketPort* MakeChannel(int serviceId, int socket, int sessionNumber) {
    return new (std::nothrow) AfterStartPort(socket, serviceId, sessionNumber);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Drivers can connect out or listen: keep to a network namespace of its own when granted.
    fuzz_net::OwnNetwork();
    KSInit();
    ComposeProgram();
    SetLoginPauseFunction([](int32_t) {});
    InitRegisterMemory(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int drivers = GetTerminalDriverCount();
    if (size < 1 || size > 8192 || drivers <= 0)
        return 0;
    const TerminalDriverEntry* driver = GetTerminalDriver(data[0] % drivers);
    if (!driver)
        return 0;
    int pair[2];
    if (!fuzz_net::OpenPair(pair))
        return 0;
    std::thread peer = fuzz_net::SendAllThenDrain(pair[1], data + 1, size - 1);
    // Socket type 1 and the first port of the range, as a new server terminal has them.
    RunEthernetTerminalConnection(pair[0], ENET_TERM_DEFAULT_PORT_BASE, driver->id, 1, MakeChannel);
    peer.join();
    close(pair[1]);
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    return 0;
}
