#pragma once
// The image around a linear symbol's scan line, for the readers that sample it themselves: grey
// profiles along any line into the reader's own crossing list, the corners at the ends of a symbol
// that was read, a scan line re-centred across that symbol and lines moved by whole modules along
// its bars (the further rows of a stacked symbol, the component above a composite's linear part).

#include "codes/linear/corner_detect.h"
#include "codes/linear/cross_pt_list.h"
#include "imaging/geometry/line_math.h"
#include "imaging/geometry/packed_point.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/sample_image.h"
#include "inspection/sensor/inspection_context.h"

#include <cstdint>

class CBCOutput;
class CShapeOPPpoints;

// std::lround without the library call, for values well inside the int range: the fraction
// x - trunc(x) comes out exact, so halves go away from zero just as there.
inline int RoundHalfAway(double x) {
    const auto whole = static_cast<int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return static_cast<int>(whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0));
}

// What the tool hands a reader that samples the image itself.
struct CReaderContext {
    CInspectionContext* context = nullptr;
    // Not owned: carries the threshold object and receives the composite placement.
    CBCOutput* output = nullptr;
    // Fraction bits of the crossing positions (4 or 0).
    int fractionBits = 4;
    // The region is not a rectangle: the reader samples no lines of its own.
    uint8_t notRectangle = 0;
    // 0 none, 1 or 2: the sense of the symbol's first edge.
    int polarity = 0;
};

class CStackedReader {
public:
    virtual ~CStackedReader() = default;

    // Takes a copy of the context, its image and the settings of the record. 0.
    int Configure(const CReaderContext& record);
    // Only the window lines must stay in (no image to sample).
    void Configure(const CIntRect& window) { m_window = window; }
    // The image itself, for a reader used apart from a tool run.
    void SetImage(const CSampleImage& image);
    virtual int Reset();
    // As Reset, the scan line taken from a line-segment region (-1 ends for any other shape).
    int Reset(const CShapeOPPpoints* region);
    // Pair 1 = corners 1 and 3, pair 2 = corners 2 and 4.
    void GetCorners(_POINTPAIR& pair1, _POINTPAIR& pair2) const;
    // The crossings of the grey profile from a to b into the own list (m_crossings), thresholded as
    // the tool thresholds its scans; both ends marked. -18 sampling disabled or a point outside the window,
    // -64 no memory, else the extraction's result. Found by edges, a line of fewer crossings than
    // minimumCount keeps only their count (m_count), not their positions: for callers that drop
    // such a line unread.
    int SampleLine(CPackedPoint a, CPackedPoint b, int minimumCount = 0);
    // Both points moved by m modules along (dx, dy); -18 when the moved pair misses the window (the
    // points are moved all the same, so the caller stops).
    int OffsetLine(_POINTPAIR& line, double m, double dx, double dy) const;
    int OffsetLineAlongSide(_POINTPAIR& line, double m) const {
        return OffsetLine(line, m, m_sideDirection[0], m_sideDirection[1]);
    }
    bool PointsInImage(CPackedPoint a, CPackedPoint b) const {
        return IsPackedPointInRect(a, m_window) && IsPackedPointInRect(b, m_window);
    }
    // A line's two ends marked on the overlay of the context's image view, when that view marks.
    void MarkEnds(CPackedPoint a, CPackedPoint b) const;
    // The scan line moved across the symbol just read (list: its crossings on the line) so that it
    // runs through the middle of the row's bars (its ends marked); m_sideDirection then points along
    // the bars. 0 (the line unchanged but for the scan line's ends when the corners could only be
    // estimated); -4 no re-centred line, -65 sampling disabled, or FindCorners' failure.
    int CentreLine(_POINTPAIR& line, const CCrossPtList& list, const ISmoothLine* sampled = nullptr);
    // Corners 5 pixels apart along the perpendicular of the scan line, marked as not traced: the
    // symbol is known to lie there, not how high its bars are. -1 for a type without a side.
    int EstimateCorners(CPackedPoint p, CPackedPoint q);
    // The corners at the ends of the part read (m_typeCode and the crossing indices set by the
    // reader), traced along the bar edges from the edges' points on the line a-b whose profile the
    // list was taken from (sampled here unless given); estimated when a trace fails (each end's own
    // trace kept in m_endCorners, m_endTraced). 0; -12 no type or bad indices, -65 a point outside
    // the image, -64 no memory.
    int FindCorners(const CCrossPtList& list, CPackedPoint a, CPackedPoint b,
                    const ISmoothLine* sampled = nullptr);
    // The sense of the edge at (x, y) on the line from p toward q: 1 falling (dark after light), 2
    // rising, probed half a module to either side; 0 without an image.
    int EdgeSense(double x, double y, CPackedPoint p, CPackedPoint q) const;
    virtual int CheckType() { return 0; }
    virtual int StoreCorners(CPackedPoint, CPackedPoint, CPackedPoint, CPackedPoint, bool) { return 0; }
    // Polarity mode 1: side 1 wants a falling edge (<= 0), side 2 a rising one; mode 2 the reverse.
    bool EdgeSignMatches(int side, int edgeValue) const;
    int SideForPolarity(int side, int& out) const;

    CInspectionContext m_context;
    CSampleImage m_image;
    CBCOutput* m_output = nullptr;
    int m_fractionBits = 4;
    bool m_samplingDisabled = true;
    // The tool's region is not a rectangle: it confines the search to its own line or arc, so no
    // lines are sampled beside it, whatever image is given.
    bool m_notRectangle = false;
    CCrossPtList m_crossings;
    // What names the line sampled last within a run: its image, ends, and what its crossings were
    // found with (a memo's key).
    template <class Key> Key SampledLineKey(uint32_t run, const _POINTPAIR& line) const {
        return Key{run,         m_image.GreyBase(), line.first,    line.second,
                   m_lineLevel, m_lineByEdges,      m_fractionBits};
    }
    // All SampleLine reads beside a line's ends: within a run of the tool, lines sampled under the
    // same terms from the same ends come out the same (profile, level and crossings).
    struct SamplingTerms {
        const void* origin = nullptr;
        CIntRect window;
        int pitch = 0;
        const void* threshold = nullptr; // the tool's threshold object, when it thresholds the lines
        const void* view = nullptr;
        int type = -1;
        // A fixed object's level; the level of any other object comes from each line by settings
        // the run may change, which no terms name (the terms then hold for no two lines).
        int level = -1;
        bool levelOfLine = false;
        int fractionBits = 0;
        bool disabled = true;
        bool operator==(const SamplingTerms&) const = default;
    };
    SamplingTerms Terms() const;
    // What the last SampleLine found its crossings with: the level and whether by edges.
    int m_lineLevel = 0;
    bool m_lineByEdges = false;
    CAntialiasLine m_profile;
    CCornerDetect m_detect;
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
    // The image points of the first and last edge of the part read, from the last FindCorners.
    CPackedPoint m_edgePoints[2] = {{-1, -1}, {-1, -1}};
    // Each end's corners as traced (first end 0 and 1, last end 2 and 3) and whether its trace held.
    CPackedPoint m_endCorners[4] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    bool m_endTraced[2] = {false, false};
    // Set (above 0): the contrast edges are traced with, in place of the threshold object's rule.
    int m_traceContrast = 0;
    bool m_traced = false;
    bool m_recentred = false;
};
