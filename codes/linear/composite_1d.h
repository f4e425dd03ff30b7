#pragma once
// The image around a linear symbol's scan line (CStackedReader) and the link from a linear symbol
// to the 2-D component printed above it (CComposite1D): from the corners at the symbol's first end
// the component's first scan line is placed, and that placement is handed to the search through
// the barcode output, which steps its lines from there.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CBCOutput;
struct CPdfScan;

class CStackedReader {
public:
    virtual ~CStackedReader() = default;

    // The image window lines must stay in, and the module width in pixels of the symbol read.
    void Configure(const CIntRect& window) { m_window = window; }
    virtual int Reset();
    // Pair 1 = corners 1 and 3, pair 2 = corners 2 and 4.
    void GetCorners(_POINTPAIR& pair1, _POINTPAIR& pair2) const;
    // Both points moved by m modules along (dx, dy); -18 when the moved pair misses the window (the
    // points are moved all the same, so the caller stops).
    int OffsetLine(_POINTPAIR& line, double m, double dx, double dy) const;
    int OffsetLineAlongSide(_POINTPAIR& line, double m) const {
        return OffsetLine(line, m, m_sideDirection[0], m_sideDirection[1]);
    }
    bool PointsInImage(CPackedPoint a, CPackedPoint b) const;
    // Corners 5 pixels apart along the perpendicular of the scan line, marked as not traced: the
    // symbol is known to lie there, not how high its bars are. -1 for a type without a side.
    int EstimateCorners(CPackedPoint p, CPackedPoint q);
    virtual int CheckType() { return 0; }
    virtual int StoreCorners(CPackedPoint, CPackedPoint, CPackedPoint, CPackedPoint, bool) { return 0; }
    // Polarity mode 1: side 1 wants a falling edge (<= 0), side 2 a rising one; mode 2 the reverse.
    bool EdgeSignMatches(int side, int edgeValue) const;
    int SideForPolarity(int side, int& out) const;

    CIntRect m_window;
    int m_polarity = 0;
    float m_moduleWidth = 0;
    _POINTPAIR m_scanLine{{-1, -1}, {-1, -1}};
    double m_sideDirection[2] = {0, 0};
    double m_scanLength = 0;
    double m_sideLength = 0;
    int m_symbolHeight = -1;
    int m_typeCode = -1;
    int m_firstIndex = -1, m_lastIndex = -1, m_secondFirst = -1, m_secondLast = -1;
    CPackedPoint m_corners[4] = {{-20000, -20000}, {-20000, -20000}, {-20000, -20000}, {-20000, -20000}};
    bool m_traced = false;
    bool m_recentred = false;
};

class CComposite1D : public CStackedReader {
public:
    int Reset() override;
    int CheckType() override;
    int StoreCorners(CPackedPoint c1, CPackedPoint c2, CPackedPoint c3, CPackedPoint c4,
                     bool traced) override;
    // The component's first scan line: from corner a (the top of the symbol's first end; b its
    // bottom) c modules back and d modules on along the symbol, widened for a slanted line so that
    // it still spans the component, then 4 modules up past the symbol. -10 for degenerate corners.
    int ComputeRegion(CPackedPoint a, CPackedPoint b, int c, int d, double x);
    // The placement into the output's composite fields, with the linear type code as kind.
    int FillComposite(CBCOutput& out, int linearType) const;
    // What a linear reader does after reading a linked symbol: the corners at the symbol's first
    // end are traced from its first bar edge (profile position first, pixels), the symbol running
    // toward the edge at profile position toward, modules away; the component's first line is
    // placed from them (before and after in modules) and written to the output, when there is one.
    // 0; -11 without image access or when no corners are traced there.
    int PlaceComponent(float first, float toward, double modules, int linearType, int before, int after);

    // The image around the scan line and the output the placement goes to (either may be null).
    const CPdfScan* m_scan = nullptr;
    CBCOutput* m_output = nullptr;

    _POINTPAIR m_region{{-1, -1}, {-1, -1}};
    uint8_t m_linked = 0;
    uint8_t m_cornersFound = 0;
    double m_regionSide[2] = {0, 0};
    int m_linearType = -1;
};
