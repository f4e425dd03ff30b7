/*
 * Scores how well contours fit a distance map under a similarity pose, and climbs to better poses.
 * A level is selected and its map prepared first, from contours or edges; the scorers then refresh
 * the rotated direction codes, turn the pose into a fixed-point matrix and look up the projected
 * points. A point matches when its distance is within tolerance and its direction agrees or is
 * unknown. The searches weigh the percentage together with m_distanceSum, while the projecting
 * scorers leave records in m_projected from which runs of missed points are counted and drawn.
 */
#include "vision/matcher/distance_measure.h"

#include "foundation/alarm/alarm.h"
#include "imaging/draw/image_draw.h"
#include "vision/contour/model_level.h"
#include "vision/matcher/contour_projection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kUnitsPerRadian = 16384.0 * 180.0 / 3.14159265358979323846;

int Mod180(int v) {
    v %= 180;
    return v < 0 ? v + 180 : v;
}

int Clamp(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The common window of the map and the direction image.
struct Window {
    int x0, y0, x1, y1;
    bool Empty() const { return x1 < x0 || y1 < y0; }
};

// Intersects the windows so that one clamped position can index the rows of both images. The
// result can be empty, and clamping to it would then give an invalid position, so callers test
// Empty() before a lookup.
Window CommonWindow(const CZORImage& map, const CZORImage* directions) {
    Window w{map.x0, map.y0, map.x1, map.y1};
    if (directions) {
        w.x0 = std::max<int>(w.x0, directions->x0);
        w.y0 = std::max<int>(w.y0, directions->y0);
        w.x1 = std::min<int>(w.x1, directions->x1);
        w.y1 = std::min<int>(w.y1, directions->y1);
    }
    return w;
}

bool Usable(const CZORImage* image) {
    return image && image->valid && image->GetRows();
}

// The shift rounds down: 30.9 degrees gives 30, but -0.5 degrees, stored as -8192, gives -1. A
// pose without an angle counts as unrotated.
int AngleDegrees(int32_t angle) {
    return angle == kNoAngle ? 0 : angle >> 14;
}

} // namespace

// Builds a rotation and scaling about the pose's centre, followed by its translation, with 14
// fraction bits throughout. At scale 16384 and 90 degrees, with centre (10, 10) in pixels and no
// translation, tx is 163840 + 163840 + 8192 and the point (20, 10) maps to (10, 20). The divisor
// shrinks centre and translation only.
CPoseMatrix MakePoseMatrix(const CSimilarityPose& pose, int divisor) {
    CPoseMatrix m;
    const double a = pose.angle == kNoAngle ? 0.0 : pose.angle / kUnitsPerRadian;
    const double c = std::cos(a) * pose.scale, s = std::sin(a) * pose.scale;
    m.m00 = static_cast<int32_t>(c);
    m.m01 = static_cast<int32_t>(-s);
    m.m10 = static_cast<int32_t>(s);
    m.m11 = static_cast<int32_t>(c);
    // These are 64-bit because a centre at 1000 pixels is 16384000, and its product with an entry
    // near 16384 exceeds 32 bits.
    const int64_t cx = pose.cx / divisor, cy = pose.cy / divisor;
    const int64_t tx = pose.tx / divisor, ty = pose.ty / divisor;
    // 8192 is half a pixel, which makes the later shift by 14 round to the nearest pixel.
    m.tx = static_cast<int32_t>(tx + cx - ((m.m00 * cx + m.m01 * cy) >> 14) + 8192);
    m.ty = static_cast<int32_t>(ty + cy - ((m.m10 * cx + m.m11 * cy) >> 14) + 8192);
    return m;
}

CDistanceMeasure::CDistanceMeasure() = default;
CDistanceMeasure::~CDistanceMeasure() = default;

void CDistanceMeasure::Clear() {
    CChamferDistance::Clear();
    m_projected.Free();
    m_workMap.FreeBuffers();
    m_rotated.Free();
    m_cachedLive = nullptr;
    m_distanceSum = 0;
    m_currentAngle = 0;
    segmentCount = 0;
    segmentTotal = 0;
    m_edgeThreshold = 0;
}

// The margin of the live contour's map comes from GetTolerance(), so choosing a level drops the
// cached contour and the next PrepareContourMap call rebuilds the map, even for the same contour.
bool CDistanceMeasure::SelectLevel(int level) {
    m_cachedLive = nullptr;
    return CChamferDistance::SelectLevel(level);
}

bool CDistanceMeasure::PrepareLevel(CModelContourList* contours, const CZORImage* edges, int edgeThreshold,
                                    int tolerancePixels, int level, bool useContours) {
    m_edgeThreshold = edgeThreshold;
    if (!SelectLevel(level))
        return false;
    m_sources[level] = contours;
    if (useContours && contours)
        return PrepareFromContours(*contours, tolerancePixels, level);
    if (!edges)
        return false;
    return PrepareFromEdges(*edges, tolerancePixels, level);
}

