#include "imaging/profile/antialias_line.h"

#include "imaging/draw/image_draw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

bool CAntialiasLine::SampleLine(const CLine& line, const CSampleImage& image, int, float, float) {
    if (!image.rows)
        return false;
    const CPackedPoint a = line.first, b = line.second;
    // No window test is made per pixel, so a line that leaves the image is refused whole.
    const CIntRect& w = image.window;
    auto inside = [&](CPackedPoint p) { return w.x0 <= p.x && p.x <= w.x1 && w.y0 <= p.y && p.y <= w.y1; };
    if (!inside(a) || !inside(b))
        return false;
    return SampleSegment(a.x, a.y, b.x, b.y, image.pitch, image.rows[a.y] + a.x);
}

bool CAntialiasLine::SampleSegmentPart(const CShapePoint& p0, const CShapePoint& p1,
                                       const CSampleImage& image, int, float, float) {
    return SampleLine(CLine(p0.ToPacked(), p1.ToPacked()), image);
}

bool CAntialiasLine::SampleSegment(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int pitch,
                                   const uint8_t* start) {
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
    if (minorStep == 0) {
        if (majorStep == 1)
            std::memcpy(out, start, static_cast<size_t>(major) + 1);
        else
            for (int i = 0; i <= major; ++i)
                out[i] = start[i * majorStep];
        return true;
    }
    // The weighted sum n is below 2^24 (255 * major, major < 2^16), so n / major is exact as
    // (n * m) >> shift with m = ceil(2^shift / major), shift = 24 + ceil(log2 major): a multiply in
    // place of a divide per sample.
    int log2 = 0;
    while ((1 << log2) < major)
        ++log2;
    const int shift = 24 + log2;
    const uint64_t m =
        ((uint64_t(1) << shift) + static_cast<uint64_t>(major) - 1) / static_cast<uint64_t>(major);
    out[0] = start[0]; // all weight on the start pixel
    const uint8_t* p = start;
    // With a minor step the fraction t stays in (0, major] after the start, so the neighbour
    // across the minor axis is always read there (at t == major it carries the whole weight).
    int t = minor;
    if (t > major) {
        t -= major;
        p += minorStep;
    }
    p += majorStep;
    for (int i = 1; i <= major; ++i) {
        const uint32_t n = static_cast<uint32_t>(p[0] * (major - t) + p[minorStep] * t);
        out[i] = static_cast<unsigned char>((n * m) >> shift);
        t += minor;
        const bool carry = t > major;
        t -= carry ? major : 0;
        p += majorStep + (carry ? minorStep : 0);
    }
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
