/*
 * Implements elliptical arcs and the bands between two such arcs: stream records, point mapping,
 * sweep angles, bounding boxes and pixel regions. Points are held as floats and packed to whole
 * pixels for the tracer, whose chain code yields the boxes and fills, with shortcuts where an arc
 * is too small or too flat to trace. The band shares the arc's five points and adds two axis ends,
 * and it decides from the axis lengths which ellipse is the outer one. The arc's fill relies on
 * the cached bounds, so they must be refreshed after points move; the mapping methods take a flag
 * for this.
 */
#include "imaging/shape/arc_shapes.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/geometry/arc_chain.h"
#include "imaging/geometry/chain_code.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/shape_holder.h"
#include "imaging/shape/straight_shapes.h"

#include <cmath>
#include <memory>
#include <new>

using namespace shape_detail;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr int kClampLimit = 16383;
const CIntRect kNoTrace(-1, -1, -1, -1);

// A coordinate exactly on a limit counts as outside the grid, because a clamped value cannot be
// told from a real one.
bool AtClamp(CPackedPoint p) {
    return p.x == kClampLimit || p.x == -kClampLimit || p.y == kClampLimit || p.y == -kClampLimit;
}

// c + (c - p), in single precision.
CShapePoint Reflect(const CShapePoint& c, const CShapePoint& p) {
    return CShapePoint(c.x + (c.x - p.x), c.y + (c.y - p.y));
}

CIntRect BoxOf(const CShapePoint& a, const CShapePoint& b) {
    const CShapePoint p[2] = {a, b};
    return PointBounds(p, 2);
}

CIntRect Union(const CIntRect& a, const CIntRect& b) {
    return CIntRect(a.x0 < b.x0 ? a.x0 : b.x0, a.y0 < b.y0 ? a.y0 : b.y0, a.x1 > b.x1 ? a.x1 : b.x1,
                    a.y1 > b.y1 ? a.y1 : b.y1);
}

CIntRect Square(const CShapePoint& c, float r) {
    return BoxOf(CShapePoint(c.x - r, c.y - r), CShapePoint(c.x + r, c.y + r));
}

// Less than 2 pixels from the centre on both axes: too short to trace.
bool ShortAxis(CPackedPoint axis, CPackedPoint centre) {
    const int dx = static_cast<int16_t>(axis.x - centre.x), dy = static_cast<int16_t>(axis.y - centre.y);
    return std::abs(dx) < 2 && std::abs(dy) < 2;
}

// Cross product of the two half-axes in whole pixels. Zero means they are parallel, so the ellipse
// has collapsed to a line; the band box is then measured directly instead of traced.
int64_t AxisCross(const CArcPoints& a) {
    const int ux = static_cast<int16_t>(a.axisEnd1.x - a.centre.x),
              uy = static_cast<int16_t>(a.axisEnd1.y - a.centre.y);
    const int vx = static_cast<int16_t>(a.axisEnd2.x - a.centre.x),
              vy = static_cast<int16_t>(a.axisEnd2.y - a.centre.y);
    return int64_t(ux) * vy - int64_t(uy) * vx;
}

// Box of the traced arc; false when the trace is empty.
bool TracedBox(const CArcPoints& a, int direction, CIntRect& box) {
    std::unique_ptr<uint8_t[]> chain;
    CPackedPoint first;
    const int length = TraceArc(a, chain, direction, first);
    if (length == 0)
        return false;
    GetChainBoundingRect(first, length, chain.get(), box);
    return true;
}

