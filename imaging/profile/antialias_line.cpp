#include "imaging/profile/antialias_line.h"

#include "imaging/draw/image_draw.h"
#include "imaging/profile/line_walk.h"
#include "imaging/profile/upright_plane.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
// Offsets of a walk that the AVX2 walk still holds in 32-bit lanes, and weights in 16 bits.
constexpr int kVectorMajorLimit = 32767;
constexpr int64_t kVectorOffsetLimit = int64_t(1) << 30;
} // namespace

namespace {
// The weighted sum n is below 2^24 (255 * major, major < 2^16), so n / major is exact as
// (n * m) >> shift with m = ceil(2^shift / major), shift = 24 + ceil(log2 major): a multiply in
// place of a divide per sample. Made by the walks that divide so, not for every line.
struct SReciprocal {
    uint64_t m;
    int shift;
};
SReciprocal ReciprocalOf(int major) {
    const int log2 = major > 1 ? 32 - __builtin_clz(static_cast<unsigned>(major - 1)) : 0;
    const int shift = 24 + log2;
    return {((uint64_t(1) << shift) + static_cast<uint64_t>(major) - 1) / static_cast<uint64_t>(major),
            shift};
}
} // namespace

void WalkLineScalar(const CLineWalk& w, int from, uint8_t* out) {
    const int major = w.major, minor = w.minor;
    if (from < 1 || from > major)
        return;
    // Sample i lies (i * minor - 1) / major whole steps across and has the fraction t in
    // (0, major]: the neighbour across the minor axis is always read (at t == major it carries the
    // whole weight).
    const int64_t u = int64_t(from) * minor - 1;
    int t = static_cast<int>(u % major) + 1;
    const uint8_t* p = w.start + from * w.majorStep + static_cast<intptr_t>(u / major) * w.minorStep;
    const intptr_t minorStep = w.minorStep, majorStep = w.majorStep;
    const auto [m, shift] = ReciprocalOf(major);
    for (int i = from; i <= major; ++i) {
        const uint32_t n = static_cast<uint32_t>(p[0] * (major - t) + p[minorStep] * t);
        out[i] = static_cast<unsigned char>((n * m) >> shift);
        t += minor;
        const bool carry = t > major;
        t -= carry ? major : 0;
        p += majorStep + (carry ? minorStep : 0);
    }
}

bool LineWalkHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

namespace {
// The first lanes of a vector walk: lane k holds sample 1 + k, its fraction t and its pixel's
// offset from the start, stepped as the scalar walk steps (sample 1 has t = minor and no step
// across yet).
void FirstLanes(const CLineWalk& w, int lanes, int32_t* t0, int32_t* o0) {
    int32_t tk = w.minor;
    intptr_t ok = w.majorStep;
    for (int k = 0; k < lanes; ++k) {
        t0[k] = tk;
        o0[k] = static_cast<int32_t>(ok);
        tk += w.minor;
        const bool carry = tk > w.major;
        tk -= carry ? w.major : 0;
        ok += w.majorStep + (carry ? w.minorStep : 0);
    }
}

// kAdjacent: the neighbour across is the next or the previous byte (a line steeper than 45
// degrees), so one gather reads both pixels of a sample.
template <bool kAdjacent> [[gnu::target("avx2")]] int WalkBlocks(const CLineWalk& w, uint8_t* out) {
    const int major = w.major, minor = w.minor;
    alignas(32) int32_t t0[8], o0[8];
    FirstLanes(w, 8, t0, o0);
    // Eight samples on: 8 * minor = q * major + r whole steps and fraction.
    const int q = 8 * minor / major, r = 8 * minor % major;
    __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(t0));
    __m256i o = _mm256_load_si256(reinterpret_cast<const __m256i*>(o0));
    const __m256i majorV = _mm256_set1_epi32(major), rV = _mm256_set1_epi32(r);
    const __m256i minorStepV = _mm256_set1_epi32(static_cast<int32_t>(w.minorStep));
    const __m256i stepV = _mm256_set1_epi32(static_cast<int32_t>(8 * w.majorStep + q * w.minorStep));
    const SReciprocal reciprocal = ReciprocalOf(major);
    const __m256i m = _mm256_set1_epi32(static_cast<int32_t>(reciprocal.m));
    const __m128i shift = _mm_cvtsi32_si128(reciprocal.shift);
    // A gather reads from the byte before the pixel (byte 1 of the lane is the pixel): no read
    // starts before the image. The pixel pair as two 16-bit halves of each lane: from one gather
    // (the neighbour is byte 2 or byte 0), or the pixel of each of two.
    const char across = static_cast<char>(w.minorStep > 0 ? 2 : 0);
    const __m256i pair =
        _mm256_setr_epi8(1, -1, across, -1, 5, -1, char(across + 4), -1, 9, -1, char(across + 8), -1, 13, -1,
                         char(across + 12), -1, 1, -1, across, -1, 5, -1, char(across + 4), -1, 9, -1,
                         char(across + 8), -1, 13, -1, char(across + 12), -1);
    const __m256i low = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1,
                                         -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
    const __m256i high = _mm256_setr_epi8(-1, -1, 1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1,
                                          1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1);
    // The low byte of each 32-bit lane, four to a 128-bit half.
    const __m256i gatherLow = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                               4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const auto* base = reinterpret_cast<const int*>(w.start - 1);
    int i = 1;
    for (; i + 7 <= major; i += 8) {
        __m256i pixels;
        if constexpr (kAdjacent) {
            pixels = _mm256_shuffle_epi8(_mm256_i32gather_epi32(base, o, 1), pair);
        } else {
            const __m256i g0 = _mm256_i32gather_epi32(base, o, 1);
            const __m256i g1 = _mm256_i32gather_epi32(base, _mm256_add_epi32(o, minorStepV), 1);
            pixels = _mm256_or_si256(_mm256_shuffle_epi8(g0, low), _mm256_shuffle_epi8(g1, high));
        }
        // p0 * (major - t) + p1 * t in one multiply-add of 16-bit pairs.
        const __m256i weights = _mm256_or_si256(_mm256_sub_epi32(majorV, t), _mm256_slli_epi32(t, 16));
        const __m256i n = _mm256_madd_epi16(pixels, weights);
        const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, m), shift);
        const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), shift);
        const __m256i value = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
        const __m256i bytes = _mm256_shuffle_epi8(value, gatherLow);
        const __m128i packed =
            _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), packed);
        t = _mm256_add_epi32(t, rV);
        const __m256i carry = _mm256_cmpgt_epi32(t, majorV);
        t = _mm256_sub_epi32(t, _mm256_and_si256(carry, majorV));
        o = _mm256_add_epi32(o, _mm256_add_epi32(stepV, _mm256_and_si256(carry, minorStepV)));
    }
    return i;
}
} // namespace

