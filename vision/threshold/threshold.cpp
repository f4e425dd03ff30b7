/*
 * Turns grey pixels into two-valued output as bits, integers, bytes or runs. Init takes the
 * parameters, a level is then set from them, from a histogram by Compute or from another result,
 * and BuildLut spreads it over a table of 256 entries. The CGlobalThreshold methods look whether
 * that table is a single step; if so, fast row kernels compare with the level, otherwise each
 * pixel is looked up. Where Measures() asks for it, the grey range is gathered along the way and
 * handed to Measured at the end. The gradient and text-reading classes bypass the table in the
 * methods defined for them here.
 */
#include "vision/threshold/threshold.h"

#include "foundation/alarm/alarm.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/result_desc.h"
#include "imaging/image/zor_image.h"
#include "imaging/pixel/bit_image.h"
#include "inspection/sensor/sensor.h"
#include "inspection/threshold/thr_params.h"
#include "vision/blob/rle_image.h"
#include "vision/color/channel_statistics.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/vectorised_row.h"
#include "vision/threshold/bit_rows.h"
#include "vision/threshold/threshold_mgr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The longest span handed to a row kernel at once.
constexpr int kMaxSpan = 1 << 24;

// Fills entries [from, to) of a table, the bounds taken within 0..256.
void FillRange(uint8_t* table, int from, int to, uint8_t value) {
    // Clamping lets callers pass levels outside the table: a level of 300 fills all 256 entries
    // from 0, and a range with from >= to writes nothing.
    from = from < 0 ? 0 : from > 256 ? 256 : from;
    to = to < 0 ? 0 : to > 256 ? 256 : to;
    for (int i = from; i < to; ++i)
        table[i] = value;
}

// The level of a table that is below up to it and above from it on (a comparison then does the
// lookup's work), or -1.
int StepOf(const uint8_t* table, uint8_t below, uint8_t above) {
    // Entries 0 to 99 below and the rest above give 100. All above gives 0, all below gives 256,
    // and a window that falls back to below at its upper end gives -1.
    int level = 0;
    while (level < 256 && table[level] == below)
        ++level;
    for (int i = level; i < 256; ++i)
        if (table[i] != above)
            return -1;
    return level;
}

// Levels of 0 or less make the whole table above, and levels of 256 or more make it all below.
void SingleLevelTable(uint8_t* table, int level, uint8_t below, uint8_t above) {
    FillRange(table, 0, level, below);
    FillRange(table, level, 256, above);
}

// The step below and the range seen in one pass.
VECTORISED_ROW void StepRowFolding(const uint8_t* __restrict s, uint8_t* __restrict d, int n, uint8_t level,
                                   uint8_t below, uint8_t above, GreyRange& range) {
    // Returns before any is set, so an empty row does not count as seen.
    if (n <= 0)
        return;
    uint8_t lo = range.lowest, hi = range.highest;
    for (int x = 0; x < n; ++x) {
        lo = s[x] < lo ? s[x] : lo;
        hi = s[x] > hi ? s[x] : hi;
        d[x] = s[x] >= level ? above : below;
    }
    range.lowest = lo;
    range.highest = hi;
    range.any = true;
}

// d[x] = below under the level, above from it on; 0 < level < 256.
VECTORISED_ROW void StepRow(const uint8_t* __restrict s, uint8_t* __restrict d, int n, uint8_t level,
                            uint8_t below, uint8_t above) {
    for (int x = 0; x < n; ++x)
        d[x] = s[x] >= level ? above : below;
}

// Takes 32-bit results, so below and above may lie outside the range of a byte.
VECTORISED_ROW void StepRowToInts(const uint8_t* __restrict s, int32_t* __restrict d, int n, uint8_t level,
                                  int32_t below, int32_t above) {
    for (int x = 0; x < n; ++x)
        d[x] = s[x] >= level ? above : below;
}

} // namespace

