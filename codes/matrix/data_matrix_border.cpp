// The symbol border search: the first side through a scan edge, the learning walk along it, the
// four side lines from pairs of probe edges, the far-corner refits of the two sides that leave line
// 0 (lines 4 and 5), their corners and the corner checks.
#include "codes/matrix/data_matrix_find.h"

#include "foundation/alarm/alarm.h"
#include "foundation/thread/timing_utils.h"
#include "imaging/geometry/line_math.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.1415927f;

// A null deadline means no time limit, so the search then runs until its candidates are used up.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

} // namespace

// Least squares of x as a function of y, kept as a*x + b*y + c = 0 with a unit normal, so it suits
// steep lines. The points (5,0) and (5,10) give A = 100, B = 0, C = -500, hence a = 1, b = 0, c =
// -5. A is a sum of squares about the mean, so a does not come out negative, and
// SetBorderDirection relies on that sign.
bool CDMLine::FitXOnY(const ProbePoint* p, int n) {
    if (n < 2)
        return false;
    double sx = 0, sy = 0, sxy = 0, syy = 0;
    for (int i = 0; i < n; ++i) {
        sx += p[i].x;
        sy += p[i].y;
        sxy += static_cast<double>(p[i].x) * p[i].y;
        syy += static_cast<double>(p[i].y) * p[i].y;
    }
    const double A = n * syy - sy * sy, B = -(n * sxy - sx * sy), C = -(sx * syy - sxy * sy);
    const double norm = std::sqrt(A * A + B * B);
    // The norm is zero when all points share one y. The line then keeps its former coefficients.
    if (norm == 0)
        return false;
    a = static_cast<float>(A / norm);
    b = static_cast<float>(B / norm);
    c = static_cast<float>(C / norm);
    return true;
}

// The counterpart of FitXOnY for flat lines: y as a function of x, with b as the coefficient that
// does not come out negative. The points (0,5) and (10,5) give a = 0, b = 1, c = -5. Points that
// share one x have no such fit and leave the line unchanged.
bool CDMLine::FitYOnX(const ProbePoint* p, int n) {
    if (n < 2)
        return false;
    double sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (int i = 0; i < n; ++i) {
        sx += p[i].x;
        sy += p[i].y;
        sxy += static_cast<double>(p[i].x) * p[i].y;
        sxx += static_cast<double>(p[i].x) * p[i].x;
    }
    const double A = -(n * sxy - sx * sy), B = n * sxx - sx * sx, C = -(sy * sxx - sxy * sx);
    const double norm = std::sqrt(A * A + B * B);
    if (norm == 0)
        return false;
    a = static_cast<float>(A / norm);
    b = static_cast<float>(B / norm);
    c = static_cast<float>(C / norm);
    return true;
}

// Cramer's rule on the two line equations. For x = 5, stored as (1, 0, -5), and y = 3, stored as
// (0, 1, -3), det is 1 and the result is (5, 3). Only an exactly zero det is refused, so nearly
// parallel lines still give a point, possibly far outside the image; callers have to check the
// range themselves.
bool CDMLine::Intersect(const CDMLine& o, ProbePoint& out) const {
    const double det = static_cast<double>(a) * o.b - static_cast<double>(o.a) * b;
    if (det == 0)
        return false;
    out.x = static_cast<float>((static_cast<double>(b) * o.c - static_cast<double>(o.b) * c) / det);
    out.y = static_cast<float>((static_cast<double>(o.a) * c - static_cast<double>(a) * o.c) / det);
    return true;
}

// Takes the corner whose angle has the largest absolute cosine and returns how far it is from a
// right angle, in whole degrees. Corners of 80 and of 100 degrees both give 10, because the sign
// of the cosine is dropped before acos.
int32_t CDMQuad::GetSkewDegrees() const {
    double worst = 0;
    for (int i = 0; i < 4; ++i) {
        const ProbePoint& p = corners[i];
        // Adding 3 modulo 4 steps to the previous corner without a negative index at corner 0.
        const ProbePoint& prev = corners[(i + 3) % 4];
        const ProbePoint& next = corners[(i + 1) % 4];
        const double c = GetCosAngleDouble(CDoublePoint{prev.x - p.x, prev.y - p.y},
                                           CDoublePoint{next.x - p.x, next.y - p.y});
        if (std::fabs(c) > std::fabs(worst))
            worst = c;
    }
    const double e = std::acos(std::fabs(worst)) * 180.0 / 3.14159;
    return static_cast<int32_t>(std::fabs(90.0 - e) + 0.5);
}

