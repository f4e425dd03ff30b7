// The fixed-font OCR tool's engine work through the adapter, as the tool meets a print of unknown size:
// 500 rendered OCR-A and OCR-B lines (6-10 characters, random shift, rotation up to 1.5 degrees, blur
// sigma 0-1.2, noise) in pairs of one font and one print size, 0.6 to 1.5 times the size the builder
// fonts were made at (32 points), each in the tool's fixed image size (room for the largest line). The
// tool calibrates on the first line of a pair (the calibrator with the box of the line's first
// character, its ink at half level as the font's boxes are, every image condition tried) and reads the
// second with a reader allocated at the scales, image condition and contrast found (what the tool's
// default calibration flags learn), allocation timed with the read; beside that the read at the true
// scales with the tool's default contrast setting (both contrasts read) and with the print's contrast
// set (allocation timed too), tesseract on the same lines (one thread), the
// calibration's own time and scale error, and the time to give up on a line without text.
// Counters: read rate (lines read exactly; also keeping only characters of final correlation 50 or
// more), time per read. TABLE rows at the end (bench/README.md).
// Beside it, the string score that calibration maximises, over a grid of scales around the true ones
// on the first 20 lines: how far its own maximum lies from the true scales.
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/ocr_calibrate.h"
#include "ocr/engine/ocr_calibrator.h"
#include "ocr/engine/ocr_reader_handle.h"
#include "ocr/engine/tools/font_builder.h"

#include <benchmark/benchmark.h>

#include "bench/ocr_bench_fonts.h"
#include "bench/ocr_bench_peer.h"
#include "bench/table_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kGridLines = 20;
// Lines 2k and 2k + 1 share font and print size: the tool calibrates on one and reads the other.
size_t Sibling(size_t line) {
    return line ^ 1;
}

struct Line {
    int font = 0;
    std::string text;
    double scale = 1;
    int32_t box[4] = {};         // first character's ink: top, left, bottom, right
    std::vector<uint8_t> pixels; // the tool's image
};

struct Corpus {
    std::vector<Line> lines;
    std::vector<uint8_t> fonts[2];
    double capHeight[2] = {0, 0};
    bool ok = false;
    // The tool's image, room for the largest line it reads.
    int32_t cols = 0, rows = 0;

    // OCR_TOOL_BENCH_CORPUS names a file that keeps the rendered corpus: read when it holds one,
    // written after rendering otherwise.
    Corpus() {
        const char* keep = std::getenv("OCR_TOOL_BENCH_CORPUS");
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
        each(c.cols);
        each(c.rows);
        uint64_t count = c.lines.size();
        each(count);
        if (!file.Good() || count > 100000)
            return;
        c.lines.resize(size_t(count));
        for (Line& line : c.lines) {
            each(line.font);
            each(line.text);
            each(line.scale);
            each(line.box);
            each(line.pixels);
        }
    }

    bool Load(const char* path) {
        CorpusFile file(path, false);
        Fields(file, *this, [&](auto& v) { file.Get(v); });
        ok = file.Good() && lines.size() > size_t(kGridLines) && lines.size() % 2 == 0;
        for (size_t i = 0; i < lines.size() && ok; ++i)
            ok = lines[i].pixels.size() == size_t(cols) * size_t(rows);
        return ok;
    }

    void Save(const char* path) {
        CorpusFile file(path, true);
        Fields(file, *this, [&](auto& v) { file.Put(v); });
    }

