/*
 * Measures how far the edges of a located model have moved in the live image, per point and as a
 * field on a coarse grid. MeasureDisplacement drives the work: it caches the live rows of the
 * current level, sets up the pose, optionally shifts whole contours and then blocks of points, and
 * last fills pointTable point by point. Later steps start from the offsets of earlier ones, so
 * their order matters. PrepareLevel must have run for the level, because scoring reads its
 * distance, direction and strength maps. BuildDisplacementField then averages exact matches per
 * cell and fills the gaps.
 */
#include "vision/flaw/displacement_local.h"

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/run_region.h"
#include "imaging/pixel/pixel_math.h"
#include "vision/contour/field_cells.h"
#include "vision/contour/model_contour_list.h"
#include "vision/contour/model_level.h"
#include "vision/contour/model_shape_array.h"
#include "vision/matcher/contour_projection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// One pixel in the 14-bit fixed point used for poses and for contour and block offsets.
constexpr int32_t kOne = 16384;
constexpr int kMatched = 5;    // map value (fifths of a pixel) up to which a point lies on an edge
constexpr int kRejected = 254; // distance of a point whose live direction disagrees

// Whole pixels from tenths, half away from zero.
int RoundTenths(int v) {
    // 14 gives 1, 15 gives 2 and -15 gives -2. The symmetry makes the two probes on opposite sides
    // of a point mirror each other.
    return v >= 0 ? (v + 5) / 10 : (v - 5) / 10;
}

// A defined live direction that differs from the model code by 21..159 (more than 40 degrees).
bool Disagrees(int code, int live) {
    // Live values 254 and 255 carry no usable direction, so they can't reject a point.
    return live < 254 && !DirectionsAgree(code, live);
}

uint32_t Pack(int x, int y) {
    return CPackedPoint(x, y).ToWord();
}

int16_t ReadCell(const CImageBuffer& field, int x, int y) {
    int16_t v;
    std::memcpy(&v, field.GetRows()[y] + x * 2, 2);
    return v;
}

void WriteCell(CImageBuffer& field, int x, int y, int v) {
    // Saturates instead of wrapping: in units of 1/256 pixel the limits are about 128 pixels
    // either way.
    const int16_t s = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    std::memcpy(field.GetRows()[y] + x * 2, &s, 2);
}

int16_t ClampInt16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

} // namespace

CDisplacementLocal::CDisplacementLocal() = default;

CDisplacementLocal::~CDisplacementLocal() = default;

void CDisplacementLocal::Clear() {
    segments.Free();
    locatedPoints.Free();
    dxField.FreeBuffers();
    dyField.FreeBuffers();
    CDistanceMeasure::Clear();
    for (CImageBuffer& s : m_strengthMaps)
        s.FreeBuffers();
    // These pointed into buffers that have just been freed.
    m_distanceRows = m_directionRows = m_strengthRows = nullptr;
}

bool CDisplacementLocal::PrepareLevel(CModelContourList* contours, const CZORImage* edges, int edgeThreshold,
                                      int tolerancePixels, int level, bool useContours) {
    if (!CDistanceMeasure::PrepareLevel(contours, edges, edgeThreshold, tolerancePixels, level, useContours))
        return false;
    // The edge work image holds the thinned magnitudes: the live strength of every edge pixel. It is
    // copied because the work image of a coarse level is a temporary of the search.
    CImageBuffer& strength = m_strengthMaps[level];
    // Without a usable edge image the level is still prepared, but its strength map is empty and
    // CacheLiveRows leaves m_strengthRows null.
    if (!edges || !edges->valid || edges->bytesPerPixel != 1 || !edges->GetRows()) {
        strength.FreeBuffers();
        return true;
    }
    const CPackedPoint c0(edges->x0, edges->y0), c1(edges->x1, edges->y1);
    if (!strength.SetWindow(c0, c1, 1))
        return false;
    const int w = edges->x1 - edges->x0 + 1;
    // Rows are addressed by absolute x, so both sides of the copy start at x0. Copying row by row
    // allows the two images to have different strides.
    for (int y = edges->y0; y <= edges->y1; ++y)
        std::memcpy(strength.GetRows()[y] + edges->x0, edges->GetRows()[y] + edges->x0, size_t(w));
    return true;
}

// Takes the widest of the enabled searches, not their sum, and at least 4: a block range of 10 and
// a normal range of 6 give 10.
int CDisplacementLocal::GetMargin() const {
    int margin = 4;
    if (alignContours)
        margin = std::max<int>(margin, contourShiftRange);
    if (blockSearch || wholeLevel)
        margin = std::max<int>(margin, blockSearchRange);
    if (normalSearch)
        margin = std::max<int>(margin, normalSearchRange);
    return margin;
}

void CDisplacementLocal::SetMatchThreshold(int value) {
    if (m_level >= 0)
        m_tolerance[m_level] = value;
}

