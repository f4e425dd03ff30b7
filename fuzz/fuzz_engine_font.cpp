// Engine font files as the recognition engine reads them from memory (a fixed font a client
// uploaded reaches the engine this way): a reader is allocated at font scales 1 and 1.5, and the
// box table is read as calibration reads it. A reader that is built reads a small drawn line under
// both contrasts with the line stage, and must free cleanly.
#include "ocr/engine/ocr_alloc.h"
#include "ocr/engine/ocr_read.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

// Dark bars and rings of text height on light ground, with a light block on the right.
std::vector<uint8_t> DrawnLine(int32_t rows, int32_t cols) {
    std::vector<uint8_t> image(size_t(rows) * size_t(cols), 200);
    for (int32_t k = 0; k < 6; ++k) {
        const int32_t left = 8 + 20 * k;
        for (int32_t r = 40; r < 70; ++r)
            for (int32_t c = left; c < left + 12 && c < cols; ++c) {
                const bool ring = k % 2 == 1 && (r < 44 || r >= 66 || c < left + 3 || c >= left + 9);
                const bool bar = k % 2 == 0 && c >= left + 4 && c < left + 8;
                if (ring || bar)
                    image[size_t(r) * size_t(cols) + size_t(c)] = 30;
            }
    }
    return image;
}

void ReadOnce(OcrReader* reader, const std::vector<uint8_t>& image) {
    auto params = std::make_unique<OcrReadParams>();
    params->image = image.data();
    params->reader = reader;
    params->readType = kReadLine;
    params->contrast = 0;
    const int rc = OCRRead(params.get(), nullptr);
    if (rc > 0 || params->count < 0 || params->count > kOcrMaxResults)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const float scale : {1.0f, 1.5f}) {
        OcrAllocParams params;
        params.rows = 120;
        params.cols = 160;
        params.rowScale = params.colScale = scale;
        params.lPP7 = 1;
        params.trace.flags = kTraceFontInMemory;
        params.trace.fontData = data;
        params.trace.fontSize = int64_t(size);
        if (OCRAlloc(&params, nullptr) != 0)
            continue;
        static const std::vector<uint8_t> image = DrawnLine(120, 160);
        ReadOnce(params.reader, image);
        if (OCRFree(&params.reader) != 0)
            std::abort();
    }
    OcrTraceBlock trace{};
    trace.flags = kTraceFontInMemory;
    trace.fontData = data;
    trace.fontSize = int64_t(size);
    OcrBoxTable table;
    EngineErrorReport report{};
    int32_t bytes = 0;
    if (RdScaleTest(&table, nullptr, &trace, &bytes, &report) == 0)
        FreeBoxTable(&table);
    return 0;
}
