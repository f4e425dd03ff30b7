/*
 * Measures grey differences between pixels a set distance apart and turns them into gradient
 * images, thinned edges or a binary edge picture. CGradientFilter::Setup derives the inner
 * rectangle, where both neighbours of a pixel lie in the source. CEdgeDetection owns such a filter
 * and uses its target as the magnitude image, beside a direction image of the same window. Setup
 * must run first, then a gradient pass fills both images, then either SuppressNonMaxima or
 * MarkEdges reads them. Hysteresis comes last, because it overwrites the magnitudes with its
 * marks.
 */
#include "vision/filters/edge_detection.h"

#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "imaging/image/zor_image.h"
#include "imaging/pixel/pixel_math.h"
#include "vision/tables/filter_tables.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

// Neighbour of each direction sector, (dx, dy) with y downwards.
constexpr int kSectorDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// Sectors s and s + 4 hold opposite offsets, for example 2 is (1, 0) and 6 is (-1, 0). Negating dx
// and dy therefore gives the neighbour on the other side, as IsMaximum and Hysteresis do.
constexpr int kSectorDy[8] = {1, 1, 0, -1, -1, -1, 0, 1};

// Bounds are inclusive. An empty keep rectangle clears the whole window, which is what a source
// too small for the distance needs.
void ZeroOutside(uint8_t* const* rows, const CIntRect& window, const CIntRect& keep) {
    for (int y = window.y0; y <= window.y1; ++y)
        for (int x = window.x0; x <= window.x1; ++x)
            if (y < keep.y0 || y > keep.y1 || x < keep.x0 || x > keep.x1)
                rows[y][x] = 0;
}

CIntRect WindowOf(const CZORImage& image) {
    return CIntRect(image.x0, image.y0, image.x1, image.y1);
}

} // namespace

// ---- neighbour differences ----

bool CGradientFilter::Setup(CPackedPoint corner0, CPackedPoint corner1, int& distance) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return false;
    // Clamped before any rectangle is built and written back, so that the caller's later pixel
    // reads use the same distance as the rectangles.
    distance = distance <= 0 ? 1 : distance > 10 ? 10 : distance;
    const int d = distance;
    const CIntRect w = WindowOf(*m_source);
    // Each deficit is how far the grown rectangle overshoots the source. With a source starting at
    // column 0, r.x0 = 2 and d = 5, x0 is -3, the deficit 3 and the outer edge 0, so the inner
    // edge becomes 5. With r.x0 = 20 nothing is cut and the inner edge is 20 again, the requested
    // one.
    int x0 = r.x0 - d, y0 = r.y0 - d, x1 = r.x1 + d, y1 = r.y1 + d;
    m_deficit[0] = std::max(0, w.x0 - x0);
    m_deficit[1] = std::max(0, x1 - w.x1);
    m_deficit[2] = std::max(0, w.y0 - y0);
    m_deficit[3] = std::max(0, y1 - w.y1);
    x0 += m_deficit[0];
    x1 -= m_deficit[1];
    y0 += m_deficit[2];
    y1 -= m_deficit[3];
    if (x1 < x0 || y1 < y0) {
        ReleaseOwnedImages();
        return false;
    }
    m_outer = CIntRect(x0, y0, x1, y1);
    // May be empty when the source is narrower than 2 * d + 1; the pixel loops then simply do not
    // run. It never exceeds r, so writes stay inside the target's window.
    m_inner = CIntRect(x0 + d, y0 + d, x1 - d, y1 - d);
    m_rect = r;
    return true;
}