// Fetches the row pointers that the scoring methods read through. It must be called again whenever
// the level changes or a map gets a new window. The pointers are cleared first, so a failed call
// leaves none from an earlier window.
bool CDisplacementLocal::CacheLiveRows() {
    m_distanceRows = m_directionRows = m_strengthRows = nullptr;
    CImageBuffer* map = GetSelectedMap();
    CImageBuffer* dirs = GetSelectedDirections();
    if (!map || !dirs || !map->valid || !dirs->valid || !map->GetRows() || !dirs->GetRows())
        return false;
    // The window where both maps are defined.
    m_x0 = std::max<int>(map->x0, dirs->x0);
    m_y0 = std::max<int>(map->y0, dirs->y0);
    m_x1 = std::min<int>(map->x1, dirs->x1);
    m_y1 = std::min<int>(map->y1, dirs->y1);
    if (m_x0 > m_x1 || m_y0 > m_y1)
        return false;
    m_distanceRows = map->GetRows();
    m_directionRows = dirs->GetRows();
    const CImageBuffer& strength = m_strengthMaps[m_level];
    // The strength map is used only if it covers the whole common window, so a position tested
    // against that window is valid in all three maps.
    if (strength.valid && strength.GetRows() && strength.x0 <= m_x0 && strength.y0 <= m_y0 &&
        strength.x1 >= m_x1 && strength.y1 >= m_y1)
        m_strengthRows = strength.GetRows();
    return true;
}

// ---- normal search ----

int CDisplacementLocal::SearchAlongNormal(int x, int y, int code, int range, uint32_t corner0,
                                          uint32_t corner1, int strength, FfdNormalCandidate candidates[2]) {
    const CPackedPoint c0 = CPackedPoint::FromWord(corner0), c1 = CPackedPoint::FromWord(corner1);
    auto inside = [&](int px, int py) { return px >= c0.x && px <= c1.x && py >= c0.y && py <= c1.y; };
    const int e = LiveDistance(x, y);
    // Both sides start as "no move", with the model strength itself as the cost. A live edge must
    // therefore differ by less than that strength to win: for strength 60, live 100 costs 40 and
    // is taken, live 130 costs 70 and is not.
    for (int k = 0; k < 2; ++k)
        candidates[k] = FfdNormalCandidate{0, 0, e, strength};
    // The normal is (sin, cos) of twice the code, since codes step by 2 degrees.
    const int S = IntSinDegSigned(2 * code), C = IntCosDegSigned(2 * code);
    // The point already lies on an edge. If the direction fits, the search ends with a zero move;
    // if not, both sides are marked rejected, which lets the walk below look for another edge.
    if (e == 0) {
        if (!Disagrees(code, LiveDirection(x, y))) {
            const int c = std::abs(strength - LiveStrength(x, y));
            candidates[0].cost = candidates[1].cost = c;
            return 0;
        }
        candidates[0].distance = candidates[1].distance = kRejected;
    } else if (e / 5 <= range) {
        // Probes where the normal reaches the nearest edge, one on each side.
        const int r = S * e / 500, u = C * e / 500;
        const int offsets[2][2] = {{RoundTenths(-r), RoundTenths(-u)}, {RoundTenths(r), RoundTenths(u)}};
        for (int k = 0; k < 2; ++k) {
            const int px = x + offsets[k][0], py = y + offsets[k][1];
            // The jump counts only if it lands exactly on an edge pixel; otherwise the side keeps
            // its starting values for the walk.
            if (!inside(px, py) || LiveDistance(px, py) != 0)
                continue;
            FfdNormalCandidate& cand = candidates[k];
            if (Disagrees(code, LiveDirection(px, py))) {
                cand.distance = kRejected;
                continue;
            }
            const int c = std::abs(strength - LiveStrength(px, py));
            if (c < cand.cost) {
                cand = FfdNormalCandidate{offsets[k][0], offsets[k][1], 0, c};
            } else {
                cand.distance = kRejected;
            }
        }
    }
    // The walk is skipped as soon as one side has found an exact edge.
    if (candidates[0].distance != 0 && candidates[1].distance != 0) {
        // Walk outwards along the normal, one pixel per step, until a side finds an edge.
        for (int i = 1; i <= range; ++i) {
            const int p = S * i / 100, q = C * i / 100;
            const int offsets[2][2] = {{RoundTenths(-p), RoundTenths(-q)}, {RoundTenths(p), RoundTenths(q)}};
            bool set = false;
            for (int k = 0; k < 2; ++k) {
                const int px = x + offsets[k][0], py = y + offsets[k][1];
                if (!inside(px, py))
                    continue;
                FfdNormalCandidate& cand = candidates[k];
                const int D = LiveDistance(px, py);
                const int live = LiveDirection(px, py);
                // Accepts positions up to one pixel from an edge, if they are no worse than what
                // this side already has and the live direction is defined and agrees.
                if (D > kMatched || D > cand.distance || live == 255 || !DirectionsAgree(code, live))
                    continue;
                const int c = std::abs(strength - LiveStrength(px, py));
                if (c >= cand.cost)
                    continue;
                cand = FfdNormalCandidate{offsets[k][0], offsets[k][1], D, c};
                set = true;
            }
            // Both sides are tried at the same step before stopping, so equally near edges on
            // either side are both reported.
            if (set)
                break;
        }
    }
    return std::min(candidates[0].distance, candidates[1].distance);
}

// ---- contour spans and blocks ----

