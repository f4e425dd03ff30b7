/*
 * Keeps one process-wide hooks pointer in an atomic, so setting it and looking it up may cross
 * threads.
 */
#include "imaging/roi/roi_hooks.h"
#include "foundation/hooks/program_links.h"

#include <atomic>

namespace {
std::atomic<CRoiHooks*> g_hooks{nullptr};
} // namespace

void SetRoiHooks(CRoiHooks* hooks) {
    g_hooks.store(hooks);
}

PROGRAM_LINK("SetRoiHooks", g_hooks.load());

CRoiHooks* GetRoiHooks() {
    return g_hooks.load();
}
