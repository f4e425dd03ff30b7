// "REAL_TIME_DATA.rtd" on the flash file system, and the module's start-up.
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/time/time_module.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Adapts the member function to the plain function pointer that the save registry takes, passing
// on Save's result.
int SaveTimeModuleHook() {
    return GetTimeModule().Save();
}
} // namespace

void CZorTimeModule::Load() {
    if (!EnsureLock()) {
        fprintf(stderr, "Time module failed to allocate lock: %s\n", strerror(errno));
        abort(); // no exit handlers: nothing may run on without the lock
    }
    CParamFileStream file;
    if (file.Open(kFileName, CParamFileStream::Reading) != 0) {
        LoadFrom(nullptr, 0);
    } else {
        uint32_t stamp = 0;
        // A file too short to hold the stamp is still handed to LoadFrom, with this fixed stamp in
        // place of the one read.
        if (file.ReadUInt(&stamp) != 0)
            stamp = 0x20040626;
        LoadFrom(&file, stamp);
    }
    StartSNTPIfEnabled();
}

int CZorTimeModule::Save() {
    CParamFileStream file;
    int r = file.Open(kFileName, CParamFileStream::Writing);
    if (r != 0)
        return r;
    r = SaveTo(file);
    // Closed even after a failed write; the write's error is reported before the close's.
    int closed = file.Close();
    return r != 0 ? r : closed;
}

void InitTimeModule() {
    // Load comes first because it allocates the lock.
    GetTimeModule().Load();
    RegisterSaveHook(&SaveTimeModuleHook);
}
