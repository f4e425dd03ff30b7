/*
 * Fills buffers with bilinear samples taken at equal steps along a straight run, in Q11 integers
 * or in floating point. The integer runs also record each position, while the floating-point ones
 * write values only. Segment calls turn two end points into a start and a step and join the step
 * functions. Float runs go through a four-lane path where SSE2 is available and fall back to the
 * scalar template, which double runs use throughout.
 */
#include "imaging/profile/bilinear_sampler.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Both out and positions need room for n entries. A step truncated to Q11 loses up to 1/2048 pixel
// each time, so 1000 samples may drift by almost half a pixel.
void SampleBilinearRun(uint8_t* out, int32_t x, int32_t y, int32_t dx, int32_t dy, int n, const uint8_t* base,
                       int pitch, CQ11Point* positions) {
    for (int i = 0; i < n; ++i) {
        positions[i] = {x, y};
        out[i] = static_cast<uint8_t>(SampleBilinear(x, y, pitch, base));
        x += dx;
        y += dy;
    }
}

// One position serves all three planes, which must therefore share pitch and origin; out needs 3 *
// n bytes.
void SampleBilinearRunRgb(uint8_t* out, int32_t x, int32_t y, int32_t dx, int32_t dy, int n,
                          const uint8_t* red, const uint8_t* green, const uint8_t* blue, int pitch,
                          CQ11Point* positions) {
    for (int i = 0; i < n; ++i) {
        positions[i] = {x, y};
        out[3 * i] = static_cast<uint8_t>(SampleBilinear(x, y, pitch, red));
        out[3 * i + 1] = static_cast<uint8_t>(SampleBilinear(x, y, pitch, green));
        out[3 * i + 2] = static_cast<uint8_t>(SampleBilinear(x, y, pitch, blue));
        x += dx;
        y += dy;
    }
}

