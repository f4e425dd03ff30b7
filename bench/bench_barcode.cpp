// The One-D Barcode tool beside zxing-cpp and zbar on the corpora bench/barcode_corpus.py writes
// (MORVANTIS_BARCODE_CORPUS names its folder): Code 128 and Code 93 scenes; more/ (Code 39, Codabar,
// Interleaved 2 of 5, EAN-13, UPC-E) and databar/ (DataBar, Limited, Expanded), each judged against
// the text each reader reports for the symbol; and one scene without a code, the time to give up.
// Each corpus is read twice by each reader, so that like meets like: once with every reader's own
// full set (our tool's default symbologies, each peer with every format it knows), once with each
// given only the corpus's forms. The time per image counts every scene, read or not. composite/
// (GS1 composites of DataBar, EAN/UPC and GS1-128) is read by our tool alone: no peer reads the 2-D
// components. After the benchmarks, TABLE rows compare the passes (bench/refresh_table.py).
// zbar first: its C++ wrappers meet macros of our headers otherwise. zxing-cpp 1.4 gives its text
// as UTF-8 with this set.
#define ZX_USE_UTF8 1
#include <zbar.h>

#include "bench/linear_bench.h"

#include <ZXing/ReadBarcode.h>

#include <memory>

using namespace linear_bench;

