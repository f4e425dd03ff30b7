#include "imaging/hough/hough_transform_circle.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/pixel/pixel_math.h"
#include "imaging/shape/arc_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <queue>
#include <tuple>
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
        // Whole square roots: along a row the root only grows, so it is stepped up, not searched.
        for (int a = 0; a < nx; ++a) {
            int64_t root = a;
            for (int b = 0; b < ny; ++b) {
                const int64_t square = int64_t{a} * a + int64_t{b} * b;
                while ((root + 1) * (root + 1) <= square)
                    ++root;
                distance[static_cast<size_t>(a) * ny + b] = static_cast<int>(root);
            }
        }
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
    // Branch and bound over rectangles of centre cells. A distance grows with each offset, so over
    // a rectangle a voter reaches only the radii from its nearest to its farthest cell: those
    // ranges, added up per radius, bound every count inside. The rectangle with the highest bound
    // is split in four (or counted cell by cell once small) until no rectangle left can reach the
    // best count; the first best cell in (i, j, k) order wins, as when the whole accumulator is
    // scanned.
    struct Area {
        int bound, i0, i1, j0, j1;
        bool operator<(const Area& other) const { return bound < other.bound; }
    };
    std::vector<int> ranges(static_cast<size_t>(nr) + 1);
    const auto Distance = [&](int a, int b) { return distance[static_cast<size_t>(a) * ny + b]; };
    const auto Bound = [&](int i0, int i1, int j0, int j1) {
        std::fill(ranges.begin(), ranges.end(), 0);
        for (const Voter& v : voters) {
            const int aNear = v.gx < i0 ? i0 - v.gx : v.gx > i1 ? v.gx - i1 : 0;
            const int bNear = v.gy < j0 ? j0 - v.gy : v.gy > j1 ? v.gy - j1 : 0;
            const int nearest = Distance(aNear, bNear);
            if (nearest >= nr)
                continue;
            const int farthest = std::min(Distance(std::max(std::abs(i0 - v.gx), std::abs(i1 - v.gx)),
                                                   std::max(std::abs(j0 - v.gy), std::abs(j1 - v.gy))),
                                          nr - 1);
            ranges[static_cast<size_t>(nearest)] += v.count;
            ranges[static_cast<size_t>(farthest) + 1] -= v.count;
        }
        int bound = 0;
        for (int k = 0, running = 0; k < nr; ++k)
            bound = std::max(bound, running += ranges[static_cast<size_t>(k)]);
        return bound;
    };
    constexpr int kSmall = 16; // cells counted one by one
    std::priority_queue<Area> open;
    open.push({Bound(0, nx - 1, 0, ny - 1), 0, nx - 1, 0, ny - 1});
    int best = 0;
    std::vector<int> counts;
    while (!open.empty()) {
        const Area area = open.top();
        open.pop();
        // An area whose bound equals the best may still hold an earlier cell with that count.
        if (area.bound < best || area.bound == 0)
            break;
        const int wi = area.i1 - area.i0 + 1, wj = area.j1 - area.j0 + 1;
        if (wi * wj > kSmall) {
            const int im = wi > 1 ? area.i0 + wi / 2 : area.i1 + 1,
                      jm = wj > 1 ? area.j0 + wj / 2 : area.j1 + 1;
            const Area parts[4] = {{0, area.i0, im - 1, area.j0, jm - 1},
                                   {0, area.i0, im - 1, jm, area.j1},
                                   {0, im, area.i1, area.j0, jm - 1},
                                   {0, im, area.i1, jm, area.j1}};
            for (Area part : parts)
                if (part.i0 <= part.i1 && part.j0 <= part.j1) {
                    part.bound = Bound(part.i0, part.i1, part.j0, part.j1);
                    if (part.bound >= best && part.bound > 0)
                        open.push(part);
                }
            continue;
        }
        counts.assign(static_cast<size_t>(wi) * wj * nr, 0);
        for (const Voter& v : voters)
            for (int li = 0; li < wi; ++li) {
                const int* row = &distance[static_cast<size_t>(std::abs(area.i0 + li - v.gx)) * ny];
                int* cell = &counts[static_cast<size_t>(li) * wj * nr];
                for (int lj = 0; lj < wj; ++lj, cell += nr) {
                    const int j = area.j0 + lj;
                    const int r = row[j < v.gy ? v.gy - j : j - v.gy];
                    if (r < nr)
                        cell[r] += v.count;
                }
            }
        for (int li = 0; li < wi; ++li)
            for (int lj = 0; lj < wj; ++lj) {
                const int* cell = &counts[(static_cast<size_t>(li) * wj + lj) * nr];
                const int i = area.i0 + li, j = area.j0 + lj;
                for (int k = 0; k < nr; ++k) {
                    const int c = cell[k];
                    if (c > best || (c == best && c > 0 && std::tie(i, j, k) < std::tie(bi, bj, bk))) {
                        best = c;
                        bi = i;
                        bj = j;
                        bk = k;
                    }
                }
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
