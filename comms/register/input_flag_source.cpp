#include "comms/register/input_flag_source.h"
#include "foundation/hooks/program_links.h"

#include "foundation/os/ks_os.h"

namespace {
InputFlagSourceHooks g_hooks;
}

void SetInputFlagSourceHooks(const InputFlagSourceHooks& hooks) {
    KSLock();
    g_hooks = hooks;
    KSUnlock();
}

PROGRAM_LINK("InputFlagSourceHooks.registerSource", g_hooks.registerSource);
PROGRAM_LINK("InputFlagSourceHooks.setFlags", g_hooks.setFlags);

int RegisterRemoteInputFlagSource(InputFlagListener listener) {
    KSLock();
    auto fn = g_hooks.registerSource;
    KSUnlock();
    return fn ? fn(listener) : -1;
}

void SetRemoteInputFlags(int source, uint32_t low, uint32_t high) {
    // Read without the lock: callers already hold the (recursive) global lock.
    auto fn = g_hooks.setFlags;
    if (fn && source >= 0)
        fn(source, low, high);
}
