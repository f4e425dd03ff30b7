// DataMatrix read rate and time per read on 500 generated scenes (random text and square size, 2 to
// 6 pixels a module, any rotation, up to 10 % perspective, Gaussian blur of sigma 0 to 1.5, noise,
// both polarities, some mirrored), the finder as the 2D Reader sets it for a learning run and for the
// reads after learning (size, polarity, mirror, module size and angle learned from the same symbol
// in another scene), beside libdmtx on the same images; the tool with its default maximum skew and
// with one that admits the corpus's perspective. Scenes come from the test scene builders
// (codes/tests/dm_scene_util.h, dm_scene_warp.h).
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm_scene_util.h"
#include "codes/tests/dm_scene_warp.h"

#include <benchmark/benchmark.h>
#include <dmtx.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kScenes = 500;
constexpr int kSize = 360;

struct Case {
    std::vector<uint8_t> image;
    std::string text;
    // The same symbol (size, module size, polarity, mirror) in another scene: other angle,
    // perspective, blur and noise. The reads after learning learn from it, as a tool learns from its
    // first trigger.
    std::vector<uint8_t> learnImage;
};

// One view of the symbol: turned by a random angle about a point near the centre, corners moved by
// up to 5 % of the side each way (opposite sides differ by up to 10 %), blurred with a random sigma
// in [0, 1.5] and noised by +-8 grey levels.
std::vector<uint8_t> View(const std::vector<uint8_t>& modules, int side, double module, bool lightOnDark,
                          std::mt19937& rng) {
    const double degrees = std::uniform_real_distribution<double>(0, 360)(rng);
    const double cx = kSize / 2.0 + static_cast<int>(rng() % 21) - 10;
    const double cy = kSize / 2.0 + static_cast<int>(rng() % 21) - 10;
    const CDMQuad q = dm_scene::SlantedQuad(side, side, module, degrees, cx, cy, 0.05, rng);
    std::vector<uint8_t> image = dm_scene::RenderQuad(modules, side, side, q, lightOnDark, kSize, kSize);
    dm_scene::GaussianBlur(image, kSize, kSize, std::uniform_real_distribution<double>(0, 1.5)(rng));
    dm_scene::AddNoise(image, 8, rng);
    return image;
}

const std::vector<Case>& Scenes() {
    static const std::vector<Case> scenes = [] {
        std::vector<Case> out;
        std::mt19937 rng(2024);
        const int sizes[] = {10, 12, 14, 16, 18, 20, 22, 24, 26};
        for (int n = 0; n < kScenes; ++n) {
            Case c;
            const int side = sizes[rng() % 9];
            CDataMatrix200Decoder d;
            d.Prepare();
            d.SetSize(side, side);
            const int capacity = CDataMatrix200Decoder::CodewordsOfIndex(d.GetSizeIndex()) -
                                 CDataMatrix200Decoder::CheckCodewordsOfIndex(d.GetSizeIndex());
            const int length = std::min(capacity, 3 + static_cast<int>(rng() % 14));
            for (int i = 0; i < length; ++i)
                c.text += static_cast<char>('A' + rng() % 26);
            std::vector<uint8_t> modules = dm_scene::Symbol(c.text, side, side);
            if (rng() % 5 == 0) { // seen in a mirror: reflected across the anti-diagonal
                std::vector<uint8_t> m(modules.size());
                for (int r = 0; r < side; ++r)
                    for (int k = 0; k < side; ++k)
                        m[r * side + k] = modules[(side - 1 - k) * side + (side - 1 - r)];
                modules = m;
            }
            const double module = std::uniform_real_distribution<double>(2, 6)(rng);
            const bool lightOnDark = rng() % 2 == 0;
            c.image = View(modules, side, module, lightOnDark, rng);
            std::mt19937 other(7000 + n);
            c.learnImage = View(modules, side, module, lightOnDark, other);
            out.push_back(std::move(c));
        }
        return out;
    }();
    return scenes;
}

