// Adaptive thresholds: local levels from square blocks of a rectangle (smoothed over their
// neighbours, gaps filled from them), or from segments of a path.
#include "foundation/alarm/alarm.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/pixel/bit_image.h"
#include "inspection/threshold/thr_params.h"
#include "vision/threshold/threshold.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One smoothing pass along a line of n blocks at stride step: the first takes itself and its
// right neighbour, inner ones their two neighbours, the last the new value of the one before.
template <class Pick> void SmoothLine(int* v, int n, int step, Pick pick) {
    // A line of one block stays as it is; the steps below read a second one.
    if (n <= 1)
        return;
    // Values are overwritten in place, so the old value of the previous block is carried in
    // before. With a minimum as pick, 10, 50, 30, 20 becomes 10, 10, 20, 20: the third block still
    // sees the old 50, not the new 10.
    int before = v[0];
    v[0] = pick(v[0], v[step]);
    for (int i = 1; i < n - 1; ++i) {
        const int own = v[i * step];
        v[i * step] = pick(pick(before, own), v[(i + 1) * step]);
        before = own;
    }
    v[(n - 1) * step] = v[(n - 2) * step];
}

} // namespace

// The deadline is taken first, so it is stored even when parameters of another type end in
// THR_ERR_INVALID and leave the other fields as they were.
int CAdaptiveThreshold::Init(const CThrParams* params, CSensor*, int, CAlarm* deadline) {
    m_deadline = deadline;
    const auto* p = dynamic_cast<const CAdaptivePrm*>(params);
    if (!p)
        return THR_ERR_INVALID;
    // Scaled from ten-thousandths of the grey range and truncated: 2000 gives 51 grey values,
    // while 39 gives 0, which ComputeBlockLevels takes as the automatic setting.
    m_minContrast = p->minContrast * 255 / 10000;
    m_percent = p->percent;
    m_blockSize = p->blockSize;
    m_fillGaps = p->fillGaps;
    return 0;
}

