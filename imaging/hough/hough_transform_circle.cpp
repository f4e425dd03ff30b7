#include "imaging/hough/hough_transform_circle.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/pixel/pixel_math.h"
#include "imaging/shape/arc_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// Larger accumulators count as out of memory rather than taking the host down.
constexpr size_t kMaxCells = size_t{1} << 28;
} // namespace

CHoughTransformCircle::CHoughTransformCircle(CPackedPoint corner1, CPackedPoint corner2, bool normalise,
                                             int centreStepArg, int radiusStepArg)
    : CHoughTransform(corner1, corner2, normalise) {
    centreStep = centreStepArg > 0 ? centreStepArg : 2;
    radiusStep = radiusStepArg > 0 ? radiusStepArg : 2;
    int ex, ey;
    if (normalise) {
        // A record may ask for any step: one beyond 32 bits in 1/128 units is held there.
        centreStep = static_cast<int>(std::min<int64_t>(int64_t{centreStep} * 128, INT32_MAX));
        radiusStep = static_cast<int>(std::min<int64_t>(int64_t{radiusStep} * 128, INT32_MAX));
        ex = ey = 16384;
    } else {
        ex = x1 - x0 + 1;
        ey = y1 - y0 + 1;
    }
    nx = std::abs(ex / centreStep) + 1;
    ny = std::abs(ey / centreStep) + 1;
    // The diagonal in 64 bits: a region from a tool record may be as wide as a 16-bit image.
    const int64_t diagonal = IntSqrt64(int64_t{ex} * ex + int64_t{ey} * ey);
    nr = static_cast<int>(std::min<int64_t>(diagonal / radiusStep + 2, INT32_MAX));
}

bool CHoughTransformCircle::Vote() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CHoughTransformCircle::Vote");
    CTimingScope scope(statistic);
    if (!sized) {
        // The same limit as a whole accumulator would have: the work grows with it.
        const size_t cells = static_cast<size_t>(nx) * ny * nr;
        if (cells == 0 || cells > kMaxCells)
            return false;
        const size_t centres = static_cast<size_t>(nx) * ny;
        pointsPerCell.reset(new (std::nothrow) int[centres]());
        distance.reset(new (std::nothrow) int[centres]);
        if (!pointsPerCell || !distance)
            return false;
        for (int a = 0; a < nx; ++a)
            for (int b = 0; b < ny; ++b)
                distance[static_cast<size_t>(a) * ny + b] = IntSqrt(a * a + b * b);
        sized = true;
    }
    const int n = points.GetSize();
    for (int p = 0; p < n; ++p) {
        const int gx = static_cast<int>((points[p].x + centreStep * (nx / 2)) / centreStep);
        const int gy = static_cast<int>((points[p].y + centreStep * (ny / 2)) / centreStep);
        // A point outside the region has no cell; its distances would leave the table.
        if (gx < 0 || gx >= nx || gy < 0 || gy >= ny)
            continue;
        ++pointsPerCell[static_cast<size_t>(gx) * ny + gy];
    }
    return true;
}

int CHoughTransformCircle::GetCount(int i, int j, int k) const {
    if (!sized || i < 0 || i >= nx || j < 0 || j >= ny || k < 0 || k >= nr)
        return 0;
    int count = 0;
    for (int gx = 0; gx < nx; ++gx)
        for (int gy = 0; gy < ny; ++gy)
            if (const int m = pointsPerCell[static_cast<size_t>(gx) * ny + gy];
                m != 0 && distance[static_cast<size_t>(std::abs(i - gx)) * ny + std::abs(j - gy)] == k)
                count += m;
    return count;
}

int CHoughTransformCircle::FindPeak(int& bi, int& bj, int& bk) const {
    bi = bj = bk = 0;
    int best = 0;
    if (!sized)
        return 0;
    struct Voter {
        int gx, gy, count;
    };
    std::vector<Voter> voters;
    for (int gx = 0; gx < nx; ++gx)
        for (int gy = 0; gy < ny; ++gy)
            if (const int m = pointsPerCell[static_cast<size_t>(gx) * ny + gy]; m != 0)
                voters.push_back({gx, gy, m});
    if (voters.empty())
        return 0;
    // One centre column's counts at a time, held radius by radius (a point's distances change
    // by at most one from one cell to the next, so its votes stay close together), and scanned
    // in the order of the whole array so that the first highest cell is the same.
    const size_t slab = static_cast<size_t>(ny) * nr;
    std::unique_ptr<int[]> column(new (std::nothrow) int[slab]);
    if (!column)
        return 0;
    int* counts = column.get();
    for (int i = 0; i < nx; ++i) {
        std::fill(counts, counts + slab, 0);
        for (const Voter& v : voters) {
            const int* row = &distance[static_cast<size_t>(std::abs(i - v.gx)) * ny];
            for (int j = 0; j < ny; ++j) {
                const int r = row[j < v.gy ? v.gy - j : j - v.gy];
                if (r < nr)
                    counts[static_cast<size_t>(r) * ny + j] += v.count;
            }
        }
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nr; ++k)
                if (counts[static_cast<size_t>(k) * ny + j] > best) {
                    best = counts[static_cast<size_t>(k) * ny + j];
                    bi = i;
                    bj = j;
                    bk = k;
                }
    }
    return best;
}

float CHoughTransformCircle::GetStrongestCircle(CShapeOPPpointsEA& arc) const {
    int bi, bj, bk;
    FindPeak(bi, bj, bk);
    const double s = scale;
    // 64-bit products: steps come from the tool's record and may be as large as an int.
    const int64_t cs = centreStep, rs = radiusStep;
    const float x = static_cast<float>((static_cast<float>(cs * (bi - nx / 2)) + origin.x) / s);
    const float y = static_cast<float>((static_cast<float>(cs * bj - cs * (ny / 2)) + origin.y) / s);
    const float r = static_cast<float>(static_cast<double>((bk + 1) * rs) / s);
    arc.centre.Set(x, y);
    arc.axis1.Set(x + r, y);
    arc.axis2.Set(x, y + r);
    arc.start = arc.axis1;
    arc.end = arc.axis1;
    arc.UpdateBoundingBox();
    return static_cast<float>(static_cast<double>(rs + 2 * cs) / s);
}
