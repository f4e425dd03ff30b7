/*
 * Packs rows of grey values into bits by comparing them with one level, and can gather the lowest
 * and highest value in the same call. BinariseRowToBits asks the processor for AVX2 where that
 * form is built, and otherwise uses the SSE2 or portable form chosen at build time. A form handles
 * as many whole blocks as fit, then passes the position reached to Finish, which packs and
 * measures the remaining pixels. The range is folded into what the caller already holds, so one
 * GreyRange can collect a whole image row by row.
 */
#include "vision/threshold/bit_rows.h"

#include "vision/filters/vectorised_row.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(MORVANTIS_BIT_ROWS_SSE2)
#include "imaging/pixel/byte_lanes.h"
#endif
#if defined(MORVANTIS_BIT_ROWS_AVX2)
#include <immintrin.h>
#endif

namespace {

// Multi-versioned functions stay internal: a declaration elsewhere would not carry the versions.
VECTORISED_ROW void FoldRow(const uint8_t* __restrict s, int n, GreyRange& range) {
    // Starts from the values already in range, so earlier rows keep counting. The caller must pass
    // n > 0, because any is set without a test; FoldGreyRange sees to that.
    uint8_t lo = range.lowest, hi = range.highest;
    for (int x = 0; x < n; ++x) {
        lo = s[x] < lo ? s[x] : lo;
        hi = s[x] > hi ? s[x] : hi;
    }
    range.lowest = lo;
    range.highest = hi;
    range.any = true;
}

// Each form binarises a prefix of whole bytes and folds the range of that prefix; Finish does
// the rest of the row pixel by pixel.
void Finish(const uint8_t* s, uint8_t* d, int x, int n, uint8_t level, GreyRange* range) {
    // Folded before x moves on, and only from x, since the pixels before it were measured by the
    // prefix.
    if (range)
        FoldGreyRange(s + x, n - x, *range);
    // x has to start at a multiple of 8, or d[x / 8] would overwrite finished bits. With x = 8 and
    // n = 11, three pixels fill the top bits of d[1] and its low five stay 0.
    for (; x < n; x += 8) {
        uint8_t v = 0;
        for (int i = x; i < n && i < x + 8; ++i)
            if (s[i] >= level)
                v = static_cast<uint8_t>(v | (0x80 >> (i - x)));
        d[x / 8] = v;
    }
}

// Whole bytes, compiled for vectorisation (the compiler gathers the eight comparisons of a byte).
VECTORISED_ROW void WholeBytes(const uint8_t* __restrict s, uint8_t* __restrict d, int bytes, uint8_t level) {
    for (int b = 0; b < bytes; ++b) {
        const uint8_t* p = s + 8 * b;
        uint8_t v = 0;
        // With level 100, the pixels 120, 90, 100 and five zeros give 0x80 | 0x20 = 0xA0.
        for (int j = 0; j < 8; ++j)
            v = static_cast<uint8_t>(v | (p[j] >= level ? 0x80 >> j : 0));
        d[b] = v;
    }
}

#if defined(MORVANTIS_BIT_ROWS_SSE2)
// Sixteen comparisons become sixteen mask bits at once (pixel j to bit j), four of them one 64-bit
// word whose bits are then reversed within each byte to put the leftmost pixel first.
template <bool Measure> int PrefixSse2(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange& range) {
    static_assert(std::endian::native == std::endian::little, "the word's first byte holds pixels 0 to 7");
    // Too short for one block: the range stays untouched and Finish takes the row from pixel 0.
    if (n < 64)
        return 0;
    const __m128i l = _mm_set1_epi8(static_cast<char>(level));
    // The neutral starting values for a minimum and a maximum.
    __m128i lo = _mm_set1_epi8(static_cast<char>(0xFF)), hi = _mm_setzero_si128();
    int x = 0;
    for (; x + 64 <= n; x += 64) {
        uint64_t m = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 16 * q));
            if constexpr (Measure) {
                lo = _mm_min_epu8(lo, v);
                hi = _mm_max_epu8(hi, v);
            }
            // SSE2 compares bytes for order only as signed values. The unsigned maximum equals v
            // exactly where v >= level: 200 against 100 stays 200, while 50 becomes 100 and fails
            // the test.
            const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(v, l), v);
            // Widened to 64 bits before the shift, which goes up to 48.
            m |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(ge))} << (16 * q);
        }
        // Swaps neighbouring bits, then pairs, then halves of each byte: 0x01 becomes 0x02, 0x08
        // and at last 0x80.
        m = ((m >> 1) & 0x5555555555555555u) | ((m & 0x5555555555555555u) << 1);
        m = ((m >> 2) & 0x3333333333333333u) | ((m & 0x3333333333333333u) << 2);
        m = ((m >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((m & 0x0F0F0F0F0F0F0F0Fu) << 4);
        // Copied bytewise because d need not be aligned for a 64-bit store.
        std::memcpy(d + x / 8, &m, sizeof m);
    }
    if constexpr (Measure) {
        // Merged with the caller's range rather than stored over it, so that earlier rows are
        // kept.
        range.lowest = static_cast<uint8_t>(std::min(int{range.lowest}, HorizontalMin(lo)));
        range.highest = static_cast<uint8_t>(std::max(int{range.highest}, HorizontalMax(hi)));
        range.any = true;
    }
    return x;
}
#endif