namespace {

// The cast truncates toward zero, so the weights stay within 0 to 1 only for coordinates that are
// not negative. All four pixels are read even when a weight is 0. With fx = 0.25, fy = 0 and
// pixels 10 and 20, 12.5 + 0.5 gives 13.
template <class T> void StepsT(uint8_t* out, T x, T y, T dx, T dy, int n, const uint8_t* base, int pitch) {
    for (int i = 0; i < n; ++i) {
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        const T fx = x - ix, fy = y - iy;
        const uint8_t* p = base + ix + static_cast<intptr_t>(pitch) * iy;
        const T v = (1 - fx) * (1 - fy) * p[0] + fx * (1 - fy) * p[1] + (1 - fx) * fy * p[pitch] +
                    fx * fy * p[pitch + 1] + static_cast<T>(0.5);
        out[i] = static_cast<uint8_t>(static_cast<int>(v));
        x += dx;
        y += dy;
    }
}

// The float steps, four samples at a time: positions still advance one step at a time (the same
// rounding), the weights and sums are the scalar expression lane by lane in the same order, so the
// values equal StepsT<float>'s. A block whose pixel coordinates do not fit 0..32767 runs scalar.
void StepsFloat(uint8_t* out, float x, float y, float dx, float dy, int n, const uint8_t* base, int pitch) {
    int i = 0;
#if defined(__SSE2__)
    // The pitch goes into a signed 16-bit lane of the multiply below, so a larger or negative one
    // takes the scalar path.
    if (pitch >= 0 && pitch <= 32767) {
        const __m128i high = _mm_set1_epi32(~0x7FFF), zero = _mm_setzero_si128(),
                      low16 = _mm_set1_epi32(0xFFFF);
        // Multiply-add yields ix * 1 + iy * pitch in each lane: ix = 5, iy = 3 and pitch 640 give
        // offset 1925.
        const __m128i rowWeights = _mm_set1_epi32(1 | (pitch << 16));
        const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
        for (; i + 4 <= n; i += 4) {
            alignas(16) float xs[4], ys[4];
            for (int k = 0; k < 4; ++k) {
                xs[k] = x;
                ys[k] = y;
                x += dx;
                y += dy;
            }
            const __m128 xv = _mm_load_ps(xs), yv = _mm_load_ps(ys);
            const __m128i ix = _mm_cvttps_epi32(xv), iy = _mm_cvttps_epi32(yv);
            // Any bit above the low 15 marks a negative or too large coordinate. The block then
            // runs scalar from the stored positions, since x and y have already moved on.
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(ix, iy), high), zero)) !=
                0xFFFF) {
                for (int k = 0; k < 4; ++k)
                    StepsT<float>(out + i + k, xs[k], ys[k], 0.0f, 0.0f, 1, base, pitch);
                continue;
            }
            alignas(16) int32_t offsets[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(offsets),
                            _mm_madd_epi16(_mm_or_si128(ix, _mm_slli_epi32(iy, 16)), rowWeights));
            // Two bytes per row are exactly the pixels the scalar code reads, so the block touches
            // no memory beyond them.
            uint16_t upper[4], lower[4];
            for (int k = 0; k < 4; ++k) {
                const uint8_t* p = base + offsets[k];
                std::memcpy(&upper[k], p, 2);
                std::memcpy(&lower[k], p + pitch, 2);
            }
            const __m128i pixels =
                _mm_setr_epi16(static_cast<int16_t>(upper[0]), static_cast<int16_t>(upper[1]),
                               static_cast<int16_t>(upper[2]), static_cast<int16_t>(upper[3]),
                               static_cast<int16_t>(lower[0]), static_cast<int16_t>(lower[1]),
                               static_cast<int16_t>(lower[2]), static_cast<int16_t>(lower[3]));
            // Widening leaves the left pixel in the low half of each 32-bit lane and the right one
            // in the high half, which the mask and the shift then separate.
            const __m128i top = _mm_unpacklo_epi8(pixels, zero), bottom = _mm_unpackhi_epi8(pixels, zero);
            const __m128 p00 = _mm_cvtepi32_ps(_mm_and_si128(top, low16));
            const __m128 p10 = _mm_cvtepi32_ps(_mm_srli_epi32(top, 16));
            const __m128 p01 = _mm_cvtepi32_ps(_mm_and_si128(bottom, low16));
            const __m128 p11 = _mm_cvtepi32_ps(_mm_srli_epi32(bottom, 16));
            const __m128 fx = _mm_sub_ps(xv, _mm_cvtepi32_ps(ix)), fy = _mm_sub_ps(yv, _mm_cvtepi32_ps(iy));
            const __m128 gx = _mm_sub_ps(one, fx), gy = _mm_sub_ps(one, fy);
            __m128 v = _mm_mul_ps(_mm_mul_ps(gx, gy), p00);
            v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(fx, gy), p10));
            v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(gx, fy), p01));
            v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(fx, fy), p11));
            alignas(16) int32_t values[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(values), _mm_cvttps_epi32(_mm_add_ps(v, half)));
            for (int k = 0; k < 4; ++k)
                out[i + k] = static_cast<uint8_t>(values[k]);
        }
    }
#endif
    // Takes the last samples that do not fill a block, or the whole run when the block path was
    // not entered.
    StepsT<float>(out + i, x, y, dx, dy, n - i, base, pitch);
}

template <class T>
void SegmentT(uint8_t* out, T x0, T y0, T x1, T y1, int n, const uint8_t* base, int pitch) {
    // Both ends are included, so n samples have n - 1 steps: 0 to 9 in 4 samples steps by 3. For n
    // = 1 the divisor stays 1 and only the start is sampled.
    const int k = n - 1 < 1 ? 1 : n - 1;
    if constexpr (std::is_same_v<T, float>)
        StepsFloat(out, x0, y0, (x1 - x0) / k, (y1 - y0) / k, n, base, pitch);
    else
        StepsT<T>(out, x0, y0, (x1 - x0) / k, (y1 - y0) / k, n, base, pitch);
}

} // namespace

void SampleBilinearStepsD(uint8_t* out, double x, double y, double dx, double dy, int n, const uint8_t* base,
                          int pitch) {
    StepsT<double>(out, x, y, dx, dy, n, base, pitch);
}

void SampleBilinearSteps(uint8_t* out, float x, float y, float dx, float dy, int n, const uint8_t* base,
                         int pitch) {
    StepsFloat(out, x, y, dx, dy, n, base, pitch);
}

void SampleBilinearSegmentD(uint8_t* out, double x0, double y0, double x1, double y1, int n,
                            const uint8_t* base, int pitch) {
    SegmentT<double>(out, x0, y0, x1, y1, n, base, pitch);
}

void SampleBilinearSegment(uint8_t* out, float x0, float y0, float x1, float y1, int n, const uint8_t* base,
                           int pitch) {
    SegmentT<float>(out, x0, y0, x1, y1, n, base, pitch);
}
