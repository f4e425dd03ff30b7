#include "codes/linear/two_d_scanner.h"

#include "imaging/geometry/line_math.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
constexpr double kRadiansPerDegree = 3.14159265358979 / 180.0;
// Below this a tangent or sine is taken as 0: the line is axis-parallel and has no bounded
// offset or step otherwise.
constexpr double kTiny = 0.0001;

int FoldAngle(int angle, bool& folded) {
    // Whole turns change nothing; the half turn that remains reverses the lines.
    int64_t a = angle % 360;
    folded = false;
    if (a > 90) {
        a -= 180;
        folded = true;
    } else if (a < -90) {
        a += 180;
        folded = true;
    }
    if (a > 90) {
        a -= 180;
        folded = !folded;
    }
    return static_cast<int>(a);
}

// Offsets far outside any image end a sweep; kept in range so stepping cannot overflow.
int ClampOffset(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, -100000, 100000));
}

// Among whole-degree angles only whole half turns have a tangent below kTiny (one degree gives
// 0.017), so no tangent is taken for every line.
bool Horizontal(int angle) {
    return angle % 180 == 0;
}
} // namespace

void CTwoDScanner::Init(int angle, int spacing, int angleStep, CPackedPoint a, CPackedPoint b, int halfRange,
                        int minLength) {
    m_pass = 0;
    m_angle = FoldAngle(angle, m_folded);
    // A spacing wider than any 16-bit box, or a step beyond a half turn, adds no line.
    m_spacing = std::clamp(spacing, 1, 65536);
    m_angleStep = std::clamp(angleStep, 1, 180);
    m_halfRange = std::clamp(halfRange, 0, 90);
    m_a = a;
    m_b = b;
    m_band = false;
    m_minLength = minLength;
    Restart();
}

void CTwoDScanner::Restart() {
    m_sweeps[0] = Sweep{m_angle, true, 0, 0, 0};
    m_sweeps[1] = Sweep{m_angle + m_angleStep, true, 0, 0, 0};
    m_current = 0;
}

void CTwoDScanner::SetBand(double a, double b, double c, double d, double e, double f) {
    // The crossings are solved in doubles: a line at a small angle meets the box's top and
    // bottom far outside it, beyond what a packed point holds.
    const bool across = !Horizontal(m_angle);
    const auto meet = [&](double p, double q, double r, double at, int& out) {
        const double k = across ? p : q; // coefficient of the free coordinate
        if (std::fabs(k) < 1e-9)
            return false;
        const double v = (r - (across ? q : p) * at) / k;
        out = ClampOffset(static_cast<int64_t>(std::clamp(std::floor(v + 0.5), -1e9, 1e9)));
        return true;
    };
    int p[4] = {0, 0, 0, 0};
    const double first = across ? m_a.y : m_a.x, second = across ? m_b.y : m_b.x;
    if (!meet(a, b, c, first, p[0]) || !meet(d, e, f, first, p[1]) || !meet(a, b, c, second, p[2]) ||
        !meet(d, e, f, second, p[3]))
        return; // lines parallel to the box's sides: no band
    m_bandMin[0] = std::min(p[0], p[1]);
    m_bandMax[0] = std::max(p[0], p[1]);
    m_bandMin[1] = std::min(p[2], p[3]);
    m_bandMax[1] = std::max(p[2], p[3]);
    m_band = true;
}

void CTwoDScanner::FirstOffsets(Sweep& s) {
    const double r = s.angle * kRadiansPerDegree;
    const double t = std::tan(r), sn = std::sin(r);
    if (std::abs(s.angle) == 90 || std::fabs(1.0 / t) < kTiny) {
        s.top = s.bottom = m_a.x;
        s.step = m_spacing;
    } else {
        const double b = (m_b.y - m_a.y) / t;
        if (s.angle < 0) {
            s.top = ClampOffset(m_a.x + static_cast<int64_t>(std::clamp(b - 0.5, -1e6, 1e6)));
            s.bottom = m_a.x;
        } else {
            s.top = m_a.x;
            s.bottom = ClampOffset(m_a.x - static_cast<int64_t>(std::clamp(b + 0.5, -1e6, 1e6)));
        }
        s.step = static_cast<int>(std::clamp(m_spacing / std::max(std::fabs(sn), kTiny), 1.0, 100000.0));
    }
    s.top = ClampOffset(s.top + int64_t(m_pass) * s.step / m_spacing);
    s.bottom = ClampOffset(s.bottom + int64_t(m_pass) * s.step / m_spacing);
    if (m_band)
        while (s.top < m_bandMin[0] || s.bottom < m_bandMin[1]) {
            s.top = ClampOffset(int64_t(s.top) + s.step);
            s.bottom = ClampOffset(int64_t(s.bottom) + s.step);
            if (s.top >= 100000 || s.bottom >= 100000)
                break;
        }
}