bool LineWalkHasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0 &&
                            __builtin_cpu_supports("avx512bw") != 0 &&
                            __builtin_cpu_supports("avx512vbmi") != 0;
    return has;
}

namespace {
// The row walks' next block of `lanes` samples from sample b: its rows across and fraction tb.
// The last block may overlap the one before (it writes the same samples again); false when the
// block at b was the last.
inline bool NextRowsBlock(int lanes, int major, int minor, int stepRows, int stepT, int last, int& b,
                          int& across, int& tb) {
    if (b + 2 * lanes - 1 <= last) {
        b += lanes;
        tb += stepT;
        across += stepRows + (tb > major);
        tb -= tb > major ? major : 0;
    } else if (b + lanes - 1 < last) {
        b = last - lanes + 1;
        const int64_t u = int64_t(b) * minor - 1;
        across = static_cast<int>(u / major);
        tb = static_cast<int>(u % major) + 1;
    } else {
        return false;
    }
    return true;
}

constexpr int kRowsLanes = 64;
// The row walk divides in single precision: (n + 1/2) / major lies at least 1/(2 major) from a
// whole number and the float product errs by under 2^-15 for n < 2^24, so truncation is exact
// while 2 major stays below 2^15; this limit keeps a margin.
constexpr int kRowsMajorLimit = 8192;
// A block crosses about 64 (or 32) minor / major rows: past five in eight a row per sample costs
// more than the gathers, with either block.
constexpr int kRowsSlopeEighths = 5;

// Samples 1..last of a walk whose major step is +1, written to out[i], or to out[major - i] for
// the mirror image of a line walked from its far end. The samples of a block of 64 lie in the
// rows from its first sample's to one past its last one's, at consecutive columns: one load per
// row and a select per pixel of the pair in place of two gathers per eight samples.
template <bool kMirror>
[[gnu::target("avx512f,avx512bw,avx512dq,avx512vbmi")]] void
WalkRows(const uint8_t* start, intptr_t minorStep, int major, int minor, int last, uint8_t* out) {
    const __m512 majorF = _mm512_set1_ps(static_cast<float>(major));
    const __m512 inverse = _mm512_set1_ps(1.0f / static_cast<float>(major));
    const __m512 half = _mm512_mul_ps(inverse, _mm512_set1_ps(0.5f));
    // The zero-masked forms with every lane on: the plain ones trip a false warning in g++ 12.
    const __mmask16 all = 0xFFFF;
    // Lane i of a block starting at sample b lies D[i] rows and T[i] fraction on from sample b
    // (i * minor = D[i] * major + T[i]), one row more where the fractions carry; D[i] is exact by
    // the same rounding as the samples (i * minor < 2^24). The lane's weights are kept as the
    // 16-bit pair (major - t, t), i.e. t * 65535 + major: T[i] * 65535 + major before the block's
    // own fraction is added, the fraction carried where that passes major * 65536.
    __m512i laneW[4];
    __m128i laneD4[4];
    for (int g = 0; g < 4; ++g) {
        const __m512 i = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(16 * g)),
                                       _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m512 product = _mm512_mul_ps(i, _mm512_set1_ps(static_cast<float>(minor)));
        const __m512i d = _mm512_maskz_cvttps_epi32(all, _mm512_fmadd_ps(product, inverse, half));
        const __m512i fraction = _mm512_maskz_cvttps_epi32(
            all, _mm512_fnmadd_ps(_mm512_maskz_cvtepi32_ps(all, d), majorF, product));
        laneW[g] = _mm512_add_epi32(_mm512_mullo_epi32(fraction, _mm512_set1_epi32(65535)),
                                    _mm512_set1_epi32(major));
        laneD4[g] = _mm512_maskz_cvtepi32_epi8(all, d);
    }
    // Lane k of group g: the pixel pair of sample 16 g + k as two 16-bit halves, from p0 and p1.
    __m512i pairOf[4];
    for (int g = 0; g < 4; ++g) {
        alignas(64) uint8_t index[64];
        for (int k = 0; k < 64; ++k)
            index[k] = static_cast<uint8_t>(16 * g + k / 4 + (k % 4 == 2 ? 64 : 0));
        pairOf[g] = _mm512_load_si512(index);
    }
    constexpr __mmask64 kPairBytes = 0x5555555555555555ull;
    const __m512i carried = _mm512_set1_epi32(major << 16), unCarry = _mm512_set1_epi32(major * 65535);
    const __m512i laneD = _mm512_inserti32x4(
        _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(laneD4[0]), laneD4[1], 1), laneD4[2], 2),
        laneD4[3], 3);
    const int lastD = (kRowsLanes - 1) * minor / major, lastT = (kRowsLanes - 1) * minor % major;
    const __m512i one = _mm512_set1_epi8(1);
    // Sample 16 g + 4 q + j of a block is byte 16 q + 4 g + j of its packed values.
    alignas(64) uint8_t orderBytes[kRowsLanes];
    for (int i = 0; i < kRowsLanes; ++i) {
        const int g = i / 16, q = i / 4 % 4, j = i % 4;
        orderBytes[kMirror ? kRowsLanes - 1 - i : i] = static_cast<uint8_t>(16 * q + 4 * g + j);
    }
    const __m512i order = _mm512_load_si512(orderBytes);
    // Sample b as the scalar walk has it: rows across and fraction in (0, major]; sample 1 has
    // none across and the fraction minor. A block on, they step by 64 minor = stepRows major +
    // stepT, one row more where the fraction passes major.
    const int stepRows = lastD + (lastT + minor >= major), stepT = (lastT + minor) % major;
    int across = 0, tb = minor;
    for (int b = 1;;) {
        const __m512i tbW = _mm512_set1_epi32(tb * 65535);
        __m512i weights[4];
        __mmask16 carry[4];
        for (int g = 0; g < 4; ++g) {
            weights[g] = _mm512_add_epi32(laneW[g], tbW);
            carry[g] = _mm512_cmpgt_epi32_mask(weights[g], carried);
            weights[g] = _mm512_mask_sub_epi32(weights[g], carry[g], weights[g], unCarry);
        }
        const __mmask64 carries =
            _mm512_kunpackd(_mm512_kunpackw(carry[3], carry[2]), _mm512_kunpackw(carry[1], carry[0]));
        const __m512i laneRow = _mm512_mask_add_epi8(laneD, carries, laneD, one);
        const int rowsOn = lastD + (tb + lastT > major);
        const uint8_t* r = start + b + static_cast<intptr_t>(across) * minorStep;
        // Each row is loaded once: the pixel of the lanes on it, the neighbour of those on the row
        // before. The loads stay in the line's box, as the block's columns and rows are the line's.
        // Rows of even and odd number select into separate registers, two chains in place of one.
        __m512i row = _mm512_loadu_si512(r);
        __m512i p0even = row, p0odd = row, p1even = row, p1odd = row;
        __m512i j = _mm512_setzero_si512();
        const __m512i two = _mm512_add_epi8(one, one);
        int k = 0;
        for (; k < rowsOn; k += 2) { // rows k and k + 1 and their next ones, up to rowsOn + 1
            const __m512i row1 = _mm512_loadu_si512(r + minorStep);
            const __m512i row2 = _mm512_loadu_si512(r + 2 * minorStep);
            const __mmask64 on0 = _mm512_cmpeq_epi8_mask(laneRow, j);
            const __mmask64 on1 = _mm512_cmpeq_epi8_mask(laneRow, _mm512_add_epi8(j, one));
            p0even = _mm512_mask_blend_epi8(on0, p0even, row);
            p1even = _mm512_mask_blend_epi8(on0, p1even, row1);
            p0odd = _mm512_mask_blend_epi8(on1, p0odd, row1);
            p1odd = _mm512_mask_blend_epi8(on1, p1odd, row2);
            row = row2;
            r += 2 * minorStep;
            j = _mm512_add_epi8(j, two);
        }
        if (k == rowsOn) { // an even last row
            const __mmask64 on = _mm512_cmpeq_epi8_mask(laneRow, j);
            p0even = _mm512_mask_blend_epi8(on, p0even, row);
            p1even = _mm512_mask_blend_epi8(on, p1even, _mm512_loadu_si512(r + minorStep));
        }
        const __mmask64 odd = _mm512_test_epi8_mask(laneRow, one);
        const __m512i p0 = _mm512_mask_blend_epi8(odd, p0even, p0odd);
        const __m512i p1 = _mm512_mask_blend_epi8(odd, p1even, p1odd);
        // p0 (major - t) + p1 t is a whole number below 2^24: exact in single precision.
        __m512i value[4];
        for (int g = 0; g < 4; ++g) {
            const __m512i pixels = _mm512_maskz_permutex2var_epi8(kPairBytes, p0, pairOf[g], p1);
            const __m512 n = _mm512_maskz_cvtepi32_ps(all, _mm512_madd_epi16(pixels, weights[g]));
            value[g] = _mm512_maskz_cvttps_epi32(all, _mm512_fmadd_ps(n, inverse, half));
        }
        // The values are bytes already: packed, four of each group in each 128-bit quarter, and
        // put in sample order (or its reverse) by one permute.
        const __m512i packed = _mm512_packus_epi16(_mm512_packus_epi32(value[0], value[1]),
                                                   _mm512_packus_epi32(value[2], value[3]));
        const __m512i bytes = _mm512_maskz_permutexvar_epi8(~__mmask64(0), order, packed);
        if constexpr (kMirror)
            _mm512_storeu_si512(out + major - (b + kRowsLanes - 1), bytes);
        else
            _mm512_storeu_si512(out + b, bytes);
        if (!NextRowsBlock(kRowsLanes, major, minor, stepRows, stepT, last, b, across, tb))
            break;
    }
}
} // namespace