// Every side must lie within minSide and maxSide, both ends allowed, and the worst corner within
// maxSkew degrees. It reads the corners in m_current.quad, so these must be set first.
bool CDataMatrixFind::CheckCorners() const {
    const ProbePoint* p = m_current.quad.corners;
    auto length = [](const ProbePoint& a, const ProbePoint& b) { return std::hypot(a.x - b.x, a.y - b.y); };
    const float sides[4] = {length(p[0], p[1]), length(p[0], p[3]), length(p[1], p[2]), length(p[2], p[3])};
    for (float s : sides)
        if (s < static_cast<float>(minSide) || s > static_cast<float>(maxSide))
            return false;
    return m_current.quad.GetSkewDegrees() <= maxSkew;
}

// Compares the mean lengths of the two pairs of opposite sides, so that a shape too oblong for a
// square symbol can be dropped early. Means of 110 and 100 give 2 * 10 / 210, about 9.5 percent.
// It rules on nothing unless the size is automatic and only squares are allowed.
bool CDataMatrixFind::SquareGridCanPass() const {
    if (!autoSize || !squareOnly)
        return true;
    const ProbePoint* p = m_current.quad.corners;
    auto length = [](const ProbePoint& a, const ProbePoint& b) { return std::hypot(a.x - b.x, a.y - b.y); };
    const float h = (length(p[0], p[1]) + length(p[3], p[2])) / 2;
    const float g = (length(p[1], p[2]) + length(p[0], p[3])) / 2;
    const float hi = std::max(h, g), lo = std::min(h, g);
    // Two zero lengths count as 100 percent, which avoids a division by zero.
    const float an = hi + lo > 0 ? 2 * (hi - lo) / (hi + lo) : 1.0f;
    // The sizing's per-module form rounds differently; the margin keeps every quadrilateral it
    // could pass.
    return an * 100 <= maxAxialNonuniformity + 0.01f;
}

void CDataMatrixFind::SetSideOrientations(float x) {
    while (x < 0)
        x += kPi;
    while (x > kPi)
        x -= kPi;
    sideReference = x;
    float y = x - kPi / 2;
    while (y < 0)
        y += kPi;
    while (y >= kPi)
        y -= kPi;
    perpendicularReference = y;
}

// Turns the line's normal by a quarter turn to get a direction along it, with scanSign choosing
// which way. The result follows the sign of the line's coefficients, so fitting the same line with
// the other Fit method can reverse it.
void CDataMatrixFind::SetBorderDirection(const CDMLine& line) {
    const float s = static_cast<float>(scanSign);
    borderDirection = {-line.b * s, line.a * s};
}

// Runs the side probe as it is currently set up and copies out its edges, ten at most, so set must
// have room for ten. least and greatest receive the range of the edge positions; without edges
// they keep the sentinels 99999 and -1, so test the count before using them.
int CDataMatrixFind::CollectEdges(float* least, float* greatest, ProbePoint* set, bool orderByStrength,
                                  bool integerProbe) {
    if (least)
        *least = 99999.0f;
    if (greatest)
        *greatest = -1.0f;
    const int r = integerProbe ? sideProbe.DoIntProbe() : sideProbe.DoScaledProbe();
    if (r != CProbe::kAcquired || sideProbe.length <= 2)
        return 0;
    int count = 0;
    while (count < 10 && sideProbe.FindNthCleanEdge(orderByStrength)) {
        set[count++] = sideProbe.edgePoint;
        if (least && sideProbe.edgePosition < *least)
            *least = sideProbe.edgePosition;
        if (greatest && sideProbe.edgePosition > *greatest)
            *greatest = sideProbe.edgePosition;
    }
    return count;
}

