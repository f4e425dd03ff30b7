// One inspection of the Defect Detection tool on a 300x300 region of a grey part with two spots,
// beside OpenCV computing the same difference (|live - model| less the tolerance), threshold and
// 8-connected labelling with areas in the same run.
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/flaw/defect_detect_sensor.h"
#include "sensors/tests/sensor_modules_test_util.h"
#include "vision/tables/filter_tables.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// Builds one synthetic scene on first use and shares it between two benchmarks. The constructor
// paints a clean part, runs the tool on it, repaints with spots, then copies the learned
// reference, the tolerance and the live pixels into OpenCV matrices. Each benchmark then inspects
// the same spotted pixels against the same model, and reports a defect count so the two results
// can be compared.
constexpr int kW = 640, kH = 480;
const CIntRect kRegion(170, 90, 469, 389); // 300 x 300

// Each spot covers more than the 100 pixels the OpenCV count asks for: radius 9 gives 253, radius
// 6 gives 113.
int Part(int x, int y, bool spots) {
    if (spots && (std::hypot(x - 260, y - 180) <= 9 || std::hypot(x - 380, y - 300) <= 6))
        return 10;
    // A soft-edged disc: the term is 0.5 at distance 110 and nearly 1 at the centre, where the
    // grey is 50 + 48 + 120 = 218.
    const double disc = 1.0 / (1.0 + std::exp((std::hypot(x - 320, y - 240) - 110) / 8.0));
    return static_cast<int>(std::lround(50 + 0.15 * x + 120 * disc));
}

struct Scene {
    Scene() {
        InitFilterTables();
        RegisterSensorsLayerModules();
        InstallFakeCamera(kW, kH, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        Paint(false);
        draw.AttachImage(&image, false);
        tool = static_cast<CDefectDetectSensor*>(CreateSensor(CDefectDetectSensor::kType));
        AddSensorToProduct(&product, tool);
        tool->m_region.Create(7);
        static_cast<CShapeOPPpointsRECT&>(*tool->GetRegion()->shape).SetFromRect(kRegion);
        Run(); // learns the model
        // Must follow the learning run: spots present while learning would become part of the
        // model.
        Paint(true);
        const CZORImage& m = *tool->Model().reference;
        // Window bounds are inclusive, hence the + 1. Rows are indexed in image coordinates, so
        // the copy subtracts the window's origin.
        model = cv::Mat(m.y1 - m.y0 + 1, m.x1 - m.x0 + 1, CV_8UC1);
        mask = model.clone();
        for (int y = m.y0; y <= m.y1; ++y)
            for (int x = m.x0; x <= m.x1; ++x) {
                model.at<uint8_t>(y - m.y0, x - m.x0) = m.GetRows()[y][x];
                mask.at<uint8_t>(y - m.y0, x - m.x0) = tool->Model().tolerance->GetRows()[y][x];
            }
        live = cv::Mat(kH, kW, CV_8UC1);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                live.at<uint8_t>(y, x) = image.GetRows()[y][x];
    }
    void Paint(bool spots) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                image.GetRows()[y][x] = static_cast<uint8_t>(Part(x, y, spots));
    }
    int Run() {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, tool, 0, bits, &product, nullptr, 0);
    }
    CImage image;
    CImageDraw draw;
    CProduct product{false};
    CDefectDetectSensor* tool = nullptr;
    cv::Mat live, model, mask;
};

// Both benchmarks call this before their loop, which keeps painting and learning out of the
// timing.
Scene& TheScene() {
    static Scene scene;
    return scene;
}

void BM_DefectDetect300_Ours(benchmark::State& state) {
    Scene& sc = TheScene();
    for (auto _ : state)
        benchmark::DoNotOptimize(sc.Run());
    CResultValue v;
    sc.tool->GetOutput(0, 0)->GetResult(v, 35, -1);
    state.counters["defects"] = v.number.i32;
}
BENCHMARK(BM_DefectDetect300_Ours);

void BM_DefectDetect300_OpenCV(benchmark::State& state) {
    Scene& sc = TheScene();
    const cv::Rect box(kRegion.x0, kRegion.y0, kRegion.x1 - kRegion.x0 + 1, kRegion.y1 - kRegion.y0 + 1);
    // Declared outside the loop so that OpenCV reuses the buffers after the first pass.
    cv::Mat difference, reduced, marked, labels, stats, centroids;
    int defects = 0;
    for (auto _ : state) {
        // The box is a view into the live image and must have the model's size, here 469 - 170 + 1
        // = 300 a side.
        cv::absdiff(sc.live(box), sc.model, difference);
        cv::subtract(difference, sc.mask, reduced); // saturates at 0
        // Strictly greater: a reduced difference of 26 gives 0, 27 gives 1.
        cv::threshold(reduced, marked, 26, 1, cv::THRESH_BINARY);
        const int n = cv::connectedComponentsWithStats(marked, labels, stats, centroids, 8);
        defects = 0;
        // Label 0 is the background, so counting starts at 1.
        for (int k = 1; k < n; ++k)
            defects += stats.at<int>(k, cv::CC_STAT_AREA) >= 100;
        benchmark::DoNotOptimize(defects);
    }
    state.counters["defects"] = defects;
}
BENCHMARK(BM_DefectDetect300_OpenCV);

} // namespace
