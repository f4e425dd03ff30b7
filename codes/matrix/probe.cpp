/*
 * Turns a strip of image pixels into a one-dimensional edge profile and locates edges in it to a
 * fraction of a sample. An acquisition clips the probe to the image, sums parallel lines of pixels
 * (or takes a quartile across them) into the profile, then ProcessEdgeMap filters it in place and
 * rewinds the searches. ComputeThreshold and the Find methods work on that filtered profile, so an
 * acquisition has to succeed first. Repeated Find calls advance through forwardIndex or
 * backwardIndex, and SetEdgeAt writes the position found. The vector routines at the top speed up
 * bilinear sampling without changing its values.
 */
#include "codes/matrix/probe.h"

#include "foundation/stats/timing_statistic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The target attribute and the processor query used below are GCC and Clang features, hence the
// compiler test as well as the x86-64 one.
#define MORVANTIS_PROBE_AVX2 1
#endif

namespace {

int Magnitude(int v) {
    return v < 0 ? -v : v;
}

// One step of an edge search over polarity-folded values, the same walking either way: a value at or
// over the threshold that does not fall from the neighbour just visited starts or continues a plateau,
// which is a peak once the value ahead is lower; with a fixed polarity, a value at or below
// -threshold resets the search.
void EdgePeakStep(int v, int prev, int next, int threshold, int polarity, bool& plateau, bool& peak,
                  bool& reset) {
    if (v >= threshold) {
        // Equality continues a plateau that is already open but does not open one: in 70, 60, 60,
        // 30 the 70 is a peak and the second 60 is not, because the fall from 70 closed the
        // plateau.
        if (prev < v || (prev == v && plateau)) {
            plateau = true;
            // The peak is reported at the last entry of a plateau in walking order. With threshold
            // 50, the values 40, 60, 60, 30 open a plateau at the first 60 and give the peak at
            // the second.
            if (next < v) {
                peak = true;
                plateau = false;
            }
        }
        if (v < prev)
            plateau = false;
    } else if (polarity != 0 && v <= -threshold) {
        // With polarity 0 the caller passes magnitudes, which have no opposite sign, so a reset
        // exists for fixed polarities alone.
        reset = true;
    }
}

// Q10Bilinear of samples X + m dx, Y + m dy four at a time, added to sums[m] or stored as bytes;
// returns how many it did (a multiple of four; the caller does the rest). Every sample and its
// right and lower neighbours lie inside the image, whose sides and pitch are below 32768, so
// positions fit 32 bits and pixel coordinates 16. The same integers as Q10Bilinear: top and bottom
// are the weighted pairs, and fy (bottom - top) is split at bit 10 so that every product fits a
// 16-bit multiply.
template <bool kAdd, class Out>
int Q10Fours(Out* sums, int n, int64_t X, int64_t Y, int64_t dx, int64_t dy, const uint8_t* image,
             int pitch) {
#if defined(__SSE2__)
    if (n < 4)
        return 0;
    const int32_t x0 = static_cast<int32_t>(X), y0 = static_cast<int32_t>(Y);
    const int32_t sx = static_cast<int32_t>(dx), sy = static_cast<int32_t>(dy);
    // Positions are in 1/1024 pixel: the low ten bits are the fraction, the rest the pixel
    // coordinate.
    __m128i xv = _mm_setr_epi32(x0, x0 + sx, x0 + 2 * sx, x0 + 3 * sx);
    __m128i yv = _mm_setr_epi32(y0, y0 + sy, y0 + 2 * sy, y0 + 3 * sy);
    const __m128i stepX = _mm_set1_epi32(4 * sx), stepY = _mm_set1_epi32(4 * sy);
    const __m128i frac = _mm_set1_epi32(1023), low16 = _mm_set1_epi32(0xFFFF), one024 = _mm_set1_epi32(1024);
    // Each 32-bit lane holds the pair (1, pitch). Multiplied with a packed (x, y) pair and summed,
    // it gives x + y * pitch, the byte offset of the pixel.
    const __m128i rowWeights = _mm_set1_epi32(1 | (pitch << 16)), half = _mm_set1_epi32(512);
    const __m128i zero = _mm_setzero_si128();
    int m = 0;
    for (; m + 4 <= n; m += 4) {
        const __m128i fx = _mm_and_si128(xv, frac), fy = _mm_and_si128(yv, frac);
        // x goes in the low half and y in the high half of each lane. The OR is a valid merge
        // because coordinates are non-negative and below 32768, so x leaves the high half zero.
        const __m128i packed =
            _mm_or_si128(_mm_srai_epi32(xv, 10), _mm_slli_epi32(_mm_srai_epi32(yv, 10), 16));
        alignas(16) int32_t offsets[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(offsets), _mm_madd_epi16(packed, rowWeights));
        uint16_t upper[4], lower[4];
        // Two bytes from the sample's row and two from the row below are the four pixels that
        // bilinear interpolation needs. memcpy permits the unaligned address.
        for (int k = 0; k < 4; ++k) {
            const uint8_t* p = image + offsets[k];
            std::memcpy(&upper[k], p, 2);
            std::memcpy(&lower[k], p + pitch, 2);
        }
        const __m128i pixels = _mm_setr_epi16(static_cast<int16_t>(upper[0]), static_cast<int16_t>(upper[1]),
                                              static_cast<int16_t>(upper[2]), static_cast<int16_t>(upper[3]),
                                              static_cast<int16_t>(lower[0]), static_cast<int16_t>(lower[1]),
                                              static_cast<int16_t>(lower[2]), static_cast<int16_t>(lower[3]));
        // The weight pair (1024 - fx, fx) matches the pixel order left, right. Pixels 100 and 200
        // with fx = 256 give 768 * 100 + 256 * 200 = 128000, which is 125 * 1024.
        const __m128i wx = _mm_or_si128(_mm_sub_epi32(one024, fx), _mm_slli_epi32(fx, 16));
        const __m128i top = _mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), wx);
        const __m128i bottom = _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), wx);
        const __m128i d = _mm_sub_epi32(bottom, top);
        // The difference d reaches 255 * 1024 either way, too large for 16 bits. Its parts d >> 10
        // and d & 1023 each fit, and 1024 * fy * (d >> 10) + fy * (d & 1023) restores fy * d
        // exactly, for negative d too, since the shift rounds down.
        const __m128i split = _mm_or_si128(_mm_and_si128(_mm_srai_epi32(d, 10), low16),
                                           _mm_slli_epi32(_mm_and_si128(d, frac), 16));
        const __m128i high = _mm_madd_epi16(split, fy);                    // fy (d >> 10)
        const __m128i low = _mm_madd_epi16(split, _mm_slli_epi32(fy, 16)); // fy (d & 1023)
        const __m128i v = _mm_srai_epi32(
            _mm_add_epi32(_mm_slli_epi32(_mm_add_epi32(top, high), 10), _mm_add_epi32(low, half)), 20);
        if constexpr (kAdd) {
            __m128i* out = reinterpret_cast<__m128i*>(sums + m);
            _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), v));
        } else {
            // Interpolated values lie between 0 and 255, so the saturating packs merely narrow
            // them; the four results end up in the low four bytes.
            const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(v, zero), zero));
            std::memcpy(sums + m, &bytes, 4);
        }
        xv = _mm_add_epi32(xv, stepX);
        yv = _mm_add_epi32(yv, stepY);
    }
    return m;
