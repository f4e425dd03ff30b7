// One Bead Inspection run on a 600-pixel bead path with the default scan step (10 pixels, about 120
// scans), in threshold mode and in gradient mode; and a teaching run, which walks the region path
// and stores the taught path.
#include "foundation/os/ks_os.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/bead/bead_sensor.h"
#include "sensors/tests/sensor_modules_test_util.h"
#include "vision/tables/filter_tables.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

// Draws one synthetic bead image, lays a bead sensor's region path along the same sine wave and
// times whole sensor runs on it. The image, its draw object and the product live in one scene,
// built on first use and shared by the benchmarks, so every Add leaves one more sensor in the same
// product. Each benchmark adds its sensor, runs it once untimed and then repeats Run in the timed
// loop.
constexpr int kW = 640, kH = 480;

// A bright bead 14 pixels wide along a gentle wave from x = 20 to x = 620 (600 pixels).
double BeadY(double x) {
    return 240.0 + 40.0 * std::sin(x / 95.0);
}

struct BeadScene {
    BeadScene() {
        KSInit();
        InitFilterTables();
        RegisterSensorsLayerModules();
        InstallFakeCamera(kW, kH, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // The vertical distance times the cosine of the wave's slope angle approximates
                // the distance square to the bead, so the width stays near 14 in the bends. At the
                // steepest slope, 40/95 = 0.42, the cosine is 0.92 and the bead reaches about 7.6
                // rows to each side of BeadY instead of 7.
                const bool on =
                    x >= 20 && x <= 620 &&
                    std::fabs(y - BeadY(x)) * std::cos(std::atan(40.0 / 95.0 * std::cos(x / 95.0))) <= 7.0;
                image.GetRows()[y][x] = static_cast<uint8_t>(on ? 190 : 50);
            }
        draw.AttachImage(&image, false);
    }
    CBeadTrackingSensor* Add(bool gradient) {
        auto* s = static_cast<CBeadTrackingSensor*>(CreateSensor(CBeadTrackingSensor::kType));
        AddSensorToProduct(&product, s);
        s->m_region.Create(6);
        auto& path = static_cast<CShapeOPPpointsPL&>(*s->GetRegion()->shape);
        // 31 points make 30 steps of 20 pixels. They are written straight into the array, so the
        // bounding box has to be brought up to date after the loop.
        const int n = 31;
        path.AllocatePoints(n);
        for (int k = 0; k < n; ++k) {
            const double x = 20.0 + 600.0 * k / (n - 1);
            path.points[k] = CShapePoint(static_cast<float>(x), static_cast<float>(BeadY(x)));
        }
        path.UpdateBoundingBox();
        s->params.ExpectedWidth = 14.0f;
        if (gradient) {
            s->m_threshold.SetType(32); // gradient edges at a fixed strength
            s->m_threshold.SetLevel(20);
        }
        s->m_timeLimit1 = s->m_timeLimit2 = 100000;
        return s;
    }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
    }
    // Declared before draw, which is attached to it, so that draw is destroyed first.
    CImage image;
    CImageDraw draw;
    CProduct product{false};
};

BeadScene& TheScene() {
    static BeadScene scene;
    return scene;
}

void Inspect(benchmark::State& state, bool gradient) {
    BeadScene& sc = TheScene();
    CBeadTrackingSensor* s = sc.Add(gradient);
    int status = sc.Run(s); // builds the sampler
    for (auto _ : state)
        status = sc.Run(s);
    // The counters describe the last run only. The scan count is read as an integer, the width as
    // a double.
    CResultValue scans;
    s->GetOutput(0, 0)->GetResult(scans, 32, -1);
    state.counters["status"] = status;
    state.counters["scans"] = scans.number.i32;
    CResultValue width;
    s->GetOutput(0, 0)->GetResult(width, 1901, -1);
    state.counters["width"] = width.number.d;
}

void BM_BeadInspect_Threshold(benchmark::State& state) {
    Inspect(state, false);
}
void BM_BeadInspect_Gradient(benchmark::State& state) {
    Inspect(state, true);
}
void BM_BeadTeach(benchmark::State& state) {
    BeadScene& sc = TheScene();
    CBeadTrackingSensor* s = sc.Add(false);
    sc.Run(s);
    for (auto _ : state) {
        // Set again before each run, so that every timed run starts with a request pending,
        // whatever the run before did to the flag.
        s->params.RelearnRequest = true;
        sc.Run(s);
    }
}

} // namespace

BENCHMARK(BM_BeadInspect_Threshold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BeadInspect_Gradient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BeadTeach)->Unit(benchmark::kMicrosecond);
