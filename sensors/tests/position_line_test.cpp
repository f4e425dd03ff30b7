// Position Line and Caliper Line: the profile searches on exact vectors, and the tools on
// rendered scenes under both calibrations.
#include "imaging/shape/straight_shapes.h"
#include "sensors/line/position_sensor.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each value must lie in 0..255, because the cast to a byte keeps only the low eight bits: 256
// would become 0 and turn a bright sample dark.
CZorArray<unsigned char> Profile(const std::vector<int>& values) {
    CZorArray<unsigned char> p;
    p.SetSize(static_cast<int>(values.size()), false);
    for (size_t i = 0; i < values.size(); ++i)
        p[static_cast<int>(i)] = static_cast<unsigned char>(values[i]);
    return p;
}

// T must be the class that the bench creates for the given type number, since the static_cast is
// not checked at run time. The same goes for the region: shape 3 is treated as a two-point
// segment, whose ends are then written directly.
template <class T> T* AddLineTool(ToolBench& b, int type, CShapePoint p0, CShapePoint p1, float width = 1.0f) {
    auto* s = static_cast<T*>(b.Add(type));
    EXPECT_NE(nullptr, s);
    EXPECT_EQ(0, s->m_region.Create(3));
    auto& seg = static_cast<CShapeOPPpointsLS&>(*s->GetRegion()->shape);
    seg.point1 = p0;
    seg.point2 = p1;
    seg.UpdateBoundingBox();
    s->GetRegion()->param = width;
    return s;
}

// With k = 6, samples 0..6 are 40 and samples 7..29 are 190, so the steepest point lies between 6
// and 7 and 6.5 is expected. One even and one odd width are tried, so a half-sample shift caused
// by the width itself would show up.
TEST(LineProfileSearch, GradientStepLiesHalfwayBetweenItsSamples) {
    CPositionSensor s(nullptr);
    for (int width : {4, 5}) {
        for (int k : {6, 17}) {
            std::vector<int> v(30, 40);
            for (int i = k + 1; i < 30; ++i)
                v[i] = 190;
            CZorArray<int16_t> g;
            ASSERT_TRUE(CPositionSensor::ComputeGradient(Profile(v), width, g));
            // The search receives only the gradient, not the width it was computed with, so
            // edgeWidth has to be set to that same width first.
            s.edgeWidth = static_cast<uint16_t>(width);
            float position = 0;
            ASSERT_TRUE(s.FindGradientPeak(20, 1, 0, g.GetData(), g.GetSize(), position));
            EXPECT_FLOAT_EQ(k + 0.5f, position) << "width " << width << " k " << k;
            // The same step seen from the end of a falling profile.
            for (int& x : v)
                x = 230 - x;
            ASSERT_TRUE(CPositionSensor::ComputeGradient(Profile(v), width, g));
            // Subtracting from 230 swaps 40 and 190, which turns the step into a falling one of
            // equal height. Walked from the last sample back it rises again, so polarity 1 still
            // finds it, and the position is still counted from the start of the profile.
            ASSERT_TRUE(s.FindGradientPeakFromEnd(20, 1, g.GetData(), g.GetSize(), position));
            EXPECT_FLOAT_EQ(k + 0.5f, position) << "from end, width " << width;
        }
    }
}

// The reported index is the first sample beyond the crossing. In darkBrightDark the bright samples
// are 3..6, so the rising edge is 3 and the falling edge is 7, the first dark sample. Polarity 1
// takes rising edges, 2 falling ones and 0 both; the edge number counts from 0 among those that
// qualify.
TEST(LineProfileSearch, ThresholdEdges) {
    struct Case {
        const char* what;
        std::vector<int> profile;
        int polarity, run, number;
        bool found;
        // A search that finds nothing is expected to give 0, which is also a possible sample
        // index, so the found flag has to be read along with it.
        int index;
    };
    const std::vector<int> darkBrightDark = {0, 0, 0, 200, 200, 200, 200, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"first rising", darkBrightDark, 1, 1, 0, true, 3},
        {"either, number 1 is the falling one", darkBrightDark, 0, 1, 1, true, 7},
        {"either, number 0", darkBrightDark, 0, 1, 0, true, 3},
        {"run of two is no edge for run 3", {0, 200, 200, 0, 0, 200, 200, 200, 0, 0}, 1, 3, 0, true, 5},
        {"a profile starting bright has no rising edge at 0", {200, 200, 0, 0}, 1, 1, 0, false, 0},
        {"falling", darkBrightDark, 2, 2, 0, true, 7},
        {"second rising missing", darkBrightDark, 1, 1, 1, false, 0},
    };
    CPositionSensor s(nullptr);
    for (const Case& c : cases) {
        // Starting from -5, a value no case expects, shows that the search writes the index even
        // when it fails.
        int index = -5;
        EXPECT_EQ(c.found, s.FindEdge(128, c.polarity, c.run, c.number, Profile(c.profile), index)) << c.what;
        EXPECT_EQ(c.index, index) << c.what;
    }
    // From the end, a rising search meets the far side of a bright bar.
    int index = 0;
    // Walking down from sample 11, the first bright sample met is 6. The forward search for the
    // falling edge gives 7, so the two directions name different samples of the same flank.
    ASSERT_TRUE(s.FindEdgeFromEnd(128, 1, 1, Profile(darkBrightDark), index));
    EXPECT_EQ(6, index);
}

