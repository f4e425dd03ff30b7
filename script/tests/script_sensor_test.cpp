// The Script tool on javac-compiled scripts (tests/scripts/*.java, converted at build time): the
// result code, the checks after a run, the deadline, results of other tools by name and the
// Sensor methods, the product-file form, the array results and the drawing of the script's marks.
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "script/lib/native_table.h"
#include "script/lib/sensor_natives.h"
#include "script/sensor/script_sensor.h"
#include "script/vm/jvm_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ClassBytes(const std::string& name) {
    std::ifstream in(std::string(SCRIPT_TEST_CLASSES) + "/" + name + ".class", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void LoadProgram(CScriptSensor* tool, const std::vector<uint8_t>& bytes) {
    CPieceTableStream s;
    s.WriteUInt(static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty())
        s.Write(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(tool->m_program.Load(s), 0);
}

class ScriptTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KSInit();
        RegisterScriptNatives();
        InstallSensorFieldAccess();
        RegisterScriptSensorModule();
    }

    ScriptTool() {
        InstallFakeCamera(32, 24, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(31, 23), 1);
        image.Fill(100);
        draw.AttachImage(&image, false);
    }
    ~ScriptTool() override {
        while (CSensor* s = FirstSensor(&product)) {
            UnlinkSensor(&product, s);
            delete s;
        }
    }

    CScriptSensor* AddTool(const char* name, const std::string& script) {
        auto* tool = static_cast<CScriptSensor*>(CreateSensor(9));
        EXPECT_NE(tool, nullptr);
        if (!tool)
            return nullptr;
        tool->m_name = name;
        AddSensorToProduct(&product, tool);
        if (!script.empty())
            LoadProgram(tool, ClassBytes(script));
        return tool;
    }

    int Run(CSensor* tool) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, tool, RUN_LIVE, bits, &product, nullptr, 0);
    }

    static CScriptOutput& Output(CSensor* tool) {
        return *static_cast<CScriptOutput*>(tool->GetOutput(0, 0));
    }

    CImage image;
    CImageDraw draw;
    CProduct product{false};
};

TEST_F(ScriptTool, ResultCodePassesOrFailsAndNonFiniteValuesFail) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"Passes", 0},         // no result code set: passes
        {"FailsWithCode", -5}, // the script's code
        {"NanDistance", -63},  // replaces the code the script set
        {"NoInspect", -29},    // no "inspect()V"
        {"", -29},             // no program at all
        {"ReadsOwn", -30},     // a script cannot read its own outputs
        {"ElementWithoutArray", -21},
    };
    for (const auto& c : cases) {
        CScriptSensor* tool = AddTool("Me", c.script);
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(Run(tool), c.status) << c.script;
        EXPECT_EQ(Output(tool).m_status, c.status) << c.script;
        if (std::string(c.script) == "NanDistance") {
            EXPECT_EQ(Output(tool).m_distance, 0.0);
        }
        UnlinkSensor(&product, tool);
        delete tool;
    }
}

TEST_F(ScriptTool, ResultsWrittenByNameArePublished) {
    CScriptSensor* tool = AddTool("Me", "Passes");
    ASSERT_EQ(Run(tool), 0);
    CScriptOutput& out = Output(tool);
    EXPECT_EQ(out.m_intensity, 7);
    EXPECT_EQ(std::string(out.m_string), "done");
    // "Point.X" and "Frame.X" are one value, kept as double and in the frame.
    EXPECT_EQ(out.m_point[0], 3.5);
    EXPECT_FLOAT_EQ(out.m_frame.origin.x, 3.5f);
    EXPECT_EQ(out.m_frameOrigin[0], 3.5);
    // "Frame.Angle" = 90 degrees: the direction (0, 1).
    EXPECT_NEAR(out.m_direction[0], 0.0, 1e-6);
    EXPECT_NEAR(out.m_direction[1], 1.0, 1e-6);
    // Read back through the published table, as result strings and scripts read them.
    for (const auto& [name, value] : {std::pair{"Point.X", 3.5}, std::pair{"Frame.Angle", 90.0}}) {
        const CResultDesc* desc = tool->FindResultByName(name, false);
        ASSERT_NE(desc, nullptr) << name;
        CResultValue v;
        ASSERT_EQ(tool->GetResult(desc->resultId, desc->secondId, v, RUN_LIVE, 0), 0) << name;
        ASSERT_TRUE(LoadResultScalar(v, *desc));
        EXPECT_NEAR(v.number.d, value, 1e-4) << name;
    }
}