// Looks for two more edges beside the scan edge that line up with it, then confirms the side by
// tracing it. Returns 1 with lines[0], borderDirection and the probe threshold set, 0 when no pair
// of edges holds, or kTimeout. attempt chooses the side of the scan edge to look on, and backward
// reverses the scan direction.
int CDataMatrixFind::FirstSide(int attempt, bool backward) {
    const float M = moduleSize;
    ProbePoint d0 = scanProbe.direction;
    if (backward)
        d0 = {-d0.x, -d0.y};
    const int half = static_cast<int>(std::floor(M * 0.5f + 0.5f));
    // The search probe is six modules long and starts half its length back. With M = 10 and a scan
    // direction of (1,0), L6 is 60 and H is 30, so the probe starts 30 pixels back and 22 to one
    // side, the 22 being 0.75 * 30 truncated.
    const int L6 = static_cast<int>(6 * M), L2 = static_cast<int>(2 * M), H = L6 / 2;
    const int s = attempt == 0 ? 1 : -1;
    const float offX = -H * d0.x + s * std::trunc(0.75f * H * d0.y);
    const float offY = -H * d0.y + s * std::trunc(0.75f * H * d0.x);
    const ProbePoint E = scanProbe.edgePoint;
    borderPoints[0] = E;
    borderPointCount = 1;
    // Restores every probe setting that the tracing below changes, so each new first edge starts
    // from the scan probe's width and threshold.
    auto setUp = [&](ProbePoint from) {
        sideProbe.direction = d0;
        sideProbe.start = {std::trunc(from.x) + offX, std::trunc(from.y) + offY};
        sideProbe.length = L6;
        sideProbe.width = scanProbe.width;
        sideProbe.widthStep = 1;
        sideProbe.edgeGap = 0;
        sideProbe.threshold = scanProbe.threshold;
    };
    ProbePoint fs[10], gs[10];
    setUp(E);
    const int nf = CollectEdges(nullptr, nullptr, fs, false, true);
    for (int f = 0; f < nf; ++f) {
        setUp(fs[f]);
        const int ng = CollectEdges(nullptr, nullptr, gs, false, true);
        for (int g = 0; g < ng; ++g) {
            if (Expired(deadline)) {
                DebugPrintf(" FirstSide Timedout!\n");
                return kTimeout;
            }
            borderPoints[1] = fs[f];
            borderPoints[2] = gs[g];
            borderPointCount = 3;
            if (!lines[0].Fit(borderPoints, 3))
                continue;
            SetBorderDirection(lines[0]);
            const ProbePoint d = borderDirection;
            const float angle = std::atan2(d.y, d.x);
            m_current.angle = angle;
            // The deviation is reduced by quarter turns to within 45 degrees, since any of the
            // four sides may be the one met. A side at 100 degrees with 5 expected deviates by 95,
            // which becomes 5.
            float dev = angle - expectedAngle;
            while (dev > kPi / 4)
                dev -= 1.5707964f;
            while (dev < -kPi / 4)
                dev += 1.5707964f;
            if (std::fabs(dev) > angleTolerance)
                continue;
            // Trace the side half a module at a time with short probes across it.
            sideProbe.direction = {d.y, -d.x};
            sideProbe.length = L2;
            // One step goes half a module along the side and half a probe length back from it, so
            // that the probe, which runs across the side, has the expected edge in its middle.
            const ProbePoint step{s * half * d.x + (L2 / 2) * -d.y, s * half * d.y + (L2 / 2) * d.x};
            ProbePoint at = E;
            int travelled = half, traced = 0;
            long long sum = 0;
            // A module size that rounds to a zero step could make no progress along the side, so
            // no pair is accepted then.
            bool complete = half > 0;
            // The trace covers about four modules. With M = 10 the step is 5 and travelled runs
            // from 5 to 35, which adds seven points to the first three, as long as borderPoints
            // has room.
            while (complete && travelled < 2 * L2 && borderPointCount < kBorderPoints) {
                at.x += step.x;
                at.y += step.y;
                sideProbe.start = at;
                sideProbe.length = L2;
                if (sideProbe.DoScaledProbe() != CProbe::kAcquired) {
                    complete = false;
                    break;
                }
                sideProbe.ComputeThreshold(minEdgeStrength / 2);
                if (!sideProbe.FindStrongestEdge()) {
                    complete = false;
                    break;
                }
                borderPoints[borderPointCount++] = sideProbe.edgePoint;
                // The next step starts from the edge just found, not from the predicted point, so
                // the trace follows a side that is slightly off the first fit.
                at = sideProbe.edgePoint;
                sum += sideProbe.threshold;
                ++traced;
                travelled += half;
            }
            if (!complete)
                continue;
            // Half the mean of the traced thresholds: 40 and 60 give 100 / 4 = 25.
            // ExternalBorderSearch sets no threshold of its own and probes with whatever the side
            // probe holds.
            sideProbe.threshold = traced > 0 ? static_cast<int32_t>(sum / (2 * traced)) : sideProbe.threshold;
            if (!lines[0].Fit(borderPoints, borderPointCount))
                continue;
            SetBorderDirection(lines[0]);
            return 1;
        }
    }
    return 0;
}

// Follows the side from sideProbe.start, adding one border point per step. Finding no edge is the
// normal end of the side and returns true, as does a full point table; only a probe that cannot be
// acquired returns false. On a normal end the start has already moved past the last edge, so a
// caller has to set it again before walking on.
bool CDataMatrixFind::WalkBorder(ProbePoint step) {
    while (borderPointCount < kBorderPoints) {
        sideProbe.start.x += step.x;
        sideProbe.start.y += step.y;
        sideProbe.length = 10;
        if (sideProbe.DoScaledProbe() != CProbe::kAcquired)
            return false;
        if (!sideProbe.FindStrongestEdge())
            return true;
        borderPoints[borderPointCount++] = sideProbe.edgePoint;
        sideProbe.start = sideProbe.edgePoint;
    }
    return true;
}

