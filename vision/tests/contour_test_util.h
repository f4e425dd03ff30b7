#pragma once
// Helpers of the contour model tests: a growing binary output stream, and edge images drawn
// straight into the strength and direction images the tracer reads.

#include "foundation/stream/raw_stream.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/image/image_buffer.h"

#include <cmath>
#include <cstdint>
#include <vector>

class VectorOutStream : public CZorOStream {
public:
    VectorOutStream() : CZorOStream(ModeBinary) {}
    int Write(const void* buffer, int n) override {
        const auto* p = static_cast<const uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + n);
        return 0;
    }
    std::vector<uint8_t> bytes;
};

// A grey image over (0, 0)..(w-1, h-1) filled with a value.
inline bool MakeImage(CImageBuffer& image, int w, int h, uint8_t fill = 0) {
    if (!image.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1))
        return false;
    image.Fill(fill);
    return true;
}

// Direction byte (2-degree units, measured from +y towards +x) of a gradient (gx, gy).
inline uint8_t DirectionOf(double gx, double gy) {
    double deg = std::atan2(gx, gy) * 180.0 / M_PI;
    if (deg < 0)
        deg += 360.0;
    int d = static_cast<int>(std::lround(deg / 2.0));
    return static_cast<uint8_t>(d % 180);
}

// An edge image pair (strength, direction) over w x h, both zero.
struct EdgePair {
    CImageBuffer strength, direction;
    EdgePair(int w, int h) {
        MakeImage(strength, w, h, 0);
        MakeImage(direction, w, h, 255);
    }
    void Set(int x, int y, uint8_t s, uint8_t d) {
        strength.GetRows()[y][x] = s;
        direction.GetRows()[y][x] = d;
    }
    int Count() const {
        int n = 0;
        for (int y = strength.y0; y <= strength.y1; ++y)
            for (int x = strength.x0; x <= strength.x1; ++x)
                n += strength.GetRows()[y][x] != 0;
        return n;
    }
};

// A thin 8-connected ring (midpoint circle) with radial directions.
inline void DrawRing(EdgePair& e, int cx, int cy, int r, uint8_t s = 100) {
    int x = r, y = 0, err = 1 - r;
    const auto put = [&](int px, int py) { e.Set(cx + px, cy + py, s, DirectionOf(px, py)); };
    while (x >= y) {
        for (int sx : {1, -1})
            for (int sy : {1, -1}) {
                put(sx * x, sy * y);
                put(sx * y, sy * x);
            }
        ++y;
        if (err < 0) {
            err += 2 * y + 1;
        } else {
            --x;
            err += 2 * (y - x) + 1;
        }
    }
}
