/*
 * Pins the 2D point, the rigid offset and the fixed-point similarity pose to hand-worked values,
 * then checks composing, inverting and mapping on random input. The generators have fixed seeds,
 * so a failure repeats on the next run. The similarity pose holds coordinates in Q14, where 16384
 * is one pixel, while points and offsets use floats. Tolerances are absolute and fit the ranges
 * drawn, so a wider range may need a wider tolerance.
 */
#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/geometry/similarity_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

TEST(RoundToInt16, Table) {
    // Halves round away from zero on both sides, so 2.5 gives 3 and -2.5 gives -3. Results are
    // held to the symmetric range -16383..16383, so 20000 becomes 16383.
    const struct {
        float v;
        int r;
    } cases[] = {{2.5f, 3},       {-2.5f, -3},       {0.49f, 0},          {-0.5f, -1}, {20000.0f, 16383},
                 {-1e9f, -16383}, {16383.0f, 16383}, {-16383.4f, -16383}, {0.0f, 0},   {1.49f, 1}};
    for (auto c : cases)
        EXPECT_EQ(RoundToInt16(c.v), c.r) << c.v;
    EXPECT_EQ(CShapePoint(2.5f, -0.5f).ToPacked(), CPackedPoint(3, -1));
}

TEST(ShapePoint, VectorOperations) {
    EXPECT_EQ(CShapePoint().GetType(), 2);
    const CShapePoint zero, tiny(1e-7f, 0.0f), down(0.0f, 1.0f);
    // A vector too short to have a direction, here of length 0 or 1e-7, normalises to (1, 0).
    EXPECT_TRUE(zero.Normalized().IsEqual(CShapePoint(1, 0)));
    EXPECT_TRUE(tiny.Normalized().IsEqual(CShapePoint(1, 0)));
    EXPECT_EQ(zero.Angle(), 0.0f);
    EXPECT_FLOAT_EQ(down.Angle(), static_cast<float>(M_PI / 2));
    EXPECT_FLOAT_EQ(CShapePoint(3, 4).Length(), 5.0f);
    EXPECT_FLOAT_EQ(CShapePoint(3, 4).Distance(CShapePoint(0, 0)), 5.0f);
    EXPECT_FLOAT_EQ(CShapePoint(1, 2).Cross(CShapePoint(3, 4)), -2.0f);
    CShapePoint p(1, 2);
    p.Rotate90();
    EXPECT_TRUE(p.IsEqual(CShapePoint(-2, 1)));
    p.RotateMinus90();
    EXPECT_TRUE(p.IsEqual(CShapePoint(1, 2)));
    // Rotating by a unit vector and back again.
    CShapePoint q(3, -1);
    // The length of 1 (0.36 + 0.64) matters: multiplying by a vector and then by its conjugate
    // scales by the squared length, so another length would not bring q back.
    const CShapePoint r = CShapePoint(0.6f, 0.8f);
    q.Multiply(r);
    q.MultiplyConjugate(r);
    EXPECT_NEAR(q.x, 3.0f, 1e-5);
    EXPECT_NEAR(q.y, -1.0f, 1e-5);
    // Radial stretch 1 + k r^2 about a centre.
    CShapePoint d(12, 10);
    // The offset from the centre is (2, 0), so r^2 is 4 and the factor is 1 + 0.01 * 4 = 1.04.
    d.DistortAbout(0.01f, CShapePoint(10, 10));
    EXPECT_FLOAT_EQ(d.x, 10 + 2 * 1.04f);
    EXPECT_FLOAT_EQ(d.y, 10.0f);
    EXPECT_TRUE(CShapePoint(1, 2).Scaled(2).IsEqual(CShapePoint(2, 4)));
    CShapePoint::ConstructFromInt16(CPackedPoint(-3, 7)).IsEqual(CShapePoint(-3, 7));
}

TEST(ShapeOffset, ComposeAndInvertRoundTrips) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> c(-500, 500), a(-3.1f, 3.1f);
    for (int i = 0; i < 200; ++i) {
        CShapeOffset A, B;
        A.origin.Set(c(rng), c(rng));
        A.direction.SetFromAngle(a(rng));
        B.origin.Set(c(rng), c(rng));
        B.direction.SetFromAngle(a(rng));
        const CShapeOffset AB = A.Compose(B);
        // Mapping by A o B equals mapping by B, then by A.
        const CShapePoint p(c(rng), c(rng));
        const CShapePoint viaBoth = AB.TransformPoint(p), stepwise = A.TransformPoint(B.TransformPoint(p));
        // Coordinates can pass 1000, where neighbouring floats are about 1e-4 apart, so origins
        // get a looser bound than unit directions.
        EXPECT_NEAR(viaBoth.x, stepwise.x, 2e-3);
        EXPECT_NEAR(viaBoth.y, stepwise.y, 2e-3);
        // Both expressions must give back A: the first takes B off the right of A o B, the second
        // takes B off the left of B o A.
        for (const CShapeOffset& back : {AB.ComposeWithInverse(B), B.Compose(A).RelativeTo(B)}) {
            EXPECT_NEAR(back.origin.x, A.origin.x, 2e-3);
            EXPECT_NEAR(back.origin.y, A.origin.y, 2e-3);
            EXPECT_NEAR(back.direction.x, A.direction.x, 1e-5);
            EXPECT_NEAR(back.direction.y, A.direction.y, 1e-5);
        }
    }
}