#else
    (void)sums;
    (void)n;
    (void)X;
    (void)Y;
    (void)dx;
    (void)dy;
    (void)image;
    (void)pitch;
    return 0;
#endif
}

#if defined(MORVANTIS_PROBE_AVX2)
// Q10Bilinear of samples X + m dx, Y + m dy eight at a time, added to sums[m], on processors with
// 256-bit integer lanes (chosen at run time); how many it did (a multiple of eight). The expression
// is Q10Bilinear's in 32-bit lanes, so the values are the same. Each sample's pixel pairs are read
// as 4 bytes: the caller keeps every sample two rows above the image's last, so that the two bytes
// past a pair are still inside it. Positions and offsets fit 32 bits as in Q10Fours.
__attribute__((target("avx2"))) int Q10EightsAdd(int32_t* sums, int n, int64_t X, int64_t Y, int64_t dx,
                                                 int64_t dy, const uint8_t* image, int pitch) {
    // Must be reached only after HasAvx2 has returned true: the function is compiled for AVX2
    // whatever the rest of the program targets, and a processor without it would fault on these
    // instructions.
    if (n < 8)
        return 0;
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int32_t sx = static_cast<int32_t>(dx), sy = static_cast<int32_t>(dy);
    __m256i xv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(X)),
                                  _mm256_mullo_epi32(lane, _mm256_set1_epi32(sx)));
    __m256i yv = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(Y)),
                                  _mm256_mullo_epi32(lane, _mm256_set1_epi32(sy)));
    const __m256i stepX = _mm256_set1_epi32(8 * sx), stepY = _mm256_set1_epi32(8 * sy);
    const __m256i frac = _mm256_set1_epi32(1023), byte = _mm256_set1_epi32(0xFF);
    const __m256i pitches = _mm256_set1_epi32(pitch), half = _mm256_set1_epi32(512);
    // The gathers below use scale 1, so offsets count bytes from these pointers even though the
    // intrinsic wants an int pointer.
    const int* upperRow = reinterpret_cast<const int*>(image);
    const int* lowerRow = reinterpret_cast<const int*>(image + pitch);
    int m = 0;
    for (; m + 8 <= n; m += 8) {
        const __m256i fx = _mm256_and_si256(xv, frac), fy = _mm256_and_si256(yv, frac);
        const __m256i offsets = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(yv, 10), pitches),
                                                 _mm256_srai_epi32(xv, 10));
        const __m256i upper = _mm256_i32gather_epi32(upperRow, offsets, 1);
        const __m256i lower = _mm256_i32gather_epi32(lowerRow, offsets, 1);
        // x86 is little-endian, so the lowest byte of a gathered word is the left pixel and the
        // next one the right; the two upper bytes are masked away.
        const __m256i p00 = _mm256_and_si256(upper, byte),
                      p10 = _mm256_and_si256(_mm256_srli_epi32(upper, 8), byte);
        const __m256i p01 = _mm256_and_si256(lower, byte),
                      p11 = _mm256_and_si256(_mm256_srli_epi32(lower, 8), byte);
        // 1024 * left + fx * (right - left) is the same integer as the weighted pair (1024 - fx) *
        // left + fx * right. The 32-bit multiply makes the split of Q10Fours unnecessary.
        const __m256i top =
            _mm256_add_epi32(_mm256_slli_epi32(p00, 10), _mm256_mullo_epi32(fx, _mm256_sub_epi32(p10, p00)));
        const __m256i bottom =
            _mm256_add_epi32(_mm256_slli_epi32(p01, 10), _mm256_mullo_epi32(fx, _mm256_sub_epi32(p11, p01)));
        const __m256i v = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(top, 10),
                                              _mm256_mullo_epi32(fy, _mm256_sub_epi32(bottom, top))),
                             half),
            20);
        __m256i* out = reinterpret_cast<__m256i*>(sums + m);
        _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), v));
        xv = _mm256_add_epi32(xv, stepX);
        yv = _mm256_add_epi32(yv, stepY);
    }
    return m;
}

