// "ACCESS_LIST.lst" on the flash file system.
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/users/access_list.h"

namespace {
int SaveAccessListHook() {
    return SaveAccessList() ? 0 : -8;
}
} // namespace

bool LoadAccessList() {
    CParamFileStream file;
    if (file.Open(kAccessListFile, CParamFileStream::Reading) != 0)
        return false;
    return LoadAccessListFrom(file);
}

bool SaveAccessList() {
    CParamFileStream file;
    if (file.Open(kAccessListFile, CParamFileStream::Writing) != 0)
        return false;
    int written = SaveAccessListTo(file);
    bool ok = written == 0 && file.GetError() == 0;
    // Only a completed close has put the file on the flash.
    return file.Close() == 0 && ok;
}

void InitAccessList() {
    LoadAccessList();
    RegisterSaveHook(&SaveAccessListHook);
}
