/*
 * These tests pin down the KS synchronisation calls: the shared object table with its semaphores,
 * events and event counters, then the spin locks and the wrapper classes over these primitives.
 * Probes that only need a second thread use std::thread, while tests that must see a waiter
 * blocked use KSCreateThread, because its slot number lets them read the waiter's state. Entry
 * functions find their objects through file-level variables, which a test must set before it
 * creates the thread. Tests with blocked waiters first poll for the awaited state and only then
 * signal or delete.
 */
#include "foundation/tests/os_test_util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

class KSSync : public ::testing::Test {
protected:
    // Runs before each test, so KSInit must also return 0 when it is called again in the same
    // process. Nothing is cleaned up afterwards; each test deletes the objects it made.
    void SetUp() override { ASSERT_EQ(KSInit(), 0); }
};

// Used for lower bounds only: a busy machine can stretch a wait, but a timeout must not come
// early.
int32_t Elapsed(int32_t since) {
    return KSGetTicks() - since;
}

TEST_F(KSSync, TableHands1023IndexesAndNeverZero) {
    // Other modules in this process may hold objects for its whole life (the flash lock's
    // semaphore): the table must hand out exactly what they left free, never index 0.
    KSSystemInfo info{};
    KSGetSystemInfo(info);
    const int32_t heldBefore = info.syncObjectsInUse;
    std::vector<int32_t> made;
    const int32_t kinds[] = {KS_SYNC_SEMAPHORE, KS_SYNC_EVENT, KS_SYNC_EVENT_COUNTER};
    // One attempt more than the 1023 usable indexes, so the loop meets a full table even if
    // nothing was held before. Rotating the kinds shows that all three draw on the same table.
    for (int i = 0; i < 1024; ++i) {
        int32_t index = KSCreateSyncObject(kinds[i % 3]);
        if (index < 0) {
            EXPECT_EQ(index, KS_ERR_NO_ENTRY);
            break;
        }
        made.push_back(index);
    }
    for (int32_t index : made) {
        EXPECT_GE(index, 1);
        EXPECT_LE(index, 1023);
    }
    // With one object held beforehand, exactly 1022 creations must succeed. The set comparison
    // below fails if an index was handed out twice.
    EXPECT_EQ(int32_t(made.size()), 1023 - heldBefore);
    EXPECT_EQ(std::set<int32_t>(made.begin(), made.end()).size(), made.size());
    EXPECT_EQ(KSCreateSemaphore(), KS_ERR_NO_ENTRY);
    EXPECT_EQ(KSCreateEvent(), KS_ERR_NO_ENTRY);
    KSGetSystemInfo(info);
    EXPECT_EQ(info.syncObjectsInUse, 1023);

    // The expectations above do not stop the test, so the size is checked before indexing. The
    // table is full here, which makes the entry just freed the only one a new object can get. The
    // index stays in the list and names a live object again, so the loop below still deletes each
    // entry once.
    if (made.size() > 500) {
        EXPECT_EQ(KSDeleteSyncObject(made[500]), 0);
        EXPECT_EQ(KSCreateEventCounter(), made[500]); // the freed entry is reused
    }
    for (int32_t index : made)
        EXPECT_EQ(KSDeleteSyncObject(uint32_t(index)), 0);
    KSGetSystemInfo(info);
    EXPECT_EQ(info.syncObjectsInUse, heldBefore);
}

TEST_F(KSSync, BadKindsAndIndexesAreRefused) {
    EXPECT_EQ(KSCreateSyncObject(0), KS_ERR_BAD_ARG);
    EXPECT_EQ(KSCreateSyncObject(-4), KS_ERR_BAD_ARG);
    EXPECT_EQ(KSDeleteSyncObject(0), KS_ERR_BAD_SYNC);
    // 1024 is the first index past the table, and uint32_t(-1) wraps to 4294967295, so a negative
    // error code passed on as an index is refused too.
    EXPECT_EQ(KSDeleteSyncObject(1024), KS_ERR_BAD_SYNC);
    EXPECT_EQ(KSDeleteSyncObject(uint32_t(-1)), KS_ERR_BAD_SYNC);
    int32_t index = KSCreateEvent();
    EXPECT_EQ(KSDeleteEvent(index), 0);
    EXPECT_EQ(KSDeleteEvent(index), KS_ERR_BAD_SYNC); // already free
}

