#pragma once
// Runs of interpolated samples at equal steps, without window checks: callers keep the run
// inside the image. Q11 positions are pixels times 2048, truncated toward zero.

#include <cstdint>

struct CQ11Point {
    int32_t x;
    int32_t y;
};

// One bilinear value at a Q11 position; the weights multiply to 2^22, rounded half up.
inline int SampleBilinear(int32_t x, int32_t y, int pitch, const uint8_t* base) {
    const uint8_t* p = base + (x >> 11) + static_cast<intptr_t>(pitch) * (y >> 11);
    const int fx = x & 2047, fy = y & 2047;
    return ((2048 - fy) * ((2048 - fx) * p[0] + fx * p[1]) +
            fy * ((2048 - fx) * p[pitch] + fx * p[pitch + 1]) + 2097152) >>
           22;
}

void SampleBilinearRun(uint8_t* out, int32_t x, int32_t y, int32_t dx, int32_t dy, int n, const uint8_t* base,
                       int pitch, CQ11Point* positions);
void SampleBilinearRunRgb(uint8_t* out, int32_t x, int32_t y, int32_t dx, int32_t dy, int n,
                          const uint8_t* red, const uint8_t* green, const uint8_t* blue, int pitch,
                          CQ11Point* positions);

// Floating-point samplers: n samples from (x, y) by (dx, dy), or from (x0, y0) to (x1, y1)
// inclusive.
void SampleBilinearStepsD(uint8_t* out, double x, double y, double dx, double dy, int n, const uint8_t* base,
                          int pitch);
void SampleBilinearSteps(uint8_t* out, float x, float y, float dx, float dy, int n, const uint8_t* base,
                         int pitch);
void SampleBilinearSegmentD(uint8_t* out, double x0, double y0, double x1, double y1, int n,
                            const uint8_t* base, int pitch);
void SampleBilinearSegment(uint8_t* out, float x0, float y0, float x1, float y1, int n, const uint8_t* base,
                           int pitch);
