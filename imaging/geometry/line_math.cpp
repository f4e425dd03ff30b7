/*
 * Computes with packed and double points, point pairs and lines: intersections, clipping, angles,
 * distances, square roots and line fits. Results mostly go out through reference parameters, with
 * a status int or bool saying whether they may be used. The larger routines build on the small
 * ones: clipping goes through the segment intersection, trimming through the perpendicular foot
 * and the 2x2 solver, and degree angles through one folding step. Nothing is kept between calls
 * but a sine table built on first use. Two line forms occur, a x + b y = c and a x + b y + c = 0,
 * so check the sign of the constant before passing coefficients from one function to another.
 */
#include "imaging/geometry/line_math.h"

#include "imaging/pixel/pixel_math.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

double Length(CPackedPoint p) {
    return std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y);
}

// Foot of the perpendicular from p onto the line through a0 and a1.
int FootOnLine(CPackedPoint a0, CPackedPoint a1, CPackedPoint p, CPackedPoint& out) {
    // The first equation keeps the result on the line, the second keeps its offset from p at right
    // angles to it. Their determinant is dx^2 + dy^2, so the solver fails just when a0 equals a1.
    // The points come in by value, so out may be one of the caller's own line ends.
    const double dx = a1.x - a0.x, dy = a1.y - a0.y;
    return SolveLinear2x2(dy, -dx, dy * a0.x - dx * a0.y, dx, dy, dx * p.x + dy * p.y, out);
}

} // namespace

CPackedPoint SubtractPackedPoints(CPackedPoint a, CPackedPoint b) {
    return {a.x - b.x, a.y - b.y};
}
CPackedPoint AddPackedPoints(CPackedPoint a, CPackedPoint b) {
    return {a.x + b.x, a.y + b.y};
}
CDoublePoint SubtractDoublePoints(CDoublePoint a, CDoublePoint b) {
    return {a.x - b.x, a.y - b.y};
}
int CrossPackedPoints(CPackedPoint a, CPackedPoint b) {
    return a.x * b.y - a.y * b.x;
}
int DotPackedPoints(CPackedPoint a, CPackedPoint b) {
    return a.x * b.x + a.y * b.y;
}
double DotDoublePoints(CDoublePoint a, CDoublePoint b) {
    return a.x * b.x + a.y * b.y;
}
CPackedPoint RotatePackedPoint90(CPackedPoint p) {
    return {-p.y, p.x};
}
CPackedPoint RotatePackedPointMinus90(CPackedPoint p) {
    return {p.y, -p.x};
}

// Halves the difference and adds it to the first point. The shift rounds down, so 2 and 5 give 3
// in either order. The difference is held as int16, so the ends must be less than 32768 apart in x
// and in y.
CPackedPoint MidpointOfPointPair(const _POINTPAIR& pair) {
    const int16_t dx = static_cast<int16_t>(pair.second.x - pair.first.x);
    const int16_t dy = static_cast<int16_t>(pair.second.y - pair.first.y);
    return {pair.first.x + (dx >> 1), pair.first.y + (dy >> 1)};
}

int GetPackedPointLength(CPackedPoint p) {
    // Both halves are int16, so the square sum fits: at most 2^31, which IntSqrt takes as int
    // only below 2^31; the single case (-32768, -32768) saturates.
    const int64_t s = static_cast<int64_t>(p.x) * p.x + static_cast<int64_t>(p.y) * p.y;
    return IntSqrt(s > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(s));
}

int GetPackedPointDistance(CPackedPoint a, CPackedPoint b) {
    return GetPackedPointLength(SubtractPackedPoints(a, b));
}

// Cross product of b - a and c - a: a = (0,0), b = (1,0), c = (0,1) gives 1, and swapping b and c
// gives -1.
int OrientPackedPoints(CPackedPoint a, CPackedPoint b, CPackedPoint c) {
    const int16_t cy = static_cast<int16_t>(c.y - a.y), bx = static_cast<int16_t>(b.x - a.x);
    const int16_t by = static_cast<int16_t>(b.y - a.y), cx = static_cast<int16_t>(c.x - a.x);
    return cy * bx - by * cx;
}