TEST_F(KSSync, EventsAreAutoResetAndChecked) {
    int32_t sem = KSCreateSemaphore();
    int32_t event = KSCreateEvent();
    // The semaphore's index is valid but of the wrong kind, so the event calls must check the kind
    // as well as the range; 2000 tests the range.
    EXPECT_EQ(KSSetEvent(sem), KS_ERR_BAD_SYNC);
    EXPECT_EQ(KSResetEvent(sem), KS_ERR_BAD_SYNC);
    EXPECT_EQ(KSWaitEvent(sem, 0), KS_ERR_BAD_SYNC);
    EXPECT_EQ(KSWaitEvent(2000, 0), KS_ERR_BAD_SYNC);

    EXPECT_EQ(KSWaitEvent(event, 0), KS_ERR_TIMEOUT);
    // A successful set returns 1, not 0, whether or not the event was already set. Two sets leave
    // one signal: the first wait below consumes it and the second times out.
    EXPECT_EQ(KSSetEvent(event), 1);
    EXPECT_EQ(KSSetEvent(event), 1); // stays one signal
    EXPECT_EQ(KSWaitEvent(event, 0), 0);
    EXPECT_EQ(KSWaitEvent(event, 0), KS_ERR_TIMEOUT);
    EXPECT_EQ(KSSetEvent(event), 1);
    EXPECT_EQ(KSResetEvent(event), 0);
    int32_t start = KSGetTicks();
    EXPECT_EQ(KSWaitEvent(event, 20), KS_ERR_TIMEOUT);
    EXPECT_GE(Elapsed(start), 20);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KSSetEvent(event);
    });
    // Passes whether the set comes before or after the wait begins, because a signal stays pending
    // until a wait consumes it.
    EXPECT_EQ(KSWaitEvent(event, 5000), 0);
    setter.join();
    KSDeleteEvent(event);
    KSDeleteSemaphore(sem);
}

TEST_F(KSSync, SemaphoreIsRecursiveAndTimesOut) {
    int32_t sem = KSCreateSemaphore();
    ASSERT_EQ(KSTakeSemaphore(sem, 0), 0);
    // The owner's second take must return at once; with an endless timeout, a semaphore that was
    // not recursive would hang here.
    ASSERT_EQ(KSTakeSemaphore(sem, -1), 0);

    // The owner could always take the semaphore again, so only another thread can tell whether it
    // is held. A successful probe gives it back and leaves the state as it was.
    auto tryFromOtherThread = [&](int32_t ms) {
        int32_t result = 1;
        std::thread([&] {
            result = KSTakeSemaphore(sem, ms);
            if (result == 0)
                KSGiveSemaphore(sem);
        }).join();
        return result;
    };
    int32_t start = KSGetTicks();
    EXPECT_EQ(tryFromOtherThread(20), KS_ERR_TIMEOUT);
    EXPECT_GE(Elapsed(start), 20);
    // The hold count goes from 2 to 1 here, so the next probe still times out; the second give
    // brings it to 0 and the probe succeeds.
    EXPECT_EQ(KSGiveSemaphore(sem), 0);
    EXPECT_EQ(tryFromOtherThread(0), KS_ERR_TIMEOUT); // taken twice, given once
    EXPECT_EQ(KSGiveSemaphore(sem), 0);
    EXPECT_EQ(tryFromOtherThread(0), 0);

    // A give by a thread that does not own it changes nothing.
    ASSERT_EQ(KSTakeSemaphore(sem, 0), 0);
    // The give returns 0 although it has no effect, so the return value does not tell a caller
    // whether it owned the semaphore.
    std::thread([&] { EXPECT_EQ(KSGiveSemaphore(sem), 0); }).join();
    EXPECT_EQ(tryFromOtherThread(0), KS_ERR_TIMEOUT);
    KSGiveSemaphore(sem);
    KSDeleteSemaphore(sem);
}

