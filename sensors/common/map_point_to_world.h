#pragma once
// Maps a pixel point into the world coordinates of a calibration transform; shared by the tools
// that report positions found in pixels.

#include "imaging/geometry/shape_point.h"

class CTransform;

// The caller checks that it has a transform; there is no failure path.
CShapePoint MapPointToWorld(const CTransform& transform, const CShapePoint& pixel);
