/*
 * Keeps a region of interest: an outline in pixels plus a taught reference pose, with the code to
 * store it, place it and carry it over to another calibration. CPolymorphHolder reads the kind
 * byte, creates the matching subclass with its shape and hands the rest of the record to Read,
 * which also fills the region shapes and poses of the owning sensor's outputs. ComputePose and
 * MakePixelShape then apply the reference's motion since teaching, and OnTransformChanged and
 * ChangeTransform rework shape and pose for a new transform. Change counters tell whether a
 * sensor's outputs are in step with its ROI.
 */
#include "imaging/roi/polymorph.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/roi/roi_hooks.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/composite_shape.h"
#include "imaging/shape/straight_shapes.h"

#include <cmath>
#include <new>

using namespace shape_detail;

namespace {

// kErrStream is also returned for a missing owner, a null pose, an unknown kind and lack of
// memory, so it does not prove that the stream itself failed.
constexpr int kErrStream = -78;
constexpr int kErrMissing = -75;
constexpr int kErrReference = -66;

// Without a product or hooks the identity transform is used, so pixel and world coordinates
// coincide.
const CTransform& ProductTransform(CProduct* product) {
    CRoiHooks* h = GetRoiHooks();
    if (!product || !h)
        return GetIdentityTransform();
    return GetTransformList().FindById(h->GetTransformId(product));
}

// The direction (1, 0) means no rotation: the result carries one origin onto the other and ignores
// both directions.
CShapeOffset PureMove(const CShapeOffset& to, const CShapeOffset& from) {
    return CShapeOffset(to.origin.Difference(from.origin), CShapePoint(1.0f, 0.0f));
}

// Ratio of the new transform's world units to the old one's.
float UnitRatio(const CTransform& n, const CTransform& o) {
    // With unit factors 2 (new) and 4 (old) the ratio is 0.5; an active new scale of 3 makes it
    // 1.5, and an active old scale would divide it.
    float c = static_cast<float>(n.unitFactor / o.unitFactor);
    if (n.scaleActive)
        c = static_cast<float>(c * n.scaleRatio);
    if (o.scaleActive)
        c = static_cast<float>(c / o.scaleRatio);
    return c;
}

// Records hold doubles while the fields are floats. On a failed read v keeps its former value, as
// it does in ReadFlag.
int ReadF64AsF32(CZorIStream& in, float& v) {
    double d = 0.0;
    if (in.ReadDouble(&d) != 0)
        return kErrStream;
    v = static_cast<float>(d);
    return 0;
}

int ReadFlag(CZorIStream& in, uint8_t& v) {
    unsigned char c = 0;
    if (in.ReadUChar(&c) != 0)
        return kErrStream;
    v = c;
    return 0;
}

template <class Shape> CShapeOPPpoints* Make() {
    return new (std::nothrow) Shape();
}

} // namespace

CPolymorph::CPolymorph() {
    CPolymorph::Reset();
}

void CPolymorph::ResetExtra() {
    param = 0.0f;
    param2 = 0.0f;
    kindFlags[0] = kindFlags[1] = kindFlags[2] = 0;
    rangeCount = 0;
    for (auto& r : ranges)
        r[0] = r[1] = 0.0f;
}

void CPolymorph::Reset() {
    mode = kModeAbsolute;
    referenceId = -1;
    ownerId = -1;
    referenceCounter = -3;
    worldMode = followRotation = extraFlag = 0;
    taughtPose.Reset();
    // The shape object itself is kept, because Read and ReadLocal fill an existing shape and fail
    // without one.
    if (shape)
        shape->Reset();
    changeCounter = -1;
    transformId = -1;
    transformCheck = GetIdentityTransform().GetChecksum();
    ResetExtra();
}

