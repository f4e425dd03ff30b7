// Outline mode beside the filled read on one corpus (our finder only: no peer reads outlines). The
// ECC 000-140 decode time per size is in bench_dm140.
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm_scene_util.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Renders a fixed set of symbols twice, filled and outlined, with the same text, angle and module
// size. Both benchmarks go through one read loop that gives each scene a new finder and counts a
// read only when the decoded text matches. They differ only in the image chosen and the polarity
// set.
constexpr int kScenes = 30;
constexpr int kSize = 300;

struct Case {
    std::vector<uint8_t> filled;
    std::vector<uint8_t> outlined;
    std::string text;
    int side;
};

const std::vector<Case>& Scenes() {
    static const std::vector<Case> scenes = [] {
        std::vector<Case> out;
        // The fixed seed gives the same scenes on every run.
        std::mt19937 rng(66);
        const int sizes[] = {12, 14, 16, 18, 20};
        for (int n = 0; n < kScenes; ++n) {
            Case c;
            const int side = sizes[rng() % 5];
            c.text = "OL" + std::to_string(rng() % 100);
            const std::vector<uint8_t> modules = dm_scene::Symbol(c.text, side, side);
            // Whole degrees from -20 to 19; the cast comes before the subtraction so an unsigned
            // value cannot wrap.
            const double degrees = static_cast<double>(rng() % 40) - 20;
            c.filled = dm_scene::Render(modules, side, side, 8, degrees, false, kSize).image;
            c.outlined = dm_scene::RenderOutlined(modules, side, 8, degrees, 0.15, false, kSize);
            // Side in pixels: 20 modules give 160, whose diagonal of about 226 still fits the
            // 300-pixel image when turned.
            c.side = 8 * side;
            out.push_back(std::move(c));
        }
        return out;
    }();
    return scenes;
}

void Read(benchmark::State& state, bool outline) {
    // Fetched before the loop, so rendering is not timed.
    const auto& scenes = Scenes();
    int read = 0;
    for (auto _ : state) {
        read = 0;
        for (const Case& c : scenes) {
            CDataMatrixFind f;
            const std::vector<uint8_t>& image = outline ? c.outlined : c.filled;
            f.SetImage(image.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, nullptr, 0);
            // A scene whose set-up fails stays in the read rate's denominator and so counts as a
            // miss.
            if (f.Init() != 0)
                continue;
            f.SetSymbolPolarity(outline ? 4 : 1);
            f.moduleSize = 8;
            // The finder is told the true module size and side length, so this does not measure a
            // blind search.
            f.expectedSides[0] = f.expectedSides[1] = static_cast<float>(c.side);
            f.maxAxialNonuniformity = 25;
            f.binarizeMethod = 4;
            if (f.FindMatrix(false) == 1 && std::string(f.GetResult(true).text) == c.text)
                ++read;
        }
    }
    state.counters["read_rate"] = static_cast<double>(read) / kScenes;
    // Inverted rate: elapsed time divided by scenes times iterations, misses included.
    state.counters["per_read_ms"] =
        benchmark::Counter(static_cast<double>(kScenes) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void FilledReads(benchmark::State& state) {
    Read(state, false);
}

void OutlinedReads(benchmark::State& state) {
    Read(state, true);
}

// One iteration is a full pass, so the reported time covers 30 scenes.
BENCHMARK(FilledReads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OutlinedReads)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
