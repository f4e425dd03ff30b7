// The One-D Barcode tool beside zxing-cpp and zbar on one corpus of Code 128 and Code 93 scenes
// (bench/barcode_corpus.py writes it; MORVANTIS_BARCODE_CORPUS names its folder): read rate and
// time per image of each, and our tool's time to give up on a scene without a code. The corpus's
// more/ scenes (Code 39, Codabar, Interleaved 2 of 5, EAN-13, UPC-E) and its databar/ scenes
// (DataBar, Limited, Expanded) are read by all three in the same way, each judged against the text
// it reports for the symbol. Its composite/ scenes (GS1 composites of DataBar, EAN/UPC and
// GS1-128) are read by our tool alone: no peer reads the 2-D components.
// zbar first: its C++ wrappers meet macros of our headers otherwise. zxing-cpp 1.4 gives its text
// as UTF-8 with this set.
#define ZX_USE_UTF8 1
#include <zbar.h>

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

#include <algorithm>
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
    const char* folder = std::getenv("MORVANTIS_BARCODE_CORPUS");
    return folder ? folder : "barcode_corpus";
}

const std::vector<Scene>& Corpus() {
    static std::vector<Scene> scenes = [] {
        std::vector<Scene> out;
        std::ifstream truth(CorpusFolder() + "/truth.txt");
        std::string line;
        while (std::getline(truth, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            Scene s{line.substr(0, tab), line.substr(tab + 1), {}};
            if (ReadPgm(CorpusFolder() + "/" + s.name, s.pixels))
                out.push_back(std::move(s));
        }
        return out;
    }();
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
    hints.setFormats(ZXing::BarcodeFormat::Code128 | ZXing::BarcodeFormat::Code93);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::Result r = ZXing::ReadBarcode(view, hints);
    return r.isValid() ? r.text() : std::string();
}

std::string ZBarRead(zbar::zbar_image_scanner_t* scanner, const std::vector<uint8_t>& pixels) {
    zbar::zbar_image_t* image = zbar::zbar_image_create();
    zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image, kWidth, kHeight);
    zbar::zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
    std::string text;
    if (zbar::zbar_scan_image(scanner, image) > 0)
        text = zbar::zbar_symbol_get_data(zbar::zbar_image_first_symbol(image));
    zbar::zbar_image_destroy(image);
    return text;
}

// With MORVANTIS_BARCODE_DUMP naming a folder, a run writes there what each scene read (file and
// text and milliseconds, one a line) as <benchmark>.txt: two builds' outputs then compare scene by
// scene.
class ReadDump {
public:
    explicit ReadDump(const char* name) {
        if (const char* folder = std::getenv("MORVANTIS_BARCODE_DUMP"))
            file_.open(std::string(folder) + "/" + name + ".txt");
    }
    void Add(const std::string& scene, const std::string& text, double seconds) {
        if (file_.is_open() && !done_)
            file_ << scene << '\t' << text << '\t' << 1000 * seconds << '\n';
    }
    void EndRun() { done_ = true; }

private:
    std::ofstream file_;
    bool done_ = false;
};

template <class Read> void RunCorpus(benchmark::State& state, const char* name, Read read) {
    const auto& corpus = Corpus();
    if (corpus.empty()) {
        state.SkipWithError("no corpus: run bench/barcode_corpus.py and set MORVANTIS_BARCODE_CORPUS");
        return;
    }
    int correct = 0, runs = 0;
    double seconds = 0;
    ReadDump dump(name);
    for (auto _ : state) {
        correct = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const Scene& s : corpus) {
            const auto begin = std::chrono::steady_clock::now();
            const std::string text = read(s.pixels);
            correct += text == s.truth;
            dump.Add(s.name, text,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dump.EndRun();
        ++runs;
    }
    state.counters["read_rate"] = double(correct) / double(corpus.size());
    state.counters["ms_per_image"] = 1000.0 * seconds / (double(corpus.size()) * runs);
}

void BM_OurTool(benchmark::State& state) {
    static OurReader ours;
    RunCorpus(state, __func__, [&](const std::vector<uint8_t>& p) { return ours.Read(p); });
}

void BM_ZXingCpp(benchmark::State& state) {
    RunCorpus(state, __func__, ZXingRead);
}

void BM_ZBar(benchmark::State& state) {
    zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_CODE128, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_CODE93, zbar::ZBAR_CFG_ENABLE, 1);
    RunCorpus(state, __func__, [&](const std::vector<uint8_t>& p) { return ZBarRead(scanner, p); });
    zbar::zbar_image_scanner_destroy(scanner);
}

