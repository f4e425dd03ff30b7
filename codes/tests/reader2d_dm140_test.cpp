// The 2D Reader on ECC 000-140 symbols of another hand's encoder (testdata samples), drawn turned at
// 3 to 5 pixels a module, blurred and noisy: the finder measures the odd size, the decoder reads the
// exact text with the default symbol type (any), with the symbol's own type, and refuses it when
// another type is expected.
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm140_samples.h"
#include "codes/tests/dm_scene_util.h"
#include "codes/tests/dm_scene_warp.h"

#include "imaging/shape/straight_shapes.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 320, kHeight = 240;

struct View {
    const char* file;
    double module, degrees;
    bool lightOnDark;
    int ownType;   // the type the header names (found by the decoder test from the samples)
    bool allTypes; // also read with its own type and refused with another
};

CReader2DOutput::CDMOutput* Record(CSensor* sensor) {
    return static_cast<CReader2DOutput::CDMOutput*>(
        static_cast<CReader2DOutput*>(sensor->GetOutput(0, 0))->GetReaderRecord());
}

TEST(Reader2DDataMatrix140, SamplesReadThroughTheTool) {
    // Every sample once with the default type; one of each level also with its own and another type.
    const View views[] = {
        {"01-ecc000-11x11.txt", 4, 17, false, 1, true},    {"02-ecc000-13x13.txt", 3.5, 128, false, 1, false},
        {"03-ecc050-15x15.txt", 5, -40, false, 4, true},   {"04-ecc050-17x17.txt", 4, 250, true, 4, false},
        {"05-ecc100-19x19.txt", 4.5, 75, false, 9, true},  {"06-ecc100-17x17.txt", 3, 200, false, 9, false},
        {"07-ecc140-25x25.txt", 4, 310, false, 13, true},  {"08-ecc140-25x25.txt", 3.5, 5, true, 13, false},
        {"09-ecc140-17x17.txt", 5, 160, false, 13, false}, {"10-ecc100-17x17.txt", 4, -100, false, 9, false},
        {"11-ecc050-13x13.txt", 4.5, 33, false, 4, false}, {"12-ecc000-9x9.txt", 5, 95, false, 1, false},
    };
    for (const View& v : views) {
        SCOPED_TRACE(testing::Message()
                     << v.file << " at " << v.degrees << " degrees, " << v.module << " px");
        const dm140::Sample s = dm140::LoadSample(MORVANTIS_DM140_SAMPLES, v.file);
        ASSERT_GT(s.level, -1);
        std::mt19937 rng(static_cast<unsigned>(s.size * 31 + v.module * 2));
        const CDMQuad q = dm_scene::SlantedQuad(s.size, s.size, v.module, v.degrees, kWidth / 2.0 + 7,
                                                kHeight / 2.0 - 5, 0, rng);
        std::vector<uint8_t> image =
            dm_scene::RenderQuad(s.modules, s.size, s.size, q, v.lightOnDark, kWidth, kHeight);
        dm_scene::GaussianBlur(image, kWidth, kHeight, 0.7);
        dm_scene::AddNoise(image, 6, rng);

        ToolBench bench(kWidth, kHeight, false);
        RegisterReader2DSensorModule();
        CSensor* sensor = bench.Add(41);
        ASSERT_NE(nullptr, sensor);
        auto* tool = static_cast<CReader2DSensor*>(sensor);
        ASSERT_EQ(0, sensor->m_region.Create(7));
        auto& rect = static_cast<CShapeOPPpointsRECT&>(*sensor->GetRegion()->shape);
        rect.corners[0] = CShapePoint(20, 10);
        rect.corners[1] = CShapePoint(299, 10);
        rect.corners[2] = CShapePoint(299, 229);
        rect.corners[3] = CShapePoint(20, 229);
        rect.UpdateBoundingBox();
        // Seconds of CPU time under the sanitizers on a loaded machine.
        sensor->m_timeLimit1 = sensor->m_timeLimit2 = 120000;
        bench.Fill([&](int x, int y) { return image[static_cast<size_t>(y * kWidth + x)]; });

        // The settings a user gives for a known module size; symbol type and size left open.
        DataMatrixReaderParams& p = tool->DataMatrix;
        p.LearnPending = 0;
        ASSERT_EQ(15, p.SymbolType);
        ASSERT_EQ(30, p.SymbolSize);
        p.ModuleSize = v.module;
        p.SideLengthA = p.SideLengthB = v.module * s.size;
        p.MinSideLength = static_cast<int16_t>(0.8 * v.module * s.size);
        p.MaxSideLength = static_cast<int16_t>(1.2 * v.module * 1.5 * s.size);

        std::vector<int> types = {15};
        if (v.allTypes)
            types = {15, v.ownType, v.ownType == 1 ? 13 : 1};
        for (int type : types) {
            SCOPED_TRACE(testing::Message() << "SymbolType " << type);
            p.SymbolType = static_cast<uint8_t>(type);
            const bool reads = type == 15 || type == v.ownType;
            const int status = bench.Run(sensor);
            ASSERT_NE(nullptr, Record(sensor));
            if (reads) {
                ASSERT_EQ(0, status);
                EXPECT_EQ(s.text, std::string(static_cast<const char*>(Record(sensor)->Text)));
                EXPECT_EQ(v.ownType, Record(sensor)->SymbolType);
                EXPECT_EQ((s.size - 9) / 2, Record(sensor)->SymbolSize);
                EXPECT_EQ(v.lightOnDark ? 2 : 1, Record(sensor)->Polarity);
            } else {
                EXPECT_NE(0, status);
                EXPECT_EQ(-1, Record(sensor)->SymbolType);
                EXPECT_EQ(std::string(), std::string(static_cast<const char*>(Record(sensor)->Text)));
            }
        }
        UnlinkSensor(&bench.product, sensor);
        delete sensor;
    }
}

} // namespace