// Seeds a map over the list's window with 0 at contour points and kChamferFar elsewhere, then lets
// ChamferTransform spread the distances. Contours of three points or fewer leave no seed. When
// time runs out the transform is not reached, so the map must not be used after a false result.
bool CDistanceMeasure::PrepareFromContours(CModelContourList& list, int tolerancePixels, int level) {
    if (!SelectLevel(level))
        return false;
    const CPackedPoint c0 = CPackedPoint::FromWord(list.window[0]),
                       c1 = CPackedPoint::FromWord(list.window[1]);
    CImageBuffer& map = m_maps[level];
    if (!map.SetWindow(c0, c1, 1))
        return false;
    // Map distances count 5 per pixel, so a tolerance of 4 pixels is stored as 20.
    m_tolerance[level] = tolerancePixels * 5;
    map.Fill(kChamferFar);
    uint8_t** rows = map.GetRows();
    for (int i = 0; i < list.GetCount(); ++i) {
        if (Expired())
            return false;
        const CModelContour* c = list.Get(i);
        if (c->length <= 3)
            continue;
        for (int k = 0; k < c->length; ++k) {
            const CContourPoint& p = c->points[k];
            if (map.ContainsPoint(p.x, p.y))
                rows[p.y][p.x] = 0;
        }
    }
    return ChamferTransform(map);
}

// Builds m_workMap around a single live contour, or keeps it when the same contour was mapped
// last. The contour is recognised by its address alone, so its points must stay unchanged while it
// is cached; SelectLevel and Clear drop the entry.
bool CDistanceMeasure::PrepareContourMap(const CModelContour* live) {
    if (!live)
        return false;
    if (live == m_cachedLive && m_workMap.valid)
        return true;
    // Dropped before the rebuild, so a failure on the way cannot leave the old contour paired with
    // a half-written map.
    m_cachedLive = nullptr;
    if (live->length <= 3 || live->points.GetCount() < live->length)
        return false;
    int bx0 = 32767, by0 = 32767, bx1 = -32768, by1 = -32768;
    for (int k = 0; k < live->length; ++k) {
        const CContourPoint& p = live->points[k];
        bx0 = std::min<int>(bx0, p.x);
        by0 = std::min<int>(by0, p.y);
        bx1 = std::max<int>(bx1, p.x);
        by1 = std::max<int>(by1, p.y);
    }
    const int t = GetTolerance() / 5;
    // The window reaches two pixels past the tolerance, so a point clamped to an uncut side lies
    // too far from the contour to match. With t = 4, a contour starting at x = 20 gets x0 = 14,
    // and one starting at 5 gets 0 instead of -1.
    const int x0 = bx0 - t < 3 ? 0 : bx0 - t - 2, y0 = by0 - t < 3 ? 0 : by0 - t - 2;
    if (!m_workMap.SetWindow(CPackedPoint(x0, y0), CPackedPoint(bx1 + t + 2, by1 + t + 2), 1))
        return false;
    m_workMap.Fill(kChamferFar);
    uint8_t** rows = m_workMap.GetRows();
    for (int k = 0; k < live->length; ++k)
        rows[live->points[k].y][live->points[k].x] = 0;
    if (!ChamferTransform(m_workMap))
        return false;
    m_cachedLive = live;
    return true;
}

// Counts the points that land within tolerance and have a fitting direction. The distances of all
// points, matched or not, are added to m_distanceSum, so a caller has to reset it before its first
// contour.
int CDistanceMeasure::CountMatches(const CContourPoint* points, int n, const uint8_t* codes,
                                   const CPoseMatrix& m, const CImageBuffer& map,
                                   const CZORImage* directions) {
    const Window w = CommonWindow(map, directions);
    if (w.Empty())
        return 0;
    uint8_t** mapRows = map.GetRows();
    uint8_t** dirRows = directions ? directions->GetRows() : nullptr;
    const int tol = GetTolerance();
    int matched = 0;
    int32_t sum = 0;
    for (int k = 0; k < n; ++k) {
        // A point projected outside the window reads the nearest border pixel instead of being
        // left out, so it still weighs on the sum and the percentage.
        const int x = Clamp((m.m00 * points[k].x + m.m01 * points[k].y + m.tx) >> 14, w.x0, w.x1);
        const int y = Clamp((m.m10 * points[k].x + m.m11 * points[k].y + m.ty) >> 14, w.y0, w.y1);
        const int v = mapRows[y][x];
        sum += v;
        if (v > tol)
            continue;
        // Values of 254 and above carry no direction, and 255 stands in when there is no direction
        // image; in both cases distance alone decides.
        const int live = dirRows ? dirRows[y][x] : 255;
        if (live >= 254 || DirectionsAgree(codes[k], live))
            ++matched;
    }
    m_distanceSum += sum;
    return matched;
}

