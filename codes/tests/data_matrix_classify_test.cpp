// Classification and decoding of rendered symbols from known corners: a valid ECC 200 symbol (its
// codewords with check codewords from the test-only encoder, placed by the decoder's placement and
// framed by finder and clock patterns) drawn turned at 6 pixels a module, dark on light and light
// on dark; and the border score's rules on hand-made rings.
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm_scene_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using dm_scene::Render;
using dm_scene::Scene;
using dm_scene::Symbol;

TEST(DataMatrixClassify, SymbolsDecodeFromTheirCorners) {
    struct Case {
        int rows, columns;
        double degrees;
        bool lightOnDark;
        int method;
        int step;
    };
    const Case cases[] = {
        {10, 10, 12, false, 4, 0}, {24, 24, -25, false, 2, 0}, {32, 32, 40, false, 3, 3},
        {16, 16, 7, true, 1, 0},   {16, 36, 4, false, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " method " << c.method);
        const std::string text = c.rows == 10 ? "OK" : "DM " + std::to_string(c.rows);
        Scene s = Render(Symbol(text, c.rows, c.columns), c.rows, c.columns, 6, c.degrees, c.lightOnDark);
        CDataMatrixFind f;
        f.SetImage(s.image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
        ASSERT_EQ(0, f.Init());
        f.m_current.quad = s.quad;
        f.maxAxialNonuniformity = 25;
        f.maxSkew = 7;
        f.minSide = 20;
        f.squareOnly = c.rows == c.columns;
        f.darkOnLight = c.lightOnDark ? 0 : 1;
        f.binarizeMethod = static_cast<uint8_t>(c.method);
        f.samplingStep = c.step;
        ASSERT_TRUE(f.WarpAndDecode(false));
        EXPECT_EQ(text, std::string(f.m_current.text));
        EXPECT_EQ(100, f.m_current.score);
        EXPECT_EQ(0, f.m_current.figures[0]);
        EXPECT_FLOAT_EQ(1.0f, f.m_current.unusedErrorCorrection);
        EXPECT_NEAR(66.7, f.m_current.symbolContrast, 2.0); // 170 of 255 grey levels
        EXPECT_NEAR(0.0, f.m_current.printGrowth, 0.15);
        EXPECT_EQ(text, std::string(f.GetResult(false).text)); // kept as the best attempt
    }
}

TEST(DataMatrixClassify, BorderScoresOnHandMadeRings) {
    CDataMatrixFind f;
    // A perfect 10 x 10 ring from (0, 0): clock along the top and down the right, solid back.
    const int a = 10, b = 10, H = a + b - 2;
    std::vector<uint8_t> ring(2 * H);
    for (int i = 0; i < H; ++i)
        ring[i] = i % 2 == 0;
    for (int i = H; i < 2 * H; ++i)
        ring[i] = 1;
    int rotation = 0;
    EXPECT_EQ(100, f.ScoreBorderRotations(a, b, rotation, ring.data()));
    EXPECT_EQ(0, rotation);
    // Turned by two sides: with rotation 0 coming in only rotation 0 competes and scores low;
    // allowed to turn, rotation 2 scores 100.
    std::vector<uint8_t> turned(2 * H);
    for (int i = 0; i < 2 * H; ++i)
        turned[i] = ring[(i + H) % (2 * H)];
    rotation = 0;
    EXPECT_LT(f.ScoreBorderRotations(a, b, rotation, turned.data()), 80);
    EXPECT_EQ(0, rotation);
    rotation = 10;
    EXPECT_EQ(100, f.ScoreBorderRotations(a, b, rotation, turned.data()));
    EXPECT_EQ(2, rotation);
}

} // namespace

