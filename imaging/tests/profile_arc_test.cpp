#include "imaging/profile/smooth_line.h"
#include "imaging/tests/profile_test_image.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kPi = 3.14159265f;

CProfileArc Circle(float cx, float cy, float r) {
    CProfileArc arc;
    arc.centre = {cx, cy};
    arc.axis1 = {cx + r, cy};
    arc.axis2 = {cx, cy + r};
    arc.start = arc.end = arc.axis1;
    arc.forward = true;
    return arc;
}

// Distance from (100, 100): a radial ramp, so a circle about it reads a constant.
int Radial(int, int x, int y) {
    return static_cast<int>(std::hypot(x - 100.0, y - 100.0));
}

} // namespace

TEST(ProfileArc, SweepAndRadius) {
    const float a350 = 350 * kPi / 180, a10 = 10 * kPi / 180;
    EXPECT_NEAR(ArcSweep(a350, a10, true), 20 * kPi / 180, 1e-5);
    EXPECT_NEAR(ArcSweep(a350, a10, false), 340 * kPi / 180, 1e-5);
    EXPECT_NEAR(ArcSweep(1.0f, 1.0f, true), 2 * kPi, 1e-5);
    EXPECT_NEAR(ArcSweep(-a10, a10, true), 20 * kPi / 180, 1e-5);
    EXPECT_EQ(EllipseRadiusAtAngle(5, 5, 1.0f), 5);
    EXPECT_EQ(EllipseRadiusAtAngle(0, 0, 1.0f), 0);
    EXPECT_NEAR(EllipseRadiusAtAngle(4, 2, 0), 4, 1e-5);
    EXPECT_NEAR(EllipseRadiusAtAngle(4, 2, kPi / 2), 2, 1e-5);
}

TEST(ProfileArc, LengthAgainstClosedForm) {
    // A quarter of a circle of radius 50: two pieces of 8 intervals each.
    EXPECT_NEAR(IntegrateEllipseArc(50, 50, 0, 0, 35), 50 * std::asin(0.7f), 0.05);
    const CProfileArc c = Circle(100, 100, 50);
    const float quarter = GetEllipticalArcLength(c, {150, 100}, {100, 150});
    EXPECT_NEAR(quarter, 77.54, 0.05);
    // The pieces meet at whole pixels just inside the circle: within 2 % of the closed form.
    EXPECT_NEAR(quarter, 50 * kPi / 2, 0.02 * 50 * kPi / 2);
    // Half a circle across three octants, and a quarter measured the other way round.
    EXPECT_NEAR(GetEllipticalArcLength(c, {150, 100}, {50, 100}), 50 * kPi, 0.02 * 50 * kPi);
    CProfileArc back = c;
    back.forward = false;
    EXPECT_NEAR(GetEllipticalArcLength(back, {150, 100}, {100, 50}), quarter, 1e-3);

    // An ellipse described with its first axis along -x measures the same.
    CProfileArc e;
    e.centre = {100, 100};
    e.axis1 = {160, 100};
    e.axis2 = {100, 130};
    e.start = e.end = e.axis1;
    CProfileArc flipped = e;
    flipped.axis1 = {40, 100};
    flipped.axis2 = {100, 70};
    const float l1 = GetEllipticalArcLength(e, {160, 100}, {100, 130});
    const float l2 = GetEllipticalArcLength(flipped, {160, 100}, {100, 130});
    EXPECT_NEAR(l1, l2, 0.5);
    EXPECT_NEAR(l1, 74.0, 1.5); // a quarter of the 60 x 30 ellipse's perimeter, about 73.7
}