// Takes the full two-way difference in the inner rectangle, then fills the border strips with the
// one difference still available. With a region, the caller must have cleared the target, since
// only pixels of the runs are written.
int CGradientFilter::Both(const CIntRect& r, const CRunRegion* region, CAlarm* cancel, int d) {
    const CIntRect& in = m_inner;
    return ForEachPlane([&](uint8_t** s, uint8_t** t, int, int) {
        if (!region)
            ZeroOutside(t, r, in);
        for (int y = in.y0; y <= in.y1; ++y) {
            auto diff = [&](int x0, int x1) {
                for (int x = x0; x <= x1; ++x)
                    t[y][x] = static_cast<uint8_t>(std::max(std::abs(s[y][x - d] - s[y][x + d]), std::abs(s[y - d][x] - s[y + d][x])));
            };
            if (!region)
                diff(in.x0, in.x1);
            else {
                // Rows are indexed from the region's own top, while the rectangle may have been
                // clipped to the source, so the index is checked. A run wholly outside the inner
                // columns ends up with x0 > x1 and draws nothing.
                const int i = y - region->bounds.y0;
                if (i >= 0 && i < region->RowCount())
                    for (int n = 0; n < region->rows[i].count; ++n)
                        diff(std::max<int>(region->rows[i].runs[n].x0, in.x0), std::min<int>(region->rows[i].runs[n].x1, in.x1));
            }
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        // Border strips where the window cut the growth: one direction only; corners stay 0.
        auto inRegion = [&](int x, int y) { return !region || region->Contains(x, y); };
        // Here x - d would leave the source, but y - d and y + d do not. With the source and the
        // rectangle both starting at column 0 and d = 5, columns 0 to 4 get the vertical
        // difference alone.
        if (m_deficit[0] > 0)
            for (int y = in.y0; y <= in.y1; ++y)
                for (int x = std::max(m_outer.x0, r.x0); x < in.x0; ++x)
                    if (inRegion(x, y))
                        t[y][x] = static_cast<uint8_t>(std::abs(s[y - d][x] - s[y + d][x]));
        if (m_deficit[1] > 0)
            for (int y = in.y0; y <= in.y1; ++y)
                for (int x = in.x1 + 1; x <= std::min(m_outer.x1, r.x1); ++x)
                    if (inRegion(x, y))
                        t[y][x] = static_cast<uint8_t>(std::abs(s[y - d][x] - s[y + d][x]));
        if (m_deficit[2] > 0)
            for (int y = std::max(m_outer.y0, r.y0); y < in.y0; ++y)
                for (int x = in.x0; x <= in.x1; ++x)
                    if (inRegion(x, y))
                        t[y][x] = static_cast<uint8_t>(std::abs(s[y][x - d] - s[y][x + d]));
        if (m_deficit[3] > 0)
            for (int y = in.y1 + 1; y <= std::min(m_outer.y1, r.y1); ++y)
                for (int x = in.x0; x <= in.x1; ++x)
                    if (inRegion(x, y))
                        t[y][x] = static_cast<uint8_t>(std::abs(s[y][x - d] - s[y][x + d]));
        return 0;
    });
}

int CGradientFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int distance) {
    if (!Setup(corner0, corner1, distance))
        return FILTER_ERR_PREPARE;
    // Setup has replaced distance with the clamped value; the raw argument could read beyond the
    // source.
    return Both(m_rect, nullptr, cancel, distance);
}

int CGradientFilter::ApplyInRegion(const CRunRegion& region, CAlarm* cancel, int distance) {
    if (region.IsEmpty())
        return FILTER_ERR_PREPARE;
    if (!Setup(CPackedPoint(region.bounds.x0, region.bounds.y0), CPackedPoint(region.bounds.x1, region.bounds.y1),
               distance))
        return FILTER_ERR_PREPARE;
    // Both skips its own clearing when it has a region, so everything outside the runs must be 0
    // beforehand.
    m_target->Fill(0);
    return Both(m_rect, &region, cancel, distance);
}

