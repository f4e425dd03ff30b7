// Image processing beside OpenCV on the same 640x480 image in the same run: histograms and the
// automatic bimodal threshold (against calcHist and Otsu's threshold), the 3 x 3 median, the
// gradient filter, erosion (our local maximum, OpenCV's dilate) and the pyramid.
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "inspection/threshold/thr_params.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/filters/scale_filters.h"
#include "vision/histogram/histogram.h"
#include "vision/threshold/threshold_mgr.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

namespace {

// Corners are inclusive wherever this size is used: windows, rectangles and filter ranges end at
// kWidth - 1 and kHeight - 1, that is at column 639 and row 479.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// One random two-mode grey image shared by both sides.
struct Image {
    CImageBuffer buffer;
    CImageDraw draw;
    cv::Mat mat;

    Image() {
        // The window has to be set before the pixel loop, which writes straight through GetRows().
        buffer.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        std::mt19937 rng(42);
        std::normal_distribution<double> dark(70, 20), bright(180, 25);
        mat.create(kHeight, kWidth, CV_8UC1);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // The modes alternate in a checkerboard of 40-pixel squares: (0, 0) gives 0 + 0,
                // even, so dark; (40, 0) gives 1 + 0, odd, so bright. That makes 16 x 12 squares,
                // half of them in each mode.
                const double v = ((x / 40 + y / 40) % 2 ? bright : dark)(rng);
                // The normal distribution has no bounds, and converting a double outside 0..255 to
                // uint8_t is undefined, so the clamp must come before the cast.
                const uint8_t p = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
                buffer.GetRows()[y][x] = p;
                mat.at<uint8_t>(y, x) = p;
            }
        draw.SelectImage(&buffer);
    }
};

Image& TheImage() {
    // Built on first use and then shared, so both sides work on identical pixels. The benchmarks
    // must leave it unchanged, or the ones that run later would measure a different image.
    static Image image;
    return image;
}

