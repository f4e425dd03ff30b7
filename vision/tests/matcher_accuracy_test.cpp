// Pose accuracy of the pyramid matcher over 30 random poses of the rendered plate: position, angle
// and scale errors of the refined best result. A systematic bias (a scale that always comes back
// low, an angle that stalls short of the truth) shows as a mean signed error well away from zero.
//
// The model is trained on a plate placed off the pixel grid. A plate whose outline lies exactly on
// pixel boundaries is a blur-free step whose two sides have equal gradient, and the edge pixels all
// fall on the background side: the model's outline then lies half a pixel outside the true one, and
// every instance placed at a sub-pixel position is found about 1 % too small.

#include "vision/contour/model_shape_array.h"
#include "vision/matcher/pyramid_matcher.h"
#include "vision/tests/matcher_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

constexpr int kW = 640, kH = 480;

bool ToImage(const MatcherScene& scene, CImageBuffer& image) {
    if (!image.SetWindow(CPackedPoint(0, 0), CPackedPoint(scene.width - 1, scene.height - 1), 1))
        return false;
    for (int y = 0; y < scene.height; ++y)
        std::memcpy(image.GetRows()[y], &scene.pixels[size_t(y) * scene.width], size_t(scene.width));
    return true;
}

struct Stats {
    double sum = 0, sumAbs = 0, worst = 0;
    int n = 0;
    void Add(double e) {
        sum += e;
        sumAbs += std::fabs(e);
        worst = std::max(worst, std::fabs(e));
        ++n;
    }
    double Mean() const { return n ? sum / n : 0; }
    double MeanAbs() const { return n ? sumAbs / n : 0; }
};

struct Accuracy {
    Stats position, angle, scale;
    int missed = 0;
};

// Trains at (trainX, trainY) and searches 30 random poses: centre within the image, angle anywhere
// in the circle, scale within +-5 %.
Accuracy Measure(double trainX, double trainY) {
    Accuracy acc;
    MatcherScene train;
    train.Render(kW, kH, trainX, trainY, 0, 1.0);
    CImageBuffer trainImage;
    CModelShapeArray model;
    model.multiLevel = true;
    model.workingLevel = 0;
    if (!ToImage(train, trainImage) ||
        !model.Train(&trainImage, 1, CPackedPoint(int(trainX) - 60, int(trainY) - 60),
                     CPackedPoint(int(trainX) + 60, int(trainY) + 60), false, false)) {
        acc.missed = -1;
        return acc;
    }
    const CModelLevel& level0 = model.GetLevel(0);
    std::mt19937 rng(55);
    std::uniform_real_distribution<double> ux(200, 440), uy(160, 320), ua(-180, 180), us(0.95, 1.05);
    for (int i = 0; i < 30; ++i) {
        const double x = ux(rng), y = uy(rng), a = ua(rng), s = us(rng);
        MatcherScene scene;
        scene.Render(kW, kH, x, y, a, s);
        CImageBuffer image, edges;
        if (!ToImage(scene, image)) {
            ++acc.missed;
            continue;
        }
        CPyramidMatcher matcher;
        matcher.positionTolerance = 3;
        matcher.angleTolerance = 180;
        matcher.scaleTolerance = 10;
        matcher.minScore = 60;
        matcher.refine = 1;
        matcher.stepValue = 1;
        matcher.minContourLength = 10;
        matcher.edgeThreshold = model.edgeThreshold;
        CSearchArea area{CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), nullptr};
        if (!matcher.FindModel(model, &image, &edges, area, false)) {
            ++acc.missed;
            continue;
        }
        const CMatchCandidate& r = matcher.GetResults()[0];
        // The renderer's pixel x covers [x, x + 1): pixel indices, which the matcher reports, sit
        // half a pixel below scene coordinates.
        const double ar = a * M_PI / 180, px = (level0.centreX + 0.5 - trainX) * s,
                     py = (level0.centreY + 0.5 - trainY) * s;
        const double ex = x + std::cos(ar) * px - std::sin(ar) * py - 0.5,
                     ey = y + std::sin(ar) * px + std::cos(ar) * py - 0.5;
        const double fx = r.imageX / 16384.0, fy = r.imageY / 16384.0, fa = r.imageAngle / 16384.0,
                     fs = r.scale / 16384.0;
        acc.position.Add(std::hypot(fx - ex, fy - ey));
        acc.angle.Add(fa - a);
        acc.scale.Add((fs - s) / s * 100);
        std::printf("pose %2d true (%7.2f %7.2f %7.2f %.4f) found (%7.2f %7.2f %7.2f %.4f) score %d\n", i, ex,
                    ey, a, s, fx, fy, fa, fs, r.score);
    }
    std::printf("trained at (%.2f, %.2f): %d missed\n", trainX, trainY, acc.missed);
    std::printf("  position error px: mean %.3f worst %.3f\n", acc.position.MeanAbs(), acc.position.worst);
    std::printf("  angle error deg: mean %+.3f mean abs %.3f worst %.3f\n", acc.angle.Mean(),
                acc.angle.MeanAbs(), acc.angle.worst);
    std::printf("  scale error %%: mean %+.3f mean abs %.3f worst %.3f\n", acc.scale.Mean(),
                acc.scale.MeanAbs(), acc.scale.worst);
    return acc;
}

TEST(MatcherAccuracy, RandomPosesHaveNoSystematicPositionAngleOrScaleBias) {
    for (double train : {320.25, 320.37}) {
        const Accuracy acc = Measure(train, train - 80);
        ASSERT_EQ(acc.missed, 0) << train;
        EXPECT_LT(acc.position.MeanAbs(), 0.35) << train;
        EXPECT_LT(std::fabs(acc.angle.Mean()), 0.1) << train;
        EXPECT_LT(acc.angle.MeanAbs(), 0.2) << train;
        EXPECT_LT(std::fabs(acc.scale.Mean()), 0.2) << train;
        EXPECT_LT(acc.scale.MeanAbs(), 0.3) << train;
        // Single poses can settle in a neighbouring minimum of the whole-step distance map.
        EXPECT_LT(acc.position.worst, 1.5) << train;
        EXPECT_LT(acc.angle.worst, 1.0) << train;
        EXPECT_LT(acc.scale.worst, 2.0) << train;
    }
}

} // namespace
