// What Modbus TCP servers answer the camera's clients, read by the clients' own socket code from a
// stand-in server on the loopback interface. Byte 0 picks the client:
//   0-2: a bus coupler type (in probing order): the probe and configuration read on one
//        connection, then the start, the configuration again and up to four cyclic exchanges on a
//        second, as the transfer thread runs them;
//   3:   a Modbus master node: bytes 1.. give its transactions ([count], then per transaction
//        [function: even reads holding registers, odd writes them][local high][local low][count]),
//        then up to four polling passes on one connection.
// The rest is what the server sends: per connection, [length high][length low][bytes] (a short
// length takes what remains), all of it at once, then the server closes its side, so a client that
// waits for more reads the end at once. Connections past the last piece are closed unanswered.
#include "comms/coupler/enet_io.h"
#include "comms/coupler/enet_io_device.h"
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_master.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "fuzz/fuzz_net.h"
#include "program/compose_program.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kMaxInput = 8192;

int g_listener = -1;
uint16_t g_port = 0;
std::atomic<bool> g_done{false};

// Accepts connections until the input is done, each answered with the next piece.
void Server(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (;;) {
        int s = accept(g_listener, nullptr, nullptr);
        if (s < 0)
            continue;
        if (g_done.load()) {
            close(s);
            return;
        }
        size_t length = 0;
        if (size - at >= 2) {
            length = std::min(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
            at += 2;
        } else {
            at = size;
        }
        fuzz_net::SendAll(s, data + at, length);
        at += length;
        fuzz_net::Drain(s);
        close(s);
    }
}

CEnetIODevice* DeviceAt(int index) {
    CEnetIODevice* d = FirstEnetIODevice();
    for (int i = 0; d && d->Next() && i < index; ++i)
        d = d->Next();
    return d;
}

void RunCoupler(CEnetIODevice* d) {
    d->Client().SetPort(g_port);
    uint8_t outputWidths[ENET_IO_MAX_WIDTHS], inputWidths[ENET_IO_MAX_WIDTHS];
    int oc = ENET_IO_MAX_WIDTHS, ic = ENET_IO_MAX_WIDTHS;
    const bool found = d->Probe(fuzz_net::kLoopback, true) == 0 &&
                       d->ReadConfiguration(outputWidths, &oc, inputWidths, &ic) == 0;
    d->Stop();
    if (!found)
        return;
    if (d->Start() == 0) {
        oc = ic = ENET_IO_MAX_WIDTHS;
        if (d->ReadConfiguration(outputWidths, &oc, inputWidths, &ic) == 0) {
            uint16_t outputs[ENET_IO_MAX_WIDTHS];
            uint16_t inputs[ENET_IO_MAX_WIDTHS] = {};
            const int n = EnetIoSplitOutputs(0xA5A5A5A5A5A5A5A5ull, outputWidths, oc, outputs);
            for (int pass = 0; pass < 4; ++pass) {
                if (d->Exchange(outputs, n, inputs, ic) != 0)
                    break;
                (void)EnetIoPackInputs(inputs, inputWidths, ic);
            }
        }
    }
    d->Stop();
}

// The transactions; the number of bytes they took.
size_t ConfigureNode(ModbusMasterNode& node, const uint8_t* data, size_t size) {
    if (size < 1)
        return size;
    const int count = data[0] % 8 + 1;
    size_t at = 1;
    for (int i = 0; i < count && at + 4 <= size; ++i, at += 4) {
        ModbusTransaction t;
        t.id = static_cast<uint16_t>(i);
        t.functionCode = (data[at] & 1) ? 16 : 3;
        t.localAddress = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
        t.remoteStart = static_cast<uint16_t>(100 * i);
        t.count = data[at + 3];
        node.transactions.push_back(t);
    }
    return at;
}

void RunMasterNode(ModbusMasterNode& node) {
    node.SetAddress(fuzz_net::kLoopback);
    node.SetPort(g_port);
    node.SetTimeouts(1000, 1000, 1000);
    if (node.Connect() != 0)
        return;
    for (int pass = 0; pass < 4 && node.IsConnected(); ++pass)
        if (RunModbusMasterPass(&node) != 0)
            break;
    node.Close();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The clients connect only to the stand-in; keep to a network namespace of its own when the
    // system grants one.
    fuzz_net::OwnNetworkWithLoopback();
    KSInit();
    ComposeProgram();
    InitRegisterMemory(-1);
    g_listener = fuzz_net::ListenOnLoopback(4, &g_port);
    if (g_listener < 0)
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput)
        return 0;
    const int client = data[0] % 4;
    ModbusMasterNode node;
    size_t at = 1;
    if (client == 3)
        at += ConfigureNode(node, data + 1, size - 1);
    g_done = false;
    std::thread server(Server, data + at, size - at);
    if (client == 3)
        RunMasterNode(node);
    else if (CEnetIODevice* d = DeviceAt(client))
        RunCoupler(d);
    // The clients have closed every connection: the server waits in accept, woken by this one.
    g_done = true;
    const int wake = fuzz_net::ConnectToLoopback(g_port);
    if (wake < 0)
        __builtin_trap();
    server.join();
    close(wake);
    // The server may have ended on a connection of the clients' that it had not yet taken: what
    // is left waiting, the wake-up among it, must not meet the next input's server.
    for (pollfd p{g_listener, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
        const int s = accept(g_listener, nullptr, nullptr);
        if (s < 0)
            break;
        close(s);
    }
    return 0;
}
