// The rewritten kernels beside their OpenCV counterparts, single thread, on one random image of
// 640 x 480 (argument 0) or 1280 x 1024 (argument 1) shared by both sides. Prints the bench
// table's rows for the pairs that ran (bench/table_rows.h).
#include "bench/bench_scenes.h"
#include "bench/table_rows.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/hough/hough_transform_circle.h"
#include "imaging/image/image_buffer.h"
#include "imaging/pixel/bit_image.h"
#include "inspection/threshold/thr_params.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/threshold/threshold.h"
#include "vision/threshold/threshold_mgr.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Bright and dark 40-pixel squares with Gaussian noise.
BenchImage& TheImage(benchmark::State& state) {
    return BenchImageBySize(state,
                            [rng = std::mt19937(42), dark = std::normal_distribution<double>(70, 20),
                             bright = std::normal_distribution<double>(180, 25)](int x, int y) mutable {
                                const double v = ((x / 40 + y / 40) % 2 ? bright : dark)(rng);
                                return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
                            });
}

// ---- Erosion with an 11 x 11 window (our erosion is the local maximum: OpenCV's dilate) ----

void BM_Erode11x11_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CImageBuffer target;
    CErodeFilter filter;
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.Erode(img.First(), img.Last(), 5, nullptr));
}
BENCHMARK(BM_Erode11x11_Ours)->Arg(0)->Arg(1);

void BM_Erode11x11_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out, kernel = cv::Mat::ones(11, 11, CV_8U);
    for (auto _ : state) {
        cv::dilate(img.mat, out, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Erode11x11_OpenCV)->Arg(0)->Arg(1);

// ---- Fixed-level binarisation of the whole image (with the grey range it measures) ----

void BM_BinariseToImage_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CImageDraw draw;
    draw.SelectImage(&img.buffer);
    CRunRegion region;
    region.FromRect(CIntRect(0, 0, img.width - 1, img.height - 1), true);
    CImageBuffer target;
    target.SetWindow(img.First(), img.Last(), 1);
    CFixedThreshold threshold;
    threshold.SetWindow(128, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            threshold.BinarizeRegion(draw, target.GetRows(), img.First(), region, 0, 255));
}
BENCHMARK(BM_BinariseToImage_Ours)->Arg(0)->Arg(1);

void BM_BinariseToBits_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CBitImage bits;
    CFixedThreshold threshold;
    threshold.SetWindow(128, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(threshold.BinarizeRectToBits(img.buffer.GetRows(), bits,
                                                              CIntRect(0, 0, img.width - 1, img.height - 1)));
}
BENCHMARK(BM_BinariseToBits_Ours)->Arg(0)->Arg(1);

void BM_Binarise_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    for (auto _ : state) {
        cv::threshold(img.mat, out, 127, 255, cv::THRESH_BINARY);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Binarise_OpenCV)->Arg(0)->Arg(1);

// ---- Automatic level (the one that splits the histogram with the least within-class variance, as
// Otsu's does), with the histogram it needs and the binarised image ----

void BM_BimodalThreshold_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CImageDraw draw;
    draw.SelectImage(&img.buffer);
    CThrMgrParams selection;
    selection.SetType(THR_TYPE_AUTOBIMODAL);
    CThresholdMgr mgr;
    mgr.Configure(selection, nullptr, 0, nullptr);
    CRunRegion region;
    region.FromRect(CIntRect(0, 0, img.width - 1, img.height - 1), true);
    CImageBuffer target;
    target.SetWindow(img.First(), img.Last(), 1);
    for (auto _ : state) {
        mgr.Reset();
        benchmark::DoNotOptimize(mgr.BinarizeRegion(draw, target.GetRows(), img.First(), region, 0, 255));
    }
    state.counters["level"] = mgr.GetThreshold();
}
BENCHMARK(BM_BimodalThreshold_Ours)->Arg(0)->Arg(1);

