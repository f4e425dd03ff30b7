// Geometry shared by the stacked readers: a symbol side traced by the corner detector, and the
// edges of a row line between the start and stop sides.
#include "codes/linear/corner_detect.h"
#include "codes/linear/line_cache.h"
#include "codes/linear/pdf417/pdf417.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/line_math.h"
#include "imaging/profile/antialias_line.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int kRowCrossings = 2000, kSideCrossings = 64;

// Points come from sampled crossings and may lie anywhere; the detector takes pixel coordinates.
bool InPixelRange(const CPDF417::Point& p) {
    constexpr double kLimit = 1 << 24;
    return std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) < kLimit && std::fabs(p.y) < kLimit;
}

// A candidate samples dozens of row lines and short lines across its sides: their profiles and
// crossings go to buffers the thread keeps, not to new ones each. A list's capacity is the most
// crossings a line may hold (one more fails the line), so each use keeps a list of its own size.
struct CLineScratch {
    CAntialiasLine line;
    CCrossPtList crossings;
};
CLineScratch& Scratch(int capacity) {
    thread_local CLineScratch row, side;
    return capacity == kRowCrossings ? row : side;
}

} // namespace

int CPDF417::TraceSide(const Point& from, const Point& a, const Point& b, Point& p0, Point& p1) const {
    if (!InPixelRange(from) || !InPixelRange(a) || !InPixelRange(b))
        return PDF_ERR_GEOMETRY;
    CCornerDetect detect;
    detect.Setup(m_scan->image.rows, m_scan->image.window, m_scan->view);
    CPackedPoint c0, c1;
    const int r = detect.FindCorner(
        CPackedPoint(static_cast<int>(std::lround(from.x)), static_cast<int>(std::lround(from.y))),
        CPackedPoint(static_cast<int>(a.x), static_cast<int>(a.y)),
        CPackedPoint(static_cast<int>(b.x), static_cast<int>(b.y)), c0, c1, m_scan->minContrast, 0, -10000);
    if (r != 0)
        return r;
    p0 = {double(c0.x), double(c0.y)};
    p1 = {double(c1.x), double(c1.y)};
    return 0;
}