bool CDataMatrixFind::ExternalBorderSearch() {
    borderPointCount = 0;
    const ProbePoint d = borderDirection, n{-d.y, d.x};
    sideProbe.direction = {d.y, -d.x};
    sideProbe.length = 10;
    sideProbe.edgeGap = 0;
    sideProbe.widthStep = 1;
    auto mix = [&](float along, float across) {
        return ProbePoint{along * d.x + across * n.x, along * d.y + across * n.y};
    };
    // Each step goes 5 pixels back across the side, half the probe length of 10, so the expected
    // edge is in the middle of the probe. Steps 0 and 1 walk forward and steps 2 and 3 backward,
    // first by 5 pixels and then by 3.
    const ProbePoint steps[4] = {mix(5, 5), mix(3, 5), mix(-5, 5), mix(-3, 5)};
    const ProbePoint E = scanProbe.edgePoint;
    borderPoints[borderPointCount++] = E;
    ProbePoint ends[2];
    for (int pass = 0; pass < 2; ++pass) {
        sideProbe.start = E;
        sideProbe.width = scanProbe.width;
        if (!WalkBorder(steps[2 * pass]))
            return false;
        // The second walk resumes at the last edge with a probe one pixel wide and shorter steps,
        // to get closer to the real end of the side than the wide probe could.
        sideProbe.width = 1;
        sideProbe.start = borderPoints[borderPointCount - 1];
        if (!WalkBorder(steps[2 * pass + 1]))
            return false;
        ends[pass] = borderPoints[borderPointCount - 1];
    }
    if (!lines[0].Fit(borderPoints, borderPointCount))
        return false;
    SetBorderDirection(lines[0]);
    const ProbePoint P1 = ends[0], P0 = ends[1];
    const float R = std::hypot(P1.x - P0.x, P1.y - P0.y);
    if (R < static_cast<float>(minSide) || R > static_cast<float>(maxSide))
        return false;
    // Without an aspect limit the symbol is taken as square. With R = 200 and a limit of 80, lo is
    // 160 and hi is 250.
    const float ratio = aspectLimit > 0 ? aspectLimit : 100;
    float lo = R * ratio / 100, hi = R * 100 / ratio;
    if (!squareOnly && aspectRatio > 0) {
        lo = std::fmin(lo, R * aspectRatio / 100.0f);
        hi = std::fmax(hi, R * 100.0f / aspectRatio);
    }
    // The depth of the symbol is not measured here: while both bounds are positive it is assumed
    // equal to R. InternalBorderSearch later widens its range by aspectLimit.
    const float columnSide = lo > 0 && hi > 0 ? R : lo > 0 ? lo : hi;
    measuredSides[0] = columnSide;
    measuredSides[1] = R;
    for (float side : measuredSides)
        if (side < static_cast<float>(minSide) || side > static_cast<float>(maxSide))
            return false;
    const ProbePoint dd = borderDirection;
    // The centre lies half the assumed depth inward from the middle of the measured side; (d.y,
    // -d.x) is the inward direction here as in InternalBorderSearch.
    m_current.centre = {(P0.x + P1.x) / 2 + columnSide / 2 * dd.y, (P0.y + P1.y) / 2 - columnSide / 2 * dd.x};
    m_current.sideLengths[0] = columnSide;
    m_current.sideLengths[1] = R;
    return true;
}

namespace {

struct EdgeSet {
    // Ten entries match the limit in CollectEdges, which writes straight into this array.
    ProbePoint points[10];
    int count = 0;
};

// The edge sets of the six lines and the pair cursors of one internal search.
struct PairSets {
    // Indexed by line number, 0 to 5. A candidate line joins one edge of the first probe to one of
    // the second.
    EdgeSet first[6];
    EdgeSet second[6];
    // The cursors keep their place between calls of lineFit, so each nested loop resumes where it
    // stopped. Whoever refills or reuses the edge sets of a line must set both to zero.
    int i[6] = {};
    int j[6] = {};
    ProbePoint a[6];
    ProbePoint b[6];
    bool doubled[6] = {};
    float tolerance = 0.0f;
    float line3Angle = 0.0f; // of the last line-3 pair, folded into [0, pi)
};

// The inputs and outcome of the last two-probe search of a line. Its probes depend only on these
// (the rest is fixed for the whole search) and its edge sets are written by nothing else, so an
// equal search finds the sets it left.
struct ProbeMemo {
    bool valid = false;
    ProbePoint key[3];
    int keyLength = 0;
    bool ok = false;
    ProbePoint start; // of the second probe, for a refit
    int length = 0;

