// Calibration: the scales estimated from the training box, then for each image condition allowed a
// line search over the row scale and the column scale in turn; the best read wins.

#include "ocr/engine/ocr_calibrate.h"

#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_minimise.h"
#include "ocr/engine/ocr_capture.h"

#include <memory>
#include <new>
#include <string>

namespace {

// The shape a read gives a blank, so unused slots of the result list look like blanks, not like
// character 0 of font node 0.
constexpr OcrCharResult kEmptyEntry = {' ', 1, 0, 0, {0, 0, 0, 0}, 0, -1, 0.0f, 0.0f, 0.0f};
// Row and column searches alternate, so this allows three line searches on each axis for one image
// condition.
constexpr int kSearchIterations = 6;
// Measured in the objective's unit, the summed correlation, where one character contributes at
// most 100.
constexpr double kStopImprovement = 1.0;

// Symbol sets are bit masks and one shared bit is enough: 0x3 matches 0x2, 0x1 does not, and an
// empty set matches nothing.
bool SameSymbol(int32_t codeA, int32_t setA, int32_t codeB, int32_t setB) {
    return codeA == codeB && (setA & setB) != 0;
}

// Some entry holds the training character with its box centre strictly inside the training box.
bool TrainingCharInBox(const OcrCalibParams& p, const OcrCharResult* results, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        const OcrCharResult& e = results[k];
        if (!SameSymbol(e.code, e.symbolSet, p.trainingChar, p.trainingSymbolSet))
            continue;
        const int32_t row = (e.box[0] + e.box[2]) / 2, col = (e.box[1] + e.box[3]) / 2;
        if (row > p.boxTop && row < p.boxBottom && col > p.boxLeft && col < p.boxRight)
            return true;
    }
    return false;
}

// The best evaluation over every image condition tried.
struct Best {
    // Reads are ranked by matched first, then by value, the negated score, so lower is better. It
    // is not reset between image conditions, which therefore compete directly.
    int32_t matched = 0;
    double value = 0;
    int32_t imageCondition = 0, contrastFound = 0;
    float rowScale = 0, colScale = 0;
    int32_t count = 0, warnings = 0;
    float skew = 0;
    OcrCharResult results[kOcrMaxResults];
};

// Everything an evaluation needs, handed through the minimiser's user pointer. RunSearch moves the
// point and direction; Objective builds readers from alloc and records into best.
struct Search {
    OcrCalibParams* calib;
    EngineContext* context;
    OcrAllocParams alloc;
    OcrReadParams read;
    Best best;
    double point[2] = {0, 0}; // row scale, column scale
    double direction[2] = {1, 0};
    int32_t iteration = 0;
    bool firstEvaluation = true;
    double pointValue = 0; // the objective at the current point, from the last line search
    // Starts as the caller's setting; each new best read replaces it with the contrast it found.
    int32_t contrast = 0;
    // Lets RunSearch tell a spent budget from a failed evaluation, since Objective returns 0 for
    // both.
    bool timedOut = false;
};