// Percentage of points matched on the selected map, for one contour when contourIndex is 0 or
// more, otherwise for the selected contours or, with scoreAll, the whole list. 45 matches in 60
// points give 75, and having no points to score gives 0.
int CDistanceMeasure::ScoreSelectedAtPose(CModelLevel& level, const CSimilarityPose& pose, int contourIndex) {
    m_distanceSum = 0;
    if (!Usable(m_selectedMap))
        return 0;
    m_currentAngle = AngleDegrees(pose.angle);
    if (!PrepareDirectionCodes(level, m_currentAngle))
        return 0;
    const CPoseMatrix m = MakePoseMatrix(pose);
    CModelContourList& list = level.contours;
    int matched = 0, total = 0;
    for (int i = 0; i < list.GetCount(); ++i) {
        if (contourIndex >= 0 ? i != contourIndex : !(scoreAll || list.Get(i)->selected))
            continue;
        const CModelContour* c = list.Get(i);
        total += c->length;
        matched += CountMatches(c->points.Data(), c->length, level.directionCodes[i].data(), m,
                                *m_selectedMap, m_selectedDirections);
    }
    return total ? matched * 100 / total : 0;
}

int CDistanceMeasure::ScoreContourAgainstMap(CModelLevel& level, int modelContour, const CModelContour* live,
                                             const CSimilarityPose& pose) {
    m_distanceSum = 0;
    const CModelContour* c = level.contours.Get(modelContour);
    if (!c || !live || !PrepareContourMap(live))
        return 0;
    m_currentAngle = AngleDegrees(pose.angle);
    if (!PrepareDirectionCodes(level, m_currentAngle))
        return 0;
    const CPoseMatrix m = MakePoseMatrix(pose);
    const int matched = CountMatches(c->points.Data(), c->length, level.directionCodes[modelContour].data(),
                                     m, m_workMap, m_selectedDirections);
    // A live contour shorter than the model can only cover part of it, but at least a quarter.
    const int divisor = std::max(std::min(live->length, c->length), c->length / 4);
    // For 200 model and 30 live points the divisor is max(30, 50) = 50, so 40 matches give 80.
    // Matches count model points and can outnumber the divisor, hence the cap at 100.
    return divisor ? std::min(100, matched * 100 / divisor) : 0;
}

int CDistanceMeasure::ScoreContourPair(CModelLevel& level, int modelContour, const CModelContour& live,
                                       const CSimilarityPose& pose) {
    return ScoreContourAgainstMap(level, modelContour, &live, pose);
}

