#include "codes/linear/corner_detect.h"

#include "codes/linear/line_cache.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {
constexpr int kMaxTrace = 2000;
constexpr int kStep[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}}; // right, down, left, up

double FoldDegrees(double d) {
    while (d > 90)
        d -= 180;
    while (d < -90)
        d += 180;
    return d;
}

double LineDegrees(CPackedPoint a, CPackedPoint b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (dx == 0 && dy == 0)
        return 0;
    if (dx == 0)
        return 90;
    return FoldDegrees(std::atan(-dy / dx) * 180.0 / M_PI);
}
} // namespace

int CCornerDetect::Setup(uint8_t* const* rows, const CIntRect& window, const CIntRect& box) {
    m_rows = rows;
    const bool wide = window.Width() >= 800;
    m_lookBack = wide ? 10 : 5;
    m_bendLimit = wide ? 50 : 25;
    m_bounds = CIntRect(std::max(box.x0 + 2, window.x0 + 3), std::max(box.y0 + 2, window.y0 + 3),
                        std::min(box.x1 - 3, window.x1 - 3), std::min(box.y1 - 3, window.y1 - 3));
    return 0;
}

namespace {
// The traces of one run of the tool on this thread (the run of its moved-line cache), by all a
// trace depends on: the image (its row table and the start's row), the bounds and bend test, the start,
// directions, contrast and polarity. The row table, bounds and bend test name a filling: another
// of them starts a new one. Full, it keeps what it holds and adds nothing.
class CTraceCache {
public:
    struct Terms {
        const void* rows = nullptr;
        CIntRect bounds;
        int lookBack = 0, bendLimit = 0;
        bool operator==(const Terms& t) const {
            return rows == t.rows && bounds.x0 == t.bounds.x0 && bounds.y0 == t.bounds.y0 &&
                   bounds.x1 == t.bounds.x1 && bounds.y1 == t.bounds.y1 && lookBack == t.lookBack &&
                   bendLimit == t.bendLimit;
        }
    };
    // What names a trace within a filling: the start's row and the rest packed in one word.
    struct Key {
        uint64_t row = 0, rest = 0;
        bool operator==(const Key&) const = default;
    };
    struct Result {
        int code = 0, written = 0;
        CPackedPoint corner, second;
    };
    // Slots of other fillings read as empty; when the stamps wrap, all are cleared once.
    void Sync(uint32_t run, const Terms& terms) {
        if (m_slots.empty())
            m_slots.resize(kSlots);
        if (run == m_run && terms == m_terms && m_stamp != 0)
            return;
        m_run = run;
        m_terms = terms;
        if (++m_stamp == 0) {
            for (Slot& s : m_slots)
                s.stamp = 0;
            m_stamp = 1;
        }
        m_used = 0;
    }
    bool Find(const Key& key, Result& result) const {
        const Slot& s = m_slots[static_cast<size_t>(SlotOf(key))];
        if (s.stamp != m_stamp)
            return false;
        result = {s.code, s.written, s.corner, s.second};
        return true;
    }
    void Add(const Key& key, const Result& result) {
        if (m_used >= kSlots / 2)
            return;
        Slot& s = m_slots[static_cast<size_t>(SlotOf(key))];
        if (s.stamp == m_stamp)
            return;
        s = {key,
             m_stamp,
             static_cast<int16_t>(result.code),
             static_cast<uint16_t>(result.written),
             result.corner,
             result.second};
        ++m_used;
    }

private:
    static constexpr int kBits = 13;
    static constexpr int kSlots = 1 << kBits; // at most half of them used
    // 32 bytes: a quarter of the table the full key took, so more of it stays near the cache.
    struct Slot {
        Key key;
        uint32_t stamp = 0; // the filling that added it; 0 never
        int16_t code = 0;
        uint16_t written = 0;
        CPackedPoint corner, second;
    };
    int SlotOf(const Key& key) const {
        const uint64_t h = (key.row * 0x9E3779B97F4A7C15ull ^ key.rest) * 0xC2B2AE3D27D4EB4Full;
        int i = static_cast<int>(h >> (64 - kBits));
        while (m_slots[static_cast<size_t>(i)].stamp == m_stamp &&
               !(m_slots[static_cast<size_t>(i)].key == key))
            i = (i + 1) & (kSlots - 1);
        return i;
    }