// Evaluates the scale pair at step t along the current direction. Returns 1 with the negated score
// in value, as the minimiser looks for the least, or 0 to abandon the whole calibration.
int Objective(double t, double* value, void* user) {
    Search& s = *static_cast<Search*>(user);
    if (BudgetCheck(&s.context->budget) != 0) {
        s.timedOut = true;
        return 0;
    }
    // The shortcut below ignores t, so it relies on the minimiser's first call being at t = 0, the
    // middle of the bracket.
    const bool first = s.firstEvaluation;
    s.firstEvaluation = false;
    // The current point was read by the last line search; its value there stands. (The best value
    // of an earlier image condition would make the point look better than this condition reads it,
    // pinning the search to it.)
    if (s.iteration > 0 && first) {
        *value = s.pointValue;
        return 1;
    }
    // From point (1.2, 0.9) with direction (1, 0), t = 0.25 gives scales 1.45 and 0.9. From a row
    // scale of 0.25, t = -0.5 gives -0.25, which the next test catches.
    const double row = s.point[0] + t * s.direction[0], col = s.point[1] + t * s.direction[1];
    // A step that leaves no scale at all reads nothing there; it does not end the search.
    if (!(row > 0) || !(col > 0)) {
        *value = 0;
        return 1;
    }
    OcrAllocParams& a = s.alloc;
    a.rowScale = float(row);
    a.colScale = float(col);
    // Cleared so that a failed OCRAlloc cannot leave an earlier evaluation's pointer for
    // OCRCalibrate's final cleanup.
    a.reader = nullptr;
    if (OCRAlloc(&a, nullptr) != 0)
        return 0;
    OcrReadParams& r = s.read;
    r.reader = a.reader;
    r.image = s.calib->image;
    r.contrast = s.contrast;
    r.readType = s.calib->readType;
    const int rc = OCRRead(&r, nullptr);
    if (rc != 0) {
        if (rc == kEngineStopped)
            s.timedOut = true;
        OCRFree(&a.reader);
        return 0;
    }
    int32_t matched = 0;
    double score = 0;
    // Must run before the reader is freed, because scoring without a ground truth looks into the
    // reader's font nodes.
    ComputeStringScore(*s.calib, r.results, r.count, a.reader, &matched, &score);
    if (OCRFree(&a.reader) != 0)
        return 0;
    *value = -score;
    // The minimiser sees only the score, while this ranking puts matches first: 8 matches summing
    // to 600 beat 7 summing to 650. The reported scales are therefore those of the best read, not
    // the point where the line search ended.
    if (matched > s.best.matched || (matched == s.best.matched && -score < s.best.value)) {
        Best& b = s.best;
        b.matched = matched;
        b.value = -score;
        b.imageCondition = r.imageCondition;
        b.contrastFound = r.contrastFound;
        b.rowScale = float(row);
        b.colScale = float(col);
        b.count = r.count;
        b.warnings = r.warnings;
        b.skew = r.skew;
        std::copy(r.results, r.results + kOcrMaxResults, b.results);
        // Later evaluations, including those of the following image conditions, start from this
        // contrast.
        s.contrast = r.contrastFound;
    }
    return 1;
}

// Runs before every check but the null one, so a refused call carries no results of an earlier
// call. The error report is not touched.
void ClearOutputs(OcrCalibParams* p) {
    p->count = 0;
    p->contrastFound = 0;
    p->imageConditionFound = 0;
    p->warnings = 0;
    p->skew = 0;
    for (OcrCharResult& e : p->results)
        e = kEmptyEntry;
    p->estimatedRowScale = p->estimatedColScale = 0;
    p->rowScale = p->colScale = 0;
    p->meanConfidence = p->meanScore = p->meanCorrelation = 0;
    p->byteCounter = 0;
}

// Hands the call's inputs to the capture. The truth string has to outlive CaptureCalibration,
// since its characters are passed by pointer; a null ground truth gives an empty string.
int Capture(const OcrCalibParams* p, EngineContext* context) {
    std::string truth;
    for (int32_t k = 0; p->groundTruth && k < p->groundTruthCount; ++k)
        truth += char(p->groundTruth[k].character);
    OcrCaptureCalibration c;
    c.commandFile = p->trace.commandFile[0] ? p->trace.commandFile : nullptr;
    c.groundTruth = truth.c_str();
    c.groundTruthLength = int32_t(truth.size());
    c.readType = p->readType;
    c.checksumFunction = p->checksumId;
    c.fieldLayout = &p->fieldLayout;
    c.image = p->image;
    c.rows = p->rows;
    c.cols = p->cols;
    c.trainingChar = p->trainingChar;
    c.boxTop = p->boxTop;
    c.boxLeft = p->boxLeft;
    c.boxBottom = p->boxBottom;
    c.boxRight = p->boxRight;
    c.imageConditionMask = p->imageConditionMask;
    c.lPP = p->lPP;
    c.fPP = p->fPP;
    c.fontFileName = p->fontFileName;
    return CaptureCalibration(c, context);
}