// With a count of 12, ten pairs are stored, two are read and dropped, and rangeCount ends at 10,
// so the stream stands at the next field.
int CPolymorph::ReadRanges(CZorIStream& in) {
    int32_t count = 0;
    if (in.ReadInt(&count) != 0)
        return kErrStream;
    rangeCount = count;
    // Pairs beyond the ten kept are still consumed; a read that fails ends the record.
    for (int32_t i = 0; i < count; ++i) {
        // Both ends go through a local pair, so a read failing halfway does not leave a
        // half-updated range.
        float pair[2];
        if (ReadF64AsF32(in, pair[0]) != 0 || ReadF64AsF32(in, pair[1]) != 0) {
            // A count of 12 that breaks off at pair index 4 leaves rangeCount at 4, the pairs
            // really stored.
            if (rangeCount > kMaxRanges)
                rangeCount = i < kMaxRanges ? i : kMaxRanges;
            return kErrStream;
        }
        if (i < kMaxRanges) {
            ranges[i][0] = pair[0];
            ranges[i][1] = pair[1];
        }
    }
    if (rangeCount > kMaxRanges)
        rangeCount = kMaxRanges;
    return 0;
}

int CPolymorph::WriteRanges(CZorOStream& out) const {
    int failed = out.WriteInt(rangeCount) != 0;
    for (int i = 0; i < rangeCount && i < kMaxRanges; ++i)
        failed |= out.WriteDouble(ranges[i][0]) != 0 || out.WriteDouble(ranges[i][1]) != 0;
    return failed ? kErrStream : 0;
}

// --- records

int CPolymorph::Write(CZorOStream& out, CProduct* product) const {
    // The owner's output in buffer 1 supplies the current pose and region, so it is looked up
    // before the first byte is written; without it the stream stays untouched, whatever the kind.
    CRoiHooks* h = GetRoiHooks();
    CSensor* owner = h && product ? h->FindSensor(product, ownerId) : nullptr;
    CSensorOutput* out1 = owner ? h->GetOutput(owner, 1, 0) : nullptr;
    if (!out1)
        return kErrStream;
    if (kind == 0)
        return 0;
    out.WriteUChar(static_cast<unsigned char>(kind));
    if (kind == 1)
        return 0;
    if (!shape)
        return kErrStream;
    // This flag announces the calibration block: transform id, checksum, the output's current pose
    // and the taught shape. Read branches on it and takes the fields in exactly this order.
    out.WriteBool(true);
    out.WriteShort(transformId);
    out.WriteDouble(transformCheck);
    WritePose(out, h->FirstPose(out1));
    shape->Write(out);
    out.WriteShort(referenceId);
    // The taught pose is left out when there is no reference; Read then takes the transform's base
    // pose instead.
    if (referenceId != -1)
        WritePose(out, taughtPose);
    out.WriteUChar(worldMode);
    out.WriteUChar(followRotation);
    out.WriteUChar(extraFlag);
    WriteExtra(out);
    const CShapeOPPpoints* region = h->GetRegionShape(out1);
    // Read fills a clone of the taught shape from this second record, so the record must be of the
    // same type. If the output's region is missing or of another type, the taught shape is written
    // a second time.
    const CShapeOPPpoints* current = region && region->GetType() == shape->GetType() ? region : shape.get();
    return current->Write(out);
}

