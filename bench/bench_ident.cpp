// One inspection of each identification tool on a 640x480 image: colour identification against ten
// shared colour models of three signatures each, blob identification of 50 blobs against five
// shared blob models, and the spectrograph averaging the last five spectra.
#include "foundation/stream/raw_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/draw/image_draw.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/ident/blob_ident_sensor.h"
#include "sensors/ident/color_ident_sensor.h"
#include "sensors/ident/spectro_sensor.h"
#include "sensors/tests/sensor_modules_test_util.h"
#include "vision/spectral/spectral_calibration.h"
#include "vision/tables/filter_tables.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

namespace {

constexpr int kW = 640, kH = 480;

// Everything one inspection needs: a camera, an image, a drawing surface and a product to hold the
// sensor. The constructor does the global registration, so a Scene must exist before a benchmark
// creates sensors or shared models.
struct Scene {
    explicit Scene(bool colour) {
        InitFilterTables();
        GetSpectralCalibration(); // made before the test camera is installed
        RegisterSensorsLayerModules();
        RegisterColorModelFactory();
        RegisterBlobModelFactory();
        InstallFakeCamera(kW, kH, colour);
        // The colour flag sets the camera, the model identity and the image type together, so that
        // the three agree.
        GetModelIdentity().imagerType = colour ? 6 : 0;
        image.imageType = colour ? IMAGE_TYPE_CAMERA_COLOR : IMAGE_TYPE_CAMERA_GREY;
        // The window's corners are inclusive, hence the width and height less 1.
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kW - 1, kH - 1), 1);
        draw.AttachImage(&image, false);
    }
    // Creates a sensor of the given type, adds it to the product and sets its region to the
    // rectangle.
    CSensor* Add(int type, const CIntRect& r) {
        CSensor* s = CreateSensor(type);
        AddSensorToProduct(&product, s);
        // The shape made here must be the rectangle type, because the next line casts to it
        // without a check.
        s->m_region.Create(7);
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(r);
        return s;
    }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
    }
    // Declared before draw, which is attached to it, so the image is destroyed after draw.
    CImage image;
    CImageDraw draw;
    CProduct product{false};
};

// Measures matching against 10 models of 3 signatures with 4 clusters each, 120 clusters in all.
// The models sit in a shared store and the sensor is given their names.
void BM_ColorIdentificationTenModels(benchmark::State& state) {
    Scene sc(true);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> level(20, 235);
    // Four colour patches across the image.
    const int colours[4][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {210, 210, 60}};
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Four upright stripes 160 pixels wide, moved on by one colour below row 300. At x =
            // 200 the index is 200 * 4 / 640 = 1, green, and from row 301 down it is 2, blue.
            const int* c = colours[(x * 4 / kW + (y > 300 ? 1 : 0)) % 4];
            sc.image.GetRedRows()[y][x] = static_cast<uint8_t>(c[0]);
            sc.image.GetGreenRows()[y][x] = static_cast<uint8_t>(c[1]);
            sc.image.GetBlueRows()[y][x] = static_cast<uint8_t>(c[2]);
            // The grey plane is filled to match the colours, with green counted twice: (200, 40,
            // 40) gives (200 + 80 + 40) / 4 = 80.
            sc.image.GetRows()[y][x] = static_cast<uint8_t>((c[0] + 2 * c[1] + c[2]) / 4);
        }
    CGlobalObjectMgr& models = SharedColorModels();
    // The store outlives this benchmark, so it is emptied before and after; leftover models would
    // add to those created here.
    models.DeleteAll();
    auto* s = static_cast<CColorIdentificationSensor*>(
        sc.Add(CColorIdentificationSensor::kType, CIntRect(0, 0, kW - 1, kH - 1)));
    for (int m = 0; m < 10; ++m) {
        auto* model = dynamic_cast<CGlobalDataModel<CColorModel>*>(models.CreateUnique());
        for (int k = 0; k < 3; ++k) {
            auto* signature = new CColorModel();
            for (int c = 0; c < 4; ++c) {
                // Each cluster gets random channel means from 20 to 235 and 25 pixels, so the four
                // carry equal weight, 100 pixels in total.
                CClusterData* cluster = signature->AddNew();
                cluster->Init(1, c + 1);
                for (int ch = 0; ch < 3; ++ch)
                    cluster->Channel(ch)->mean = level(rng);
                cluster->pixelCount = 25;
            }
            model->Elements().AddTail(signature);
        }
        // The sensor refers to its models by name, so each new model has to be added to this list.
        AppendModelName(s->Params.ModelNames, model->GetName());
    }
    // The signatures are random and need not resemble the patches, so the score threshold is put
    // at 0.
    s->Params.MinScore = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(sc.Run(s));
    // Taken from the last run's output, to show beside the time what the tool found.
    state.counters["score"] = static_cast<CColorIdentificationSensorOutput*>(s->GetOutput(0, 0))->score;
    models.DeleteAll();
}
BENCHMARK(BM_ColorIdentificationTenModels)->Unit(benchmark::kMillisecond);