namespace {

// The whole finder: scan lines, first side, the four side lines, sizing, classification, decoding.
TEST(DataMatrixFindWhole, FindsAndReadsTurnedSymbols) {
    struct Case {
        int rows, columns;
        double degrees;
        bool learn;
    };
    for (const Case c : {Case{24, 24, 10, false}, Case{16, 16, -6, false}, Case{24, 24, 3, true}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " at " << c.degrees << (c.learn ? " learning" : ""));
        const std::string text = "FIND " + std::to_string(c.rows);
        Scene s = Render(Symbol(text, c.rows, c.columns), c.rows, c.columns, 6, c.degrees, false);
        CDataMatrixFind f;
        f.SetImage(s.image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
        ASSERT_EQ(0, f.Init());
        f.SetSymbolPolarity(1);
        f.moduleSize = 6;
        f.expectedSides[0] = f.expectedSides[1] = static_cast<float>(6 * c.rows);
        f.maxAxialNonuniformity = 25;
        f.minEdgeStrength = 100;
        f.binarizeMethod = 4;
        ASSERT_EQ(1, f.FindMatrix(c.learn));
        EXPECT_EQ(text, std::string(f.GetResult(true).text));
        EXPECT_EQ(c.rows, f.GetResult(true).rows);
        EXPECT_NEAR(6.0, f.GetResult(true).moduleSize, 0.2);
    }
}

} // namespace

namespace {

// The L may turn either way from the side the scan meets first: quarter turns and mirrored symbols
// read, with the corners of the bound window and the mirror flag of the symbol itself.
TEST(DataMatrixFindWhole, ReadsEveryQuarterTurnNormalAndMirrored) {
    const std::vector<uint8_t> normal = Symbol("TURN", 16, 16);
    // A mirrored square symbol: reflected across its anti-diagonal, which keeps the L in place.
    std::vector<uint8_t> mirrored(normal.size());
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            mirrored[static_cast<size_t>(r * 16 + c)] = normal[static_cast<size_t>((15 - c) * 16 + 15 - r)];
    for (const bool isMirrored : {false, true})
        for (const double degrees : {0.0, 90.0, 95.0, 180.0, 265.0, 270.0, 300.0}) {
            SCOPED_TRACE(testing::Message() << degrees << (isMirrored ? " mirrored" : ""));
            Scene s = Render(isMirrored ? mirrored : normal, 16, 16, 6, degrees, false);
            CDataMatrixFind f;
            f.SetImage(s.image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
            ASSERT_EQ(0, f.Init());
            f.SetSymbolPolarity(1);
            f.moduleSize = 6;
            f.expectedSides[0] = f.expectedSides[1] = 96;
            f.maxAxialNonuniformity = 25;
            f.binarizeMethod = 4;
            ASSERT_EQ(1, f.FindMatrix(false));
            const CDMFindResult& r = f.GetResult(true);
            EXPECT_STREQ("TURN", r.text);
            EXPECT_EQ(isMirrored ? 1 : 0, r.mirrored);
            // P3 is the L's corner; the others are the true corners in some order.
            EXPECT_NEAR(s.quad.corners[3].x, r.quad.corners[3].x, 2.0);
            EXPECT_NEAR(s.quad.corners[3].y, r.quad.corners[3].y, 2.0);
            for (const ProbePoint& p : r.quad.corners) {
                double nearest = 1e9;
                for (const ProbePoint& q : s.quad.corners)
                    nearest = std::min(nearest, std::hypot(double(p.x - q.x), double(p.y - q.y)));
                EXPECT_LT(nearest, 2.5);
            }
        }
}

} // namespace

namespace {

// A long rectangle: the side lines are fitted from probes near the L's corner, yet the far corners
// stay within a quarter module.
TEST(DataMatrixFindWhole, LongRectangleCorners) {
    for (const double degrees : {4.0, -3.0}) {
        SCOPED_TRACE(degrees);
        Scene s = Render(Symbol("RECT", 12, 36), 12, 36, 6, degrees, false);
        CDataMatrixFind f;
        f.SetImage(s.image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
        ASSERT_EQ(0, f.Init());
        f.SetSymbolPolarity(1);
        f.squareOnly = 0;
        f.moduleSize = 6;
        f.expectedSides[0] = 216;
        f.expectedSides[1] = 72;
        f.maxAxialNonuniformity = 25;
        f.binarizeMethod = 4;
        ASSERT_EQ(1, f.FindMatrix(false));
        const CDMFindResult& r = f.GetResult(true);
        EXPECT_STREQ("RECT", r.text);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(s.quad.corners[k].x, r.quad.corners[k].x, 1.5) << k;
            EXPECT_NEAR(s.quad.corners[k].y, r.quad.corners[k].y, 1.5) << k;
        }
    }
}

} // namespace
