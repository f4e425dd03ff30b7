// Modbus TCP requests per second over 1, 8 and 32 connections on loopback: our slave beside a
// libmodbus server (libmodbus-dev) that, like ours, serves each connection on a thread of its
// own over one shared register map. Every client sends, one at a time, a read of ten registers
// and then a write of one register, and waits for each answer.
// The libmodbus server takes no lock around its map (it has none): it is the peer's ceiling.
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_tcp.h"
#include "foundation/os/ks_os.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRequestsPerClient = 400;

int Connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool ReadExactly(int s, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One read of ten registers and one write of a register; false when an answer is wrong.
bool Exchange(int s, uint16_t transaction) {
    const uint8_t t0 = static_cast<uint8_t>(transaction >> 8);
    const uint8_t t1 = static_cast<uint8_t>(transaction);
    const uint8_t read[] = {t0, t1, 0, 0, 0, 6, 1, 3, 0, 100, 0, 10};
    uint8_t answer[64];
    if (send(s, read, sizeof read, 0) != static_cast<ssize_t>(sizeof read) || !ReadExactly(s, answer, 29) ||
        answer[7] != 3)
        return false;
    const uint8_t write[] = {t0, t1, 0, 0, 0, 6, 1, 6, 0, 120, t0, t1};
    return send(s, write, sizeof write, 0) == static_cast<ssize_t>(sizeof write) &&
           ReadExactly(s, answer, 12) && answer[7] == 6;
}

// Runs every connection's requests on a thread of its own; the benchmark's items are requests.
void Drive(benchmark::State& state, uint16_t port) {
    const int connections = static_cast<int>(state.range(0));
    std::vector<int> sockets;
    for (int i = 0; i < connections; ++i) {
        int s = -1;
        for (int attempt = 0; attempt < 50 && s < 0; ++attempt) {
            s = Connect(port);
            if (s < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (s < 0) {
            state.SkipWithError("cannot connect");
            for (int t : sockets)
                close(t);
            return;
        }
        sockets.push_back(s);
    }
    // Every connection is answered once before the clock runs: a burst of connects can overflow a
    // short accept queue, and the handshake retried a second later is connection set-up, not the
    // request rate measured here.
    for (int s : sockets)
        if (!Exchange(s, 0)) {
            state.SkipWithError("no first answer");
            for (int t : sockets)
                close(t);
            return;
        }
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int s : sockets)
            clients.emplace_back([s, &failures] {
                for (int k = 0; k < kRequestsPerClient; ++k)
                    if (!Exchange(s, static_cast<uint16_t>(k))) {
                        ++failures;
                        return;
                    }
            });
        for (auto& c : clients)
            c.join();
    }
    for (int s : sockets)
        close(s);
    if (failures.load() != 0)
        state.SkipWithError("a wrong or missing answer");
    state.SetItemsProcessed(state.iterations() * connections * kRequestsPerClient * 2);
}

uint16_t OurPort() {
    static std::once_flag once;
    std::call_once(once, [] {
        KSInit();
        InitModbusMaps();
        SetModbusTcpListenPort(0);
        StartModbusTcpSlave();
        for (int i = 0; i < 300 && GetModbusTcpBoundPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    return GetModbusTcpBoundPort();
}

// The libmodbus server: one listening socket, a thread with its own context per connection.
modbus_mapping_t* g_peerMap = nullptr;

void ServePeerConnection(int socket) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
    modbus_set_socket(context, socket);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int n = modbus_receive(context, query);
        if (n < 0)
            break;
        if (n > 0)
            modbus_reply(context, query, n, g_peerMap);
    }
    close(socket);
    modbus_free(context);
}

uint16_t PeerPort() {
    static uint16_t port = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        g_peerMap = modbus_mapping_new(0, 0, MODBUS_MAX_READ_REGISTERS * 64, 0);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        std::thread([listener] {
            for (;;) {
                int s = accept(listener, nullptr, nullptr);
                if (s < 0)
                    return;
                std::thread(ServePeerConnection, s).detach();
            }
        }).detach();
    });
    return port;
}

void BM_ModbusTcp_Ours(benchmark::State& state) {
    const uint16_t port = OurPort();
    // The sessions of the previous run end first, or the full table would refuse the new ones.
    for (int i = 0; i < 500 && GetModbusTcpSessionCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Drive(state, port);
}

void BM_ModbusTcp_Libmodbus(benchmark::State& state) {
    Drive(state, PeerPort());
}

} // namespace

BENCHMARK(BM_ModbusTcp_Ours)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModbusTcp_Libmodbus)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
