// Flaw checks of the flexible flaw engine: the intensity check against the warped reference, its
// limits and polarity, learning from differences and from accepted flaws, the missing-edge and
// extra-contour checks, the flaw list and the mark lists.

#include "foundation/version/model_identity.h"
#include "imaging/image/color_image.h"
#include "imaging/shape/shape_holder.h"
#include "imaging/shape/straight_shapes.h"
#include "vision/blob/blob_feature_extractor.h"
#include "vision/contour/model_level.h"
#include "vision/filters/subtract_filter.h"
#include "vision/flaw/displacement_local.h"
#include "vision/flaw/flaw_engine.h"
#include "vision/tests/blob_test_util.h"
#include "vision/tests/flaw_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

constexpr double kCx = 160.5, kCy = 120.25;

// The plate moved by (dx, dy) from where it was taught and turned by angle degrees about its centre.
void RenderMoved(CImageBuffer& image, double dx = 0, double dy = 0, double angle = 0) {
    ASSERT_TRUE(RenderPlate(image, kCx + dx, kCy + dy, angle));
}

// A disc of pixel centres within radius r of (cx, cy) set to value; returns its pixel count.
int PaintDisc(CImageBuffer& image, double cx, double cy, double r, uint8_t value) {
    int n = 0;
    for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; ++y)
        for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
                image.GetRows()[y][x] = value;
                ++n;
            }
    return n;
}

CSimilarityPose PlatePose(double dx, double dy, double angle) {
    CSimilarityPose pose;
    pose.cx = int32_t(kCx * 16384);
    pose.cy = int32_t(kCy * 16384);
    pose.tx = int32_t(dx * 16384);
    pose.ty = int32_t(dy * 16384);
    pose.angle = int32_t(angle * 16384);
    return pose;
}

struct ModelCodeScope {
    explicit ModelCodeScope(int32_t code) : saved(GetModelIdentity().modelCode) {
        GetModelIdentity().modelCode = code;
    }
    ~ModelCodeScope() { GetModelIdentity().modelCode = saved; }
    int32_t saved;
};

struct MarkArray {
    ~MarkArray() { std::free(marks); }
    FfdMark* marks = nullptr;
};

// An engine taught on the plate (intensity pairs only unless told otherwise) and one output whose
// pose is set directly, as a located run leaves it.
struct FlawChecks : ::testing::Test {
    ModelCodeScope code{100};
    ScopedTempCwd cwd; // locating writes its diagnostic file into the working directory
    void SetUp() override {
        RenderMoved(trained);
        CShapeOPPpointsRECT rect;
        rect.SetFromRect(CIntRect(90, 50, 231, 191));
        roi.AssignShape(rect);
        ASSERT_EQ(FfdCreate(&engine), 0);
        ASSERT_EQ(FfdInitOutput(&out), 0);
        FfdDefaultFlawParams(&settings);
    }
    void TearDown() override {
        FfdFreeOutput(&out);
        FfdDestroy(&engine);
    }
    void Train(int mode = 0) {
        CFfdTrainParams params;
        FfdDefaultTrainParams(&params);
        params.mode = mode;
        params.learnImageCount = 5;
        ASSERT_EQ(FfdTrainModel(engine, &trained, 0, &params, &roi, nullptr), 0);
    }
    // The taught plate with dark spots at the given centres, each flaw listed without failing the run.
    void PlateWithSpots(CImageBuffer& live, std::initializer_list<std::pair<double, double>> centres) {
        Train();
        settings.checkFlawArea = 0;
        settings.maxFlawCount = 5;
        RenderMoved(live);
        for (const auto& [x, y] : centres)
            PaintDisc(live, x, y, 5.1, 60);
    }
    // One run at a given pose: the output is cleared as the sensor does before every run.
    int Run(CImageBuffer& image, const CSimilarityPose& pose, bool learn = false,
            const uint8_t* accept = nullptr, int acceptCount = 0, int imageIndex = 1) {
        EXPECT_EQ(FfdClearOutput(&out), 0);
        out.pose = pose;
        out.locateScore = 100;
        return FfdFindFlaws(engine, &image, &settings, &out, learn, imageIndex, accept, acceptCount, nullptr);
    }

    CImageBuffer trained;
    CShapeHolder roi;
    CFfdEngine* engine = nullptr;
    FFD_OUTPUT out;
    CFfdFlawSettings settings;
};

} // namespace

TEST_F(FlawChecks, AlignedCopiesHaveNoFlaws) {
    Train();
    struct Case {
        double dx, dy, angle;
    };
    for (const Case c : {Case{0, 0, 0}, Case{3.5, -2, 2}, Case{-6, 4.25, -3}}) {
        CImageBuffer live;
        RenderMoved(live, c.dx, c.dy, c.angle);
        EXPECT_EQ(Run(live, PlatePose(c.dx, c.dy, c.angle)), 0) << c.dx << ", " << c.dy << ", " << c.angle;
        EXPECT_EQ(out.flawCount, 0);
        EXPECT_EQ(out.flawArea, 0);
        EXPECT_EQ(out.flawList, nullptr);
        MarkArray m;
        EXPECT_EQ(FfdGetFlawMarks(&out, &m.marks), 0);
        EXPECT_EQ(m.marks, nullptr);
    }
}