// This adapter and the three below fit the callback of MovePoints. The untyped context must point
// to the type the adapter casts to, as the compiler cannot catch a mismatch.
CShapePoint PoseMap(const void* c, const CShapePoint& p) {
    return static_cast<const CShapeOffset*>(c)->TransformPoint(p);
}
CShapePoint ToWorld(const void* c, const CShapePoint& p) {
    CShapePoint out;
    static_cast<const CTransform*>(c)->PixelToWorldPoint(p, out);
    return out;
}
CShapePoint ToPixel(const void* c, const CShapePoint& p) {
    CShapePoint out;
    static_cast<const CTransform*>(c)->WorldToPixelPoint(p, out);
    return out;
}
// Packs the factor and the fixed point together, since MovePoints passes a single context pointer.
struct ScaleContext {
    float k;
    CShapePoint c;
};
CShapePoint Scale(const void* c, const CShapePoint& p) {
    const auto* s = static_cast<const ScaleContext*>(c);
    return ScalePoint(p, s->k, s->c);
}

} // namespace

// --- elliptical arc

void CShapeOPPpointsEA::Reset() {
    centre.SetZero();
    start.SetZero();
    end.SetZero();
    axis1.SetZero();
    axis2.SetZero();
    forward = 1;
}

// Reads on after a failed field and reports failures together at the end. The order centre, start,
// end, axis1, axis2, direction byte is the record layout and has to match WriteArcPart.
int CShapeOPPpointsEA::ReadArcPart(CZorIStream& in) {
    int failed = 0;
    for (CShapePoint* p : {&centre, &start, &end, &axis1, &axis2})
        failed |= ReadPoint(in, *p) != 0;
    unsigned char f = forward;
    failed |= in.ReadUChar(&f) != 0;
    forward = f;
    return failed ? kShapeErrStream : 0;
}

int CShapeOPPpointsEA::WriteArcPart(CZorOStream& out) const {
    for (const CShapePoint* p : {&centre, &start, &end, &axis1, &axis2})
        if (WritePoint(out, *p) != 0)
            return kShapeErrStream;
    return out.WriteUChar(forward) != 0 ? kShapeErrStream : 0;
}

int CShapeOPPpointsEA::Read(CZorIStream& in) {
    const int result = ReadArcPart(in);
    // The box is refreshed even after a failed read, but for the plain arc only; a band also needs
    // its own two axis ends first.
    if (GetType() == kShapeArc)
        UpdateBoundingBox();
    return result;
}

int CShapeOPPpointsEA::Write(CZorOStream& out) const {
    return WriteArcPart(out);
}

// Returns null when memory runs out; otherwise the caller owns the copy.
CShapeOPPpointsEA* CShapeOPPpointsEA::Clone() const {
    return new (std::nothrow) CShapeOPPpointsEA(*this);
}

// For the reverse direction the second axis end is mirrored through the centre, which flips the
// handedness of the axis pair. With centre (0,0) and axis2 (0,50) the tracer then gets (0,-50).
CEllipticalArc CShapeOPPpointsEA::ToEllipticalArc() const {
    const CShapePoint second = forward == 1 ? axis2 : Reflect(centre, axis2);
    return CEllipticalArc(
        CArcPoints{centre.ToPacked(), axis1.ToPacked(), second.ToPacked(), start.ToPacked(), end.ToPacked()});
}

// True for an arc whose distinct ends fall within one pixel of each other on both axes and which
// runs the short way between them. Coinciding ends mean a full turn, so they are excluded first.
bool CShapeOPPpointsEA::IsTinyArc() const {
    if (start.Distance(end) <= 0.0001f)
        return false;
    const CPackedPoint s = start.ToPacked(), e = end.ToPacked();
    if (std::abs(s.x - e.x) >= 2 || std::abs(s.y - e.y) >= 2)
        return false;
    // The sign of the cross product tells a sliver from a nearly full turn. With centre (0,0),
    // start (100,0) and end (100,1) it is +100: tiny when forward is 1, almost the whole ellipse
    // when it is 0.
    const float r = start.Difference(centre).Cross(end.Difference(centre));
    return (r < 0 && forward == 0) || (r > 0 && forward != 0);
}

