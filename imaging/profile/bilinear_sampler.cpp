#include "imaging/profile/bilinear_sampler.h"

void SampleBilinearRun(uint8_t* out, int32_t x, int32_t y, int32_t dx, int32_t dy, int n, const uint8_t* base,
                       int pitch, CQ11Point* positions) {
    for (int i = 0; i < n; ++i) {
        positions[i] = {x, y};
        out[i] = static_cast<uint8_t>(SampleBilinear(x, y, pitch, base));
        x += dx;
        y += dy;
    }
}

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

template <class T>
void SegmentT(uint8_t* out, T x0, T y0, T x1, T y1, int n, const uint8_t* base, int pitch) {
    const int k = n - 1 < 1 ? 1 : n - 1;
    StepsT<T>(out, x0, y0, (x1 - x0) / k, (y1 - y0) / k, n, base, pitch);
}

} // namespace

void SampleBilinearStepsD(uint8_t* out, double x, double y, double dx, double dy, int n, const uint8_t* base,
                          int pitch) {
    StepsT<double>(out, x, y, dx, dy, n, base, pitch);
}

void SampleBilinearSteps(uint8_t* out, float x, float y, float dx, float dy, int n, const uint8_t* base,
                         int pitch) {
    StepsT<float>(out, x, y, dx, dy, n, base, pitch);
}

void SampleBilinearSegmentD(uint8_t* out, double x0, double y0, double x1, double y1, int n,
                            const uint8_t* base, int pitch) {
    SegmentT<double>(out, x0, y0, x1, y1, n, base, pitch);
}

void SampleBilinearSegment(uint8_t* out, float x0, float y0, float x1, float y1, int n, const uint8_t* base,
                           int pitch) {
    SegmentT<float>(out, x0, y0, x1, y1, n, base, pitch);
}
