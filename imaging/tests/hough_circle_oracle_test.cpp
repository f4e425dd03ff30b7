// The circle transform's counts per centre cell against the whole centre × radius accumulator
// it replaced, kept here as the oracle: the same peak and counts on random point sets, over
// repeated votes, plain and normalised regions.
#include "imaging/hough/hough_transform_circle.h"
#include "imaging/pixel/pixel_math.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Holds one counter for each centre cell and radius cell, with radius running fastest. With ny =
// 26 and nr = 57, cell (25, 13, 10) is at (25 * 26 + 13) * 57 + 10 = 37801. The counters are
// cleared only on construction, so repeated votes add up as they do in the transform.
struct OldCircleAccumulator {
    int nx, ny, nr, centreStep;
    std::vector<int> cells;

    OldCircleAccumulator(int nxArg, int nyArg, int nrArg, int step)
        : nx(nxArg), ny(nyArg), nr(nrArg), centreStep(step), cells(size_t(nxArg) * nyArg * nrArg, 0) {}

    void Vote(const CZorArray<FPOINT>& points) {
        // Only the size of the offset between two cells matters, so a table of nx by ny roots
        // covers every pair, and no root is taken inside the voting loop.
        std::vector<int> distance(size_t(nx) * ny);
        for (int a = 0; a < nx; ++a)
            for (int b = 0; b < ny; ++b)
                distance[size_t(a) * ny + b] = IntSqrt(a * a + b * b);
        for (int p = 0; p < points.GetSize(); ++p) {
            // Points are relative to the region centre, so half the grid is added to get a cell.
            // With step 2 and nx = 51, x = 0 gives (0 + 50) / 2 = 25, the middle cell. The cast
            // cuts toward zero, so quotients between -1 and 0 also land in cell 0.
            const int gx = static_cast<int>((points[p].x + centreStep * (nx / 2)) / centreStep);
            const int gy = static_cast<int>((points[p].y + centreStep * (ny / 2)) / centreStep);
            if (gx < 0 || gx >= nx || gy < 0 || gy >= ny)
                continue;
            for (int i = 0; i < nx; ++i)
                for (int j = 0; j < ny; ++j) {
                    // A point votes once in each centre cell, at the radius that would put it on a
                    // circle around that cell; distances of nr cells or more are dropped.
                    const int r = distance[size_t(std::abs(i - gx)) * ny + std::abs(j - gy)];
                    if (r < nr)
                        ++cells[(size_t(i) * ny + j) * nr + r];
                }
        }
    }
    // The strict comparison keeps the first of equal peaks in i, j, k order. The transform has to
    // settle ties the same way, because the test compares the cell as well as the count. Without
    // votes the result is cell (0, 0, 0) with count 0.
    int FindPeak(int& bi, int& bj, int& bk) const {
        bi = bj = bk = 0;
        int best = 0;
        for (int i = 0; i < nx; ++i)
            for (int j = 0; j < ny; ++j)
                for (int k = 0; k < nr; ++k)
                    if (cells[(size_t(i) * ny + j) * nr + k] > best) {
                        best = cells[(size_t(i) * ny + j) * nr + k];
                        bi = i;
                        bj = j;
                        bk = k;
                    }
        return best;
    }
};

TEST(HoughCircleOracle, CountsAndPeakMatchTheWholeAccumulator) {
    // The seed is fixed and numbers are taken with % instead of a library distribution, so the
    // rounds are the same on every platform.
    std::mt19937 rng(17);
    for (int round = 0; round < 46; ++round) {
        // The last rounds span many blocks of centre cells.
        const bool large = round >= 40;
        const int w = large ? 150 + static_cast<int>(rng() % 200) : 10 + static_cast<int>(rng() % 70),
                  h = large ? 100 + static_cast<int>(rng() % 150) : 10 + static_cast<int>(rng() % 50);
        // Rounds 4, 9 and so on up to 44 are normalised, so the large rounds 40 to 45 include one
        // of them.
        const bool normalised = round % 5 == 4;
        const int centreStep = large ? 2 : 1 + static_cast<int>(rng() % 3),
                  radiusStep = large ? 2 : 1 + static_cast<int>(rng() % 3);
        CHoughTransformCircle transform({0, 0}, {static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)},
                                        normalised, centreStep, radiusStep);
        // Normalised steps are in 1/128 units; the oracle takes the transform's own cell counts.
        const int step = normalised ? centreStep * 128 : centreStep;
        OldCircleAccumulator old(transform.GetCentreCellsX(), transform.GetCentreCellsY(),
                                 transform.GetRadiusCells(), step);
        for (int call = 0; call < 1 + round % 3; ++call) {
            // Circles, noise and points outside the region.
            std::vector<FPOINT> v;
            const double cx = rng() % w, cy = rng() % h, radius = 2 + rng() % (large ? 120 : 30);
            const int onCircle = static_cast<int>(rng() % (large ? 300 : 60));
            for (int i = 0; i < onCircle; ++i) {
                const double a = 2 * M_PI * i / std::max(onCircle, 1);
                v.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
            }
            // The limit is drawn again on each pass, so there are at most 29 stray points. Their x
            // runs from -w to 2w - 1, which puts many of them outside the region.
            for (int i = 0; i < static_cast<int>(rng() % 30); ++i)
                v.push_back(
                    {static_cast<double>(rng() % (3 * w)) - w, static_cast<double>(rng() % (3 * h)) - h});
            // SetPoints refuses an empty list, so neither side votes in such a call and the two
            // stay in step.
            if (v.empty())
                continue;
            CZorArray<FPOINT> points;
            ASSERT_TRUE(points.SetSize(static_cast<int>(v.size()), true));
            for (size_t i = 0; i < v.size(); ++i)
                points[static_cast<int>(i)] = v[i];
            ASSERT_TRUE(transform.SetPoints(points));
            ASSERT_TRUE(transform.Vote());
            old.Vote(transform.GetPoints()); // the points as the transform holds them
        }
        int i, j, k, oi, oj, ok;
        ASSERT_EQ(transform.FindPeak(i, j, k), old.FindPeak(oi, oj, ok)) << "round " << round;
        EXPECT_EQ(i, oi);
        EXPECT_EQ(j, oj);
        EXPECT_EQ(k, ok);
        for (int sample = 0; sample < 30; ++sample) {
            // Odd samples look at the peak's radius cell and even ones at a random radius, so
            // cells away from the peak are compared too.
            const int si = static_cast<int>(rng() % old.nx), sj = static_cast<int>(rng() % old.ny),
                      sk = sample % 2 ? ok : static_cast<int>(rng() % old.nr);
            ASSERT_EQ(transform.GetCount(si, sj, sk), old.cells[(size_t(si) * old.ny + sj) * old.nr + sk]);
        }
    }
}

} // namespace
