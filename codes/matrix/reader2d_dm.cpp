// The 2D Reader's DataMatrix path: pyramid levels from the expected module size, the finder level
// by level from coarse to fine, learning on the first run, the result record with its grades and the
// output's pixel pose at the symbol.
#include "codes/matrix/reader2d_sensor.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/shape_opp_points.h"
#include "inspection/sensor/inspection_context.h"
#include "vision/filters/scale_filters.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace {

// Finds and reads a DataMatrix symbol in the region and fills the result record. InspectDM copies
// the settings, ChooseLevels picks the range of image halvings to try, and SetupFinderLevel
// prepares one finder for each level in turn until a search succeeds. Lengths in the settings are
// full-size pixels: TransferFinderSettings divides them by the level's factor and LearnFromResult
// multiplies what was found back. Learned values reach the shared settings only after a success,
// under the exclusive hold. The corners are converted to image coordinates at the end.
constexpr int kPyramidBorder = 5;

// Limits run from high to low and belong to the better grade: with 70, 55, 40, 20 a value of 55
// gives 3 and 54.9 gives 2. A NaN fails each comparison and gets 0.
uint8_t GradeAtLeast(double v, double a, double b, double c, double d) {
    return v >= a ? 4 : v >= b ? 3 : v >= c ? 2 : v >= d ? 1 : 0;
}

// The counterpart for values where less is better, with limits from low to high: 0.08 against
// 0.06, 0.08, 0.10, 0.12 gives 3.
uint8_t GradeAtMost(double v, double a, double b, double c, double d) {
    return v <= a ? 4 : v <= b ? 3 : v <= c ? 2 : v <= d ? 1 : 0;
}

// Counts how often size must be halved to be no larger than target: 22 against 6 goes 11, 5.5 and
// gives 2. The limit of 16 also ends the loop for an infinite size.
int Halvings(float size, float target) {
    int n = 0;
    while (size > target && n < 16) {
        size /= 2;
        ++n;
    }
    return n;
}

} // namespace

// Hands the settings to the finder, replacing those that a learn is to determine by their open
// values. A factor of 0 means full size and leaves the lengths undivided.
int CReader2DSensor::TransferFinderSettings(CDataMatrixFind& f, const DataMatrixReaderParams& p,
                                            bool learning, int factor, uint8_t readerType) {
    // A learn flag counts only during a learn, so flags that remain set afterwards do not reopen a
    // setting.
    auto open = [&](uint32_t bit) { return learning && (p.LearnFlags & bit) != 0; };
    f.symbology = readerType;
    // Types 0, 1, 2 and 4 pass unchanged and the others become 5; an open polarity is passed as 0.
    f.SetSymbolPolarity(open(4) ? 0 : (p.ModuleType <= 2 || p.ModuleType == 4) ? p.ModuleType : 5);
    f.binarizeMethod = open(0x10) ? 0 : p.BinarizeMethod;
    f.eccType = open(1) ? 15 : p.SymbolType;
    const bool rect = (p.LearnFlags & 0x80) != 0;
    // Size -1 leaves the size open. It is also used when the symbol type is 15, the value a learn
    // stores when the result has no type.
    const int size = open(2) || p.SymbolType == 15 ? -1 : p.SymbolSize;
    f.SetSymbolSize(size, rect, 0, 0);
    f.mirrorMode = open(0x40) ? 0 : p.MirrorImage == 0 ? 0 : p.MirrorImage == 1 ? 1 : 2;
    f.maxSkew = p.MaxSkew;
    f.minBorderScore = p.MinBorderScore;
    f.samplingStep = open(0x20) ? 0 : p.SamplingStep;
    f.fixedFarSides = p.FixedFarSides ? 1 : 0;
    f.scanProbeWidth = p.ScanProbeWidth;
    f.edgeGap = p.EdgeGap;
    // The setting is in thousandths of the grey range: 200 becomes 51.
    f.minEdgeStrength = p.MinEdgeStrength * 255 / 1000;
    // With the lengths open, the same wide limits apply on each level and are not divided by the
    // factor.
    if (open(8)) {
        f.minSide = 25;
        f.SetMaxSideLength(10000);
        f.moduleSize = 5.0f;
        f.expectedSides[0] = f.expectedSides[1] = 10.0f;
    } else {
        int shortest = p.MinSideLength, longest = p.MaxSideLength;
        float module = static_cast<float>(p.ModuleSize), a = static_cast<float>(p.SideLengthA),
              b = static_cast<float>(p.SideLengthB);
        if (factor > 0) {
            shortest /= factor;
            // The added factor leaves room for what the division cuts off: at factor 4, 203
            // becomes 4 + 50 = 54, while a shortest side of 90 is rounded down to 22. Both limits
            // move outwards.
            longest = factor + longest / factor;
            module /= static_cast<float>(factor);
            a /= static_cast<float>(factor);
            b /= static_cast<float>(factor);
        }
        f.minSide = shortest;
        f.SetMaxSideLength(longest);
        f.moduleSize = module;
        f.expectedSides[0] = a;
        f.expectedSides[1] = b;
    }
    f.expectedAngle = static_cast<float>(p.ExpectedAngle);
    // Size 30 is what a learn stores when no size came out, so for type 0 it is treated here like
    // an open size.
    f.SetAspectLimit(p.MaxAxialNonuniformity, rect && (open(2) || (p.SymbolType == 0 && p.SymbolSize == 30)));
    f.maxAxialNonuniformity = p.MaxAxialNonuniformity;
    f.sizeTolerance = p.SizeTolerance;
    f.scaledWarping = p.ScaledWarping;
    f.learnedOptionA = p.LearnedOptionA;
    f.drawFlags = static_cast<uint8_t>(p.FinderDrawFlags);
    f.keepIndex = p.KeepIndex;
    f.pyramidMargin = kPyramidBorder;
    f.SetAngleTolerance(p.AngleTolerance);
    return 0;
}

