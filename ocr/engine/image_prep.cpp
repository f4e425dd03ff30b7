/*
 * Prepares grey images for recognition: rescales them by area weighting and places them, plain or
 * filtered, in a padded work buffer. FillPadImage drives the second part: it picks a copy, the
 * Laplacian or the halo filter, which fill the inner rectangle, and then extends the rectangle's
 * edges into the padding. RescaleImage stands apart and keeps the column sums of recent source
 * rows for reuse between destination rows. Where the processor has the needed AVX-512 parts,
 * vector routines replace the scalar loops and are built to give the same integers, so a change to
 * one form has to be made in the other.
 */
#include "ocr/engine/image_prep.h"

#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/engine_support.h"

#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Source span and fixed-point weights (sum about 256) of each destination index along one axis.
struct AxisTaps {
    std::vector<int32_t> first; // first source index of each destination index
    std::vector<int32_t> start; // position of its first weight in weights
    // At least 1; first + count stays within the source size.
    std::vector<int32_t> count;
    std::vector<int32_t> weights;
};

// Each destination index covers s source pixels, from i * s to (i + 1) * s, and the end pixels are
// weighted by the part covered. For 5 to 2, s is 2.5 and w is 102, so index 0 takes pixels 0, 1, 2
// with weights 102, 102, 51 and index 1 takes 2, 3, 4 with 51, 102, 102. Truncation makes these
// sum to 255 rather than 256.
AxisTaps MakeTaps(int32_t srcSize, int32_t dstSize) {
    AxisTaps taps;
    const double s = double(srcSize) / double(dstSize);
    const int32_t w = int32_t(256.0 / s);
    taps.first.resize(size_t(dstSize));
    taps.start.resize(size_t(dstSize));
    taps.count.resize(size_t(dstSize));
    for (int32_t i = 0; i < dstSize; ++i) {
        const double from = i * s, to = (i + 1) * s;
        int32_t first = FloorToInt(from);
        int32_t end = MinInt(CeilToInt(to), srcSize);
        // The two clamps keep at least one pixel inside the source even if rounding pushes a bound
        // to its edge.
        if (first >= srcSize)
            first = srcSize - 1;
        if (end <= first)
            end = first + 1;
        taps.first[size_t(i)] = first;
        taps.start[size_t(i)] = int32_t(taps.weights.size());
        taps.count[size_t(i)] = end - first;
        // A span inside one source pixel gets the full weight, as the first-pixel formula counts
        // up to that pixel's end: for 3 to 4, index 0 covers 0 to 0.75 but would get 341.
        if (end - first == 1) {
            taps.weights.push_back(256);
            continue;
        }
        for (int32_t k = first; k < end; ++k) {
            if (k == first)
                taps.weights.push_back(int32_t((first + 1 - from) * w));
            else if (k == end - 1)
                taps.weights.push_back(int32_t((to - (end - 1)) * w));
            else
                taps.weights.push_back(w);
        }
    }
    return taps;
}

// The column pass of one source row for destination columns [from, to): each destination column's
// taps (padded to taps each) weigh the row's pixels. A fixed tap count (fixedTaps above 0) makes the
// inner loop straight code.
template <int32_t fixedTaps = 0>
void ColumnSums(const uint8_t* line, const int32_t* tapIndex, const int32_t* tapWeight, int32_t taps,
                int32_t from, int32_t to, int32_t* sums) {
    // A nonzero fixedTaps has to equal taps, since both tables hold that many entries per
    // destination column.
    const int32_t count = fixedTaps > 0 ? fixedTaps : taps;
    const int32_t* index = tapIndex + size_t(from) * size_t(count);
    const int32_t* weight = tapWeight + size_t(from) * size_t(count);
    for (int32_t j = from; j < to; ++j, index += count, weight += count) {
        int32_t sum = 0;
        for (int32_t k = 0; k < count; ++k)
            sum += weight[k] * line[index[k]];
        sums[j] = sum;
    }
}