    void Render() {
        char dir[] = "/tmp/bench_ocr_tool_XXXXXX";
        if (!mkdtemp(dir))
            return;
        const std::string folder = dir;
        if (!BuildBenchFonts(folder, fonts, capHeight))
            return;
        std::mt19937 rng(2031);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const char* count = std::getenv("OCR_TOOL_BENCH_LINES");
        const int lineCount = count ? std::max(kGridLines, std::atoi(count) / 2 * 2) : 500;
        std::string batch;
        double pairScale = 1;
        for (int i = 0; i < lineCount; ++i) {
            Line line;
            line.font = (i / 2) % 2;
            const int length = 6 + int(unit(rng) * 5);
            for (int k = 0; k < length; ++k)
                line.text += kAlphabet[size_t(unit(rng) * kAlphabet.size()) % kAlphabet.size()];
            if (i % 2 == 0)
                pairScale = 0.6 + 0.9 * unit(rng);
            line.scale = pairScale;
            const int height = int(std::lround(capHeight[line.font] * line.scale));
            line.scale = height / capHeight[line.font];
            char entry[512];
            std::snprintf(
                entry, sizeof entry,
                "'%s' '%s' %d '%s/%d.pgm' --dx %.2f --dy %.2f --angle %.2f --blur %.2f --noise %.1f "
                "--seed %d\n",
                kFonts[line.font], line.text.c_str(), height, folder.c_str(), i, unit(rng), unit(rng),
                (unit(rng) * 2 - 1) * 1.5, unit(rng) * 1.2, unit(rng) * 6, i + 1);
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
        bool complete = true;
        std::vector<std::vector<uint8_t>> rendered(lines.size());
        std::vector<std::pair<int32_t, int32_t>> sizes(lines.size());
        for (size_t i = 0; i < lines.size() && complete; ++i) {
            Line& line = lines[i];
            int32_t width = 0, height = 0;
            complete = std::fscanf(pipe, "%d %d", &width, &height) == 2 && width > 0 && height > 0;
            for (size_t k = 0; k < line.text.size() && complete; ++k) {
                int l, t, r, b;
                complete = std::fscanf(pipe, "%d %d %d %d", &l, &t, &r, &b) == 4;
                if (k == 0) {
                    line.box[0] = t;
                    line.box[1] = l;
                    line.box[2] = b - 1;
                    line.box[3] = r - 1;
                }
            }
            if (!complete)
                break;
            rendered[i].resize(size_t(width) * size_t(height));
            sizes[i] = {width, height};
            FILE* f = std::fopen((folder + "/" + std::to_string(i) + ".pgm").c_str(), "rb");
            int w, h, m;
            complete = f && std::fscanf(f, "P5 %d %d %d", &w, &h, &m) == 3 && std::fgetc(f) != EOF &&
                       std::fread(rendered[i].data(), 1, rendered[i].size(), f) == rendered[i].size();
            if (f)
                std::fclose(f);
            cols = std::max(cols, width);
            rows = std::max(rows, height);
        }
        // Each line into the tool's image, on its own ground.
        for (size_t i = 0; i < lines.size() && complete; ++i) {
            const auto [width, height] = sizes[i];
            const size_t imageCols = size_t(cols), imageRows = size_t(rows);
            lines[i].pixels.assign(imageCols * imageRows, rendered[i][0]);
            for (int32_t y = 0; y < height; ++y)
                std::copy(rendered[i].begin() + size_t(y) * size_t(width),
                          rendered[i].begin() + size_t(y + 1) * size_t(width),
                          lines[i].pixels.begin() + size_t(y) * imageCols);
        }
        pclose(pipe);
        std::system(("rm -rf '" + folder + "'").c_str());
        ok = complete && !lines.back().pixels.empty();
    }

    OcrConfig Config(int font, double scale) const {
        OcrConfig config;
        config.SetReadType(2);
        config.SetImageSize(cols, rows);
        config.SetFontData(OcrFontData(fonts[font].data(), int32_t(fonts[font].size())));
        config.SetScales(float(scale), float(scale));
        return config;
    }
};

Corpus& TheCorpus() {
    static Corpus corpus;
    return corpus;
}

// The characters read; with a minimum, only those whose final correlation reaches it (as a caller
// filters the weak extras the line stage can add on the blank ground).
std::string Text(const OcrResults& results, float minimum = -1000) {
    std::string text;
    for (int32_t k = 0; k < results.Count(); ++k)
        if (results.CharCode(k) != ' ' && results.CorrelationScore(k) >= minimum)
            text += char(results.CharCode(k));
    return text;
}

// One line of text per read with every figure of its result (floats exact, in hex).
void DumpResults(FILE* f, int64_t index, int rc, const OcrResults& results) {
    std::fprintf(f, "%lld rc %d n %d contrast %d warnings %x skew %a |", static_cast<long long>(index), rc,
                 results.Count(), results.ContrastFound(), results.Warnings(), double(results.Skew()));
    for (int32_t k = 0; k < results.Count(); ++k) {
        int32_t box[4], row, col;
        results.Box(k, &box[0], &box[1], &box[2], &box[3]);
        results.Origin(k, &row, &col);
        std::fprintf(f, " %d/%d@%d,%d[%d %d %d %d]i%d %a %a %a", results.CharCode(k), results.SymbolSet(k),
                     row, col, box[0], box[1], box[2], box[3], results.FontIndex(k),
                     double(results.Confidence(k)), double(results.TestScore(k)),
                     double(results.CorrelationScore(k)));
    }
    std::fputc('\n', f);
}

// The training box: the first character's ink at half level between the ground and its darkest pixel,
// as the font's own boxes are drawn (the renderer's box holds every pixel the glyph touches at all,
// a pixel or two more than the font's box at each side).
void HalfLevelBox(const Line& line, int32_t cols, int32_t box[4]) {
    auto at = [&](int32_t r, int32_t c) { return line.pixels[size_t(r) * size_t(cols) + size_t(c)]; };
    uint8_t ink = 255;
    for (int32_t r = line.box[0]; r <= line.box[2]; ++r)
        for (int32_t c = line.box[1]; c <= line.box[3]; ++c)
            ink = std::min(ink, at(r, c));
    const int half = (int(ink) + int(line.pixels[0])) / 2;
    box[0] = box[1] = INT32_MAX;
    box[2] = box[3] = -1;
    for (int32_t r = line.box[0]; r <= line.box[2]; ++r)
        for (int32_t c = line.box[1]; c <= line.box[3]; ++c)
            if (at(r, c) < half) {
                box[0] = std::min(box[0], r);
                box[1] = std::min(box[1], c);
                box[2] = std::max(box[2], r);
                box[3] = std::max(box[3], c);
            }
    if (box[2] < 0)
        std::copy(line.box, line.box + 4, box);
}

// The tool's calibration of a line: 0 with the scales and image condition found in results.
int Calibrate(const Corpus& corpus, const Line& line, OcrResults& results) {
    OcrConfig config = corpus.Config(line.font, 1.0);
    config.SetImageCondition(0);
    config.SetTrainingChar(uint8_t(line.text[0]));
    int32_t box[4];
    HalfLevelBox(line, corpus.cols, box);
    config.SetTrainingBox(box[0], box[1], box[2], box[3]);
    OcrCalibrator calibrator;
    int rc = calibrator.Configure(config, nullptr);
    if (rc == 0)
        rc = calibrator.Calibrate(line.pixels.data());
    if (rc == 0) {
        calibrator.GetResults(&results);
        // The tool refuses a calibration with warnings.
        rc = results.Warnings() != 0 ? -78 : 0;
    }
    return rc;
}

struct ReadCounts {
    int64_t reads = 0, right = 0, rightKept = 0;
    void Add(int rc, const OcrResults& results, const std::string& text) {
        right += rc == 0 && Text(results) == text;
        rightKept += rc == 0 && Text(results, 50) == text;
        ++reads;
    }
    double Rate() const { return double(right) / double(std::max<int64_t>(reads, 1)); }
    double RateKept() const { return double(rightKept) / double(std::max<int64_t>(reads, 1)); }
};

std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

// The total (microseconds) and the count of samples of the engine's timing statistic of that label.
TimingValues Statistic(const char* label) {
    for (CTimingStatistic* s = FirstTimingStatistic(); s; s = s->next)
        if (std::string(s->name) == label)
            return GetTimingValues(s);
    return TimingValues{};
}
constexpr const char* kWalkLabel = "OCRRead::ReadAtSettings::ProcessTree";

// Reads the second line of every pair with a reader allocated for it (allocation timed): at the
// scales, image condition and contrast the calibration on the first line found (mode 1; the tool's
// default scale 1 where it failed), at the true scales with the tool's default contrast setting 0,
// which reads both contrasts (mode 0), or at the true scales with the print's contrast set (mode 2:
// dark on light, as every line of the corpus).
void BM_FixedFontToolRead(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.ok) {
        state.SkipWithError("rendering failed (python3-pil, python3-opencv, fonts-ocr-a, fonts-ocr-b)");
        return;
    }
    const int64_t mode = state.range(0);
    const bool calibrated = mode == 1;
    const char* const key = mode == 1 ? "calibrated" : mode == 2 ? "true_scale_contrast" : "true_scale";
    size_t next = 0;
    int64_t calibratedOk = 0;
    ReadCounts counts;
    OcrResults results;
    double walkUs = 0; // the tree walk's share of the timed part
    // Every figure of every read, for comparing two builds' results line by line.
    const char* dumpPath = std::getenv("OCR_TOOL_BENCH_DUMP");
    FILE* dump = dumpPath ? std::fopen(dumpPath, "w") : nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t index = (2 * next++ + 1) % corpus.lines.size();
        const Line& line = corpus.lines[index];
        OcrConfig config = corpus.Config(line.font, line.scale);
        if (calibrated) {
            OcrResults calibration;
            if (Calibrate(corpus, corpus.lines[Sibling(index)], calibration) == 0) {
                ++calibratedOk;
                config.SetScales(calibration.ColScale(), calibration.RowScale());
                config.SetImageCondition(calibration.ImageCondition());
                // The tool's default calibration flags learn the contrast too (0 still reads both).
                config.SetContrast(calibration.ContrastFound());
            } else {
                config.SetScales(1, 1);
            }
        } else if (mode == 2) {
            config.SetContrast(1);
        }
        const int32_t walkBefore = Statistic(kWalkLabel).total;
        state.ResumeTiming();
        OcrReaderHandle reader;
        int rc = reader.Configure(config, nullptr);
        if (rc == 0)
            rc = reader.Read(line.pixels.data(), nullptr);
        reader.GetResults(&results);
        state.PauseTiming();
        walkUs += double(Statistic(kWalkLabel).total - walkBefore);
        if (dump)
            DumpResults(dump, counts.reads, rc, results);
        counts.Add(rc, results, line.text);
        state.ResumeTiming();
    }
    if (dump)
        std::fclose(dump);
    state.counters["read_rate"] = counts.Rate();
    state.counters["read_rate_corr50"] = counts.RateKept();
    if (calibrated)
        state.counters["calibrated"] = double(calibratedOk) / double(std::max<int64_t>(counts.reads, 1));
    state.counters["ms_per_read"] =
        benchmark::Counter(double(counts.reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    Rates()[key] = counts.Rate();
    const double walkMs = walkUs / 1000.0 / double(std::max<int64_t>(counts.reads, 1));
    state.counters["walk_ms"] = walkMs;
    Rates()[std::string(key) + "_walk_ms"] = walkMs;
    if (calibrated)
        Rates()["calibrated_ok"] = double(calibratedOk) / double(std::max<int64_t>(counts.reads, 1));
}
BENCHMARK(BM_FixedFontToolRead)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(250)
    ->Unit(benchmark::kMillisecond);

// The calibration itself, on the first line of every pair: its time, how far the scales it finds lie
// from the true ones, and its own read of the line.
void BM_FixedFontCalibration(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.ok) {
        state.SkipWithError("rendering failed (python3-pil, python3-opencv, fonts-ocr-a, fonts-ocr-b)");
        return;
    }
    size_t next = 0;
    int64_t calibrated = 0;
    double scaleError = 0, worstError = 0;
    const int32_t allocsBefore = Statistic("OCRAlloc").count;
    ReadCounts counts;
    OcrResults results;
    for (auto _ : state) {
        const Line& line = corpus.lines[(2 * next++) % corpus.lines.size()];
        const int rc = Calibrate(corpus, line, results);
        if (rc == 0) {
            ++calibrated;
            const double rowError = std::fabs(results.RowScale() - line.scale) / line.scale;
            const double colError = std::fabs(results.ColScale() - line.scale) / line.scale;
            scaleError += (rowError + colError) / 2;
            worstError = std::max({worstError, rowError, colError});
        }
        counts.Add(rc, results, line.text);
    }
    state.counters["calibrated_rate"] = double(calibrated) / double(std::max<int64_t>(counts.reads, 1));
    state.counters["mean_scale_error"] = scaleError / double(std::max<int64_t>(calibrated, 1));
    state.counters["worst_scale_error"] = worstError;
    state.counters["read_rate"] = counts.Rate();
    state.counters["ms_per_calibration"] =
        benchmark::Counter(double(counts.reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tool_limit_ms"] = 5000;
    Rates()["scale_error"] = scaleError / double(std::max<int64_t>(calibrated, 1));
    // Each evaluation of the calibration's search builds a reader and reads the line with it.
    Rates()["calibration_reads"] =
        double(Statistic("OCRAlloc").count - allocsBefore) / double(std::max<int64_t>(counts.reads, 1));
    state.counters["reads_per_calibration"] = Rates()["calibration_reads"];
}
BENCHMARK(BM_FixedFontCalibration)->Iterations(250)->Unit(benchmark::kMillisecond);

// A line without text (the ground, blurred noise): a reader allocated and a read that finds nothing.
std::vector<uint8_t> BlankLine(const Corpus& corpus) {
    std::vector<uint8_t> pixels(size_t(corpus.cols) * size_t(corpus.rows));
    std::mt19937 rng(9);
    for (uint8_t& p : pixels)
        p = uint8_t(200 + rng() % 30);
    return pixels;
}

void BM_FixedFontGiveUp(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.ok) {
        state.SkipWithError("rendering failed (python3-pil, python3-opencv, fonts-ocr-a, fonts-ocr-b)");
        return;
    }
    const std::vector<uint8_t> blank = BlankLine(corpus);
    const OcrConfig config = corpus.Config(0, 1.0);
    OcrResults results;
    int64_t found = 0;
    for (auto _ : state) {
        OcrReaderHandle reader;
        if (reader.Configure(config, nullptr) == 0 && reader.Read(blank.data(), nullptr) == 0) {
            reader.GetResults(&results);
            found += Text(results, 50).size();
        }
    }
    state.counters["characters_found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_FixedFontGiveUp)->Iterations(50)->Unit(benchmark::kMillisecond);

// What the calibration's search can find at best: the string score it maximises, evaluated at every
// point of a grid around the true scales (0.8 to 1.2 times them in steps of 0.025, row and column
// apart), each point a reader built and a read as calibration makes them (image condition 1). Counters:
// the worst and mean error of the grid's best point (the objective's own maximum, whatever the search),
// and how little the score moves: the best score's gain over the score at the true scales.
void BM_CalibrationObjectiveGrid(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.ok) {
        state.SkipWithError("rendering failed (python3-pil, python3-opencv, fonts-ocr-a, fonts-ocr-b)");
        return;
    }
    constexpr int kSteps = 17;
    double worstError = 0, errorSum = 0, gainSum = 0;
    int64_t lines = 0;
    for (auto _ : state) {
        for (int i = 0; i < kGridLines; ++i, ++lines) {
            const Line& line = corpus.lines[size_t(i)];
            std::vector<OcrFieldEntry> truth;
            for (const char ch : line.text)
                truth.push_back(OcrFieldEntry{uint8_t(ch), 0xFFFF});
            auto calib = std::make_unique<OcrCalibParams>();
            calib->trainingChar = uint8_t(line.text[0]);
            int32_t box[4];
            HalfLevelBox(line, corpus.cols, box);
            calib->boxTop = box[0];
            calib->boxLeft = box[1];
            calib->boxBottom = box[2];
            calib->boxRight = box[3];
            if (state.range(0) != 0) {
                calib->groundTruth = truth.data();
                calib->groundTruthCount = int32_t(truth.size());
            }
            int32_t bestMatched = -1;
            double bestScore = 0, bestRow = 0, bestCol = 0, truthScore = 0;
            for (int r = 0; r < kSteps; ++r)
                for (int c = 0; c < kSteps; ++c) {
                    const double row = line.scale * (0.8 + 0.025 * r), col = line.scale * (0.8 + 0.025 * c);
                    auto alloc = std::make_unique<OcrAllocParams>();
                    alloc->rows = corpus.rows;
                    alloc->cols = corpus.cols;
                    alloc->rowScale = float(row);
                    alloc->colScale = float(col);
                    alloc->trace.flags = kTraceFontInMemory;
                    alloc->trace.fontData = corpus.fonts[line.font].data();
                    alloc->trace.fontSize = int32_t(corpus.fonts[line.font].size());
                    if (OCRAlloc(alloc.get(), nullptr) != 0)
                        continue;
                    auto read = std::make_unique<OcrReadParams>();
                    read->reader = alloc->reader;
                    read->image = line.pixels.data();
                    read->readType = kReadLine;
                    int32_t matched = 0;
                    double score = 0;
                    if (OCRRead(read.get(), nullptr) == 0)
                        ComputeStringScore(*calib, read->results, read->count, alloc->reader, &matched,
                                           &score);
                    OCRFree(&alloc->reader);
                    if (r == kSteps / 2 && c == kSteps / 2)
                        truthScore = score;
                    if (matched > bestMatched || (matched == bestMatched && score > bestScore)) {
                        bestMatched = matched;
                        bestScore = score;
                        bestRow = row;
                        bestCol = col;
                    }
                }
            const double error =
                std::max(std::fabs(bestRow - line.scale), std::fabs(bestCol - line.scale)) / line.scale;
            worstError = std::max(worstError, error);
            errorSum += error;
            gainSum += truthScore > 0 ? bestScore / truthScore - 1 : 0;
        }
    }
    state.counters["argmax_worst_scale_error"] = worstError;
    state.counters["argmax_mean_scale_error"] = errorSum / double(std::max<int64_t>(lines, 1));
    state.counters["argmax_mean_score_gain"] = gainSum / double(std::max<int64_t>(lines, 1));
}
BENCHMARK(BM_CalibrationObjectiveGrid)
    ->ArgName("ground_truth")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

#ifdef MORVANTIS_HAVE_TESSERACT
void BM_TesseractSameLines(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    TesseractReadLines(state, corpus.ok, kAlphabet.c_str(), [&](size_t i) {
        const Line& line = corpus.lines[(2 * i + 1) % corpus.lines.size()];
        return PeerLine{line.pixels.data(), corpus.cols, corpus.rows, &line.text};
    });
    Rates()["tesseract"] = state.counters.count("read_rate") ? double(state.counters["read_rate"]) : 0.0;
}
BENCHMARK(BM_TesseractSameLines)->Iterations(250)->Unit(benchmark::kMillisecond);

void BM_TesseractGiveUp(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    const std::vector<uint8_t> blank = corpus.ok ? BlankLine(corpus) : std::vector<uint8_t>();
    const std::string none;
    TesseractReadLines(state, corpus.ok, kAlphabet.c_str(), [&](size_t) {
        return PeerLine{blank.data(), corpus.cols, corpus.rows, &none};
    });
}
BENCHMARK(BM_TesseractGiveUp)->Iterations(50)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    PeerOnOneThread(argv);
    return table_rows::RunWithTable(argc, argv, [](const table_rows::Times& t) {
        auto rate = [](const char* key) { return Rates().count(key) ? Rates()[key] : 0.0; };
        const double peer = table_rows::Ms(t, "BM_TesseractSameLines");
        const std::string corpus = "250 lines OCR-A/OCR-B (6-10 characters, print 0.6-1.5 times the font's "
                                   "size, up to 1.5 degrees, blur, noise) in the tool's fixed image, vs "
                                   "tesseract per line (single line, whitelist, one thread), CPU time";
        // The recognition tree walk (the font's tree of rank tests over every origin of the search
        // window, as the engine is defined) against the rest of the line's time.
        auto walkNote = [&](double ours, const char* key) {
            const double walk = rate(key);
            char note[200];
            std::snprintf(
                note, sizeof note,
                "; the tree walk takes %.2f ms of the line (%.0f %%), the rest %.2f ms (%.3f of the "
                "peer)",
                walk, ours > 0 ? 100 * walk / ours : 0.0, ours - walk, peer > 0 ? (ours - walk) / peer : 0.0);
            return std::string(note);
        };
        const double calibratedMs = table_rows::Ms(t, "BM_FixedFontToolRead/mode:1");
        const double knownMs = table_rows::Ms(t, "BM_FixedFontToolRead/mode:0");
        const double knownContrastMs = table_rows::Ms(t, "BM_FixedFontToolRead/mode:2");
        char how[900];
        std::snprintf(
            how, sizeof how,
            "fixed-font OCR tool: reader allocated at the scales, image condition and contrast calibrated "
            "on another line of the same print (%.2f calibrated; the tool's default calibration flags) and "
            "the read, both timed; %s; exact read rate %.3f vs %.3f%s",
            rate("calibrated_ok"), corpus.c_str(), rate("calibrated"), rate("tesseract"),
            walkNote(calibratedMs, "calibrated_walk_ms").c_str());
        table_rows::Row("OCR line read, calibrated scale (ms/line)", calibratedMs, peer, how);
        std::snprintf(
            how, sizeof how,
            "fixed-font OCR tool: reader allocated at the true scales and the read, both timed, at the "
            "tool's default contrast setting 0, which reads the line once for each contrast; %s; "
            "exact read rate %.3f vs %.3f%s",
            corpus.c_str(), rate("true_scale"), rate("tesseract"),
            walkNote(knownMs, "true_scale_walk_ms").c_str());
        table_rows::Row("OCR line read, known scale (ms/line)", knownMs, peer, how);
        std::snprintf(
            how, sizeof how,
            "fixed-font OCR tool: reader allocated at the true scales with the print's contrast set "
            "(dark on light) and the read, both timed; %s; exact read rate %.3f vs %.3f%s",
            corpus.c_str(), rate("true_scale_contrast"), rate("tesseract"),
            walkNote(knownContrastMs, "true_scale_contrast_walk_ms").c_str());
        table_rows::Row("OCR line read, known scale and contrast (ms/line)", knownContrastMs, peer, how);
        std::snprintf(how, sizeof how,
                      "fixed-font OCR tool's calibration (once per print size; every image condition tried) "
                      "vs one tesseract line read; mean scale error %.3f; the search builds and reads %.0f "
                      "readers a calibration, so a print size costs that many line reads",
                      rate("scale_error"), rate("calibration_reads"));
        table_rows::Row("OCR calibration (ms/line)", table_rows::Ms(t, "BM_FixedFontCalibration"), peer, how);
        table_rows::Row(
            "OCR give-up on a line without text (ms/line)", table_rows::Ms(t, "BM_FixedFontGiveUp"),
            table_rows::Ms(t, "BM_TesseractGiveUp"),
            "fixed-font OCR tool, reader allocated and read, on noise in the tool's image vs tesseract");
    });
}
