// Matrix size and warping on rendered symbols: a DataMatrix module pattern (finder L, clock sides,
// data regions, data modules from a fixed random source) drawn at 6 pixels a module, turned, at
// 16x supersampling; the truth is the pattern drawn.
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm_scene_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The modules (1 dark) of a rows x columns symbol with V x U data regions and random data.
std::vector<uint8_t> Pattern(int rows, int columns, int V, int U, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> m(static_cast<size_t>(rows) * columns);
    const int rh = rows / V, cw = columns / U;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int lr = r % rh, lc = c % cw;
            uint8_t v = static_cast<uint8_t>(rng() & 1);
            if (lc == 0 || lr == rh - 1)
                v = 1; // the solid L
            else if (lr == 0)
                v = lc % 2 == 0; // top clock, dark first
            else if (lc == cw - 1)
                v = lr % 2 == 1; // right clock
            m[static_cast<size_t>(r) * columns + c] = v;
        }
    return m;
}

// The modules of an odd square symbol of the older kind: the same solid L, clock sides that start
// and end on a dark module, random data inside.
std::vector<uint8_t> OddPattern(int size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> m(static_cast<size_t>(size) * size);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            uint8_t v = static_cast<uint8_t>(rng() & 1);
            if (c == 0 || r == size - 1)
                v = 1;
            else if (r == 0)
                v = c % 2 == 0;
            else if (c == size - 1)
                v = r % 2 == 0;
            m[static_cast<size_t>(r) * size + c] = v;
        }
    return m;
}

struct Scene {
    std::vector<uint8_t> image;
    CDMQuad quad; // P0 top-left, P1 top-right, P2 bottom-right, P3 bottom-left of the symbol
};

Scene Render(const std::vector<uint8_t>& modules, int rows, int columns, double module, double degrees,
             int size = 400) {
    Scene s;
    s.image.assign(static_cast<size_t>(size) * size, 0);
    const double a = degrees * kPi / 180, ca = std::cos(a), sa = std::sin(a);
    const double cx = size / 2.0, cy = size / 2.0, W = columns * module, H = rows * module;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int dark = 0;
            for (int j = 0; j < 16; ++j)
                for (int i = 0; i < 16; ++i) {
                    const double px = x - 0.5 + (i + 0.5) / 16 - cx, py = y - 0.5 + (j + 0.5) / 16 - cy;
                    const double u = ca * px + sa * py + W / 2, v = -sa * px + ca * py + H / 2;
                    if (u >= 0 && v >= 0 && u < W && v < H)
                        dark += modules[static_cast<size_t>(v / module) * columns +
                                        static_cast<size_t>(u / module)];
                }
            s.image[static_cast<size_t>(y) * size + x] =
                static_cast<uint8_t>(std::lround(210 - 170.0 * dark / 256));
        }
    const double corners[4][2] = {{0, 0}, {W, 0}, {W, H}, {0, H}};
    for (int k = 0; k < 4; ++k) {
        const double u = corners[k][0] - W / 2, v = corners[k][1] - H / 2;
        // Pixel x covers the scene from x - 0.5 to x + 0.5: scene and pixel coordinates agree.
        s.quad.corners[k] = {static_cast<float>(cx + ca * u - sa * v - 0.5),
                             static_cast<float>(cy + sa * u + ca * v - 0.5)};
    }
    return s;
}

void Bind(CDataMatrixFind& f, Scene& s, int size = 400) {
    f.SetImage(s.image.data(), 0, (size - 1) | ((size - 1) << 16), size, nullptr, 0);
    ASSERT_EQ(0, f.Init());
    f.m_current.quad = s.quad;
    f.maxAxialNonuniformity = 25;
}

TEST(DataMatrixWarp, SizeFromTheClockSides) {
    struct Case {
        int rows, columns, V, U;
        bool squareOnly;
        double degrees;
    };
    const Case cases[] = {
        {10, 10, 1, 1, true, 15},  {24, 24, 1, 1, true, -30}, {32, 32, 2, 2, true, 5},
        {16, 48, 1, 2, false, 10}, {12, 26, 1, 1, false, -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns);
        Scene s = Render(Pattern(c.rows, c.columns, c.V, c.U, 5), c.rows, c.columns, 6, c.degrees);
        CDataMatrixFind f;
        Bind(f, s);
        f.squareOnly = c.squareOnly;
        ASSERT_TRUE(f.GetMatrixSize());
        EXPECT_EQ(c.rows, f.m_current.rows);
        EXPECT_EQ(c.columns, f.m_current.columns);
        EXPECT_NEAR(6.0, f.m_current.moduleSize, 0.05);
        EXPECT_LT(f.m_current.axialNonuniformity, 0.01);
    }
}

