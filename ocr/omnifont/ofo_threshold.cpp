// Thresholds and binary clean-up of the omni-font reader: a trimmed histogram, an integer
// Otsu search with early stop, a refinement that looks for a stable column structure, per
// block ranges, and the removal of small components and thin strokes.

#include "imaging/pixel/histogram.h"
#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/omnifont/ofo_timing.h"

#include <algorithm>
#include <cstring>

namespace {
// ComputeBlockThresholds lets a block that ends in kDegenerate borrow a neighbour's range, while
// kNoMemory and kCancelled end the whole computation. The codes are negative, so FloodReplace can
// return one in place of a pixel count.
constexpr int kDegenerate = -1;
constexpr int kNoMemory = -64;
constexpr int kCancelled = -70;
} // namespace

// Runs histogram, trim, Otsu search and refinement in that order, since each step uses what the
// one before left in histogram, lowIndex, highIndex and trimmedCount. The outputs are written only
// when the four steps succeed: light ink gets [t, 255], dark ink [0, t].
int COfoReaderIntensityThresholdingPrivate::ComputeThreshold(const uint8_t* image, int32_t stride,
                                                             const OfoRect& rect, int32_t* low,
                                                             int32_t* high) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::ComputeThreshold");
    int result = BuildHistogram(image, stride, rect);
    if (result == 0)
        result = TrimHistogram(rect);
    int32_t t = 0;
    if (result == 0)
        result = ComputeOtsuThresholdInteger(rect, &t);
    if (result == 0)
        result = FurtherObjectFitAfterOtsu(rect, image, stride, &t);
    if (result != 0)
        return result;
    *low = Light() ? t : 0;
    *high = Light() ? 255 : t;
    return Cancelled() ? kCancelled : 0;
}

int COfoReaderIntensityThresholdingPrivate::BuildHistogram(const uint8_t* image, int32_t stride,
                                                           const OfoRect& rect) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::BuildHistogram");
    const int32_t w = std::max(rect.right - rect.left, 0), h = std::max(rect.bottom - rect.top, 0);
    // An empty rectangle is no error here. Its zeroed histogram lets TrimHistogram walk lowIndex
    // up to 255, where it meets highIndex, and that step then reports kDegenerate.
    if (w == 0 || h == 0) {
        std::memset(histogram, 0, sizeof histogram);
        return 0;
    }
    HistogramOfRect(histogram, image + size_t(rect.top) * size_t(stride) + size_t(rect.left), w, h, stride);
    return 0;
}

// Empties the histogram's two tails in place and records how many pixels went, so the Otsu search
// can work with the remaining total. For dark ink in a 100 by 50 rectangle, up to 5 pixels go at
// the dark end and up to 100 at the bright end.
int COfoReaderIntensityThresholdingPrivate::TrimHistogram(const OfoRect& rect) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::TrimHistogram");
    trimmedCount = 0;
    lowIndex = 0;
    highIndex = 255;
    const int64_t a = int64_t(std::max(rect.right - rect.left, 0)) * std::max(rect.bottom - rect.top, 0);
    int64_t darkAmount = 0, brightAmount = 0;
    // With this flag set both allowances stay 0, and the loops below pass over empty bins only.
    if (!(processingFlags & 1)) {
        // Ink is the small class: trim little on its side, more on the background side.
        darkAmount = Light() ? 2 * a / 100 : a / 1000;
        brightAmount = Light() ? a / 1000 : 2 * a / 100;
    }
    int64_t sum = 0;
    // Bins go whole or not at all. With an allowance of 5 and bins of 3, 2 and 4 pixels, the first
    // two go (3, then 5) and the third stays because 9 is too many.
    while (lowIndex < 255 && sum + histogram[lowIndex] <= darkAmount) {
        sum += histogram[lowIndex];
        trimmedCount += histogram[lowIndex];
        histogram[lowIndex++] = 0;
    }
    sum = 0;
    // Stopping at lowIndex keeps one bin in any case. If that is the only one left there are no
    // two classes to separate, hence kDegenerate below.
    while (highIndex > lowIndex && sum + histogram[highIndex] <= brightAmount) {
        sum += histogram[highIndex];
        trimmedCount += histogram[highIndex];
        histogram[highIndex--] = 0;
    }
    if (Cancelled())
        return kCancelled;
    return lowIndex == highIndex ? kDegenerate : 0;
}

