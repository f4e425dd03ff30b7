// The Fiducial tool on rendered marks: position by the extreme pixels, the fitted rectangle of a
// turned mark against OpenCV's minAreaRect, limits, records, under both calibrations.
#include "imaging/shape/straight_shapes.h"
#include "sensors/fiducial/fiducial_sensor.h"
#include "sensors/tests/tool_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

CFiducialSensor* AddFiducial(ToolBench& b, const CIntRect& region) {
    auto* s = static_cast<CFiducialSensor*>(b.Add(CFiducialSensor::kType));
    EXPECT_NE(nullptr, s);
    EXPECT_EQ(0, s->m_region.Create(7));
    static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(region);
    return s;
}

// A filled rectangle of the given size, centre and angle, sampled 4 x 4 per pixel.
void RenderTurnedRect(ToolBench& b, double cx, double cy, double w, double h, double degrees) {
    const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    b.Fill([&](int x, int y) {
        int inside = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                const double dx = x - 0.375 + 0.25 * i - cx, dy = y - 0.375 + 0.25 * j - cy;
                const double u = dx * c + dy * s, v = -dx * s + dy * c;
                inside += std::fabs(u) <= w / 2 && std::fabs(v) <= h / 2;
            }
        return 30 + inside * 200 / 16;
    });
}

class FiducialTest : public testing::TestWithParam<bool> {};

TEST_P(FiducialTest, BrightSquarePositionIsTheMiddleOfItsExtremes) {
    struct Case {
        int right, bottom;
        float x, y;
    };
    // Halving truncates: a square 200..229 sits at 214.
    for (const Case& c : {Case{230, 130, 215, 115}, Case{229, 129, 214, 114}}) {
        ToolBench b(320, 240, GetParam());
        b.Fill([&](int x, int y) { return x >= 200 && x <= c.right && y >= 100 && y <= c.bottom ? 220 : 20; });
        CFiducialSensor* s = AddFiducial(b, CIntRect(150, 50, 280, 180));
        s->polarity = 1;
        ASSERT_EQ(0, b.Run(s));
        EXPECT_EQ(c.x, ToolBench::Number(s, 1947));
        EXPECT_EQ(c.y, ToolBench::Number(s, 1948));
        // The frame in pixels, and the base's world frame through the calibration.
        EXPECT_EQ(c.x, ToolBench::Number(s, 1701));
        EXPECT_EQ(c.y, ToolBench::Number(s, 1702));
        const CShapeOffset* world = ToolBench::Pose(s, 1710);
        ASSERT_NE(nullptr, world);
        const CShapePoint expected = b.World(CShapePoint(c.x, c.y));
        EXPECT_NEAR(expected.x, world->origin.x, 1e-3);
        EXPECT_NEAR(expected.y, world->origin.y, 1e-3);
        // Offsets of the extreme box from the region's corner, in world units.
        const CShapePoint r0 = b.World(CShapePoint(150, 50));
        const CShapePoint min = b.World(CShapePoint(200, 100)).Difference(r0);
        const CShapePoint max = b.World(CShapePoint(c.right, c.bottom)).Difference(r0);
        EXPECT_NEAR(min.x, ToolBench::Number(s, 1942), 1e-3);
        EXPECT_NEAR(min.y, ToolBench::Number(s, 1943), 1e-3);
        EXPECT_NEAR(max.x, ToolBench::Number(s, 1944), 1e-3);
        EXPECT_NEAR(max.y, ToolBench::Number(s, 1945), 1e-3);
        const double side = b.World(CShapePoint(200, 100)).Distance(b.World(CShapePoint(c.right, 100)));
        EXPECT_NEAR(side, ToolBench::Number(s, 1949), 1e-3);
        EXPECT_EQ(20u, static_cast<uint32_t>(ToolBench::Integer(s, 16)));
        EXPECT_EQ(220u, static_cast<uint32_t>(ToolBench::Integer(s, 17)));
    }
}

