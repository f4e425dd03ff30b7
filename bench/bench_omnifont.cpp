// The omni-font reader on 500 rendered lines of OCR-A and OCR-B (random shift, rotation up to
// 3 degrees, blur sigma 0-1.5, noise, 16-40 px character height), trained once per font from
// clean renderings, beside tesseract (an untrained peer: compare read rates, not characters)
// on the same images; and the whole "OCR" tool (unwarping its region, thresholding, reading with
// the font exported from the same training, and its checks) on the same lines. Counters: read
// rate (lines read exactly) and the time per read.
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "ocr/fonts/global_fonts.h"
#include "ocr/omnifont/ofo_reader.h"
#include "ocr/sensor/ocr_sensor.h"

#include <benchmark/benchmark.h>

#include "bench/ocr_bench_peer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One rendered line: the text asked for, and what came back for it. The boxes run parallel to
// text, one per character in the same order, and training pairs boxes[k] with text[k].
struct Line {
    int font = 0;
    std::string text;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    std::vector<OfoRect> boxes;
};

const char* const kFonts[2] = {"/usr/share/fonts/truetype/ocr-a/OCRA.ttf",
                               "/usr/share/fonts/opentype/ocr-b/OCRB.otf"};
const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Renders, trains and keeps everything the benchmarks share. Lines carry a font index that selects
// both the file in kFonts and the trained reader in readers.
struct Corpus {
    std::vector<Line> training[2]; // digits, letters
    std::vector<Line> lines;
    std::unique_ptr<COfoReaderIntensityThresholding> readers[2];
    bool ok = false;

    // Queues all renderings in one batch, runs the renderer once, reads back sizes, boxes and
    // pixels, then trains the two readers. An early return leaves ok false, on which the
    // benchmarks skip instead of touching the empty lines or null readers.
    Corpus() {
        char dir[] = "/tmp/bench_omnifont_XXXXXX";
        if (!mkdtemp(dir))
            return;
        const std::string folder = dir;
        std::string batch;
        std::vector<Line> all;
        auto add = [&](int font, const std::string& text, int height, const std::string& options) {
            Line line;
            line.font = font;
            line.text = text;
            // Pushed before the file name is formed, so all.size() numbers the images from 1: the
            // first entry goes to 1.pgm. The loop that loads them opens i + 1 to match.
            all.push_back(line);
            char entry[512];
            std::snprintf(entry, sizeof entry, "'%s' '%s' %d '%s/%zu.pgm' %s\n", kFonts[font], text.c_str(),
                          height, folder.c_str(), all.size(), options.c_str());
            batch.append(entry);
        };
        // These four clean entries must stay first and in this order: digits then letters of font
        // 0, then of font 1. Training finds them by index, and the test lines start right after
        // them.
        for (int font = 0; font < 2; ++font) {
            add(font, "0123456789", 28, "");
            add(font, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 28, "");
        }
        // The fixed seed gives the same sequence of random numbers on every run, so runs of one
        // build read the same texts at the same sizes and distortions.
        std::mt19937 rng(2026);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 500; ++i) {
            // Fonts alternate, 250 lines each.
            const int font = i % 2;
            std::string text;
            // unit stays below 1, so int(unit * 5) is 0 to 4 and the length 6 to 10. The height
            // below works the same way: 16 plus 0 to 24.
            const int length = 6 + int(unit(rng) * 5);
            for (int k = 0; k < length; ++k)
                text += kAlphabet[size_t(unit(rng) * kAlphabet.size()) % kAlphabet.size()];
            char options[200];
            std::snprintf(options, sizeof options,
                          "--dx %.2f --dy %.2f --angle %.2f --blur %.2f --noise %.1f --seed %d", unit(rng),
                          unit(rng), (unit(rng) * 2 - 1) * 3, unit(rng) * 1.5, unit(rng) * 8, i + 1);
            add(font, text, 16 + int(unit(rng) * 25), options);
        }
        const std::string batchPath = folder + "/batch.txt";
        // Closing the file flushes the batch to disk before the renderer is started on it.
        if (FILE* f = std::fopen(batchPath.c_str(), "w")) {
            std::fputs(batch.c_str(), f);
            std::fclose(f);
        }
        const std::string command =
            std::string("/usr/bin/python3 ") + MORVANTIS_RENDER_SCRIPT + " --batch '" + batchPath + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return;
        for (size_t i = 0; i < all.size(); ++i) {
            Line& line = all[i];
            // The renderer's output has no character count: after width and height come four
            // numbers for each character of the text, so reading stays in step only if exactly
            // text.size() boxes are taken per line.
            if (std::fscanf(pipe, "%d %d", &line.width, &line.height) != 2)
                break;
            for (size_t k = 0; k < line.text.size(); ++k) {
                OfoRect r{};
                if (std::fscanf(pipe, "%d %d %d %d", &r.left, &r.top, &r.right, &r.bottom) != 4)
                    break;
                line.boxes.push_back(r);
            }
            FILE* f = std::fopen((folder + "/" + std::to_string(i + 1) + ".pgm").c_str(), "rb");
            if (!f)
                break;
            int w, h, m;
            // The buffer is sized from the width and height that came through the pipe; the image
            // header's own figures are parsed only to get past them.
            line.pixels.resize(size_t(line.width) * size_t(line.height));
            // The fgetc takes the single whitespace byte that ends the PGM header. A space in the
            // scanf format would instead swallow any leading pixels whose values happen to be
            // whitespace codes.
            const bool read = std::fscanf(f, "P5 %d %d %d", &w, &h, &m) == 3 && std::fgetc(f) != EOF &&
                              std::fread(line.pixels.data(), 1, line.pixels.size(), f) == line.pixels.size();
            std::fclose(f);
            if (!read)
                break;
        }
        // Waits for the renderer to end, so that the folder is not removed while it is still
        // writing there.
        pclose(pipe);
        std::system(("rm -rf '" + folder + "'").c_str());
        for (int font = 0; font < 2; ++font) {
            readers[font] = std::make_unique<COfoReaderIntensityThresholding>();
            for (int t = 0; t < 2; ++t) {
                // font * 2 + t picks the clean entries: for font 1, t = 0 is entry 2 (digits) and
                // t = 1 is entry 3 (letters).
                const Line& line = all[size_t(font * 2 + t)];
                const OfoRect whole{0, 0, line.width, line.height};
                for (size_t k = 0; k < line.text.size() && k < line.boxes.size(); ++k)
                    readers[font]->Train(line.pixels.data(), nullptr, line.width, &line.boxes[k], &whole, 1,
                                         &line.text[k], 0);
            }
        }
        lines.assign(all.begin() + 4, all.end());
        // The loading loop stops at the first failure, so a stop at any earlier line leaves the
        // last line without pixels, and this one test detects it.
        ok = lines.size() == 500 && !lines.back().pixels.empty();
    }
};

