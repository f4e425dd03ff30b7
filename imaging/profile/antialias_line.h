#pragma once
// Integer-line profile: one value per pixel of the line's major axis, interpolated linearly
// between the two pixels across the minor axis with integer weights.

#include "imaging/profile/smooth_line.h"

class CAntialiasLine : public ISmoothLine {
public:
    bool SampleLine(const CLine& line, const CSampleImage& image, int width = 0, float from = 0,
                    float unused = 0) override;
    // The end points rounded to an integer line; width and fractions are not used.
    bool SampleSegmentPart(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image, int width,
                           float from, float to) override;
    bool GetSamplePoint(int index, CPackedPoint& point) const override;
    bool GetSubPixelPoint(float index, double& x, double& y) const override;
    // start addresses pixel (x0, y0). False for a segment of no length or on no memory.
    bool SampleSegment(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int pitch, const uint8_t* start);

    int16_t sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;
};