TEST(DataMatrixWarp, OddSquareSizesFromTheHalfPeriodClockSides) {
    struct Case {
        int size;
        double module, degrees;
    };
    const Case cases[] = {{9, 6, 20}, {11, 6, -35}, {13, 5, 3}, {21, 6, 44}, {31, 4.5, -12}, {49, 5, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        for (unsigned seed : {1u, 2u}) {
            Scene s = Render(OddPattern(c.size, seed), c.size, c.size, c.module, c.degrees);
            CDataMatrixFind f;
            Bind(f, s);
            ASSERT_TRUE(f.GetMatrixSize());
            EXPECT_EQ(c.size, f.m_current.rows);
            EXPECT_EQ(c.size, f.m_current.columns);
            EXPECT_NEAR(c.module, f.m_current.moduleSize, 0.05);
            // Where only the newer kind is allowed the count stays even (8 is below the square
            // minimum, so a 9 x 9 symbol is then not sized at all).
            f.eccType = 0;
            f.m_current.rows = 0;
            f.GetMatrixSize();
            EXPECT_EQ(0, f.m_current.rows % 2);
        }
    }
}

// The half-period check runs on every read that allows the older kind, the default type (15) among
// them: no square ECC 200 size it could reach (10..48) is taken for an odd one, blurred and noisy,
// at 3 to 5.25 pixels a module and turned.
TEST(DataMatrixWarp, EvenSquareSizesStayEvenWithTheDefaultType) {
    const int sizes[] = {10, 12, 14, 16, 18, 20, 22, 24, 26, 32, 36, 40, 44, 48};
    std::mt19937 rng(7);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const int n = sizes[i], regions = n >= 32 ? 2 : 1;
        const double module = 3 + 0.75 * static_cast<double>(i % 4),
                     degrees = -80 + 37.0 * static_cast<double>(i);
        SCOPED_TRACE(testing::Message() << n << " at " << module << " px, " << degrees << " degrees");
        Scene s = Render(Pattern(n, n, regions, regions, static_cast<unsigned>(n)), n, n, module, degrees);
        dm_scene::GaussianBlur(s.image, 400, 400, 0.7);
        dm_scene::AddNoise(s.image, 6, rng);
        CDataMatrixFind f;
        Bind(f, s);
        ASSERT_EQ(15, f.eccType);
        f.SetSymbolSize(-1, false, 0, 0);
        ASSERT_TRUE(f.squareOnly && f.autoSize);
        ASSERT_TRUE(f.GetMatrixSize());
        EXPECT_EQ(n, f.m_current.rows);
        EXPECT_EQ(n, f.m_current.columns);
    }
}

TEST(DataMatrixWarp, KnownSizesLimitsAndAxialNonuniformity) {
    Scene s = Render(Pattern(10, 10, 1, 1, 3), 10, 10, 6, 0);
    CDataMatrixFind f;
    Bind(f, s);
    f.autoSize = 0;
    f.knownColumns = f.knownRows = 150;
    EXPECT_FALSE(f.GetMatrixSize());
    f.knownColumns = f.knownRows = 8;
    EXPECT_FALSE(f.GetMatrixSize());
    // Modules 6 % wider than tall fail an axial limit of 5 %, pass one of 7 %.
    f.knownColumns = f.knownRows = 10;
    for (ProbePoint* p : {&f.m_current.quad.corners[1], &f.m_current.quad.corners[2]})
        p->x += 0.06f * 60;
    f.maxAxialNonuniformity = 5;
    EXPECT_FALSE(f.GetMatrixSize());
    EXPECT_NEAR(0.06 / 1.03, f.m_current.axialNonuniformity, 0.005);
    f.maxAxialNonuniformity = 7;
    EXPECT_TRUE(f.GetMatrixSize());
}

