#pragma once
// Intensity profiles: grey values (or red, green, blue triples) read along a path with the
// image position of every sample. CSmoothLine samples at one-pixel spacing with Q11 bilinear
// interpolation and averages each sample across the path over a width.

#include "foundation/base/zor_array.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/profile/bilinear_sampler.h"
#include "imaging/profile/sample_image.h"

class CAlarm;
class CShapeOPPpointsLS;
class CShapeOPPpointsPL;

// The profile interface: the array holds the values, one byte per grey sample or three
// (red, green, blue) per colour sample.
class ISmoothLine : public CZorArray<unsigned char> {
public:
    virtual ~ISmoothLine() = default;
    // The last float is accepted for interface compatibility and not read.
    virtual bool SampleLine(const CLine& line, const CSampleImage& image, int width, float from,
                            float unused) = 0;
    // Fractions from..to of the segment p0 -> p1.
    virtual bool SampleSegmentPart(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                                   int width, float from, float to) = 0;
    virtual bool GetSamplePoint(int index, CPackedPoint& point) const = 0;
    virtual bool GetSubPixelPoint(float index, double& x, double& y) const = 0;

    bool GetShapePointAt(float index, CShapePoint& point) const;
    // Copies as many bytes as this profile holds from the source, from the given byte on.
    void CopySamples(const ISmoothLine& source, int firstByte);
    void AssignSamples(const ISmoothLine& source) { CZorArray<unsigned char>::operator=(source); }
};

// An elliptical arc as the samplers read it: the ellipse has perpendicular axes along
// axis1 - centre; start and end give directions seen from the centre; start == end is the
// whole ellipse.
struct CProfileArc {
    CShapePoint centre, start, end, axis1, axis2;
    bool forward = true;
};

class CSmoothLine : public ISmoothLine {
public:
    explicit CSmoothLine(int sampleWidth = 1) : width(sampleWidth) {}
    ~CSmoothLine() override { Clear(); }
    CSmoothLine(const CSmoothLine&) = default;
    CSmoothLine& operator=(const CSmoothLine&) = default;

    void Clear() {
        positions.Release();
        Release();
    }

    bool SampleSegment(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                       int sampleWidth);
    bool SampleSegmentColor(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                            int sampleWidth);
    bool SampleBetween(const CShapePoint& p, const CShapePoint& q, const CSampleImage& image, int sampleWidth,
                       float from, float to, bool colour);
    bool SampleLine(const CLine& line, const CSampleImage& image, int sampleWidth, float from,
                    float) override;
    bool SampleSegmentPart(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                           int sampleWidth, float from, float to) override;
    bool SampleSegmentPartColor(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                                int sampleWidth, float from, float to) {
        return SampleBetween(p0, p1, image, sampleWidth, from, to, true);
    }
    // The same over the shapes the tools hold.
    bool SampleSegment(const CShapeOPPpointsLS& segment, const CSampleImage& image, int sampleWidth);
    bool SampleSegmentColor(const CShapeOPPpointsLS& segment, const CSampleImage& image, int sampleWidth);
    bool SamplePolyline(const CShapeOPPpointsPL& path, const CSampleImage& image, int sampleWidth,
                        CAlarm* deadline);
    // Appends the samples along all segments of the point list, one pixel apart along the path.
    bool SamplePolyline(const CShapePoint* points, int count, const CSampleImage& image, int sampleWidth,
                        CAlarm* deadline);

    bool GetSamplePoint(int index, CPackedPoint& point) const override;
    bool GetSubPixelPoint(float index, double& x, double& y) const override;
    bool GetSamplePointD(int index, double& x, double& y) const;
    bool GetSampleShapePoint(int index, CShapePoint& point) const;
    bool GetCrossingPoint(int index, const unsigned char* values, int level, double& x, double& y) const;
    bool ResizeForSegmentPart(const CShapePoint& p0, const CShapePoint& p1, int& firstIndex, float from,
                              float to, bool colour);
    void CopyProfileWrapped(const CSmoothLine& source, int n);
    void Assign(const CSmoothLine& source) {
        AssignSamples(source);
        positions = source.positions;
        width = source.width;
    }

    // Arc profiles.
    bool SampleArc(const CProfileArc& arc, const CSampleImage& image, int sampleWidth, CAlarm* deadline,
                   float from, float to, bool colour);
    bool SampleArcChain(const CProfileArc& arc, const CSampleImage& image, int sampleWidth);
    bool ResizeForArcPart(const CProfileArc& arc, int& firstIndex, float from, float to,
                          const CSmoothLine& whole, bool colour);

    int GetSampleCount() const { return positions.GetSize(); }
    const CQ11Point* GetPosition(int index) const { return &positions[index]; }
    bool ResizePositions(int n) { return positions.Resize(n, false); }

    int32_t width;
    CZorArray<CQ11Point> positions;

private:
    // Samples n points from (xs, ys) stepping (ux, uy), writing from sample index at on;
    // returns the number kept, -1 on no memory.
    int SampleRun(float xs, float ys, float ux, float uy, int n, const CSampleImage& image, bool colour,
                  int at);
};

// Swept angle in (0, 2 pi] from start to end, increasing when forward is set.
float ArcSweep(float start, float end, bool forward);
float EllipseRadiusAtAngle(float r1, float r2, float angle);
float IntegrateEllipseArc(float g, float l, int centre, int from, int to);
// Arc length in pixels between two points on or near the arc.
float GetEllipticalArcLength(const CProfileArc& arc, CPackedPoint a, CPackedPoint b);