TEST_F(ScriptTool, RunawayScriptEndsAtTheDeadline) {
    CScriptSensor* tool = AddTool("Me", "Spins");
    tool->m_timeLimit1 = 100;
    EXPECT_EQ(Run(tool), -14);
}

TEST_F(ScriptTool, OtherToolsAreReadByNameAndOnlyTheOwnIsWritten) {
    CScriptSensor* source = AddTool("Src", "Source");
    ASSERT_EQ(Run(source), -3);
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"ReadsFailing", 0},         // "Result" of a failed tool, then its point once allowed
        {"ReadsFailingStrict", -15}, // its point while failing references fail the run
        {"WritesOther", -30},
        {"ReadsUnknown", -29},
    };
    for (const auto& c : cases) {
        CScriptSensor* tool = AddTool("Me", c.script);
        EXPECT_EQ(Run(tool), c.status) << c.script;
        if (c.status == 0) {
            EXPECT_EQ(Output(tool).m_intensity, -3);
            EXPECT_EQ(Output(tool).m_distance, 12.5);
        }
        UnlinkSensor(&product, tool);
        delete tool;
    }
    // A script's by-name references put the tools it reads before it.
    CScriptSensor* reader = AddTool("Me", "ReadsFailing");
    CSensorIdList ids;
    EXPECT_TRUE(reader->CollectReferences(ids));
    EXPECT_TRUE(ids.Contains(source->m_id));
    EXPECT_FALSE(ids.Contains(reader->m_id));
}

TEST_F(ScriptTool, SensorMethodsReachTheTool) {
    CScriptSensor* source = AddTool("Src", "Source");
    Run(source);
    source->m_lastTime = 4;
    CScriptSensor* tool = AddTool("Me", "ToolMethods");
    ASSERT_EQ(Run(tool), 0);
    // Stats refuses 3 elements and fills 4; the limit of 60000 ms is taken; one output; the
    // polyline of 51 points refused; the lookup by name finds the tool.
    EXPECT_EQ(Output(tool).m_intensity, 2 | 4 | 8 | 16 | 32 | 64);
    EXPECT_EQ(source->m_timeLimit1, 60000);

    CScriptSensor* over = AddTool("Me2", "LimitTooLong");
    EXPECT_EQ(Run(over), -75);
}

TEST_F(ScriptTool, RegisterMemoryBoundsAndOrders) {
    InitRegisterMemory(-1);
    ASSERT_EQ(RegMemGetSize(), 16384);
    CScriptSensor* tool = AddTool("Me", "RegisterEdges");
    ASSERT_EQ(Run(tool), 0);
    EXPECT_EQ(Output(tool).m_intensity, 511);

    // An inspection that is not counted writes nothing and answers as if it had.
    UnlinkSensor(&product, tool);
    delete tool;
    CScriptSensor* writer = AddTool("Me", "WritesRegister");
    RegMemWriteU32(400, 0);
    uint32_t bits[2] = {0, 0};
    EXPECT_EQ(RunSensor(&draw, writer, kRunKindTestImage, bits, &product, nullptr, 0), 0);
    uint32_t v = 1;
    ASSERT_EQ(RegMemReadU32(400, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(Output(writer).m_intensity, 0);
    EXPECT_EQ(Run(writer), 0);
    ASSERT_EQ(RegMemReadU32(400, &v), 0);
    EXPECT_EQ(v, 5u);
}

TEST(ScriptParams, RegionRecordCheck) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0 6 1 0 0 0 0 0 0 50", true},  // polyline form 1: count at token 9
        {"0 6 1 0 0 0 0 0 0 51", false}, // one point too many
        {"0 6 1 0 0 0 0 0 0 0", false},
        {"0 6 0 0 0 0 0 0 0 0 7", true},         // form 0, token 3 = 0: count at token 10
        {"0 6 0 1 0 0 0 0 0 0 0 0 0 0 9", true}, // token 3 > 0: count at token 14
        {"0 6 0 1 0 0 0 0 0 0 0 0 0 0 51", false},
        {"0 6 2 0 0 0 0 0 0 5", false}, // neither form
        {"0 1 10 10 20 20", true},      // other region kinds are not checked
        {"0 6", false},                 // missing tokens read as 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckRegionRecord(c.text), c.accepted) << c.text;
}

TEST_F(ScriptTool, ProductFileFormKeepsTagsAndProgram) {
    CScriptSensor* tool = AddTool("Me", "FailsWithCode");
    tool->m_value = 4711;
    tool->m_text = "a \"note\", quoted";
    CPieceTableStream file;
    ASSERT_EQ(tool->SaveAll(file), 0);
    int16_t type = 0;
    file.ReadShort(&type);
    ASSERT_EQ(type, 9);
    auto* loaded = static_cast<CScriptSensor*>(CreateSensor(9));
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->LoadAll(file), 0);
    // The copy takes the original's place: "Me" must name one tool.
    UnlinkSensor(&product, tool);
    delete tool;
    AddSensorToProduct(&product, loaded);
    EXPECT_EQ(loaded->m_value, 4711);
    EXPECT_EQ(std::string(loaded->m_text), "a \"note\", quoted");
    EXPECT_EQ(loaded->m_program.m_bytes.m_bytes, ClassBytes("FailsWithCode"));
    EXPECT_EQ(Run(loaded), -5);
}

