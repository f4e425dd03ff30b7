/*
 * Finds the edges in a rectangle of an image and walks points along them. DoEdgeDetection fixes
 * the box geometry, lets Gradients fill one buffer per direction and has ThinEdgeImage reduce both
 * to the local peaks, kept in the edge buffer that TracePoint follows. The buffers are all indexed
 * by the box's offset and width, so detection has to run before a point can be traced.
 */
#include "vision/edge/edge_image.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/draw/image_draw.h"

#include <algorithm>
#include <cstdlib>
#include <new>

uint8_t CEdge::s_traceColor = 6; // yellow

namespace {

// Steps for directions 1 to 8, running clockwise on screen because y grows downward; entry 0 stays
// put. Adding 1 to a direction turns it by 45 degrees, adding 2 by 90.
constexpr int kDx[9] = {0, -1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kDy[9] = {0, 0, -1, -1, -1, 0, 1, 1, 1};

// Brings a direction into 1 to 8: 9 becomes 1, 0 becomes 8 and -1 becomes 7. The added 8 is needed
// because % keeps the sign of a negative operand.
int Wrap(int d) {
    return ((d - 1) % 8 + 8) % 8 + 1;
}

} // namespace

CEdge::CEdge(bool colour, const CIntRect& rect) : m_colour(colour), m_rect(rect) {
    SetOptions(1, 0);
}

CEdge::CEdge(int bufferSize) {
    if (bufferSize > 0)
        m_vertical.reset(new (std::nothrow) uint8_t[bufferSize]());
}

CEdge::~CEdge() {
    if (!m_ownsEdges)
        m_edges.release();
}

void CEdge::Gradients(uint8_t* const* I, int wx0, int wy0, int wx1, int wy1, int threshold) {
    // Two pixels on each side are summed, hence the doubled threshold. A step from 50 to 90 gives
    // 180 - 100 = 80, passes a threshold of 30 (60 when doubled) and is stored as 40. The largest
    // sum, 510, halves to 255 and still fits a byte.
    const int g = 2 * threshold;
    // The taps reach from one pixel before to two after, so both directions are computed only
    // inside the window's margins: for a window of 0 to 99, from 1 to 96 at most.
    const int cx0 = std::max<int>(m_rect.x0, wx0 + 1), cx1 = std::min<int>(m_rect.x1, wx1 - 3);
    const int cy0 = std::max<int>(m_rect.y0, wy0 + 1), cy1 = std::min<int>(m_rect.y1, wy1 - 3);
    const int right = m_left + m_width - 1;
    auto vertical = [&](int x, int y) {
        const int dv = std::abs(I[y + 2][x] + I[y + 1][x] - I[y - 1][x] - I[y][x]);
        if (dv >= g) {
            uint8_t& v = m_vertical[(y - m_top) * m_width + (x - m_left)];
            v = static_cast<uint8_t>(std::max<int>(v, dv >> 1));
        }
    };
    auto horizontal = [&](int x, int y) {
        const int dh = std::abs(I[y][x + 2] + I[y][x + 1] - I[y][x - 1] - I[y][x]);
        if (dh >= g) {
            uint8_t& h = m_horizontal[(y - m_top) * m_width + (x - m_left)];
            h = static_cast<uint8_t>(std::max<int>(h, dh >> 1));
        }
    };
    for (int y = cy0; y <= cy1; ++y)
        for (int x = cx0; x <= cx1; ++x) {
            vertical(x, y);
            horizontal(x, y);
        }
    // Margins where the box reaches the window: one direction only, kept inside the box.
    if (m_rect.x0 <= wx0)
        for (int y = cy0; y <= cy1; ++y)
            for (int x = std::max(wx0, m_left); x < cx0; ++x)
                vertical(x, y);
    if (m_rect.x1 >= wx1 - 2)
        for (int y = cy0; y <= cy1; ++y)
            for (int x = std::max(cx1 + 1, m_left); x <= std::min(wx1, right); ++x)
                vertical(x, y);
    if (m_rect.y0 <= wy0)
        for (int y = std::max(wy0, m_top); y < cy0; ++y)
            for (int x = cx0; x <= cx1; ++x)
                horizontal(x, y);
    if (m_rect.y1 >= wy1 - 2)
        for (int y = std::max(cy1 + 1, m_top); y <= std::min(wy1, m_bottom); ++y)
            for (int x = cx0; x <= cx1; ++x)
                horizontal(x, y);
}

int CEdge::DoEdgeDetection(CImageDraw& context, int threshold) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CEdge::DoEdgeDetection");
    CTimingScope timing(statistic);
    m_left = m_rect.x0 - 1;
    m_top = m_rect.y0 - 1;
    m_bottom = m_rect.y1 + 1;
    m_width = m_rect.x1 - m_rect.x0 + 3;
    m_height = m_rect.y1 - m_rect.y0 + 3;
    // A rectangle of one pixel gives 3, so 2 or less means that its corners are inverted.
    if (m_width <= 2 || m_height <= 2)
        return -64;
    const _POINTPAIR window = context.GetWindow();
    const size_t n = static_cast<size_t>(m_width) * m_height;
    // The buffers must start at zero, since Gradients writes only responses that reach the
    // threshold and keeps the larger of the old and new value.
    m_vertical.reset(new (std::nothrow) uint8_t[n]());
    m_horizontal.reset(new (std::nothrow) uint8_t[n]());
    if (!m_vertical || !m_horizontal) {
        m_vertical.reset();
        m_horizontal.reset();
        return -64;
    }
    const int wx0 = window.first.x, wy0 = window.first.y, wx1 = window.second.x, wy1 = window.second.y;
    if (m_colour) {
        const int before = context.GetPlane();
        // The three planes go into the same buffers, which leaves the strongest response at each
        // pixel.
        for (int plane = 1; plane <= 3; ++plane) {
            context.SelectPlane(plane);
            if (uint8_t** rows = context.GetRowTable())
                Gradients(rows, wx0, wy0, wx1, wy1, threshold);
        }
        context.SelectPlane(before);
    } else if (uint8_t** rows = context.GetRowTable()) {
        Gradients(rows, wx0, wy0, wx1, wy1, threshold);
    }
    return ThinEdgeImage();
}