TEST_P(FiducialTest, SidesChooseThePosition) {
    struct Case {
        uint8_t mask;
        float x, y;
        int status;
    };
    // Region box 150..280 x 50..180; mark 200..230 x 100..130.
    const Case cases[] = {
        {0, 215, 115, 0},  // nothing scanned: the centre of the region's box
        {1, 215, 100, 0},  // top only: box centre x, the top
        {8, 230, 115, 0},  // right only
        {15, 215, 115, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mask));
        ToolBench b(320, 240, GetParam());
        b.Fill([](int x, int y) { return x >= 200 && x <= 230 && y >= 100 && y <= 130 ? 20 : 220; });
        CFiducialSensor* s = AddFiducial(b, CIntRect(150, 50, 280, 180));
        s->sideMask = c.mask;
        EXPECT_EQ(c.status, b.Run(s));
        EXPECT_EQ(c.x, ToolBench::Number(s, 1947));
        EXPECT_EQ(c.y, ToolBench::Number(s, 1948));
    }
}

TEST_P(FiducialTest, FailuresAndLimits) {
    ToolBench b(320, 240, GetParam());
    b.Fill([](int x, int y) { return x >= 200 && x <= 230 && y >= 100 && y <= 130 ? 220 : 20; });
    CFiducialSensor* s = AddFiducial(b, CIntRect(150, 50, 280, 180));
    s->polarity = 4; // 4 % 3 == 1: bright
    ASSERT_EQ(0, b.Run(s));
    // A run length taller than the region: the top scan has no rows.
    s->minRunLength = 200;
    EXPECT_EQ(-9, b.Run(s));
    s->minRunLength = 1;
    // Limits in world units: the X minimum and the Y maximum both fail, Y wins; -1 is off.
    const float maxY = float(ToolBench::Number(s, 1945));
    s->limits.minOffsetX = 1e6f;
    s->limits.maxOffsetY = maxY - 1.0f;
    EXPECT_EQ(maxY - 1.0f > -0.1f ? -5 : -2, b.Run(s));
    s->limits.maxOffsetY = -1.0f;
    EXPECT_EQ(-2, b.Run(s));
    s->limits = CFiducialLimits();
    // The dark polarity finds the background's first pixel, the region's corner.
    s->polarity = 0;
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(215.0, ToolBench::Number(s, 1947));
    // EnclosingBox corner index 4 is no corner.
    CResultValue v;
    v.number.d = 9;
    EXPECT_FALSE(s->GetOutput(0, 0)->GetResult(v, 1951, 4));
    EXPECT_EQ(0.0, v.number.d);
}

TEST(FiducialLimits, ZeroIsInForce) {
    ToolBench b(320, 240, false);
    b.Fill([](int x, int y) { return x >= 200 && x <= 230 && y >= 100 && y <= 130 ? 220 : 20; });
    CFiducialSensor* s = AddFiducial(b, CIntRect(150, 50, 280, 180));
    s->polarity = 1;
    s->limits.maxOffsetX = 0.0f;
    EXPECT_EQ(-3, b.Run(s));
    s->limits.maxOffsetX = 80.0f;
    s->limits.maxAngle = -1.0f; // the position mode's frame angle is 0
    EXPECT_EQ(-7, b.Run(s));
}

TEST(FiducialContrast, RangeOf38FailsAndOf39Passes) {
    for (int range : {38, 39}) {
        ToolBench b(320, 240, false);
        b.Fill([&](int x, int y) { return x >= 200 && x <= 230 && y >= 100 && y <= 130 ? 100 + range : 100; });
        CFiducialSensor* s = AddFiducial(b, CIntRect(150, 50, 280, 180));
        s->polarity = 1;
        EXPECT_EQ(range == 38 ? -1 : 0, b.Run(s)) << range;
    }
}

