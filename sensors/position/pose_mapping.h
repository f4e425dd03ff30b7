#pragma once
// A world pose in pixels, by its origin and the point one world unit along its direction.
// CTransform::TransformPose steps |x + y| / 100 along the direction at calibration level 3, which
// loses the direction at the world origin, where a tool's context pose usually lies.

#include "imaging/calib/transform.h"

inline CShapeOffset WorldPoseToPixel(const CTransform& t, const CShapeOffset& pose) {
    if (t.id == -1)
        return pose;
    CShapePoint origin, tip;
    t.WorldToPixelPoint(pose.origin, origin);
    t.WorldToPixelPoint(pose.origin.Sum(pose.direction), tip);
    return CShapeOffset(origin, tip.Difference(origin).Normalized());
}
