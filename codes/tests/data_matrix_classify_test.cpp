// Classification and decoding of rendered symbols from known corners: a valid ECC 200 symbol (its
// codewords with check codewords from the test-only encoder, placed by the decoder's placement and
// framed by finder and clock patterns) drawn turned at 6 pixels a module, dark on light and light
// on dark; and the border score's rules on hand-made rings.
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/rs_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The whole symbol's modules (1 dark) for ASCII text in the given size.
std::vector<uint8_t> Symbol(const std::string& text, int rows, int columns) {
    CDataMatrix200Decoder d;
    d.Prepare();
    d.SetSize(rows, columns);
    const int index = d.GetSizeIndex();
    const int total = CDataMatrix200Decoder::CodewordsOfIndex(index);
    const int check = CDataMatrix200Decoder::CheckCodewordsOfIndex(index);
    std::vector<uint8_t> data;
    for (char ch : text)
        data.push_back(static_cast<uint8_t>(ch + 1));
    while (static_cast<int>(data.size()) < total - check)
        data.push_back(129);
    CReedSolomonPGZ field;
    field.Init(8, 301, 68);
    const std::vector<uint8_t> block = AppendCheck(field, data, check);
    std::copy(block.begin(), block.end(), d.GetCodewords());
    std::vector<uint8_t> mapping(d.MappingRows() * d.MappingColumns());
    d.Encode(mapping.data(), 0);
    const int V = CDataMatrix200Decoder::VerticalRegionsOfIndex(index);
    const int U = CDataMatrix200Decoder::HorizontalRegionsOfIndex(index);
    const int rh = rows / V, cw = columns / U;
    std::vector<uint8_t> m(static_cast<size_t>(rows) * columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int lr = r % rh, lc = c % cw;
            uint8_t v;
            if (lc == 0 || lr == rh - 1)
                v = 1;
            else if (lr == 0)
                v = lc % 2 == 0;
            else if (lc == cw - 1)
                v = lr % 2 == 1;
            else
                v = mapping[((r / rh) * (rh - 2) + lr - 1) * d.MappingColumns() + (c / cw) * (cw - 2) + lc -
                            1];
            m[static_cast<size_t>(r) * columns + c] = v;
        }
    return m;
}

struct Scene {
    std::vector<uint8_t> image;
    CDMQuad quad;
};

Scene Render(const std::vector<uint8_t>& modules, int rows, int columns, double module, double degrees,
             bool lightOnDark) {
    const int size = 360;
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
            const double grey = lightOnDark ? 40 + 170.0 * dark / 256 : 210 - 170.0 * dark / 256;
            s.image[static_cast<size_t>(y) * size + x] = static_cast<uint8_t>(std::lround(grey));
        }
    const double corners[4][2] = {{0, 0}, {W, 0}, {W, H}, {0, H}};
    for (int k = 0; k < 4; ++k) {
        const double u = corners[k][0] - W / 2, v = corners[k][1] - H / 2;
        s.quad.corners[k] = {static_cast<float>(cx + ca * u - sa * v),
                             static_cast<float>(cy + sa * u + ca * v)};
    }
    return s;
}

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
