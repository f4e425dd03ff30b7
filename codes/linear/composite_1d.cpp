#include "codes/linear/composite_1d.h"

#include "codes/linear/bc_sensor.h"
#include "imaging/geometry/line_math.h"

#include <algorithm>
#include <cmath>

int CComposite1D::Reset() {
    m_region = {{-1, -1}, {-1, -1}};
    m_linked = 0;
    m_cornersFound = 0;
    m_regionSide[0] = m_regionSide[1] = 0;
    m_linearType = -1;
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
    out.compositeModule = m_moduleWidth;
    out.compositeReserved = {{-1, -1}, {-1, -1}};
    return 0;
}