// Climbs from the given pose by changing x, y, scale or angle one at a time and keeping what
// improves the fit; with a live contour the fit is measured against that contour's map. The pose
// is written back only at the end, so when time runs out the result is 0 and the pose is
// untouched.
int CDistanceMeasure::RefinePose(CModelLevel& level, CSimilarityPose& pose, int step, bool positionOnly,
                                 int contourIndex, const CModelContour* live) {
    step = Clamp(step, 1, 100);
    if (positionOnly)
        step = 100;
    // A pose without an angle is searched from 0 degrees; the angle found is not returned, so the
    // pose keeps kNoAngle.
    const bool hadAngle = pose.angle != kNoAngle;
    CSimilarityPose cur = pose;
    if (!hadAngle)
        cur.angle = 0;
    auto score = [&](const CSimilarityPose& p, int32_t* sum) {
        const int s = live ? ScoreContourAgainstMap(level, contourIndex, live, p)
                           : ScoreSelectedAtPose(level, p, contourIndex);
        *sum = m_distanceSum;
        return s;
    };
    int32_t curSum = 0;
    int curScore = score(cur, &curSum);
    const int64_t t = GetTolerance() / 5;
    const int64_t x0 = cur.tx, y0 = cur.ty;
    // Twice the tolerance in pixels, measured from the start pose and not from the current best,
    // so repeated moves cannot drift away.
    const int64_t posLimit = 2 * t * 16384;
    const int range = Clamp(scaleRange, 0, 100);
    // Scale must meet two limits: scaleRange percent around 1, and 0.2 around the start. With a
    // range of 10 and a start of 16384 that leaves 14746 to 18022.
    const int sLo = std::max(16384 - range * 16384 / 100, cur.scale - 3276);
    const int sHi = std::min(16384 + range * 16384 / 100, cur.scale + 3276);
    const int64_t a0 = cur.angle;
    const int64_t globalAngle = int64_t(angleRange) * 16384;

    // Moves come in pairs of plus and minus for x, y, scale and angle. All eight are gone through
    // twice, or the four position moves once. Returns false when time runs out.
    auto runMoves = [&](int64_t posStep, int scaleStep, int64_t angleStep, int64_t aLo, int64_t aHi) {
        const int moves = positionOnly ? 4 : 16;
        int move = 0;
        bool skipNext = false;
        while (move < moves) {
            if (Expired())
                return false;
            CSimilarityPose p = cur;
            switch (move % 8) {
            case 0:
                p.tx = static_cast<int32_t>(p.tx + posStep);
                break;
            case 1:
                p.tx = static_cast<int32_t>(p.tx - posStep);
                break;
            case 2:
                p.ty = static_cast<int32_t>(p.ty + posStep);
                break;
            case 3:
                p.ty = static_cast<int32_t>(p.ty - posStep);
                break;
            case 4:
                p.scale += scaleStep;
                break;
            case 5:
                p.scale -= scaleStep;
                break;
            case 6:
                p.angle = static_cast<int32_t>(p.angle + angleStep);
                break;
            default:
                p.angle = static_cast<int32_t>(p.angle - angleStep);
                break;
            }
            // The whole pose is tested, so a start outside the scale or angle limits can move only
            // by a step that lands inside all of them.
            const bool inside = std::llabs(int64_t(p.tx) - x0) <= posLimit &&
                                std::llabs(int64_t(p.ty) - y0) <= posLimit && p.scale >= sLo &&
                                p.scale <= sHi && p.angle >= aLo && p.angle <= aHi;
            if (inside) {
                int32_t sum = 0;
                const int s = score(p, &sum);
                // The score may stay equal but the distance sum must fall. As the sum drops with
                // each accepted move, the loop cannot cycle between poses.
                if (s >= curScore && sum < curSum) {
                    cur = p;
                    curScore = s;
                    curSum = sum;
                    // An accepted move is tried again from the new pose until it stops helping.
                    // After a plus move that worked, its minus partner is skipped, as it would
                    // lead back to the pose just left.
                    if (move % 2 == 0)
                        skipNext = true;
                    continue;
                }
            }
            move += skipNext ? 2 : 1;
            skipNext = false;
        }
        return true;
    };

    bool ok = true;
    if (step == 100) {
        const int64_t aLo = std::max(-globalAngle, a0 - 10 * 16384),
                      aHi = std::min(globalAngle, a0 + 10 * 16384);
        ok = runMoves(16384, 1638, 16384, aLo, aHi);
    } else {
        // 0.175 radian either side of the start angle.
        const int64_t fineSpan = static_cast<int64_t>(0.175 * kUnitsPerRadian);
        const int64_t aLo = std::max(-globalAngle, a0 - fineSpan), aHi = std::min(globalAngle, a0 + fineSpan);
        // s is the step in percent of a pixel and of a degree, and of a tenth in scale. The gap to
        // the wanted step is halved each time and closed once it is 10 or less: a step of 20 runs
        // at 100, 60, 40 and 20.
        int s = 100;
        for (;;) {
            ok = runMoves(int64_t(s) * 16384 / 100, s * 16384 / 1000, int64_t(s) * 16384 / 100, aLo, aHi);
            if (!ok || s == step)
                break;
            s -= std::max(1, (s - step) / 2);
            if (s - step <= 10)
                s = step;
        }
    }
    if (!ok)
        return 0;
    pose.tx = cur.tx;
    pose.ty = cur.ty;
    pose.scale = cur.scale;
    if (hadAngle) {
        // Brings the angle back to within half a turn, so 190 degrees is returned as -170.
        int64_t a = cur.angle;
        while (a > 180 * 16384)
            a -= 360 * 16384;
        while (a < -180 * 16384)
            a += 360 * 16384;
        pose.angle = static_cast<int32_t>(a);
    }
    // The last trial may have been refused and left its own sum here, so the sum of the kept pose
    // is put back.
    m_distanceSum = curSum;
    return curScore;
}

// Optionally refines the pose, then scores it. Without a live contour the final score covers all
// contours in use, even when contourIndex made the refinement follow a single one. Running out of
// time gives 0, whatever was scored.
int CDistanceMeasure::ScorePose(CModelLevel& level, CSimilarityPose& pose, bool refine, int step,
                                bool positionOnly, int32_t* distanceSum, int contourIndex,
                                const CModelContour* live) {
    int score = 0;
    if (refine || positionOnly) {
        score = RefinePose(level, pose, step, positionOnly, contourIndex, live);
        if (score == 0) {
            if (distanceSum)
                *distanceSum = m_distanceSum;
            return 0;
        }
    } else if (live) {
        score = ScoreContourAgainstMap(level, contourIndex, live, pose);
    }
    if (!live)
        score = ScoreSelectedAtPose(level, pose, -1);
    if (distanceSum)
        *distanceSum = m_distanceSum;
    return Expired() ? 0 : score;
}

// Scores the level shifted by whole pixels and without rotation, hence the direction codes for
// angle 0. The shift by 14 turns pixels into matrix units.
int CDistanceMeasure::ScoreListAtOffset(CModelLevel& level, int x, int y) {
    m_distanceSum = 0;
    if (!Usable(m_selectedMap))
        return 0;
    CPoseMatrix m;
    m.tx = x << 14;
    m.ty = y << 14;
    m_currentAngle = 0;
    if (!PrepareDirectionCodes(level, 0))
        return 0;
    int matched = 0, total = 0;
    CModelContourList& list = level.contours;
    for (int i = 0; i < list.GetCount(); ++i) {
        const CModelContour* c = list.Get(i);
        if (!(scoreAll || c->selected))
            continue;
        total += c->length;
        matched += CountMatches(c->points.Data(), c->length, level.directionCodes[i].data(), m,
                                *m_selectedMap, m_selectedDirections);
    }
    return total ? matched * 100 / total : 0;
}