void BM_BlobIdentificationFiftyBlobs(benchmark::State& state) {
    Scene sc(false);
    // A 10 x 5 grid of discs and bars.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Finds the centre of the 64x96 tile the pixel lies in, and the offset from it: x =
            // 100 is in tile 1, centred on 96, so dx = 4.
            const int cx = 32 + (x / 64) * 64, cy = 48 + (y / 96) * 96, dx = x - cx, dy = y - cy;
            const bool disc = ((x / 64) + (y / 96)) % 2 == 0;
            // Discs have a radius of 18 and bars measure 49x21, about 1020 pixels each. Both stay
            // well inside their tile, so neighbouring blobs never touch and the count is 50.
            const bool on = disc ? dx * dx + dy * dy <= 18 * 18 : std::abs(dx) <= 24 && std::abs(dy) <= 10;
            sc.image.GetRows()[y][x] = on ? 210 : 40;
        }
    CGlobalObjectMgr& models = SharedBlobModels();
    models.DeleteAll();
    auto* s = static_cast<CIdentificationSensor*>(
        sc.Add(CIdentificationSensor::kType, CIntRect(0, 0, kW - 1, kH - 1)));
    s->BlobParams.polarity = 1;
    s->BlobParams.keepEdgeBlobs = 1;
    s->Params.FeatureMask = 0x43;
    for (int m = 0; m < 5; ++m) {
        auto* model =
            dynamic_cast<CGlobalDataModel<CBlobFeatureExtractor::CBlobFeatures>*>(models.CreateUnique());
        auto* sample = new CBlobFeatureExtractor::CBlobFeatures();
        // The five models step through areas from 900 to 1700, with perimeter and compactness
        // rising alongside. The bars, at 1029 pixels, lie between the first two models in area.
        sample->values.area = 900 + 200 * m;
        sample->values.perimeter = 110 + 10 * m;
        sample->values.compactness = 0.6 + 0.08 * m;
        model->Elements().AddTail(sample);
        AppendModelName(s->Params.ModelNames, model->GetName());
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(sc.Run(s));
    CResultValue v;
    // Both results go through the same variable, so the first must be copied to its counter before
    // the second call.
    s->GetOutput(0, 0)->GetResult(v, 1824, -1);
    state.counters["blobs"] = v.number.i32;
    s->GetOutput(0, 0)->GetResult(v, 35, -1);
    state.counters["identified"] = v.number.i32;
    models.DeleteAll();
}
BENCHMARK(BM_BlobIdentificationFiftyBlobs)->Unit(benchmark::kMillisecond);

// The image is one bright vertical band centred on column 300, a single peak across the columns,
// with a small texture of 0 to 4 on top. The highest value is 20 + 170 + 4 = 194, so the cast to a
// byte cannot overflow.
void BM_SpectrographAverageFive(benchmark::State& state) {
    Scene sc(false);
    // The calibration is shared by the whole process, so it is set to its default points instead
    // of relying on its current state.
    GetSpectralCalibration().SetDefaultPoints();
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            sc.image.GetRows()[y][x] = static_cast<uint8_t>(
                20 + 170 * std::exp(-0.5 * std::pow((x - 300) / 14.0, 2)) + (x * 7 + y * 3) % 5);
    auto* s = static_cast<CSpectroSensor*>(sc.Add(CSpectroSensor::kType, CIntRect(40, 100, 600, 379)));
    char none = 0;
    // A stream of zero length; the single character only gives it a valid address.
    CZorRawInStream in(&none, 0);
    s->Load(in, '-');
    sc.Run(s); // learns the spectrum
    // Set after the learning run, which stays outside the timed loop.
    s->AverageCount = 5;
    int slot = 0;
    for (auto _ : state) {
        // The slot number runs from 1 to 89 and then through 0, so any five runs in a row have
        // different slots.
        sc.image.m_slotIndex = ++slot % 90; // every run a new image for the history
        benchmark::DoNotOptimize(sc.Run(s));
    }
}
BENCHMARK(BM_SpectrographAverageFive)->Unit(benchmark::kMillisecond);

} // namespace