// Walks the candidate thresholds from the ink end, keeping the pixel count n and value sum of the
// ink class. The between-class variance follows from these and the overall mean, with no need for
// the other class's mean. Integer divisions truncate, so it is approximate.
int COfoReaderIntensityThresholdingPrivate::ComputeOtsuThresholdInteger(const OfoRect& rect, int32_t* t) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::ComputeOtsuThresholdInteger");
    const int64_t a = int64_t(std::max(rect.right - rect.left, 0)) * std::max(rect.bottom - rect.top, 0);
    const int64_t total = a - trimmedCount;
    // The total is the divisor for the mean, so a rectangle with no pixels left has to stop here.
    if (total <= 0)
        return kDegenerate;
    int64_t weighted = 0;
    for (int32_t v = lowIndex; v <= highIndex; ++v)
        weighted += int64_t(v) * histogram[v];
    const int64_t mean = weighted / total;
    // From the ink end towards the background.
    const int32_t step = Light() ? -1 : 1;
    const int32_t first = Light() ? highIndex : lowIndex, stop = Light() ? lowIndex : highIndex;
    // The variance cannot be negative, so -1 means "none yet" for largest and smallest, and the
    // first value computed replaces both.
    int64_t n = 0, sum = 0, largest = -1, smallest = -1;
    int32_t best = -1, calm = 0;
    for (int32_t k = first; k != stop && k >= 0 && k < 256; k += step) {
        n += histogram[k];
        sum += int64_t(k) * histogram[k];
        // An empty ink class would divide by n = 0, and a full one by total - n = 0.
        if (n == 0 || n == total)
            continue;
        // With 10 pixels at 20 and 90 at 200 the mean is 182. At k = 20, d is -162 and w is 26244
        // * 10 / 90 = 2916. The empty bins after it give the same w, and the strict comparison
        // below keeps 20.
        const int64_t d = sum / n - mean;
        const int64_t w = (d * d * n) / (total - n);
        if (w > largest) {
            largest = w;
            best = k;
        }
        if (smallest < 0 || w < smallest)
            smallest = w;
        // Past the peak the variance falls away: a few values in a row well below it end the search.
        if (w >= (largest - smallest) / 2) {
            // With largest 1000 and smallest 200 the line is at 400: values of 390, 380 and 370 in
            // a row end the search at the third, while a 450 among them starts the count again.
            calm = 0;
        } else if (++calm > 2) {
            break;
        }
    }
    if (Cancelled())
        return kCancelled;
    if (best < 0)
        return kDegenerate;
    *t = best;
    return 0;
}

