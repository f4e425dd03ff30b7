/*
 * Copies the window of a grey image into a transposed buffer once enough samples have been asked
 * of it to pay for the work. Take counts samples up to the threshold and then has Copy fill the
 * buffer, in 16 x 16 blocks through Transpose16 and pixel by pixel along the edges. After that
 * Take only compares the image with the one copied; the copy is not replaced.
 */
#include "imaging/profile/upright_plane.h"

#include <emmintrin.h>

#include <new>

namespace {
// Four rounds of interleaving row i with row i + 8 rotate each byte's (row, column) index by four
// bits: the transpose of the 16 x 16 block.
void Transpose16(const uint8_t* from, intptr_t fromPitch, uint8_t* to, intptr_t toPitch) {
    __m128i r[16], s[16];
    for (int i = 0; i < 16; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * fromPitch));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 8; ++i) {
            s[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
            s[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 8; ++i) {
            r[2 * i] = _mm_unpacklo_epi8(s[i], s[i + 8]);
            r[2 * i + 1] = _mm_unpackhi_epi8(s[i], s[i + 8]);
        }
    }
    for (int i = 0; i < 16; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i * toPitch), r[i]);
}
} // namespace

bool CUprightPlane::Matches(const CSampleImage& image) const {
    return data && image.GreyBase() == source && image.pitch == sourcePitch && image.window == window;
}

bool CUprightPlane::Take(const CSampleImage& image, int samples) {
    if (data)
        return Matches(image);
    // An image without rows is turned down for this call only, whereas refused is permanent, so a
    // failed allocation is not tried again.
    if (refused || !image.rows)
        return false;
    const int64_t width = int64_t(image.window.x1) - image.window.x0 + 1;
    const int64_t rows = int64_t(image.window.y1) - image.window.y0 + 1;
    if (width <= 0 || rows <= 0 || width * rows > kLargestWindow) {
        refused = true;
        return false;
    }
    asked += samples;
    // A 1000 x 800 window at 25 percent is copied once 200000 samples have been asked for.
    if (asked * 100 < width * rows * percent)
        return false;
    if (!Copy(image)) {
        refused = true;
        return false;
    }
    return true;
}

bool CUprightPlane::Copy(const CSampleImage& image) {
    const CIntRect& w = image.window;
    const int width = w.x1 - w.x0 + 1, rows = w.y1 - w.y0 + 1;
    data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(width) * static_cast<size_t>(rows)]);
    if (!data)
        return false;
    source = image.GreyBase();
    sourcePitch = image.pitch;
    window = w;
    height = rows;
    const intptr_t pitch = image.pitch;
    const uint8_t* origin = image.rows[w.y0] + w.x0;
    uint8_t* to = data.get();
    const int wholeX = width & ~15, wholeY = rows & ~15;
    for (int y = 0; y < wholeY; y += 16)
        for (int x = 0; x < wholeX; x += 16)
            Transpose16(origin + y * pitch + x, pitch, to + static_cast<intptr_t>(x) * rows + y, rows);
    // The columns and rows past the last whole block.
    for (int y = 0; y < rows; ++y) {
        const uint8_t* row = origin + y * pitch;
        // For a 35 x 20 window the blocks cover 32 x 16, so rows 0 to 15 add columns 32 to 34 and
        // rows 16 to 19 are copied whole.
        for (int x = y < wholeY ? wholeX : 0; x < width; ++x)
            to[static_cast<intptr_t>(x) * rows + y] = row[x];
    }
    return true;
}
