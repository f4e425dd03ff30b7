#pragma once
// Reduction of a point list to the points that hold it within a tolerance: the chord is split
// at its farthest point until every point lies near a chord.

#include "foundation/base/zor_array.h"
#include "imaging/geometry/shape_point.h"

class CShapeOPPpointsPL;

// tolerance in tenths of a pixel; chords longer than longestRun indices are subdivided. The
// output holds the selected input points with their real coordinates. False for no points,
// no memory or a longest run below 2.
bool SimplifyPolyline(const CShapePoint* input, int count, int tolerance, CZorArray<CShapePoint>& output,
                      int longestRun);
// The same between point-list shapes.
bool SimplifyPolyline(const CShapeOPPpointsPL& input, int tolerance, CShapeOPPpointsPL& output,
                      int longestRun);
