// Requests per second on a result-string (data link) session when a client sends a burst of
// framed commands at once and then reads the answers: each request is a letter without a command
// group, answered after a line feed with a status frame. Measures how fast queued input is served
// while no result string arrives.
#include "comms/resultstr/data_link_driver.h"
#include "comms/resultstr/result_strings.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "program/compose_program.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The session empties its input when it starts: this channel keeps it, so the first burst is not
// lost to a start that comes after it.
class KeepInputPort : public CSocketPort {
public:
    using CSocketPort::CSocketPort;
    int FlushInput() override { return 0; }
};

constexpr size_t kAnswerBytes = 6; // line feed, then the five bytes of the status frame

bool ReadAll(int s, size_t n) {
    char buffer[4096];
    while (n > 0) {
        const ssize_t r = recv(s, buffer, n < sizeof buffer ? n : sizeof buffer, 0);
        if (r <= 0)
            return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_DataLinkQueuedRequests(benchmark::State& state) {
    KSInit();
    ComposeProgram();
    InitDataLinkResult();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    TMState session{};
    session.port = new KeepInputPort(pair[0], 0, 1);
    session.request = MsgStreamCreate(2048, 2);
    session.reply = MsgStreamCreate(2048, 2);
    session.sessionNumber = 1;
    session.networkSession = 1;
    session.runState = TM_RUNNING;
    std::thread driver([&] { DataLinkDriver(&session); });

    const int burst = static_cast<int>(state.range(0));
    const std::string frame("\xA8\x00\x02~\x0D", 5);
    std::string requests;
    for (int i = 0; i < burst; ++i)
        requests += frame;
    for (auto _ : state) {
        if (send(pair[1], requests.data(), requests.size(), MSG_NOSIGNAL) != ssize_t(requests.size()) ||
            !ReadAll(pair[1], kAnswerBytes * static_cast<size_t>(burst))) {
            state.SkipWithError("session answered short");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
    shutdown(pair[1], SHUT_RDWR);
    driver.join();
    close(pair[1]);
    MsgStreamDelete(session.request);
    MsgStreamDelete(session.reply);
    PortDelete(session.port);
}
BENCHMARK(BM_DataLinkQueuedRequests)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