// The length of v does not matter, just its direction. RoundGeom makes opposite steps differ:
// distance 10 along (3,4) moves by (6,8), along (-3,-4) by (-5,-7).
CPackedPoint StepAlongDirection(CPackedPoint p, CPackedPoint v, int distance) {
    const double len = Length(v);
    if (len == 0.0) // no direction to step along
        return p;
    return {p.x + RoundGeom(distance * v.x / len), p.y + RoundGeom(distance * v.y / len)};
}

_POINTPAIR MakeCenteredSegment(CPackedPoint centre, CPackedPoint v, int length) {
    const double len = Length(v);
    CPackedPoint o;
    // Half the length goes to either side, so length 10 along (3,4) gives the offset (3,4). It is
    // rounded once and used for both ends, which keeps centre exactly in the middle.
    if (len != 0.0)
        o = CPackedPoint(RoundGeom(length * v.x / (2 * len)), RoundGeom(length * v.y / (2 * len)));
    return {SubtractPackedPoints(centre, o), AddPackedPoints(centre, o)};
}

double GetCosAnglePacked(CPackedPoint a, CPackedPoint b) {
    const double n = Length(a) * Length(b);
    // A zero vector has no angle and yields 0, the same value as a right angle.
    return n == 0.0 ? 0.0 : (static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y) / n;
}

double GetCosAngleDouble(CDoublePoint a, CDoublePoint b) {
    const double n = std::sqrt(a.x * a.x + a.y * a.y) * std::sqrt(b.x * b.x + b.y * b.y);
    return n == 0.0 ? 0.0 : DotDoublePoints(a, b) / n;
}

bool IsDoublePointInRect(CDoublePoint p, const CIntRect& r) {
    return r.x0 <= p.x && p.x <= r.x1 && r.y0 <= p.y && p.y <= r.y1;
}

// A side is never moved past the opposite one, so a rectangle outside the bounds collapses instead
// of turning inside out: x 0..5 against bounds 10..20 becomes 5..5, still outside. A true result
// therefore does not mean that the two overlap.
bool ClipRectToRect(const CIntRect& b, CIntRect& r) {
    const CIntRect before = r;
    if (r.x0 < b.x0)
        r.x0 = b.x0 < r.x1 ? b.x0 : r.x1;
    if (r.x1 > b.x1)
        r.x1 = b.x1 > r.x0 ? b.x1 : r.x0;
    if (r.y0 < b.y0)
        r.y0 = b.y0 < r.y1 ? b.y0 : r.y1;
    if (r.y1 > b.y1)
        r.y1 = b.y1 > r.y0 ? b.y1 : r.y0;
    return !(before == r);
}

bool RectExceedsRect(const CIntRect& o, const CIntRect& i) {
    return !(o.x0 <= i.x0 && i.x1 <= o.x1 && o.y0 <= i.y0 && i.y1 <= o.y1);
}

void GetPolylineBoundingRect(const CPackedPoint* points, int count, CIntRect& rect) {
    // An empty or null list gives a default rectangle, since the code below starts from points[0].
    if (count <= 0 || !points) {
        rect = CIntRect();
        return;
    }
    rect = CIntRect(points[0].x, points[0].y, points[0].x, points[0].y);
    for (int i = 1; i < count; ++i) {
        if (points[i].x < rect.x0)
            rect.x0 = points[i].x;
        if (points[i].x > rect.x1)
            rect.x1 = points[i].x;
        if (points[i].y < rect.y0)
            rect.y0 = points[i].y;
        if (points[i].y > rect.y1)
            rect.y1 = points[i].y;
    }
}

namespace {

// a x + b y = c through a pair's two points, in floats.
struct FloatLine {
    float a, b, c;
};

FloatLine FloatLineOf(const _POINTPAIR& p) {
    // (a, b) is the pair's direction turned a quarter, and putting the first point into a x + b y
    // gives c. A pair with equal ends gives a = b = 0, which the caller sees as a zero
    // determinant.
    const float a = static_cast<float>(p.first.y - p.second.y),
                b = static_cast<float>(p.second.x - p.first.x);
    return {a, b, a * p.first.x + b * p.first.y};
}

} // namespace

