// The KS operating-system layer: global lock, ticks, threads and the
// synchronisation objects the rest of the firmware is written against.
// Results are 0 (or a non-negative index) on success and a negative code
// on failure; time-outs are milliseconds, negative waits forever, 0 polls.
#pragma once

#include <atomic>
#include <cstdint>

// Result codes shared by every KS operation.
enum : int32_t {
    KS_OK = 0,
    KS_ERR_NO_THREAD = -1,
    KS_ERR_BAD_ARG = -2,
    KS_ERR_BAD_SYNC = -3,
    KS_ERR_TIMEOUT = -4,
    KS_ERR_NO_ENTRY = -6,
    KS_ERR_BUSY = -10,
};

constexpr int KS_MAX_THREADS = 64;
constexpr int KS_MAX_SYNC_OBJECTS = 1024;

// ---- Global lock and ticks (usable before KSInit) ----

// The one recursive process-wide lock.
struct KSGlobalLockObject;
KSGlobalLockObject* KSGetGlobalLock();
void KSLock();
void KSUnlock();
// Runs fn once the calling thread holds the global lock no more: now when it holds none, else
// when its outermost hold ends. One function may wait per thread; false when another one does.
bool RunAfterGlobalLock(void (*fn)());

int32_t KSGetTicks();          // milliseconds since process start
uint32_t KSGetMicroTicks();    // KSGetTicks() * 1024, wrapping
uint64_t KSGetThreadRunTime(); // CPU time of the calling thread in microseconds

// ---- Threads ----

using KSThreadFunction = int (*)(void* argument);

// States of a thread record.
enum : int32_t {
    KS_THREAD_FREE = -1,
    KS_THREAD_RUNNING = 0,
    KS_THREAD_SLEEPING = 3,
    KS_THREAD_WAIT_EVENT = 4,
    KS_THREAD_WAIT_SEMAPHORE = 5,
    KS_THREAD_WAIT_EVENT_COUNTER = 6,
};

struct KSCleanupHandler {
    void* (*function)(void* argument);
    void* argument;
    KSCleanupHandler* next;
};

struct KSDebugRecord {
    const char* file;
    int32_t line;
    const char* message;
    KSDebugRecord* next;
};

constexpr int KS_THREAD_NAME_MAX = 64; // with the terminating zero; longer names are cut

// A copy taken under the layer lock: nothing in it points into the thread's
// record, which a thread ending meanwhile frees or a new thread reuses.
struct KSThreadInfo {
    int32_t state;
    uint32_t programCounter;
    int32_t stackSize;
    int32_t stackUsed;
    int32_t priority;
    int32_t lastScheduled;
    int64_t totalCpuTime;
    int64_t cpuTimeSinceLastQuery;
    char name[KS_THREAD_NAME_MAX]; // empty when the thread has no name
    uint32_t threadId;
};

struct KSSystemInfo {
    int32_t cpuClockMHz;
    int32_t cpuType;
    int32_t platformValue;
    uint8_t fpuPresent;
    int32_t installedRam;
    int32_t maxThreads;
    int32_t threadsInUse;
    int32_t maxSyncObjects;
    int32_t syncObjectsInUse;
};

// Binds the calling thread to slot 0 and sets up both tables; later calls do nothing.
int32_t KSInit();
// The stack size is only checked (>= 1024); every thread gets the default stack.
// Levels 0..4 are recorded; anything else becomes 4.
int32_t KSCreateThread(KSThreadFunction entry, void* argument, uint32_t stackSize, int32_t priority);
int32_t KSSpawnThread(KSThreadFunction entry, void* argument, uint32_t stackSize, int32_t priority,
                      void* unused1 = nullptr, void* unused2 = nullptr, void* unused3 = nullptr);
[[noreturn]] void KSExitThread();
// Threads started by KSCreateThread whose platform thread has not finished yet, teardown of its
// thread_local state included (a deleted thread that halted for good stays in the count).
int32_t KSGetRunningThreadCount();
// Waits up to ms (a negative value: not at all) until at most atMost such threads remain: 0, or
// KS_ERR_TIMEOUT.
int32_t KSWaitThreadsEnded(int32_t atMost, int32_t ms);
// Another thread is not stopped at once: it is taken off its slot, its
// cleanup handlers run on the caller, and the thread itself halts for good at
// its next KS sleep or wait (or at once when blocked in one), never while it
// holds the global lock. Semaphores it still holds then count as abandoned.
int32_t KSDeleteThread(int32_t slot);
// Suspension of another thread likewise takes effect at its next KS sleep or wait.
int32_t KSSuspendThread(int32_t slot);
int32_t KSResumeThread(int32_t slot);
int32_t KSSetThreadPriority(uint32_t level);
int32_t KSGetThreadPriority();
int32_t KSSetThreadName(const char* name);
int32_t KSGetThreadId();
int32_t KSGetThreadInfo(int32_t slot, KSThreadInfo& info);
KSDebugRecord* KSGetThreadDebugList(int32_t slot);
int32_t KSGetSystemInfo(KSSystemInfo& info);
int32_t KSGetIrqInfo(int32_t index, void* info = nullptr, int32_t form = 0);
int32_t KSGetPlatformValue();
int32_t KSGetPriorityInfo(int32_t& current, int32_t& base, int32_t& a, int32_t& b);
void KSPushCleanup(KSCleanupHandler* node);
// Unlinks the newest node. With run set and a function in the node, calls it
// and returns its result; otherwise returns the node; none when the list is empty.
void* KSPopCleanup(bool run);