// The processor is asked once, at the first call; the static keeps the answer for later ones.
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
#endif

} // namespace

// Stores interpolated bytes for as many whole groups of four as fit in n and returns that count; 0
// means nothing was written and the caller handles all samples itself. The checks concern
// arithmetic range, not the image: the caller must make sure that every sample and its right and
// lower neighbours are inside.
int SampleQ10Fours(uint8_t* out, int n, int64_t X, int64_t Y, int64_t dx, int64_t dy, const uint8_t* image,
                   int width, int height, int pitch) {
    const int64_t limit = int64_t{32768} * 1024;
    auto fits = [&](int64_t x, int64_t y) { return x >= 0 && y >= 0 && x < limit && y < limit; };
    // Positions change linearly, so testing the first and the last sample bounds those between.
    // The step limit of 65536 is 64 pixels per sample.
    if (n < 4 || width > 32767 || height > 32767 || pitch < 0 || pitch > 32767 || dx < -65536 || dx > 65536 ||
        dy < -65536 || dy > 65536 || !fits(X, Y) || !fits(X + (n - 1) * dx, Y + (n - 1) * dy))
        return 0;
    return Q10Fours<false>(out, n, X, Y, dx, dy, image, pitch);
}

// A default kernel is installed so that an acquisition works before any kernel is chosen.
CProbe::CProbe() {
    SetEdgeKernel(5);
}

CProbe::~CProbe() = default;

// Only the pointer is kept, so the pixels must stay valid until the acquisitions that read them
// are done. The searches use the profile and no longer need the image.
void CProbe::SetImage(const uint8_t* pixels, int w, int h, int pitch) {
    image = pixels;
    imageWidth = w;
    imageHeight = h;
    imagePitch = pitch;
}

// Builds an antisymmetric step filter whose positive response means brighter pixels further along
// the direction. For n = 5 the taps are -20, -10, 0, 10, 20 and the norm is 3; a step of 30 grey
// levels gives 30 * (10 + 20) / 3 = 300, ten times the step. The norm 2h - 1 keeps this factor of
// ten for every size, so thresholds carry over between sizes. A refused size leaves the previous
// kernel in place.
bool CProbe::SetEdgeKernel(int n) {
    if (n < 2 || n > kMaxKernel)
        return false;
    const int h = n / 2;
    int t = 0;
    for (int i = 0; i < h - 1; ++i)
        kernel[t++] = -20;
    kernel[t++] = -10;
    if (n % 2)
        kernel[t++] = 0;
    kernel[t++] = 10;
    for (int i = 0; i < h - 1; ++i)
        kernel[t++] = 20;
    kernelNorm = 2 * h - 1;
    kernelSize = n;
    return true;
}

// Builds a symmetric filter that answers to a line rather than a step. For n = 5 the taps are -10,
// 10, 0, 10, -10. The two inner taps balance the outer ones, so the sum is zero and an even grey
// area gives no response whatever its brightness.
bool CProbe::SetRidgeKernel(int n) {
    if (n < 2 || n > kMaxKernel)
        return false;
    const int h = n / 2;
    int t = 0;
    for (int i = 0; i < h - 1; ++i)
        kernel[t++] = -10;
    kernel[t++] = 10 * h - 10;
    if (n % 2)
        kernel[t++] = 0;
    kernel[t++] = 10 * h - 10;
    for (int i = 0; i < h - 1; ++i)
        kernel[t++] = -10;
    kernelNorm = 2 * h - 1;
    kernelSize = n;
    return true;
}

// Replaces both buffers, so pointers taken from the earlier ones become invalid. The caller gets
// either both arrays or neither: if one allocation fails, the other is released and allocated
// stays 0, which ProcessEdgeMap checks.
int CProbe::AllocateProfile(int n) {
    profile.reset();
    indexList.reset();
    allocated = 0;
    if (n <= 0)
        return 0;
    profile.reset(new (std::nothrow) int32_t[n]);
    indexList.reset(new (std::nothrow) int32_t[n]);
    if (!profile || !indexList) {
        profile.reset();
        indexList.reset();
        return kNoMemory;
    }
    allocated = n;
    return 0;
}

// Bounds are inclusive at the centre of the last pixel. Comparisons with NaN are false, so such a
// point counts as outside.
bool CProbe::IsInside(float x, float y) const {
    return x >= 0.0f && x <= static_cast<float>(imageWidth - 1) && y >= 0.0f &&
           y <= static_cast<float>(imageHeight - 1);
}

// Returns the first sample of the first line. It steps back half a kernel so that, for odd kernel
// sizes, the first filter value is centred on start, and half the width sideways so that the lines
// straddle start. With direction (1, 0), width 5, step 1 and kernel 5 this is start + (-2, +2);
// later lines move towards negative y.
ProbePoint CProbe::FirstLineStart() const {
    const float across = static_cast<float>((width / 2) * widthStep);
    const float back = static_cast<float>(kernelSize / 2);
    return {start.x - back * direction.x - across * direction.y,
            start.y - back * direction.y + across * direction.x};
}

