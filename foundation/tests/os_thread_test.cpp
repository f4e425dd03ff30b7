#include "foundation/tests/os_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

// Counts while it runs, passing a safe point every millisecond.
int Worker(void* counter) {
    while (!g_stop.load()) {
        if (counter)
            ++*static_cast<std::atomic<int>*>(counter);
        KSSleep(1);
    }
    return 0;
}

int ThreadsInUse() {
    KSSystemInfo info{};
    KSGetSystemInfo(info);
    return info.threadsInUse;
}

// The counter moves while the thread runs and stands still while it does not.
bool IsRunning(const std::atomic<int>& counter) {
    int before = counter.load();
    return WaitUntil([&] { return counter.load() > before + 2; });
}
// A thread stops at its next safe point, which on a loaded machine may come late: wait until the
// counter has stood still once, then it must stay still.
bool IsStopped(const std::atomic<int>& counter) {
    auto stillFor = [&](int ms) {
        int before = counter.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return counter.load() == before;
    };
    return WaitUntil([&] { return stillFor(20); }) && stillFor(50);
}

class KSThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KSInit(), 0);
        g_stop = false;
    }
    void TearDown() override {
        g_stop = true;
        for (int slot = 1; slot < KS_MAX_THREADS; ++slot)
            if (SlotState(slot) >= 0)
                KSResumeThread(slot);
        EXPECT_TRUE(WaitUntil([] { return ThreadsInUse() == 1; }));
    }
};

TEST_F(KSThreads, TableLimitsAndCodes) {
    EXPECT_EQ(KSCreateThread(Worker, nullptr, 1023, 2), KS_ERR_BAD_ARG);
    EXPECT_EQ(KSCreateThread(nullptr, nullptr, 4096, 2), KS_ERR_BAD_ARG);

    // Slot 0 is the initialising thread; the 63 others can all be handed out.
    EXPECT_EQ(KSGetThreadId(), 0);
    std::set<int32_t> slots;
    for (int i = 1; i < KS_MAX_THREADS; ++i) {
        int32_t slot = KSCreateThread(Worker, nullptr, i == 1 ? 1024 : 8000, 2);
        ASSERT_GE(slot, 1);
        ASSERT_LT(slot, KS_MAX_THREADS);
        slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), 63u);
    EXPECT_EQ(ThreadsInUse(), 64);
    EXPECT_EQ(KSCreateThread(Worker, nullptr, 8000, 2), KS_ERR_NO_ENTRY);
    EXPECT_EQ(KSSpawnThread(Worker, nullptr, 8000, 2), KS_ERR_NO_ENTRY);

    EXPECT_EQ(KSDeleteThread(17), 0);
    EXPECT_EQ(SlotState(17), KS_ERR_BAD_ARG);
    EXPECT_EQ(KSDeleteThread(17), KS_ERR_NO_THREAD);
    EXPECT_EQ(KSSpawnThread(Worker, nullptr, 8000, 2), 17);
    EXPECT_EQ(KSCreateThread(Worker, nullptr, 8000, 2), KS_ERR_NO_ENTRY);
}

TEST_F(KSThreads, BadSlotsAreRefused) {
    KSThreadInfo info{};
    for (int slot : {-1, 5, 64, 1000}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(KSDeleteThread(slot), KS_ERR_NO_THREAD);
        EXPECT_EQ(KSSuspendThread(slot), KS_ERR_NO_THREAD);
        EXPECT_EQ(KSResumeThread(slot), KS_ERR_NO_THREAD);
        EXPECT_EQ(KSGetThreadInfo(slot, info), KS_ERR_BAD_ARG);
    }
    EXPECT_EQ(KSGetThreadDebugList(64), nullptr);
    EXPECT_EQ(KSGetThreadDebugList(0), nullptr);
    EXPECT_EQ(KSGetIrqInfo(0), KS_ERR_BAD_ARG);
}

