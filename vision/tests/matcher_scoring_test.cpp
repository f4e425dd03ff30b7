// Pose scoring against chamfer maps: the point test (distance tolerance and direction agreement),
// direction codes rotated by the pose angle, weights, learning, missed runs and pose refinement.

#include "vision/contour/model_level.h"
#include "vision/matcher/contour_projection.h"
#include "vision/matcher/distance_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Pt {
    int x, y, d;
};

// The contour stays in the level's list, and callers use the pointer without freeing it. Null
// means that the contour or its points could not be allocated, so tests assert on it before
// scoring.
CModelContour* AddContour(CModelLevel& level, const std::vector<Pt>& pts) {
    CModelContour* c = level.contours.AppendContour();
    if (!c || !c->points.SetCount(static_cast<int>(pts.size())))
        return nullptr;
    for (size_t i = 0; i < pts.size(); ++i)
        c->points[static_cast<int>(i)] = {int16_t(pts[i].x), int16_t(pts[i].y), int16_t(pts[i].d), 100};
    c->length = static_cast<int>(pts.size());
    c->selected = true;
    // The points are written straight into the contour, so the list's totals have to be raised by
    // hand to stay in step with it.
    level.contours.totalPoints += c->length;
    level.contours.selectedPoints += c->length;
    return c;
}

// A live scene: edges where `on` says, one direction everywhere.
struct Scene {
    CImageBuffer edges;
    CDistanceMeasure dm;

    // The direction image belongs to dm and is filled in place before PrepareLevel runs, while the
    // edges come from this struct. Every pixel gets the same direction, on or off an edge, so a
    // mismatch in a test comes from the one value passed in.
    template <class F> bool Build(int w, int h, F on, int direction, int tolerance = 2) {
        if (!edges.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1))
            return false;
        edges.Fill(0);
        CImageBuffer* dirs = dm.GetDirectionImage(0);
        if (!dirs->SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1))
            return false;
        dirs->Fill(static_cast<uint8_t>(direction));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (on(x, y))
                    edges.GetRows()[y][x] = 100;
        return dm.PrepareLevel(nullptr, &edges, 20, tolerance, 0, false);
    }
};

// Both ends are included: 10 to 49 gives 40 points, the count behind the expected distance sums.
std::vector<Pt> HorizontalLine(int x0, int x1, int y, int d) {
    std::vector<Pt> v;
    for (int x = x0; x <= x1; ++x)
        v.push_back({x, y, d});
    return v;
}

TEST(MatcherScoring, DistanceToleranceAndDistanceSum) {
    Scene s;
    ASSERT_TRUE(s.Build(
        80, 60, [](int, int y) { return y == 30; }, 90));
    CModelLevel level(0);
    ASSERT_TRUE(AddContour(level, HorizontalLine(10, 49, 30, 90)));
    CSimilarityPose pose;
    EXPECT_EQ(s.dm.ScoreSelectedAtPose(level, pose, -1), 100);
    EXPECT_EQ(s.dm.GetDistanceSum(), 0);
    // Three pixels off with tolerance 2: 15 > 10 on every point, and all of it enters the sum.
    pose.ty = 3 * 16384;
    EXPECT_EQ(s.dm.ScoreSelectedAtPose(level, pose, -1), 0);
    EXPECT_EQ(s.dm.GetDistanceSum(), 40 * 15);
    // Two pixels are 10 map units, exactly the tolerance, and still match: the limit is inclusive.
    pose.ty = 2 * 16384;
    EXPECT_EQ(s.dm.ScoreSelectedAtPose(level, pose, -1), 100);
}

