#include "ocr/engine/ocr_alloc.h"

#include "ocr/engine/ocr_capture.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/ocr_read.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

bool Stopped(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

int32_t Grow(int32_t value, float scale) {
    return MaxInt(value, RoundToInt(double(value) * scale));
}

} // namespace

void OcrInitStorage(OcrReader* reader) {
    std::memset(reader, 0, sizeof *reader);
}

void OcrFreeStorage(OcrReader* rd, int release) {
    if (release != 1)
        return;
    if (rd->nodes) {
        for (int32_t k = 0; k < rd->nodeCount; ++k) {
            OcrFontNode& node = rd->nodes[k];
            EngineFreeOf(&node.children);
            EngineFreeOf(&node.childOffsets);
            EngineFreeOf(&node.childListB);
            EngineFreeOf(&node.childListC);
        }
    }
    EngineFreeOf(&rd->nodes);
    if (rd->tests) {
        for (int32_t k = 0; k < rd->nodeCount; ++k) {
            EngineFreeOf(&rd->tests[k].offsets[0]);
            EngineFreeOf(&rd->tests[k].offsets[1]);
        }
    }
    EngineFreeOf(&rd->tests);
    if (rd->masks)
        for (int32_t k = 0; k < rd->charCount; ++k)
            EngineFreeOf(&rd->masks[k]);
    EngineFreeOf(&rd->masks);
    EngineFreeOf(&rd->scratchPlanes[0]);
    EngineFreeOf(&rd->scratchPlanes[1]);
    EngineFreeOf(&rd->image);
    EngineFreeOf(&rd->rootSpans);
    EngineFreeOf(&rd->anchorOffsets);
    EngineFreeOf(&rd->candidates);
    EngineFreeOf(&rd->accepted);
    for (int32_t** line : {&rd->lineRows, &rd->lineCols, &rd->lineAssign, &rd->savedRows, &rd->savedCols,
                           &rd->columnRow, &rd->columnIndex, &rd->columnFlags})
        EngineFreeOf(line);
    for (int32_t d = 0; d < OcrReader::kWalkKeptLists; ++d) {
        EngineFreeOf(&rd->walkLists[d]);
        rd->walkListCapacity[d] = 0;
    }
    EngineFreeOf(&rd->pairScratch);
    EngineFreeOf(&rd->histogram);
    EngineFreeOf(&rd->scaledImage);
    EngineFreeOf(&rd->context);
    FreeFielding(rd);
    rd->nodeCount = rd->charCount = 0;
    rd->rootOriginCount = rd->rootSpanCount = rd->anchorOffsetCount = 0;
}

