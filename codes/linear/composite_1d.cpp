#include "codes/linear/composite_1d.h"

#include "codes/linear/bc_sensor.h"
#include "codes/linear/corner_detect.h"
#include "codes/linear/pdf417/pdf417.h"
#include "imaging/geometry/line_math.h"

#include <algorithm>
#include <cmath>

int CComposite1D::Reset() {
    m_region = {{-1, -1}, {-1, -1}};
    m_linked = 0;
    m_cornersFound = 0;
    m_regionSide[0] = m_regionSide[1] = 0;
    m_regionModule = 0;
    m_linearType = -1;
    m_placedFurther = false;
    return CStackedReader::Reset();
}

int CComposite1D::CheckType() {
    if (m_typeCode == -1) {
        m_traced = false;
        return -12;
    }
    return 0;
}

int CComposite1D::StoreCorners(CPackedPoint c1, CPackedPoint c2, CPackedPoint c3, CPackedPoint c4,
                               bool traced) {
    // One-end types and an Expanded symbol whose first finder is unseen give no side to place on.
    if (m_typeCode == 2 || m_typeCode == 4 || m_typeCode == 9 || m_typeCode == 10 || m_typeCode == -1) {
        m_cornersFound = 0;
        return -12;
    }
    m_corners[0] = c1;
    m_corners[1] = c2;
    m_corners[2] = c3;
    m_corners[3] = c4;
    m_cornersFound = traced ? 1 : 0;
    return 0;
}

int CComposite1D::ComputeRegion(CPackedPoint a, CPackedPoint b, int c, int d, double x) {
    if (a.x == -1)
        return -10;
    const double dx = double(a.x) - b.x, dy = double(a.y) - b.y;
    const double length = std::hypot(dx, dy);
    if (length < 1)
        return -10;
    m_regionSide[0] = dx / length;
    m_regionSide[1] = dy / length;
    // Across the bars, toward the symbol's far end.
    const double nx = -m_regionSide[1], ny = m_regionSide[0];
    // A slanted line crosses the component's rows on the diagonal of each pixel step: lengthened
    // so that it still spans the component (1.414 at 45 degrees).
    const double lo = std::min(std::fabs(nx), std::fabs(ny)), hi = std::max(std::fabs(nx), std::fabs(ny));
    const double u = 0.4142135620 * lo / hi;
    const double sx = nx * (1 + u), sy = ny * (1 + u);
    m_region.first =
        CPackedPoint(a.x + TruncToInt32(-sx * c * x - 0.5), a.y + TruncToInt32(-sy * c * x - 0.5));
    m_region.second =
        CPackedPoint(a.x + TruncToInt32(sx * d * x + 0.5), a.y + TruncToInt32(sy * d * x + 0.5));
    // Past the separator between the symbol and its component.
    m_moduleWidth = static_cast<float>(x);
    m_regionModule = m_moduleWidth;
    OffsetLine(m_region, 4, m_regionSide[0], m_regionSide[1]);
    ClipSegmentToRect(m_region, m_window);
    return 0;
}

int CComposite1D::FillComposite(CBCOutput& out, int linearType) const {
    out.compositeSeen = m_linked;
    out.compositeKind = linearType;
    out.compositeLine = m_region;
    out.compositeSide[0] = m_regionSide[0];
    out.compositeSide[1] = m_regionSide[1];
    out.compositeModule = m_regionModule;
    out.compositeReserved = {{-1, -1}, {-1, -1}};
    return 0;
}

int CComposite1D::PlaceComponent(const CCrossPtList& list, int first, int toward, double modules,
                                 int linearType, int before, int after, const ISmoothLine* sampled, bool fill,
                                 double shortest) {
    if (fill)
        return PlaceAt(list, first, toward, modules, linearType, before, after, sampled, true, shortest);
    // Kept for later while a reader still moves its lines: the trace must leave the module width,
    // side direction, corners and indices those lines are placed by as they were.
    const float moduleWidth = m_moduleWidth;
    const double side[2] = {m_sideDirection[0], m_sideDirection[1]};
    const int type = m_typeCode, firstIndex = m_firstIndex, lastIndex = m_lastIndex,
              contrast = m_traceContrast;
    CPackedPoint corners[4];
    std::copy(m_corners, m_corners + 4, corners);
    const bool traced = m_traced;
    const int r = PlaceAt(list, first, toward, modules, linearType, before, after, sampled, false, shortest);
    m_moduleWidth = moduleWidth;
    m_sideDirection[0] = side[0];
    m_sideDirection[1] = side[1];
    m_typeCode = type;
    m_firstIndex = firstIndex;
    m_lastIndex = lastIndex;
    m_traceContrast = contrast;
    std::copy(corners, corners + 4, m_corners);
    m_traced = traced;
    return r;
}

