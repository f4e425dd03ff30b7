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