// Shortens the probe until its two outermost lines lie in the image, and changes length and start
// for good, so a later acquisition starts from the clipped probe. With length 20, kernel 5,
// direction (1, 0) and start.x = -1, the first sample is at x = -3; three steps reach x = 0, so
// start.x becomes 2 and length 17 if the far end needs no cut.
bool CProbe::ClipToImage() {
    const int L = length;
    const int N = L + kernelSize - 1;
    const ProbePoint first = FirstLineStart();
    const float across = static_cast<float>((width - 1) * widthStep);
    // Testing the two outer lines is enough: the lines between them lie in the strip they bound,
    // and the image rectangle is convex.
    const ProbePoint lines[2] = {first, {first.x + across * direction.y, first.y - across * direction.x}};
    int front = 0, back = 0;
    for (const ProbePoint& line : lines) {
        int f = 0, b = 0;
        ProbePoint a = line;
        while (!IsInside(a.x, a.y)) {
            a.x += direction.x;
            a.y += direction.y;
            // This exit also bounds the walk: a zero direction, or one leading away from the
            // image, ends here instead of looping forever.
            if (L - ++f - 1 <= 2)
                return false;
        }
        // The far point is one step past the last sample, which leaves a margin of one sample at
        // that end.
        ProbePoint e{line.x + N * direction.x, line.y + N * direction.y};
        while (!IsInside(e.x, e.y)) {
            e.x -= direction.x;
            e.y -= direction.y;
            if (L - f - ++b - 1 <= 2)
                return false;
        }
        // The larger cut of the two lines is used at each end, so that all lines keep the same
        // length and can be summed entry by entry.
        front = f > front ? f : front;
        back = b > back ? b : back;
    }
    const int clipped = L - front - back;
    if (clipped < 3)
        return false;
    length = clipped;
    start.x += front * direction.x;
    start.y += front * direction.y;
    return true;
}

uint8_t CProbe::Pixel(int x, int y) const {
    // Clipping keeps the samples inside; a bilinear neighbour at the last row or column is the
    // edge pixel itself.
    x = x < 0 ? 0 : x >= imageWidth ? imageWidth - 1 : x;
    // The row offset is computed in ptrdiff_t, so a large image does not overflow int.
    y = y < 0 ? 0 : y >= imageHeight ? imageHeight - 1 : y;
    return image[static_cast<ptrdiff_t>(y) * imagePitch + x];
}

// Common start of the acquisitions: validates and clips the probe, allocates a zeroed profile and
// returns the number of samples per line. Callers treat a result of zero or less as a failure code
// and pass it on. Since clipping moves start, the line origin has to be computed after this call.
int CProbe::BeginAcquisition() {
    if (length < 2)
        return kTooShort;
    // Positions come from fits and settings: a probe that is nowhere is outside.
    if (!std::isfinite(start.x) || !std::isfinite(start.y) || !std::isfinite(direction.x) ||
        !std::isfinite(direction.y) || std::fabs(start.x) > 1e6f || std::fabs(start.y) > 1e6f ||
        std::fabs(direction.x) > 1e3f || std::fabs(direction.y) > 1e3f || length > 1000000)
        return kOutside;
    if (!image || imageWidth <= 0 || imageHeight <= 0 || !ClipToImage())
        return kOutside;
    // Two entries beyond the kernel's reach hold the filter's tail and the end mark.
    const int n = length + kernelSize + 3;
    // Raw samples occupy entries 1 to length + kernelSize - 1, with entry 0 kept for a mirrored
    // neighbour. Length 20 and kernel 5 give 24 samples in 28 entries.
    if (AllocateProfile(n) != 0)
        return kNoMemory;
    // The line loops add into the profile, so it must start at zero.
    std::memset(profile.get(), 0, sizeof(int32_t) * n);
    return length + kernelSize - 1;
}