int IntersectSegmentLines(const _POINTPAIR& p, const _POINTPAIR& q, CPackedPoint& out) {
    const auto [ap, bp, cp] = FloatLineOf(p);
    const auto [aq, bq, cq] = FloatLineOf(q);
    // Cramer's rule on the two lines. The coefficients are whole numbers, so a determinant below 1
    // stands for parallel lines or a pair without length.
    const float det = bp * aq - ap * bq;
    if (std::fabs(det) < 1.0f) {
        out = CPackedPoint(-10000, -10000);
        return -1;
    }
    const float x = (bp * cq - bq * cp) / det;
    const float y = (aq * cp - ap * cq) / det;
    out = CPackedPoint(RoundGeom(x), RoundGeom(y));
    const int lx = p.first.x < p.second.x ? p.first.x : p.second.x;
    const int hx = p.first.x < p.second.x ? p.second.x : p.first.x;
    const int ly = p.first.y < p.second.y ? p.first.y : p.second.y;
    const int hy = p.first.y < p.second.y ? p.second.y : p.first.y;
    // The rounded point is tested, and against p's box alone: q counts as an endless line, so
    // swapping the arguments can change the result.
    return (lx <= out.x && out.x <= hx && ly <= out.y && out.y <= hy) ? 0 : 1;
}

int SolveLinear2x2(double a, double b, double c, double d, double e, double f, CPackedPoint& out) {
    const double det = a * e - b * d;
    // This limit suits whole-number coefficients, whose determinant is 0 or at least 1 in size.
    // Coefficients scaled to unit length would be refused even for most crossing lines.
    if (std::fabs(det) < 1.0) {
        out = CPackedPoint(-1, -1);
        return -1;
    }
    // The solution is cut toward zero, not rounded: 2.9 becomes 2.
    out = CPackedPoint(TruncToInt32((c * e - b * f) / det), TruncToInt32((a * f - c * d) / det));
    return 0;
}

// Here the constants stand on the left, a x + b y + c = 0, unlike in SolveLinear2x2. The lines x -
// 3 = 0 and y - 4 = 0, passed as (1, 0, -3) and (0, 1, -4), give (3, 4). x and y stay untouched
// when the lines are parallel.
bool IntersectLinesNormalForm(double a, double b, double c, double d, double e, double f, double& x,
                              double& y) {
    const double det = a * e - b * d;
    if (det == 0.0)
        return false;
    x = (b * f - e * c) / det;
    y = (d * c - a * f) / det;
    return true;
}

bool IntersectPairWithLineD(const _POINTPAIR& pr, double a, double b, double c, double& x, double& y) {
    const double x0 = pr.first.x, y0 = pr.first.y, x1 = pr.second.x, y1 = pr.second.y;
    // The pair becomes a line in the same form; putting either end into these three coefficients
    // gives 0.
    return IntersectLinesNormalForm(y1 - y0, x0 - x1, -(x0 * y1 - y0 * x1), a, b, c, x, y);
}

// Takes plain integer coefficients in the a x + b y + c = 0 form and returns coordinates times
// 16384, so x = 3 comes out as 49152.
bool IntersectLinesQ14(int a, int b, int c, int d, int e, int f, int32_t& x, int32_t& y) {
    const int64_t det = static_cast<int64_t>(a) * e - static_cast<int64_t>(b) * d;
    if (det == 0)
        return false;
    // Products of three 32-bit factors can exceed 64 bits; long double keeps the check honest.
    const long double nx = (static_cast<long double>(b) * f - static_cast<long double>(e) * c) * 16384.0L;
    const long double ny = (static_cast<long double>(d) * c - static_cast<long double>(a) * f) * 16384.0L;
    const long double qx = nx / det, qy = ny / det;
    // A Q14 value in 32 bits reaches to about 131072 pixels either way. Nearly parallel lines can
    // meet farther out, and then the call fails and leaves x and y as they were.
    if (qx > 2147483647.0L || qx < -2147483648.0L || qy > 2147483647.0L || qy < -2147483648.0L)
        return false;
    x = static_cast<int32_t>(qx);
    y = static_cast<int32_t>(qy);
    return true;
}

