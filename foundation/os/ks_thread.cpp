// The 64-slot thread table, delays, cleanup handlers and safe-point
// suspension on top of pthreads.
#include "foundation/os/ks_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

struct KSThreadRecord {
    std::shared_ptr<ks::ThreadCtl> ctl; // the platform thread of the slot
    int32_t state = KS_THREAD_FREE;
    char* name = nullptr;
    int32_t slot = 0;
    KSThreadRecord* next = nullptr; // free list
    int32_t priority = 0;
    int32_t lastScheduled = 0;
    uint64_t prevCpuSample = 0;
    int32_t waitIndex = -1;
    KSDebugRecord* debugList = nullptr;
    KSCleanupHandler* cleanup = nullptr;
    int32_t suspendCount = 0;
    bool ending = false; // its cleanup handlers are running; a second delete does nothing
};

namespace ks {
namespace {

struct ThreadTable {
    KSThreadRecord records[KS_MAX_THREADS];
    KSThreadRecord* freeHead = nullptr;
    int32_t inUse = 0;
};

// Allocated once by KSInit and never freed, like the records themselves.
ThreadTable* g_threads = nullptr;

struct SelfHolder {
    std::shared_ptr<ThreadCtl> ctl;
    ~SelfHolder();
};
thread_local ThreadCtl* t_self = nullptr;
thread_local bool t_selfGone = false;
thread_local SelfHolder t_holder;

// Platform threads started by KSCreateThread whose teardown is not over yet. A thread leaves
// the count from a key destructor, which runs after its thread_local state (its control block
// among it) has been released, so a caller that waits for the count sees them truly gone.
struct RunningThreads {
    std::mutex m;
    std::condition_variable cv;
    int32_t count = 0;
    int32_t stoppedForGood = 0; // deleted threads that never run again
};
RunningThreads& Running() {
    static auto* running = new RunningThreads;
    return *running;
}
pthread_key_t g_finishKey;

void ChangeRunning(int32_t delta, int32_t stoppedDelta = 0) {
    RunningThreads& running = Running();
    {
        std::lock_guard<std::mutex> lock(running.m);
        running.count += delta;
        running.stoppedForGood += stoppedDelta;
    }
    running.cv.notify_all();
}

void ThreadFinished(void*) {
    ChangeRunning(-1);
}

// True when the platform threads still running are at most the given ones that keep a slot
// plus those halted for good: none is still in its teardown.
bool NoThreadEnding(int32_t withSlot) {
    RunningThreads& running = Running();
    std::lock_guard<std::mutex> lock(running.m);
    return running.count <= withSlot + running.stoppedForGood;
}

// Stands in for threads that use the layer while their own state is torn down.
const std::shared_ptr<ThreadCtl>& OrphanCtl() {
    static auto* orphan = new std::shared_ptr<ThreadCtl>(std::make_shared<ThreadCtl>());
    return *orphan;
}

void MarkEnded(ThreadCtl* ctl) {
    if (ctl->alive.exchange(false))
        WakeWaitersOfOwnedSemaphores(ctl);
}

SelfHolder::~SelfHolder() {
    if (ctl)
        MarkEnded(ctl.get());
    t_self = nullptr;
    t_selfGone = true;
    ctl.reset();
}

void BindSelf(std::shared_ptr<ThreadCtl> ctl) {
    ctl->tid.store(uint32_t(gettid()));
    t_holder.ctl = std::move(ctl);
    t_self = t_holder.ctl.get();
}

KSThreadRecord* SlotRecordLocked(int32_t slot) {
    if (!g_threads || uint32_t(slot) >= uint32_t(KS_MAX_THREADS))
        return nullptr;
    KSThreadRecord* rec = &g_threads->records[slot];
    return rec->state == KS_THREAD_FREE ? nullptr : rec;
}

KSThreadRecord* OwnRecordLocked() {
    ThreadCtl* self = t_self;
    if (!self || self->killed.load())
        return nullptr;
    return self->record;
}

// Blocks until resumed or deleted; the thread holds no global lock here.
void Park(ThreadCtl* self) {
    std::unique_lock<std::mutex> lock(self->m);
    self->blocked.store(true);
    self->cv.wait(lock, [&] { return !self->suspended.load() || self->killed.load(); });
    self->blocked.store(false);
}

[[noreturn]] void StopForGood(ThreadCtl* self) {
    // The slot and the cleanup handlers belong to the deleting thread now.
    // Ending the platform thread here would unwind frames the cleanup
    // handlers may already have released, so the thread just never runs again.
    MarkEnded(self);
    ChangeRunning(0, 1);
    std::unique_lock<std::mutex> lock(self->m);
    self->blocked.store(true);
    for (;;)
        self->cv.wait(lock);
}

// Gives a record back to the free list; the layer lock is held.
void FreeRecordLocked(KSThreadRecord* rec) {
    std::free(rec->name);
    rec->name = nullptr;
    rec->state = KS_THREAD_FREE;
    rec->ending = false;
    rec->ctl.reset();
    rec->next = g_threads->freeHead;
    g_threads->freeHead = rec;
    --g_threads->inUse;
}

// Runs the cleanup handlers of a record being ended outside the layer lock,
// then frees the record. Called, and returns, with the lock held.
void RunCleanupAndFreeLocked(KSThreadRecord* rec) {
    KSCleanupHandler* handlers = rec->cleanup;
    rec->cleanup = nullptr;
    LayerUnlock();
    for (KSCleanupHandler* h = handlers; h;) {
        KSCleanupHandler* next = h->next; // the handler may free its own node
        if (h->function)
            h->function(h->argument);
        h = next;
    }
    LayerLock();
    FreeRecordLocked(rec);
}

// Frees the record of the calling thread after running its cleanup handlers.
void EndOwnSlot(ThreadCtl* self) {
    LayerLock();
    KSThreadRecord* rec = OwnRecordLocked();
    if (!rec || rec->ending) { // deleted by another thread, which freed the slot
        LayerUnlock();
        MarkEnded(self);
        return;
    }
    rec->ending = true;
    RunCleanupAndFreeLocked(rec);
    self->record = nullptr;
    LayerUnlock();
    MarkEnded(self);
}

void* ThreadStart(void* arg) {
    auto* holder = static_cast<std::shared_ptr<ThreadCtl>*>(arg);
    std::shared_ptr<ThreadCtl> ctl = std::move(*holder);
    delete holder;
    pthread_setspecific(g_finishKey, &g_finishKey); // any value but null: the destructor runs
    ThreadCtl* self = ctl.get();
    BindSelf(std::move(ctl));
    SafePoint(self); // suspended or deleted before it ever ran
    self->entry(self->argument);
    EndOwnSlot(self);
    return nullptr;
}

void ShutdownAtExit() {
    ThreadCtl* self = t_self;
    // References, not pointers: a thread that ends meanwhile drops its own.
    std::shared_ptr<ThreadCtl> stopped[KS_MAX_THREADS];
    int count = 0;
    LayerLock();
    for (int slot = 1; g_threads && slot < KS_MAX_THREADS; ++slot) {
        KSThreadRecord* rec = &g_threads->records[slot];
        if (rec->state == KS_THREAD_FREE || !rec->ctl || rec->ctl.get() == self)
            continue;
        rec->ctl->suspended.store(true);
        stopped[count++] = rec->ctl;
    }
    LayerUnlock();
    // Give running threads a moment to reach a safe point, and those already past their work a
    // moment to finish their teardown, before the lock is switched off; a thread blocked outside
    // the layer cannot be waited for.
    for (int tries = 0; tries < 100; ++tries) {
        bool all = NoThreadEnding(count + (pthread_getspecific(g_finishKey) ? 1 : 0));
        for (int i = 0; i < count; ++i)
            all = all && stopped[i]->blocked.load();
        if (all)
            break;
        usleep(1000);
    }
    g_layerShutDown.store(true, std::memory_order_release);
}

} // namespace

const std::shared_ptr<ThreadCtl>& SelfCtl() {
    if (!t_self) {
        if (t_selfGone)
            return OrphanCtl();
        BindSelf(std::make_shared<ThreadCtl>());
    }
    return t_holder.ctl;
}

ThreadCtl* SelfCtlIfAny() {
    return t_self;
}

bool StopIfKilled(ThreadCtl* self) {
    if (!self->killed.load())
        return false;
    if (t_globalLockDepth == 0)
        StopForGood(self);
    return true;
}

void SafePoint(ThreadCtl* self) {
    if (t_globalLockDepth > 0)
        return;
    StopIfKilled(self);
    if (self->suspended.load()) {
        Park(self);
        StopIfKilled(self);
    }
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the park word is used as a futex");

void Unpark(ThreadCtl* ctl) {
    ctl->parkWord.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&ctl->parkWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void WaitParkWord(ThreadCtl* self, uint32_t seen, const Clock::time_point* deadline) {
    timespec at{};
    if (deadline) {
        // An absolute CLOCK_MONOTONIC time, the steady clock's own.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        if (ns <= 0)
            return;
        at.tv_sec = time_t(ns / 1000000000);
        at.tv_nsec = long(ns % 1000000000);
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&self->parkWord), FUTEX_WAIT_BITSET_PRIVATE, seen,
            deadline ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Poke(ThreadCtl* ctl) {
    { std::lock_guard<std::mutex> lock(ctl->m); }
    ctl->cv.notify_all();
    Unpark(ctl);
    int index = ctl->waitingOn.load();
    if (index > 0)
        NotifySyncEntry(index);
}

void SetOwnState(ThreadCtl* self, int32_t state, int32_t waitIndex, bool stamp) {
    LayerLock();
    if (KSThreadRecord* rec = self->killed.load() ? nullptr : self->record) {
        rec->state = state;
        rec->waitIndex = waitIndex;
        if (stamp)
            rec->lastScheduled = KSGetTicks();
    }
    LayerUnlock();
}

void StampOwnTick(ThreadCtl* self) {
    LayerLock();
    if (KSThreadRecord* rec = self->killed.load() ? nullptr : self->record)
        rec->lastScheduled = KSGetTicks();
    LayerUnlock();
}

} // namespace ks

using namespace ks;

int32_t KSInit() {
    KSInitSyncTable();
    LayerLock();
    if (g_threads) {
        LayerUnlock();
        return 0;
    }
    if (pthread_key_create(&g_finishKey, ThreadFinished) != 0) {
        LayerUnlock();
        return KS_ERR_NO_ENTRY;
    }
    g_threads = new ThreadTable;
    for (int slot = 0; slot < KS_MAX_THREADS; ++slot) {
        KSThreadRecord& rec = g_threads->records[slot];
        rec.slot = slot;
        rec.state = slot == 0 ? KS_THREAD_RUNNING : KS_THREAD_FREE;
        rec.next = slot + 1 < KS_MAX_THREADS && slot > 0 ? &g_threads->records[slot + 1] : nullptr;
    }
    g_threads->freeHead = &g_threads->records[1];

    KSThreadRecord& first = g_threads->records[0];
    const std::shared_ptr<ThreadCtl>& self = SelfCtl();
    first.ctl = self;
    first.priority = 4;
    self->record = &first;
    if (pthread_getcpuclockid(pthread_self(), &self->cpuClock) == 0)
        self->hasCpuClock.store(true);
    g_threads->inUse = 1;
    LayerUnlock();
    atexit(ShutdownAtExit);
    return 0;
}

int32_t KSCreateThread(KSThreadFunction entry, void* argument, uint32_t stackSize, int32_t priority) {
    if (stackSize < 1024 || !entry)
        return KS_ERR_BAD_ARG;
    auto ctl = std::make_shared<ThreadCtl>();
    ctl->entry = entry;
    ctl->argument = argument;

    LayerLock();
    KSThreadRecord* rec = g_threads ? g_threads->freeHead : nullptr;
    if (!rec) {
        LayerUnlock();
        return KS_ERR_NO_ENTRY;
    }
    g_threads->freeHead = rec->next;
    ++g_threads->inUse;
    rec->next = nullptr;
    rec->name = nullptr;
    rec->state = KS_THREAD_RUNNING;
    rec->lastScheduled = 0;
    rec->prevCpuSample = 0;
    rec->suspendCount = 0;
    rec->waitIndex = -1;
    rec->ending = false;
    rec->priority = uint32_t(priority) <= 4 ? priority : 4;
    rec->ctl = ctl;
    ctl->record = rec;
    int32_t slot = rec->slot;
    LayerUnlock();

    // The stack size is only checked: the platform default serves every thread.
    pthread_t thread;
    auto* arg = new std::shared_ptr<ThreadCtl>(ctl);
    ChangeRunning(1);
    if (pthread_create(&thread, nullptr, ThreadStart, arg) != 0) {
        ChangeRunning(-1);
        delete arg;
        LayerLock();
        if (rec->ctl == ctl) // not deleted meanwhile
            FreeRecordLocked(rec);
        ctl->record = nullptr;
        LayerUnlock();
        return KS_ERR_NO_ENTRY;
    }
    if (pthread_getcpuclockid(thread, &ctl->cpuClock) == 0)
        ctl->hasCpuClock.store(true);
    pthread_detach(thread);
    return slot;
}

int32_t KSSpawnThread(KSThreadFunction entry, void* argument, uint32_t stackSize, int32_t priority, void*,
                      void*, void*) {
    KSLock();
    int32_t result = KSCreateThread(entry, argument, stackSize, priority);
    KSUnlock();
    return result;
}

int32_t KSGetRunningThreadCount() {
    RunningThreads& running = Running();
    std::lock_guard<std::mutex> lock(running.m);
    return running.count;
}

int32_t KSWaitThreadsEnded(int32_t atMost, int32_t ms) {
    RunningThreads& running = Running();
    std::unique_lock<std::mutex> lock(running.m);
    const bool ended = running.cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                           [&] { return running.count <= atMost; });
    return ended ? 0 : KS_ERR_TIMEOUT;
}

void KSExitThread() {
    if (ThreadCtl* self = t_self) {
        // Once deleted, its cleanup handlers have run already: unwinding the
        // caller's frames now could release what they released.
        StopIfKilled(self);
        EndOwnSlot(self);
    }
    pthread_exit(nullptr);
}

int32_t KSDeleteThread(int32_t slot) {
    LayerLock();
    KSThreadRecord* rec = SlotRecordLocked(slot);
    if (!rec) {
        LayerUnlock();
        return KS_ERR_NO_THREAD;
    }
    if (rec->ctl.get() == t_self) {
        LayerUnlock();
        KSExitThread();
    }
    if (rec->ending) { // already being ended by someone else
        LayerUnlock();
        return 0;
    }
    rec->ending = true;
    std::shared_ptr<ThreadCtl> target = rec->ctl;
    if (target) {
        // From here on the target never touches the record again and stops
        // for good at its next safe point.
        target->killed.store(true);
        target->suspended.store(true);
        target->record = nullptr;
        UnlinkCounterWaiterLocked(target.get());
        Poke(target.get());
    }
    RunCleanupAndFreeLocked(rec);
    LayerUnlock();
    return 0;
}

int32_t KSSuspendThread(int32_t slot) {
    LayerLock();
    KSThreadRecord* rec = SlotRecordLocked(slot);
    if (!rec || !rec->ctl) {
        LayerUnlock();
        return KS_ERR_NO_THREAD;
    }
    ThreadCtl* ctl = rec->ctl.get();
    if (ctl == t_self) {
        rec->suspendCount = 1;
        ctl->suspended.store(true);
        LayerUnlock();
        Park(ctl);
        StopIfKilled(ctl);
        return 0;
    }
    int32_t before = rec->suspendCount++;
    if (before == 0)
        ctl->suspended.store(true);
    LayerUnlock();
    return before;
}

int32_t KSResumeThread(int32_t slot) {
    LayerLock();
    KSThreadRecord* rec = SlotRecordLocked(slot);
    if (!rec || !rec->ctl) {
        LayerUnlock();
        return KS_ERR_NO_THREAD;
    }
    // A resume of a running thread must not leave a debt that makes the next
    // suspend ineffective, so the count stops at 0.
    if (rec->suspendCount > 0)
        --rec->suspendCount;
    int32_t after = rec->suspendCount;
    rec->ctl->suspended.store(false);
    Poke(rec->ctl.get());
    LayerUnlock();
    return after;
}

int32_t KSSetThreadPriority(uint32_t level) {
    if (level > 4)
        return KS_ERR_BAD_ARG;
    LayerLock();
    KSThreadRecord* rec = OwnRecordLocked();
    if (rec)
        rec->priority = int32_t(level); // recorded only: no real-time scheduling here
    LayerUnlock();
    return rec ? 0 : KS_ERR_BAD_ARG;
}

int32_t KSGetThreadPriority() {
    LayerLock();
    KSThreadRecord* rec = OwnRecordLocked();
    int32_t level = rec ? rec->priority : KS_ERR_NO_THREAD;
    LayerUnlock();
    return level;
}

int32_t KSSetThreadName(const char* name) {
    char* copy = nullptr;
    if (name && !(copy = strdup(name)))
        return KS_ERR_NO_ENTRY;
    LayerLock();
    KSThreadRecord* rec = OwnRecordLocked();
    if (rec)
        std::swap(rec->name, copy);
    LayerUnlock();
    std::free(copy);
    if (rec && name) {
        // The host's own name (15 bytes at most) lets profilers and /proc tell the threads apart.
        char shortName[16] = {};
        std::strncpy(shortName, name, sizeof shortName - 1);
        pthread_setname_np(pthread_self(), shortName);
    }
    return rec ? 0 : KS_ERR_BAD_ARG;
}

int32_t KSGetThreadId() {
    LayerLock();
    KSThreadRecord* rec = OwnRecordLocked();
    int32_t slot = rec ? rec->slot : -1;
    LayerUnlock();
    return slot;
}

int32_t KSGetThreadInfo(int32_t slot, KSThreadInfo& info) {
    LayerLock();
    KSThreadRecord* rec = SlotRecordLocked(slot);
    if (!rec) {
        LayerUnlock();
        return KS_ERR_BAD_ARG;
    }
    info.state = rec->state;
    info.programCounter = 0;
    info.stackSize = 0;
    info.stackUsed = 0;
    info.priority = rec->priority;
    info.lastScheduled = rec->lastScheduled;
    info.name[0] = '\0';
    if (rec->name)
        std::snprintf(info.name, sizeof info.name, "%s", rec->name);
    info.threadId = rec->ctl ? rec->ctl->tid.load() : 0;
    info.totalCpuTime = 0;
    info.cpuTimeSinceLastQuery = 0;
    timespec ts;
    if (rec->ctl && rec->ctl->hasCpuClock.load() && clock_gettime(rec->ctl->cpuClock, &ts) == 0) {
        uint64_t total = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
        info.totalCpuTime = int64_t(total & 0xFFFFFFFFu);
        info.cpuTimeSinceLastQuery = int64_t(total - rec->prevCpuSample);
        rec->prevCpuSample = total;
    }
    LayerUnlock();
    return 0;
}

KSDebugRecord* KSGetThreadDebugList(int32_t slot) {
    if (!g_threads || uint32_t(slot) >= uint32_t(KS_MAX_THREADS))
        return nullptr;
    LayerLock();
    KSDebugRecord* head = g_threads->records[slot].debugList;
    LayerUnlock();
    return head;
}

int32_t KSGetIrqInfo(int32_t, void*, int32_t) {
    return KS_ERR_BAD_ARG;
}

int32_t KSGetPlatformValue() {
    return 0;
}

int32_t KSGetPriorityInfo(int32_t& current, int32_t& base, int32_t& a, int32_t& b) {
    current = base = KSGetThreadPriority();
    a = 14;
    b = 16;
    return 0;
}

int32_t ks::ThreadsInUseLocked() {
    return g_threads ? g_threads->inUse : 0;
}

void KSPushCleanup(KSCleanupHandler* node) {
    if (!node)
        return;
    LayerLock();
    if (KSThreadRecord* rec = OwnRecordLocked()) {
        node->next = rec->cleanup;
        rec->cleanup = node;
    }
    LayerUnlock();
}

void* KSPopCleanup(bool run) {
    LayerLock();
    KSThreadRecord* rec = OwnRecordLocked();
    KSCleanupHandler* node = rec ? rec->cleanup : nullptr;
    if (node)
        rec->cleanup = node->next;
    LayerUnlock();
    if (node && run && node->function)
        return node->function(node->argument);
    return node;
}

int32_t KSSleep(int32_t ms) {
    ThreadCtl* self = SelfCtl().get();
    SafePoint(self);
    if (ms >= 0) {
        SetOwnState(self, KS_THREAD_SLEEPING, -1, false);
        if (ms == 0) {
            sched_yield();
        } else {
            const auto deadline = DeadlineAfter(ms);
            self->blocked.store(true);
            for (;;) {
                const uint32_t seen = self->parkWord.load();
                if (self->killed.load() || Clock::now() >= deadline)
                    break;
                WaitParkWord(self, seen, &deadline);
            }
            self->blocked.store(false);
        }
        if (StopIfKilled(self))
            return 0;
        SetOwnState(self, KS_THREAD_RUNNING, -1, true);
    } else {
        StampOwnTick(self);
    }
    SafePoint(self);
    return 0;
}

int32_t KSSleepUntil(int32_t tick) {
    return KSSleep(int32_t(uint32_t(tick) - uint32_t(KSGetTicks())));
}

int32_t KSYield() {
    return KSSleep(1);
}