// The kind byte must have been consumed already and ownerId set, since the owner's outputs are
// looked up through it. Kinds 0 and 1 have nothing after the kind byte.
int CPolymorph::Read(CZorIStream& in, CProduct* product) {
    if (!product)
        return kErrStream;
    if (kind == 0 || kind == 1)
        return 0;
    CRoiHooks* h = GetRoiHooks();
    CSensor* owner = h ? h->FindSensor(product, ownerId) : nullptr;
    CSensorOutput* out0 = owner ? h->GetOutput(owner, 0, 0) : nullptr;
    CSensorOutput* out1 = owner ? h->GetOutput(owner, 1, 0) : nullptr;
    if (!out0 || !out1)
        return kErrStream;
    ++changeCounter;
    int result = 0;
    bool calibrated = false;
    in.ReadBool(&calibrated);
    if (calibrated) {
        in.ReadShort(&transformId);
        in.ReadDouble(&transformCheck);
        ReadPose(in, h->FirstPose(out1));
        // Stamping both outputs with the new counter marks them as in step with this ROI. An ROI
        // that refers to this sensor makes the same comparison further down when it is read.
        h->RoiCounter(out1) = changeCounter;
        h->RoiCounter(out0) = changeCounter;
        h->FirstPose(out0) = h->FirstPose(out1);
        if (!shape)
            return kErrStream;
        if (shape->Read(in) != 0)
            result = kErrStream;
    }
    in.ReadShort(&referenceId);
    // The id -1 means no reference, and no pose follows it in the record; any other id is followed
    // by the taught pose.
    if (referenceId == -1) {
        mode = kModeAbsolute;
    } else {
        ReadPose(in, taughtPose);
        mode = kModeRelative;
    }
    ReadFlag(in, worldMode);
    ReadFlag(in, followRotation);
    ReadFlag(in, extraFlag);
    if (ReadExtra(in) != 0)
        result = kErrStream;
    if (!shape)
        return kErrStream;
    if (calibrated) {
        // The second shape record is the current region, read into the output's own copy.
        CShapeOPPpoints* current = shape->Clone();
        if (!current)
            return kErrStream;
        h->SetRegionShape(out1, current);
        // The copy for buffer 0 is cloned only after the read has succeeded, so that it carries
        // the region just read and not the taught outline.
        if (current->Read(in) == 0)
            h->SetRegionShape(out0, current->Clone());
        else
            result = kErrStream;
    } else {
        // Without the calibration block there is a single shape record, and it serves both as
        // taught shape and as the region of both outputs.
        if (shape->Read(in) != 0)
            result = kErrStream;
        CShapeOPPpoints* current = shape->Clone();
        if (!current) {
            result = kErrStream;
        } else {
            h->SetRegionShape(out1, current);
            h->SetRegionShape(out0, current->Clone());
        }
    }
    // The ranges come after the taught shape in a calibrated record but before it in one without
    // the block, so the bounds can be narrowed only here, once both have been read.
    if (kind == 7)
        RestrictRectangleToRanges(*shape);
    else if (kind == 5 && shape->GetType() == kShapeArcBand)
        static_cast<CShapeOPPpointsTA&>(*shape).UpdateBoundingBoxForRanges(rangeCount, ranges);

    const CTransform& t = ProductTransform(product);
    if (referenceId == -1) {
        taughtPose = t.basePose;
        return result;
    }
    // The reference must already be in the product with an output in buffer 1, or the relative
    // record fails even though all its fields were read.
    CSensor* reference = h->FindSensor(product, referenceId);
    CSensorOutput* ref1 = reference ? h->GetOutput(reference, 1, 0) : nullptr;
    if (!ref1)
        return kErrStream;
    if (calibrated) {
        CSensorOutput* ref0 = h->GetOutput(reference, 0, 0);
        if (!ref0)
            return kErrMissing;
        const CPolymorph* refRoi = h->GetRoi(reference);
        if (refRoi && refRoi->changeCounter != h->RoiCounter(ref1)) {
            // The reference's outputs are older than its ROI: start them from the taught pose, a
            // world pose, so the reference's pixel frame is its image through the transform.
            h->FirstPose(ref1) = t.TransformPose(taughtPose);
            h->SecondPose(ref1) = taughtPose;
            h->RoiCounter(ref1) = refRoi->changeCounter;
            h->RoiCounter(ref0) = refRoi->changeCounter;
            h->FirstPose(ref0) = h->FirstPose(ref1);
            h->SecondPose(ref0) = h->SecondPose(ref1);
        }
        referenceCounter = h->RoiCounter(ref1);
        return result;
    }
    // A record without calibration block: the reference frame nearest to the shape, in world
    // coordinates like every taught pose.
    const CShapePoint c = shape->GetCenter();
    taughtPose = t.MapPose(h->GetNearestFrame(ref1, c.x, c.y));
    return result;
}

// The local record has no calibration block, holds one shape and carries the taught pose even when
// referenceId is -1. It needs neither the owner nor its outputs.
int CPolymorph::WriteLocal(CZorOStream& out, CProduct*) const {
    if (kind == 0)
        return 0;
    out.WriteUChar(static_cast<unsigned char>(kind));
    if (kind == 1)
        return 0;
    out.WriteShort(referenceId);
    WritePose(out, taughtPose);
    out.WriteUChar(worldMode);
    out.WriteUChar(followRotation);
    out.WriteUChar(extraFlag);
    WriteExtra(out);
    return shape ? shape->Write(out) : kErrStream;
}

