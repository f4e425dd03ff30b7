/*
 * Wraps the transform's output-parameter conversion in a call that returns the world point.
 */
#include "sensors/common/map_point_to_world.h"

#include "imaging/calib/transform.h"

CShapePoint MapPointToWorld(const CTransform& transform, const CShapePoint& pixel) {
    CShapePoint world;
    transform.PixelToWorldPoint(pixel, world);
    return world;
}