TEST_P(FiducialTest, TurnedRectangleAgainstMinAreaRect) {
    REQUIRE_PEER(HavePython("cv2"), "no cv2");
    for (double degrees : {25.0, -33.0, 70.0}) {
        SCOPED_TRACE(degrees);
        ToolBench b(320, 240, GetParam());
        RenderTurnedRect(b, 160.3, 118.6, 60, 20, degrees);
        CFiducialSensor* s = AddFiducial(b, CIntRect(100, 60, 220, 180));
        s->polarity = 1;
        s->angleMode = 3;
        ASSERT_EQ(0, b.Run(s));
        const int threshold = ToolBench::Integer(s, 21);
        std::vector<uint8_t> pixels(b.image.GetRows()[0], b.image.GetRows()[0] + 320 * 240);
        const std::string script = "import cv2\n"
                                   "img = np.fromfile(files[0], dtype=np.uint8).reshape(240, 320)\n"
                                   "ys, xs = np.nonzero(img[60:181, 100:221] >= " +
                                   std::to_string(threshold) +
                                   ")\n"
                                   "pts = np.stack([xs + 100, ys + 60], axis=1).astype(np.float32)\n"
                                   "(cx, cy), (w, h), a = cv2.minAreaRect(pts)\n"
                                   "if w < h: a += 90\n"
                                   "print(cx, cy, max(w, h), min(w, h), a)\n";
        const std::vector<double> ref = RunPython(script, {pixels});
        ASSERT_EQ(5u, ref.size());
        // The longer side's direction, against OpenCV's and the drawn one (modulo a half turn: under
        // the mirrored calibration the folding happens in world and the pixel angle may flip).
        const auto turnDifference = [](double a, double b) {
            const double d = std::fmod(std::fabs(a - b), 180.0);
            return std::min(d, 180.0 - d);
        };
        const double angle = ToolBench::Number(s, 1703);
        // The fit rests on the extreme pixels and ignores pixels less than one pixel beyond their
        // chords, so a 60 x 20 mark at 25 degrees lands 1.05 degrees from OpenCV's hull fit.
        EXPECT_LE(turnDifference(ref[4], angle), 1.1) << ref[4] << " " << angle;
        EXPECT_LE(turnDifference(degrees, angle), 1.5) << angle;
        // The fitted box against OpenCV's: centre and sides within a pixel.
        EXPECT_NEAR(ref[0], ToolBench::Number(s, 1947), 1.0);
        EXPECT_NEAR(ref[1], ToolBench::Number(s, 1948), 1.0);
        const double scale = b.World(CShapePoint(0, 0)).Distance(b.World(CShapePoint(1, 0)));
        const double w = ToolBench::Number(s, 1949) / scale, h = ToolBench::Number(s, 1950) / scale;
        EXPECT_NEAR(ref[2], std::max(w, h), 1.0);
        EXPECT_NEAR(ref[3], std::min(w, h), 1.0);
        // The world frame is the pixel frame through the calibration.
        const CShapeOffset* pixel = ToolBench::Pose(s, 1700);
        const CShapeOffset* world = ToolBench::Pose(s, 1710);
        ASSERT_TRUE(pixel && world);
        CShapeOffset mapped;
        b.Transform().PixelToWorldPose(*pixel, mapped);
        EXPECT_NEAR(mapped.direction.x, world->direction.x, 1e-4);
        EXPECT_NEAR(mapped.direction.y, world->direction.y, 1e-4);
        // Mode 3 folds the world angle into [-90, 90] degrees.
        EXPECT_LE(std::fabs(world->direction.Angle()), M_PI / 2 + 1e-6);
    }
}

TEST(FiducialOrientation, AxisParallelMarkKeepsItsBoxAndAngleZero) {
    for (bool wide : {true, false}) {
        ToolBench b(320, 240, false);
        const int w = wide ? 40 : 12, h = wide ? 12 : 40;
        b.Fill([&](int x, int y) { return x >= 150 && x < 150 + w && y >= 100 && y < 100 + h ? 220 : 20; });
        CFiducialSensor* s = AddFiducial(b, CIntRect(100, 60, 220, 180));
        s->polarity = 1;
        s->angleMode = 1;
        ASSERT_EQ(0, b.Run(s));
        EXPECT_NEAR(0.0, ToolBench::Number(s, 1703), 1e-6);
        EXPECT_EQ(150.0, ToolBench::Number(s, 1951, 0));
        EXPECT_EQ(100.0, ToolBench::Number(s, 1952, 0));
        EXPECT_EQ(149.0 + w, ToolBench::Number(s, 1951, 2));
        EXPECT_EQ(99.0 + h, ToolBench::Number(s, 1952, 2));
    }
}