// Like Read, this expects the kind byte to be consumed already. It leaves the sensor outputs alone
// and sets the local mode, for which ComputePose computes no placement.
int CPolymorph::ReadLocal(CZorIStream& in, CProduct* product) {
    if (!product)
        return kErrStream;
    if (kind == 0 || kind == 1)
        return 0;
    ++changeCounter;
    in.ReadShort(&referenceId);
    ReadPose(in, taughtPose);
    mode = kModeLocal;
    ReadFlag(in, worldMode);
    ReadFlag(in, followRotation);
    ReadFlag(in, extraFlag);
    const int extra = ReadExtra(in);
    if (!shape)
        return kErrStream;
    // The shape is read even when the extra fields failed, and either failure gives kErrStream.
    const int read = shape->Read(in);
    return read != 0 || extra != 0 ? kErrStream : 0;
}

// --- placing the ROI on an image

int CPolymorph::ComputePose(CShapeOffset& pose, CShapeOffset& referencePose, CProduct* product, int buffer,
                            bool flag, int outputNumber) const {
    const CTransform& t = ProductTransform(product);
    referencePose.Reset();
    if (mode == kModeAbsolute) {
        if (shape)
            pose = t.MapPose(shape->GetPose());
        else
            pose.Reset();
        return 0;
    }
    if (mode != kModeRelative)
        return 0;
    CRoiHooks* h = GetRoiHooks();
    CSensor* reference = h && product ? h->FindSensor(product, referenceId) : nullptr;
    CSensorOutput* output = reference ? h->GetOutput(reference, buffer, outputNumber) : nullptr;
    if (!output)
        return kErrMissing;
    const int status = h->GetStatus(output);
    if (status < 0 || status == 100)
        return kErrReference;
    // A tool's frame is kept in pixels; the placement below composes world poses, so the
    // reference's frame enters it through the transform.
    const CShapeOffset frame = h->GetFrame(output, outputNumber);
    if (!IsPoseFinite(frame))
        return kErrReference;
    referencePose = t.MapPose(frame);
    // Taking out the taught pose leaves the reference's motion, which is then applied to the ROI.
    // Without rotation, a reference taught at (10, 0) and now at (13, 2) moves an ROI from (50,
    // 50) to (53, 52).
    if (flag && shape)
        pose = referencePose.ComposeWithInverse(taughtPose).Compose(t.MapPose(shape->GetPose()));
    return 0;
}

// Builds a placed copy and leaves the ROI's own shape unchanged. When given, source takes the
// place of that shape. For kinds 0 and 1, or with a null argument, *out is not touched.
void CPolymorph::MakePixelShape(const CShapeOffset* reference, const CTransform* t,
                                std::unique_ptr<CShapeOPPpoints>* out, const CShapeOPPpoints* source) const {
    if (!reference || !t || !out || kind == 0 || kind == 1)
        return;
    const CShapeOPPpoints* from = source ? source : shape.get();
    if (!from)
        return;
    // Without a reference there is no motion to apply, so the copy stays where it was taught.
    if (referenceId == -1) {
        out->reset(from->Clone());
        return;
    }
    out->reset(from->Clone());
    CShapeOPPpoints* s = out->get();
    if (!s)
        return;
    // With ranges set, the steps below are told not to update, and ApplyRanges sets the bounds
    // once the points are final.
    const bool update = !HasRanges();
    // The reference's motion since teach time, and the ROI's new pose in world coordinates.
    const CShapeOffset x = reference->ComposeWithInverse(taughtPose);
    const CShapeOffset d = x.Compose(t->MapPose(s->GetPose()));
    // In this mode the outline moves rigidly in pixels: only its pose passes through the
    // transform, and y carries the old pixel pose to the new one. With followRotation 0 the shape
    // keeps its orientation, but a shape given as source is always turned too.
    if (worldMode == 0) {
        const CShapeOffset sp = s->GetPose();
        const CShapeOffset p = t->TransformPose(d);
        CShapeOffset y = p.ComposeWithInverse(sp);
        if (followRotation == 0 && !source)
            y = PureMove(p, sp);
        s->TransformByPose(y, update);
    } else {
        // Here the outline itself goes to world coordinates, is moved there and comes back. The
        // pose sp has to be taken after PixelToWorld, because d is a world pose. followRotation
        // has no effect in this mode.
        s->PixelToWorld(*t, update);
        const CShapeOffset sp = s->GetPose();
        s->TransformByPose(d.ComposeWithInverse(sp), update);
        s->WorldToPixel(*t, update);
    }
    if (HasRanges())
        ApplyRanges(*s);
}