// Without a deadline the work is never cancelled.
bool CGenericThreshold::IsCancelled() const {
    return m_deadline && m_deadline->IsExpired();
}

int CGenericThreshold::Init(const CThrParams*, CSensor*, int, CAlarm* deadline) {
    m_deadline = deadline;
    return 0;
}

// The row table is passed on unchecked; testing it is left to BinarizeRectToBits.
int CGenericThreshold::BinarizeImageRectToBits(CImageDraw& context, CBitImage& bits, const CIntRect& rect) {
    return BinarizeRectToBits(context.GetRowTable(), bits, rect);
}

int CGenericThreshold::BinarizeRegionToImage(CImageDraw& context, CZORImage& target, CPackedPoint origin,
                                             const CRunRegion& region, uint8_t below, uint8_t above) {
    uint8_t** rows = target.GetRows();
    if (!rows)
        return THR_ERR_NO_OBJECT;
    return BinarizeRegion(context, rows, origin, region, below, above);
}

// ---- single level by table ----

int CGlobalThreshold::BuildLut(uint8_t* table, uint8_t below, uint8_t above) {
    // Polled before any pixel work, so an expired deadline leaves the caller's output alone.
    if (IsCancelled())
        return THR_ERR_CANCELLED;
    const int level = GetLevel();
    if (level == -1)
        return THR_ERR_NO_LEVEL;
    // Negative values other than -1 are error codes from GetLevel, such as the one CReferenceThr
    // returns, and go back to the caller unchanged.
    if (level < 0)
        return level;
    SingleLevelTable(table, level, below, above);
    return 0;
}

// Writes each row of the bounding box as runs that store only their last column, counted from the
// left edge of the box, and their value. Pixels of the box outside the region count as below.
int CGlobalThreshold::BinarizeRegionToRLE(CImageDraw& context, CRLEImage& image, const CRunRegion& region,
                                          uint8_t below, uint8_t above) {
    uint8_t table[256];
    if (const int r = BuildLut(table, below, above); r != 0)
        return r;
    uint8_t* const* rows = context.GetRowTable();
    if (!rows || region.IsEmpty() || !region.byRows)
        return THR_ERR_NO_OBJECT;
    const int x0 = region.bounds.x0;
    // Run ends are stored in 16 bits, which limits the width to 0xFFFF.
    const int width = region.bounds.x1 - x0 + 1, height = region.RowCount();
    if (width <= 0 || width > 0xFFFF || !image.Allocate(width, height) || image.width != width ||
        image.rows != height)
        return THR_ERR_OUTPUT_SIZE;
    image.used = 0;
    bool full = false;
    // A full run buffer only raises a flag, which stops both loops; the image is then freed as a
    // whole instead of being left with missing rows.
    const auto emit = [&](int end, int value) {
        if (image.used >= image.capacity) {
            full = true;
            return;
        }
        image.runs[image.used++] = CRLERun{static_cast<uint16_t>(end), static_cast<int16_t>(value)};
    };
    for (int i = 0; i < height && !full; ++i) {
        // Runs of all rows lie one after the other, so each row needs only a pointer to its first.
        image.rowTable[i] = image.runs.get() + image.used;
        const CRunRow& row = region.rows[i];
        const uint8_t* src = rows[region.bounds.y0 + i];
        // -1 marks that no run is open, a value no table entry can have. k only moves forward,
        // which relies on the region runs of a row being sorted from left to right.
        int current = -1, k = 0;
        for (int c = 0; c < width && !full; ++c) {
            const int x = x0 + c;
            while (k < row.count && row.runs[k].x1 < x)
                ++k;
            const bool inside = k < row.count && row.runs[k].x0 <= x;
            const int value = inside ? table[src[x]] : below;
            // The open run ended one column earlier. With width 6, below 0, above 1 and bright
            // region pixels in columns 1 to 3, the row becomes (0, 0), (3, 1), (5, 0).
            if (current != -1 && value != current)
                emit(c - 1, current);
            current = value;
            // An above run ends with its region run, even where the next one follows at once.
            if (inside && value == above && value != below && x == row.runs[k].x1 && c + 1 < width) {
                // Region runs 0 to 4 and 5 to 9, both above, thus stay two runs with ends 4 and 9
                // instead of merging into one.
                emit(c, current);
                current = -1;
            }
        }
        if (current != -1)
            emit(width - 1, current);
    }
    if (full) {
        image.Free();
        return THR_ERR_OUTPUT_SIZE;
    }
    // Polled once at the end: on cancellation the runs are complete but the result is still
    // reported as cancelled.
    return IsCancelled() ? THR_ERR_CANCELLED : 0;
}

