// Whole sessions of the composed program's byte-stream services, fed what a peer sends: byte 0
// picks the service, the rest arrives on its connection, which the peer then closes.
//   0: a Modbus TCP connection (the slave's session);
//   1, 2: a serial terminal running the Modbus ASCII or RTU slave driver;
//   3: a TCP connection to the data link port (the data link's commands);
//   4: a TCP connection to the system terminal port (greeting, framing, the dispatcher).
// The drivers empty their input when they start: the serial port keeps it, as if the peer sent
// each byte just after.
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_serial.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/register/register_memory.h"
#include "comms/terminal/tcp_terminal.h"
#include "comms/terminal/terminal_records.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

class AfterStartPort : public CSocketPort {
public:
    explicit AfterStartPort(int socket) : CSocketPort(socket, 1, 2) {}
    int FlushInput() override { return 0; }
};

void ReadReplies(int s) {
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
}

void SerialDriver(int socket, void (*driver)(TMState*)) {
    TMState state;
    if (!InitTerminalSession(&state, 0, 0, 1)) {
        close(socket);
        return;
    }
    state.port = state.peer = new AfterStartPort(socket);
    driver(&state);
    CleanupTerminalSession(&state);
    FreeTerminalSessionResources(&state); // closes the socket
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Inputs can make the program connect out or listen (an Ethernet terminal, a Modbus master
    // node): the entry keeps to a network namespace of its own when the system grants one.
    unshare(CLONE_NEWNET);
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
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (size > 1)
        send(pair[1], data + 1, size - 1, MSG_NOSIGNAL);
    shutdown(pair[1], SHUT_WR);
    std::thread peer(ReadReplies, pair[1]);
    switch (data[0] % 5) {
    case 0:
        ModbusTcpSession(reinterpret_cast<void*>(static_cast<intptr_t>(pair[0])));
        break;
    case 1:
        SerialDriver(pair[0], ModbusAsciiDriver);
        break;
    case 2:
        SerialDriver(pair[0], ModbusRtuDriver);
        break;
    case 3:
        RunTcpTerminalSession(pair[0], GetDataLinkServicePort());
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
