/*
 * Exercises elliptical arcs and ring-shaped bands through their boxes, filled regions, sweep
 * angles, chains, transforms and stored bytes. Regions are compared pixel by pixel with an
 * analytic mask, and disagreement is tolerated only close to the mask's edge, so rounding choices
 * at the border do not matter. The ellipses are given by a centre and two curve points, all in
 * absolute coordinates, with y growing downwards. Shapes are filled in field by field, so the box
 * is right only after UpdateBoundingBox has run on the finished fields.
 */
#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/shape_holder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// The axis arguments are points on the ellipse, not offsets: centre (100, 100) with axis1 (110,
// 100) means a radius of 10. The box is computed last because it depends on the fields set before
// it.
CShapeOPPpointsEA Arc(CShapePoint c, CShapePoint a1, CShapePoint a2, CShapePoint s, CShapePoint e,
                      int fwd = 1) {
    CShapeOPPpointsEA arc;
    arc.centre = c;
    arc.axis1 = a1;
    arc.axis2 = a2;
    arc.start = s;
    arc.end = e;
    arc.forward = static_cast<uint8_t>(fwd);
    arc.UpdateBoundingBox();
    return arc;
}

// Pixels where the region and the analytic mask disagree must lie within tol of the mask's
// boundary (dist gives the distance to it).
void ExpectMatchesMask(const CRunRegion& region, int x0, int y0, int x1, int y1,
                       const std::function<bool(double, double)>& inside,
                       const std::function<double(double, double)>& dist, double tol) {
    // Counts only pixels inside both region and mask, so the final check rejects a run in which
    // both were empty and agreed on nothing but background.
    int agreed = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const bool in = region.Contains(x, y);
            if (in == inside(x, y)) {
                agreed += in;
                continue;
            }
            // A fatal assertion in a helper returns from the helper alone; the calling test goes
            // on with its next statement.
            ASSERT_LE(dist(x, y), tol) << x << "," << y << (in ? " in region only" : " in mask only");
        }
    EXPECT_GT(agreed, 0);
}

} // namespace

TEST(ArcShape, WholeCircleBoxAndRegion) {
    // Equal start and end points stand for the whole ellipse, not for an arc of no length.
    CShapeOPPpointsEA arc = Arc({100, 100}, {110, 100}, {100, 110}, {110, 100}, {110, 100});
    EXPECT_EQ(arc.bounds, CIntRect(90, 90, 110, 110));
    CRunRegion region;
    ASSERT_EQ(arc.BuildRegion(region, 1, 0), 0);
    ASSERT_EQ(region.bounds, CIntRect(90, 90, 110, 110));
    // A disc is convex, so each of its 21 rows must be one unbroken run; rows are indexed from the
    // top of the region's bounds.
    for (int y = 90; y <= 110; ++y)
        EXPECT_EQ(region.rows[y - 90].count, 1);
    ExpectMatchesMask(
        region, 85, 85, 115, 115, [](double x, double y) { return std::hypot(x - 100, y - 100) <= 10; },
        [](double x, double y) { return std::fabs(std::hypot(x - 100, y - 100) - 10); }, 0.75);

    arc.end.y = 100.5f; // an open arc has no area
    CRunRegion open;
    EXPECT_EQ(arc.BuildRegion(open, 1, 0), -64);
    EXPECT_TRUE(open.IsEmpty());
}