TEST(FiducialRecords, RoundTripByteForByte) {
    ToolBench b(320, 240, false);
    CFiducialSensor* s = AddFiducial(b, CIntRect(150, 50, 280, 180));
    s->sideMask = 7;
    s->polarity = 1;
    s->minRunLength = 3;
    s->angleMode = 2;
    s->showThresholdPixels = 0;
    s->limits.minContrast = 900;
    s->limits.maxOffsetY = 12.5f;
    s->limits.minAngle = -20.0f;
    const std::string bytes = SavedRecord(*s);
    ASSERT_FALSE(bytes.empty());
    CFiducialSensor copy(s->GetModule());
    copy.m_product = &b.product;
    ASSERT_EQ(0, LoadRecord(copy, bytes));
    EXPECT_EQ(7, copy.sideMask);
    EXPECT_EQ(3, copy.minRunLength);
    EXPECT_EQ(-20.0f, copy.limits.minAngle);
    EXPECT_EQ(bytes, SavedRecord(copy));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, FiducialTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "ScaleRotation" : "Identity"; });

} // namespace

namespace {

class ExpiredAlarm : public CAlarm {
public:
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return true; }
    void SubtractTime(uint64_t) override {}
};

struct OutlineScene {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(64 * 64, 0);
    std::vector<uint8_t*> rows = std::vector<uint8_t*>(64);
    OutlineScene() {
        for (int y = 0; y < 64; ++y)
            rows[y] = pixels.data() + y * 64;
    }
    CGreyAccess Access() {
        CGreyAccess g;
        g.rows = rows.data();
        g.x1 = g.y1 = 63;
        return g;
    }
};

// A diamond with its extremes at (32, 10), (52, 30), (32, 50), (12, 30).
void Diamond(OutlineScene& s) {
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            s.rows[y][x] = std::abs(x - 32) + std::abs(y - 30) <= 20 ? 200 : 0;
}

const int16_t kDiamondBox[4] = {12, 10, 52, 50};
const CPackedPoint kDiamondExtremes[4] = {CPackedPoint(32, 10), CPackedPoint(52, 30), CPackedPoint(32, 50),
                                          CPackedPoint(12, 30)};

TEST(FiducialOutline, CornerPixelsRefineTheRing) {
    OutlineScene s;
    Diamond(s);
    // A single bright pixel deep in the top-right corner of the box.
    s.rows[12][50] = 200;
    for (int run : {1, 3}) {
        CFiducialOutline o;
        o.Build(kDiamondBox, kDiamondExtremes, 100, true, run);
        ASSERT_EQ(0, o.Fit(s.Access(), nullptr)) << run;
        bool hasCornerPixel = false;
        for (int i : o.GetIndex())
            hasCornerPixel |= o.GetVertex(i).x == 50 && o.GetVertex(i).y == 12;
        // Run length 1 takes the isolated pixel into the outline; run length 3 needs two more
        // object pixels into the mark and refuses it.
        EXPECT_EQ(run == 1, hasCornerPixel) << run;
    }
    // Without it the diamond's own rectangle is its 45-degree square, smaller than the box.
    s.rows[12][50] = 0;
    CFiducialOutline o;
    o.Build(kDiamondBox, kDiamondExtremes, 100, true, 1);
    ASSERT_EQ(0, o.Fit(s.Access(), nullptr));
    EXPECT_NEAR(800.0f, o.GetRect().area, 1.0f);
}

TEST(FiducialOutline, ExpiredDeadlineAndDegenerateRing) {
    OutlineScene s;
    Diamond(s);
    ExpiredAlarm expired;
    CFiducialOutline o;
    o.Build(kDiamondBox, kDiamondExtremes, 100, true, 1);
    EXPECT_EQ(-70, o.Fit(s.Access(), &expired));
    // All four extremes in one pixel: nothing to refine, and no area: the box stays.
    const CPackedPoint same[4] = {CPackedPoint(5, 5), CPackedPoint(5, 5), CPackedPoint(5, 5), CPackedPoint(5, 5)};
    const int16_t dot[4] = {5, 5, 5, 5};
    CFiducialOutline d;
    d.Build(dot, same, 100, true, 1);
    EXPECT_EQ(0, d.Fit(s.Access(), nullptr));
    EXPECT_EQ(0.0f, d.GetRect().area);
}

} // namespace