int CGlobalThreshold::BinarizeRectToBits(const uint8_t* const* rows, CBitImage& bits, const CIntRect& rect) {
    uint8_t table[256];
    // The entries are 0 and 1, so a lookup directly tells whether a bit is set.
    if (const int r = BuildLut(table, 0, 1); r != 0)
        return r;
    const int w = rect.Width(), h = rect.Height();
    if (w <= 0 || h <= 0 || !bits.Allocate(static_cast<uint32_t>(w), static_cast<uint32_t>(h)))
        return THR_ERR_OUTPUT_SIZE;
    if (!rows)
        return THR_ERR_NO_OBJECT;
    GreyRange seen;
    const bool measure = Measures();
    // BuildLut can also yield a window, as CFixedThreshold does, so the table has to be tested
    // before a plain comparison may replace it.
    const int step = StepOf(table, 0, 1);
    const size_t used = (static_cast<size_t>(w) + 7) / 8;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = rows[rect.y0 + y] + rect.x0;
        uint8_t* dst = bits.bits.get() + static_cast<size_t>(y) * bits.stride;
        // Steps 0 and 256 are kept out because the kernel takes its level as a byte, where 256
        // would turn into 0.
        if (step > 0 && step < 256) {
            // Every byte the row uses is written; only the spare ones are cleared.
            if (bits.stride > used)
                std::memset(dst + used, 0, bits.stride - used);
            BinariseRowToBits(src, dst, w, static_cast<uint8_t>(step), measure ? &seen : nullptr);
            continue;
        }
        // Cleared first because the loops below only set bits; a step of 256 needs nothing more,
        // as no pixel reaches it.
        std::memset(dst, 0, bits.stride);
        if (measure)
            FoldGreyRange(src, w, seen);
        // Each pixel is above, but only the first w bits are set: a width of 10 gives 0xFF, 0xC0,
        // and the bits after them stay clear.
        if (step == 0)
            for (int x = 0; x < w; ++x)
                dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        else if (step < 0)
            for (int x = 0; x < w; ++x)
                if (table[src[x]])
                    dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    // Reported even when the call then ends as cancelled, since all rows have been read by now.
    if (measure)
        Measured(seen.any, seen.lowest, seen.highest);
    return IsCancelled() ? THR_ERR_CANCELLED : 0;
}

// Looks up each sample straight from the table while following the steps. No range is gathered on
// a path, so earlier measurements stay as they are.
int CGlobalThreshold::BinarizePath(CImageDraw&, const int32_t* steps, int count, const uint8_t* start,
                                   CZorArray<uint8_t>& out, uint8_t below, uint8_t above) {
    uint8_t table[256];
    if (const int r = BuildLut(table, below, above); r != 0)
        return r;
    if (count < 0 || !out.SetSize(count, false))
        return THR_ERR_OUTPUT_SIZE;
    if (count == 0)
        return 0;
    if (!start || !steps)
        return THR_ERR_NO_OUTPUT;
    const uint8_t* p = start;
    for (int i = 0; i < count; ++i) {
        out[i] = table[*p];
        // The step after the last sample is not read, so count - 1 steps are enough.
        if (i + 1 < count)
            p += steps[i];
    }
    return 0;
}