TEST(ArcShape, RotatedEllipseRegionsMatchMask) {
    // Conjugate semi-diameters of rotated, elongated ellipses, by rows and by columns.
    const struct {
        CShapePoint a1, a2;
    } cases[] = {
        {{140, 130}, {95, 110}}, {{170, 100}, {100, 104}}, {{103, 160}, {96, 100}}, {{125, 75}, {106, 106}}};
    for (const auto& k : cases) {
        const CShapePoint c(100, 100);
        CShapeOPPpointsEA arc = Arc(c, k.a1, k.a2, k.a1, k.a1);
        const double ux = k.a1.x - 100, uy = k.a1.y - 100, vx = k.a2.x - 100, vy = k.a2.y - 100;
        // The determinant of the two semi-diameters, which must not be zero for the inverse below.
        // The first case has u = (40, 30) and v = (-5, 10), giving 40 * 10 + 30 * 5 = 550.
        const double m = ux * vy - uy * vx;
        // Implicit form of c + u cos t + v sin t and its distance estimate.
        auto f = [=](double x, double y) {
            x -= 100;
            y -= 100;
            // Solves the offset as a * u + b * v; the curve is where a * a + b * b is 1. In the
            // first case the offset (40, 30) gives a = 550 / 550 = 1 and b = 0, so f is 0, on the
            // boundary.
            const double a = (x * vy - y * vx) / m, b = (ux * y - uy * x) / m;
            return a * a + b * b - 1;
        };
        auto dist = [=](double x, double y) {
            double best = 1e9;
            // Samples the curve at 2000 points. With the longest semi-diameter, 70, neighbours are
            // at most about 70 * 2 pi / 2000 = 0.22 pixels apart, well within the tolerance of 1.
            // The helper asks for this distance only where region and mask disagree, which keeps
            // the cost down.
            for (int i = 0; i < 2000; ++i) {
                const double t = i * 2 * M_PI / 2000;
                best = std::min(best, std::hypot(100 + ux * std::cos(t) + vx * std::sin(t) - x,
                                                 100 + uy * std::cos(t) + vy * std::sin(t) - y));
            }
            return best;
        };
        CRunRegion region;
        ASSERT_EQ(arc.BuildRegion(region, 1, 0), 0);
        // The scan reaches two pixels beyond the box so that runs spilling over its edge are
        // noticed too.
        ExpectMatchesMask(
            region, arc.bounds.x0 - 2, arc.bounds.y0 - 2, arc.bounds.x1 + 2, arc.bounds.y1 + 2,
            [&](double x, double y) { return f(x, y) <= 0; }, dist, 1.0);
    }
}

TEST(ArcShape, TinyArcsAndSweeps) {
    // The ends are 0.5 apart, since 0.4 and 0.3 are the legs of the triangle. Going forward that
    // is the whole arc; with forward cleared, the same ends enclose nearly a full turn, so
    // closeness of the ends alone does not make an arc tiny.
    CShapeOPPpointsEA arc = Arc({0, 0}, {10, 0}, {0, 10}, {10, 0}, {10.4f, 0.3f}, 1);
    EXPECT_TRUE(arc.IsTinyArc());
    arc.forward = 0;
    EXPECT_FALSE(arc.IsTinyArc());
    arc.UpdateBoundingBox();
    EXPECT_EQ(arc.bounds, CIntRect(-10, -10, 10, 10)); // almost the whole way round

    CShapeOPPpointsTA band;
    band.centre.Set(0, 0);
    band.forward = 1;
    float s0 = -1;
    // Coinciding directions sweep a full turn rather than zero, matching the whole-ellipse rule
    // for arcs.
    EXPECT_NEAR(band.SweepAngle({1, 0}, {1, 0}, {1, 0}, &s0), 2 * M_PI, 1e-5);
    EXPECT_NEAR(band.SweepAngle({1, 0}, {1, 0}, {0, 1}, &s0), M_PI / 2, 1e-5);
    EXPECT_NEAR(s0, 0, 1e-6);
    band.forward = 0;
    // Backwards, the quarter turn becomes its complement, 2 pi - pi / 2 = 3 pi / 2, and the start
    // angle is reported as 2 pi instead of 0, so that start minus sweep still lands on the end at
    // pi / 2.
    EXPECT_NEAR(band.SweepAngle({1, 0}, {1, 0}, {0, 1}, &s0), 3 * M_PI / 2, 1e-5);
    EXPECT_NEAR(s0, 2 * M_PI, 1e-5);
}