#if defined(MORVANTIS_BIT_ROWS_AVX2)
// The bytes of each group of eight are put in reverse order before the mask is taken, so that the
// 32 mask bits come out with the leftmost pixel of each byte first.
template <bool Measure>
__attribute__((target("avx2"))) int PrefixAvx2(const uint8_t* s, uint8_t* d, int n, uint8_t level,
                                               GreyRange& range) {
    static_assert(std::endian::native == std::endian::little, "the word's first byte holds pixels 0 to 7");
    // As in the SSE2 form, a row shorter than a block is left whole to Finish.
    if (n < 32)
        return 0;
    const __m256i l = _mm256_set1_epi8(static_cast<char>(level));
    // The shuffle works inside each 128-bit half, so both halves carry the same indices 0 to 15.
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4,
                                             3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    __m256i lo = _mm256_set1_epi8(static_cast<char>(0xFF)), hi = _mm256_setzero_si256();
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x));
        if constexpr (Measure) {
            lo = _mm256_min_epu8(lo, v);
            hi = _mm256_max_epu8(hi, v);
        }
        const __m256i ge = _mm256_cmpeq_epi8(_mm256_max_epu8(v, l), v);
        // Pixel 0 moves to byte 7 of its group and so to mask bit 7, the 0x80 of the first output
        // byte.
        const uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(ge, reverse)));
        std::memcpy(d + x / 8, &m, sizeof m);
    }
    if constexpr (Measure) {
        // The two halves are merged first, as the horizontal helpers take 128 bits.
        const __m128i lo16 = _mm_min_epu8(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
        const __m128i hi16 = _mm_max_epu8(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
        range.lowest = static_cast<uint8_t>(std::min(int{range.lowest}, HorizontalMin(lo16)));
        range.highest = static_cast<uint8_t>(std::max(int{range.highest}, HorizontalMax(hi16)));
        range.any = true;
    }
    return x;
}
#endif

} // namespace

void FoldGreyRange(const uint8_t* s, int n, GreyRange& range) {
    // Without pixels the range must not be marked as seen.
    if (n > 0)
        FoldRow(s, n, range);
}

void BinariseRowToBitsPortable(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range) {
    // A row of 21 pixels has 2 whole bytes here and leaves 5 pixels to Finish; a negative n counts
    // as none.
    const int bytes = std::max(n, 0) / 8;
    if (range)
        FoldGreyRange(s, 8 * bytes, *range);
    WholeBytes(s, d, bytes, level);
    Finish(s, d, 8 * bytes, n, level, range);
}

#if defined(MORVANTIS_BIT_ROWS_SSE2)
void BinariseRowToBitsSse2(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range) {
    // Fills the reference parameter when no range is wanted; the unmeasured variant never touches
    // it.
    GreyRange unused;
    const int x =
        range ? PrefixSse2<true>(s, d, n, level, *range) : PrefixSse2<false>(s, d, n, level, unused);
    Finish(s, d, x, n, level, range);
}
#endif

#if defined(MORVANTIS_BIT_ROWS_AVX2)
void BinariseRowToBitsAvx2(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range) {
    GreyRange unused;
    // The prefix runs in steps of 32: of 70 pixels it takes 64, and Finish packs the last 6.
    const int x =
        range ? PrefixAvx2<true>(s, d, n, level, *range) : PrefixAvx2<false>(s, d, n, level, unused);
    Finish(s, d, x, n, level, range);
}
#endif

bool BitRowsHaveAvx2() {
#if defined(MORVANTIS_BIT_ROWS_AVX2)
    // Asked for each row by BinariseRowToBits, so the answer is kept after the first call.
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
#else
    return false;
#endif
}

void BinariseRowToBits(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range) {
#if defined(MORVANTIS_BIT_ROWS_AVX2)
    if (BitRowsHaveAvx2())
        return BinariseRowToBitsAvx2(s, d, n, level, range);
#endif
#if defined(MORVANTIS_BIT_ROWS_SSE2)
    // Needs no check at run time, as this form is built only when the compiler may already use
    // SSE2 everywhere.
    BinariseRowToBitsSse2(s, d, n, level, range);
#else
    BinariseRowToBitsPortable(s, d, n, level, range);
#endif
}