// Acquires along any direction with bilinear interpolation, in fixed point with 1024 units per
// pixel. Lines are summed, not averaged; ProcessEdgeMap divides by the width.
int CProbe::DoScaledProbe() {
    const int samples = BeginAcquisition();
    if (samples <= 0)
        return samples;
    const ProbePoint first = FirstLineStart();
    const int64_t dx = static_cast<int64_t>(direction.x * 1024.0f);
    const int64_t dy = static_cast<int64_t>(direction.y * 1024.0f);
    const int64_t lineDx = static_cast<int64_t>(widthStep * direction.y * 1024.0f);
    const int64_t lineDy = static_cast<int64_t>(-widthStep * direction.x * 1024.0f);
    int64_t lx = static_cast<int64_t>(first.x * 1024.0f);
    int64_t ly = static_cast<int64_t>(first.y * 1024.0f);
    // The grid's four corner samples bound every sample: when they and their right and lower
    // neighbours lie inside, the pixels are read without clamping (the same values).
    auto inside = [&](int64_t X, int64_t Y) {
        return X >= 0 && Y >= 0 && (X >> 10) + 1 < imageWidth && (Y >> 10) + 1 < imageHeight;
    };
    // Offsets from a line's first sample to its last, and from the first line to the last; their
    // combinations are the corners tested below.
    const int64_t spanX = dx * (samples - 1), spanY = dy * (samples - 1);
    const int64_t acrossX = lineDx * (width - 1), acrossY = lineDy * (width - 1);
    if (samples > 0 && width > 0 && inside(lx, ly) && inside(lx + spanX, ly + spanY) &&
        inside(lx + acrossX, ly + acrossY) && inside(lx + spanX + acrossX, ly + spanY + acrossY)) {
        const ptrdiff_t pitchBytes = imagePitch;
        int32_t* const sums = profile.get() + 1;
        // Four samples at a time where every position and offset fits 16-bit halves.
        const bool fours = imageWidth <= 32767 && imageHeight <= 32767 && imagePitch <= 32767 &&
                           dx >= -65536 && dx <= 65536 && dy >= -65536 && dy <= 65536;
#if defined(MORVANTIS_PROBE_AVX2)
        // Eight at a time reads two bytes past each pixel pair: only with every sample's lower row
        // above the image's last.
        auto clear = [&](int64_t Yc) { return (Yc >> 10) + 2 < imageHeight; };
        const bool eights = fours && HasAvx2() && clear(ly) && clear(ly + spanY) && clear(ly + acrossY) &&
                            clear(ly + spanY + acrossY);
#endif
        for (int j = 0; j < width; ++j) {
            int64_t X = lx, Y = ly;
            int m = 0;
#if defined(MORVANTIS_PROBE_AVX2)
            // The three loops share the line in turn: 30 samples are done as 24 by eights, 4 by
            // fours and 2 singly. X, Y and m must advance together, or the next loop would resume
            // at the wrong pixel.
            if (eights) {
                m = Q10EightsAdd(sums, samples, X, Y, dx, dy, image, imagePitch);
                X += m * dx;
                Y += m * dy;
            }
#endif
            if (fours) {
                const int k = Q10Fours<true>(sums + m, samples - m, X, Y, dx, dy, image, imagePitch);
                m += k;
                X += k * dx;
                Y += k * dy;
            }
            for (; m < samples; ++m) {
                const uint8_t* p = image + (Y >> 10) * pitchBytes + (X >> 10);
                sums[m] += Q10Bilinear(static_cast<int32_t>(X & 1023), static_cast<int32_t>(Y & 1023), p[0],
                                       p[1], p[pitchBytes], p[pitchBytes + 1]);
                X += dx;
                Y += dy;
            }
            lx += lineDx;
            ly += lineDy;
        }
        ProcessEdgeMap();
        return kAcquired;
    }
    // Reached when a sample or its neighbour may touch the border: the same sums, with each pixel
    // read through the clamping Pixel. The right shift rounds down, so a slightly negative
    // position becomes pixel -1 and is clamped to 0.
    for (int j = 0; j < width; ++j) {
        int64_t X = lx, Y = ly;
        for (int m = 0; m < samples; ++m) {
            const int px = static_cast<int>(X >> 10), py = static_cast<int>(Y >> 10);
            profile[m + 1] +=
                Q10Bilinear(static_cast<int32_t>(X & 1023), static_cast<int32_t>(Y & 1023), Pixel(px, py),
                            Pixel(px + 1, py), Pixel(px, py + 1), Pixel(px + 1, py + 1));
            X += dx;
            Y += dy;
        }
        lx += lineDx;
        ly += lineDy;
    }
    ProcessEdgeMap();
    return kAcquired;
}

// Acquires without interpolation by stepping whole pixels. The direction must hold whole numbers,
// such as (1, 0) or (1, 1): the cast drops any fraction, while clipping and the line origins use
// the float values.
int CProbe::DoIntProbe() {
    // Rounding comes before clipping so that the clipping tests the pixels that will be read.
    start.x = std::trunc(start.x + 0.5f);
    start.y = std::trunc(start.y + 0.5f);
    const int dx = static_cast<int>(direction.x), dy = static_cast<int>(direction.y);
    const int samples = BeginAcquisition();
    if (samples <= 0)
        return samples;
    ProbePoint line = FirstLineStart();
    int32_t* const sums = profile.get() + 1;
    const auto inside = [&](int64_t x, int64_t y) {
        return x >= 0 && y >= 0 && x < imageWidth && y < imageHeight;
    };
    for (int j = 0; j < width; ++j) {
        int x = static_cast<int>(std::trunc(line.x + 0.5f)), y = static_cast<int>(std::trunc(line.y + 0.5f));
        const int64_t last = samples - 1;
        // Both ends of a straight line inside the rectangle mean that all of its pixels are.
        if (inside(x, y) && inside(x + last * dx, y + last * dy)) {
            // A line inside the image needs no clamping: its pixels straight from the rows.
            ptrdiff_t at = static_cast<ptrdiff_t>(y) * imagePitch + x;
            if (dx == 1 && dy == 0) {
                const uint8_t* row = image + at;
                for (int m = 0; m < samples; ++m)
                    sums[m] += row[m];
            } else {
                const ptrdiff_t step = static_cast<ptrdiff_t>(dy) * imagePitch + dx;
                for (int m = 0; m < samples; ++m, at += step)
                    sums[m] += image[at];
            }
        } else {
            for (int m = 0; m < samples; ++m) {
                sums[m] += Pixel(x, y);
                x += dx;
                y += dy;
            }
        }
        // Moves sideways at right angles to the direction, the same way FirstLineStart assumes, so
        // the lines cover the width around start.
        line.x += static_cast<float>(dy * widthStep);
        line.y -= static_cast<float>(dx * widthStep);
    }
    ProcessEdgeMap();
    return kAcquired;
}

