// Contour model search of a trained 100 x 100 plate in 640 x 480 images, turned within +-30 degrees
// and scaled within +-5 %, beside OpenCV's generalized Hough transform (Guil) and a brute-force
// matchTemplate over turned and scaled templates on the same images. Each benchmark reports its
// time per image and, as counters, the mean and worst position error (pixels) and angle error
// (degrees) of the best result over the image set, and the number of images missed.

#include "vision/contour/model_shape_array.h"
#include "vision/matcher/pyramid_matcher.h"
#include "vision/tests/matcher_scene.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// One fixture renders a training view and the test views once, and the benchmarks below share it
// through TheBench. Each benchmark walks the test views in a ring, takes the strongest result for
// a view, and compares it with the pose that view was rendered from. The differences go to Errors,
// which turns them into counters after the loop. Pose comparison and tracing run with the timer
// paused, so they do not count towards the time per image.
constexpr int kW = 640, kH = 480;
// Trained off the pixel grid: a blur-free outline exactly on pixel boundaries puts every model edge
// pixel on the background side, half a pixel outside the outline, and biases found scales low.
constexpr double kTrainX = 320.37, kTrainY = 240.37;

// The true pose of one test view: centre in scene pixels, angle in degrees, and scale relative to
// the trained size.
struct Case {
    double x, y, angle, scale;
};
// Sub-pixel positions, angles and scales across the search range.
const Case kCases[] = {{171.3, 133.6, -30, 0.95}, {402.5, 301.25, -12, 1.05}, {255.75, 188.4, 7, 1.0},
                       {470.2, 150.6, 21, 0.97},  {300.0, 350.5, 30, 1.03},   {140.6, 370.3, -22, 1.02}};
constexpr int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

// The seed makes the noise repeatable, so every run searches identical images. The copy relies on
// the scene holding one byte per pixel in kW x kH order; a freshly allocated Mat has no row
// padding, which also permits the flat index below.
cv::Mat Render(double x, double y, double angle, double scale, uint32_t seed) {
    MatcherScene scene;
    scene.Render(kW, kH, x, y, angle, scale);
    cv::Mat m(kH, kW, CV_8UC1);
    std::memcpy(m.data, scene.pixels.data(), scene.pixels.size());
    // Mild sensor noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 3);
    // Clamping comes before the narrowing cast: 254 with noise of 4 stays at 255 instead of
    // leaving the byte range.
    for (int i = 0; i < kW * kH; ++i)
        m.data[i] = static_cast<uint8_t>(std::clamp(m.data[i] + noise(rng), 0.0, 255.0));
    return m;
}

bool ToImage(const cv::Mat& m, CImageBuffer& image) {
    // The window's corners are inclusive, hence the minus one.
    if (!image.SetWindow(CPackedPoint(0, 0), CPackedPoint(m.cols - 1, m.rows - 1), 1))
        return false;
    // Rows are copied one at a time through the row table, so the target's row spacing need not
    // equal the image width.
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(image.GetRows()[y], m.ptr(y), size_t(m.cols));
    return true;
}

struct Bench {
    cv::Mat train;
    std::vector<cv::Mat> images;
    CModelShapeArray model;
    bool trained = false;
    // The test views are rendered before training is tried, so the OpenCV benchmarks can run even
    // if training fails; only the contour benchmark checks the trained flag.
    Bench() {
        train = Render(kTrainX, kTrainY, 0, 1.0, 1);
        for (int i = 0; i < kCaseCount; ++i)
            images.push_back(Render(kCases[i].x, kCases[i].y, kCases[i].angle, kCases[i].scale, 100 + i));
        CImageBuffer image;
        if (!ToImage(train, image))
            return;
        model.multiLevel = true;
        model.workingLevel = 0;
        // The training window runs from 265 to 375 across and 185 to 295 down, leaving about 5
        // pixels around the 100-pixel plate.
        trained = model.Train(&image, 1, CPackedPoint(int(kTrainX) - 55, int(kTrainY) - 55),
                              CPackedPoint(int(kTrainX) + 55, int(kTrainY) + 55), false, false);
    }
};

// The fixture is built on the first call. Benchmarks call this ahead of their timed loop, so
// rendering and training stay out of the figures.
Bench& TheBench() {
    static Bench bench;
    return bench;
}

