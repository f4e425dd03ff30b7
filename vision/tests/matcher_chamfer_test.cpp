// Chamfer maps: the 5/7 steps and the saturation at 70 around one edge pixel, hole filling, and
// agreement with OpenCV's distanceTransform (L2, 3 x 3 mask) on random edge sets.

#include "imaging/tests/python_oracle.h"
#include "vision/matcher/chamfer_distance.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both corners belong to the window, so (10, 20) to (49, 59) is 40 x 40 pixels. Rows and columns
// are then addressed by absolute coordinates, not from the window's corner: the first row of that
// image is GetRows()[20].
bool MakeImage(CImageBuffer& image, int x0, int y0, int x1, int y1, uint8_t fill) {
    if (!image.SetWindow(CPackedPoint(x0, y0), CPackedPoint(x1, y1), 1))
        return false;
    image.Fill(fill);
    return true;
}

TEST(ChamferDistance, OneEdgePixelGivesFiveSevenAndSaturates) {
    CImageBuffer edges;
    ASSERT_TRUE(MakeImage(edges, 10, 20, 49, 59, 0));
    edges.GetRows()[40][30] = 200;
    CChamferDistance chamfer;
    // The 2 comes back as the scale and the 1 as the selected level. The tolerance is kept in map
    // units, 5 to a straight pixel step, so 2 pixels become 10.
    ASSERT_TRUE(chamfer.PrepareFromEdges(edges, 2, 1));
    EXPECT_EQ(chamfer.GetSelectedLevel(), 1);
    EXPECT_EQ(chamfer.GetScale(), 2);
    EXPECT_EQ(chamfer.GetTolerance(), 10);
    uint8_t** m = chamfer.GetSelectedMap()->GetRows();
    EXPECT_EQ(m[40][30], 0);
    EXPECT_EQ(m[40][31], 5);
    EXPECT_EQ(m[39][30], 5);
    EXPECT_EQ(m[41][29], 7);
    EXPECT_EQ(m[39][31], 7);
    EXPECT_EQ(m[42][33], 7 + 7 + 5);
    // 13 straight steps of 5 make 65, the last value below the cap on this row. The 14th reaches
    // 70 exactly.
    EXPECT_EQ(m[40][43], 65);
    EXPECT_EQ(m[40][44], 70);
    EXPECT_EQ(m[40][46], 70); // saturated, not 80
    // 9 columns and 19 rows away: 9 diagonal and 10 straight steps would be 63 + 50 = 113, so the
    // cap holds here too.
    EXPECT_EQ(m[21][21], 70);
    // Border rows and columns keep their start value.
    EXPECT_EQ(m[20][30], 70);
    EXPECT_EQ(m[40][10], 70);
}

TEST(ChamferDistance, LevelsAndNarrowWindows) {
    CChamferDistance chamfer;
    // A refused level must leave the object as it was: nothing selected and no map to hand out.
    EXPECT_FALSE(chamfer.SelectLevel(6));
    EXPECT_EQ(chamfer.GetSelectedLevel(), -1);
    EXPECT_EQ(chamfer.GetSelectedMap(), nullptr);
    EXPECT_EQ(chamfer.GetDirectionImage(6), nullptr);
    CImageBuffer narrow;
    ASSERT_TRUE(MakeImage(narrow, 0, 0, 5, 30, 0)); // 6 wide: too narrow to transform
    EXPECT_FALSE(chamfer.PrepareFromEdges(narrow, 1, 0));
    ASSERT_TRUE(MakeImage(narrow, 0, 0, 1, 30, 0));
    EXPECT_FALSE(chamfer.PrepareFromEdges(narrow, 1, 0));
    EXPECT_FALSE(CChamferDistance::FillHoles(narrow));
}