TEST(ProfileArc, FullCircleSampledOnceAroundAtPixelSpacing) {
    CTestImage img(201, 201, Radial);
    CSmoothLine line;
    ASSERT_TRUE(line.SampleArc(Circle(100, 100, 60), img.view, 1, nullptr, 0.0f, 1.0f, false));
    const int n = line.GetSampleCount();
    EXPECT_NEAR(n, 2 * kPi * 60, 8);
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(line[i], 60, 1) << i;
    // Neighbouring samples about one pixel apart; first near the start direction.
    double x0, y0, x1, y1;
    line.GetSamplePointD(0, x0, y0);
    EXPECT_NEAR(x0, 160, 0.01);
    EXPECT_NEAR(y0, 100, 0.01);
    for (int i = 1; i < n; ++i) {
        line.GetSamplePointD(i - 1, x0, y0);
        line.GetSamplePointD(i, x1, y1);
        ASSERT_NEAR(std::hypot(x1 - x0, y1 - y0), 1.0, 0.1) << i;
    }
    // Forward runs with increasing angle: downwards on the screen from the start.
    line.GetSamplePointD(10, x1, y1);
    EXPECT_GT(y1, 100);

    // Half the sweep gives half the samples; width 5 still reads the radius on a radial ramp.
    CSmoothLine half;
    ASSERT_TRUE(half.SampleArc(Circle(100, 100, 60), img.view, 5, nullptr, 0.0f, 0.5f, false));
    EXPECT_NEAR(half.GetSampleCount(), n / 2, 3);
    EXPECT_NEAR(half[half.GetSampleCount() / 2], 60, 1);

    // The same ellipse described along -x samples the same places.
    CProfileArc flipped = Circle(100, 100, 60);
    flipped.axis1 = {40, 100};
    flipped.axis2 = {100, 40};
    flipped.start = flipped.end = CShapePoint(160, 100);
    CSmoothLine other;
    ASSERT_TRUE(other.SampleArc(flipped, img.view, 1, nullptr, 0.0f, 1.0f, false));
    EXPECT_NEAR(other.GetSampleCount(), n, 2);
    other.GetSamplePointD(0, x1, y1);
    EXPECT_NEAR(x1, 160, 0.5);
    EXPECT_NEAR(y1, 100, 0.5);

    // An arc entirely outside the image: an empty profile and success.
    ASSERT_TRUE(line.SampleArc(Circle(500, 500, 20), img.view, 1, nullptr, 0.0f, 1.0f, false));
    EXPECT_EQ(line.GetSampleCount(), 0);
}

TEST(ProfileArc, PartOfAnArcProfile) {
    CTestImage img(201, 201, Radial);
    CSmoothLine whole, part;
    const CProfileArc c = Circle(100, 100, 60);
    ASSERT_TRUE(whole.SampleArc(c, img.view, 1, nullptr, 0.0f, 1.0f, false));
    int first = -1;
    ASSERT_TRUE(part.ResizeForArcPart(c, first, 0.25f, 0.5f, whole, false));
    double x, y;
    whole.GetSamplePointD(first, x, y);
    EXPECT_NEAR(x, 100, 1.0); // a quarter turn: straight below the centre
    EXPECT_NEAR(y, 160, 1.0);
    EXPECT_NEAR(part.GetSize(), whole.GetSampleCount() / 4, 2);
    // The whole closed arc: both ends at sample 0.
    ASSERT_TRUE(part.ResizeForArcPart(c, first, 0.0f, 1.0f, whole, false));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(part.GetSize(), whole.GetSampleCount());
}

TEST(ProfileArc, ChainProfileAveragesWholePixels) {
    CTestImage img(201, 201, Radial);
    CSmoothLine line;
    ASSERT_TRUE(line.SampleArcChain(Circle(100, 100, 40), img.view, 1));
    const int n = line.GetSampleCount();
    EXPECT_GT(n, 200);
    EXPECT_LT(n, 340);
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(line[i], 40, 1) << i;
    // Width 4 near the window edge divides by the pixels actually inside.
    CTestImage flat(60, 60, [](int, int, int) { return 77; });
    ASSERT_TRUE(line.SampleArcChain(Circle(30, 30, 29), flat.view, 4));
    for (int i = 0; i < line.GetSampleCount(); ++i)
        ASSERT_EQ(line[i], 77) << i;
}
