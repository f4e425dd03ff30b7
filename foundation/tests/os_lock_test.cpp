#include "foundation/base/zor_array.h"
#include "foundation/base/zor_string.h"
#include "foundation/os/ks_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(KSGlobalLock, IsRecursiveAndExcludesOtherThreads) {
    EXPECT_NE(KSGetGlobalLock(), nullptr);
    EXPECT_EQ(KSGetGlobalLock(), KSGetGlobalLock());
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            KSLock();
            KSLock();
            ++counter;
            KSUnlock();
            KSUnlock();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

TEST(KSTicks, MicroTickIsMillisecondTickTimes1024) {
    for (int i = 0; i < 3; ++i) {
        int32_t ms = KSGetTicks();
        uint32_t us = KSGetMicroTicks();
        int32_t after = KSGetTicks();
        if (ms != after)
            continue; // the millisecond moved between the reads
        EXPECT_EQ(us, uint32_t(ms) * 1024u);
        return;
    }
    ADD_FAILURE() << "tick never stood still across two reads";
}

TEST(KSTicks, MillisecondTickFollowsTheWallOfTime) {
    int32_t start = KSGetTicks();
    EXPECT_GE(start, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int32_t elapsed = KSGetTicks() - start;
    EXPECT_GE(elapsed, 20);
    EXPECT_LT(elapsed, 2000);
}

TEST(KSTicks, ThreadRunTimeCountsCpuNotSleep) {
    uint64_t before = KSGetThreadRunTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    uint64_t afterSleep = KSGetThreadRunTime();
    EXPECT_LT(afterSleep - before, 20000u);
    // Work shows up as CPU time (the wall limit only guards against a broken clock).
    volatile uint64_t sink = 0;
    int32_t until = KSGetTicks() + 2000;
    while (KSGetThreadRunTime() - afterSleep < 5000 && KSGetTicks() < until)
        sink = sink + 1;
    EXPECT_GE(KSGetThreadRunTime() - afterSleep, 5000u);
}

TEST(KSShutdownFlag, OnlyGoesFromFalseToTrue) {
    // ctest runs every case in a process of its own, so no other test sees it.
    KSRequestShutdown();
    EXPECT_TRUE(KSIsShuttingDown());
    KSRequestShutdown();
    EXPECT_TRUE(KSIsShuttingDown());
}

// The lock order puts the global lock outermost: module locks are held while strings are copied and
// destroyed and while KS calls are made, so none of these may wait for the global lock. Another
// thread holds it throughout; the calls must finish regardless.
TEST(KSLockOrder, StringsArraysAndLayerCallsNeverWaitForTheGlobalLock) {
    ASSERT_EQ(KSInit(), 0);
    std::atomic<bool> done{false};
    KSLock();
    std::thread worker([&] {
        CZORString text("shared text");
        for (int i = 0; i < 100; ++i) {
            CZORString copy(text);
            CZORString other;
            other = copy;
            other += "!";
        }
        CZorArray<int> numbers;
        numbers.SetSize(4, true);
        { CZorArray<int> copy(numbers); }
        KSSleep(1);
        const int32_t sem = KSCreateSemaphore();
        KSTakeSemaphore(sem, 100);
        KSGiveSemaphore(sem);
        KSDeleteSemaphore(sem);
        const int32_t counter = KSCreateEventCounter();
        int32_t seen = 0;
        KSSignalEventCounter(counter);
        KSWaitEventCounter(counter, seen, 100);
        KSDeleteEventCounter(counter);
        KSThreadInfo info{};
        KSGetThreadInfo(0, info);
        KSSystemInfo system{};
        KSGetSystemInfo(system);
        KSSetThreadName("lock order worker");
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool finished = done.load();
    KSUnlock();
    worker.join();
    EXPECT_TRUE(finished);
}