namespace {
// WalkRows with AVX2, thirty-two samples a block: the same rows loaded once each and the pixel
// pairs selected from them, dividing by the exact reciprocal as the gathers do.
constexpr int kRows2Lanes = 32;

// Four vectors of eight 32-bit lanes holding samples {0-3, 8-11}, {4-7, 12-15}, {16-19, 24-27}
// and {20-23, 28-31} (the order the pixel pairs unpack in) as 32 bytes in sample order; each
// lane's value within a signed byte.
[[gnu::target("avx2")]] inline __m256i PackLanes(const __m256i v[4]) {
    const __m256i low = _mm256_packs_epi32(v[0], v[1]), high = _mm256_packs_epi32(v[2], v[3]);
    return _mm256_permute4x64_epi64(_mm256_packs_epi16(low, high), 0xD8);
}

template <bool kMirror>
[[gnu::target("avx2")]] void WalkRows2(const uint8_t* start, intptr_t minorStep, int major, int minor,
                                       int last, uint8_t* out) {
    // Lane k of group g holds sample s = laneSample(g, k) of the block: s * minor = D * major + T.
    const auto laneSample = [](int g, int k) { return 16 * (g / 2) + 4 * (g % 2) + (k < 4 ? k : k + 4); };
    alignas(32) int32_t laneT[4][8];
    alignas(32) uint8_t laneD[kRows2Lanes];
    for (int g = 0; g < 4; ++g)
        for (int k = 0; k < 8; ++k)
            laneT[g][k] = laneSample(g, k) * minor % major;
    for (int i = 0; i < kRows2Lanes; ++i)
        laneD[i] = static_cast<uint8_t>(i * minor / major);
    __m256i tLane[4];
    for (int g = 0; g < 4; ++g)
        tLane[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(laneT[g]));
    const __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(laneD));
    const __m256i majorV = _mm256_set1_epi32(major), one = _mm256_set1_epi8(1);
    const SReciprocal reciprocal = ReciprocalOf(major);
    const __m256i m = _mm256_set1_epi32(static_cast<int32_t>(reciprocal.m));
    const __m128i shift = _mm_cvtsi32_si128(reciprocal.shift);
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                                             12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const int lastD = (kRows2Lanes - 1) * minor / major, lastT = (kRows2Lanes - 1) * minor % major;
    const int stepRows = kRows2Lanes * minor / major, stepT = kRows2Lanes * minor % major;
    int across = 0, tb = minor; // sample b: rows across and fraction in (0, major], as the scalar walk
    for (int b = 1;;) {
        const __m256i tbV = _mm256_set1_epi32(tb);
        __m256i t[4], carry[4];
        for (int g = 0; g < 4; ++g) {
            const __m256i sum = _mm256_add_epi32(tLane[g], tbV);
            carry[g] = _mm256_cmpgt_epi32(sum, majorV);
            t[g] = _mm256_sub_epi32(sum, _mm256_and_si256(carry[g], majorV));
        }
        const __m256i laneRow = _mm256_sub_epi8(d, PackLanes(carry)); // a carry is -1
        const int rowsOn = lastD + (tb + lastT > major);
        const uint8_t* r = start + b + static_cast<intptr_t>(across) * minorStep;
        __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
        __m256i p0 = row, p1 = row, k = _mm256_setzero_si256();
        for (int i = 0; i <= rowsOn; ++i) {
            r += minorStep;
            const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
            const __m256i on = _mm256_cmpeq_epi8(laneRow, k);
            p0 = _mm256_blendv_epi8(p0, row, on);
            p1 = _mm256_blendv_epi8(p1, next, on);
            row = next;
            k = _mm256_add_epi8(k, one);
        }
        // The pairs (p0, p1) of samples 0-15 and 16-31 as 16-bit halves of 32-bit lanes.
        const __m256i x0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(p0));
        const __m256i y0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(p1));
        const __m256i x1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(p0, 1));
        const __m256i y1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(p1, 1));
        const __m256i pairs[4] = {_mm256_unpacklo_epi16(x0, y0), _mm256_unpackhi_epi16(x0, y0),
                                  _mm256_unpacklo_epi16(x1, y1), _mm256_unpackhi_epi16(x1, y1)};
        __m256i value[4];
        for (int g = 0; g < 4; ++g) {
            const __m256i weights =
                _mm256_or_si256(_mm256_sub_epi32(majorV, t[g]), _mm256_slli_epi32(t[g], 16));
            const __m256i n = _mm256_madd_epi16(pairs[g], weights);
            const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, m), shift);
            const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), shift);
            value[g] = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
        }
        const __m256i low = _mm256_packs_epi32(value[0], value[1]),
                      high = _mm256_packs_epi32(value[2], value[3]);
        __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
        if constexpr (kMirror) {
            bytes = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, reverse), 0x4E);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + major - (b + kRows2Lanes - 1)), bytes);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b), bytes);
        }
        if (!NextRowsBlock(kRows2Lanes, major, minor, stepRows, stepT, last, b, across, tb))
            break;
    }
}
} // namespace

