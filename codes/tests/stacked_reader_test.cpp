// The stacked reader on symbols drawn by zint: its own crossings along a line, the corners traced
// at both ends of the part read, the line re-centred across the row, and the failures that leave
// the corners estimated or the line unmoved.
#include "codes/linear/composite_1d.h"
#include "codes/linear/stacked_reader.h"
#include "codes/tests/pdf417_symbols.h"
#include "codes/tests/symbol_scene.h"
#include "imaging/geometry/line_math.h"
#include "imaging/shape/straight_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// One linear symbol, bars height modules high, drawn into a 640×480 image.
struct Drawn {
    StackedScene scene;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(640 * 480);
    std::vector<uint8_t*> rows = std::vector<uint8_t*>(480);
    CSampleImage image;
    int first = 0, last = 0; // first and last dark module
    size_t edges = 0;

    bool Draw(const std::string& args, int height, double angle, int dark = 30, int light = 220) {
        const std::vector<int> modules = ZintModules(args);
        if (modules.size() < 20)
            return false;
        scene.rows = {modules};
        scene.module = 2.5;
        scene.rowHeight = height;
        scene.angleDeg = angle;
        scene.dark = dark;
        scene.light = light;
        first = static_cast<int>(std::find(modules.begin(), modules.end(), 1) - modules.begin());
        last = static_cast<int>(modules.size()) - 1;
        // Every change between bar and space, the light ground around the symbol included.
        edges = modules.front() + 1;
        for (size_t i = 1; i < modules.size(); ++i)
            edges += modules[i] != modules[i - 1];
        DrawScene(scene, pixels, rows);
        image.window = CIntRect(0, 0, 639, 479);
        image.pitch = 640;
        image.rows = rows.data();
        return true;
    }
    // The image point at u modules along the row from its left end and v modules from its middle
    // across it (down on an unturned symbol).
    CPackedPoint At(double u, double v) const {
        const double r = scene.angleDeg * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
        const double pu = (u - scene.rows[0].size() / 2.0) * scene.module, pv = v * scene.module;
        return CPackedPoint(static_cast<int>(std::lround(scene.cx + pu * ux - pv * uy)),
                            static_cast<int>(std::lround(scene.cy + pu * uy + pv * ux)));
    }
};

double Distance(CPackedPoint a, CPackedPoint b) {
    return std::hypot(double(a.x - b.x), double(a.y - b.y));
}