int CGlobalThreshold::BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep,
                                         const CIntRect& rect, int below, int above) {
    if (!out || !rows)
        return THR_ERR_NO_OUTPUT;
    uint8_t table[256];
    // The table holds 0 and 1 rather than below and above, which are ints and might not fit its
    // bytes; the real values are chosen pixel by pixel.
    if (const int r = BuildLut(table, 0, 1); r != 0)
        return r;
    GreyRange seen;
    const bool measure = Measures();
    const int step = StepOf(table, 0, 1);
    const int w = rect.Width();
    for (int y = rect.y0; y <= rect.y1; ++y) {
        // A cancelled call leaves the earlier rows written and skips Measured, so no partial range
        // is reported.
        if (IsCancelled())
            return THR_ERR_CANCELLED;
        const uint8_t* src = rows[y] + rect.x0;
        // rowStep counts integers, not bytes, and may differ from the width.
        int32_t* dst = out + static_cast<ptrdiff_t>(y - rect.y0) * rowStep;
        if (measure)
            FoldGreyRange(src, w, seen);
        if (step > 0 && step < 256)
            StepRowToInts(src, dst, w, static_cast<uint8_t>(step), below, above);
        else
            for (int x = 0; x < w; ++x)
                dst[x] = table[src[x]] ? above : below;
    }
    if (measure)
        Measured(seen.any, seen.lowest, seen.highest);
    return 0;
}

int CGlobalThreshold::BinarizeRegion(CImageDraw& context, uint8_t* const* target, CPackedPoint origin,
                                     const CRunRegion& region, uint8_t below, uint8_t above) {
    if (!target)
        return THR_ERR_NO_OBJECT;
    uint8_t table[256];
    if (const int r = BuildLut(table, below, above); r != 0)
        return r;
    uint8_t* const* rows = context.GetRowTable();
    if (!rows)
        return THR_ERR_NO_OBJECT;
    GreyRange seen;
    const bool measure = Measures();
    const int step = StepOf(table, below, above);
    // Shifts source coordinates so that the corner of the bounding box falls on origin in the
    // target.
    const int dx = origin.x - region.bounds.x0, dy = origin.y - region.bounds.y0;
    // Runs whose source and target bytes follow on from the previous run's (whole rows of images
    // without padding) are handed to the row kernel as one span, so the per-call cost and the
    // folding of the range are paid once per span rather than once per row.
    const uint8_t* spanSrc = nullptr;
    uint8_t* spanDst = nullptr;
    int spanLength = 0;
    // Writes the pending span, if there is one, and leaves none behind, so calling it twice does
    // no harm.
    const auto flush = [&] {
        const int n = spanLength;
        spanLength = 0;
        if (n <= 0)
            return;
        // Measuring and writing share one pass here; in the other cases the range is folded
        // separately first.
        if (measure && step > 0 && step < 256) {
            StepRowFolding(spanSrc, spanDst, n, static_cast<uint8_t>(step), below, above, seen);
            return;
        }
        if (measure)
            FoldGreyRange(spanSrc, n, seen);
        // A step of 0 or 256 means that all pixels get the same value, so the span is filled
        // without reading the source. Only a table that is no single step needs the lookup.
        if (step > 0 && step < 256)
            StepRow(spanSrc, spanDst, n, static_cast<uint8_t>(step), below, above);
        else if (step >= 0)
            std::memset(spanDst, step == 0 ? above : below, static_cast<size_t>(n));
        else
            for (int x = 0; x < n; ++x)
                spanDst[x] = table[spanSrc[x]];
    };
    for (int i = 0; i < region.RowCount(); ++i) {
        if (IsCancelled()) {
            // Pixels already gathered are still written, so the target holds all rows visited
            // before the stop.
            flush();
            return THR_ERR_CANCELLED;
        }
        const int y = region.bounds.y0 + i;
        const CRunRow& row = region.rows[i];
        const uint8_t* src = rows[y];
        // Already shifted by dx, so source and target can both be indexed with the source column.
        uint8_t* dst = target[y + dy] + dx;
        for (int r = 0; r < row.count; ++r) {
            const int x0 = row.runs[r].x0, x1 = row.runs[r].x1;
            const int n = x1 - x0 + 1;
            if (n <= 0)
                continue;
            // Both pointers must continue exactly. In images 640 bytes wide without padding, a run
            // from 0 to 639 is followed by the next row at spanSrc + 640 and joins it. The limit
            // is written as a subtraction so that the sum cannot overflow.
            if (spanLength > 0 && src + x0 == spanSrc + spanLength && dst + x0 == spanDst + spanLength &&
                spanLength <= kMaxSpan - n) {
                spanLength += n;
                continue;
            }
            flush();
            spanSrc = src + x0;
            spanDst = dst + x0;
            spanLength = n;
        }
    }
    // The last span is still pending here and has to be written before seen is reported, as
    // flushing also folds its range.
    flush();
    if (measure)
        Measured(seen.any, seen.lowest, seen.highest);
    return 0;
}

