/*
 * Runs the application save as one sequence under the flash lock: erase the regions, mount the
 * drives, then let the registered hooks write their files. Each phase restarts the progress at 0
 * and publishes its state in the shared flash store, where GetSaveProgress picks both up while the
 * helper thread works.
 */
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/save_registry.h"

int SaveApplication() {
    FlashStoreState& store = GetFlashStoreState();
    if (store.flashSize == 0)
        return -1;
    int result = FlashLock(-1);
    if (result != 0)
        return result;

    store.progress = 0;
    store.ready = 0;
    store.saveState = SaveErasing;
    result = EraseFlashRegions(static_cast<uint32_t>(store.eraseCount));
    if (result != 0) {
        store.saveState = SaveFailed;
        FlashUnlock();
        return result;
    }

    store.progress = 0;
    store.saveState = SaveMounting;
    MountFlashDrives(true, store.mounted == 0);

    store.progress = 0;
    // Set back to 1 only after mounting, because the hooks need the drives to write their files; a
    // failed erase leaves it at 0.
    store.ready = 1;
    store.saveState = SaveRunningHooks;
    const int hooks = RunSaveHooks();

    store.progress = 0;
    // A hook that could not write its files must not read as a finished save.
    store.saveState = hooks == 0 ? SaveFinished : SaveFailed;
    FlashUnlock();
    return hooks == 0 ? 0 : -8;
}

int SaveApplicationThread(void*) {
    KSSetThreadName("Save Application Helper");
    SaveApplication();
    ClearStoredProducts();
    return 0;
}

int StartApplicationSave() {
    return KSCreateThread(SaveApplicationThread, nullptr, 4096, 1) < 0 ? -8 : 0;
}

void GetSaveProgress(int32_t* state, double* progress) {
    const FlashStoreState& store = GetFlashStoreState();
    if (state)
        *state = store.saveState;
    if (progress)
        *progress = store.progress;
}
