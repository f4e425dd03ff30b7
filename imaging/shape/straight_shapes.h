// The shapes made of straight pieces or bare points: line segment, point list, rectangle,
// parallelogram, point with a direction and list of poses.
#pragma once

#include "imaging/shape/shape_opp_points.h"

#include <memory>

class CLine;
class CPolyline;

class CShapeOPPpointsLS : public CShapeOPPpoints {
public:
    CShapeOPPpointsLS() = default;
    CShapeOPPpointsLS(const CShapePoint& a, const CShapePoint& b) : point1(a), point2(b) {}
    CShapeOPPpointsLS(const CShapeOPPpointsLS&) = default;
    CShapeOPPpointsLS& operator=(const CShapeOPPpointsLS&) = default;
    void AssignPoints(const CShapeOPPpointsLS& other) { *this = other; }

    void Reset() override;
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsLS* Clone() const override;
    int GetType() const override { return kShapeLine; }
    void UpdateBoundingBox() override;
    int ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const override;
    // The first end, not the midpoint.
    CShapePoint GetCenter() const override { return point1; }
    CShapePoint GetDirection() const override { return point2.Difference(point1).Normalized(); }
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    CLine ToLine() const;

    CShapePoint point1;
    CShapePoint point2;
};

class CShapeOPPpointsRECT;
class CShapeOPPpointsPARA;

// A polygon when its region is built (closed by the edge back to the first point), an open
// polyline when its chain is made.
class CShapeOPPpointsPL : public CShapeOPPpoints {
public:
    CShapeOPPpointsPL() = default;
    CShapeOPPpointsPL(const CShapeOPPpointsPL& other) : CShapeOPPpoints() { CopyConstruct(other); }
    CShapeOPPpointsPL& operator=(const CShapeOPPpointsPL&) = delete;
    // Bounds and points of the other; the copy stays empty when memory runs out.
    void CopyConstruct(const CShapeOPPpointsPL& other);
    // The closed five-point outlines of a parallelogram and a rectangle.
    void ConstructFromParallelogram(const CShapeOPPpointsPARA& para);
    void ConstructFromRectangle(const CShapeOPPpointsRECT& rect);

    void FreePoints();
    // n points at (0, 0); n <= 0 leaves the list empty. False (and empty) when memory runs out.
    bool AllocatePoints(int n);
    // False (the list empty, bounds kept) when memory runs out.
    bool Assign(const CShapeOPPpointsPL& other);

    void Reset() override { FreePoints(); }
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsPL* Clone() const override;
    int GetType() const override { return kShapePointList; }
    void UpdateBoundingBox() override;
    int BuildRegion(CRunRegion& region, int byRows, int unused) const override;
    int ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const override;
    CShapePoint GetCenter() const override;
    CShapePoint GetDirection() const override;
    bool MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const override;
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    // Every point rounded; an empty polyline when it cannot be made.
    CPolyline ToPolyline() const;

    int32_t count = 0;
    std::unique_ptr<CShapePoint[]> points;
};

class CShapeOPPpointsRECT : public CShapeOPPpoints {
public:
    CShapeOPPpointsRECT() = default;
    CShapeOPPpointsRECT(const CShapeOPPpointsRECT&) = default;
    CShapeOPPpointsRECT& operator=(const CShapeOPPpointsRECT&) = default;
    void Assign(const CShapeOPPpointsRECT& other) { *this = other; }
    // Corners (left, top), (right, top), (right, bottom), (left, bottom); bounds the rectangle.
    void SetFromRect(const CIntRect& rect);

    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsRECT* Clone() const override;
    int GetType() const override { return kShapeRect; }
    void UpdateBoundingBox() override;
    int BuildRegion(CRunRegion& region, int byRows, int unused) const override;
    int ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const override;
    CShapePoint GetCenter() const override;
    CShapePoint GetDirection() const override { return corners[1].Difference(corners[0]).Normalized(); }
    bool MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const override;
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    // The box of the part between the first range's start and the last range's end, as fractions
    // (f0, f1) of the side from corner 0 to corner 3; the whole box unless that is a true part.
    void UpdateBoundingBoxForRanges(int rangeCount, const float (*ranges)[2]);

    CShapePoint corners[4];
    uint8_t flag = 0;
};

// Three consecutive corners; the fourth is p0 + p2 - p1.
class CShapeOPPpointsPARA : public CShapeOPPpoints {
public:
    CShapeOPPpointsPARA() = default;
    CShapeOPPpointsPARA(const CShapeOPPpointsPARA&) = default;
    CShapeOPPpointsPARA& operator=(const CShapeOPPpointsPARA&) = default;

    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsPARA* Clone() const override;
    int GetType() const override { return kShapeParallelogram; }
    void UpdateBoundingBox() override;
    int BuildRegion(CRunRegion& region, int byRows, int unused) const override;
    int ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const override;
    CShapePoint GetCenter() const override;
    CShapePoint GetDirection() const override { return corners[1].Difference(corners[0]).Normalized(); }
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    CShapePoint FourthCorner() const { return corners[2].Sum(corners[0]).Difference(corners[1]); }
    // The parallelogram of the first three corners of a rectangle or parallelogram (the text
    // reader unwarps both alike); false, nothing changed, for any other kind.
    bool CopyConstructAlt(const CShapeOPPpoints& other);

    CShapePoint corners[3];
};

// A located feature: a position and a unit direction.
class CShapeOPPpointsPT : public CShapeOPPpoints {
public:
    CShapeOPPpointsPT() { direction.SetUnitX(); }
    CShapeOPPpointsPT(const CShapeOPPpointsPT&) = default;
    CShapeOPPpointsPT& operator=(const CShapeOPPpointsPT&) = default;

    void Reset() override;
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsPT* Clone() const override;
    int GetType() const override { return kShapePointDir; }
    void UpdateBoundingBox() override;
    CShapePoint GetCenter() const override { return position; }
    CShapePoint GetDirection() const override { return direction; }
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    CShapePoint position;
    CShapePoint direction;
};

// Several located features.
class CShapeOPPpointsOL : public CShapeOPPpoints {
public:
    CShapeOPPpointsOL() = default;
    CShapeOPPpointsOL(const CShapeOPPpointsOL& other) : CShapeOPPpoints() { CopyConstruct(other); }
    CShapeOPPpointsOL& operator=(const CShapeOPPpointsOL&) = delete;
    void CopyConstruct(const CShapeOPPpointsOL& other) { Assign(other); }
    bool Assign(const CShapeOPPpointsOL& other);

    void FreePoses();
    bool AllocatePoses(int n);

    void Reset() override { FreePoses(); }
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsOL* Clone() const override;
    int GetType() const override { return kShapePoseList; }
    void UpdateBoundingBox() override;
    CShapePoint GetCenter() const override;
    CShapePoint GetDirection() const override;
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    int32_t count = 0;
    std::unique_ptr<CShapeOffset[]> poses;
};
