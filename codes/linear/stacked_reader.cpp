#include "codes/linear/stacked_reader.h"

#include "codes/linear/bc_sensor.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/line_math.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/threshold/thr_params.h"
#include "vision/threshold/threshold.h"

#include <algorithm>
#include <cmath>

namespace {

// The ends of a symbol type and the sides (in polarity mode 1) its edges are traced with.
struct TypeSides {
    bool oneEnd;
    int first, last;
};

bool SidesOfType(int type, TypeSides& t) {
    switch (type) {
    case 1:
    case 7:
    case 13:
    case 15:
    case 17:
        t = {false, 2, 1};
        return true;
    case 3:
    case 8:
    case 19:
        t = {false, 1, 2};
        return true;
    case 5:
    case 11:
        t = {false, 2, 2};
        return true;
    case 6:
    case 12:
        t = {false, 1, 1};
        return true;
    case 2:
        t = {true, 1, 1};
        return true;
    case 4:
        t = {true, 2, 2};
        return true;
    default:
        return false;
    }
}

// The types whose corners run the other way round their ends (read against the symbol's
// direction).
bool CornersSwapped(int type) {
    return type == 2 || type == 3 || type == 6 || type == 8 || type == 12;
}

} // namespace

int CStackedReader::Configure(const CReaderContext& record) {
    m_output = record.output;
    m_fractionBits = record.fractionBits;
    m_notRectangle = record.notRectangle != 0;
    m_samplingDisabled = m_notRectangle;
    m_polarity = record.polarity;
    m_image = CSampleImage();
    if (record.context) {
        record.context->CopyTo(m_context);
        if (m_context.imageManager)
            if (const CZORImage* image = m_context.imageManager->GetCurrentImage())
                m_image = MakeSampleImage(*image);
    }
    m_window = m_image.window;
    if (!m_image.rows)
        m_samplingDisabled = true;
    return 0;
}

void CStackedReader::SetImage(const CSampleImage& image) {
    m_image = image;
    m_window = image.window;
    m_samplingDisabled = image.rows == nullptr || m_notRectangle;
}

int CStackedReader::Reset() {
    m_moduleWidth = 0;
    m_scanLine = {{-1, -1}, {-1, -1}};
    m_sideDirection[0] = m_sideDirection[1] = 0;
    m_scanLength = m_sideLength = 0;
    m_symbolHeight = -1;
    m_typeCode = -1;
    m_firstIndex = m_lastIndex = m_secondFirst = m_secondLast = -1;
    for (CPackedPoint& c : m_corners)
        c = CPackedPoint(-20000, -20000);
    m_edgePoints[0] = m_edgePoints[1] = CPackedPoint(-1, -1);
    m_endTraced[0] = m_endTraced[1] = false;
    m_traced = m_recentred = false;
    return 0;
}

int CStackedReader::Reset(const CShapeOPPpoints* region) {
    const int r = Reset();
    if (m_image.rows) {
        const CIntRect box = region ? region->GetBoundingBox() : m_window;
        m_detect.Setup(m_image.rows, m_window, box);
    }
    if (region && region->GetType() == kShapeLine) {
        const auto& line = static_cast<const CShapeOPPpointsLS&>(*region);
        m_scanLine = {line.point1.ToPacked(), line.point2.ToPacked()};
    }
    return r;
}

void CStackedReader::GetCorners(_POINTPAIR& pair1, _POINTPAIR& pair2) const {
    pair1 = {m_corners[0], m_corners[2]};
    pair2 = {m_corners[1], m_corners[3]};
}

