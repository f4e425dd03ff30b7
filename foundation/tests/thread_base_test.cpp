#include "foundation/os/ks_os.h"
#include "foundation/tests/fresh_process.h"
#include "foundation/tests/socket_test_util.h"
#include "foundation/thread/stop_watch.h"
#include "foundation/thread/thread.h"
#include "foundation/thread/timer_service.h"
#include "foundation/thread/timing_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
    for (int i = 0; i < ms; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Runs until told to stop, noting the name its slot carries.
class ParkedThread : public CThread {
public:
    int Run() override {
        KSThreadInfo info{};
        KSGetThreadInfo(KSGetThreadId(), info);
        std::snprintf(seenName, sizeof seenName, "%s", info.name);
        started = true;
        while (!stop)
            KSSleep(1);
        return 7;
    }
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    char seenName[64] = {};
};

TEST(CThread, NamesStartAndSecondStart) {
    EnsureKSInit();
    ParkedThread t;
    EXPECT_EQ(t.GetSlot(), -1);
    EXPECT_EQ(t.GetRunState(), CThread::NOT_RUNNING);
    int slot = t.Start(4096, 2);
    ASSERT_GT(slot, 0);
    EXPECT_EQ(t.Start(4096, 2), slot); // running: same slot, no second thread
    ASSERT_TRUE(WaitFor([&] { return t.started.load(); }));
    EXPECT_STREQ(t.seenName, "<CThread>");
    t.stop = true;
    ASSERT_TRUE(WaitFor([&] { return t.GetRunState() == CThread::NOT_RUNNING; }));
}

TEST(CThread, NameIsCutTo31Characters) {
    EnsureKSInit();
    ParkedThread t;
    t.SetName("0123456789012345678901234567890123456789");
    EXPECT_TRUE(t.HasName());
    EXPECT_STREQ(t.GetName(), "0123456789012345678901234567890");
    ASSERT_GT(t.Start(4096, 2), 0);
    ASSERT_TRUE(WaitFor([&] { return t.started.load(); }));
    EXPECT_STREQ(t.seenName, "0123456789012345678901234567890");
    t.stop = true;
    ASSERT_TRUE(WaitFor([&] { return t.GetRunState() == CThread::NOT_RUNNING; }));
}

// Touches nothing of its own while it runs: the base destructor ends it only after the derived
// part of the object is gone.
std::atomic<bool> g_foreverStarted{false};
class ForeverThread : public CThread {
public:
    int Run() override {
        g_foreverStarted = true;
        for (;;)
            KSSleep(1);
    }
};

TEST(CThread, DestructorEndsARunningThread) {
    EnsureKSInit();
    auto* t = new ForeverThread;
    int slot = t->Start(4096, 2);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(WaitFor([&] { return g_foreverStarted.load(); }));
    delete t;
    KSThreadInfo info{};
    EXPECT_TRUE(WaitFor([&] { return KSGetThreadInfo(slot, info) != 0 || info.state == KS_THREAD_FREE; }));
}

std::atomic<int> g_fired[TIMER_COUNT];
void CountFire(int zero, void* arg) {
    if (zero == 0)
        ++g_fired[reinterpret_cast<intptr_t>(arg)];
}

// The service's worker, started by the first timer, lives for the rest of the process.
void TimersFireOnceOrPeriodicallyAndTheTableIsLimited() {
    EnsureKSInit();
    for (auto& f : g_fired)
        f = 0;
    int once = AddTimer(CountFire, reinterpret_cast<void*>(intptr_t{0}), 3, false);
    ASSERT_GE(once, 0);
    ASSERT_TRUE(WaitFor([] { return g_fired[0].load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_fired[0].load(), 1);
    EXPECT_EQ(RemoveTimer(once), -2); // a fired one-shot frees its entry

    // Period 25 runs in 10 ms steps: 25, 15, 5, 0, so it fires every 30 ms.
    // Three firings take three periods at least, however slowly the worker's steps come; a
    // loaded machine only makes them later.
    const int32_t added = KSGetTicks();
    int periodic = AddTimer(CountFire, reinterpret_cast<void*>(intptr_t{1}), 25, true);
    ASSERT_GE(periodic, 0);
    ASSERT_TRUE(WaitFor([] { return g_fired[1].load() >= 3; }, 20000));
    const int32_t took = KSGetTicks() - added;
    EXPECT_EQ(RemoveTimer(periodic), 0);
    int fired = g_fired[1].load();
    EXPECT_GE(took, 70) << fired; // the first countdown may start part of a step late
    EXPECT_LE(fired, 3 + took / 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(g_fired[1].load(), fired); // removed: fires no more

    int slots[TIMER_COUNT];
    for (int i = 0; i < TIMER_COUNT; ++i) {
        slots[i] = AddTimer(CountFire, reinterpret_cast<void*>(intptr_t{2}), 100000, false);
        ASSERT_EQ(slots[i], i);
    }
    EXPECT_EQ(AddTimer(CountFire, nullptr, 100000, false), -6);
    EXPECT_EQ(RemoveTimer(32), -2);
    EXPECT_EQ(RemoveTimer(-1), -2);
    for (int i = 0; i < TIMER_COUNT; ++i)
        EXPECT_EQ(RemoveTimer(slots[i]), 0);
    EXPECT_EQ(RemoveTimer(5), -2);
}

TEST(TimerService, OneShotPeriodicAndTableLimits) {
    // Its worker would stay in the thread table that other tests of this program count.
    ExpectPassesInFreshProcess(TimersFireOnceOrPeriodicallyAndTheTableIsLimited);
}

// A watch whose elapsed time can be set, to check the split into seconds.
class PresetWatch : public CStopWatch {
public:
    void Preset(uint64_t elapsed) {
        m_elapsed = elapsed;
        m_state = STOPPED;
    }
};

TEST(CStopWatch, AccumulatesAcrossStartsAndFreezesWhenStopped) {
    CStopWatch w;
    EXPECT_EQ(w.GetElapsedUs(), 0u);
    uint32_t stamp = w.Start();
    EXPECT_EQ(w.Start(), 0u); // already running: the first stamp stays
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(w.Stop(), stamp);
    uint64_t first = w.GetElapsedUs();
    EXPECT_GE(first, 10u * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(w.GetElapsedUs(), first);
    w.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.Stop();
    EXPECT_GE(w.GetElapsedUs(), first + 10u * 1024);
    EXPECT_EQ(w.Reset(), 0);
    EXPECT_EQ(w.GetElapsedUs(), 0u);
    EXPECT_EQ(w.GetState(), CStopWatch::RESET);

    PresetWatch p;
    p.Preset(2500000);
    uint32_t s = 0, us = 0;
    p.GetSecondsAndMicroseconds(&s, &us);
    EXPECT_EQ(s, 2u);
    EXPECT_EQ(us, 500000u);
}

TEST(TimingUtils, AccumulatorAndClockCorrection) {
    ResetClockCorrection();
    EXPECT_FALSE(IsClockCorrectionOn());
    EXPECT_EQ(ScaleToNominalClock(5000), 5000u);
    EXPECT_EQ(ScaleFromNominalClock(5000), 5000u);

    CalibrateTickOverhead();
    EXPECT_EQ(GetTickOverhead(), 0u); // two reads within one millisecond tick
    CTimeAccumulator acc;
    EXPECT_EQ(acc.Average(), 0.0);
    for (int i = 0; i < 2; ++i) {
        acc.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        acc.StopAndAdd();
    }
    EXPECT_EQ(acc.GetCount(), 2u);
    EXPECT_GE(acc.GetLastInterval(), 4u * 1024);
    EXPECT_DOUBLE_EQ(acc.Average(), acc.GetTotal() / 2.0);
    acc.Reset();
    EXPECT_EQ(acc.GetCount(), 0u);
    EXPECT_EQ(DebugPrintf("Error from bind:%d\r\n", 5), 0);
}

} // namespace