TEST_F(KSSync, SemaphoreOfAThreadThatEndedCanBeTaken) {
    int32_t sem = KSCreateSemaphore();
    // The thread ends while holding the semaphore. After the join, even a take with zero timeout
    // must succeed.
    std::thread([&] { ASSERT_EQ(KSTakeSemaphore(sem, 0), 0); }).join();
    EXPECT_EQ(KSTakeSemaphore(sem, 0), 0);
    KSGiveSemaphore(sem);

    // A waiter blocked on it is released when the owner ends.
    std::atomic<bool> taken{false};
    std::thread owner([&] {
        KSTakeSemaphore(sem, -1);
        taken = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // Without this wait the main thread could take the semaphore first, and the test would not
    // cover a wait on an owner that ends.
    ASSERT_TRUE(WaitUntil([&] { return taken.load(); }));
    EXPECT_EQ(KSTakeSemaphore(sem, 5000), 0);
    owner.join();
    KSGiveSemaphore(sem);
    KSDeleteSemaphore(sem);
}

int32_t g_waited;
std::atomic<int32_t> g_waitResult;

int SemaphoreWaiter(void*) {
    g_waitResult = KSTakeSemaphore(g_waited, -1);
    return 0;
}

TEST_F(KSSync, DeletingAWaitedObjectReleasesTheWaiter) {
    g_waited = KSCreateSemaphore();
    ASSERT_EQ(KSTakeSemaphore(g_waited, 0), 0);
    // A start value that is not the expected result, so the final check proves the waiter stored
    // its own.
    g_waitResult = 1;
    const int32_t slot = KSCreateThread(SemaphoreWaiter, nullptr, 4096, 2);
    ASSERT_GT(slot, 0);
    // Deleted only once the waiter really waits: a delete before it got there is another case.
    KSThreadInfo info{};
    ASSERT_TRUE(WaitUntil([&] {
        return KSGetThreadInfo(slot, info) == 0 && info.state == KS_THREAD_WAIT_SEMAPHORE &&
               KernelHasItAsleep(info.threadId);
    }));
    EXPECT_EQ(KSDeleteSemaphore(g_waited), 0);
    // A negative state means the slot no longer has a thread. The waiter stores its result before
    // it returns, so the result is final by then.
    ASSERT_TRUE(WaitUntil([&] { return SlotState(slot) < 0; }));
    // The wait had no time limit, yet deletion is reported to the waiter as a timeout.
    EXPECT_EQ(g_waitResult.load(), KS_ERR_TIMEOUT);
}

int32_t g_counter;

// Stores the count it saw, or -100 if the wait failed. The test starts both results at INT32_MIN,
// so an unfinished waiter cannot be mistaken for either.
int CounterWaiter(void* result) {
    int32_t seen = 0;
    *static_cast<std::atomic<int32_t>*>(result) = KSWaitEventCounter(g_counter, seen, -1) == 0 ? seen : -100;
    return 0;
}

TEST_F(KSSync, DeletingACounterWithWaitersIsRefused) {
    g_counter = KSCreateEventCounter();
    std::atomic<int32_t> first{INT32_MIN}, second{INT32_MIN};
    int32_t a = KSCreateThread(CounterWaiter, &first, 4096, 2);
    int32_t b = KSCreateThread(CounterWaiter, &second, 4096, 2);
    ASSERT_TRUE(WaitUntil([&] { return SlotState(a) == KS_THREAD_WAIT_EVENT_COUNTER; }));
    ASSERT_TRUE(WaitUntil([&] { return SlotState(b) == KS_THREAD_WAIT_EVENT_COUNTER; }));
    KSThreadInfo info{};
    // Unlike a semaphore, whose deletion releases its waiter, a counter refuses deletion while
    // threads wait on it.
    EXPECT_EQ(KSDeleteEventCounter(g_counter), KS_ERR_BUSY);

    // Still usable: one signal wakes every waiter.
    int32_t before = KSGetTicks();
    EXPECT_EQ(KSSignalEventCounter(g_counter), 0);
    ASSERT_TRUE(WaitUntil([&] { return first.load() == 1 && second.load() == 1; }));
    ASSERT_EQ(KSGetThreadInfo(0, info), 0);
    EXPECT_GE(info.lastScheduled, before); // a signal counts as a scheduling point
    // Both threads must be gone before the deletion below, which expects no waiter left.
    ASSERT_TRUE(WaitUntil([&] { return SlotState(a) < 0 && SlotState(b) < 0; }));
    EXPECT_EQ(KSDeleteEventCounter(g_counter), 0);
}

TEST_F(KSSync, EventCounterSeesMissedSignalsOnce) {
    int32_t counter = KSCreateEventCounter();
    int32_t seen = 0;
    int32_t start = KSGetTicks();
    EXPECT_EQ(KSWaitEventCounter(counter, seen, 0), KS_ERR_TIMEOUT);
    EXPECT_EQ(KSWaitEventCounter(counter, seen, 20), KS_ERR_TIMEOUT);
    EXPECT_GE(Elapsed(start), 20);
    EXPECT_EQ(seen, 0);

    for (int i = 0; i < 3; ++i)
        KSSignalEventCounter(counter);
    // The three signals came while nobody waited. One wait reports them together by moving seen
    // from 0 to 3, and the next finds nothing new and leaves seen at 3.
    EXPECT_EQ(KSWaitEventCounter(counter, seen, -1), 0); // at once
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(KSWaitEventCounter(counter, seen, 0), KS_ERR_TIMEOUT);
    EXPECT_EQ(seen, 3);

    // A waiter that has seen nothing new blocks until the next signal.
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        KSSignalEventCounter(counter);
    });
    EXPECT_EQ(KSWaitEventCounter(counter, seen, 5000), 0);
    EXPECT_EQ(seen, 4);
    signaller.join();
    EXPECT_EQ(KSDeleteEventCounter(counter), 0); // the timed-out waits left the list
}

