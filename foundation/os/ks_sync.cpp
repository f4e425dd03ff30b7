// The sync-object table: recursive semaphores, auto-reset events, event
// counters with waiter lists, and flag spin locks.
#include "foundation/os/ks_internal.h"

namespace ks {
namespace {

struct SyncEntry {
    // Kind when in use (negative), else the next free index; written under
    // the layer lock, read without it by the kind checks.
    std::atomic<int32_t> kind{0};
    int32_t count = 0;            // event counters, under the layer lock
    ThreadCtl* waiters = nullptr; // event counters, under the layer lock

    // Semaphore and event state, under m; waiters block on cv.
    std::mutex m;
    std::condition_variable cv;
    uint32_t generation = 0; // bumped by delete so that blocked waiters give up
    std::shared_ptr<ThreadCtl> owner;
    uint32_t depth = 0;
    bool signalled = false;
};

struct SyncTable {
    SyncEntry entries[KS_MAX_SYNC_OBJECTS];
    int32_t freeHead = 1;
    int32_t inUse = 0;

    SyncTable() {
        // Entry 0 is never handed out; it looks free so that no operation accepts it.
        for (int32_t i = 0; i < KS_MAX_SYNC_OBJECTS; ++i)
            entries[i].kind.store(i + 1, std::memory_order_relaxed);
    }
};

// Never destroyed: threads may still wait on entries while the process exits.
SyncTable& Table() {
    static SyncTable* table = new SyncTable;
    return *table;
}

SyncEntry* EntryOfKind(uint32_t index, int32_t kind) {
    if (index == 0 || index >= uint32_t(KS_MAX_SYNC_OBJECTS))
        return nullptr;
    SyncEntry& e = Table().entries[index];
    return e.kind.load(std::memory_order_acquire) == kind ? &e : nullptr;
}

bool OwnerGone(const SyncEntry& e) {
    return !e.owner || !e.owner->alive.load();
}

// Blocks on an entry until ready() or the deadline; false on time-out, on
// deletion of the entry, or when the caller was deleted meanwhile.
template <typename Ready>
bool WaitOnEntry(ThreadCtl* self, int32_t index, SyncEntry& e, int32_t ms, Ready ready) {
    self->waitingOn.store(index);
    auto deadline = DeadlineAfter(ms < 0 ? 0 : ms);
    std::unique_lock<std::mutex> lock(e.m);
    uint32_t generation = e.generation;
    bool got = false;
    self->blocked.store(true);
    for (;;) {
        // A deleted thread must not consume what it waited for.
        if (e.generation != generation || self->killed.load())
            break;
        if (ready()) {
            got = true;
            break;
        }
        if (ms == 0)
            break;
        if (ms < 0)
            e.cv.wait(lock);
        else if (e.cv.wait_until(lock, deadline) == std::cv_status::timeout)
            ms = 0; // one last look, then give up
    }
    self->blocked.store(false);
    lock.unlock();
    self->waitingOn.store(-1);
    return got;
}

} // namespace

void NotifySyncEntry(int32_t index) {
    SyncEntry& e = Table().entries[index];
    { std::lock_guard<std::mutex> lock(e.m); }
    e.cv.notify_all();
}

void UnlinkCounterWaiterLocked(ThreadCtl* ctl) {
    if (ctl->waitList < 0)
        return;
    SyncEntry& e = Table().entries[ctl->waitList];
    if (ctl->prev)
        ctl->prev->next = ctl->next;
    else
        e.waiters = ctl->next;
    if (ctl->next)
        ctl->next->prev = ctl->prev;
    ctl->next = ctl->prev = nullptr;
    ctl->waitList = -1;
}

void WakeWaitersOfOwnedSemaphores(ThreadCtl* owner) {
    SyncTable& t = Table();
    LayerLock();
    for (int32_t i = 1; i < KS_MAX_SYNC_OBJECTS; ++i) {
        SyncEntry& e = t.entries[i];
        if (e.kind.load(std::memory_order_relaxed) != KS_SYNC_SEMAPHORE)
            continue;
        bool owned;
        {
            std::lock_guard<std::mutex> lock(e.m);
            owned = e.owner.get() == owner;
        }
        if (owned)
            e.cv.notify_all();
    }
    LayerUnlock();
}

} // namespace ks