void CPolymorph::OnTransformChanged(CProduct* product, const CTransform& n, const CTransform& o,
                                    CShapeOPPpoints* second) {
    // An ROI without a shape has nothing to convert, so only the transform's id and checksum are
    // noted.
    if (kind == 0 || kind == 1) {
        CRoiHooks* h = GetRoiHooks();
        transformId = h && product ? h->GetTransformId(product) : n.id;
        transformCheck = n.GetChecksum();
        return;
    }
    if (n.perspectiveOn && o.perspectiveOn && shape) {
        const float c = UnitRatio(n, o);
        const bool update = !HasRanges();
        // Only the origin is a length and changes with the unit; the direction stays. With a ratio
        // of 2 the origin (10, 5) becomes (20, 10).
        taughtPose.origin.ScaleInPlace(c);
        if (worldMode == 0) {
            // The pose goes from old pixels to world, is scaled to the new unit and goes to new
            // pixels; the shape then follows it rigidly. The second shape takes the rotation along
            // even when followRotation is 0.
            auto move = [&](CShapeOPPpoints& s, bool pureAllowed, bool upd) {
                const CShapeOffset sp = s.GetPose();
                CShapeOffset m = o.MapPose(sp);
                m.origin.ScaleInPlace(c);
                const CShapeOffset p = n.TransformPose(m);
                const CShapeOffset y =
                    pureAllowed && followRotation == 0 ? PureMove(p, sp) : p.ComposeWithInverse(sp);
                s.TransformByPose(y, upd);
            };
            move(*shape, true, update);
            if (second)
                move(*second, false, true);
        } else {
            // The conversion runs on a clone that replaces the shape only when finished, so
            // running out of memory does not leave a half-converted outline.
            CShapeOPPpoints* clone = shape->Clone();
            if (!clone)
                return;
            auto remap = [&](CShapeOPPpoints& s, bool upd) {
                s.PixelToWorld(o, upd);
                // Scaling about the world origin matches the scaling of the taught pose above, so
                // shape and pose keep their relation. It has to happen between the two
                // conversions, while the points are in world units.
                s.ScaleAbout(c, CShapePoint(0.0f, 0.0f), upd);
                s.WorldToPixel(n, upd);
            };
            remap(*clone, update);
            shape.reset(clone);
            if (second)
                remap(*second, true);
        }
        if (HasRanges())
            ApplyRanges(*shape);
    } else {
        // Unless both transforms have perspective on, the shape keeps its pixels. The taught pose
        // goes back to pixels through the old transform and out through the new one, so it still
        // marks the same image place.
        taughtPose = n.MapPose(o.TransformPose(taughtPose));
    }
    transformId = n.id;
    transformCheck = n.GetChecksum();
}