// ---- fixed level or window ----

int CFixedThreshold::Init(const CThrParams* params, CSensor*, int, CAlarm* deadline) {
    m_deadline = deadline;
    const auto* p = dynamic_cast<const CFixedThrPrm*>(params);
    if (!p)
        return THR_ERR_INVALID;
    // Scaled to 0..255 and cut off, not rounded: 5000 gives 127.
    m_low = p->level * 255 / 10000;
    m_high = p->high * 255 / 10000;
    return 0;
}

// Builds a window in place of a single level: entries from low up to, but not including, high are
// above. Low 100 and high 200 mark 100 to 199, a table StepOf answers with -1, so the pixel loops
// use lookups.
int CFixedThreshold::BuildLut(uint8_t* table, uint8_t below, uint8_t above) {
    if (IsCancelled())
        return THR_ERR_CANCELLED;
    if (m_low == -1)
        return THR_ERR_NO_LEVEL;
    const int low = m_low > 256 ? 256 : m_low;
    // A high of 0 means no upper end, which leaves a plain single level.
    const int high = m_high == 0 ? 256 : m_high > 256 ? 256 : m_high;
    // An empty window makes everything below; without this return the fills would still mark
    // nothing above, but would overlap.
    if (high <= low) {
        FillRange(table, 0, 256, below);
        return 0;
    }
    FillRange(table, 0, low, below);
    FillRange(table, low, high, above);
    FillRange(table, high, 256, below);
    return 0;
}

// Called by the pixel methods after their last row; the values stay here until GetStatistics asks
// for them.
void CFixedThreshold::Measured(bool any, uint8_t lowest, uint8_t highest) {
    // Nothing seen reads as the top of the scale with no contrast.
    const int first = any ? lowest : 255;
    const int last = any ? highest : 255;
    m_first = first;
    m_last = last;
    m_contrast = last - first;
}

uint32_t CFixedThreshold::GetStatistics(CChannelStatistics& record, uint32_t flags) {
    // A negative m_first is taken as nothing measured. The return value names the fields that were
    // filled, so 0 tells the caller to leave the record alone.
    if (m_first < 0 || !(flags & THR_STAT_RANGE))
        return 0;
    record.minimum = static_cast<uint8_t>(m_first);
    record.maximum = static_cast<uint8_t>(m_last);
    record.range = static_cast<uint8_t>(m_contrast);
    return THR_STAT_RANGE;
}

// ---- percent of contrast ----

int CPercentContrastThr::Init(const CThrParams* params, CSensor*, int, CAlarm* deadline) {
    m_deadline = deadline;
    const auto* p = dynamic_cast<const CPercentContrastPrm*>(params);
    if (!p)
        return THR_ERR_INVALID;
    // Drops the earlier level, as Compute does nothing while one is set.
    m_level = -1;
    m_percent = p->percent;
    return 0;
}

