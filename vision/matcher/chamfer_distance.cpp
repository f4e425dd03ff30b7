/*
 * Builds one byte map per pyramid level: edge pixels become 0, all others start at kChamferFar,
 * and two in-place raster passes lower them to the cheapest path from an edge. PrepareFromEdges
 * selects the level before it builds, so the selected map, scale and tolerance belong to that
 * level even when the build then fails. A cancel alarm, when set, is queried before each inner row
 * of both passes. FillHoles is independent of the levels and works on the byte image it is given.
 */
#include "vision/matcher/chamfer_distance.h"

#include "foundation/alarm/alarm.h"

#include <algorithm>

CChamferDistance::CChamferDistance() = default;

bool CChamferDistance::Expired() const {
    return m_cancel && m_cancel->IsExpired();
}

void CChamferDistance::Clear() {
    for (int i = 0; i < kChamferLevels; ++i) {
        m_maps[i].FreeBuffers();
        m_directions[i].FreeBuffers();
        m_sources[i] = nullptr;
    }
    // With no level selected GetTolerance returns 0, although the stored tolerances are kept.
    m_selectedMap = nullptr;
    m_selectedDirections = nullptr;
    m_level = -1;
    m_scale = 1;
}

bool CChamferDistance::SelectLevel(int level) {
    if (level < 0 || level >= kChamferLevels) {
        m_selectedMap = nullptr;
        m_selectedDirections = nullptr;
        m_level = -1;
        m_scale = 1;
        return false;
    }
    m_selectedMap = &m_maps[level];
    m_selectedDirections = &m_directions[level];
    m_level = level;
    m_scale = 1 << level;
    return true;
}

CImageBuffer* CChamferDistance::GetDirectionImage(int level) {
    return level >= 0 && level < kChamferLevels ? &m_directions[level] : nullptr;
}

CImageBuffer* CChamferDistance::GetDistanceMap(int level) {
    return level >= 0 && level < kChamferLevels ? &m_maps[level] : nullptr;
}

bool CChamferDistance::ChamferTransform(CImageBuffer& map) {
    uint8_t** rows = map.GetRows();
    if (!map.valid || !rows || map.x1 - map.x0 + 1 <= 6)
        return false;
    const int x0 = map.x0, y0 = map.y0, x1 = map.x1, y1 = map.y1;
    // Forward pass from the row above and the left neighbour, backward pass from the row below
    // and the right neighbour: together they reach every pixel from every direction. The border
    // rows and columns keep their values.
    for (int y = y0 + 1; y <= y1 - 1; ++y) {
        // A cancel leaves the map partly lowered, so after false its values are not finished
        // distances.
        if (Expired())
            return false;
        uint8_t* up = rows[y - 1];
        uint8_t* row = rows[y];
        for (int x = x0 + 1; x <= x1 - 1; ++x) {
            // The minimum can only lower the pixel's own value, so the result fits the byte. The
            // left neighbour was already updated in this pass, so distances run on along the row:
            // 0, 5, 10, 15.
            int v = row[x];
            v = std::min(v, up[x - 1] + 7);
            v = std::min(v, row[x - 1] + 5);
            v = std::min(v, up[x + 1] + 7);
            v = std::min(v, up[x] + 5);
            row[x] = static_cast<uint8_t>(v);
        }
    }
    for (int y = y1 - 1; y >= y0 + 1; --y) {
        if (Expired())
            return false;
        uint8_t* row = rows[y];
        uint8_t* down = rows[y + 1];
        for (int x = x1 - 1; x >= x0 + 1; --x) {
            int v = row[x];
            v = std::min(v, down[x - 1] + 7);
            v = std::min(v, row[x + 1] + 5);
            v = std::min(v, down[x + 1] + 7);
            v = std::min(v, down[x] + 5);
            row[x] = static_cast<uint8_t>(v);
        }
    }
    return true;
}

bool CChamferDistance::PrepareFromEdges(const CZORImage& edges, int tolerancePixels, int level) {
    if (!SelectLevel(level))
        return false;
    m_sources[level] = nullptr;
    uint8_t** src = edges.GetRows();
    if (!edges.valid || !src)
        return false;
    CImageBuffer& map = m_maps[level];
    // The map takes the window of the edge image, so the same x and y address both below.
    if (!map.SetWindow(CPackedPoint(edges.x0, edges.y0), CPackedPoint(edges.x1, edges.y1), 1))
        return false;
    // In map units: 3 pixels become 15.
    m_tolerance[level] = tolerancePixels * 5;
    map.Fill(kChamferFar);
    if (map.x1 - map.x0 <= 1)
        return false;
    uint8_t** dst = map.GetRows();
    for (int y = map.y0; y <= map.y1; ++y)
        for (int x = map.x0; x <= map.x1; ++x)
            if (src[y][x])
                dst[y][x] = 0;
    return ChamferTransform(map);
}

// Each pass reads neighbours its scan has not reached yet, so it carries values by one pixel only
// and the middle of a wide hole stays 255. The smallest neighbour wins: 40, 255 and 90 give 40.
bool CChamferDistance::FillHoles(CImageBuffer& image) {
    uint8_t** rows = image.GetRows();
    if (!image.valid || !rows || image.x1 - image.x0 + 1 <= 6)
        return false;
    const int x0 = image.x0, y0 = image.y0, x1 = image.x1, y1 = image.y1;
    // Forward from the lower right neighbours, then backward from the upper left ones; the last
    // row and column have no lower right neighbours and are left to the backward pass.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (rows[y][x] == 255)
                rows[y][x] = std::min({rows[y][x + 1], rows[y + 1][x + 1], rows[y + 1][x]});
    for (int y = y1; y > y0; --y)
        for (int x = x1; x > x0; --x)
            if (rows[y][x] == 255)
                rows[y][x] = std::min({rows[y][x - 1], rows[y - 1][x - 1], rows[y - 1][x]});
    return true;
}
