// Internals shared by the source files of the KS layer.
#pragma once

#include "foundation/os/ks_os.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <time.h>

struct KSThreadRecord;

namespace ks {

// The layer's own bookkeeping lock (thread records, the sync table's free list, event-counter counts
// and waiter lists). It is the innermost lock of the program: held only inside the layer, never
// while blocking or calling out, so any KS call may be made while holding any other lock. The
// layer never takes the global lock for itself (see LOCK_ORDER.md).
std::recursive_mutex& LayerMutex();
inline void LayerLock() {
    LayerMutex().lock();
}
inline void LayerUnlock() {
    LayerMutex().unlock();
}

// Set once exit handlers have run; turns KSLock/KSUnlock into no-ops.
extern std::atomic<bool> g_layerShutDown;
// How often the calling thread holds the global lock; a thread is never
// parked or stopped while it holds it.
extern thread_local int t_globalLockDepth;

// One per platform thread that has used the layer. Linux offers no safe way
// to suspend or end another thread, so suspend and delete requests are flags
// that the target honours at its next safe point: entry to or return from a
// KS sleep or wait, or while blocked inside one.
struct ThreadCtl : std::enable_shared_from_this<ThreadCtl> {
    std::mutex m;
    std::condition_variable cv; // parking while suspended, and the stop for good
    // Event-counter waits and sleeps block on this futex word, not on cv: a condition variable's
    // waiter re-takes m as contended when woken, so every wake-up cost one more futex call (and
    // a signaller setting the wake flag under m could find m taken and sleep on it). Whoever
    // wakes the thread sets its flag first, then moves the word on (Unpark).
    std::atomic<uint32_t> parkWord{0};
    std::atomic<bool> wake{false}; // the wake event of event-counter waits

    std::atomic<bool> killed{false};    // deleted: stop for good at the next safe point
    std::atomic<bool> suspended{false}; // park at the next safe point until resumed
    std::atomic<bool> alive{true};      // false once ended or stopped; its semaphores are free
    std::atomic<bool> blocked{false};   // inside a layer wait, sleep or park
    std::atomic<int> waitingOn{-1};     // sync entry whose condition variable it blocks on

    // Under the layer lock.
    KSThreadRecord* record = nullptr;
    ThreadCtl* next = nullptr; // event-counter waiter list
    ThreadCtl* prev = nullptr;
    int32_t waitList = -1; // counter whose waiter list holds it, -1 when none

    std::atomic<bool> hasCpuClock{false};
    clockid_t cpuClock{};
    std::atomic<uint32_t> tid{0};

    KSThreadFunction entry = nullptr;
    void* argument = nullptr;
};

const std::shared_ptr<ThreadCtl>& SelfCtl(); // created on first use
ThreadCtl* SelfCtlIfAny();

// Parks while suspended and stops for good when deleted; a no-op while the
// caller holds the global lock.
void SafePoint(ThreadCtl* self);
// Stops the calling thread for good when it was deleted and can be stopped
// now; returns whether it was deleted (then it must not touch its record).
bool StopIfKilled(ThreadCtl* self);
// Wakes the thread wherever it blocks inside the layer.
void Poke(ThreadCtl* ctl);
// Moves the thread's park word on and wakes it when it blocks on the word.
void Unpark(ThreadCtl* ctl);
// Blocks the calling thread while its park word still reads `seen`, until the deadline when one
// is given. May return early: callers re-check their condition, reading the word before it.
void WaitParkWord(ThreadCtl* self, uint32_t seen, const std::chrono::steady_clock::time_point* deadline);

// Updates the calling thread's record, when it still has one, under the lock.
void SetOwnState(ThreadCtl* self, int32_t state, int32_t waitIndex, bool stamp);
void StampOwnTick(ThreadCtl* self);

int32_t ThreadsInUseLocked();

// Sync-table hooks used by the thread code.
void UnlinkCounterWaiterLocked(ThreadCtl* ctl);
void WakeWaitersOfOwnedSemaphores(ThreadCtl* owner);
void NotifySyncEntry(int32_t index);

using Clock = std::chrono::steady_clock;
inline Clock::time_point DeadlineAfter(int32_t ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

} // namespace ks
