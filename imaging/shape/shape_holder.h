// The owning slot through which sensors, outputs and trained models keep one shape: stored as
// its type code (one byte, 0 when empty) followed by the shape's own form.
#pragma once

#include "imaging/shape/shape_opp_points.h"

#include <cstdint>
#include <memory>

// Makers of the shape kinds that live outside this folder (arc, arc band, composite), registered
// by their own code; until then the holder cannot create them.

class CShapeHolder {
public:
    CShapeHolder() = default;
    ~CShapeHolder() { Release(); }
    CShapeHolder(const CShapeHolder&) = delete;
    CShapeHolder& operator=(const CShapeHolder&) = delete;

    void Release() { shape.reset(); }
    // Each takes a copy; the holder ends empty when the copy cannot be made.
    void AssignHolder(const CShapeHolder& other);
    void AssignShape(const CShapeOPPpoints& other);
    void AssignShapePtr(const CShapeOPPpoints* other);

    CShapeOPPpoints* GetShape() const { return shape.get(); }
    int GetType() const { return shape ? shape->GetType() : kShapeNone; }
    CIntRect BoundingBox() const { return shape ? shape->bounds : CIntRect(); }
    // 0, or -75 (and the empty box) when empty.
    int GetBoundingBoxChecked(CIntRect& out) const;
    int BuildRegion(CRunRegion& region, int byRows, int unused) const;
    int ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const;

    // Keeps a shape of that type already held; otherwise replaces it by a new one. False for a
    // type no holder can make, or when memory runs out (the holder is then empty).
    bool Create(int typeCode);
    // Bit n of the mask allows type code n (modulo 32). -75 for a refused or unknown type.
    int Read(CZorIStream& in, int32_t mask);
    // Always 0: a failed shape write shows in the stream's state.
    int Write(CZorOStream& out) const;

    std::unique_ptr<CShapeOPPpoints> shape;
};