int CPDF417::RowLineEnds(double u, double beforeModules, double afterModules, CPackedPoint& p,
                         CPackedPoint& q) const {
    const Point a{m_start[0].x + u * (m_start[1].x - m_start[0].x),
                  m_start[0].y + u * (m_start[1].y - m_start[0].y)};
    const Point c{m_stop[0].x + u * (m_stop[1].x - m_stop[0].x),
                  m_stop[0].y + u * (m_stop[1].y - m_stop[0].y)};
    const double len = std::hypot(c.x - a.x, c.y - a.y);
    if (len < 1)
        return -20;
    const double ux = (c.x - a.x) / len, uy = (c.y - a.y) / len;
    const double before = beforeModules * m_moduleWidth, after = afterModules * m_moduleWidth;
    const CIntRect& w = m_scan->image.window;
    const CIntRect& v = m_scan->view;
    const double x0 = std::max(w.x0, v.x0) + 1, y0 = std::max(w.y0, v.y0) + 1;
    const double x1 = std::min(w.x1, v.x1) - 1, y1 = std::min(w.y1, v.y1) - 1;
    // The line cut to the region, keeping its direction.
    double t0 = -before, t1 = len + after;
    const double dir[2] = {ux, uy}, o[2] = {a.x, a.y}, low[2] = {x0, y0}, high[2] = {x1, y1};
    for (int k = 0; k < 2; ++k) {
        if (std::fabs(dir[k]) < 1e-9) {
            if (o[k] < low[k] || o[k] > high[k])
                return -21;
            continue;
        }
        double ta = (low[k] - o[k]) / dir[k], tb = (high[k] - o[k]) / dir[k];
        if (ta > tb)
            std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    if (t1 - t0 < 10)
        return -21;
    p = CPackedPoint(static_cast<int>(std::lround(a.x + t0 * ux)),
                     static_cast<int>(std::lround(a.y + t0 * uy)));
    q = CPackedPoint(static_cast<int>(std::lround(a.x + t1 * ux)),
                     static_cast<int>(std::lround(a.y + t1 * uy)));
    return 0;
}

int CPDF417::SampleRowLine(double u, double beforeModules, double afterModules, std::vector<int32_t>& edges,
                           CAntialiasLine* keep) const {
    edges.clear();
    CPackedPoint p, q;
    if (const int r = RowLineEnds(u, beforeModules, afterModules, p, q); r != 0)
        return r;
    CLineScratch& scratch = Scratch(kRowCrossings);
    CAntialiasLine& line = keep ? *keep : scratch.line;
    // The tool's scan lines cross a symbol's bar again and again, and a candidate on each traces
    // the same sides: within one run a row line already sampled comes back from the run's cache,
    // its crossings too when found at the same level.
    CSampledLineCache* cache = RunLineCache().IsActive() ? &RunLineCache() : nullptr;
    const uint8_t* origin = m_scan->image.GreyBase();
    CSampledLineCache::Line kept;
    const bool known = cache && cache->Find(origin, p, q, kept);
    // A line kept is read where the cache holds it, unless the caller keeps the line.
    const bool inPlace = known && !keep && kept.profile && kept.size > 0;
    if (!inPlace && (known ? !line.AssignLine(kept.profile, kept.size, p, q)
                           : !line.SampleLine(CLine(p, q), m_scan->image)))
        return -64;
    const int count = inPlace ? kept.size : line.GetSize();
    if (count < 10)
        return -20;
    const unsigned char* d = inPlace ? kept.profile : line.GetData();
    const int lo = *std::min_element(d, d + count), hi = *std::max_element(d, d + count);
    if (hi - lo < m_scan->minContrast)
        return -22;
    const int level = (lo + hi) / 2;
    if (known && kept.level == level && !kept.byEdges && kept.fractionBits == 4 &&
        kept.count <= kRowCrossings) {
        edges.assign(kept.crossings, kept.crossings + kept.count);
        return 0;
    }
    CCrossPtList& list = scratch.crossings;
    if (list.Reserve(kRowCrossings) != 0)
        return -64;
    if (list.FindByLevel(d, count, level, 4) != 0)
        return -64;
    if (cache && !known)
        cache->Add(origin, p, q, {d, count, list.GetData(), list.m_count, level, false, 4});
    edges.assign(list.GetData(), list.GetData() + list.m_count);
    return 0;
}

void CPDF417::FitSide(Point (&side)[2], double nx, double ny) const {
    const double sx = side[1].x - side[0].x, sy = side[1].y - side[0].y;
    const double len = std::hypot(sx, sy);
    if (len < 4 || !(m_moduleWidth > 0))
        return;
    // Two modules each way: the trace is off by a pixel or two, and the nearest bar start outside
    // the side (a codeword's last bar before a centre RAP) lies at least two modules away.
    const double half = 2 * m_moduleWidth + 1;
    constexpr int kLines = 9;
    Point points[kLines];
    int found = 0;
    CLineScratch& scratch = Scratch(kSideCrossings);
    for (int i = 0; i < kLines; ++i) {
        const double t = (i + 1.0) / (kLines + 1);
        const Point c{side[0].x + t * sx, side[0].y + t * sy};
        const CPackedPoint p(static_cast<int>(std::lround(c.x - half * nx)),
                             static_cast<int>(std::lround(c.y - half * ny)));
        const CPackedPoint q(static_cast<int>(std::lround(c.x + half * nx)),
                             static_cast<int>(std::lround(c.y + half * ny)));
        const CIntRect& w = m_scan->image.window;
        if (std::min(p.x, q.x) <= w.x0 || std::max(p.x, q.x) >= w.x1 || std::min(p.y, q.y) <= w.y0 ||
            std::max(p.y, q.y) >= w.y1)
            continue;
        CAntialiasLine& line = scratch.line;
        if (!line.SampleLine(CLine(p, q), m_scan->image))
            continue;
        const unsigned char* d = line.GetData();
        const int count = line.GetSize();
        if (count < 3)
            continue;
        const int lo = *std::min_element(d, d + count), hi = *std::max_element(d, d + count);
        if (hi - lo < m_scan->minContrast)
            continue;
        CCrossPtList& list = scratch.crossings;
        if (list.Reserve(kSideCrossings) != 0 || list.FindByLevel(d, count, (lo + hi) / 2, 4) != 0)
            continue;
        // The bar's start: light to dark going into the symbol, nearest the traced side.
        double bestDistance = 1e9;
        Point best;
        for (int k = 0; k < list.m_count; ++k) {
            Point e;
            if (list.GetData()[k] >= 0 || !EdgePoint(line, list.GetData()[k], e))
                continue;
            const double distance = std::hypot(e.x - c.x, e.y - c.y);
            if (distance < bestDistance)
                bestDistance = distance, best = e;
        }
        if (bestDistance <= half)
            points[found++] = best;
    }
    if (found < 4)
        return;
    double mx = 0, my = 0;
    for (int i = 0; i < found; ++i)
        mx += points[i].x, my += points[i].y;
    mx /= static_cast<double>(found);
    my /= static_cast<double>(found);
    double xx = 0, xy = 0, yy = 0;
    for (int i = 0; i < found; ++i) {
        const Point& p = points[i];
        xx += (p.x - mx) * (p.x - mx);
        xy += (p.x - mx) * (p.y - my);
        yy += (p.y - my) * (p.y - my);
    }
    // The principal axis of the points, turned the side's way.
    const double angle = 0.5 * std::atan2(2 * xy, xx - yy);
    double dx = std::cos(angle), dy = std::sin(angle);
    if (dx * sx + dy * sy < 0)
        dx = -dx, dy = -dy;
    // A fit far from the trace found something else.
    if ((dx * sx + dy * sy) / len < std::cos(15 * M_PI / 180))
        return;
    for (Point& end : side) {
        const double t = (end.x - mx) * dx + (end.y - my) * dy;
        end = {mx + t * dx, my + t * dy};
    }
}

int CPDF417::StopSideFromPoint(const Point& p) {
    const double sx = m_start[1].x - m_start[0].x, sy = m_start[1].y - m_start[0].y;
    const double len = std::hypot(sx, sy);
    if (len <= 0)
        return -28;
    const double nx = -sy / len, ny = sx / len;
    const double d = (p.x - m_start[0].x) * nx + (p.y - m_start[0].y) * ny;
    const Point c{m_start[0].x + d * nx, m_start[0].y + d * ny},
        e{m_start[1].x + d * nx, m_start[1].y + d * ny};
    m_refined = 0;
    if (CheckSides(m_start[0], m_start[1], c, e) != 0)
        return -21;
    m_stop[0] = c;
    m_stop[1] = e;
    return 0;
}

int CPDF417::ExtendCorners(const Point& a, Point& P, Point& Q, double m) const {
    const double dx = P.x - a.x, dy = P.y - a.y, len = std::hypot(dx, dy);
    if (len <= 0)
        return -21;
    const double vx = m * m_moduleWidth * dx / len, vy = m * m_moduleWidth * dy / len;
    const CIntRect& w = m_scan->image.window;
    for (const Point* pt : {&P, &Q}) {
        const double x = pt->x + vx, y = pt->y + vy;
        if (x > w.x1 - 2 || x < w.x0 + 1 || y > w.y1 - 2 || y < w.y0 + 1)
            return -21;
    }
    P = {P.x + vx, P.y + vy};
    Q = {Q.x + vx, Q.y + vy};
    return 0;
}

bool CPDF417::EdgePoint(const CAntialiasLine& line, int32_t edge, Point& p) {
    const double position = double(std::llabs(static_cast<int64_t>(edge)) + 8) / 16.0;
    return line.GetSubPixelPoint(static_cast<float>(position), p.x, p.y);
}

int CPDF417::CheckSides(const Point& a, const Point& b, const Point& c, const Point& d) const {
    const CIntRect& v = m_scan->view;
    for (const Point* p : {&a, &b, &c, &d}) {
        const double x = std::round(p->x), y = std::round(p->y);
        if (x < v.x0 || x > v.x1 || y < v.y0 || y > v.y1)
            return -21;
    }
    const double bx = b.x - a.x, by = b.y - a.y, dx = d.x - c.x, dy = d.y - c.y;
    // Along the start side's main axis both sides must run the same way.
    if (std::fabs(bx) >= std::fabs(by) ? bx * dx < 0 : by * dy < 0)
        return -34;
    auto angle = [](double x, double y) {
        return x == 0 ? 90.0 : std::fabs(std::atan(y / x)) * 180.0 / M_PI;
    };
    if (std::fabs(angle(bx, by) - angle(dx, dy)) > 30)
        return -33;
    const double lb = std::hypot(bx, by), lc = std::hypot(dx, dy);
    if (lb < 6 || lc > 1.2 * lb)
        return -31;
    if (lc < 6 || lc < 0.8 * lb)
        return -32;
    return 0;
}

int CPDF417::FindEdgeAtDistance(const int32_t* e, int n, int fractionBits, int start, double modules,
                                bool forward) const {
    auto at = [&](int i) { return std::llabs(static_cast<int64_t>(e[i])); };
    int i = start;
    if (i < 0) {
        i = 0;
        while (i < n && e[i] >= 0)
            ++i;
    }
    if (i >= n || n <= 0)
        return -1;
    const int64_t step = std::llround(modules * m_moduleWidth * double(1 << fractionBits));
    const int64_t target = (start < 0 ? 0 : at(start)) + (forward ? step : -step);
    if (forward) {
        while (i + 2 < n && at(i) < target)
            i += 2;
        if (at(i) < target || i - 2 < std::max(start, 0))
            return i;
        return std::llabs(at(i - 2) - target) < std::llabs(at(i) - target) ? i - 2 : i;
    }
    while (i - 2 >= 0 && at(i) > target)
        i -= 2;
    if (at(i) > target || i + 2 > start)
        return i;
    return std::llabs(at(i + 2) - target) < std::llabs(at(i) - target) ? i + 2 : i;
}

void CPDF417::OrderCorners() {
    for (int i : {1, 3})
        if (m_corners[i].x <= 0 || m_corners[i].y <= 0)
            m_corners[i] = m_stop[i / 2];
    auto packed = [&](int i) {
        return CPackedPoint(static_cast<int>(std::lround(m_corners[i].x)),
                            static_cast<int>(std::lround(m_corners[i].y)));
    };
    CPackedPoint cross;
    // The outline runs 0, 1, 3, 2: the top and bottom pairs cross when the far corners are swapped,
    // the two sides when a start corner and its far corner are.
    if (IntersectSegmentLines({packed(0), packed(1)}, {packed(2), packed(3)}, cross) == 0)
        std::swap(m_corners[1], m_corners[3]);
    if (IntersectSegmentLines({packed(1), packed(3)}, {packed(0), packed(2)}, cross) == 0)
        std::swap(m_corners[2], m_corners[3]);
}

void CPDF417::OrderOuterCorners() {
    // Each traced end goes to the slot of the first set's corner nearest to it: the two sets
    // outline the same symbol, so the pairing never crosses.
    auto place = [&](const Point(&side)[2], int slotA, int slotB) {
        auto d2 = [](const Point& p, const Point& q) {
            return (p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y);
        };
        const bool keep = d2(side[0], m_corners[slotA]) + d2(side[1], m_corners[slotB]) <=
                          d2(side[1], m_corners[slotA]) + d2(side[0], m_corners[slotB]);
        m_outerCorners[slotA] = keep ? side[0] : side[1];
        m_outerCorners[slotB] = keep ? side[1] : side[0];
    };
    std::copy(m_corners, m_corners + 4, m_outerCorners);
    if (m_outerStartFound)
        place(m_outerStart, 0, 2);
    if (m_outerStopFound)
        place(m_outerStop, 1, 3);
}

void CPDF417::FindSideEnds(Point (&side)[2], double nx, double ny) const {
    const double sx = side[1].x - side[0].x, sy = side[1].y - side[0].y;
    const double len = std::hypot(sx, sy);
    if (len < 6 || !(m_moduleWidth > 0) || !m_scan->image.rows)
        return;
    const double ux = sx / len, uy = sy / len;
    const CIntRect& w = m_scan->image.window;
    const CIntRect& v = m_scan->view;
    const double x0 = std::max(w.x0, v.x0), y0 = std::max(w.y0, v.y0);
    const double x1 = std::min(w.x1, v.x1) - 1, y1 = std::min(w.y1, v.y1) - 1;
    // Across the bar's inner half (the darkest of three points a quarter module apart, so that a
    // side a little off its bar's direction still finds it dark), a quarter pixel a step, from
    // four modules before the side to four past it.
    const double reach = 4 * m_moduleWidth + 3, step = 0.25;
    const int count = static_cast<int>((len + 2 * reach) / step) + 1;
    std::vector<double> grey(size_t(count), -1);
    for (int i = 0; i < count; ++i) {
        const double t = -reach + i * step;
        for (const double inset : {0.25, 0.5, 0.75}) {
            const double x = side[0].x + t * ux + inset * m_moduleWidth * nx;
            const double y = side[0].y + t * uy + inset * m_moduleWidth * ny;
            if (x < x0 || y < y0 || x > x1 || y > y1) {
                grey[size_t(i)] = -1; // outside the region: no sample
                break;
            }
            const int ix = static_cast<int>(x), iy = static_cast<int>(y);
            const double fx = x - ix, fy = y - iy;
            const uint8_t* r0 = m_scan->image.rows[iy];
            const uint8_t* r1 = m_scan->image.rows[iy + 1];
            const double g =
                (1 - fy) * ((1 - fx) * r0[ix] + fx * r0[ix + 1]) + fy * ((1 - fx) * r1[ix] + fx * r1[ix + 1]);
            grey[size_t(i)] = grey[size_t(i)] < 0 ? g : std::min(grey[size_t(i)], g);
        }
    }
    // The bar's grey: the median over the side's middle; the light around it: the brightest
    // sample beyond either end.
    const int first = static_cast<int>((reach + 0.2 * len) / step),
              last = static_cast<int>((reach + 0.8 * len) / step);
    std::vector<double> middle;
    for (int i = first; i <= last && i < count; ++i)
        if (grey[size_t(i)] >= 0)
            middle.push_back(grey[size_t(i)]);
    if (middle.size() < 4)
        return;
    std::nth_element(middle.begin(), middle.begin() + std::ptrdiff_t(middle.size() / 2), middle.end());
    const double dark = middle[middle.size() / 2];
    double light = -1;
    for (int i = 0; i < count; ++i)
        if (i < first || i > last)
            light = std::max(light, grey[size_t(i)]);
    if (light - dark < m_scan->minContrast)
        return;
    const double level = (light + dark) / 2;
    const int centre = (first + last) / 2;
    // Out from the middle to the first sample above the level, the crossing interpolated.
    auto end = [&](int direction, double& t) {
        for (int i = centre; i + direction >= 0 && i + direction < count; i += direction) {
            const double a = grey[size_t(i)], b = grey[size_t(i + direction)];
            if (a < 0 || b < 0)
                return false;
            if (b > level) {
                const double f = b > a ? (level - a) / (b - a) : 0;
                t = -reach + (i + direction * f) * step;
                return true;
            }
        }
        return false;
    };
    double t0 = 0, t1 = 0;
    const bool e0 = end(-1, t0), e1 = end(1, t1);
    if (!e0 || !e1 || t1 - t0 < len / 2 || t1 - t0 > 2 * len)
        return;
    side[0] = {side[0].x + t0 * ux, side[0].y + t0 * uy};
    side[1] = {side[0].x + (t1 - t0) * ux, side[0].y + (t1 - t0) * uy};
}