void CShapeOPPpointsEA::UpdateBoundingBox() {
    const CEllipticalArc a = ToEllipticalArc();
    // The mirrored axis ends are checked too, because the ellipse reaches equally far on the other
    // side. Centre x 10000 with axis1 x 3000 mirrors to 17000, beyond the limit although both
    // stored points fit.
    const CPackedPoint checked[5] = {a.centre, a.axisEnd1, a.axisEnd2, Reflect(centre, axis1).ToPacked(),
                                     Reflect(centre, axis2).ToPacked()};
    // A point that does not fit the pixel grid collapses the box onto it.
    for (const CPackedPoint& p : checked)
        if (AtClamp(p)) {
            bounds = CIntRect(p.x, p.y, p.x, p.y);
            return;
        }
    // The end points already span so short an arc, so the tracer is not needed.
    if (IsTinyArc()) {
        bounds = BoxOf(start, end);
        return;
    }
    if (!TracedBox(a, forward == 1 ? 1 : -1, bounds))
        bounds = kNoTrace;
}

// Fills the closed ellipse, which requires start and end to be exactly equal. An open arc encloses
// nothing: the region stays as passed in, and an empty one gives kShapeErrNoMemory. The bounds
// must be current, because they are copied into the region and tested before the trace.
int CShapeOPPpointsEA::BuildRegion(CRunRegion& region, int byRows, int) const {
    if (start.x != end.x || start.y != end.y)
        return region.IsEmpty() ? kShapeErrNoMemory : 0;
    const CEllipticalArc a = ToEllipticalArc();
    region.bounds = bounds;
    if (bounds.x1 < bounds.x0 || bounds.y1 < bounds.y0)
        return -76;
    const CPackedPoint checked[5] = {a.centre, a.axisEnd1, a.axisEnd2, Reflect(centre, axis1).ToPacked(),
                                     Reflect(centre, axis2).ToPacked()};
    for (const CPackedPoint& p : checked)
        if (AtClamp(p))
            return -65;
    std::unique_ptr<uint8_t[]> chain;
    CPackedPoint first;
    // With start equal to end the trace covers the whole ellipse, so direction 1 serves whatever
    // forward says.
    const int length = TraceArc(a, chain, 1, first);
    if (length == 0)
        return kShapeErrNoMemory;
    CIntRect box;
    int rowIndex = 0, columnIndex = 0;
    CPackedPoint extreme;
    if (GetChainExtremes(a, length, chain.get(), box, rowIndex, extreme, columnIndex) != 0)
        return kShapeErrNoMemory;
    const bool rows = byRows == 1;
    // The fill starts at an extreme point of the outline: the topmost one when working by rows,
    // the leftmost one by columns. The chain index passed along belongs to the same choice.
    const CPackedPoint from = rows ? CPackedPoint(extreme.x, box.y0) : CPackedPoint(box.x0, extreme.y);
    const int n =
        region.FromSymmetricChain(rows, a, chain.get(), length, CPackedPoint(box.x0, box.y0),
                                  CPackedPoint(box.x1, box.y1), rows ? rowIndex : columnIndex, from);
    if (n < 0)
        return kShapeErrNoMemory;
    return region.IsEmpty() ? kShapeErrNoMemory : 0;
}

int CShapeOPPpointsEA::ToChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const {
    // A tiny arc is reported as a single step of code 0 without tracing; a return of 0 means the
    // array could not be sized.
    if (IsTinyArc()) {
        if (!steps.SetSize(1, true))
            return 0;
        steps[0] = 0;
        return 1;
    }
    CIntRect rect;
    return ArcStepArray(ToEllipticalArc(), 0, first, steps, stride, rect);
}

bool CShapeOPPpointsEA::MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const {
    // The equal types are what make the casts below valid. The direction flag is not copied, so
    // dest keeps its own.
    if (dest.GetType() != GetType())
        return false;
    auto& d = static_cast<CShapeOPPpointsEA&>(dest);
    d.centre = MapFixed(pose, centre);
    d.axis1 = MapFixed(pose, axis1);
    d.axis2 = MapFixed(pose, axis2);
    d.start = MapFixed(pose, start);
    d.end = MapFixed(pose, end);
    if (GetType() == kShapeArcBand) {
        auto& band = static_cast<CShapeOPPpointsTA&>(dest);
        const auto& self = static_cast<const CShapeOPPpointsTA&>(*this);
        band.bandAxis1 = MapFixed(pose, self.bandAxis1);
        band.bandAxis2 = MapFixed(pose, self.bandAxis2);
    }
    // Has to come last, since the box of a band also depends on the two band axes.
    dest.UpdateBoundingBox();
    return true;
}