TEST(MatcherScoring, DirectionAgreement) {
    // Direction codes wrap at 180, so 5 and 175 are 10 apart, not 170. One code stands for 2
    // degrees, as a turn of 30 degrees shifts codes by 15.
    EXPECT_TRUE(DirectionsAgree(5, 175));
    EXPECT_FALSE(DirectionsAgree(5, 100));
    EXPECT_TRUE(DirectionsAgree(2, 178));
    EXPECT_TRUE(DirectionsAgree(0, 20));
    // The limit is 20 codes inclusive, on both sides of the wrap: 21 fails, and so does 159, which
    // is 180 - 159 = 21 away. 160 is 20 away and passes.
    EXPECT_FALSE(DirectionsAgree(0, 21));
    EXPECT_FALSE(DirectionsAgree(0, 159));
    EXPECT_TRUE(DirectionsAgree(0, 160));
    // The model direction is 90: 100 is 10 codes off and matches, 60 is 30 off and fails every
    // point. 254 and 255 lie outside the codes 0 to 179 and match without a direction; the
    // refinement test relies on this with 254 against model direction 0.
    struct Case {
        int live;
        int expected;
    } cases[] = {{90, 100}, {100, 100}, {60, 0}, {254, 100}, {255, 100}};
    for (const auto& c : cases) {
        Scene s;
        ASSERT_TRUE(s.Build(
            80, 60, [](int, int y) { return y == 30; }, c.live));
        CModelLevel level(0);
        ASSERT_TRUE(AddContour(level, HorizontalLine(10, 49, 30, 90)));
        EXPECT_EQ(s.dm.ScoreSelectedAtPose(level, CSimilarityPose{}, -1), c.expected) << "live " << c.live;
    }
}

TEST(MatcherScoring, DirectionCodesFollowTheAngle) {
    CModelLevel level(0);
    ASSERT_TRUE(AddContour(level, {{1, 1, 179}, {2, 1, 0}, {3, 1, 90}}));
    // Half the angle is subtracted from each direction, modulo 180. -3 / 2 truncates to -1, so 179
    // becomes 180 and wraps to 0, and 90 becomes 91.
    ASSERT_TRUE(PrepareDirectionCodes(level, -3)); // h = -1
    EXPECT_EQ(level.directionCodes[0][0], 0);
    EXPECT_EQ(level.directionCodes[0][1], 1);
    EXPECT_EQ(level.directionCodes[0][2], 91);
    // Half of 30 is 15: 179 - 15 = 164 and 90 - 15 = 75.
    ASSERT_TRUE(PrepareDirectionCodes(level, 30));
    EXPECT_EQ(level.directionCodes[0][0], 164);
    EXPECT_EQ(level.directionCodes[0][2], 75);
    EXPECT_EQ(level.cachedAngle, 30);
    // A contour that changes length gets fresh codes.
    CModelContour* c = level.contours.Get(0);
    c->length = 2;
    // The angle equals cachedAngle, so the angle alone cannot decide whether the old codes are
    // reused; the contour length has to count as well.
    ASSERT_TRUE(PrepareDirectionCodes(level, 30));
    EXPECT_EQ(level.directionCodes[0].size(), 2u);
}

TEST(MatcherScoring, RotatedPoseRotatesDirections) {
    // Live edge along a line at +30 degrees (image y down); its direction byte is the model's
    // direction lowered by 15.
    Scene s;
    const double a = 30 * M_PI / 180;
    std::vector<std::pair<int, int>> pts;
    // u runs along the turned line and v across it. The line is about one pixel thick and reaches
    // 25 pixels either way from (40, 30), so it extends past the model's 20 on both ends.
    auto on = [&](int x, int y) {
        const double u = (x - 40) * std::cos(a) + (y - 30) * std::sin(a);
        const double v = -(x - 40) * std::sin(a) + (y - 30) * std::cos(a);
        return std::fabs(v) < 0.5 && std::fabs(u) < 25;
    };
    ASSERT_TRUE(s.Build(80, 60, on, 90 - 15));
    CModelLevel level(0);
    ASSERT_TRUE(AddContour(level, HorizontalLine(20, 60, 30, 90)));
    CSimilarityPose pose;
    // The pose turns about (40, 30), the middle of the model line, so no translation is needed to
    // lay it on the live edge.
    pose.cx = 40 * 16384;
    pose.cy = 30 * 16384;
    pose.angle = 30 * 16384;
    EXPECT_GE(s.dm.ScoreSelectedAtPose(level, pose, -1), 95);
    // Turned the wrong way, the lines only cross near the centre. Even there the model code is 90
    // + 15 = 105 against the live 75, and 30 codes apart is no match.
    pose.angle = -30 * 16384;
    EXPECT_LE(s.dm.ScoreSelectedAtPose(level, pose, -1), 20);
}