int CDisplacementLocal::ScoreContourSpan(int contour, int first, int end, const uint8_t* codes, int32_t tx,
                                         int32_t ty, const int32_t matrix[6], uint32_t corner0,
                                         uint32_t corner1) {
    // Cleared before the checks, so a refused call leaves a cost of 0 along with its score of 0.
    // On success the score is the return value and the cost is read through GetDistanceSum.
    SetDistanceSum(0);
    if (!GetSelectedMap() || !GetSelectedDirections() || !modelLevel || !m_distanceRows)
        return 0;
    const CModelContour* c = modelLevel->contours.Get(contour);
    if (!c || first < 0 || first > end || end > c->length || first == end || !codes)
        return 0;
    const CPackedPoint c0 = CPackedPoint::FromWord(corner0), c1 = CPackedPoint::FromWord(corner1);
    int matched = 0;
    int64_t cost = 0;
    for (int i = first; i < end; ++i) {
        const CContourPoint& p = c->points[i];
        // Points outside the window are scored at its border instead of being skipped, so the
        // percentage refers to the same number of points for any offset.
        const int x = std::clamp<int>(int((int64_t(matrix[0]) * p.x + int64_t(matrix[1]) * p.y + tx) >> 14),
                                      c0.x, c1.x);
        const int y = std::clamp<int>(int((int64_t(matrix[3]) * p.x + int64_t(matrix[4]) * p.y + ty) >> 14),
                                      c0.y, c1.y);
        const int D = LiveDistance(x, y);
        const int w = p.strength;
        cost += D;
        if (w > 0)
            cost += std::abs(w - LiveStrength(x, y)) * 100 / w;
        if (D <= kMatched && !Disagrees(codes[i], LiveDirection(x, y)))
            ++matched;
    }
    SetDistanceSum(static_cast<int32_t>(std::min<int64_t>(cost, INT32_MAX)));
    return matched * 100 / (end - first);
}

// Finds a shift for the points first to end - 1, relative to tx and ty. Every point searches along
// its normal and votes with the move it finds. Negative and non-negative moves are averaged apart,
// since edges on both sides would otherwise cancel out, and the two resulting shifts are scored
// against staying put.
bool CDisplacementLocal::SearchBlockOffset(int contour, int first, int end, int block, bool usePrevious,
                                           const int32_t matrix[6], int32_t tx, int32_t ty, int32_t* outDx,
                                           int32_t* outDy) {
    if (!outDx || !outDy)
        return false;
    *outDx = *outDy = 0;
    if (!GetSelectedMap() || !GetSelectedDirections() || GetEdgeThreshold() == 0 || !modelLevel ||
        !CacheLiveRows())
        return false;
    const CModelContour* c = modelLevel->contours.Get(contour);
    if (!c || first < 0 || first > end || end > c->length ||
        contour >= static_cast<int>(modelLevel->directionCodes.size()))
        return false;
    const uint8_t* codes = modelLevel->directionCodes[contour].data();
    const uint32_t corner0 = Pack(m_x0, m_y0), corner1 = Pack(m_x1, m_y1);

    // An axis with fewer than two votes falls back to the shift of the previous block, or to 0
    // when there is none.
    int32_t defaultX = 0, defaultY = 0;
    if (usePrevious && block > 0 && contour < static_cast<int>(blockOffsets.size()) &&
        block - 1 < static_cast<int>(blockOffsets[contour].size())) {
        defaultX = blockOffsets[contour][block - 1].dx;
        defaultY = blockOffsets[contour][block - 1].dy;
    }

    struct Bin {
        int count = 0;
        int64_t sum = 0;
    } xBins[2], yBins[2]; // [0] negative, [1] non-negative
    for (int i = first; i < end; ++i) {
        const int code = codes[i];
        // An edge tells nothing about movement along itself. Near codes 0, 90 and 180 the normal
        // has almost no x part, and near 45 and 135 almost no y part, so such points don't vote on
        // that axis.
        const bool xVotes = !(code >= 80 && code <= 100) && code < 170 && code > 10;
        const bool yVotes = !(code >= 35 && code <= 55) && !(code >= 125 && code <= 145);
        const CContourPoint& p = c->points[i];
        const int x = int((int64_t(matrix[0]) * p.x + int64_t(matrix[1]) * p.y + tx) >> 14);
        const int y = int((int64_t(matrix[3]) * p.x + int64_t(matrix[4]) * p.y + ty) >> 14);
        if (x < m_x0 || x > m_x1 || y < m_y0 || y > m_y1)
            continue;
        FfdNormalCandidate cand[2];
        const int d = SearchAlongNormal(x, y, code, blockSearchRange, corner0, corner1, p.strength, cand);
        if (d > kMatched)
            continue;
        // When both sides are equally near, both vote, usually into opposite bins.
        for (const FfdNormalCandidate& k : cand) {
            if (k.distance != d)
                continue;
            if (xVotes) {
                Bin& b = xBins[k.dx < 0 ? 0 : 1];
                ++b.count;
                b.sum += k.dx;
            }
            if (yVotes) {
                Bin& b = yBins[k.dy < 0 ? 0 : 1];
                ++b.count;
                b.sum += k.dy;
            }
        }
    }

    int bestScore = ScoreContourSpan(contour, first, end, codes, tx, ty, matrix, corner0, corner1);
    int32_t bestCost = GetDistanceSum();
    bool taken = false;
    for (int t = 0; t < 2; ++t) {
        // Mean move in fixed point: a sum of -6 over 3 votes is -2 pixels, stored as -32768.
        const int32_t ox =
            xBins[t].count >= 2 ? static_cast<int32_t>(xBins[t].sum * kOne / xBins[t].count) : defaultX;
        const int32_t oy =
            yBins[t].count >= 2 ? static_cast<int32_t>(yBins[t].sum * kOne / yBins[t].count) : defaultY;
        const int s =
            ScoreContourSpan(contour, first, end, codes, tx + ox, ty + oy, matrix, corner0, corner1);
        const int32_t cost = GetDistanceSum();
        // A score that is no lower or a cost that is no higher is enough. The second candidate is
        // compared with the values left by the first, so it wins ties.
        if (s >= bestScore || cost <= bestCost) {
            bestScore = std::max(bestScore, s);
            *outDx = ox;
            *outDy = oy;
            bestCost = cost;
            taken = true;
        }
    }
    return taken;
}

