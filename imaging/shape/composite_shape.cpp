/*
 * Combines member shapes into one region of interest, working through the member array in order,
 * so a changed order can change the result. The operation code of a member steers two paths:
 * BuildRegion joins exact runs, while UpdateBoundingBox joins just the members' boxes. Set and
 * Read fill the array, whose slots own their shapes, and the moves are handed on to those shapes.
 * A slot without a shape is passed over, and bounds follows a change once UpdateBoundingBox has
 * run.
 */
#include "imaging/shape/composite_shape.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/shape_holder.h"
#include "imaging/shape/straight_shapes.h"

#include <new>
#include <vector>

namespace {

// A high corner below the low one marks a box without pixels; a box of one pixel has equal
// corners, such as (3, 3, 3, 3).
const CIntRect kEmpty(0, 0, -1, -1);
constexpr int32_t kMaxMembers = 65536;

// Only these kinds can be stored as members; any other writes type 0, which no reader accepts.
bool IsStorableMember(int type) {
    return type == kShapeArc || type == kShapeArcBand || type == kShapePointList || type == kShapeRect;
}

// Null means either a type that cannot be a member or exhausted memory. Read cannot tell the two
// apart and answers kShapeErrNoMemory for both. A new storable kind has to be added here and in
// IsStorableMember together, or Write would produce records that Read refuses.
CShapeOPPpoints* MakeMember(int type) {
    switch (type) {
    case kShapeArc:
        return new (std::nothrow) CShapeOPPpointsEA();
    case kShapeArcBand:
        return new (std::nothrow) CShapeOPPpointsTA();
    case kShapePointList:
        return new (std::nothrow) CShapeOPPpointsPL();
    case kShapeRect:
        return new (std::nothrow) CShapeOPPpointsRECT();
    default:
        return nullptr;
    }
}

} // namespace

// Each shape is cloned, so the two composites share none and can be moved separately. The box is
// copied, not recomputed. Where a clone fails, the slot keeps its operation without a shape.
CCompositeShape::CCompositeShape(const CCompositeShape& other) : CShapeOPPpoints() {
    bounds = other.bounds;
    const int n = other.members.GetSize();
    if (n == 0 || !members.SetSize(n, true))
        return;
    for (int i = 0; i < n; ++i) {
        members[i].operation = other.members[i].operation;
        if (other.members[i].shape)
            members[i].shape.reset(other.members[i].shape->Clone());
    }
}

CCompositeShape* CCompositeShape::Clone() const {
    return new (std::nothrow) CCompositeShape(*this);
}

bool CCompositeShape::Set(CShapeOPPpoints* first, unsigned n, CShapeOPPpoints* const* others) {
    // Own everything given at once, so that every path out deletes what it does not keep.
    std::unique_ptr<CShapeOPPpoints> head(first);
    // All n entries are taken over even when n is above 5 and the call is bound to fail, so others
    // must really hold n pointers. With others null and n above 0, rest stays empty and the loop
    // below fails on its first pass.
    std::vector<std::unique_ptr<CShapeOPPpoints>> rest;
    if (others) {
        rest.reserve(n);
        for (unsigned i = 0; i < n; ++i)
            rest.emplace_back(others[i]);
    }
    Reset();
    if (!head || n > 5)
        return false;
    // One slot more than n makes room for the first shape: n = 2 gives slots 0 to 2, with
    // others[0] in slot 1.
    if (!members.SetSize(static_cast<int>(n) + 1, true))
        return false;
    members[0].operation = CCompositeMember::kUnion;
    members[0].shape = std::move(head);
    for (unsigned i = 0; i < n; ++i) {
        if (rest.size() <= i || !rest[i]) {
            // Shapes already moved into members are deleted here, those still in rest by its
            // destructor.
            Reset();
            return false;
        }
        members[i + 1].operation = CCompositeMember::kSubtraction;
        members[i + 1].shape = std::move(rest[i]);
    }
    UpdateBoundingBox();
    return true;
}