TEST(DataMatrixWarp, WarpedModulesAreThePattern) {
    // A turned square, and a plane seen at a slant (the far side 15 % shorter, no side parallel):
    // drawn by the projective map through its corners, where an even grid along the sides would
    // drift by more than a module in the middle.
    const std::vector<uint8_t> modules = Pattern(24, 24, 1, 1, 9);
    Scene slanted;
    slanted.quad.corners[0] = {92, 60};
    slanted.quad.corners[1] = {262, 74};
    slanted.quad.corners[2] = {300, 318};
    slanted.quad.corners[3] = {58, 290};
    slanted.image = dm_scene::RenderQuad(modules, 24, 24, slanted.quad, false, 400, 400);
    dm_scene::GaussianBlur(slanted.image, 400, 400, 0.8);
    Scene scenes[] = {Render(modules, 24, 24, 6, 23), slanted};
    for (Scene& s : scenes)
        for (CDataMatrixFind::WarpKind kind :
             {CDataMatrixFind::kWarpScaled, CDataMatrixFind::kWarpFloat, CDataMatrixFind::kWarpInt}) {
            SCOPED_TRACE(static_cast<int>(kind));
            SCOPED_TRACE(&s == &scenes[0] ? "turned" : "slanted");
            CDataMatrixFind f;
            Bind(f, s);
            CDMQuad inset;
            s.quad.Inset(inset, 3, 24, 24);
            ASSERT_TRUE(f.Warp(kind, f.WorkImage(), inset, 24, 24, 3));
            SampleModulesMean(f.ModuleValues(), f.WorkImage(), 24, 24, 0, 3);
            int wrong = 0;
            for (int i = 0; i < 24 * 24; ++i)
                wrong += (f.ModuleValues()[i] < 125) != (modules[i] == 1);
            EXPECT_EQ(0, wrong);
            // The border ring alone: its modules as in the full warp, the middle left as it was.
            std::fill(f.WorkImage(), f.WorkImage() + 72 * 72, uint8_t{77});
            ASSERT_TRUE(f.Warp(kind, f.WorkImage(), inset, 24, 24, 3, 2));
            std::fill(f.ModuleValues(), f.ModuleValues() + 24 * 24, uint8_t{77});
            SampleModulesMean(f.ModuleValues(), f.WorkImage(), 24, 24, 2, 3);
            wrong = 0;
            for (int r = 0; r < 24; ++r)
                for (int c = 0; c < 24; ++c) {
                    const uint8_t value = f.ModuleValues()[r * 24 + c];
                    if (r < 2 || r >= 22 || c < 2 || c >= 22)
                        wrong += (value < 125) != (modules[r * 24 + c] == 1);
                    else
                        wrong += value != 77;
                }
            EXPECT_EQ(0, wrong);
        }
    // 144 x 144 warps at step 6 (864 x 864 bytes), not at 7.
    std::vector<uint8_t> big(1000 * 1000, 128);
    CDataMatrixFind f;
    f.SetImage(big.data(), 0, 999 | (999 << 16), 1000, nullptr, 0);
    ASSERT_EQ(0, f.Init());
    CDMQuad q;
    q.corners[0] = {10, 10};
    q.corners[1] = {900, 10};
    q.corners[2] = {900, 900};
    q.corners[3] = {10, 900};
    EXPECT_TRUE(f.Warp(CDataMatrixFind::kWarpScaled, f.WorkImage(), q, 144, 144, 6));
    EXPECT_FALSE(f.Warp(CDataMatrixFind::kWarpScaled, f.WorkImage(), q, 144, 144, 7));
    // A corner outside the window is refused rather than read.
    q.corners[2] = {999.5f, 900};
    EXPECT_FALSE(f.Warp(CDataMatrixFind::kWarpFloat, f.WorkImage(), q, 10, 10, 1));
}

TEST(DataMatrixWarp, QuadTurnsAndBlockFigures) {
    CDMQuad q;
    for (int k = 0; k < 4; ++k)
        q.corners[k] = {static_cast<float>(k), 0};
    CDMQuad r = q;
    r.Rotate(1);
    EXPECT_EQ(1.0f, r.corners[0].x);
    r = q;
    r.Rotate(-1); // three places
    EXPECT_EQ(3.0f, r.corners[0].x);
    r = q;
    r.Rotate(2);
    EXPECT_EQ(2.0f, r.corners[0].x);
    const uint8_t block[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    EXPECT_EQ(50, GetBlockMean(block, 3, 3));
    EXPECT_EQ(40, GetBlockMedian(block, 3, 3));
    EXPECT_EQ(5, CountBrightPixels(block, 3, 3, 50));
    int means[4];
    GetBlockQuartileMeans(block, 3, 3, means);
    EXPECT_EQ(15, means[0]); // 10 and 20: quarters of 9 values hold 2, 2, 2 and 3
    EXPECT_EQ(80, means[3]);
}

} // namespace
