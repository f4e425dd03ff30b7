// The read of one image: preparation, one or two contrast passes, the better pass and the result list.

#include "ocr/engine/ocr_read.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/image_prep.h"
#include "ocr/engine/ocr_capture.h"

#include <cstring>
#include <vector>

namespace {

// Declares two locals, so a scope can hold it once. The static pointer registers the label on
// first use, and the timing ends with the enclosing scope.
#define READ_TIMED(label)                                                                                    \
    static CTimingStatistic* const readStatistic = RegisterTimingStatistic(label);                           \
    CCpuTimingScope readTiming(readStatistic)

bool Stopped(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// What an entry holds until a character is written into it: a space without position or score.
// Blanks inside the line keep this code.
constexpr OcrCharResult kEmptyResult = {' ', 1, 0, 0, {0, 0, 0, 0}, 0, -1, 0.0f, 0.0f, 0.0f};

void ClearResults(OcrCharResult* results) {
    for (int32_t k = 0; k < kOcrMaxResults; ++k)
        results[k] = kEmptyResult;
}

// 100 x the rank separation of ink and ground pixels of the character's cell at the candidate: the
// pairs of a label-1 pixel brighter than a label-0 pixel less those darker, over all such pairs,
// counted from the two labels' grey level histograms.
float CorrelateFinalScore(const OcrReader* rd, const OcrCandidate& cand) {
    // A blank has no mask to compare, so it gets the full score.
    if (cand.node < 0)
        return 100.0f;
    // Example for the count below: label-0 levels 10 and 20 against label-1 levels 15 and 30 make
    // four pairs, three brighter and one darker, so the result is 100 * (3 - 1) / 4 = 50. Equal
    // levels count for neither side.
    const int32_t h = rd->cellHeight + 1, w = rd->cellWidth + 1;
    const uint8_t* mask = rd->masks[cand.node];
    int64_t levels[2][256] = {};
    for (int32_t r = 0; r < h; ++r) {
        const int32_t row = cand.row + r;
        if (row < 0 || row >= rd->paddedRows)
            continue;
        for (int32_t c = 0; c < w; ++c) {
            const int32_t col = cand.col + c;
            const uint8_t m = mask[r * w + c];
            // Mask values above 1 belong to neither label, and parts of the cell outside the
            // padded image are left out.
            if (col < 0 || col >= rd->stride || m > 1)
                continue;
            // The labels swap with the contrast so that a good match scores positive in both.
            // contrastFound must therefore be settled before the result list is made.
            const int label = rd->contrastFound == 2 ? m : 1 - m;
            ++levels[label][rd->image[size_t(row) * size_t(rd->stride) + size_t(col)]];
        }
    }
    int64_t a = 0, b = 0;
    for (int v = 0; v < 256; ++v) {
        a += levels[0][v];
        b += levels[1][v];
    }
    // With one label absent there is no pair to compare and the division would be by zero.
    if (a == 0 || b == 0)
        return 100.0f * 0.0f;
    int64_t greater = 0, smaller = 0, below = 0; // label-0 pixels darker than the level
    for (int v = 0; v < 256; ++v) {
        greater += levels[1][v] * below;
        // The label-0 pixels brighter than v: the total less those darker and those equal. below
        // is raised only after its use, so it excludes level v itself.
        smaller += levels[1][v] * (a - below - levels[0][v]);
        below += levels[0][v];
    }
    return 100.0f * float(double(greater - smaller) / double(a * b));
}

// Adds a placeholder for a field position that was cut off by the image edge, at the line's
// average step. Column 100 with step 20 puts j = 3 at 160, before the padding is taken off. A full
// result list drops it silently.
void AddFiller(OcrReader* rd, int32_t j) {
    if (rd->resultCount >= kOcrMaxResults)
        return;
    const int32_t n = rd->lineLength;
    // The steps come from the first and last places alone; a line of one place has no direction
    // and gives 0.
    const double rowStep = n > 1 ? double(rd->lineRows[n - 1] - rd->lineRows[0]) / (n - 1) : 0;
    const double colStep = n > 1 ? double(rd->lineCols[n - 1] - rd->lineCols[0]) / (n - 1) : 0;
    OcrCharResult& e = rd->results[rd->resultCount++];
    e = kEmptyResult;
    // Flag 8 tells a filler from a listed character, whose flags use 1, 2 and 4.
    e.flags = 8;
    e.row = int32_t(rowStep * j + 0.5) + (n > 0 ? rd->lineRows[0] : 0) - rd->topPad;
    e.col = int32_t(colStep * j + 0.5) + (n > 0 ? rd->lineCols[0] : 0) - rd->leftPad;
}

// One full pass at the contrast already set in the reader: search, competition, column order, then
// the line, fielding and checksum steps the read type asks for. It appends behind the candidates
// of an earlier pass, and the alarm is tested between the steps.
int ReadAtSettings(OcrReader* rd, CAlarm* cancel) {
    READ_TIMED("OCRRead::ReadTheImage::ReadAtSettings");
    if (Stopped(cancel))
        return kEngineStopped;
    rd->walkNode = rd->nodeCount - 1;
    rd->walkOffset = 0;
    rd->walkFlags = 0;
    rd->walkError = 0;
    // The first search takes its origins from the prepared spans, so the explicit list stays null.
    rd->activeList = nullptr;
    rd->activeCount = rd->rootOriginCount;
    rd->activeSpans = rd->rootSpans;
    rd->activeSpanCount = rd->rootSpanCount;
    rd->candidateStart = rd->candidateCount;
    rd->passCandidateStart = rd->candidateCount;
    const int walked = ProcessTree(rd, cancel);
    // The spans are withdrawn before the result is tested, so a failed walk does not leave them
    // active either.
    rd->activeSpans = nullptr;
    rd->activeSpanCount = 0;
    if (walked != 0)
        return walked;
    if (const int rc = Competition(rd))
        return rc;
    if (Stopped(cancel))
        return kEngineStopped;
    // Selection sort by column with swaps: the order of ties follows from it.
    for (int32_t i = rd->passStart; i < rd->acceptedCount; ++i) {
        int32_t least = i;
        for (int32_t j = i + 1; j < rd->acceptedCount; ++j)
            if (rd->candidates[rd->accepted[j]].col < rd->candidates[rd->accepted[least]].col)
                least = j;
        // Columns 5a, 5b, 3 come out as 3, 5b, 5a, where a stable sort would keep 5a in front. The
        // line stage depends on this ascending order when it measures gaps between neighbours.
        const int32_t t = rd->accepted[i];
        rd->accepted[i] = rd->accepted[least];
        rd->accepted[least] = t;
    }
    if (rd->readType & kReadLine)
        if (const int rc = LineStage(rd, cancel))
            return rc;
    if (Stopped(cancel))
        return kEngineStopped;
    if (rd->readType & kReadFielding)
        if (const int rc = ApplyFielding(rd, cancel))
            return rc;
    if (rd->readType & kReadChecksum)
        ChecksumTest(rd);
    if (Stopped(cancel))
        return kEngineStopped;
    // Correction runs only while the checksum warning is set, so it has to follow the test.
    if ((rd->readType & kReadCorrection) && (rd->warnings & kWarnChecksum))
        if (const int rc = ChecksumCorrection(rd, cancel))
            return rc;
    return Stopped(cancel) ? kEngineStopped : 0;
}

// Adds the scores of one stretch of the accepted list, so each pass can be summed while both sit
// in the same list.
float ScoreSum(const OcrReader* rd, int32_t from, int32_t to) {
    float sum = 0;
    for (int32_t k = from; k < to; ++k)
        sum += rd->candidates[rd->accepted[k]].score;
    return sum;
}

// Reads at contrast 1, contrast 2 or both, and leaves the chosen pass in the reader for the result
// list. Pass 2 is stored behind pass 1 in the same candidate and accepted lists, while the values
// that do not stack, such as line, slope, skew and warnings, are saved aside first.
int ReadTheImage(OcrReader* rd, CAlarm* cancel) {
    READ_TIMED("OCRRead::ReadTheImage");
    rd->skew = 0;
    rd->candidateCount = 0;
    rd->acceptedCount = 0;
    rd->passStart = 0;
    rd->warnings = 0;
    rd->lineLength = 0;
    rd->slope = rd->intercept = 0;
    const int32_t setting = rd->contrastSetting;

    if (setting == 0 || setting == 1) {
        rd->contrast = 1;
        const int rc = ReadAtSettings(rd, cancel);
        // Too short a line is no failure of the read: the pass just counts as empty, and the other
        // contrast may still succeed. Other codes end the read.
        if (rc == kOcrShortLine) {
            rd->candidateCount = 0;
            rd->acceptedCount = 0;
            rd->lineLength = 0;
        } else if (rc != 0) {
            return rc;
        }
    }
    // Pass 1 kept.
    const float skew1 = rd->skew;
    const int32_t length1 = rd->lineLength, accepted1 = rd->acceptedCount, candidates1 = rd->candidateCount;
    const int32_t warnings1 = rd->warnings;
    const float slope1 = rd->slope, intercept1 = rd->intercept;
    // The second pass overwrites the line arrays, so whole copies are kept for restorePass1.
    std::memcpy(rd->savedRows, rd->lineRows, sizeof(int32_t) * kOcrMaxResults);
    std::memcpy(rd->savedCols, rd->lineCols, sizeof(int32_t) * kOcrMaxResults);
    rd->warnings = 0;
    // From here on the filters and counts of the line stage see only the second pass.
    rd->passStart = accepted1;

    bool ran2 = false;
    if (setting == 0 || setting == 2) {
        if (Stopped(cancel))
            return kEngineStopped;
        ran2 = true;
        rd->contrast = 2;
        rd->skew = 0;
        rd->lineLength = 0;
        rd->slope = rd->intercept = 0;
        const int rc = ReadAtSettings(rd, cancel);
        if (rc == kOcrShortLine) {
            // Falls back to the counts saved after pass 1, which removes the second pass's entries
            // and makes its score sum 0.
            rd->candidateCount = candidates1;
            rd->acceptedCount = accepted1;
            rd->lineLength = 0;
        } else if (rc != 0) {
            return rc;
        }
    }
    // Puts every saved value back together, since the line, the accepted range and the warnings
    // describe one pass and may not be mixed. Lowering the counts discards the second pass.
    auto restorePass1 = [&] {
        rd->skew = skew1;
        rd->slope = slope1;
        rd->intercept = intercept1;
        rd->lineLength = length1;
        rd->acceptedCount = accepted1;
        rd->candidateCount = candidates1;
        rd->passStart = 0;
        rd->warnings = warnings1;
        std::memcpy(rd->lineRows, rd->savedRows, sizeof(int32_t) * kOcrMaxResults);
        std::memcpy(rd->lineCols, rd->savedCols, sizeof(int32_t) * kOcrMaxResults);
    };
    if (setting == 1) {
        restorePass1();
        rd->contrastFound = 1;
    } else if (setting == 2) {
        rd->contrastFound = 2;
        rd->warnings |= warnings1;
    } else {
        // With both contrasts read, the larger score sum wins. Sums of 7 and 5 restore pass 1; 5
        // and 7 keep pass 2, which is still in place.
        const float sum1 = ScoreSum(rd, 0, accepted1);
        const float sum2 = ran2 ? ScoreSum(rd, accepted1, rd->acceptedCount) : 0;
        if (sum2 < sum1) {
            restorePass1();
            rd->contrastFound = 1;
        } else if (sum2 > sum1) {
            rd->contrastFound = 2;
        } else {
            // Equal sums leave the contrast undecided, with the reader still in the second pass's
            // state. The warning is raised only when something was found; two empty passes are
            // reported through kWarnNothing.
            rd->contrastFound = 0;
            if (sum1 != 0)
                rd->warnings |= kWarnContrast;
        }
    }
    if (Stopped(cancel))
        return kEngineStopped;
    MakeResultList(rd, true);
    return Stopped(cancel) ? kEngineStopped : 0;
}

} // namespace

// Turns the accepted characters of the chosen pass into results. Without positions only the codes,
// symbol sets and font indices are written, and there are no fillers, correlations or empty-list
// warning.
void MakeResultList(OcrReader* rd, bool withPositions) {
    READ_TIMED("OCRRead::MakeResultList");
    rd->resultCount = 0;
    const int32_t s = FieldingStart(rd);
    if (withPositions && (rd->warnings & kWarnCutLeft))
        for (int32_t j = s; j <= -1; ++j)
            AddFiller(rd, j);
    // Blanks at both ends of the line are trimmed, while those between characters stay and are
    // listed as spaces. If there are only blanks, first passes last and nothing is listed.
    int32_t first = rd->passStart, last = rd->acceptedCount - 1;
    while (first <= last && rd->candidates[rd->accepted[first]].node < 0)
        ++first;
    while (last >= first && rd->candidates[rd->accepted[last]].node < 0)
        --last;
    // Remembers how many fillers stand in front, so the correlation loop can skip them.
    const int32_t listed = rd->resultCount;
    for (int32_t k = first; k <= last && rd->resultCount < kOcrMaxResults; ++k) {
        const OcrCandidate& cand = rd->candidates[rd->accepted[k]];
        OcrCharResult& e = rd->results[rd->resultCount++];
        e = kEmptyResult;
        e.fontIndex = cand.node;
        // A blank has no node of its own, so node 0 stands in and the index is never negative.
        const OcrFontNode& cell = rd->nodes[cand.node < 0 ? 0 : cand.node];
        if (cand.node >= 0) {
            e.code = cell.code;
            e.symbolSet = cell.symbolSet;
        }
        if (withPositions) {
            // Positions leave the padded image here and count from the image's own corner.
            e.row = cand.row - rd->topPad;
            e.col = cand.col - rd->leftPad;
            // The offsets are in font scale and are brought to the image's; a blank is given node
            // 0's whole cell as its box.
            const int32_t* offsets = cand.node >= 0 ? cell.box : rd->nodes[0].cell;
            e.box[0] = e.row + int32_t(offsets[0] * rd->fontRowScale + 0.5f);
            e.box[1] = e.col + int32_t(offsets[1] * rd->fontColScale + 0.5f);
            e.box[2] = e.row + int32_t(offsets[2] * rd->fontRowScale + 0.5f);
            e.box[3] = e.col + int32_t(offsets[3] * rd->fontColScale + 0.5f);
            // A normalised value of 0 gives confidence 100, 0.25 gives 50, and 0.5 or more gives
            // 0.
            e.confidence = MaxFloat(0.0f, (0.5f - cand.normalised) * 200.0f);
            e.score = cand.score;
            e.flags = ((cand.status & kCandReplaced) ? 1 : 0) | ((cand.status & kCandFieldFound) ? 2 : 0) |
                      ((cand.status & kCandCorrected) ? 4 : 0);
        }
    }
    if (withPositions) {
        for (int32_t k = listed; k < rd->resultCount; ++k) {
            // Result k belongs to the accepted entry as far behind first as k is behind listed.
            // With two fillers, result 2 maps to first.
            const int32_t index = first + (k - listed);
            rd->results[k].correlation = CorrelateFinalScore(rd, rd->candidates[rd->accepted[index]]);
        }
        if (rd->warnings & kWarnCutRight)
            for (int32_t j = rd->lineLength; j <= s + FieldingLength(rd) - 1; ++j)
                AddFiller(rd, j);
        if (rd->resultCount == 0)
            rd->warnings |= kWarnNothing;
    }
}

// Checks the request, prepares the padded image, runs the read and copies the results out in the
// caller's scale. Tests that need no engine call come first; those after EngineBeginCall run
// inside the lambda, so that each outcome passes through the same closing steps.
int OCRRead(OcrReadParams* p, CAlarm* cancel) {
    READ_TIMED("OCRRead");
    if (Stopped(cancel))
        return kEngineStopped;
    p->byteCounter = 0;
    if (p->version < 1 || p->version > 4)
        return kOcrBadVersion;
    // The outputs are cleared before the reader is looked at, so later early returns leave an
    // empty result.
    p->count = 0;
    p->contrastFound = 0;
    p->warnings = 0;
    p->skew = 0;
    ClearResults(p->results);
    OcrReader* rd = p->reader;
    if (!rd)
        return kOcrNullReader;
    if (rd->magic != kOcrMagic)
        return kOcrNotAReader;
    if (Stopped(cancel))
        return kEngineStopped;
    if (p->trace.flags & ~int32_t(0x04 | kTraceCommandFile))
        return kOcrBadTraceFlags;
    if (p->trace.flags & 0x04)
        return kOcrTraceReturn;
    // The capture comes before the image and parameter checks, so a request that they refuse has
    // already been handed to CaptureRead.
    if (p->trace.flags & kTraceCommandFile) {
        OcrCaptureRead c;
        c.commandFile = p->trace.commandFile;
        c.imageName = p->capture.imageName;
        c.groundTruth = p->capture.groundTruth;
        c.groundTruthLength = p->capture.groundTruthLength;
        c.readType = p->readType;
        c.checksumFunction = p->checksumId;
        c.fieldLayout = p->capture.fieldLayout;
        c.image = p->image;
        c.rows = rd->sourceRows;
        c.cols = rd->sourceCols;
        c.rowScale = rd->imageRowScale * rd->fontRowScale;
        c.colScale = rd->imageColScale * rd->fontColScale;
        c.imageCondition = p->imageCondition;
        c.contrast = p->contrast;
        // The context reports into this call's error report during the capture only, then gets its
        // former one back.
        EngineErrorReport* const held = rd->context->error;
        rd->context->error = &p->errorReport;
        const int rc = CaptureRead(c, rd->context);
        rd->context->error = held;
        if (rc != 0)
            return rc;
    }
    if (!p->image)
        return kOcrNoImage;

    EngineContext* context = rd->context;
    context->budgetSource = p->budget;
    context->error = &p->errorReport;
    // The marker is changed just for the nested begin call; the caller's value returns before the
    // result is tested.
    const int32_t marker = p->trace.marker;
    p->trace.marker = kTraceNestedMarker;
    const int began = EngineBeginCall(context, &p->trace);
    p->trace.marker = marker;
    if (began)
        return began;
    EngineSetOperation(context, "OCRRead");
    // Allocations made through the reader are counted for this call until the reader's own counter
    // is put back.
    int32_t* const ownCounter = rd->byteCounter;
    rd->byteCounter = &p->byteCounter;
    const int rc = [&]() -> int {
        if (Stopped(cancel))
            return kEngineStopped;
        if (p->imageCondition != 1 && p->imageCondition != 2 && p->imageCondition != 4)
            return kOcrBadCondition;
        int32_t type = p->readType;
        // Correction needs fielding and checksum, and fielding needs the line. The order matters:
        // correction first sets the fielding bit that the next test then sees.
        if (type & kReadCorrection)
            type |= kReadFielding | kReadChecksum;
        if (type & kReadFielding)
            type |= kReadLine;
        // Tested after the implied bits are added, so plain together with correction is refused
        // too.
        if ((type & kReadPlain) && (type & (kReadLine | kReadFielding | kReadChecksum)))
            return kOcrBadReadType;
        if ((type & kReadFielding) && !rd->fielding)
            return kOcrNoFielding;
        rd->checksum = nullptr;
        if (type & kReadChecksum) {
            // An id of -1 selects the caller's own function. A null from either source is an
            // error, since the checksum steps would have nothing to call.
            rd->checksum = p->checksumId == -1 ? p->callerChecksum : OcrBuiltInChecksum(p->checksumId);
            if (!rd->checksum)
                return kOcrNoChecksum;
        }
        if (p->contrast < 0 || p->contrast > 2)
            return kOcrBadContrast;
        rd->readType = type;
        rd->checksumId = p->checksumId;
        rd->contrastSetting = p->contrast;
        rd->resultCount = 0;
        rd->contrastFound = 0;
        rd->warnings = 0;
        rd->skew = 0;
        if (Stopped(cancel))
            return kEngineStopped;
        const uint8_t* image = p->image;
        // At the source's own size the rescale would copy every pixel unchanged: the source serves.
        if (rd->lPP7 == 0 && (rd->imageRows != rd->sourceRows || rd->imageCols != rd->sourceCols)) {
            RescaleImage(p->image, rd->sourceRows, rd->sourceCols, rd->sourceCols, rd->scaledImage,
                         rd->imageRows, rd->imageCols);
            image = rd->scaledImage;
        }
        if (const int filled =
                FillPadImage(rd->image, image, rd->paddedRows, rd->stride, rd->imageCols, rd->topPad,
                             rd->leftPad, rd->lastRow, rd->lastCol, p->imageCondition, rd->fontRowScale,
                             rd->fontColScale, rd->lPP0, rd->byteCounter))
            return filled;
        if (Stopped(cancel))
            return kEngineStopped;
        // Clears the reader's own list; the caller's was cleared at the start.
        ClearResults(rd->results);
        if (const int read = ReadTheImage(rd, cancel))
            return read;
        if (Stopped(cancel))
            return kEngineStopped;
        p->count = rd->resultCount;
        p->contrastFound = rd->contrastFound;
        p->warnings = rd->warnings;
        p->skew = rd->skew;
        for (int32_t k = 0; k < rd->resultCount; ++k) {
            OcrCharResult e = rd->results[k];
            // Results were measured in the rescaled image, so positions and box return to the
            // source's scale. At row scale 1.5, row 33 becomes 49.5 + 0.5 = 50. The copy e is
            // scaled, which leaves the reader's list in engine scale.
            if (rd->lPP7 == 0) {
                const float rs = rd->imageRowScale, cs = rd->imageColScale;
                e.row = int32_t(float(e.row) * rs + 0.5f);
                e.col = int32_t(float(e.col) * cs + 0.5f);
                e.box[0] = int32_t(float(e.box[0]) * rs + 0.5f);
                e.box[1] = int32_t(float(e.box[1]) * cs + 0.5f);
                e.box[2] = int32_t(float(e.box[2]) * rs + 0.5f);
                e.box[3] = int32_t(float(e.box[3]) * cs + 0.5f);
            }
            p->results[k] = e;
        }
        return 0;
    }();
    // The read's counter, report and budget live no longer than the read.
    rd->byteCounter = ownCounter;
    context->budgetSource = nullptr;
    // A failed or stopped read hands back no partial results. The report is made while
    // context->error still points to this call's report, before the call is ended and the pointer
    // cleared.
    if (rc != 0) {
        p->count = 0;
        p->contrastFound = 0;
        p->warnings = 0;
        p->skew = 0;
        ClearResults(p->results);
        ReportError(context, kSeverityFatal, rc, "ocr_read.cpp", __LINE__);
    }
    EngineEndCall(context);
    context->error = nullptr;
    return rc;
}