// The time our tool takes to give up on a scene without a code, beside its 2000 ms limit.
void BM_OurToolNoCode(benchmark::State& state) {
    static OurReader ours;
    std::vector<uint8_t> pixels;
    if (!ReadPgm(CorpusFolder() + "/nocode.pgm", pixels)) {
        state.SkipWithError("no nocode.pgm in the corpus");
        return;
    }
    int status = 0;
    for (auto _ : state)
        ours.Read(pixels, &status);
    state.counters["status"] = status;
    state.counters["limit_ms"] = ours.tool->m_timeLimit1;
}

// The more/ corpus: each line holds the file and the texts our tool, zxing-cpp and zbar report.
struct MoreScene {
    std::string file, truth[3];
    std::vector<uint8_t> pixels;
};

std::vector<MoreScene> LoadSubCorpus(const char* sub) {
    std::vector<MoreScene> out;
    const std::string folder = CorpusFolder() + "/" + sub;
    std::ifstream truth(folder + "/truth.txt");
    std::string line;
    while (std::getline(truth, line)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t'))
            fields.push_back(field);
        while (fields.size() < 4)
            fields.emplace_back(); // a peer that reads none of that form
        MoreScene s{fields[0], {fields[1], fields[2], fields[3]}, {}};
        if (ReadPgm(folder + "/" + fields[0], s.pixels))
            out.push_back(std::move(s));
    }
    return out;
}

const std::vector<MoreScene>& MoreCorpus() {
    static std::vector<MoreScene> scenes = LoadSubCorpus("more");
    return scenes;
}

const std::vector<MoreScene>& DataBarCorpus() {
    static std::vector<MoreScene> scenes = LoadSubCorpus("databar");
    return scenes;
}

template <class Read>
void RunMore(benchmark::State& state, const char* name, int reader, Read read,
             const std::vector<MoreScene>& corpus = MoreCorpus()) {
    if (corpus.empty()) {
        state.SkipWithError("no sub-corpus: run bench/barcode_corpus.py and set MORVANTIS_BARCODE_CORPUS");
        return;
    }
    int correct = 0, runs = 0;
    double seconds = 0;
    ReadDump dump(name);
    for (auto _ : state) {
        correct = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const MoreScene& s : corpus) {
            const auto begin = std::chrono::steady_clock::now();
            const std::string text = read(s.pixels);
            correct += text == s.truth[reader];
            dump.Add(s.file, text,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dump.EndRun();
        ++runs;
    }
    state.counters["read_rate"] = double(correct) / double(corpus.size());
    state.counters["ms_per_image"] = 1000.0 * seconds / (double(corpus.size()) * runs);
}

void BM_OurToolMore(benchmark::State& state) {
    static OurReader ours;
    RunMore(state, __func__, 0, [&](const std::vector<uint8_t>& p) { return ours.Read(p); });
}

void BM_ZXingCppMore(benchmark::State& state) {
    RunMore(state, __func__, 1, [](const std::vector<uint8_t>& pixels) {
        const ZXing::ImageView view(pixels.data(), kWidth, kHeight, ZXing::ImageFormat::Lum);
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::Code39 | ZXing::BarcodeFormat::Codabar |
                         ZXing::BarcodeFormat::ITF | ZXing::BarcodeFormat::EAN13 |
                         ZXing::BarcodeFormat::UPCE);
        hints.setTryHarder(true);
        hints.setTryRotate(true);
        const ZXing::Result r = ZXing::ReadBarcode(view, hints);
        return r.isValid() ? r.text() : std::string();
    });
}

void BM_ZBarMore(benchmark::State& state) {
    zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    for (const zbar::zbar_symbol_type_t type :
         {zbar::ZBAR_CODE39, zbar::ZBAR_CODABAR, zbar::ZBAR_I25, zbar::ZBAR_EAN13, zbar::ZBAR_UPCE})
        zbar::zbar_image_scanner_set_config(scanner, type, zbar::ZBAR_CFG_ENABLE, 1);
    RunMore(state, __func__, 2, [&](const std::vector<uint8_t>& p) { return ZBarRead(scanner, p); });
    zbar::zbar_image_scanner_destroy(scanner);
}

