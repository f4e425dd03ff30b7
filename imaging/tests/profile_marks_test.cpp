#include "imaging/draw/image_draw.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/smooth_line.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// A 40 x 30 grey image reading 4x + y, with a colour overlay, marking enabled.
struct MarkedImage {
    MarkedImage() {
        image.imageType = IMAGE_TYPE_CAMERA_GREY;
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(39, 29), 1);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                image.GetRows()[y][x] = static_cast<uint8_t>(4 * x + y);
        draw.AttachImage(&image, false);
        draw.SetColorOverlay(true);
        overlay.assign(40 * 30, 0);
        draw.SetOverlayBuffer(overlay.data());
        draw.SetMarkingLevel(1);
    }
    uint8_t At(int x, int y) const { return overlay[size_t(y * 40 + x)]; }

    FakeCameraScope camera{40, 30, false};
    CImage image;
    CImageDraw draw;
    std::vector<uint8_t> overlay;
};

// The bar and ticks drawn by hand from their rounded end points.
std::vector<uint8_t> ExpectedMark(const std::vector<std::pair<CPackedPoint, CPackedPoint>>& lines) {
    MarkedImage m;
    for (const auto& [a, b] : lines)
        m.draw.DrawLinePacked(a, b, 0, GetDrawColors().Red.load());
    return m.overlay;
}

CShapeOPPpointsEA CircleShape(float cx, float cy, float r) {
    CShapeOPPpointsEA arc;
    arc.centre = {cx, cy};
    arc.axis1 = {cx + r, cy};
    arc.axis2 = {cx, cy + r};
    arc.start = arc.end = arc.axis1;
    arc.forward = 1;
    return arc;
}

// Points visited in order, in 16.16.
struct PointCurve {
    int GetCount() const { return count; }
    void Trace(CCurveTracer& tracer) const {
        for (const auto& [x, y] : points) {
            ++visited;
            if (!tracer.Visit(x, y))
                return;
        }
    }
    std::vector<std::pair<int32_t, int32_t>> points;
    int count = 0;
    mutable int visited = 0;
};

constexpr int32_t Fix(double v) {
    return static_cast<int32_t>(v * 65536);
}

} // namespace

TEST(ProfileMarks, WidthMarkOnSegmentLineAndPath) {
    // Horizontal, width 5: a bar two pixels either side of the start, ticks 5 pixels along.
    const auto horizontal = ExpectedMark({{{10, 12}, {10, 8}}, {{5, 12}, {15, 12}}, {{5, 8}, {15, 8}}});
    // Diagonal, width 3: the bar ends (19.29, 20.71) and (20.71, 19.29) round to (19, 21) and
    // (21, 19); the ticks run 3.54 pixels either way along the diagonal from there.
    const auto diagonal = ExpectedMark({{{19, 21}, {21, 19}}, {{15, 17}, {23, 25}}, {{17, 15}, {25, 23}}});

    struct Case {
        CShapePoint a, b;
        int width;
        const std::vector<uint8_t>* expected;
    } cases[] = {{{10, 10}, {30, 10}, 5, &horizontal}, {{20, 20}, {30, 30}, 3, &diagonal}};
    for (const Case& c : cases) {
        CSmoothLine line(c.width);
        MarkedImage seg, ln, path;
        line.DrawWidthMarkOnSegment(CShapeOPPpointsLS(c.a, c.b), seg.draw);
        EXPECT_EQ(seg.overlay, *c.expected) << c.width;
        line.DrawWidthMarkOnLine(CLine(c.a.ToPacked(), c.b.ToPacked()), ln.draw);
        EXPECT_EQ(ln.overlay, *c.expected) << c.width;
        CShapeOPPpointsPL pl;
        ASSERT_TRUE(pl.AllocatePoints(3));
        pl.points[0] = c.a;
        pl.points[1] = c.b;
        pl.points[2] = {0, 0};
        line.DrawWidthMarkOnPath(pl, path.draw);
        EXPECT_EQ(path.overlay, *c.expected) << c.width;
    }

    // Nothing for width 1, a segment of no length, or a path of one point.
    const std::vector<uint8_t> blank = MarkedImage().overlay;
    MarkedImage m;
    CSmoothLine(1).DrawWidthMarkOnSegment(CShapePoint(10, 10), CShapePoint(30, 10), m.draw);
    CSmoothLine(5).DrawWidthMarkOnSegment(CShapePoint(10, 10), CShapePoint(10, 10), m.draw);
    CShapeOPPpointsPL single;
    ASSERT_TRUE(single.AllocatePoints(1));
    CSmoothLine(5).DrawWidthMarkOnPath(single, m.draw);
    EXPECT_EQ(m.overlay, blank);
}