using namespace ks;

void KSInitSyncTable() {
    Table();
}

int32_t KSCreateSyncObject(int32_t kind) {
    // A kind of 0 or more would read as a free entry and corrupt the free list.
    if (kind != KS_SYNC_EVENT && kind != KS_SYNC_SEMAPHORE && kind != KS_SYNC_EVENT_COUNTER)
        return KS_ERR_BAD_ARG;
    SyncTable& t = Table();
    LayerLock();
    if (t.freeHead >= KS_MAX_SYNC_OBJECTS) {
        LayerUnlock();
        return KS_ERR_NO_ENTRY;
    }
    int32_t index = t.freeHead;
    SyncEntry& e = t.entries[index];
    t.freeHead = e.kind.load(std::memory_order_relaxed);
    ++t.inUse;
    e.count = 0;
    e.waiters = nullptr;
    {
        std::lock_guard<std::mutex> lock(e.m);
        e.owner.reset();
        e.depth = 0;
        e.signalled = false;
    }
    e.kind.store(kind, std::memory_order_release);
    LayerUnlock();
    return index;
}

int32_t KSDeleteSyncObject(uint32_t index) {
    if (index >= uint32_t(KS_MAX_SYNC_OBJECTS))
        return KS_ERR_BAD_SYNC;
    SyncTable& t = Table();
    SyncEntry& e = t.entries[index];
    LayerLock();
    if (index == 0 || e.kind.load(std::memory_order_relaxed) >= 0) {
        LayerUnlock();
        return KS_ERR_BAD_SYNC;
    }
    if (e.waiters) {
        LayerUnlock();
        return KS_ERR_BUSY;
    }
    {
        std::lock_guard<std::mutex> lock(e.m);
        ++e.generation;
        e.owner.reset();
        e.depth = 0;
        e.signalled = false;
    }
    e.cv.notify_all();
    e.kind.store(t.freeHead, std::memory_order_release);
    t.freeHead = int32_t(index);
    --t.inUse;
    LayerUnlock();
    return 0;
}

int32_t KSGetSystemInfo(KSSystemInfo& info) {
    LayerLock();
    info.cpuClockMHz = 0;
    info.cpuType = 3;
    info.platformValue = KSGetPlatformValue();
    info.fpuPresent = 0;
    info.installedRam = 0;
    info.maxThreads = KS_MAX_THREADS;
    info.threadsInUse = ThreadsInUseLocked();
    info.maxSyncObjects = KS_MAX_SYNC_OBJECTS;
    info.syncObjectsInUse = Table().inUse;
    LayerUnlock();
    return 0;
}

// ---- Semaphores ----

int32_t KSCreateSemaphore() {
    return KSCreateSyncObject(KS_SYNC_SEMAPHORE);
}
int32_t KSDeleteSemaphore(uint32_t index) {
    return KSDeleteSyncObject(index);
}

int32_t KSTakeSemaphore(int32_t index, int32_t ms) {
    // The index is checked although callers pass only live ones: a stray
    // index must not reach memory outside the table.
    SyncEntry* e = EntryOfKind(uint32_t(index), KS_SYNC_SEMAPHORE);
    if (!e)
        return KS_ERR_BAD_SYNC;
    const std::shared_ptr<ThreadCtl>& selfPtr = SelfCtl();
    ThreadCtl* self = selfPtr.get();
    SafePoint(self);
    SetOwnState(self, KS_THREAD_WAIT_SEMAPHORE, -1, false);
    // Free, already ours, or left behind by a thread that ended: all count as taken.
    bool got = WaitOnEntry(self, index, *e, ms, [&] {
        if (e->owner.get() != self) {
            if (!OwnerGone(*e))
                return false;
            e->owner = selfPtr;
            e->depth = 0;
        }
        ++e->depth;
        return true;
    });
    if (StopIfKilled(self))
        return KS_ERR_TIMEOUT;
    SetOwnState(self, KS_THREAD_RUNNING, -1, true);
    SafePoint(self);
    return got ? 0 : KS_ERR_TIMEOUT;
}

