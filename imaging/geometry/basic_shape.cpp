/*
 * Streams, copies, moves and rasterises lines, polylines and elliptical arcs. Points travel
 * through ReadPackedPoint and WritePackedPoint as pairs of shorts, and the Read methods build
 * their result in locals and store it after the last check, so a failed read leaves the shape
 * unchanged. Rasterising is delegated: lines and polylines go to the Bresenham helpers, arcs to
 * the ellipse tracer, and the result is an array of pixel offsets for a given stride. Failures are
 * negative codes, except that GetChainCode of the polyline and the arc returns an entry count,
 * with 0 when nothing was made.
 */
#include "imaging/geometry/basic_shape.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/geometry/arc_chain.h"
#include "imaging/geometry/chain_code.h"
#include "imaging/geometry/line_math.h"
#include "imaging/geometry/run_region.h"

#include <cstring>
#include <new>

namespace {
constexpr int kNoMemory = -64;
constexpr int kInvalid = -75;
constexpr int kStreamFailure = -78;
} // namespace

// Both coordinates go through locals, so p changes only once x and y have both arrived.
int ReadPackedPoint(CZorIStream& in, CPackedPoint& p) {
    int16_t x = 0, y = 0;
    if (in.ReadShort(&x) != 0 || in.ReadShort(&y) != 0)
        return kStreamFailure;
    p = CPackedPoint(x, y);
    return 0;
}

int WritePackedPoint(CZorOStream& out, CPackedPoint p) {
    return (out.WriteShort(p.x) != 0 || out.WriteShort(p.y) != 0) ? kStreamFailure : 0;
}

// Default for shapes without an area fill: lines and arcs inherit it and report an invalid
// request, while the polyline overrides it.
int CBasicShape::BuildRegion(CRunRegion&, int) const {
    return kInvalid;
}

// --- CLine

int CLine::Read(CZorIStream& in) {
    _POINTPAIR p;
    if (ReadPackedPoint(in, p.first) != 0 || ReadPackedPoint(in, p.second) != 0)
        return kStreamFailure;
    first = p.first;
    second = p.second;
    return 0;
}

int CLine::Write(CZorOStream& out) const {
    return (WritePackedPoint(out, first) != 0 || WritePackedPoint(out, second) != 0) ? kStreamFailure : 0;
}

CBasicShape* CLine::Clone() const {
    return new (std::nothrow) CLine(first, second);
}

int CLine::Transform(const CBasicShape& source, CIntPoint origin, CIntPoint target, int s, int c, int den,
                     int num) {
    const CLine* src = dynamic_cast<const CLine*>(&source);
    if (!src)
        return kInvalid;
    // Copied before first is written, so that a line can be transformed from itself.
    const _POINTPAIR p = *src;
    TransformPackedPointQ14(p.first, first, target, origin, s, c, den, num);
    TransformPackedPointQ14(p.second, second, target, origin, s, c, den, num);
    return 0;
}

int CLine::GetBoundingRect(CIntRect& rect) const {
    GetPolylineBoundingRect(&first, 1, rect);
    const CPackedPoint both[2] = {first, second};
    GetPolylineBoundingRect(both, 2, rect);
    return 0;
}

// The longer extent decides, as a diagonal step advances both axes at once: (0,0) to (5,2) has 6
// pixels, and a line whose ends coincide has 1.
int CLine::GetPixelCount() const {
    const int dx = std::abs(second.x - first.x), dy = std::abs(second.y - first.y);
    return (dx > dy ? dx : dy) + 1;
}

int CLine::GetChainCode(CZorArray<int>& steps, CPackedPoint& start, int stride) const {
    start = first;
    return FillChainCode(steps, stride, 0) == 0 ? 0 : kNoMemory;
}

int CLine::FillChainCode(CZorArray<int>& steps, int stride, int growth) const {
    // A limit of -1 asks for the whole line. The helper returns the steps plus the closing 0,
    // which equals the pixel count, or 0 if the array cannot be sized, so the comparison doubles
    // as the failure test.
    return LineStepsIntoArray(*this, steps, stride, -1, growth) == GetPixelCount() ? 0 : kNoMemory;
}

// --- CPolyline

bool CPolyline::AllocatePoints(int n) {
    points.reset();
    count = 0;
    // Zero points make a valid empty polyline and report success; more than 65535 are refused
    // because count is 16 bits wide.
    if (n <= 0 || n > 0xFFFF)
        return n == 0;
    points.reset(new (std::nothrow) CPackedPoint[n]);
    if (!points)
        return false;
    count = static_cast<uint16_t>(n);
    return true;
}

int CPolyline::Read(CZorIStream& in) {
    int16_t n = 0;
    if (in.ReadShort(&n) != 0)
        return kStreamFailure;
    if (n >= 0 && n < 2)
        return kInvalid;
    // A negative count appends: with 3 points held and n = -2, keep is 3 and more is 2, which
    // needs room for 5. A positive count replaces the old points.
    const int keep = n < 0 ? count : 0;
    const int more = n < 0 ? -n : n;
    if (keep + more > 0xFFFF)
        return kInvalid;
    // Read into a fresh array so that a failed read leaves the polyline as it was.
    std::unique_ptr<CPackedPoint[]> fresh(new (std::nothrow) CPackedPoint[keep + more]);
    if (!fresh)
        return kNoMemory;
    if (keep > 0)
        std::memcpy(static_cast<void*>(fresh.get()), points.get(), keep * sizeof(CPackedPoint));
    int held = keep;
    for (int i = 0; i < more; ++i) {
        CPackedPoint p;
        if (ReadPackedPoint(in, p) != 0)
            return kStreamFailure;
        // Comparing with the last point kept also catches a repeat at the join between old and
        // appended points.
        if (held > 0 && fresh[held - 1] == p)
            continue; // repeated points add no edge
        fresh[held++] = p;
    }
    points = std::move(fresh);
    // Dropped repeats leave held below the allocated size, so count must follow held and not keep
    // + more.
    count = static_cast<uint16_t>(held);
    return 0;
}