// Cuts every contour into blocks of blockLength points and searches a shift for each, starting
// from the pose plus the contour's own offset. AlignContours must therefore have finished. Blocks
// run in order, because each may fall back on its predecessor.
bool CDisplacementLocal::MeasureBlocks() {
    if (!modelLevel || modelLevel->contours.GetCount() == 0 || blockLength <= 0)
        return false;
    const int n = modelLevel->contours.GetCount();
    if (static_cast<int>(blockOffsets.size()) < n || static_cast<int>(contourOffsets.size()) < n)
        return false;
    for (int k = 0; k < n; ++k) {
        const CModelContour* c = modelLevel->contours.Get(k);
        const int length = c->length;
        // Rounds up: 25 points in blocks of 10 give 3 blocks, the last holding points 20 to 24.
        const int blocks = length > 0 ? (length - 1) / blockLength + 1 : 0;
        try {
            blockOffsets[k].assign(size_t(blocks), FfdBlockOffset{0, 0, 0});
        } catch (const std::bad_alloc&) {
            return false;
        }
        const int32_t tx = poseOffset[0] + contourOffsets[k].dx, ty = poseOffset[1] + contourOffsets[k].dy;
        for (int j = 0; j < blocks; ++j) {
            if (Expired())
                return false;
            const int i0 = j * blockLength, i1 = std::min((j + 1) * blockLength, length);
            int32_t dx = 0, dy = 0;
            // A failed search leaves the entry at 0, 0, 0, so MeasureContourPoints treats the
            // block as unmeasured.
            if (SearchBlockOffset(k, i0, i1, j, true, poseMatrix, tx, ty, &dx, &dy))
                blockOffsets[k][j] = FfdBlockOffset{dx, dy, 1};
        }
    }
    return true;
}

// ---- step A: whole contours ----

int CDisplacementLocal::ScoreContourAt(int contour, int32_t offsetX, int32_t offsetY, int32_t* cost) {
    if (cost)
        *cost = 0;
    const CModelContour* c = modelLevel ? modelLevel->contours.Get(contour) : nullptr;
    // Needs the rows cached by CacheLiveRows and direction codes prepared for the current pose.
    if (!c || c->length <= 0 || !m_distanceRows)
        return 0;
    const uint8_t* codes = modelLevel->directionCodes[contour].data();
    int matched = 0;
    int64_t sum = 0;
    for (int i = 0; i < c->length; ++i) {
        const CContourPoint& p = c->points[i];
        const int x = std::clamp<int>(
            int((int64_t(poseMatrix[0]) * p.x + int64_t(poseMatrix[1]) * p.y + poseOffset[0] + offsetX) >>
                14),
            m_x0, m_x1);
        const int y = std::clamp<int>(
            int((int64_t(poseMatrix[3]) * p.x + int64_t(poseMatrix[4]) * p.y + poseOffset[1] + offsetY) >>
                14),
            m_y0, m_y1);
        const int D = LiveDistance(x, y);
        sum += D;
        if (p.strength > 0)
            sum += std::abs(p.strength - LiveStrength(x, y)) * 100 / p.strength;
        if (D <= kMatched) {
            // A point on an edge of the wrong direction adds 70 to the cost and isn't counted as
            // matched.
            if (Disagrees(codes[i], LiveDirection(x, y)))
                sum += 70;
            else
                ++matched;
        }
    }
    if (cost)
        *cost = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
    return matched * 100 / c->length;
}

// Climbs from the shift passed in dx and dy to a better one, first in whole and then in half
// pixels, one axis at a time. The two values are overwritten only if at least half of the points
// match at the end; the return value is the best score either way.
int CDisplacementLocal::SearchContourShift(int contour, int32_t* dx, int32_t* dy, int range, int32_t* cost) {
    const CModelContour* c = modelLevel ? modelLevel->contours.Get(contour) : nullptr;
    if (!c || !dx || !dy)
        return 0;
    const uint8_t* codes = modelLevel->directionCodes[contour].data();
    const uint32_t corner0 = Pack(m_x0, m_y0), corner1 = Pack(m_x1, m_y1);
    const int32_t startX = *dx, startY = *dy;
    // The range is measured per axis from the starting shift, not from zero.
    const int64_t limit = int64_t(range) * kOne;
    int32_t x = startX, y = startY;
    auto score = [&](int32_t ox, int32_t oy, int32_t* sum) {
        const int s = ScoreContourSpan(contour, 0, c->length, codes, poseOffset[0] + ox, poseOffset[1] + oy,
                                       poseMatrix, corner0, corner1);
        *sum = GetDistanceSum();
        return s;
    };
    int32_t bestCost = 0;
    int best = score(x, y, &bestCost);
    for (int percent : {100, 50}) {
        if (best == 100)
            break;
        const int32_t step = kOne * percent / 100;
        const int32_t moves[4][2] = {{step, 0}, {-step, 0}, {0, step}, {0, -step}};
        for (int m = 0; m < 4 && best < 100; ++m) {
            bool movedPositive = false;
            for (;;) {
                const int32_t nx = x + moves[m][0], ny = y + moves[m][1];
                if (std::llabs(int64_t(nx) - startX) > limit || std::llabs(int64_t(ny) - startY) > limit)
                    break;
                int32_t sum = 0;
                const int s = score(nx, ny, &sum);
                // A move must both lower the cost and raise the score, so each accepted step
                // improves the score and the loop has to end.
                if (!(sum < bestCost && s > best))
                    break;
                x = nx;
                y = ny;
                best = s;
                bestCost = sum;
                movedPositive = m == 0 || m == 2;
                if (best == 100)
                    break;
            }
            // A step that paid off in the positive direction makes the way back pointless.
            if (movedPositive)
                ++m;
        }
    }
    if (cost)
        *cost = bestCost;
    if (best >= 50) {
        *dx = x;
        *dy = y;
    }
    return best;
}

