// The "One-D Barcode" tool reads PDF417: in a rectangle at any angle, with the symbology fixed or
// automatic, reporting the error-correction codewords (593) and those left unused (594).
#include "codes/linear/bc_sensor.h"
#include "codes/tests/pdf417_symbols.h"
#include "codes/tests/symbol_scene.h"
#include "imaging/shape/straight_shapes.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

namespace {

// Runs the barcode tool end to end on a drawn PDF417 symbol turned by 20 degrees, once for each
// value of the bench's scaled flag. The bench fills its image from the scene, adds a tool with the
// given rectangle as its region, runs it, and reads text and numbers back from the tool's output.
// The constructor registers the barcode modules first, so that a tool of that type can be added.
// One test sets the symbology itself with learning switched off; the other lets a fresh tool learn
// and then reads again with what it learnt.
class PdfBench : public ToolBench {
public:
    explicit PdfBench(bool scaled) : ToolBench(640, 480, scaled) { RegisterBarcodeSensorModules(); }

    CBCSensor* AddRect(const CIntRect& box) {
        auto* s = static_cast<CBCSensor*>(Add(kBarcodeSensorType));
        EXPECT_NE(nullptr, s);
        EXPECT_EQ(0, s->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(box);
        return s;
    }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
    }
    static int Result(CSensor* s, int id) {
        CResultValue v;
        EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, id, -1));
        return v.number.i32;
    }
    static std::string Text(CSensor* s) {
        CResultValue v;
        EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, 128, -1));
        return std::string(static_cast<const char*>(v.string));
    }
};

class PdfTool : public testing::TestWithParam<bool> {};

TEST_P(PdfTool, ReadsPdf417InARectangleAndReportsItsCorrectionCapacity) {
    PdfBench b(GetParam());
    StackedScene scene;
    scene.rows = ZintRows("-b PDF417 --secure=3 --cols=4 -d 'Ship to: Dock 7, Bay 12'");
    ASSERT_FALSE(scene.rows.empty());
    scene.angleDeg = 20;
    scene.module = 2.5;
    scene.blur = 0.3;
    b.Fill([&](int x, int y) { return scene(x, y); });
    for (int symbology : {BC_PDF417, BC_AUTO}) {
        SCOPED_TRACE(symbology);
        CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
        s->m_desc.symbology = symbology;
        // A fresh tool starts with learnPending at 1 and replaces the symbology with the one it
        // finds, so learning is cleared here to keep the value under test.
        s->learnPending = 0;
        s->learnMask = 0;
        EXPECT_EQ(0, b.Run(s));
        EXPECT_EQ(0, s->GetOutputStatus(0, 0));
        EXPECT_EQ("Ship to: Dock 7, Bay 12", PdfBench::Text(s));
        // Security level 3 means 2 to the power of 3 + 1 = 16 correction codewords. The undamaged
        // symbol uses none of them, so the unused count is 16 too.
        EXPECT_EQ(16, PdfBench::Result(s, 593));
        EXPECT_EQ(16, PdfBench::Result(s, 594));
    }
}

TEST_P(PdfTool, AFreshToolLearnsPdf417ThenReadsItAgain) {
    PdfBench b(GetParam());
    StackedScene scene;
    scene.rows = ZintRows("-b PDF417 --secure=3 --cols=4 -d 'Ship to: Dock 7, Bay 12'");
    ASSERT_FALSE(scene.rows.empty());
    scene.angleDeg = 20;
    scene.module = 2.5;
    b.Fill([&](int x, int y) { return scene(x, y); });
    CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
    ASSERT_EQ(1, s->learnPending);
    b.Run(s);
    ASSERT_EQ(0, s->GetOutputStatus(0, 0));
    EXPECT_EQ("Ship to: Dock 7, Bay 12", PdfBench::Text(s));
    // Learned from the symbol's outline: its angle along the rows and its height.
    EXPECT_EQ(0, s->learnPending);
    EXPECT_EQ(BC_PDF417, s->m_desc.symbology);
    EXPECT_NEAR(20, s->m_desc.angle, 4);
    // Rows times row height gives modules; 2.5 pixels per module turns that into the pixels in
    // which the learnt height is compared.
    const double height = scene.rows.size() * scene.rowHeight * scene.module;
    EXPECT_NEAR(height, s->m_desc.height, 8);
    b.Run(s);
    EXPECT_EQ(0, s->GetOutputStatus(0, 0));
    EXPECT_EQ("Ship to: Dock 7, Bay 12", PdfBench::Text(s));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, PdfTool, testing::Bool());

} // namespace
