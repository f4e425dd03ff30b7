// OCRRead on 500 rendered OCR-A and OCR-B lines (6-10 characters, random shift, rotation up to 2
// degrees, blur sigma 0-1.5, noise, 16-40 px capital height) with engine fonts the font builder made
// from the same typefaces at 32 points, the reader allocated at the line's scale (scale mode 0:
// the image is brought to the font's scale) and freed again within the timed part, as a read at a new
// scale does; beside tesseract on the same images (one thread). Line stage on, both contrasts tried.
// Counters: read rate (lines read exactly, raw and keeping characters of final correlation 50 or more), the
// time per read, and the walk's and the competition's share of OCRRead's time from the engine's own timing
// statistics.
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/ocr_read.h"
#include "ocr/engine/tools/font_builder.h"

#include <benchmark/benchmark.h>

#include "bench/ocr_bench_fonts.h"
#include "bench/ocr_bench_peer.h"
#include "bench/table_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Line {
    int font = 0;
    std::string text;
    int height = 0;
    int32_t width = 0, rows = 0;
    std::vector<uint8_t> pixels;
};

struct Corpus {
    std::vector<Line> lines;
    std::vector<uint8_t> fonts[2];
    double capHeight[2] = {0, 0}; // of the font size the engine fonts were built at
    bool ok = false;

    // OCR_READ_BENCH_CORPUS names a file that keeps the rendered corpus: read when it holds one,
    // written after rendering otherwise.
    Corpus() {
        const char* keep = std::getenv("OCR_READ_BENCH_CORPUS");
        if (keep && Load(keep))
            return;
        Render();
        if (keep && ok)
            Save(keep);
    }

    template <typename File, typename Each> static void Fields(File& file, Corpus& c, Each each) {
        for (int font = 0; font < 2; ++font) {
            each(c.fonts[font]);
            each(c.capHeight[font]);
        }
        uint64_t count = c.lines.size();
        each(count);
        if (!file.Good() || count > 100000)
            return;
        c.lines.resize(size_t(count));
        for (Line& line : c.lines) {
            each(line.font);
            each(line.text);
            each(line.height);
            each(line.width);
            each(line.rows);
            each(line.pixels);
        }
    }

    bool Load(const char* path) {
        CorpusFile file(path, false);
        Fields(file, *this, [&](auto& v) { file.Get(v); });
        ok = file.Good() && !lines.empty() &&
             lines.back().pixels.size() == size_t(lines.back().width) * size_t(lines.back().rows);
        return ok;
    }

    void Save(const char* path) {
        CorpusFile file(path, true);
        Fields(file, *this, [&](auto& v) { file.Put(v); });
    }

    void Render() {
        char dir[] = "/tmp/bench_ocr_read_XXXXXX";
        if (!mkdtemp(dir))
            return;
        const std::string folder = dir;
        if (!BuildBenchFonts(folder, fonts, capHeight))
            return;
        std::string batch;
        std::mt19937 rng(2027);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const char* count = std::getenv("OCR_READ_BENCH_LINES"); // fewer lines while looking into a result
        const int lineCount = count ? std::max(1, std::atoi(count)) : 500;
        for (int i = 0; i < lineCount; ++i) {
            Line line;
            line.font = i % 2;
            const int length = 6 + int(unit(rng) * 5);
            for (int k = 0; k < length; ++k)
                line.text += kAlphabet[size_t(unit(rng) * kAlphabet.size()) % kAlphabet.size()];
            line.height = 16 + int(unit(rng) * 25);
            char entry[512];
            std::snprintf(
                entry, sizeof entry,
                "'%s' '%s' %d '%s/%d.pgm' --dx %.2f --dy %.2f --angle %.2f --blur %.2f --noise %.1f "
                "--seed %d\n",
                kFonts[line.font], line.text.c_str(), line.height, folder.c_str(), i, unit(rng), unit(rng),
                (unit(rng) * 2 - 1) * 2, unit(rng) * 1.5, unit(rng) * 8, i + 1);
            batch.append(entry);
            lines.push_back(line);
        }
        const std::string batchPath = folder + "/batch.txt";
        if (FILE* f = std::fopen(batchPath.c_str(), "w")) {
            std::fputs(batch.c_str(), f);
            std::fclose(f);
        }
        FILE* pipe = popen(
            (std::string("/usr/bin/python3 ") + MORVANTIS_RENDER_SCRIPT + " --batch '" + batchPath + "'")
                .c_str(),
            "r");
        if (!pipe)
            return;
        for (size_t i = 0; i < lines.size(); ++i) {
            Line& line = lines[i];
            if (std::fscanf(pipe, "%d %d", &line.width, &line.rows) != 2)
                break;
            for (size_t k = 0; k < line.text.size(); ++k) {
                int a, b, c, d;
                if (std::fscanf(pipe, "%d %d %d %d", &a, &b, &c, &d) != 4)
                    break;
            }
            FILE* f = std::fopen((folder + "/" + std::to_string(i) + ".pgm").c_str(), "rb");
            if (!f)
                break;
            int w, h, m;
            line.pixels.resize(size_t(line.width) * size_t(line.rows));
            const bool read = std::fscanf(f, "P5 %d %d %d", &w, &h, &m) == 3 && std::fgetc(f) != EOF &&
                              std::fread(line.pixels.data(), 1, line.pixels.size(), f) == line.pixels.size();
            std::fclose(f);
            if (!read)
                break;
        }
        pclose(pipe);
        std::system(("rm -rf '" + folder + "'").c_str());
        ok = !lines.back().pixels.empty();
    }
};