// The role of g depends on the branch. Without perspective on both sides, or without a shape, it
// replaces the taught pose, converted through pixels in relative mode and as it is otherwise. With
// perspective it is a motion applied to the rescaled taught pose.
void CPolymorph::ChangeTransform(const CTransform& n, const CTransform& o, const CShapeOffset& g) {
    if (kind == 0 || kind == 1) {
        transformId = n.id;
        transformCheck = n.GetChecksum();
        return;
    }
    // The flag is 0 during the change and becomes 1 only at the end, so the early return on a
    // failed clone leaves it at 0.
    updated = 0;
    if (!(n.perspectiveOn && o.perspectiveOn) || !shape) {
        taughtPose = mode == kModeRelative ? n.MapPose(o.TransformPose(g)) : g;
    } else {
        const float c = UnitRatio(n, o);
        const bool update = !HasRanges();
        taughtPose.origin.ScaleInPlace(c);
        const CShapeOffset q = g.Compose(taughtPose);
        if (worldMode == 0) {
            const CShapeOffset p = n.TransformPose(q);
            // The shape is placed by its centre, taken as unrotated. With followRotation 0, a
            // centre at (100, 80) and p at (130, 70) shift the shape by (30, -10); otherwise it is
            // also turned by the direction of p.
            const CShapeOffset centre(shape->GetCenter(), CShapePoint(1.0f, 0.0f));
            const CShapeOffset y = followRotation == 0 ? PureMove(p, centre) : p.ComposeWithInverse(centre);
            shape->TransformByPose(y, update);
        } else {
            CShapeOPPpoints* clone = shape->Clone();
            if (!clone)
                return;
            clone->PixelToWorld(o, update);
            clone->ScaleAbout(c, CShapePoint(0.0f, 0.0f), update);
            // The motion is applied after the scaling because q was built from the rescaled taught
            // pose and so is in the new world units.
            clone->TransformByPose(q.ComposeWithInverse(taughtPose), update);
            clone->WorldToPixel(n, update);
            shape.reset(clone);
        }
        if (HasRanges())
            ApplyRanges(*shape);
    }
    updated = 1;
    transformId = n.id;
    transformCheck = n.GetChecksum();
}

// Takes a clone of source, so the caller keeps its own shape. The one id becomes both owner and
// reference, and the mode is local. A null pose is refused before any field changes.
int CPolymorph::SetShape(const CTransform& t, const CShapeOPPpoints* source, int16_t id,
                         const CShapeOffset* pose) {
    if (kind == 0 || kind == 1)
        return 0;
    if (!pose)
        return kErrStream;
    ++changeCounter;
    transformId = t.id;
    transformCheck = t.ComputeChecksum();
    referenceId = ownerId = id;
    mode = kModeLocal;
    worldMode = 0;
    followRotation = 1;
    extraFlag = 0;
    shape.reset(source ? source->Clone() : nullptr);
    if (!shape)
        return kErrStream;
    taughtPose = *pose;
    return 0;
}

// A single NaN or infinite component is enough to reject a reference frame, before ComputePose
// could spread it into the ROI's pose.
bool CPolymorph::IsPoseFinite(const CShapeOffset& p) {
    return std::isfinite(p.origin.x) && std::isfinite(p.origin.y) && std::isfinite(p.direction.x) &&
           std::isfinite(p.direction.y);
}

void CPolymorph::ApplyRanges(CShapeOPPpoints& target) const {
    if (rangeCount <= 0)
        return;
    const int n = rangeCount < kMaxRanges ? rangeCount : kMaxRanges;
    if (kind == 7 && target.GetType() == kShapeRect) {
        // Ranges covering 0 to 1 need the plain box. It must be updated here because
        // RestrictRectangleToRanges returns at once for the full range, and callers with ranges
        // have skipped the update during their transforms.
        if (ranges[0][0] == 0.0f && ranges[n - 1][1] == 1.0f)
            target.UpdateBoundingBox();
        else
            RestrictRectangleToRanges(target);
    } else if (kind == 5 && target.GetType() == kShapeArcBand) {
        static_cast<CShapeOPPpointsTA&>(target).UpdateBoundingBoxForRanges(n, ranges);
    }
}

// Narrows only the bounds; the corners keep the full rectangle. The first start and the last end
// count, so gaps between ranges stay inside the box and the ranges must be in ascending order.
void CPolymorph::RestrictRectangleToRanges(CShapeOPPpoints& target) const {
    if (kind != 7 || target.GetType() != kShapeRect || rangeCount <= 0)
        return;
    const int n = rangeCount < kMaxRanges ? rangeCount : kMaxRanges;
    const float a = ranges[0][0], b = ranges[n - 1][1];
    if (a == 0.0f && b == 1.0f)
        return;
    auto& rect = static_cast<CShapeOPPpointsRECT&>(target);
    const CShapePoint* c = rect.corners;
    // The fractions run from corner 0 towards corner 3. With corners 0, 1 and 3 at (0, 0), (200,
    // 0) and (0, 100) and a range of 0.2 to 0.7, the strip spans x 0 to 200 and y 20 to 70.
    const CShapePoint d = c[3].Difference(c[0]);
    CShapeOPPpointsPL strip;
    // If the points cannot be allocated, the bounds stay as they were.
    if (!strip.AllocatePoints(4))
        return;
    strip.points[0] = c[0].Sum(d.Scaled(b));
    strip.points[1] = c[1].Sum(d.Scaled(b));
    strip.points[2] = c[1].Sum(d.Scaled(a));
    strip.points[3] = c[0].Sum(d.Scaled(a));
    strip.UpdateBoundingBox();
    rect.bounds = strip.bounds;
}