int CCompositeShape::Read(CZorIStream& in) {
    members.Release();
    int32_t count = 0;
    in.ReadInt(&count);
    // A negative count is a huge unsigned size; counts beyond what any record can hold are
    // refused the same way rather than claiming memory a damaged record does not back.
    if (count != 0 && (count < 0 || count > kMaxMembers || !members.SetSize(count, true)))
        return kShapeErrNoMemory;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        // Type byte, operation byte, then the shape's own form: the order must stay the same as in
        // Write.
        unsigned char type = 0, operation = 0;
        in.ReadUChar(&type);
        in.ReadUChar(&operation);
        CShapeOPPpoints* shape = MakeMember(type);
        if (!shape)
            return kShapeErrNoMemory;
        // The slot owns the shape before its data is read, so a failed read leaks nothing.
        members[i].shape.reset(shape);
        members[i].operation = operation;
        if (shape->Read(in) != 0) {
            // Whatever code the member gave, the caller sees kShapeErrStream. The slots after this
            // one stay without shapes, and the box is still computed from what was read.
            result = kShapeErrStream;
            break;
        }
    }
    UpdateBoundingBox();
    return result;
}

int CCompositeShape::Write(CZorOStream& out) const {
    const int n = members.GetSize();
    if (out.WriteUInt(static_cast<uint32_t>(n)) != 0)
        return kShapeErrStream;
    for (int i = 0; i < n; ++i) {
        const CShapeOPPpoints* shape = members[i].shape.get();
        const int type = shape ? shape->GetType() : kShapeNone;
        const bool storable = IsStorableMember(type);
        // The operation is cut to its low byte, which is all that Read takes back: 3 stays 3, but
        // 259 would also be stored as 3.
        if (out.WriteUChar(static_cast<unsigned char>(storable ? type : 0)) != 0 ||
            out.WriteUChar(static_cast<unsigned char>(members[i].operation & 0xFF)) != 0)
            return kShapeErrStream;
        if (shape && shape->Write(out) != 0)
            return kShapeErrStream;
    }
    return 0;
}

void CCompositeShape::UpdateBoundingBox() {
    const int n = members.GetSize();
    if (n == 0) {
        bounds = kEmpty;
        return;
    }
    for (int i = 0; i < n; ++i) {
        CShapeOPPpoints* shape = members[i].shape.get();
        if (!shape)
            continue;
        // Members are refreshed first, because a move made without update may have left their
        // boxes behind.
        shape->UpdateBoundingBox();
        const CIntRect b = shape->bounds;
        // The first member starts the box whatever its operation says.
        if (i == 0) {
            bounds = b;
            continue;
        }
        switch (members[i].operation) {
        case CCompositeMember::kUnion:
        case CCompositeMember::kXor:
            // The box around both: (0, 0, 10, 10) and (20, 5, 30, 8) give (0, 0, 30, 10),
            // including the gap between them.
            bounds = CIntRect(bounds.x0 < b.x0 ? bounds.x0 : b.x0, bounds.y0 < b.y0 ? bounds.y0 : b.y0,
                              bounds.x1 > b.x1 ? bounds.x1 : b.x1, bounds.y1 > b.y1 ? bounds.y1 : b.y1);
            break;
        case CCompositeMember::kIntersection: {
            // Overlapping only when the overlap's low corner lies strictly below its high corner.
            const CIntRect o(bounds.x0 > b.x0 ? bounds.x0 : b.x0, bounds.y0 > b.y0 ? bounds.y0 : b.y0,
                             bounds.x1 < b.x1 ? bounds.x1 : b.x1, bounds.y1 < b.y1 ? bounds.y1 : b.y1);
            // Boxes that merely touch count as disjoint: (0, 0, 10, 10) and (10, 0, 20, 10)
            // overlap from x = 10 to x = 10, which gives kEmpty.
            bounds = o.x0 < o.x1 && o.y0 < o.y1 ? o : kEmpty;
            break;
        }
        // Subtraction only takes pixels away, so the box so far still encloses the result, though
        // it may be larger than needed.
        default:
            break;
        }
    }
}