TEST(MatcherScoring, WeightsExcludePointsAndLearningCountsMatches) {
    Scene s;
    ASSERT_TRUE(s.Build(
        80, 60, [](int, int y) { return y == 30; }, 90));
    CModelLevel level(0);
    CModelContour* c = AddContour(level, HorizontalLine(10, 29, 40, 90)); // 10 px from the edge
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->pointWeights.SetCount(c->length));
    // A weight below 70 excludes its point and 70 itself keeps it, so points 0 to 4 drop out.
    // Excluded points show 255 as their value; the others show 50, which is 10 pixels times 5.
    for (int i = 0; i < c->length; ++i)
        c->pointWeights[i] = i < 5 ? 69 : 70;
    ASSERT_TRUE(s.dm.ScoreLevelAtPose(level, CSimilarityPose{}) >= 0);
    ASSERT_EQ(s.dm.GetProjectedCount(), 20);
    const CProjectedPoint* p = s.dm.GetProjectedPoints();
    EXPECT_EQ(p[0].value, 255);
    EXPECT_EQ(p[4].value, 255);
    EXPECT_EQ(p[5].value, 50);
    // This is the second scoring of the same pose. The run counters checked below must describe
    // this call alone and not add up over both.
    EXPECT_EQ(s.dm.ScoreLevelAtPose(level, CSimilarityPose{}), 5 * 100 / 20); // the excluded count as matched
    // The 15 missed points form one run of at least minRun.
    EXPECT_EQ(s.dm.segmentCount, 1);
    EXPECT_EQ(s.dm.segmentTotal, 15);

    // Learning at the true pose raises every matched weight by one.
    CModelLevel onEdge(0);
    CModelContour* d = AddContour(onEdge, HorizontalLine(10, 29, 30, 90));
    ASSERT_TRUE(d && d->pointWeights.SetCountZeroed(d->length));
    // One weight starts at the top of its range, so the increment has nowhere to go.
    d->pointWeights[3] = 255;
    // The remaining weights are 0, below the limit of 70, yet learning still has to raise them;
    // otherwise a fresh model could never gain any.
    s.dm.learn = 1;
    EXPECT_EQ(s.dm.ScoreLevelAtPose(onEdge, CSimilarityPose{}), 100);
    EXPECT_EQ(d->pointWeights[0], 1);
    EXPECT_EQ(d->pointWeights[3], 255); // saturates, never wraps
}

TEST(MatcherScoring, MissedRunsNeedMinRunPoints) {
    Scene s;
    // The edge has a 12-pixel gap and a 6-pixel gap (tolerance 1 so gap centres miss).
    ASSERT_TRUE(s.Build(
        100, 40, [](int x, int y) { return y == 20 && !(x >= 20 && x < 32) && !(x >= 50 && x < 56); }, 90,
        1));
    CModelLevel level(0);
    CModelContour* c = AddContour(level, HorizontalLine(5, 80, 20, 90));
    ASSERT_TRUE(c && c->pointWeights.SetCount(c->length));
    // 100 is above the exclusion limit of 70, so the points over the gaps are judged and can count
    // as missed.
    for (int i = 0; i < c->length; ++i)
        c->pointWeights[i] = 100;
    s.dm.ScoreLevelAtPose(level, CSimilarityPose{});
    // The 12-pixel gap misses x = 21 to 30. The 6-pixel gap misses only 51 to 54, and a run of 4
    // is too short to be counted.
    EXPECT_EQ(s.dm.segmentCount, 1);
    EXPECT_EQ(s.dm.segmentTotal, 10); // the gap less the point at each end within 1 pixel
}