TEST_F(FlawChecks, DarkSpotIsOneIntensityFlawWithItsArea) {
    Train();
    CImageBuffer live;
    RenderMoved(live, 3.5, -2, 2);
    // A spot on the flat of the plate, away from its edges and hole.
    const int spot = PaintDisc(live, 140, 150, 5.1, 60);
    ASSERT_GT(spot, 70);
    EXPECT_EQ(Run(live, PlatePose(3.5, -2, 2)), -2); // area above the default maximum of 30
    ASSERT_EQ(out.flawCount, 1);
    ASSERT_NE(out.flawList, nullptr);
    const FfdFlawRecord& f = out.flawList[0];
    EXPECT_EQ(f.kind, 1);
    EXPECT_NEAR(f.area, 80, 20);
    EXPECT_EQ(out.flawArea, f.area);
    EXPECT_GT(f.value, 20); // mean difference beyond the tolerance, percent of 255
    EXPECT_LE(f.x0, 135);
    EXPECT_GE(f.x1, 145);
    EXPECT_LE(f.y0, 145);
    EXPECT_GE(f.y1, 155);
    EXPECT_LT(f.x1 - f.x0, 20);

    MarkArray m;
    ASSERT_EQ(FfdGetFlawMarks(&out, &m.marks), f.area);
    for (int i = 0; i < f.area; ++i) {
        EXPECT_GT(m.marks[i].x, f.x0);
        EXPECT_LT(m.marks[i].x, f.x1);
        EXPECT_EQ(live.GetRows()[m.marks[i].y][m.marks[i].x], 60) << i;
        EXPECT_EQ(m.marks[i].colour, 0);
    }
    // A failed run does not count the image as learned.
    EXPECT_EQ(out.learnedCount, 0);
    EXPECT_EQ(out.learnRemaining, 5);
}

TEST_F(FlawChecks, LimitsGiveTheirCodes) {
    Train();
    CImageBuffer live;
    RenderMoved(live);
    PaintDisc(live, 140, 150, 5.1, 60);
    struct Case {
        uint8_t checkCount;
        int32_t maxCount;
        uint8_t checkArea;
        int32_t maxArea;
        int expected;
    };
    for (const Case c : {Case{1, 0, 0, 30, -3}, Case{0, 0, 1, 30, -2}, Case{1, 0, 1, 30, -2},
                         Case{1, 1, 1, 1000, 0}, Case{0, 0, 0, 1, 0}}) {
        settings.checkFlawCount = c.checkCount;
        settings.maxFlawCount = c.maxCount;
        settings.checkFlawArea = c.checkArea;
        settings.maxFlawArea = c.maxArea;
        EXPECT_EQ(Run(live, PlatePose(0, 0, 0)), c.expected) << int(c.checkCount) << " " << c.maxArea;
        EXPECT_EQ(out.flawCount, 1);
    }
    // Only a run that passes counts its image.
    EXPECT_EQ(out.learnedCount, 0);
}

TEST_F(FlawChecks, PolarityKeepsOneDirection) {
    Train();
    settings.checkFlawArea = 0;
    struct Case {
        uint8_t value; // the spot on the plate (190)
        int polarity;
        int flaws;
    };
    for (const Case c : {Case{60, 0, 1}, Case{60, 1, 0}, Case{60, 2, 1}, Case{255, 0, 1}, Case{255, 1, 1},
                         Case{255, 2, 0}}) {
        CImageBuffer live;
        RenderMoved(live);
        PaintDisc(live, 140, 150, 5.1, c.value);
        settings.polarity = c.polarity;
        Run(live, PlatePose(0, 0, 0));
        EXPECT_EQ(out.flawCount, c.flaws) << int(c.value) << " polarity " << c.polarity;
    }
}

TEST_F(FlawChecks, LearningWidensTheToleranceWhereTheRunDiffered) {
    Train();
    settings.checkFlawArea = 0;
    CImageBuffer live;
    RenderMoved(live, 2, 1, 0);
    // A slightly brighter patch of the plate.
    for (int y = 140; y < 156; ++y)
        for (int x = 130; x < 146; ++x)
            live.GetRows()[y][x] = uint8_t(live.GetRows()[y][x] + 50);
    const CSimilarityPose pose = PlatePose(2, 1, 0);
    EXPECT_EQ(Run(live, pose), -3);
    ASSERT_EQ(out.flawCount, 1);

    CZORImage* tolerance = engine->pairs[0].tolerance;
    ASSERT_EQ(tolerance->GetRows()[150][150], 0); // a flat of the plate
    engine->flawParams.learnedChanged = 0;
    Run(live, pose, true);
    EXPECT_EQ(engine->flawParams.learnedChanged, 1);
    // The patch lands in the reference frame, moved back by the pose.
    EXPECT_GE(tolerance->GetRows()[145][135], 50);
    EXPECT_EQ(tolerance->GetRows()[145][150], 0);
    EXPECT_EQ(tolerance->GetRows()[150][120], 0);

    EXPECT_EQ(Run(live, pose), 0);
    EXPECT_EQ(out.flawCount, 0);
}