int CPercentContrastThr::Compute() {
    if (m_level != -1)
        return 0;
    // Without a manager or histogram the range stays 0 to 0 and the level becomes 0, which puts
    // each pixel above.
    int first = 0, last = 0, contrast = 0;
    if (CHistogram* h = m_manager ? m_manager->GetHistogram() : nullptr)
        h->GetRange(first, last, contrast);
    // Taken again from the two ends, so the contrast GetRange delivers is not used.
    contrast = last - first;
    // A range from 40 to 200 at 5000 gives 160 * 5000 / 10000 + 40 = 120.
    m_level = contrast * m_percent / 10000 + first;
    m_minimum = static_cast<uint8_t>(first);
    m_maximum = static_cast<uint8_t>(last);
    m_contrast = static_cast<uint8_t>(contrast);
    return 0;
}

// ---- automatic bimodal ----

int CAutobimodalThr::Init(const CThrParams* params, CSensor*, int, CAlarm* deadline) {
    m_deadline = deadline;
    const auto* p = dynamic_cast<const CAutobimodalPrm*>(params);
    if (!p)
        return THR_ERR_INVALID;
    // When set, bin 255 is left out of the statistics, so saturated pixels do not pull the level
    // up.
    m_excludeTopBin = p->excludeTopBin != 0;
    return 0;
}

// Tries each split of the histogram into a lower and an upper class and keeps the one whose
// classes scatter least around their own means. Returns the first grey value of the upper class,
// or THR_ERR_CANCELLED.
int CAutobimodalThr::BimodalLevel(const int32_t* h, bool excludeTopBin, CAlarm* deadline) {
    const int n = excludeTopBin ? 255 : 256;
    int64_t count[256], sum[256], squares[256];
    int64_t c = 0, s = 0, q = 0;
    // Running totals of count, sum and sum of squares let each split be judged without going over
    // the bins again.
    for (int k = 0; k < n; ++k) {
        c += h[k];
        s += static_cast<int64_t>(k) * h[k];
        q += static_cast<int64_t>(k) * k * h[k];
        count[k] = c;
        sum[k] = s;
        squares[k] = q;
    }
    const int64_t nAll = count[n - 1], sAll = sum[n - 1], qAll = squares[n - 1];
    int best = -1;
    int64_t bestW = 0;
    for (int j = 0; j < n; ++j) {
        if (deadline && deadline->IsExpired())
            return THR_ERR_CANCELLED;
        // A split with an empty class says nothing and would divide by zero below.
        if (count[j] == 0 || count[j] == nAll)
            continue;
        const int64_t upper = sAll - sum[j];
        // The squared deviations of both classes together: all squares less sum² / count of each
        // class. Two pixels at 10 and two at 20 split at 10 give 1000 - 200 - 800 = 0.
        const int64_t w = qAll - sum[j] * sum[j] / count[j] - upper * upper / (nAll - count[j]);
        // Only a smaller value replaces the best, so the lowest of equal splits wins: in that
        // example the splits 10 to 19 all give 0 and the level becomes 11.
        if (best < 0 || w < bestW) {
            best = j;
            bestW = w;
        }
    }
    // Bin best still belongs to the lower class, hence the + 1. With fewer than two filled bins no
    // split exists, and level 0 puts everything above.
    return best < 0 ? 0 : best + 1;
}

int CAutobimodalThr::Compute() {
    CHistogram* h = m_manager ? m_manager->GetHistogram() : nullptr;
    // BimodalLevel reads up to 256 entries without a length, so a shorter histogram has to be
    // refused here.
    if (!h || !h->GetBins() || h->GetBinCount() < 256)
        return THR_ERR_OUTPUT_SIZE;
    const int level = BimodalLevel(h->GetBins(), m_excludeTopBin, m_deadline);
    // A cancelled search leaves m_level at its earlier value.
    if (level < 0)
        return level;
    m_level = level;
    return 0;
}

