// Base of the float shapes that regions of interest, search areas and tool results are made of,
// with the type codes by which they are stored and created.
#pragma once

#include "foundation/base/zor_array.h"
#include "imaging/geometry/packed_point.h"
#include "imaging/geometry/shape_point.h"

#include <cstdint>

class CBaseImageData;
class CRunRegion;
class CTransform;
struct CSimilarityPose;

// Type codes of the stored forms (code 1 is unused).
enum : int {
    kShapeNone = 0,
    kShapePoint = 2,
    kShapeLine = 3,
    kShapeArc = 4,
    kShapeArcBand = 5,
    kShapePointList = 6,
    kShapeRect = 7,
    kShapeComposite = 8,
    kShapeParallelogram = 9,
    kShapePointDir = 10,
    kShapePose = 11,
    kShapePoseList = 12,
};

// Results of the shape operations beside 0.
enum : int { kShapeErrNoMemory = -64, kShapeErrUnsupported = -75, kShapeErrStream = -78 };

class CShapeOPPpoints : public CNewShape {
public:
    CShapeOPPpoints() = default;
    CShapeOPPpoints(const CShapeOPPpoints&) = default;
    ~CShapeOPPpoints() override = default;
    void CopyConstruct(const CShapeOPPpoints& other) { bounds = other.bounds; }

    CShapeOPPpoints* Clone() const override { return nullptr; }

    // The pixel extent as last computed; (0, 0, -1, -1) when empty or never computed.
    CIntRect GetBoundingBox() const { return bounds; }
    // Origin at the shape's centre, direction along the shape's direction.
    CShapeOffset GetPose() const { return CShapeOffset(GetCenter(), GetDirection()); }
    // Both corners of the bounds inside the image's window, borders included.
    bool IsInsideImage(const CBaseImageData& image) const;

    virtual void UpdateBoundingBox() {}
    // byRows 1: runs along rows, otherwise along columns. The base has no area.
    virtual int BuildRegion(CRunRegion& region, int byRows, int unused) const;
    // Image-address steps of the shape's pixels for the stride (last entry 0) and its first pixel.
    virtual int ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const;
    virtual CShapePoint GetCenter() const = 0;
    virtual CShapePoint GetDirection() const = 0;
    // Maps every point into the same place of a destination of the same kind.
    virtual bool MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const;
    // The moves recompute the bounds only when update is set, so that chained moves pay once.
    virtual void TransformByPose(const CShapeOffset& pose, bool update) = 0;
    virtual void PixelToWorld(const CTransform& transform, bool update) = 0;
    virtual void WorldToPixel(const CTransform& transform, bool update) = 0;
    virtual void ScaleAbout(float factor, const CShapePoint& centre, bool update) = 0;

    CIntRect bounds;

protected:
    CShapeOPPpoints& operator=(const CShapeOPPpoints&) = default;
};

// Helpers the kinds share.
namespace shape_detail {

// Rounded min and max over the points; (0, 0, -1, -1) for none.
CIntRect PointBounds(const CShapePoint* points, int count);
// Coordinates to 1/16384 pixel (truncated), mapped, and back.
CShapePoint MapFixed(const CSimilarityPose& pose, const CShapePoint& p);
// p = c + k (p - c) per coordinate in single precision.
CShapePoint ScalePoint(const CShapePoint& p, float k, const CShapePoint& c);
// Two doubles x, y; non-zero when either transfer failed.
int ReadPoint(CZorIStream& in, CShapePoint& p);
int WritePoint(CZorOStream& out, const CShapePoint& p);
int ReadPose(CZorIStream& in, CShapeOffset& pose);
int WritePose(CZorOStream& out, const CShapeOffset& pose);

} // namespace shape_detail
