// Random bytes read as a compressed parameter file on the flash: the reader must
// end with an error or a short read, never crash, hang or read past its buffers.
#include <cstddef>
#include <cstdint>

#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        KSInit();
        SetFlashFileName(nullptr);
        return InitFlashStore() == 0;
    }();
    if (!ready || size > (1u << 20))
        return 0;
    FsFile* file = FsOpen("/fuzz.def", "w");
    if (!file)
        return 0;
    FsWrite(data, 1, static_cast<int32_t>(size), file);
    FsClose(file);

    // A module's usual load: the stamp, then fields of every kind, then what is left.
    CParamFileStream stream;
    if (stream.Open("/fuzz.def", 1) != 0)
        return 0;
    uint32_t stamp = 0;
    if (stream.ReadUInt(&stamp) == 0) {
        int16_t s = 0;
        int32_t i = 0;
        double d = 0;
        unsigned char c = 0;
        for (int field = 0; field < 64; ++field) {
            if (stream.ReadShort(&s) != 0 || stream.ReadInt(&i) != 0 || stream.ReadDouble(&d) != 0 ||
                stream.ReadUChar(&c) != 0)
                break;
        }
        char text[64];
        stream.ReadUntil(text, sizeof text, "\n");
        static char block[70000];
        while (stream.ReadBlock(block, sizeof block) == 0 &&
               stream.CZorIStream::GetLastCount() == sizeof block) {
        }
        stream.IsCompleteAndIntact();
        stream.GetError();
    }
    stream.Close();
    return 0;
}