// Uses the level as it stands and computes nothing, so Compute has to run first; until then -1
// yields THR_ERR_NO_LEVEL.
int CHistogramLevelThr::BuildLut(uint8_t* table, uint8_t below, uint8_t above) {
    if (m_level == -1)
        return THR_ERR_NO_LEVEL;
    SingleLevelTable(table, m_level, below, above);
    return 0;
}

// ---- reference ----

int CReferenceThr::Init(const CThrParams* params, CSensor* owner, int selector, CAlarm*) {
    const auto* p = dynamic_cast<const CReferencePrm*>(params);
    if (!p)
        return THR_ERR_INVALID;
    // 0xFFFF stands for no reference, which GetLevel then reports as an error.
    m_referenceId = p->id == 0xFFFF ? -1 : p->id;
    m_owner = owner;
    m_selector = selector;
    return 0;
}

// Asks the owner again on each call, so the level follows the current result of the reference. It
// is used as a grey value without the scaling that CFixedThreshold::Init applies.
int CReferenceThr::GetLevel() {
    if (m_referenceId < 0 || !m_owner)
        return THR_ERR_NO_REFERENCE;
    CResultValue value;
    if (m_owner->GetRefResultPacked(m_referenceId, 21, value, -1, m_selector) != 0)
        return THR_ERR_NO_REFERENCE;
    m_level = value.number.i32;
    return m_level;
}

// ---- gradient edges ----

int CGradientEdgeThr::Init(const CThrParams* params, CSensor*, int, CAlarm* deadline) {
    m_deadline = deadline;
    const auto* p = dynamic_cast<const CGradientEdgePrm*>(params);
    if (!p)
        return THR_ERR_INVALID;
    m_strength = static_cast<int16_t>(p->strength * 255 / 10000);
    m_polarity = p->polarity;
    return 0;
}

// Nothing is measured for edges; the full grey scale is reported as a fixed range.
uint32_t CGradientEdgeThr::GetStatistics(CChannelStatistics& record, uint32_t flags) {
    if (!(flags & THR_STAT_RANGE))
        return 0;
    record.minimum = 0;
    record.maximum = 255;
    record.range = 255;
    return THR_STAT_RANGE;
}

// Works on the whole rectangle of the target and returns the code of the edge detection; the
// origin, the region and the below value play no part.
int CGradientEdgeThr::BinarizeRegionToImage(CImageDraw& context, CZORImage& target, CPackedPoint,
                                            const CRunRegion&, uint8_t, uint8_t above) {
    // The edge-detection record: the polarity (mode) serves as the gradient distance, the
    // strength as the threshold, and a non-zero above value puts white edges on black.
    const bool onBlack = above != 0;
    return RunEdgeDetection(context.GetImage(), &target, CPackedPoint(target.x0, target.y0),
                            CPackedPoint(target.x1, target.y1), m_polarity, m_strength, onBlack, onBlack,
                            m_deadline);
}

// ---- text reading ----

int COCRThreshold::Init(const CThrParams* params, CSensor*, int, CAlarm* deadline) {
    m_deadline = deadline;
    const auto* p = dynamic_cast<const COCRThrPrm*>(params);
    if (!p)
        return THR_ERR_INVALID;
    // Rounded to the nearest grey value, where CFixedThreshold::Init cuts off: 5000 gives 128 here
    // and 127 there.
    m_level = (p->level * 255 + 5000) / 10000;
    return 0;
}

// Copies the grey values unchanged into the integers. Neither m_level nor the two output values
// are applied, so the receiver gets 0 to 255 and not two values.
int COCRThreshold::BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep,
                                      const CIntRect& rect, int, int) {
    if (!out || !rows)
        return THR_ERR_NO_OUTPUT;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        int32_t* dst = out + static_cast<ptrdiff_t>(y - rect.y0) * rowStep;
        for (int x = rect.x0; x <= rect.x1; ++x)
            dst[x - rect.x0] = rows[y][x];
    }
    return 0;
}
