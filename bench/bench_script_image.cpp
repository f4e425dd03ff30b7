// The pixel work of a script's Image.Filter (3 x 3 integer and double weights) and Image.Threshold
// on a 640 x 480 window, beside OpenCV doing the same (filter2D with saturation, LUT) in the same run.
#include "script/lib/image_natives.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

namespace {

// Each benchmark builds its own Plane before the timed loop, then gives the script functions its
// row pointers or OpenCV its matrix. The script functions work on the plane's own pixels, so a
// pass starts from what the pass before it left, while OpenCV reads an unchanged source and writes
// to a second matrix. DoNotOptimize keeps the compiler from dropping results that nothing else
// reads.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The fixed seed gives each Plane the same noise. The row pointers lead into `pixels` (row 2
// starts at offset 1280), so that vector must not be resized after construction.
struct Plane {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t*> rows;
    cv::Mat mat;

    Plane() : pixels(size_t(kWidth) * kHeight), rows(kHeight) {
        std::mt19937 rng(80);
        for (auto& p : pixels)
            p = static_cast<uint8_t>(rng());
        for (int y = 0; y < kHeight; ++y)
            rows[size_t(y)] = pixels.data() + size_t(y) * kWidth;
        // The clone owns its pixels, so filtering through `rows` leaves the matrix as it was.
        mat = cv::Mat(kHeight, kWidth, CV_8UC1, pixels.data()).clone();
    }
};

const int16_t kWindow[4] = {0, 0, kWidth - 1, kHeight - 1};
// The weights add up to 1, so a flat area of 100 stays at 500 - 400 = 100.
const int32_t kSharpen[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};
const double kSmooth[9] = {0.0625, 0.125, 0.0625, 0.125, 0.25, 0.125, 0.0625, 0.125, 0.0625};

void BM_FilterInt_Ours(benchmark::State& state) {
    Plane p;
    for (auto _ : state) {
        FilterRect(p.rows.data(), kWindow, kSharpen, false);
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(BM_FilterInt_Ours);

void BM_FilterDouble_Ours(benchmark::State& state) {
    Plane p;
    int32_t weights[9];
    // Converted once ahead of the loop, so the time covers the filter alone.
    DoubleFilterWeights(kSmooth, weights);
    for (auto _ : state) {
        FilterRect(p.rows.data(), kWindow, weights, true);
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(BM_FilterDouble_Ours);

void BM_Filter_OpenCV(benchmark::State& state) {
    Plane p;
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 0, -1, 0, -1, 5, -1, 0, -1, 0);
    cv::Mat out;
    for (auto _ : state) {
        cv::filter2D(p.mat, out, CV_8U, kernel);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Filter_OpenCV);

void BM_Threshold_Ours(benchmark::State& state) {
    Plane p;
    for (auto _ : state) {
        uint8_t table[256];
        // Built anew in each pass, so the table's cost is part of the time.
        BuildThresholdTable(0, 255, 128, 100, 20, table);
        MapRect(p.rows.data(), kWindow, table);
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(BM_Threshold_Ours);

void BM_Threshold_OpenCV(benchmark::State& state) {
    Plane p;
    cv::Mat table(1, 256, CV_8U), out;
    BuildThresholdTable(0, 255, 128, 100, 20, table.data);
    for (auto _ : state) {
        cv::LUT(p.mat, table, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Threshold_OpenCV);

} // namespace