int AllocStorage(OcrReader* rd, CAlarm* cancel) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRAlloc::AllocStorage");
    CCpuTimingScope timing(statistic);
    int32_t* const total = rd->byteCounter;
    if (const int rc = EngineAllocOf(&rd->image, size_t(rd->paddedRows) * size_t(rd->stride), total, 0))
        return rc;

    // The union of the characters' search windows, each taken relative to its anchor.
    int32_t top = INT32_MAX, left = INT32_MAX, bottom = INT32_MIN, right = INT32_MIN;
    for (int32_t k = 0; k < rd->charCount; ++k) {
        const OcrFontNode& n = rd->nodes[k];
        if (n.window[0] > n.window[2] || n.window[1] > n.window[3])
            continue;
        top = MinInt(top, n.window[0] - n.anchorRow);
        left = MinInt(left, n.window[1] - n.anchorCol);
        bottom = MaxInt(bottom, n.window[2] - n.anchorRow);
        right = MaxInt(right, n.window[3] - n.anchorCol);
    }
    if (Stopped(cancel))
        return kEngineStopped;
    if (top <= bottom && left <= right) {
        // The cells covered by some character's relative window, row by row and left to right: per
        // row the windows' column spans are merged, which lists the same cells as marking each
        // window in a mask of the union and reading the mask back.
        // The characters' relative windows sorted by their column span once: a row's spans are then
        // those of the windows covering the row, already in order for the merge.
        struct Window {
            int32_t left, right, top, bottom;
        };
        std::vector<Window> windows;
        for (int32_t k = 0; k < rd->charCount; ++k) {
            const OcrFontNode& n = rd->nodes[k];
            if (n.window[0] > n.window[2] || n.window[1] > n.window[3])
                continue;
            windows.push_back({n.window[1] - n.anchorCol, n.window[3] - n.anchorCol,
                               n.window[0] - n.anchorRow, n.window[2] - n.anchorRow});
        }
        std::sort(windows.begin(), windows.end(), [](const Window& x, const Window& y) {
            return x.left != y.left ? x.left < y.left : x.right < y.right;
        });
        std::vector<std::pair<int32_t, int32_t>> spans;
        auto rowSpans = [&](int32_t r) {
            spans.clear();
            for (const Window& w : windows) {
                if (r < w.top || r > w.bottom)
                    continue;
                if (!spans.empty() && w.left <= spans.back().second + 1)
                    spans.back().second = MaxInt(spans.back().second, w.right);
                else
                    spans.emplace_back(w.left, w.right);
            }
        };
        int64_t count = 0, spanCount = 0;
        for (int32_t r = top; r <= bottom; ++r) {
            if ((r - top) % 64 == 0 && Stopped(cancel))
                return kEngineStopped;
            rowSpans(r);
            spanCount += int64_t(spans.size());
            for (const auto& span : spans)
                count += span.second - span.first + 1;
        }
        if (count > INT32_MAX)
            return kEngineNoMemory;
        if (spanCount > 0) {
            if (const int rc = EngineAllocOf(&rd->rootSpans, size_t(spanCount), total, 0))
                return rc;
        }
        int32_t listed = 0, spansListed = 0;
        bool rising = true;
        uintptr_t previous = 0;
        for (int32_t r = top; r <= bottom; ++r) {
            if ((r - top) % 64 == 0 && Stopped(cancel))
                return kEngineStopped;
            rowSpans(r);
            // Origins may lie left of or above the buffer when a cell starts below or right of its
            // origin; the walk adds the probe offsets before reading.
            const uintptr_t rowStart =
                reinterpret_cast<uintptr_t>(rd->image) + uintptr_t(intptr_t(rd->stride) * r);
            for (const auto& span : spans) {
                // A span's cells rise; only its first is compared with the cell listed before it.
                const uintptr_t first = rowStart + uintptr_t(intptr_t(span.first));
                if (listed > 0)
                    rising &= intptr_t(first) > intptr_t(previous);
                const int32_t length = span.second - span.first + 1;
                rd->rootSpans[spansListed++] =
                    OcrOriginSpan{reinterpret_cast<uint8_t*>(first), length, listed};
                listed += length;
                previous = rowStart + uintptr_t(intptr_t(span.second));
            }
        }
        rd->rootSpanCount = spansListed;
        rd->rootOriginCount = listed;
        rd->rootOriginsRising = rising;
    }

    // Distinct anchor offsets of the characters that search from their own anchor.
    if (const int rc = EngineAllocOf(&rd->anchorOffsets, size_t(rd->charCount), total))
        return rc;
    for (int32_t k = 0; k < rd->charCount; ++k) {
        const OcrFontNode& n = rd->nodes[k];
        if (n.sharedAnchor != 0)
            continue;
        const int32_t offset = n.anchorRow * rd->stride + n.anchorCol;
        bool seen = false;
        for (int32_t i = 0; i < rd->anchorOffsetCount && !seen; ++i)
            seen = rd->anchorOffsets[i] == offset;
        if (!seen)
            rd->anchorOffsets[rd->anchorOffsetCount++] = offset;
    }
    if (Stopped(cancel))
        return kEngineStopped;

    // Written before they are read: the image by every read, the lists as they are filled.
    int rc = EngineAllocOf(&rd->candidates, size_t(kOcrCandidateCapacity), total, 0);
    if (rc == 0)
        rc = EngineAllocOf(&rd->accepted, 2 * size_t(kOcrMaxResults), total);
    for (int32_t** line : {&rd->lineRows, &rd->lineCols, &rd->lineAssign, &rd->savedRows, &rd->savedCols})
        if (rc == 0)
            rc = EngineAllocOf(line, size_t(kOcrMaxResults), total);
    if (rc == 0 && Stopped(cancel))
        rc = kEngineStopped;
    for (int32_t** column : {&rd->columnRow, &rd->columnIndex, &rd->columnFlags})
        if (rc == 0)
            rc = EngineAllocOf(column, size_t(rd->stride), total);
    if (rc == 0 && rd->lPP1 > 0)
        rc = EngineAllocOf(&rd->pairScratch, size_t(rd->lPP1), total);
    if (rc == 0)
        rc = EngineAllocOf(&rd->histogram, 256, total);
    if (rc == 0 && rd->lPP7 == 0)
        rc = EngineAllocOf(&rd->scaledImage, size_t(rd->imageRows) * size_t(rd->imageCols), total);
    if (rc == 0 && Stopped(cancel))
        rc = kEngineStopped;
    return rc;
}

// No machine code is generated: the walk runs small tests through the pairwise forms, which keep the
// same candidates, order and counts as generated routines would.
int GenerateUnwrapped(OcrReader*) {
    return 0;
}

