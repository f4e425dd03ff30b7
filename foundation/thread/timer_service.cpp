/*
 * Runs callbacks from a fixed table that one worker thread steps through, counting each used entry
 * down by the period. The first AddTimer clears the table, creates the semaphore and starts the
 * worker; later calls go straight to the table. g_semaphore guards the entries and g_used, and the
 * worker gives it up around each callback. g_started turns true only once both semaphore and
 * worker exist, and RemoveTimer checks it before touching the semaphore.
 */
#include "foundation/thread/timer_service.h"

#include "foundation/os/ks_os.h"

#include <atomic>

namespace {

struct TimerEntry {
    int32_t reload;     // ms; 0 for a one-shot timer
    uint32_t remaining; // ms
    void* argument;
    TimerCallback callback; // none marks a free entry
};

TimerEntry g_timers[TIMER_COUNT];
int g_used = 0;
int g_semaphore = -1;
std::atomic<bool> g_started{false};

void ClearEntry(TimerEntry& e) {
    e = TimerEntry{0, 0, nullptr, nullptr};
}

} // namespace

int TimerWorkerThread(void*) {
    KSSetThreadName("Timer Worker Thread");
    for (;;) {
        // Taken before the work, so time spent in callbacks comes out of the sleep instead of
        // stretching the period.
        int32_t deadline = KSGetTicks() + TIMER_PERIOD_MS;
        KSTakeSemaphore(g_semaphore, -1);
        if (g_used > 0) {
            int seen = 0;
            for (int i = 0; i < TIMER_COUNT && seen < g_used; ++i) {
                TimerEntry& e = g_timers[i];
                if (!e.callback)
                    continue;
                ++seen;
                // Stops at zero instead of wrapping: a delay of 25 goes 15, 5, 0 and fires on the
                // third step.
                e.remaining = e.remaining > TIMER_PERIOD_MS ? e.remaining - TIMER_PERIOD_MS : 0;
                if (e.remaining != 0)
                    continue;
                // Copied while the semaphore is held, because the entry can change once it is
                // given up.
                TimerCallback cb = e.callback;
                void* arg = e.argument;
                KSGiveSemaphore(g_semaphore);
                cb(0, arg);
                KSTakeSemaphore(g_semaphore, -1);
                // The callback may have removed or replaced its own entry.
                if (e.callback != cb || e.remaining != 0)
                    continue;
                if (e.reload != 0) {
                    e.remaining = static_cast<uint32_t>(e.reload);
                } else {
                    ClearEntry(e);
                    --g_used;
                }
            }
        }
        KSGiveSemaphore(g_semaphore);
        KSSleepUntil(deadline);
    }
}

int AddTimer(TimerCallback callback, void* argument, int delayMs, bool periodic) {
    if (!g_started.load()) {
        KSLock();
        // Tested again under the global lock, as another caller may have started the service in
        // between.
        if (!g_started.load()) {
            for (TimerEntry& e : g_timers)
                ClearEntry(e);
            g_used = 0;
            int sem = KSCreateSemaphore();
            if (sem < 0) {
                KSUnlock();
                return sem;
            }
            g_semaphore = sem;
            // Held before the worker exists, so the worker waits until the first entry is filled
            // in. The other two paths also reach the search below with the semaphore taken.
            KSTakeSemaphore(g_semaphore, -1);
            int slot = KSCreateThread(&TimerWorkerThread, nullptr, 4096, 4);
            if (slot < 0) {
                // Without a worker no timer would ever fire: undo and report.
                KSGiveSemaphore(g_semaphore);
                KSDeleteSemaphore(static_cast<uint32_t>(g_semaphore));
                g_semaphore = -1;
                KSUnlock();
                return slot;
            }
            g_started.store(true);
            KSUnlock();
        } else {
            KSUnlock();
            KSTakeSemaphore(g_semaphore, -1);
        }
    } else {
        KSTakeSemaphore(g_semaphore, -1);
    }
    int index = -6;
    if (callback) {
        for (int i = 0; i < TIMER_COUNT; ++i) {
            if (!g_timers[i].callback) {
                index = i;
                break;
            }
        }
    } else {
        index = -2;
    }
    if (index >= 0) {
        TimerEntry& e = g_timers[index];
        e.callback = callback;
        e.argument = argument;
        e.remaining = static_cast<uint32_t>(delayMs > TIMER_PERIOD_MS ? delayMs : TIMER_PERIOD_MS);
        // A period of 0 or less cannot repeat: such a timer fires once.
        e.reload = periodic && delayMs > 0 ? delayMs : 0;
        ++g_used;
    }
    KSGiveSemaphore(g_semaphore);
    return index;
}

int RemoveTimer(int index) {
    // The unsigned cast turns a negative index into a large one, so one comparison rejects both
    // ends.
    if (!g_started.load() || static_cast<unsigned>(index) >= TIMER_COUNT)
        return -2;
    KSTakeSemaphore(g_semaphore, -1);
    int result = -2;
    TimerEntry& e = g_timers[index];
    if (e.callback) {
        --g_used;
        ClearEntry(e);
        result = 0;
    }
    KSGiveSemaphore(g_semaphore);
    return result;
}
