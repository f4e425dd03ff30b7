// DataMatrix read time per scene across turns: square and rectangular symbols of 5-pixel modules turned
// from -45 to 45 degrees in 5-degree steps, seen straight and in a mirror (the image flipped left to
// right), blurred and noised. Each scene is read by the finder as a fresh 2D Reader sets it for its
// learning run (rectangles allowed), and with the settings that run learned. The label names the scene
// and whether it read; a scene that reads in the mirrored pass shows the cost of the unmirrored one.
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm_scene_util.h"
#include "codes/tests/dm_scene_warp.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 400;
constexpr double kModule = 5;
constexpr int kShapes[][2] = {{12, 12}, {18, 18}, {24, 24}, {8, 32}, {12, 26}, {12, 36}, {16, 36}, {16, 48}};

struct Scene {
    std::vector<uint8_t> image;
    std::string text;
};

Scene MakeScene(int shape, int degrees, bool mirrored) {
    const int rows = kShapes[shape][0], columns = kShapes[shape][1];
    Scene s;
    s.text.push_back('T');
    s.text += std::to_string(shape);
    s.text.push_back(degrees < 0 ? 'M' : 'P');
    s.text += std::to_string(degrees < 0 ? -degrees : degrees);
    CDataMatrix200Decoder d;
    d.Prepare();
    d.SetSize(rows, columns);
    const size_t capacity =
        static_cast<size_t>(CDataMatrix200Decoder::CodewordsOfIndex(d.GetSizeIndex()) -
                            CDataMatrix200Decoder::CheckCodewordsOfIndex(d.GetSizeIndex()));
    if (s.text.size() > capacity)
        s.text.erase(0, s.text.size() - capacity);
    std::mt19937 rng(static_cast<unsigned>(1000 + shape * 100 + degrees));
    const CDMQuad q =
        dm_scene::SlantedQuad(rows, columns, kModule, degrees, kSize / 2.0, kSize / 2.0, 0, rng);
    s.image =
        dm_scene::RenderQuad(dm_scene::Symbol(s.text, rows, columns), rows, columns, q, false, kSize, kSize);
    dm_scene::GaussianBlur(s.image, kSize, kSize, 0.8);
    dm_scene::AddNoise(s.image, 8, rng);
    if (mirrored)
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize / 2; ++x)
                std::swap(s.image[static_cast<size_t>(y) * kSize + x],
                          s.image[static_cast<size_t>(y) * kSize + kSize - 1 - x]);
    return s;
}

DataMatrixReaderParams FreshSettings() {
    DataMatrixReaderParams p;
    p.LearnPending = 1;
    p.LearnFlags |= 0x80;
    return p;
}

// 1 read with the right text, 0 not.
int Read(const Scene& s, const DataMatrixReaderParams& p, bool learn, DataMatrixReaderParams* learned) {
    CDataMatrixFind f;
    f.SetImage(s.image.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, nullptr, 0);
    if (f.Init() != 0)
        return 0;
    CReader2DSensor::TransferFinderSettings(f, p, learn, 0, 0);
    if (f.FindMatrix(learn) != 1 || std::string(f.GetResult(true).text) != s.text)
        return 0;
    if (learned) {
        *learned = p;
        CReader2DSensor::LearnFromResult(f, 0, *learned);
        learned->LearnPending = 0;
    }
    return 1;
}

// Args: shape index, turn in degrees, mirrored, 1 for the learning run (0: the read after it).
void TurnedScene(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0)), degrees = static_cast<int>(state.range(1));
    const bool mirrored = state.range(2) != 0, learn = state.range(3) != 0;
    const Scene s = MakeScene(shape, degrees, mirrored);
    DataMatrixReaderParams p = FreshSettings();
    if (!learn && Read(s, FreshSettings(), true, &p) == 0) {
        state.SkipWithError("the learning run did not read");
        return;
    }
    int read = 0;
    for (auto _ : state)
        read = Read(s, p, learn, nullptr);
    state.SetLabel(std::to_string(kShapes[shape][0]) + "x" + std::to_string(kShapes[shape][1]) +
                   (read ? " read" : " NOT READ"));
}

BENCHMARK(TurnedScene)
    ->ArgsProduct(
        {benchmark::CreateDenseRange(0, 7, 1), benchmark::CreateDenseRange(-45, 45, 5), {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.05);

} // namespace
