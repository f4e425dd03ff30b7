// The colour tools and the filter steps beside OpenCV in the same run: each filter step on a
// 640x480 box against OpenCV's equivalent, and one inspection of each tool (colour monitoring on a
// 200x200 region, the colour tool with three colours, a five-step filter chain).
#include "foundation/stream/raw_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image.h"
#include "imaging/image/image_buffer.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/color/color_mon_sensor.h"
#include "sensors/color/cs_sensor.h"
#include "sensors/filter/preprocessing_sensor.h"
#include "sensors/tests/sensor_modules_test_util.h"
#include "vision/tables/filter_tables.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

namespace {

// Times single filter steps and whole tool runs on one noisy checkerboard, built once from a fixed
// seed and held both in the imaging classes and as OpenCV matrices, so that both sides read the
// same pixels. The step benchmarks come in pairs: Step drives ProcessFilter for our side, and the
// other half calls OpenCV directly or through Kernel3. The tool benchmarks use a second shared
// scene, which copies those pixels into a colour camera image; they add a sensor to its product
// and time RunSensor. Nothing here sets OpenCV's thread count, so its own default applies.
constexpr int kW = 640, kH = 480;

struct Images {
    CImageBuffer grey;
    CColorImage colour;
    cv::Mat greyMat, colourMat;
    // The filter tables are set up here because Step reaches its images through TheImages, which
    // puts this ahead of its first ProcessFilter call.
    Images() {
        InitFilterTables();
        grey.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        greyMat.create(kH, kW, CV_8UC1);
        colourMat.create(kH, kW, CV_8UC3);
        std::mt19937 rng(7);
        std::normal_distribution<double> dark(70, 20), bright(180, 25);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // Clamped before the cast: a normal draw can fall outside 0..255, and converting
                // such a double to uint8_t is undefined.
                const auto v = [&](bool b) {
                    return static_cast<uint8_t>(std::clamp((b ? bright : dark)(rng), 0.0, 255.0));
                };
                // Squares of 40 pixels alternate. Where on is true, green and blue are bright and
                // red is dark; elsewhere it is the reverse. At the mean levels an on pixel gets
                // the intensity (70 + 2 * 180 + 180) / 4 = 152 and an off pixel (180 + 2 * 70 +
                // 70) / 4 = 97.
                const bool on = (x / 40 + y / 40) % 2;
                const uint8_t g = v(on), r = v(!on), b = v(on);
                grey.GetRows()[y][x] = g;
                greyMat.at<uint8_t>(y, x) = g;
                colour.GetRedRows()[y][x] = r;
                colour.GetGreenRows()[y][x] = g;
                colour.GetBlueRows()[y][x] = b;
                colour.GetRows()[y][x] = static_cast<uint8_t>((r + 2 * g + b) / 4);
                // Red goes first, against OpenCV's usual blue-green-red order, so whatever
                // converts this matrix must use the RGB codes.
                colourMat.at<cv::Vec3b>(y, x) = cv::Vec3b(r, g, b);
            }
    }
};

// Shared by the whole run: a step may read these images but must not write to them, or later
// benchmarks would measure other pixels.
Images& TheImages() {
    static Images images;
    return images;
}

// One item serves every step type, with the stretch limits and the intensity mode filled in
// whatever the type. The images are fetched before the loop, which keeps building them out of the
// time, and the target lives on from one iteration to the next.
void Step(benchmark::State& state, int type, bool colour = false) {
    Images& im = TheImages();
    CFilterItem item;
    item.type = static_cast<uint8_t>(type);
    item.stretch.LowRed = 40;
    item.stretch.HighRed = 200;
    item.intensity.Mode = 5;
    CImageBuffer greyTarget;
    CColorImage colourTarget;
    // The intensity step turns colour into grey, so it gets a grey target even when its source is
    // the colour image.
    CZORImage* target =
        colour && type != STEP_INTENSITY ? static_cast<CZORImage*>(&colourTarget) : &greyTarget;
    CZORImage* source = colour ? static_cast<CZORImage*>(&im.colour) : &im.grey;
    const uint32_t c0 = CPackedPoint(0, 0).ToWord(), c1 = CPackedPoint(kW - 1, kH - 1).ToWord();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProcessFilter(nullptr, nullptr, source, target, c0, c1, item, nullptr));
}

