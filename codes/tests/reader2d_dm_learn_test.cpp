// The 2D Reader learning a DataMatrix on its first run and reading with what it learned: the run
// goes through the tool (pyramid levels, settings hand-over, learning at a reduced level and its
// sizes brought back to full resolution), and the reads after it use the stored settings alone.
// Scenes from the test scene builders (truth from the rendering).
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm_scene_util.h"
#include "codes/tests/dm_scene_warp.h"

#include "imaging/shape/straight_shapes.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640, kHeight = 480;

struct Sight {
    const char* text;
    int rows, columns;
    double module, degrees;
    bool lightOnDark, mirrored;
};

// The symbol's modules, reflected across the anti-diagonal when seen in a mirror (the L stays).
std::vector<uint8_t> Modules(const Sight& s) {
    std::vector<uint8_t> m = dm_scene::Symbol(s.text, s.rows, s.columns);
    if (!s.mirrored)
        return m;
    std::vector<uint8_t> r(m.size());
    const int n = s.rows;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            r[static_cast<size_t>(y * n + x)] = m[static_cast<size_t>((n - 1 - x) * n + n - 1 - y)];
    return r;
}

void Show(ToolBench& bench, const Sight& s, double degrees, double cx, double cy) {
    std::mt19937 rng(1);
    const CDMQuad q = dm_scene::SlantedQuad(s.rows, s.columns, s.module, degrees, cx, cy, 0, rng);
    std::vector<uint8_t> image =
        dm_scene::RenderQuad(Modules(s), s.rows, s.columns, q, s.lightOnDark, kWidth, kHeight);
    dm_scene::GaussianBlur(image, kWidth, kHeight, 0.7);
    dm_scene::AddNoise(image, 6, rng);
    bench.Fill([&](int x, int y) { return image[static_cast<size_t>(y * kWidth + x)]; });
}

TEST(Reader2DDataMatrixLearning, LearnsOnTheFirstRunAndReadsWithTheLearnedSettings) {
    const Sight sights[] = {
        {"HELLO 123", 16, 16, 5, 20, false, false}, {"LIGHT ON DARK", 24, 24, 3.5, -35, true, false},
        {"MIRROR", 18, 18, 4, 100, false, true},    {"BIG 9PX", 14, 14, 9, 200, false, false},
        {"RECTANGLE", 16, 36, 5, 10, false, false},
    };
    for (const Sight& s : sights) {
        SCOPED_TRACE(s.text);
        ToolBench bench(kWidth, kHeight, false);
        RegisterReader2DSensorModule();
        CSensor* sensor = bench.Add(41);
        ASSERT_NE(nullptr, sensor);
        auto* tool = static_cast<CReader2DSensor*>(sensor);
        ASSERT_EQ(0, sensor->m_region.Create(7));
        auto& rect = static_cast<CShapeOPPpointsRECT&>(*sensor->GetRegion()->shape);
        rect.corners[0] = CShapePoint(120, 90);
        rect.corners[1] = CShapePoint(519, 90);
        rect.corners[2] = CShapePoint(519, 389);
        rect.corners[3] = CShapePoint(120, 389);
        rect.UpdateBoundingBox();
        // Learning takes seconds of CPU time under the sanitizers; a slow camera's user raises the
        // limits the same way.
        sensor->m_timeLimit1 = sensor->m_timeLimit2 = 120000;
        const bool rectangle = s.rows != s.columns;
        if (rectangle)
            tool->DataMatrix.LearnFlags |= 0x80;
        ASSERT_EQ(1, tool->DataMatrix.LearnPending);

        // The first run learns (a 400 x 300 region: from pyramid level 2 down).
        Show(bench, s, s.degrees, 320, 240);
        ASSERT_EQ(0, bench.Run(sensor));
        auto record = [&] {
            return static_cast<CReader2DOutput::CDMOutput*>(
                static_cast<CReader2DOutput*>(sensor->GetOutput(0, 0))->GetReaderRecord());
        };
        ASSERT_NE(nullptr, record());
        EXPECT_STREQ(s.text, record()->Text);
        const DataMatrixReaderParams learned = tool->DataMatrix;
        EXPECT_EQ(0, learned.LearnPending);
        EXPECT_EQ(s.lightOnDark ? 2 : 1, learned.ModuleType);
        EXPECT_EQ(s.mirrored ? 2 : 1, learned.MirrorImage);
        EXPECT_EQ(0, learned.SymbolType);
        CDataMatrix200Decoder d;
        d.Prepare();
        ASSERT_EQ(0, d.SetSize(s.rows, s.columns));
        EXPECT_EQ(d.GetSizeIndex(), learned.SymbolSize);
        // Sizes at full resolution, whatever level the symbol was found at.
        EXPECT_NEAR(s.module, learned.ModuleSize, 0.05 * s.module);
        EXPECT_LE(learned.MinSideLength, s.rows * s.module);
        EXPECT_GE(learned.MaxSideLength, s.columns * s.module);
        EXPECT_NEAR(s.columns * s.module, std::max(learned.SideLengthA, learned.SideLengthB),
                    0.05 * s.module * s.columns);

        // Reads without learning: the same view, then the symbol turned and moved; the settings stay.
        ASSERT_EQ(0, bench.Run(sensor));
        EXPECT_STREQ(s.text, record()->Text);
        Show(bench, s, s.degrees + 37, 300, 250);
        ASSERT_EQ(0, bench.Run(sensor));
        EXPECT_STREQ(s.text, record()->Text);
        EXPECT_EQ(s.lightOnDark ? 2 : 1, record()->Polarity);
        EXPECT_EQ(s.mirrored ? 2 : 1, record()->Mirrored);
        EXPECT_EQ(learned.ModuleSize, tool->DataMatrix.ModuleSize);
        EXPECT_EQ(0, tool->DataMatrix.LearnPending);
        UnlinkSensor(&bench.product, sensor);
        delete sensor;
    }
}

} // namespace