// Two threads hand a turn back and forth through two counters, each waiting only for the other's
// signal: a wake-up lost between a waiter's last look at its count and its sleep would leave both
// waiting, and the bounded wait would report it.
int32_t g_ping, g_pong;
constexpr int kRallies = 20000;

int PongPlayer(void* failures) {
    int32_t seen = 0;
    for (int i = 0; i < kRallies; ++i) {
        // Failures are counted, not asserted, so the test thread can check both sides after each
        // rally.
        if (KSWaitEventCounter(g_ping, seen, 10000) != 0)
            ++*static_cast<std::atomic<int>*>(failures);
        KSSignalEventCounter(g_pong);
    }
    return 0;
}

TEST_F(KSSync, EventCounterHandOffsLoseNoWakeUp) {
    g_ping = KSCreateEventCounter();
    g_pong = KSCreateEventCounter();
    std::atomic<int> theirs{0};
    int mine = 0;
    int32_t seen = 0;
    ASSERT_GT(KSCreateThread(PongPlayer, &theirs, 4096, 2), 0);
    for (int i = 0; i < kRallies; ++i) {
        KSSignalEventCounter(g_ping);
        if (KSWaitEventCounter(g_pong, seen, 10000) != 0)
            ++mine;
        // Stops at the first lost wake-up; otherwise each remaining rally could use up its
        // ten-second limit.
        ASSERT_EQ(mine + theirs.load(), 0) << "rally " << i;
    }
    // The partner signals once per ping, so each wait advances seen by exactly one.
    EXPECT_EQ(seen, kRallies);
    ASSERT_TRUE(WaitUntil([&] { return KSDeleteEventCounter(g_ping) == 0; }));
    EXPECT_EQ(KSDeleteEventCounter(g_pong), 0);
}