// Moves the threshold from Otsu's value towards the ink end, counting at each step the runs of
// neighbouring columns that hold ink. The longest stretch of thresholds with an unchanged run
// count wins, and within it the one with the most even run widths. A single run has dispersion 0
// at every threshold, so there the middle of the stretch is taken instead.
int COfoReaderIntensityThresholdingPrivate::FurtherObjectFitAfterOtsu(const OfoRect& rect,
                                                                      const uint8_t* image, int32_t stride,
                                                                      int32_t* t) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::FurtherObjectFitAfterOtsu");
    const int32_t width = rect.right - rect.left, height = rect.bottom - rect.top;
    const bool light = Light();
    const int32_t start = *t;
    // The search goes halfway to the last ink value kept by the trim: dark ink with start 100 and
    // lowIndex 20 tries 100 down to 60. Since start lies between lowIndex and highIndex, stepping
    // towards the ink end is sure to meet finish.
    const int32_t finish = light ? (start + highIndex) / 2 : (start + lowIndex) / 2;
    const int32_t rangeLow = light ? start : 0, rangeHigh = light ? 255 : start;
    if (AllocateGrowOnlyMemory(refineMin, int64_t(width) * 4) != 0 ||
        AllocateGrowOnlyMemory(refineMax, int64_t(width) * 4) != 0)
        return kNoMemory;
    // One pass over the image is enough. Later ranges lie inside the starting one and keep its ink
    // end, so a column's extreme values within the starting range tell whether it has ink at any
    // later threshold.
    int32_t* colMin = refineMin.As<int32_t>();
    int32_t* colMax = refineMax.As<int32_t>();
    for (int32_t x = 0; x < width; ++x) {
        // A column without a pixel in range keeps these outside values and so fails the ink test
        // below at every threshold.
        int32_t lo = rangeHigh + 1, hi = rangeLow - 1;
        const uint8_t* p = image + size_t(rect.top) * size_t(stride) + size_t(rect.left + x);
        for (int32_t y = 0; y < height; ++y, p += stride) {
            const int32_t v = *p;
            if (v >= rangeLow && v <= rangeHigh) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        colMin[x] = lo;
        colMax[x] = hi;
    }
    const int32_t step = light ? 1 : -1;
    // No run count equals -1, so the first threshold opens a plateau.
    int32_t plateauRuns = -1, plateauFirst = start, plateauBest = start;
    uint32_t plateauBestD = 0xFFFFFFFFu;
    int32_t longestLength = 0, longestFirst = start, longestLast = start, longestRuns = 0,
            longestBest = start;
    // Multiplying by step makes the length positive in both directions: 100 down to 96 gives (96 -
    // 100) * -1 + 1 = 5. On equal lengths the earlier plateau stays, which is the one nearer to
    // Otsu's threshold.
    auto closePlateau = [&](int32_t last) {
        const int32_t length = (last - plateauFirst) * step + 1;
        if (length > longestLength) {
            longestLength = length;
            longestFirst = plateauFirst;
            longestLast = last;
            longestRuns = plateauRuns;
            longestBest = plateauBest;
        }
    };
    for (int32_t g = start;; g += step) {
        if (Cancelled())
            return kCancelled;
        const int32_t curLow = light ? g : 0, curHigh = light ? 255 : g;
        uint32_t runs = 0, s1 = 0, s2 = 0, run = 0;
        // The loop goes one past the last column so that a run touching the right edge is closed
        // too. The x < width test must come first, as it keeps the arrays from being read there.
        for (int32_t x = 0; x <= width; ++x) {
            const bool ink = x < width && colMin[x] <= curHigh && colMax[x] >= curLow;
            if (ink) {
                ++run;
            } else if (run > 0) {
                ++runs;
                s1 += run;
                s2 += run * run;
                run = 0;
            }
        }
        // Dispersion of the run lengths, in wrapping 32-bit arithmetic.
        uint32_t d = 0xFFFFFFFFu;
        // Equal widths give 0: three runs of 10 have s1 = 30 and s2 = 300, and both terms are
        // 76800. Widths 5 and 15 give 2 * (64000 - 51200) * 256 / 400 = 16384. The zero test is on
        // the wrapped square because that is the divisor.
        if (runs > 0 && s1 * s1 != 0)
            d = runs * (s2 * 256u - s1 * s1 * 256u / runs) * 256u / (s1 * s1);
        const bool last = g == finish;
        if (int32_t(runs) != plateauRuns) {
            const bool firstThreshold = g == start;
            if (!firstThreshold)
                closePlateau(g - step);
            plateauRuns = int32_t(runs);
            plateauFirst = g;
            // A plateau's first threshold is no candidate, except the first of the search.
            plateauBest = g;
            plateauBestD = firstThreshold ? d : 0xFFFFFFFFu;
            // When start equals finish, no later step would close this plateau. One opened at a
            // later last threshold can stay open: its length of 1 cannot beat a plateau already
            // closed.
            if (last && firstThreshold)
                closePlateau(g);
        } else {
            if (d < plateauBestD) {
                plateauBestD = d;
                plateauBest = g;
            }
            if (last)
                closePlateau(g);
        }
        if (last)
            break;
    }
    *t = longestRuns == 1 ? (longestFirst + longestLast) / 2 : longestBest;
    return Cancelled() ? kCancelled : 0;
}