bool IntersectPairWithLineQ14(const _POINTPAIR& pr, int a, int b, int c, int32_t& x, int32_t& y) {
    const int x0 = pr.first.x, y0 = pr.first.y, x1 = pr.second.x, y1 = pr.second.y;
    return IntersectLinesQ14(y1 - y0, x0 - x1, y0 * x1 - x0 * y1, a, b, c, x, y);
}

void DotCrossInt(int a, int b, int c, int d, int& dot, int& cross) {
    dot = a * c + b * d;
    cross = a * d - b * c;
}

void DotCrossQ14(CIntPoint u, CIntPoint v, int& dot, int& cross) {
    // The product of two Q14 numbers carries 28 fraction bits, and the shift brings it back to 14:
    // 16384 * 16384 gives 16384, which is 1.0. The sums need 64 bits before the shift.
    dot = static_cast<int>((static_cast<int64_t>(u.x) * v.x + static_cast<int64_t>(u.y) * v.y) >> 14);
    cross = static_cast<int>((static_cast<int64_t>(u.x) * v.y - static_cast<int64_t>(u.y) * v.x) >> 14);
}

int ClipSegmentToRect(_POINTPAIR& pair, const CIntRect& r) {
    // Both ends inside: the segment is its own clip (the ordering below keeps it as it is).
    if (IsPackedPointInRect(pair.first, r) && IsPackedPointInRect(pair.second, r))
        return 0;
    const _POINTPAIR sides[4] = {{{r.x0, r.y0}, {r.x1, r.y0}},
                                 {{r.x1, r.y0}, {r.x1, r.y1}},
                                 {{r.x1, r.y1}, {r.x0, r.y1}},
                                 {{r.x0, r.y1}, {r.x0, r.y0}}};
    // The segment is the first argument so the hit is tested against its own box.
    auto endOnRect = [&](CPackedPoint end, bool forward, CPackedPoint& out) {
        if (IsPackedPointInRect(end, r)) {
            out = end;
            return true;
        }
        // The two ends try the sides in opposite order, so a segment that crosses the whole
        // rectangle gets two different hits instead of the same one twice.
        for (int k = 0; k < 4; ++k) {
            const _POINTPAIR& side = sides[forward ? k : 3 - k];
            CPackedPoint hit;
            if (IntersectSegmentLines(pair, side, hit) == 0) {
                out = hit;
                return true;
            }
        }
        return false;
    };
    CPackedPoint a, b;
    if (!endOnRect(pair.first, true, a) || !endOnRect(pair.second, false, b))
        return -1;
    const CPackedPoint entry = pair.first;
    // The hits can come out in reverse, and this restores the segment's direction. With a
    // rectangle 0..10 and a segment from (5,15) to (5,-5), the first end finds (5,0) and the
    // second (5,10); (5,10) is nearer the old first end, so it goes first.
    if (GetPackedPointDistance(a, entry) < GetPackedPointDistance(b, entry))
        pair = {a, b};
    else
        pair = {b, a};
    // A hit may lie on a side's extension beyond a corner, so both ends are checked again. On this
    // -1 the pair has already been overwritten, while the earlier -1 leaves it unchanged.
    return IsPackedPointInRect(pair.first, r) && IsPackedPointInRect(pair.second, r) ? 0 : -1;
}

