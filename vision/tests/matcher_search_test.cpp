// The pyramid matcher end to end on rendered scenes: a trained plate found shifted and turned,
// rejected beyond the angle tolerance, and found by the coarse position search when only shifted.

#include "foundation/alarm/alarm.h"
#include "vision/contour/model_shape_array.h"
#include "vision/matcher/pyramid_matcher.h"
#include "vision/tests/matcher_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kW = 400, kH = 300;
constexpr double kCx = 180.0, kCy = 150.0;
// The plate at 1.5 x its nominal 100 pixels: at 100 pixels whole-pixel edges alone limit the angle
// to about half a degree (see the benchmark).
constexpr double kPlate = 1.5;

// Copies row by row because the image is reached through row pointers, while the scene is one
// packed block. The window's far corner is inclusive, hence the - 1.
bool ToImage(const MatcherScene& scene, CImageBuffer& image) {
    if (!image.SetWindow(CPackedPoint(0, 0), CPackedPoint(scene.width - 1, scene.height - 1), 1))
        return false;
    for (int y = 0; y < scene.height; ++y)
        std::memcpy(image.GetRows()[y], &scene.pixels[size_t(y) * scene.width], size_t(scene.width));
    return true;
}

// Training runs in the constructor, which cannot use ASSERT, so the outcome is kept in ok. Each
// test asserts it first; searching with an untrained model would only produce misleading failures.
struct Trained {
    CModelShapeArray model;
    bool ok = false;
    Trained() {
        MatcherScene scene;
        scene.Render(kW, kH, kCx, kCy, 0, kPlate);
        CImageBuffer image;
        if (!ToImage(scene, image))
            return;
        model.multiLevel = true;
        model.workingLevel = 0;
        // The window reaches 60 x 1.5 = 90 pixels from the centre: (90, 60) to (270, 240). The
        // plate reaches 75, which leaves 15 pixels of background on every side.
        ok = model.Train(&image, 1, CPackedPoint(int(kCx - 60 * kPlate), int(kCy - 60 * kPlate)),
                         CPackedPoint(int(kCx + 60 * kPlate), int(kCy + 60 * kPlate)), false, false);
    }
};

// The model is trained once, on first use, and shared by all tests. A test that changed it would
// affect the ones that run after it, so settings are changed on each test's own matcher instead.
Trained& Model() {
    static Trained trained;
    return trained;
}

// The edge threshold is taken from the trained model, so that live edges are judged by the same
// limit as the model's. The tolerances are the common base, and tests override single fields
// afterwards.
void Configure(CPyramidMatcher& m, const CModelShapeArray& model) {
    m.positionTolerance = 3;
    m.angleTolerance = 45;
    m.scaleTolerance = 5;
    m.minScore = 70;
    m.minContourLength = 10;
    m.edgeThreshold = model.edgeThreshold;
}

struct Found {
    bool found = false;
    double x = 0, y = 0, angle = 0;
    int score = 0;
};

// Renders a fresh scene and searches the whole image. angle is in degrees, dx and dy in pixels
// from the training position. If the image cannot be set up or nothing is found, the default Found
// comes back, so callers check found before reading the pose.
Found Search(CPyramidMatcher& matcher, double angle, double dx, double dy, double scale = kPlate) {
    MatcherScene scene;
    scene.Render(kW, kH, kCx + dx, kCy + dy, angle, scale);
    CImageBuffer image, edges;
    Found f;
    if (!ToImage(scene, image))
        return f;
    CSearchArea area{CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), nullptr};
    f.found = matcher.FindModel(Model().model, &image, &edges, area, false);
    if (!f.found)
        return f;
    // Results are only indexed after FindModel succeeded; the list is empty otherwise. Positions
    // and angle are in 1/16384 units.
    const CMatchCandidate& r = matcher.GetResults()[0];
    f.x = r.imageX / 16384.0;
    f.y = r.imageY / 16384.0;
    f.angle = r.imageAngle / 16384.0;
    f.score = r.score;
    return f;
}

// Where the model's centre goes when the plate is turned about its centre and shifted.
void Expected(double angle, double dx, double dy, double* x, double* y) {
    // The matcher reports the model's own centre, which need not be the plate's centre (kCx, kCy).
    // The offset between the two turns with the plate: with y down, (4, 0) becomes (0, 4) at 90
    // degrees.
    const CModelLevel& level = Model().model.GetLevel(0);
    const double a = angle * M_PI / 180;
    const double px = level.centreX - kCx, py = level.centreY - kCy;
    *x = kCx + dx + std::cos(a) * px - std::sin(a) * py;
    *y = kCy + dy + std::sin(a) * px + std::cos(a) * py;
}

TEST(MatcherSearch, FindsShiftedAndTurnedInstances) {
    ASSERT_TRUE(Model().ok);
    for (double angle : {-25.0, -10.0, 10.0, 25.0}) {
        CPyramidMatcher matcher;
        Configure(matcher, Model().model);
        // The fractional shift puts the plate between whole pixels, so the edges differ from those
        // seen in training.
        const Found f = Search(matcher, angle, 37.25, -12.5);
        ASSERT_TRUE(f.found) << angle;
        double ex, ey;
        Expected(angle, 37.25, -12.5, &ex, &ey);
        EXPECT_NEAR(f.x, ex, 0.5) << angle;
        EXPECT_NEAR(f.y, ey, 0.5) << angle;
        EXPECT_NEAR(f.angle, angle, 0.5);
        EXPECT_GE(f.score, 90) << angle;
    }
}