// Sixty-four destination columns a step where the processor permutes bytes across a whole register
// pair: a block's taps read source pixels within 128 bytes of its first, so two loads and one permute
// a tap gather them, and the weighted sums are made in 16 bits. A destination pixel's weights sum to
// at most 256 (a tap weighs at most its covered part of s times floor(256 / s), and a whole pixel
// 256), so a sum is at most 255 x 256 and fits.
struct ColumnBlocks {
    static constexpr int32_t kWidth = 64;
    int32_t taps = 0, count = 0;
    std::vector<int32_t> base;     // first source column of each block
    std::vector<uint8_t> near;     // 1 where every tap of the block lies within 128 bytes of base
    std::vector<uint8_t> offset;   // per block and tap: 64 source offsets from base
    std::vector<uint16_t> weights; // per block and tap: 64 weights (0 past the last column)
};

#if defined(__x86_64__)
// Byte permutation across two registers needs VBMI and the 16-bit arithmetic needs BW.
// ColumnSums64 must run only when this is true; the answer is looked up once.
bool PermutesBytes() {
    static const bool yes = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
    return yes;
}

ColumnBlocks MakeColumnBlocks(const int32_t* tapIndex, const int32_t* tapWeight, int32_t taps,
                              int32_t dstCols) {
    ColumnBlocks b;
    b.taps = taps;
    // Rounded up: 130 columns make 3 blocks, the last with 2 columns in use.
    b.count = (dstCols + ColumnBlocks::kWidth - 1) / ColumnBlocks::kWidth;
    b.base.resize(size_t(b.count));
    b.near.resize(size_t(b.count));
    // Zero offset and zero weight in the lanes past the last column make them add nothing to the
    // sums.
    b.offset.assign(size_t(b.count) * size_t(taps) * ColumnBlocks::kWidth, 0);
    b.weights.assign(b.offset.size(), 0);
    for (int32_t block = 0; block < b.count; ++block) {
        const int32_t first = block * ColumnBlocks::kWidth;
        const int32_t last = MinInt(first + ColumnBlocks::kWidth, dstCols) - 1;
        // The smallest index of the block, because taps rise within a column and from column to
        // column, so the offsets below are not negative.
        const int32_t base = tapIndex[size_t(first) * size_t(taps)];
        b.base[size_t(block)] = base;
        // Tap indices rise with the column, so the last column's last tap is the farthest.
        const bool near = tapIndex[size_t(last) * size_t(taps) + size_t(taps - 1)] - base < 128;
        // Halving just fits, with column 63 ending at source offset 127; reducing to a third
        // spreads a block over 192 pixels, and ColumnSums handles it instead.
        b.near[size_t(block)] = near;
        if (!near)
            continue;
        for (int32_t j = first; j <= last; ++j)
            for (int32_t k = 0; k < taps; ++k) {
                // One tap of all 64 columns lies together, so a single load in ColumnSums64
                // fetches its offsets for the whole block.
                const size_t at =
                    (size_t(block) * size_t(taps) + size_t(k)) * ColumnBlocks::kWidth + size_t(j - first);
                b.offset[at] = uint8_t(tapIndex[size_t(j) * size_t(taps) + size_t(k)] - base);
                b.weights[at] = uint16_t(tapWeight[size_t(j) * size_t(taps) + size_t(k)]);
            }
    }
    return b;
}

