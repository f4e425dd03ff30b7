// Dot-code read rate and time per read: 500 SnowFlake and 500 Ambrotex symbols from the test writers
// (random text, density or size, level, any rotation, pitch and dot or cell size, blur and noise), and
// the time each decoder takes to give up on an image without a symbol (the tool's default time limit
// is 2000 ms of CPU time). No peer reads these symbologies, so there is no yardstick beside ours. TABLE
// rows at the end (bench/README.md): time per image and read rate.
#include "codes/matrix/ambrotex_decoder.h"
#include "codes/matrix/snowflake_reader.h"
#include "codes/tests/ambrotex_test_encoder.h"
#include "codes/tests/snowflake_test_encoder.h"

#include <benchmark/benchmark.h>

#include "bench/table_rows.h"

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The size of each scene set and also the fixed iteration count of the two read benchmarks, so one
// run reads each scene exactly once and the rate covers the whole set.
constexpr int kScenes = 500;

// One rendered image with the text a decoder must return for it. The pixels are 8-bit grey, row by
// row without padding, so pixel (x, y) is at y * width + x.
struct Scene {
    std::vector<uint8_t> image;
    int width = 0;
    int height = 0;
    std::string text;
};

// Softens the image with a 3x3 weighted mean, then adds Gaussian noise of the given sigma to each
// pixel. The outermost rows and columns have no full neighbourhood, so they get the noise but no
// blur.
void Distort(std::vector<uint8_t>& image, int width, int height, std::mt19937& rng, double sigma) {
    // The mean reads from this copy, because pixels already blurred in the image would otherwise
    // feed into their right and lower neighbours.
    std::vector<uint8_t> copy(image);
    for (int y = 1; y + 1 < height; ++y)
        for (int x = 1; x + 1 < width; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum +=
                        copy[static_cast<size_t>((y + dy) * width + x + dx)] * (dx == 0 && dy == 0 ? 4 : 1);
            // The centre weighs 4 and its eight neighbours 1 each, 12 in all, so flat areas keep
            // their level. A lone pixel of 40 on a ground of 210 becomes (4 * 40 + 8 * 210) / 12 =
            // 153.
            image[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(sum / 12);
        }
    std::normal_distribution<double> noise(0, sigma);
    // The sum is clamped while still a double, since casting a value outside 0 to 255 to a byte is
    // undefined.
    for (uint8_t& p : image)
        p = static_cast<uint8_t>(std::clamp(p + noise(rng), 5.0, 255.0));
}

// Builds the set on the first call and returns the same one afterwards. The fixed seed makes the
// scenes repeatable, but they all share one generator: adding, removing or reordering a draw
// changes every scene after it.
const std::vector<Scene>& SnowFlakeScenes() {
    static const std::vector<Scene> scenes = [] {
        std::vector<Scene> out;
        std::mt19937 rng(77);
        const int densities[] = {1, 2, 3, 4, 5, 10, 12, 14, 16, 18, 20};
        // Loops until enough scenes exist instead of counting attempts, because draws whose symbol
        // is too small are skipped.
        while (static_cast<int>(out.size()) < kScenes) {
            const int density = densities[rng() % std::size(densities)];
            const int level = 1 + static_cast<int>(rng() % 4);
            const int capacity = CSnowFlakeReader::DataCapacity(density, level);
            // The text length follows the capacity, up to 8 letters: a capacity of 30 gives (30 -
            // 4) / 6 = 4 letters, 52 or more gives 8, and 9 gives none, so that draw is dropped.
            const int chars = std::min(8, (capacity - 4) / 6);
            if (chars < 1)
                continue;
            Scene s;
            for (int i = 0; i < chars; ++i)
                s.text += static_cast<char>('A' + rng() % 26);
            const sftest::Grid grid = sftest::Encode(sftest::FormatBits(s.text, 5, capacity), density, level);
            // The pitch is 10 to 13 and the dot 6 to 8, so the dot size stays below the pitch.
            const double pitch = 10 + rng() % 4, dot = 6 + rng() % 3;
            sftest::Scene scene =
                sftest::Render(grid, 400, 400, pitch, dot, static_cast<double>(rng() % 360));
            // The size comes from the rendered scene, so that it matches the pixels whatever the
            // renderer returned.
            s.width = scene.width;
            s.height = scene.height;
            s.image = std::move(scene.pixels);
            Distort(s.image, s.width, s.height, rng, 4.0);
            out.push_back(std::move(s));
        }
        return out;
    }();
    return scenes;
}

// Draws the matrix centred and turned by working backwards: each image pixel is rotated into the
// matrix's own axes and takes the colour of the cell it falls in. This leaves no holes at any
// angle. The edges are hard until Distort softens them.
std::vector<uint8_t> AmbrotexImage(const axtest::Matrix& m, int width, int height, double cell,
                                   double angle) {
    std::vector<uint8_t> image(static_cast<size_t>(width * height));
    const double a = angle * 3.14159265358979323846 / 180, ca = std::cos(a), sa = std::sin(a);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The pixel's centre, measured from the middle of the image, which is the point the
            // symbol turns about.
            const double px = x + 0.5 - width / 2.0, py = y + 0.5 - height / 2.0;
            // Dividing by the cell size gives cells, and adding half the matrix moves the origin
            // to its corner. With 10 columns, cells of 9 pixels and no turn, x = 240 in a
            // 480-pixel image gives 0.5 / 9 + 5 = 5.06, so column 5.
            const double u = (px * ca + py * sa) / cell + m.columns / 2.0,
                         v = (-px * sa + py * ca) / cell + m.rows / 2.0;
            // A plain cast rounds towards zero and would put -0.5 into cell 0, drawing the first
            // row and column twice as wide; floor makes it -1, which the range test rejects.
            const int c = static_cast<int>(std::floor(u)), r = static_cast<int>(std::floor(v));
            const bool dark = c >= 0 && r >= 0 && c < m.columns && r < m.rows && m.at(r, c);
            image[static_cast<size_t>(y * width + x)] = dark ? 40 : 210;
        }
    return image;
}