// Microseconds the engine's timing statistic of that label has summed.
double StatisticTotal(const char* label) {
    for (CTimingStatistic* s = FirstTimingStatistic(); s; s = s->next)
        if (std::string(s->name) == label)
            return double(GetTimingValues(s).total);
    return 0;
}

// One line of text per read with every word of its result (floats exact, in hex).
void DumpRead(FILE* f, int64_t index, int status, const OcrReadParams& p) {
    std::fprintf(f, "%lld rc %d n %d contrast %d warnings %x skew %a |", static_cast<long long>(index),
                 status, p.count, p.contrastFound, p.warnings, double(p.skew));
    for (int32_t k = 0; k < p.count; ++k) {
        const OcrCharResult& r = p.results[k];
        std::fprintf(f, " %d/%d@%d,%d[%d %d %d %d]f%d i%d %a %a %a", r.code, r.symbolSet, r.row, r.col,
                     r.box[0], r.box[1], r.box[2], r.box[3], r.flags, r.fontIndex, double(r.confidence),
                     double(r.score), double(r.correlation));
    }
    std::fputc('\n', f);
}

Corpus& TheCorpus() {
    static Corpus corpus;
    return corpus;
}

double& OursRate() {
    static double rate = 0;
    return rate;
}
double& PeerRate() {
    static double rate = 0;
    return rate;
}
// Milliseconds a line the tree walk took (the engine's own CPU-time statistic).
double& WalkMs() {
    static double ms = 0;
    return ms;
}

