// Contour shape analysis: smoothing and curvature on short contours, segments of straight,
// circular and S-shaped contours, junctions, features, similarity and match counting.
#include "contour_test_util.h"

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/similarity_pose.h"
#include "vision/contour/contour_analyser.h"
#include "vision/contour/contour_tracer.h"
#include "vision/contour/model_contour_list.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Points along a curve sampled densely and rounded to pixels, consecutive duplicates dropped,
// each with the direction of its normal (the tangent turned a quarter).
void FillFromCurve(CModelContour& c, int steps, double (*fx)(double), double (*fy)(double)) {
    c.points.Free();
    for (int i = 0; i <= steps; ++i) {
        const double t = double(i) / steps, dt = 1e-4;
        const int x = int(std::lround(fx(t))), y = int(std::lround(fy(t)));
        const int n = c.points.GetCount();
        if (n > 0 && c.points[n - 1].x == x && c.points[n - 1].y == y)
            continue;
        const double tx = fx(t + dt) - fx(t - dt), ty = fy(t + dt) - fy(t - dt);
        CContourPoint* p = c.points.Append();
        *p = {int16_t(x), int16_t(y), int16_t(DirectionOf(ty, -tx)), 100};
    }
    c.length = c.points.GetCount();
}

void StraightLine(CModelContour& c, int n) {
    c.points.Free();
    for (int i = 0; i < n; ++i)
        *c.points.Append() = {int16_t(10 + i), 20, 0, 90};
    c.length = n;
    c.closed = false;
}

} // namespace

TEST(ContourShape, FourPointContourIsFlatAndHasNoSegments) {
    CModelContour c;
    const int16_t dirs[4] = {40, 44, 48, 52};
    ASSERT_TRUE(c.points.SetCount(4));
    for (int i = 0; i < 4; ++i)
        c.points[i] = {int16_t(i), 0, dirs[i], 50};
    c.length = 4;
    CContourAnalyser a;
    EXPECT_TRUE(a.Analyse(c, -1, -1));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(a.smoothed[i], 40);
    for (int i = 0; i < c.curvature.GetCount(); ++i)
        EXPECT_EQ(c.curvature[i], 0);
    EXPECT_EQ(a.totalTurning, 0);
    EXPECT_EQ(c.curveSegments.GetCount(), 0);
    EXPECT_EQ(c.features.GetCount(), 0);
}

TEST(ContourShape, StraightLineIsOneRunWithoutJunctions) {
    CModelContour c;
    StraightLine(c, 40);
    CContourAnalyser a;
    a.Analyse(c, -1, -1);
    EXPECT_EQ(c.sampleCount, 20);
    ASSERT_EQ(c.curveSegments.GetCount(), 1);
    EXPECT_GT(c.curveSegments[0].id, 0) << "a run segment";
    EXPECT_EQ(c.curveSegments[0].size, c.sampleCount);
    EXPECT_EQ(c.corners.GetCount(), 0);
    EXPECT_EQ(c.features.GetCount(), 0) << "automatic bend threshold is at least 20";
    EXPECT_DOUBLE_EQ(c.centreY, 20.0);

    // Features appear only when the bend threshold lets a flat segment through.
    CModelContour d;
    StraightLine(d, 40);
    EXPECT_TRUE(a.Analyse(d, 0, 0));
    ASSERT_EQ(d.features.GetCount(), 1);
    EXPECT_EQ(d.features[0].type, 1);
    EXPECT_EQ(d.segmentCount, 1);
    EXPECT_EQ(d.cornerCount, 0);
}

TEST(ContourShape, TracedCircleIsOneLobeOneEntryNoJunction) {
    EdgePair e(80, 80);
    DrawRing(e, 40, 40, 25);
    CContourTracer tracer;
    ASSERT_TRUE(tracer.Trace(20, e.Count(), &e.strength, &e.direction, nullptr));
    CModelContourList list;
    ASSERT_TRUE(list.BuildFromChains(tracer, 10, 20, false));
    ASSERT_EQ(list.count, 1);
    CModelContour& c = *list.Get(0);
    ASSERT_TRUE(c.closed);
    CContourAnalyser a;
    a.Analyse(c, -1, -1);
    // A full turn is 180 units whichever way the walk went round.
    EXPECT_NEAR(std::abs(a.totalTurning), 360, 40);
    EXPECT_NEAR(c.centreX, 40.0, 1.0);
    EXPECT_NEAR(c.centreY, 40.0, 1.0);
    EXPECT_EQ(a.mergeA.GetCount(), 1);
    EXPECT_EQ(c.corners.GetCount(), 0);
    // Curvature keeps one sign all round: one lobe, away from 0.
    EXPECT_EQ(a.lowest * a.highest >= 0, true);
    EXPECT_LE(a.lobeStart, a.peak);
    EXPECT_GE(a.lobeEnd, a.peak);
    EXPECT_LT(c.stdDeviation, 3.0);
}