// One loop serves poses, calibration transforms and scaling. It moves just the five arc points, so
// the band moves its two extra ones itself.
void CShapeOPPpointsEA::MovePoints(CShapePoint (*map)(const void*, const CShapePoint&), const void* context) {
    for (CShapePoint* p : {&centre, &start, &end, &axis1, &axis2})
        *p = map(context, *p);
}

void CShapeOPPpointsEA::TransformByPose(const CShapeOffset& pose, bool update) {
    MovePoints(PoseMap, &pose);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsEA::PixelToWorld(const CTransform& transform, bool update) {
    MovePoints(ToWorld, &transform);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsEA::WorldToPixel(const CTransform& transform, bool update) {
    MovePoints(ToPixel, &transform);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsEA::ScaleAbout(float factor, const CShapePoint& c, bool update) {
    const ScaleContext s{factor, c};
    MovePoints(Scale, &s);
    if (update)
        UpdateBoundingBox();
}

// --- arc band

void CShapeOPPpointsTA::Reset() {
    CShapeOPPpointsEA::Reset();
    bandAxis1.SetZero();
    bandAxis2.SetZero();
}

// Repeats the arc part directly instead of calling the arc's Read, then takes the two band axis
// ends. The box is built once all points are in, even if some failed to read.
int CShapeOPPpointsTA::Read(CZorIStream& in) {
    int failed = ReadArcPart(in) != 0;
    failed |= ReadPoint(in, bandAxis1) != 0;
    failed |= ReadPoint(in, bandAxis2) != 0;
    UpdateBoundingBox();
    return failed ? kShapeErrStream : 0;
}

int CShapeOPPpointsTA::Write(CZorOStream& out) const {
    if (WriteArcPart(out) != 0 || WritePoint(out, bandAxis1) != 0 || WritePoint(out, bandAxis2) != 0)
        return kShapeErrStream;
    return 0;
}

CShapeOPPpointsTA* CShapeOPPpointsTA::Clone() const {
    return new (std::nothrow) CShapeOPPpointsTA(*this);
}

// Measures just the first axis of each ellipse, and neither result is guaranteed to be the larger.
// Callers compare them to find the outer arc.
void CShapeOPPpointsTA::GetRadii(float& rA, float& rB) const {
    rA = axis1.Difference(centre).Length();
    rB = bandAxis1.Difference(centre).Length();
}

// Unit vector along the longer of the two first axes; on a tie axis1 is used.
CShapePoint CShapeOPPpointsTA::GetDirection() const {
    const CShapePoint a = axis1.Difference(centre), b = bandAxis1.Difference(centre);
    return (b.Length() > a.Length() ? b : a).Normalized();
}

// Returns the unsigned angle from s to e in the direction given by forward, in radians. The
// vectors are relative to the centre. Both angles are measured from a0 and then offset by its own
// angle, which makes them absolute; startAngle may be null.
float CShapeOPPpointsTA::SweepAngle(const CShapePoint& a0, const CShapePoint& s, const CShapePoint& e,
                                    float* startAngle) const {
    const int d = forward != 0 ? 1 : -1;
    CShapePoint a = a0;
    const float thetaA = a.Angle();
    float r = a.Length();
    // A reference of no length is replaced by the unit x vector, so the divisions by r below stay
    // defined.
    if (r < 1e-6f) {
        a.SetUnitX();
        r = 1.0f;
    }
    auto angleOf = [&](const CShapePoint& v) -> float {
        const float l = v.Length();
        if (l < 1e-6f)
            return 0.0f;
        return static_cast<float>(thetaA + std::atan2(a.Cross(v) / (l * r), a.Dot(v) / (l * r)));
    };
    float as = angleOf(s);
    const float ae = angleOf(e);
    constexpr float kEps = 1e-5f;
    // Moves the start by one turn so that it lies behind the end in the running direction. Forward
    // from 170 to -170 degrees, the start becomes -190 and the sweep 20. Equal angles also get
    // moved, which turns coinciding ends into a full turn rather than zero.
    if (d == 1 && ae - kEps < as)
        as = static_cast<float>(as - kTwoPi);
    else if (d == -1 && ae + kEps > as)
        as = static_cast<float>(as + kTwoPi);
    if (startAngle)
        *startAngle = as;
    return std::fabs(ae - as);
}

float CShapeOPPpointsTA::GetSweep(float& startAngle) const {
    float rA, rB;
    GetRadii(rA, rB);
    // Measures from the longer axis, where the direction is less affected by rounding of the point
    // coordinates.
    const CShapePoint ref = rB <= rA ? axis1.Difference(centre) : bandAxis1.Difference(centre);
    return SweepAngle(ref, start.Difference(centre), end.Difference(centre), &startAngle);
}

float CShapeOPPpointsTA::GetFirstArcSweep() const {
    return SweepAngle(axis1.Difference(centre), start.Difference(centre), end.Difference(centre), nullptr);
}

// On equal radii the band axes count as the outer ones. UpdateBoundingBox picks the inner axes
// with the opposite test, so the two ellipses are never the same pair.
CEllipticalArc CShapeOPPpointsTA::ToOuterArc() const {
    float rA, rB;
    GetRadii(rA, rB);
    const CShapePoint& first = rB >= rA ? bandAxis1 : axis1;
    const CShapePoint& second = rB >= rA ? bandAxis2 : axis2;
    const CShapePoint s2 = forward == 0 ? Reflect(centre, second) : second;
    return CEllipticalArc(
        CArcPoints{centre.ToPacked(), first.ToPacked(), s2.ToPacked(), start.ToPacked(), end.ToPacked()});
}

// Boxes the outer and inner arcs separately and joins them. Each arc takes the first case that
// fits: axes too short to trace, a tiny arc, a normal trace, or parallel axes. An empty trace of
// either arc gives kNoTrace for the whole band.
void CShapeOPPpointsTA::UpdateBoundingBox() {
    const CShapePoint c = centre;
    const int d = forward != 0 ? 1 : -1;
    const bool tiny = IsTinyArc();
    float rA, rB;
    GetRadii(rA, rB);
    const float rMax = rA > rB ? rA : rB, rMin = rA < rB ? rA : rB;

    CIntRect box1;
    const CEllipticalArc outer = ToOuterArc();
    if (ShortAxis(outer.axisEnd1, outer.centre) || ShortAxis(outer.axisEnd2, outer.centre)) {
        box1 = Square(c, rMax);
    } else if (tiny) {
        box1 = BoxOf(start, end);
    } else if (AxisCross(outer) != 0) {
        if (!TracedBox(outer, d, box1)) {
            bounds = kNoTrace;
            return;
        }
    } else {
        // With parallel axes the ellipse is a line through the centre, so the longer half-axis
        // laid off to both sides spans it.
        const CShapePoint u(outer.centre.x - outer.axisEnd1.x, outer.centre.y - outer.axisEnd1.y);
        const CShapePoint v(outer.centre.x - outer.axisEnd2.x, outer.centre.y - outer.axisEnd2.y);
        const CShapePoint s = u.Length() > v.Length() ? u : v;
        box1 = BoxOf(c.Difference(s), c.Sum(s));
    }

    const bool bandInner = rB < rA;
    const float rI = bandInner ? rB : rA;
    const CShapePoint& inner1 = bandInner ? bandAxis1 : axis1;
    const CShapePoint& inner2 = bandInner ? bandAxis2 : axis2;
    // The stored ends are projected along their rays from the centre onto the inner radius. With
    // the centre at (0,0), start (60,0) and inner radius 10 this gives (10,0).
    const CShapePoint sI = c.Sum(start.Difference(c).Normalized().Scaled(rI));
    const CShapePoint eI = c.Sum(end.Difference(c).Normalized().Scaled(rI));
    const CPackedPoint ic = c.ToPacked(), i1 = inner1.ToPacked();
    const CPackedPoint i2 = (forward == 0 ? Reflect(c, inner2) : inner2).ToPacked();

    CIntRect box2;
    const CArcPoints innerArc{ic, i1, i2, sI.ToPacked(), eI.ToPacked()};
    if (ShortAxis(i1, ic) || ShortAxis(i2, ic)) {
        box2 = Square(c, rMin);
    } else if (tiny) {
        box2 = BoxOf(sI, eI);
    } else if (AxisCross(innerArc) != 0) {
        // Ends well apart on the outer arc can share a pixel neighbourhood on the inner one: 6
        // pixels apart at radius 60 is 1 pixel at radius 10. The copy is a plain arc with the
        // inner ends, made to repeat the tiny test there.
        CShapeOPPpointsEA part(*this);
        part.start = sI;
        part.end = eI;
        if (part.IsTinyArc()) {
            box2 = BoxOf(sI, eI);
        } else if (!TracedBox(innerArc, d, box2)) {
            bounds = kNoTrace;
            return;
        }
    } else {
        const CShapePoint a = c.Difference(inner1), b = c.Difference(inner2);
        const CShapePoint s = a.Length() > b.Length() ? a : b;
        box2 = BoxOf(c.Difference(s), c.Sum(s));
    }
    bounds = Union(box1, box2);
}

// Boxes just the parts of the band named by the ranges, given as fractions of the sweep from
// start. No ranges, more than ten or a null pointer give the box of the whole band.
void CShapeOPPpointsTA::UpdateBoundingBoxForRanges(int count, const float (*ranges)[2]) {
    if (count < 1 || count > 10 || !ranges) {
        UpdateBoundingBox();
        return;
    }
    float s0 = 0.0f;
    const float sweep = GetSweep(s0);
    float rA, rB;
    GetRadii(rA, rB);
    const float rMax = rA > rB ? rA : rB, rMin = rA < rB ? rA : rB;
    const float d = forward != 0 ? 1.0f : -1.0f;
    CShapeOPPpointsTA t;
    t.centre = centre;
    t.axis1 = axis1;
    t.axis2 = axis2;
    t.bandAxis1 = bandAxis1;
    t.bandAxis2 = bandAxis2;
    t.forward = forward;
    CIntRect total;
    for (int i = 0; i < count; ++i) {
        // For a sweep of 90 degrees from angle 0, the range 0.25 to 0.5 covers 22.5 to 45 degrees;
        // the sign d makes it run the other way when forward is 0.
        const float a0 = s0 + d * (sweep * ranges[i][0]), a1 = s0 + d * (sweep * ranges[i][1]);
        const float delta = std::fabs(a0 - a1);
        t.start = centre.Sum(
            CShapePoint(static_cast<float>(std::cos(a0)), static_cast<float>(std::sin(a0))).Scaled(rMax));
        // A full turn reuses the start point exactly. Computing the end from its own cosine and
        // sine could leave a small difference, and the shape would no longer be seen as closed.
        t.end =
            std::fabs(delta - kTwoPi) < 0.0001
                ? t.start
                : centre.Sum(CShapePoint(static_cast<float>(std::cos(a1)), static_cast<float>(std::sin(a1)))
                                 .Scaled(rMax));
        CIntRect box;
        const CPackedPoint ps = t.start.ToPacked();
        // A range so narrow that both ends fall on one pixel would look like a closed ring to the
        // tracer. It is boxed as a radial line from the outer to the inner radius instead; the
        // test on delta keeps real full turns out.
        if (delta < kPi && ps == t.end.ToPacked()) {
            const CShapePoint innerPoint = centre.Sum(t.start.Difference(centre).Normalized().Scaled(rMin));
            box = BoxOf(CShapePoint(ps), CShapePoint(innerPoint.ToPacked()));
        } else {
            t.UpdateBoundingBox();
            box = t.bounds;
        }
        total = i == 0 ? box : Union(total, box);
    }
    bounds = total;
}

// Fills the outer ellipse, subtracts the inner one, then cuts away the part outside the sweep. The
// region arguments for direction are ignored, and the work is done by rows. Tiny bands are
// refused.
int CShapeOPPpointsTA::BuildRegion(CRunRegion& region, int, int) const {
    if (IsTinyArc())
        return kShapeErrUnsupported;
    float rA, rB;
    GetRadii(rA, rB);
    // Copying into the base type drops the band axes and leaves a plain arc; closing it makes the
    // arc's BuildRegion accept it.
    CShapeOPPpointsEA e(*this);
    e.end = e.start;
    if (rB >= rA) {
        e.axis1 = bandAxis1;
        e.axis2 = bandAxis2;
    }
    // BuildRegion takes the bounds as they are, so they must match the outer axes chosen above.
    // The box is kept for the cutting polygon.
    e.UpdateBoundingBox();
    const CIntRect box = e.bounds;
    int result = e.BuildRegion(region, 1, 0);
    if (result != 0)
        return result;
    int last = 0;
    // An inner radius under 2 pixels leaves the middle filled, as such an ellipse is too small to
    // trace usefully.
    if ((rA < rB ? rA : rB) >= 2.0f) {
        e.axis1 = rB >= rA ? axis1 : bandAxis1;
        e.axis2 = rB >= rA ? axis2 : bandAxis2;
        CRunRegion hole;
        result = e.BuildRegion(hole, 1, 0);
        if (result != 0)
            return result;
        last = region.Subtract(hole);
        if (last == kShapeErrNoMemory)
            return last;
    }
    if (start.x != end.x || start.y != end.y) {
        // Cut away the part of the ring outside the angular range: a polygon from start round
        // the outer box's corners to end and back through the centre.
        float s0 = 0.0f;
        const double sweep = GetSweep(s0);
        // The uncovered angle. Going back from start by this amount, against the running
        // direction, arrives at end, which gives both angles from a single sweep.
        const double kappa = kTwoPi - sweep;
        double a0 = s0 < 0 ? s0 + kTwoPi : s0;
        const double e0 = forward != 0 ? a0 - kappa : a0 + kappa;
        const float L = box.x0, T = box.y0, R = box.x1, B = box.y1;
        // Finds which side of the outer box a ray points to, 0 right, 1 bottom, 2 left, 3 top, and
        // shifts the point straight out to that side. Sides change at 45 degree diagonals, and y
        // grows downwards, so 90 degrees is the bottom.
        auto side = [&](double angle, const CShapePoint& p, CShapePoint& projection) {
            if (angle < 0)
                angle += kTwoPi;
            else if (angle > kTwoPi)
                angle -= kTwoPi;
            const double deg = angle * 57.29577951308232;
            int s = 0;
            if (deg > 45 && deg <= 135)
                s = 1;
            else if (deg > 135 && deg <= 225)
                s = 2;
            else if (deg > 225 && deg <= 315)
                s = 3;
            switch (s) {
            case 0:
                projection = CShapePoint(R, p.y);
                break;
            case 1:
                projection = CShapePoint(p.x, B);
                break;
            case 2:
                projection = CShapePoint(L, p.y);
                break;
            default:
                projection = CShapePoint(p.x, T);
                break;
            }
            return s;
        };
        CShapePoint ps, pe;
        const int j = side(a0, start, ps), k = side(e0, end, pe);
        // Box corners in order of rising and falling angle, listed twice so that a walk past side
        // 3 or below side 0 needs no wrapping of the index.
        const CShapePoint ahead[8] = {{R, B}, {L, B}, {L, T}, {R, T}, {R, B}, {L, B}, {L, T}, {R, T}};
        const CShapePoint back[8] = {{R, T}, {R, B}, {L, B}, {L, T}, {R, T}, {R, B}, {L, B}, {L, T}};
        CShapePoint corners[4];
        int n = 0;
        // Both rays on one side with a small gap need no corners. A gap of a quarter turn or more
        // on the same side means the cut goes round the whole box and takes all four.
        if (!(j == k && kappa < 1.5707963267948966)) {
            if (forward == 0) {
                n = j < k ? k - j : k + 4 - j;
                for (int i = 0; i < n; ++i)
                    corners[i] = ahead[j + i];
            } else {
                // Forward bands walk the corners by falling angle. For a band from 0 to 90 degrees
                // j is 0 and k is 1, so n is 3 and the indexes 4, 3, 2 give right-top, left-top
                // and left-bottom: the three quarters to remove.
                n = j > k ? j - k : j + 4 - k;
                const int i0 = j > k ? j : j + 4;
                for (int i = 0; i < n; ++i)
                    corners[i] = back[i0 - i];
            }
        }
        CShapeOPPpointsPL cut;
        // Six points besides the corners: start twice to close the outline, both projections, end
        // and centre.
        if (!cut.AllocatePoints(n + 6))
            return kShapeErrNoMemory;
        int m = 0;
        cut.points[m++] = start;
        cut.points[m++] = ps;
        for (int i = 0; i < n; ++i)
            cut.points[m++] = corners[i];
        cut.points[m++] = pe;
        cut.points[m++] = end;
        cut.points[m++] = centre;
        cut.points[m++] = start;
        cut.UpdateBoundingBox();
        CRunRegion outside;
        result = cut.BuildRegion(outside, 1, 0);
        if (result != 0)
            return result;
        last = region.Subtract(outside);
        if (last == kShapeErrNoMemory)
            return last;
    }
    // An empty region counts as failure. Otherwise the result of the last subtraction is passed
    // on, or 0 if nothing was subtracted.
    return region.IsEmpty() ? kShapeErrNoMemory : last;
}

void CShapeOPPpointsTA::TransformByPose(const CShapeOffset& pose, bool update) {
    // The base is told not to refresh, as the box would otherwise be built from moved arc points
    // and unmoved band axes. The other mappings below keep the same order.
    CShapeOPPpointsEA::TransformByPose(pose, false);
    bandAxis1 = pose.TransformPoint(bandAxis1);
    bandAxis2 = pose.TransformPoint(bandAxis2);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsTA::PixelToWorld(const CTransform& transform, bool update) {
    CShapeOPPpointsEA::PixelToWorld(transform, false);
    bandAxis1 = ToWorld(&transform, bandAxis1);
    bandAxis2 = ToWorld(&transform, bandAxis2);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsTA::WorldToPixel(const CTransform& transform, bool update) {
    CShapeOPPpointsEA::WorldToPixel(transform, false);
    bandAxis1 = ToPixel(&transform, bandAxis1);
    bandAxis2 = ToPixel(&transform, bandAxis2);
    if (update)
        UpdateBoundingBox();
}

void CShapeOPPpointsTA::ScaleAbout(float factor, const CShapePoint& c, bool update) {
    CShapeOPPpointsEA::ScaleAbout(factor, c, false);
    bandAxis1 = ScalePoint(bandAxis1, factor, c);
    bandAxis2 = ScalePoint(bandAxis2, factor, c);
    if (update)
        UpdateBoundingBox();
}

// The arc version already maps the band axes when the type is kShapeArcBand, so nothing is added
// here.
bool CShapeOPPpointsTA::MapBySimilarity(const CSimilarityPose& pose, CShapeOPPpoints& dest) const {
    return CShapeOPPpointsEA::MapBySimilarity(pose, dest);
}