int32_t KSGiveSemaphore(int32_t index) {
    SyncEntry* e = EntryOfKind(uint32_t(index), KS_SYNC_SEMAPHORE);
    ThreadCtl* self = SelfCtlIfAny();
    if (!e || !self)
        return e ? 0 : KS_ERR_BAD_SYNC;
    bool released = false;
    {
        std::lock_guard<std::mutex> lock(e->m);
        if (e->owner.get() == self && e->depth > 0 && --e->depth == 0) {
            e->owner.reset();
            released = true;
        }
    }
    if (released)
        e->cv.notify_all();
    return 0;
}

// ---- Events ----

int32_t KSCreateEvent() {
    return KSCreateSyncObject(KS_SYNC_EVENT);
}
int32_t KSDeleteEvent(uint32_t index) {
    return KSDeleteSyncObject(index);
}

int32_t KSSetEvent(uint32_t index) {
    SyncEntry* e = EntryOfKind(index, KS_SYNC_EVENT);
    if (!e)
        return KS_ERR_BAD_SYNC;
    {
        std::lock_guard<std::mutex> lock(e->m);
        e->signalled = true;
    }
    e->cv.notify_all();
    return 1;
}

int32_t KSResetEvent(uint32_t index) {
    SyncEntry* e = EntryOfKind(index, KS_SYNC_EVENT);
    if (!e)
        return KS_ERR_BAD_SYNC;
    std::lock_guard<std::mutex> lock(e->m);
    e->signalled = false;
    return 0;
}

int32_t KSWaitEvent(uint32_t index, int32_t ms) {
    SyncEntry* e = EntryOfKind(index, KS_SYNC_EVENT);
    if (!e)
        return KS_ERR_BAD_SYNC;
    ThreadCtl* self = SelfCtl().get();
    SafePoint(self);
    SetOwnState(self, KS_THREAD_WAIT_EVENT, int32_t(index), false);
    bool got = WaitOnEntry(self, int32_t(index), *e, ms, [&] {
        if (!e->signalled)
            return false;
        e->signalled = false; // auto-reset: one wait consumes it
        return true;
    });
    if (StopIfKilled(self))
        return KS_ERR_TIMEOUT;
    SetOwnState(self, KS_THREAD_RUNNING, -1, false);
    SafePoint(self);
    return got ? 0 : KS_ERR_TIMEOUT;
}

// ---- Event counters ----

int32_t KSCreateEventCounter() {
    return KSCreateSyncObject(KS_SYNC_EVENT_COUNTER);
}
int32_t KSDeleteEventCounter(uint32_t index) {
    return KSDeleteSyncObject(index);
}

int32_t KSSignalEventCounter(int32_t index) {
    SyncEntry* e = EntryOfKind(uint32_t(index), KS_SYNC_EVENT_COUNTER);
    if (!e)
        return KS_ERR_BAD_SYNC;
    // Waiters are told once the layer lock is released: one woken under it would at once block
    // on it again, a second sleep and wake-up for every signal. Each is kept alive until told.
    constexpr int kToldAfterUnlock = 8;
    std::shared_ptr<ThreadCtl> tell[kToldAfterUnlock];
    int told = 0;
    LayerLock();
    ++e->count;
    // Every waiter is woken and leaves the list; each re-reads the count.
    for (ThreadCtl* w = e->waiters; w;) {
        ThreadCtl* next = w->next;
        w->next = w->prev = nullptr;
        w->waitList = -1;
        w->wake.store(true);
        std::shared_ptr<ThreadCtl> kept = told < kToldAfterUnlock ? w->weak_from_this().lock() : nullptr;
        if (kept)
            tell[told++] = std::move(kept);
        else
            Unpark(w);
        w = next;
    }
    e->waiters = nullptr;
    LayerUnlock();
    for (int i = 0; i < told; ++i)
        Unpark(tell[i].get());
    if (ThreadCtl* self = SelfCtlIfAny())
        StampOwnTick(self);
    return 0;
}