namespace {
// WalkBlocks sixteen samples at a time, dividing in single precision as the row walk does.
template <bool kAdjacent>
[[gnu::target("avx512f,avx512bw,avx512dq")]] int WalkBlocks16(const CLineWalk& w, uint8_t* out) {
    const int major = w.major, minor = w.minor;
    alignas(64) int32_t t0[16], o0[16];
    FirstLanes(w, 16, t0, o0);
    const int q = 16 * minor / major, r = 16 * minor % major;
    __m512i t = _mm512_load_si512(t0);
    __m512i o = _mm512_load_si512(o0);
    const __m512i majorV = _mm512_set1_epi32(major), rV = _mm512_set1_epi32(r);
    const __m512i minorStepV = _mm512_set1_epi32(static_cast<int32_t>(w.minorStep));
    const __m512i stepV = _mm512_set1_epi32(static_cast<int32_t>(16 * w.majorStep + q * w.minorStep));
    const __m512 inverse = _mm512_set1_ps(1.0f / static_cast<float>(major));
    const __m512 half = _mm512_mul_ps(inverse, _mm512_set1_ps(0.5f));
    const __mmask16 all = 0xFFFF; // the masked forms: see WalkRows
    const __m512i zero = _mm512_setzero_si512();
    const char across = static_cast<char>(w.minorStep > 0 ? 2 : 0);
    const __m512i pair =
        _mm512_maskz_broadcast_i32x4(all, _mm_setr_epi8(1, -1, across, -1, 5, -1, char(across + 4), -1, 9, -1,
                                                        char(across + 8), -1, 13, -1, char(across + 12), -1));
    const __m512i low = _mm512_maskz_broadcast_i32x4(
        all, _mm_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1));
    const __m512i high = _mm512_maskz_broadcast_i32x4(
        all, _mm_setr_epi8(-1, -1, 1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1));
    const auto* base = reinterpret_cast<const int*>(w.start - 1);
    int i = 1;
    for (; i + 15 <= major; i += 16) {
        __m512i pixels;
        if constexpr (kAdjacent) {
            pixels = _mm512_shuffle_epi8(_mm512_mask_i32gather_epi32(zero, all, o, base, 1), pair);
        } else {
            const __m512i g0 = _mm512_mask_i32gather_epi32(zero, all, o, base, 1);
            const __m512i g1 =
                _mm512_mask_i32gather_epi32(zero, all, _mm512_add_epi32(o, minorStepV), base, 1);
            pixels = _mm512_or_si512(_mm512_shuffle_epi8(g0, low), _mm512_shuffle_epi8(g1, high));
        }
        const __m512i weights =
            _mm512_or_si512(_mm512_sub_epi32(majorV, t), _mm512_maskz_slli_epi32(all, t, 16));
        const __m512 n = _mm512_maskz_cvtepi32_ps(all, _mm512_madd_epi16(pixels, weights));
        const __m128i bytes = _mm512_maskz_cvtepi32_epi8(
            all, _mm512_maskz_cvttps_epi32(all, _mm512_fmadd_ps(n, inverse, half)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
        t = _mm512_add_epi32(t, rV);
        const __mmask16 carry = _mm512_cmpgt_epi32_mask(t, majorV);
        t = _mm512_mask_sub_epi32(t, carry, t, majorV);
        o = _mm512_add_epi32(o, _mm512_mask_add_epi32(stepV, carry, stepV, minorStepV));
    }
    return i;
}
} // namespace

int WalkLineAvx512(const CLineWalk& w, uint8_t* out) {
    const int major = w.major, minor = w.minor;
    if (major < 17 || major > kRowsMajorLimit || minor < 1 || minor > major || !LineWalkHasAvx512())
        return 1;
    const int64_t reach =
        (std::abs(static_cast<int64_t>(w.majorStep)) + std::abs(static_cast<int64_t>(w.minorStep))) *
        (int64_t(major) + 16);
    if (reach >= kVectorOffsetLimit)
        return 1;
    return w.minorStep == 1 || w.minorStep == -1 ? WalkBlocks16<true>(w, out) : WalkBlocks16<false>(w, out);
}

bool LineWalkRowsTake(int major, int minor) {
    return minor >= 1 && 8 * minor <= kRowsSlopeEighths * major && major > kRowsLanes &&
           major <= kRowsMajorLimit && LineWalkHasAvx2();
}

bool WalkLineRows(const CLineWalk& w, uint8_t* out) {
    const int major = w.major, minor = w.minor;
    if ((w.majorStep != 1 && w.majorStep != -1) || !LineWalkRowsTake(major, minor))
        return false;
    const bool wide = LineWalkHasAvx512();
    if (w.majorStep == 1) {
        (wide ? WalkRows<false> : WalkRows2<false>)(w.start, w.minorStep, major, minor, major, out);
        return true;
    }
    // Walked from its far end a line takes the same pixel pairs and weights, in reverse order.
    const uint8_t* end = w.start - major + static_cast<intptr_t>(minor) * w.minorStep;
    (wide ? WalkRows<true> : WalkRows2<true>)(end, -w.minorStep, major, minor, major - 1, out);
    out[major] = *end; // all the last sample's weight is on its neighbour across: the line's end
    return true;
}

int WalkLineAvx2(const CLineWalk& w, uint8_t* out) {
    const int major = w.major, minor = w.minor;
    if (major < 9 || major > kVectorMajorLimit || minor < 1 || minor > major)
        return 1;
    const int64_t reach =
        (std::abs(static_cast<int64_t>(w.majorStep)) + std::abs(static_cast<int64_t>(w.minorStep))) *
        (int64_t(major) + 8);
    if (reach >= kVectorOffsetLimit)
        return 1;
    return w.minorStep == 1 || w.minorStep == -1 ? WalkBlocks<true>(w, out) : WalkBlocks<false>(w, out);
}

namespace {
// out[i] = from[-i] for i < n, sixteen bytes a step.
[[gnu::target("ssse3")]] void CopyReversed(const uint8_t* from, int n, uint8_t* out) {
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    int i = 0;
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(out + i),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from - i - 15)), reverse));
    for (; i < n; ++i)
        out[i] = from[-i];
}
} // namespace