// Cuts two segments running roughly the same way to the stretch they share, moving ends to
// perpendicular feet. For a = (0,0)-(10,0) and b = (4,2)-(14,2), a.first moves to (4,0) and
// b.second to (10,2).
int TrimSegmentsToOverlap(_POINTPAIR& a, _POINTPAIR& b, double tolerance) {
    // The cosine of nearly a right angle less the tolerance, so about the sine of the tolerance:
    // 0.1 gives roughly 0.0997. Between -t and t two ends count as level and stay where they are.
    const double t = std::cos(1.57095 - std::fabs(tolerance));
    const double c0 =
        GetCosAnglePacked(SubtractPackedPoints(a.second, a.first), SubtractPackedPoints(b.first, a.first));
    // b.first lies ahead of a.first, so a starts too early and moves up. In the opposite case
    // below, b.first moves instead.
    if (c0 > t) {
        if (FootOnLine(a.first, a.second, b.first, a.first) != 0)
            return -1;
    } else if (c0 < -t) {
        // If b has no length there is no foot: b.first becomes (-1, -1) and the call returns -1.
        if (FootOnLine(b.first, b.second, a.first, b.first) != 0)
            return -1;
    }
    // The same test seen from the far ends. It uses the first ends as already trimmed, so the two
    // halves cannot be swapped freely.
    const double c1 =
        GetCosAnglePacked(SubtractPackedPoints(b.first, b.second), SubtractPackedPoints(a.second, b.second));
    if (c1 > t) {
        if (FootOnLine(b.first, b.second, a.second, b.second) != 0)
            return -1;
    } else if (c1 < -t) {
        if (FootOnLine(a.first, a.second, b.second, a.second) != 0)
            return -1;
    }
    return 0;
}

namespace {
// A line looks the same after half a turn, so 100 becomes -80. Both 90 and -90 are left as they
// are.
double FoldDegrees(double d) {
    while (d > 90.0)
        d -= 180.0;
    while (d < -90.0)
        d += 180.0;
    return d;
}
} // namespace

double GetLineAngleRadians(CPackedPoint a, CPackedPoint b) {
    // A vertical line would divide by zero. The constant is half the 3.14159 used by the degree
    // forms, which puts such a line at 90 degrees up to rounding.
    if (a.x == b.x)
        return 1.570795;
    // The y difference is taken the other way round from x, so a line whose y falls as x grows has
    // a positive angle. Swapping a and b changes nothing.
    return std::atan(static_cast<double>(a.y - b.y) / static_cast<double>(b.x - a.x));
}

double GetLineAngleRadiansDouble(double x0, double y0, double x1, double y1) {
    if (std::fabs(x1 - x0) < 0.0001)
        return 1.570795;
    return std::atan((y0 - y1) / (x1 - x0));
}

double GetLineAngleDegrees(CPackedPoint a, CPackedPoint b) {
    return FoldDegrees(GetLineAngleRadians(a, b) * 180.0 / 3.14159);
}

double GetLineAngleDegreesDouble(double x0, double y0, double x1, double y1) {
    return FoldDegrees(GetLineAngleRadiansDouble(x0, y0, x1, y1) * 180.0 / 3.14159);
}

double AverageLineAngles(double a, double b) {
    // Angles near 90 and -90 describe almost the same line, so b is moved by half a turn before
    // averaging: 80 and -80 become 80 and 100 and give 90, not 0.
    if (b < -45.0 && a > 0.0)
        b += 180.0;
    if (b > 45.0 && a < 0.0)
        b -= 180.0;
    return FoldDegrees((a + b) / 2.0);
}

// Gives A x + B y = C through p for an angle in whole degrees, and returns 0 in every case. A
// positive angle here means that y grows with x, the opposite sign to GetLineAngleDegrees.
int GetLineCoefficients(int angle, CPackedPoint p, int& A, int& B, int& C) {
    if (angle == 0) {
        A = 0;
        B = 1;
        C = p.y;
    } else if (angle == 90 || angle == -90) {
        A = 1;
        B = 0;
        C = p.x;
    } else {
        const double t = std::tan(angle * 3.14159 / 180.0);
        // Steeper positive slopes get the smaller scale, which holds A down. Angle 60 has t of
        // about 1.732, so B is 100 and A is -173; through (10,20) C is then 270.
        if (t < 1.0) {
            B = 10000;
            A = TruncToInt32(-10000.0 * t - 0.5);
        } else {
            B = 100;
            A = TruncToInt32(-100.0 * t - 0.5);
        }
        C = RoundGeom(static_cast<double>(B) * p.y + static_cast<double>(A) * p.x);
    }
    return 0;
}