int32_t KSWaitEventCounter(int32_t index, int32_t& lastSeen, int32_t ms) {
    SyncEntry* e = EntryOfKind(uint32_t(index), KS_SYNC_EVENT_COUNTER);
    if (!e)
        return KS_ERR_BAD_SYNC;
    ThreadCtl* self = SelfCtl().get();
    SafePoint(self);

    LayerLock();
    int32_t old = lastSeen;
    lastSeen = e->count;
    // Signed difference, so that a wrapped count still compares as newer.
    if (int32_t(uint32_t(e->count) - uint32_t(old)) > 0) {
        LayerUnlock();
        StampOwnTick(self);
        return 0;
    }
    // No time to wait: a look at the count, never a sleep. A wait for a deadline already passed
    // still sleeps in the kernel until a timer wakes it, tens of microseconds, and a caller
    // sampling the count before it looks for work would lose that each time.
    if (ms == 0) {
        LayerUnlock();
        SafePoint(self);
        return KS_ERR_TIMEOUT;
    }
    // On the list before the lock is released: a signal from now on is not lost.
    self->prev = nullptr;
    self->next = e->waiters;
    if (e->waiters)
        e->waiters->prev = self;
    e->waiters = self;
    self->waitList = index;
    self->wake.store(false);
    SetOwnState(self, KS_THREAD_WAIT_EVENT_COUNTER, index, false);
    LayerUnlock();

    const Clock::time_point deadline = ms < 0 ? Clock::time_point::max() : DeadlineAfter(ms);
    self->blocked.store(true);
    for (;;) {
        // The word is read before the flags: a wake-up after this read moves it, so the wait below
        // returns at once instead of sleeping through it.
        const uint32_t seen = self->parkWord.load();
        if (self->wake.load() || self->killed.load() || (ms >= 0 && Clock::now() >= deadline))
            break;
        WaitParkWord(self, seen, ms < 0 ? nullptr : &deadline);
    }
    self->blocked.store(false);
    const bool woken = self->wake.exchange(false);

    LayerLock();
    if (self->killed.load()) { // the deleting thread took it off the list
        LayerUnlock();
        StopIfKilled(self);
        return KS_ERR_TIMEOUT;
    }
    SetOwnState(self, KS_THREAD_RUNNING, -1, true);
    int32_t result = KS_ERR_TIMEOUT;
    if (woken) {
        lastSeen = e->count;
        result = 0;
    }
    if (self->waitList == index)
        UnlinkCounterWaiterLocked(self);
    LayerUnlock();
    SafePoint(self);
    return result;
}

// ---- Spin locks ----

// No spin event counter exists here, so waiting spin locks sleep 1 ms per try.
uint8_t SpinTestAndSet(std::atomic<uint8_t>& flag) {
    LayerLock();
    uint8_t old = flag.load(std::memory_order_relaxed);
    flag.store(1, std::memory_order_relaxed);
    LayerUnlock();
    return old;
}

void SpinLock(std::atomic<uint8_t>& flag) {
    while (SpinTestAndSet(flag) == 1)
        KSSleep(1);
}

void SpinUnlock(std::atomic<uint8_t>& flag) {
    flag.store(0, std::memory_order_release);
}

int32_t SpinTryLock(std::atomic<uint8_t>& flag, int32_t n) {
    while (SpinTestAndSet(flag) == 1) {
        KSSleep(1);
        if (--n < 0)
            return KS_ERR_TIMEOUT;
    }
    return 0;
}

// ---- Wrappers ----

CKSSemaphore::CKSSemaphore(bool createNow) {
    if (createNow)
        Create(true);
}

CKSSemaphore::~CKSSemaphore() {
    if (m_owns && m_index > 0)
        KSDeleteSemaphore(uint32_t(m_index));
}

int32_t CKSSemaphore::Create(bool owns) {
    if (m_index > 0)
        return 0;
    int32_t index = KSCreateSemaphore();
    if (index < 0)
        return index;
    m_index = index;
    m_owns = owns;
    return 0;
}
