// Scope guard for the global lock: the lock is released however the scope is left.
#pragma once

#include "foundation/os/ks_os.h"

class CGlobalLockGuard {
public:
    CGlobalLockGuard() { KSLock(); }
    ~CGlobalLockGuard() { KSUnlock(); }
    CGlobalLockGuard(const CGlobalLockGuard&) = delete;
    CGlobalLockGuard& operator=(const CGlobalLockGuard&) = delete;
};
