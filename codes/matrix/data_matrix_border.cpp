// The symbol border search: the first side through a scan edge, the learning walk along it, the
// line fits and the corner checks. The internal search for the four side lines is not built yet.
#include "codes/matrix/data_matrix_find.h"

#include "foundation/alarm/alarm.h"
#include "foundation/thread/timing_utils.h"
#include "imaging/geometry/line_math.h"

#include <cmath>

namespace {

constexpr float kPi = 3.1415927f;

bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

} // namespace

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
    if (norm == 0)
        return false;
    a = static_cast<float>(A / norm);
    b = static_cast<float>(B / norm);
    c = static_cast<float>(C / norm);
    return true;
}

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

bool CDMLine::Intersect(const CDMLine& o, ProbePoint& out) const {
    const double det = static_cast<double>(a) * o.b - static_cast<double>(o.a) * b;
    if (det == 0)
        return false;
    out.x = static_cast<float>((static_cast<double>(b) * o.c - static_cast<double>(o.b) * c) / det);
    out.y = static_cast<float>((static_cast<double>(o.a) * c - static_cast<double>(a) * o.c) / det);
    return true;
}

int32_t CDMQuad::GetSkewDegrees() const {
    double worst = 0;
    for (int i = 0; i < 4; ++i) {
        const ProbePoint& p = corners[i];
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

bool CDataMatrixFind::CheckCorners() const {
    const ProbePoint* p = m_current.quad.corners;
    auto length = [](const ProbePoint& a, const ProbePoint& b) { return std::hypot(a.x - b.x, a.y - b.y); };
    const float sides[4] = {length(p[0], p[1]), length(p[0], p[3]), length(p[1], p[2]), length(p[2], p[3])};
    for (float s : sides)
        if (s < static_cast<float>(minSide) || s > static_cast<float>(maxSide))
            return false;
    return m_current.quad.GetSkewDegrees() <= maxSkew;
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

void CDataMatrixFind::SetBorderDirection(const CDMLine& line) {
    const float s = static_cast<float>(scanSign);
    borderDirection = {-line.b * s, line.a * s};
}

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

int CDataMatrixFind::FirstSide(int attempt, bool backward) {
    const float M = moduleSize;
    ProbePoint d0 = scanProbe.direction;
    if (backward)
        d0 = {-d0.x, -d0.y};
    const int half = static_cast<int>(std::floor(M * 0.5f + 0.5f));
    const int L6 = static_cast<int>(6 * M), L2 = static_cast<int>(2 * M), H = L6 / 2;
    const int s = attempt == 0 ? 1 : -1;
    const float offX = -H * d0.x + s * std::trunc(0.75f * H * d0.y);
    const float offY = -H * d0.y + s * std::trunc(0.75f * H * d0.x);
    const ProbePoint E = scanProbe.edgePoint;
    borderPoints[0] = E;
    borderPointCount = 1;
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
            const ProbePoint step{s * half * d.x + (L2 / 2) * -d.y, s * half * d.y + (L2 / 2) * d.x};
            ProbePoint at = E;
            int travelled = half, traced = 0;
            long long sum = 0;
            bool complete = half > 0;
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
                at = sideProbe.edgePoint;
                sum += sideProbe.threshold;
                ++traced;
                travelled += half;
            }
            if (!complete)
                continue;
            sideProbe.threshold = traced > 0 ? static_cast<int32_t>(sum / (2 * traced)) : sideProbe.threshold;
            if (!lines[0].Fit(borderPoints, borderPointCount))
                continue;
            SetBorderDirection(lines[0]);
            return 1;
        }
    }
    return 0;
}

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
    const ProbePoint steps[4] = {mix(5, 5), mix(3, 5), mix(-5, 5), mix(-3, 5)};
    const ProbePoint E = scanProbe.edgePoint;
    borderPoints[borderPointCount++] = E;
    ProbePoint ends[2];
    for (int pass = 0; pass < 2; ++pass) {
        sideProbe.start = E;
        sideProbe.width = scanProbe.width;
        if (!WalkBorder(steps[2 * pass]))
            return false;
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
    const float ratio = aspectLimit > 0 ? aspectLimit : 100;
    float lo = R * ratio / 100, hi = R * 100 / ratio;
    if (!squareOnly && aspectRatio > 0) {
        lo = std::fmin(lo, R * aspectRatio / 100.0f);
        hi = std::fmax(hi, R * 100.0f / aspectRatio);
    }
    const float columnSide = lo > 0 && hi > 0 ? R : lo > 0 ? lo : hi;
    measuredSides[0] = columnSide;
    measuredSides[1] = R;
    for (float side : measuredSides)
        if (side < static_cast<float>(minSide) || side > static_cast<float>(maxSide))
            return false;
    const ProbePoint dd = borderDirection;
    m_current.centre = {(P0.x + P1.x) / 2 + columnSide / 2 * dd.y, (P0.y + P1.y) / 2 - columnSide / 2 * dd.x};
    m_current.sideLengths[0] = columnSide;
    m_current.sideLengths[1] = R;
    return true;
}