TEST(ScriptOutputTest, ArrayResultsAndTheDrawingStopRule) {
    KSInit();
    CScriptOutput out;
    out.m_ival = jArray::Create(JARRAY_INT, 3);
    ASSERT_NE(out.m_ival, nullptr);
    reinterpret_cast<int32_t*>(out.m_ival->m_data)[2] = 42;
    CResultValue v;
    EXPECT_FALSE(out.GetResult(v, 160, 5));
    ASSERT_TRUE(out.GetResult(v, 160, 2));
    EXPECT_EQ(v.number.i32, 42);
    ASSERT_TRUE(out.GetResult(v, 160, -1));
    EXPECT_EQ(v.data, out.m_ival);
    EXPECT_FALSE(out.GetResult(v, 176, -1)); // no DVal

    InstallFakeCamera(40, 30, false);
    CImage image;
    image.SetWindow(CPackedPoint(0, 0), CPackedPoint(39, 29), 1);
    image.Fill(100);
    CImageDraw draw;
    draw.AttachImage(&image, false);
    draw.SetColorOverlay(true);
    std::vector<uint8_t> overlay(40 * 30, 0);
    draw.SetOverlayBuffer(overlay.data());
    draw.SetMarkingLevel(1);

    auto mark = [&](int kind, int x, int y, int x2, int y2, std::vector<int32_t> xs, std::vector<int32_t> ys,
                    uint8_t colour) {
        auto* item = new CScriptDrawItem;
        item->kind = kind;
        item->x = x;
        item->y = y;
        item->x2 = x2;
        item->y2 = y2;
        item->colour = colour;
        for (auto [list, values] : {std::pair{&item->xs, &xs}, std::pair{&item->ys, &ys}}) {
            *list = jArray::Create(JARRAY_INT, static_cast<int32_t>(values->size()));
            for (size_t i = 0; i < values->size(); ++i)
                reinterpret_cast<int32_t*>((*list)->m_data)[i] = (*values)[i];
        }
        out.AddMark(item);
    };
    mark(0, 1, 1, 0, 0, {}, {}, 9);                // a pixel
    mark(1, 10, 10, 0, 0, {0, 2, 4}, {0, 0}, 8);   // a pixel set: the shorter list's two points
    mark(2, 0, 20, 5, 20, {}, {}, 7);              // a line
    mark(3, 20, 5, 0, 0, {0, 5, 5}, {0, 0, 5}, 6); // a polyline of two segments
    mark(1, 30, 30, 0, 0, {}, {1}, 5);             // an empty pixel set: drawing stops here
    mark(0, 3, 3, 0, 0, {}, {}, 4);                // never drawn
    ASSERT_TRUE(out.BuildMarkIndex());

    CInspectionContext ctx;
    ctx.imageManager = &draw;
    CScriptSensor tool(nullptr);
    EXPECT_EQ(tool.DrawResults(ctx, &out), 0);
    auto at = [&](int x, int y) { return overlay[size_t(y * 40 + x)]; };
    EXPECT_EQ(at(1, 1), 9);
    EXPECT_EQ(at(10, 10), 8);
    EXPECT_EQ(at(12, 10), 8);
    EXPECT_NE(at(14, 10), 8);
    EXPECT_EQ(at(0, 20), 7);
    EXPECT_EQ(at(5, 20), 7);
    EXPECT_EQ(at(20, 5), 6);
    EXPECT_EQ(at(25, 5), 6);
    EXPECT_EQ(at(25, 10), 6);
    EXPECT_NE(at(3, 3), 4);
    out.Reset();
    EXPECT_EQ(out.m_markCount, 0);
    EXPECT_EQ(out.m_ival, nullptr);
}

