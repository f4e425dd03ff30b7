// Save hooks and save checks: every module that keeps settings registers a
// hook that writes its files, and may register a check that must allow a
// save. Both lists are filled during start-up and never shrink.
#pragma once

#include <cstdint>

// A hook returns 0 when its files were written, non-zero when any of them was not,
// so that a save never reports success over lost settings.
using SaveHookFunction = int (*)();
using SaveCheckFunction = bool (*)();

// New entries go to the head, so hooks and checks run newest first. -3 without memory.
int RegisterSaveHook(SaveHookFunction function);
int RegisterSaveCheck(SaveCheckFunction function);

// Asks every check, all of them, newest first; true only when all agree (true with none).
bool MaySaveSettings();

// Calls every hook, newest first; after each the save progress is (hooks done) / total.
// 0 when every hook succeeded, else the first failure's result (every hook still runs).
int RunSaveHooks();

// The save sequence and its thread "Save Application Helper".
enum : int32_t {
    SaveIdle = 0,
    SaveErasing = 1,
    SaveMounting = 2,
    SaveRunningHooks = 4,
    SaveFinished = 5,
    SaveFailed = 6, // erasing failed, or a hook could not write its files
};
// 0; -1 without flash; the flash lock's or the erase error; -8 when a hook failed.
int SaveApplication();
// Starts the save thread; -8 when it cannot be created.
int StartApplicationSave();
int SaveApplicationThread(void* argument);
// Save state and progress fraction; either output may be null.
void GetSaveProgress(int32_t* state, double* progress);

// Products live above this layer: after a save the product store clears the
// stored-in-flash mark of every product through this hook (none registered: nothing to do).
using ClearStoredProductsFunction = void (*)();
void SetClearStoredProductsHook(ClearStoredProductsFunction function);
void ClearStoredProducts();
