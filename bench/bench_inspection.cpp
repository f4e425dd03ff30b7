// Inspections per second of an empty product fed by a sequence of 640x480 BMP
// files at the fastest trigger, and the time from trigger to inspection done;
// and the same with one Edge Line Find (a 200 x 100 rectangle, 10 spokes per
// 100 pixels: 11 spokes of 200 samples) in the product.
// The camera is played the way the image-file digitizer does it: each
// acquisition decodes the next file into the slot and queues the slot.
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "imaging/image/image.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"
#include "inspection/product/product.h"
#include "inspection/run/cycle_wiring.h"
#include "inspection/run/inspection_thread.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/sensor_module.h"
#include "platform/imagefile/image_file.h"
#include "sensors/edge/edge_line_find_sensor.h"
#include "sensors/sensor_modules.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 4;

class BenchCamera : public CCcdDriver {
public:
    BenchCamera() {
        m_driverId = 90;
        m_name = "bench";
        m_width = kWidth;
        m_height = kHeight;
        m_rows = m_defaultRows = m_maxRows = kHeight;
        m_minRows = 1;
        m_softwareTrigger = 1;
        RegisterCcdDriver(this);
    }
    int AlignWindow(int16_t*) override { return 0; }
    int GetImageBufferSize() override { return kWidth * kHeight; }
    int GetWindowWidth(const int16_t w[4]) override { return w[2] - w[0] + 1; }
    int FillRowTable(const int16_t w[4], uint8_t** table, uint8_t* base) override {
        for (int y = 0; y < kHeight; ++y)
            table[y] = base - w[0] + (y < w[1] ? 0 : (y - w[1]) * GetWindowWidth(w));
        return 0;
    }
    int SetParams(const CImagingParams&) override { return 0; }
    int SetBuffer(int) override { return 0; }
    int StartAcquisition(int) override { return 0; }
    int Probe() override { return 0; }
    void GetPixelPitch(float* w, float* h) override { *w = *h = 1e-5f; }
};

// An 8-bit grey BMP with its grey palette.
std::vector<uint8_t> MakeBmp(int seed) {
    const uint32_t pixels = kWidth * kHeight;
    const uint32_t offset = 14 + 40 + 1024;
    std::vector<uint8_t> b(offset + pixels);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(b.size()));
    put32(10, offset);
    put32(14, 40);
    put32(18, kWidth);
    put32(22, kHeight);
    b[26] = 1;
    b[28] = 8;
    put32(34, pixels);
    put32(46, 256);
    for (int i = 0; i < 256; ++i)
        put32(54 + 4 * i, static_cast<uint32_t>(i * 0x010101));
    for (uint32_t i = 0; i < pixels; ++i)
        b[offset + i] = static_cast<uint8_t>((i + seed * 37) & 0xFF);
    return b;
}

