// The composite link's geometry: where the component's first line goes from a symbol's corners,
// its stretch on a slanted symbol, moved lines leaving the image, and the corner bookkeeping; and
// the linear symbol's edges by which the component search passes over lines within its bars.
#include "codes/linear/bc_sensor.h"
#include "codes/linear/composite_1d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

double Length(const _POINTPAIR& p) {
    return std::hypot(double(p.second.x - p.first.x), double(p.second.y - p.first.y));
}

TEST(Composite1D, RegionStartsBesideTheFirstEndAndReachesTheComponent) {
    CComposite1D link;
    link.Configure(CIntRect(0, 0, 999, 999));
    link.Reset();
    // A level symbol read left to right: the first end's bar runs from (100, 140) up to (100, 100).
    ASSERT_EQ(0, link.ComputeRegion(CPackedPoint(100, 100), CPackedPoint(100, 140), 10, 95, 2.0));
    EXPECT_DOUBLE_EQ(0, link.m_regionSide[0]);
    EXPECT_DOUBLE_EQ(-1, link.m_regionSide[1]);
    // 20 pixels before the edge, 190 after it, lifted 4 modules (8 pixels) off the symbol.
    EXPECT_EQ(80, link.m_region.first.x);
    EXPECT_EQ(290, link.m_region.second.x);
    EXPECT_EQ(92, link.m_region.first.y);
    EXPECT_EQ(92, link.m_region.second.y);

    CBCOutput out;
    link.m_linked = 1;
    ASSERT_EQ(0, link.FillComposite(out, 7));
    EXPECT_EQ(1, out.compositeSeen);
    EXPECT_EQ(7, out.compositeKind);
    EXPECT_EQ(80, out.compositeLine.first.x);
    EXPECT_EQ(290, out.compositeLine.second.x);
    EXPECT_DOUBLE_EQ(-1, out.compositeSide[1]);
    EXPECT_FLOAT_EQ(2.0f, out.compositeModule);
    EXPECT_EQ(-1, out.compositeReserved.first.x);
    EXPECT_EQ(-1, out.compositeReserved.second.y);

    // At 45 degrees a line spans 1.414 times the pixels to cross as many component modules.
    const double level = Length(link.m_region);
    link.Reset();
    ASSERT_EQ(0, link.ComputeRegion(CPackedPoint(400, 400), CPackedPoint(430, 430), 10, 95, 2.0));
    EXPECT_NEAR(std::sqrt(0.5), -link.m_regionSide[0], 1e-9);
    EXPECT_NEAR(std::sqrt(0.5), -link.m_regionSide[1], 1e-9);
    EXPECT_NEAR(level * 1.4142135620, Length(link.m_region), 2.0);
    // The line runs across the bars, toward the symbol's far end (up and to the right here).
    EXPECT_GT(link.m_region.second.x, link.m_region.first.x);
    EXPECT_LT(link.m_region.second.y, link.m_region.first.y);

    // Degenerate corners place nothing.
    EXPECT_EQ(-10, link.ComputeRegion(CPackedPoint(-1, 50), CPackedPoint(10, 90), 10, 95, 2.0));
    EXPECT_EQ(-10, link.ComputeRegion(CPackedPoint(50, 50), CPackedPoint(50, 50), 10, 95, 2.0));
}

TEST(Composite1D, OffsetLineOutOfTheImageStillMovesTheEnds) {
    CComposite1D link;
    link.Configure(CIntRect(0, 0, 199, 199));
    link.Reset();
    link.m_moduleWidth = 3;
    _POINTPAIR line{{20, 10}, {180, 10}};
    EXPECT_EQ(0, link.OffsetLine(line, 2, 0, 1));
    EXPECT_EQ(16, line.first.y);
    EXPECT_EQ(-18, link.OffsetLine(line, 100, 0, -1));
    EXPECT_EQ(16 - 300, line.first.y);
    EXPECT_EQ(16 - 300, line.second.y);
}

TEST(Composite1D, CornersByTypeCode) {
    CComposite1D link;
    link.Configure(CIntRect(0, 0, 639, 479));
    const CPackedPoint c(10, 10);
    // Types without a usable side and no type at all store nothing.
    for (int type : {-1, 2, 4, 9, 10}) {
        link.Reset();
        link.m_typeCode = type;
        EXPECT_EQ(-12, link.StoreCorners(c, c, c, c, true)) << type;
        EXPECT_EQ(0, link.m_cornersFound) << type;
        EXPECT_EQ(-20000, link.m_corners[0].x) << type;
    }
    link.Reset();
    EXPECT_EQ(-12, link.CheckType());
    link.m_typeCode = 13;
    EXPECT_EQ(0, link.CheckType());
    EXPECT_EQ(0, link.StoreCorners(c, c, c, c, true));
    EXPECT_EQ(1, link.m_cornersFound);

    // Estimated corners lie 5 pixels from the edge points, to the side the type code turns to,
    // and are not taken as traced.
    struct Case {
        int type, result, dy;
    } cases[] = {{1, 0, 5}, {11, 0, 5}, {3, 0, -5}, {12, 0, -5}, {13, -1, 0}};
    for (const Case& k : cases) {
        link.Reset();
        link.m_typeCode = k.type;
        link.m_scanLine = {{100, 200}, {500, 200}};
        const CPackedPoint p(120, 200), q(480, 200);
        EXPECT_EQ(k.result, link.EstimateCorners(p, q)) << k.type;
        if (k.result != 0)
            continue;
        EXPECT_EQ(0, link.m_cornersFound) << k.type;
        EXPECT_EQ(120, link.m_corners[1].x) << k.type;
        EXPECT_EQ(200 + k.dy, link.m_corners[1].y) << k.type;
        EXPECT_EQ(480, link.m_corners[3].x) << k.type;
        EXPECT_EQ(200 + k.dy, link.m_corners[3].y) << k.type;
    }
}