// Fills each profile entry with a quartile of the pixels across the width instead of their sum, so
// a few outlying pixels do not shift it: the lower quartile by default, the upper one when
// descending. Neighbouring lines are one pixel apart here.
int CProbe::DoIntProbe2Outline(bool descending) {
    const int dx = static_cast<int>(direction.x), dy = static_cast<int>(direction.y);
    start.x = std::trunc(start.x);
    start.y = std::trunc(start.y);
    const int samples = BeginAcquisition();
    if (samples <= 0)
        return samples;
    int values[kMaxKernel * 16];
    // The cross-section is collected on the stack; a width that does not fit the array is refused
    // with kOutside.
    const int count = width < static_cast<int>(sizeof values / sizeof values[0]) ? width : 0;
    if (count <= 0)
        return kOutside;
    int cx = static_cast<int>(start.x) - (kernelSize / 2) * dx - (width / 2) * dy;
    int cy = static_cast<int>(start.y) - (kernelSize / 2) * dy + (width / 2) * dx;
    const int q = width / 4;
    for (int m = 0; m < samples; ++m) {
        int x = cx, y = cy;
        for (int j = 0; j < count; ++j) {
            values[j] = Pixel(x, y);
            x += dy;
            y -= dx;
        }
        // A partial selection sort brings the wanted quartile to index width / 4.
        for (int pass = 0; pass <= q && pass < count; ++pass) {
            int best = pass;
            for (int j = pass + 1; j < count; ++j)
                if (descending ? values[j] > values[best] : values[j] < values[best])
                    best = j;
            const int t = values[pass];
            values[pass] = values[best];
            values[best] = t;
        }
        // Multiplying by the width gives the scale of a sum over all lines, which the division in
        // ProcessEdgeMap expects.
        profile[m + 1] = values[q] * width;
        cx += dx;
        cy += dy;
    }
    ProcessEdgeMap();
    return kAcquired;
}

// Replaces the raw sums by filter values in entries 1 to length, prepares the border entries and
// rewinds both search directions. It must run once per acquisition, since a second run would
// filter values already filtered.
void CProbe::ProcessEdgeMap() {
    forwardIndex = 0;
    backwardIndex = 2000;
    const int L = length;
    if (!profile || allocated < L + 3)
        return;
    // Dividing by the kernel norm and the width makes the result independent of both, so one
    // threshold suits probes of different widths.
    const int divisor = kernelNorm * (width > 0 ? width : 1);
    // 32-bit sums and division where no sum can leave the int range (the same quotients).
    int64_t taps = 0, largest = 0;
    for (int t = 0; t < kernelSize; ++t)
        taps += kernel[t] < 0 ? -int64_t{kernel[t]} : kernel[t];
    for (int i = 1; i < L + kernelSize; ++i)
        largest = std::max(largest, profile[i] < 0 ? -int64_t{profile[i]} : int64_t{profile[i]});
    // taps * largest bounds every partial sum, not just the final one. Five edge taps add up to
    // 60; with ten lines of 8-bit pixels the bound is 60 * 2550 = 153000, well within 32 bits.
    if (divisor > 0 && taps * largest <= INT32_MAX) {
        // Filtering in place works because entry i is computed from entries i onwards, so
        // ascending order overwrites only values that are no longer needed.
        for (int i = 1; i <= L; ++i) {
            int32_t sum = 0;
            for (int t = 0; t < kernelSize; ++t)
                sum += kernel[t] * profile[i + t];
            profile[i] = sum / divisor;
        }
    } else {
        for (int i = 1; i <= L; ++i) {
            int64_t sum = 0;
            for (int t = 0; t < kernelSize; ++t)
                sum += static_cast<int64_t>(kernel[t]) * profile[i + t];
            profile[i] = static_cast<int32_t>(sum / divisor);
        }
    }
    // Mirrored neighbours let the first and last entries qualify as peaks. These writes must
    // follow the filter loop, which still reads raw samples past entry length.
    profile[L + 1] = profile[L - 1];
    profile[L + 2] = kEndMark;
    profile[0] = profile[2];
    // Equal neighbours would hide a peak at either end.
    if (profile[2] == profile[1])
        profile[2] += profile[2] >= 0 ? -1 : 1;
    if (profile[L + 1] == profile[L])
        profile[L + 1] += profile[L + 1] >= 0 ? -1 : 1;
}

// Tests one entry after folding it so that the wanted polarity is positive: 0 takes magnitudes, 2
// negates, 1 leaves the values alone. Both neighbours are read, so i must lie between 1 and
// length. Unlike EdgePeakStep it has no memory of earlier entries: in 70, 60, 60, 30 the second 60
// passes as well as the 70.
bool CProbe::PeakAt(int i, int pol, int floor, bool strict) const {
    int v = profile[i], prev = profile[i - 1], next = profile[i + 1];
    if (pol == 0) {
        v = Magnitude(v);
        prev = Magnitude(prev);
        next = Magnitude(next);
    } else if (pol == 2) {
        v = -v;
        prev = -prev;
        next = -next;
    }
    return (strict ? v > floor : v >= floor) && v >= prev && next < v;
}