// The tool's settings for a run: a fresh tool's (the first run learns) with the maximum skew given,
// the default 5 degrees or 10, which a user sets for views up to 10 % off square.
DataMatrixReaderParams FreshSettings(int maxSkew) {
    DataMatrixReaderParams p;
    p.LearnPending = 1;
    p.MaxSkew = static_cast<uint8_t>(maxSkew);
    return p;
}

void FinderReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    const DataMatrixReaderParams p = FreshSettings(static_cast<int>(state.range(0)));
    int read = 0;
    for (auto _ : state) {
        read = 0;
        for (const Case& c : scenes) {
            CDataMatrixFind f;
            f.SetImage(c.image.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, nullptr, 0);
            if (f.Init() != 0)
                continue;
            CReader2DSensor::TransferFinderSettings(f, p, true, 0, 0);
            if (f.FindMatrix(true) == 1 && std::string(f.GetResult(true).text) == c.text)
                ++read;
        }
    }
    state.counters["read_rate"] = static_cast<double>(read) / kScenes;
    state.counters["per_read_ms"] =
        benchmark::Counter(static_cast<double>(kScenes) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The settings each scene's learning run on its sibling scene (or, sameView, on the scene itself)
// leaves behind; a scene whose learning run failed has none and counts as unread below.
using Learned = std::vector<std::pair<bool, DataMatrixReaderParams>>;
const Learned& LearnedSettings(int maxSkew, bool sameView = false) {
    static std::map<std::pair<int, bool>, Learned> bySkew;
    if (auto it = bySkew.find({maxSkew, sameView}); it != bySkew.end())
        return it->second;
    Learned& out = bySkew[{maxSkew, sameView}];
    {
        for (const Case& c : Scenes()) {
            DataMatrixReaderParams p = FreshSettings(maxSkew);
            CDataMatrixFind f;
            f.SetImage((sameView ? c.image : c.learnImage).data(), 0, (kSize - 1) | ((kSize - 1) << 16),
                       kSize, nullptr, 0);
            bool ok = f.Init() == 0;
            if (ok) {
                CReader2DSensor::TransferFinderSettings(f, p, true, 0, 0);
                ok = f.FindMatrix(true) == 1;
            }
            if (ok) {
                CReader2DSensor::LearnFromResult(f, 0, p);
                p.LearnPending = 0;
            }
            out.emplace_back(ok, p);
        }
    }
    return out;
}

// Arg 0: the maximum skew; arg 1: 1 when the settings were learned on the scene read itself, which
// shows what the reading run refuses of what the learning run read.
void LearnedReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    const auto& learned = LearnedSettings(static_cast<int>(state.range(0)), state.range(1) != 0);
    int read = 0, tried = 0;
    for (auto _ : state) {
        read = tried = 0;
        for (size_t i = 0; i < scenes.size(); ++i) {
            if (!learned[i].first)
                continue;
            ++tried;
            CDataMatrixFind f;
            f.SetImage(scenes[i].image.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, nullptr, 0);
            if (f.Init() != 0)
                continue;
            CReader2DSensor::TransferFinderSettings(f, learned[i].second, false, 0, 0);
            if (f.FindMatrix(false) == 1 && std::string(f.GetResult(true).text) == scenes[i].text)
                ++read;
        }
    }
    state.counters["read_rate"] = static_cast<double>(read) / kScenes;
    state.counters["learned"] = static_cast<double>(tried) / kScenes;
    state.counters["read_of_learned"] = tried > 0 ? static_cast<double>(read) / tried : 0.0;
    state.counters["per_read_ms"] =
        benchmark::Counter(static_cast<double>(tried) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void LibdmtxReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    const auto& learned = LearnedSettings(static_cast<int>(state.range(0)));
    int read = 0, readWhereLearned = 0;
    for (auto _ : state) {
        read = readWhereLearned = 0;
        for (size_t i = 0; i < scenes.size(); ++i) {
            const Case& c = scenes[i];
            std::vector<uint8_t> pixels = c.image;
            DmtxImage* img = dmtxImageCreate(pixels.data(), kSize, kSize, DmtxPack8bppK);
            DmtxDecode* dec = img ? dmtxDecodeCreate(img, 1) : nullptr;
            if (dec) {
                DmtxTime timeout = dmtxTimeAdd(dmtxTimeNow(), 2000);
                if (DmtxRegion* reg = dmtxRegionFindNext(dec, &timeout)) {
                    if (DmtxMessage* msg = dmtxDecodeMatrixRegion(dec, reg, DmtxUndefined)) {
                        if (std::string(reinterpret_cast<const char*>(msg->output), msg->outputIdx) ==
                            c.text) {
                            ++read;
                            readWhereLearned += learned[i].first;
                        }
                        dmtxMessageDestroy(&msg);
                    }
                    dmtxRegionDestroy(&reg);
                }
                dmtxDecodeDestroy(&dec);
            }
            if (img)
                dmtxImageDestroy(&img);
        }
    }
    state.counters["read_rate"] = static_cast<double>(read) / kScenes;
    // Beside LearnedReads' read_of_learned: the scenes whose sibling our tool learned from.
    int learnedCount = 0;
    for (const auto& l : learned)
        learnedCount += l.first;
    state.counters["read_of_learned"] =
        learnedCount > 0 ? static_cast<double>(readWhereLearned) / learnedCount : 0.0;
    state.counters["per_read_ms"] =
        benchmark::Counter(static_cast<double>(kScenes) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The time to give up on a scene without a symbol (noise and a few dark blocks that give edges but
// no border), reading with a fresh tool's settings (arg 0) and learning (arg 1); the learning run's
// limit is 5000 ms.
void NoSymbol(benchmark::State& state) {
    const bool learn = state.range(0) != 0;
    std::vector<uint8_t> image(static_cast<size_t>(kSize) * kSize);
    std::mt19937 rng(7);
    for (auto& p : image)
        p = static_cast<uint8_t>(150 + rng() % 40);
    for (int b = 0; b < 6; ++b) {
        const int x0 = static_cast<int>(rng() % (kSize - 60)), y0 = static_cast<int>(rng() % (kSize - 60));
        for (int y = y0; y < y0 + 20 + static_cast<int>(rng() % 40); ++y)
            for (int x = x0; x < x0 + 20 + static_cast<int>(rng() % 40); ++x)
                image[static_cast<size_t>(y) * kSize + x] = 40;
    }
    DataMatrixReaderParams p;
    p.LearnPending = learn ? 1 : 0;
    for (auto _ : state) {
        CDataMatrixFind f;
        f.SetImage(image.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, nullptr, 0);
        if (f.Init() != 0)
            state.SkipWithError("no buffers");
        CReader2DSensor::TransferFinderSettings(f, p, learn, 0, 0);
        if (f.FindMatrix(learn) == 1)
            state.SkipWithError("found a symbol in noise");
    }
}

// One side probe as the border search lays them (25 lines 2 pixels apart, 60 samples) at a turn
// across the first scene: the acquisition alone.
void ScaledProbe(benchmark::State& state) {
    const Case& c = Scenes().front();
    CProbe p;
    p.SetImage(c.image.data(), kSize, kSize, kSize);
    p.width = 25;
    p.widthStep = 2;
    int n = 0;
    for (auto _ : state) {
        const double a = 0.1 * (n++ % 63);
        p.direction = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
        p.start = {150.3f, 170.7f};
        p.length = 60;
        benchmark::DoNotOptimize(p.DoScaledProbe());
    }
}

BENCHMARK(ScaledProbe);
// Arg: the maximum skew in degrees.
BENCHMARK(FinderReads)->Arg(5)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LearnedReads)
    ->Args({5, 0})
    ->Args({10, 0})
    ->Args({5, 1})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(NoSymbol)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LibdmtxReads)->Arg(5)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
