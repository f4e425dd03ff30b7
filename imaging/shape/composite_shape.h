// A region of interest made of several shapes, each combined into the result by a region
// operation in turn (a rectangle minus a circle, two bands united, ...).
#pragma once

#include "foundation/base/zor_array.h"
#include "imaging/shape/shape_opp_points.h"

#include <cstdint>
#include <memory>

struct CCompositeMember {
    enum { kUnion = 0, kIntersection = 1, kXor = 2, kSubtraction = 3 }; // others act as subtraction
    int32_t operation = kUnion;
    std::unique_ptr<CShapeOPPpoints> shape;
};

class CCompositeShape : public CShapeOPPpoints {
public:
    CCompositeShape() = default;
    // Clones every member; a copy whose member array cannot be sized has no members.
    CCompositeShape(const CCompositeShape& other);
    CCompositeShape& operator=(const CCompositeShape&) = delete;

    void Reset() override { members.Release(); }
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    CCompositeShape* Clone() const override;
    int GetType() const override { return kShapeComposite; }
    void UpdateBoundingBox() override;
    int BuildRegion(CRunRegion& region, int byRows, int unused) const override;
    CShapePoint GetCenter() const override;
    CShapePoint GetDirection() const override;
    bool MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const override;
    void TransformByPose(const CShapeOffset& pose, bool update) override;
    void PixelToWorld(const CTransform& transform, bool update) override;
    void WorldToPixel(const CTransform& transform, bool update) override;
    void ScaleAbout(float factor, const CShapePoint& centre, bool update) override;

    // The first shape minus up to five others. Takes ownership of every shape given, also when it
    // fails (false, the composite empty).
    bool Set(CShapeOPPpoints* first, unsigned n, CShapeOPPpoints* const* others);

    int GetMemberCount() const { return members.GetSize(); }

    CZorArray<CCompositeMember> members;
};