void BM_OtsuThreshold_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    double level = 0;
    for (auto _ : state) {
        level = cv::threshold(img.mat, out, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        benchmark::DoNotOptimize(out.data);
    }
    // Otsu's pixels above the level are ours at or above level + 1.
    state.counters["level"] = level + 1;
}
BENCHMARK(BM_OtsuThreshold_OpenCV)->Arg(0)->Arg(1);

// ---- Convolution and smoothing: 3 x 3 and 7 x 7 box, 5 x 5 binomial, a 5 x 5 kernel that is no product ----

CConvolveFilter::Kernel MakeKernel(int size, int which) {
    static const int binomial[5] = {1, 4, 6, 4, 1};
    CConvolveFilter::Kernel k;
    k.SetSize(size, true);
    for (int i = 0; i < size; ++i) {
        k[i].SetSize(size, true);
        for (int j = 0; j < size; ++j)
            k[i][j] = static_cast<int8_t>(which == 0   ? 1
                                          : which == 1 ? binomial[i] * binomial[j]
                                                       : (i * 7 + j * 3) % 9 - 4);
    }
    return k;
}

void RunConvolve(benchmark::State& state, int size, int which, int divisor) {
    BenchImage& img = TheImage(state);
    CImageBuffer target;
    CConvolveFilter filter;
    filter.SetKernel(MakeKernel(size, which), divisor, 1);
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.Apply(img.First(), img.Last(), nullptr));
}

void BM_Box3x3_Ours(benchmark::State& state) {
    RunConvolve(state, 3, 0, 9);
}
BENCHMARK(BM_Box3x3_Ours)->Arg(0)->Arg(1);

void BM_Box3x3_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    for (auto _ : state) {
        cv::blur(img.mat, out, cv::Size(3, 3));
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Box3x3_OpenCV)->Arg(0)->Arg(1);

// The 3 x 3 binomial kernel over 16 (its divisor shifts): the weights of OpenCV's 3 x 3 Gaussian
// with sigma 0. Ours rounds down and leaves the one-pixel border 0; OpenCV rounds to nearest and
// extends the border.
void BM_Gauss3x3_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CConvolveFilter::Kernel k;
    k.SetSize(3, true);
    for (int i = 0; i < 3; ++i) {
        k[i].SetSize(3, true);
        for (int j = 0; j < 3; ++j)
            k[i][j] = static_cast<int8_t>((i == 1 ? 2 : 1) * (j == 1 ? 2 : 1));
    }
    CImageBuffer target;
    CConvolveFilter filter;
    filter.SetKernel(k, 16, 1);
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.Apply(img.First(), img.Last(), nullptr));
}
BENCHMARK(BM_Gauss3x3_Ours)->Arg(0)->Arg(1);

void BM_GaussianBlur3x3_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    for (auto _ : state) {
        cv::GaussianBlur(img.mat, out, cv::Size(3, 3), 0);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_GaussianBlur3x3_OpenCV)->Arg(0)->Arg(1);

void BM_Box7x7_Ours(benchmark::State& state) {
    RunConvolve(state, 7, 0, 49);
}
BENCHMARK(BM_Box7x7_Ours)->Arg(0)->Arg(1);

void BM_Box7x7_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    for (auto _ : state) {
        cv::blur(img.mat, out, cv::Size(7, 7));
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Box7x7_OpenCV)->Arg(0)->Arg(1);

// The binomial kernel over 256: the weights of OpenCV's 5 x 5 Gaussian with sigma 0.
void BM_Binomial5x5_Ours(benchmark::State& state) {
    RunConvolve(state, 5, 1, 256);
}
BENCHMARK(BM_Binomial5x5_Ours)->Arg(0)->Arg(1);

void BM_Gaussian5x5_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    for (auto _ : state) {
        cv::GaussianBlur(img.mat, out, cv::Size(5, 5), 0);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Gaussian5x5_OpenCV)->Arg(0)->Arg(1);

void BM_Kernel5x5_Ours(benchmark::State& state) {
    RunConvolve(state, 5, 2, 7);
}
BENCHMARK(BM_Kernel5x5_Ours)->Arg(0)->Arg(1);