// Whole-pixel climb by the same acceptance rule as RefinePose, trying four directions in two
// rounds and going no farther than the tolerance from the start. x and y change as the search
// goes, so after a false result they hold the best offset so far.
bool CDistanceMeasure::SearchOffset(CModelLevel& level, int* x, int* y) {
    const int t = GetTolerance() / 5;
    const int sx = *x, sy = *y;
    int curScore = ScoreListAtOffset(level, *x, *y);
    int32_t curSum = m_distanceSum;
    int move = 0;
    bool skipNext = false;
    while (move < 8) {
        if (Expired())
            return false;
        int nx = *x, ny = *y;
        switch (move % 4) {
        case 0:
            ++nx;
            break;
        case 1:
            --nx;
            break;
        case 2:
            ++ny;
            break;
        default:
            --ny;
            break;
        }
        if (std::abs(nx - sx) <= t && std::abs(ny - sy) <= t) {
            const int s = ScoreListAtOffset(level, nx, ny);
            if (s >= curScore && m_distanceSum < curSum) {
                *x = nx;
                *y = ny;
                curScore = s;
                curSum = m_distanceSum;
                if (move % 2 == 0)
                    skipNext = true;
                continue;
            }
        }
        move += skipNext ? 2 : 1;
        skipNext = false;
    }
    m_distanceSum = curSum;
    return true;
}

int CDistanceMeasure::SearchOffsetAndScore(CModelLevel& level, int* x, int* y, int) {
    if (!SearchOffset(level, x, y))
        return 0;
    // Every point of the level counts in the divisor, scored or not.
    const int score = ScoreListAtOffset(level, *x, *y);
    const int total = level.contours.totalPoints;
    int scored = 0;
    for (int i = 0; i < level.contours.GetCount(); ++i)
        if (scoreAll || level.contours.Get(i)->selected)
            scored += level.contours.Get(i)->length;
    // Scaling by the scored share makes unselected contours count as missed: a score of 80 over
    // 150 of 200 points becomes 60.
    return total ? score * scored / total : 0;
}

// Like CountMatches, but weighted and with a record of each point for MarkMissedRuns and drawing.
// A record's value is the distance found, 254 where the distance fits but the direction disagrees,
// or 255 for a point left out by its weight.
int CDistanceMeasure::ProjectContour(const CModelContour& contour, const uint8_t* codes, const CPoseMatrix& m,
                                     int* recordIndex, const CZORImage* directions, const uint8_t* weights) {
    if (!Usable(m_selectedMap) || !weights || !codes || !recordIndex)
        return 0;
    const Window w = CommonWindow(*m_selectedMap, directions);
    if (w.Empty())
        return 0;
    uint8_t** mapRows = m_selectedMap->GetRows();
    uint8_t** dirRows = Usable(directions) ? directions->GetRows() : nullptr;
    const int tol = GetTolerance();
    int matched = 0;
    for (int k = 0; k < contour.length; ++k) {
        const CContourPoint& p = contour.points[k];
        const int mx = (m.m00 * p.x + m.m01 * p.y + m.tx) >> 14;
        const int my = (m.m10 * p.x + m.m11 * p.y + m.ty) >> 14;
        CProjectedPoint* rec = *recordIndex < m_projected.GetCount() ? m_projected.At(*recordIndex) : nullptr;
        // Advances even without a record, so that record r of a contour still belongs to its point
        // r - first.
        ++*recordIndex;
        if (rec) {
            rec->x = static_cast<int16_t>(mx);
            rec->y = static_cast<int16_t>(my);
        }
        // A weight below 70 takes the point out of the comparison: it counts as matched, adds no
        // distance, and its 255 keeps it out of missed runs.
        if (weights[k] < 70) {
            if (rec)
                rec->value = 255;
            ++matched;
            continue;
        }
        const int x = Clamp(mx, w.x0, w.x1), y = Clamp(my, w.y0, w.y1);
        int v = mapRows[y][x];
        m_distanceSum += v;
        if (v <= tol) {
            const int live = dirRows ? dirRows[y][x] : 255;
            if (live >= 254 || DirectionsAgree(codes[k], live))
                ++matched;
            else
                v = 254;
        }
        if (rec)
            rec->value = static_cast<uint8_t>(v);
    }
    return matched;
}