// Built on first use and then shared, so rendering and training happen once per process, before
// the calling benchmark's timed loop starts.
Corpus& TheCorpus() {
    static Corpus corpus;
    return corpus;
}

// Times the reader alone on the tightly rendered images. With 500 iterations and 500 lines, each
// line is read exactly once.
void BM_OmniFontRead(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.ok) {
        state.SkipWithError("rendering failed (python3-pil, python3-opencv, fonts-ocr-a, fonts-ocr-b)");
        return;
    }
    size_t next = 0;
    int64_t reads = 0, right = 0;
    OfoCharResult results[64];
    for (auto _ : state) {
        const Line& line = corpus.lines[next++ % corpus.lines.size()];
        const OfoRect whole{0, 0, line.width, line.height};
        // Reset for each read, so a read that leaves it untouched yields an empty text and counts
        // as wrong.
        int32_t count = 0;
        corpus.readers[line.font]->Read(line.pixels.data(), nullptr, line.width, &whole, 0, &count, results,
                                        nullptr, nullptr, 64);
        std::string text;
        for (int32_t i = 0; i < count; ++i)
            text.append(results[i].label, size_t(results[i].labelLength));
        ++reads;
        right += text == line.text;
    }
    state.counters["read_rate"] = double(right) / double(std::max<int64_t>(reads, 1));
    // Inverting the rate gives seconds per read: 500 reads in 2 s make 0.004, which the console
    // prints as 4m.
    state.counters["ms_per_read"] =
        benchmark::Counter(double(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OmniFontRead)->Iterations(500)->Unit(benchmark::kMillisecond);

// Each line on a 640 x 200 image (its ground around it) under a rectangle region a little larger.
void BM_OcrToolInspect(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    if (!corpus.ok) {
        state.SkipWithError("rendering failed (python3-pil, python3-opencv, fonts-ocr-a, fonts-ocr-b)");
        return;
    }
    constexpr int kWidth = 640, kHeight = 200;
    RegisterOCRSensorModule();
    InstallFakeCamera(kWidth, kHeight, false);
    CImage image;
    // The window's corners are inclusive, hence the minus 1.
    image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
    CImageDraw draw;
    // Attached once; the loop rewrites the pixels of this same image in place, so the tools see
    // each new line without attaching again.
    draw.AttachImage(&image, false);
    CProduct product(false);
    COCRSensor* tools[2] = {};
    for (int font = 0; font < 2; ++font) {
        uint8_t* exported = nullptr;
        int32_t length = 0;
        // The export hands over a malloc'd buffer: it is copied into the font object and then
        // freed here.
        corpus.readers[font]->ExportLearnedObjects(&exported, &length);
        auto f = std::make_shared<CGlobalOmniFont>();
        f->name = font ? "BENCH_B" : "BENCH_A";
        f->learned.assign(exported, exported + length);
        std::free(exported);
        // The font list outlives this function, so a font of the same name from an earlier run is
        // taken out before the new one goes in.
        GlobalOmniFonts().Remove(f->name);
        GlobalOmniFonts().Append(f);
        tools[font] = static_cast<COCRSensor*>(CreateSensor(kOcrSensorType));
        AddSensorToProduct(&product, tools[font]);
        tools[font]->FontName = f->name;
        // This must create the rectangle shape, because the loop casts the region's shape to
        // CShapeOPPpointsRECT without a check.
        tools[font]->m_region.Create(7);
        // The reader's own size and aspect tolerances: the lines' heights range far from the
        // training's, which the tool's defaults (50 and 20 percent) refuse.
        tools[font]->omniFont.sizeTolerance = 800;
        tools[font]->omniFont.aspectTolerance = 150;
    }
    size_t next = 0;
    int64_t reads = 0, right = 0;
    for (auto _ : state) {
        // Painting the image and moving the region are kept out of the timing; running the tool,
        // fetching its result and comparing the text are inside it.
        state.PauseTiming();
        const Line& line = corpus.lines[next++ % corpus.lines.size()];
        // Capped at 620 x 180 so that a line placed at (10, 10) keeps a 10 pixel border on every
        // side; anything larger is cut at the right or bottom.
        const int w = std::min<int>(line.width, kWidth - 20), h = std::min<int>(line.height, kHeight - 20);
        uint8_t** rows = image.GetRows();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                rows[y][x] = (x >= 10 && y >= 10 && x < 10 + w && y < 10 + h)
                                 ? line.pixels[size_t(y - 10) * size_t(line.width) + size_t(x - 10)]
                                 : line.pixels[0];
        COCRSensor* tool = tools[line.font];
        // The region leaves about 2 pixels around the line: a 300 x 60 line starts at 10, 10 and
        // gets the rectangle 8, 8 to 312, 72.
        static_cast<CShapeOPPpointsRECT&>(*tool->GetRegion()->shape)
            .SetFromRect(CIntRect(8, 8, 12 + w, 12 + h));
        state.ResumeTiming();
        uint32_t bits[2] = {0, 0};
        RunSensor(&draw, tool, 0, bits, &product, nullptr, 0);
        CResultValue v;
        tool->GetOutput(0, 0)->GetResult(v, 128, -1);
        ++reads;
        right += std::string(static_cast<const char*>(v.string)) == line.text;
    }
    // Unlinking moves the next sensor to the front, which ends the loop, and leaves the product
    // with no pointer to the one being deleted.
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
    state.counters["read_rate"] = double(right) / double(std::max<int64_t>(reads, 1));
    state.counters["ms_per_read"] =
        benchmark::Counter(double(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OcrToolInspect)->Iterations(500)->Unit(benchmark::kMillisecond);

#ifdef MORVANTIS_HAVE_TESSERACT
// Passes no character list, unlike the fixed-font benchmark, which hands over kAlphabet. The
// returned pointers stay valid because the corpus is static.
void BM_TesseractRead(benchmark::State& state) {
    Corpus& corpus = TheCorpus();
    TesseractReadLines(state, corpus.ok, nullptr, [&](size_t i) {
        const Line& line = corpus.lines[i % corpus.lines.size()];
        return PeerLine{line.pixels.data(), line.width, line.height, &line.text};
    });
}
BENCHMARK(BM_TesseractRead)->Iterations(500)->Unit(benchmark::kMillisecond);
#endif

} // namespace