    // True when the search is the last one; otherwise it becomes the last one.
    bool Matches(ProbePoint a, ProbePoint b, ProbePoint direction, int probeLength) {
        const ProbePoint k[3] = {a, b, direction};
        bool same = valid && keyLength == probeLength;
        for (int n = 0; n < 3; ++n)
            same = same && key[n].x == k[n].x && key[n].y == k[n].y;
        if (same)
            return true;
        valid = true;
        keyLength = probeLength;
        std::copy(k, k + 3, key);
        return false;
    }
};

// How far apart two directions in [0, pi) are, across the wrap.
float Deviation(float angle, float ref) {
    // Angles of 0.05 and 3.10 are nearly the same line: the plain difference is 3.05, but adding
    // pi gives about 0.09, the smallest of the three.
    return std::min({std::fabs(angle - ref), std::fabs(angle - ref + kPi), std::fabs(angle - ref - kPi)});
}

ProbePoint Add(ProbePoint p, ProbePoint d, float k) {
    return {p.x + d.x * k, p.y + d.y * k};
}

// A side's second fit point lies more than half the side from its far corner.
bool FarFromCorner(ProbePoint second, ProbePoint farCorner, ProbePoint nearCorner) {
    return std::hypot(farCorner.x - second.x, farCorner.y - second.y) >
           std::hypot(farCorner.x - nearCorner.x, farCorner.y - nearCorner.y) / 2;
}

float Fold(float angle) {
    while (angle < 0)
        angle += kPi;
    while (angle >= kPi)
        angle -= kPi;
    return angle;
}

} // namespace

