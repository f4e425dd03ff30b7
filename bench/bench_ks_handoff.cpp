// The CPU one thread hand-off costs in the KS layer: two threads pass a turn back and forth
// through two event counters, the way the camera, inspection and data-link threads hand an image
// and its string on. The CPU time is the whole process's (both threads), per rally of two hand-offs.
#include "foundation/os/ks_os.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

void BM_EventCounterRally(benchmark::State& state) {
    KSInit();
    const int32_t ping = KSCreateEventCounter();
    const int32_t pong = KSCreateEventCounter();
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        int32_t seen = 0;
        for (;;) {
            KSWaitEventCounter(ping, seen, -1);
            if (stop.load())
                break;
            KSSignalEventCounter(pong);
        }
    });
    int32_t seen = 0;
    for (auto _ : state) {
        KSSignalEventCounter(ping);
        KSWaitEventCounter(pong, seen, 1000);
    }
    stop = true;
    KSSignalEventCounter(ping);
    partner.join();
    KSDeleteEventCounter(ping);
    KSDeleteEventCounter(pong);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EventCounterRally)->MeasureProcessCPUTime()->UseRealTime();

} // namespace