TEST(ChamferDistance, FillHolesTakesNeighbourValues) {
    CImageBuffer image;
    ASSERT_TRUE(MakeImage(image, 0, 0, 9, 9, 40));
    uint8_t** r = image.GetRows();
    r[3][3] = 255;
    r[3][4] = 12;
    r[9][9] = 255; // no lower right neighbours: the backward pass fills it
    r[9][8] = 30;
    ASSERT_TRUE(CChamferDistance::FillHoles(image));
    // The other seven neighbours hold 40, so 12 can only come from the pixel to the right.
    EXPECT_EQ(r[3][3], 12);
    EXPECT_EQ(r[9][9], 30);
}

// OpenCV measures the distance to the nearest zero pixel, so the script turns the edges into 0 and
// the rest into 255. It prints the distances in pixels, row by row, in the order the test reads
// them back.
const char* kOracle = R"(
import sys
import numpy as np
import cv2
out, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
edges = np.fromfile(out + '/edges.raw', dtype=np.uint8).reshape(h, w)
d = cv2.distanceTransform(np.where(edges > 0, 0, 255).astype(np.uint8), cv2.DIST_L2, 3)
print(' '.join(repr(float(v)) for v in d.ravel()))
)";

TEST(ChamferDistance, AgreesWithOpenCvDistanceTransform) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv not installed");
    constexpr int w = 90, h = 70;
    // The fixed seed gives the same edge sets on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        CImageBuffer edges;
        ASSERT_TRUE(MakeImage(edges, 0, 0, w - 1, h - 1, 0));
        std::string raw(size_t(w) * h, '\0');
        // A few scattered pixels and a line, all inside the border (whose values the map keeps).
        for (int i = 0; i < 6 + 4 * round; ++i) {
            const int x = 1 + int(rng() % (w - 2)), y = 1 + int(rng() % (h - 2));
            edges.GetRows()[y][x] = 1;
        }
        // The line drops one row every three columns, from (20, 16) to (59, 29), which mixes
        // straight and diagonal steps.
        for (int x = 20; x < 60; ++x)
            edges.GetRows()[10 + x / 3][x] = 1;
        // The script reshapes the file to h x w, so the rows must follow each other without
        // padding.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                raw[size_t(y) * w + x] = static_cast<char>(edges.GetRows()[y][x]);
        CScratchFolder folder;
        if (FILE* f = std::fopen(folder.File("edges.raw").c_str(), "wb")) {
            std::fwrite(raw.data(), 1, raw.size(), f);
            std::fclose(f);
        }
        std::istringstream in(RunPythonScript(folder, kOracle, std::to_string(w) + " " + std::to_string(h)));
        std::vector<double> ref;
        for (double v; in >> v;)
            ref.push_back(v);
        // The loops below index ref by y * w + x, so a failed or short script run has to stop
        // here, before anything is read past its end.
        ASSERT_EQ(ref.size(), size_t(w) * h);
        CChamferDistance chamfer;
        ASSERT_TRUE(chamfer.PrepareFromEdges(edges, 2, 0));
        uint8_t** m = chamfer.GetSelectedMap()->GetRows();
        int compared = 0;
        for (int y = 1; y < h - 1; ++y)
            for (int x = 1; x < w - 1; ++x) {
                const double cv = ref[size_t(y) * w + x];
                const int ours = m[y][x];
                // A saturated value only says "14 straight steps or more". In OpenCV's weights 14
                // steps are 14 x 0.955 = 13.37, which is why 12.9 is a valid lower bound.
                if (ours >= 70) {
                    EXPECT_GE(cv, 12.9) << x << "," << y;
                    continue;
                }
                // Both are chamfer metrics over 3 x 3 steps: OpenCV weighs them 0.955 and 1.3693,
                // we 1 and 1.4, so the same shortest path differs by at most 4.7 %.
                EXPECT_NEAR(ours / 5.0, cv, cv * 0.048 + 1e-3) << x << "," << y;
                ++compared;
            }
        // Saturated pixels skip the close comparison. This keeps the test from passing with hardly
        // any of the 88 x 68 inner pixels compared.
        EXPECT_GT(compared, 1000);
    }
}

} // namespace
