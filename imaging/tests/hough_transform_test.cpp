/*
 * Checks the line, circle and fast line transforms on small point sets whose results can be worked
 * out by hand. A transform is built over a region with both corners included, SetPoints moves the
 * points into its own centred and perhaps scaled frame, and Vote fills the accumulator before a
 * peak or shape is read. The fast transform has no separate vote here: its search follows
 * SetPoints directly. Votes stay in the accumulator, so a second Vote adds to the first.
 */
#include "imaging/fit/robust_circle_fit.h"
#include "imaging/fit/robust_line_fit.h"
#include "imaging/hough/fast_hough_transform_line.h"
#include "imaging/hough/hough_transform_circle.h"
#include "imaging/hough/hough_transform_line.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A function that returns a value cannot use ASSERT_TRUE, so a failed SetSize is only recorded
// here.
template <class P> CZorArray<P> Points(const std::vector<P>& v) {
    CZorArray<P> a;
    EXPECT_TRUE(a.SetSize(static_cast<int>(v.size()), true));
    for (size_t i = 0; i < v.size(); ++i)
        a[static_cast<int>(i)] = v[i];
    return a;
}

// A line transform that exposes nothing more; the float instance over a region.
using LineF = CHoughTransformLine<FPOINT, float>;
using LineI = CHoughTransformLine<_IPOINT, int>;

} // namespace

TEST(HoughBase, FrameAndScale) {
    LineF plain({0, 0}, {100, 50}, false, 1, 1);
    ASSERT_TRUE(plain.SetPoints(Points<FPOINT>({{0, 0}})));
    EXPECT_FLOAT_EQ(plain.GetOrigin().x, 50);
    EXPECT_FLOAT_EQ(plain.GetOrigin().y, 25);
    // The origin is the middle of the region, (50, 25), and points are held relative to it, so (0,
    // 0) becomes (-50, -25).
    EXPECT_DOUBLE_EQ(plain.GetPoints()[0].x, -50);
    EXPECT_DOUBLE_EQ(plain.GetPoints()[0].y, -25);
    EXPECT_FALSE(plain.SetPoints(CZorArray<FPOINT>()));
    EXPECT_EQ(plain.GetPointCount(), 1); // an empty list keeps the points

    LineF scaled({0, 0}, {100, 50}, true, 1, 1);
    ASSERT_TRUE(scaled.SetPoints(Points<FPOINT>({{10, 5}, {29, 9}})));
    EXPECT_FLOAT_EQ(scaled.GetScale(), 819.2f);
    // In a normalised transform the origin follows the points, not the region. The middle of 10
    // and 29 is 19.5, and 19.5 * 819.2 = 15974.4; the middle of 5 and 9 is 7, which gives 5734.4.
    EXPECT_NEAR(scaled.GetOrigin().x, 15974.4, 1e-2);
    EXPECT_NEAR(scaled.GetOrigin().y, 5734.4, 1e-2);

    LineI whole({0, 0}, {100, 50}, true, 1, 1);
    ASSERT_TRUE(whole.SetPoints(Points<_IPOINT>({{10, 5}, {29, 9}})));
    EXPECT_EQ(whole.GetScale(), 819);
    // The integer instance cuts the scale to 819 and halves with integer division: 8190 - 31941 /
    // 2 = 8190 - 15970 = -7780.
    EXPECT_EQ(whole.GetPoints()[0].x, 10 * 819 - 819 * 39 / 2);
}

