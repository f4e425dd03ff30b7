#pragma once
// Integer shapes into which float shapes are converted before they are rasterised into a step
// array or a run-length region.

#include "foundation/base/zor_array.h"
#include "imaging/geometry/packed_point.h"

#include <cstdint>
#include <memory>

class CZorIStream;
class CZorOStream;
class CRunRegion;

class CBasicShape {
public:
    virtual ~CBasicShape() = default;
    // 0, -64 or -75.
    virtual int Read(CZorIStream& in) = 0;
    virtual int Write(CZorOStream& out) const = 0;
    // New copy owned by the caller; null when memory runs out.
    virtual CBasicShape* Clone() const = 0;
    // This shape := source rotated by (sinQ14, cosQ14) about origin and moved to target.
    virtual int Transform(const CBasicShape& source, CIntPoint origin, CIntPoint target, int sinQ14,
                          int cosQ14, int aspectDen, int aspectNum) = 0;
    virtual int GetBoundingRect(CIntRect& rect) const = 0;
    // The shape's pixels as a step array for the stride, and its first pixel.
    virtual int GetChainCode(CZorArray<int>& steps, CPackedPoint& start, int stride) const = 0;
    virtual int BuildRegion(CRunRegion& region, int byRows) const;
};

class CLine : public CBasicShape, public _POINTPAIR {
public:
    CLine() = default;
    CLine(CPackedPoint a, CPackedPoint b) : _POINTPAIR{a, b} {}

    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CBasicShape* Clone() const override;
    int Transform(const CBasicShape& source, CIntPoint origin, CIntPoint target, int sinQ14, int cosQ14,
                  int aspectDen, int aspectNum) override;
    int GetBoundingRect(CIntRect& rect) const override;
    int GetChainCode(CZorArray<int>& steps, CPackedPoint& start, int stride) const override;
    int FillChainCode(CZorArray<int>& steps, int stride, int growth) const;
    int GetPixelCount() const;
};

class CPolyline : public CBasicShape {
public:
    CPolyline() = default;

    // Frees the old points, then n uninitialised points; empty (count 0) on failure.
    bool AllocatePoints(int n);

    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CBasicShape* Clone() const override;
    int Transform(const CBasicShape& source, CIntPoint origin, CIntPoint target, int sinQ14, int cosQ14,
                  int aspectDen, int aspectNum) override;
    int GetBoundingRect(CIntRect& rect) const override;
    int GetChainCode(CZorArray<int>& steps, CPackedPoint& start, int stride) const override;
    // Polygon fill of the closed outline.
    int BuildRegion(CRunRegion& region, int byRows) const override;

    uint16_t count = 0;
    std::unique_ptr<CPackedPoint[]> points;
};

// The five points of an elliptical arc. The ellipse is centre + (axisEnd1 - centre) cos t +
// (axisEnd2 - centre) sin t; start and end only give directions seen from the centre, and
// start == end means the whole ellipse.
struct CArcPoints {
    CPackedPoint centre;
    CPackedPoint axisEnd1;
    CPackedPoint axisEnd2;
    CPackedPoint start;
    CPackedPoint end;
};

class CEllipticalArc : public CBasicShape, public CArcPoints {
public:
    CEllipticalArc() = default;
    explicit CEllipticalArc(const CArcPoints& p) : CArcPoints(p) {}

    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CBasicShape* Clone() const override;
    int Transform(const CBasicShape& source, CIntPoint origin, CIntPoint target, int sinQ14, int cosQ14,
                  int aspectDen, int aspectNum) override;
    int GetBoundingRect(CIntRect& rect) const override;
    int GetChainCode(CZorArray<int>& steps, CPackedPoint& start, int stride) const override;
};

int ReadPackedPoint(CZorIStream& in, CPackedPoint& p);
int WritePackedPoint(CZorOStream& out, CPackedPoint p);