TEST(ArcBand, HalfRingRegionAndBoxes) {
    // An outer radius of 20 and an inner one of 10, running from east through south to west, so
    // the box covers only y from 100 to 120.
    CShapeOPPpointsTA band;
    band.centre.Set(100, 100);
    band.axis1.Set(120, 100);
    band.axis2.Set(100, 120);
    band.bandAxis1.Set(110, 100);
    band.bandAxis2.Set(100, 110);
    band.start.Set(120, 100);
    band.end.Set(80, 100);
    band.forward = 1;
    band.UpdateBoundingBox();
    EXPECT_EQ(band.bounds, CIntRect(80, 100, 120, 120));
    auto r = [](double x, double y) { return std::hypot(x - 100, y - 100); };
    {
        CRunRegion region;
        ASSERT_EQ(band.BuildRegion(region, 0, 0), 0);
        // The set operations read runs half-open, so the cut edges may shift by a pixel.
        ExpectMatchesMask(
            region, 75, 75, 125, 125,
            [&](double x, double y) { return y >= 100 && r(x, y) >= 10 && r(x, y) <= 20; },
            [&](double x, double y) {
                return std::min({std::fabs(r(x, y) - 10), std::fabs(r(x, y) - 20), std::fabs(y - 100)});
            },
            1.5);
        EXPECT_FALSE(region.Contains(100, 105)); // the hole
        EXPECT_TRUE(region.Contains(100, 115));
        EXPECT_FALSE(region.Contains(100, 85)); // the other half
    }
    // An inner radius below 2 cuts no hole.
    band.bandAxis1.Set(101.5f, 100);
    band.bandAxis2.Set(100, 101.5f);
    CRunRegion solid;
    ASSERT_EQ(band.BuildRegion(solid, 1, 0), 0);
    EXPECT_TRUE(solid.Contains(100, 104));

    // Ranges: counts outside 1..10 give the plain box; (0, 1) the whole band.
    band.bandAxis1.Set(110, 100);
    band.bandAxis2.Set(100, 110);
    band.UpdateBoundingBox();
    const CIntRect plain = band.bounds;
    const float whole[1][2] = {{0.0f, 1.0f}};
    // These are the nearest counts outside the accepted range. The array holds a single range, so
    // passing 11 relies on the count being rejected before any range is read.
    for (int count : {0, 11}) {
        band.UpdateBoundingBoxForRanges(count, whole);
        EXPECT_EQ(band.bounds, plain);
    }
    band.UpdateBoundingBoxForRanges(1, whole);
    EXPECT_NEAR(band.bounds.x0, plain.x0, 1);
    EXPECT_NEAR(band.bounds.y0, plain.y0, 1);
    EXPECT_NEAR(band.bounds.x1, plain.x1, 1);
    EXPECT_NEAR(band.bounds.y1, plain.y1, 1);
    const float firstHalf[1][2] = {{0.0f, 0.5f}}; // from east down to south
    // Half of the 180 degree sweep ends due south: the outer edge goes from (120, 100) to (100,
    // 120), which leaves x between 100 and 120.
    band.UpdateBoundingBoxForRanges(1, firstHalf);
    EXPECT_NEAR(band.bounds.x0, 100, 1);
    EXPECT_NEAR(band.bounds.x1, 120, 1);
    EXPECT_NEAR(band.bounds.y1, 120, 1);
}

TEST(ArcBand, CutCornersBySweep) {
    // Start and end both on the right side of the outer box: above 3/2 pi of sweep no corner is
    // cut, below it the band is what is left of the ring after all four corners' polygon.
    auto make = [](float endY, int fwd) {
        CShapeOPPpointsTA band;
        band.centre.Set(100, 100);
        band.axis1.Set(120, 100);
        band.axis2.Set(100, 120);
        band.bandAxis1.Set(110, 100);
        band.bandAxis2.Set(100, 110);
        // Seen from the centre, the ends lie atan(5 / 20), about 14 degrees, either side of east
        // when endY is 105. The sweep is therefore about 28 degrees forwards or 332 backwards, one
        // on each side of the 270 degree limit.
        band.start.Set(120, 95);
        band.end.Set(120, endY);
        band.forward = static_cast<uint8_t>(fwd);
        band.UpdateBoundingBox();
        return band;
    };
    CShapeOPPpointsTA most = make(105, 0); // against axis1 -> axis2: the long way round
    CRunRegion region;
    ASSERT_EQ(most.BuildRegion(region, 1, 0), 0);
    EXPECT_TRUE(region.Contains(85, 100));
    EXPECT_TRUE(region.Contains(100, 85));
    // At distance 16 this pixel is between the two radii, so only the missing part of the sweep
    // can exclude it.
    EXPECT_FALSE(region.Contains(116, 100)); // the gap at east
    CShapeOPPpointsTA little = make(105, 1); // with it: only the sliver at east
    CRunRegion sliver;
    ASSERT_EQ(little.BuildRegion(sliver, 1, 0), 0);
    EXPECT_TRUE(sliver.Contains(116, 100));
    EXPECT_FALSE(sliver.Contains(85, 100));
    EXPECT_FALSE(sliver.Contains(100, 115));
}