// Gives contours an offset of their own in two passes. Unique model contours are paired with a
// similar closed live contour near their expected centre; the rest then try the offset of the
// nearest contour already aligned.
bool CDisplacementLocal::AlignContours() {
    if (!modelLevel)
        return false;
    CModelContourList& modelContours = modelLevel->contours;
    const int n = modelContours.GetCount();
    const CModelContourList* live = GetLevelContours(m_level);
    const int radius = modelLevel->duplicateRadius;
    if (live) {
        for (int k = 0; k < n; ++k) {
            if (Expired())
                return false;
            const CModelContour* mc = modelContours.Get(k);
            if (!mc->unique)
                continue;
            FfdContourOffset& off = contourOffsets[k];
            // The room left shrinks by the shift already applied, but not below 2 pixels: radius
            // 10 with a shift of 3 pixels leaves 7.
            const int tolX = std::max(2, radius - (std::abs(off.dx) >> 14));
            const int tolY = std::max(2, radius - (std::abs(off.dy) >> 14));
            const double ex = double(off.cx + off.dx) / kOne, ey = double(off.cy + off.dy) / kOne;
            const CModelContour* found = nullptr;
            bool several = false;
            for (int j = 0; j < live->GetCount() && !several; ++j) {
                const CModelContour* lc = live->Get(j);
                if (!lc->closed || std::fabs(lc->centreX - ex) > tolX || std::fabs(lc->centreY - ey) > tolY ||
                    !mc->IsSimilar(*lc))
                    continue;
                if (found)
                    several = true;
                found = lc;
            }
            // Two similar live contours within reach make the pairing ambiguous, so the contour is
            // left to the second pass.
            if (!found || several)
                continue;
            // The distance between the live centre and the projected model centre is the starting
            // shift, which the search may refine by up to 2 pixels.
            int32_t dx = static_cast<int32_t>(std::lround(found->centreX * kOne)) - off.cx;
            int32_t dy = static_cast<int32_t>(std::lround(found->centreY * kOne)) - off.cy;
            if (SearchContourShift(k, &dx, &dy, 2, nullptr) >= 50) {
                off.dx = dx;
                off.dy = dy;
                off.aligned = 1;
            }
        }
    }
    // Contours without a partner of their own follow the nearest aligned one when that fits better.
    for (int k = 0; k < n; ++k) {
        FfdContourOffset& off = contourOffsets[k];
        if (off.aligned)
            continue;
        if (Expired())
            return false;
        int nearest = -1;
        int64_t nearestDistance = INT64_MAX;
        for (int j = 0; j < n; ++j) {
            const FfdContourOffset& a = contourOffsets[j];
            if (!a.aligned || j == k)
                continue;
            // 819200 is 50 pixels. The loop stops here instead of skipping, which relies on the
            // contours being ordered by rising cy.
            if (int64_t(a.cy) - off.cy > 819200)
                break;
            const int64_t d = std::llabs(int64_t(a.cx) - off.cx) + std::llabs(int64_t(a.cy) - off.cy);
            if (d < nearestDistance) {
                nearestDistance = d;
                nearest = j;
            }
        }
        if (nearest < 0)
            continue;
        int32_t cost1 = 0, cost2 = 0;
        const int score1 = ScoreContourAt(k, 0, 0, &cost1);
        // The neighbour's shift is the starting point. Contours aligned earlier in this pass serve
        // as neighbours too, so an offset can spread from one to the next.
        int32_t dx = contourOffsets[nearest].dx, dy = contourOffsets[nearest].dy;
        const int score2 = SearchContourShift(k, &dx, &dy, 2, &cost2);
        // The shift is refused only if both score and cost are worse than without it.
        if (score2 < score1 && cost1 < cost2) {
            off.dx = off.dy = 0;
            off.aligned = 0;
        } else {
            off.dx = dx;
            off.dy = dy;
            off.aligned = 1;
        }
    }
    return true;
}

// ---- step C and the point table ----

