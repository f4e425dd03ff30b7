// The QNT gateway client of the composed program, fed what a gateway sends: the input is the
// byte stream of the gateway's Modbus TCP answers (a read of the command block, then the write of
// the status block, cycle after cycle), which the gateway then closes. The client runs its
// exchange on a connection to a stand-in gateway on the loopback interface, with no pause
// between cycles.
#include "comms/modbus/modbus_tcp_client.h"
#include "comms/qnt/qnt_client.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "fuzz/fuzz_net.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int g_listener = -1;
uint16_t g_port = 0;

void Gateway(const uint8_t* data, size_t size) {
    int s = accept(g_listener, nullptr, nullptr);
    if (s < 0)
        return;
    fuzz_net::SendAll(s, data, size);
    fuzz_net::Drain(s);
    close(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Commands can start inspections and products that talk to the network: keep to a network
    // namespace of its own when the system grants one.
    fuzz_net::OwnNetworkWithLoopback();
    KSInit();
    ComposeProgram();
    InitRegisterMemory(-1);
    g_listener = fuzz_net::ListenOnLoopback(1, &g_port);
    if (g_listener < 0)
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    std::thread gateway(Gateway, data, size);
    CModbusTcpClient client;
    client.SetAddress(fuzz_net::kLoopback);
    client.SetPort(g_port);
    client.SetTimeouts(5000, 1000, 1000);
    if (client.Connect() == MBC_OK) {
        RunQntClientExchange(client, 0);
        client.Close();
    } else {
        // Nothing connects: let the gateway's accept end.
        const int s = fuzz_net::ConnectToLoopback(g_port);
        if (s >= 0)
            close(s);
    }
    gateway.join();
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    return 0;
}