// Cuts the rectangle into rows of blocks (flag 2) or columns, with right and bottom exclusive. The
// last block takes the division's remainder: a width of 100 in 3 blocks of 33 gives 0 to 33, 33 to
// 66 and 66 to 100.
OfoRect COfoReaderIntensityThresholdingPrivate::BlockRect(const OfoRect& rect, int32_t block,
                                                          int32_t size) const {
    OfoRect r = rect;
    const int32_t last = BlocksInForce() - 1;
    if (processingFlags & 2) {
        r.top = rect.top + block * size;
        r.bottom = block == last ? rect.bottom : r.top + size;
    } else {
        r.left = rect.left + block * size;
        r.right = block == last ? rect.right : r.left + size;
    }
    return r;
}

// Fills blockLows and blockHighs, one range per block, and returns the block size. Blocks without
// a usable threshold take a range from the block before, then from the block after, and at last a
// fixed one.
int COfoReaderIntensityThresholdingPrivate::ComputeBlockThresholds(const uint8_t* image, int32_t stride,
                                                                   const OfoRect& rect, int32_t* size) {
    const int32_t blocks = BlocksInForce();
    const int32_t extent = (processingFlags & 2) ? rect.bottom - rect.top : rect.right - rect.left;
    *size = extent / blocks;
    // Mode 2 computes the two outer blocks and interpolates; with one block it works as mode 3.
    const bool interpolate = thresholdMode == 2 && blocks >= 2;
    // In mode 2 this step makes the loops below visit just the first and the last block.
    const int32_t step = interpolate ? blocks - 1 : 1;
    // A computed low is never negative, so -1 marks a block still without a range.
    for (int32_t i = 0; i < blocks; ++i)
        blockLows[i] = blockHighs[i] = -1;
    for (int32_t i = 0; i < blocks; i += step) {
        int32_t low = 0, high = 0;
        const int result = ComputeThreshold(image, stride, BlockRect(rect, i, *size), &low, &high);
        if (result == kCancelled || result == kNoMemory)
            return result;
        if (result == 0) {
            blockLows[i] = low;
            blockHighs[i] = high;
        } else if (i > 0) {
            blockLows[i] = blockLows[i - step];
            blockHighs[i] = blockHighs[i - step];
        }
    }
    if (Cancelled())
        return kCancelled;
    const int32_t lastComputed = ((blocks - 1) / step) * step;
    // Going backwards carries a range over several failed blocks at the start: if 0 and 1 failed
    // and 2 did not, 1 copies from 2 and then 0 from 1.
    for (int32_t i = lastComputed; i >= 0; i -= step) {
        if (blockLows[i] < 0 && i + step < blocks && blockLows[i + step] >= 0) {
            blockLows[i] = blockLows[i + step];
            blockHighs[i] = blockHighs[i + step];
        }
    }
    for (int32_t i = 0; i < blocks; i += step) {
        if (blockLows[i] < 0) {
            blockLows[i] = Light() ? 127 : 0;
            blockHighs[i] = Light() ? 255 : 127;
        }
    }
    if (interpolate) {
        const int32_t last = blocks - 1;
        // Four blocks with outer highs 90 and 120 get 90 + 30 / 3 = 100 and 90 + 60 / 3 = 110 in
        // between.
        for (int32_t i = 1; i < last; ++i) {
            blockLows[i] = blockLows[0] + i * (blockLows[last] - blockLows[0]) / last;
            blockHighs[i] = blockHighs[0] + i * (blockHighs[last] - blockHighs[0]) / last;
        }
    }
    return 0;
}

