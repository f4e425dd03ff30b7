// The curved shape kinds: an elliptical arc (or whole ellipse) and the arc band between two
// concentric elliptical arcs over one angular range.
#pragma once

#include "imaging/geometry/basic_shape.h"
#include "imaging/shape/shape_opp_points.h"

#include <cstdint>

class CShapeOPPpointsEA : public CShapeOPPpoints {
public:
    CShapeOPPpointsEA() = default;
    CShapeOPPpointsEA(const CShapeOPPpointsEA&) = default;
    CShapeOPPpointsEA& operator=(const CShapeOPPpointsEA&) = default;
    void CopyConstruct(const CShapeOPPpointsEA& other) { *this = other; }

    void Reset() override;
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsEA* Clone() const override;
    int GetType() const override { return kShapeArc; }
    void UpdateBoundingBox() override;
    // Only a whole ellipse (start == end) has an area.
    int BuildRegion(CRunRegion& region, int byRows, int unused) const override;
    int ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const override;
    CShapePoint GetCenter() const override { return centre; }
    CShapePoint GetDirection() const override { return axis1.Difference(centre).Normalized(); }
    bool MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const override;
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    // The integer arc; the second axis reflected through the centre when forward is 0, which
    // reverses the sense in which it is traced.
    CEllipticalArc ToEllipticalArc() const;
    // A sliver shorter than a pixel: start and end in neighbouring pixels with the arc running
    // the short way from one to the other.
    bool IsTinyArc() const;

    CShapePoint centre;
    CShapePoint start;
    CShapePoint end;
    CShapePoint axis1;
    CShapePoint axis2;
    uint8_t forward = 1;

protected:
    int ReadArcPart(CZorIStream& in);
    int WriteArcPart(CZorOStream& out) const;
    void MovePoints(CShapePoint (*map)(const void*, const CShapePoint&), const void* context);
};

class CShapeOPPpointsTA : public CShapeOPPpointsEA {
public:
    CShapeOPPpointsTA() = default;
    CShapeOPPpointsTA(const CShapeOPPpointsTA&) = default;
    CShapeOPPpointsTA& operator=(const CShapeOPPpointsTA&) = default;

    void Reset() override;
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CShapeOPPpointsTA* Clone() const override;
    int GetType() const override { return kShapeArcBand; }
    void UpdateBoundingBox() override;
    // Built as rows whatever byRows says.
    int BuildRegion(CRunRegion& region, int byRows, int unused) const override;
    CShapePoint GetDirection() const override;
    bool MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const override;
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    // rA = |axis1 - centre|, rB = |bandAxis1 - centre|.
    void GetRadii(float& rA, float& rB) const;
    // Angle swept from s to e (relative to the centre) in the band's sense, measured against the
    // reference vector a; the start angle when asked.
    float SweepAngle(const CShapePoint& a, const CShapePoint& s, const CShapePoint& e,
                     float* startAngle) const;
    // Against the outer arc's first axis; the start angle out.
    float GetSweep(float& startAngle) const;
    float GetFirstArcSweep() const;
    CEllipticalArc ToOuterArc() const;
    // The box of the parts given by 1..10 ranges, each a pair of fractions of the sweep; any
    // other count gives the plain box.
    void UpdateBoundingBoxForRanges(int count, const float (*ranges)[2]);

    CShapePoint bandAxis1;
    CShapePoint bandAxis2;
};