int GetPointLineDistance(const _POINTPAIR& pair, CPackedPoint p, float& distance) {
    const double dx = pair.second.x - pair.first.x, dy = pair.second.y - pair.first.y;
    const double len2 = dx * dx + dy * dy;
    // The ends coincide, so there is no line to measure from; distance is left unset.
    if (len2 < 1.0)
        return -1;
    distance = static_cast<float>(std::fabs(dx * (p.y - pair.first.y) - dy * (p.x - pair.first.x)) /
                                  std::sqrt(len2));
    return 0;
}

// Ten times the squared distance of q from the line through p and a. For p = (0,0), a = (4,0), q =
// (1,3) the cross product is 12 and the result 10 * 144 / 16 = 90, that is 10 * 3^2. Equal p and a
// return 0 early because d2 would be zero.
int GetPointLineDistanceSq10(CPackedPoint p, CPackedPoint q, CPackedPoint a) {
    if (p == a)
        return 0;
    const int64_t cross =
        static_cast<int64_t>(q.y - p.y) * (a.x - p.x) - static_cast<int64_t>(p.y - a.y) * (p.x - q.x);
    const int64_t d2 =
        static_cast<int64_t>(p.x - a.x) * (p.x - a.x) + static_cast<int64_t>(p.y - a.y) * (p.y - a.y);
    const int64_t r = 10 * cross * cross / d2;
    return r > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(r);
}

const int32_t* SinQ14Table() {
    // Built on the first call and shared afterwards, with one entry per whole degree from 0 to 90.
    // Values are cut, not rounded, to Q14.
    static const struct Table {
        int32_t v[91];
        Table() {
            for (int k = 0; k <= 90; ++k)
                v[k] = static_cast<int32_t>(std::sin(k * 3.14159265359 / 180.0) * 16384.0);
        }
    } table;
    return table.v;
}

int SinQ14(int angle) {
    const int32_t* t = SinQ14Table();
    constexpr int64_t kTurn = 360LL * 16384, kHalf = 180LL * 16384, kQuarter = 90LL * 16384;
    int s = angle < 0 ? -1 : 1;
    int64_t v = std::llabs(static_cast<int64_t>(angle));
    if (v >= kTurn)
        v %= kTurn;
    // Folds the angle into the table's range: the second half turn is the first with its sign
    // flipped, and the second quarter mirrors the first. 210 degrees becomes 30 with a minus sign.
    if (v > kHalf) {
        s = -s;
        v -= kHalf;
    }
    if (v > kQuarter)
        v = kHalf - v;
    const int i = static_cast<int>(v >> 14), f = static_cast<int>(v & 16383);
    int r = t[i];
    // Interpolates between whole degrees. The test also keeps the index in range: at exactly 90
    // degrees f is 0, and t[91] does not exist.
    if (f != 0)
        r += ((t[i + 1] - t[i]) * f) >> 14;
    return s * r;
}

int CosQ14(int angle) {
    // Fold first so adding a quarter turn cannot overflow.
    return SinQ14(static_cast<int>(static_cast<int64_t>(angle) % (360LL * 16384)) + 90 * 16384);
}

void TransformPackedPointQ14(CPackedPoint src, CPackedPoint& dst, CIntPoint target, CIntPoint origin, int s,
                             int c, int aspectDen, int aspectNum) {
    int64_t k = aspectDen != 0 ? (static_cast<int64_t>(aspectNum) << 14) / aspectDen : 16384;
    if (k == 0) // a zero aspect would divide by zero below; treat it as square pixels
        k = 16384;
    const int64_t dx = static_cast<int64_t>(src.x) - origin.x, dy = static_cast<int64_t>(src.y) - origin.y;
    // dy * k and s are both Q14, so their product is shifted back once before it joins the Q14
    // terms. With square pixels and a sine of 1 the offset (10,0) turns into (0,-10).
    const int64_t X = ((s * (dy * k)) >> 14) + c * dx + (static_cast<int64_t>(target.x) * 16384);
    const int64_t Y =
        (((((c * (dy * k)) >> 14) - s * dx) * 16384) / k) + (static_cast<int64_t>(target.y) * 16384);
    // Rounds to the nearest pixel, handling negative values by their size so that halves go away
    // from zero on both sides.
    auto back = [](int64_t v) { return v >= 0 ? (v + 8192) >> 14 : -((8192 - v) >> 14); };
    dst = CPackedPoint(static_cast<int>(back(X)), static_cast<int>(back(Y)));
}