// Learning counterpart of ProjectContour: a point that matches raises its weight by one and a
// point that misses keeps its weight, so weights grow with repeated matches. It writes no records.
int CDistanceMeasure::LearnContourAtPose(const CModelContour& contour, const uint8_t* codes,
                                         const CPoseMatrix& m, const CZORImage* directions,
                                         uint8_t* weights) {
    if (!Usable(m_selectedMap) || !weights || !codes)
        return 0;
    const Window w = CommonWindow(*m_selectedMap, directions);
    if (w.Empty())
        return 0;
    uint8_t** mapRows = m_selectedMap->GetRows();
    uint8_t** dirRows = Usable(directions) ? directions->GetRows() : nullptr;
    const int tol = GetTolerance();
    int matched = 0;
    for (int k = 0; k < contour.length; ++k) {
        const CContourPoint& p = contour.points[k];
        const int x = Clamp((m.m00 * p.x + m.m01 * p.y + m.tx) >> 14, w.x0, w.x1);
        const int y = Clamp((m.m10 * p.x + m.m11 * p.y + m.ty) >> 14, w.y0, w.y1);
        const int v = mapRows[y][x];
        m_distanceSum += v;
        if (v > tol)
            continue;
        const int live = dirRows ? dirRows[y][x] : 255;
        // Counters stop at 255 rather than wrap back to "never seen".
        if ((live >= 254 || DirectionsAgree(codes[k], live))) {
            if (weights[k] < 255)
                ++weights[k];
            ++matched;
        }
    }
    return matched;
}

// Makes room for n records and sets them to 255, which MarkMissedRuns does not count as missed, so
// records left unwritten cannot form runs.
bool CDistanceMeasure::SizeProjected(int n) {
    if (n <= 0)
        return false;
    if (!m_projected.SetCount(n))
        return false;
    for (int i = 0; i < n; ++i)
        m_projected[i].value = 255;
    return true;
}

// Scores the whole level, or teaches it when learn is set. In learn mode each contour adds its
// full length to the total, so the result tells nothing about the fit and the updated weights are
// the outcome.
int CDistanceMeasure::ScoreLevelAtPose(CModelLevel& level, const CSimilarityPose& pose) {
    if (!SelectLevel(level.levelIndex) || !Usable(m_selectedMap))
        return 0;
    CSimilarityPose p = pose;
    p.tx /= m_scale;
    p.ty /= m_scale;
    p.cx /= m_scale;
    p.cy /= m_scale;
    segmentCount = 0;
    segmentTotal = 0;
    m_distanceSum = 0;
    int recordIndex = 0;
    const int n = level.contours.totalPoints;
    if (!SizeProjected(n))
        return 0;
    m_currentAngle = AngleDegrees(p.angle);
    if (!PrepareDirectionCodes(level, m_currentAngle))
        return 0;
    const CPoseMatrix m = MakePoseMatrix(p);
    int total = 0;
    CModelContourList& list = level.contours;
    for (int i = 0; i < list.GetCount(); ++i) {
        CModelContour* c = list.Get(i);
        const uint8_t* codes = level.directionCodes[i].data();
        if (learn) {
            if (c->pointWeights.GetCount() >= c->length)
                LearnContourAtPose(*c, codes, m, m_selectedDirections, c->pointWeights.Data());
            total += c->length;
        } else {
            const int first = recordIndex;
            // Contours without kept weights are scored on every point.
            const uint8_t* weights =
                c->pointWeights.GetCount() >= c->length ? c->pointWeights.Data() : nullptr;
            if (weights) {
                total += ProjectContour(*c, codes, m, &recordIndex, m_selectedDirections, weights);
            } else {
                // m_rotated serves as scratch space for weights here: 100 is above the limit of
                // 70, so each point is compared.
                CGrowArray<uint8_t>& all = m_rotated;
                if (!all.SetCount(c->length))
                    return 0;
                std::fill(all.Data(), all.Data() + c->length, uint8_t(100));
                total += ProjectContour(*c, codes, m, &recordIndex, m_selectedDirections, all.Data());
            }
            // Called per contour, so a run of misses cannot continue from one contour into the
            // next. Without a drawing target it only updates segmentCount and segmentTotal.
            MarkMissedRuns(first, recordIndex, c, nullptr, false);
        }
    }
    return total * 100 / n;
}

// Computes codes for a contour outside the level's cached arrays. m_currentAngle must be set
// first, and the result replaces whatever m_rotated held.
bool CDistanceMeasure::RotateDirections(const CModelContour& contour) {
    if (!m_rotated.SetCount(contour.length))
        return false;
    const int h = m_currentAngle / 2;
    for (int k = 0; k < contour.length; ++k)
        m_rotated[k] = static_cast<uint8_t>(Mod180(contour.points[k].direction - h));
    return true;
}