// Fills what stays the same over all evaluations; Objective sets the two scales and the reader
// each time.
void FillAlloc(const OcrCalibParams* p, OcrAllocParams* a) {
    *a = OcrAllocParams{};
    a->version = p->version;
    a->rows = p->rows;
    a->cols = p->cols;
    a->lPP0 = p->lPP[0];
    a->lPP1 = p->lPP[1];
    a->lPP2 = p->lPP[2];
    a->lPP3 = p->lPP[3];
    a->lPP4 = p->lPP[4];
    a->lPP5 = p->lPP[5];
    a->lPP6 = p->lPP[6];
    a->lPP7 = p->lPP[7];
    a->fPP0 = p->fPP[0];
    a->fPP1 = p->fPP[1];
    a->fPP2 = p->fPP[2];
    a->fPP3 = p->fPP[3];
    a->fPP4 = p->fPP[4];
    a->fPP5 = p->fPP[5];
    a->fPP6 = p->fPP[6];
    a->fPP7 = p->fPP[7];
    a->fontFileName = p->fontFileName;
    a->fieldLayout = p->fieldLayout;
    a->trace = p->trace;
    // The capture belongs to the outer call, so the inner calls do not get its flag. The
    // font-in-memory flag stays, because each OCRAlloc loads the font again.
    a->trace.flags &= ~kTraceCommandFile;
    a->trace.marker = kTraceNestedMarker;
}

void FillRead(const OcrCalibParams* p, OcrReadParams* r) {
    *r = OcrReadParams{};
    r->version = p->version;
    r->checksumId = p->checksumId;
    r->callerChecksum = p->callerChecksum;
    r->trace = p->trace;
    // A read works on a reader that already holds its font, so the font flag and the font data are
    // both removed.
    r->trace.flags &= ~(kTraceFontInMemory | kTraceCommandFile);
    r->trace.marker = kTraceNestedMarker;
    r->trace.fontData = nullptr;
    r->trace.fontSize = 0;
    r->budget = p->budget;
}

// Finds the training character in the font's box table and derives the starting scales from the
// two box sizes. Fails if the font lacks the character or a scale is out of range.
int Prepare(OcrCalibParams* p, EngineContext* context, Search* s) {
    OcrBoxTable table;
    if (const int rc = RdScaleTest(&table, p->fontFileName, &p->trace, &p->byteCounter, &p->errorReport))
        return rc;
    const OcrBoxRecord* found = nullptr;
    for (int32_t k = 0; k < table.count && !found; ++k)
        if (SameSymbol(table.records[k].code, table.records[k].symbolSet, p->trainingChar,
                       p->trainingSymbolSet))
            found = &table.records[k];
    int rc = 0;
    if (!found) {
        rc = kOcrFieldCharMissing;
    } else {
        // Both boxes include their last row and column, hence the + 1. A font box of rows 0 to 39
        // has 40 rows; a training box of rows 100 to 159 has 60, giving a row scale of 1.5.
        const double charRows = double(found->box[2] - found->box[0] + 1);
        const double charCols = double(found->box[3] - found->box[1] + 1);
        p->estimatedRowScale = float(double(p->boxBottom - p->boxTop + 1) / charRows);
        p->estimatedColScale = float(double(p->boxRight - p->boxLeft + 1) / charCols);
        // Written as negated range tests so that a NaN is refused too; 0.25 and 5 themselves pass.
        if (!(p->estimatedRowScale >= 0.25f && p->estimatedRowScale <= 5.0f) ||
            !(p->estimatedColScale >= 0.25f && p->estimatedColScale <= 5.0f))
            rc = kCalibBadScale;
    }
    // Freed before rc is tested, so the failure paths release it as well; found points into the
    // table and must not be used after this.
    FreeBoxTable(&table);
    if (rc != 0)
        return rc;
    s->calib = p;
    s->context = context;
    FillAlloc(p, &s->alloc);
    FillRead(p, &s->read);
    s->contrast = p->contrast;
    return 0;
}