void TransformPolylineQ14(const CPackedPoint* source, CPackedPoint* destination, int count, CIntPoint target,
                          CIntPoint origin, int s, int c, int aspectDen, int aspectNum) {
    // Points are passed by value, so destination may be the source array itself.
    for (int i = 0; i < count; ++i)
        TransformPackedPointQ14(source[i], destination[i], target, origin, s, c, aspectDen, aspectNum);
}

void CopyPixelsAlongOffsets(const int* steps, int n, const uint8_t* pixels, uint8_t*& cursor) {
    // The start pixel itself is not copied, and the last of the n steps is not read, so n = 4
    // copies three bytes. The cursor moves on for the caller, and a further call appends.
    for (int i = 0; i + 1 < n; ++i) {
        pixels += steps[i];
        *cursor++ = *pixels;
    }
}

namespace {

// Largest m in 0..limit with m * m <= n.
uint64_t IntegerRootByBisection(unsigned __int128 n, uint64_t limit) {
    uint64_t lo = 0, hi = limit;
    while (lo < hi) {
        // Rounding mid up is needed: with hi = lo + 1 a mid rounded down would equal lo, and the
        // loop would never end.
        const uint64_t mid = lo + (hi - lo + 1) / 2;
        if (static_cast<unsigned __int128>(mid) * mid <= n)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Largest fraction q (fracBits wide) with (m*q + (q*q >> (fracBits + 1))) >> (fracBits - 1) below rest:
// the scaled excess of (m + q)^2 over m^2 stays under n - m^2,
// searched below the linear estimate (rest << (fracBits - 1)) / m.
uint64_t FractionByBisection(uint64_t m, unsigned __int128 rest, int fracBits) {
    const uint64_t maxFraction = (uint64_t{1} << fracBits) - 1;
    // Leaving out the q^2 term makes this estimate too high rather than too low, so it can serve
    // as the upper end. m must not be zero. As rest can reach 2 * m, the estimate may hit a full
    // unit and is capped below.
    unsigned __int128 start = (rest << (fracBits - 1)) / m;
    if (start < 1)
        start = 1;
    uint64_t lo = 0, hi = start > maxFraction ? maxFraction : static_cast<uint64_t>(start);
    auto fits = [&](uint64_t q) {
        const unsigned __int128 t = static_cast<unsigned __int128>(m) * q +
                                    ((static_cast<unsigned __int128>(q) * q) >> (fracBits + 1));
        return (t >> (fracBits - 1)) < rest;
    };
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

} // namespace

int64_t SqrtFixed16(int64_t n) {
    if (n < 0 || n > 0xFFFFFFFFLL)
        return -1;
    if (n <= 1)
        return n << 16;
    const uint64_t m = IntegerRootByBisection(static_cast<uint64_t>(n), n < 65536 ? n : 65536);
    const uint64_t rest = static_cast<uint64_t>(n) - m * m;
    if (rest == 0)
        return static_cast<int64_t>(m << 16);
    // For n = 2, m is 1 and rest is 1, the fraction comes out as 27145, and 65536 + 27145 = 92681
    // stands for about 1.41420.
    return static_cast<int64_t>((m << 16) + FractionByBisection(m, rest, 16));
}

int64_t SqrtFixed16Wide(int64_t n) {
    if (n < 0)
        return -1;
    if (n <= 1)
        return n << 32;
    const uint64_t limit = n < (int64_t{1} << 32) ? static_cast<uint64_t>(n) : uint64_t{1} << 32;
    const uint64_t m = IntegerRootByBisection(static_cast<uint64_t>(n), limit);
    const unsigned __int128 rest = static_cast<unsigned __int128>(n) - static_cast<unsigned __int128>(m) * m;
    // The whole part can reach 2^31 and more, so the shift by 32 is done in 128 bits and checked
    // before narrowing.
    const unsigned __int128 result =
        (static_cast<unsigned __int128>(m) << 32) + (rest == 0 ? 0 : FractionByBisection(m, rest, 32));
    return result > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(result);
}

namespace {

using i128 = __int128;

i128 Abs128(i128 v) {
    return v < 0 ? -v : v;
}

// Largest r with r * r <= n, for 0 <= n < 2^126.
i128 Sqrt128(i128 n) {
    // The upper end 2^63 has the square 2^126, which still fits the signed 128-bit type.
    i128 lo = 0, hi = i128{1} << 63;
    while (lo < hi) {
        const i128 mid = lo + (hi - lo + 1) / 2;
        if (mid * mid <= n)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The normal (a, b) and the line constant through the mean, a and b below 2^bits.
bool FitLine(const CPackedPoint* points, int count, int bits, i128& a, i128& b, i128& c) {
    if (!points || count < 2)
        return false;
    i128 sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < count; ++i) {
        const i128 x = points[i].x, y = points[i].y;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    const i128 n = count;
    // n^2 times the covariances, scaled together to just below 2^60: their squares stay in
    // range and the root keeps its precision.
    i128 cxx = n * sxx - sx * sx, cyy = n * syy - sy * sy, cxy = n * sxy - sx * sy;
    auto largest = [&] { return std::max(std::max(cxx, cyy), Abs128(cxy)); };
    if (largest() == 0)
        return false;
    while (largest() >= (i128{1} << 60)) {
        cxx >>= 1;
        cyy >>= 1;
        cxy >>= 1;
    }
    while (largest() < (i128{1} << 59)) {
        cxx <<= 1;
        cyy <<= 1;
        cxy <<= 1;
    }
    const i128 d = cxx - cyy;
    const i128 l = Sqrt128(d * d + 4 * cxy * cxy);
    // The line runs along the eigenvector of the larger eigenvalue; the normal is across it.
    if (d >= 0) {
        // Both branches give the same normal up to a factor. The sign of d picks the one where d
        // and l add up in size, so that no digits cancel.
        a = -2 * cxy;
        b = d + l;
    } else {
        a = d - l;
        b = 2 * cxy;
    }
    // The scatter has no main direction, as with the four corners of a square, so this fails even
    // though the points differ.
    if (a == 0 && b == 0)
        return false;
    // Both are shifted together to keep the direction. For (0,3) and (2,3) with 15 bits this ends
    // at a = 0, b = 16384, and c becomes -49152, which is the line y = 3.
    while (Abs128(a) >= (i128{1} << bits) || Abs128(b) >= (i128{1} << bits)) {
        a >>= 1;
        b >>= 1;
    }
    // c = -(a * mean x + b * mean y), rounded to nearest.
    const i128 num = -(a * sx + b * sy);
    c = (num >= 0 ? num + n / 2 : num - n / 2) / n;
    return true;
}

} // namespace

bool FitLinePoints(const CPackedPoint* points, int count, int32_t& a, int32_t& b, int32_t& c) {
    i128 la, lb, lc;
    if (!FitLine(points, count, 15, la, lb, lc))
        return false;
    a = static_cast<int32_t>(la);
    b = static_cast<int32_t>(lb);
    c = static_cast<int32_t>(lc);
    return true;
}

bool FitLinePointsWide(const CPackedPoint* points, int count, int64_t& a, int64_t& b, int64_t& c) {
    i128 la, lb, lc;
    if (!FitLine(points, count, 31, la, lb, lc))
        return false;
    a = static_cast<int64_t>(la);
    b = static_cast<int64_t>(lb);
    c = static_cast<int64_t>(lc);
    return true;
}
