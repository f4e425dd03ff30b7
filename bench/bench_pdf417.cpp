// The One-D Barcode tool reading PDF417 beside zxing-cpp on one corpus of scenes
// (bench/pdf417_corpus.py writes it; MORVANTIS_PDF417_CORPUS names its folder). Each reads the
// corpus twice, so that like meets like: with its own full set (our tool's default symbologies,
// zxing-cpp every format) and with PDF417 alone; the time per image counts every scene, read or
// not. Then the time to give up on the corpus's scene without a code, the same two ways, and our
// read rate on the MicroPDF417 scenes, which zxing-cpp does not read. TABLE rows compare the
// passes (bench/refresh_table.py). zxing-cpp 1.4 gives its text as UTF-8 with this set.
#define ZX_USE_UTF8 1

#include "bench/linear_bench.h"

#include <ZXing/ReadBarcode.h>

using namespace linear_bench;

namespace {

std::string CorpusFolder() {
    const char* folder = std::getenv("MORVANTIS_PDF417_CORPUS");
    return folder ? folder : "pdf417_corpus";
}

constexpr const char* kMissing = "no corpus: run bench/pdf417_corpus.py and set MORVANTIS_PDF417_CORPUS";

const std::vector<Scene>& Corpus() {
    static const std::vector<Scene> scenes = LoadCorpus(CorpusFolder());
    return scenes;
}

const std::vector<Scene>& NoCode() {
    static const std::vector<Scene> scenes = LoadNoCode(CorpusFolder());
    return scenes;
}

const std::vector<Scene>& MicroCorpus() {
    static const std::vector<Scene> scenes = LoadCorpus(CorpusFolder() + "/micro");
    return scenes;
}

// zxing-cpp's text, or "-" when it read nothing (no truth is "-").
std::function<std::string(const std::vector<uint8_t>&)> ZXingReader(bool pdf417_only) {
    return [pdf417_only](const std::vector<uint8_t>& pixels) {
        const ZXing::ImageView view(pixels.data(), kWidth, kHeight, ZXing::ImageFormat::Lum);
        ZXing::DecodeHints hints;
        hints.setFormats(pdf417_only ? ZXing::BarcodeFormat::PDF417 : ZXing::BarcodeFormat::Any);
        hints.setTryHarder(true);
        hints.setTryRotate(true);
        const ZXing::Result r = ZXing::ReadBarcode(view, hints);
        return r.isValid() ? r.text() : std::string("-");
    };
}

void Register(const std::string& name, const std::vector<Scene>& (*corpus)(), Who who,
              std::function<std::function<std::string(const std::vector<uint8_t>&)>()> make, int iterations) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [name, corpus, who, make](benchmark::State& state) {
                                     RunPass(state, name, corpus(), who, make(), kMissing);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
}

// Names: BM_<reader>[NoCode] with each reader's full set, BM_<reader>[NoCode]Forms with PDF417 alone.
void RegisterPasses() {
    for (const bool nocode : {false, true}) {
        const auto corpus = nocode ? NoCode : Corpus;
        const std::string at = nocode ? "NoCode" : "";
        const int iterations = nocode ? 3 : 1;
        Register(
            "BM_OurTool" + at, corpus, kOurs, [] { return OurTool(Ours().defaults); }, iterations);
        Register(
            "BM_ZXingCpp" + at, corpus, kZXing, [] { return ZXingReader(false); }, iterations);
        Register(
            "BM_OurTool" + at + "Forms", corpus, kOurs, [] { return OurTool(1u << BC_PDF417); }, iterations);
        Register(
            "BM_ZXingCpp" + at + "Forms", corpus, kZXing, [] { return ZXingReader(true); }, iterations);
    }
    benchmark::RegisterBenchmark(
        "BM_OurPatternSamplingNoCode",
        [](benchmark::State& state) { PatternSamplingPass(state, NoCode(), kMissing); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    // MicroPDF417 is not among our default symbologies.
    Register(
        "BM_OurToolMicro", MicroCorpus, kOurs, [] { return OurTool(Ours().defaults | 1u << BC_MICROPDF); },
        1);
}

void Tabulate() {
    const std::string peer = "zxing-cpp 1.4 (try harder, rotate)";
    for (const bool forms : {false, true}) {
        const std::string set = forms ? "both given PDF417 only" : "ours default set, peer every format";
        const std::string suffix = forms ? "Forms" : "";
        // A pass filtered out gives no row: its corpus is not loaded for the row's title.
        const bool read = Passes().count("BM_OurTool" + suffix) && Passes().count("BM_ZXingCpp" + suffix);
        if (read)
            TableRow("PDF417 (" + std::to_string(Corpus().size()) + " scenes) vs " + peer + ", " + set +
                         ", ms an image",
                     "BM_OurTool" + suffix, "BM_ZXingCpp" + suffix,
                     "bench_pdf417 BM_OurTool" + suffix + " vs BM_ZXingCpp" + suffix +
                         "; a pass reads every scene once, one thread, 640x480 grey, time over every scene "
                         "read or not");
        TableRow("PDF417 give-up on a scene without a code vs " + peer + ", " + set + ", ms",
                 "BM_OurToolNoCode" + suffix, "BM_ZXingCppNoCode" + suffix,
                 "bench_pdf417 BM_OurToolNoCode" + suffix + " vs BM_ZXingCppNoCode" + suffix +
                     "; a pass the mean of 3 runs, our time limit " +
                     std::to_string(int(Ours().tool->m_timeLimit1)) + " ms" +
                     (PatternFloor().lines ? "; " + PatternFloorNote() : std::string()),
                 false);
    }
}

} // namespace

int main(int argc, char** argv) {
    RegisterPasses();
    return RunAndTabulate(argc, argv, Tabulate);
}