// GCC's 512-bit intrinsics start from undefined registers, which its flow analysis reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Gives the same sums as ColumnSums, one block at a time. The register pair low and high holds up
// to 128 source pixels from the block's base, and each tap adds its weighted pixels to 64 running
// words.
[[gnu::target("avx512bw,avx512vbmi")]] void ColumnSums64(const uint8_t* line, int32_t srcCols,
                                                         const ColumnBlocks& b, const int32_t* tapIndex,
                                                         const int32_t* tapWeight, int32_t dstCols,
                                                         int32_t* sums) {
    for (int32_t block = 0; block < b.count; ++block) {
        const int32_t first = block * ColumnBlocks::kWidth;
        const int32_t n = MinInt(ColumnBlocks::kWidth, dstCols - first);
        if (!b.near[size_t(block)]) {
            ColumnSums(line, tapIndex, tapWeight, b.taps, first, first + n, sums);
            continue;
        }
        // Only the row's own pixels are read: the loads stop at its last column.
        const int32_t base = b.base[size_t(block)];
        const int32_t left = srcCols - base;
        // Shifting by 64 is undefined, hence the separate full case. With 100 pixels left, low is
        // full and high loads 36.
        const __mmask64 lowLoaded = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
        const __mmask64 highLoaded = left >= 128  ? ~__mmask64(0)
                                     : left <= 64 ? __mmask64(0)
                                                  : (__mmask64(1) << (left - 64)) - 1;
        const __m512i low = _mm512_maskz_loadu_epi8(lowLoaded, line + base);
        const __m512i high = _mm512_maskz_loadu_epi8(highLoaded, line + base + 64);
        __m512i sum0 = _mm512_setzero_si512(), sum1 = _mm512_setzero_si512();
        for (int32_t k = 0; k < b.taps; ++k) {
            const size_t at = (size_t(block) * size_t(b.taps) + size_t(k)) * ColumnBlocks::kWidth;
            // Offsets 0 to 63 pick from low and 64 to 127 from high; offset 70 takes byte 6 of
            // high.
            const __m512i pixels = _mm512_permutex2var_epi8(low, _mm512_loadu_si512(&b.offset[at]), high);
            const __m512i w0 = _mm512_loadu_si512(&b.weights[at]);
            const __m512i w1 = _mm512_loadu_si512(&b.weights[at + 32]);
            sum0 = _mm512_add_epi16(
                sum0, _mm512_mullo_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(pixels)), w0));
            sum1 = _mm512_add_epi16(
                sum1, _mm512_mullo_epi16(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(pixels, 1)), w1));
        }
        alignas(64) int32_t out[ColumnBlocks::kWidth];
        // Widened without sign, as a sum can reach 65280, which a signed word would show as
        // negative.
        _mm512_store_si512(out, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(sum0)));
        _mm512_store_si512(out + 16, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(sum0, 1)));
        _mm512_store_si512(out + 32, _mm512_cvtepu16_epi32(_mm512_castsi512_si256(sum1)));
        _mm512_store_si512(out + 48, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(sum1, 1)));
        // Going through out keeps a partial last block from writing beyond dstCols.
        std::memcpy(sums + first, out, size_t(n) * sizeof(int32_t));
    }
}
// rowSums[j] += weight x sums[j], sixteen columns a step.
[[gnu::target("avx512f")]] void AddWeighted16(int32_t* rowSums, const int32_t* sums, int32_t weight,
                                              int32_t n) {
    const __m512i w = _mm512_set1_epi32(weight);
    int32_t j = 0;
    for (; j + 16 <= n; j += 16)
        _mm512_storeu_si512(rowSums + j,
                            _mm512_add_epi32(_mm512_loadu_si512(rowSums + j),
                                             _mm512_mullo_epi32(w, _mm512_loadu_si512(sums + j))));
    for (; j < n; ++j)
        rowSums[j] += weight * sums[j];
}

bool ShortLanes() {
    static const bool yes = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    return yes;
}

// 32 pixels from p, those of m, as words.
[[gnu::target("avx512bw,avx512vl"), gnu::always_inline]] inline __m512i Widened(__mmask32 m,
                                                                                const uint8_t* p) {
    // Lanes outside m become 0 and their bytes are not accessed, so a partial step stays inside
    // the buffer.
    return _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, p));
}

// Least and greatest of the 32 signed words of two vectors of running bounds.
[[gnu::target("avx512bw,avx512vl")]] void FoldBounds(__m512i low, __m512i high, int32_t& least,
                                                     int32_t& greatest) {
    alignas(64) int16_t lows[32], highs[32];
    _mm512_store_si512(lows, low);
    _mm512_store_si512(highs, high);
    for (int32_t i = 0; i < 32; ++i) {
        least = MinInt(least, lows[i]);
        greatest = MaxInt(greatest, highs[i]);
    }
}

