#pragma once
// Integer-line profile: one value per pixel of the line's major axis, interpolated linearly
// between the two pixels across the minor axis with integer weights.

#include "imaging/profile/smooth_line.h"

class CImageDraw;
class CUprightPlane;

// Visitor of the points of a curve in 16.16 fixed point; false stops the trace.
class CCurveTracer {
public:
    virtual ~CCurveTracer() = default;
    virtual bool Visit(int32_t x, int32_t y) = 0;
};

class CAntialiasLine : public ISmoothLine {
public:
    // Writes the bilinear grey value of each visited point of the selected plane into a buffer;
    // points outside the window shrunk by one pixel write nothing. Stops when the buffer is full.
    class CGrayscaleTracer : public CCurveTracer {
    public:
        CGrayscaleTracer(unsigned char* buffer, int size, const CImageDraw& draw);
        bool Visit(int32_t x, int32_t y) override;

        unsigned char* cursor;
        unsigned char* end;
        uint8_t* const* rows;
        int32_t clipX0, clipY0, clipX1, clipY1;
    };

    // Sets the overlay pixel of each visited point to the colour the table gives its grey value.
    class CGrayscaleMarker : public CCurveTracer {
    public:
        CGrayscaleMarker(CImageDraw& draw, const uint8_t* colourOfGrey);
        bool Visit(int32_t x, int32_t y) override;

        CImageDraw* draw;
        uint8_t* const* rows;
        uint8_t table[256];
        int32_t clipX0, clipY0, clipX1, clipY1;
    };

    using ISmoothLine::SampleSegmentPart;
    bool SampleLine(const CLine& line, const CSampleImage& image, int width = 0, float from = 0,
                    float unused = 0) override;
    // As SampleLine; an upright line the row walk takes, or a column, is read from the plane's
    // transposed copy of the image once the plane has made one, and so is a level line the row
    // walk does not take. The same samples either way.
    bool SampleLineWith(const CLine& line, const CSampleImage& image, CUprightPlane* upright);
    // The end points rounded to an integer line; width and fractions are not used.
    bool SampleSegmentPart(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image, int width,
                           float from, float to) override;
    bool GetSamplePoint(int index, CPackedPoint& point) const override;
    bool GetSubPixelPoint(float index, double& x, double& y) const override;
    // start addresses pixel (x0, y0). False for a segment of no length or on no memory.
    bool SampleSegment(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int pitch, const uint8_t* start);
    // The profile of the integer line a-b taken from a copy of an earlier sampling of it. False
    // for no samples or no memory.
    bool AssignLine(const uint8_t* samples, int n, CPackedPoint a, CPackedPoint b);
    // Grey values along a curve: any object with GetCount() and Trace(CCurveTracer&). False for a
    // curve without points, no memory or no image; entries of points the tracer skips read 0.
    template <class Curve> bool SampleCurve(const CImageDraw& draw, const Curve& curve) {
        const int n = curve.GetCount();
        if (!PrepareCurve(draw, n))
            return false;
        CGrayscaleTracer tracer(GetData(), n, draw);
        curve.Trace(tracer);
        return true;
    }

    int16_t sx0 = 0, sy0 = 0, sx1 = 0, sy1 = 0;

private:
    // boxed: the walk may read any pixel of the line's box; vector: a byte before and two after
    // each pixel of the line; upright: the copy in which an upright line is walked as a level one.
    bool Sample(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int pitch, const uint8_t* start, bool boxed,
                bool vector, const CUprightPlane* upright = nullptr);
    bool PrepareCurve(const CImageDraw& draw, int n);
};
