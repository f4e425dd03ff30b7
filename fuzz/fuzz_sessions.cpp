// Whole sessions of the composed program's byte-stream services, fed what a peer sends: byte 0
// picks the service, the rest arrives on its connection, which the peer then closes.
//   0: a Modbus TCP connection (the slave's session);
//   1, 2: a serial terminal running the Modbus ASCII or RTU slave driver;
//   3: a TCP connection to the data link port (the data link's commands);
//   4: a TCP connection to the system terminal port (greeting, framing, the dispatcher).
// The drivers empty their input when they start, so the bytes must arrive after that, as a peer's
// would: the terminal's peer sends once it has read the greeting; the serial drivers and the data
// link (which greets nobody) run on a port that keeps its input, as if the peer sent each byte
// just after the start.
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_serial.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/register/register_memory.h"
#include "comms/resultstr/data_link_driver.h"
#include "comms/terminal/tcp_terminal.h"
#include "comms/terminal/terminal_records.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "foundation/users/access_list.h"
#include "fuzz/fuzz_net.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class AfterStartPort : public CSocketPort {
public:
    explicit AfterStartPort(int socket) : CSocketPort(socket, 1, 2) {}
    int FlushInput() override { return 0; }
};

constexpr char kGreeting[] = "System Terminal Driver\r\n?";

// The peer: waits for the greeting where the service sends one, then sends its bytes, closes its
// side and reads every reply.
void Peer(int s, const uint8_t* data, size_t size, bool greeted) {
    char buffer[4096];
    size_t seen = 0;
    while (greeted && seen < sizeof kGreeting - 1) {
        ssize_t n = recv(s, buffer, sizeof kGreeting - 1 - seen, 0);
        if (n <= 0)
            break;
        seen += static_cast<size_t>(n);
    }
    fuzz_net::SendAll(s, data, size);
    fuzz_net::Drain(s);
}

// A driver on a session whose port keeps what arrived before the start. The data link's port
// numbers its session as the data link service does.
void DriverSession(int socket, void (*driver)(TMState*), uint32_t portIndex, bool dataLink) {
    TMState state;
    if (!InitTerminalSession(&state, 0, 0, portIndex)) {
        close(socket);
        return;
    }
    state.port = state.peer = new AfterStartPort(socket);
    if (dataLink) {
        state.networkSession = 1;
        state.echo = 0;
        BeginTerminalSession(&state);
    }
    driver(&state);
    if (dataLink)
        EndTerminalSession(&state);
    CleanupTerminalSession(&state);
    FreeTerminalSessionResources(&state); // closes the socket
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Inputs can make the program connect out or listen (an Ethernet terminal, a Modbus master
    // node): the entry keeps to a network namespace of its own when the system grants one.
    fuzz_net::OwnNetwork();
    KSInit();
    ComposeProgram();
    SetLoginPauseFunction([](int32_t) {});
    InitRegisterMemory(-1);
    InitModbusMaps();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    int pair[2];
    if (!fuzz_net::OpenPair(pair))
        return 0;
    const int service = data[0] % 5;
    std::thread peer(Peer, pair[1], data + 1, size - 1, service == 4);
    switch (service) {
    case 0:
        ModbusTcpSession(reinterpret_cast<void*>(static_cast<intptr_t>(pair[0])));
        break;
    case 1:
        DriverSession(pair[0], ModbusAsciiDriver, 1, false);
        break;
    case 2:
        DriverSession(pair[0], ModbusRtuDriver, 1, false);
        break;
    case 3:
        DriverSession(pair[0], DataLinkDriver, static_cast<uint32_t>(GetDataLinkServicePort()), true);
        break;
    default:
        RunTcpTerminalSession(pair[0], GetSystemTerminalServicePort());
        break;
    }
    peer.join();
    close(pair[1]);
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    return 0;
}