// The halo filter's sums, 32 columns a step: centre is pixel (0, 0) of the image inside the border.
[[gnu::target("avx512bw,avx512vl")]] void HaloSums32(const uint8_t* centre, size_t stride, int32_t rows,
                                                     int32_t cols, int16_t* values, int32_t& least,
                                                     int32_t& greatest) {
    static const int32_t kBlock[4] = {-4, -3, 3, 4};
    // Starting from the opposite extremes means lanes never selected by a mask cannot win in
    // FoldBounds.
    __m512i low = _mm512_set1_epi16(INT16_MAX), high = _mm512_set1_epi16(INT16_MIN);
    for (int32_t r = 0; r < rows; ++r, centre += stride, values += cols)
        for (int32_t k = 0; k < cols; k += 32) {
            const __mmask32 m = cols - k >= 32 ? ~__mmask32(0) : (__mmask32(1) << (cols - k)) - 1;
// Signed casts keep dr * stride negative for the rows above; in size_t it would wrap.
#define MORVANTIS_AT(dr, dk) Widened(m, centre + ptrdiff_t(dr) * ptrdiff_t(stride) + k + (dk))
            // Thirteen pixels are added and sixteen subtracted, so sums run from -4080 to 3315 and
            // fit signed words. A flat area of 100 gives -300.
            __m512i sum = _mm512_add_epi16(_mm512_add_epi16(MORVANTIS_AT(-6, -6), MORVANTIS_AT(-6, 6)),
                                           _mm512_add_epi16(MORVANTIS_AT(6, -6), MORVANTIS_AT(6, 6)));
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dk = -1; dk <= 1; ++dk)
                    sum = _mm512_add_epi16(sum, MORVANTIS_AT(dr, dk));
            for (int32_t dr : kBlock)
                for (int32_t dk : kBlock)
                    sum = _mm512_sub_epi16(sum, MORVANTIS_AT(dr, dk));
#undef MORVANTIS_AT
            _mm512_mask_storeu_epi16(values + k, m, sum);
            low = _mm512_mask_min_epi16(low, m, low, sum);
            high = _mm512_mask_max_epi16(high, m, high, sum);
        }
    FoldBounds(low, high, least, greatest);
}

// (value - least) x 255 / range for every value (range above 0), sixteen a step: the quotient from a
// float product is at most one off and is put right by two exact compares.
[[gnu::target("avx512bw,avx512vl")]] void StretchRow16(const int16_t* in, int32_t cols, int32_t least,
                                                       int32_t range, uint8_t* out) {
    const __m512i base = _mm512_set1_epi32(least), scale = _mm512_set1_epi32(255);
    const __m512i divisor = _mm512_set1_epi32(range), one = _mm512_set1_epi32(1);
    const __m512 inverse = _mm512_set1_ps(1.0f / float(range));
    for (int32_t k = 0; k < cols; k += 16) {
        const __mmask16 m = cols - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (cols - k)) - 1);
        const __m512i v = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(m, in + k));
        // The halo sums span at most 7395, so n is at most 1885725 and is exact as a float; the
        // rounding comes from inverse and the product.
        const __m512i n = _mm512_mullo_epi32(_mm512_sub_epi32(v, base), scale);
        __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(n), inverse));
        // With range 300 and a distance of 100 from least, n is 25500: if the product lands just
        // below 85, the truncated 84 is raised, because 85 * 300 is not above n.
        q = _mm512_mask_add_epi32(
            q, _mm512_cmple_epi32_mask(_mm512_mullo_epi32(_mm512_add_epi32(q, one), divisor), n), q, one);
        q = _mm512_mask_sub_epi32(q, _mm512_cmpgt_epi32_mask(_mm512_mullo_epi32(q, divisor), n), q, one);
        _mm_mask_storeu_epi8(out + k, m, _mm512_cvtepi32_epi8(q));
    }
}