int CTwoDScanner::SweepLine(Sweep& s, _POINTPAIR& line) {
    if (s.angle == 0 || std::abs(s.angle) == 180 || Horizontal(s.angle)) {
        if (s.first) {
            s.first = false;
            m_horizontal = {m_a, CPackedPoint(m_b.x, m_a.y)};
            if (m_band)
                while (m_horizontal.first.y < m_bandMin[0] || m_horizontal.second.y < m_bandMin[1]) {
                    if (m_horizontal.first.y + m_spacing > m_b.y)
                        return -10;
                    m_horizontal.first.y = static_cast<int16_t>(m_horizontal.first.y + m_spacing);
                    m_horizontal.second.y = static_cast<int16_t>(m_horizontal.second.y + m_spacing);
                }
            if (m_horizontal.first.y + m_pass > m_b.y)
                return -10;
            m_horizontal.first.y = static_cast<int16_t>(m_horizontal.first.y + m_pass);
            m_horizontal.second.y = static_cast<int16_t>(m_horizontal.second.y + m_pass);
        } else {
            if (m_horizontal.first.y + m_spacing > m_b.y)
                return -10;
            m_horizontal.first.y = static_cast<int16_t>(m_horizontal.first.y + m_spacing);
            m_horizontal.second.y = static_cast<int16_t>(m_horizontal.second.y + m_spacing);
        }
        if (m_horizontal.first.y > m_b.y)
            return -10;
        if (m_band && (m_horizontal.first.y > m_bandMax[0] || m_horizontal.second.y > m_bandMax[1]))
            return -10;
        line = m_horizontal;
    } else {
        if (s.first) {
            s.first = false;
            FirstOffsets(s);
        } else {
            s.top = ClampOffset(int64_t(s.top) + s.step);
            s.bottom = ClampOffset(int64_t(s.bottom) + s.step);
        }
        if (s.top > 40000 || s.bottom > 40000 || s.top < -40000 || s.bottom < -40000)
            return -10; // beyond what a packed point holds: no line of this sweep is left
        if (s.angle <= 0)
            line = {CPackedPoint(s.top, m_a.y), CPackedPoint(s.bottom, m_b.y)};
        else
            line = {CPackedPoint(s.bottom, m_b.y), CPackedPoint(s.top, m_a.y)};
        const _POINTPAIR left{m_a, CPackedPoint(m_a.x, m_b.y)};
        const _POINTPAIR right{CPackedPoint(m_b.x, m_a.y), m_b};
        const int x0 = s.angle <= 0 ? s.top : s.bottom, x1 = s.angle <= 0 ? s.bottom : s.top;
        // Ends beyond the box's sides are moved onto them.
        if (x0 < m_a.x || x0 > m_b.x) {
            CPackedPoint p;
            if (IntersectUprightSegmentLine(x0 < m_a.x ? left : right, line, p) != 0 || p.y < m_a.y ||
                p.y > m_b.y)
                return -10;
            line.first = p;
        }
        if (x1 < m_a.x || x1 > m_b.x) {
            CPackedPoint p;
            if (IntersectUprightSegmentLine(x1 > m_b.x ? right : left, line, p) != 0 || p.y < m_a.y ||
                p.y > m_b.y)
                return -10;
            line.second = p;
        }
        if (m_band && (s.top > m_bandMax[0] || s.bottom > m_bandMax[1]))
            return -10;
    }
    if (m_minLength > 0 && GetPackedPointDistance(line.first, line.second) < m_minLength)
        return -11;
    return 0;
}

bool CTwoDScanner::WithinLimit(int which) const {
    return which == 0 ? m_sweeps[0].angle >= m_angle - m_halfRange
                      : m_sweeps[1].angle <= m_angle + m_halfRange;
}

int CTwoDScanner::NextLine(_POINTPAIR& line) {
    for (int guard = 0; guard < 1000000; ++guard) {
        if (!WithinLimit(0) && !WithinLimit(1)) {
            if (m_pass >= m_spacing)
                return -65;
            ++m_pass;
            Restart();
            continue;
        }
        if (!WithinLimit(m_current))
            m_current ^= 1;
        Sweep& s = m_sweeps[m_current];
        const int r = SweepLine(s, line);
        if (r == -11)
            continue;
        if (r == -10) {
            s.angle += m_current == 0 ? -m_angleStep : m_angleStep;
            s.first = true;
            m_current ^= 1;
            continue;
        }
        if (m_folded)
            std::swap(line.first, line.second);
        return 0;
    }
    return -65;
}
