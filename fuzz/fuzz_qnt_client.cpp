// The QNT gateway client of the composed program, fed what a gateway sends: the input is the
// byte stream of the gateway's Modbus TCP answers (a read of the command block, then the write of
// the status block, cycle after cycle), which the gateway then closes. The client runs its
// exchange on a connection to a stand-in gateway on the loopback interface, with no pause
// between cycles.
#include "comms/modbus/modbus_tcp_client.h"
#include "comms/qnt/qnt_client.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int g_listener = -1;
uint16_t g_port = 0;

// A new network namespace starts with its loopback interface down.
void LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
    if (ioctl(s, SIOCGIFFLAGS, &request) == 0 && !(request.ifr_flags & IFF_UP)) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, &request);
    }
    close(s);
}

void Gateway(const uint8_t* data, size_t size) {
    int s = accept(g_listener, nullptr, nullptr);
    if (s < 0)
        return;
    if (size > 0)
        send(s, data, size, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
    close(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Commands can start inspections and products that talk to the network: keep to a network
    // namespace of its own when the system grants one.
    if (unshare(CLONE_NEWNET) == 0)
        LoopbackUp();
    KSInit();
    ComposeProgram();
    InitRegisterMemory(-1);
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(g_listener, 1) != 0 ||
        getsockname(g_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        __builtin_trap();
    g_port = ntohs(address.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    std::thread gateway(Gateway, data, size);
    CModbusTcpClient client;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    client.SetAddress(loopback);
    client.SetPort(g_port);
    client.SetTimeouts(5000, 1000, 1000);
    if (client.Connect() == MBC_OK) {
        RunQntClientExchange(client, 0);
        client.Close();
    } else {
        // Nothing connects: let the gateway's accept end.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(g_port);
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(s);
    }
    gateway.join();
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    return 0;
}
