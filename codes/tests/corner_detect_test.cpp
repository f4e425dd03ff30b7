// The corner detector on one dark bar: both traces along its left edge end near its two corners;
// a start outside the bounds and an image without an edge fail.
#include "codes/linear/corner_detect.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

} // namespace