// The clone keeps the constant array untouched. The sums are held in signed 16 bits because a
// kernel with negative weights can go below zero; convertScaleAbs then takes the magnitude and
// saturates at 255. With kLaplace, a pixel of 100 among neighbours of 110 gives 800 - 880 = -80,
// stored as 80.
void Kernel3(benchmark::State& state, const float (&k)[9], double scale) {
    Images& im = TheImages();
    cv::Mat kernel = cv::Mat(3, 3, CV_32F, const_cast<float*>(k)).clone() * scale, out;
    for (auto _ : state) {
        cv::filter2D(im.greyMat, out, CV_16S, kernel);
        cv::convertScaleAbs(out, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// The weights add up to 8 * 7 + 8 = 64, so at a scale of 1/64 a flat area keeps its level.
const float kSmooth[9] = {7, 7, 7, 7, 8, 7, 7, 7, 7};
// The weights add up to 0, so a flat area gives 0 and only changes of level remain.
const float kLaplace[9] = {-1, -1, -1, -1, 8, -1, -1, -1, -1};

// ---- steps ----
void BM_Copy_Ours(benchmark::State& s) {
    Step(s, STEP_COPY);
}
void BM_Copy_OpenCV(benchmark::State& s) {
    cv::Mat out;
    for (auto _ : s) {
        TheImages().greyMat.copyTo(out);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_Smooth_Ours(benchmark::State& s) {
    Step(s, STEP_SMOOTH);
}
void BM_Smooth_OpenCV(benchmark::State& s) {
    Kernel3(s, kSmooth, 1.0 / 64);
}
void BM_Laplace_Ours(benchmark::State& s) {
    Step(s, STEP_LAPLACE);
}
void BM_Laplace_OpenCV(benchmark::State& s) {
    Kernel3(s, kLaplace, 1.0);
}
void BM_Kirsch_Ours(benchmark::State& s) {
    Step(s, STEP_KIRSCH);
}
void BM_Kirsch_OpenCV(benchmark::State& s) {
    // The eight neighbours as row and column, clockwise from the top left. Kernel n puts 5/16 on
    // three consecutive ones from entry n and -3/16 on the other five, which cancel on a flat
    // area. The % 8 closes the ring: n = 7 takes left, top left and top. With a top row of 180 and
    // 70 elsewhere, n = 0 gives 15 * 110 / 16 = 103.
    const int border[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}, {1, 0}};
    std::vector<cv::Mat> kernels;
    for (int n = 0; n < 8; ++n) {
        cv::Mat k(3, 3, CV_32F, cv::Scalar(-3.0f / 16));
        k.at<float>(1, 1) = 0;
        for (int i = 0; i < 3; ++i)
            k.at<float>(border[(n + i) % 8][0], border[(n + i) % 8][1]) = 5.0f / 16;
        kernels.push_back(k);
    }
    cv::Mat out, one, best;
    for (auto _ : s) {
        for (int n = 0; n < 8; ++n) {
            cv::filter2D(TheImages().greyMat, out, CV_16S, kernels[size_t(n)]);
            cv::convertScaleAbs(out, one);
            // The first direction overwrites best, which still holds the maximum of the previous
            // iteration; the other seven can only raise it.
            if (n == 0)
                one.copyTo(best);
            else
                cv::max(best, one, best);
        }
        benchmark::DoNotOptimize(best.data);
    }
}
void BM_Median_Ours(benchmark::State& s) {
    Step(s, STEP_MEDIAN);
}
void BM_Median_OpenCV(benchmark::State& s) {
    cv::Mat out;
    for (auto _ : s) {
        cv::medianBlur(TheImages().greyMat, out, 3);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_Erode_Ours(benchmark::State& s) {
    Step(s, STEP_ERODE);
}
// The names are crossed on purpose of the pairing: STEP_ERODE stands beside cv::dilate, the 3x3
// maximum, under which dark shapes shrink.
void BM_Erode_OpenCVDilate(benchmark::State& s) {
    cv::Mat out, k = cv::Mat::ones(3, 3, CV_8U);
    for (auto _ : s) {
        cv::dilate(TheImages().greyMat, out, k);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_Dilate_Ours(benchmark::State& s) {
    Step(s, STEP_DILATE);
}
// The reverse pairing: cv::erode takes the 3x3 minimum, under which dark shapes grow.
void BM_Dilate_OpenCVErode(benchmark::State& s) {
    cv::Mat out, k = cv::Mat::ones(3, 3, CV_8U);
    for (auto _ : s) {
        cv::erode(TheImages().greyMat, out, k);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_Flip_Ours(benchmark::State& s) {
    Step(s, STEP_FLIP);
}
void BM_Flip_OpenCV(benchmark::State& s) {
    cv::Mat out;
    for (auto _ : s) {
        // Code 0 flips top to bottom, so row 0 lands in row 479.
        cv::flip(TheImages().greyMat, out, 0);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_LinearStretch_Ours(benchmark::State& s) {
    Step(s, STEP_LINEAR_STRETCH);
}
void BM_LinearStretch_OpenCVLut(benchmark::State& s) {
    cv::Mat lut(1, 256, CV_8U), out;
    // The limits 40 and 200 must match those Step puts into item.stretch. Integer division makes
    // the factor 25500 / 160 = 159, so 120 maps to 80 * 159 / 100 = 127, and 199 to 252, just
    // short of the 255 that starts at 200.
    for (int v = 0; v < 256; ++v)
        lut.at<uint8_t>(v) = static_cast<uint8_t>(v < 40     ? 0
                                                  : v >= 200 ? 255
                                                             : (v - 40) * (25500 / 160) / 100);
    for (auto _ : s) {
        cv::LUT(TheImages().greyMat, lut, out);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_Intensity_Ours(benchmark::State& s) {
    Step(s, STEP_INTENSITY, true);
}
void BM_Intensity_OpenCV(benchmark::State& s) {
    cv::Mat out;
    for (auto _ : s) {
        cv::cvtColor(TheImages().colourMat, out, cv::COLOR_RGB2GRAY);
        benchmark::DoNotOptimize(out.data);
    }
}
void BM_BlobFilter_Ours(benchmark::State& s) {
    Step(s, STEP_BLOB_FILTER);
}
// Keeps the grey level of pixels above 127 whose 4-connected blob has at least 10 pixels, and
// blacks out the rest: a lone speck of 9 pixels goes, one of 10 stays. With 4-connectivity, bright
// squares that touch only at a corner do not join there.
void BM_BlobFilter_OpenCV(benchmark::State& s) {
    cv::Mat binary, labels, stats, centroids, out;
    for (auto _ : s) {
        cv::threshold(TheImages().greyMat, binary, 127, 1, cv::THRESH_BINARY);
        const int n = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 4);
        std::vector<uint8_t> keep(size_t(n), 0);
        // Starts at 1 because label 0 is the background, whose entry must stay 0.
        for (int k = 1; k < n; ++k)
            keep[size_t(k)] = stats.at<int>(k, cv::CC_STAT_AREA) >= 10;
        out = cv::Mat::zeros(binary.size(), CV_8U);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                if (keep[size_t(labels.at<int>(y, x))])
                    out.at<uint8_t>(y, x) = TheImages().greyMat.at<uint8_t>(y, x);
        benchmark::DoNotOptimize(out.data);
    }
}

// Results are reported in the order of registration, so each step stands directly above its OpenCV
// counterpart.
BENCHMARK(BM_Copy_Ours);
BENCHMARK(BM_Copy_OpenCV);
BENCHMARK(BM_Smooth_Ours);
BENCHMARK(BM_Smooth_OpenCV);
BENCHMARK(BM_Laplace_Ours);
BENCHMARK(BM_Laplace_OpenCV);
BENCHMARK(BM_Kirsch_Ours);
BENCHMARK(BM_Kirsch_OpenCV);
BENCHMARK(BM_Median_Ours);
BENCHMARK(BM_Median_OpenCV);
BENCHMARK(BM_Erode_Ours);
BENCHMARK(BM_Erode_OpenCVDilate);
BENCHMARK(BM_Dilate_Ours);
BENCHMARK(BM_Dilate_OpenCVErode);
BENCHMARK(BM_Flip_Ours);
BENCHMARK(BM_Flip_OpenCV);
BENCHMARK(BM_LinearStretch_Ours);
BENCHMARK(BM_LinearStretch_OpenCVLut);
BENCHMARK(BM_Intensity_Ours);
BENCHMARK(BM_Intensity_OpenCV);
BENCHMARK(BM_BlobFilter_Ours);
BENCHMARK(BM_BlobFilter_OpenCV);

// ---- tools: one inspection each on a colour camera image ----
struct ToolScene {
    ToolScene() {
        InitFilterTables();
        RegisterSensorsLayerModules();
        InstallFakeCamera(kW, kH, true);
        GetModelIdentity().imagerType = 6;
        image.imageType = IMAGE_TYPE_CAMERA_COLOR;
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        Images& im = TheImages();
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                image.GetRedRows()[y][x] = im.colour.GetRedRows()[y][x];
                image.GetGreenRows()[y][x] = im.colour.GetGreenRows()[y][x];
                image.GetBlueRows()[y][x] = im.colour.GetBlueRows()[y][x];
                image.GetRows()[y][x] = im.colour.GetRows()[y][x];
            }
        draw.AttachImage(&image, false);
    }
    // The sensor joins the shared product and stays there after the benchmark. A tool with a
    // second region gets the whole image for it, so r limits the first region only.
    CSensor* Add(int type, const CIntRect& r) {
        CSensor* s = CreateSensor(type);
        AddSensorToProduct(&product, s);
        s->m_region.Create(7);
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(r);
        if (s->HasSecondRegion()) {
            s->m_secondRegion.Create(kShapeRect);
            static_cast<CShapeOPPpointsRECT&>(*s->m_secondRegion.GetShape())
                .SetFromRect(CIntRect(0, 0, kW - 1, kH - 1));
        }
        return s;
    }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
    }
    CImage image;
    CImageDraw draw;
    CProduct product{false};
};

ToolScene& TheScene() {
    static ToolScene scene;
    return scene;
}

void BM_ColorMonitoring200(benchmark::State& state) {
    ToolScene& sc = TheScene();
    // Both corners count, so this is 200x200 pixels. It does not line up with the 40-pixel squares
    // and takes in both kinds.
    CSensor* s = sc.Add(CColorMonSensor::kType, CIntRect(100, 100, 299, 299));
    sc.Run(s); // learns its colour
    for (auto _ : state)
        benchmark::DoNotOptimize(sc.Run(s));
}
BENCHMARK(BM_ColorMonitoring200);

void BM_ColorToolThreeColours(benchmark::State& state) {
    ToolScene& sc = TheScene();
    auto* s = static_cast<CCSSensor*>(sc.Add(CCSSensor::kType, CIntRect(0, 0, 39, 39)));
    sc.Run(s);
    // The first colour came from an off square at the origin. The square at 40, 0 is an on one;
    // the square at 200, 200 has 5 + 5 = 10, an even sum, and so is off again.
    for (const CIntRect& r : {CIntRect(40, 0, 79, 39), CIntRect(200, 200, 239, 239)}) {
        char none = 0;
        CZorRawInStream in(&none, 0);
        s->Load(in, '-'); // a new colour, taught from the region at the next run
        // The region must be in place between Load and Run, as that run teaches from it. The last
        // one set, at 200, 200, is also the region that the timed loop inspects.
        s->m_region.Create(7);
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(r);
        sc.Run(s);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(sc.Run(s));
    state.counters["colours"] = s->Colors().GetCount();
}
BENCHMARK(BM_ColorToolThreeColours);

void BM_FilterChainFiveSteps(benchmark::State& state) {
    ToolScene& sc = TheScene();
    auto* s = static_cast<CPreProcessingSensor*>(
        sc.Add(CPreProcessingSensor::kType, CIntRect(0, 0, kW - 1, kH - 1)));
    CFilterItem smooth, median, erode, stretch, flip;
    smooth.type = STEP_SMOOTH;
    median.type = STEP_MEDIAN;
    erode.type = STEP_ERODE;
    stretch.type = STEP_LINEAR_STRETCH;
    flip.type = STEP_FLIP;
    // The aggregation step carries the others in its chain. Only their types are set, so the
    // stretch works with the default limits of CFilterItem, not with the 40 and 200 of Step.
    s->m_filter.type = STEP_AGGREGATION;
    s->m_filter.chain = {smooth, median, erode, stretch, flip};
    // No untimed run comes before this loop, so the sensor's first run counts in the time.
    for (auto _ : state)
        benchmark::DoNotOptimize(sc.Run(s));
}
BENCHMARK(BM_FilterChainFiveSteps);

} // namespace