TEST(HoughBase, ClipLineToRegion) {
    LineF t({0, 0}, {100, 50}, false, 1, 1);
    ASSERT_TRUE(t.SetPoints(Points<FPOINT>({{0, 0}})));
    CShapeOPPpointsLS s;
    // The arguments are a, b and c of a·x + b·y + c = 0 in the centred frame, while the clipped
    // ends come back in image coordinates, so y = 0 turns into 25.
    ASSERT_TRUE(t.ClipLineToRegion(s, 0, 1, 0)); // y = 0 through the centre
    EXPECT_FLOAT_EQ(s.point1.x, 0);
    EXPECT_FLOAT_EQ(s.point1.y, 25);
    EXPECT_FLOAT_EQ(s.point2.x, 100);
    EXPECT_FLOAT_EQ(s.point2.y, 25);
    ASSERT_TRUE(t.ClipLineToRegion(s, 1, 0, 10)); // vertical x = -10
    EXPECT_FLOAT_EQ(s.point1.x, 40);
    EXPECT_FLOAT_EQ(s.point1.y, 0);
    EXPECT_FLOAT_EQ(s.point2.y, 50);
    // Through two opposite corners: the crossings are not strictly inside.
    EXPECT_FALSE(t.ClipLineToRegion(s, 25, -50, 0));
    // This is y = -40, beyond the half height of 25.
    EXPECT_FALSE(t.ClipLineToRegion(s, 0, 1, 40)); // outside
}

TEST(HoughLine, CellsAndVoting) {
    LineF plain({0, 0}, {100, 100}, false, 2, 2);
    // The diagonal of 100 by 100 is 141 whole units; half of it is 70, which makes 35 cells of
    // step 2 on each side of zero.
    EXPECT_EQ(plain.GetHalfDistanceCells(), 35);
    // Angles from 0 to 180 in steps of 2, both ends included, make 91 rows.
    EXPECT_EQ(plain.GetAngleCells(), 91);
    LineF normalised({0, 0}, {100, 100}, true, 2, 2);
    EXPECT_EQ(normalised.GetDistanceStep(), 128);
    EXPECT_EQ(normalised.GetHalfDistanceCells(), 90);
    // A region as wide as a 16-bit image and a step near the int range (both from tool records).
    LineF wide({-32768, -32768}, {32767, 32767}, false, 1, 2);
    EXPECT_EQ(wide.GetHalfDistanceCells(), 46340); // floor(65535 * sqrt 2) / 2
    LineF coarse({0, 0}, {100, 100}, true, INT32_MAX, 2);
    // Normalising enlarges the step, as 2 became 128 above; a step already at the int limit must
    // stay there and not wrap.
    EXPECT_EQ(coarse.GetDistanceStep(), INT32_MAX);

    // 50 points vote point by point; along θ = 0 the distance is x - 50.
    std::vector<FPOINT> v;
    for (double x : {53.0, 47.0, 51.8})
        for (int i = 0; i < 50; ++i)
            v.push_back({x, 50});
    ASSERT_TRUE(plain.SetPoints(Points(v)));
    ASSERT_TRUE(plain.Vote());
    EXPECT_EQ(plain.GetVotingMode(), 0);
    // The quotient is cut toward zero and a positive result then goes one cell up: 3 / 2 = 1.5
    // becomes 1 and is counted in cell 2, so cell 1 stays empty. On the other side -1.5 becomes
    // -1, and 0.9 becomes 0 with no shift.
    EXPECT_EQ(plain.GetCount(0, 2), 50);  // 1.5 steps
    EXPECT_EQ(plain.GetCount(0, 1), 0);   // never voted
    EXPECT_EQ(plain.GetCount(0, -1), 50); // -1.5 steps
    EXPECT_EQ(plain.GetCount(0, 0), 50);  // 0.9 steps
    ASSERT_TRUE(plain.Vote());
    EXPECT_EQ(plain.GetCount(0, 2), 100); // votes add up

    std::vector<FPOINT> few;
    for (int i = 0; i < 10; ++i)
        few.push_back({10.0 + 7 * i, 20.0 + 3 * i});
    LineF pairs({0, 0}, {100, 100}, false, 2, 2);
    ASSERT_TRUE(pairs.SetPoints(Points(few)) && pairs.Vote());
    // Mode 1 votes by pairs of points. Ten points form 45 pairs, so the 30 asked for below leave
    // room for the scattered ones.
    EXPECT_EQ(pairs.GetVotingMode(), 1);
    int row, column;
    // The column found here counts from the edge of the table, while GetCount takes a signed cell,
    // so the half width of 35 is subtracted below.
    pairs.FindAccumulatorPeak(row, column);
    // Integer roots and the angle table scatter a few pairs into neighbouring cells.
    EXPECT_GE(pairs.GetCount(row, column - 35), 30);
    EXPECT_EQ(row, 113 / 2); // normal at 113 degrees for the direction (7, 3)
}

