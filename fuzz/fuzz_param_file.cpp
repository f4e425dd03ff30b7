// Random bytes read as a compressed parameter file: the reader must end with an
// error or a short read, never crash, hang or read past its buffers.
#include <cstddef>
#include <cstdint>

#include "foundation/filestream/gz_stream.h"
#include "foundation/stream/raw_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    CZorRawInStream file(data, static_cast<int>(size));
    CGZStream gz;
    if (gz.AttachInput(&file) != 0)
        return 0;
    // A module's usual load: the stamp, then fields of every kind, then a block.
    uint32_t stamp = 0;
    if (gz.ReadUInt(&stamp) != 0)
        return 0;
    int16_t s = 0;
    int32_t i = 0;
    double d = 0;
    unsigned char c = 0;
    for (int field = 0; field < 64; ++field) {
        if (gz.ReadShort(&s) != 0 || gz.ReadInt(&i) != 0 || gz.ReadDouble(&d) != 0 || gz.ReadUChar(&c) != 0)
            break;
    }
    char text[64];
    gz.ReadUntil(text, sizeof text, "\n");
    static char block[70000];
    while (gz.ReadBlock(block, sizeof block) == 0 && gz.CZorIStream::GetLastCount() == sizeof block) {
    }
    gz.Finish();
    return 0;
}
