// Region unwarping against scipy's bilinear resampling of the same points, the copy sizes the
// regions give, and the warps between unwarped and image coordinates.

#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/workimage/bordered_image.h"
#include "ocr/tests/ofo_test_util.h"
#include "ocr/unwarp/ocr_unwarp.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace {

// A smooth random scene: gradients stay small, so sub-pixel rounding moves a sample by less
// than a grey level.
OfoImage SmoothScene(int32_t w, int32_t h, uint32_t seed) {
    OfoImage image(w, h, 0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0, 6.28), freq(0.02, 0.08);
    const double f1 = freq(rng), f2 = freq(rng), p1 = phase(rng), p2 = phase(rng);
    // The sum stays inside a byte, so the cast cannot wrap: for 160 by 160 pixels it runs from at
    // least 128 - 60 - 0.2 * 159 = 36.2 to at most 128 + 60 + 0.3 * 159 = 235.7.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image.at(x, y) =
                uint8_t(128 + 60 * std::sin(f1 * x + p1) * std::cos(f2 * y + p2) + 0.3 * x - 0.2 * y);
    return image;
}

// scipy's bilinear samples (map_coordinates, order 1) at the given (x, y) points.
std::vector<double> ScipySamples(const OfoImage& image,
                                 const std::vector<std::pair<double, double>>& points) {
    OfoScratch scratch;
    {
        // Both files are closed at the end of this block; the script starts later and would
        // otherwise miss what is still buffered.
        std::ofstream f(scratch.File("img.raw"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(image.pixels.data()), std::streamsize(image.pixels.size()));
        std::ofstream p(scratch.File("pts.txt"));
        // The default of six significant digits would round 112.34567 to 112.346 and move the
        // sample points.
        p.precision(10);
        for (const auto& [x, y] : points)
            p << x << " " << y << "\n";
    }
    // map_coordinates takes the row first, hence y before x, and the reshape is height by width.
    // The cast to float64 keeps the fractions, as the output takes the input's type. Mode
    // 'nearest' repeats the edge pixel outside the image.
    const std::string script = "import sys, numpy as np\n"
                               "from scipy.ndimage import map_coordinates\n"
                               "d = sys.argv[1]\n"
                               "img = np.fromfile(d + '/img.raw', dtype=np.uint8).reshape(" +
                               std::to_string(image.height) + ", " + std::to_string(image.width) +
                               ").astype(np.float64)\n"
                               "pts = np.loadtxt(d + '/pts.txt').reshape(-1, 2)\n"
                               "v = map_coordinates(img, [pts[:, 1], pts[:, 0]], order=1, mode='nearest')\n"
                               "print(' '.join('%.4f' % x for x in v))\n";
    {
        std::ofstream s(scratch.File("s.py"));
        s << script;
    }
    std::vector<double> values;
    // Reads numbers until the output ends. A script that fails gives too few values, so callers
    // compare the count with their points before indexing.
    if (FILE* pipe = popen(("/usr/bin/python3 " + scratch.File("s.py") + " " + scratch.path).c_str(), "r")) {
        double v;
        while (std::fscanf(pipe, "%lf", &v) == 1)
            values.push_back(v);
        pclose(pipe);
    }
    return values;
}

bool HaveScipy() {
    return std::system("/usr/bin/python3 -c 'import scipy.ndimage' >/dev/null 2>&1") == 0;
}

// The view is built on the image's own pixel pointer, so the image has to outlive it.
OcrImageView ViewOf(const OfoImage& image) {
    return OcrImageView{image.pixels.data(), image.width, image.width, image.height, 0, 0};
}

TEST(OcrUnwarp, AParallelogramsSidesGiveTheImageSize) {
    OfoImage image(60, 60, 100);
    CBorderedImage out;
    // Both ends of a side are sampled, so the size is the length plus one: 10 pixels from the
    // first to the second corner give 11 columns, 5 pixels on to the third give 6 rows.
    ASSERT_EQ(CopyParallelogram(out, {20, 20}, {30, 20}, {30, 25}, ViewOf(image), nullptr), 0);
    EXPECT_EQ(out.rows, 6);
    EXPECT_EQ(out.width, 11);
    EXPECT_EQ(*out.Pixel(5, 3), 100);
    // A region of another kind has no copy and no warp.
    CShapeOPPpointsLS line;
    EXPECT_EQ(WarpOcrRegion(out, &line, ViewOf(image), nullptr), -75);
    EXPECT_EQ(CreateOcrWarp(&line, 10), nullptr);
}

TEST(OcrUnwarp, ParallelogramSamplesAgreeWithScipy) {
    REQUIRE_PEER(HaveScipy(), "python3-scipy missing");
    const OfoImage image = SmoothScene(160, 120, 7);
    // A rotated, sheared band; the last corner reaches the image's edge.
    const CShapePoint a{20.3f, 30.7f}, b{120.6f, 45.2f}, c{112.1f, 100.9f};
    CBorderedImage out;
    ASSERT_EQ(CopyParallelogram(out, a, b, c, ViewOf(image), nullptr), 0);
    // Dividing by one less than the count puts the last row and column exactly on the far corners.
    // The counts come from the copy itself, so this test compares samples and not sizes.
    const double rowX = double(c.x - b.x) / (out.rows - 1), rowY = double(c.y - b.y) / (out.rows - 1);
    const double colX = double(b.x - a.x) / (out.width - 1), colY = double(b.y - a.y) / (out.width - 1);
    std::vector<std::pair<double, double>> points;
    for (int32_t i = 0; i < out.rows; ++i)
        for (int32_t j = 0; j < out.width; ++j)
            points.emplace_back(a.x + i * rowX + j * colX, a.y + i * rowY + j * colY);
    const std::vector<double> expected = ScipySamples(image, points);
    ASSERT_EQ(expected.size(), points.size());
    // One maximum over all pixels replaces thousands of single checks. The copy holds whole grey
    // levels and scipy gives fractions; the difference is rounded before it is compared, so
    // anything below 1.5 levels passes.
    int worst = 0;
    for (int32_t i = 0; i < out.rows; ++i)
        for (int32_t j = 0; j < out.width; ++j)
            worst = std::max(
                worst, int(std::lround(std::fabs(*out.Pixel(j, i) - expected[size_t(i * out.width + j)]))));
    EXPECT_LE(worst, 1);
    // The warp maps unwarped points back onto the image points they were sampled at.
    CShapeOPPpointsPARA para;
    // Only three corners are set, the same ones the copy was made from. The warp also needs the
    // copy's width, so that its columns match.
    para.corners[0] = a;
    para.corners[1] = b;
    para.corners[2] = c;
    std::unique_ptr<CShapeWarp> warp(CreateOcrWarp(&para, out.width));
    ASSERT_NE(warp, nullptr);
    // The sides are about 101.3 and 56.3 pixels long, so the points run from the first corner to
    // near the opposite one. Forward yields whole image pixels, hence the tolerance of one on the
    // way back.
    for (const auto& [u, v] : {std::pair<int16_t, int16_t>{0, 0}, {50, 20}, {100, 50}}) {
        const int16_t in[2] = {u, v};
        int16_t xy[2];
        ASSERT_TRUE(warp->Forward(xy, in));
        const double back[2] = {double(xy[0]), double(xy[1])};
        double uv[2];
        ASSERT_TRUE(warp->Inverse(uv, back));
        EXPECT_NEAR(uv[0], u, 1.0);
        EXPECT_NEAR(uv[1], v, 1.0);
    }
}

// Start and end lie on a circle of radius 10 and only give the angles, in radians, even where the
// band itself lies at other radii. The radii r1 and r2 come from the two axis points, straight to
// the right of the centre.
CShapeOPPpointsTA Band(CShapePoint centre, double r1, double r2, double from, double to, bool forward) {
    CShapeOPPpointsTA band;
    band.centre = centre;
    band.start = {float(centre.x + 10 * std::cos(from)), float(centre.y + 10 * std::sin(from))};
    band.end = {float(centre.x + 10 * std::cos(to)), float(centre.y + 10 * std::sin(to))};
    band.axis1 = {float(centre.x + r1), centre.y};
    band.bandAxis1 = {float(centre.x + r2), centre.y};
    band.forward = forward ? 1 : 0;
    return band;
}

TEST(OcrUnwarp, ArcBandSamplesAgreeWithScipyAndWarpBack) {
    REQUIRE_PEER(HaveScipy(), "python3-scipy missing");
    const OfoImage image = SmoothScene(160, 160, 11);
    // The half pixels are there to be dropped: radii 30.5 and 50.5 act as 30 and 50, which gives
    // the 20 rows expected below.
    const CShapeOPPpointsTA band = Band({80, 80}, 30.5, 50.5, 0.2, 1.9, true);
    CBorderedImage out;
    ASSERT_EQ(WarpOcrRegion(out, &band, ViewOf(image), nullptr), 0);
    ASSERT_EQ(out.rows, 20);
    // The angles are taken from the stored float points and not from 0.2 and 1.9, so they carry
    // the same rounding as the region. Neither is near pi, so the difference needs no wrap.
    const double a1 = std::atan2(band.start.y - 80.0, band.start.x - 80.0);
    const double a2 = std::atan2(band.end.y - 80.0, band.end.x - 80.0);
    const int32_t columns = out.width - 1;
    // At the mean radius of 40, one pixel is 1/40 radian, so 1.7 radians take about 68 steps.
    const double step = (a2 - a1) / columns;
    EXPECT_NEAR(step, 1.0 / 40, 1e-3); // about a pixel a column at the mean radius
    std::vector<std::pair<double, double>> points;
    for (int32_t v = 0; v < out.rows; ++v)
        for (int32_t k = 0; k <= columns; ++k) {
            // The 20 rows cover both edges, so a row step is 20 / 19 = 1.05 pixels and not 1.
            const double t = a1 + k * step, r = 30 + v * (50.0 - 30.0) / (out.rows - 1);
            points.emplace_back(80 + r * std::cos(t), 80 + r * std::sin(t));
        }
    const std::vector<double> expected = ScipySamples(image, points);
    ASSERT_EQ(expected.size(), points.size());
    int worst = 0;
    for (int32_t v = 0; v < out.rows; ++v)
        for (int32_t k = 0; k <= columns; ++k)
            worst = std::max(
                worst, int(std::lround(std::fabs(*out.Pixel(k, v) - expected[size_t(v * out.width + k)]))));
    EXPECT_LE(worst, 1);
    std::unique_ptr<CShapeWarp> warp(CreateOcrWarp(&band, out.width));
    ASSERT_NE(warp, nullptr);
    // Column 30, row 5 is angle 0.2 + 30 * 0.025 = 0.95 and radius 30 + 5 * 20 / 19 = 35.3, or
    // about (100.5, 108.7) in the image, of which the integers keep (100, 108).
    const int16_t in[2] = {30, 5};
    int16_t xy[2];
    ASSERT_TRUE(warp->Forward(xy, in));
    const double back[2] = {double(xy[0]), double(xy[1])};
    int16_t uv[2];
    ASSERT_TRUE(warp->InverseToInt(uv, back));
    // Forward truncates x and y toward zero and the inverse truncates again: up to two rows.
    EXPECT_NEAR(uv[0], 30, 1);
    EXPECT_NEAR(uv[1], 5, 2);
}

TEST(OcrUnwarp, ABandOfMeanRadiusOneStepsARadianAColumn) {
    OfoImage image(20, 20, 50);
    // Radii 0.5 and 2.5 act as 0 and 2: two rows, and a mean radius of 1, the case where a pixel
    // at the mean radius is a whole radian.
    const CShapeOPPpointsTA band = Band({10, 10}, 0.5, 2.5, 0.0, 3.0, true);
    CBorderedImage out;
    ASSERT_EQ(WarpOcrRegion(out, &band, ViewOf(image), nullptr), 0);
    EXPECT_EQ(out.width, 4); // three steps of one radian over three radians
    EXPECT_EQ(out.rows, 2);
    // Against the clock the sweep goes the other way round.
    const CShapeOPPpointsTA back = Band({10, 10}, 0.5, 2.5, 0.0, 3.0, false);
    ASSERT_EQ(WarpOcrRegion(out, &back, ViewOf(image), nullptr), 0);
    EXPECT_EQ(out.width, 4); // 2 pi - 3 = 3.28 radians: three columns of 1.09
}

TEST(OcrUnwarp, RegionsReachingPastTheImageReadOnlyInsideIt) {
    OfoImage image(30, 20, 0);
    // With 77 in every pixel of the image, another value in the copy must have come from outside
    // it. The region overhangs the image on all four sides.
    image.Fill(0, 0, 30, 20, 77);
    CBorderedImage out;
    ASSERT_EQ(CopyParallelogram(out, {-5, -5}, {40, -5}, {40, 30}, ViewOf(image), nullptr), 0);
    for (int32_t y = 0; y < out.rows; ++y)
        for (int32_t x = 0; x < out.width; ++x)
            ASSERT_EQ(*out.Pixel(x, y), 77);
}

TEST(OcrUnwarp, DamagedRegionsGiveNoImageAndFarOnesReadTheNearestPixels) {
    OfoImage image(30, 20, 77);
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        CShapePoint a, b, c;
    } damaged[] = {
        {{nan, 5}, {10, 5}, {10, 9}},  // a corner that is not a number
        {{5, 5}, {10, 5}, {10, inf}},  // one at infinity
        {{5, 5}, {3e9f, 5}, {3e9f, 9}} // sides no image could hold
    };
    CBorderedImage out;
    // 3e9 is above the largest 32-bit integer, 2147483647, so a side has to be checked before its
    // length becomes an integer size.
    for (const Case& k : damaged)
        EXPECT_EQ(CopyParallelogram(out, k.a, k.b, k.c, ViewOf(image), nullptr), -64)
            << k.a.x << " " << k.c.y;
    // The centre's x enters the x of every point that Band builds, so the whole region is spoilt
    // by one value.
    const CShapeOPPpointsTA band = Band({nan, 10}, 0.5, 2.5, 0.0, 3.0, true);
    EXPECT_EQ(WarpOcrRegion(out, &band, ViewOf(image), nullptr), -64);
    const CShapeOPPpointsTA wide = Band({10, 10}, 0.5, 3e9, 0.0, 3.0, true);
    EXPECT_EQ(WarpOcrRegion(out, &wide, ViewOf(image), nullptr), -64);
    // A small region far beyond the image samples its nearest edge.
    ASSERT_EQ(
        CopyParallelogram(out, {1e20f, -1e20f}, {1e20f, -1e20f}, {1e20f, -1e20f}, ViewOf(image), nullptr), 0);
    // The corners coincide, so sides of length 0 still give one pixel. 1e20 fits no integer index,
    // so the coordinate has to be limited to the image before it is converted.
    EXPECT_EQ(*out.Pixel(0, 0), 77);
}

} // namespace