// The parameter goes to the bench as its calibration switch: false for identity, true for scale
// and rotation. Expected world values are therefore computed through b.World rather than written
// as constants.
class LineToolTest : public testing::TestWithParam<bool> {};

TEST_P(LineToolTest, CaliperOfABarAtSamples10To20) {
    ToolBench b(160, 120, GetParam());
    // Bright columns 60..70: samples 10..20 of a segment starting at x = 50.
    b.Fill([](int x, int) { return x >= 60 && x <= 70 ? 210 : 30; });
    auto* s = AddLineTool<CLineCaliperSensor>(b, CLineCaliperSensor::kType, {50, 60}, {90, 60});
    s->m_threshold.SetType(1); // threshold crossings, not gradient peaks
    s->edgePolarity = 1;
    ASSERT_EQ(0, b.Run(s));
    auto* out = static_cast<CPositionOutput*>(s->GetOutput(0, 0));
    EXPECT_EQ(10, out->firstEdge);
    // Column 70 is the last bright one, at sample 20; the second edge is the first dark sample
    // after it, 21. The measured width therefore runs from column 60 to 71, which is 11 pixels,
    // and the midpoint is 65.5.
    EXPECT_EQ(21, out->secondEdge);
    const double distance = b.World({60, 60}).Distance(b.World({71, 60}));
    EXPECT_NEAR(distance, ToolBench::Number(s, 112), 1e-3);
    // The frame origin is the midpoint, in pixels; the world frame through the calibration.
    EXPECT_NEAR(65.5, ToolBench::Number(s, 1701), 1e-3);
    const CShapeOffset* world = ToolBench::Pose(s, 1710);
    ASSERT_NE(nullptr, world);
    const CShapePoint mid = b.World({65.5f, 60});
    EXPECT_NEAR(mid.x, world->origin.x, 1e-3);
    EXPECT_NEAR(mid.y, world->origin.y, 1e-3);
    // A caliper publishes no edge points.
    EXPECT_EQ(nullptr, s->FindResultByName("EdgePoint", false));
}

// The segment starts at x = 50 and the first bright column is 83, so the found index is 33. The
// offset is the distance from the segment's start to the edge, measured in world units.
TEST_P(LineToolTest, PositionLineOffsetOfAStep) {
    ToolBench b(160, 120, GetParam());
    b.Fill([](int x, int) { return x >= 83 ? 200 : 40; });
    auto* s = AddLineTool<CPositionSensor>(b, CPositionSensor::kType, {50, 40}, {120, 40});
    s->edgePolarity = 1;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(33, static_cast<CPositionOutput*>(s->GetOutput(0, 0))->foundIndex);
    EXPECT_NEAR(83.0, ToolBench::Number(s, 1741), 1e-3);
    const double offset = b.World({50, 40}).Distance(b.World({83, 40}));
    EXPECT_NEAR(offset, ToolBench::Number(s, 112), 1e-3);
    EXPECT_NEAR(83.0, ToolBench::Number(s, 1701), 1e-3);
    const CShapePoint w = b.World({83, 40});
    EXPECT_NEAR(w.x, ToolBench::Number(s, 1731), 1e-3);
    EXPECT_NEAR(w.y, ToolBench::Number(s, 1732), 1e-3);
    // Limits on the offset: 0 is in force.
    s->maxLimit = 0.0f;
    // The offset is greater than 0, so a maximum of 0 rejects it with -3. A negative maximum
    // switches that limit off, which leaves the minimum, set one unit above the offset, to fail
    // alone with -2.
    EXPECT_EQ(-3, b.Run(s));
    s->maxLimit = -1.0f;
    s->minLimit = static_cast<float>(offset + 1);
    EXPECT_EQ(-2, b.Run(s));
}

TEST(LineTool, GradientPositionLine) {
    ToolBench b(160, 120, false);
    b.Fill([](int x, int) { return x >= 83 ? 200 : 40; });
    auto* s = AddLineTool<CPositionSensor>(b, CPositionSensor::kType, {50, 40}, {120, 40});
    // Adding 32 to type 1 selects gradient peaks instead of threshold crossings. The same scene
    // then gives 82.5 rather than 83, because a peak lies between two samples while a crossing
    // names the first bright one.
    s->m_threshold.SetType(32 | 1);
    s->edgeWidth = 5;
    ASSERT_EQ(0, b.Run(s));
    // The step between columns 82 and 83.
    EXPECT_NEAR(82.5, ToolBench::Number(s, 1741), 1e-3);
}