int CStackedReader::SampleLine(CPackedPoint a, CPackedPoint b, int minimumCount) {
    if (m_samplingDisabled || !PointsInImage(a, b))
        return -18;
    // Sampled afresh each time, not taken from the run's line cache: a moved line is short, and
    // sampling it and finding its crossings costs less than probing the cache and storing it there.
    // An upright or steep level line reads from the transposed copy the area search under way has
    // made of this image, if it has: the same samples. These lines do not count toward making it.
    CUprightPlane* upright = m_output ? m_output->upright : nullptr;
    if (upright && !upright->Holds(m_image))
        upright = nullptr;
    if (!m_profile.SampleLineWith(CLine(a, b), m_image, upright))
        return -64;
    const int n = m_profile.GetSize();
    const unsigned char* grey = m_profile.GetData();
    int level;
    bool byEdges = false;
    CThresholdMgr* threshold = m_output ? m_output->GetThresholdMgr() : nullptr;
    // Computed afresh over this line: a level kept from the tool's own scan misses a shadow.
    if (threshold && threshold->IsReady() && m_context.imageManager &&
        (threshold->Reset(),
         threshold->ComputeThresholdOverProfile(*m_context.imageManager, m_profile) == 0)) {
        level = threshold->GetThreshold();
        byEdges = threshold->GetType() == THR_TYPE_FIXED_LOW;
    } else {
        // Apart from a tool run (no threshold object set up): halfway between the line's extremes.
        const auto [lo, hi] = std::minmax_element(grey, grey + std::max(n, 1));
        level = n > 0 ? (*lo + *hi) / 2 : 128;
    }
    if (m_crossings.Reserve(1000) != 0)
        return -64;
    m_lineLevel = level;
    m_lineByEdges = byEdges;
    const int r = byEdges ? m_crossings.FindByEdges(grey, n, level, m_fractionBits, minimumCount)
                          : m_crossings.FindByLevel(grey, n, level, m_fractionBits);
    MarkEnds(a, b);
    return r;
}

CStackedReader::SamplingTerms CStackedReader::Terms() const {
    SamplingTerms t;
    t.origin = m_image.GreyBase();
    t.window = m_window;
    t.pitch = m_image.pitch;
    CThresholdMgr* threshold = m_output ? m_output->GetThresholdMgr() : nullptr;
    if (threshold && threshold->IsReady() && m_context.imageManager) {
        t.threshold = threshold;
        t.view = m_context.imageManager;
        t.type = threshold->GetType();
        if (dynamic_cast<const CFixedThreshold*>(threshold->GetObject()))
            t.level = threshold->GetThreshold();
        else
            t.levelOfLine = true;
    }
    t.fractionBits = m_fractionBits;
    t.disabled = m_samplingDisabled;
    return t;
}

void CStackedReader::MarkEnds(CPackedPoint a, CPackedPoint b) const {
    // The image view draws only while it marks (an overlay at a marking level above 0).
    if (CImageDraw* draw = m_context.imageManager) {
        const uint8_t colour = GetDrawColors().Green;
        draw->SetPixelPacked(a, colour);
        draw->SetPixelPacked(b, colour);
    }
}

int CStackedReader::OffsetLine(_POINTPAIR& line, double m, double dx, double dy) const {
    // A row search moves hundreds of short lines a decode: the common case stays out of line_math.
    const double pixels = m_moduleWidth * m + 0.5;
    const int n =
        pixels > -2147483648.0 && pixels < 2147483647.0 ? static_cast<int>(pixels) : TruncToInt32(pixels);
    // Rounded alike both ways, so that a line moved up and one moved down lie as far off. A packed
    // point keeps the low 16 bits of its sums, so the shift is cut to those first: one grown with a
    // saturated module count then wraps like any other instead of overflowing the sums.
    const auto shift = [](double v) {
        return static_cast<int16_t>(std::fabs(v) < 0x1p62 ? RoundHalfAway(v) : 0);
    };
    const int sx = shift(n * dx), sy = shift(n * dy);
    line.first = CPackedPoint(line.first.x + sx, line.first.y + sy);
    line.second = CPackedPoint(line.second.x + sx, line.second.y + sy);
    if (PointsInImage(line.first, line.second))
        return 0;
    _POINTPAIR clipped = line;
    return ClipSegmentToRect(clipped, m_window) == 0 ? 0 : -18;
}