// The Laplacian's interior columns [c, cols - c) of one interior row, 32 a step; the row's bounds are
// folded into least and greatest.
[[gnu::target("avx512bw,avx512vl")]] void LaplaceInterior32(const uint8_t* line, size_t stride, int32_t c,
                                                            int32_t cols, int16_t* values, int32_t& least,
                                                            int32_t& greatest) {
    __m512i low = _mm512_set1_epi16(INT16_MAX), high = _mm512_set1_epi16(INT16_MIN);
    // The caller passes rows at least c from the top and bottom, so both neighbour rows exist.
    const uint8_t* up = line - size_t(c) * stride;
    const uint8_t* down = line + size_t(c) * stride;
    for (int32_t k = c; k < cols - c; k += 32) {
        const int32_t left = cols - c - k;
        // Limited to columns below cols - c, so reads at k + c end with the row.
        const __mmask32 m = left >= 32 ? ~__mmask32(0) : (__mmask32(1) << left) - 1;
        const __m512i around =
            _mm512_add_epi16(_mm512_add_epi16(Widened(m, up + k - c), Widened(m, up + k + c)),
                             _mm512_add_epi16(Widened(m, down + k - c), Widened(m, down + k + c)));
        // The sum is never negative, so the shift is the same division by 4, rounding down, as in
        // Laplacian.
        const __m512i value = _mm512_sub_epi16(Widened(m, line + k), _mm512_srai_epi16(around, 2));
        _mm512_mask_storeu_epi16(values + k, m, value);
        low = _mm512_mask_min_epi16(low, m, low, value);
        high = _mm512_mask_max_epi16(high, m, high, value);
    }
    FoldBounds(low, high, least, greatest);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
// On other processors both predicates are false, which sends the callers to their scalar loops;
// the empty functions below just let the calls compile.
bool ShortLanes() {
    return false;
}

void HaloSums32(const uint8_t*, size_t, int32_t, int32_t, int16_t*, int32_t&, int32_t&) {}

void StretchRow16(const int16_t*, int32_t, int32_t, int32_t, uint8_t*) {}

void LaplaceInterior32(const uint8_t*, size_t, int32_t, int32_t, int16_t*, int32_t&, int32_t&) {}

bool PermutesBytes() {
    return false;
}

ColumnBlocks MakeColumnBlocks(const int32_t*, const int32_t*, int32_t, int32_t) {
    return {};
}

void ColumnSums64(const uint8_t*, int32_t, const ColumnBlocks&, const int32_t*, const int32_t*, int32_t,
                  int32_t*) {}

void AddWeighted16(int32_t*, const int32_t*, int32_t, int32_t) {}
#endif

} // namespace

// Area averaging in two passes: a weighted sum along the columns of a source row, then a weighted
// sum of those rows. src may have unused bytes after each row, while dst is packed at dstCols. A
// size of zero or less leaves dst untouched.
void RescaleImage(const uint8_t* src, int32_t srcRows, int32_t srcCols, int32_t srcRowLength, uint8_t* dst,
                  int32_t dstRows, int32_t dstCols) {
    if (srcRows <= 0 || srcCols <= 0 || dstRows <= 0 || dstCols <= 0)
        return;
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::Rescale");
    CCpuTimingScope timing(statistic);
    if (srcRows == dstRows && srcCols == dstCols) {
        // One source pixel with weight 256 on each axis: the weighted sum shifted back is the pixel.
        for (int32_t i = 0; i < dstRows; ++i)
            std::memcpy(dst + size_t(i) * size_t(dstCols), src + size_t(i) * size_t(srcRowLength),
                        size_t(dstCols));
        return;
    }
    const AxisTaps rows = MakeTaps(srcRows, dstRows);
    const AxisTaps cols = MakeTaps(srcCols, dstCols);
    // Every column's taps padded to the same count (weight 0 on the last pixel), so that the column
    // pass runs a fixed number of taps.
    int32_t taps = 1;
    for (int32_t j = 0; j < dstCols; ++j)
        taps = MaxInt(taps, cols.count[size_t(j)]);
    std::vector<int32_t> tapIndex(size_t(dstCols) * size_t(taps)), tapWeight(tapIndex.size());
    for (int32_t j = 0; j < dstCols; ++j)
        for (int32_t k = 0; k < taps; ++k) {
            const bool real = k < cols.count[size_t(j)];
            const size_t at = size_t(j) * size_t(taps) + size_t(k);
            // Padding repeats the last real pixel, so the index stays inside the row and still
            // never falls, as MakeColumnBlocks requires: two taps at 4 and 5 padded to three read
            // 4, 5, 5.
            tapIndex[at] = cols.first[size_t(j)] + (real ? k : cols.count[size_t(j)] - 1);
            tapWeight[at] = real ? cols.weights[size_t(cols.start[size_t(j)] + k)] : 0;
        }
    // The column pass of a source row is made once and kept while the destination rows that weigh
    // it are made: their source rows only move down, so a ring of the most rows one destination row
    // takes holds them all. The sums are exact integers, so they equal row-by-row weighting; the
    // weights of one axis sum to at most about 256, so every sum stays far inside int32.
    int32_t ring = 1;
    for (int32_t i = 0; i < dstRows; ++i)
        ring = MaxInt(ring, rows.count[size_t(i)]);
    std::vector<int32_t> columnSums(size_t(ring) * size_t(dstCols));
    std::vector<int32_t> held(size_t(ring), -1); // source row in each ring slot
    std::vector<int32_t> rowSums(static_cast<size_t>(dstCols));
    const bool vectors = PermutesBytes();
    const ColumnBlocks blocks =
        vectors ? MakeColumnBlocks(tapIndex.data(), tapWeight.data(), taps, dstCols) : ColumnBlocks{};
    for (int32_t i = 0; i < dstRows; ++i) {
        std::fill(rowSums.begin(), rowSums.end(), 0);
        for (int32_t t = 0; t < rows.count[size_t(i)]; ++t) {
            const int32_t sourceRow = rows.first[size_t(i)] + t;
            // Up to ring consecutive rows land in different slots: with ring 3, rows 4, 5 and 6
            // use slots 1, 2 and 0.
            const size_t slot = size_t(sourceRow % ring);
            int32_t* sums = &columnSums[slot * size_t(dstCols)];
            // A slot starts at -1, which matches no row, so its first use computes it. For 5 rows
            // to 2, source row 2 belongs to both destination rows and is found here the second
            // time.
            if (held[slot] != sourceRow) {
                held[slot] = sourceRow;
                const uint8_t* line = src + size_t(sourceRow) * size_t(srcRowLength);
                if (vectors)
                    ColumnSums64(line, srcCols, blocks, tapIndex.data(), tapWeight.data(), dstCols, sums);
                else if (taps == 1)
                    ColumnSums<1>(line, tapIndex.data(), tapWeight.data(), taps, 0, dstCols, sums);
                else if (taps == 2)
                    ColumnSums<2>(line, tapIndex.data(), tapWeight.data(), taps, 0, dstCols, sums);
                else if (taps == 3)
                    ColumnSums<3>(line, tapIndex.data(), tapWeight.data(), taps, 0, dstCols, sums);
                else
                    ColumnSums(line, tapIndex.data(), tapWeight.data(), taps, 0, dstCols, sums);
            }
            const int32_t rowWeight = rows.weights[size_t(rows.start[size_t(i)] + t)];
            if (vectors)
                AddWeighted16(rowSums.data(), sums, rowWeight, dstCols);
            else
                for (int32_t j = 0; j < dstCols; ++j)
                    rowSums[size_t(j)] += rowWeight * sums[j];
        }
        uint8_t* out = dst + size_t(i) * size_t(dstCols);
        // Both axes scale by 256, so the shift by 16 takes the two factors out. With weights
        // summing to 255 on each axis, white 255 gives 16581375 >> 16, which is 253.
        for (int32_t j = 0; j < dstCols; ++j)
            out[j] = uint8_t((rowSums[size_t(j)] >> 16) & 0xFF);
    }
}