void BM_Filter2D5x5_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out, kernel(5, 5, CV_32F);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            kernel.at<float>(i, j) = static_cast<float>((i * 7 + j * 3) % 9 - 4) / 7.0f;
    for (auto _ : state) {
        cv::filter2D(img.mat, out, -1, kernel);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Filter2D5x5_OpenCV)->Arg(0)->Arg(1);

// ---- Circle Hough transform: two circles' edge points and noise, centre and radius cells of 2 or 3 px ----

std::vector<FPOINT> CirclePoints(const BenchImage& img) {
    std::vector<FPOINT> v;
    std::mt19937 rng(9);
    const double cx[2] = {img.width * 0.3, img.width * 0.65}, cy[2] = {img.height * 0.4, img.height * 0.6};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 400; ++i) {
            const double a = 2 * M_PI * i / 400, r = 60 + 30 * c;
            v.push_back({cx[c] + r * std::cos(a), cy[c] + r * std::sin(a)});
        }
    for (int i = 0; i < 200; ++i)
        v.push_back({static_cast<double>(rng() % img.width), static_cast<double>(rng() % img.height)});
    return v;
}

void BM_CircleHough_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    const std::vector<FPOINT> v = CirclePoints(img);
    CZorArray<FPOINT> points;
    points.SetSize(static_cast<int>(v.size()), true);
    for (size_t i = 0; i < v.size(); ++i)
        points[static_cast<int>(i)] = v[i];
    // 2-px cells at 1280 x 1024 would make an accumulator past the transform's limit (it refuses
    // them, as it did when it held one): 3-px cells there.
    const int step = state.range(0) ? 3 : 2;
    for (auto _ : state) {
        CHoughTransformCircle hough(img.First(), img.Last(), false, step, step);
        hough.SetPoints(points);
        int i, j, k;
        if (!hough.Vote() || hough.FindPeak(i, j, k) < 100) {
            state.SkipWithError("no circle found");
            break;
        }
    }
}
BENCHMARK(BM_CircleHough_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same circles drawn into an image: OpenCV finds them from the image's gradients.
void BM_CircleHough_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat filled(img.height, img.width, CV_8UC1, cv::Scalar(0));
    cv::circle(filled, cv::Point(int(img.width * 0.3), int(img.height * 0.4)), 60, cv::Scalar(255), -1);
    cv::circle(filled, cv::Point(int(img.width * 0.65), int(img.height * 0.6)), 90, cv::Scalar(255), -1);
    std::vector<cv::Vec3f> circles;
    for (auto _ : state) {
        cv::HoughCircles(filled, circles, cv::HOUGH_GRADIENT, 2, 20, 100, 30, 0, 0);
        benchmark::DoNotOptimize(circles.data());
    }
}
BENCHMARK(BM_CircleHough_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The rows compare one thread with one: OpenCV would otherwise spread a call over every core
    // the bench may use.
    cv::setNumThreads(1);
    std::vector<table_rows::Pair> pairs;
    const char* sizes[2] = {"640x480", "1280x1024"};
    for (int a = 0; a < 2; ++a) {
        const std::string arg = "/" + std::to_string(a), size = sizes[a];
        const std::string how = "bench_kernels, one thread, " + size + " squares with noise";
        pairs.push_back({"Gauss 3x3 (binomial / 16) " + size, "BM_Gauss3x3_Ours" + arg,
                         "BM_GaussianBlur3x3_OpenCV" + arg, how + ", vs cv::GaussianBlur 3x3"});
        pairs.push_back({"Binarise to bits, with grey range " + size, "BM_BinariseToBits_Ours" + arg,
                         "BM_Binarise_OpenCV" + arg, how + ", vs cv::threshold to bytes"});
        pairs.push_back({"Automatic bimodal level and binarise " + size, "BM_BimodalThreshold_Ours" + arg,
                         "BM_OtsuThreshold_OpenCV" + arg, how + ", vs cv::threshold with THRESH_OTSU"});
    }
    return table_rows::RunWithTable(argc, argv, pairs);
}