BENCHMARK(BM_OurTool)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZXingCpp)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZBar)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurToolNoCode)->Unit(benchmark::kMillisecond)->Iterations(3);
// DataBar and DataBar Expanded (no stacked forms: zxing-cpp 1.4 aborts on them); a scene whose
// truth is empty for a peer (Limited) counts as a miss for it, as it reads none of them.
void BM_OurToolDataBar(benchmark::State& state) {
    static OurReader ours;
    RunMore(
        state, __func__, 0, [&](const std::vector<uint8_t>& p) { return ours.Read(p); }, DataBarCorpus());
}

// The same scenes with our tool given only the DataBar forms, as the peers are given theirs: the
// like-for-like figure beside the one over the default symbologies above.
void BM_OurToolDataBarForms(benchmark::State& state) {
    static OurReader ours;
    ours.tool->enabledSymbologies = (1u << BC_RSS14) | (1u << BC_RSS_LIMITED) | (1u << BC_RSS_EXPANDED);
    RunMore(
        state, __func__, 0, [&](const std::vector<uint8_t>& p) { return ours.Read(p); }, DataBarCorpus());
}

void BM_ZXingCppDataBar(benchmark::State& state) {
    RunMore(
        state, __func__, 1,
        [](const std::vector<uint8_t>& pixels) {
            const ZXing::ImageView view(pixels.data(), kWidth, kHeight, ZXing::ImageFormat::Lum);
            ZXing::DecodeHints hints;
            hints.setFormats(ZXing::BarcodeFormat::DataBar | ZXing::BarcodeFormat::DataBarExpanded);
            hints.setTryHarder(true);
            hints.setTryRotate(true);
            const ZXing::Result r = ZXing::ReadBarcode(view, hints);
            return r.isValid() ? r.text() : std::string("-");
        },
        DataBarCorpus());
}

void BM_ZBarDataBar(benchmark::State& state) {
    zbar::zbar_image_scanner_t* scanner = zbar::zbar_image_scanner_create();
    zbar::zbar_image_scanner_set_config(scanner, zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    for (const zbar::zbar_symbol_type_t type : {zbar::ZBAR_DATABAR, zbar::ZBAR_DATABAR_EXP})
        zbar::zbar_image_scanner_set_config(scanner, type, zbar::ZBAR_CFG_ENABLE, 1);
    RunMore(
        state, __func__, 2,
        [&](const std::vector<uint8_t>& p) {
            const std::string t = ZBarRead(scanner, p);
            return t.empty() ? std::string("-") : t;
        },
        DataBarCorpus());
    zbar::zbar_image_scanner_destroy(scanner);
}

const std::vector<MoreScene>& CompositeCorpus() {
    static std::vector<MoreScene> scenes = LoadSubCorpus("composite");
    return scenes;
}

// Composites: read rate, the mean and the longest time of a scene, beside the tool's time limit.
void BM_OurToolComposite(benchmark::State& state) {
    static OurReader ours;
    const auto& corpus = CompositeCorpus();
    if (corpus.empty()) {
        state.SkipWithError(
            "no composite/ corpus: run bench/barcode_corpus.py and set MORVANTIS_BARCODE_CORPUS");
        return;
    }
    int correct = 0, runs = 0;
    double seconds = 0, longest = 0;
    ReadDump dump(__func__);
    for (auto _ : state) {
        correct = 0;
        for (const MoreScene& s : corpus) {
            const auto start = std::chrono::steady_clock::now();
            const std::string text = ours.Read(s.pixels);
            correct += text == s.truth[0];
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            dump.Add(s.file, text, t);
            seconds += t;
            longest = std::max(longest, t);
        }
        dump.EndRun();
        ++runs;
    }
    state.counters["read_rate"] = double(correct) / double(corpus.size());
    state.counters["ms_per_image"] = 1000.0 * seconds / (double(corpus.size()) * runs);
    state.counters["max_ms"] = 1000.0 * longest;
    state.counters["limit_ms"] = ours.tool->m_timeLimit1;
}

BENCHMARK(BM_OurToolMore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZXingCppMore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZBarMore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurToolDataBar)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurToolDataBarForms)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZXingCppDataBar)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZBarDataBar)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurToolComposite)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