void BM_HistogramRegion_Ours(benchmark::State& state) {
    Image& img = TheImage();
    CRunRegion region;
    region.FromRect(CIntRect(0, 0, kWidth - 1, kHeight - 1), true);
    CHistogram h;
    const CPackedPoint first(0, 0), last(kWidth - 1, kHeight - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(h.AddRegionSampled(img.buffer.GetRows(), region, first, last, 10000, 10000));
}
BENCHMARK(BM_HistogramRegion_Ours);

void BM_HistogramRect_Ours(benchmark::State& state) {
    Image& img = TheImage();
    CHistogram h;
    for (auto _ : state)
        benchmark::DoNotOptimize(h.AddRect(img.buffer.GetRows(), CIntRect(0, 0, kWidth - 1, kHeight - 1)));
}
BENCHMARK(BM_HistogramRect_Ours);

void BM_Histogram_OpenCV(benchmark::State& state) {
    Image& img = TheImage();
    cv::Mat hist;
    const int channels[] = {0}, sizes[] = {256};
    // calcHist excludes the upper bound, so the range has to end at 256 for level 255 to be
    // counted. With 256 bins each grey level gets a bin of its own.
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    for (auto _ : state) {
        cv::calcHist(&img.mat, 1, channels, cv::Mat(), hist, 1, sizes, ranges);
        benchmark::DoNotOptimize(hist.data);
    }
}
BENCHMARK(BM_Histogram_OpenCV);

// Histogram, level and a binarised output image of the whole frame.
void BM_BimodalThreshold_Ours(benchmark::State& state) {
    Image& img = TheImage();
    CThrMgrParams selection;
    selection.SetType(THR_TYPE_AUTOBIMODAL);
    CThresholdMgr mgr;
    mgr.Configure(selection, nullptr, 0, nullptr);
    CRunRegion region;
    region.FromRect(CIntRect(0, 0, kWidth - 1, kHeight - 1), true);
    CImageBuffer target;
    // BinarizeRegion receives bare rows, so the target needs its window, of the frame's size,
    // before GetRows() is passed on.
    target.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
    for (auto _ : state) {
        // Reset is inside the timed loop, so its cost is part of the figure and each pass starts
        // from a reset manager.
        mgr.Reset();
        benchmark::DoNotOptimize(mgr.BinarizeRegion(img.draw, target.GetRows(), CPackedPoint(0, 0), region, 0, 255));
    }
    state.counters["level"] = mgr.GetThreshold();
}
BENCHMARK(BM_BimodalThreshold_Ours);

void BM_OtsuThreshold_OpenCV(benchmark::State& state) {
    Image& img = TheImage();
    cv::Mat out;
    double level = 0;
    for (auto _ : state) {
        // With THRESH_OTSU the level argument 0 is ignored, and the return value is the level
        // OpenCV worked out. THRESH_BINARY sets pixels strictly above it to 255: for a level of
        // 125 those from 126 up.
        level = cv::threshold(img.mat, out, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        benchmark::DoNotOptimize(out.data);
    }
    // Otsu's pixels above the level are ours at or above level + 1.
    state.counters["level"] = level + 1;
}
BENCHMARK(BM_OtsuThreshold_OpenCV);

const CPackedPoint kFirst(0, 0), kLast(kWidth - 1, kHeight - 1);

void BM_Median3x3_Ours(benchmark::State& state) {
    Image& img = TheImage();
    CImageBuffer target;
    CMedianFilter filter;
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.Apply(kFirst, kLast, nullptr));
}
BENCHMARK(BM_Median3x3_Ours);

void BM_MedianBlur3_OpenCV(benchmark::State& state) {
    Image& img = TheImage();
    cv::Mat out;
    for (auto _ : state) {
        cv::medianBlur(img.mat, out, 3);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_MedianBlur3_OpenCV);

// Both directions at distance 1, the larger difference kept.
void BM_Gradient_Ours(benchmark::State& state) {
    Image& img = TheImage();
    CImageBuffer target;
    CGradientFilter filter;
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.Apply(kFirst, kLast, nullptr, 1));
}
BENCHMARK(BM_Gradient_Ours);

// Both Sobel derivatives into 8-bit absolute values, the larger kept.
void BM_Sobel_OpenCV(benchmark::State& state) {
    Image& img = TheImage();
    cv::Mat gx, gy, out;
    for (auto _ : state) {
        // A 3 x 3 Sobel on 8-bit pixels reaches 4 * 255 = 1020 with either sign, hence the 16-bit
        // signed output; 8 bits would lose the negative slopes.
        cv::Sobel(img.mat, gx, CV_16S, 1, 0, 3);
        cv::Sobel(img.mat, gy, CV_16S, 0, 1, 3);
        // The conversion saturates at 255. Writing back into gx changes its type from 16 to 8
        // bits, so the buffer is allocated anew here and again by the next pass's Sobel, inside
        // the timing.
        cv::convertScaleAbs(gx, gx);
        cv::convertScaleAbs(gy, gy);
        cv::max(gx, gy, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Sobel_OpenCV);

void BM_Erode3x3_Ours(benchmark::State& state) {
    Image& img = TheImage();
    CImageBuffer target;
    CErodeFilter filter;
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.Erode(kFirst, kLast, 1, nullptr));
}
BENCHMARK(BM_Erode3x3_Ours);

// The same local maximum.
void BM_Dilate3x3_OpenCV(benchmark::State& state) {
    Image& img = TheImage();
    cv::Mat out, kernel = cv::Mat::ones(3, 3, CV_8U);
    for (auto _ : state) {
        // The anchor (-1, -1) means the kernel's centre. Replicated border pixels repeat ones
        // already under the kernel, so at the frame's edge the result is the maximum of the real
        // neighbours.
        cv::dilate(img.mat, out, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Dilate3x3_OpenCV);

void BM_Pyramid1_Ours(benchmark::State& state) {
    Image& img = TheImage();
    CScaleFilter filter;
    filter.SetSource(&img.buffer);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.BuildPyramid(kFirst, kLast, nullptr, 1, 0));
        // The levels are released within the timed loop, so each pass builds them again and the
        // figure covers building and freeing.
        filter.FreeLevels();
    }
}
BENCHMARK(BM_Pyramid1_Ours);

void BM_PyrDown_OpenCV(benchmark::State& state) {
    Image& img = TheImage();
    cv::Mat out;
    for (auto _ : state) {
        // Without a size argument the output is half the source each way, 320 x 240, smoothed with
        // a 5 x 5 Gaussian before the reduction.
        cv::pyrDown(img.mat, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_PyrDown_OpenCV);

} // namespace
