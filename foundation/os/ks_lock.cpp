// Global lock, ticks and the shutdown flag.
#include "foundation/os/ks_internal.h"

#include <pthread.h>
#include <time.h>

struct KSGlobalLockObject {
    pthread_mutex_t mutex;
};

namespace {

// Statically initialised so that it works during static initialisation of
// any other object, and never destroyed: after exit begins the lock is
// switched off instead, so late static destructors cannot touch a dead lock.
KSGlobalLockObject g_globalLock = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};

std::atomic<bool> g_shutdownRequested{false};

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ProcessStartNs() {
    static const int64_t start = MonotonicNs();
    return start;
}

// Fixes the tick origin as early as static initialisation allows and, being
// destroyed at exit, switches the global lock off from then on.
struct LockLifetime {
    LockLifetime() { ProcessStartNs(); }
    ~LockLifetime() { ks::g_layerShutDown.store(true, std::memory_order_release); }
};
LockLifetime g_lockLifetime;

} // namespace

namespace ks {
std::atomic<bool> g_layerShutDown{false};

std::recursive_mutex& LayerMutex() {
    // Never destroyed: threads may still use the layer while the process exits.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}
thread_local int t_globalLockDepth = 0;
} // namespace ks

KSGlobalLockObject* KSGetGlobalLock() {
    return &g_globalLock;
}

void KSLock() {
    if (ks::g_layerShutDown.load(std::memory_order_acquire))
        return;
    pthread_mutex_lock(&g_globalLock.mutex);
    ++ks::t_globalLockDepth;
}

namespace {
thread_local void (*t_afterGlobalLock)() = nullptr;
}

void KSUnlock() {
    if (ks::g_layerShutDown.load(std::memory_order_acquire))
        return;
    --ks::t_globalLockDepth;
    pthread_mutex_unlock(&g_globalLock.mutex);
    if (ks::t_globalLockDepth == 0 && t_afterGlobalLock) {
        void (*fn)() = t_afterGlobalLock;
        t_afterGlobalLock = nullptr;
        fn();
    }
}

bool RunAfterGlobalLock(void (*fn)()) {
    if (!fn)
        return false;
    if (ks::t_globalLockDepth == 0) {
        fn();
        return true;
    }
    if (t_afterGlobalLock && t_afterGlobalLock != fn)
        return false;
    t_afterGlobalLock = fn;
    return true;
}

int32_t KSGetTicks() {
    int64_t ms = (MonotonicNs() - ProcessStartNs()) / 1000000;
    return int32_t(uint32_t(uint64_t(ms)));
}

// Deliberately milliseconds times 1024: callers only take differences.
uint32_t KSGetMicroTicks() {
    return uint32_t(KSGetTicks()) << 10;
}

uint64_t KSGetThreadRunTime() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

void KSRequestShutdown() {
    g_shutdownRequested.store(true, std::memory_order_release);
}

bool KSIsShuttingDown() {
    return g_shutdownRequested.load(std::memory_order_acquire);
}