// Records points without counting matches. Unlike ProjectContour it does not clamp: a point
// outside the common window gets 0, reads as a hit and so ends a run of misses instead of
// extending it.
bool CDistanceMeasure::MarkContourPoints(const CModelContour& contour, const CPoseMatrix& m,
                                         const CZORImage* directions, int* recordIndex) {
    if (!Usable(m_selectedMap) || !recordIndex || !RotateDirections(contour))
        return false;
    const Window w = CommonWindow(*m_selectedMap, directions);
    uint8_t** mapRows = m_selectedMap->GetRows();
    uint8_t** dirRows = Usable(directions) ? directions->GetRows() : nullptr;
    const int tol = GetTolerance();
    for (int k = 0; k < contour.length; ++k) {
        const CContourPoint& p = contour.points[k];
        const int x = (m.m00 * p.x + m.m01 * p.y + m.tx) >> 14;
        const int y = (m.m10 * p.x + m.m11 * p.y + m.ty) >> 14;
        CProjectedPoint* rec = *recordIndex < m_projected.GetCount() ? m_projected.At(*recordIndex) : nullptr;
        ++*recordIndex;
        if (!rec)
            continue;
        rec->x = static_cast<int16_t>(x);
        rec->y = static_cast<int16_t>(y);
        if (w.Empty() || x < w.x0 || x > w.x1 || y < w.y0 || y > w.y1) {
            rec->value = 0;
            continue;
        }
        int v = mapRows[y][x];
        if (v <= tol) {
            const int live = dirRows ? dirRows[y][x] : 255;
            if (live < 254 && !DirectionsAgree(m_rotated[k], live))
                v = 254;
        }
        rec->value = static_cast<uint8_t>(v);
    }
    return true;
}

// Projects the list's contours through the inverted pose onto the selected map and marks the
// stretches that miss. The answer is in segmentCount and segmentTotal; the return value is 1 for a
// finished run and 0 for a failure, not a percentage.
int CDistanceMeasure::ScoreSimilarityPose(CModelContourList& list, int level, CZORImage* directions,
                                          int minStrength, int minLength, const CSimilarityPose& pose,
                                          CImageDraw* draw, bool drawLines) {
    if (!SelectLevel(level) || !Usable(m_selectedMap))
        return 0;
    segmentCount = 0;
    segmentTotal = 0;
    if (!SizeProjected(list.totalPoints))
        return 0;
    CSimilarityPose inv = pose.Invert();
    inv.tx /= m_scale;
    inv.ty /= m_scale;
    inv.cx /= m_scale;
    inv.cy /= m_scale;
    if (pose.angle == kNoAngle) {
        inv.angle = kNoAngle;
        m_currentAngle = 0;
    } else {
        m_currentAngle = inv.angle >> 14;
    }
    const CPoseMatrix m = MakePoseMatrix(inv);
    int recordIndex = 0;
    for (int i = 0; i < list.GetCount(); ++i) {
        const CModelContour* c = list.Get(i);
        if (c->chainStrength < minStrength || c->length < minLength)
            continue;
        const int first = recordIndex;
        if (!MarkContourPoints(*c, m, directions, &recordIndex))
            return 0;
        MarkMissedRuns(first, recordIndex, c, draw, drawLines);
    }
    return 1;
}

// Finds stretches of consecutive records that miss, with values above the tolerance and below 255.
// With a tolerance of 20 and minRun 3, the values 5, 30, 254, 40, 10 hold one run of 3, which adds
// 1 to segmentCount and 3 to segmentTotal. Shorter runs are dropped.
void CDistanceMeasure::MarkMissedRuns(int first, int end, const CModelContour* contour, CImageDraw* draw,
                                      bool drawLines) {
    const int tol = GetTolerance();
    const int s = m_scale;
    end = std::min(end, m_projected.GetCount());
    int runStart = -1, bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    auto close = [&](int runEnd) {
        if (runStart < 0)
            return;
        const int length = runEnd - runStart;
        if (length >= minRun) {
            segmentTotal += length;
            ++segmentCount;
            if (draw) {
                // With drawLines the contour's own points are painted and boxed, in its
                // coordinates; otherwise the box surrounds the projected positions.
                if (drawLines && contour) {
                    int x0 = 32767, y0 = 32767, x1 = -32768, y1 = -32768;
                    for (int r = runStart; r < runEnd; ++r) {
                        const int k = r - first;
                        if (k < 0 || k >= contour->length)
                            continue;
                        const CContourPoint& p = contour->points[k];
                        x0 = std::min<int>(x0, p.x);
                        y0 = std::min<int>(y0, p.y);
                        x1 = std::max<int>(x1, p.x);
                        y1 = std::max<int>(y1, p.y);
                        for (int dy = 0; dy < s; ++dy)
                            for (int dx = 0; dx < s; ++dx)
                                draw->SetPixel(p.x * s + dx, p.y * s + dy, colours[1]);
                    }
                    if (x0 <= x1)
                        draw->DrawRect(x0 * s - 1, y0 * s - 1, x1 * s + 1, y1 * s + 1, 0, runColour);
                } else {
                    draw->DrawRect(bx0 * s - 1, by0 * s - 1, bx1 * s + 1, by1 * s + 1, 0, runColour);
                }
            }
        }
        runStart = -1;
    };
    for (int r = first; r < end; ++r) {
        const CProjectedPoint& p = m_projected[r];
        if (p.value > tol && p.value < 255) {
            if (runStart < 0) {
                runStart = r;
                bx0 = bx1 = p.x;
                by0 = by1 = p.y;
            } else {
                bx0 = std::min<int>(bx0, p.x);
                by0 = std::min<int>(by0, p.y);
                bx1 = std::max<int>(bx1, p.x);
                by1 = std::max<int>(by1, p.y);
            }
        } else {
            close(r);
        }
    }
    // A run that reaches the last record has no hit after it to end it.
    close(end);
}