namespace {

std::string CorpusFolder() {
    const char* folder = std::getenv("MORVANTIS_BARCODE_CORPUS");
    return folder ? folder : "barcode_corpus";
}

constexpr const char* kMissing = "no corpus: run bench/barcode_corpus.py and set MORVANTIS_BARCODE_CORPUS";

// One corpus: its scenes, and its forms for each reader.
struct CorpusForms {
    const char* suffix; // of the benchmark names: "" for Code 128/93
    const char* label;
    std::vector<Scene> (*load)();
    uint32_t ours;
    ZXing::BarcodeFormats zxing;
    std::vector<zbar::zbar_symbol_type_t> zbar;
};

const std::vector<CorpusForms>& Corpora() {
    static const std::vector<CorpusForms> corpora = {
        {"",
         "Code 128/93",
         [] { return LoadCorpus(CorpusFolder()); },
         (1u << BC_CODE128) | (1u << BC_CODE93),
         ZXing::BarcodeFormat::Code128 | ZXing::BarcodeFormat::Code93,
         {zbar::ZBAR_CODE128, zbar::ZBAR_CODE93}},
        {"More",
         "Code 39/Codabar/ITF/EAN-13/UPC-E",
         [] { return LoadCorpus(CorpusFolder() + "/more"); },
         (1u << BC_CODE39) | (1u << BC_CODABAR) | (1u << BC_I2OF5) | (1u << BC_UPCEAN),
         ZXing::BarcodeFormat::Code39 | ZXing::BarcodeFormat::Codabar | ZXing::BarcodeFormat::ITF |
             ZXing::BarcodeFormat::EAN13 | ZXing::BarcodeFormat::UPCE,
         {zbar::ZBAR_CODE39, zbar::ZBAR_CODABAR, zbar::ZBAR_I25, zbar::ZBAR_EAN13, zbar::ZBAR_UPCE}},
        // No stacked DataBar: zxing-cpp 1.4 aborts on them. A scene whose truth is empty for a peer
        // (Limited) counts as a miss for it, as it reads none of them.
        {"DataBar",
         "DataBar/Limited/Expanded",
         [] { return LoadCorpus(CorpusFolder() + "/databar"); },
         (1u << BC_RSS14) | (1u << BC_RSS_LIMITED) | (1u << BC_RSS_EXPANDED),
         ZXing::BarcodeFormat::DataBar | ZXing::BarcodeFormat::DataBarExpanded,
         {zbar::ZBAR_DATABAR, zbar::ZBAR_DATABAR_EXP}},
        // The give-up time: the forms of the first corpus when restricted.
        {"NoCode",
         "no code",
         [] { return LoadNoCode(CorpusFolder()); },
         (1u << BC_CODE128) | (1u << BC_CODE93),
         ZXing::BarcodeFormat::Code128 | ZXing::BarcodeFormat::Code93,
         {zbar::ZBAR_CODE128, zbar::ZBAR_CODE93}},
    };
    return corpora;
}

// A peer's text, or "-" when it read nothing (no truth is "-").
std::function<std::string(const std::vector<uint8_t>&)> ZXingReader(const CorpusForms* forms) {
    return [forms](const std::vector<uint8_t>& pixels) {
        const ZXing::ImageView view(pixels.data(), kWidth, kHeight, ZXing::ImageFormat::Lum);
        ZXing::DecodeHints hints;
        hints.setFormats(forms ? forms->zxing : ZXing::BarcodeFormat::Any);
        hints.setTryHarder(true);
        hints.setTryRotate(true);
        const ZXing::Result r = ZXing::ReadBarcode(view, hints);
        return r.isValid() ? r.text() : std::string("-");
    };
}

std::function<std::string(const std::vector<uint8_t>&)> ZBarReader(const CorpusForms* forms) {
    std::shared_ptr<zbar::zbar_image_scanner_t> scanner(zbar::zbar_image_scanner_create(),
                                                        zbar::zbar_image_scanner_destroy);
    // Symbology 0 sets every symbology at once: all of them, or none before the corpus's forms.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, forms ? 0 : 1);
    if (forms)
        for (const zbar::zbar_symbol_type_t type : forms->zbar)
            zbar::zbar_image_scanner_set_config(scanner.get(), type, zbar::ZBAR_CFG_ENABLE, 1);
    return [scanner](const std::vector<uint8_t>& pixels) {
        zbar::zbar_image_t* image = zbar::zbar_image_create();
        zbar::zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
        zbar::zbar_image_set_size(image, kWidth, kHeight);
        zbar::zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
        std::string text = "-";
        if (zbar::zbar_scan_image(scanner.get(), image) > 0)
            text = zbar::zbar_symbol_get_data(zbar::zbar_image_first_symbol(image));
        zbar::zbar_image_destroy(image);
        return text;
    };
}

const std::vector<Scene>& Scenes(const CorpusForms& c) {
    static std::map<std::string, std::vector<Scene>> loaded;
    auto it = loaded.find(c.suffix);
    if (it == loaded.end())
        it = loaded.emplace(c.suffix, c.load()).first;
    return it->second;
}

// Names: BM_<reader><corpus> with each reader's full set (our tool's default symbologies, a peer's
// every format), BM_<reader><corpus>Forms with the corpus's forms only.
std::string PassName(const char* reader, const CorpusForms& c, bool forms) {
    return std::string("BM_") + reader + c.suffix + (forms ? "Forms" : "");
}

void RegisterPasses() {
    for (const CorpusForms& c : Corpora()) {
        const int iterations = std::string(c.suffix) == "NoCode" ? 3 : 1;
        for (const bool forms : {false, true}) {
            const CorpusForms* only = forms ? &c : nullptr;
            const struct {
                const char* name;
                Who who;
                std::function<std::function<std::string(const std::vector<uint8_t>&)>()> make;
            } readers[] = {
                {"OurTool", kOurs, [&c, forms] { return OurTool(forms ? c.ours : Ours().defaults); }},
                {"ZXingCpp", kZXing, [only] { return ZXingReader(only); }},
                {"ZBar", kZBar, [only] { return ZBarReader(only); }},
            };
            for (const auto& r : readers) {
                const std::string name = PassName(r.name, c, forms);
                benchmark::RegisterBenchmark(name.c_str(),
                                             [name, &c, who = r.who, make = r.make](benchmark::State& state) {
                                                 RunPass(state, name, Scenes(c), who, make(), kMissing);
                                             })
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(iterations);
            }
        }
    }
    benchmark::RegisterBenchmark("BM_OurPatternSamplingNoCode",
                                 [](benchmark::State& state) {
                                     for (const CorpusForms& c : Corpora())
                                         if (std::string(c.suffix) == "NoCode")
                                             PatternSamplingPass(state, Scenes(c), kMissing);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    // Composites: our tool alone, its mean and longest time beside its time limit.
    benchmark::RegisterBenchmark(
        "BM_OurToolComposite",
        [](benchmark::State& state) {
            static const std::vector<Scene> corpus = LoadCorpus(CorpusFolder() + "/composite");
            RunPass(state, "BM_OurToolComposite", corpus, kOurs, OurTool(Ours().defaults), kMissing);
            state.counters["limit_ms"] = Ours().tool->m_timeLimit1;
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    // The steps every line of a search that gives up takes before a reader sees it: the edge walk,
    // then the crossings' sub-pixel placement, each with the sampling. Last: each reads the scene
    // once with our tool for its amplitude, and no pass of the tool follows.
    for (const auto& [name, work] : {std::pair{"BM_OurPatternEdgeWalkNoCode", PatternWork::kEdgeWalk},
                                     std::pair{"BM_OurPatternCrossingsNoCode", PatternWork::kCrossings}})
        benchmark::RegisterBenchmark(name,
                                     [work](benchmark::State& state) {
                                         for (const CorpusForms& c : Corpora())
                                             if (std::string(c.suffix) == "NoCode")
                                                 PatternSamplingPass(state, Scenes(c), kMissing, work);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
}

void Tabulate() {
    const char* peers[][2] = {{"ZXingCpp", "zxing-cpp 1.4 (try harder, rotate)"}, {"ZBar", "zbar 0.23"}};
    for (const CorpusForms& c : Corpora()) {
        const bool nocode = std::string(c.suffix) == "NoCode";
        for (const auto& peer : peers) {
            for (const bool forms : {false, true}) {
                // A pass filtered out gives no row: its corpus is not loaded for the row's title.
                if (!Passes().count(PassName("OurTool", c, forms)) ||
                    !Passes().count(PassName(peer[0], c, forms)))
                    continue;
                char work[200], how[700];
                if (nocode)
                    std::snprintf(
                        work, sizeof work, "1-D give-up on a scene without a code vs %s, %s, ms", peer[1],
                        forms ? "both given Code 128/93 only" : "ours default set, peer every format");
                else
                    std::snprintf(work, sizeof work, "1-D %s (%zu scenes) vs %s, %s, ms an image", c.label,
                                  Scenes(c).size(), peer[1],
                                  forms ? "both given the corpus's forms only"
                                        : "ours default set, peer every format");
                char what[400];
                if (nocode && PatternFloor().lines)
                    std::snprintf(what, sizeof what, "a pass the mean of 3 runs, our time limit %d ms; %s",
                                  int(Ours().tool->m_timeLimit1), PatternFloorNote().c_str());
                else if (nocode)
                    std::snprintf(what, sizeof what, "a pass the mean of 3 runs, our time limit %d ms",
                                  int(Ours().tool->m_timeLimit1));
                else
                    std::snprintf(
                        what, sizeof what,
                        "a pass reads every scene once, read = the reader's own text for the symbol");
                std::snprintf(
                    how, sizeof how,
                    "bench_barcode %s vs %s; %s; one thread, 640x480 grey, time over every scene read or "
                    "not",
                    PassName("OurTool", c, forms).c_str(), PassName(peer[0], c, forms).c_str(), what);
                TableRow(work, PassName("OurTool", c, forms), PassName(peer[0], c, forms), how, !nocode);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    RegisterPasses();
    return RunAndTabulate(argc, argv, Tabulate);
}