TEST_F(FlawChecks, AcceptedFlawLeavesTheListAndLaterRuns) {
    CImageBuffer live;
    PlateWithSpots(live, {{140, 150}});
    const CSimilarityPose pose = PlatePose(0, 0, 0);
    EXPECT_EQ(Run(live, pose), 0);
    ASSERT_EQ(out.flawCount, 1);

    // An accept array of another length is ignored.
    const uint8_t two[2] = {1, 1};
    EXPECT_EQ(Run(live, pose, false, two, 2), 0);
    EXPECT_EQ(out.flawCount, 1);
    ASSERT_NE(out.flawList, nullptr);

    engine->flawParams.referenceChanged = 0;
    const uint8_t one[1] = {1};
    EXPECT_EQ(Run(live, pose, false, one, 1), 0);
    EXPECT_EQ(out.flawCount, 0);
    EXPECT_EQ(out.flawArea, 0);
    EXPECT_EQ(out.flawList, nullptr);
    EXPECT_EQ(engine->flawParams.referenceChanged, 1);

    EXPECT_EQ(Run(live, pose), 0);
    EXPECT_EQ(out.flawCount, 0);
}

TEST_F(FlawChecks, LearningAtAPointTeachesOnlyThatFlaw) {
    CImageBuffer live;
    PlateWithSpots(live, {{140, 150}, {190, 85}});
    const CSimilarityPose pose = PlatePose(0, 0, 0);
    EXPECT_EQ(Run(live, pose), 0);
    ASSERT_EQ(out.flawCount, 2);

    // Off the label image, nothing is learned.
    engine->flawParams.learnedChanged = 0;
    EXPECT_EQ(
        engine->LearnFlawAtPoint(*out.blobs, 20, 150, out.differenceImage, out.edgeCheck, out.pose, nullptr),
        -75);
    EXPECT_EQ(engine->flawParams.learnedChanged, 0);

    EXPECT_EQ(
        engine->LearnFlawAtPoint(*out.blobs, 141, 151, out.differenceImage, out.edgeCheck, out.pose, nullptr),
        0);
    EXPECT_EQ(engine->flawParams.learnedChanged, 1);
    CZORImage* tolerance = engine->pairs[0].tolerance;
    EXPECT_GT(tolerance->GetRows()[150][140], 100);
    EXPECT_EQ(tolerance->GetRows()[85][190], 0);

    EXPECT_EQ(Run(live, pose), 0);
    ASSERT_EQ(out.flawCount, 1);
    EXPECT_GT(out.flawList[0].x0, 180);
}

TEST_F(FlawChecks, FailuresAndTheirCodes) {
    Train();
    CImageBuffer live;
    RenderMoved(live);
    EXPECT_EQ(FfdFindFlaws(nullptr, &live, &settings, &out, false, 1, nullptr, 0, nullptr), -64);
    EXPECT_EQ(FfdFindFlaws(engine, &live, nullptr, &out, false, 1, nullptr, 0, nullptr), -64);

    settings.diffThreshold = 0;
    EXPECT_EQ(Run(live, PlatePose(0, 0, 0)), -75);
    FfdDefaultFlawParams(&settings);
    settings.polarity = 3;
    EXPECT_EQ(Run(live, PlatePose(0, 0, 0)), -75);
    FfdDefaultFlawParams(&settings);

    // A pose that puts the region off the image.
    EXPECT_EQ(Run(live, PlatePose(400, 0, 0)), -75);

    FfdClearOutput(&out);
    out.pose = PlatePose(0, 0, 0);
    out.locateScore = 0;
    EXPECT_EQ(FfdFindFlaws(engine, &live, &settings, &out, false, 1, nullptr, 0, nullptr), -13);

    CExpiringAlarm expired;
    out.locateScore = 100;
    EXPECT_EQ(FfdFindFlaws(engine, &live, &settings, &out, false, 1, nullptr, 0, &expired), -70);

    engine->pairs[0].Reset();
    EXPECT_EQ(Run(live, PlatePose(0, 0, 0)), -77);

    // An output without its subtract filter.
    Train();
    delete out.subtract;
    out.subtract = nullptr;
    out.locateScore = 100;
    EXPECT_EQ(FfdFindFlaws(engine, &live, &settings, &out, false, 1, nullptr, 0, nullptr), -64);
}