TEST(HoughLine, DirectionsAndDominantAngle) {
    // Directions 0 and 180 vote at θ = 90 (cell 45 with step 2).
    LineI t({0, 0}, {100, 100}, false, 1, 2);
    std::vector<_IPOINT> v;
    for (int i = 0; i < 100; ++i)
        v.push_back({static_cast<int16_t>(i % 100), static_cast<int16_t>(30)});
    ASSERT_TRUE(t.SetPoints(Points(v)));
    CZorArray<int> w(100), d(100);
    for (int i = 0; i < 100; ++i) {
        w[i] = 1;
        // Both values describe the same horizontal line, so the two halves of the points must meet
        // in one cell and reach 100.
        d[i] = i % 2 ? 180 : 0;
    }
    ASSERT_TRUE(t.VoteWithDirections(w, d));
    EXPECT_EQ(t.GetCount(45, -20), 100); // y - 50 = -20
    // All votes in one distance cell: the row scores nothing, so no angle dominates.
    EXPECT_EQ(t.FindDominantAngle(), -2.0f);

    // Parallel lines at 45 degrees: the direction of each is 45, so θ = 135.
    LineI p({0, 0}, {100, 100}, false, 1, 2);
    std::vector<_IPOINT> grid;
    // Eight lines of 20 points give the 160 entries used below. A shift of 8 in x puts 45-degree
    // lines about 5.7 apart, so the votes of one angle fall into several distance cells, unlike
    // the single line above.
    for (int line = 0; line < 8; ++line)
        for (int i = 0; i < 20; ++i)
            grid.push_back({static_cast<int16_t>(10 + i + 8 * line), static_cast<int16_t>(10 + i)});
    ASSERT_TRUE(p.SetPoints(Points(grid)));
    CZorArray<int> pw(160), pd(160);
    for (int i = 0; i < 160; ++i) {
        pw[i] = 1;
        pd[i] = 45;
    }
    ASSERT_TRUE(p.VoteWithDirections(pw, pd));
    EXPECT_EQ(p.FindDominantAngle(), 136.0f); // (135 + 1) / 2 = cell 68
}

TEST(HoughLine, StrongestAndStrongLines) {
    // Two lines, 60 points each: x = 30 and y = 0.5·x + 60.
    std::vector<FPOINT> v;
    for (int i = 0; i < 60; ++i) {
        v.push_back({30, 5.0 + i * 1.5});
        v.push_back({5.0 + i * 1.5, 62.5 + i * 0.75});
    }
    LineF t({0, 0}, {127, 127}, false, 1, 1);
    ASSERT_TRUE(t.SetPoints(Points(v)) && t.Vote());
    CShapeOPPpointsLS s;
    const float band = t.FindStrongestLine(s);
    ASSERT_GT(band, 0);
    CZorArray<CShapeOPPpointsLS> lines;
    // The last argument limits how many lines are returned, as the call with 1 at the end shows.
    // The result may hold more than the two drawn lines and in no assumed order, so the loop looks
    // for a match of each.
    t.FindStrongLines(lines, 20, 10);
    ASSERT_GE(lines.GetSize(), 2);
    bool vertical = false, sloped = false;
    for (int i = 0; i < lines.GetSize(); ++i) {
        const CShapeOPPpointsLS& l = lines[i];
        vertical = vertical || (std::fabs(l.point1.x - 30) <= 2 && std::fabs(l.point2.x - 30) <= 2);
        auto off = [](const CShapePoint& p) { return std::fabs(p.y - (0.5 * p.x + 60)); };
        sloped = sloped || (off(l.point1) <= 3 && off(l.point2) <= 3);
    }
    EXPECT_TRUE(vertical);
    EXPECT_TRUE(sloped);
    CZorArray<CShapeOPPpointsLS> one;
    t.FindStrongLines(one, 20, 1);
    EXPECT_EQ(one.GetSize(), 1);
}