// The flag names the axis along which the neighbours lie, so vertical responds to grey changes
// between rows.
int CGradientFilter::OneWay(const CIntRect& r, CAlarm* cancel, int d, bool vertical) {
    return ForEachPlane([&](uint8_t** s, uint8_t** t, int, int) {
        ZeroOutside(t, r, m_inner);
        // Vertical: inner rows, requested columns; horizontal: requested rows, inner columns;
        // both within the inner rectangle so every neighbour lies in the source.
        for (int y = m_inner.y0; y <= m_inner.y1; ++y) {
            for (int x = m_inner.x0; x <= m_inner.x1; ++x)
                t[y][x] = static_cast<uint8_t>(vertical ? std::abs(s[y - d][x] - s[y + d][x])
                                                        : std::abs(s[y][x - d] - s[y][x + d]));
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    });
}

int CGradientFilter::ApplyVertical(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int distance) {
    if (!Setup(corner0, corner1, distance))
        return FILTER_ERR_PREPARE;
    return OneWay(m_rect, cancel, distance, true);
}

int CGradientFilter::ApplyHorizontal(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int distance) {
    if (!Setup(corner0, corner1, distance))
        return FILTER_ERR_PREPARE;
    return OneWay(m_rect, cancel, distance, false);
}

// ---- edge detection ----

CEdgeDetection::CEdgeDetection() = default;

// Halving lets a full circle of degrees fit a byte and leaves 255 free as the mark for no
// direction: 270 is stored as 135.
int CEdgeDetection::Direction(int gx, int gy) const {
    return (m_undirected ? IntLineAngleDeg(gx, gy) : IntAtan2Deg(gx, gy)) / 2;
}

// Readies the source, target, magnitude and direction images for one run and resets the counters.
// It returns false before any gradient is computed if one of them cannot be prepared.
bool CEdgeDetection::Setup(CZORImage* direction, CIntRect rect, int& distance, int minimum, int mode) {
    if (!direction || !Prepare(rect))
        return false;
    m_gradient.SetPlane(4);
    // The null target makes the inner filter create and own the magnitude image, and frees the one
    // from an earlier run. Its source is the one Prepare chose, possibly a duplicate, so this has
    // to follow Prepare.
    m_gradient.SetImages(m_source, nullptr);
    if (!m_gradient.Setup(CPackedPoint(rect.x0, rect.y0), CPackedPoint(rect.x1, rect.y1), distance))
        return false;
    if (!direction->SetWindow(CPackedPoint(rect.x0, rect.y0), CPackedPoint(rect.x1, rect.y1), 1))
        return false;
    m_processing = m_gradient.GetInner();
    m_target->Fill(0);
    // The magnitudes outside the processing area are read by suppression: keep them 0.
    m_gradient.GetTarget()->Fill(0);
    ZeroOutside(direction->GetRows(), rect, m_processing);
    m_maxMagnitude = 0;
    m_edgeCount = 0;
    m_minimum = minimum;
    // Any other mode keeps the setting of the previous run; DetectInRegion relies on this by
    // passing -1.
    if (mode == 0)
        m_undirected = false;
    else if (mode == 1)
        m_undirected = true;
    m_target->level = m_source->level;
    direction->level = m_source->level;
    return true;
}

// Fills magnitude and direction from central differences. Pixels outside the region are skipped
// and keep the magnitude 0 from Setup.
void CEdgeDetection::ComputeGradient(CZORImage* direction, int d, const CRunRegion* region) {
    uint8_t **s = m_source->GetRows(), **mag = m_gradient.GetTarget()->GetRows(), **dir = direction->GetRows();
    const FilterTables& tables = GetFilterTables();
    const CIntRect& p = m_processing;
    if (p.Width() <= 3)
        return;
    // The minimum comes from tool records: squared wide (a magnitude's square never exceeds 2 * 255^2).
    const int64_t min2 = int64_t(m_minimum) * m_minimum;
    for (int y = p.y0; y <= p.y1; ++y)
        for (int x = p.x0; x <= p.x1; ++x) {
            if (region && !region->Contains(x, y))
                continue;
            const int gx = s[y][x + d] - s[y][x - d], gy = s[y + d][x] - s[y - d][x];
            const int q = gx * gx + gy * gy;
            // Comparing squares avoids a root for rejected pixels. Differences of 30 and 40 give q
            // = 2500, which passes a minimum of 10 (100) but fails one of 60 (3600).
            if (q >= min2) {
                const int m = tables.squareRoot[std::min(q, kSquareRootTableSize - 1)];
                mag[y][x] = static_cast<uint8_t>(m);
                dir[y][x] = static_cast<uint8_t>(Direction(gx, gy));
                m_maxMagnitude = std::max(m_maxMagnitude, m);
            } else {
                mag[y][x] = 0;
                dir[y][x] = 255;
            }
        }
}

void CEdgeDetection::ComputeSobelGradient(CZORImage* direction, int d) {
    uint8_t **s = m_source->GetRows(), **mag = m_gradient.GetTarget()->GetRows(), **dir = direction->GetRows();
    const FilterTables& tables = GetFilterTables();
    const CIntRect& p = m_processing;
    // The weights make a vertical step of height 20 give gx = 80, so q is 6400 / 4 = 1600. That
    // just reaches the limit for a minimum of 10, 16 * 100.
    const int64_t limit = 16 * int64_t(m_minimum) * m_minimum;
    // Columns x0+1 .. x1 read x + 1, which must stay in the source window.
    const int xEnd = std::min<int>(p.x1, m_source->x1 - 1);
    for (int y = p.y0 + 1; y <= p.y1 - 1; ++y)
        for (int x = p.x0 + 1; x <= xEnd; ++x) {
            const int gx = 2 * (s[y][x + 1] - s[y][x - 1]) + s[y - d][x + 1] + s[y + d][x + 1] - s[y - d][x - 1] -
                           s[y + d][x - 1];
            const int gu = 2 * (s[y - d][x] - s[y + d][x]) + s[y - d][x - 1] + s[y - d][x + 1] - s[y + d][x - 1] -
                           s[y + d][x + 1];
            const int q = (gx * gx + gu * gu) >> 2;
            if (q >= limit) {
                const int m = tables.squareRoot[std::min(q, kSquareRootTableSize - 1)];
                mag[y][x] = static_cast<uint8_t>(m);
                dir[y][x] = static_cast<uint8_t>(Direction(gx, gu));
                m_maxMagnitude = std::max(m_maxMagnitude, m);
            } else {
                mag[y][x] = 0;
                dir[y][x] = 255;
            }
        }
}

// The caller must keep x and y one pixel inside the image, as both neighbours are read.
bool CEdgeDetection::IsMaximum(uint8_t* const* mag, uint8_t* const* dir, int x, int y) const {
    const int direction = dir[y][x];
    // Pixels below the minimum carry 255 and have no direction.
    if (direction >= kSectorTableSize)
        return false;
    const int sector = GetFilterTables().sector[direction];
    const int dx = kSectorDx[sector], dy = kSectorDy[sector];
    const int m = mag[y][x];
    // Ties are broken on one side only, so a plateau yields one pixel. With 10, 50, 50, 10 along
    // the direction, the first 50 passes and the second fails because the pixel behind it is not
    // smaller.
    return m >= mag[y + dy][x + dx] && mag[y - dy][x - dx] < m;
}

bool CEdgeDetection::SuppressNonMaxima(CZORImage* direction, int t, CAlarm* cancel) {
    if (!direction || !m_target || !m_gradient.GetTarget())
        return false;
    // Without a threshold a quarter of the strongest magnitude decides: a maximum of 160 gives 40.
    // The gradient minimum is the floor either way.
    m_lowThreshold = t <= 0 ? std::max(m_minimum, m_maxMagnitude / 4) : std::max(t, m_minimum);
    const CIntRect& p = m_processing;
    // Fewer than four interior columns count as success with no edges; the target is still 0 from
    // Setup.
    if ((p.x1 - 1) - (p.x0 + 1) < 3)
        return true;
    uint8_t **mag = m_gradient.GetTarget()->GetRows(), **dir = direction->GetRows(), **out = m_target->GetRows();
    m_edgeCount = 0;
    for (int y = p.y0 + 1; y <= p.y1 - 1; ++y) {
        if (Expired(cancel))
            return false;
        // Losing pixels are not written, so the target must already be cleared. The one-pixel
        // margin keeps IsMaximum's neighbours inside the processing area.
        for (int x = p.x0 + 1; x <= p.x1 - 1; ++x)
            if (mag[y][x] >= m_lowThreshold && IsMaximum(mag, dir, x, y)) {
                out[y][x] = mag[y][x];
                ++m_edgeCount;
            }
    }
    return true;
}

bool CEdgeDetection::Detect(CZORImage* direction, CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel,
                            int distance, int threshold, int directionMode, bool sobel) {
    // A threshold of 0 or less becomes a minimum of 10 here, but is passed on unchanged below so
    // that suppression picks its automatic value.
    if (!Setup(direction, RectOf(corner0, corner1), distance, threshold <= 0 ? 10 : threshold, directionMode))
        return false;
    if (Expired(cancel))
        return false;
    if (sobel)
        ComputeSobelGradient(direction, distance);
    else
        ComputeGradient(direction, distance, nullptr);
    if (Expired(cancel))
        return false;
    return SuppressNonMaxima(direction, threshold, cancel);
}

bool CEdgeDetection::DetectInRegion(CZORImage* direction, const CRunRegion& region, CAlarm* cancel, int distance,
                                    int threshold) {
    if (region.IsEmpty())
        return false;
    const CIntRect box = region.bounds;
    if (!Setup(direction, box, distance, threshold <= 0 ? 10 : threshold, -1))
        return false;
    // Although 0 is a valid direction, the magnitude there is 0 too and fails the positive low
    // threshold.
    direction->FillOutsideRegion(region, 0);
    if (Expired(cancel))
        return false;
    ComputeGradient(direction, distance, &region);
    if (Expired(cancel))
        return false;
    return SuppressNonMaxima(direction, threshold, cancel);
}

// Works on the target left by SuppressNonMaxima. The magnitude image is reused for the marks, so
// neither suppression nor MarkEdges can follow without a new gradient. Missing images return true
// with nothing changed.
bool CEdgeDetection::Hysteresis(CZORImage* direction, int high) {
    CZORImage* marks = m_gradient.GetTarget();
    if (!direction || !marks || !m_target)
        return true;
    marks->Fill(0);
    uint8_t **mark = marks->GetRows(), **dir = direction->GetRows(), **edge = m_target->GetRows();
    const CIntRect& p = m_processing;
    const int low = m_minimum;
    auto visit = [&](int x, int y) {
        const int e = edge[y][x];
        if (e <= 0 || mark[y][x])
            return;
        if (e > high) {
            mark[y][x] = 1;
            return;
        }
        if (e < low || dir[y][x] >= kSectorTableSize)
            return;
        const int sector = GetFilterTables().sector[dir[y][x]];
        const int dx = kSectorDx[sector], dy = kSectorDy[sector];
        if (mark[y + dy][x + dx] || mark[y - dy][x - dx])
            mark[y][x] = 1;
    };
    for (int y = p.y0 + 1; y <= p.y1 - 1; ++y)
        for (int x = p.x0 + 1; x <= p.x1 - 1; ++x)
            visit(x, y);
    // The reverse sweep carries marks against the scan order. For 30, 30, 90 in a row with
    // horizontal directions, low 10 and high 80, the first sweep marks only the 90; this one then
    // links both 30s.
    for (int y = p.y1 - 1; y >= p.y0 + 1; --y)
        for (int x = p.x1 - 1; x >= p.x0 + 1; --x)
            visit(x, y);
    m_edgeCount = 0;
    for (int y = p.y0 + 1; y <= p.y1 - 1; ++y)
        for (int x = p.x0 + 1; x <= p.x1 - 1; ++x) {
            if (mark[y][x])
                ++m_edgeCount;
            else
                edge[y][x] = 0;
        }
    return true;
}

bool CEdgeDetection::MarkEdges(CZORImage* direction, bool edgesOnBlack, bool second, int percent, CAlarm* cancel) {
    // A percentage of the byte range: 20 gives 51. The wide product and the clamp keep extreme
    // values from overflowing.
    const int low = int(std::clamp<int64_t>(int64_t(percent) * 255 / 100, INT32_MIN, INT32_MAX));
    uint8_t edgeValue;
    const CIntRect rect = WindowOf(*m_target);
    if (edgesOnBlack) {
        m_target->Fill(0);
        edgeValue = second ? 255 : 1;
    } else {
        if (second)
            m_target->CopyRect(m_source, CPackedPoint(rect.x0, rect.y0), CPackedPoint(rect.x1, rect.y1), 4);
        else
            m_target->Fill(1);
        edgeValue = 0;
    }
    uint8_t** outs[4] = {m_target->GetRows(), m_target->IsColor() ? m_target->GetRedRows() : nullptr,
                         m_target->IsColor() ? m_target->GetGreenRows() : nullptr,
                         m_target->IsColor() ? m_target->GetBlueRows() : nullptr};
    auto set = [&](int x, int y) {
        for (uint8_t** o : outs)
            if (o)
                o[y][x] = edgeValue;
    };
    const CIntRect& p = m_processing;
    const CIntRect frame(p.x0 + 1, p.y0 + 1, p.x1 - 1, p.y1 - 1);
    // No maximum can be judged outside the frame, so this border receives the edge value.
    for (int y = rect.y0; y <= rect.y1; ++y)
        for (int x = rect.x0; x <= rect.x1; ++x)
            if (y < frame.y0 || y > frame.y1 || x < frame.x0 || x > frame.x1)
                set(x, y);
    uint8_t **mag = m_gradient.GetTarget()->GetRows(), **dir = direction->GetRows();
    for (int y = frame.y0; y <= frame.y1; ++y) {
        if (Expired(cancel))
            return false;
        for (int x = frame.x0; x <= frame.x1; ++x)
            if (mag[y][x] >= low && IsMaximum(mag, dir, x, y))
                set(x, y);
    }
    m_target->bilevel = 1;
    return true;
}

bool CEdgeDetection::ApplyAsFilter(CPackedPoint corner0, CPackedPoint corner1, int distance, bool edgesOnBlack,
                                   bool second, int thresholdPercent, CAlarm* cancel) {
    CImageBuffer direction;
    // The percentage serves unscaled as the gradient minimum. For 20 the minimum is 20, while
    // MarkEdges asks for 51, so the early cut loses no edge.
    if (!Setup(&direction, RectOf(corner0, corner1), distance, thresholdPercent, 0))
        return false;
    ComputeGradient(&direction, distance, nullptr);
    return MarkEdges(&direction, edgesOnBlack, second, thresholdPercent, cancel);
}

bool CEdgeDetection::ApplyAsFilterInRegion(const CRunRegion& region, int distance, bool edgesOnBlack, bool second,
                                           int thresholdPercent, CAlarm* cancel) {
    if (region.IsEmpty())
        return false;
    CImageBuffer direction;
    if (!Setup(&direction, region.bounds, distance, thresholdPercent, 0))
        return false;
    // Marking the outside with 255 makes IsMaximum reject those pixels even when a percentage of 0
    // lets every magnitude through.
    direction.FillOutsideRegion(region, 255);
    ComputeGradient(&direction, distance, &region);
    return MarkEdges(&direction, edgesOnBlack, second, thresholdPercent, cancel);
}

// The filter is local, so an image made for a null target would be freed on return; pass a target
// to get the result.
int RunEdgeDetection(CZORImage* source, CZORImage* target, CPackedPoint corner0, CPackedPoint corner1, int distance,
                     int thresholdPercent, bool edgesOnBlack, bool second, CAlarm* cancel) {
    CEdgeDetection filter;
    if (!filter.SetImages(source, target))
        return -78;
    if (!filter.ApplyAsFilter(corner0, corner1, distance, edgesOnBlack, second, thresholdPercent, cancel))
        return CIPFilters::Expired(cancel) ? -70 : -64;
    return 0;
}
