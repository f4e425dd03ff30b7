// Correlation search of a 64 × 64 template in a 640 × 480 or 1280 × 1024 image and the Hough line
// transform, each beside OpenCV's counterpart (matchTemplate TM_CCOEFF_NORMED, HoughLines) in the
// same run.

#include "bench/bench_scenes.h"
#include "imaging/hough/hough_transform_line.h"
#include "vision/search/integral_image_correlation.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace {

// The three search benchmarks look for one template in the same noise image, and the two line
// benchmarks work on the shared LineScene. Scenes are built once and kept in statics, so their
// cost stays out of the timed loops. Each search also checks that it found the place where the
// template was pasted, so a fast but wrong search is reported as an error instead of a time.
constexpr int kWidth = 640, kHeight = 480, kTemplate = 64;

// The seed is fixed, so each run of the program searches the same pixels. The matrices are filled
// before the row sets are made from their data pointers and steps; the step is passed because it
// need not equal the width.
struct Scene {
    cv::Mat image, templ;
    CRowSet imageRows, templateRows;
    Scene(int width, int height) {
        std::mt19937 rng(7);
        image.create(height, width, CV_8UC1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.at<uint8_t>(y, x) = static_cast<uint8_t>(rng() & 0xFF);
        templ.create(kTemplate, kTemplate, CV_8UC1);
        for (int y = 0; y < kTemplate; ++y)
            for (int x = 0; x < kTemplate; ++x) {
                // A smooth wave, a ramp rising to the right and noise of -6 to 6. The sum stays
                // between about 42 and 244, so the clamp does not flatten the pattern.
                const double v = 128 + 80 * std::sin(0.15 * x) * std::cos(0.11 * y) + 30.0 * x / kTemplate +
                                 static_cast<int>(rng() % 13) - 6;
                templ.at<uint8_t>(y, x) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        // The rectangle is a view of the image with the template's size and type, so copyTo writes
        // into the image itself. It ends at column 364 and row 250, inside both sizes.
        templ.copyTo(image(cv::Rect(301, 187, kTemplate, kTemplate)));
        MakeRowSetView(image.data, width, height, static_cast<int>(image.step), imageRows);
        MakeRowSetView(templ.data, kTemplate, kTemplate, static_cast<int>(templ.step), templateRows);
    }
};

// 640 x 480 (argument 0) or 1280 x 1024 (argument 1), the template at the same place.
const Scene& TheScene(const benchmark::State& state) {
    // The first call builds both sizes, even if only one is asked for.
    static Scene small(kWidth, kHeight), large(1280, 1024);
    return state.range(0) ? large : small;
}

void BM_RectangleAreaSearch(benchmark::State& state) {
    const Scene& s = TheScene(state);
    CRectangleAreaCorrelationAlgorithm search(1);
    // Set once before the loop, so preparing the template is not timed.
    search.SetTemplate(s.templateRows, 1);
    for (auto _ : state) {
        CZorArray<_IPOINT> p;
        CZorArray<int> scores;
        // Exactly one candidate must come back, at column 301; the arrays are new in each pass, so
        // earlier hits can't add to the count.
        if (search.ComputeCandidates(s.imageRows, p, scores, 0.5f, 1, 10) != 0 || p.GetSize() != 1 ||
            p[0].x != 301)
            state.SkipWithError("template not found");
    }
}
BENCHMARK(BM_RectangleAreaSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IntegralImageSearch(benchmark::State& state) {
    const Scene& s = TheScene(state);
    CIntegralImageCorrelationAlgorithm search(1, 1, 2);
    search.SetTemplate(s.templateRows, 1);
    for (auto _ : state) {
        CZorArray<_IPOINT> p;
        CZorArray<int> scores;
        // The same arguments and the same check as in the rectangle search, so the two times can
        // be compared.
        if (search.ComputeCandidates(s.imageRows, p, scores, 0.5f, 1, 10) != 0 || p.GetSize() != 1 ||
            p[0].x != 301)
            state.SkipWithError("template not found");
    }
}
BENCHMARK(BM_IntegralImageSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenCvMatchTemplate(benchmark::State& state) {
    const Scene& s = TheScene(state);
    cv::Mat result;
    for (auto _ : state) {
        cv::matchTemplate(s.image, s.templ, result, cv::TM_CCOEFF_NORMED);
        cv::Point at;
        // With this method the best match is the maximum. Its position is the template's top left
        // corner, and finding it in the map of scores (577 x 417 for the small image) is part of
        // the time.
        cv::minMaxLoc(result, nullptr, nullptr, nullptr, &at);
        if (at.x != 301)
            state.SkipWithError("template not found");
    }
}
BENCHMARK(BM_OpenCvMatchTemplate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The edge points of three lines and some clutter.
void BM_HoughLineTransform(benchmark::State& state) {
    const LineScene& s = TheLines();
    for (auto _ : state) {
        // Built in each pass, so votes don't pile up from one pass to the next. The points must be
        // set before Vote, and the votes cast before the lines are looked for.
        CHoughTransformLine<FPOINT, float> hough({0, 0}, {kWidth - 1, kHeight - 1}, false, 1, 1);
        hough.SetPoints(s.points);
        hough.Vote();
        CZorArray<CShapeOPPpointsLS> lines;
        hough.FindStrongLines(lines, 30, 10);
        benchmark::DoNotOptimize(lines.GetSize());
    }
    state.counters["points"] = s.points.GetSize();
}
BENCHMARK(BM_HoughLineTransform)->Unit(benchmark::kMillisecond);

void BM_OpenCvHoughLines(benchmark::State& state) {
    const LineScene& s = TheLines();
    for (auto _ : state) {
        std::vector<cv::Vec2f> lines;
        // Steps of 1 pixel and 1 degree, with a threshold of 54 votes. OpenCV starts from the
        // image, so finding its non-zero pixels is in its time, while the transform above is given
        // them as a list.
        cv::HoughLines(s.image, lines, 1, CV_PI / 180, 54);
        benchmark::DoNotOptimize(lines.size());
    }
}
BENCHMARK(BM_OpenCvHoughLines)->Unit(benchmark::kMillisecond);

} // namespace
