/*
 * Does the arithmetic of float points and of poses built from two of them, treating a vector as a
 * complex number so that a turn is one product. Multiplying by a direction turns a vector by it,
 * and multiplying by the conjugate turns it back. Both keep lengths only while directions have
 * length 1, which callers must ensure, as no pose function normalises. Streams carry doubles
 * although the members are floats, and the last two functions reduce a pose to integers.
 */
#include "imaging/geometry/shape_point.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/geometry/line_math.h"

#include <cmath>

namespace {

// Half away from zero without clamping, as the fixed-pose forms use.
int32_t RoundAway(double v) {
    return TruncToInt32(v > 0 ? v + 0.5 : v - 0.5);
}

void ReadFloat(CZorIStream& in, float& f) {
    double d = f; // a failed read keeps the previous value
    in.ReadDouble(&d);
    f = static_cast<float>(d);
}

} // namespace

int CShapePoint::Read(CZorIStream& in) {
    ReadFloat(in, x);
    ReadFloat(in, y);
    return 0;
}

int CShapePoint::Write(CZorOStream& out) const {
    out.WriteDouble(x);
    out.WriteDouble(y);
    return 0;
}

void CShapePoint::SetFromAngle(double a) {
    Set(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
}

float CShapePoint::Length() const {
    const float s = x * x + y * y;
    return static_cast<float>(std::sqrt(static_cast<double>(s)));
}

float CShapePoint::Angle() const {
    if (Length() <= 1e-6f)
        return 0.0f;
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x)));
}

CShapePoint CShapePoint::Normalized() const {
    const float len = Length();
    if (len <= 1e-6f)
        return {1.0f, 0.0f};
    return {x / len, y / len};
}

// With k = 0.1 the point (2, 0) has r = 2 and f = 2 * 0.2 + 1 = 1.4, so it moves to (2.8, 0).
void CShapePoint::ApplyRadialFactor(float k) {
    const float r = Length();
    const float f = r * (r * k) + 1.0f;
    Set(x * f, y * f);
}

void CShapePoint::RadialFactorInto(float k, CShapePoint& out) const {
    out = *this;
    out.ApplyRadialFactor(k);
}

// Only the offset from c is stretched, so c itself stays where it is.
void CShapePoint::DistortAbout(float k, const CShapePoint& c) {
    CShapePoint v = Difference(c);
    v.ApplyRadialFactor(k);
    *this = c.Sum(v);
}

void CShapePoint::DistortAboutInto(float k, const CShapePoint& c, CShapePoint& out) const {
    out = *this;
    out.DistortAbout(k, c);
}

int CShapeOffset::Read(CZorIStream& in) {
    ReadFloat(in, origin.x);
    ReadFloat(in, origin.y);
    ReadFloat(in, direction.x);
    ReadFloat(in, direction.y);
    return 0;
}

int CShapeOffset::Write(CZorOStream& out) const {
    out.WriteDouble(origin.x);
    out.WriteDouble(origin.y);
    out.WriteDouble(direction.x);
    out.WriteDouble(direction.y);
    return 0;
}

CShapePoint CShapeOffset::TransformPoint(const CShapePoint& p) const {
    CShapePoint r;
    direction.MultiplyInto(p, r);
    return origin.Sum(r);
}

// Directions multiply, which adds their angles, and b's origin is mapped like any other point.
// With this at (10, 0) facing (0, 1) and b's origin at (5, 0), the new origin is (10, 5).
CShapeOffset CShapeOffset::Compose(const CShapeOffset& b) const {
    CShapeOffset r;
    direction.MultiplyInto(b.direction, r.direction);
    r.origin = TransformPoint(b.origin);
    return r;
}

CShapeOffset CShapeOffset::RelativeTo(const CShapeOffset& b) const {
    CShapeOffset r;
    direction.MultiplyConjugateInto(b.direction, r.direction);
    origin.Difference(b.origin).MultiplyConjugateInto(b.direction, r.origin);
    return r;
}

CShapeOffset CShapeOffset::ComposeWithInverse(const CShapeOffset& b) const {
    CShapeOffset r;
    direction.MultiplyConjugateInto(b.direction, r.direction);
    CShapePoint turned;
    // Needs the direction set just above: the result must carry b's origin onto this origin, so
    // the turned b origin is subtracted.
    r.direction.MultiplyInto(b.origin, turned);
    r.origin = origin.Difference(turned);
    return r;
}

void CShapeOffset::RotateBy(double angle) {
    const CShapePoint turn(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    CShapePoint d;
    direction.MultiplyInto(turn, d);
    direction = d;
}

// The cross product is the distance only for a unit b.direction. The point (3, 4) against the x
// axis gives |3 * 0 - 4 * 1| = 4.
float CShapeOffset::DistanceToLine(const CShapeOffset& b) const {
    return std::fabs(origin.Difference(b.origin).Cross(b.direction));
}

bool CShapeOffset::Intersect(const CShapeOffset& b, CShapePoint& out) const {
    const float denominator = b.direction.Cross(direction);
    if (denominator == 0.0f)
        return false;
    const CShapePoint w = b.origin.Difference(origin);
    // Crossing both line equations with b.direction removes b's own parameter. From (0, 0) along
    // (1, 0), with b at (5, 3) along (0, 1), t = -5 / -1 = 5 and the lines meet at (5, 0).
    const float t = b.direction.Cross(w) / denominator;
    out = origin.Sum(direction.Scaled(t));
    return true;
}

void CShapeOffset::GetFixedPose(int32_t out[4]) const {
    out[0] = RoundAway(origin.x);
    out[1] = RoundAway(origin.y);
    out[2] = TruncToInt32(static_cast<double>(direction.x) * 16384.0);
    out[3] = TruncToInt32(static_cast<double>(direction.y) * 16384.0);
}

void CShapeOffset::GetRoundedOrigin(int16_t out[2]) const {
    out[0] = static_cast<int16_t>(RoundAway(origin.x));
    out[1] = static_cast<int16_t>(RoundAway(origin.y));
}