// Writes the findings into p, the caller's own copy, and only for settings whose learn flag is
// set; the angle and the two options are taken in any case. InspectDM then copies them to the
// shared settings.
int CReader2DSensor::LearnFromResult(const CDataMatrixFind& f, int factor, DataMatrixReaderParams& p) {
    const CDMFindResult& r = f.GetResult(true);
    if (p.LearnFlags & 4)
        p.ModuleType = r.darkOnLight ? 1 : 2;
    if (p.LearnFlags & 0x40)
        p.MirrorImage = r.mirrored ? 2 : 1;
    // A method outside 1 to 3 is not a usable choice, so the old setting is kept.
    if ((p.LearnFlags & 0x10) && f.binarizeMethod >= 1 && f.binarizeMethod <= 3)
        p.BinarizeMethod = f.binarizeMethod;
    if (p.LearnFlags & 1)
        p.SymbolType = static_cast<uint8_t>(r.eccType < 0 ? 15 : r.eccType);
    if (p.LearnFlags & 2)
        p.SymbolSize = static_cast<uint8_t>(r.sizeIndex < 0 ? 30 : r.sizeIndex);
    if (p.LearnFlags & 0x20)
        p.SamplingStep = static_cast<uint8_t>(std::clamp(r.samplingStep, 0, 7));
    CDMQuad q;
    int32_t level = 0, start = 0, end = 0;
    // Without corners the side limits, module size and side lengths keep their old values.
    if ((p.LearnFlags & 8) && r.GetCorners(q, level, start, end)) {
        float shortest = 1e30f, longest = 0;
        for (int k = 0; k < 4; ++k) {
            const ProbePoint& a = q.corners[k];
            // The modulo closes the outline, pairing corner 3 with corner 0.
            const ProbePoint& b = q.corners[(k + 1) % 4];
            const float side = std::hypot(a.x - b.x, a.y - b.y);
            shortest = std::min(shortest, side);
            longest = std::max(longest, side);
        }
        // Sides of 50 and 52 with a tolerance of 10 give 45 and 57, still in pixels of the level.
        int lo = static_cast<int>((100 - p.SizeTolerance) / 100.0 * shortest);
        int hi = static_cast<int>((100 + p.SizeTolerance) / 100.0 * longest + 0.5);
        double module = r.moduleSize, a = r.sideLengths[0], b = r.sideLengths[1];
        if (factor > 0) {
            module *= factor;
            a *= factor;
            b *= factor;
            // Half a factor makes up for the rounding to whole level pixels: at factor 4, 45
            // becomes 182 and 57 becomes 230.
            lo = lo * factor + factor / 2;
            hi = hi * factor + factor / 2;
        }
        p.MinSideLength = static_cast<int16_t>(std::clamp(lo, 20, 10000));
        // The clamp keeps the value within 16 bits, which scaling by the factor could exceed.
        p.MaxSideLength = static_cast<int16_t>(std::clamp(hi, 0, 32767));
        p.ModuleSize = module;
        p.SideLengthA = a;
        p.SideLengthB = b;
    }
    p.ExpectedAngle = r.angle;
    p.LearnedOptionA = f.learnedOptionA;
    p.LearnedOptionB = f.learnedOptionB;
    return 0;
}