// Copies a packed image into the rectangle of dst with inclusive bounds; src rows are as wide as
// the rectangle.
void ImgCopy(const uint8_t* src, uint8_t* dst, int32_t dstRowLength, int32_t firstRow, int32_t firstCol,
             int32_t lastRow, int32_t lastCol) {
    const int32_t width = lastCol - firstCol + 1;
    if (width <= 0)
        return;
    for (int32_t r = firstRow; r <= lastRow; ++r)
        std::memcpy(dst + size_t(r) * size_t(dstRowLength) + size_t(firstCol),
                    src + size_t(r - firstRow) * size_t(width), size_t(width));
}

// Spreads the edge pixels of the filled rectangle over the padding around it, in place. The
// rectangle must be filled first and lie within rows and rowLength. Its own pixels are left alone,
// so the rows may be handled in any order.
void PadByExtension(uint8_t* buffer, int32_t rows, int32_t rowLength, int32_t firstRow, int32_t firstCol,
                    int32_t lastRow, int32_t lastCol) {
    for (int32_t r = 0; r < rows; ++r) {
        // Clamping sends padding rows to the nearest filled row: with firstRow 6, rows 0 to 5 copy
        // row 6.
        const int32_t from = MinInt(MaxInt(r, firstRow), lastRow);
        uint8_t* line = buffer + size_t(r) * size_t(rowLength);
        const uint8_t* source = buffer + size_t(from) * size_t(rowLength);
        if (from != r)
            std::memcpy(line + firstCol, source + firstCol, size_t(lastCol - firstCol + 1));
        // Taken from source, so a corner repeats the corner pixel of the rectangle.
        std::memset(line, source[firstCol], size_t(firstCol));
        std::memset(line + lastCol + 1, source[lastCol], size_t(rowLength - lastCol - 1));
    }
}

