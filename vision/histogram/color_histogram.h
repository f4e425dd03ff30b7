#pragma once
// Three-dimensional colour histogram: one bin per 5-6-5 quantised colour,
// bin = (red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3).

#include "vision/histogram/histogram.h"

class CColorHistogram : public CHistogram {
public:
    static constexpr int kRedStep = 2048, kGreenStep = 32, kBlueStep = 1;
    static constexpr int kRedMask = 0xF800, kGreenMask = 0x7E0, kBlueMask = 0x1F;

    CColorHistogram();

    static int BinOf(int red, int green, int blue) { return (red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3); }

    // Clears first; the total is the rectangle's area (region: the sampled count).
    int AddRect(const uint8_t* const* red, const uint8_t* const* green, const uint8_t* const* blue,
                const CIntRect& rect);
    int AddRegionSampled(const uint8_t* const* red, const uint8_t* const* green, const uint8_t* const* blue,
                         const CRunRegion& region, CPackedPoint first, CPackedPoint last, int xSampling,
                         int ySampling);
    // The most frequent colour (lowest bin on a tie), its count and IntSqrt(r^2 + g^2 + b^2).
    void GetColorMode(int& red, int& green, int& blue, int& count, int& magnitude, bool includeLast);
    bool ClearColor();

    // The colour box in packed units.
    int boxLow[3] = {0, 0, 0};
    int boxHigh[3] = {kRedMask, kGreenMask, kBlueMask};
};
