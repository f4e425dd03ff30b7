/*
 * Owns at most one shape and turns type codes into objects. Read takes a type byte, checks it
 * against the caller's mask, has Create supply a shape of that kind and lets the shape read its
 * own data; Write emits the same order. Region and chain code requests to an empty holder answer
 * kShapeErrUnsupported.
 */
#include "imaging/shape/shape_holder.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/composite_shape.h"
#include "imaging/shape/straight_shapes.h"

#include <new>

namespace {

template <class Shape> CShapeOPPpoints* Make() {
    return new (std::nothrow) Shape();
}

CShapeOPPpoints* MakeShape(int typeCode) {
    switch (typeCode) {
    case kShapeLine:
        return Make<CShapeOPPpointsLS>();
    case kShapePointList:
        return Make<CShapeOPPpointsPL>();
    case kShapeRect:
        return Make<CShapeOPPpointsRECT>();
    case kShapeParallelogram:
        return Make<CShapeOPPpointsPARA>();
    case kShapeArc:
        return Make<CShapeOPPpointsEA>();
    case kShapeArcBand:
        return Make<CShapeOPPpointsTA>();
    case kShapeComposite:
        return Make<CCompositeShape>();
    default: // the point, the pose, the point with direction and the pose list are never held
        return nullptr;
    }
}

} // namespace

void CShapeHolder::AssignHolder(const CShapeHolder& other) {
    // Skipped for the holder itself, since a failed clone would empty it for no gain.
    if (&other != this)
        AssignShapePtr(other.shape.get());
}

void CShapeHolder::AssignShape(const CShapeOPPpoints& other) {
    AssignShapePtr(&other);
}

void CShapeHolder::AssignShapePtr(const CShapeOPPpoints* other) {
    // Clone before releasing: the shape given may be the one held.
    CShapeOPPpoints* copy = other ? other->Clone() : nullptr;
    shape.reset(copy);
}

int CShapeHolder::GetBoundingBoxChecked(CIntRect& out) const {
    out = BoundingBox();
    return shape ? 0 : kShapeErrUnsupported;
}

int CShapeHolder::BuildRegion(CRunRegion& region, int byRows, int unused) const {
    return shape ? shape->BuildRegion(region, byRows, unused) : kShapeErrUnsupported;
}

int CShapeHolder::ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const {
    return shape ? shape->ToChainCode(steps, first, stride) : kShapeErrUnsupported;
}

bool CShapeHolder::Create(int typeCode) {
    // A shape of the right type keeps its contents, so Create does not reset it.
    if (GetType() == typeCode)
        return shape != nullptr;
    // The old shape goes before the new one exists, so it is lost even when the type turns out to
    // be unknown.
    Release();
    shape.reset(MakeShape(typeCode));
    return shape != nullptr;
}

int CShapeHolder::Read(CZorIStream& in, int32_t mask) {
    unsigned char type = 0;
    if (in.ReadUChar(&type) != 0)
        return kShapeErrUnsupported;
    // A mask of 0x90 has bits 4 and 7 set and admits arcs and rectangles. Code 36 also tests bit
    // 4, but Create then refuses it. A type refused here leaves the held shape untouched.
    if (((static_cast<uint32_t>(mask) >> (type % 32)) & 1u) == 0)
        return kShapeErrUnsupported;
    if (!Create(type))
        return kShapeErrUnsupported;
    return shape->Read(in);
}

int CShapeHolder::Write(CZorOStream& out) const {
    out.WriteUChar(static_cast<unsigned char>(GetType()));
    if (shape)
        shape->Write(out);
    return 0;
}