// Misses are only counted and add nothing to the sums, so the means describe found results alone.
// A mean of -1 marks a run that found nothing, which a zero would show as a perfect result.
struct Errors {
    double sumPos = 0, maxPos = 0, sumAngle = 0, maxAngle = 0;
    int found = 0, missed = 0;
    void Add(bool ok, double dx, double dy, double da) {
        if (!ok) {
            ++missed;
            return;
        }
        // The angle difference is not wrapped, so callers must pass both angles in the same signed
        // range: 359 against -1 would count as 360 degrees.
        const double p = std::hypot(dx, dy), a = std::fabs(da);
        ++found;
        sumPos += p;
        sumAngle += a;
        maxPos = std::max(maxPos, p);
        maxAngle = std::max(maxAngle, a);
    }
    void Report(benchmark::State& state) const {
        state.counters["pos_err_mean"] = found ? sumPos / found : -1;
        state.counters["pos_err_max"] = maxPos;
        state.counters["angle_err_mean"] = found ? sumAngle / found : -1;
        state.counters["angle_err_max"] = maxAngle;
        state.counters["missed"] = missed;
    }
};

void BM_ContourMatcher(benchmark::State& state) {
    Bench& b = TheBench();
    if (!b.trained) {
        state.SkipWithError("training failed");
        return;
    }
    std::vector<CImageBuffer> images(kCaseCount);
    for (int i = 0; i < kCaseCount; ++i)
        ToImage(b.images[i], images[i]);
    const CModelLevel& level = b.model.GetLevel(0);
    CPyramidMatcher matcher;
    // The angle and scale tolerances just span the extremes in kCases, 30 degrees and 5 percent; a
    // case outside them needs wider values here and in both OpenCV benchmarks.
    matcher.positionTolerance = 3;
    matcher.angleTolerance = 30;
    matcher.scaleTolerance = 5;
    matcher.minScore = 70;
    matcher.minContourLength = 10;
    // The search uses the edge threshold held by the trained model, so the two stay in step.
    matcher.edgeThreshold = b.model.edgeThreshold;
    matcher.levelMode = static_cast<int>(state.range(0));
    CSearchArea area{CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), nullptr};
    Errors errors;
    int i = 0;
    for (auto _ : state) {
        CImageBuffer edges;
        const Case& c = kCases[i];
        const bool ok = matcher.FindModel(b.model, &images[i], &edges, area, false);
        state.PauseTiming();
        if (ok) {
            // Result fields are fixed point with 14 fractional bits: a scale of 16384 is 1.0.
            const CMatchCandidate& r = matcher.GetResults()[0];
            // Where the model centre lands for the true pose; pixel indices sit half a pixel below
            // scene coordinates.
            const double a = c.angle * M_PI / 180, px = level.centreX + 0.5 - kTrainX,
                         py = level.centreY + 0.5 - kTrainY;
            // The offset from the training centre is scaled and turned with the plate, then moved
            // to its true position. With a model centre of 320, 240, the offset is 0.13 both ways,
            // and the third case (angle 7, scale 1) expects about 255.36, 188.04.
            const double ex = c.x + c.scale * (std::cos(a) * px - std::sin(a) * py) - 0.5;
            const double ey = c.y + c.scale * (std::sin(a) * px + std::cos(a) * py) - 0.5;
            if (std::getenv("BENCH_TRACE"))
                std::fprintf(
                    stderr,
                    "contour case %d: err %.2f %.2f angle %.2f scale %.3f score %d (true %.0f %.2f)\n", i,
                    r.imageX / 16384.0 - ex, r.imageY / 16384.0 - ey, r.imageAngle / 16384.0,
                    r.scale / 16384.0, r.score, c.angle, c.scale);
            errors.Add(true, r.imageX / 16384.0 - ex, r.imageY / 16384.0 - ey,
                       r.imageAngle / 16384.0 - c.angle);
        } else {
            errors.Add(false, 0, 0, 0);
        }
        i = (i + 1) % kCaseCount;
        state.ResumeTiming();
    }
    errors.Report(state);
}
BENCHMARK(BM_ContourMatcher)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Guil takes angles within 0..360, so the +-30 degree range is two detectors of 30 degrees each.
cv::Ptr<cv::GeneralizedHoughGuil> MakeGuil(const cv::Mat& templ, double minAngle, double maxAngle) {
    cv::Ptr<cv::GeneralizedHoughGuil> guil = cv::createGeneralizedHoughGuil();
    guil->setMinAngle(minAngle);
    guil->setMaxAngle(maxAngle);
    guil->setAngleStep(1);
    guil->setMinScale(0.95);
    guil->setMaxScale(1.05);
    guil->setScaleStep(0.01);
    guil->setAngleThresh(1000);
    guil->setScaleThresh(100);
    guil->setPosThresh(40);
    guil->setTemplate(templ);
    return guil;
}