TEST_F(KSThreads, PriorityLevelsAreClampedAndChecked) {
    struct Case {
        int32_t given, level;
    } cases[] = {{0, 0}, {3, 3}, {4, 4}, {7, 4}, {-1, 4}};
    for (const Case& c : cases) {
        int32_t slot = KSCreateThread(Worker, nullptr, 4096, c.given);
        ASSERT_GT(slot, 0);
        KSThreadInfo info{};
        ASSERT_EQ(KSGetThreadInfo(slot, info), 0);
        EXPECT_EQ(info.priority, c.level) << c.given;
    }
    EXPECT_EQ(KSGetThreadPriority(), 4); // the initialising thread
    EXPECT_EQ(KSSetThreadPriority(5), KS_ERR_BAD_ARG);
    EXPECT_EQ(KSGetThreadPriority(), 4);
    EXPECT_EQ(KSSetThreadPriority(1), 0);
    EXPECT_EQ(KSGetThreadPriority(), 1);
    int32_t current, base, a, b;
    EXPECT_EQ(KSGetPriorityInfo(current, base, a, b), 0);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(base, 1);
}

// The name in a thread's info is a copy: reading it after the thread ended and freed its record's
// name must not touch freed memory ('Y' 't' lists threads while sessions end).
TEST_F(KSThreads, InfoKeepsItsNameAfterTheThreadEnds) {
    static std::atomic<bool> release{false};
    release = false;
    auto named = [](void*) -> int {
        KSSetThreadName("Ending Session Thread");
        while (!release.load())
            KSSleep(1);
        return 0;
    };
    const int32_t slot = KSCreateThread(named, nullptr, 4096, 2);
    ASSERT_GT(slot, 0);
    KSThreadInfo info{};
    ASSERT_TRUE(WaitUntil([&] { return KSGetThreadInfo(slot, info) == 0 && info.name[0] != '\0'; }));
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return SlotState(slot) == KS_ERR_BAD_ARG; }));
    EXPECT_STREQ(info.name, "Ending Session Thread");
}

TEST_F(KSThreads, NamesAndSystemInfo) {
    EXPECT_EQ(KSSetThreadName("Win32 Application"), 0);
    KSThreadInfo info{};
    ASSERT_EQ(KSGetThreadInfo(0, info), 0);
    EXPECT_STREQ(info.name, "Win32 Application");
    EXPECT_EQ(info.threadId, uint32_t(getpid())); // the main thread
    EXPECT_EQ(KSSetThreadName(nullptr), 0);
    ASSERT_EQ(KSGetThreadInfo(0, info), 0);
    EXPECT_STREQ(info.name, "");

    KSSystemInfo sys{};
    EXPECT_EQ(KSGetSystemInfo(sys), 0);
    EXPECT_EQ(sys.cpuType, 3);
    EXPECT_EQ(sys.maxThreads, 64);
    EXPECT_EQ(sys.maxSyncObjects, 1024);
    EXPECT_EQ(sys.threadsInUse, 1);
}

TEST_F(KSThreads, SleepsStoreTheLastScheduledTick) {
    KSSleep(2);
    int32_t before = KSGetTicks();
    EXPECT_EQ(KSSleep(-5), 0);
    EXPECT_EQ(KSSleepUntil(before - 1000), 0);
    KSThreadInfo info{};
    ASSERT_EQ(KSGetThreadInfo(0, info), 0);
    EXPECT_GE(info.lastScheduled, before);
    EXPECT_LT(KSGetTicks() - before, 50); // neither slept

    EXPECT_EQ(KSSleepUntil(KSGetTicks() + 10), 0);
    EXPECT_GE(KSGetTicks() - before, 10);
    EXPECT_EQ(info.state, KS_THREAD_RUNNING);
}

TEST_F(KSThreads, CpuTimeSinceTheLastQuery) {
    KSThreadInfo first{}, second{}, third{};
    ASSERT_EQ(KSGetThreadInfo(0, first), 0);
    uint64_t start = KSGetThreadRunTime();
    volatile uint64_t sink = 0;
    while (KSGetThreadRunTime() - start < 10000)
        sink = sink + 1;
    ASSERT_EQ(KSGetThreadInfo(0, second), 0);
    ASSERT_EQ(KSGetThreadInfo(0, third), 0);
    EXPECT_GE(second.cpuTimeSinceLastQuery, 10000);
    EXPECT_LT(third.cpuTimeSinceLastQuery, second.cpuTimeSinceLastQuery);
    EXPECT_LT(third.cpuTimeSinceLastQuery, 5000);
    EXPECT_GE(second.totalCpuTime, second.cpuTimeSinceLastQuery);
}

