// DataMatrix read rate and time per read on generated scenes (random text and size, 3 to 6 pixels a
// module, any rotation, blur, noise, both polarities, some mirrored), the finder as the 2D Reader
// sets it for a learning run beside libdmtx on the same images. Scenes come from the test scene
// builder (codes/tests/dm_scene_util.h).
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm_scene_util.h"

#include <benchmark/benchmark.h>
#include <dmtx.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kScenes = 100;
constexpr int kSize = 360;

struct Case {
    std::vector<uint8_t> image;
    std::string text;
};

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
            dm_scene::Scene s = dm_scene::Render(modules, side, side, module, degrees, rng() % 2 == 0, kSize);
            for (int pass = static_cast<int>(rng() % 3); pass > 0; --pass) { // blur
                std::vector<uint8_t> b = s.image;
                for (int y = 1; y < kSize - 1; ++y)
                    for (int x = 1; x < kSize - 1; ++x) {
                        int sum = 0;
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx)
                                sum += s.image[(y + dy) * kSize + x + dx];
                        b[y * kSize + x] = static_cast<uint8_t>(sum / 9);
                    }
                s.image = b;
            }
            for (auto& p : s.image) // noise
                p = static_cast<uint8_t>(
                    std::clamp(static_cast<int>(p) + static_cast<int>(rng() % 17) - 8, 0, 255));
            c.image = s.image;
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
BENCHMARK(NoSymbol)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LibdmtxReads)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
