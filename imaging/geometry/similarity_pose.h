#pragma once
// Fixed-point similarity transform of pattern matching: p -> c + t + k R(angle) (p - c), with
// the scale k in Q14, the translation and centre in 1/16384 pixel and the angle in 1/16384
// degree.

#include <cstdint>

struct CSimilarityPose {
    int32_t scale = 16384;
    int32_t tx = 0;
    int32_t ty = 0;
    int32_t cx = 0;
    int32_t cy = 0;
    int32_t angle = 0;
    uint8_t level = 0;

    // Needs a non-zero scale; a zero scale is returned unchanged.
    CSimilarityPose Invert() const;
    void MapFloatPoint(float x, float y, float* ox, float* oy) const;
    // Input and output in 1/16384 pixel.
    void MapFixedPoint(int x, int y, int* ox, int* oy) const;
    // Whole pixels, rounded half up.
    void MapIntPoint(int x, int y, int* ox, int* oy) const;
};