int CDisplacementLocal::MeasureContourPoints(int contour, int firstRecord) {
    const CModelContour* c = modelLevel->contours.Get(contour);
    const uint8_t* codes = modelLevel->directionCodes[contour].data();
    const FfdContourOffset& off = contourOffsets[contour];
    const std::vector<FfdBlockOffset>& blocks = blockOffsets[contour];
    const bool useBlocks = blockSearch || wholeLevel;
    const uint32_t corner0 = Pack(m_x0, m_y0), corner1 = Pack(m_x1, m_y1);
    int matched = 0;
    // Continues the running sum of the contours before; MeasureDisplacement clears it once ahead
    // of the first.
    int64_t costSum = GetDistanceSum();
    int lastX = 0, lastY = 0; // last good displacement, whole pixels
    for (int i = 0; i < c->length; ++i) {
        const CContourPoint& p = c->points[i];
        const int code = codes[i];
        // Starts from the contour's offset and adds the block's, because block shifts were
        // measured on top of it.
        int32_t ox = off.dx, oy = off.dy;
        const int b = blockLength > 0 ? i / blockLength : 0;
        if (useBlocks && b < static_cast<int>(blocks.size()) && blocks[b].measured) {
            ox += blocks[b].dx;
            oy += blocks[b].dy;
        }
        const int x = std::clamp<int>(
            int((int64_t(poseMatrix[0]) * p.x + int64_t(poseMatrix[1]) * p.y + poseOffset[0] + ox) >> 14),
            m_x0, m_x1);
        const int y = std::clamp<int>(
            int((int64_t(poseMatrix[3]) * p.x + int64_t(poseMatrix[4]) * p.y + poseOffset[1] + oy) >> 14),
            m_y0, m_y1);
        int d = LiveDistance(x, y);
        int mx = 0, my = 0;
        uint8_t normal = 0;
        if (normalSearch) {
            FfdNormalCandidate cand[2];
            d = SearchAlongNormal(x, y, code, normalSearchRange, corner0, corner1, p.strength, cand);
            // The side whose live strength is closer to the model's wins; on equal cost the second
            // one does.
            const FfdNormalCandidate& chosen = cand[0].cost < cand[1].cost ? cand[0] : cand[1];
            mx = chosen.dx;
            my = chosen.dy;
            normal = 1;
        } else if (d <= kMatched && Disagrees(code, LiveDirection(x, y))) {
            d = kRejected;
        }
        costSum += d;
        if (d < 6) {
            ++matched;
            lastX = mx;
            lastY = my;
        } else {
            // An unmatched point borrows the last good move on this contour and is measured again
            // there. It isn't counted as matched even if the new distance is small, but
            // FindMissingEdges will see that distance. With normal cleared, the borrowed move
            // alone doesn't qualify it for the field.
            mx = lastX;
            my = lastY;
            normal = 0;
            const int qx = x + mx, qy = y + my;
            if (qx >= m_x0 && qx <= m_x1 && qy >= m_y0 && qy <= m_y1) {
                d = LiveDistance(qx, qy);
                if (d <= kMatched && Disagrees(code, LiveDirection(qx, qy)))
                    d = kRejected;
            }
        }
        FfdPointRecord& r = pointTable[firstRecord + i];
        r.x = static_cast<int16_t>(x);
        r.y = static_cast<int16_t>(y);
        r.mx = static_cast<int16_t>(x + mx);
        r.my = static_cast<int16_t>(y + my);
        r.distance = static_cast<uint8_t>(std::min(d, 255));
        // Joins both parts in units of 1/256 pixel: mx = 2 with ox = 8192 (half a pixel) gives 512
        // + 128 = 640, or 2.5 pixels.
        r.dx = mx * 256 + ox / 64;
        r.dy = my * 256 + oy / 64;
        r.direction = static_cast<uint8_t>(code);
        r.strength = p.strength;
        r.normalMatched = normal;
        // Rounded up to whole pixels, so 640 becomes 3, and the box grows by that much on both
        // sides of the point.
        const int ax = (std::abs(r.dx) + 255) >> 8, ay = (std::abs(r.dy) + 255) >> 8;
        measuredBox[0] = ClampInt16(std::min<int64_t>(measuredBox[0], int64_t(x) - ax));
        measuredBox[1] = ClampInt16(std::min<int64_t>(measuredBox[1], int64_t(y) - ay));
        measuredBox[2] = ClampInt16(std::max<int64_t>(measuredBox[2], int64_t(x) + ax));
        measuredBox[3] = ClampInt16(std::max<int64_t>(measuredBox[3], int64_t(y) + ay));
    }
    SetDistanceSum(static_cast<int32_t>(std::min<int64_t>(costSum, INT32_MAX)));
    return matched;
}

