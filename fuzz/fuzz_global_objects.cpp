// The global object store's records in the composed program, through its own load paths: the
// shared-model files read at start-up ("/GlobalObject/Model.go" with blob models, Color.go with
// colour models) and the store's part of the application settings (colour data, colour models,
// blob models, spectra). Byte 0 picks the path: 0 the blob-model file, 1 the colour-model file,
// 2 the settings stream; the rest is the file's content (the entry compresses it as a save does,
// so mutations reach the records rather than the compression) or the stream. What was read is then written
// again (to a counting stream and back to the files), which walks every element that was kept, and the lists
// are emptied so inputs do not pile up state.
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/globalobj/global_object_store.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kMaxInput = 65536;

// The file as the store's save writes it: the content through the compressing parameter stream.
bool PutFile(const char* path, const uint8_t* data, size_t size) {
    CParamFileStream file;
    if (file.Open(path, CParamFileStream::Writing) != 0)
        return false;
    const int r = size ? file.Write(data, int(size)) : 0;
    return file.Close() == 0 && r == 0;
}

void Empty(CGlobalObjectStore& store) {
    store.BlobModels().DeleteAll();
    store.ColorModels().DeleteAll();
    FsDelete(store.BlobModels().GetFileName());
    FsDelete(store.ColorModels().GetFileName());
    // The colour data and spectrum lists are the colour engines'; an empty record empties them.
    const uint8_t none[4] = {};
    for (CGlobalObjectList* list : {store.ColorData(), store.Spectra()}) {
        CZorRawInStream in(none, sizeof none);
        if (list)
            list->Read(in);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    SetFlashFileName(nullptr);
    InitFlashStore();
    ComposeProgram();
    FsMakeDir(CGlobalObjectMgr::kDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput)
        return 0;
    CGlobalObjectStore& store = GetGlobalObjectStore();
    const uint8_t* body = data + 1;
    const size_t bodySize = size - 1;
    switch (data[0] % 3) {
    case 0:
    case 1: {
        CGlobalObjectMgr& list = data[0] % 3 == 0 ? store.BlobModels() : store.ColorModels();
        if (!PutFile(list.GetFileName(), body, bodySize))
            return 0;
        store.Init();
        break;
    }
    default: {
        CZorRawInStream in(body, int(bodySize));
        store.ReadAll(in);
        break;
    }
    }
    CZorCountingStream count;
    store.WriteAll(count);
    store.SaveLists();
    Empty(store);
    return 0;
}
