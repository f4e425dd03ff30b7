// The Counting Line tool: level crossings on exact vectors, and edges, features, taught limits
// and patterns counted on rendered stripes under both calibrations.
#include "imaging/shape/straight_shapes.h"
#include "sensors/line/counting_line_sensor.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

CCountingLineSensor* AddCounter(ToolBench& b, CShapePoint p0, CShapePoint p1) {
    auto* s = static_cast<CCountingLineSensor*>(b.Add(CCountingLineSensor::kType));
    EXPECT_NE(nullptr, s);
    EXPECT_EQ(0, s->m_region.Create(3));
    auto& seg = static_cast<CShapeOPPpointsLS&>(*s->GetRegion()->shape);
    seg.point1 = p0;
    seg.point2 = p1;
    seg.UpdateBoundingBox();
    s->GetRegion()->param = 1.0f;
    return s;
}

// Bright stripes of the given widths along x from column 20, 9 dark columns between them.
std::vector<std::pair<int, int>> Stripes(const std::vector<int>& widths) {
    std::vector<std::pair<int, int>> out;
    int x = 20;
    for (int w : widths) {
        out.push_back({x, x + w - 1});
        x += w + 9;
    }
    return out;
}

void Render(ToolBench& b, const std::vector<std::pair<int, int>>& stripes) {
    b.Fill([&](int x, int) {
        for (const auto& s : stripes)
            if (x >= s.first && x <= s.second)
                return 210;
        return 35;
    });
}

TEST(CountingLineSearch, LevelCrossings) {
    const std::vector<unsigned char> p = {0, 0, 0, 200, 200, 0, 0, 0, 0, 0};
    std::vector<int> edges;
    // A bright run of two is no rising edge for run 3.
    CCountingLineSensor::FindLevelCrossings(128, 1, 3, p.data(), 10, edges);
    EXPECT_TRUE(edges.empty());
    // Either polarity: the search after the failed rising one starts on its last bright sample
    // and finds the falling edge.
    CCountingLineSensor::FindLevelCrossings(128, 0, 3, p.data(), 10, edges);
    EXPECT_EQ(std::vector<int>{5}, edges);
    CCountingLineSensor::FindLevelCrossings(128, 0, 1, p.data(), 10, edges);
    EXPECT_EQ((std::vector<int>{3, 5}), edges);
    CCountingLineSensor::FindLevelCrossings(128, 3, 1, p.data(), 10, edges);
    EXPECT_TRUE(edges.empty());
}

TEST(CountingLineSearch, GradientPeaksHalfwayBetweenSamples) {
    for (int width : {4, 5}) {
        CZorArray<unsigned char> p;
        p.SetSize(30, false);
        for (int i = 0; i < 30; ++i)
            p[i] = i <= 12 ? 30 : 200;
        CZorArray<int16_t> g;
        ASSERT_TRUE(CCountingLineSensor::BuildGradientProfile(p, g, width));
        std::vector<float> peaks;
        CCountingLineSensor::FindGradientPeaks(20, 0, width, g, peaks);
        ASSERT_EQ(1u, peaks.size()) << width;
        EXPECT_FLOAT_EQ(12.5f, peaks[0]) << width;
    }
}

TEST(CountingLineSearch, PairCrossingsMergesSmallGaps) {
    std::vector<CCountingFeature> f;
    CCountingLineSensor::PairCrossings({2, 8, 10, 15, 30, 40}, f, false, false, 3, 99);
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ(2, f[0].first);
    EXPECT_EQ(15, f[0].last);
    EXPECT_EQ(30, f[1].first);
    // Skip-first drops a leading crossing; a trailing start has no end.
    CCountingLineSensor::PairCrossings({2, 8, 10, 15, 30}, f, true, false, 0, 99);
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ(8, f[0].first);
    EXPECT_EQ(10, f[0].last);
    // On a closed path the last feature runs over the seam into the first.
    CCountingLineSensor::PairCrossings({0, 10, 20, 30, 40, 99}, f, false, true, 1, 99);
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ(40, f[0].first);
    EXPECT_EQ(10, f[0].last);
}

class CountingLineTest : public testing::TestWithParam<bool> {};