bool CAntialiasLine::SampleLine(const CLine& line, const CSampleImage& image, int, float, float) {
    return SampleLineWith(line, image, nullptr);
}

bool CAntialiasLine::SampleLineWith(const CLine& line, const CSampleImage& image, CUprightPlane* upright) {
    if (!image.rows)
        return false;
    const CPackedPoint a = line.first, b = line.second;
    // No window test is made per pixel, so a line that leaves the image is refused whole.
    const CIntRect& w = image.window;
    auto inside = [&](CPackedPoint p) { return w.x0 <= p.x && p.x <= w.x1 && w.y0 <= p.y && p.y <= w.y1; };
    if (!inside(a) || !inside(b))
        return false;
    // The row walk reads within the line's box, inside the window. The gathers read a byte before
    // and two after each pixel: all within the plane when the line's box stays a pixel off the
    // window's first and two off its last pixel in address order.
    const auto address = [&](int x, int y) { return int64_t(y) * image.pitch + x; };
    const bool roomy = address(std::min(a.x, b.x), std::min(a.y, b.y)) - 1 >= address(w.x0, w.y0) &&
                       address(std::max(a.x, b.x), std::max(a.y, b.y)) + 2 <= address(w.x1, w.y1);
    // An upright line the row walk takes, or a column (a row of the copy), once the copy pays. A
    // level line too steep for the row walk gathers there too: its pixel pairs are adjacent bytes
    // of the copy, one gather in place of two, where the copy has a byte before and two after
    // each of them.
    const int across = std::abs(b.x - a.x), along = std::abs(b.y - a.y);
    const int64_t tall = int64_t(w.y1) - w.y0 + 1, copied = (int64_t(w.x1) - w.x0 + 1) * tall;
    const auto inCopy = [&](int x, int y) { return (int64_t(x) - w.x0) * tall + (y - w.y0); };
    const bool steep = upright && across > along && along > 0 && across > 16 &&
                       !LineWalkRowsTake(across, along) &&
                       inCopy(std::min(a.x, b.x), std::min(a.y, b.y)) >= 1 &&
                       inCopy(std::max(a.x, b.x), std::max(a.y, b.y)) + 2 < copied;
    // Upright lines pay for the copy; level lines too where no row walk takes them (no AVX-512):
    // there each of their samples costs two gathers in the image and one in the copy.
    const bool uprightLine = across < along && LineWalkRowsTake(along, std::max(across, 1));
    const bool gathersTwice = steep && !LineWalkHasAvx512();
    const bool transposed = upright && (uprightLine || steep) &&
                            upright->Take(image, uprightLine    ? along
                                                 : gathersTwice ? across
                                                                : 0);
    return Sample(a.x, a.y, b.x, b.y, image.pitch, image.rows[a.y] + a.x, true, roomy,
                  transposed ? upright : nullptr);
}