// Works like SnowFlakeScenes, with a seed and a cached set of its own.
const std::vector<Scene>& AmbrotexScenes() {
    static const std::vector<Scene> scenes = [] {
        std::vector<Scene> out;
        std::mt19937 rng(78);
        while (static_cast<int>(out.size()) < kScenes) {
            // Even sizes from 10 to 48.
            const int size = 10 + 2 * static_cast<int>(rng() % 20);
            const int t = rng() % 2 ? 2 : 4;
            const AxLayout l = AxGetLayout(size, t);
            // Combinations of size and t that leave no room for even one character are drawn
            // again.
            if (l.payload < 1)
                continue;
            Scene s;
            const int chars = std::min(12, l.payload);
            for (int i = 0; i < chars; ++i)
                s.text += static_cast<char>('A' + rng() % 26);
            const axtest::Matrix m = axtest::EncodeSquare(s.text, size, t);
            // The cap of 300 / size keeps the side below 300 pixels, and so its diagonal below
            // 425, which fits the height of 440 at any angle. Size 48 gives 6.25, scaled by 0.80
            // to 0.998 to between 5.0 and 6.24 pixels; size 10 is held at 9 before scaling.
            const double cell = std::min(9.0, 300.0 / size) * (0.8 + 0.2 * (rng() % 100) / 100.0);
            s.width = 480;
            s.height = 440;
            s.image = AmbrotexImage(m, s.width, s.height, cell, static_cast<double>(rng() % 360));
            Distort(s.image, s.width, s.height, rng, 4.0);
            out.push_back(std::move(s));
        }
        return out;
    }();
    return scenes;
}

// Counts a read only when the text is right as well, so a misread lowers the rate. The reader is
// made anew for each image, and its setup is part of the measured time.
bool ReadSnowFlake(const Scene& s, std::vector<uint8_t>& work) {
    CSnowFlakeReader reader;
    reader.SetImageSize(s.width, s.height);
    reader.SetBinarization(1, 128);
    // The 2D Reader's default option bits: 1 and 4.
    reader.SetOption2(0);
    reader.SetOption8(0);
    // The work buffer must be as large as the image. The caller keeps it between reads, so its
    // memory is reused and only the clearing is repeated.
    work.assign(s.image.size(), 0);
    return reader.Decode(s.image.data(), work.data()) == 1 && s.text == reader.GetText();
}

// Lets unique_ptr release the context through AxFreeContext, on whatever path the benchmark ends.
struct ContextDeleter {
    void operator()(AxContext* c) const { AxFreeContext(c); }
};

// The records are filled afresh for each read, while the context is the caller's and carries over
// from one read to the next.
bool ReadAmbrotex(const Scene& s, AxContext* ctx) {
    AxSymbolRecord symbol;
    symbol.w[AX_MATRIX_SIZE] = 16;
    symbol.w[AX_LOCATE_MODE] = 1;
    symbol.w[AX_SYMBOL_COUNT] = 1;
    AxOptionsRecord options;
    options.w[AX_BITS_PER_CELL] = 16;
    options.w[AX_SAMPLE_WIDTH] = 3;
    // The right and bottom limits lie far beyond the 480x440 images used here.
    options.w[AX_WINDOW_RIGHT] = 10000;
    options.w[AX_WINDOW_BOTTOM] = 10000;
    const AxDrawRecord draw;
    const AxExtraRecord extra;
    // The decoder takes a writable image, and the scenes are shared and cached, so it gets a copy.
    // The copying counts towards the time.
    std::vector<uint8_t> image(s.image);
    char text[kAxTextBytes];
    // The text buffer starts uninitialised; the comparison is reached only after a return of 1.
    return AxDecodeImage(s.width, s.height, image.data(), text, &symbol, &options, &draw, &extra, ctx) == 1 &&
           s.text == text;
}