TEST(ArcShapes, StoredFormsRoundTripThroughTheHolder) {
    CShapeOPPpointsTA band;
    band.centre.Set(50.25f, 40.5f);
    band.axis1.Set(70, 40.5f);
    band.axis2.Set(50.25f, 60);
    band.bandAxis1.Set(60, 40.5f);
    band.bandAxis2.Set(50.25f, 50);
    band.start.Set(70, 40);
    band.end.Set(30, 41);
    band.forward = 0;
    CShapeOPPpointsEA arc = Arc({10, 10}, {20, 10}, {10, 15}, {20, 10}, {10, 15});
    // A braced list in a range-for needs one element type, hence the casts to the base.
    for (const CShapeOPPpoints* shape :
         {static_cast<const CShapeOPPpoints*>(&band), static_cast<const CShapeOPPpoints*>(&arc)}) {
        CShapeHolder holder;
        holder.AssignShape(*shape);
        ASSERT_EQ(holder.GetType(), shape->GetType());
        char buf[256], again[256];
        CZorRawOutStream out(buf, sizeof buf);
        ASSERT_EQ(holder.Write(out), 0);
        // Each coordinate takes eight bytes, plus two single bytes per record: five points make 82
        // bytes for the arc, seven make 114 for the band.
        EXPECT_EQ(out.GetLength(), shape->GetType() == kShapeArc ? 1 + 10 * 8 + 1 : 1 + 14 * 8 + 1);
        CZorRawInStream in(buf, out.GetLength());
        CShapeHolder back;
        ASSERT_EQ(back.Read(in, -1), 0);
        ASSERT_EQ(back.GetType(), shape->GetType());
        CZorRawOutStream out2(again, sizeof again);
        back.Write(out2);
        ASSERT_EQ(out2.GetLength(), out.GetLength());
        EXPECT_EQ(std::memcmp(buf, again, out.GetLength()), 0);
        // The band's box was never computed here and the shape is const, so a clone supplies the
        // expected box. The caller owns the clone; the check before the delete is non-fatal, so
        // the delete is still reached.
        CShapeOPPpoints* copy = shape->Clone();
        copy->UpdateBoundingBox();
        EXPECT_EQ(back.BoundingBox(), copy->bounds);
        delete copy;
    }
    // A damaged record still recomputes the box and reports the failure.
    char small[20] = {};
    CZorRawInStream cut(small, sizeof small);
    CShapeOPPpointsEA damaged;
    // Twenty bytes cannot hold the arc's ten eight-byte coordinates, so the read fails.
    EXPECT_EQ(damaged.Read(cut), -78);
}

TEST(ArcShapes, MovesAndChains) {
    CShapeOPPpointsEA arc = Arc({100, 100}, {110, 100}, {100, 110}, {110, 100}, {100, 110});
    CZorArray<int> steps;
    CPackedPoint first;
    const int n = arc.ToChainCode(steps, first, 1000);
    ASSERT_GT(n, 10);
    EXPECT_EQ(first, CPackedPoint(110, 100));
    // Steps are address offsets in an image 1000 pixels wide: one pixel right adds 1, one row down
    // adds 1000. From 100110 they must add up to 10 * 1000 - 10 = 9990, giving 110100.
    int addr = first.y * 1000 + first.x;
    for (int i = 0; i < n; ++i)
        addr += steps[i];
    EXPECT_EQ(addr, 110 * 1000 + 100); // a quarter, clockwise on the screen, ends at (100, 110)

    arc.TransformByPose(CShapeOffset({5, -5}, {0, 1}), true); // a quarter turn, then a move
    // The turn takes (x, y) to (-y, x), so (100, 100) becomes (-100, 100), and adding (5, -5)
    // gives (-95, 95). Moving first would end elsewhere.
    EXPECT_NEAR(arc.centre.x, -95, 1e-3);
    EXPECT_NEAR(arc.centre.y, 95, 1e-3);
    EXPECT_NEAR(arc.GetDirection().y, 1, 1e-6);
    // Scaling about the arc's own centre leaves that point in place while the radius doubles from
    // 10 to 20.
    arc.ScaleAbout(2, arc.centre, true);
    EXPECT_NEAR(arc.axis1.Distance(arc.centre), 20, 1e-3);
}