TEST_F(FlawChecks, ColourPartsCompareEveryPlane) {
    // The plate in every plane; the live copy has a spot in blue only, which grey would not see.
    auto colour = [](CColorImage& image, const CImageBuffer& grey) {
        ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(grey.x1, grey.y1), 1));
        for (int y = 0; y <= grey.y1; ++y)
            for (int plane : {PLANE_RED, PLANE_GREEN, PLANE_BLUE, PLANE_GREY})
                std::memcpy(image.GetPlaneRows(plane)[y], grey.GetRows()[y], size_t(grey.x1 + 1));
    };
    CColorImage taught;
    colour(taught, trained);
    CFfdTrainParams params;
    FfdDefaultTrainParams(&params);
    params.mode = 0;
    ASSERT_EQ(FfdTrainModel(engine, &taught, 0, &params, &roi, nullptr), 0);
    ASSERT_TRUE(engine->pairs[0].IsColor());

    CImageBuffer grey;
    RenderMoved(grey, 3.5, -2, 2);
    CColorImage live;
    colour(live, grey);
    EXPECT_EQ(Run(live, PlatePose(3.5, -2, 2)), 0);
    EXPECT_EQ(out.flawCount, 0);
    for (int y = 145; y < 155; ++y)
        for (int x = 135; x < 145; ++x)
            live.GetBlueRows()[y][x] = 40;
    EXPECT_EQ(Run(live, PlatePose(3.5, -2, 2)), -2);
    ASSERT_EQ(out.flawCount, 1);
    EXPECT_EQ(out.flawList[0].kind, 1);
    EXPECT_EQ(out.flawList[0].area, 100);
    EXPECT_EQ(out.flawList[0].value, 150 * 100 / 255); // the blue difference, as a percentage
}

TEST_F(FlawChecks, BrightnessNormalisationFollowsTheReference) {
    Train();
    settings.checkFlawArea = 0;
    CImageBuffer live;
    RenderMoved(live);
    // The whole scene 30 % darker: without normalisation the plate's flats differ by 57 levels.
    for (int y = 0; y < live.y1 + 1; ++y)
        for (int x = 0; x < live.x1 + 1; ++x)
            live.GetRows()[y][x] = uint8_t(live.GetRows()[y][x] * 7 / 10);
    Run(live, PlatePose(0, 0, 0));
    EXPECT_GE(out.flawCount, 1);
    settings.normalizeBrightness = 1;
    EXPECT_EQ(Run(live, PlatePose(0, 0, 0)), 0);
    EXPECT_EQ(out.flawCount, 0);
}

TEST_F(FlawChecks, FlawListDoesNotTakeMoreThanItsCount) {
    CImageBuffer live;
    PlateWithSpots(live, {{140, 150}, {125, 158}});
    ASSERT_EQ(Run(live, PlatePose(0, 0, 0)), 0);
    ASSERT_EQ(out.flawCount, 2);
    // A count that no longer matches the flaws found: the list is never written past its length.
    out.flawCount = 1;
    EXPECT_EQ(engine->BuildFlawList(&out, nullptr, 0), -64);
    ASSERT_NE(out.flawList, nullptr);
    EXPECT_EQ(out.flawList[0].kind, 1);
}