TEST(ProfileMarks, WidthMarkOnArcStartsAtTheArcStart) {
    // Circle about (20, 15) of radius 8 starting at (28, 15), running with increasing angle: the
    // tangent there is (0, 1), so the bar lies along x and the ticks along y.
    const auto expected = ExpectedMark({{{26, 15}, {30, 15}}, {{26, 10}, {26, 20}}, {{30, 10}, {30, 20}}});
    CSmoothLine line(5);
    MarkedImage plain, flipped;
    EXPECT_TRUE(line.DrawWidthMarkOnArc(CircleShape(20, 15, 8), plain.draw));
    EXPECT_EQ(plain.overlay, expected);
    // The same circle described with its first axis along -x is marked in the same place.
    CShapeOPPpointsEA arc = CircleShape(20, 15, 8);
    arc.axis1 = {12, 15};
    arc.axis2 = {20, 7};
    EXPECT_TRUE(line.DrawWidthMarkOnArc(arc, flipped.draw));
    EXPECT_EQ(flipped.overlay, expected);

    MarkedImage narrow;
    EXPECT_TRUE(CSmoothLine(1).DrawWidthMarkOnArc(arc, narrow.draw));
    EXPECT_EQ(narrow.overlay, MarkedImage().overlay);
}

TEST(ProfileMarks, SamplesColouredByStrengthAndLevel) {
    MarkedImage m;
    const uint8_t white = GetDrawColors().White.load(), black = GetDrawColors().DrawBlack.load();
    ASSERT_NE(white, black);
    CSmoothLine line;
    ASSERT_TRUE(
        line.SampleSegmentPart(CShapeOPPpointsLS({2, 5}, {12, 5}), MakeSampleImage(m.image), 1, 0, 1));
    ASSERT_EQ(line.GetSampleCount(), 11);
    ASSERT_EQ(line[0], 4 * 2 + 5);

    // Values 4x + 5 below 35 are x = 2 .. 7.
    line.MarkSamplesByLevel(35, m.draw);
    for (int x = 2; x <= 12; ++x)
        EXPECT_EQ(m.At(x, 5), x <= 7 ? white : black) << x;

    CZorArray<int16_t> gradient;
    ASSERT_TRUE(gradient.SetSize(11, true));
    for (int i = 0; i < 11; ++i)
        gradient[i] = static_cast<int16_t>(i % 2 ? -10 * i : 10 * i);
    MarkedImage s;
    line.MarkStrongSamples(35, s.draw, gradient);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(s.At(2 + i, 5), 10 * i > 35 ? white : black) << i;

    // Too few values for the samples: nothing is marked.
    MarkedImage few;
    ASSERT_TRUE(gradient.SetSize(10, true));
    line.MarkStrongSamples(35, few.draw, gradient);
    EXPECT_EQ(few.overlay, MarkedImage().overlay);
}

TEST(ProfileMarks, CurveTracerInterpolatesAndClips) {
    MarkedImage m;
    CAntialiasLine profile;
    PointCurve curve;
    curve.points = {
        {Fix(5.5), Fix(3)},            // 4 * 5.5 + 3 exactly
        {Fix(0.5), Fix(3)},            // on the window's first column: skipped
        {Fix(5.25), Fix(3.5)},         // 24.5, truncated
        {Fix(7) + 100, Fix(4)},        // within 1/512 of (7, 4): that pixel
        {Fix(7) + 65500, Fix(4) - 20}, // just short of (8, 4): rounded to it
        {Fix(39), Fix(10)},            // on the window's last column: skipped
    };
    curve.count = 6;
    ASSERT_TRUE(profile.SampleCurve(m.draw, curve));
    ASSERT_EQ(profile.GetSize(), 6);
    const int expected[6] = {25, 24, 32, 36, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(profile[i], expected[i]) << i;

    // A full buffer stops the trace.
    curve.count = 2;
    curve.visited = 0;
    ASSERT_TRUE(profile.SampleCurve(m.draw, curve));
    EXPECT_EQ(curve.visited, 4);
    EXPECT_EQ(profile[1], 24);

    curve.count = 0;
    EXPECT_FALSE(profile.SampleCurve(m.draw, curve));
    CImageDraw empty;
    curve.count = 6;
    EXPECT_FALSE(profile.SampleCurve(empty, curve));
}

TEST(ProfileMarks, CurveMarkerColoursByGrey) {
    MarkedImage m;
    uint8_t table[256];
    for (int g = 0; g < 256; ++g)
        table[g] = static_cast<uint8_t>(g / 8 + 1);
    CAntialiasLine::CGrayscaleMarker marker(m.draw, table);
    EXPECT_TRUE(marker.Visit(Fix(10.7), Fix(6.2)));
    EXPECT_EQ(m.At(10, 6), (4 * 10 + 6) / 8 + 1);
    // Off the image: passed over, the trace goes on.
    EXPECT_TRUE(marker.Visit(Fix(-3), Fix(6)));
    EXPECT_TRUE(marker.Visit(Fix(45), Fix(6)));
}
