// Pose hypotheses and result handling of the pyramid matcher: the pose from one point mapping,
// curvature profile alignment, the coarse search's acceptance threshold and the collection of
// results with a minimum distance.

#include "vision/contour/model_level.h"
#include "vision/matcher/coarse_position_search.h"
#include "vision/matcher/contour_point_mapper.h"
#include "vision/matcher/pyramid_matcher.h"

#include <gtest/gtest.h>

namespace {

TEST(MatcherHypotheses, PoseFromOnePointMapping) {
    CPyramidMatcher matcher;
    matcher.pairingTolerance = 20;
    matcher.angleTolerance = 45;
    const int16_t modelPivot[2] = {0, 0}, livePivot[2] = {10, 10};
    struct Case {
        int qx, qy, dl;
        bool ok;
        int scale, angleDeg;
    } cases[] = {
        {110, 10, 100, true, 16384, 0}, {110, 10, 101, true, 16384, 0}, // within the 2-pixel allowance
        {110, 10, 103, true, 16547, 0},                                 // D = 1: ratio 1 %
        {110, 10, 97, true, 16221, 0},                                  // D = -1
        {110, 10, 130, false, 0, 0},    // 28 % is beyond the pairing tolerance
        {10, 110, 100, false, 0, 0},    // 90 degrees is beyond the angle tolerance
        {60, 30, 100, true, 16384, 22}, // atan2(20, 50)
    };
    for (const auto& c : cases) {
        CMatchCandidate pose{};
        const bool ok = matcher.PoseFromPoint(modelPivot, livePivot, 100, 0, c.qx, c.qy, c.dl, pose);
        EXPECT_EQ(ok, c.ok) << c.qx << "," << c.qy << " " << c.dl;
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(pose.scale, c.scale);
        EXPECT_EQ(pose.angle, c.angleDeg * 16384);
        EXPECT_EQ(pose.tx, 10 * 16384);
        EXPECT_EQ(pose.ty, 10 * 16384);
    }
    CMatchCandidate none{};
    EXPECT_FALSE(
        matcher.PoseFromPoint(modelPivot, livePivot, 0, 0, 20, 20, 5, none)); // model point on the pivot
}

void SetCurvature(CModelContour& c, const std::vector<int>& k) {
    c.curvature.SetCount(static_cast<int>(k.size()));
    for (size_t i = 0; i < k.size(); ++i)
        c.curvature[static_cast<int>(i)] = static_cast<int16_t>(k[i]);
    c.sampleCount = c.resampleCount = static_cast<int>(k.size());
    c.closed = false;
}

TEST(MatcherHypotheses, ProfileAlignmentFindsTheShift) {
    std::vector<int> model(40, 0), live(40, 0);
    for (int i = 0; i < 6; ++i) {
        model[15 + i] = 8 + i;
        live[17 + i] = 8 + i; // the same bend two samples later
    }
    CModelContour M, L;
    SetCurvature(M, model);
    SetCurvature(L, live);
    CProfileAligner aligner;
    int m0 = 13, m1 = 22, l0 = 13, l1 = 22;
    EXPECT_EQ(aligner.Align(&m0, &m1, &l0, &l1, M, L, 2), 100);
    EXPECT_EQ(m0, 13);
    EXPECT_EQ(l0, 15);
    // The true shift is out of range: the nearest start wins with a worse score.
    m0 = 13, m1 = 22, l0 = 10, l1 = 19;
    const int partial = aligner.Align(&m0, &m1, &l0, &l1, M, L, 2);
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 100);
    EXPECT_EQ(l0, 12);
    // Curvature of the opposite sign never aligns.
    CModelContour N;
    std::vector<int> negative(live);
    for (auto& v : negative)
        v = -v;
    SetCurvature(N, negative);
    m0 = 13, m1 = 22, l0 = 13, l1 = 22;
    EXPECT_EQ(aligner.Align(&m0, &m1, &l0, &l1, M, N, 2), 0);
    // A flat model stretch has nothing to align.
    m0 = 0, m1 = 8, l0 = 0, l1 = 8;
    EXPECT_EQ(aligner.Align(&m0, &m1, &l0, &l1, M, L, 2), 0);
}

