// The border search against rendered truth: the far-corner refits (a long rectangle's solid and
// clock sides leave line 0 near the L's corner, where their first fits are made from two points a
// few modules apart; the refit probes them again near their far corners), and the square-grid
// shortcut before the sizing.
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm_scene_util.h"
#include "codes/tests/dm_scene_warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// A rows x columns symbol of 6-pixel modules turned by degrees about the centre of a 360 x 360 scene,
// blurred and noised, read by a finder that knows the symbol's size and polarity.
struct RectangleRead {
    static constexpr double kModule = 6;

    RectangleRead(const char* text, int rows, int columns, double degrees, double blur, int noise,
                  std::mt19937& rng)
        : truth(dm_scene::SlantedQuad(rows, columns, kModule, degrees, 180, 180, 0, rng)),
          image(dm_scene::RenderQuad(dm_scene::Symbol(text, rows, columns), rows, columns, truth, false, 360,
                                     360)) {
        dm_scene::GaussianBlur(image, 360, 360, blur);
        dm_scene::AddNoise(image, noise, rng);
        f.SetImage(image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
        if (f.Init() != 0)
            return;
        f.SetSymbolPolarity(1);
        f.squareOnly = 0;
        f.moduleSize = static_cast<float>(kModule);
        f.expectedSides[0] = static_cast<float>(columns * kModule);
        f.expectedSides[1] = static_cast<float>(rows * kModule);
        f.maxAxialNonuniformity = 25;
        f.binarizeMethod = 4;
        status = f.FindMatrix(false);
    }

    CDMQuad truth;
    std::vector<uint8_t> image;
    CDataMatrixFind f;
    int status = -1;
};

TEST(DataMatrixBorderSearch, FarCornersOfLongRectanglesLieOnTheTruth) {
    // 12 x 36 modules of 6 pixels, blurred and noised; the 216-pixel side leaves line 0 at the L.
    std::mt19937 rng(5);
    for (const double degrees : {-20.0, -12.0, 4.0, 8.0, 24.0}) {
        SCOPED_TRACE(degrees);
        const RectangleRead read("RECT", 12, 36, degrees, 1.0, 12, rng);
        const CDataMatrixFind& f = read.f;
        ASSERT_EQ(1, read.status);
        const CDMFindResult& r = f.GetResult(true);
        EXPECT_STREQ("RECT", r.text);
        // Refit lines were fitted (a unit normal), and the corners met them within a tenth of a module.
        EXPECT_NEAR(1.0, std::hypot(f.lines[4].a, f.lines[4].b), 1e-3);
        EXPECT_NEAR(1.0, std::hypot(f.lines[5].a, f.lines[5].b), 1e-3);
        for (int k = 0; k < 4; ++k)
            EXPECT_LT(std::hypot(read.truth.corners[k].x - r.quad.corners[k].x,
                                 read.truth.corners[k].y - r.quad.corners[k].y),
                      0.1 * RectangleRead::kModule)
                << "corner " << k;
    }
}

// Rectangles of every height read at their known size whichever side the scan line meets first:
// a side probe as long as the longer side crosses more module edges than an edge set holds, and
// the side's own edge, the last one along the probe, must still be among those kept. One text: a
// longer one changes the data modules but not which side edges the probes must keep.
TEST(DataMatrixBorderSearch, RectanglesOfKnownSizeRead) {
    const int shapes[][2] = {{8, 32}, {12, 26}, {12, 36}, {16, 36}, {16, 48}};
    std::mt19937 rng(7);
    for (const auto& shape : shapes)
        for (const double degrees : {0.0, -30.0, 135.0}) {
            const int rows = shape[0], columns = shape[1];
            SCOPED_TRACE(testing::Message() << rows << "x" << columns << " " << degrees);
            const RectangleRead read("AB", rows, columns, degrees, 0.8, 8, rng);
            ASSERT_EQ(1, read.status);
            const CDMFindResult& r = read.f.GetResult(true);
            EXPECT_STREQ("AB", r.text);
            EXPECT_EQ(rows, r.rows);
            EXPECT_EQ(columns, r.columns);
        }
}

// The shortcut refuses only quadrilaterals the sizing itself refuses for their axial
// non-uniformity, judged by the sizing's own figure on the corners of a real symbol moved about.
TEST(DataMatrixBorderSearch, SquareGridShortcutAgreesWithTheSizing) {
    const dm_scene::Scene s = dm_scene::Render(dm_scene::Symbol("SQUARE", 16, 16), 16, 16, 6, 20, false);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> jitter(-8, 8);
    int refused = 0, passed = 0;
    for (int n = 0; n < 400; ++n) {
        CDataMatrixFind f;
        f.SetImage(s.image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
        ASSERT_EQ(0, f.Init());
        f.maxAxialNonuniformity = static_cast<uint8_t>(5 + n % 4 * 5);
        f.m_current.quad = s.quad;
        for (ProbePoint& p : f.m_current.quad.corners)
            p = {p.x + jitter(rng), p.y + jitter(rng)};
        const bool shortcut = f.SquareGridCanPass();
        f.m_current.axialNonuniformity = -1;
        const bool sized = f.GetMatrixSize();
        if (sized) {
            EXPECT_TRUE(shortcut) << n;
        }
        const float an = f.m_current.axialNonuniformity;
        if (an < 0)
            continue; // refused before its figure
        // Within the shortcut's rounding margin it may pass what the sizing then refuses.
        if (std::fabs(an * 100 - f.maxAxialNonuniformity) > 0.02f) {
            EXPECT_EQ(an * 100 <= f.maxAxialNonuniformity, shortcut) << n;
        }
        (shortcut ? passed : refused) += 1;
    }
    EXPECT_GT(refused, 20);
    EXPECT_GT(passed, 50);
}

// With rectangles allowed the sizing maps its spectra onto six shapes and refuses a grid whose
// axial non-uniformity fails for the shape it found; the shortcut refuses only when it fails for
// all six, so it never refuses what the sizing passes, whatever the real symbol's shape.
TEST(DataMatrixBorderSearch, RectangleGridShortcutNeverRefusesWhatTheSizingPasses) {
    // Aspect ratios 4, 13/6 and 3: the first two no other shape shares.
    const int shapes[][2] = {{8, 32}, {12, 26}, {16, 48}};
    for (const auto& shape : shapes) {
        const int rows = shape[0], columns = shape[1];
        SCOPED_TRACE(testing::Message() << rows << "x" << columns);
        const dm_scene::Scene s =
            dm_scene::Render(dm_scene::Symbol("RECT", rows, columns), rows, columns, 5, -25, false);
        std::mt19937 rng(13);
        std::uniform_real_distribution<float> jitter(-12, 12);
        int refused = 0, sized = 0;
        for (int n = 0; n < 300; ++n) {
            CDataMatrixFind f;
            f.SetImage(s.image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
            ASSERT_EQ(0, f.Init());
            f.squareOnly = 0;
            f.maxAxialNonuniformity = static_cast<uint8_t>(5 + n % 4 * 5);
            f.m_current.quad = s.quad;
            for (ProbePoint& p : f.m_current.quad.corners)
                p = {p.x + jitter(rng), p.y + jitter(rng)};
            const bool shortcut = f.RectangleGridCanPass();
            if (f.GetMatrixSize()) {
                EXPECT_TRUE(shortcut) << n;
                ++sized;
            }
            refused += shortcut ? 0 : 1;
        }
        EXPECT_GT(refused, 20);
        EXPECT_GT(sized, 20);
    }
}

} // namespace