TEST(HoughCircle, CellsAndPeak) {
    CHoughTransformCircle plain({0, 0}, {99, 49}, false, 2, 2);
    // The region is 100 by 50 pixels, so step 2 gives 100 / 2 + 1 = 51 and 50 / 2 + 1 = 26 centre
    // cells. Radii reach the diagonal of 111: 111 / 2 + 2 = 57.
    EXPECT_EQ(plain.GetCentreCellsX(), 51);
    EXPECT_EQ(plain.GetCentreCellsY(), 26);
    EXPECT_EQ(plain.GetRadiusCells(), 57);
    CHoughTransformCircle normalised({0, 0}, {99, 49}, true, 2, 2);
    EXPECT_EQ(normalised.GetCentreCellsX(), 65);
    EXPECT_EQ(normalised.GetRadiusCells(), 92);
    // The width of 65536 does not fit the 16-bit corners, so the sizes have to be worked out in a
    // wider type.
    CHoughTransformCircle wide({-32768, -32768}, {32767, 32767}, false, 1, 1);
    EXPECT_EQ(wide.GetCentreCellsX(), 65537);
    EXPECT_EQ(wide.GetRadiusCells(), 92683); // floor(65536 * sqrt 2) + 2

    std::vector<FPOINT> v;
    for (int i = 0; i < 40; ++i) {
        const double a = 2 * M_PI * i / 40;
        v.push_back({49.5 + 20 * std::cos(a), 24.5 + 20 * std::sin(a)});
    }
    ASSERT_TRUE(plain.SetPoints(Points(v)) && plain.Vote());
    int i, j, k;
    // The drawn centre is the region centre, so the peak is at the middle cells 51 / 2 = 25 and 26
    // / 2 = 13, with radius cell 20 / 2 = 10. Only 22 of the 40 points meet there, because
    // rounding to cells scatters the others.
    EXPECT_EQ(plain.FindPeak(i, j, k), 22);
    EXPECT_EQ(i, 25);
    EXPECT_EQ(j, 13);
    EXPECT_EQ(k, 10);
    CShapeOPPpointsEA arc;
    EXPECT_FLOAT_EQ(plain.GetStrongestCircle(arc), 6);
    EXPECT_FLOAT_EQ(arc.centre.x, 49.5);
    EXPECT_FLOAT_EQ(arc.centre.y, 24.5);
    // The radius returned is the outer edge of the cell, (10 + 1) * 2 = 22, though the points were
    // drawn at 20.
    EXPECT_FLOAT_EQ(arc.axis1.x - arc.centre.x, 22);
    EXPECT_FLOAT_EQ(arc.axis2.y - arc.centre.y, 22);
}

TEST(HoughCircle, EmptyAndOutsidePoints) {
    // Points far outside the region vote nowhere (and never leave the tables).
    CHoughTransformCircle t({0, 0}, {99, 49}, false, 2, 2);
    ASSERT_TRUE(t.SetPoints(Points<FPOINT>({{-500, -500}, {1000, 20}, {50, 400}})) && t.Vote());
    int i, j, k;
    EXPECT_EQ(t.FindPeak(i, j, k), 0);
    CShapeOPPpointsEA arc;
    // With no votes the peak stays at cell (0, 0, 0), and the circle is still filled in from it:
    // radius (0 + 1) * 2 = 2 and centre x 49.5 - 25 * 2 = -0.5.
    t.GetStrongestCircle(arc);
    EXPECT_FLOAT_EQ(arc.axis1.x - arc.centre.x, 2); // cell (0, 0, 0)
    EXPECT_FLOAT_EQ(arc.centre.x, 49.5f - 50);
}