// --- kinds

CShapeOPPpoints* CPolyShapePoint::CreateShape() const {
    return Make<CShapeOPPpointsPT>();
}

int CPolyShapeLS::WriteExtra(CZorOStream& out) const {
    return out.WriteDouble(param) != 0 ? kErrStream : 0;
}
int CPolyShapeLS::ReadExtra(CZorIStream& in) {
    return ReadF64AsF32(in, param);
}
CShapeOPPpoints* CPolyShapeLS::CreateShape() const {
    return Make<CShapeOPPpointsLS>();
}

int CPolyShapeEA::WriteExtra(CZorOStream& out) const {
    int failed = 0;
    for (int i = 0; i < 3; ++i)
        failed |= out.WriteUChar(kindFlags[i]) != 0;
    failed |= out.WriteDouble(param) != 0;
    return failed ? kErrStream : 0;
}
// The fields must be read in the order WriteExtra writes them. A failed field does not stop the
// ones after it from being tried.
int CPolyShapeEA::ReadExtra(CZorIStream& in) {
    int failed = 0;
    for (int i = 0; i < 3; ++i)
        failed |= ReadFlag(in, kindFlags[i]) != 0;
    failed |= ReadF64AsF32(in, param) != 0;
    return failed ? kErrStream : 0;
}
CShapeOPPpoints* CPolyShapeEA::CreateShape() const {
    return Make<CShapeOPPpointsEA>();
}

// The base part already ends with param, so a record of this kind holds param twice, then param2
// and the ranges. ReadExtra reads it twice as well and keeps the second value; dropping either one
// would shift all that follows.
int CPolyShapeTA::WriteExtra(CZorOStream& out) const {
    int failed = CPolyShapeEA::WriteExtra(out) != 0;
    failed |= out.WriteDouble(param) != 0 || out.WriteDouble(param2) != 0;
    failed |= WriteRanges(out) != 0;
    return failed ? kErrStream : 0;
}
int CPolyShapeTA::ReadExtra(CZorIStream& in) {
    if (CPolyShapeEA::ReadExtra(in) != 0 || ReadF64AsF32(in, param) != 0 || ReadF64AsF32(in, param2) != 0)
        return kErrStream;
    return ReadRanges(in);
}
CShapeOPPpoints* CPolyShapeTA::CreateShape() const {
    return Make<CShapeOPPpointsTA>();
}

// Only the first two of the three flags belong to this kind's record.
int CPolyShapePL::WriteExtra(CZorOStream& out) const {
    const int failed =
        out.WriteUChar(kindFlags[0]) != 0 || out.WriteUChar(kindFlags[1]) != 0 || out.WriteDouble(param) != 0;
    return failed ? kErrStream : 0;
}
int CPolyShapePL::ReadExtra(CZorIStream& in) {
    int failed = ReadFlag(in, kindFlags[0]) != 0;
    failed |= ReadFlag(in, kindFlags[1]) != 0;
    failed |= ReadF64AsF32(in, param) != 0;
    return failed ? kErrStream : 0;
}
CShapeOPPpoints* CPolyShapePL::CreateShape() const {
    return Make<CShapeOPPpointsPL>();
}

