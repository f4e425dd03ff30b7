// The One-D Barcode tool reading PDF417 beside zxing-cpp on one corpus of scenes
// (bench/pdf417_corpus.py writes it; MORVANTIS_PDF417_CORPUS names its folder): read rate and time
// per image of each; and our read rate on the corpus's MicroPDF417 scenes, which zxing-cpp does
// not read. zxing-cpp 1.4 gives its text as UTF-8 with this set.
#define ZX_USE_UTF8 1

#include "codes/linear/bc_sensor.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"

#include <ZXing/ReadBarcode.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640, kHeight = 480;

struct Scene {
    std::string name, truth;
    std::vector<uint8_t> pixels;
};

bool ReadPgm(const std::string& path, std::vector<uint8_t>& pixels) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    if (!(f >> magic >> w >> h >> max) || magic != "P5" || w != kWidth || h != kHeight || max != 255)
        return false;
    f.get();
    pixels.resize(size_t(w) * h);
    return bool(f.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size())));
}

std::string CorpusFolder() {
    const char* folder = std::getenv("MORVANTIS_PDF417_CORPUS");
    return folder ? folder : "pdf417_corpus";
}

std::vector<Scene> LoadCorpus(const std::string& folder) {
    std::vector<Scene> out;
    std::ifstream truth(folder + "/truth.txt");
    std::string line;
    while (std::getline(truth, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        Scene s{line.substr(0, tab), line.substr(tab + 1), {}};
        if (ReadPgm(folder + "/" + s.name, s.pixels))
            out.push_back(std::move(s));
    }
    return out;
}

const std::vector<Scene>& Corpus() {
    static std::vector<Scene> scenes = LoadCorpus(CorpusFolder());
    return scenes;
}

const std::vector<Scene>& MicroCorpus() {
    static std::vector<Scene> scenes = LoadCorpus(CorpusFolder() + "/micro");
    return scenes;
}

// Our tool in a product over a rectangle of the whole image, reading (learning off), auto over
// the default symbologies.
struct OurReader {
    OurReader() {
        RegisterBarcodeSensorModules();
        InstallFakeCamera(kWidth, kHeight, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        draw.AttachImage(&image, false);
        tool = static_cast<CBCSensor*>(CreateSensor(kBarcodeSensorType));
        AddSensorToProduct(&product, tool);
        tool->m_region.Create(7);
        static_cast<CShapeOPPpointsRECT&>(*tool->GetRegion()->shape).SetFromRect(CIntRect(2, 2, 637, 477));
        tool->learnPending = 0;
    }
    std::string Read(const std::vector<uint8_t>& pixels, int* status = nullptr) {
        for (int y = 0; y < kHeight; ++y)
            std::copy_n(pixels.data() + size_t(y) * kWidth, kWidth, image.GetRows()[y]);
        uint32_t bits[2] = {0, 0};
        RunSensor(&draw, tool, 0, bits, &product, nullptr, 0);
        if (status)
            *status = tool->GetOutputStatus(0, 0);
        CResultValue v;
        tool->GetOutput(0, 0)->GetResult(v, 128, -1);
        return std::string(static_cast<const char*>(v.string));
    }
    CProduct product{false};
    CImage image;
    CImageDraw draw;
    CBCSensor* tool = nullptr;
};

std::string ZXingRead(const std::vector<uint8_t>& pixels) {
    const ZXing::ImageView view(pixels.data(), kWidth, kHeight, ZXing::ImageFormat::Lum);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::PDF417);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::Result r = ZXing::ReadBarcode(view, hints);
    return r.isValid() ? r.text() : std::string();
}

template <class Read> void RunCorpus(benchmark::State& state, Read read, const std::vector<Scene>& corpus) {
    if (corpus.empty()) {
        state.SkipWithError("no corpus: run bench/pdf417_corpus.py and set MORVANTIS_PDF417_CORPUS");
        return;
    }
    int correct = 0, runs = 0;
    double seconds = 0;
    for (auto _ : state) {
        correct = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const Scene& s : corpus)
            correct += read(s.pixels) == s.truth;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    state.counters["read_rate"] = double(correct) / double(corpus.size());
    state.counters["ms_per_image"] = 1000.0 * seconds / (double(corpus.size()) * runs);
}

void BM_OurTool(benchmark::State& state) {
    static OurReader ours;
    RunCorpus(
        state, [&](const std::vector<uint8_t>& p) { return ours.Read(p); }, Corpus());
}

void BM_ZXingCpp(benchmark::State& state) {
    RunCorpus(state, ZXingRead, Corpus());
}

void BM_OurToolMicro(benchmark::State& state) {
    static OurReader ours;
    ours.tool->enabledSymbologies |= 1u << BC_MICROPDF; // not among the default symbologies
    RunCorpus(
        state, [&](const std::vector<uint8_t>& p) { return ours.Read(p); }, MicroCorpus());
}

BENCHMARK(BM_OurTool)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZXingCpp)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurToolMicro)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