TEST_F(KSSync, EventCounterPollWithoutTimeNeverSleeps) {
    // Callers sample the count with a zero time before they look for work; each sample that
    // slept would delay that work. Sleeping is what makes a voluntary context switch.
    int32_t counter = KSCreateEventCounter();
    int32_t seen = 0;
    rusage before = {}, after = {};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(KSWaitEventCounter(counter, seen, 0), KS_ERR_TIMEOUT);
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    // If each poll slept, the difference would be near 200; the allowance of 20 leaves room for
    // unrelated switches.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 20);
    EXPECT_EQ(KSDeleteEventCounter(counter), 0); // the polls never joined the waiters
}

// The wrapper keeps the seen count itself: after one signal the first wait succeeds and the next
// times out, with no count passed in.
TEST_F(KSSync, EventCounterWrapperTakesEveryStep) {
    CKSEventCounter counter;
    ASSERT_GT(counter.Index(), 0);
    EXPECT_EQ(counter.Wait(0), KS_ERR_TIMEOUT);
    counter.Signal();
    EXPECT_EQ(counter.Wait(), 0);
    EXPECT_EQ(counter.Wait(0), KS_ERR_TIMEOUT);
}

TEST_F(KSSync, SpinLocks) {
    std::atomic<uint8_t> flag{0};
    // Returns the previous value: 0 means the caller got the lock, 1 that it was already held.
    EXPECT_EQ(SpinTestAndSet(flag), 0);
    EXPECT_EQ(SpinTestAndSet(flag), 1);
    int32_t start = KSGetTicks();
    EXPECT_EQ(SpinTryLock(flag, 0), KS_ERR_TIMEOUT);
    EXPECT_EQ(SpinTryLock(flag, 2), KS_ERR_TIMEOUT);
    EXPECT_GE(Elapsed(start), 4); // one sleep, then three
    SpinUnlock(flag);
    EXPECT_EQ(SpinTryLock(flag, 0), 0);
    EXPECT_EQ(flag.load(), 1);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SpinUnlock(flag);
    });
    SpinLock(flag); // waits for the release
    EXPECT_EQ(flag.load(), 1);
    releaser.join();

    CKSSpinLock lock;
    EXPECT_EQ(lock.TryLock(0), 0);
    EXPECT_EQ(lock.TryLock(0), KS_ERR_TIMEOUT);
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(lock.Lock(), 0);
}

TEST_F(KSSync, SemaphoreWrapperOwnsItsSemaphore) {
    KSSystemInfo info{};
    KSGetSystemInfo(info);
    int32_t inUse = info.syncObjectsInUse;
    {
        CKSSemaphore later(false);
        EXPECT_EQ(later.Index(), KS_ERR_BAD_SYNC);
        EXPECT_EQ(later.Create(), 0);
        int32_t index = later.Index();
        EXPECT_GT(index, 0);
        // A second Create succeeds but keeps the existing semaphore. The in-use count below, up by
        // two for the two wrappers, confirms that no extra one was made.
        EXPECT_EQ(later.Create(), 0);
        EXPECT_EQ(later.Index(), index);
        CKSSemaphore now;
        EXPECT_EQ(now.Lock(), 0);
        EXPECT_EQ(now.LockTimeout(0), 0);
        EXPECT_EQ(now.Unlock(), 0);
        EXPECT_EQ(now.Unlock(), 0);
        KSGetSystemInfo(info);
        EXPECT_EQ(info.syncObjectsInUse, inUse + 2);
    }
    // Both wrappers have left their scope, so their destructors must have returned the two table
    // entries.
    KSGetSystemInfo(info);
    EXPECT_EQ(info.syncObjectsInUse, inUse);
}

} // namespace
