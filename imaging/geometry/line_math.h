#pragma once
// Packed-point arithmetic, line intersection, clipping, angles and Q14 fixed point.

#include "imaging/geometry/packed_point.h"

#include <cmath>
#include <limits>

// Toward zero, saturated at the 32-bit limits; 0 for NaN.
inline int32_t TruncToInt32(double v) {
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Add 0.5 and truncate toward zero (so -2.6 becomes -2), clamped to the int range.
inline int RoundGeom(double v) {
    return TruncToInt32(v + 0.5);
}

CPackedPoint SubtractPackedPoints(CPackedPoint a, CPackedPoint b);
CPackedPoint AddPackedPoints(CPackedPoint a, CPackedPoint b);
CDoublePoint SubtractDoublePoints(CDoublePoint a, CDoublePoint b);
int CrossPackedPoints(CPackedPoint a, CPackedPoint b);
int DotPackedPoints(CPackedPoint a, CPackedPoint b);
double DotDoublePoints(CDoublePoint a, CDoublePoint b);
CPackedPoint RotatePackedPoint90(CPackedPoint p);
CPackedPoint RotatePackedPointMinus90(CPackedPoint p);
CPackedPoint MidpointOfPointPair(const _POINTPAIR& pair);
int GetPackedPointLength(CPackedPoint p);
int GetPackedPointDistance(CPackedPoint a, CPackedPoint b);
// 0 when the three points are collinear; the sign gives the turn.
int OrientPackedPoints(CPackedPoint a, CPackedPoint b, CPackedPoint c);
CPackedPoint StepAlongDirection(CPackedPoint p, CPackedPoint v, int distance);
_POINTPAIR MakeCenteredSegment(CPackedPoint centre, CPackedPoint v, int length);
double GetCosAnglePacked(CPackedPoint a, CPackedPoint b);
double GetCosAngleDouble(CDoublePoint a, CDoublePoint b);
inline bool IsPackedPointInRect(CPackedPoint p, const CIntRect& r) {
    return r.x0 <= p.x && p.x <= r.x1 && r.y0 <= p.y && p.y <= r.y1;
}
bool IsDoublePointInRect(CDoublePoint p, const CIntRect& rect);
// Moves each side of rect that lies outside bounds onto the bound; true when anything changed.
bool ClipRectToRect(const CIntRect& bounds, CIntRect& rect);
bool RectExceedsRect(const CIntRect& outer, const CIntRect& inner);
// Requires at least one point.
void GetPolylineBoundingRect(const CPackedPoint* points, int count, CIntRect& rect);

// Intersection of the lines through P and Q: 0 inside P's box, 1 outside, -1 when parallel
// (out = (-10000, -10000)).
int IntersectSegmentLines(const _POINTPAIR& p, const _POINTPAIR& q, CPackedPoint& out);
// The same for an upright P (p.first.x == p.second.x), without the work its x needs. Inline: the
// area search clips most of its scan lines with it.
inline int IntersectUprightSegmentLine(const _POINTPAIR& p, const _POINTPAIR& q, CPackedPoint& out) {
    // IntersectSegmentLines' arithmetic with bp zero. Its x, bq cp / (ap bq) in floats, lies within
    // a hundredth of p's x (three roundings of 2^-24 each on at most 2^15), so it rounds (half up,
    // then towards zero) to that x, or one above it when negative.
    const float ap = static_cast<float>(p.first.y - p.second.y), bp = 0.0f;
    const float cp = ap * p.first.x + bp * p.first.y;
    const float aq = static_cast<float>(q.first.y - q.second.y),
                bq = static_cast<float>(q.second.x - q.first.x);
    const float cq = aq * q.first.x + bq * q.first.y;
    const float det = bp * aq - ap * bq;
    if (std::fabs(det) < 1.0f) {
        out = CPackedPoint(-10000, -10000);
        return -1;
    }
    const float y = (aq * cp - ap * cq) / det;
    out = CPackedPoint(p.first.x >= 0 ? p.first.x : p.first.x + 1, RoundGeom(y));
    const int ly = p.first.y < p.second.y ? p.first.y : p.second.y;
    const int hy = p.first.y < p.second.y ? p.second.y : p.first.y;
    return (out.x == p.first.x && ly <= out.y && out.y <= hy) ? 0 : 1;
}
// a x + b y = c, d x + e y = f; -1 with (-1, -1) when |a e - b d| < 1.
int SolveLinear2x2(double a, double b, double c, double d, double e, double f, CPackedPoint& out);
bool IntersectLinesNormalForm(double a, double b, double c, double d, double e, double f, double& x,
                              double& y);
bool IntersectPairWithLineD(const _POINTPAIR& pair, double a, double b, double c, double& x, double& y);
bool IntersectLinesQ14(int a, int b, int c, int d, int e, int f, int32_t& x, int32_t& y);
bool IntersectPairWithLineQ14(const _POINTPAIR& pair, int a, int b, int c, int32_t& x, int32_t& y);
void DotCrossInt(int a, int b, int c, int d, int& dot, int& cross);
void DotCrossQ14(CIntPoint u, CIntPoint v, int& dot, int& cross);
int ClipSegmentToRect(_POINTPAIR& pair, const CIntRect& rect);
int TrimSegmentsToOverlap(_POINTPAIR& a, _POINTPAIR& b, double tolerance);
double GetLineAngleRadians(CPackedPoint a, CPackedPoint b);
double GetLineAngleRadiansDouble(double x0, double y0, double x1, double y1);
double GetLineAngleDegrees(CPackedPoint a, CPackedPoint b);
double GetLineAngleDegreesDouble(double x0, double y0, double x1, double y1);
double AverageLineAngles(double a, double b);
int GetLineCoefficients(int angle, CPackedPoint p, int& A, int& B, int& C);
int GetPointLineDistance(const _POINTPAIR& pair, CPackedPoint p, float& distance);
int GetPointLineDistanceSq10(CPackedPoint p, CPackedPoint q, CPackedPoint a);

// Q14 sine and cosine of an angle in Q14 degrees.
int SinQ14(int angle);
int CosQ14(int angle);
const int32_t* SinQ14Table();

// Square root of n in 16.16 fixed point, found by bisection: exact for squares, otherwise the
// largest fraction whose square does not exceed n (to the 15-bit test). -1 for n outside 0..2^32-1.
int64_t SqrtFixed16(int64_t n);
// The same on 64-bit input, in 32.32 fixed point; -1 for negative n. Roots of 2^62 and more do
// not fit the signed result and saturate.
int64_t SqrtFixed16Wide(int64_t n);

// Total-least-squares line a*x + b*y + c = 0 through the points in integer arithmetic; a and b are
// brought below 2^15 (the wide form: 2^31) by one common right shift, c follows from them and the
// points' mean. False for fewer than two points or when all points coincide (no normal).
bool FitLinePoints(const CPackedPoint* points, int count, int32_t& a, int32_t& b, int32_t& c);
bool FitLinePointsWide(const CPackedPoint* points, int count, int64_t& a, int64_t& b, int64_t& c);

// Rotation by (sinQ14, cosQ14) about origin, then origin moved to target; aspectNum/aspectDen
// scales y before the rotation and divides it out after.
void TransformPackedPointQ14(CPackedPoint source, CPackedPoint& destination, CIntPoint target,
                             CIntPoint origin, int sinQ14, int cosQ14, int aspectDen, int aspectNum);
void TransformPolylineQ14(const CPackedPoint* source, CPackedPoint* destination, int count, CIntPoint target,
                          CIntPoint origin, int sinQ14, int cosQ14, int aspectDen, int aspectNum);
// n - 1 times: advance the pointer by the next step and copy the byte it reaches.
void CopyPixelsAlongOffsets(const int* steps, int n, const uint8_t* pixels, uint8_t*& cursor);