void BM_GeneralizedHoughGuil(benchmark::State& state) {
    Bench& b = TheBench();
    const cv::Mat templ = b.train(cv::Rect(int(kTrainX) - 64, int(kTrainY) - 64, 128, 128)).clone();
    // The second range stands for -31 to 0 degrees; both reach one degree past the cases.
    cv::Ptr<cv::GeneralizedHoughGuil> guils[2] = {MakeGuil(templ, 0, 31), MakeGuil(templ, 329, 360)};
    Errors errors;
    int i = 0;
    for (auto _ : state) {
        cv::Vec4f best;
        int bestVotes = -1;
        for (auto& guil : guils) {
            std::vector<cv::Vec4f> found;
            std::vector<cv::Vec3i> votes;
            guil->detect(b.images[i], found, votes);
            // The first vote figure is the one for position. The best is kept across both
            // detectors, and on a tie the earlier result stays.
            for (size_t k = 0; k < found.size() && k < votes.size(); ++k)
                if (votes[k][0] > bestVotes) {
                    bestVotes = votes[k][0];
                    best = found[k];
                }
        }
        state.PauseTiming();
        const Case& c = kCases[i];
        if (bestVotes >= 0) {
            double angle = best[3];
            // Folds the upper range back to signed angles, 330 becoming -30, to match the cases.
            if (angle > 180)
                angle -= 360;
            if (std::getenv("BENCH_TRACE"))
                std::fprintf(stderr,
                             "guil case %d: %.2f %.2f scale %.3f angle %.1f (true %.2f %.2f %.2f %.0f)\n", i,
                             best[0], best[1], best[2], angle, c.x, c.y, c.scale, c.angle);
            errors.Add(true, best[0] - c.x, best[1] - c.y, angle - c.angle);
        } else {
            errors.Add(false, 0, 0, 0);
        }
        i = (i + 1) % kCaseCount;
        state.ResumeTiming();
    }
    errors.Report(state);
}
// Fixing the iterations to the case count visits each view exactly once, so the means weigh all
// cases equally.
BENCHMARK(BM_GeneralizedHoughGuil)->Unit(benchmark::kMillisecond)->Iterations(kCaseCount);

void BM_RotatedMatchTemplate(benchmark::State& state) {
    Bench& b = TheBench();
    const cv::Mat templ = b.train(cv::Rect(int(kTrainX) - 60, int(kTrainY) - 60, 120, 120)).clone();
    // Templates at every whole degree of the range and three scales, made once.
    struct Turned {
        cv::Mat image;
        double angle, scale;
    };
    // 61 angles at three scales give 183 templates, and every timed iteration matches all of them.
    std::vector<Turned> turned;
    for (int a = -30; a <= 30; ++a)
        for (double s : {0.95, 1.0, 1.05}) {
            // getRotationMatrix2D turns counter-clockwise on screen; our angles turn clockwise.
            const cv::Mat r = cv::getRotationMatrix2D(cv::Point2f(59.5f, 59.5f), -a, s);
            // The Mat must be new in each pass: storing it shares its pixels, and warping again
            // into the same one would overwrite the templates already stored.
            cv::Mat out;
            cv::warpAffine(templ, out, r, templ.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            turned.push_back({out, double(a), s});
        }
    Errors errors;
    int i = 0;
    for (auto _ : state) {
        // The normalised score cannot fall below -1, so the first template always replaces this
        // start value.
        double bestScore = -2, bx = 0, by = 0, ba = 0;
        for (const Turned& t : turned) {
            cv::Mat result;
            cv::matchTemplate(b.images[i], t.image, result, cv::TM_CCOEFF_NORMED);
            double maxVal;
            cv::Point loc;
            cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &loc);
            if (maxVal > bestScore) {
                bestScore = maxVal;
                // The match location is the template's top-left pixel; 59.5 leads to its centre
                // and 0.5 to scene coordinates, so 111 becomes 171.
                bx = loc.x + 59.5 + 0.5;
                by = loc.y + 59.5 + 0.5;
                ba = t.angle;
            }
        }
        state.PauseTiming();
        const Case& c = kCases[i];
        if (std::getenv("BENCH_TRACE"))
            std::fprintf(stderr, "template case %d: %.2f %.2f angle %.1f score %.3f (true %.2f %.2f %.0f)\n",
                         i, bx, by, ba, bestScore, c.x, c.y, c.angle);
        // Some template always scores best, so a score above 0.5 decides whether the view counts
        // as found.
        errors.Add(bestScore > 0.5, bx - c.x, by - c.y, ba - c.angle);
        i = (i + 1) % kCaseCount;
        state.ResumeTiming();
    }
    errors.Report(state);
}
BENCHMARK(BM_RotatedMatchTemplate)->Unit(benchmark::kMillisecond)->Iterations(kCaseCount);

} // namespace