int CEdge::ThinEdgeImage() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CEdge::ThinEdgeImage");
    CTimingScope timing(statistic);
    const size_t n = static_cast<size_t>(m_width) * m_height;
    if (!m_vertical || !m_horizontal || n == 0)
        return -64;
    if (!m_edges) {
        m_edges.reset(new (std::nothrow) uint8_t[n]());
        m_ownsEdges = true;
        if (!m_edges)
            return -64;
    }
    static CTimingStatistic* inner = RegisterTimingStatistic("CEdge::ProcessAreaEdgeGradient");
    CTimingScope innerTiming(inner);
    const int w = m_width;
    // The outermost rows and columns are left out so that the neighbour reads stay inside the
    // buffers.
    for (int r = 1; r <= m_height - 2; ++r)
        for (int c = 1; c <= w - 2; ++c) {
            const int i = r * w + c;
            if (m_edges[i] == m_keepValue)
                continue;
            const uint8_t* v = m_vertical.get();
            const uint8_t* h = m_horizontal.get();
            // A peak must exceed the next neighbour but may equal the previous one, so a plateau
            // yields one edge pixel, its last: of 20, 40, 40, 10 only the second 40 is marked.
            const bool alongColumn = v[i] && v[i + w] < v[i] && v[i - w] <= v[i];
            const bool alongRow = h[i] && h[i + 1] < h[i] && h[i - 1] <= h[i];
            m_edges[i] = alongColumn || alongRow ? m_edgeValue : m_nonEdgeValue;
        }
    return 0;
}

// Checks no bounds; callers test the position and the edge buffer first.
bool CEdge::IsEdge(int x, int y) const {
    return m_edges[(y - m_top) * m_width + (x - m_left)] == m_edgeValue;
}

int CEdge::TracePoint(CImageDraw& context, int x, int y, int direction, int& outX, int& outY) {
    outX = x;
    outY = y;
    auto inside = [&](int px, int py) {
        return px >= m_left && px < m_left + m_width && py >= m_top && py < m_top + m_height;
    };
    if (!m_edges || !inside(x, y))
        return -64;
    const int d = Wrap(direction);
    if (!IsEdge(x, y)) {
        // A start off the edge is moved to the nearest edge pixel at right angles to the
        // direction, at most 5 steps away. For direction 1 (left) that means down, then up, at
        // each distance. Finding none returns 0 with the point unmoved.
        const int side = Wrap(d - 2), other = Wrap(d + 2);
        bool found = false;
        for (int k = 1; k <= 5 && !found; ++k)
            for (int s : {side, other}) {
                const int px = x + k * kDx[s], py = y + k * kDy[s];
                if (inside(px, py) && IsEdge(px, py)) {
                    x = px;
                    y = py;
                    found = true;
                    break;
                }
            }
        if (!found)
            return 0;
    }
    int lastX = x, lastY = y;
    // Every step moves forward along the direction, so the walk ends at the box; the cap guards it.
    for (int guard = m_width * m_height; guard > 0; --guard) {
        bool moved = false, left = false;
        // Straight ahead is tried first, then 45 degrees to either side. A neighbour outside the
        // box ends the whole trace.
        for (int t : {d, Wrap(d + 1), Wrap(d - 1)}) {
            const int px = x + kDx[t], py = y + kDy[t];
            if (!inside(px, py)) {
                left = true;
                break;
            }
            if (IsEdge(px, py)) {
                x = px;
                y = py;
                moved = true;
                break;
            }
        }
        if (left)
            break;
        if (!moved)
            for (int from : {Wrap(d + 1), Wrap(d - 1)}) {
                // Bridges a gap of one pixel by looking on from a diagonal neighbour that is not
                // an edge itself. Heading right from (10, 10) with (11, 10) missing, the search
                // goes through (11, 11) and can reach (12, 10).
                const int fx = x + kDx[from], fy = y + kDy[from];
                for (int t : {d, Wrap(d + 1), Wrap(d - 1), Wrap(d - 2), Wrap(d + 2)}) {
                    const int px = fx + kDx[t], py = fy + kDy[t];
                    if (inside(px, py) && IsEdge(px, py)) {
                        x = px;
                        y = py;
                        moved = true;
                        break;
                    }
                }
                if (moved)
                    break;
            }
        if (!moved)
            break;
        context.SetPixel(x, y, s_traceColor);
        lastX = x;
        lastY = y;
    }
    outX = lastX;
    outY = lastY;
    return 0;
}