// The corners of each end, traced along the first and the last bar: both ends' bar edges whatever
// the angle, the pair of each end in the order its type code gives; and the line moved onto the
// middle of the bars, its ends beyond the symbol's.
TEST(StackedReader, CornersTracedAndLineRecentred) {
    struct Case {
        const char* args;
        int height;
        double angle;
    } cases[] = {
        {"-b DBAR_OMN -d 2001234567890", 33, 0},
        {"-b DBAR_OMN -d 2001234567890", 33, 9},
        {"-b DBAR_EXP -d [01]98898765432106[15]991231", 34, -14},
        {"-b EANX -d 331234567890", 40, 4},
        {"-b GS1_128 -d [01]03312345678903", 30, 170},
    };
    for (const Case& c : cases) {
        Drawn d;
        ASSERT_TRUE(d.Draw(c.args, c.height, c.angle)) << c.args;
        const double h = c.height / 2.0, width = static_cast<double>(d.scene.rows[0].size());
        // A line a quarter of the bars' height off their middle, beyond both ends.
        const CPackedPoint a = d.At(-8, h / 2), b = d.At(width + 8, h / 2);
        CComposite1D reader;
        reader.SetImage(d.image);
        // The sides each type traces with, by polarity mode: both give a falling first edge and a
        // rising last one here, as a dark symbol on a light ground read from a to b has.
        for (auto [type, polarity] : {std::pair{1, 2}, std::pair{3, 1}}) {
            reader.m_polarity = polarity;
            reader.Reset(nullptr);
            ASSERT_EQ(0, reader.SampleLine(a, b)) << c.args;
            const CCrossPtList& list = reader.m_crossings;
            ASSERT_EQ(static_cast<int>(d.edges), list.m_count) << c.args;
            reader.m_typeCode = type;
            reader.m_firstIndex = 0;
            reader.m_lastIndex = list.m_count - 1;
            reader.m_moduleWidth = 2.5f;
            ASSERT_EQ(0, reader.FindCorners(list, a, b)) << c.args;
            ASSERT_TRUE(reader.m_traced) << c.args;
            EXPECT_EQ(1, reader.m_cornersFound) << c.args;
            // Type 1 keeps the trace's order, type 3 turns each end's pair round.
            const int lower = type == 1 ? 0 : 1, upper = 1 - lower;
            const CPackedPoint truth[4] = {d.At(d.first, h), d.At(d.first, -h), d.At(d.last + 1, h),
                                           d.At(d.last + 1, -h)};
            EXPECT_LT(Distance(truth[0], reader.m_corners[lower]), 4.0) << c.args << " type " << type;
            EXPECT_LT(Distance(truth[1], reader.m_corners[upper]), 4.0) << c.args << " type " << type;
            EXPECT_LT(Distance(truth[2], reader.m_corners[2 + lower]), 4.0) << c.args << " type " << type;
            EXPECT_LT(Distance(truth[3], reader.m_corners[2 + upper]), 4.0) << c.args << " type " << type;

            _POINTPAIR line{a, b};
            ASSERT_EQ(0, reader.CentreLine(line, list)) << c.args;
            EXPECT_TRUE(reader.m_recentred);
            // The trace stops two pixels short of each bar's end.
            EXPECT_LE(reader.m_symbolHeight, c.height) << c.args;
            EXPECT_GE(reader.m_symbolHeight, c.height - 3) << c.args;
            // Through the middle of the bars, from before the first to past the last.
            const CPackedPoint middle = MidpointOfPointPair(line);
            EXPECT_LT(Distance(middle, d.At(width / 2.0 + (d.first - (width - 1 - d.last)) / 2.0, 0)), 3.0)
                << c.args << " type " << type;
            const double ends = Distance(line.first, line.second);
            EXPECT_GT(ends, (d.last + 1 - d.first) * 2.5 + 10) << c.args;
            EXPECT_LT(ends, (d.last + 1 - d.first) * 2.5 + 7 * 2.5 + 4 * 3 + 3) << c.args;
            // The side direction runs along the bars: moved half the bars' height, the line
            // lies on their edge.
            EXPECT_NEAR(1.0, std::hypot(reader.m_sideDirection[0], reader.m_sideDirection[1]), 1e-9);
            const double r = c.angle * M_PI / 180.0;
            EXPECT_NEAR(
                0.0, reader.m_sideDirection[0] * std::cos(r) - reader.m_sideDirection[1] * std::sin(r), 0.08)
                << c.args;
        }
    }
}

// A list read backwards (reversed) starts at the line's far end: its first edge is the symbol's
// right end.
TEST(StackedReader, ReversedListStartsAtTheFarEnd) {
    Drawn d;
    ASSERT_TRUE(d.Draw("-b DBAR_OMN -d 2001234567890", 33, 6));
    const double width = static_cast<double>(d.scene.rows[0].size());
    const CPackedPoint a = d.At(-8, 4), b = d.At(width + 8, 4);
    CComposite1D reader;
    reader.SetImage(d.image);
    reader.Reset(nullptr);
    ASSERT_EQ(0, reader.SampleLine(a, b));
    ASSERT_EQ(0, reader.m_crossings.Reverse());
    reader.m_typeCode = 1;
    reader.m_firstIndex = 0;
    reader.m_lastIndex = reader.m_crossings.m_count - 1;
    ASSERT_EQ(0, reader.FindCorners(reader.m_crossings, a, b));
    EXPECT_LT(Distance(reader.m_edgePoints[0], d.At(d.last + 1, 4)), 2.5);
    EXPECT_LT(Distance(reader.m_edgePoints[1], d.At(d.first, 4)), 2.5);
}