bool CAntialiasLine::SampleSegmentPart(const CShapePoint& p0, const CShapePoint& p1,
                                       const CSampleImage& image, int, float, float) {
    return SampleLine(CLine(p0.ToPacked(), p1.ToPacked()), image);
}

bool CAntialiasLine::SampleSegment(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int pitch,
                                   const uint8_t* start) {
    return Sample(x0, y0, x1, y1, pitch, start, false, false);
}

bool CAntialiasLine::Sample(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int pitch, const uint8_t* start,
                            bool boxed, bool vector, const CUprightPlane* upright) {
    const int dx = x1 - x0, dy = y1 - y0;
    const int major = std::max(std::abs(dx), std::abs(dy));
    const int minor = std::min(std::abs(dx), std::abs(dy));
    if (major == 0)
        return false;
    sx0 = x0;
    sy0 = y0;
    sx1 = x1;
    sy1 = y1;
    // The storage is kept when it is larger: a search samples many lines of varying length.
    if (!SetSize(major + 1, false))
        return false;
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    intptr_t majorStep, minorStep;
    if (std::abs(dx) < std::abs(dy)) {
        majorStep = sign(dy) * static_cast<intptr_t>(pitch);
        minorStep = sign(dx);
    } else {
        majorStep = dx < 0 ? -1 : 1;
        minorStep = sign(dy) * static_cast<intptr_t>(pitch);
        if (std::abs(dx) == std::abs(dy)) { // exact diagonal: both axes at once
            majorStep += minorStep;
            minorStep = 0;
        }
    }
    unsigned char* out = GetData();
    if (upright && dx == 0) { // a column of the image is a row of the copy
        const uint8_t* p = upright->Address(x0, y0);
        if (dy > 0)
            std::memcpy(out, p, static_cast<size_t>(major) + 1);
        else
            CopyReversed(p, major + 1, out);
        return true;
    }
    if (minorStep == 0) {
        if (majorStep == 1)
            std::memcpy(out, start, static_cast<size_t>(major) + 1);
        else if (majorStep == -1 && LineWalkHasAvx2())
            CopyReversed(start, major + 1, out);
        else
            for (int i = 0; i <= major; ++i)
                out[i] = start[i * majorStep];
        return true;
    }
    out[0] = start[0]; // all weight on the start pixel
    if (upright && std::abs(dx) < std::abs(dy)) {
        // In the copy the line's rows are columns: the same walk with its steps swapped.
        const CLineWalk level(upright->Address(x0, y0), sign(dy), sign(dx) * upright->Pitch(), major, minor);
        if (WalkLineRows(level, out))
            return true;
    } else if (upright) {
        // And its columns rows: the neighbour across is the next or the previous byte.
        const CLineWalk level(upright->Address(x0, y0), sign(dx) * upright->Pitch(), sign(dy), major, minor);
        int from = WalkLineAvx512(level, out);
        if (from == 1 && LineWalkHasAvx2())
            from = WalkLineAvx2(level, out);
        if (from > 1) {
            WalkLineScalar(level, from, out);
            return true;
        }
    }
    const CLineWalk walk(start, majorStep, minorStep, major, minor);
    if (boxed && WalkLineRows(walk, out))
        return true;
    int from = vector ? WalkLineAvx512(walk, out) : 1;
    if (from == 1 && vector && LineWalkHasAvx2())
        from = WalkLineAvx2(walk, out);
    WalkLineScalar(walk, from, out);
    return true;
}

