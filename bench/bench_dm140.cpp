// Older DataMatrix (ECC 000-140) with the built-in tables.
// Ecc140Decode: the decoder alone, per size 9..49 and level (ECC 000, 050, 100, 140 as types 1, 4, 9,
// 13), each symbol as full of Base 37 text as the test encoder makes it (the encoder writes the
// testdata samples module for module; its larger sizes are its own).
// ToolRead: the 2D Reader (default type "any", no learning, module size given) on each testdata
// sample drawn at 4 pixels a module, turned, blurred and noisy, beside an ECC 200 symbol drawn with the
// same side length in pixels (one module more a side, its modules a little smaller), read with the
// default type and with type 0 (ECC 200 only, where the size measurement skips the odd sizes).
#include "codes/matrix/data_matrix200_decoder.h"
#include "codes/matrix/reader2d_output.h"
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm140_samples.h"
#include "codes/tests/dm140_test_encoder.h"
#include "codes/tests/dm_scene_util.h"
#include "codes/tests/dm_scene_warp.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "vision/tables/filter_tables.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int16_t kWidth = 320, kHeight = 240;
constexpr double kModule = 4;
constexpr int kLevelTypes[4] = {1, 4, 9, 13};

void Ecc140Decode(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0)), type = kLevelTypes[state.range(1)];
    std::string text;
    for (std::string longer = "Z"; !dm140::Encode(longer, 3, type, size).empty(); longer += "Z")
        text = longer;
    if (text.empty()) {
        state.SkipWithError("no text fits this size and level");
        return;
    }
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(i * 7 + 3) % 37];
    const std::vector<uint8_t> m = dm140::Encode(text, 3, type, size);
    CDataMatrix140Decoder d;
    d.SetEccType(14);
    d.SetSize(size, size);
    for (auto _ : state) {
        if (d.Decode(m.data(), 0) != 0 || text != d.GetText())
            state.SkipWithError("no decode");
        benchmark::DoNotOptimize(d.GetTextLength());
    }
    state.counters["chars"] = static_cast<double>(text.size());
}

void InstallCamera() {
    ImageServices s;
    s.getImageSize = [](CCcdDriver*) { return kWidth * kHeight; };
    s.getSensorSize = [](const CCcdDriver*, int16_t* w, int16_t* h) {
        *w = kWidth;
        *h = kHeight;
        return true;
    };
    static int camera = 0;
    s.getCurrentDriver = []() { return reinterpret_cast<CCcdDriver*>(&camera); };
    s.getMaxImageBufferSize = []() { return kWidth * kHeight; };
    s.isColorCcdKind = [](const ModelIdentity&) { return false; };
    RegisterImageServices(s);
}

class NoMarks : public CImageDraw::CMarkingSelector {
public:
    using CMarkingSelector::CMarkingSelector;
    int GetMarkingLevel(CSensor*, int) override { return 0; }
};

void Setup() {
    static const bool done = [] {
        ComposeProgram();
        InitFilterTables();
        KSInit();
        SetFlashFileName(nullptr);
        InitFlashStore();
        InstallCamera();
        return true;
    }();
    (void)done;
}

const char* const kSampleFiles[] = {
    "12-ecc000-9x9.txt",   "01-ecc000-11x11.txt", "02-ecc000-13x13.txt", "11-ecc050-13x13.txt",
    "03-ecc050-15x15.txt", "04-ecc050-17x17.txt", "06-ecc100-17x17.txt", "09-ecc140-17x17.txt",
    "10-ecc100-17x17.txt", "05-ecc100-19x19.txt", "07-ecc140-25x25.txt", "08-ecc140-25x25.txt",
};

// Args: sample index; 0 the sample itself, 1 the ECC 200 symbol of its side length, 2 that symbol read
// with symbol type 0.
void ToolRead(benchmark::State& state) {
    Setup();
    const dm140::Sample sample = dm140::LoadSample(MORVANTIS_DM140_SAMPLES, kSampleFiles[state.range(0)]);
    if (sample.level < 0) {
        state.SkipWithError("sample missing");
        return;
    }
    const bool ecc200 = state.range(1) != 0;
    const int n = ecc200 ? sample.size + 1 : sample.size;
    const double module = kModule * sample.size / n;
    // Three characters fit the smallest ECC 200 square.
    const std::string expected = ecc200 ? "D" + std::to_string(n) : sample.text;
    const std::vector<uint8_t> modules = ecc200 ? dm_scene::Symbol(expected, n, n) : sample.modules;
    std::mt19937 rng(static_cast<unsigned>(state.range(0) + 1));
    const CDMQuad q = dm_scene::SlantedQuad(n, n, module, 23.0 + 31.0 * static_cast<double>(state.range(0)),
                                            kWidth / 2.0, kHeight / 2.0, 0, rng);
    std::vector<uint8_t> pixels = dm_scene::RenderQuad(modules, n, n, q, false, kWidth, kHeight);
    dm_scene::GaussianBlur(pixels, kWidth, kHeight, 0.7);
    dm_scene::AddNoise(pixels, 6, rng);
    CImage image;
    image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            image.GetRows()[y][x] = pixels[static_cast<size_t>(y) * kWidth + x];
    image.m_slotState = 1;
    std::vector<uint8_t> overlay(size_t(kWidth) * kHeight, 0);

    CProduct product(false);
    product.m_transformId = -1;
    auto* tool = static_cast<CReader2DSensor*>(CreateSensor(kReader2DType));
    if (!tool) {
        state.SkipWithError("no 2D Reader");
        return;
    }
    AddSensorToProduct(&product, tool);
    if (tool->m_region.Create(7) == 0) {
        CPolymorph* region = tool->GetRegion();
        region->ownerId = static_cast<int16_t>(tool->m_id);
        region->transformId = -1;
        ++region->changeCounter;
        static_cast<CShapeOPPpointsRECT&>(*region->shape).SetFromRect(CIntRect(20, 10, 299, 229));
    }
    DataMatrixReaderParams& p = tool->DataMatrix;
    p.LearnPending = 0;
    if (state.range(1) == 2)
        p.SymbolType = 0;
    p.ModuleSize = module;
    p.SideLengthA = p.SideLengthB = module * n;
    tool->m_timeLimit1 = tool->m_timeLimit2 = 60000;
    CImageDraw draw;
    draw.AttachImage(&image, false);
    draw.SetOverlayBuffer(overlay.data());
    NoMarks selector(&draw);
    int status = 0;
    for (auto _ : state) {
        uint32_t bits[2] = {0, 0};
        status = RunSensor(&draw, tool, RUN_LIVE, bits, &product, nullptr, 0);
        benchmark::DoNotOptimize(status);
    }
    const auto* record = static_cast<CReader2DOutput::CDMOutput*>(
        static_cast<CReader2DOutput*>(tool->GetOutput(0, 0))->GetReaderRecord());
    const bool read = status == 0 && record && expected == static_cast<const char*>(record->Text);
    state.SetLabel((ecc200 ? "ECC 200 " : "ECC " + std::to_string(sample.level) + " ") + std::to_string(n) +
                   "x" + std::to_string(n) + " type " + std::to_string(p.SymbolType) +
                   (read ? " read" : " NOT READ"));
    UnlinkSensor(&product, tool);
    delete tool;
}

BENCHMARK(Ecc140Decode)
    ->ArgsProduct({benchmark::CreateDenseRange(9, 49, 2), {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ToolRead)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 11, 1), {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2);

} // namespace
