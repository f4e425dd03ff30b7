#pragma once
// Float points and poses in image coordinates (x right, y down, radians positive from +x
// toward +y), and the one rounding rule by which float coordinates become pixels.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;

// Clamps to -16383..16383, then rounds half away from zero. Inline: every scan line's ends and
// bounds pass through it.
inline int16_t RoundToInt16(float v) {
    if (!(v == v))
        return 0;
    if (v > 16383.0f)
        v = 16383.0f;
    if (v < -16383.0f)
        v = -16383.0f;
    return static_cast<int16_t>(v > 0.0f ? v + 0.5f : v - 0.5f);
}

// Abstract base of every serialisable float shape.
class CNewShape {
public:
    virtual ~CNewShape() = default;
    virtual void Reset() {}
    virtual int Read(CZorIStream&) { return 0; }
    virtual int Write(CZorOStream&) const { return 0; }
    virtual CNewShape* Clone() const { return nullptr; }
    virtual int GetType() const = 0;
};

class CShapePoint : public CNewShape {
public:
    enum { kType = 2 };

    CShapePoint() = default;
    CShapePoint(float px, float py) : x(px), y(py) {}
    explicit CShapePoint(CPackedPoint p) { SetFromPacked(p); }
    CShapePoint(const CShapePoint&) = default;
    CShapePoint& operator=(const CShapePoint&) = default;
    static CShapePoint ConstructFromInt16(CPackedPoint p) { return CShapePoint(p); }

    void Reset() override { SetZero(); }
    // Two doubles, x then y; the result is 0 whatever the stream reports.
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    int GetType() const override { return kType; }

    void Set(float px, float py) {
        x = px;
        y = py;
    }
    void SetZero() { Set(0.0f, 0.0f); }
    void SetUnitX() { Set(1.0f, 0.0f); }
    void SetFromAngle(double a);
    void SetFromPacked(CPackedPoint p) { Set(p.x, p.y); }
    CPackedPoint ToPacked() const { return CPackedPoint(RoundToInt16(x), RoundToInt16(y)); }

    bool IsEqual(const CShapePoint& p) const { return x == p.x && y == p.y; }
    CShapePoint Sum(const CShapePoint& p) const { return {x + p.x, y + p.y}; }
    CShapePoint Difference(const CShapePoint& p) const { return {x - p.x, y - p.y}; }
    CShapePoint Scaled(float k) const { return {x * k, y * k}; }
    CShapePoint Scaled(double k) const { return {static_cast<float>(x * k), static_cast<float>(y * k)}; }
    CShapePoint Scaled(int k) const { return Scaled(static_cast<float>(k)); }
    void ScaleInPlace(double k) {
        const float f = static_cast<float>(k);
        x *= f;
        y *= f;
    }
    void Negate() { Set(-x, -y); }
    float Length() const;
    float Distance(const CShapePoint& p) const { return p.Difference(*this).Length(); }
    float Dot(const CShapePoint& p) const { return x * p.x + y * p.y; }
    float Cross(const CShapePoint& p) const { return x * p.y - y * p.x; }
    // atan2(y, x), or 0 for a vector of length 1e-6 or less.
    float Angle() const;
    float AngleDifference(const CShapePoint& p) const { return Angle() - p.Angle(); }
    float AngleSum(const CShapePoint& p) const { return Angle() + p.Angle(); }
    // Unit vector, or (1, 0) for a vector of length 1e-6 or less.
    CShapePoint Normalized() const;
    void Rotate90() { Set(-y, x); }
    void RotateMinus90() { Set(y, -x); }
    CShapePoint Perpendicular() const { return {-y, x}; }
    // Complex products: this = p * this, this = this * conj(p).
    void Multiply(const CShapePoint& p) { Set(p.x * x - p.y * y, p.y * x + p.x * y); }
    void MultiplyConjugate(const CShapePoint& p) { Set(x * p.x + y * p.y, y * p.x - x * p.y); }
    void MultiplyInto(const CShapePoint& q, CShapePoint& out) const {
        out.Set(x * q.x - y * q.y, y * q.x + x * q.y);
    }
    void MultiplyConjugateInto(const CShapePoint& q, CShapePoint& out) const {
        out.Set(x * q.x + y * q.y, y * q.x - x * q.y);
    }
    // Radial lens distortion: the vector stretched by 1 + k r^2.
    void ApplyRadialFactor(float k);
    void RadialFactorInto(float k, CShapePoint& out) const;
    void DistortAbout(float k, const CShapePoint& c);
    void DistortAboutInto(float k, const CShapePoint& c, CShapePoint& out) const;

    float x = 0.0f;
    float y = 0.0f;
};

// A pose: an origin and a unit direction (the pose's x axis). A point p of the pose's own
// frame maps to origin + direction * p (complex product).
class CShapeOffset : public CNewShape {
public:
    enum { kType = 11 };

    CShapeOffset() { direction.SetUnitX(); }
    CShapeOffset(const CShapePoint& o, const CShapePoint& d) : origin(o), direction(d) {}
    CShapeOffset(const CShapeOffset&) = default;
    CShapeOffset& operator=(const CShapeOffset&) = default;
    void CopyConstruct(const CShapeOffset& other) { *this = other; }

    void Reset() override {
        origin.SetZero();
        direction.SetUnitX();
    }
    // Four doubles: origin x, origin y, direction x, direction y; 0 whatever the stream reports.
    int Read(CZorIStream& in) override;
    int Write(CZorOStream& out) const override;
    int GetType() const override { return kType; }

    CShapePoint TransformPoint(const CShapePoint& p) const;
    // this o b: mapping by the result equals mapping by b, then by this.
    CShapeOffset Compose(const CShapeOffset& b) const;
    // b^-1 o this: this pose expressed in b's frame.
    CShapeOffset RelativeTo(const CShapeOffset& b) const;
    // this o b^-1: the pose x with x o b = this.
    CShapeOffset ComposeWithInverse(const CShapeOffset& b) const;
    void RotateBy(double angle);
    void RotateByVector(const CShapePoint& v) { direction.Multiply(v); }
    float DistanceToLine(const CShapeOffset& b) const;
    // Intersection of the lines along both directions; false (out untouched) when parallel.
    bool Intersect(const CShapeOffset& b, CShapePoint& out) const;
    // Origin rounded half away from zero, direction in Q14 truncated.
    void GetFixedPose(int32_t out[4]) const;
    void GetRoundedOrigin(int16_t out[2]) const;

    CShapePoint origin;
    CShapePoint direction;
};