// Writes 255 for ink and 0 for the rest at destRow and destColumn of out, whose rows are
// binaryWidth bytes long. A cancelled call leaves the rows already done in place.
int COfoReaderIntensityThresholdingPrivate::CreateBinaryImageBlock(const uint8_t* image, int32_t stride,
                                                                   const OfoRect& rect, int32_t destColumn,
                                                                   int32_t destRow, int32_t low, int32_t high,
                                                                   uint8_t* out, int32_t binaryWidth) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::CreateBinaryImageBlock");
    const int32_t w = rect.right - rect.left;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        if (Cancelled())
            return kCancelled;
        const uint8_t* src = image + size_t(y) * size_t(stride) + size_t(rect.left);
        uint8_t* dst = out + size_t(destRow + y - rect.top) * size_t(binaryWidth) + size_t(destColumn);
        // A range open at one end needs a single comparison per pixel, as a byte cannot exceed 255
        // or fall below 0.
        if (low > 0 && high >= 255) {
            for (int32_t x = 0; x < w; ++x)
                dst[x] = src[x] >= low ? 255 : 0;
        } else if (low == 0) {
            for (int32_t x = 0; x < w; ++x)
                dst[x] = src[x] <= high ? 255 : 0;
        } else {
            for (int32_t x = 0; x < w; ++x)
                dst[x] = (src[x] >= low && src[x] <= high) ? 255 : 0;
        }
    }
    return 0;
}

// The source is addressed by image coordinates, but binary is packed: its row 0 is rect.top and
// its rows are exactly as long as the rectangle is wide.
int COfoReaderIntensityThresholdingPrivate::CopyUserSuppliedBinaryImage(const uint8_t* source, int32_t stride,
                                                                        const OfoRect& rect) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::CopyUserSuppliedBinaryImage");
    uint8_t* out = binary.As<uint8_t>();
    const int32_t w = rect.right - rect.left;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
        const uint8_t* src = source + size_t(y) * size_t(stride) + size_t(rect.left);
        uint8_t* dst = out + size_t(y - rect.top) * size_t(w);
        // Any non-zero value is ink; 64 and 128 must not enter, they mark pixels during clean-up.
        for (int32_t x = 0; x < w; ++x)
            dst[x] = src[x] ? 255 : 0;
    }
    return 0;
}

// Small components go first, so the costlier thickness test has fewer pixels to look at. A limit
// below 2 switches a step off because it could remove nothing: a component has at least one pixel
// and a run at least length 1.
int COfoReaderIntensityThresholdingPrivate::CleanStrokes() {
    if (params->minStrokeSize >= 2) {
        int32_t removed = 0;
        const int result = RemoveSmallStrokes(&removed);
        if (result != 0)
            return result;
    }
    if (Cancelled())
        return kCancelled;
    if (params->minStrokeWidth >= 2)
        return RemoveThinStrokes();
    return 0;
}

// Repaints the 8-connected component at the given pixel and returns its size, 0 if that pixel is
// not from, or kCancelled. The explicit stack keeps a large component from exhausting the call
// stack. The two values must differ, or repainted pixels would be pushed again without end.
int32_t COfoReaderIntensityThresholdingPrivate::FloodReplace(int32_t row, int32_t column, uint8_t from,
                                                             uint8_t to) {
    uint8_t* img = binary.As<uint8_t>();
    const int32_t w = areaWidth, h = areaHeight;
    pointStack.clear();
    pointStack.push_back(uint32_t(row) << 16 | uint32_t(column));
    int32_t replaced = 0;
    static constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    static constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    while (!pointStack.empty()) {
        const uint32_t point = pointStack.back();
        pointStack.pop_back();
        if (params->cancel && Cancelled())
            return kCancelled;
        const int32_t y = int32_t(point >> 16), x = int32_t(point & 0xFFFF);
        uint8_t& pixel = img[size_t(y) * size_t(w) + size_t(x)];
        // Several neighbours may push the same pixel before it is popped, so the later copies are
        // dropped here and not counted twice.
        if (pixel != from)
            continue;
        pixel = to;
        ++replaced;
        for (int i = 0; i < 8; ++i) {
            const int32_t nx = x + kDx[i], ny = y + kDy[i];
            if (nx >= 0 && ny >= 0 && nx < w && ny < h && img[size_t(ny) * size_t(w) + size_t(nx)] == from)
                pointStack.push_back(uint32_t(ny) << 16 | uint32_t(nx));
        }
    }
    return replaced;
}

