// Fielding layout texts of the engine configuration (a product file or a client sets them):
// the parser must accept or refuse without reading past the text, and a layout it accepts must be
// consistent: the field lengths add up to the total, and every list holds what its count says.
// An accepted layout then goes to an engine reader of the built-in font, which must build, read an
// image with the fielding and free cleanly, or refuse.
#include "ocr/engine/ocr_field_layout.h"
#include "ocr/engine/ocr_read.h"
#include "ocr/engine/semi_font.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    OcrParsedFieldLayout parsed;
    const int rc = parsed.Parse(text.c_str());
    if (rc != 0) {
        if (rc != -1025 && rc != -1005)
            std::abort();
        if (parsed.Layout().fields || parsed.Layout().fieldCount)
            std::abort();
        return 0;
    }
    const OcrFieldLayout& layout = parsed.Layout();
    int64_t total = 0;
    if (layout.fieldCount < 1)
        std::abort();
    for (int32_t i = 0; i < layout.fieldCount; ++i) {
        const OcrField& field = layout.fields[i];
        if (field.length < 1)
            std::abort();
        total += field.length;
        int64_t entries = 0;
        if (field.typeMask == kFieldStrings)
            entries = int64_t(field.listCount) * field.length;
        else if (field.typeMask == kFieldChars)
            entries = field.listCount;
        else if (field.typeMask & ~(kFieldAny | kFieldBlank))
            std::abort(); // strings or characters never mix with classes
        int64_t sum = 0;
        for (int64_t k = 0; k < entries; ++k)
            sum += field.list[k].character + field.list[k].symbolSet; // every entry is readable
        if (entries && sum == 0)
            std::abort();
    }
    if (total != layout.totalLength)
        std::abort();

    OcrAllocParams params;
    params.rows = 48;
    params.cols = 160;
    params.fieldLayout = layout;
    params.trace.flags = kTraceFontInMemory;
    params.trace.fontData = kSemiFontImage;
    params.trace.fontSize = int64_t(kSemiFontImageSize);
    if (OCRAlloc(&params, nullptr) != 0)
        return 0;
    // A read with the fielding on an image with some print-like strokes: it reads or refuses, and
    // never reports more characters than it has room for.
    static uint8_t image[48 * 160];
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 160; ++x)
            image[y * 160 + x] = (y > 12 && y < 36 && (x % 17 < 3 || y % 11 == 0)) ? 40 : 210;
    auto read = std::make_unique<OcrReadParams>();
    read->image = image;
    read->reader = params.reader;
    read->readType = kReadFielding;
    const int readRc = OCRRead(read.get(), nullptr);
    if (readRc == 0 && (read->count < 0 || read->count > kOcrMaxResults))
        std::abort();
    if (OCRFree(&params.reader) != 0)
        std::abort();
    return 0;
}