// One sample set of 100 points on a row, and an image with `hits` of them set.
int CoarseHits(int hits, int minScore, int tolerance) {
    CModelLevel level(0);
    level.sampleX[0].SetCount(100);
    level.sampleY[0].SetCount(100);
    for (int i = 0; i < 100; ++i) {
        level.sampleX[0][i] = static_cast<int16_t>(i);
        level.sampleY[0][i] = 0;
    }
    level.sampleCounts[0] = 100;
    level.box[0] = 0, level.box[1] = 0, level.box[2] = 99, level.box[3] = 0;
    CImageBuffer image;
    if (!image.SetWindow(CPackedPoint(0, 0), CPackedPoint(99, 0), 1))
        return -1;
    image.Fill(0);
    for (int i = 0; i < hits; ++i)
        image.GetRows()[0][i * 2 % 100 + (i * 2 >= 100)] = 1;
    CPyramidMatcher matcher;
    matcher.levelMode = 5; // no verification: only the threshold decides
    CCoarsePositionSearch search;
    search.threshold = minScore;
    search.positionTolerance = tolerance;
    CZORImage* images[1] = {&image};
    if (!search.Search(images, level, 1, matcher, nullptr))
        return -1;
    return search.hitCount;
}

TEST(MatcherHypotheses, CoarseFinestLevelThreshold) {
    CCoarsePositionSearch search;
    search.threshold = 70;
    search.positionTolerance = 3;
    EXPECT_EQ(search.Threshold(0), 50); // max(25, 70 + 10 - 30)
    EXPECT_EQ(search.Threshold(1), 70);
    search.positionTolerance = 6;
    EXPECT_EQ(search.Threshold(0), 25);
    EXPECT_EQ(CoarseHits(49, 70, 3), 0);
    EXPECT_EQ(CoarseHits(50, 70, 3), 1);
    EXPECT_EQ(CoarseHits(25, 70, 6), 1);
    EXPECT_EQ(CoarseHits(24, 70, 6), 0);
}

CMatchCandidate At(double x, double y, int score, int angleDeg = 0) {
    CMatchCandidate c{};
    c.scale = 16384;
    c.imageX = static_cast<int32_t>(x * 16384);
    c.imageY = static_cast<int32_t>(y * 16384);
    c.angle = angleDeg * 16384;
    c.score = score;
    c.distanceSum = 100;
    return c;
}

int Collect(std::vector<CMatchCandidate> cands, int minDistance, int maxResults = 10000) {
    CPyramidMatcher matcher;
    matcher.findAll = 1;
    matcher.minScore = 70;
    matcher.minResultDistance = minDistance;
    matcher.maxResults = maxResults;
    CMatchCandidateList& list = matcher.GetLevelCandidates();
    for (const auto& c : cands)
        *list.Append() = c;
    matcher.SetCurrentList(&list);
    return matcher.CollectResults();
}

TEST(MatcherHypotheses, FindAllKeepsResultsApartByMinimumDistance) {
    EXPECT_EQ(Collect({At(100, 100, 95), At(115, 100, 90)}, 20), 1);
    EXPECT_EQ(Collect({At(100, 100, 95), At(125, 100, 90)}, 20), 2);
    // City-block distance: 10 + 10 is not below 20.
    EXPECT_EQ(Collect({At(100, 100, 95), At(110, 110, 90)}, 20), 2);
    // Close but turned beyond the minimum result angle: two instances.
    EXPECT_EQ(Collect({At(100, 100, 95), At(105, 100, 90, 40)}, 20), 2);
    // Below the minimum score: never a result.
    EXPECT_EQ(Collect({At(100, 100, 95), At(200, 100, 60)}, 20), 1);
}

TEST(MatcherHypotheses, FullResultListKeepsTheBest) {
    CPyramidMatcher matcher;
    matcher.findAll = 1;
    matcher.minScore = 70;
    matcher.maxResults = 2;
    CMatchCandidateList& list = matcher.GetLevelCandidates();
    *list.Append() = At(100, 100, 95);
    *list.Append() = At(200, 100, 80);
    *list.Append() = At(300, 100, 90);
    matcher.SetCurrentList(&list);
    ASSERT_EQ(matcher.CollectResults(), 2);
    CMatchCandidateList& results = matcher.GetResultList();
    EXPECT_EQ(results[0].score, 95);
    EXPECT_EQ(results[1].score, 90);
}

} // namespace