    std::vector<Slot> m_slots;
    uint32_t m_run = 0, m_stamp = 0;
    Terms m_terms;
    int m_used = 0;
};

CTraceCache& RunTraces() {
    thread_local CTraceCache traces;
    return traces;
}
} // namespace

int CCornerDetect::Trace(CPackedPoint start, int main, int side, int minContrast, int polarity,
                         CPackedPoint& corner, CPackedPoint& second) {
    const CSampledLineCache& run = RunLineCache();
    int written = 0;
    // The rest of the key packs the contrast and polarity in 24 and 4 bits: others are traced afresh.
    if (!run.IsActive() || !m_rows || !Inside(start.x, start.y) || minContrast < 0 ||
        minContrast >= (1 << 24) || polarity < 0 || polarity > 15)
        return Follow(start, main, side, minContrast, polarity, corner, second, written);
    const CTraceCache::Key key{uint64_t(reinterpret_cast<uintptr_t>(m_rows[start.y])),
                               (uint64_t(uint16_t(start.x)) << 48) | (uint64_t(uint16_t(start.y)) << 32) |
                                   (uint64_t(uint32_t(minContrast)) << 8) | (uint64_t(polarity) << 4) |
                                   (uint64_t(main & 3) << 1) | uint64_t(side != 0 ? 1 : 0)};
    CTraceCache& traces = RunTraces();
    traces.Sync(run.Run(), {m_rows, m_bounds, m_lookBack, m_bendLimit});
    CTraceCache::Result kept;
    if (traces.Find(key, kept)) {
        if (kept.written & 1)
            corner = kept.corner;
        if (kept.written & 2)
            second = kept.second;
        return kept.code;
    }
    kept.code = Follow(start, main, side, minContrast, polarity, corner, second, written);
    kept.written = written;
    kept.corner = corner;
    kept.second = second;
    traces.Add(key, kept);
    return kept.code;
}