int CStackedReader::FindCorners(const CCrossPtList& list, CPackedPoint a, CPackedPoint b,
                                const ISmoothLine* sampled) {
    m_endTraced[0] = m_endTraced[1] = false;
    if (CheckType() != 0)
        return -12;
    TypeSides sides;
    if (!SidesOfType(m_typeCode, sides))
        return -12;
    const int first = sides.oneEnd ? m_secondFirst : m_firstIndex;
    const int last = sides.oneEnd ? m_secondLast : m_lastIndex;
    if (first < 0 || last >= list.m_count || last < 0)
        return -12;
    if (!PointsInImage(a, b))
        return -65;
    // A reversed list's positions are still counted from a (its first index lies toward b).
    const ISmoothLine* line = sampled;
    if (!line) {
        if (!m_profile.SampleLine(CLine(a, b), m_image))
            return -64;
        line = &m_profile;
    }
    const int n = line->GetSize();
    // The edges' image points, rounded, and where exactly on the line they lie.
    double at[4];
    const auto pointOf = [&](int index, CPackedPoint& p, double* exact) {
        const float position = std::clamp(list.GetPositionF(index), 0.0f, float(std::max(n - 1, 0)));
        if (!line->GetSubPixelPoint(position, exact[0], exact[1]))
            return false;
        p = CPackedPoint(static_cast<int>(std::lround(exact[0])), static_cast<int>(std::lround(exact[1])));
        return true;
    };
    CPackedPoint p, q;
    if (n < 2 || !pointOf(first, p, at) || !pointOf(last, q, at + 2))
        return -64;
    m_edgePoints[0] = p;
    m_edgePoints[1] = q;
    // The tool's threshold when it follows the edges, else a fixed contrast (or the one a caller set).
    int contrast = m_traceContrast > 0 ? m_traceContrast : 50;
    if (m_traceContrast <= 0 && m_output && m_output->GetThresholdMgr()->GetType() == THR_TYPE_FIXED_LOW)
        contrast = m_output->GetThresholdMgr()->GetThreshold();
    int side1 = 0, side2 = 0;
    SideForPolarity(sides.first, side1);
    SideForPolarity(sides.last, side2);
    if (m_polarity == 0 && m_image.rows) {
        // Without a polarity each edge is followed in the sense it has on the line: followed in
        // either sense, the trace at a composite's first bar runs on across the separator (its row
        // with the colours swapped) into a bar of the component.
        side1 = EdgeSense(at[0], at[1], p, q);
        side2 = EdgeSense(at[2], at[3], p, q);
    }
    // Traced along the bars, the reading direction (p toward q) across them.
    CPackedPoint c[4] = {p, p, q, q};
    m_endTraced[0] =
        m_image.rows != nullptr && m_detect.FindCorner(p, p, q, c[0], c[1], contrast, side1, kBCNoAngle) == 0;
    if (m_endTraced[0] && !sides.oneEnd)
        m_endTraced[1] = m_detect.FindCorner(q, p, q, c[2], c[3], contrast, side2, kBCNoAngle) == 0;
    std::copy(c, c + 4, m_endCorners);
    if (m_endTraced[0] && (sides.oneEnd || m_endTraced[1])) {
        if (sides.oneEnd) {
            c[2] = c[0];
            c[3] = c[1];
        }
        if (CornersSwapped(m_typeCode)) {
            std::swap(c[0], c[1]);
            std::swap(c[2], c[3]);
        }
        // Kept here too: the re-centring needs them whether or not a composite may use them.
        std::copy(c, c + 4, m_corners);
        StoreCorners(c[0], c[1], c[2], c[3], true);
        m_traced = true;
        return 0;
    }
    m_traced = false;
    return EstimateCorners(p, q);
}

int CStackedReader::EdgeSense(double x, double y, CPackedPoint p, CPackedPoint q) const {
    const double span = std::hypot(double(q.x - p.x), double(q.y - p.y));
    if (span < 1 || !m_image.rows)
        return 0;
    const double ux = (q.x - p.x) / span, uy = (q.y - p.y) / span;
    const double r = std::max(1.0, 0.5 * m_moduleWidth);
    const CIntRect& w = m_image.window;
    const auto grey = [&](double x, double y) {
        const int ix = std::clamp<int>(static_cast<int>(std::lround(x)), w.x0, w.x1);
        const int iy = std::clamp<int>(static_cast<int>(std::lround(y)), w.y0, w.y1);
        return int(m_image.rows[iy][ix]);
    };
    return grey(x - r * ux, y - r * uy) > grey(x + r * ux, y + r * uy) ? 1 : 2;
}