TEST(MatcherSearch, RejectsAnInstanceBeyondTheAngleTolerance) {
    ASSERT_TRUE(Model().ok);
    CPyramidMatcher matcher;
    Configure(matcher, Model().model);
    matcher.angleTolerance = 20;
    EXPECT_FALSE(Search(matcher, 30, 37.25, -12.5).found);
    matcher.angleTolerance = 45;
    // The same matcher and scene succeed once 30 degrees is allowed, which shows that the
    // tolerance alone caused the refusal above. It also shows that a failed search leaves the
    // matcher usable.
    EXPECT_TRUE(Search(matcher, 30, 37.25, -12.5).found);
}

TEST(MatcherSearch, CoarsePositionSearchFindsAShiftedInstance) {
    ASSERT_TRUE(Model().ok);
    CPyramidMatcher matcher;
    Configure(matcher, Model().model);
    matcher.coarseSearch = 1;
    // The plate is shifted but not turned, as this path searches for position only.
    const Found f = Search(matcher, 0, -41, 23);
    ASSERT_TRUE(f.found);
    double ex, ey;
    Expected(0, -41, 23, &ex, &ey);
    // Position-only refinement moves by whole pixels from the coarse level down.
    EXPECT_NEAR(f.x, ex, 1.5);
    EXPECT_NEAR(f.y, ey, 1.5);
    EXPECT_GE(f.score, 90);
}

TEST(MatcherSearch, EmptySceneFindsNothing) {
    ASSERT_TRUE(Model().ok);
    CPyramidMatcher matcher;
    Configure(matcher, Model().model);
    MatcherScene scene;
    // Render clips its loops to the image, and around (-500, -500) nothing is left to draw. The
    // scene is plain background without a single edge.
    scene.Render(kW, kH, -500, -500, 0, kPlate); // plate off the image
    CImageBuffer image, edges;
    ASSERT_TRUE(ToImage(scene, image));
    CSearchArea area{CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), nullptr};
    EXPECT_FALSE(matcher.FindModel(Model().model, &image, &edges, area, false));
    EXPECT_EQ(matcher.GetResults().GetSize(), 0);
}

// The result offsets move the reported pose; offsets a client may send beyond what the pose's
// 1/16384 units can carry end at their limit instead of wrapping.
TEST(MatcherSearch, ResultOffsetsMoveTheReportedPoseAndStopAtItsLimits) {
    ASSERT_TRUE(Model().ok);
    CPyramidMatcher plain;
    Configure(plain, Model().model);
    // The unshifted result is the reference. The later searches see the identical scene, so any
    // difference comes from the offsets, and 1e-3 is enough as tolerance.
    const Found base = Search(plain, 10, 5, 5);
    ASSERT_TRUE(base.found);
    CPyramidMatcher moved;
    Configure(moved, Model().model);
    // The offset is given in whole degrees and must turn the reported angle only, leaving the
    // position alone.
    moved.angleOffset = 90;
    const Found turned = Search(moved, 10, 5, 5);
    ASSERT_TRUE(turned.found);
    EXPECT_NEAR(turned.angle, base.angle + 90, 1e-3);
    EXPECT_NEAR(turned.x, base.x, 1e-3);
    for (int32_t huge : {INT32_MAX, INT32_MIN}) {
        CPyramidMatcher far;
        Configure(far, Model().model);
        // INT32_MAX degrees times 16384 does not fit into 32 bits. The reported angle has to stop
        // at the largest raw value, about 131072 degrees, and at -131072 for INT32_MIN.
        far.offsetX = far.offsetY = far.angleOffset = huge;
        const Found f = Search(far, 10, 5, 5);
        ASSERT_TRUE(f.found) << huge;
        const double limit = (huge > 0 ? INT32_MAX : INT32_MIN) / 16384.0;
        EXPECT_DOUBLE_EQ(f.angle, limit) << huge;
    }
}

// Reports an expired deadline from the first query on, so the test needs no waiting and does not
// depend on the machine's speed.
struct ExpiredDeadline : CAlarm {
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return true; }
};

TEST(MatcherSearch, AnExpiredDeadlineEndsTheSearchWithoutResult) {
    ASSERT_TRUE(Model().ok);
    // Both ways into the search, with and without the coarse position search, have to respect the
    // deadline.
    for (uint8_t coarse : {0, 1}) {
        CPyramidMatcher matcher;
        Configure(matcher, Model().model);
        ExpiredDeadline deadline;
        matcher.cancel = &deadline;
        matcher.coarseSearch = coarse;
        // Without a deadline the same scene is found in the offset test above, so the empty result
        // here comes from the alarm and not from the scene.
        EXPECT_FALSE(Search(matcher, 10, 5, 5).found);
        EXPECT_EQ(matcher.GetResults().GetSize(), 0);
    }
}

} // namespace