TEST_F(KSThreads, SuspendAndResumeAnotherThread) {
    std::atomic<int> counter{0};
    int32_t slot = KSCreateThread(Worker, &counter, 4096, 2);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(IsRunning(counter));

    EXPECT_EQ(KSSuspendThread(slot), 0);
    EXPECT_TRUE(IsStopped(counter));
    EXPECT_EQ(KSSuspendThread(slot), 1);
    // Every resume lets the thread run, whatever the count.
    EXPECT_EQ(KSResumeThread(slot), 1);
    EXPECT_TRUE(IsRunning(counter));
    EXPECT_EQ(KSResumeThread(slot), 0);
    EXPECT_EQ(KSResumeThread(slot), 0); // never below 0, so the next suspend works
    EXPECT_EQ(KSSuspendThread(slot), 0);
    EXPECT_TRUE(IsStopped(counter));

    // Deleted while suspended: the slot's next thread starts with count 0.
    EXPECT_EQ(KSDeleteThread(slot), 0);
    std::atomic<int> next{0};
    ASSERT_EQ(KSCreateThread(Worker, &next, 4096, 2), slot);
    EXPECT_TRUE(IsRunning(next));
    EXPECT_EQ(KSSuspendThread(slot), 0);
    EXPECT_TRUE(IsStopped(next));
    EXPECT_EQ(KSResumeThread(slot), 0);
    EXPECT_TRUE(IsRunning(next));
}

int SelfSuspender(void* counter) {
    auto* c = static_cast<std::atomic<int>*>(counter);
    c->store(1);
    int32_t r = KSSuspendThread(KSGetThreadId());
    c->store(r == 0 ? 2 : -1);
    return 0;
}

