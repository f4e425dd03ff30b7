/*
 * Floods a rectangle from its border inwards, so that an inside pixel ends at the lowest level at
 * which a 4-connected path from the border can reach it. ReconstructPlane does this in one sweep
 * with a queue for each of the 256 levels; its descending form works on inverted values and turns
 * them back at the end. FillHolesIterativePlane gets the ascending result in private buffers, by
 * passes that repeat until nothing changes or the limit is met.
 */
#include "vision/filters/reconstruct_plane.h"

#include "foundation/alarm/alarm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// A first-in-first-out queue of packed points that grows by 1024 points and keeps what was read
// until it is freed.
class CPointQueue {
public:
    static constexpr int kStep = 1024;

    bool Push(uint32_t p) {
        if (m_count == m_capacity) {
            std::unique_ptr<uint32_t[]> grown(new (std::nothrow) uint32_t[size_t(m_capacity) + kStep]);
            if (!grown)
                return false;
            if (m_count)
                std::memcpy(grown.get(), m_points.get(), sizeof(uint32_t) * m_count);
            m_points = std::move(grown);
            m_capacity += kStep;
        }
        m_points[m_count++] = p;
        return true;
    }
    bool Empty() const { return m_read == m_count; }
    // The caller tests Empty first. m_read is an index, so it stays valid when a push moves the
    // points to a larger block.
    uint32_t Pop() { return m_points[m_read++]; }
    // Allocates the first block by pushing a point and taking it back, so a lack of memory shows
    // before the border is seeded.
    bool Reserve() { return Push(0) && (--m_count, true); }

private:
    std::unique_ptr<uint32_t[]> m_points;
    int m_capacity = 0;
    int m_count = 0;
    int m_read = 0;
};

// Sixteen bits a coordinate, read back unsigned: both must lie in 0 to 65535.
uint32_t Pack(int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

} // namespace

int ReconstructPlane(uint8_t* const* src, uint8_t* const* dst, const CIntRect& r, bool descending, int connectivity,
                     CAlarm* cancel) {
    for (int y = r.y0; y <= r.y1; ++y)
        std::memset(dst[y] + r.x0, 255, size_t(r.x1 - r.x0 + 1));
    if (cancel && cancel->IsExpired())
        return -70;
    std::vector<CPointQueue> queues(256);
    for (CPointQueue& q : queues)
        if (!q.Reserve())
            return -64;
    // Values the propagation works on: inverted for the descending form.
    auto value = [&](int x, int y) { return descending ? 255 - src[y][x] : src[y][x]; };
    auto seed = [&](int x, int y) {
        dst[y][x] = src[y][x];
        return queues[value(x, y)].Push(Pack(x, y));
    };
    for (int x = r.x0; x <= r.x1; ++x)
        if (!seed(x, r.y0))
            return -64;
    // The side columns leave out the corners, and a rectangle one pixel wide or high has no pixel
    // seeded twice.
    for (int y = r.y0 + 1; y < r.y1; ++y)
        if (!seed(r.x0, y) || (r.x1 != r.x0 && !seed(r.x1, y)))
            return -64;
    if (r.y1 != r.y0)
        for (int x = r.x0; x <= r.x1; ++x)
            if (!seed(x, r.y1))
                return -64;
    if (connectivity == 4) {
        // Border pixels are seeds only: the flood reaches the inside alone.
        auto inside = [&](int x, int y) { return x > r.x0 && x < r.x1 && y > r.y0 && y < r.y1; };
        bool popped = true;
        while (popped) {
            popped = false;
            // Lowest level first, and max keeps v at l or above, so the first value a pixel gets
            // is its final one. Border 10, wall 80, hole 20: the wall takes max(80, 10) = 80 and,
            // popped at level 80, gives the hole max(20, 80) = 80. Level 255 needs no turn: its
            // pixels could only hand on 255, which is also the mark of a pixel not yet reached.
            for (int l = 0; l < 255; ++l) {
                CPointQueue& q = queues[l];
                for (;;) {
                    if (cancel && cancel->IsExpired())
                        return -70;
                    if (q.Empty())
                        break;
                    popped = true;
                    const uint32_t p = q.Pop();
                    const int px = int(p & 0xFFFF), py = int(p >> 16);
                    const int nx[4] = {px - 1, px + 1, px, px}, ny[4] = {py, py, py - 1, py + 1};
                    for (int k = 0; k < 4; ++k) {
                        const int x = nx[k], y = ny[k];
                        if (!inside(x, y) || dst[y][x] != 255)
                            continue;
                        const int v = std::max(value(x, y), l);
                        dst[y][x] = uint8_t(v);
                        if (!queues[v].Push(Pack(x, y)))
                            return -64;
                    }
                }
            }
        }
    }
    // Only the inside holds inverted values; the border kept its source values. A peak of 200
    // inside a border of 50 became max(55, 205) = 205 and returns as 50.
    if (descending)
        for (int y = r.y0 + 1; y < r.y1; ++y)
            for (int x = r.x0 + 1; x < r.x1; ++x)
                dst[y][x] = uint8_t(255 - dst[y][x]);
    return 0;
}

int FillHolesIterativePlane(uint8_t* const* src, uint8_t* const* dst, const CIntRect& r, int connectivity) {
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    std::unique_ptr<uint8_t[]> mask(new (std::nothrow) uint8_t[size_t(w) * h]);
    std::unique_ptr<uint8_t[]> marker(new (std::nothrow) uint8_t[size_t(w) * h]);
    if (!mask || !marker)
        return -64;
    auto M = [&](int x, int y) -> uint8_t& { return marker[size_t(y) * w + x]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            mask[size_t(y) * w + x] = src[r.y0 + y][r.x0 + x];
            const bool frame = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            M(x, y) = frame ? mask[size_t(y) * w + x] : 255;
        }
    for (int pass = 0; pass < 100 && connectivity == 4; ++pass) {
        bool changed = false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t m = M(x, y);
                if (x > 0)
                    m = std::min(m, M(x - 1, y));
                if (y > 0)
                    m = std::min(m, M(x, y - 1));
                // The mask is the floor, which also keeps the frame pixels fixed. For a middle row
                // 10, 50, 20, 60, 10 between two frame rows of 255, the forward pass sets the
                // inside to 50, 50, 60 and the backward pass changes nothing: the 20 is filled to
                // 50.
                m = std::max(m, mask[size_t(y) * w + x]);
                changed |= m != M(x, y);
                M(x, y) = m;
            }
        for (int y = h - 1; y >= 0; --y)
            for (int x = w - 1; x >= 0; --x) {
                uint8_t m = M(x, y);
                if (x < w - 1)
                    m = std::min(m, M(x + 1, y));
                if (y < h - 1)
                    m = std::min(m, M(x, y + 1));
                m = std::max(m, mask[size_t(y) * w + x]);
                changed |= m != M(x, y);
                M(x, y) = m;
            }
        if (!changed)
            break;
    }
    for (int y = 0; y < h; ++y)
        std::memcpy(dst[r.y0 + y] + r.x0, &marker[size_t(y) * w], size_t(w));
    return 1;
}