// Bars too faint to trace: corners estimated 5 pixels across the line, not taken as found, and
// the re-centring keeps the scan line. The failures by type, index and image.
TEST(StackedReader, UntracedAndRefused) {
    Drawn d;
    ASSERT_TRUE(d.Draw("-b DBAR_OMN -d 2001234567890", 33, 0, 110, 150));
    const double width = static_cast<double>(d.scene.rows[0].size());
    const CPackedPoint a = d.At(-8, 0), b = d.At(width + 8, 0);
    CShapeOPPpointsLS scanShape(CShapePoint(a.x, a.y), CShapePoint(b.x, b.y));
    scanShape.UpdateBoundingBox();
    CComposite1D reader;
    reader.SetImage(d.image);
    reader.Reset(&scanShape);
    EXPECT_EQ(a.x, reader.m_scanLine.first.x);
    EXPECT_EQ(b.y, reader.m_scanLine.second.y);
    // The whole image as bounds (not the line's own thin box): only the faint bars stop a trace.
    reader.m_detect.Setup(d.image.rows, d.image.window, d.image.window);
    ASSERT_EQ(0, reader.SampleLine(a, b));
    const CCrossPtList& list = reader.m_crossings;
    ASSERT_EQ(static_cast<int>(d.edges), list.m_count);
    reader.m_moduleWidth = 2.5f;
    // No type yet.
    EXPECT_EQ(-12, reader.FindCorners(list, a, b));
    reader.m_typeCode = 1;
    reader.m_firstIndex = 0;
    reader.m_lastIndex = list.m_count;
    EXPECT_EQ(-12, reader.FindCorners(list, a, b));
    reader.m_lastIndex = list.m_count - 1;
    EXPECT_EQ(-65, reader.FindCorners(list, CPackedPoint(-5, a.y), b));
    ASSERT_EQ(0, reader.FindCorners(list, a, b));
    EXPECT_FALSE(reader.m_traced);
    EXPECT_EQ(0, reader.m_cornersFound);
    EXPECT_LT(Distance(reader.m_corners[0], d.At(d.first, 0)), 2.5);
    EXPECT_EQ(5, Distance(reader.m_corners[0], reader.m_corners[1]));
    EXPECT_EQ(5, Distance(reader.m_corners[2], reader.m_corners[3]));
    _POINTPAIR line{d.At(0, 3), d.At(width, 3)};
    EXPECT_EQ(0, reader.CentreLine(line, list));
    EXPECT_FALSE(reader.m_recentred);
    EXPECT_EQ(a.x, line.first.x);
    EXPECT_EQ(b.x, line.second.x);

    // A type outside the stacked readers' is not re-centred even when traced.
    Drawn clear;
    ASSERT_TRUE(clear.Draw("-b DBAR_OMN -d 2001234567890", 33, 0));
    reader.SetImage(clear.image);
    reader.m_polarity = 2;
    reader.Reset(nullptr);
    ASSERT_EQ(0, reader.SampleLine(a, b));
    reader.m_typeCode = 13;
    reader.m_firstIndex = 0;
    reader.m_lastIndex = reader.m_crossings.m_count - 1;
    reader.m_moduleWidth = 2.5f;
    line = {a, b};
    EXPECT_EQ(-4, reader.CentreLine(line, reader.m_crossings));
    // A module width below half a pixel gives no height.
    reader.m_typeCode = 1;
    reader.m_moduleWidth = 0.4f;
    EXPECT_EQ(-4, reader.CentreLine(line, reader.m_crossings));

    // Sampling disabled (a region that is no rectangle) or a line leaving the image.
    EXPECT_EQ(-18, reader.SampleLine(CPackedPoint(-1, 10), b));
    CReaderContext record;
    record.notRectangle = 1;
    CComposite1D disabled;
    ASSERT_EQ(0, disabled.Configure(record));
    EXPECT_EQ(-18, disabled.SampleLine(a, b));
    EXPECT_EQ(-65, disabled.CentreLine(line, reader.m_crossings));
}

// Lines are moved by offsets rounded as std::lround rounds: halves away from zero, the values
// just either side of a half, and random offsets of either sign.
TEST(StackedReader, LineOffsetsRoundAsTheLibraryDoes) {
    std::vector<double> values;
    for (int k = -300; k <= 300; ++k) {
        const double half = k + 0.5;
        values.insert(values.end(), {double(k), half, std::nextafter(half, 0.0), std::nextafter(half, 1e9),
                                     std::nextafter(half, -1e9), std::nextafter(double(k), 1e9),
                                     std::nextafter(double(k), -1e9)});
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i)
        values.push_back(std::uniform_real_distribution<>(-70000, 70000)(rng));
    values.insert(values.end(),
                  {0.49999999999999994, -0.49999999999999994, 0.0, -0.0, 1e9 + 0.5, -1e9 - 0.5});
    for (const double v : values)
        ASSERT_EQ(std::lround(v), RoundHalfAway(v)) << std::hexfloat << v;
}