TEST(ShapeOffset, LinesAndFixedForms) {
    // a is the x axis and b the vertical line x = 5, so they cross at (5, 0).
    CShapeOffset a(CShapePoint(0, 0), CShapePoint(1, 0)), b(CShapePoint(5, -3), CShapePoint(0, 1));
    CShapePoint hit;
    ASSERT_TRUE(a.Intersect(b, hit));
    EXPECT_FLOAT_EQ(hit.x, 5.0f);
    EXPECT_FLOAT_EQ(hit.y, 0.0f);
    EXPECT_FALSE(a.Intersect(a, hit));
    EXPECT_FLOAT_EQ(b.DistanceToLine(a), 3.0f);
    a.RotateBy(M_PI / 2);
    EXPECT_NEAR(a.direction.x, 0.0f, 1e-7);
    EXPECT_NEAR(a.direction.y, 1.0f, 1e-7);

    CShapeOffset p(CShapePoint(-0.5f, 0.5f), CShapePoint(0.70710678f, -0.70710678f));
    int16_t o[2];
    p.GetRoundedOrigin(o);
    EXPECT_EQ(o[0], -1);
    EXPECT_EQ(o[1], 1);
    int32_t f[4];
    p.GetFixedPose(f);
    // The direction is stored in Q14: 0.70710678 * 16384 is about 11585.2.
    EXPECT_EQ(f[2], 11585);
    EXPECT_EQ(f[3], -11585);
    EXPECT_EQ(p.GetType(), 11);
    p.Reset();
    EXPECT_TRUE(p.direction.IsEqual(CShapePoint(1, 0)));
}

TEST(ShapeOffset, StreamRoundTrip) {
    char buffer[64];
    CZorRawOutStream out(buffer, sizeof buffer);
    const CShapeOffset pose(CShapePoint(1.25f, -7.5f), CShapePoint(0.6f, 0.8f));
    EXPECT_EQ(pose.Write(out), 0);
    EXPECT_EQ(out.GetLength(), 32);
    // Limiting the input to the 32 bytes written leaves the stream used up after back.Read, which
    // the last read below relies on.
    CZorRawInStream in(buffer, out.GetLength());
    CShapeOffset back;
    EXPECT_EQ(back.Read(in), 0);
    EXPECT_TRUE(back.origin.IsEqual(pose.origin));
    EXPECT_TRUE(back.direction.IsEqual(pose.direction));
    // Reads never fail, even on an exhausted stream; the point keeps its value.
    CShapePoint pt(4, 5);
    EXPECT_EQ(pt.Read(in), 0);
    EXPECT_TRUE(pt.IsEqual(CShapePoint(4, 5)));
}

TEST(SimilarityPose, MappingAndInverse) {
    CSimilarityPose id;
    // The centre is (5, -3) pixels in Q14. Without turn, scale or shift it must cancel out in all
    // three mapping calls.
    id.cx = 5 * 16384;
    id.cy = -3 * 16384;
    for (int x : {-7, 0, 13}) {
        int ox = 0, oy = 0;
        id.MapIntPoint(x, x + 1, &ox, &oy);
        EXPECT_EQ(ox, x);
        EXPECT_EQ(oy, x + 1);
        id.MapFixedPoint(x * 16384, 77, &ox, &oy);
        EXPECT_EQ(ox, x * 16384);
        EXPECT_EQ(oy, 77);
        float fx, fy;
        id.MapFloatPoint(x + 0.25f, 2.5f, &fx, &fy);
        EXPECT_FLOAT_EQ(fx, x + 0.25f);
        EXPECT_FLOAT_EQ(fy, 2.5f);
    }
    CSimilarityPose turn;
    // This is 90 * 16384, so the angle is in Q14 degrees.
    turn.angle = 1474560;
    float fx = 9, fy = 9;
    turn.MapFloatPoint(1, 0, &fx, &fy);
    EXPECT_NEAR(fx, 0.0f, 1e-6);
    EXPECT_NEAR(fy, 1.0f, 1e-6);
    turn.MapFloatPoint(1, 0, nullptr, &fy);
    // The 9 shows whether fx is touched: with a null y output the call leaves x unwritten too,
    // where a full mapping would give about 0.
    fx = 9;
    turn.MapFloatPoint(1, 0, &fx, nullptr);
    EXPECT_EQ(fx, 9.0f);

    CSimilarityPose big;
    big.scale = 32768;
    EXPECT_EQ(big.Invert().scale, 8192);
    CSimilarityPose moved;
    moved.tx = 16384;
    moved.level = 3;
    const CSimilarityPose inv = moved.Invert();
    EXPECT_EQ(inv.tx, -16384);
    EXPECT_EQ(inv.ty, 0);
    EXPECT_EQ(inv.level, 3);

    // Mapping by a pose and then by its inverse returns the point; the inverse's scale is a
    // truncated Q14 quotient, so allow 0.06 pixel over these few hundred pixels.
    std::mt19937 rng(11);
    // Positions span 200 pixels and angles 360 degrees each way; scales run from 0.5 to 2.
    std::uniform_int_distribution<int> pos(-200 * 16384, 200 * 16384), ang(-5898240, 5898240),
        sc(8192, 32768);
    for (int i = 0; i < 100; ++i) {
        CSimilarityPose p;
        p.scale = sc(rng);
        p.angle = ang(rng);
        p.tx = pos(rng);
        p.ty = pos(rng);
        p.cx = pos(rng);
        p.cy = pos(rng);
        const CSimilarityPose q = p.Invert();
        const int x = pos(rng), y = pos(rng);
        int mx, my, bx, by;
        p.MapFixedPoint(x, y, &mx, &my);
        q.MapFixedPoint(mx, my, &bx, &by);
        EXPECT_NEAR(bx, x, 1000);
        EXPECT_NEAR(by, y, 1000);
    }
}