// Subtracts from each pixel a quarter of the sum of its four diagonal neighbours, level pixels
// away, then shifts the results so the least becomes 0. The signed values are held in between
// because the shift needs the bounds of the whole image. Writes just the rectangle at firstRow,
// firstCol; padding is left to the caller.
int Laplacian(const uint8_t* image, int32_t rows, int32_t cols, uint8_t* dst, int32_t dstRowLength,
              int32_t firstRow, int32_t firstCol, int32_t level, int32_t lPP0, int32_t* total) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::Laplacian");
    CCpuTimingScope timing(statistic);
    if (lPP0 < 1 || lPP0 > 3)
        return kEngineBadMode;
    int16_t* values = nullptr;
    if (const int rc = EngineAllocOf(&values, size_t(rows) * size_t(cols), total, 0))
        return rc;
    const int32_t c = level;
    int32_t least = INT32_MAX, greatest = INT32_MIN;
    auto pixel = [&](int32_t r, int32_t k) {
        r = MinInt(MaxInt(r, 0), rows - 1);
        k = MinInt(MaxInt(k, 0), cols - 1);
        return int32_t(image[size_t(r) * size_t(cols) + size_t(k)]);
    };
    const bool vectors = ShortLanes();
    for (int32_t r = 0; r < rows; ++r) {
        const bool innerRow = r >= c && r < rows - c;
        const uint8_t* line = image + size_t(r) * size_t(cols);
        // The interior of the row many pixels a step where the processor can; the border as below.
        const bool interiorDone = vectors && innerRow && cols > 2 * c;
        if (interiorDone)
            LaplaceInterior32(line, size_t(cols), c, cols, values + size_t(r) * size_t(cols), least,
                              greatest);
        for (int32_t k = 0; k < cols; ++k) {
            // Skips the columns already done. The cols > 2 * c condition matters here: with cols 3
            // and c 2, k would go from 2 back to 1 and the loop would not end.
            if (interiorDone && k == c)
                k = cols - c;
            int32_t value;
            if (innerRow && k >= c && k < cols - c) {
                // Interior: no clamping.
                const uint8_t* up = line - size_t(c) * size_t(cols);
                const uint8_t* down = line + size_t(c) * size_t(cols);
                value = line[k] - ((up[k - c] + up[k + c] + down[k - c] + down[k + c]) >> 2);
            } else {
                value = pixel(r, k) - ((pixel(r - c, k - c) + pixel(r - c, k + c) + pixel(r + c, k - c) +
                                        pixel(r + c, k + c)) >>
                                       2);
            }
            values[size_t(r) * size_t(cols) + size_t(k)] = int16_t(value);
            least = MinInt(least, value);
            greatest = MaxInt(greatest, value);
        }
    }
    const int32_t range = greatest - least;
    // L runs over -255..255, so a range of up to 510 needs 511 entries.
    uint8_t table[511];
    // A range below 256 is merely shifted, so weak contrast stays weak; a range of 300 is
    // compressed, with distance 100 becoming 85.
    if (range >= 256)
        for (int32_t v = 0; v <= range; ++v)
            table[v] = uint8_t(RoundToInt(double(v) * 255.0 / double(range)));
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* out = dst + size_t(firstRow + r) * size_t(dstRowLength) + size_t(firstCol);
        const int16_t* in = values + size_t(r) * size_t(cols);
        for (int32_t k = 0; k < cols; ++k)
            out[k] = range >= 256 ? table[in[k] - least] : uint8_t(in[k] - least);
    }
    EngineFreeOf(&values);
    return 0;
}

