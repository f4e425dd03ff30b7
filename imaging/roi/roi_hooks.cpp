#include "imaging/roi/roi_hooks.h"

#include <atomic>

namespace {
std::atomic<CRoiHooks*> g_hooks{nullptr};
} // namespace

void SetRoiHooks(CRoiHooks* hooks) {
    g_hooks.store(hooks);
}

CRoiHooks* GetRoiHooks() {
    return g_hooks.load();
}