TEST_F(KSThreads, ThreadSuspendsItselfUntilResumed) {
    std::atomic<int> state{0};
    int32_t slot = KSCreateThread(SelfSuspender, &state, 4096, 2);
    ASSERT_TRUE(WaitUntil([&] { return state.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state.load(), 1);
    EXPECT_EQ(KSResumeThread(slot), 0);
    EXPECT_TRUE(WaitUntil([&] { return state.load() == 2; }));
}

// Records which cleanup handler ran on which slot.
struct CleanupLog {
    std::mutex m;
    std::vector<std::pair<int, int32_t>> runs; // handler number, slot it ran on
};
CleanupLog* g_log = nullptr;
void* LogHandler(void* number) {
    std::lock_guard<std::mutex> lock(g_log->m);
    g_log->runs.emplace_back(int(reinterpret_cast<intptr_t>(number)), KSGetThreadId());
    return number;
}

struct Victim {
    KSCleanupHandler first{LogHandler, reinterpret_cast<void*>(1), nullptr};
    KSCleanupHandler skipped{nullptr, nullptr, nullptr};
    KSCleanupHandler second{LogHandler, reinterpret_cast<void*>(2), nullptr};
    int32_t semaphore = 0;
    std::atomic<int> counter{0};
    bool exitItself = false;
};

int VictimThread(void* arg) {
    auto* v = static_cast<Victim*>(arg);
    KSPushCleanup(&v->first);
    KSPushCleanup(&v->skipped);
    KSPushCleanup(&v->second);
    if (v->semaphore)
        KSTakeSemaphore(v->semaphore, -1);
    if (v->exitItself)
        KSExitThread();
    return Worker(&v->counter);
}

TEST_F(KSThreads, DeleteOfAnotherThreadRunsItsCleanupHereAndStopsIt) {
    CleanupLog log;
    g_log = &log;
    Victim v;
    v.semaphore = KSCreateSemaphore();
    int32_t slot = KSCreateThread(VictimThread, &v, 4096, 2);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(IsRunning(v.counter));
    EXPECT_EQ(KSTakeSemaphore(v.semaphore, 0), KS_ERR_TIMEOUT);

    EXPECT_EQ(KSDeleteThread(slot), 0);
    std::vector<std::pair<int, int32_t>> expected = {{2, 0}, {1, 0}};
    EXPECT_EQ(log.runs, expected); // newest first, on the deleting thread
    EXPECT_TRUE(IsStopped(v.counter));
    EXPECT_EQ(SlotState(slot), KS_ERR_BAD_ARG);
    // It stopped without giving its semaphore back: it counts as abandoned.
    EXPECT_EQ(KSTakeSemaphore(v.semaphore, 2000), 0);
    EXPECT_EQ(KSGiveSemaphore(v.semaphore), 0);
    g_log = nullptr;
}

TEST_F(KSThreads, ExitingThreadRunsItsOwnCleanup) {
    CleanupLog log;
    g_log = &log;
    Victim v;
    v.exitItself = true;
    int32_t slot = KSCreateThread(VictimThread, &v, 4096, 2);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(WaitUntil([] { return ThreadsInUse() == 1; }));
    std::vector<std::pair<int, int32_t>> expected = {{2, slot}, {1, slot}};
    EXPECT_EQ(log.runs, expected);
    g_log = nullptr;
}

TEST_F(KSThreads, DeleteWakesATargetBlockedInAWait) {
    int32_t counter = KSCreateEventCounter();
    int32_t event = KSCreateEvent();
    static int32_t s_counter, s_event;
    s_counter = counter;
    s_event = event;
    int32_t onCounter = KSCreateThread(
        [](void*) {
            int32_t seen = 0;
            KSWaitEventCounter(s_counter, seen, -1);
            return 0;
        },
        nullptr, 4096, 2);
    int32_t onEvent = KSCreateThread([](void*) { return KSWaitEvent(s_event, -1); }, nullptr, 4096, 2);
    ASSERT_TRUE(WaitUntil([&] { return SlotState(onCounter) == KS_THREAD_WAIT_EVENT_COUNTER; }));
    ASSERT_TRUE(WaitUntil([&] { return SlotState(onEvent) == KS_THREAD_WAIT_EVENT; }));
    EXPECT_EQ(KSDeleteEventCounter(counter), KS_ERR_BUSY);
    EXPECT_EQ(KSDeleteThread(onCounter), 0);
    EXPECT_EQ(KSDeleteThread(onEvent), 0);
    // The deleted waiters neither hold the counter busy nor consume the event.
    EXPECT_EQ(KSDeleteEventCounter(counter), 0);
    EXPECT_EQ(KSSetEvent(event), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(KSWaitEvent(event, 0), 0);
    EXPECT_EQ(KSDeleteEvent(event), 0);
}

// A thread deleted while the kernel has it asleep in a long sleep or wait must wake and stop
// then, not when its time runs out: only once stopped does the semaphore it holds count as
// abandoned, so the semaphore being free shows that it woke.
struct Sleeper {
    int32_t semaphore = -1;
    int32_t counter = -1;
    int kind = 0; // 0 a sleep, 1 a timed counter wait, 2 an endless counter wait
};

int HoldsAndSleeps(void* arg) {
    auto* s = static_cast<Sleeper*>(arg);
    KSTakeSemaphore(s->semaphore, 0);
    int32_t seen = 0;
    if (s->kind == 0)
        KSSleep(60000);
    else
        KSWaitEventCounter(s->counter, seen, s->kind == 1 ? 60000 : -1);
    return 0;
}

TEST_F(KSThreads, DeleteWakesATargetAsleepInTheKernel) {
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind);
        Sleeper s;
        s.kind = kind;
        s.semaphore = KSCreateSemaphore();
        s.counter = KSCreateEventCounter();
        const int32_t slot = KSCreateThread(HoldsAndSleeps, &s, 4096, 2);
        ASSERT_GT(slot, 0);
        const int32_t state = kind == 0 ? KS_THREAD_SLEEPING : KS_THREAD_WAIT_EVENT_COUNTER;
        KSThreadInfo info{};
        ASSERT_TRUE(WaitUntil([&] {
            return KSGetThreadInfo(slot, info) == 0 && info.state == state && KernelHasItAsleep(info.threadId);
        }));
        EXPECT_EQ(KSDeleteThread(slot), 0);
        EXPECT_EQ(KSTakeSemaphore(s.semaphore, 5000), 0);
        EXPECT_EQ(KSGiveSemaphore(s.semaphore), 0);
        EXPECT_EQ(KSDeleteEventCounter(s.counter), 0);
        EXPECT_EQ(KSDeleteSemaphore(s.semaphore), 0);
    }
}

// Its thread_local state is released only in the thread's teardown, after its work has signalled.
std::atomic<bool> g_tornDown{false};
struct TeardownMark {
    bool used = false;
    ~TeardownMark() { g_tornDown = true; }
};
thread_local TeardownMark t_mark;

int SignalsAndEnds(void* event) {
    t_mark.used = true;
    KSSetEvent(static_cast<uint32_t>(*static_cast<int32_t*>(event)));
    return 0;
}

TEST_F(KSThreads, WaitForEndedThreadsCoversTheirTeardown) {
    const int32_t before = KSGetRunningThreadCount();
    int32_t event = KSCreateEvent();
    ASSERT_GE(event, 0);
    g_tornDown = false;
    ASSERT_GT(KSCreateThread(SignalsAndEnds, &event, 4096, 2), 0);
    ASSERT_EQ(KSWaitEvent(static_cast<uint32_t>(event), 10000), 0);
    EXPECT_EQ(KSWaitThreadsEnded(before, 10000), 0);
    EXPECT_TRUE(g_tornDown.load());
    EXPECT_EQ(KSGetRunningThreadCount(), before);
    EXPECT_EQ(KSDeleteEvent(static_cast<uint32_t>(event)), 0);
}

TEST_F(KSThreads, WaitForEndedThreadsIsBoundedAndCountsHaltedOnes) {
    const int32_t before = KSGetRunningThreadCount();
    std::atomic<int> counter{0};
    int32_t slot = KSCreateThread(Worker, &counter, 4096, 2);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(IsRunning(counter));
    EXPECT_EQ(KSWaitThreadsEnded(before, 20), KS_ERR_TIMEOUT);
    // Deleted, it halts for good at its next sleep and never ends: it stays running.
    EXPECT_EQ(KSDeleteThread(slot), 0);
    EXPECT_TRUE(IsStopped(counter));
    EXPECT_EQ(KSWaitThreadsEnded(before, 20), KS_ERR_TIMEOUT);
    EXPECT_EQ(KSWaitThreadsEnded(before + 1, 10000), 0);
}

TEST_F(KSThreads, CleanupHandlersOfTheCallingThread) {
    EXPECT_EQ(KSPopCleanup(true), nullptr);
    CleanupLog log;
    g_log = &log;
    KSCleanupHandler a{LogHandler, reinterpret_cast<void*>(5), nullptr};
    KSCleanupHandler b{LogHandler, reinterpret_cast<void*>(6), nullptr};
    KSPushCleanup(nullptr);
    KSPushCleanup(&a);
    KSPushCleanup(&b);
    EXPECT_EQ(KSPopCleanup(false), &b); // unlinked, not run
    EXPECT_EQ(KSPopCleanup(true), reinterpret_cast<void*>(5));
    EXPECT_EQ(KSPopCleanup(true), nullptr);
    ASSERT_EQ(log.runs.size(), 1u);
    EXPECT_EQ(log.runs[0].first, 5);
    g_log = nullptr;
}

TEST(KSThreadsNoRecord, ForeignThreadHasNoSlot) {
    KSInit();
    int32_t id = 0;
    std::thread([&] { id = KSGetThreadId(); }).join();
    EXPECT_EQ(id, -1);
}

// After exit has begun, the lock no longer excludes: a holder that was never
// released cannot block the late static destructors.
void LateExitHandler() {
    alarm(10); // a hang fails the test instead of blocking it
    KSLock();
    std::thread other([] {
        KSLock();
        KSUnlock();
    });
    other.join();
    KSUnlock();
    _exit(7);
}

TEST(KSExit, GlobalLockIsANoOpOnceExitHandlersRan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            atexit(LateExitHandler); // runs after the layer's own exit handler
            KSInit();
            exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
