#pragma once
// The strongest line of a point set without an accumulator: the slope × intercept plane is
// quartered recursively, a cell being split only while more points than the vote threshold have
// their parameter line crossing it. One pass for y = m·x + c and one for x = m·y + c, |m| <= 1.

#include "imaging/hough/hough_transform.h"

#include <vector>

class CFastHoughTransformLine : public CHoughTransform<FPOINT, float> {
public:
    // The level count follows from the region's extent over the minimum cell size (at least 5).
    CFastHoughTransformLine(CPackedPoint corner1, CPackedPoint corner2, bool normalised, int voteThreshold,
                            int minimumCell);
    // The search votes as it goes.
    bool Vote() override { return true; }
    // The deepest cell's line clipped to the region, and its band width in image units; -1 when
    // no cell holds more than the threshold or the line misses the region.
    float FindStrongestLine(CShapeOPPpointsLS& segment);
    // The slope at the centre of the cell a path of slope halves leads to.
    float ComputeGradientCenter(const std::vector<int>& path, int depth) const;

    int GetLevelCount() const { return levels; }
    int GetBestDepth() const { return bestDepth; }
    int GetBestVotes() const { return bestVotes; }

private:
    // A point crossing a cell, with its intercepts at the cell's two slope ends.
    struct Crossing {
        int index;
        int low;
        int high;
    };
    void DivideRectangle(const std::vector<Crossing>& marked, int a, int b, int depth, std::vector<int>& path);
    // One pass over the family x = m·y + c (swap) or y = m·x + c; true when a cell was recorded.
    void RunPass(bool swap, int f, std::vector<int>& path);

    int voteThreshold;
    int levels;
    float slopeLow = -1.0f, slopeHigh = 1.0f;
    float bestSlope = 0.0f;
    int bestIntercept = 0;
    int bestDepth = 0;
    int bestVotes = 0;
};