TEST(ContourShape, OppositeBendsMeetAtOneJunction) {
    // A Z: right along y = 20, a sharp bend back down-left to (20, 60), a sharp bend right again.
    CModelContour z;
    FillFromCurve(
        z, 6000,
        [](double t) {
            return t < 1.0 / 3   ? 10 + 150 * t
                   : t < 2.0 / 3 ? 60 - 120 * (t - 1.0 / 3)
                                 : 20 + 150 * (t - 2.0 / 3);
        },
        [](double t) { return t < 1.0 / 3   ? 20.0
                              : t < 2.0 / 3 ? 20 + 120 * (t - 1.0 / 3)
                                            : 60.0; });
    ASSERT_GT(z.length, 100);
    CContourAnalyser a;
    a.Analyse(z, -1, -1);
    // The straight pieces are the smallest turns and join the bends next to them.
    ASSERT_EQ(z.mergedSegments.GetCount(), 2);
    EXPECT_NE(z.mergedSegments[0].sign, z.mergedSegments[1].sign);
    ASSERT_EQ(z.corners.GetCount(), 1);
    const CJunction& j = z.corners[0];
    EXPECT_EQ(j.type, z.mergedSegments[0].sign > 0 ? 2 : -2);
    EXPECT_EQ(j.strength, std::min(std::abs(j.turningBefore), std::abs(j.turningAfter)));
    EXPECT_EQ(z.corners.maxStrength, j.strength);
    // The junction sits on the diagonal, after the first bend and before the second.
    EXPECT_GT(j.y, 20);
    EXPECT_LE(j.y, 60);

    // A smooth S (one sine period) has only its two bends: on an open contour nothing smaller
    // lies between its end entries, so they count as equal and give no junction.
    CModelContour s;
    FillFromCurve(
        s, 4000, [](double t) { return 50 + 25 * std::sin(2 * M_PI * t); },
        [](double t) { return 20 + 120 * t; });
    a.Analyse(s, -1, -1);
    ASSERT_EQ(a.mergeA.GetCount(), 2);
    EXPECT_NE(a.mergeA[0].sign, a.mergeA[1].sign);
    EXPECT_EQ(s.mergedSegments.GetCount(), 0);
    EXPECT_EQ(s.corners.GetCount(), 0);
}

TEST(ContourShape, SimilarityAllowsAboutATwentiethOfSize) {
    struct Case {
        int32_t a, b;
        int32_t turnB;
        double meanB;
        bool similar;
    } cases[] = {
        {100, 121, 180, 10.0, true},                                 // 21 - 2 = 19 %
        {100, 123, 180, 10.0, false},                                // 21 %
        {100, 79, 180, 10.0, true},   {100, 100, -180, 10.0, false}, // turns the other way
        {100, 100, 180, 14.0, false},                                // moments 4 apart
        {20, 20, 180, 15.0, true},                                   // short contours: 5 x 20 / 40 = 2.5
        {0, 10, 180, 10.0, false},
    };
    for (const Case& k : cases) {
        CModelContour a, b;
        a.sampleCount = k.a;
        b.sampleCount = k.b;
        a.totalTurning = 180;
        b.totalTurning = k.turnB;
        a.meanDirection = 10.0;
        b.meanDirection = k.meanB;
        int32_t scale = 0;
        EXPECT_EQ(a.IsSimilar(b, &scale), k.similar) << k.a << " " << k.b;
        if (k.similar && k.a == 100 && k.b == 121) {
            EXPECT_EQ(scale, 19 * 16384 / 100 + 16384);
        }
    }
}

TEST(ContourShape, CountMatchesCreditsTheOtherListsContours) {
    CModelContourList live, model;
    for (CModelContourList* l : {&live, &model}) {
        CModelContour* c = l->AppendContour();
        c->sampleCount = 50;
        c->totalTurning = 180;
        c->centreX = 30.4;
        c->centreY = 40.9;
    }
    CModelContour* far = model.AppendContour();
    far->sampleCount = 50;
    far->totalTurning = 180;
    far->centreX = 90;
    far->centreY = 90;
    CSimilarityPose pose;
    pose.tx = 2 * 16384; // the model's contours land 2 pixels right of where they were
    live.Get(0)->centreX = 32.0;
    live.CountMatches(model, pose, 1);
    EXPECT_EQ(model.Get(0)->matchCounter, 1);
    EXPECT_EQ(model.Get(1)->matchCounter, 0);
}

TEST(ContourShape, AnalyseAllStopsOnCancel) {
    CModelContourList list;
    StraightLine(*list.AppendContour(), 30);
    EXPECT_TRUE(list.AnalyseAllAuto());
    EXPECT_GT(list.Get(0)->sampleCount, 0);
    struct Expired : CAlarm {
        bool IsExpired() override { return true; }
        int32_t GetRemainingMs() override { return 0; }
        bool IsTimed() override { return true; }
    } expired;
    EXPECT_FALSE(list.AnalyseAll(-1, -1, &expired));
}