// Fills levels row by row with bx * by entries, -1 where a block has too little contrast, and
// returns how many blocks earned a level of their own. BinarizeBlocks tells that count from an
// error by its sign.
int CAdaptiveThreshold::ComputeBlockLevels(const uint8_t* const* rows, const CIntRect& rect, bool fillGaps,
                                           CZorArray<int>& levels, int& bx, int& by) {
    if (m_minContrast == -1 || m_percent == -1 || m_blockSize == 0)
        return THR_ERR_NO_OBJECT;
    // Raised in the member and not in a local, because BinarizeBlocks reads m_blockSize after this
    // call and must divide by the size the levels were built with.
    if (m_blockSize < 4)
        m_blockSize = 4;
    const int b = m_blockSize, w = rect.Width(), h = rect.Height();
    if (w <= 0 || h <= 0 || !rows)
        return THR_ERR_OUTPUT_SIZE;
    // Rounded up so that a partial block covers the remainder: a width of 10 with blocks of 4
    // gives 3 blocks, the last 2 pixels wide.
    bx = (w + b - 1) / b;
    by = (h + b - 1) / b;
    const int n = bx * by;
    std::vector<int> minima, maxima;
    if (!levels.SetSize(n, false))
        return THR_ERR_OUTPUT_SIZE;
    minima.resize(n);
    maxima.resize(n);
    for (int j = 0; j < by; ++j)
        for (int i = 0; i < bx; ++i) {
            if (IsCancelled())
                return THR_ERR_OUTPUT_SIZE;
            int lo = 255, hi = 0;
            // The corners are inclusive, and the last block of a row or column is cut at the edge
            // of the rectangle.
            const int x0 = rect.x0 + i * b, x1 = std::min<int>(x0 + b - 1, rect.x1);
            const int y0 = rect.y0 + j * b, y1 = std::min<int>(y0 + b - 1, rect.y1);
            for (int y = y0; y <= y1; ++y) {
                const uint8_t* p = rows[y];
                for (int x = x0; x <= x1; ++x) {
                    lo = std::min<int>(lo, p[x]);
                    hi = std::max<int>(hi, p[x]);
                }
            }
            minima[j * bx + i] = lo;
            maxima[j * bx + i] = hi;
        }
    auto lower = [](int a, int c) { return std::min(a, c); };
    auto upper = [](int a, int c) { return std::max(a, c); };
    // Rows go first and columns then work on their results, so an inner block ends with the
    // extremes of its 3 by 3 neighbourhood. Minima only take minima and maxima only maxima, which
    // widens the range near an edge.
    for (int j = 0; j < by; ++j) {
        SmoothLine(&minima[j * bx], bx, 1, lower);
        SmoothLine(&maxima[j * bx], bx, 1, upper);
    }
    if (IsCancelled())
        return THR_ERR_OUTPUT_SIZE;
    for (int i = 0; i < bx; ++i) {
        SmoothLine(&minima[i], by, bx, lower);
        SmoothLine(&maxima[i], by, bx, upper);
    }
    int contrast = m_minContrast;
    // Zero asks for an automatic limit, two thirds of the widest smoothed range: 100 gives 66. On
    // a flat rectangle the limit is 0 too, so each block qualifies with its own grey value as
    // level.
    if (contrast == 0) {
        int widest = 0;
        for (int k = 0; k < n; ++k)
            widest = std::max(widest, maxima[k] - minima[k]);
        contrast = 2 * widest / 3;
    }
    int withLevel = 0;
    for (int k = 0; k < n; ++k) {
        const int range = maxima[k] - minima[k];
        if (range < contrast)
            levels[k] = -1;
        else {
            // The 5000 rounds to the nearest value: a minimum of 40, a range of 101 and 5000
            // percent units give 40 + 51 = 91.
            levels[k] = minima[k] + (m_percent * range + 5000) / 10000;
            ++withLevel;
        }
    }
    // With no level at all there is nothing to spread, and the loop below would never end.
    if (!fillGaps || withLevel == 0 || withLevel == n)
        return withLevel;
    // Each pass gives an empty block the mean of its known side neighbours. Levels are written in
    // place, so later blocks of the same pass use them: 100, -1, -1, 40 in a single row becomes
    // 100, 100, 70, 40. One known block is enough to reach the whole grid in the end.
    for (;;) {
        int empty = 0;
        for (int j = 0; j < by; ++j) {
            // Stopping here still returns the count, with some entries left at -1; BinarizeBlocks
            // polls again before its first row.
            if (IsCancelled())
                return withLevel;
            for (int i = 0; i < bx; ++i) {
                int& v = levels[j * bx + i];
                if (v != -1)
                    continue;
                int sum = 0, count = 0;
                const int neighbours[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
                for (auto [ni, nj] : neighbours)
                    if (ni >= 0 && ni < bx && nj >= 0 && nj < by && levels[nj * bx + ni] != -1) {
                        sum += levels[nj * bx + ni];
                        ++count;
                    }
                if (count)
                    v = sum / count;
                else
                    ++empty;
            }
        }
        if (empty == 0)
            break;
    }
    return withLevel;
}

// Hands put each pixel with its position, grey value and block level, which can be -1 when gaps
// stay open. Apart from THR_ERR_NO_OBJECT, errors of the level stage come back as
// THR_ERR_OUTPUT_SIZE, a cancellation there included.
template <class Put>
int CAdaptiveThreshold::BinarizeBlocks(const uint8_t* const* rows, const CIntRect& rect, bool fillGaps, Put&& put) {
    CZorArray<int> levels;
    int bx = 0, by = 0;
    const int r = ComputeBlockLevels(rows, rect, fillGaps, levels, bx, by);
    if (r == THR_ERR_NO_OBJECT)
        return r;
    if (r < 0)
        return THR_ERR_OUTPUT_SIZE;
    if (r == 0)
        return THR_ERR_NO_BLOCK_CONTRAST;
    const int b = m_blockSize;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        if (IsCancelled())
            return THR_ERR_CANCELLED;
        // Blocks are counted from the corner of the rectangle: with y0 = 10 and blocks of 4, row
        // 17 belongs to block row 1.
        const int* row = &levels[(y - rect.y0) / b * bx];
        const uint8_t* p = rows[y];
        for (int x = rect.x0; x <= rect.x1; ++x)
            put(x, y, p[x], row[(x - rect.x0) / b]);
    }
    return 0;
}

int CAdaptiveThreshold::BinarizeRectToBits(const uint8_t* const* rows, CBitImage& bits, const CIntRect& rect) {
    // Tested before the allocation, so unset parameters leave bits untouched.
    if (m_minContrast == -1 || m_percent == -1 || m_blockSize == 0)
        return THR_ERR_NO_OBJECT;
    const int w = rect.Width(), h = rect.Height();
    if (w <= 0 || h <= 0 || !bits.Allocate(static_cast<uint32_t>(w), static_cast<uint32_t>(h)))
        return THR_ERR_OUTPUT_SIZE;
    // Only ones are written afterwards, so the zeros have to be there already.
    std::memset(bits.bits.get(), 0, bits.ByteCount());
    // A block left without a level (-1) sets every pixel.
    return BinarizeBlocks(rows, rect, true, [&](int x, int y, int v, int level) {
        if (v >= level)
            bits.SetPixel(static_cast<uint32_t>(x - rect.x0), static_cast<uint32_t>(y - rect.y0), true);
    });
}