// Returns the percentage of model points matched at the current level, or 0 on failure or expiry.
// Contour alignment and block search depend on the rows, direction codes, pose and empty offset
// lists set up here, in this order.
int CDisplacementLocal::MeasureDisplacement(CModelShapeArray& shapes, const CSimilarityPose& pose,
                                            bool learnFlag) {
    model = &shapes;
    learn = learnFlag;
    wholeLevel = 0; // the whole-level step is never run; it only widened the search margin
    segments.SetCount(0);
    const int W = shapes.GetCurrentLevelIndex();
    modelLevel = &shapes.GetLevel(W);
    if (!SelectLevel(W))
        return 0;
    SetMatchThreshold(kMatched);

    locatedPoints.SetCount(0);
    dxField.FreeBuffers();
    dyField.FreeBuffers();
    std::memset(wholeLevelDx, 0, sizeof(wholeLevelDx));
    std::memset(wholeLevelDy, 0, sizeof(wholeLevelDy));
    SetDistanceSum(0);
    if (!CacheLiveRows())
        return 0;
    const int angle = pose.angle == kNoAngle ? 0 : pose.angle >> 14;
    if (!PrepareDirectionCodes(*modelLevel, angle))
        return 0;
    const CPoseMatrix m = MakePoseMatrix(pose, 1 << W);
    poseMatrix[0] = m.m00;
    poseMatrix[1] = m.m01;
    // The scoring methods take their translation from poseOffset; of the matrix they read only
    // entries 0, 1, 3 and 4.
    poseMatrix[2] = pose.tx / (1 << W);
    poseMatrix[3] = m.m10;
    poseMatrix[4] = m.m11;
    poseMatrix[5] = pose.ty / (1 << W);
    poseOffset[0] = m.tx;
    poseOffset[1] = m.ty;

    CModelContourList& contours = modelLevel->contours;
    const int n = contours.GetCount();
    int total = 0;
    try {
        contourOffsets.assign(size_t(n), FfdContourOffset{});
        blockOffsets.assign(size_t(n), {});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (int k = 0; k < n; ++k) {
        const CModelContour* c = contours.Get(k);
        total += c->length;
        FfdContourOffset& off = contourOffsets[k];
        // 8192 is half a pixel. AlignContours compares this centre as a fractional position
        // instead of cutting it with >> 14, so it needs no rounding share.
        off.cx = static_cast<int32_t>(m.m00 * c->centreX + m.m01 * c->centreY + m.tx - 8192);
        off.cy = static_cast<int32_t>(m.m10 * c->centreX + m.m11 * c->centreY + m.ty - 8192);
    }
    // One record per model point, contour after contour; the contour checks rely on this layout to
    // find a contour's records.
    if (total <= 0 || !pointTable.SetCountZeroed(total))
        return 0;

    if (alignContours && !AlignContours())
        return 0;
    if (blockSearch && !MeasureBlocks())
        return 0;

    // Left and top start high so that the first point replaces them; right and bottom start at 0
    // and can't become negative.
    measuredBox[0] = measuredBox[1] = 32000;
    measuredBox[2] = measuredBox[3] = 0;
    SetDistanceSum(0);
    int matched = 0, record = 0;
    for (int k = 0; k < n; ++k) {
        if (Expired())
            return 0;
        matched += MeasureContourPoints(k, record);
        record += contours.Get(k)->length;
    }
    measuredBox[0] = std::max<int16_t>(measuredBox[0], 0);
    measuredBox[1] = std::max<int16_t>(measuredBox[1], 0);
    // Whole percent, rounded down: 3 matches out of 400 points give 0, and the fields freed above
    // then stay empty.
    const int fit = matched * 100 / total;
    if (fit > 0)
        BuildDisplacementField();
    return fit;
}

// Reports a full fit without measuring and takes the box from the region at the pose. If no region
// can be built, the previous box remains.
int CDisplacementLocal::RegionOnlyFit(CModelShapeArray& shapes, const CSimilarityPose& pose) {
    model = &shapes;
    CRunRegion region;
    if (shapes.BuildRoiRegionAtPose(pose, region) && !region.IsEmpty()) {
        measuredBox[0] = ClampInt16(region.bounds.x0);
        measuredBox[1] = ClampInt16(region.bounds.y0);
        measuredBox[2] = ClampInt16(region.bounds.x1);
        measuredBox[3] = ClampInt16(region.bounds.y1);
    }
    return 100;
}

// ---- the displacement field ----

bool CDisplacementLocal::BuildDisplacementField() {
    const int fs = fieldShift;
    const int gx0 = FieldCellBefore(measuredBox[0], fs), gy0 = FieldCellBefore(measuredBox[1], fs);
    const int gx1 = FieldCellAfter(measuredBox[2], fs), gy1 = FieldCellAfter(measuredBox[3], fs);
    if (!dxField.SetWindow(CPackedPoint(gx0, gy0), CPackedPoint(gx1, gy1), 2) ||
        !dyField.SetWindow(CPackedPoint(gx0, gy0), CPackedPoint(gx1, gy1), 2)) {
        dxField.FreeBuffers();
        dyField.FreeBuffers();
        return false;
    }
    dxField.level = dyField.level = static_cast<uint8_t>(fs);
    dxField.Fill(0);
    dyField.Fill(0);
    // Without an enabled search there are no local moves, so the zero field is already complete.
    if (!wholeLevel && !alignContours && !normalSearch && !blockSearch)
        return true;

    const int w = gx1 - gx0 + 1, h = gy1 - gy0 + 1;
    std::vector<int32_t> sumX, sumY;
    std::vector<int32_t> count;
    try {
        sumX.assign(size_t(w) * h, 0);
        sumY.assign(size_t(w) * h, 0);
        count.assign(size_t(w) * h, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto at = [&](int cx, int cy) { return size_t(cy - gy0) * w + size_t(cx - gx0); };

    // The measured points, dumped for offline inspection; formatted here, written in one go.
    std::string dump;
    char line[96];
    const bool useBlocks = blockSearch || wholeLevel;
    int record = 0;
    for (int k = 0; k < modelLevel->contours.GetCount(); ++k) {
        const CModelContour* c = modelLevel->contours.Get(k);
        dump += '\n';
        for (int i = 0; i < c->length; ++i) {
            const FfdPointRecord& r = pointTable[record + i];
            const int b = blockLength > 0 ? i / blockLength : 0;
            const bool blockMeasured =
                useBlocks && b < static_cast<int>(blockOffsets[k].size()) && blockOffsets[k][b].measured;
            // Only points with a measured move of some kind are used; the others would pull the
            // cell means towards zero.
            if (!(r.normalMatched || contourOffsets[k].aligned || blockMeasured))
                continue;
            const int n = std::snprintf(line, sizeof line, "%d, %d, %4.1f, %4.1f\n", r.mx, r.my, r.dx / 256.0,
                                        r.dy / 256.0);
            // snprintf returns the length it wanted, which can exceed the buffer; what was really
            // written is at most 95 characters.
            if (n > 0)
                dump.append(line, size_t(std::min<int>(n, sizeof line - 1)));
            // The dump takes near matches as well, but only points exactly on a live edge feed the
            // field.
            if (r.distance != 0)
                continue;
            const int cx = r.mx >> fs, cy = r.my >> fs;
            if (cx < gx0 || cx > gx1 || cy < gy0 || cy > gy1)
                continue;
            const size_t a = at(cx, cy);
            sumX[a] += r.dx;
            sumY[a] += r.dy;
            ++count[a];
        }
        record += c->length;
    }
    dump += '\n';
    // If the file can't be opened, the dump is skipped and the field is built all the same.
    if (std::FILE* f = std::fopen(kFfdDiagnosticFile, "w")) {
        std::fwrite(dump.data(), 1, dump.size(), f);
        std::fclose(f);
    }

    for (size_t a = 0; a < count.size(); ++a)
        if (count[a]) {
            sumX[a] /= count[a];
            sumY[a] /= count[a];
            // From here on count is no longer a number of points but the pass in which a cell was
            // filled: 1 for measured cells, k + 1 for those filled in pass k.
            count[a] = 1;
        }

    // Holes take the mean of their filled neighbours, growing one ring per pass.
    bool holes = false;
    for (int k = 1; k <= 9; ++k) {
        holes = false;
        for (int cy = gy0 + 1; cy < gy1; ++cy)
            for (int cx = gx0 + 1; cx < gx1; ++cx) {
                const size_t a = at(cx, cy);
                if (count[a])
                    continue;
                int64_t sx = 0, sy = 0;
                int used = 0;
                for (int ny = cy - 1; ny <= cy + 1; ++ny)
                    for (int nx = cx - 1; nx <= cx + 1; ++nx) {
                        const size_t b = at(nx, ny);
                        // Limiting neighbours to count <= k leaves out cells filled in this same
                        // pass. Pass 1 reads only measured cells and writes 2, so the result
                        // doesn't depend on the scan order.
                        if (count[b] >= 1 && count[b] <= k) {
                            sx += sumX[b];
                            sy += sumY[b];
                            ++used;
                        }
                    }
                if (used) {
                    sumX[a] = static_cast<int32_t>(sx / used);
                    sumY[a] = static_cast<int32_t>(sy / used);
                    count[a] = k + 1;
                } else {
                    holes = true;
                }
            }
        if (!holes)
            break;
    }
    // Holes left after nine passes are filled sideways: cells before the first filled one copy it,
    // and later holes copy their left neighbour. A row with no filled inner cell stays at 0.
    if (holes) {
        for (int cy = gy0 + 1; cy < gy1; ++cy) {
            int firstFilled = -1;
            for (int cx = gx0 + 1; cx < gx1 && firstFilled < 0; ++cx)
                if (count[at(cx, cy)])
                    firstFilled = cx;
            if (firstFilled < 0)
                continue;
            const size_t f = at(firstFilled, cy);
            for (int cx = gx0 + 1; cx < firstFilled; ++cx) {
                sumX[at(cx, cy)] = sumX[f];
                sumY[at(cx, cy)] = sumY[f];
                count[at(cx, cy)] = 1;
            }
            // Has to run left to right, because a hole copies the cell just written and so carries
            // a value across a wide gap.
            for (int cx = firstFilled + 1; cx < gx1; ++cx)
                if (!count[at(cx, cy)]) {
                    sumX[at(cx, cy)] = sumX[at(cx - 1, cy)];
                    sumY[at(cx, cy)] = sumY[at(cx - 1, cy)];
                    count[at(cx, cy)] = 1;
                }
        }
    }
    for (int cy = gy0; cy <= gy1; ++cy)
        for (int cx = gx0; cx <= gx1; ++cx) {
            WriteCell(dxField, cx, cy, sumX[at(cx, cy)]);
            WriteCell(dyField, cx, cy, sumY[at(cx, cy)]);
        }
    // The border repeats the cells inside it.
    if (h > 2)
        for (int cx = gx0; cx <= gx1; ++cx) {
            WriteCell(dxField, cx, gy0, ReadCell(dxField, cx, gy0 + 1));
            WriteCell(dyField, cx, gy0, ReadCell(dyField, cx, gy0 + 1));
            WriteCell(dxField, cx, gy1, ReadCell(dxField, cx, gy1 - 1));
            WriteCell(dyField, cx, gy1, ReadCell(dyField, cx, gy1 - 1));
        }
    // Runs after the rows, so the top and bottom cells it copies already hold their final values.
    if (w > 2)
        for (int cy = gy0; cy <= gy1; ++cy) {
            WriteCell(dxField, gx0, cy, ReadCell(dxField, gx0 + 1, cy));
            WriteCell(dyField, gx0, cy, ReadCell(dyField, gx0 + 1, cy));
            WriteCell(dxField, gx1, cy, ReadCell(dxField, gx1 - 1, cy));
            WriteCell(dyField, gx1, cy, ReadCell(dyField, gx1 - 1, cy));
        }
    if (w > 2 && h > 2) {
        const int corners[4][4] = {{gx0, gy0, gx0 + 1, gy0 + 1},
                                   {gx1, gy0, gx1 - 1, gy0 + 1},
                                   {gx0, gy1, gx0 + 1, gy1 - 1},
                                   {gx1, gy1, gx1 - 1, gy1 - 1}};
        for (const auto& q : corners) {
            WriteCell(dxField, q[0], q[1], ReadCell(dxField, q[2], q[3]));
            WriteCell(dyField, q[0], q[1], ReadCell(dyField, q[2], q[3]));
        }
    }
    return true;
}
