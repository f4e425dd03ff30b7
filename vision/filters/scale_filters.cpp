/*
 * Moves or halves pixels within a rectangle, plane by plane. The pyramid filter first allocates
 * its levels, which it owns until FreeLevels or its destructor, then computes each from the one
 * before, so the levels must be built in rising order. The flip and the row rotation keep no
 * result of their own and write straight to the target. All of them poll the alarm as they go, so
 * a cancelled call can leave its output partly written.
 */
#include "vision/filters/scale_filters.h"

#include "imaging/image/color_image.h"
#include "imaging/image/image_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

CScaleFilter::~CScaleFilter() {
    FreeLevels();
}

void CScaleFilter::FreeLevels() {
    for (int i = 0; i < m_levels.GetSize(); ++i)
        delete m_levels[i];
    m_levels.SetSize(0, true);
}

CZORImage* CScaleFilter::GetLevel(int i) const {
    return i >= 0 && i < m_levels.GetSize() ? m_levels[i] : nullptr;
}

bool CScaleFilter::AllocateLevels(CPackedPoint corner0, CPackedPoint corner1, int n, int b) {
    if (!SelectPlanes() || n <= 0 || n > 14 || b < 0)
        return false;
    FreeLevels();
    if (!m_levels.SetSize(n, true))
        return false;
    // Null entries let FreeLevels run after a failure part-way through the loop below.
    for (int i = 0; i < n; ++i)
        m_levels[i] = nullptr;
    // The rectangle is aligned to multiples of 2^n so that every level halves it without a
    // remainder. The source's start rounds up and its end rounds down, so no block reads outside
    // the source. With n = 2, source columns 0 to 99 and corners 10 and 50: x0 = max(7 >> 2, 3 >>
    // 2) << 2 = 4 and x1 = min(100 >> 2, 51 >> 2) << 2 = 48, which covers columns 4 to 47.
    const int d = (1 << n) - 1;
    const int x0 = std::max((corner0.x - d) >> n, (m_source->x0 + d) >> n) << n;
    const int y0 = std::max((corner0.y - d) >> n, (m_source->y0 + d) >> n) << n;
    const int x1 = std::min((m_source->x1 + 1) >> n, (corner1.x + 1) >> n) << n;
    const int y1 = std::min((m_source->y1 + 1) >> n, (corner1.y + 1) >> n) << n;
    if (x1 <= x0 || y1 <= y0) {
        FreeLevels();
        return false;
    }
    m_aligned = CIntRect(x0, y0, x1, y1); // end exclusive
    m_border = b;
    for (int i = 1; i <= n; ++i) {
        CZORImage* level = m_allColorPlanes ? static_cast<CZORImage*>(new (std::nothrow) CColorImage)
                                            : static_cast<CZORImage*>(new (std::nothrow) CImageBuffer);
        if (!level) {
            FreeLevels();
            return false;
        }
        m_levels[i - 1] = level;
        // The window starts at the halved origin and the border lies inside it, so core pixels sit
        // b further right and down than plain halving would put them. With x0 = 4, x1 = 48, i = 1
        // and b = 2 the window is 2 to 27 and the core 4 to 25.
        const CPackedPoint origin(x0 >> i, y0 >> i);
        const CPackedPoint end((x0 >> i) + ((x1 - x0) >> i) + 2 * b - 1, (y0 >> i) + ((y1 - y0) >> i) + 2 * b - 1);
        if (!level->SetWindow(origin, end, 1)) {
            FreeLevels();
            return false;
        }
        level->level = static_cast<uint8_t>(m_source->level + i);
    }
    return true;
}