int CComposite1D::PlaceAt(const CCrossPtList& list, int first, int toward, double modules, int linearType,
                          int before, int after, const ISmoothLine* sampled, bool fill, double shortest) {
    if (!m_scan || !(sampled || m_scan->profile) || !m_scan->image.rows || !(modules > 0))
        return -11;
    const ISmoothLine& profile = sampled ? *sampled : *m_scan->profile;
    const int n = profile.GetSize();
    double px, py, qx, qy;
    if (first < 0 || toward < 0 || first >= list.m_count || toward >= list.m_count || n < 2 ||
        !profile.GetSubPixelPoint(list.GetPositionF(first), px, py) ||
        !profile.GetSubPixelPoint(list.GetPositionF(toward), qx, qy))
        return -11;
    const CPackedPoint p(static_cast<int>(std::lround(px)), static_cast<int>(std::lround(py)));
    const CPackedPoint q(static_cast<int>(std::lround(qx)), static_cast<int>(std::lround(qy)));
    const double span = std::hypot(double(q.x - p.x), double(q.y - p.y));
    if (span < 2)
        return -11;
    const double module = span / modules;
    // The scan's own image, its region as the bounds of the traces, and the scan's threshold level
    // as the edges' contrast; the edges followed in their own sense (no polarity).
    SetImage(m_scan->image);
    m_detect.Setup(m_scan->image.rows, m_scan->image.window, m_scan->view);
    m_traceContrast = m_output ? std::max(m_output->m_thresholdLevel, 10) : 10;
    m_polarity = 0;
    m_moduleWidth = static_cast<float>(module);
    m_firstIndex = first;
    m_lastIndex = toward;
    CPackedPoint a0, a1;
    if (!profile.GetSamplePoint(0, a0) || !profile.GetSamplePoint(n - 1, a1))
        return -11;
    FindCorners(list, a0, a1, &profile);
    if (!m_endTraced[0])
        return -11;
    const CPackedPoint c0 = m_endCorners[0], c1 = m_endCorners[1];
    // The corner toward the component (beside the reading direction turned back by a right angle)
    // must lie on that side of the scan line, and the bar be at least the shortest height.
    const double ux = (q.x - p.x) / span, uy = (q.y - p.y) / span;
    const double sx = uy, sy = -ux;
    const auto height = [&](CPackedPoint c) { return (c.x - p.x) * sx + (c.y - p.y) * sy; };
    CPackedPoint a = height(c0) > height(c1) ? c0 : c1;
    const CPackedPoint b = height(c0) > height(c1) ? c1 : c0;
    const double ha = height(a), hb = height(b);
    if (ha <= 0 || ha - hb < shortest * module)
        return -11;
    // Where a separator edge one module over still carries the trace on into the component, the
    // edge at the other point, whose neighbours differ, bounds the symbol's height.
    if (m_endTraced[1]) {
        const double other = std::max(height(m_endCorners[2]), height(m_endCorners[3]));
        if (other > shortest * module && other < ha - module) {
            const double t = (other - hb) / (ha - hb);
            a = CPackedPoint(static_cast<int>(std::lround(b.x + t * (a.x - b.x))),
                             static_cast<int>(std::lround(b.y + t * (a.y - b.y))));
        }
    }
    m_linearType = linearType;
    if (StoreCorners(a, b, q, q, true) != 0 || ComputeRegion(a, b, before, after, module) != 0)
        return -11;
    return fill && m_output ? FillComposite(*m_output, linearType) : 0;
}

void CSymbolEdges::Project(const CCrossPtList& list, const ISmoothLine& profile,
                           std::vector<Edge>& edges) const {
    edges.clear();
    const int n = profile.GetSize();
    double x0, y0, x1, y1;
    if (n < 2 || !profile.GetSubPixelPoint(0, x0, y0) ||
        !profile.GetSubPixelPoint(static_cast<float>(n - 1), x1, y1))
        return;
    // A crossing's sign is its sense along the list, which a reversed list runs backwards.
    const bool against = ((x1 - x0) * m_across[0] + (y1 - y0) * m_across[1] < 0) != (list.m_forward == 0);
    const int32_t* e = list.GetData();
    const double lo = m_from - 3 * m_module, hi = m_to + 3 * m_module;
    for (int i = 0; i < list.m_count; ++i) {
        double x, y;
        if (!profile.GetSubPixelPoint(list.GetPositionF(i), x, y))
            continue;
        const double at = (x - m_origin[0]) * m_across[0] + (y - m_origin[1]) * m_across[1];
        if (at >= lo && at <= hi)
            edges.push_back({at, (e[i] < 0) != against});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
}

bool CSymbolEdges::Take(const CCrossPtList& list, const ISmoothLine& profile, double ox, double oy, double ux,
                        double uy, double from, double to, double module) {
    m_edges.clear();
    const double length = std::hypot(ux, uy);
    if (!(length > 0) || !(module > 0) || !(to > from))
        return false;
    m_origin[0] = ox;
    m_origin[1] = oy;
    m_across[0] = ux / length;
    m_across[1] = uy / length;
    m_from = from;
    m_to = to;
    m_module = module;
    Project(list, profile, m_edges);
    // The shortest linked symbol, UPC-E, has 34 edges; fewer than half of them tell no symbol from
    // a few bars that happen to line up.
    constexpr size_t kFewest = 16;
    if (m_edges.size() < kFewest)
        m_edges.clear();
    return Known();
}

bool CSymbolEdges::RepeatedBy(const CCrossPtList& list, const ISmoothLine& profile) const {
    if (!Known())
        return false;
    Project(list, profile, m_line);
    const size_t n = m_edges.size();
    if (m_line.size() != n)
        return false;
    // Each line's edges from its own first to its own last: a direction across the bars a few
    // degrees off, or a symbol printed in perspective, stretches a line at another height a little.
    const double span = m_edges[n - 1].at - m_edges[0].at, lineSpan = m_line[n - 1].at - m_line[0].at;
    if (!(lineSpan > 0.8 * span && lineSpan < 1.25 * span))
        return false;
    const double scale = span / lineSpan;
    for (size_t i = 0; i < n; ++i)
        if (m_line[i].falling != m_edges[i].falling ||
            std::fabs((m_line[i].at - m_line[0].at) * scale - (m_edges[i].at - m_edges[0].at)) >
                0.5 * m_module)
            return false;
    return true;
}