// Searches one axis at a time for each allowed image condition. Any failed evaluation ends the
// search for all conditions.
int RunSearch(Search& s) {
    const OcrCalibParams& p = *s.calib;
    for (const int32_t condition : {1, 2, 4}) {
        if (!(p.imageConditionMask & condition))
            continue;
        s.read.imageCondition = condition;
        // Every condition starts again from the estimates, not from where the previous condition
        // ended.
        s.point[0] = p.estimatedRowScale;
        s.point[1] = p.estimatedColScale;
        // A first search that ends at value 0 still counts as an improvement of 2, so the column
        // search gets its turn before the loop can stop.
        double previous = 2;
        for (int32_t it = 0; it < kSearchIterations; ++it) {
            s.iteration = it;
            s.firstEvaluation = true;
            s.direction[0] = it % 2 == 0 ? 1 : 0;
            s.direction[1] = it % 2 == 0 ? 0 : 1;
            MinBracket bracket;
            // The direction has unit length, so t is in scale units: from a scale of 1.5 the
            // starting bracket spans 1.0 to 2.0.
            bracket.a = -0.5;
            bracket.b = 0;
            bracket.c = 0.5;
            double t = 0, value = 0;
            if (BrentsMethod(Objective, &s, bracket, 1.0, &t, &value) != 1)
                return s.timedOut ? int(kEngineStopped) : int(kCalibEvaluationFailed);
            s.point[0] += t * s.direction[0];
            s.point[1] += t * s.direction[1];
            // Going from -640 to -640.5 improves by 0.5, below the limit, and ends this condition.
            const double improvement = previous - value;
            previous = value;
            // Has to belong to the point just moved to, as Objective returns it for the next
            // search's first evaluation.
            s.pointValue = value;
            if (improvement < kStopImprovement)
                break;
        }
    }
    return 0;
}

void CopyOut(OcrCalibParams* p, const Best& b) {
    // The value is a negated score, so this means no read scored above about zero. The outputs
    // stay cleared, apart from the estimated scales and this warning.
    if (b.value > -0.001) {
        p->warnings = kWarnNothing;
        return;
    }
    p->contrastFound = b.contrastFound;
    p->imageConditionFound = b.imageCondition;
    p->rowScale = b.rowScale;
    p->colScale = b.colScale;
    p->count = b.count;
    p->skew = b.skew;
    std::copy(b.results, b.results + kOcrMaxResults, p->results);
    int32_t warnings = 0;
    // With a ground truth count of 0 this bit cannot be set, since matched is never negative.
    if (b.matched < p->groundTruthCount)
        warnings |= kCalibWarnMismatch;
    if (!TrainingCharInBox(*p, p->results, p->count))
        warnings |= kCalibWarnTrainingMissing;
    p->warnings = warnings;
    double confidence = 0, score = 0, correlation = 0;
    int32_t counted = 0;
    for (int32_t k = 0; k < p->count; ++k) {
        const OcrCharResult& e = p->results[k];
        // Blanks are left out of the means; if nothing else was read, the means stay 0.
        if (e.code == ' ')
            continue;
        confidence += e.confidence;
        score += e.score;
        correlation += e.correlation;
        ++counted;
    }
    if (counted > 0) {
        p->meanConfidence = float(confidence / counted);
        p->meanScore = float(score / counted);
        p->meanCorrelation = float(correlation / counted);
    }
}

} // namespace