bool CScaleFilter::BuildPyramid(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int n, int b) {
    if (!AllocateLevels(corner0, corner1, n, b))
        return false;
    const int coreW0 = m_aligned.x1 - m_aligned.x0, coreH0 = m_aligned.y1 - m_aligned.y0;
    for (int i = 1; i <= n; ++i) {
        CZORImage* prev = i == 1 ? m_source : m_levels[i - 2];
        CZORImage* level = m_levels[i - 1];
        // Core origin of the level before (in its own coordinates).
        const int px = i == 1 ? m_aligned.x0 : prev->x0 + b, py = i == 1 ? m_aligned.y0 : prev->y0 + b;
        const int cw = coreW0 >> i, ch = coreH0 >> i;
        const int lx = level->x0 + b, ly = level->y0 + b; // core origin of this level
        for (int s = m_sourceFirst, t = m_targetFirst; t <= m_targetLast; ++s, ++t) {
            if (Expired(cancel))
                return false;
            // Levels are stored under the target's plane numbers, so only the first step, which
            // reads the source itself, uses the source's number.
            uint8_t** in = PlaneRows(prev, i == 1 ? s : t);
            uint8_t** out = PlaneRows(level, t);
            if (!in || !out)
                continue;
            for (int l = 0; l < ch; ++l) {
                const uint8_t* r0 = in[py + 2 * l] + px;
                const uint8_t* r1 = in[py + 2 * l + 1] + px;
                uint8_t* o = out[ly + l] + lx;
                // Adding 2 before the shift rounds halves up: 1, 2, 2, 1 gives (6 + 2) >> 2 = 2.
                for (int k = 0; k < cw; ++k)
                    o[k] = static_cast<uint8_t>((r0[2 * k] + r0[2 * k + 1] + r1[2 * k] + r1[2 * k + 1] + 2) >> 2);
            }
            // The sides are widened first, so that the border rows copied from them also fill the
            // corners. With b = 2 a core row 5, 9 becomes 5, 5, 5, 9, 9, 9. The next level starts
            // at the core and never averages these pixels.
            if (b > 0 && cw > 0 && ch > 0) {
                // Rows of the core: replicate the first and last core pixel sideways.
                for (int l = 0; l < ch; ++l) {
                    uint8_t* row = out[ly + l];
                    std::memset(row + level->x0, row[lx], b);
                    std::memset(row + lx + cw, row[lx + cw - 1], b);
                }
                // Border rows repeat the first and last (already widened) core row.
                for (int j = 1; j <= b; ++j) {
                    std::memcpy(out[ly - j] + level->x0, out[ly] + level->x0, cw + 2 * b);
                    std::memcpy(out[ly + ch - 1 + j] + level->x0, out[ly + ch - 1] + level->x0, cw + 2 * b);
                }
            }
        }
    }
    return true;
}

int CFlipFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int type) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    if (type < 1 || type > 3)
        return 0;
    const int w = r.Width();
    CImageBuffer temporary;
    if (type == FLIP_BOTH &&
        !temporary.SetWindow(CPackedPoint(r.x0, r.y0), CPackedPoint(r.x1, r.y1), m_source->bytesPerPixel))
        return FILTER_ERR_PREPARE;
    // This line and the temporary image are shared by the plane calls below, which therefore have
    // to run one after another.
    std::vector<uint8_t> line(static_cast<size_t>(w));
    auto vertical = [&](uint8_t** src, uint8_t** dst) {
        if (Expired(cancel))
            return int(FILTER_ERR_CANCELLED);
        // Rows are exchanged in pairs from the outside in: for rows 0 to 4 the pairs are 0-4 and
        // 1-3, and row 2 meets itself. Row j is put aside before it is written, so the exchange
        // also holds when source and target rows are the same memory.
        for (int i = r.y0; i <= r.y0 + (r.y1 - r.y0) / 2; ++i) {
            const int j = r.y0 + r.y1 - i;
            if ((i - r.y0) % 50 == 0 && i != r.y0 && Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
            std::memcpy(line.data(), src[j] + r.x0, w);
            std::memcpy(dst[j] + r.x0, src[i] + r.x0, w);
            std::memcpy(dst[i] + r.x0, line.data(), w);
        }
        return 0;
    };
    // The row is copied whole before it is written in reverse, for the same reason.
    auto horizontal = [&](uint8_t** src, uint8_t** dst) {
        for (int y = r.y0; y <= r.y1; ++y) {
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
            std::memcpy(line.data(), src[y] + r.x0, w);
            uint8_t* d = dst[y] + r.x0;
            for (int x = 0; x < w; ++x)
                d[x] = line[w - 1 - x];
        }
        return 0;
    };
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        int result = 0;
        if (type == FLIP_VERTICAL)
            result = vertical(src, dst);
        else if (type == FLIP_HORIZONTAL)
            result = horizontal(src, dst);
        else if ((result = horizontal(src, temporary.GetRows())) == 0)
            result = vertical(temporary.GetRows(), dst);
        if (result == 0 && Expired(cancel))
            result = FILTER_ERR_CANCELLED;
        return result;
    });
}

int CReshuffleFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int split) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    const int w = r.Width();
    const int result = ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        // Rows 0 to 4 with split 3 arrive in the order 3, 4, 0, 1, 2; `to` runs on across both
        // loops. A split on the first or last row, or outside, copies the rows in their old order.
        // The rows are copied without a buffer, so a rotation needs source and target to be
        // separate memory.
        if (r.y0 < split && split < r.y1) {
            int to = r.y0;
            for (int y = split; y <= r.y1; ++y)
                std::memcpy(dst[to++] + r.x0, src[y] + r.x0, w);
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
            for (int y = r.y0; y < split; ++y)
                std::memcpy(dst[to++] + r.x0, src[y] + r.x0, w);
        } else {
            for (int y = r.y0; y <= r.y1; ++y) {
                if (Expired(cancel))
                    return int(FILTER_ERR_CANCELLED);
                std::memcpy(dst[y] + r.x0, src[y] + r.x0, w);
            }
        }
        return 0;
    });
    if (result)
        return result;
    // An alarm that expires after the last row still counts as cancelled, although the target is
    // complete.
    return Expired(cancel) ? FILTER_ERR_CANCELLED : 0;
}
