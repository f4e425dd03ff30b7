// Internals shared by the pieces of the KS layer.
#pragma once

#include "foundation/os/ks_os.h"

namespace ks {

// Set once exit handlers have run; turns KSLock/KSUnlock into no-ops.
extern std::atomic<bool> g_layerShutDown;
// How often the calling thread holds the global lock; a thread is never
// parked while it holds it.
extern thread_local int t_globalLockDepth;

} // namespace ks