int CStackedReader::EstimateCorners(CPackedPoint p, CPackedPoint q) {
    const CPackedPoint scan = SubtractPackedPoints(m_scanLine.second, m_scanLine.first);
    m_scanLength = std::hypot(double(scan.x), double(scan.y));
    CPackedPoint side;
    switch (m_typeCode) {
    case 1:
    case 4:
    case 5:
    case 7:
    case 11:
        side = RotatePackedPoint90(scan);
        break;
    case 2:
    case 3:
    case 6:
    case 8:
    case 12:
        side = RotatePackedPointMinus90(scan);
        break;
    default:
        return -1;
    }
    if (m_scanLength < 1)
        return -1;
    m_sideDirection[0] = side.x / m_scanLength;
    m_sideDirection[1] = side.y / m_scanLength;
    const CPackedPoint o(static_cast<int>(std::lround(5 * m_sideDirection[0])),
                         static_cast<int>(std::lround(5 * m_sideDirection[1])));
    StoreCorners(p, AddPackedPoints(p, o), q, AddPackedPoints(q, o), false);
    return 0;
}

int CStackedReader::CentreLine(_POINTPAIR& line, const CCrossPtList& list, const ISmoothLine* sampled) {
    if (m_samplingDisabled)
        return -65;
    const int found = FindCorners(list, line.first, line.second, sampled);
    if (found != 0)
        return found;
    if (!m_traced) {
        line = m_scanLine;
        return 0;
    }
    const CPackedPoint p = m_edgePoints[0], q = m_edgePoints[1];
    const CPackedPoint m = MidpointOfPointPair({p, q});
    const CPackedPoint s = SubtractPackedPoints(m_corners[1], m_corners[0]);
    m_sideLength = std::hypot(double(s.x), double(s.y));
    if (m_typeCode < 1 || m_typeCode > 8 || m_sideLength < 1) {
        m_recentred = false;
        return -4;
    }
    const bool turned = m_typeCode == 2 || m_typeCode == 3 || m_typeCode == 6 || m_typeCode == 8;
    const CPackedPoint g = turned ? RotatePackedPoint90(s) : RotatePackedPointMinus90(s);
    const CPackedPoint v = SubtractPackedPoints(q, p);
    // The symbol's length along its axis, with room for the guards at both ends.
    const double along = std::fabs(double(g.x) * v.x + double(g.y) * v.y) / m_sideLength;
    int length = TruncToInt32(7 * m_moduleWidth + along + 0.5);
    if (m_typeCode == 1 || m_typeCode == 3)
        length += 4 * TruncToInt32(m_moduleWidth + 0.5);
    const _POINTPAIR segment = MakeCenteredSegment(m, g, length);
    CPackedPoint cross;
    if (IntersectSegmentLines(segment, {m_corners[0], m_corners[1]}, cross) != 0)
        return -4;
    if (m_moduleWidth < 0.5f)
        return -4;
    m_symbolHeight = TruncToInt32(m_sideLength / m_moduleWidth + 0.5);
    // Moved along the bars so that it crosses the first end's edge halfway up.
    const CPackedPoint shift = SubtractPackedPoints(MidpointOfPointPair({m_corners[0], m_corners[1]}), cross);
    line = {AddPackedPoints(segment.first, shift), AddPackedPoints(segment.second, shift)};
    MarkEnds(line.first, line.second);
    m_sideDirection[0] = s.x / m_sideLength;
    m_sideDirection[1] = s.y / m_sideLength;
    m_recentred = true;
    return found;
}

bool CStackedReader::EdgeSignMatches(int side, int edgeValue) const {
    if (m_polarity == 1)
        return side == 1 ? edgeValue <= 0 : side == 2 ? edgeValue >= 0 : true;
    if (m_polarity == 2)
        return side == 1 ? edgeValue >= 0 : side == 2 ? edgeValue <= 0 : true;
    return true;
}

int CStackedReader::SideForPolarity(int side, int& out) const {
    switch (m_polarity) {
    case 1:
        out = side;
        return 0;
    case 2:
        out = side == 1 ? 2 : side == 2 ? 1 : side;
        return 0;
    case -1:
        out = 0;
        return -12;
    default:
        out = 0;
        return 0;
    }
}