bool CAntialiasLine::AssignLine(const uint8_t* samples, int n, CPackedPoint a, CPackedPoint b) {
    if (!samples || n <= 0 || !SetSize(n, false))
        return false;
    std::memcpy(GetData(), samples, static_cast<size_t>(n));
    sx0 = a.x;
    sy0 = a.y;
    sx1 = b.x;
    sy1 = b.y;
    return true;
}

bool CAntialiasLine::GetSamplePoint(int index, CPackedPoint& point) const {
    const int dx = sx1 - sx0, dy = sy1 - sy0;
    const int m = std::max(std::max(std::abs(dx), std::abs(dy)), 1);
    const int half = m / 2;
    const int x = sx0 + (dx * index + (sx1 >= sx0 ? half : -half)) / m;
    const int y = sy0 + (dy * index + (sy1 >= sy0 ? half : -half)) / m;
    point = CPackedPoint(x, y);
    return true;
}

bool CAntialiasLine::GetSubPixelPoint(float index, double& x, double& y) const {
    const int dx = sx1 - sx0, dy = sy1 - sy0;
    const int m = std::max(std::max(std::abs(dx), std::abs(dy)), 1);
    x = sx0 + static_cast<double>(dx) * index / m;
    y = sy0 + static_cast<double>(dy) * index / m;
    return true;
}