TEST_P(CountingLineTest, TwelveStripesCountTwelve) {
    ToolBench b(320, 60, GetParam());
    const auto stripes = Stripes(std::vector<int>(12, 6));
    Render(b, stripes);
    CCountingLineSensor* s = AddCounter(b, {10, 30}, {300, 30});
    s->edgePolarity = 1;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(12, ToolBench::Integer(s, 32));
    for (int i = 0; i < 12; ++i) {
        const CShapePoint w = b.World(CShapePoint(float(stripes[i].first), 30));
        EXPECT_NEAR(w.x, ToolBench::Number(s, 1791, i), 1e-3) << i;
        EXPECT_NEAR(w.y, ToolBench::Number(s, 1792, i), 1e-3) << i;
    }
    // Index equal to the count answers nothing.
    CResultValue v;
    v.number.d = 7;
    EXPECT_FALSE(s->GetOutput(0, 0)->GetResult(v, 1791, 12));
    EXPECT_EQ(0.0, v.number.d);
    // Features: twelve bright ones of size 6 pixels.
    s->mode = 3;
    s->minSize = -1;
    s->maxSize = -1;
    s->teachOnNextRun = 0;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(12, ToolBench::Integer(s, 32));
    const double pixel = b.Transform().GetLocalPixelSize(CShapePoint(155, 30));
    CResultValue size;
    ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(size, 1911, 3));
    EXPECT_NEAR(6 * pixel, size.number.f, 1e-4);
    // Count limits.
    s->maxCount = 11;
    EXPECT_EQ(-3, b.Run(s));
    s->maxCount = -1;
    s->minCount = 13;
    EXPECT_EQ(-2, b.Run(s));
}

TEST_P(CountingLineTest, FeatureTeachOnSizes10And11And30) {
    ToolBench b(320, 60, GetParam());
    Render(b, Stripes({10, 11, 30}));
    CCountingLineSensor* s = AddCounter(b, {10, 30}, {150, 30});
    s->mode = 3;
    ASSERT_EQ(1, s->teachOnNextRun);
    ASSERT_EQ(0, b.Run(s));
    const double pixel = b.Transform().GetLocalPixelSize(CShapePoint(80, 30));
    EXPECT_NEAR(36 * pixel, s->maxSize, 1e-4);
    EXPECT_NEAR(24 * pixel, s->minSize, 1e-4);
    EXPECT_EQ(0, s->teachOnNextRun);
    // The taught limits keep only the 30-pixel feature.
    EXPECT_EQ(1, ToolBench::Integer(s, 32));
}

TEST(CountingLine, ContrastAndPatternFailures) {
    for (int range : {38, 39}) {
        ToolBench b(320, 60, false);
        b.Fill([&](int x, int) { return (x / 10) % 2 ? 100 + range : 100; });
        CCountingLineSensor* s = AddCounter(b, {10, 30}, {300, 30});
        EXPECT_EQ(0, b.Run(s));
        // Either polarity: 14 rising and 14 falling edges.
        EXPECT_EQ(range == 38 ? 0 : 28, ToolBench::Integer(s, 32)) << range;
        s->minCount = 1;
        EXPECT_EQ(range == 38 ? -2 : 0, b.Run(s)) << range;
    }
    ToolBench b(320, 60, false);
    Render(b, Stripes(std::vector<int>(12, 6)));
    CCountingLineSensor* s = AddCounter(b, {10, 30}, {300, 30});
    s->mode = 2;
    s->templateStart = 0.1f;
    s->templateEnd = 0.1f + 3.0f / 290.0f;
    EXPECT_EQ(-6, b.Run(s));
}

TEST_P(CountingLineTest, PatternsCountTheTaughtStripe) {
    ToolBench b(320, 60, GetParam());
    Render(b, Stripes(std::vector<int>(12, 6)));
    CCountingLineSensor* s = AddCounter(b, {12, 30}, {196, 30});
    s->mode = 2;
    // Most of one period of the stripes (14 samples): matches must lie a template apart.
    s->templateStart = 5.5f / 184.0f;
    s->templateEnd = 19.0f / 184.0f;
    s->minScore = 20;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(12, ToolBench::Integer(s, 32));
    CResultValue v;
    ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(v, 70, 5));
    EXPECT_GT(v.number.f, 0.95f);
    // At 90 % the scores fall below the minimum between the stripes; every stripe still counts.
    s->minScore = 90;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(12, ToolBench::Integer(s, 32));
}

TEST(CountingLineRecords, RoundTripAndLoadStopsTeaching) {
    ToolBench b(320, 60, false);
    CCountingLineSensor* s = AddCounter(b, {10, 30}, {300, 30});
    s->mode = 3;
    s->featureKind = 2;
    s->minSize = 3.5;
    s->maxGap = 1.25;
    s->minCount = 2;
    s->maxCount = 9;
    s->templateEnd = 0.5f;
    const std::string bytes = SavedRecord(*s);
    ASSERT_FALSE(bytes.empty());
    CCountingLineSensor copy(s->GetModule());
    copy.m_product = &b.product;
    ASSERT_EQ(0, LoadRecord(copy, bytes));
    EXPECT_EQ(2, copy.featureKind);
    EXPECT_EQ(3.5, copy.minSize);
    EXPECT_EQ(9, copy.maxCount);
    EXPECT_EQ(0, copy.teachOnNextRun);
    EXPECT_EQ(1, copy.limitsUpdated);
    copy.teachOnNextRun = 1;
    EXPECT_EQ(bytes, SavedRecord(copy));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, CountingLineTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "ScaleRotation" : "Identity"; });

} // namespace