TEST(Composite1D, EdgeSidesFollowThePolarity) {
    CComposite1D link;
    struct Case {
        int polarity, side, value;
        bool matches;
        int mapped, result;
    } cases[] = {{1, 1, -3, true, 1, 0},  {1, 1, 3, false, 1, 0}, {1, 2, 3, true, 2, 0},
                 {2, 1, 3, true, 2, 0},   {2, 2, 3, false, 1, 0}, {0, 1, 3, true, 0, 0},
                 {-1, 1, 3, true, 0, -12}};
    for (const Case& c : cases) {
        link.m_polarity = c.polarity;
        EXPECT_EQ(c.matches, link.EdgeSignMatches(c.side, c.value)) << c.polarity << " " << c.side;
        int mapped = -5;
        EXPECT_EQ(c.result, link.SideForPolarity(c.side, mapped)) << c.polarity;
        EXPECT_EQ(c.mapped, mapped) << c.polarity << " " << c.side;
    }
}

// A symbol of bars 2 pixels a module from x = 40, y 40 to 90 (its first and last edge at 40 and
// last), under a component of other bars (y 10 to 30) over the same span, on a light ground.
struct BarScene {
    static constexpr int kWidth = 240, kHeight = 120, kModule = 2, kLeft = 40;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(kWidth) * kHeight, 220);
    std::vector<uint8_t*> rows;
    CSampleImage image;
    int last = 0;

    BarScene() {
        // Bar, space, bar... widths in modules: 20 bars.
        const int symbol[] = {1, 1, 1, 3, 2, 1, 1, 2, 2, 2, 1, 1, 4, 1, 1, 1, 1, 3, 2, 1,
                              1, 1, 1, 1, 2, 1, 2, 2, 1, 1, 4, 1, 1, 1, 1, 2, 3, 1, 1};
        const int component[] = {3, 1, 1, 2, 1, 1, 1, 4, 2, 1, 1, 1, 1, 3, 1, 2, 2, 1, 1, 1,
                                 2, 3, 1, 1, 1, 2, 1, 1, 3, 1, 1, 2, 1, 1, 2, 1, 1, 1, 2};
        last = Draw(symbol, 40, 90);
        Draw(component, 10, 30);
        for (int y = 0; y < kHeight; ++y)
            rows.push_back(pixels.data() + size_t(y) * kWidth);
        image.window = CIntRect(0, 0, kWidth - 1, kHeight - 1);
        image.pitch = kWidth;
        image.rows = rows.data();
    }
    template <size_t N> int Draw(const int (&widths)[N], int top, int bottom) {
        int x = kLeft;
        for (size_t i = 0; i < N; ++i) {
            const int next = x + widths[i] * kModule;
            if (i % 2 == 0)
                for (int y = top; y < bottom; ++y)
                    std::fill(pixels.begin() + y * kWidth + x, pixels.begin() + y * kWidth + next, 30);
            x = next;
        }
        return x;
    }
    // The line's profile and its crossings at the middle of its range.
    void Sample(CPackedPoint a, CPackedPoint b, CAntialiasLine& profile, CCrossPtList& list) const {
        ASSERT_TRUE(profile.SampleLine(CLine(a, b), image));
        ASSERT_EQ(0, list.Reserve(1000));
        const unsigned char* g = profile.GetData();
        const int n = profile.GetSize();
        const int level = (*std::min_element(g, g + n) + *std::max_element(g, g + n)) / 2;
        ASSERT_EQ(0, list.FindByLevel(g, n, level, 4));
    }
};

TEST(SymbolEdges, LinesWithinTheBarsRepeatTheSymbolsEdgesAndNoOthersDo) {
    const BarScene scene;
    CAntialiasLine reference;
    CCrossPtList crossings;
    scene.Sample({20, 65}, {220, 65}, reference, crossings);
    CSymbolEdges symbol;
    // Across the bars (x), from the first edge to the last.
    ASSERT_TRUE(symbol.Take(crossings, reference, 40, 65, 1, 0, 0, scene.last - 40, BarScene::kModule));
    struct Case {
        const char* what;
        CPackedPoint a, b;
        bool repeated;
    } cases[] = {
        {"another height", {10, 45}, {230, 45}, true},
        {"read the other way", {230, 85}, {10, 85}, true},
        {"oblique, within the bars over the symbol's span", {20, 50}, {220, 80}, true},
        {"across the component", {10, 20}, {230, 20}, false},
        {"leaving the bars on the way", {20, 55}, {220, 110}, false},
        {"beside the bars", {10, 100}, {230, 100}, false},
    };
    for (const Case& c : cases) {
        CAntialiasLine profile;
        CCrossPtList list;
        scene.Sample(c.a, c.b, profile, list);
        EXPECT_EQ(c.repeated, symbol.RepeatedBy(list, profile)) << c.what;
    }
}

TEST(SymbolEdges, ALineWithFewEdgesKnowsNoSymbol) {
    const BarScene scene;
    CAntialiasLine profile;
    CCrossPtList list;
    // Only the first bars crossed over the span: too few edges to tell a symbol.
    scene.Sample({20, 65}, {58, 65}, profile, list);
    CSymbolEdges symbol;
    EXPECT_FALSE(symbol.Take(list, profile, 40, 65, 1, 0, 0, scene.last - 40, BarScene::kModule));
    EXPECT_FALSE(symbol.Known());
    // Nothing known is repeated by anything, not even by the same line.
    EXPECT_FALSE(symbol.RepeatedBy(list, profile));
}

} // namespace
