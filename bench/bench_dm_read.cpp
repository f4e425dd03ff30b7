// DataMatrix read rate and time per read on generated scenes (random text and size, 3 to 6 pixels a
// module, any rotation, blur, noise, both polarities, some mirrored), the finder as the 2D Reader
// sets it for a learning run and for the reads after learning (size, polarity, mirror, module size
// and angle learned from the same symbol in another scene), beside libdmtx on the same images. Scenes
// come from the test scene builder (codes/tests/dm_scene_util.h).
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm_scene_util.h"

#include <benchmark/benchmark.h>
#include <dmtx.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kScenes = 100;
constexpr int kSize = 360;

struct Case {
    std::vector<uint8_t> image;
    std::string text;
    // The same symbol (size, module size, polarity, mirror) in another scene: other angle, blur
    // and noise. The reads after learning learn from it, as a tool learns from its first trigger.
    std::vector<uint8_t> learnImage;
};

// Blur (0 to 2 passes of a 3 x 3 box) and noise of +-8 grey levels.
void BlurAndNoise(std::vector<uint8_t>& image, std::mt19937& rng) {
    for (int pass = static_cast<int>(rng() % 3); pass > 0; --pass) {
        std::vector<uint8_t> b = image;
        for (int y = 1; y < kSize - 1; ++y)
            for (int x = 1; x < kSize - 1; ++x) {
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        sum += image[(y + dy) * kSize + x + dx];
                b[y * kSize + x] = static_cast<uint8_t>(sum / 9);
            }
        image = b;
    }
    for (auto& p : image)
        p = static_cast<uint8_t>(std::clamp(static_cast<int>(p) + static_cast<int>(rng() % 17) - 8, 0, 255));
}

const std::vector<Case>& Scenes() {
    static const std::vector<Case> scenes = [] {
        std::vector<Case> out;
        std::mt19937 rng(2024);
        const int sizes[] = {12, 16, 20, 24};
        for (int n = 0; n < kScenes; ++n) {
            Case c;
            const int side = sizes[rng() % 4];
            for (int i = 0; i < 6; ++i)
                c.text += static_cast<char>('A' + rng() % 26);
            std::vector<uint8_t> modules = dm_scene::Symbol(c.text, side, side);
            if (rng() % 5 == 0) { // seen in a mirror: reflected across the anti-diagonal
                std::vector<uint8_t> m(modules.size());
                for (int r = 0; r < side; ++r)
                    for (int k = 0; k < side; ++k)
                        m[r * side + k] = modules[(side - 1 - k) * side + (side - 1 - r)];
                modules = m;
            }
            const double module = 3 + (rng() % 31) / 10.0;
            const double degrees = rng() % 360;
            const bool lightOnDark = rng() % 2 == 0;
            dm_scene::Scene s = dm_scene::Render(modules, side, side, module, degrees, lightOnDark, kSize);
            BlurAndNoise(s.image, rng);
            c.image = s.image;
            std::mt19937 other(7000 + n);
            const double otherDegrees = other() % 360;
            dm_scene::Scene t =
                dm_scene::Render(modules, side, side, module, otherDegrees, lightOnDark, kSize);
            BlurAndNoise(t.image, other);
            c.learnImage = t.image;
            out.push_back(std::move(c));
        }
        return out;
    }();
    return scenes;
}

void FinderReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    DataMatrixReaderParams p; // a fresh tool's settings: the first run learns
    p.LearnPending = 1;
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

// The settings each scene's learning run on its sibling scene leaves behind; a scene whose learning
// run failed has none and counts as unread below.
const std::vector<std::pair<bool, DataMatrixReaderParams>>& LearnedSettings() {
    static const std::vector<std::pair<bool, DataMatrixReaderParams>> learned = [] {
        std::vector<std::pair<bool, DataMatrixReaderParams>> out;
        for (const Case& c : Scenes()) {
            DataMatrixReaderParams p;
            p.LearnPending = 1;
            CDataMatrixFind f;
            f.SetImage(c.learnImage.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, nullptr, 0);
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
        return out;
    }();
    return learned;
}

void LearnedReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    const auto& learned = LearnedSettings();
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
    state.counters["per_read_ms"] =
        benchmark::Counter(static_cast<double>(tried) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void LibdmtxReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    int read = 0;
    for (auto _ : state) {
        read = 0;
        for (const Case& c : scenes) {
            std::vector<uint8_t> pixels = c.image;
            DmtxImage* img = dmtxImageCreate(pixels.data(), kSize, kSize, DmtxPack8bppK);
            DmtxDecode* dec = img ? dmtxDecodeCreate(img, 1) : nullptr;
            if (dec) {
                DmtxTime timeout = dmtxTimeAdd(dmtxTimeNow(), 2000);
                if (DmtxRegion* reg = dmtxRegionFindNext(dec, &timeout)) {
                    if (DmtxMessage* msg = dmtxDecodeMatrixRegion(dec, reg, DmtxUndefined)) {
                        if (std::string(reinterpret_cast<const char*>(msg->output), msg->outputIdx) == c.text)
                            ++read;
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

BENCHMARK(FinderReads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LearnedReads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(NoSymbol)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LibdmtxReads)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