// Sets level to the coarsest and minLevel to the finest level to search, counted in halvings. Both
// stay 0, meaning the full-size image alone, for reader type 2 and module types 3 to 5.
void CReader2DSensor::ChooseLevels(const DataMatrixReaderParams& p, int boxWidth, int boxHeight,
                                   uint8_t readerType, int& level, int& minLevel) {
    level = minLevel = 0;
    const bool fullOnly = p.ModuleType >= 3 && p.ModuleType <= 5;
    if (readerType == 2 || fullOnly)
        return;
    // In a learn the module size is not known yet, so the box decides: a shorter side of 400 goes
    // 200, 100, 50 and gives level 3. minLevel stays 0, so the search can go down to full size.
    if (p.LearnPending == 1) {
        int side = std::min(boxWidth, boxHeight);
        while (side > 96 && level < 16) {
            side /= 2;
            ++level;
        }
        return;
    }
    const float t = p.SizeTolerance, m = static_cast<float>(p.ModuleSize);
    const float largest = (100 + t) * m / 100, smallest = (100 - t) * m / 100;
    // The largest expected module should shrink to 6 pixels, or to 4 when more skew is allowed.
    // Module size 20 with tolerance 10 gives 22, hence level 2, or level 3 with the wider skew.
    level = Halvings(largest, p.MaxSkew > 7 ? 4.0f : 6.0f);
    float s = smallest;
    // Stops refining once the smallest expected module is at most 12 pixels: 18 gives minLevel 1.
    // Because 12 is above both targets, minLevel does not pass level as long as the tolerance is
    // not negative.
    while (s > 12.0f && minLevel < 16) {
        s /= 2;
        ++minLevel;
    }
}

// The overall grade is the lowest of the five. InspectDM applies the same limits in its own code,
// so a changed limit has to be changed in both places.
void CReader2DSensor::GradeDataMatrix(CReader2DOutput::CDMOutput& record, bool found) {
    record.DecodeGrade = found ? 4 : 0;
    record.ContrastGrade = GradeAtLeast(record.SymbolContrast, 70, 55, 40, 20);
    record.PrintGrowthGrade = GradeAtMost(std::fabs(record.PrintGrowth), 0.50, 0.70, 0.85, 1.00);
    record.AxialNonuniformityGrade = GradeAtMost(record.AxialNonuniformity, 0.06, 0.08, 0.10, 0.12);
    record.UnusedErrorCorrectionGrade = GradeAtLeast(record.UnusedErrorCorrection, 0.62, 0.50, 0.37, 0.25);
    record.OverallGrade = std::min({record.DecodeGrade, record.ContrastGrade, record.PrintGrowthGrade,
                                    record.AxialNonuniformityGrade, record.UnusedErrorCorrectionGrade});
}

