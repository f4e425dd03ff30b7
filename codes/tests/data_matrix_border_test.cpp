// The border search's geometry: line fits and intersections, the skew and corner checks, and the
// first side and the learning walk on a rendered, rotated dark square (truth from the rendering).
#include "codes/matrix/data_matrix_find.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A dark square of side 80 centred at (100, 100), turned by degrees, on a light ground, with a
// band of half the contrast at x 170..190 (so that the scan line, like one across a symbol, sees
// edges of several strengths); 16x supersampled.
std::vector<uint8_t> Square(double degrees) {
    const double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a);
    std::vector<uint8_t> out(200 * 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x) {
            int dark = 0;
            for (int j = 0; j < 16; ++j)
                for (int i = 0; i < 16; ++i) {
                    const double px = x - 0.5 + (i + 0.5) / 16 - 100, py = y - 0.5 + (j + 0.5) / 16 - 100;
                    const double u = c * px + s * py, v = -s * px + c * py;
                    dark += std::fabs(u) < 40 && std::fabs(v) < 40;
                }
            const bool band = x >= 170 && x < 190 && y >= 80 && y < 120;
            out[y * 200 + x] = static_cast<uint8_t>(std::lround(200 - 160.0 * dark / 256 - (band ? 80 : 0)));
        }
    return out;
}

// Sets the finder on the image with the scan probe's first falling edge on the row y = 100.
bool ScanEdge(CDataMatrixFind& f, const std::vector<uint8_t>& image) {
    f.SetImage(image.data(), 0, 199 | (199 << 16), 200, nullptr, 0);
    if (f.Init() != 0)
        return false;
    f.scanProbe.start = {0, 100};
    f.scanProbe.direction = {1, 0};
    f.scanProbe.length = 200;
    f.scanProbe.width = 3;
    f.scanProbe.polarity = 2;
    if (f.scanProbe.DoIntProbe() != 1)
        return false;
    f.scanProbe.ComputeThreshold(f.minEdgeStrength);
    return f.scanProbe.FindNthEdge();
}

double FoldDegrees(double radians) {
    double d = std::fmod(radians * 180 / kPi, 180.0);
    return d < 0 ? d + 180 : d;
}

TEST(DataMatrixBorder, LineFitsAndIntersection) {
    const ProbePoint flat[] = {{0, 3}, {10, 8}, {20, 13}, {30, 18}}; // y = x / 2 + 3
    CDMLine a;
    ASSERT_TRUE(a.FitYOnX(flat, 4));
    EXPECT_NEAR(0, a.a * 4 + a.b * 5 + a.c, 1e-4); // (4, 5) lies on it
    EXPECT_NEAR(1, a.a * a.a + a.b * a.b, 1e-5);
    const ProbePoint steep[] = {{7, 0}, {7, 10}, {7, 20}};
    CDMLine b;
    ASSERT_TRUE(b.FitXOnY(steep, 3));
    ProbePoint at;
    ASSERT_TRUE(a.Intersect(b, at));
    EXPECT_NEAR(7, at.x, 1e-4);
    EXPECT_NEAR(6.5, at.y, 1e-4);
    EXPECT_FALSE(b.FitYOnX(steep, 3)); // no spread in x
    EXPECT_FALSE(a.FitXOnY(flat, 1));
    EXPECT_FALSE(a.Intersect(a, at));
}

TEST(DataMatrixBorder, SkewAndCornerChecks) {
    CDataMatrixFind f;
    CDMQuad& q = f.m_current.quad;
    q.corners[0] = {0, 0};
    q.corners[1] = {60, 0};
    q.corners[2] = {60, 60};
    q.corners[3] = {0, 60};
    EXPECT_EQ(0, q.GetSkewDegrees());
    EXPECT_TRUE(f.CheckCorners());
    // A parallelogram sheared by 8 degrees: worst corner 8 off square.
    const double shear = 60 * std::tan(8 * kPi / 180);
    q.corners[2] = {static_cast<float>(60 + shear), 60};
    q.corners[3] = {static_cast<float>(shear), 60};
    EXPECT_EQ(8, q.GetSkewDegrees());
    EXPECT_FALSE(f.CheckCorners());
    f.maxSkew = 8;
    EXPECT_TRUE(f.CheckCorners());
    f.minSide = 70;
    EXPECT_FALSE(f.CheckCorners());
}

TEST(DataMatrixBorder, FirstSideFollowsTheTurnedSide) {
    const std::vector<uint8_t> image = Square(20);
    for (int attempt : {0, 1}) {
        SCOPED_TRACE(attempt);
        CDataMatrixFind f;
        ASSERT_TRUE(ScanEdge(f, image));
        f.sideProbe.polarity = 2;
        ASSERT_EQ(1, f.FirstSide(attempt, false));
        // The left side of a square turned by 20 degrees runs at 110 degrees (modulo 180).
        const double along = FoldDegrees(std::atan2(f.borderDirection.y, f.borderDirection.x));
        EXPECT_NEAR(110.0, along, 1.5);
        EXPECT_GT(f.borderPointCount, 3);
    }
    // An expected angle of 0 with a tolerance of 0.1 rad refuses a side 20 degrees off.
    CDataMatrixFind f;
    ASSERT_TRUE(ScanEdge(f, image));
    f.sideProbe.polarity = 2;
    f.angleTolerance = 0.1f;
    EXPECT_EQ(0, f.FirstSide(0, false));
    EXPECT_EQ(0, f.FirstSide(1, false));
}

TEST(DataMatrixBorder, LearningWalkMeasuresTheSideAndCentre) {
    const std::vector<uint8_t> image = Square(20);
    CDataMatrixFind f;
    ASSERT_TRUE(ScanEdge(f, image));
    f.sideProbe.polarity = 2;
    ASSERT_EQ(1, f.FirstSide(0, false));
    ASSERT_TRUE(f.ExternalBorderSearch());
    EXPECT_NEAR(80.0, f.m_current.sideLengths[1], 5.0);
    EXPECT_NEAR(100.0, f.m_current.centre.x, 4.0);
    EXPECT_NEAR(100.0, f.m_current.centre.y, 4.0);
}

} // namespace