TEST(FastHough, LevelsAndPasses) {
    // The number of levels depends on the step: over the same region it drops from 7 to 5 when the
    // step grows from 2 to 20.
    EXPECT_EQ(CFastHoughTransformLine({0, 0}, {200, 100}, false, 5, 2).GetLevelCount(), 7);
    EXPECT_EQ(CFastHoughTransformLine({0, 0}, {200, 100}, false, 5, 20).GetLevelCount(), 5);
    EXPECT_EQ(CFastHoughTransformLine({0, 0}, {200, 100}, true, 5, 64).GetLevelCount(), 9);

    std::vector<FPOINT> sloped, vertical;
    for (int i = 0; i < 50; ++i) {
        sloped.push_back({10.0 + 3 * i, 0.3 * (10.0 + 3 * i) + 5});
        vertical.push_back({77, 2.0 + 1.9 * i});
    }
    CFastHoughTransformLine a({0, 0}, {200, 100}, false, 5, 2);
    ASSERT_TRUE(a.SetPoints(Points(sloped)));
    CShapeOPPpointsLS s;
    const float band = a.FindStrongestLine(s);
    ASSERT_GT(band, 0);
    // Depth 7 is the full level count for this region and step, so the search went down to its
    // finest cells.
    EXPECT_EQ(a.GetBestDepth(), 7);
    // Dividing the vertical offset by sqrt(1 + 0.3 * 0.3) = sqrt(1.09) turns it into the distance
    // from the line, which must stay within the returned band.
    for (const CShapePoint& p : {s.point1, s.point2})
        EXPECT_LE(std::fabs(p.y - (0.3 * p.x + 5)) / std::sqrt(1.09), band);
    // The slope lies within the finest slope cell of 0.3.
    EXPECT_NEAR((s.point2.y - s.point1.y) / (s.point2.x - s.point1.x), 0.3, 2.0 / 128);

    CFastHoughTransformLine b({0, 0}, {200, 100}, false, 5, 2);
    // A vertical line has no finite dy/dx, so this case checks that steep lines are found as well
    // as flat ones.
    ASSERT_TRUE(b.SetPoints(Points(vertical)));
    ASSERT_GT(b.FindStrongestLine(s), 0);
    EXPECT_EQ(b.GetBestDepth(), 7);
    EXPECT_NEAR(s.point1.x, 77, 2);
    EXPECT_NEAR(s.point2.x, 77, 2);

    // Fewer points than the threshold: nothing explored.
    CFastHoughTransformLine c({0, 0}, {200, 100}, false, 60, 2);
    ASSERT_TRUE(c.SetPoints(Points(sloped)));
    // There are 50 points against a threshold of 60; -1 reports that no line was found, where a
    // found line gives a positive band.
    EXPECT_EQ(c.FindStrongestLine(s), -1);
}

TEST(FastHough, GradientCentre) {
    CFastHoughTransformLine t({0, 0}, {200, 100}, false, 5, 2);
    // Starting from 0, each entry moves the centre by half the previous distance, up for 1 and
    // down for 0: {1, 0} is 1/2 - 1/4 = 0.25, and three zeros give -(1/2 + 1/4 + 1/8) = -0.875.
    EXPECT_FLOAT_EQ(t.ComputeGradientCenter({1}, 1), 0.5f);
    EXPECT_FLOAT_EQ(t.ComputeGradientCenter({1, 0}, 2), 0.25f);
    EXPECT_FLOAT_EQ(t.ComputeGradientCenter({0, 0, 0}, 3), -0.875f);
}