int OCRAlloc(OcrAllocParams* p, CAlarm* cancel) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRAlloc");
    CCpuTimingScope timing(statistic);
    p->byteCounter = 0;
    p->reader = nullptr;

    EngineContext* context = nullptr;
    if (const int rc = EngineAllocOf(&context, 1, &p->byteCounter, 0))
        return rc;
    new (context) EngineContext{};
    auto failEarly = [&](int rc) {
        EngineFreeOf(&context);
        return rc;
    };
    if (p->trace.flags & ~(kTraceReportMode | kTraceFontInMemory | kTraceCommandFile))
        return failEarly(kOcrBadTraceFlags);
    context->error = &p->errorReport;
    if (p->trace.flags & kTraceCommandFile)
        if (const int rc = CaptureAllocation(p, context))
            return failEarly(rc);
    if (const int rc = EngineBeginCall(context, &p->trace))
        return failEarly(rc);
    EngineSetOperation(context, "OCRAlloc");
    if (p->version < 1 || p->version > 4)
        return failEarly(kOcrBadVersion);
    if (p->rows <= 0 || p->cols <= 0 || !(p->rowScale > 0) || !(p->colScale > 0))
        return failEarly(kOcrBadImageSize);
    if (Stopped(cancel))
        return failEarly(kEngineStopped);

    OcrReader* rd = nullptr;
    if (const int rc = EngineAllocOf(&rd, 1, &p->byteCounter, 0))
        return failEarly(rc);
    OcrInitStorage(rd);
    auto fail = [&](int rc) {
        ReportError(rd->context ? rd->context : context, kSeverityFatal, rc, "ocr_alloc.cpp", __LINE__);
        OcrFreeStorage(rd, 1); // the run context too, once the storage holds it
        EngineFreeOf(&context);
        EngineFreeOf(&rd);
        return rc;
    };
    rd->byteCounter = &p->byteCounter;
    rd->magic = 0;
    rd->lPP0 = p->lPP0;
    rd->lPP1 = p->lPP1;
    rd->lPP2 = p->lPP2;
    rd->lPP3 = p->lPP3;
    rd->lPP4 = p->lPP4;
    rd->lPP5 = p->lPP5;
    rd->lPP6 = p->lPP6;
    rd->lPP7 = p->lPP7;
    rd->fPP0 = p->fPP0;
    rd->fPP1 = p->fPP1;
    rd->fPP2 = p->fPP2;
    rd->fPP3 = p->fPP3;
    rd->fPP4 = p->fPP4;
    rd->fPP5 = p->fPP5;
    rd->sourceRows = p->rows;
    rd->sourceCols = p->cols;
    if (rd->lPP7 == 0) {
        rd->fontRowScale = rd->fontColScale = 1;
        rd->imageRowScale = p->rowScale;
        rd->imageColScale = p->colScale;
        rd->imageRows = int32_t(double(p->rows) / double(p->rowScale) + 0.5);
        rd->imageCols = int32_t(double(p->cols) / double(p->colScale) + 0.5);
    } else if (rd->lPP7 == 1) {
        rd->fontRowScale = p->rowScale;
        rd->fontColScale = p->colScale;
        rd->imageRowScale = rd->imageColScale = 1;
        rd->imageRows = p->rows;
        rd->imageCols = p->cols;
    } else {
        EngineFreeOf(&rd);
        return failEarly(kOcrBadScaleMode);
    }
    // A scale so large that nothing of the image is left cannot be read.
    if (rd->imageRows <= 0 || rd->imageCols <= 0) {
        EngineFreeOf(&rd);
        return failEarly(kOcrBadImageSize);
    }
    if (p->version == 1 || rd->lPP6 == 0)
        rd->lPP6 = 1;
    if (p->version >= 2) {
        rd->lPP2 = Grow(rd->lPP2, rd->fontRowScale);
        rd->lPP4 = Grow(rd->lPP4, rd->fontRowScale);
        rd->lPP3 = Grow(rd->lPP3, rd->fontColScale);
        rd->lPP5 = Grow(rd->lPP5, rd->fontColScale);
    }
    rd->context = context;
    context = nullptr;
    if (Stopped(cancel))
        return fail(kEngineStopped);

    if (const int rc = RdFontFile(rd, p->fontFileName, &p->trace, cancel))
        return fail(rc);
    if (Stopped(cancel))
        return fail(kEngineStopped);
    if (const int rc = SetUpFielding(rd, &p->fieldLayout, cancel))
        return fail(rc);
    if (const int rc = AllocStorage(rd, cancel))
        return fail(rc);
    if (const int rc = GenerateUnwrapped(rd))
        return fail(rc);
    rd->magic = kOcrMagic;
    p->reader = rd;
    EngineEndCall(rd->context);
    return 0;
}

int OCRFree(OcrReader** handle) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRFree");
    CCpuTimingScope timing(statistic);
    if (!handle || !*handle)
        return kOcrNullReader;
    OcrReader* rd = *handle;
    if (rd->magic != kOcrMagic)
        return kOcrNotAReader;
    rd->magic = 0;
    OcrFreeStorage(rd, 1);
    EngineFreeOf(&rd);
    *handle = nullptr;
    return 0;
}