struct Cycle {
    Cycle() {
        KSInit();
        SetFlashFileName(nullptr);
        InitFlashStore();
        folder = std::filesystem::temp_directory_path() / ("bench-insp-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kFrames; ++i) {
            std::string path = (folder / ("Image" + std::to_string(i) + ".BMP")).string();
            std::vector<uint8_t> bmp = MakeBmp(i);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bmp.data()), bmp.size());
            files.push_back(path);
        }
        AcquisitionHooks hooks;
        hooks.getModelMemorySizes = [](int32_t* lo, int32_t* def, int32_t* hi) {
            *lo = 8 << 20;
            *def = 16 << 20;
            *hi = 32 << 20;
        };
        SetAcquisitionHooks(hooks);
        InitAcquisitionController();
        InitCameraDrivers();
        SetCurrentCameraDriverForTest(&camera);
        SetDigitizerSyncObjects(KSCreateSemaphore(), KSCreateEventCounter());
        InitImageManager();
        SetAcquisitionDriver(&camera);
        SetupImagePool(&camera);
        StartDigitalIo();
        WireInspectionCycle();
        CreateOutputEvents(500);
        product = CreateProduct(nullptr);
        AddProduct(product);
        edgeProduct = CreateProduct(nullptr);
        AddProduct(edgeProduct);
        AddEdgeLineFind(edgeProduct);
        SelectInspectionProduct(product);
        StartInspectionThread();
    }
    // Across the ramps of the images (each row wraps from 255 to 0 once in the rectangle).
    static void AddEdgeLineFind(CProduct* p) {
        RegisterEdgeLineFindSensorModule();
        auto* tool = new CEdgeLineFindSensor(FindSensorModule(kEdgeLineFindType));
        if (tool->CreateInitialOutputs() != 0 || tool->m_region.Create(7) != 0)
            std::abort();
        auto& rect = static_cast<CShapeOPPpointsRECT&>(*tool->GetRegion()->shape);
        rect.corners[0] = CShapePoint(220, 190);
        rect.corners[1] = CShapePoint(420, 190);
        rect.corners[2] = CShapePoint(420, 290);
        rect.corners[3] = CShapePoint(220, 290);
        rect.UpdateBoundingBox();
        tool->GetRegion()->param = 1.0f;
        tool->GetRegion()->param2 = 10.0f;
        AddSensorToProduct(p, tool);
    }

    ~Cycle() {
        StopInspectionThread();
        std::filesystem::remove_all(folder);
    }

    // What the digitizer does for one request: the next file into the slot.
    void Deliver() {
        const EmulatedImageRequest r = GetEmulatedImageRequest();
        DecodedImageFile file;
        if (DecodeImageFile(files[next++ % kFrames].c_str(), file, nullptr) == IMAGE_FILE_OK) {
            uint8_t* buffer = GetImageSlotBuffer(r.slot);
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(buffer + y * kWidth, file.Row(y), kWidth);
        }
        FinishAcquisition();
        if (r.mode > 0)
            QueueImageForInspection(r.slot);
    }

    BenchCamera camera;
    CProduct* product = nullptr;
    CProduct* edgeProduct = nullptr;
    std::filesystem::path folder;
    std::vector<std::string> files;
    size_t next = 0;
};

Cycle& TheCycle() {
    static Cycle cycle;
    return cycle;
}

// Trigger, acquire, inspect, outputs: one image at a time, as fast as the
// controller takes triggers. The time per iteration is the trigger-to-done latency.
void BM_TriggerToInspectionDone(benchmark::State& state) {
    Cycle& c = TheCycle();
    int32_t done = GetInspectionDoneEvent();
    int32_t seen = 0;
    KSWaitEventCounter(done, seen, 0);
    uint32_t failsBefore = c.product->m_failCount;
    int64_t refused = 0;
    for (auto _ : state) {
        while (TriggerInspection(1) < 0) {
            ++refused;
            KSSleep(0);
        }
        c.Deliver();
        KSWaitEventCounter(done, seen, 5000);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["inspected"] = static_cast<double>(c.product->m_failCount - failsBefore);
}
BENCHMARK(BM_TriggerToInspectionDone)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Triggers go in as soon as the controller accepts them, without waiting for
// the inspection: the throughput with acquisition and inspection overlapping.
// Argument 0: the empty product; 1: the product with one Edge Line Find.
void BM_InspectionsPerSecond(benchmark::State& state) {
    Cycle& c = TheCycle();
    CProduct* p = state.range(0) ? c.edgeProduct : c.product;
    SelectInspectionProduct(p);
    int32_t done = GetInspectionDoneEvent();
    int32_t seen = 0;
    KSWaitEventCounter(done, seen, 0);
    auto inspected = [p] { return p->m_failCount + p->m_passCount; };
    uint32_t before = inspected();
    int64_t triggered = 0;
    for (auto _ : state) {
        while (TriggerInspection(1) < 0)
            KSSleep(0);
        c.Deliver();
        ++triggered;
    }
    // Every accepted trigger is inspected before the figure is taken.
    for (int i = 0; i < 1000 && inspected() - before < triggered; ++i)
        KSWaitEventCounter(done, seen, 10);
    state.SetItemsProcessed(static_cast<int64_t>(inspected() - before));
    state.SetLabel(state.range(0) ? "one Edge Line Find" : "empty product");
    SelectInspectionProduct(c.product);
}
BENCHMARK(BM_InspectionsPerSecond)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