// Missing edges on a measured point table: runs of unmatched points inside the region, with the
// point weights learned and, after learning, used to leave out points found too rarely.
TEST(FlawContourChecks, MissingEdgeRunsFromThePointTable) {
    ModelCodeScope code(100);
    CModelLevel level(0);
    const int lengths[2] = {30, 12};
    std::vector<uint8_t> distance;
    for (int k = 0; k < 2; ++k) {
        CModelContour* c = level.contours.AppendContour();
        ASSERT_NE(c, nullptr);
        c->length = lengths[k];
        ASSERT_TRUE(c->points.SetCount(lengths[k]));
        ASSERT_TRUE(c->pointWeights.SetCount(lengths[k]));
        std::memset(c->pointWeights.Data(), 100, size_t(lengths[k]));
    }
    CDisplacementLocal m;
    m.minRun = 5;
    ASSERT_TRUE(m.pointTable.SetCount(42));
    for (int i = 0; i < 42; ++i) {
        FfdPointRecord& p = m.pointTable[i];
        p.x = p.mx = int16_t(20 + i);
        p.y = p.my = 40;
        p.strength = 102;
        // Contour 0: points 5..14 unmatched (a run of 10), 20..22 (too short); contour 1: 32..41.
        const bool missing = (i >= 5 && i < 15) || (i >= 20 && i < 23) || i >= 32;
        p.distance = missing ? 70 : 3;
    }
    m.pointTable[10].distance = 7; // at the threshold: matched, splits the run into 5 + 4
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(0, 0, 59, 100), true)); // leaves out x 60, 61 (points 40, 41)

    EXPECT_EQ(m.FindMissingEdges(level, 20, false, false, &region), 2);
    ASSERT_EQ(m.segments.GetCount(), 2);
    const FfdSegment& a = m.segments[0];
    EXPECT_EQ(a.kind, 2);
    EXPECT_EQ(a.contour, 0);
    EXPECT_EQ(a.first, 5);
    EXPECT_EQ(a.last, 9);
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.value, 40); // strength 102 of 255
    EXPECT_EQ(a.x0, 24);
    EXPECT_EQ(a.x1, 30);
    EXPECT_EQ(a.y0, 39);
    EXPECT_EQ(a.y1, 41);
    const FfdSegment& b = m.segments[1];
    EXPECT_EQ(b.contour, 1);
    EXPECT_EQ(b.first, 32);
    EXPECT_EQ(b.last, 39);
    EXPECT_EQ(m.segmentTotal, 13);

    {
        // Camera models with bit 0x1000 count a run by its square.
        ModelCodeScope squared(0x1000 | 100);
        EXPECT_EQ(m.FindMissingEdges(level, 20, false, false, &region), 2);
        EXPECT_EQ(m.segments[0].size, 25);
        EXPECT_EQ(m.segmentTotal, 25 + 64);
    }
    // A stronger minimum strength leaves every point out.
    EXPECT_EQ(m.FindMissingEdges(level, 103, false, false, &region), 0);

    // Learning: matched points gain weight, no flaws are reported.
    EXPECT_EQ(m.FindMissingEdges(level, 20, false, true, &region), 0);
    EXPECT_EQ(level.contours.Get(0)->pointWeights[0], 101);
    EXPECT_EQ(level.contours.Get(0)->pointWeights[5], 100);
    EXPECT_EQ(level.contours.Get(1)->pointWeights[0], 101); // table 30: matched
    EXPECT_EQ(level.contours.Get(1)->pointWeights[2], 100);

    // After learning a point found in 89 % of the images is left out, one found in 90 % is examined.
    uint8_t* w = level.contours.Get(0)->pointWeights.Data();
    for (int i = 5; i < 10; ++i)
        w[i] = 90;
    w[7] = 89;
    EXPECT_EQ(m.FindMissingEdges(level, 20, false, false, &region), 1);
    EXPECT_EQ(m.pointTable[7].distance, 255);
    EXPECT_EQ(m.segments[0].contour, 1);
    // While still learning the weights are not applied.
    m.pointTable[7].distance = 70;
    EXPECT_EQ(m.FindMissingEdges(level, 20, true, false, &region), 2);

    // Marks of the missing points, red, at their matched positions.
    MarkArray marks;
    ASSERT_EQ(m.GetSegmentMarks(&marks.marks), 5 + 8);
    EXPECT_EQ(marks.marks[0].x, 25);
    EXPECT_EQ(marks.marks[0].colour, 2);
    MarkArray points;
    ASSERT_EQ(m.GetPointMarks(&points.marks, false, true, false, false), 42 - 10 - 3 - 10 + 1);
    EXPECT_EQ(points.marks[0].colour, 4);

    // Accepting the first: its points are never examined again once learning has ended.
    FFD_OUTPUT out;
    out.edgeCheck = &m;
    out.flawCount = 2;
    out.flawArea = 13;
    CFfdEngine engine;
    const uint8_t accept[2] = {1, 0};
    EXPECT_EQ(engine.BuildFlawList(&out, accept, 2), 0);
    EXPECT_EQ(out.flawCount, 1);
    EXPECT_EQ(out.flawArea, 8);
    ASSERT_NE(out.flawList, nullptr);
    EXPECT_EQ(out.flawList[0].kind, 2);
    EXPECT_EQ(out.flawList[0].area, 8);
    EXPECT_EQ(w[5], 0);
    EXPECT_EQ(w[9], 0);
    EXPECT_EQ(m.pointTable[5].distance, 255);
    MarkArray after;
    EXPECT_EQ(m.GetSegmentMarks(&after.marks), 8);
    EXPECT_EQ(m.FindMissingEdges(level, 20, false, false, &region), 1);
    EXPECT_EQ(m.segments[0].contour, 1);
    std::free(out.flawList);
    out.edgeCheck = nullptr;
}