// The image readers and marks of a script on a patterned image: pixels, a window (corners in either
// order), a digital line, focus statistics, and marks queued only when the run is not counted.
TEST_F(ScriptTool, ReadsTheInspectedImageAndQueuesMarksInANotCountedRun) {
    auto pixel = [](int x, int y) { return (x * 7 + y * 13) & 255; };
    uint8_t** rows = image.GetRows();
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x)
            rows[y][x] = static_cast<uint8_t>(pixel(x, y));
    InitRegisterMemory(-1);
    CScriptSensor* tool = AddTool("Me", "ImageAccess");
    ASSERT_NE(tool, nullptr);
    auto reg = [](int k) {
        uint32_t v = 0;
        RegMemReadU32(600 + 4 * k, &v);
        return static_cast<int32_t>(v);
    };
    for (int kind : {int(RUN_LIVE), kRunKindTestImage}) {
        uint32_t bits[2] = {0, 0};
        // The last read lies one column beyond the window: the run ends there.
        EXPECT_EQ(RunSensor(&draw, tool, kind, bits, &product, nullptr, 0), -22);
        const bool counted = kind == RUN_LIVE;
        if (!counted)
            break;
        EXPECT_EQ(reg(0), pixel(0, 0));
        EXPECT_EQ(reg(1), pixel(31, 23));
        EXPECT_EQ(reg(2), 0);
        EXPECT_EQ(reg(3), pixel(10, 20));
        EXPECT_EQ(reg(4), pixel(12, 21));
        EXPECT_EQ(reg(5), -1); // one row for two
        EXPECT_EQ(reg(6), 0);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(reg(7 + i), pixel(i, 0));
        for (int i = 5; i < 8; ++i)
            EXPECT_EQ(reg(7 + i), 0); // cleared past the line
        EXPECT_EQ(reg(15), 0);
        // (2, 3) to (12, 8): one pixel per column, each within half a pixel of the true line.
        for (int i = 0; i <= 10; ++i) {
            const int x = 2 + i;
            bool found = false;
            for (int y = 0; y < 24; ++y)
                if (std::abs(2.0 * (y - 3) - (x - 2)) <= 1.0 && reg(16 + i) == pixel(x, y))
                    found = true;
            EXPECT_TRUE(found) << "pixel " << i;
        }
        EXPECT_EQ(reg(27), 0);
        EXPECT_EQ(reg(28), -1);
        EXPECT_EQ(reg(29), 0);
        int lo = 255, hi = 0;
        std::vector<int> all;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 32; ++x) {
                lo = std::min(lo, pixel(x, y));
                hi = std::max(hi, pixel(x, y));
                all.push_back(pixel(x, y));
            }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(reg(30), hi - lo);
        EXPECT_EQ(reg(31), all[all.size() / 2]);
        EXPECT_EQ(reg(32), -1);
        EXPECT_EQ(reg(33), 1);
        EXPECT_EQ(reg(34), 1);
        EXPECT_EQ(reg(35), 1);
        EXPECT_EQ(reg(38), 1);
        EXPECT_EQ(reg(39), -1); // an image outside the pool has no id
        EXPECT_EQ(reg(40), -1);
        EXPECT_EQ(reg(41), -1);
        EXPECT_EQ(Output(tool).m_markCount, 0);
    }
    // Not counted: the pixel, the line, the polyline and the point set are queued (the empty lists
    // queue nothing) and drawn in order.
    CScriptOutput& out = Output(tool);
    ASSERT_EQ(out.m_markCount, 4);
    ASSERT_TRUE(out.BuildMarkIndex());
    std::vector<uint8_t> overlay(32 * 24, 0);
    draw.SetColorOverlay(true);
    draw.SetOverlayBuffer(overlay.data());
    draw.SetMarkingLevel(1);
    CInspectionContext ctx;
    ctx.imageManager = &draw;
    EXPECT_EQ(tool->DrawResults(ctx, &out), 0);
    auto at = [&](int x, int y) { return overlay[size_t(y * 32 + x)]; };
    EXPECT_EQ(at(5, 5), 3);
    EXPECT_EQ(at(0, 10), 7);
    EXPECT_EQ(at(6, 14), 7);
    EXPECT_EQ(at(25, 5), 6);
    EXPECT_EQ(at(25, 10), 6);
    EXPECT_EQ(at(10, 10), 8);
    EXPECT_EQ(at(12, 10), 8);
    EXPECT_NE(at(14, 10), 8);
}

} // namespace