int32_t KSSleep(int32_t ms);
int32_t KSSleepUntil(int32_t tick);
int32_t KSYield();

void KSRequestShutdown();
bool KSIsShuttingDown();

// ---- Synchronisation objects ----

enum : int32_t {
    KS_SYNC_EVENT = -1,
    KS_SYNC_SEMAPHORE = -2,
    KS_SYNC_EVENT_COUNTER = -3,
};

// Indexes come only from the create operations (1..1023); an index out of
// range or of the wrong kind gives -3 everywhere.
void KSInitSyncTable();
int32_t KSCreateSyncObject(int32_t kind);
int32_t KSDeleteSyncObject(uint32_t index);

int32_t KSCreateSemaphore();
int32_t KSDeleteSemaphore(uint32_t index);
int32_t KSTakeSemaphore(int32_t index, int32_t ms);
int32_t KSGiveSemaphore(int32_t index);

int32_t KSCreateEvent();
int32_t KSDeleteEvent(uint32_t index);
int32_t KSSetEvent(uint32_t index);
int32_t KSResetEvent(uint32_t index);
int32_t KSWaitEvent(uint32_t index, int32_t ms);

int32_t KSCreateEventCounter();
int32_t KSDeleteEventCounter(uint32_t index);
int32_t KSSignalEventCounter(int32_t index);
int32_t KSWaitEventCounter(int32_t index, int32_t& lastSeen, int32_t ms);

// Flag spin locks: 0 free, 1 taken.
uint8_t SpinTestAndSet(std::atomic<uint8_t>& flag);
void SpinLock(std::atomic<uint8_t>& flag);
void SpinUnlock(std::atomic<uint8_t>& flag);
int32_t SpinTryLock(std::atomic<uint8_t>& flag, int32_t n);

class CKSSemaphore {
public:
    explicit CKSSemaphore(bool createNow = true);
    ~CKSSemaphore();
    CKSSemaphore(const CKSSemaphore&) = delete;
    CKSSemaphore& operator=(const CKSSemaphore&) = delete;

    int32_t Create(bool owns = true);
    int32_t Lock() { return KSTakeSemaphore(m_index, -1); }
    int32_t LockTimeout(int32_t ms) { return KSTakeSemaphore(m_index, ms); }
    int32_t Unlock() { return KSGiveSemaphore(m_index); }
    int32_t Index() const { return m_index; }

private:
    int32_t m_index = KS_ERR_BAD_SYNC;
    bool m_owns = false;
};

// Holds a semaphore for a scope when it could be taken within the time-out; `held` says whether.
class CKSTimedLock {
public:
    CKSTimedLock(CKSSemaphore& semaphore, int32_t ms)
        : held(semaphore.LockTimeout(ms) == 0), m_semaphore(semaphore) {}
    ~CKSTimedLock() {
        if (held)
            m_semaphore.Unlock();
    }
    CKSTimedLock(const CKSTimedLock&) = delete;
    CKSTimedLock& operator=(const CKSTimedLock&) = delete;

    const bool held;

private:
    CKSSemaphore& m_semaphore;
};

class CKSSpinLock {
public:
    CKSSpinLock() = default;
    int32_t Lock() {
        SpinLock(m_flag);
        return 0;
    }
    int32_t Unlock() {
        SpinUnlock(m_flag);
        return 0;
    }
    int32_t TryLock(int32_t n) { return SpinTryLock(m_flag, n); }

private:
    std::atomic<uint8_t> m_flag{0};
};

class CKSEventCounter {
public:
    CKSEventCounter() : m_index(KSCreateEventCounter()) {}
    int32_t Signal() { return KSSignalEventCounter(m_index); }
    int32_t Wait(int32_t ms) { return KSWaitEventCounter(m_index, m_lastSeen, ms); }
    int32_t Wait() { return KSWaitEventCounter(m_index, m_lastSeen, -1); }
    int32_t Index() const { return m_index; }

private:
    int32_t m_index;
    int32_t m_lastSeen = 0;
};