int CDataMatrixFind::InternalBorderSearch() {
    const float M = moduleSize;
    const bool fixedSides = fixedFarSides && !learning;
    float sideA = learning ? measuredSides[0] : expectedSides[0];
    float sideB = learning ? measuredSides[1] : expectedSides[1];
    const float floorSide = squareOnly ? 25.0f : 20.0f;
    // l and m bound the shortest and longest side to look for. Expected sides of 200 with a
    // tolerance of 10 give 180 and 220, so D is 40; a learning search with sides of 200 and an
    // aspect limit of 80 gives 160 and 250.
    float l = std::max(std::min(sideA, sideB), floorSide), m = std::max(std::max(sideA, sideB), floorSide);
    const int t = sizeTolerance;
    if (learning) {
        if (aspectLimit) {
            l = aspectLimit * l / 100;
            m = 100 * m / aspectLimit;
        }
    } else {
        // Capping the tolerance at 100 here keeps the lower bound from going negative.
        l = l * (100 - std::min(t, 100)) / 100;
        m = (t + 100) * m / 100;
    }
    l = std::max(l, floorSide);
    const float D = m - l;

    int w = std::max(static_cast<int>(l / 4), static_cast<int>(4 * M));
    if (w >= 100)
        w = 100;
    int probeWidth = w, step = 2;
    // Small symbols get a relatively wider probe with a finer step: w = 15 gives a width of 30,
    // and w = 8 gives 32 because twice 8 is still under 20.
    if (w < 20) {
        probeWidth = 2 * w;
        step = 1;
        if (2 * w < 20)
            probeWidth = 4 * w;
        if (4 * w < 20)
            probeWidth = 20;
    }
    sideProbe.width = probeWidth;
    sideProbe.widthStep = step;
    sideProbe.polarity = darkOnLight ? 1 : 2;
    sideProbe.edgeGap = edgeGap;
    const int probeThreshold = minEdgeStrength / 2;
    const float v = std::max(l / 4, 6.0f);

    PairSets sets;
    sets.tolerance = maxSkew * 0.017453292f;
    auto probe = [&](EdgeSet& set, ProbePoint start, ProbePoint dir, int length, float* least,
                     float* greatest, bool order) {
        sideProbe.start = start;
        sideProbe.direction = dir;
        sideProbe.length = length;
        sideProbe.threshold = probeThreshold;
        set.count = CollectEdges(least, greatest, set.points, order, false);
        return set.count > 0;
    };
    // The next pair of line k from the cursors; lines 1..3 only within the tolerance.
    auto lineFit = [&](int k) {
        const float base = sets.tolerance;
        const float T = (k == 1 || k == 2) && base < 0.2f ? 2 * base : base;
        EdgeSet& A = sets.first[k];
        EdgeSet& B = sets.second[k];
        while (sets.i[k] < A.count) {
            while (sets.j[k] < B.count) {
                const ProbePoint pa = A.points[sets.i[k]], pb = B.points[sets.j[k]];
                // The cursor moves on before the pair is judged, so a rejected or used pair is not
                // offered again until the cursors are reset.
                ++sets.j[k];
                float deviation = 0;
                if (k > 0) {
                    const float angle = Fold(std::atan2(pa.y - pb.y, pa.x - pb.x));
                    const float ref = k == 3 ? sideReference : perpendicularReference;
                    deviation = Deviation(angle, ref);
                    // A refit side must also stand square to the far side it meets.
                    if (k >= 4)
                        deviation = std::max(deviation, Deviation(angle, Fold(sets.line3Angle - kPi / 2)));
                    if (deviation > T)
                        continue;
                }
                sets.a[k] = pa;
                sets.b[k] = pb;
                const ProbePoint pts[2] = {pa, pb};
                // Two points define the same line either way; the choice fixes the sign of the
                // normal, and with it the direction SetBorderDirection derives.
                if (k == 0 || k == 3)
                    lines[k].FitXOnY(pts, 2);
                else
                    lines[k].FitYOnX(pts, 2);
                if (k == 0 || k == 1 || k == 4)
                    SetBorderDirection(lines[k]);
                if (k == 3)
                    sets.line3Angle = Fold(std::atan2(pa.y - pb.y, pa.x - pb.x));
                if (k == 1 || k == 2)
                    sets.doubled[k] = deviation > base;
                return true;
            }
            sets.j[k] = 0;
            ++sets.i[k];
        }
        return false;
    };
    // Limits a probe to distances from minSide - 2 to maxSide + 2. With minSide 50, an offset of
    // 40 and a length of 100 become 48 and 92, so the far end stays at 140. The length can drop
    // below 2, and callers must then skip the probe.
    auto clampProbe = [&](int& offset, int& length) {
        const int lowest = minSide - 2;
        if (offset < lowest) {
            if (offset >= 0)
                length -= lowest - offset;
            offset = lowest;
        }
        if (offset + length > maxSide + 2)
            length = maxSide - offset + 2;
    };

    // The second set of refit line k (4 or 5) probed again near the far corner of line `from` (1 or
    // 2), with that line's second probe moved along it to end a probe width short of the corner;
    // the first set is the line's own. Over the long span the pair tolerance also passes inner
    // module edges, and such a tilted line still decodes with its far corner a fraction of a module
    // off; so the pairs that agree with line `from` come first: its own first point, then the new
    // edges nearest to it.
    auto refitProbe = [&](int k, int from, ProbePoint savedStart, int savedLength, ProbePoint dir,
                          ProbePoint corner) {
        const ProbePoint a = sets.a[from], b = sets.b[from];
        const float along = std::hypot(b.x - a.x, b.y - a.y);
        if (along == 0)
            return false;
        const float distance = std::hypot(corner.x - b.x, corner.y - b.y);
        const ProbePoint u{(b.x - a.x) / along, (b.y - a.y) / along};
        EdgeSet& first = sets.first[k];
        first = sets.first[from];
        for (int n = 0; n < first.count; ++n)
            if (first.points[n].x == a.x && first.points[n].y == a.y) {
                // Moves the line's own first point to the front and keeps the others in order: p0,
                // p1, p2 with p2 in use becomes p2, p0, p1. The exact comparison works because the
                // point was copied from this set.
                std::rotate(first.points, first.points + n, first.points + n + 1);
                break;
            }
        sets.i[k] = sets.j[k] = 0;
        EdgeSet& second = sets.second[k];
        if (!probe(second, Add(savedStart, u, distance - static_cast<float>(probeWidth)), dir, savedLength,
                   nullptr, nullptr, false))
            return false;
        const CDMLine& line = lines[from];
        // The line has a unit normal, so the absolute value is the distance in pixels. The stable
        // sort leaves edges at equal distance in probe order.
        std::stable_sort(second.points, second.points + second.count, [&](ProbePoint p, ProbePoint q) {
            return std::fabs(line.a * p.x + line.b * p.y + line.c) <
                   std::fabs(line.a * q.x + line.b * q.y + line.c);
        });
        return true;
    };

    ProbeMemo memo2, memo3;

    // Line 0: the first side as found, or (learning) probed from the measured centre.
    bool line0Once = !learning;
    if (learning) {
        const ProbePoint d0 = borderDirection;
        const ProbePoint d{-d0.y, d0.x};
        const ProbePoint across{d.y, -d.x};
        const float O = measuredSides[0] / 2, P = measuredSides[1] / 4;
        // The probes are 40 long and start 20 short of the expected side. With a measured depth of
        // 200 they cover 80 to 120 from the centre, at a quarter of the side length to either side
        // of the middle.
        const ProbePoint base = Add(m_current.centre, d, O - 20);
        if (!probe(sets.first[0], Add(base, across, P), d, 40, nullptr, nullptr, true) ||
            !probe(sets.second[0], Add(base, across, -P), d, 40, nullptr, nullptr, true))
            return 0;
    }
    const ProbePoint E = scanProbe.edgePoint;
    for (;;) {
        if (line0Once) {
            line0Once = false;
            sets.a[0] = E;
        } else if (learning) {
            if (!lineFit(0))
                return 0;
        } else {
            return 0;
        }
        const ProbePoint d = borderDirection;
        const ProbePoint in{d.y, -d.x};
        // Line 1: probes along d, inside line 0.
        float J = 0, K = 0;
        const ProbePoint start1 =
            learning ? Add(Add(sets.a[0], in, v), d, measuredSides[1] / 4 - 20) : Add(E, in, v);
        if (!probe(sets.first[1], start1, d, learning ? 40 : static_cast<int>(m), &J, &K, false))
            continue;
        ProbePoint start1b = Add(start1, in, 2 * v);
        int length1b = 40;
        if (!learning) {
            // The second probe covers only the range where the first found edges, plus 20 pixels
            // at each end. Edges from 100 to 130 give a start at 80 and a length of 70.
            start1b = Add(start1b, d, J - 20);
            length1b = static_cast<int>(K - J + 40);
        }
        if (!probe(sets.second[1], start1b, d, length1b, nullptr, nullptr, false))
            continue;
        SetSideOrientations(std::atan2(d.y, d.x));
        sets.i[1] = sets.j[1] = 0;
        while (lineFit(1)) {
            // Line 2: probes from line 1 back along -d, at the far end of line 0.
            const ProbePoint back{-d.x, -d.y};
            int offset = learning ? static_cast<int>(measuredSides[1]) - 20 : static_cast<int>(l - t + 2);
            int length = learning ? 40 : static_cast<int>(D) + 2 * t;
            clampProbe(offset, length);
            if (length < 2)
                continue;
            bool have2 = false;
            ProbePoint s2b;
            int length2b = 0;
            if (fixedSides) {
                const ProbePoint pts[2] = {Add(sets.a[1], back, expectedSides[1]),
                                           Add(sets.b[1], back, expectedSides[1])};
                have2 = lines[2].FitYOnX(pts, 2);
                sets.a[2] = pts[0];
            } else {
                const ProbePoint s2 = Add(sets.a[1], back, static_cast<float>(offset));
                // Line-1 pairs that share their first point probe line 2 alike: the sets are kept.
                if (!memo2.Matches(s2, sets.a[1], back, length)) {
                    float J2 = 0, K2 = 0;
                    memo2.ok = probe(sets.first[2], s2, back, length, &J2, &K2, false);
                    if (memo2.ok) {
                        memo2.start = Add(s2, in, 2 * v);
                        memo2.length = length;
                        if (!learning && length > 2 * t) {
                            memo2.start = Add(memo2.start, back, J2 - 20);
                            memo2.length = static_cast<int>(K2 - J2 + 40);
                        }
                        memo2.ok =
                            probe(sets.second[2], memo2.start, back, memo2.length, nullptr, nullptr, false);
                    }
                }
                if (!memo2.ok)
                    continue;
                s2b = memo2.start;
                length2b = memo2.length;
                sets.i[2] = sets.j[2] = 0;
            }
            for (;;) {
                if (!fixedSides) {
                    if (!lineFit(2))
                        break;
                } else if (!have2) {
                    break;
                }
                // Line 3: probes along the inward direction across the far side.
                ProbePoint corner0, corner3;
                if (!lines[0].Intersect(lines[2], corner0) || !lines[0].Intersect(lines[1], corner3))
                    break;
                bool have3 = false;
                if (fixedSides) {
                    const ProbePoint q1{(3 * corner0.x + corner3.x) / 4, (3 * corner0.y + corner3.y) / 4};
                    const ProbePoint q2{(corner0.x + 3 * corner3.x) / 4, (corner0.y + 3 * corner3.y) / 4};
                    const ProbePoint pts[2] = {Add(q1, in, expectedSides[0]), Add(q2, in, expectedSides[0])};
                    have3 = lines[3].FitXOnY(pts, 2);
                } else {
                    int offset3 = static_cast<int>(l - 18 + 0.5f);
                    int length3 =
                        learning ? static_cast<int>(D + 0.5f) + 40 : static_cast<int>(D + 40 + 0.5f);
                    clampProbe(offset3, length3);
                    if (length3 < 2)
                        continue;
                    const ProbePoint quarter{sets.a[1].x + (sets.a[2].x - sets.a[1].x) / 4,
                                             sets.a[1].y + (sets.a[2].y - sets.a[1].y) / 4};
                    const ProbePoint s3 = Add(quarter, in, offset3 - v);
                    const ProbePoint threeQuarter{sets.a[1].x + 3 * (sets.a[2].x - sets.a[1].x) / 4,
                                                  sets.a[1].y + 3 * (sets.a[2].y - sets.a[1].y) / 4};
                    // Line-2 pairs that share their first point probe line 3 alike.
                    if (!memo3.Matches(s3, threeQuarter, in, length3)) {
                        float J3 = 0, K3 = 0;
                        memo3.ok = probe(sets.first[3], s3, in, length3, &J3, &K3, false);
                        if (memo3.ok) {
                            ProbePoint s3b = Add(threeQuarter, in, offset3 - v);
                            int length3b = length3;
                            if (length3 > (learning ? 40 : 2 * t)) {
                                s3b = Add(s3b, in, J3 - 20);
                                length3b = static_cast<int>(K3 - J3 + 40);
                            }
                            memo3.ok = probe(sets.second[3], s3b, in, length3b, nullptr, nullptr, false);
                        }
                    }
                    if (!memo3.ok)
                        continue;
                    sets.i[3] = sets.j[3] = 0;
                }
                for (;;) {
                    if (!fixedSides) {
                        if (!lineFit(3))
                            break;
                    } else if (!have3) {
                        break;
                    }
                    // With fixed sides this lets the loop body run once; the next pass sees false
                    // and leaves.
                    have3 = false;
                    if (Expired(deadline))
                        return kTimeout;
                    CDMQuad base;
                    if (!lines[0].Intersect(lines[2], base.corners[0]) ||
                        !lines[2].Intersect(lines[3], base.corners[1]) ||
                        !lines[3].Intersect(lines[1], base.corners[2]) ||
                        !lines[0].Intersect(lines[1], base.corners[3]))
                        continue;
                    // A side fitted from two points near line 0 tilts its far corner by the points'
                    // error times its length over their spacing: a long side is probed once more
                    // near its far corner and fitted through the near set and that one.
                    const bool refit1 =
                        !fixedSides && FarFromCorner(sets.b[1], base.corners[2], base.corners[3]);
                    const bool refit2 =
                        !fixedSides && FarFromCorner(sets.b[2], base.corners[1], base.corners[0]);
                    const bool lastLine3 = !refit1 && sets.doubled[1];
                    if (!refit2 && sets.doubled[2]) {
                        if (lastLine3)
                            break;
                        continue;
                    }
                    bool have4 = true, have5 = true;
                    if (refit1)
                        have4 = refitProbe(4, 1, start1b, length1b, d, base.corners[2]);
                    if (refit2)
                        have5 = refitProbe(5, 2, s2b, length2b, back, base.corners[1]);
                    // Without a refit the body runs once on the base corner; with one it runs
                    // until lineFit(4) has no pairs left.
                    for (bool once4 = true; have4 && (refit1 || once4); once4 = false) {
                        CDMQuad quad4 = base;
                        if (refit1) {
                            if (!lineFit(4))
                                break;
                            if (!lines[4].Intersect(lines[3], quad4.corners[2]))
                                continue;
                        }
                        sets.i[5] = sets.j[5] = 0;
                        for (bool once5 = true; have5 && (refit2 || once5); once5 = false) {
                            CDMQuad& q = m_current.quad;
                            q = quad4;
                            if (refit2) {
                                if (!lineFit(5))
                                    break;
                                if (!lines[5].Intersect(lines[3], q.corners[1]))
                                    continue;
                            }
                            // Intersections may fall anywhere, so corners must lie at least 4
                            // pixels from the left and top edges and below width and height. A
                            // corner at x = 3.5 drops the candidate.
                            bool inside = true;
                            for (const ProbePoint& p : q.corners)
                                inside = inside && p.x >= 4 && p.x < static_cast<float>(width) && p.y >= 4 &&
                                         p.y < static_cast<float>(height);
                            if (!inside)
                                continue;
                            if (Expired(deadline))
                                return kTimeout;
                            if (outlineMode ? WarpAndDecodeOutline(false) : WarpAndDecode(false))
                                return 1;
                        }
                    }
                    if (lastLine3)
                        break;
                }
                if (fixedSides)
                    break;
            }
        }
    }
}
