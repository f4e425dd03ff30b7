// Font files from "/fonts" as the start-up load reads them (decompressed content). Byte 0 picks
// the kind: even a fixed font (".ffnt"), odd an omni font (".fnt"). The font read is written
// back, read again (the two reads must agree), and an omni font's learned characters are
// loaded into a reader.
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "ocr/fonts/font_files.h"
#include "ocr/omnifont/ofo_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The piece table is a queue: what is written is read back in order.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    CZorRawInStream in(data + 1, int(size - 1));
    if (data[0] % 2 == 0) {
        CGlobalFixedFont font, again;
        if (!ReadFixedFontFile(in, font))
            return 0;
        CPieceTableStream out;
        WriteFixedFontFile(out, font);
        if (!ReadFixedFontFile(out, again) || again.data != font.data)
            std::abort();
        return 0;
    }
    CGlobalOmniFont font, again;
    if (!ReadOmniFontFile(in, font))
        return 0;
    CPieceTableStream out;
    WriteOmniFontFile(out, font);
    if (!ReadOmniFontFile(out, again) || again.learned != font.learned)
        std::abort();
    COfoReaderIntensityThresholding reader;
    reader.LoadLearnedObjectList(font.learned.data(), int64_t(font.learned.size()));
    return 0;
}