// Extra contours against maps built from the model's measured edge: a horizontal model edge at
// y = 60 with direction code 0, and live contours that follow it, run beside it, or cross it.
TEST(FlawContourChecks, ExtraContoursAgainstTheModelEdges) {
    ModelCodeScope code(100);
    CDisplacementLocal edges;
    ASSERT_TRUE(edges.pointTable.SetCount(81));
    for (int i = 0; i < 81; ++i) {
        FfdPointRecord& p = edges.pointTable[i];
        p.x = p.mx = int16_t(40 + i);
        p.y = p.my = 60;
        p.direction = 0;
    }
    edges.measuredBox[0] = 40;
    edges.measuredBox[1] = 60;
    edges.measuredBox[2] = 120;
    edges.measuredBox[3] = 60;
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(35, 25, 140, 120), true));

    CDisplacementLocal check;
    check.minRun = 5;
    ASSERT_TRUE(check.EstimateDisplacement(edges.pointTable.Data(), region, edges.measuredBox, 81, nullptr, 0,
                                           CSimilarityPose(), 0, edges.dxField, edges.dyField));
    EXPECT_EQ(check.GetSelectedMap()->GetRows()[60][80], 0);
    EXPECT_EQ(check.GetSelectedMap()->GetRows()[62][80], 10); // two pixels off the edge
    EXPECT_EQ(check.GetSelectedMap()->GetRows()[100][32], 0); // outside the region
    EXPECT_EQ(check.GetSelectedDirections()->GetRows()[61][80], 0);

    CModelContourList live;
    auto addLine = [&](int x0, int y0, int dx, int dy, int n, int direction) {
        CModelContour* c = live.AppendContour();
        c->length = n;
        ASSERT_TRUE(c->points.SetCount(n));
        for (int i = 0; i < n; ++i)
            c->points[i] = CContourPoint{int16_t(x0 + i * dx), int16_t(y0 + i * dy), int16_t(direction), 80};
    };
    addLine(50, 61, 1, 0, 40, 2);   // on the edge (one pixel off, same direction): explained
    addLine(50, 80, 1, 0, 40, 0);   // 20 pixels below: extra
    addLine(100, 45, 0, 1, 31, 45); // a scratch across the edge at right angles: extra along its length
    addLine(60, 60, 1, 0, 40, 175); // on the edge, 10 degrees off: explained
    addLine(30, 100, 1, 0, 8, 0);   // too short to be examined
    ASSERT_EQ(check.FindExtraContours(live, 40, 30, false, &region, nullptr), 1);
    ASSERT_EQ(check.segmentCount, 2);
    EXPECT_EQ(check.segments[0].contour, 1);
    EXPECT_EQ(check.segments[0].size, 40);
    EXPECT_EQ(check.segments[0].kind, 3);
    EXPECT_EQ(check.segments[1].contour, 2);
    EXPECT_EQ(check.segments[1].size, 31); // where it touches the edge too
    EXPECT_EQ(check.segmentTotal, 71);
    MarkArray marks;
    EXPECT_EQ(check.GetExtraSegmentMarks(live, &marks.marks), 71);

    // Live points below the minimum strength are not examined.
    EXPECT_EQ(check.FindExtraContours(live, 81, 30, false, &region, nullptr), 1);
    EXPECT_EQ(check.segmentCount, 0);

    // Learning: the runs' points inside the region go to the learn list instead.
    CGrowArray<CModelPoint> learned(83);
    CRunRegion upper;
    ASSERT_TRUE(upper.FromRect(CIntRect(20, 20, 140, 70), true));
    check.FindExtraContours(live, 40, 30, true, &upper, &learned);
    EXPECT_EQ(check.segmentCount, 0);
    EXPECT_EQ(learned.GetCount(), 26); // the scratch's points down to y = 70
    EXPECT_EQ(learned[0].direction, 45);
}

// Learned live points brought back into the model level through the pose.
TEST(FlawContourChecks, LearnedPointsMapIntoTheModel) {
    CModelLevel level(1);
    CGrowArray<CModelPoint> learned(83);
    *learned.Append() = CModelPoint{60, 40, 10};
    *learned.Append() = CModelPoint{61, 40, 2};
    // A pose that moves the model by (20, 10) full-resolution pixels and turns it by 10 degrees
    // about the origin.
    CSimilarityPose pose;
    pose.tx = 20 * 16384;
    pose.ty = 10 * 16384;
    pose.angle = 10 * 16384;
    ASSERT_TRUE(level.ProjectPoints(learned, pose, nullptr, nullptr));
    ASSERT_EQ(level.workingPoints.GetCount(), 2);
    // Level 1: the shift is (10, 5); the point turned back by 10 degrees.
    const double a = -10 * M_PI / 180, px = 60 - 10, py = 40 - 5;
    EXPECT_NEAR(level.workingPoints[0].x, std::cos(a) * px - std::sin(a) * py, 1.0);
    EXPECT_NEAR(level.workingPoints[0].y, std::sin(a) * px + std::cos(a) * py, 1.0);
    // Live codes are model codes less half the pose angle.
    EXPECT_EQ(level.workingPoints[0].direction, 15);
    EXPECT_EQ(level.workingPoints[1].direction, 7);
}

// The engine end to end: trained on the plate, it locates a moved and turned copy and finds the
// flaws of that copy.
struct FlawEngineRun : FlawChecks {
    void TrainBoth() {
        CFfdTrainParams params;
        FfdDefaultTrainParams(&params);
        params.learnImageCount = 1;
        ASSERT_EQ(FfdTrainModel(engine, &trained, 0, &params, &roi, nullptr), 0);
        FfdDefaultLocateParams(&locate);
        // Learning has ended: the one learned image is the training image itself.
        engine->learnRemaining = 0;
        engine->trainRequest = 0;
    }
    int LocateAndFind(CImageBuffer& image, bool learn = false, const uint8_t* accept = nullptr,
                      int acceptCount = 0, int imageIndex = 1) {
        EXPECT_EQ(FfdClearOutput(&out), 0);
        const int located = FfdLocate(engine, &image, &locate, &roi, &out, learn, 0, nullptr);
        if (located != 0)
            return located;
        return FfdFindFlaws(engine, &image, &settings, &out, learn, imageIndex, accept, acceptCount, nullptr);
    }
    CFfdLocateParams locate;
};

