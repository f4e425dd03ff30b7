#include "imaging/profile/antialias_line.h"

#include <algorithm>
#include <cstdlib>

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
    if (!SetSize(major + 1, true))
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
        for (int i = 0; i <= major; ++i)
            out[i] = start[i * majorStep];
        return true;
    }
    const uint8_t* p = start;
    int t = 0, w = major;
    for (int i = 0; i <= major; ++i) {
        // At t == major the value is the neighbour's alone; its weight is read only then.
        const int neighbour = t > 0 ? p[minorStep] : 0;
        out[i] = static_cast<unsigned char>((p[0] * w + neighbour * t) / major);
        t += minor;
        w -= minor;
        if (t > major) {
            t -= major;
            w += major;
            p += minorStep;
        }
        p += majorStep;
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
