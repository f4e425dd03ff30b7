/*
 * Carries directions and points between a pose and a model level. One half keeps rotated direction
 * codes in the level and recomputes them only when contour sizes or the angle differ; the other
 * sends learned points through the inverted pose and appends them to the level's working points.
 * Both turn directions by half the angle in degrees, modulo 180, because 180 codes span a full
 * turn.
 */
#include "vision/matcher/contour_projection.h"

#include "imaging/geometry/similarity_pose.h"
#include "vision/contour/model_level.h"
#include "vision/matcher/distance_measure.h"

#include <new>

namespace {

// The C++ remainder keeps the sign of the dividend, so a negative one is lifted by 180: -10
// becomes 170.
int Mod180(int v) {
    v %= 180;
    return v < 0 ? v + 180 : v;
}

} // namespace

bool PrepareDirectionCodes(CModelLevel& level, int angle) {
    const int n = level.contours.GetCount();
    bool resized = false;
    if (static_cast<int>(level.directionCodes.size()) != n) {
        resized = true;
    } else {
        for (int i = 0; i < n; ++i)
            if (static_cast<int>(level.directionCodes[i].size()) != level.contours.Get(i)->length)
                resized = true;
    }
    if (resized) {
        // Sizing may fail for lack of memory: the codes are then dropped and the caller scores 0.
        try {
            level.directionCodes.resize(n);
            for (int i = 0; i < n; ++i)
                level.directionCodes[i].assign(level.contours.Get(i)->length, 0);
        } catch (const std::bad_alloc&) {
            level.directionCodes.clear();
            level.cachedAngle = 9999;
            return false;
        }
        // The arrays hold only zeros now, so 9999 replaces the cached angle to force the
        // recomputation below.
        level.cachedAngle = 9999;
    }
    if (angle == level.cachedAngle)
        return true;
    // One code step is two degrees: at 40 degrees a direction of 10 becomes 10 - 20, which wraps
    // to 170.
    const int h = angle / 2;
    for (int i = 0; i < n; ++i) {
        const CModelContour* c = level.contours.Get(i);
        uint8_t* codes = level.directionCodes[i].data();
        for (int k = 0; k < c->length; ++k)
            codes[k] = static_cast<uint8_t>(Mod180(c->points[k].direction - h));
    }
    level.cachedAngle = angle;
    return true;
}

bool ProjectLevelPoints(CModelLevel& level, const CLearnedPoint* points, int count,
                        const CSimilarityPose& pose, const CZORImage* fieldX, const CZORImage* fieldY) {
    const bool fields =
        fieldX && fieldY && fieldX->valid && fieldY->valid && fieldX->GetRows() && fieldY->GetRows();
    if (count <= 0 || !points)
        return true;
    // Subtracting first keeps the test from overflowing for a large count.
    if (count > CModelLevel::kMaxWorkingPoints - level.workingPoints.GetCount() ||
        !level.workingPoints.Grow(count))
        return false;
    CSimilarityPose inverse = pose.Invert();
    // Translation and centre shrink with the level, by 4 at level 2, while angle and scale hold.
    const int div = 1 << level.levelIndex;
    inverse.tx /= div;
    inverse.ty /= div;
    inverse.cx /= div;
    inverse.cy /= div;
    const CPoseMatrix m = MakePoseMatrix(inverse);
    const int h = (inverse.angle == kNoAngle ? 0 : inverse.angle >> 14) / 2;
    const int shift = fields ? fieldX->level : 0;
    for (int i = 0; i < count; ++i) {
        const CLearnedPoint& p = points[i];
        CModelPoint* out = level.workingPoints.Append();
        if (!out)
            continue;
        int64_t ax = int64_t(m.m00) * p.x + int64_t(m.m01) * p.y + m.tx;
        int64_t ay = int64_t(m.m10) * p.x + int64_t(m.m11) * p.y + m.ty;
        if (fields) {
            int fx = p.x >> shift, fy = p.y >> shift;
            // Outside the field the nearest edge pixel lends its displacement.
            if (!fieldX->ContainsPoint(fx, fy)) {
                fx = fx < fieldX->x0 ? fieldX->x0 : fx > fieldX->x1 ? fieldX->x1 : fx;
                fy = fy < fieldX->y0 ? fieldX->y0 : fy > fieldX->y1 ? fieldX->y1 : fy;
            }
            // Fields hold signed 16-bit displacements in 1/256 pixel, two bytes per pixel.
            const auto* rx = reinterpret_cast<const int16_t*>(fieldX->GetRows()[fy]);
            const auto* ry = reinterpret_cast<const int16_t*>(fieldY->GetRows()[fy]);
            const int64_t u = fieldX->bytesPerPixel == 2 ? rx[fx] : 0;
            const int64_t v = fieldY->bytesPerPixel == 2 ? ry[fx] : 0;
            // The displacement is taken off before rotation: u = 256, one pixel, lowers ax by m00,
            // as if p.x were one smaller.
            ax += (-u * m.m00 - v * m.m01) >> 8;
            ay += (-u * m.m10 - v * m.m11) >> 8;
        }
        out->x = static_cast<int16_t>(ax >> 14);
        out->y = static_cast<int16_t>(ay >> 14);
        out->direction = static_cast<int16_t>(Mod180(p.direction - h));
    }
    return true;
}