int CPolyShapeRectangle::WriteExtra(CZorOStream& out) const {
    int failed = out.WriteUChar(kindFlags[0]) != 0;
    failed |= out.WriteDouble(param) != 0 || out.WriteDouble(param2) != 0;
    failed |= WriteRanges(out) != 0;
    return failed ? kErrStream : 0;
}
int CPolyShapeRectangle::ReadExtra(CZorIStream& in) {
    if (ReadFlag(in, kindFlags[0]) != 0 || ReadF64AsF32(in, param) != 0 || ReadF64AsF32(in, param2) != 0)
        return kErrStream;
    return ReadRanges(in);
}
// Replaces the corners by those of the bounding box, so a rotated rectangle becomes parallel to
// the axes. The corner order matters: RestrictRectangleToRanges measures its fractions from corner
// 0 to corner 3, here from y0 to y1. Returns false if there is no rectangle.
bool CPolyShapeRectangle::SyncFromBounds() {
    if (!shape || shape->GetType() != kShapeRect)
        return false;
    auto& rect = static_cast<CShapeOPPpointsRECT&>(*shape);
    const CIntRect b = rect.bounds;
    rect.corners[0].Set(b.x0, b.y0);
    rect.corners[1].Set(b.x1, b.y0);
    rect.corners[2].Set(b.x1, b.y1);
    rect.corners[3].Set(b.x0, b.y1);
    return true;
}
CShapeOPPpoints* CPolyShapeRectangle::CreateShape() const {
    return Make<CShapeOPPpointsRECT>();
}

CShapeOPPpoints* CPolyShapeComposite::CreateShape() const {
    return Make<CCompositeShape>();
}

int CPolyShapeParallelogram::WriteExtra(CZorOStream& out) const {
    return out.WriteUChar(kindFlags[0]) != 0 || out.WriteDouble(param) != 0 ? kErrStream : 0;
}
int CPolyShapeParallelogram::ReadExtra(CZorIStream& in) {
    int failed = ReadFlag(in, kindFlags[0]) != 0;
    failed |= ReadF64AsF32(in, param) != 0;
    return failed ? kErrStream : 0;
}
CShapeOPPpoints* CPolyShapeParallelogram::CreateShape() const {
    return Make<CShapeOPPpointsPARA>();
}

CShapeOPPpoints* CPolyShapePointlist::CreateShape() const {
    return Make<CShapeOPPpointsOL>();
}

// --- holder

int CPolymorphHolder::Create(int kind) {
    CPolymorph* p = nullptr;
    switch (kind) {
    case 1:
        p = new (std::nothrow) CPolyShapeEmpty();
        break;
    case 2:
        p = new (std::nothrow) CPolyShapePoint();
        break;
    case 3:
        p = new (std::nothrow) CPolyShapeLS();
        break;
    case 4:
        p = new (std::nothrow) CPolyShapeEA();
        break;
    case 5:
        p = new (std::nothrow) CPolyShapeTA();
        break;
    case 6:
        p = new (std::nothrow) CPolyShapePL();
        break;
    case 7:
        p = new (std::nothrow) CPolyShapeRectangle();
        break;
    case 8:
        p = new (std::nothrow) CPolyShapeComposite();
        break;
    case 9:
        p = new (std::nothrow) CPolyShapeParallelogram();
        break;
    case 10:
        p = new (std::nothrow) CPolyShapePointlist();
        break;
    default:
        return kErrStream;
    }
    if (!p)
        return kErrStream;
    polymorph.reset(p);
    // Kind 1 has no shape. For the others an object without a shape would be unusable, so the
    // holder is emptied when creating it fails.
    if (kind != 1) {
        p->shape.reset(p->CreateShape());
        if (!p->shape) {
            polymorph.reset();
            return kErrStream;
        }
    }
    return 0;
}

int CPolymorphHolder::Read(CZorIStream& in, CProduct* product, int16_t ownerId) {
    unsigned char k = 0;
    if (in.ReadUChar(&k) != 0)
        return kErrStream;
    // An object of the same kind is reused, so its change counter goes on counting instead of
    // starting again at -1.
    if (!polymorph || polymorph->GetKind() != k) {
        polymorph.reset();
        const int created = Create(k);
        if (created != 0)
            return created;
    }
    // This must come before Read, which finds the owning sensor by this id.
    polymorph->ownerId = ownerId;
    return polymorph->Read(in, product);
}
