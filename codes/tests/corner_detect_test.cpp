// The corner detector on one dark bar: both traces along its left edge end near its two corners;
// a start outside the bounds and an image without an edge fail. During a tool run its traces are
// kept: they come back as the detector finds them afresh.
#include "codes/linear/corner_detect.h"
#include "codes/linear/line_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

namespace {

TEST(CornerDetect, TracesABarEdgeToItsCorners) {
    constexpr int w = 320, h = 240;
    std::vector<uint8_t> pixels(w * h);
    std::vector<uint8_t*> rows(h);
    for (int y = 0; y < h; ++y) {
        rows[y] = pixels.data() + y * w;
        for (int x = 0; x < w; ++x)
            rows[y][x] = x >= 100 && x < 140 && y >= 60 && y < 180 ? 30 : 210;
    }
    CCornerDetect detect;
    detect.Setup(rows.data(), CIntRect(0, 0, w - 1, h - 1), CIntRect(0, 0, w - 1, h - 1));
    CPackedPoint c0, c1;
    // From the left edge, across it along x.
    ASSERT_EQ(0, detect.FindCorner(CPackedPoint(100, 120), CPackedPoint(90, 120), CPackedPoint(150, 120), c0,
                                   c1, 20, 0, -10000));
    const CPackedPoint top = c0.y < c1.y ? c0 : c1, bottom = c0.y < c1.y ? c1 : c0;
    EXPECT_NEAR(100, top.x, 1);
    EXPECT_NEAR(100, bottom.x, 1);
    EXPECT_NEAR(60, top.y, 4);
    EXPECT_NEAR(179, bottom.y, 4);
    // With an expected angle: the edge is vertical (90 degrees), not 0.
    EXPECT_EQ(0, detect.FindCorner(CPackedPoint(100, 120), CPackedPoint(90, 120), CPackedPoint(150, 120), c0,
                                   c1, 20, 0, 88));
    EXPECT_EQ(-20, detect.FindCorner(CPackedPoint(100, 120), CPackedPoint(90, 120), CPackedPoint(150, 120),
                                     c0, c1, 20, 0, 0));
    // Outside the bounds, and on a flat ground.
    EXPECT_EQ(-21, detect.FindCorner(CPackedPoint(1, 1), CPackedPoint(0, 1), CPackedPoint(9, 1), c0, c1, 20,
                                     0, -10000));
    EXPECT_EQ(-20, detect.FindCorner(CPackedPoint(250, 120), CPackedPoint(240, 120), CPackedPoint(260, 120),
                                     c0, c1, 20, 0, -10000));
}

// Random blocks, bars and discs; corners sought from random points, across random directions, with the
// contrasts, polarities and angles the tool uses, by detectors of other bounds and bend tests in
// turn: inside a run, met once or again, each answer is the one found without the run's traces,
// and a later run on another picture keeps none of them.
TEST(CornerDetect, TracesKeptDuringARunAnswerAsFreshOnes) {
    constexpr int w = 200, h = 160;
    std::vector<uint8_t> pixels(w * h);
    std::vector<uint8_t*> rows(h);
    for (int y = 0; y < h; ++y)
        rows[y] = pixels.data() + y * w;
    std::mt19937 random(5);
    const auto paint = [&] {
        std::fill(pixels.begin(), pixels.end(), uint8_t(200));
        for (int k = 0; k < 40; ++k) {
            const int x0 = int(random() % w), y0 = int(random() % h);
            const int x1 = std::min(w, x0 + 2 + int(random() % 30)),
                      y1 = std::min(h, y0 + 5 + int(random() % 90));
            const uint8_t grey = uint8_t(random() % 256);
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    rows[y][x] = grey;
        }
        // Discs: edges that bend slowly, where the bend test decides the corner.
        for (int k = 0; k < 12; ++k) {
            const int cx = int(random() % w), cy = int(random() % h), r = 8 + int(random() % 40);
            const uint8_t grey = uint8_t(random() % 256);
            for (int y = std::max(0, cy - r); y < std::min(h, cy + r + 1); ++y)
                for (int x = std::max(0, cx - r); x < std::min(w, cx + r + 1); ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                        rows[y][x] = grey;
        }
    };
    struct Query {
        CPackedPoint start, a, b;
        int contrast, polarity, angle;
    };
    std::vector<Query> queries;
    for (int i = 0; i < 400; ++i) {
        // Each start four times, with other directions, contrasts, polarities and angles.
        const CPackedPoint start =
            i % 4 ? queries.back().start : CPackedPoint(int(random() % w), int(random() % h));
        const int dx = int(random() % 21) - 10, dy = int(random() % 21) - 10;
        queries.push_back({start, start, CPackedPoint(start.x + dx, start.y + dy), 10 + int(random() % 40),
                           int(random() % 3), random() % 2 ? -10000 : int(random() % 181) - 90});
    }
    // Detectors set up alike but for the bend test of a wide window, or for the bounds of a smaller
    // region, asked in turn within one run.
    CCornerDetect detect[3];
    detect[0].Setup(rows.data(), CIntRect(0, 0, w - 1, h - 1), CIntRect(0, 0, w - 1, h - 1));
    detect[1].Setup(rows.data(), CIntRect(0, 0, 899, h - 1), CIntRect(0, 0, w - 1, h - 1));
    detect[2].Setup(rows.data(), CIntRect(0, 0, w - 1, h - 1), CIntRect(30, 20, 150, 130));
    using Answer = std::tuple<int, int, int, int, int>;
    const auto ask = [&](int d, const Query& q) {
        CPackedPoint c0, c1;
        const int r = detect[d].FindCorner(q.start, q.a, q.b, c0, c1, q.contrast, q.polarity, q.angle);
        return Answer(r, c0.x, c0.y, c1.x, c1.y);
    };
    CSampledLineCache& run = RunLineCache();
    for (int picture = 0; picture < 2; ++picture) {
        paint();
        std::vector<Answer> fresh[3];
        for (int d = 0; d < 3; ++d)
            for (const Query& q : queries)
                fresh[d].push_back(ask(d, q));
        // The detectors answer otherwise: none may take another's traces.
        EXPECT_NE(fresh[0], fresh[1]);
        EXPECT_NE(fresh[0], fresh[2]);
        run.Begin();
        // Each detector twice in a row (met once, then again), then the next; and all in turn.
        for (const int d : {0, 0, 1, 1, 2, 2, 0, 1, -1})
            for (size_t i = 0; i < queries.size(); ++i) {
                const int by = d >= 0 ? d : int(i % 3);
                ASSERT_EQ(fresh[by][i], ask(by, queries[i])) << picture << " " << d << " " << i;
            }
        run.End();
    }
}

} // namespace