// Derives the search threshold from the peaks above floor and returns 1, or sets it to floor and
// returns 0 when there are none. The result is not lower than floor.
int CProbe::ComputeThreshold(int floor) {
    int count = 0, minimum = 0, maximum = 0;
    int64_t sum = 0;
    for (int i = 1; i <= length && profile && profile[i] != kEndMark; ++i) {
        if (!PeakAt(i, polarity, floor, true))
            continue;
        const int m = Magnitude(profile[i]);
        minimum = count == 0 || m < minimum ? m : minimum;
        maximum = count == 0 || m > maximum ? m : maximum;
        sum += m;
        ++count;
    }
    if (count == 0) {
        threshold = floor;
        return 0;
    }
    // With a spread of 20 or more the threshold is halfway between the weakest peak and half the
    // mean. Peaks 40, 100 and 160 give (40 + 50) / 2 = 45, which drops the 40. With a smaller
    // spread the weakest peak is the threshold, so all of them stay.
    int t = maximum - minimum >= 20 ? static_cast<int>((minimum + sum * 50 / (count * 100)) / 2) : minimum;
    threshold = t < floor ? floor : t;
    return 1;
}

// Each call returns the next peak after forwardIndex, in profile order. To find the third edge,
// call it three times after an acquisition; a failed call ends the series.
bool CProbe::FindNthEdge() {
    const int L = length;
    if (L < 2 || !profile) {
        FailSearch();
        return false;
    }
    // gap counts the entries passed since the last peak or reset. The first call starts with a
    // full gap so that the first edge is not refused for want of distance. With edgeGap 3, peaks
    // at 10 and 14 are far enough apart (gap 3), peaks at 10 and 13 are not (gap 2).
    int gap = forwardIndex == 0 ? L : 0;
    edgePolarity = polarity;
    // Starting with an open plateau lets entry 1 be a peak when it equals the mirrored entry 0.
    bool plateau = true;
    for (int i = forwardIndex + 1; i <= L && profile[i] != kEndMark; ++i) {
        int v = profile[i], prev = profile[i - 1], next = profile[i + 1];
        bool reset = false, peak = false;
        int sign = 1;
        if (polarity == 0) {
            sign = v < 0 ? -1 : 1;
            v = Magnitude(v);
            prev = Magnitude(prev);
            next = Magnitude(next);
        } else if (polarity == 2) {
            v = -v;
            prev = -prev;
            next = -next;
        }
        EdgePeakStep(v, prev, next, threshold, polarity, plateau, peak, reset);
        if (peak) {
            if (gap >= edgeGap) {
                forwardIndex = i;
                if (polarity == 0)
                    edgePolarity = sign < 0 ? 2 : 1;
                SetEdgeAt(i);
                return true;
            }
            // A peak that comes too soon still restarts the count, so a run of close peaks is
            // skipped until one has enough distance from its predecessor.
            gap = 0;
        } else if (reset) {
            gap = 0;
        } else {
            ++gap;
        }
    }
    FailSearch();
    return false;
}

// Walks from the far end towards the start, continuing before backwardIndex on later calls. With
// keepFrame a fixed polarity keeps its meaning along the probe's direction; without it, it is
// taken as seen by the backward walk, where a rise becomes a fall.
bool CProbe::FindNthEdgeReversed(bool keepFrame) {
    const int L = length;
    if (L < 2 || !profile) {
        FailSearch();
        return false;
    }
    int from = L, gap = L;
    // A backwardIndex beyond the profile means that no backward edge has been taken yet, so the
    // walk begins at entry length with a full gap.
    if (backwardIndex - 1 < L) {
        from = backwardIndex - 1;
        gap = 0;
    }
    const bool negative = (polarity == 2 && keepFrame) || (polarity == 1 && !keepFrame);
    edgePolarity = polarity;
    bool plateau = true;
    for (int i = from; i >= 1; --i) {
        // Travelling backward: the neighbour already visited is i + 1, the one ahead i - 1.
        int v = profile[i], prev = profile[i + 1], next = profile[i - 1];
        if (prev == kEndMark)
            prev = v;
        const int raw = v;
        if (polarity == 0) {
            v = Magnitude(v);
            prev = Magnitude(prev);
            next = Magnitude(next);
        } else if (negative) {
            v = -v;
            prev = -prev;
            next = -next;
        }
        bool reset = false, peak = false;
        EdgePeakStep(v, prev, next, threshold, polarity, plateau, peak, reset);
        if (peak) {
            if (gap >= edgeGap) {
                backwardIndex = i;
                if (polarity == 0)
                    edgePolarity = raw <= 0 ? 1 : 2;
                SetEdgeAt(i);
                return true;
            }
            gap = 0;
        } else if (reset) {
            gap = 0;
        } else {
            ++gap;
        }
    }
    FailSearch();
    return false;
}

// Picks the peak of largest magnitude after forwardIndex and moves forwardIndex there, so another
// call looks only beyond it. On equal strength the earlier peak wins. indexList serves as scratch
// space.
bool CProbe::FindStrongestEdge() {
    FailSearch();
    if (length < 2 || !profile)
        return false;
    int count = 0;
    for (int i = forwardIndex + 1; i <= length && profile[i] != kEndMark; ++i)
        if (PeakAt(i, polarity, threshold, false))
            indexList[count++] = i;
    if (count == 0)
        return false;
    int best = indexList[0];
    for (int n = 1; n < count; ++n)
        if (Magnitude(profile[indexList[n]]) > Magnitude(profile[best]))
            best = indexList[n];
    forwardIndex = best;
    edgePolarity = profile[best] < 0 ? 2 : 1;
    SetEdgeAt(best);
    return true;
}