int CPolyline::Write(CZorOStream& out) const {
    if (out.WriteShort(static_cast<int16_t>(count)) != 0)
        return kStreamFailure;
    for (int i = 0; i < count; ++i)
        if (WritePackedPoint(out, points[i]) != 0)
            return kStreamFailure;
    return 0;
}

CBasicShape* CPolyline::Clone() const {
    CPolyline* copy = new (std::nothrow) CPolyline;
    if (!copy)
        return nullptr;
    if (!copy->AllocatePoints(count)) {
        delete copy;
        return nullptr;
    }
    // An empty polyline has a null points pointer, which memcpy must not be given even for zero
    // bytes.
    if (count)
        std::memcpy(static_cast<void*>(copy->points.get()), points.get(), count * sizeof(CPackedPoint));
    return copy;
}

int CPolyline::Transform(const CBasicShape& source, CIntPoint origin, CIntPoint target, int s, int c, int den,
                         int num) {
    const CPolyline* src = dynamic_cast<const CPolyline*>(&source);
    if (!src)
        return kInvalid;
    // In place the buffer is reused, since AllocatePoints would free the very points about to be
    // read.
    if (src == this) {
        TransformPolylineQ14(points.get(), points.get(), count, target, origin, s, c, den, num);
        return 0;
    }
    if (!AllocatePoints(src->count))
        return kNoMemory;
    TransformPolylineQ14(src->points.get(), points.get(), count, target, origin, s, c, den, num);
    return 0;
}

int CPolyline::GetBoundingRect(CIntRect& rect) const {
    if (count == 0)
        return kNoMemory;
    GetPolylineBoundingRect(points.get(), count, rect);
    return 0;
}

int CPolyline::GetChainCode(CZorArray<int>& steps, CPackedPoint& start, int stride) const {
    // Emptied first, so that an empty polyline or a failed step buffer yields 0 and not the size
    // of an earlier result.
    steps.SetSize(0, true);
    if (count == 0)
        return 0;
    start = points[0];
    SetFromPolyline(steps, points.get(), count, stride);
    return steps.GetSize();
}

int CPolyline::BuildRegion(CRunRegion& region, int byRows) const {
    if (count == 0)
        return kNoMemory;
    return region.FromPolygon(*this, byRows != 0) ? 0 : kNoMemory;
}

// --- CEllipticalArc

int CEllipticalArc::Read(CZorIStream& in) {
    CArcPoints p;
    CPackedPoint* all[5] = {&p.centre, &p.axisEnd1, &p.axisEnd2, &p.start, &p.end};
    for (CPackedPoint* q : all)
        if (ReadPackedPoint(in, *q) != 0)
            return kStreamFailure;
    // Tested on the local points, so an arc with zero orientation is refused before any member
    // changes.
    if (OrientPackedPoints(p.centre, p.axisEnd1, p.axisEnd2) == 0)
        return kInvalid;
    static_cast<CArcPoints&>(*this) = p;
    return 0;
}

int CEllipticalArc::Write(CZorOStream& out) const {
    const CPackedPoint all[5] = {centre, axisEnd1, axisEnd2, start, end};
    for (const CPackedPoint& q : all)
        if (WritePackedPoint(out, q) != 0)
            return kStreamFailure;
    return 0;
}

CBasicShape* CEllipticalArc::Clone() const {
    return new (std::nothrow) CEllipticalArc(*this);
}

int CEllipticalArc::Transform(const CBasicShape& source, CIntPoint origin, CIntPoint target, int s, int c,
                              int den, int num) {
    const CEllipticalArc* src = dynamic_cast<const CEllipticalArc*>(&source);
    if (!src)
        return kInvalid;
    // The copy lets source be this same arc, whose centre is overwritten while the old points are
    // still needed.
    const CArcPoints p = *src;
    // Only the centre is rotated; the axis and direction points keep their offsets from it.
    CPackedPoint moved;
    TransformPackedPointQ14(p.centre, moved, target, origin, s, c, den, num);
    // A centre going from (10,10) to (14,7) gives the shift (4,-3), which takes an axis end at
    // (20,10) to (24,7).
    const CPackedPoint shift = SubtractPackedPoints(moved, p.centre);
    centre = moved;
    axisEnd1 = AddPackedPoints(p.axisEnd1, shift);
    axisEnd2 = AddPackedPoints(p.axisEnd2, shift);
    start = AddPackedPoints(p.start, shift);
    end = AddPackedPoints(p.end, shift);
    return 0;
}

// Traces the actual pixels, so the rectangle fits a partial arc and not its whole ellipse. The
// steps are a by-product, and the stride of 1 has no influence on rect.
int CEllipticalArc::GetBoundingRect(CIntRect& rect) const {
    CZorArray<int> steps;
    CPackedPoint first;
    return ArcStepArray(*this, 0, first, steps, 1, rect) > 0 ? 0 : kNoMemory;
}

// Direction 0 lets the axis ends choose the sense of travel, from axisEnd1 toward axisEnd2. The
// count returned includes the closing 0.
int CEllipticalArc::GetChainCode(CZorArray<int>& steps, CPackedPoint& first, int stride) const {
    CIntRect rect;
    return ArcStepArray(*this, 0, first, steps, stride, rect);
}
