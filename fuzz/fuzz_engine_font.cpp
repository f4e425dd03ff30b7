// Engine font files as the recognition engine reads them from memory (a fixed font a client
// uploaded reaches the engine this way): a reader is allocated at font scales 1 and 1.5, and the
// box table is read as calibration reads it. A reader that is built must free cleanly.
#include "ocr/engine/ocr_alloc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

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
        if (OCRAlloc(&params, nullptr) == 0 && OCRFree(&params.reader) != 0)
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