// Repaints each component from 255 to 64, which measures it and keeps the scan from starting on it
// again. One that is too small is then repainted from 64 to 0; that fill cannot reach another
// component, since touching pixels would have been one component already.
int COfoReaderIntensityThresholdingPrivate::RemoveSmallStrokes(int32_t* removed) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::RemoveSmallStrokes");
    *removed = 0;
    // Points pack row and column into 16 bits each.
    if (areaWidth > 65535 || areaHeight > 65535)
        return -75;
    pointStack.reserve(5000);
    uint8_t* img = binary.As<uint8_t>();
    for (int32_t y = 0; y < areaHeight; ++y) {
        for (int32_t x = 0; x < areaWidth; ++x) {
            if (img[size_t(y) * size_t(areaWidth) + size_t(x)] != 255)
                continue;
            const int32_t n = FloodReplace(y, x, 255, 64);
            if (n < 0)
                return n;
            if (n > 0 && n < params->minStrokeSize) {
                const int32_t erased = FloodReplace(y, x, 64, 0);
                if (erased < 0)
                    return erased;
                ++*removed;
            }
        }
    }
    const size_t total = size_t(areaWidth) * size_t(areaHeight);
    // Kept pixels must return to 255: RemoveThinStrokes would take a 64 as already found thin.
    for (size_t i = 0; i < total; ++i)
        if (img[i] == 64)
            img[i] = 255;
    return Cancelled() ? kCancelled : 0;
}

int COfoReaderIntensityThresholdingPrivate::RemoveThinStrokes() {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::RemoveThinStrokes");
    uint8_t* img = binary.As<uint8_t>();
    const int32_t w = areaWidth, h = areaHeight, need = params->minStrokeWidth;
    // Outside the image counts as background, so runs end at the border.
    auto at = [&](int32_t x, int32_t y) -> uint8_t {
        return (x < 0 || y < 0 || x >= w || y >= h) ? 0 : img[size_t(y) * size_t(w) + size_t(x)];
    };
    // Counts the pixel and its neighbours both ways along one line, stopping at need. Marked
    // pixels still count because only 0 ends a run, so the marking does not change the measured
    // thickness.
    auto runLength = [&](int32_t x, int32_t y, int32_t dx, int32_t dy) {
        int32_t length = 1;
        for (int32_t k = 1; length < need && at(x + k * dx, y + k * dy) != 0; ++k)
            ++length;
        for (int32_t k = 1; length < need && at(x - k * dx, y - k * dy) != 0; ++k)
            ++length;
        return length;
    };
    // A component survives when one of its pixels is thick in all four directions: such
    // pixels become 128 and spread 128 over their component, the rest ends as 64 and goes.
    for (;;) {
        if (Cancelled())
            return kCancelled;
        int32_t marked = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                uint8_t& pixel = img[size_t(y) * size_t(w) + size_t(x)];
                // Pixels at 64 are looked at again in each pass, since a kept neighbour may have
                // appeared after they were found thin.
                if (pixel != 255 && pixel != 64)
                    continue;
                bool nearKept = false;
                for (int32_t dy = -1; dy <= 1 && !nearKept; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        if ((dx || dy) && at(x + dx, y + dy) == 128) {
                            nearKept = true;
                            break;
                        }
                if (nearKept) {
                    pixel = 128;
                    ++marked;
                    continue;
                }
                // A 64 has failed the thickness test once and would fail again, as no pixel is
                // erased before the passes end.
                if (pixel != 255)
                    continue;
                // In a 3 by 3 square with need 3 only the centre passes, a corner having length 1
                // on one diagonal. The centre's 128 reaches the pixels after it in the same pass
                // and those before it in the second; the third marks nothing and ends the loop.
                if (runLength(x, y, 1, 0) >= need && runLength(x, y, 0, 1) >= need &&
                    runLength(x, y, 1, 1) >= need && runLength(x, y, 1, -1) >= need) {
                    pixel = 128;
                    ++marked;
                } else {
                    pixel = 64;
                }
            }
        }
        if (marked == 0)
            break;
    }
    const size_t total = size_t(w) * size_t(h);
    for (size_t i = 0; i < total; ++i)
        img[i] = img[i] == 128 ? 255 : (img[i] == 64 ? 0 : img[i]);
    return 0;
}