// Returns edges one per call from a list cleaned at the first call. Here forwardIndex counts list
// entries, not profile positions, so these calls must not be mixed with FindNthEdge or
// FindStrongestEdge on the same acquisition. The polarity and orderByStrength of the first call
// settle the list.
bool CProbe::FindNthCleanEdge(bool orderByStrength) {
    if (length < 2 || !profile) {
        FailSearch();
        return false;
    }
    int32_t* list = indexList.get();
    if (forwardIndex == 0) {
        int count = 0;
        // Peaks of both signs are collected even for a fixed polarity, because the opposite ones
        // take part in deciding which close neighbours to drop.
        for (int i = 1; i <= length && profile[i] != kEndMark; ++i)
            if (PeakAt(i, 0, threshold, false))
                list[count++] = i;
        auto removeAt = [&](int n) {
            for (int j = n; j < count - 1; ++j)
                list[j] = list[j + 1];
            --count;
        };
        // True when q is closer to p than edgeGap and has more than three quarters of its
        // strength. For p = 80 the limit is 60, so a following 61 displaces the 80.
        auto strongerNext = [&](int p, int q) {
            return Magnitude(profile[q]) > 3 * Magnitude(profile[p]) / 4 && q - p < edgeGap;
        };
        int wanted = -1;
        if (polarity == 0) {
            for (bool changed = true; changed;) {
                changed = false;
                for (int n = 0; n + 1 < count; ++n)
                    if (strongerNext(list[n], list[n + 1])) {
                        removeAt(n);
                        changed = true;
                        // The list has shifted, so the scan restarts from its beginning; the loop
                        // ends once a full pass removes nothing.
                        break;
                    }
            }
        } else {
            const int s = polarity == 1 ? 1 : -1;
            // Remembers the last peak of the requested sign, which is kept in the result even if
            // the cleaning below removes it.
            for (int n = count - 1; n >= 0 && wanted < 0; --n)
                if (s * profile[list[n]] > 0)
                    wanted = list[n];
            for (bool changed = true; changed && count > 0;) {
                changed = false;
                if (s * profile[list[0]] < 0) {
                    removeAt(0);
                    changed = true;
                    continue;
                }
                for (int n = 1; n + 1 < count; ++n) {
                    const int p = list[n - 1], q = list[n];
                    // p goes only if q displaces it and the entry after q is also within edgeGap
                    // of p, that is, when three peaks crowd together.
                    if (strongerNext(p, q) && list[n + 1] - p < edgeGap) {
                        removeAt(n - 1);
                        changed = true;
                        break;
                    }
                }
                // Walking down from the end keeps the remaining indices valid while entries are
                // removed.
                for (int n = count - 1; n >= 0; --n)
                    if (s * profile[list[n]] < 0) {
                        removeAt(n);
                        changed = true;
                    }
            }
            if (wanted >= 0) {
                const int saved = profile[wanted];
                profile[wanted] = s * 88888;
                bool present = false;
                for (int n = 0; n < count; ++n)
                    present = present || list[n] == wanted;
                if (!present)
                    list[count++] = wanted;
                if (orderByStrength)
                    for (int a = 0; a < count; ++a)
                        for (int b = a + 1; b < count; ++b)
                            if (Magnitude(profile[list[b]]) > Magnitude(profile[list[a]]))
                                std::swap(list[a], list[b]);
                profile[wanted] = saved;
                // Prevents the sort below from running again with the restored value, which would
                // undo the placement.
                orderByStrength = false;
            }
        }
        if (orderByStrength)
            for (int a = 0; a < count; ++a)
                for (int b = a + 1; b < count; ++b)
                    if (Magnitude(profile[list[b]]) > Magnitude(profile[list[a]]))
                        std::swap(list[a], list[b]);
        // The mark ends the list for this and later calls; an empty list has it at entry 0, so the
        // first call fails at once.
        list[count] = kEndMark;
    }
    const int entry = list[forwardIndex];
    if (entry == kEndMark) {
        FailSearch();
        return false;
    }
    ++forwardIndex;
    edgePolarity = profile[entry] < 0 ? 2 : 1;
    SetEdgeAt(entry);
    return true;
}

// Refines a peak by the parabola through it and its two neighbours. For 40, 60, 50 at index 7, c
// is -30 and the shift is (40 - 50) / -60 = 0.17, towards the larger neighbour, so x is 6.17.
// Index 1 corresponds to start, hence index - 1. The position counts from start as clipped, in
// steps of direction.
void CProbe::SetEdgeAt(int index) {
    const float a = static_cast<float>(profile[index - 1]);
    const float b = static_cast<float>(profile[index + 1]);
    const float c = a + b - 2.0f * static_cast<float>(profile[index]);
    // c is zero when the three values lie on a straight line; the peak then stays at its own
    // sample.
    const float x = static_cast<float>(index - 1) + (c != 0.0f ? (a - b) / (2.0f * c) : 0.0f);
    edgePosition = x;
    edgePoint = {start.x + x * direction.x, start.y + x * direction.y};
}

// The timed variants wrap the base acquisition. The static pointer registers the statistic once,
// at the first call, and the scope object lives until the return, so it spans the whole base call.
int CSearchProbe::DoIntProbe() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CSearchProbe::DoIntProbe");
    CTimingScope timing(statistic);
    return CProbe::DoIntProbe();
}

// Has its own statistic, so interpolated and whole-pixel acquisitions are kept apart.
int CTestProbe::DoScaledProbe() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CTestProbe::DoScaledProbe");
    CTimingScope timing(statistic);
    return CProbe::DoScaledProbe();
}

int CTestProbe::DoIntProbe() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CTestProbe::DoIntProbe");
    CTimingScope timing(statistic);
    return CProbe::DoIntProbe();
}
