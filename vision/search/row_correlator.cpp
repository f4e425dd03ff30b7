#include "vision/search/row_correlator.h"

#include "vision/filters/vectorised_row.h"

#include <algorithm>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#define MORVANTIS_ROW_CORRELATOR_X86 1
#endif

namespace {

// The widened and byte rows are read up to this far past their last pixel.
constexpr int kRowPadding = 128;

void PortableRow(const uint8_t* image, const uint8_t* templ, int w, int n, int32_t* out) {
    for (int x = 0; x < n; ++x) {
        int32_t s = 0;
        for (int i = 0; i < w; ++i)
            s += image[x + i] * templ[i];
        out[x] = s;
    }
}

#if defined(MORVANTIS_ROW_CORRELATOR_X86)

// 16-bit multiply-add of pairs: a 32-bit lane of the widened row read at x + i holds the pixels
// x + i + 2L and x + i + 2L + 1, so one load feeds the even placements and the load one pixel on
// the odd ones; the two are interleaved again on the way out. 32 placements per block.
__attribute__((target("avx2"), always_inline)) inline void StoreInterleaved(int32_t* d, __m256i e,
                                                                            __m256i o) {
    const __m256i lo = _mm256_unpacklo_epi32(e, o), hi = _mm256_unpackhi_epi32(e, o);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}

__attribute__((target("avx2"))) void Avx2Row(const int16_t* image, const uint32_t* pairs, int pairCount,
                                             int n, int32_t* out) {
    for (int x = 0; x < n; x += 32) {
        __m256i e0 = _mm256_setzero_si256(), o0 = e0, e1 = e0, o1 = e0;
        const int16_t* p = image + x;
        for (int k = 0; k < pairCount; ++k, p += 2) {
            const __m256i t = _mm256_set1_epi32(static_cast<int>(pairs[k]));
            e0 = _mm256_add_epi32(
                e0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), t));
            o0 = _mm256_add_epi32(
                o0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), t));
            e1 = _mm256_add_epi32(
                e1, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), t));
            o1 = _mm256_add_epi32(
                o1, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 17)), t));
        }
        StoreInterleaved(out + x, e0, o0);
        StoreInterleaved(out + x + 16, e1, o1);
    }
}