// Columns 50..53 give 4 samples, so a width of 9 is cut to 4. The run changes the tool's own
// setting, not a working copy, so the later segment of 71 samples does not bring 9 back.
TEST(LineTool, ShortProfileLowersTheEdgeWidthForGood) {
    ToolBench b(160, 120, false);
    b.Fill([](int x, int) { return x >= 52 ? 200 : 40; });
    auto* s = AddLineTool<CPositionSensor>(b, CPositionSensor::kType, {50, 40}, {53, 40});
    s->edgeWidth = 9;
    b.Run(s);
    EXPECT_EQ(4, s->edgeWidth);
    // A long profile afterwards keeps the lowered width; it is saved so.
    static_cast<CShapeOPPpointsLS&>(*s->GetRegion()->shape).point2 = CShapePoint(120, 40);
    b.Run(s);
    EXPECT_EQ(4, s->edgeWidth);
}

// The first part brackets the default contrast limit: grey values 100 and 138 fail with -1, while
// 100 and 139 pass.
TEST(LineTool, ContrastAndPatternFailures) {
    for (int range : {38, 39}) {
        ToolBench b(160, 120, false);
        b.Fill([&](int x, int) { return x >= 83 ? 100 + range : 100; });
        auto* s = AddLineTool<CPositionSensor>(b, CPositionSensor::kType, {50, 40}, {120, 40});
        EXPECT_EQ(range == 38 ? -1 : 0, b.Run(s)) << range;
    }
    ToolBench b(160, 120, false);
    b.Fill([](int x, int) { return (x / 7) % 2 ? 200 : 40; });
    auto* s = AddLineTool<CPositionSensor>(b, CPositionSensor::kType, {50, 40}, {120, 40});
    s->mode = 2;
    // A taught section of 4 samples.
    s->patternStart = 0.1f;
    // The fractions apply to the 70 pixel length: 0.1 is sample 7 and 3/70 more is sample 10, so
    // samples 7..10 are taken. The run fails with -6, yet the 4 samples stay in the template.
    s->patternEnd = 0.1f + 3.0f / 70.0f;
    EXPECT_EQ(-6, b.Run(s));
    EXPECT_EQ(4, s->pattern.GreyTemplate().GetSize());
}

TEST_P(LineToolTest, PatternFindsTheTaughtSectionAgain) {
    ToolBench b(200, 120, GetParam());
    const auto scene = [&b](int shift) {
        b.Fill([shift](int x, int) {
            const int u = x - shift;
            return u >= 80 && u < 86 ? 220 : u >= 86 && u < 92 ? 120 : u >= 92 && u < 95 ? 250 : 40;
        });
    };
    scene(0);
    auto* s = AddLineTool<CPositionSensor>(b, CPositionSensor::kType, {20, 40}, {180, 40});
    s->mode = 2;
    // On the 160 pixel segment these fractions mark x = 75 to x = 100, which encloses the three
    // bands at 80..94 with dark pixels on both sides.
    s->patternStart = 55.0f / 160.0f;
    s->patternEnd = 80.0f / 160.0f;
    ASSERT_EQ(0, b.Run(s));
    const double taughtAt = ToolBench::Number(s, 1741);
    scene(13);
    // The template from the first run must be kept here. Teaching again from the shifted scene
    // would report the old position instead of one 13 pixels further on.
    ASSERT_EQ(0, b.Run(s));
    EXPECT_NEAR(taughtAt + 13, ToolBench::Number(s, 1741), 0.25);
    EXPECT_GE(ToolBench::Integer(s, 70), 95);
}

TEST(LineToolRecords, RoundTripByteForByte) {
    ToolBench b(160, 120, false);
    auto* s = AddLineTool<CPositionSensor>(b, CPositionSensor::kType, {50, 40}, {120, 40});
    s->edgePolarity = 2;
    s->edgeNumber = 3;
    s->edgeWidth = 7;
    s->fromCentre = 1;
    s->minContrast = 700;
    s->maxLimit = 12.5f;
    s->patternEnd = 0.75f;
    const std::string bytes = SavedRecord(*s);
    ASSERT_FALSE(bytes.empty());
    CPositionSensor copy(s->GetModule());
    // The copy is constructed directly instead of being added to the bench, so its product pointer
    // is set by hand before the record is loaded.
    copy.m_product = &b.product;
    ASSERT_EQ(0, LoadRecord(copy, bytes));
    EXPECT_EQ(3, copy.edgeNumber);
    EXPECT_EQ(0.75f, copy.patternEnd);
    // Comparing the whole record also covers the saved settings that have no check of their own,
    // such as minContrast and maxLimit.
    EXPECT_EQ(bytes, SavedRecord(copy));
    // Pattern mode carries its taught section.
    s->mode = 2;
    s->pattern.GreyTemplate().SetSize(6, true);
    for (int i = 0; i < 6; ++i)
        s->pattern.GreyTemplate()[i] = static_cast<unsigned char>(i * 40);
    const std::string withPattern = SavedRecord(*s);
    CPositionSensor second(s->GetModule());
    second.m_product = &b.product;
    ASSERT_EQ(0, LoadRecord(second, withPattern));
    EXPECT_EQ(6, second.pattern.GreyTemplate().GetSize());
    EXPECT_EQ(withPattern, SavedRecord(second));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, LineToolTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "ScaleRotation" : "Identity"; });

} // namespace