// Scores the level at a pose given in parts and can draw the result. The pose is reduced by the
// model level's own scale, while pyramidLevel chooses the map. With scoreAll, point weights count;
// otherwise only selected contours are compared, without weights, and missed runs are not
// collected.
int CDistanceMeasure::ScoreMatchAtPose(CModelLevel& level, int scale, int x, int y, int cx, int cy, int angle,
                                       int pyramidLevel, CImageDraw* draw, bool singleColour) {
    const int levelScale = 1 << level.levelIndex;
    if (!SelectLevel(pyramidLevel) || !Usable(m_selectedMap))
        return 0;
    CSimilarityPose pose;
    pose.scale = scale;
    pose.tx = x / levelScale;
    pose.ty = y / levelScale;
    pose.cx = cx / levelScale;
    pose.cy = cy / levelScale;
    pose.angle = angle;
    CModelContourList& list = level.contours;
    const int n = scoreAll ? list.totalPoints : list.selectedPoints;
    if (!SizeProjected(n))
        return 0;
    m_currentAngle = AngleDegrees(angle);
    if (!PrepareDirectionCodes(level, m_currentAngle))
        return 0;
    segmentCount = 0;
    segmentTotal = 0;
    m_distanceSum = 0;
    const CPoseMatrix m = MakePoseMatrix(pose);
    const Window w = CommonWindow(*m_selectedMap, m_selectedDirections);
    uint8_t** mapRows = m_selectedMap->GetRows();
    uint8_t** dirRows = Usable(m_selectedDirections) ? m_selectedDirections->GetRows() : nullptr;
    const int tol = GetTolerance();
    int matched = 0, recordIndex = 0;
    for (int i = 0; i < list.GetCount(); ++i) {
        CModelContour* c = list.Get(i);
        const uint8_t* codes = level.directionCodes[i].data();
        if (scoreAll) {
            const int first = recordIndex;
            if (!m_rotated.SetCount(c->length))
                return 0;
            const uint8_t* weights =
                c->pointWeights.GetCount() >= c->length ? c->pointWeights.Data() : nullptr;
            if (!weights) {
                std::fill(m_rotated.Data(), m_rotated.Data() + c->length, uint8_t(100));
                weights = m_rotated.Data();
            }
            matched += ProjectContour(*c, codes, m, &recordIndex, m_selectedDirections, weights);
            if (!singleColour)
                MarkMissedRuns(first, recordIndex, c, draw, false);
            continue;
        }
        if (!c->selected || w.Empty())
            continue;
        // The bound on recordIndex keeps the write below inside the n records, even if the
        // selected contours hold more points than selectedPoints says.
        for (int k = 0; k < c->length && recordIndex < n; ++k) {
            const CContourPoint& p = c->points[k];
            const int mx = (m.m00 * p.x + m.m01 * p.y + m.tx) >> 14;
            const int my = (m.m10 * p.x + m.m11 * p.y + m.ty) >> 14;
            const int px = Clamp(mx, w.x0, w.x1), py = Clamp(my, w.y0, w.y1);
            int v = mapRows[py][px];
            m_distanceSum += v;
            if (v <= tol) {
                const int live = dirRows ? dirRows[py][px] : 255;
                if (live >= 254 || DirectionsAgree(codes[k], live))
                    ++matched;
                else
                    v = 254;
            }
            CProjectedPoint& rec = m_projected[recordIndex++];
            rec.x = static_cast<int16_t>(mx);
            rec.y = static_cast<int16_t>(my);
            rec.value = static_cast<uint8_t>(v);
        }
    }
    const int score = n ? matched * 100 / n : 0;
    if (draw) {
        const int s = m_scale;
        for (int r = 0; r < recordIndex; ++r) {
            const CProjectedPoint& p = m_projected[r];
            // Matched points take colours[2], missed ones colours[1], and a value of 255, such as
            // a point left out by its weight, takes colours[0].
            const uint8_t colour = singleColour    ? colours[0]
                                   : p.value > tol ? (p.value == 255 ? colours[0] : colours[1])
                                                   : colours[2];
            for (int dy = 0; dy < s; ++dy)
                for (int dx = 0; dx < s; ++dx)
                    draw->SetPixel(p.x * s + dx, p.y * s + dy, colour);
        }
    }
    return score;
}