TEST_F(FlawEngineRun, MovedAndTurnedCopyIsLocatedWithoutFlaws) {
    TrainBoth();
    CImageBuffer live;
    RenderMoved(live, 3.5, -2, 2);
    EXPECT_EQ(LocateAndFind(live), 0);
    EXPECT_GT(out.locateScore, 70);
    EXPECT_NEAR(out.pose.tx / 16384.0, 3.5, 0.5);
    EXPECT_NEAR(out.pose.ty / 16384.0, -2, 0.5);
    EXPECT_NEAR(out.pose.angle / 16384.0, 2, 0.5);
    EXPECT_EQ(out.flawCount, 0);
    EXPECT_EQ(out.flawArea, 0);
    // No points were learned into the model, so the extra-contour check projected none.
    MarkArray located;
    EXPECT_EQ(FfdGetLocatedPointMarks(&out, &located.marks), 0);
    MarkArray missing;
    EXPECT_EQ(FfdGetContourMarks(&out, &missing.marks), 0);
    MarkArray edges;
    int matched = 0, notFound = 0, unchecked = 0;
    EXPECT_GT(FfdGetEdgeMarksInRegion(engine, &out, &edges.marks, false, &matched, &notFound, &unchecked), 0);
    EXPECT_GT(matched, 10 * (notFound + 1));
    EXPECT_EQ(FfdGetEdgeMarksInRegion(nullptr, &out, &edges.marks, false, &matched, &notFound, &unchecked),
              -64);
}

TEST_F(FlawEngineRun, AddedSpotIsReportedWithItsArea) {
    TrainBoth();
    CImageBuffer live;
    RenderMoved(live, 3.5, -2, 2);
    PaintDisc(live, 140, 150, 5.1, 60);
    // The spot's rim is also a live contour the model lacks.
    EXPECT_EQ(LocateAndFind(live), -2);
    ASSERT_EQ(out.flawCount, 2);
    EXPECT_EQ(out.flawList[0].kind, 3);
    EXPECT_EQ(out.flawList[1].kind, 1);
    EXPECT_EQ(out.flawList[0].x0, out.flawList[1].x0);
    EXPECT_EQ(out.flawList[0].y1, out.flawList[1].y1);

    // With the intensity check alone: one flaw of the spot's area.
    locate.field23 = 0;
    EXPECT_EQ(LocateAndFind(live), -2);
    ASSERT_EQ(out.flawCount, 1);
    ASSERT_NE(out.flawList, nullptr);
    EXPECT_EQ(out.flawList[0].kind, 1);
    EXPECT_NEAR(out.flawList[0].area, 80, 20);
    EXPECT_EQ(out.flawArea, out.flawList[0].area);

    struct Case {
        uint8_t checkCount;
        int32_t maxCount;
        uint8_t checkArea;
        int32_t maxArea;
        int expected;
    };
    for (const Case c : {Case{1, 0, 0, 30, -3}, Case{0, 0, 1, 30, -2}, Case{1, 0, 1, 30, -2}}) {
        settings.checkFlawCount = c.checkCount;
        settings.maxFlawCount = c.maxCount;
        settings.checkFlawArea = c.checkArea;
        settings.maxFlawArea = c.maxArea;
        EXPECT_EQ(LocateAndFind(live), c.expected);
    }
}

TEST_F(FlawEngineRun, ScratchAcrossAnEdgeIsAnExtraContour) {
    TrainBoth();
    CImageBuffer live;
    RenderMoved(live, 3.5, -2, 2);
    // A dark scratch across the plate's lower edge (y = 168 after the move), at right angles.
    for (int y = 150; y < 185; ++y)
        for (int x = 128; x < 131; ++x)
            live.GetRows()[y][x] = 10;
    settings.checkFlawArea = 0;
    settings.maxFlawCount = 10;
    EXPECT_EQ(LocateAndFind(live), 0);
    bool extra = false;
    for (int i = 0; i < out.flawCount; ++i)
        extra |= out.flawList[i].kind == 3;
    EXPECT_TRUE(extra);
    MarkArray marks;
    EXPECT_GT(FfdGetMatchedContourMarks(&out, &marks.marks), 10);
}