TEST(MatcherScoring, RefinementFindsThePoseWithinItsLimits) {
    // A rectangle outline pins position, scale and angle.
    Scene s;
    auto onRect = [](int x, int y) {
        return ((y == 30 || y == 70) && x >= 30 && x <= 90) || ((x == 30 || x == 90) && y >= 30 && y <= 70);
    };
    // Direction 254 matches the model's 0 on all four sides, so only distance drives the
    // refinement.
    ASSERT_TRUE(s.Build(120, 100, onRect, 254));
    CModelLevel level(0);
    std::vector<Pt> pts;
    // Scanning the grid adds each outline pixel once; walking the four sides would add the corners
    // twice.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 120; ++x)
            if (onRect(x, y))
                pts.push_back({x, y, 0});
    ASSERT_TRUE(AddContour(level, pts));
    s.dm.angleRange = 180;
    s.dm.scaleRange = 20;

    // The start is 1.5 and -1 pixels and 3 degrees off, about the rectangle's centre (60, 50).
    // ScorePose corrects the pose it is given in place, so each later case copies start again.
    CSimilarityPose start;
    start.cx = 60 * 16384;
    start.cy = 50 * 16384;
    start.tx = int(1.5 * 16384);
    start.ty = -1 * 16384;
    start.angle = 3 * 16384;
    CSimilarityPose pose = start;
    int32_t sum = 0;
    const int score = s.dm.ScorePose(level, pose, true, 1, false, &sum, -1, nullptr);
    EXPECT_EQ(score, 100);
    EXPECT_NEAR(pose.tx / 16384.0, 0, 0.5);
    EXPECT_NEAR(pose.ty / 16384.0, 0, 0.5);
    EXPECT_NEAR(pose.angle / 16384.0, 0, 1.0);
    // Zero means that every point, once rounded to a pixel, lands on an edge, although the pose
    // itself may keep a small remainder.
    EXPECT_EQ(sum, 0);

    // Angle range 2: refinement may not leave it.
    s.dm.angleRange = 2;
    pose = start;
    // The pose starts right at the limit of the range, where a step outward would leave it.
    pose.angle = 2 * 16384;
    pose.tx = pose.ty = 0;
    s.dm.ScorePose(level, pose, true, 100, false, &sum, -1, nullptr);
    EXPECT_LE(std::abs(pose.angle), 2 * 16384);

    // A pose without angle keeps it.
    pose = start;
    // kNoAngle is a marker, not a number of degrees. Refinement must not step it, even with the
    // full range open.
    pose.angle = kNoAngle;
    s.dm.angleRange = 180;
    s.dm.ScorePose(level, pose, true, 100, false, &sum, -1, nullptr);
    EXPECT_EQ(pose.angle, kNoAngle);
}

TEST(MatcherScoring, PoseMatrixRoundsAndRotatesAboutTheCentre) {
    CSimilarityPose p;
    p.cx = 10 * 16384;
    p.cy = 20 * 16384;
    p.angle = 90 * 16384;
    // The matrix works in 1/16384 units, so a shift by 14 gives pixels. The shift rounds down, so
    // the half needed for rounding has to be in tx and ty already.
    const CPoseMatrix m = MakePoseMatrix(p);
    // (11, 20) turns a quarter about (10, 20) to (10, 21).
    EXPECT_EQ((m.m00 * 11 + m.m01 * 20 + m.tx) >> 14, 10);
    EXPECT_EQ((m.m10 * 11 + m.m11 * 20 + m.ty) >> 14, 21);
    CSimilarityPose none;
    none.angle = kNoAngle;
    none.tx = 5 * 16384;
    // The second argument divides the translation: 5 pixels become 2.5. Without an angle the
    // matrix keeps the plain unit scale of 16384.
    const CPoseMatrix n = MakePoseMatrix(none, 2);
    EXPECT_EQ(n.m00, 16384);
    EXPECT_EQ((n.m00 * 7 + n.tx) >> 14, 10); // 7 + 2.5, rounded
}

} // namespace