int CAdaptiveThreshold::BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep,
                                           const CIntRect& rect, int below, int above) {
    if (!out || !rows)
        return THR_ERR_NO_OUTPUT;
    // rowStep counts int32_t elements, not bytes. A block without a level writes 0, whatever below
    // and above are.
    return BinarizeBlocks(rows, rect, m_fillGaps != 0, [&](int x, int y, int v, int level) {
        out[static_cast<ptrdiff_t>(y - rect.y0) * rowStep + (x - rect.x0)] =
            level < 0 ? 0 : v < level ? below : above;
    });
}

int CAdaptiveThreshold::BinarizeRegion(CImageDraw& context, uint8_t* const* target, CPackedPoint origin,
                                       const CRunRegion& region, uint8_t below, uint8_t above) {
    uint8_t* const* rows = context.GetRowTable();
    if (!target || !rows)
        return THR_ERR_NO_OBJECT;
    // The whole bounding rectangle, not only the runs.
    const CIntRect& box = region.bounds;
    // Moves the corner of the box onto origin: with box.x0 = 100 and origin.x = 10, source column
    // 105 lands in target column 15.
    const int dx = origin.x - box.x0, dy = origin.y - box.y0;
    return BinarizeBlocks(rows, box, m_fillGaps != 0, [&](int x, int y, int v, int level) {
        target[y + dy][x + dx] = static_cast<uint8_t>(level < 0 ? 0 : v < level ? below : above);
    });
}

int CAdaptiveThreshold::BinarizePath(CImageDraw&, const int32_t* steps, int count, const uint8_t* start,
                                     CZorArray<uint8_t>& out, uint8_t below, uint8_t above) {
    if (m_blockSize < 4)
        m_blockSize = 4;
    if (count < 0 || !out.SetSize(count, false))
        return THR_ERR_OUTPUT_SIZE;
    // An empty path is an error here, while CGlobalThreshold::BinarizePath accepts it.
    if (count == 0)
        return THR_ERR_NO_OUTPUT;
    if (!start || !steps)
        return THR_ERR_NO_OUTPUT;
    // The path is walked once into a buffer because its samples are needed twice, for the segment
    // levels and for the comparison.
    std::vector<uint8_t> samples(static_cast<size_t>(count));
    const uint8_t* p = start;
    for (int i = 0; i < count; ++i) {
        samples[i] = *p;
        // Each step is the pointer offset to the next sample; the entry after the last sample is
        // never read.
        if (i + 1 < count)
            p += steps[i];
    }
    const int b = m_blockSize, segments = (count + b - 1) / b;
    std::vector<int> level(static_cast<size_t>(segments), -1);
    int first = -1, last = -1;
    for (int s = 0; s < segments; ++s) {
        const auto begin = samples.begin() + s * b, end = samples.begin() + std::min(count, (s + 1) * b);
        const int lo = *std::min_element(begin, end), hi = *std::max_element(begin, end);
        // A minimum contrast of 0 is not automatic here: it lets each segment through.
        if (hi - lo < m_minContrast)
            continue;
        level[s] = lo + (m_percent * (hi - lo) + 5000) / 10000;
        if (first < 0)
            first = s;
        last = s;
    }
    if (first < 0)
        return THR_ERR_NO_OUTPUT;
    // Segments before the first known level and after the last copy the nearest one, which leaves
    // only gaps with a level on both sides.
    for (int s = 0; s < first; ++s)
        level[s] = level[first];
    for (int s = last + 1; s < segments; ++s)
        level[s] = level[last];
    // Interior gaps: a stepwise line between the known levels either side.
    for (int a = first; a < last;) {
        int c = a + 1;
        // Ends at last at the latest, since a is below it and level[last] is known.
        while (level[c] == -1)
            ++c;
        const int t0 = level[a], t1 = level[c], span = c - a, diff = t1 - t0;
        // Whole steps of q, with the remainder spread by an error term so that no fractions are
        // needed. From 100 to 93 over a span of 4, q is -1 and r is 3, and the three segments
        // between get 99, 97 and 95.
        const int q = diff / span, r = std::abs(diff % span), sign = diff < 0 ? -1 : 1;
        int value = t0, e = 0;
        for (int s = a + 1; s < c; ++s) {
            value += q;
            if (e >= span - r) {
                value += sign;
                e += r - span;
            } else
                e += r;
            level[s] = value;
        }
        a = c;
    }
    for (int i = 0; i < count; ++i)
        out[i] = samples[i] < level[i / b] ? below : above;
    return 0;
}