// Points the finder at one level and gives it the settings scaled to match. Returns the window and
// the factor to the caller; a result other than 0 ends the inspection.
int CReader2DSensor::SetupFinderLevel(CDataMatrixFind& f, CScaleFilter& pyramid, CInspectionContext& ctx,
                                      CIntRect& window, int& factor, int level,
                                      const DataMatrixReaderParams& p) {
    // Level 0 is the source image; the pyramid counts its reduced images from 0, so level 1 is its
    // entry 0.
    CZORImage* image = level == 0 ? pyramid.GetSource() : pyramid.GetLevel(level - 1);
    if (!image || !image->GetRows())
        return SENSOR_ERR_MEMORY;
    if (level == 0) {
        window = ctx.pixelRegion->GetBoundingBox();
        if (!image->ClipRect(window))
            return SENSOR_ERR_OUTSIDE;
    } else {
        // A reduced image was built from the region's box alone, so its whole window is searched.
        const _POINTPAIR w = image->GetWindow();
        window = CIntRect(w.first.x, w.first.y, w.second.x, w.second.y);
    }
    // The finder gets the address of the window's first pixel, so its coordinates start at 0 and
    // the window's start must be added back later.
    const uint8_t* origin = image->GetRows()[window.y0] + window.x0;
    // Holds the last column and row, packed: a window of 100 x 80 pixels gives 99 in the low half
    // and 79 in the high half.
    f.SetImage(origin, 0, (window.x1 - window.x0) | ((window.y1 - window.y0) << 16), image->rowBytes,
               ctx.imageManager, level);
    // The window words hold the window in the level's image coordinates.
    f.windowStart = (window.x0 & 0xFFFF) | (window.y0 << 16);
    f.windowEnd = (window.x1 & 0xFFFF) | (window.y1 << 16);
    factor = level == 0 ? 0 : 1 << level;
    const int r = TransferFinderSettings(f, p, p.LearnPending == 1, factor, ReaderType);
    if (r != 0 || ReaderType != 2)
        return r;
    // Has to follow the transfer, whose symbol size it replaces.
    return SetupAmbrotexFinder(f, p);
}