// GCC's 512-bit intrinsics start from undefined registers, which its flow analysis reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Unsigned pixels times signed template bytes, four at a time: the template less 128 fits a
// signed byte, and 128 times the window's pixel sum puts the difference back. Each 32-bit lane
// takes the four pixels from its own placement on, gathered from one load by a byte permutation.
// With a row of single-precision sums given, each placement's value is added to its sum instead.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni"))) void
Avx512Row(const uint8_t* image, const uint32_t* quads, int quadCount, const int32_t* windowSums, int n,
          int32_t* out, float* total) {
    // Lane L takes pixels L .. L + 3 of a load (taps 4k on), or L + 4 .. L + 7 (taps 4k + 4 on).
    alignas(64) uint8_t order[2][64];
    for (int l = 0; l < 16; ++l)
        for (int k = 0; k < 4; ++k) {
            order[0][4 * l + k] = static_cast<uint8_t>(l + k);
            order[1][4 * l + k] = static_cast<uint8_t>(l + k + 4);
        }
    const __m512i first = _mm512_load_si512(order[0]), second = _mm512_load_si512(order[1]);
    // Four blocks of 16 placements, each with two chains of taps, so eight sums are in flight.
    for (int x = 0; x < n; x += 64) {
        __m512i a[8];
        for (auto& v : a)
            v = _mm512_setzero_si512();
        const uint8_t* p = image + x;
        int k = 0;
        for (; k + 2 <= quadCount; k += 2, p += 8) {
            const __m512i t0 = _mm512_set1_epi32(static_cast<int>(quads[k]));
            const __m512i t1 = _mm512_set1_epi32(static_cast<int>(quads[k + 1]));
            for (int b = 0; b < 4; ++b) {
                const __m512i v = _mm512_loadu_si512(p + 16 * b);
                a[b] = _mm512_dpbusd_epi32(a[b], _mm512_permutexvar_epi8(first, v), t0);
                a[4 + b] = _mm512_dpbusd_epi32(a[4 + b], _mm512_permutexvar_epi8(second, v), t1);
            }
        }
        if (k < quadCount) {
            const __m512i t0 = _mm512_set1_epi32(static_cast<int>(quads[k]));
            for (int b = 0; b < 4; ++b)
                a[b] = _mm512_dpbusd_epi32(
                    a[b], _mm512_permutexvar_epi8(first, _mm512_loadu_si512(p + 16 * b)), t0);
        }
        for (int b = 0; b < 4; ++b) {
            const __m512i sums = _mm512_loadu_si512(windowSums + x + 16 * b);
            const __m512i dots =
                _mm512_add_epi32(_mm512_add_epi32(a[b], a[4 + b]), _mm512_slli_epi32(sums, 7));
            if (total)
                _mm512_storeu_ps(total + x + 16 * b, _mm512_add_ps(_mm512_loadu_ps(total + x + 16 * b),
                                                                   _mm512_cvtepi32_ps(dots)));
            else
                _mm512_storeu_si512(out + x + 16 * b, dots);
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

VECTORISED_ROW void AddDots(const int32_t* __restrict dots, float* __restrict total, int n) {
    for (int x = 0; x < n; ++x)
        total[x] += static_cast<float>(dots[x]);
}

} // namespace

bool CRowCorrelator::Runs(Variant v) {
    switch (v) {
    case Variant::Portable:
        return true;
#if defined(MORVANTIS_ROW_CORRELATOR_X86)
    case Variant::Avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case Variant::Avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
#endif
    default:
        return false;
    }
}

CRowCorrelator::Variant CRowCorrelator::Best() {
    static const Variant best = Runs(Variant::Avx512) ? Variant::Avx512
                                : Runs(Variant::Avx2) ? Variant::Avx2
                                                      : Variant::Portable;
    return best;
}

bool CRowCorrelator::SetTemplate(const CRowSet& templ) {
    templateWidth = RowSetWidth(templ);
    const int h = RowSetHeight(templ);
    pairCount = (templateWidth + 1) / 2;
    quadCount = (templateWidth + 3) / 4;
    try {
        templateRows.assign(size_t(h), nullptr);
        pairs.assign(size_t(h) * pairCount, 0);
        quads.assign(size_t(h) * quadCount, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int j = 0; j < h; ++j) {
        const uint8_t* t = templ[j].GetData();
        templateRows[j] = t;
        for (int i = 0; i < templateWidth; ++i) {
            pairs[size_t(j) * pairCount + i / 2] |= uint32_t{t[i]} << (16 * (i % 2));
            const uint8_t less = static_cast<uint8_t>(static_cast<int8_t>(t[i] - 128));
            quads[size_t(j) * quadCount + i / 4] |= uint32_t{less} << (8 * (i % 4));
        }
    }
    return true;
}

bool CRowCorrelator::SetImage(const CRowSet& image) {
    imageWidth = RowSetWidth(image);
    const int h = RowSetHeight(image);
    stride = imageWidth + kRowPadding;
    try {
        imageRows.assign(size_t(h), nullptr);
        for (int y = 0; y < h; ++y)
            imageRows[y] = image[y].GetData();
        if (variant == Variant::Avx2) {
            widened.assign(size_t(h) * stride, 0);
            for (int y = 0; y < h; ++y)
                std::copy(imageRows[y], imageRows[y] + imageWidth, widened.begin() + ptrdiff_t(y) * stride);
        } else if (variant == Variant::Avx512) {
            // Each row's pixels and, per placement, the sum of the template's width of them.
            paddedImage.assign(size_t(h) * stride, 0);
            windowSums.assign(size_t(h) * stride, 0);
            for (int y = 0; y < h; ++y) {
                const uint8_t* row = imageRows[y];
                std::copy(row, row + imageWidth, paddedImage.begin() + ptrdiff_t(y) * stride);
                int32_t* sums = windowSums.data() + size_t(y) * stride;
                int32_t s = 0;
                for (int i = 0; i < std::min(templateWidth, imageWidth); ++i)
                    s += row[i];
                for (int x = 0; x + templateWidth <= imageWidth; ++x) {
                    sums[x] = s;
                    if (x + templateWidth < imageWidth)
                        s += row[x + templateWidth] - row[x];
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CRowCorrelator::Correlate(int r, int j, int n, int32_t* out) const {
    switch (variant) {
#if defined(MORVANTIS_ROW_CORRELATOR_X86)
    case Variant::Avx2:
        return Avx2Row(widened.data() + size_t(r) * stride, pairs.data() + size_t(j) * pairCount, pairCount,
                       n, out);
    case Variant::Avx512:
        return Avx512Row(paddedImage.data() + size_t(r) * stride, quads.data() + size_t(j) * quadCount,
                         quadCount, windowSums.data() + size_t(r) * stride, n, out, nullptr);
#endif
    default:
        return PortableRow(imageRows[r], templateRows[j], templateWidth, n, out);
    }
}

void CRowCorrelator::Accumulate(int r, int j, int n, float* total, int32_t* scratch) const {
#if defined(MORVANTIS_ROW_CORRELATOR_X86)
    if (variant == Variant::Avx512)
        return Avx512Row(paddedImage.data() + size_t(r) * stride, quads.data() + size_t(j) * quadCount,
                         quadCount, windowSums.data() + size_t(r) * stride, n, nullptr, total);
#endif
    Correlate(r, j, n, scratch);
    AddDots(scratch, total, n);
}
