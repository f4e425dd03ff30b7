/*
 * Holds two linked lists of callbacks, one that writes settings and one that is asked for
 * permission, plus a single replaceable callback for stored products. Registering puts a node in
 * front of its list; the lists are walked without a lock, so registration must be over before a
 * save starts.
 */
#include "foundation/params/save_registry.h"
#include "foundation/hooks/program_links.h"

#include <atomic>
#include <new>

#include "foundation/flash/flash_store.h"

namespace {

struct SaveHookNode {
    SaveHookNode* next;
    SaveHookFunction function;
};

struct SaveCheckNode {
    SaveCheckNode* next;
    SaveCheckFunction function;
};

// Written during start-up before the save thread can run; nodes are never freed.
SaveHookNode* g_hooks = nullptr;
SaveCheckNode* g_checks = nullptr;
std::atomic<ClearStoredProductsFunction> g_clearStoredProducts{nullptr};

} // namespace

int RegisterSaveHook(SaveHookFunction function) {
    auto* node = new (std::nothrow) SaveHookNode{g_hooks, function};
    if (!node)
        return -3;
    g_hooks = node;
    return 0;
}

int RegisterSaveCheck(SaveCheckFunction function) {
    auto* node = new (std::nothrow) SaveCheckNode{g_checks, function};
    if (!node)
        return -3;
    g_checks = node;
    return 0;
}

bool MaySaveSettings() {
    bool allowed = true;
    for (SaveCheckNode* node = g_checks; node; node = node->next) {
        // Every check runs: some of them save pending data as a side effect.
        if (node->function && !node->function())
            allowed = false;
    }
    return allowed;
}

// The hooks are counted first to give the progress a fixed total. Three hooks returning 0, 5 and 7
// report 1, 2 and 3 done of 3, and the result is 5. An entry with a null function counts as a
// success.
int RunSaveHooks() {
    uint32_t total = 0;
    for (SaveHookNode* node = g_hooks; node; node = node->next)
        ++total;
    uint32_t done = 0;
    int outcome = 0;
    for (SaveHookNode* node = g_hooks; node; node = node->next) {
        int result = node->function ? node->function() : 0;
        if (result != 0 && outcome == 0)
            outcome = result;
        SetSaveProgress(++done, total);
    }
    return outcome;
}

void SetClearStoredProductsHook(ClearStoredProductsFunction function) {
    g_clearStoredProducts.store(function);
}

PROGRAM_LINK("SetClearStoredProductsHook", g_clearStoredProducts.load());

void ClearStoredProducts() {
    // Loaded once, so the pointer tested is the one called even if it is replaced in between.
    if (ClearStoredProductsFunction function = g_clearStoredProducts.load())
        function();
}