// Returns 0 for a read, kErrNoReader when nothing was found and -13 when the grade is too low; in
// these cases the record is filled as well. Other results end the run early and can leave it
// partly filled.
int CReader2DSensor::InspectDM(CInspectionContext& ctx, CReader2DOutput::CDMOutput& record) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CReader2DSensor::InspectDM");
    CTimingScope timing(statistic);
    DataMatrixReaderParams p;
    {
        if (!LockShared(5000))
            return SENSOR_ERR_TIMEOUT;
        p = DataMatrix;
        Unlock();
    }
    record.GradeFlag = p.GradeFlag;
    CImageDraw* im = ctx.imageManager;
    CZORImage* image = im ? im->GetCurrentImage() : nullptr;
    if (!image || !ctx.pixelRegion)
        return SENSOR_ERR_MEMORY;
    CIntRect box = ctx.pixelRegion->GetBoundingBox();
    if (!image->ClipRect(box))
        return SENSOR_ERR_OUTSIDE;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    const bool learning = p.LearnPending == 1;
    int level = 0, minLevel = 0;
    ChooseLevels(p, box.Width(), box.Height(), ReaderType, level, minLevel);
    CScaleFilter pyramid;
    if (!pyramid.SetSource(image))
        return SENSOR_ERR_MEMORY;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // Getting fewer levels than asked for counts as a failure, because the loop below starts at
    // the coarsest one.
    if (level > 0 && (!pyramid.BuildPyramid(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1),
                                            &ctx.deadlines1, level, kPyramidBorder) ||
                      pyramid.GetLevelCount() < level))
        return ctx.deadlines1.IsExpired() ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_MEMORY);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    std::unique_ptr<CDataMatrixFind> finder(new (std::nothrow) CDataMatrixFind);
    if (!finder)
        return SENSOR_ERR_MEMORY;
    // In a learn the finder works against the second deadline, while the checks between the steps
    // here use the first in both cases.
    CAlarm* deadline =
        learning ? static_cast<CAlarm*>(&ctx.deadlines2) : static_cast<CAlarm*>(&ctx.deadlines1);
    int found = 0, factor = 0;
    // Kept because level is overwritten below, while the retry needs to know how many levels
    // exist.
    const int topLevel = level;
    CIntRect window;
    for (int l = level; l >= minLevel; --l) {
        if (const int r = finder->Init(); r != 0)
            return r;
        finder->deadline = deadline;
        if (const int r = SetupFinderLevel(*finder, pyramid, ctx, window, factor, l, p); r != 0)
            return r;
        finder->deadline = deadline;
        found = finder->FindMatrix(learning);
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        if (found == 1) {
            // Leaving the loop here also keeps the factor of this level, which LearnFromResult
            // needs for scaling.
            level = l;
            break;
        }
        if (found == CDataMatrixFind::kTimeout)
            break;
    }
    if (found != 1) {
        level = minLevel;
        factor = minLevel > 0 ? 1 << minLevel : 0;
    }
    if (found == CDataMatrixFind::kTimeout)
        return SENSOR_ERR_TIMEOUT;
    int status = 0;
    if (found == 1 && learning) {
        // Changes only the local copy, from which the record later takes its side limits.
        LearnFromResult(*finder, factor, p);
        p.LearnPending = 0;
        // If the hold cannot be had, nothing is stored and the learn stays pending for the next
        // run.
        if (!LockExclusive(5000))
            return SENSOR_ERR_TIMEOUT;
        // Only what a learn determines is written back; the rest may have changed meanwhile.
        const uint8_t keepPending = 0;
        DataMatrixReaderParams& s = DataMatrix;
        s.ModuleType = p.ModuleType;
        s.MirrorImage = p.MirrorImage;
        s.BinarizeMethod = p.BinarizeMethod;
        s.SymbolType = p.SymbolType;
        s.SymbolSize = p.SymbolSize;
        s.SamplingStep = p.SamplingStep;
        s.MinSideLength = p.MinSideLength;
        s.MaxSideLength = p.MaxSideLength;
        s.ModuleSize = p.ModuleSize;
        s.SideLengthA = p.SideLengthA;
        s.SideLengthB = p.SideLengthB;
        s.ExpectedAngle = p.ExpectedAngle;
        s.LearnedOptionA = p.LearnedOptionA;
        s.LearnedOptionB = p.LearnedOptionB;
        // Cleared only after a success and under the same hold as the values, so a failed learn is
        // repeated and no reader sees half of it.
        s.LearnPending = keepPending;
        Unlock();
        SetProductModified(1);
    }
    if (found != 1)
        status = kErrNoReader;
    const CDMFindResult& r = finder->GetResult(found == 1);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    record.Text = r.text;
    if (found == 1) {
        record.SymbolType = static_cast<int16_t>(r.eccType);
        record.SymbolSize = static_cast<int16_t>(r.sizeIndex);
        record.CorrectedBits = static_cast<int16_t>(r.figures[1]);
        record.Polarity = r.darkOnLight ? 1 : 2;
        record.Mirrored = r.mirrored ? 2 : 1;
        record.MinSideLength = p.MinSideLength;
        record.MaxSideLength = p.MaxSideLength;
        record.BinarizeMethodUsed = finder->binarizeMethod;
        record.SamplingStepUsed = static_cast<uint8_t>(r.samplingStep);
        record.NumErrors = static_cast<int16_t>(r.figures[0]);
    } else {
        // Values of -1, or 255 in the byte fields, mark what is unknown without a found symbol.
        record.SymbolType = record.SymbolSize = record.CorrectedBits = record.Polarity = -1;
        record.Mirrored = 255;
        record.MinSideLength = record.MaxSideLength = record.NumErrors = -1;
        record.BinarizeMethodUsed = record.SamplingStepUsed = 255;
        // One more look at the best failed attempt, at its own level, to draw what it sampled.
        if (p.FinderDrawFlags & 0x40) {
            // Clamped to the levels built for this run, since SetupFinderLevel needs an existing
            // image.
            const int keptLevel = std::clamp(static_cast<int>(r.level), 0, std::max(topLevel, 0));
            int retryFactor = 0;
            if (const int e = finder->Init(); e != 0)
                return e;
            finder->deadline = deadline;
            if (ctx.deadlines1.IsExpired())
                return SENSOR_ERR_TIMEOUT;
            if (const int e = SetupFinderLevel(*finder, pyramid, ctx, window, retryFactor, keptLevel, p);
                e != 0)
                return e;
            finder->deadline = deadline;
            // Works from corners saved during the search, so these have to outlast the Init above.
            // The outcome is not used: the status stays as it is.
            finder->RetryWithSavedCorners();
        }
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    record.BorderIntegrity = static_cast<int16_t>(r.score);
    const float shorter = std::min(r.sideLengths[0], r.sideLengths[1]),
                longer = std::max(r.sideLengths[0], r.sideLengths[1]);
    // In pixels of the level for now; for a found symbol full-size values replace them further
    // down.
    record.SideLengthMin = static_cast<int16_t>(shorter);
    record.SideLengthMax = static_cast<int16_t>(longer);
    record.SymbolSkew = static_cast<int16_t>(r.quad.GetSkewDegrees());
    if (ReaderType == 0) {
        record.PrintGrowth = r.printGrowth;
        record.AxialNonuniformity = r.axialNonuniformity;
        record.SymbolContrast = r.symbolContrast;
        record.UnusedErrorCorrection = r.unusedErrorCorrection;
        record.SymbolAngle = r.angle;
        record.GradeFlag = p.GradeFlag;
        record.DecodeGrade = found == 1 ? 4 : 0;
        record.ContrastGrade = GradeAtLeast(record.SymbolContrast, 70, 55, 40, 20);
        record.PrintGrowthGrade = GradeAtMost(std::fabs(record.PrintGrowth), 0.50, 0.70, 0.85, 1.00);
        record.AxialNonuniformityGrade = GradeAtMost(record.AxialNonuniformity, 0.06, 0.08, 0.10, 0.12);
        record.UnusedErrorCorrectionGrade =
            GradeAtLeast(record.UnusedErrorCorrection, 0.62, 0.50, 0.37, 0.25);
        record.OverallGrade = std::min({record.DecodeGrade, record.ContrastGrade, record.PrintGrowthGrade,
                                        record.AxialNonuniformityGrade, record.UnusedErrorCorrectionGrade});
        // A negative minimum switches the check off, and 0 rejects nothing. A run that found no
        // symbol has overall grade 0, so any higher minimum turns its status into -13 too.
        if (p.MinOverallGrade >= 0 && record.OverallGrade < p.MinOverallGrade) {
            record.Text = "";
            record.DecodeGrade = 0;
            status = -13;
        }
    }
    if (found == 1) {
        const int scale = 1 << level;
        // Scales the whole pixels up and adds half a step: a side of 50 at level 2 becomes 200 + 2
        // = 202, and at level 0 it stays 50.
        record.SideLengthMin = static_cast<int16_t>((static_cast<int>(shorter) << level) + scale / 2);
        record.SideLengthMax = static_cast<int16_t>((static_cast<int>(longer) << level) + scale / 2);
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    CDMQuad q;
    int32_t cornersLevel = 0, start = 0, end = 0;
    // Also done for a failed run if corners are available. They carry their own level and window
    // start, which are used here instead of those of the loop.
    if (r.GetCorners(q, cornersLevel, start, end)) {
        record.CornersValid = 1;
        const int L = cornersLevel, s = 1 << L;
        // The cast to 16 bits restores the sign that the packing masked off.
        const float ox = static_cast<float>(static_cast<int16_t>(start & 0xFFFF));
        const float oy = static_cast<float>(static_cast<int16_t>((start >> 16) & 0xFFFF));
        for (int k = 0; k < 4; ++k) {
            // Adds the window's start, scales up and moves to the middle of the pixel block. At
            // level 2, corner 30 with start 2 gives 32 * 4 + 2 + 0.5 = 130.5.
            float x = (q.corners[k].x + ox) * s + s / 2 + 0.5f;
            float y = (q.corners[k].y + oy) * s + s / 2 + 0.5f;
            if (L > 0) {
                // Takes off the border that BuildPyramid was given, 5 pixels of the level: at
                // level 2 that is 20, so 130.5 becomes 110.5. Full size has no border.
                x -= static_cast<float>(kPyramidBorder * s);
                y -= static_cast<float>(kPyramidBorder * s);
            }
            record.Corners[k] = {x, y};
        }
        CReader2DOutput* out = record.Owner;
        if (out) {
            // Same convention as in InspectAX: origin at corner 3, first axis towards corner 2.
            const CShapePoint origin(record.Corners[3].x, record.Corners[3].y);
            const CShapePoint along(record.Corners[2].x - record.Corners[3].x,
                                    record.Corners[2].y - record.Corners[3].y);
            out->m_frame = CShapeOffset(origin, along.Normalized());
            out->m_frameValid = 1;
        }
    }
    return status;
}