void ComputeStringScore(const OcrCalibParams& p, const OcrCharResult* results, int32_t count,
                        const OcrReader* reader, int32_t* matched, double* score) {
    const int32_t found = TrainingCharInBox(p, results, count) ? 1 : 0;
    // An alignment has to beat this start. If the training character was found, one with a single
    // match wins only with a positive sum, and with no match at all the result is 1 match and
    // score 0.
    int32_t bestMatched = found;
    double bestSum = 0;
    if (count > 0 && p.groundTruth && p.groundTruthCount > 0) {
        const int32_t n = p.groundTruthCount;
        // The ground truth slides along the results at every offset where they overlap.
        for (int32_t offset = -(n - 1); offset < count; ++offset) {
            int32_t matches = 0;
            double sum = 0;
            for (int32_t i = 0; i < n; ++i) {
                // With 3 truth characters and 5 results, offset runs from -2, truth[2] against
                // results[0], to 4, truth[0] against results[4]. There are no gaps within an
                // alignment: a character missing from the read shifts the rest, so only one side
                // of it can line up.
                const int32_t j = i + offset;
                if (j < 0 || j >= count)
                    continue;
                if (SameSymbol(results[j].code, results[j].symbolSet, p.groundTruth[i].character,
                               p.groundTruth[i].symbolSet)) {
                    ++matches;
                    sum += results[j].correlation;
                }
            }
            if (matches > bestMatched || (matches == bestMatched && sum > bestSum)) {
                bestMatched = matches;
                bestSum = sum;
            }
        }
    } else {
        for (int32_t k = 0; k < count; ++k) {
            const OcrCharResult& e = results[k];
            if (e.code == ' ')
                continue;
            // The index is checked before the node is read. A null reader or an index outside the
            // font makes this false, and the entry counts.
            const bool ownSearch = reader && e.fontIndex >= 0 && e.fontIndex < reader->nodeCount &&
                                   reader->nodes[e.fontIndex].sharedAnchor != 0;
            if (!ownSearch)
                bestSum += e.correlation;
        }
    }
    *matched = bestMatched;
    *score = bestSum;
}

int OCRCalibrate(OcrCalibParams* p) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRCalibrate");
    CCpuTimingScope timing(statistic);
    if (!p)
        return kOcrNullReader;
    ClearOutputs(p);
    if (p->version < 1 || p->version > 4)
        return kOcrBadVersion;
    // Both are sizeable working blocks kept off the stack; nothrow turns a failed allocation into
    // an engine code, and the owners release them on every return.
    auto context = std::unique_ptr<EngineContext>(new (std::nothrow) EngineContext{});
    auto search = std::unique_ptr<Search>(new (std::nothrow) Search{});
    if (!context || !search)
        return kEngineNoMemory;
    context->error = &p->errorReport;
    // Comes before the flag, image and box checks, so a call refused by those is captured too.
    if (p->trace.flags & kTraceCommandFile)
        if (const int rc = Capture(p, context.get()))
            return rc;
    if (p->trace.flags & ~(kTraceFontInMemory | kTraceCommandFile))
        return kOcrBadTraceFlags;
    context->budgetSource = p->budget;
    if (const int rc = EngineBeginCall(context.get(), &p->trace)) {
        ReportErrorText(context.get(), kSeverityFatal, rc, "Standard function entry failure");
        return rc;
    }
    EngineSetOperation(context.get(), "OCRCalibrate");
    if (!p->image)
        return kOcrNoImage;
    // The box limits are inclusive: with 100 rows boxBottom may be at most 99. The box must span
    // at least two rows and two columns.
    if (p->rows <= 0 || p->cols <= 0 || p->boxTop < 0 || p->boxLeft < 0 || p->boxBottom >= p->rows ||
        p->boxRight >= p->cols || p->boxTop >= p->boxBottom || p->boxLeft >= p->boxRight) {
        ReportErrorText(context.get(), kSeverityFatal, kOcrBadImageSize,
                        "lNRow: %ld lNCol: %ld ULC: (%ld, %ld), LRC: (%ld, %ld)", long(p->rows),
                        long(p->cols), long(p->boxTop), long(p->boxLeft), long(p->boxBottom),
                        long(p->boxRight));
        return kOcrBadImageSize;
    }
    // RunSearch tries only conditions 1, 2 and 4; a mask such as 8 would leave it nothing to read.
    if (!(p->imageConditionMask & 7))
        return kOcrBadCondition;
    if (const int rc = Prepare(p, context.get(), search.get()))
        return rc;
    const int rc = RunSearch(*search);
    // Done before rc is looked at, so a reader still held after a failed evaluation is released as
    // well.
    if (search->alloc.reader)
        OCRFree(&search->alloc.reader);
    if (rc != 0)
        return rc;
    // Reached only after a complete search: when the budget runs out, the best read so far is not
    // handed out.
    CopyOut(p, search->best);
    return 0;
}