CAntialiasLine::CGrayscaleTracer::CGrayscaleTracer(unsigned char* buffer, int size, const CImageDraw& draw)
    : cursor(buffer), end(buffer + std::max(size, 0)), rows(draw.GetRowTable()) {
    const _POINTPAIR w = draw.GetWindow();
    clipX0 = w.first.x + 1;
    clipY0 = w.first.y + 1;
    clipX1 = w.second.x - 1;
    clipY1 = w.second.y - 1;
}

bool CAntialiasLine::CGrayscaleTracer::Visit(int32_t x, int32_t y) {
    if (cursor >= end)
        return false;
    const int32_t c = x >> 16, r = y >> 16;
    // The clip keeps the right and lower neighbours of an interpolated point inside the window.
    if (!rows || c < clipX0 || c > clipX1 || r < clipY0 || r > clipY1)
        return true;
    const int32_t fx = x & 0xFFFF, fy = y & 0xFFFF;
    auto between = [](int32_t f) { return f >= 128 && f <= 65408; };
    if (between(fx) || between(fy)) {
        const uint8_t* r0 = rows[r];
        const uint8_t* r1 = rows[r + 1];
        const int32_t top = (r0[c] * 65536 + (r0[c + 1] - r0[c]) * fx) >> 16;
        const int32_t bottom = (r1[c] * 65536 + (r1[c + 1] - r1[c]) * fx) >> 16;
        *cursor = static_cast<unsigned char>((top * 65536 + fy * (bottom - top)) >> 16);
    } else { // within 1/512 pixel of a whole pixel: no interpolation
        *cursor = rows[(y + 32768) >> 16][(x + 32768) >> 16];
    }
    ++cursor;
    return true;
}

CAntialiasLine::CGrayscaleMarker::CGrayscaleMarker(CImageDraw& imageDraw, const uint8_t* colourOfGrey)
    : draw(&imageDraw), rows(imageDraw.GetRowTable()) {
    std::memcpy(table, colourOfGrey, sizeof table);
    const _POINTPAIR w = imageDraw.GetWindow();
    clipX0 = w.first.x;
    clipY0 = w.first.y;
    clipX1 = w.second.x;
    clipY1 = w.second.y;
}

bool CAntialiasLine::CGrayscaleMarker::Visit(int32_t x, int32_t y) {
    const int32_t c = x >> 16, r = y >> 16;
    // The grey value is read from the image, so points off it are passed over.
    if (rows && c >= clipX0 && c <= clipX1 && r >= clipY0 && r <= clipY1)
        draw->SetPixel(c, r, table[rows[r][c]]);
    return true;
}

bool CAntialiasLine::PrepareCurve(const CImageDraw& draw, int n) {
    if (n <= 0 || !draw.GetRowTable() || !SetSize(n, true))
        return false;
    std::memset(GetData(), 0, static_cast<size_t>(n));
    return true;
}