// Adds the four pixels 6 away diagonally and the 3 x 3 centre, subtracts sixteen pixels 3 and 4
// away in both directions, and stretches the result to 0 to 255. Unlike in Laplacian, a narrow
// range is stretched as well.
int HaloShadow(const uint8_t* image, int32_t rows, int32_t cols, uint8_t* dst, int32_t dstRowLength,
               int32_t firstRow, int32_t firstCol, int32_t* total) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::HaloShadow");
    CCpuTimingScope timing(statistic);
    // A border of 6 on all sides covers the farthest neighbour, so neither loop needs clamping.
    const int32_t wideRows = rows + 12, wideCols = cols + 12;
    uint8_t* wide = nullptr;
    int16_t* values = nullptr;
    if (const int rc = EngineAllocOf(&wide, size_t(wideRows) * size_t(wideCols), total, 0))
        return rc;
    if (const int rc = EngineAllocOf(&values, size_t(rows) * size_t(cols), total, 0)) {
        // The first buffer has to go back before leaving, as the caller has no pointer to it.
        EngineFreeOf(&wide);
        return rc;
    }
    ImgCopy(image, wide, wideCols, 6, 6, rows + 5, cols + 5);
    // The border must be filled before either sum loop, since both read up to 6 pixels outside the
    // image.
    PadByExtension(wide, wideRows, wideCols, 6, 6, rows + 5, cols + 5);
    int32_t least = INT32_MAX, greatest = INT32_MIN;
    const bool vectors = ShortLanes();
    if (vectors)
        HaloSums32(wide + 6 * size_t(wideCols) + 6, size_t(wideCols), rows, cols, values, least, greatest);
    for (int32_t r = 0; r < rows && !vectors; ++r) {
        for (int32_t k = 0; k < cols; ++k) {
            auto at = [&](int32_t dr, int32_t dk) {
                return int32_t(wide[size_t(r + 6 + dr) * size_t(wideCols) + size_t(k + 6 + dk)]);
            };
            int32_t halo = at(-6, -6) + at(-6, 6) + at(6, -6) + at(6, 6);
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dk = -1; dk <= 1; ++dk)
                    halo += at(dr, dk);
            static const int32_t kBlock[4] = {-4, -3, 3, 4};
            for (int32_t dr : kBlock)
                for (int32_t dk : kBlock)
                    halo -= at(dr, dk);
            values[size_t(r) * size_t(cols) + size_t(k)] = int16_t(halo);
            least = MinInt(least, halo);
            greatest = MaxInt(greatest, halo);
        }
    }
    const int32_t range = greatest - least;
    for (int32_t r = 0; r < rows; ++r) {
        uint8_t* out = dst + size_t(firstRow + r) * size_t(dstRowLength) + size_t(firstCol);
        const int16_t* in = values + size_t(r) * size_t(cols);
        // A flat image has range 0; it skips the division and gets zeros.
        if (vectors && range != 0) {
            StretchRow16(in, cols, least, range, out);
            continue;
        }
        // Integer division drops the fraction, which StretchRow16 reproduces exactly: distance 1
        // of range 2 gives 127.
        for (int32_t k = 0; k < cols; ++k)
            out[k] = range == 0 ? 0 : uint8_t((in[k] - least) * 255 / range);
    }
    EngineFreeOf(&values);
    EngineFreeOf(&wide);
    return 0;
}

// Fills the rectangle of work from topPad, leftPad to lastRow, lastCol with the image, plain or
// filtered, then extends it to the whole buffer. imageCols has to equal lastCol - leftPad + 1, as
// the copy takes its width from the bounds and the filters from imageCols.
int FillPadImage(uint8_t* work, const uint8_t* image, int32_t paddedRows, int32_t stride, int32_t imageCols,
                 int32_t topPad, int32_t leftPad, int32_t lastRow, int32_t lastCol, int32_t condition,
                 float fontRowScale, float fontColScale, int32_t lPP0, int32_t* total) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("OCRRead::FillPadImage");
    CCpuTimingScope timing(statistic);
    const int32_t imageRows = lastRow - topPad + 1;
    int rc = 0;
    if (condition == kImageConditionCopy) {
        ImgCopy(image, work, stride, topPad, leftPad, lastRow, lastCol);
    } else if (condition == kImageConditionLaplacian) {
        // The diagonal distance of the filter grows with the font scale; either axis suffices, so
        // row scale 1.2 with column scale 1.25 gives 3.
        const int32_t level = (fontRowScale > 1.27f || fontColScale > 1.23f) ? 3 : 2;
        rc = Laplacian(image, imageRows, imageCols, work, stride, topPad, leftPad, level, lPP0, total);
    } else if (condition == kImageConditionHaloShadow) {
        rc = HaloShadow(image, imageRows, imageCols, work, stride, topPad, leftPad, total);
    } else {
        return kEngineBadMode;
    }
    if (rc != 0)
        return rc;
    // Comes last, so the padding continues the filtered values and not the original pixels.
    PadByExtension(work, paddedRows, stride, topPad, leftPad, lastRow, lastCol);
    return 0;
}