int CCompositeShape::BuildRegion(CRunRegion& region, int byRows, int unused) const {
    int r = 0;
    for (int i = 0; i < members.GetSize(); ++i) {
        // These two codes end the work; any other is replaced by the result of the next step.
        if (r == kShapeErrNoMemory || r == -76)
            break;
        const CShapeOPPpoints* shape = members[i].shape.get();
        if (!shape)
            continue;
        // A fresh region for each member keeps its runs apart from the result until the operation
        // joins them.
        CRunRegion part;
        r = shape->BuildRegion(part, byRows, unused);
        if (r == kShapeErrNoMemory || r == -76)
            break;
        // The first member's operation is applied like the rest, to region as the caller passed
        // it; an intersection on an empty region therefore stays empty.
        switch (members[i].operation) {
        case CCompositeMember::kUnion:
            r = region.Unite(part);
            break;
        case CCompositeMember::kIntersection:
            r = region.Intersect(part);
            break;
        case CCompositeMember::kXor:
            r = region.Xor(part);
            break;
        default:
            r = region.Subtract(part);
            break;
        }
    }
    if (r == kShapeErrNoMemory)
        return r;
    // An empty result is reported as -76, for instance when the subtracted shapes cover the first
    // one completely.
    return region.IsEmpty() ? -76 : r;
}

// The first member stands for the whole, so the pose does not shift when further members are
// added.
CShapePoint CCompositeShape::GetCenter() const {
    // An empty composite answers (0, 0), as the other lists do.
    if (members.GetSize() == 0 || !members[0].shape)
        return CShapePoint();
    return members[0].shape->GetCenter();
}

CShapePoint CCompositeShape::GetDirection() const {
    if (members.GetSize() == 0 || !members[0].shape)
        return CShapePoint(1.0f, 0.0f);
    return members[0].shape->GetDirection();
}

// Members are paired by index up to the shorter list. The answers of the members' own mappings are
// not passed on: true means only that dest is a composite.
bool CCompositeShape::MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const {
    if (dest.GetType() != kShapeComposite)
        return false;
    auto& d = static_cast<CCompositeShape&>(dest);
    const int n = members.GetSize();
    for (int i = 0; i < n && i < d.members.GetSize(); ++i)
        if (members[i].shape && d.members[i].shape)
            members[i].shape->MapBySimilarity(pose, *d.members[i].shape);
    d.UpdateBoundingBox();
    return true;
}

// The members recompute their boxes here even without update; only the composite's own box waits
// for it.
void CCompositeShape::TransformByPose(const CShapeOffset& pose, bool update) {
    for (int i = 0; i < members.GetSize(); ++i)
        if (members[i].shape)
            members[i].shape->TransformByPose(pose, true);
    if (update)
        UpdateBoundingBox();
}

void CCompositeShape::PixelToWorld(const CTransform& transform, bool update) {
    for (int i = 0; i < members.GetSize(); ++i)
        if (members[i].shape)
            members[i].shape->PixelToWorld(transform, update);
    if (update)
        UpdateBoundingBox();
}

void CCompositeShape::WorldToPixel(const CTransform& transform, bool update) {
    for (int i = 0; i < members.GetSize(); ++i)
        if (members[i].shape)
            members[i].shape->WorldToPixel(transform, update);
    if (update)
        UpdateBoundingBox();
}

void CCompositeShape::ScaleAbout(float factor, const CShapePoint& centre, bool update) {
    for (int i = 0; i < members.GetSize(); ++i)
        if (members[i].shape)
            members[i].shape->ScaleAbout(factor, centre, update);
    if (update)
        UpdateBoundingBox();
}