// A moved line against the plain rule (the module count truncated, each offset rounded as
// std::lround does, the ends moved with packed arithmetic, the status from clipping the moved line
// to the window): lines wholly inside, crossing an edge, wholly outside and near the packed
// limits, over small and large windows, module widths and directions.
TEST(StackedReader, MovedLinesAsThePlainRule) {
    std::mt19937 rng(20261216);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); };
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); };
    CStackedReader reader;
    int inside = 0, clippedIn = 0, off = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        const int x0 = pick(-50, 300), y0 = pick(-50, 300);
        const CIntRect window(x0, y0, x0 + pick(0, 700), y0 + pick(0, 500));
        reader.Configure(window);
        reader.m_moduleWidth = static_cast<float>(trial % 50 == 0 ? 0.0 : uniform(0.3, 12));
        // Most lines about the window; some anywhere in the packed range.
        CPackedPoint a(pick(window.x0 - 40, window.x1 + 40), pick(window.y0 - 40, window.y1 + 40));
        if (trial % 7 == 0)
            a = CPackedPoint(pick(-32700, 32700), pick(-32700, 32700));
        const _POINTPAIR line{a, CPackedPoint(a.x + pick(-150, 150), a.y + pick(-150, 150))};
        const double angle = uniform(-M_PI, M_PI);
        const double dx = trial % 9 == 0 ? 0.0 : std::cos(angle),
                     dy = trial % 11 == 0 ? 0.0 : std::sin(angle);
        const double m = trial % 13 == 0 ? pick(-40, 40) + 0.5 : uniform(-60, 60);
        const int n = TruncToInt32(reader.m_moduleWidth * m + 0.5);
        const CPackedPoint shift(static_cast<int>(std::lround(n * dx)),
                                 static_cast<int>(std::lround(n * dy)));
        _POINTPAIR plain{AddPackedPoints(line.first, shift), AddPackedPoints(line.second, shift)};
        const _POINTPAIR movedPlain = plain;
        const int status = ClipSegmentToRect(plain, window) == 0 ? 0 : -18;
        _POINTPAIR moved = line;
        ASSERT_EQ(status, reader.OffsetLine(moved, m, dx, dy)) << trial;
        ASSERT_EQ(movedPlain.first.ToWord(), moved.first.ToWord()) << trial;
        ASSERT_EQ(movedPlain.second.ToWord(), moved.second.ToWord()) << trial;
        const bool bothIn =
            IsPackedPointInRect(moved.first, window) && IsPackedPointInRect(moved.second, window);
        ASSERT_EQ(bothIn, reader.PointsInImage(moved.first, moved.second)) << trial;
        inside += bothIn;
        clippedIn += !bothIn && status == 0;
        off += status != 0;
    }
    // Every case met often.
    EXPECT_GT(inside, 500);
    EXPECT_GT(clippedIn, 500);
    EXPECT_GT(off, 500);
}

// Module counts that saturate the int range (a huge module width from a damaged crossing list)
// move the ends as the same rule does, with the shift's packed wrap, and never overflow on the way.
TEST(StackedReader, SaturatedModuleCountsWrapAsAnyShift) {
    struct Case {
        float width;
        double m, dx, dy;
    };
    const Case cases[] = {
        {8e6f, 1e3, 1.0, 0.0},  {8e6f, -1e3, 1.0, 0.0},   {3e38f, 1e9, -1.0, 0.0},
        {3e38f, 1e9, 0.6, 0.8}, {3e38f, -1e9, 0.0, -1.0}, {1e10f, 1.0, 1.0000001, -1.0000001},
    };
    CStackedReader reader;
    const CIntRect window(0, 0, 159, 39);
    reader.Configure(window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        reader.m_moduleWidth = c.width;
        const _POINTPAIR line{CPackedPoint(20, 20), CPackedPoint(140, 20)};
        const int n = TruncToInt32(c.width * c.m + 0.5);
        const CPackedPoint shift(static_cast<int>(std::lround(n * c.dx)),
                                 static_cast<int>(std::lround(n * c.dy)));
        _POINTPAIR plain{AddPackedPoints(line.first, shift), AddPackedPoints(line.second, shift)};
        const _POINTPAIR want = plain;
        const int status = ClipSegmentToRect(plain, window) == 0 ? 0 : -18;
        _POINTPAIR moved = line;
        EXPECT_EQ(status, reader.OffsetLine(moved, c.m, c.dx, c.dy));
        EXPECT_EQ(want.first.ToWord(), moved.first.ToWord());
        EXPECT_EQ(want.second.ToWord(), moved.second.ToWord());
    }
}

} // namespace