// Carries the read rates from the benchmarks to the table rows in main. The keys must match on
// both sides: looking up one that was never stored, as when a filter leaves out its benchmark,
// gives 0.
std::map<std::string, double>& Rates() {
    static std::map<std::string, double> rates;
    return rates;
}

void BM_SnowFlakeRead(benchmark::State& state) {
    // The first call renders all the scenes, so it has to stay ahead of the timed loop.
    const std::vector<Scene>& scenes = SnowFlakeScenes();
    std::vector<uint8_t> work;
    size_t n = 0, read = 0, total = 0;
    for (auto _ : state) {
        read += ReadSnowFlake(scenes[n], work);
        ++total;
        n = (n + 1) % scenes.size();
    }
    // The guard avoids dividing by zero if the loop never ran.
    state.counters["read_rate"] = total ? static_cast<double>(read) / static_cast<double>(total) : 0.0;
    Rates()["snowflake"] = state.counters["read_rate"];
}

void BM_AmbrotexRead(benchmark::State& state) {
    const std::vector<Scene>& scenes = AmbrotexScenes();
    // One context serves all reads, so its allocation is not in the measured time.
    std::unique_ptr<AxContext, ContextDeleter> ctx(AxAllocContext());
    size_t n = 0, read = 0, total = 0;
    for (auto _ : state) {
        read += ReadAmbrotex(scenes[n], ctx.get());
        ++total;
        n = (n + 1) % scenes.size();
    }
    state.counters["read_rate"] = total ? static_cast<double>(read) / static_cast<double>(total) : 0.0;
    Rates()["ambrotex"] = state.counters["read_rate"];
}

// An image without a symbol: textured noise, so that both decoders do their full search.
Scene NoSymbol(int width, int height) {
    Scene s;
    s.width = width;
    s.height = height;
    s.image.resize(static_cast<size_t>(width * height));
    std::mt19937 rng(5);
    // Grey levels from 120 to 179, which the blur then draws closer together.
    for (uint8_t& p : s.image)
        p = static_cast<uint8_t>(120 + rng() % 60);
    Distort(s.image, width, height, rng, 2.0);
    return s;
}

void BM_SnowFlakeGiveUp(benchmark::State& state) {
    const Scene s = NoSymbol(400, 400);
    std::vector<uint8_t> work;
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadSnowFlake(s, work));
}

void BM_AmbrotexGiveUp(benchmark::State& state) {
    // The same size as the written Ambrotex scenes, so the two times can be compared.
    const Scene s = NoSymbol(480, 440);
    std::unique_ptr<AxContext, ContextDeleter> ctx(AxAllocContext());
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadAmbrotex(s, ctx.get()));
}

} // namespace

// The read benchmarks run a fixed count to cover their set once; the give-up ones repeat a single
// image, so the library may choose their count.
BENCHMARK(BM_SnowFlakeRead)->Iterations(kScenes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmbrotexRead)->Iterations(kScenes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnowFlakeGiveUp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmbrotexGiveUp)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The callback must run after the benchmarks, since it prints the rates they leave in Rates().
    return table_rows::RunWithTable(argc, argv, [](const table_rows::Times& t) {
        char how[300];
        std::snprintf(
            how, sizeof how,
            "SnowFlake reader, 500 written symbols 400x400 (densities 1-20, any angle, blur, noise); "
            "read rate %.3f; no peer reads it",
            Rates()["snowflake"]);
        table_rows::Row("SnowFlake read (ms/image)", table_rows::Ms(t, "BM_SnowFlakeRead"), 0, how);
        // Refills the same buffer, so the SnowFlake row has to be written before this point.
        std::snprintf(how, sizeof how,
                      "Ambrotex decoder, 500 written symbols 480x440 (sizes 10-48, any angle, blur, noise); "
                      "read rate %.3f; no peer reads it",
                      Rates()["ambrotex"]);
        table_rows::Row("Ambrotex read (ms/image)", table_rows::Ms(t, "BM_AmbrotexRead"), 0, how);
        table_rows::Row("SnowFlake give-up without a symbol (ms/image)",
                        table_rows::Ms(t, "BM_SnowFlakeGiveUp"), 0,
                        "SnowFlake reader on 400x400 textured noise; no peer");
        table_rows::Row("Ambrotex give-up without a symbol (ms/image)",
                        table_rows::Ms(t, "BM_AmbrotexGiveUp"), 0,
                        "Ambrotex decoder on 480x440 textured noise; no peer");
    });
}