void BM_OcrRead(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.ok) {
        state.SkipWithError("rendering failed (python3-pil, python3-opencv, fonts-ocr-a, fonts-ocr-b)");
        return;
    }
    size_t next = 0;
    int64_t reads = 0, right = 0, rightKept = 0;
    auto params = std::make_unique<OcrReadParams>();
    // Every figure of every read, for comparing two builds' results line by line.
    const char* dumpPath = std::getenv("OCR_READ_BENCH_DUMP");
    FILE* dump = dumpPath ? std::fopen(dumpPath, "w") : nullptr;
    for (auto _ : state) {
        const Line& line = corpus.lines[next++ % corpus.lines.size()];
        const std::vector<uint8_t>& font = corpus.fonts[line.font];
        OcrAllocParams alloc;
        alloc.rows = line.rows;
        alloc.cols = line.width;
        alloc.rowScale = alloc.colScale = float(line.height / corpus.capHeight[line.font]);
        alloc.lPP7 = 0;
        alloc.trace.flags = kTraceFontInMemory;
        alloc.trace.fontData = font.data();
        alloc.trace.fontSize = int64_t(font.size());
        const int allocated = OCRAlloc(&alloc, nullptr);
        *params = OcrReadParams{};
        params->image = line.pixels.data();
        params->reader = alloc.reader;
        params->readType = std::getenv("OCR_READ_BENCH_PLAIN") ? kReadPlain : kReadLine;
        params->contrast = 0;
        const int status = allocated == 0 ? OCRRead(params.get(), nullptr) : allocated;
        state.PauseTiming();
        if (dump)
            DumpRead(dump, reads, status, *params);
        if (allocated == 0 && status == 0) {
            // Raw: every character of the result. Kept: those whose final correlation is at
            // least 50, as a caller filters (the relaxed re-search of the empty places at the line's
            // ends can take noise for a weak character).
            std::string text, kept;
            for (int32_t k = 0; k < params->count; ++k) {
                const OcrCharResult& r = params->results[k];
                if (r.code == ' ')
                    continue;
                text += char(r.code);
                if (r.correlation >= 50)
                    kept += char(r.code);
            }
            right += text == line.text;
            rightKept += kept == line.text;
            if (std::getenv("OCR_READ_BENCH_SHOW"))
                std::fprintf(stderr, "%d h%d scale %.2f '%s' read '%s' contrast %d warnings %x\n", line.font,
                             line.height, double(alloc.rowScale), line.text.c_str(), text.c_str(),
                             params->contrastFound, params->warnings);
        }
        ++reads;
        state.ResumeTiming();
        if (allocated == 0)
            OCRFree(&alloc.reader);
    }
    if (dump)
        std::fclose(dump);
    state.counters["read_rate"] = double(right) / double(std::max<int64_t>(reads, 1));
    OursRate() = double(right) / double(std::max<int64_t>(reads, 1));
    state.counters["read_rate_corr50"] = double(rightKept) / double(std::max<int64_t>(reads, 1));
    state.counters["ms_per_read"] =
        benchmark::Counter(double(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double total = StatisticTotal("OCRRead");
    WalkMs() =
        StatisticTotal("OCRRead::ReadAtSettings::ProcessTree") / 1000.0 / double(std::max<int64_t>(reads, 1));
    state.counters["walk_ms"] = WalkMs();
    if (total > 0) {
        state.counters["walk_share"] = StatisticTotal("OCRRead::ReadAtSettings::ProcessTree") / total;
        state.counters["competition_share"] = StatisticTotal("OCRRead::ReadAtSettings::Competition") / total;
    }
}
BENCHMARK(BM_OcrRead)->Iterations(500)->Unit(benchmark::kMillisecond);

#ifdef MORVANTIS_HAVE_TESSERACT
void BM_TesseractRead(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    TesseractReadLines(state, corpus.ok, kAlphabet.c_str(), [&](size_t i) {
        const Line& line = corpus.lines[i % corpus.lines.size()];
        return PeerLine{line.pixels.data(), line.width, line.rows, &line.text};
    });
    PeerRate() = state.counters.count("read_rate") ? double(state.counters["read_rate"]) : 0.0;
}
BENCHMARK(BM_TesseractRead)->Iterations(500)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    PeerOnOneThread(argv);
    return table_rows::RunWithTable(argc, argv, [](const table_rows::Times& t) {
        const double ours = table_rows::Ms(t, "BM_OcrRead"), peer = table_rows::Ms(t, "BM_TesseractRead");
        char how[700];
        std::snprintf(
            how, sizeof how,
            "OCRAlloc at the line's known scale + OCRRead + OCRFree per line, 500 OCR-A/OCR-B lines "
            "16-40 px high, vs tesseract per line (single line, whitelist, one thread), CPU time; exact read "
            "rate %.3f vs %.3f; the recognition tree walk (the font's tree of rank tests over every origin "
            "of the search window, as the engine is defined) takes %.2f ms of the line (%.0f %%), the rest "
            "%.2f ms (%.3f of the peer)",
            OursRate(), PeerRate(), WalkMs(), ours > 0 ? 100 * WalkMs() / ours : 0.0, ours - WalkMs(),
            peer > 0 ? (ours - WalkMs()) / peer : 0.0);
        table_rows::Row("OCR engine line read with allocation, known scale (ms/line)", ours, peer, how);
    });
}