TEST_F(FlawEngineRun, LearningRunsTeachTheEngine) {
    CFfdTrainParams params;
    FfdDefaultTrainParams(&params);
    params.learnImageCount = 3;
    ASSERT_EQ(FfdTrainModel(engine, &trained, 0, &params, &roi, nullptr), 0);
    FfdDefaultLocateParams(&locate);
    auto brighter = [](CImageBuffer& image, double dx, double dy, int by) {
        RenderMoved(image, dx, dy, 0);
        for (int y = 140; y < 156; ++y)
            for (int x = 130; x < 146; ++x)
                image.GetRows()[y][x] = uint8_t(image.GetRows()[y][x] + by);
    };
    // Parts a little brighter than the trained one, below the difference threshold.
    const double moves[3][2] = {{1, 0}, {0, 1}, {-1, -1}};
    for (int i = 0; i < 3; ++i) {
        CImageBuffer live;
        brighter(live, moves[i][0], moves[i][1], 20);
        ASSERT_TRUE(FfdShouldLearn(engine, 10 + i, false, &out)) << i;
        EXPECT_EQ(LocateAndFind(live, true, nullptr, 0, 10 + i), 0) << i;
        EXPECT_EQ(out.flawCount, 0);
        EXPECT_EQ(out.learnedCount, i + 1);
        EXPECT_EQ(out.learnRemaining, 2 - i);
    }
    EXPECT_TRUE(engine->learningFinished);
    EXPECT_FALSE(FfdShouldLearn(engine, 20, false, &out));
    EXPECT_EQ(out.learning, 0);
    // The point weights are now the percentage of learned images each point was found in.
    int length = 0;
    const uint8_t* weights = FfdGetPointWeights(engine, &length, 0);
    ASSERT_NE(weights, nullptr);
    int found = 0;
    for (int i = 0; i < length; ++i)
        found += weights[i] >= 90;
    EXPECT_GT(found, length * 9 / 10);

    // A part 40 levels brighter there: beyond the threshold of the trained tolerance, but within
    // the learned one.
    CImageBuffer live;
    brighter(live, 0.5, 0.5, 40);
    // The patch's rim was learned into the model as well, so it is no extra contour either.
    EXPECT_EQ(LocateAndFind(live, false, nullptr, 0, 20), 0);
    EXPECT_EQ(out.flawCount, 0);
    EXPECT_GT(engine->Model().GetCurrentLevel().workingPoints.GetCount(), 0);
    MarkArray located;
    EXPECT_EQ(FfdGetLocatedPointMarks(&out, &located.marks),
              engine->Model().GetCurrentLevel().workingPoints.GetCount());
    CFfdEngine* fresh = nullptr;
    ASSERT_EQ(FfdCreate(&fresh), 0);
    std::swap(fresh, engine);
    TrainBoth();
    EXPECT_EQ(LocateAndFind(live, false, nullptr, 0, 20), -2);
    bool intensity = false;
    for (int i = 0; i < out.flawCount; ++i)
        intensity |= out.flawList[i].kind == 1;
    EXPECT_TRUE(intensity);
    std::swap(fresh, engine);
    FfdDestroy(&fresh);
}

TEST_F(FlawEngineRun, WorkingLevelOneSearchesTheReducedImage) {
    CFfdTrainParams params;
    FfdDefaultTrainParams(&params);
    params.level = 1;
    ASSERT_EQ(FfdTrainModel(engine, &trained, 0, &params, &roi, nullptr), 0);
    engine->learnRemaining = 0;
    FfdDefaultLocateParams(&locate);
    locate.field23 = 0;
    settings.minFlawArea = 5; // working-level pixels
    CImageBuffer live;
    RenderMoved(live, 3.5, -2, 2);
    PaintDisc(live, 140, 150, 7.1, 60);
    EXPECT_EQ(FfdClearOutput(&out), 0);
    ASSERT_EQ(FfdLocate(engine, &live, &locate, &roi, &out, false, 1, nullptr), 0);
    EXPECT_EQ(engine->areaScale, 4);
    EXPECT_EQ(FfdFindFlaws(engine, &live, &settings, &out, false, 1, nullptr, 0, nullptr), -2);
    ASSERT_EQ(out.flawCount, 1);
    const FfdFlawRecord& f = out.flawList[0];
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.area % 4, 0);
    EXPECT_NEAR(f.area, 158, 50);
    // The box in full-resolution pixels around the spot.
    EXPECT_LE(f.x0, 134);
    EXPECT_GE(f.x1, 146);
    EXPECT_LE(f.y0, 144);
    EXPECT_GE(f.y1, 156);
    EXPECT_LT(f.x1 - f.x0, 26);
}

TEST_F(FlawEngineRun, CancellingAtAnyStepEndsWithItsCode) {
    TrainBoth();
    CImageBuffer live;
    RenderMoved(live, 3.5, -2, 2);
    PaintDisc(live, 140, 150, 5.1, 60);
    settings.checkFlawArea = 0;
    settings.maxFlawCount = 5;
    // The deadline passes after n queries; every step that asks must end the run with -70 and leave
    // nothing half-made (the sanitizers watch the rest).
    bool finished = false;
    for (int n = 0; n < 1000000 && !finished; n = n < 40 ? n + 1 : n * 9 / 8) {
        ASSERT_EQ(FfdClearOutput(&out), 0);
        ASSERT_EQ(FfdLocate(engine, &live, &locate, &roi, &out, false, 0, nullptr), 0);
        CExpiringAlarm cancel(n);
        const int r = FfdFindFlaws(engine, &live, &settings, &out, false, 1, nullptr, 0, &cancel);
        if (r == 0) {
            finished = true;
            EXPECT_EQ(out.flawCount, 2); // the spot and its rim
        } else {
            ASSERT_EQ(r, -70) << n;
        }
    }
    EXPECT_TRUE(finished);
}