int CCornerDetect::Follow(CPackedPoint start, int main, int side, int minContrast, int polarity,
                          CPackedPoint& corner, CPackedPoint& second, int& written) {
    written = 0;
    // Side 0 steps along the main direction turned a quarter turn clockwise (y grows downwards).
    const int perpendicular = side == 0 ? (main + 1) % 4 : (main + 3) % 4;
    const int mx = kStep[main][0], my = kStep[main][1];
    const int px = kStep[perpendicular][0], py = kStep[perpendicular][1];
    if (!Inside(start.x, start.y))
        return -21;
    m_points.clear();
    int x = start.x, y = start.y;
    const int L = m_lookBack;
    for (;;) {
        if (static_cast<int>(m_points.size()) >= kMaxTrace)
            return -25;
        m_points.emplace_back(x, y);
        const int n = static_cast<int>(m_points.size());
        if (n > 2 * L + 1) {
            const CPackedPoint p = m_points[n - 1 - 2 * L], m = m_points[n - 1 - L], q = m_points[n - 1];
            const int64_t qx = q.x - p.x, qy = q.y - p.y;
            const int64_t c = int64_t(m.x - p.x) * qy - int64_t(m.y - p.y) * qx;
            const int64_t len2 = qx * qx + qy * qy;
            // 10 c^2 / len2 > limit in whole numbers, without the divide: 10 c^2 >= (limit + 1) len2.
            if (len2 > 0 && 10 * c * c >= (int64_t(m_bendLimit) + 1) * len2) {
                corner = m;
                written |= 1;
                break;
            }
        }
        // The five candidates of the next row (or column): two back to two ahead along the main
        // direction.
        const int nx = x + px, ny = y + py;
        bool decided = false;
        int bestK = 0;
        if (Inside(nx, ny) && Inside(nx - 2 * mx, ny - 2 * my) && Inside(nx + 2 * mx, ny + 2 * my)) {
            int g[5];
            for (int k = -2; k <= 2; ++k)
                g[k + 2] = m_rows[ny + k * my][nx + k * mx];
            const int hi = *std::max_element(g, g + 5), lo = *std::min_element(g, g + 5);
            if (hi - lo >= minContrast) {
                const int e = (hi + lo) / 2;
                int sense = polarity;
                if (sense == 0) {
                    sense = 2;
                    for (int k = 0; k < 4; ++k)
                        if (g[k] != e) {
                            sense = g[k] > e ? 1 : 2;
                            break;
                        }
                }
                for (int k = 0; k < 4 && !decided; ++k) {
                    const bool crosses =
                        sense == 1 ? (g[k] > e && g[k + 1] <= e) : (g[k] < e && g[k + 1] >= e);
                    if (!crosses)
                        continue;
                    decided = true;
                    bestK = std::abs(g[k] - e) < std::abs(g[k + 1] - e) ? k - 2 : k - 1;
                }
            }
        }
        if (!decided) {
            corner = m_points[std::max(0, n - 3)];
            written |= 1;
            break;
        }
        x = nx + bestK * mx;
        y = ny + bestK * my;
        if (x == start.x && y == start.y)
            return -20;
    }
    if (m_points.size() < 2) {
        second = CPackedPoint(-1, -1);
        written |= 2;
        return -20;
    }
    second = m_points[1];
    written |= 2;
    return 0;
}

int CCornerDetect::FindCorner(CPackedPoint start, CPackedPoint a, CPackedPoint b, CPackedPoint& corner0,
                              CPackedPoint& corner1, int minContrast, int polarity, int expectedAngle) {
    corner0 = corner1 = start;
    if (!m_rows)
        return -20;
    const int dx = b.x - a.x, dy = b.y - a.y;
    const int main = std::abs(dx) < std::abs(dy) ? (dy > 0 ? 1 : 3) : (dx >= 0 ? 0 : 2);
    CPackedPoint second0, second1;
    const int r0 = Trace(start, main, 0, minContrast, polarity, corner0, second0);
    if (r0 != 0 && r0 != -20)
        return r0;
    const int r1 = Trace(start, main, 1, minContrast, polarity, corner1, second1);
    if (r1 != 0 && r1 != -20)
        return r1;
    if (r0 != 0 && r1 != 0)
        return -20;
    if (corner0.x == corner1.x && corner0.y == corner1.y)
        return -20;
    const bool moved0 = r0 == 0 && !(corner0.x == start.x && corner0.y == start.y);
    const bool moved1 = r1 == 0 && !(corner1.x == start.x && corner1.y == start.y);
    if (moved0 && moved1) {
        const double ax = corner0.x - second0.x, ay = corner0.y - second0.y;
        const double bx = corner1.x - second1.x, by = corner1.y - second1.y;
        const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
        const double cosine = la > 0 && lb > 0 ? (ax * bx + ay * by) / (la * lb) : -1;
        if (cosine > -0.9205 && expectedAngle == -10000)
            return -20; // the edge bends at the start
    }
    if (expectedAngle == -10000)
        return 0;
    double angle = 0;
    if (moved0 && moved1)
        angle = LineDegrees(corner0, corner1);
    else if (moved0)
        angle = LineDegrees(second0, corner0);
    else if (moved1)
        angle = LineDegrees(second1, corner1);
    if (angle < -45 && expectedAngle > 0)
        angle += 180;
    else if (angle > 45 && expectedAngle < 0)
        angle -= 180;
    return std::fabs(angle - expectedAngle) <= 23 ? 0 : -20;
}
