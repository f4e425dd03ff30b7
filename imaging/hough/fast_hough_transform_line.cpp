/*
 * Finds the line shared by most points by searching cells of slope and intercept depth first,
 * without a vote table. The points must be set first, as both passes read them in their centred
 * frame. A pass keeps the points whose parameter line crosses the root cell, and the recursion
 * gives each child its own list of crossings. Leaves compete through shared best fields, so these
 * are cleared before each pass and copied out after it.
 */
#include "imaging/hough/fast_hough_transform_line.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/shape/straight_shapes.h"

#include <cmath>
#include <cstdlib>

CFastHoughTransformLine::CFastHoughTransformLine(CPackedPoint corner1, CPackedPoint corner2, bool normalise,
                                                 int threshold, int minimumCell)
    : CHoughTransform(corner1, corner2, normalise), voteThreshold(threshold) {
    const int extent = normalise ? 32768 : (x1 - x0) + (y1 - y0);
    // A cell size of 0 or below would divide by zero; it counts as 2.
    const int cell = minimumCell > 0 ? minimumCell : 2;
    const int ratio = extent / cell;
    // The rounded binary logarithm of extent over cell: a normalised 32768 with cell 2 gives 14
    // levels.
    levels = ratio > 0 ? static_cast<int>(std::log(static_cast<float>(ratio)) / std::log(2.0f) + 0.5f) : 0;
    if (levels <= 5)
        levels = 5;
}

float CFastHoughTransformLine::ComputeGradientCenter(const std::vector<int>& path, int depth) const {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CFastHoughTransformLine::ComputeGradientCenter");
    CTimingScope scope(statistic);
    const float q = (slopeHigh - slopeLow) * 0.25f;
    // Runs from the deepest half up, each level counting half as much as the one above. With
    // slopes -1 to 1, q is 0.5; path 1, 0 gives -0.5, then 0.5 - 0.25 = 0.25, the centre of 0 to
    // 0.5.
    float r = 0.0f;
    for (int i = depth - 1; i >= 0; --i)
        r = (path[i] ? q : -q) + 0.5f * r;
    return (slopeLow + slopeHigh) * 0.5f + r;
}

void CFastHoughTransformLine::DivideRectangle(const std::vector<Crossing>& marked, int a, int b, int depth,
                                              std::vector<int>& path) {
    const int bounds[3] = {a, (a + b) >> 1, b};
    std::vector<Crossing> children[2][2];
    for (const Crossing& p : marked) {
        const int mid = (p.low + p.high) >> 1;
        const int intercepts[3] = {p.low, mid, p.high};
        bool above[3][3]; // [slope row][bound]
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < 3; ++j)
                above[r][j] = bounds[j] < intercepts[r];
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 2; ++k) {
                // A line crosses a child when the child's four corners are not all on one side of
                // it. With bounds -8, 0, 8 and intercepts 5, 1, -3 it enters three children, so
                // the lists overlap.
                const bool first = above[s][k];
                if (above[s][k + 1] != first || above[s + 1][k] != first || above[s + 1][k + 1] != first)
                    children[s][k].push_back({p.index, s ? mid : p.low, s ? p.high : mid});
            }
    }
    bool explored = false;
    if (depth < levels) {
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 2; ++k) {
                // Every weight is 1, so the votes are the crossing count.
                if (static_cast<int>(children[s][k].size()) > voteThreshold) {
                    // The whole recursion shares path; only the first depth entries belong to the
                    // current cell.
                    path[depth] = s;
                    DivideRectangle(children[s][k], bounds[k], bounds[k + 1], depth + 1, path);
                    explored = true;
                }
            }
    }
    // Only a cell with no explored child is a candidate, and the root is none, so bestDepth 0
    // means nothing was found.
    if (explored || depth == 0)
        return;
    const int votes = static_cast<int>(marked.size());
    if (depth > bestDepth || (depth == bestDepth && votes > bestVotes)) {
        bestDepth = depth;
        bestVotes = votes;
        bestSlope = ComputeGradientCenter(path, depth);
        bestIntercept = (a + b) >> 1;
    }
}

void CFastHoughTransformLine::RunPass(bool swap, int f, std::vector<int>& path) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CFastHoughTransformLine::DivideRectangle");
    std::vector<Crossing> marked;
    const int n = points.GetSize();
    marked.reserve(n);
    for (int i = 0; i < n; ++i) {
        const double u = swap ? points[i].y : points[i].x;
        const double v = swap ? points[i].x : points[i].y;
        const int low = static_cast<int>(v - slopeLow * u);
        const int high = static_cast<int>(v - slopeHigh * u);
        const bool bits[4] = {low <= -f, low <= f, high <= -f, high <= f};
        if (bits[0] != bits[1] || bits[0] != bits[2] || bits[0] != bits[3])
            marked.push_back({i, low, high});
    }
    CTimingScope scope(statistic);
    DivideRectangle(marked, -f, f, 0, path);
}

float CFastHoughTransformLine::FindStrongestLine(CShapeOPPpointsLS& segment) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CFastHoughTransformLine::FindStrongestLine");
    CTimingScope scope(statistic);
    const int w = x1 - x0, h = y1 - y0;
    // For points inside the region and slopes within ±1, an intercept is at most half the width
    // plus half the height, so -f to f holds them.
    const int f = (w + h) >> 1;
    std::vector<int> path(levels + 1, 0);

    bestDepth = bestVotes = 0;
    RunPass(false, f, path);
    const int depth1 = bestDepth, votes1 = bestVotes, intercept1 = bestIntercept;
    const float slope1 = bestSlope;
    bestDepth = bestVotes = 0;
    RunPass(true, f, path);
    const int depth2 = bestDepth, votes2 = bestVotes, intercept2 = bestIntercept;
    const float slope2 = bestSlope;
    if (depth1 == 0 && depth2 == 0)
        return -1;
    // Depth decides before votes, as a deeper cell is narrower; a full tie goes to the first pass.
    if (depth1 < depth2 || (depth1 == depth2 && votes1 < votes2)) {
        bestDepth = depth2;
        bestVotes = votes2;
        // The swapped family x = m·y + c goes in as -x + m·y + c = 0.
        if (!ClipLineToRegion(segment, -1.0, slope2, intercept2))
            return -1;
        const int spread = f + std::abs(static_cast<int>(h * slope2));
        return static_cast<float>(((spread >> depth2) + 2) / static_cast<double>(scale));
    }
    bestDepth = depth1;
    bestVotes = votes1;
    if (!ClipLineToRegion(segment, slope1, -1.0, intercept1))
        return -1;
    const int spread = f + std::abs(static_cast<int>(w * slope1));
    return static_cast<float>(((spread >> depth1) + 2) / static_cast<double>(scale));
}
