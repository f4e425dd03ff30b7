#pragma once
// The contour model's side of pose scoring: per-contour direction codes rotated by the search
// angle (cached in the level), and the projection of learned live points back into a level.

#include <cstdint>

class CModelLevel;
class CZORImage;
struct CSimilarityPose;

// A learned live point (element of the learn list and of a level's working points).
struct CLearnedPoint {
    int16_t x;
    int16_t y;
    int16_t direction;
};

// Codes (direction - angle / 2) mod 180 for every point of every contour, for an angle in whole
// degrees; nothing is recomputed while the angle stays. False without memory.
bool PrepareDirectionCodes(CModelLevel& level, int angle);

// Appends the learned points, mapped into the level by the inverse of the pose (with the
// displacement fields removed first when both are valid), to the level's working points.
bool ProjectLevelPoints(CModelLevel& level, const CLearnedPoint* points, int count,
                        const CSimilarityPose& pose, const CZORImage* fieldX, const CZORImage* fieldY);
