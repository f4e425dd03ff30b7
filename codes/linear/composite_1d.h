#pragma once
// The link from a linear symbol to the 2-D component printed above it (CComposite1D): from the corners at the
// symbol's first end the component's first scan line is placed, and that placement is handed to the search
// through the barcode output, which steps its lines from there.

#include "codes/linear/stacked_reader.h"

#include <cstdint>
#include <vector>

class CBCOutput;
struct CPdfScan;

// A linear symbol's edges as a line through it crosses them, each projected on the direction across
// the bars, over the symbol's span. A line whose crossings repeat them runs within the bars from the
// first to the last, where no row of the 2-D component lies: reading it for the component would
// only take the bars' edges for rows' patterns.
class CSymbolEdges {
public:
    // The edges of list (crossings of profile) between from and to (pixels along u from the origin
    // o, a unit vector across the bars), 3 modules on past either end. False, and nothing known,
    // with fewer than a symbol's guards and a few characters give.
    bool Take(const CCrossPtList& list, const ISmoothLine& profile, double ox, double oy, double ux,
              double uy, double from, double to, double module);
    bool Known() const { return !m_edges.empty(); }
    // Whether the crossings of another line repeat the edges known: as many over the span, with
    // the same senses, each within half a module of its place once the line's first and last edge
    // are laid on the symbol's (the line's span 0.8 to 1.25 times the symbol's).
    bool RepeatedBy(const CCrossPtList& list, const ISmoothLine& profile) const;

private:
    struct Edge {
        double at;    // along u from the origin
        bool falling; // as u runs
    };
    void Project(const CCrossPtList& list, const ISmoothLine& profile, std::vector<Edge>& edges) const;

    double m_origin[2] = {0, 0}, m_across[2] = {0, 0};
    double m_from = 0, m_to = 0, m_module = 0;
    std::vector<Edge> m_edges;
    mutable std::vector<Edge> m_line;
};

class CComposite1D : public CStackedReader {
public:
    using CStackedReader::Reset;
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
    // end are traced (FindCorners, the reader's type code set) from its first bar edge (crossing
    // first of the scan's list), the symbol running toward the edge at crossing toward, modules
    // away; the component's first line is placed from them (before and after in modules) and
    // written to the output, when there is one. The list's profile is the scan's unless sampled is
    // given (a line the reader sampled itself); unless fill, the placement is kept for a later
    // FillComposite only, and the reader's own line geometry is left as it was. The traced bar must
    // be at least shortest modules high. 0; -11 without image access or when no corners are traced
    // there.
    int PlaceComponent(const CCrossPtList& list, int first, int toward, double modules, int linearType,
                       int before, int after, const ISmoothLine* sampled = nullptr, bool fill = true,
                       double shortest = 5);

    // A placement kept from a further line (PlaceComponent without fill) for a linked symbol.
    bool m_placedFurther = false;

    // The image around the scan line (may be null); the placement goes to m_output when set.
    const CPdfScan* m_scan = nullptr;

    _POINTPAIR m_region{{-1, -1}, {-1, -1}};
    uint8_t m_linked = 0;
    uint8_t m_cornersFound = 0;
    double m_regionSide[2] = {0, 0};
    // The module width (pixels) the region was computed with, which the output receives.
    float m_regionModule = 0;
    int m_linearType = -1;

private:
    int PlaceAt(const CCrossPtList& list, int first, int toward, double modules, int linearType, int before,
                int after, const ISmoothLine* sampled, bool fill, double shortest);
};
