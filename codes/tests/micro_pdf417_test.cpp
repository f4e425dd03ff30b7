// The "One-D Barcode" tool reads MicroPDF417: every symbol size zint draws (1 to 4 columns, 4 to
// 44 rows), at an angle, with the symbology fixed or automatic, reporting its error-correction
// codewords; the size votes of the row address patterns.
#include "codes/linear/bc_sensor.h"
#include "codes/linear/pdf417/micro_pdf_tables.h"
#include "codes/linear/pdf417/pdf417_micro.h"
#include "codes/tests/pdf417_symbols.h"
#include "imaging/shape/straight_shapes.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

class MicroBench : public ToolBench {
public:
    explicit MicroBench(bool scaled) : ToolBench(640, 480, scaled) { RegisterBarcodeSensorModules(); }

    CBCSensor* AddRect(const CIntRect& box, int symbology) {
        auto* s = static_cast<CBCSensor*>(Add(kBarcodeSensorType));
        EXPECT_NE(nullptr, s);
        EXPECT_EQ(0, s->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(box);
        s->m_desc.symbology = symbology;
        s->learnPending = 0;
        s->learnMask = 0;
        // Reads are checked here, not their CPU time: a sanitizer build on a busy machine may
        // pass the default limit on the larger sizes.
        s->m_timeLimit1 = s->m_timeLimit2 = 120000;
        return s;
    }
    int RunTool(CSensor* s) {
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

std::string Letters(int n, int seed) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>('A' + (i * 7 + seed) % 26);
    return s;
}

// Width of a row in modules without zint's padding: the stop bar is the last module.
int RowWidth(const std::vector<int>& row) {
    int w = static_cast<int>(row.size());
    while (w > 0 && row[size_t(w - 1)] == 0)
        --w;
    return w;
}

int ColumnsOfWidth(int w) {
    switch (w) {
    case 38:
        return 1;
    case 55:
        return 2;
    case 82:
        return 3;
    case 99:
        return 4;
    default:
        return 0;
    }
}

TEST(MicroPdfSizeVote, DecidesOnALeadOfThreeAndIgnoresImpossiblePairs) {
    CMicroPDFInfo info;
    info.Reset();
    // A pair no size has (a right RAP 5 numbers on from the left one) changes nothing.
    EXPECT_EQ(PDF_ERR_VALUE, info.VoteRap(10, 15, 2));
    EXPECT_EQ(PDF_ERR_VALUE, info.VoteRap(10, 10, 5));
    EXPECT_EQ(0, info.m_columnTally[1]);
    // Rows of a 2-column symbol whose left RAPs run from 1 with no offset: 8 rows fit from 1.
    EXPECT_EQ(0, info.VoteRap(1, 1, 2));
    EXPECT_EQ(0, info.VoteRap(2, 2, 2));
    EXPECT_FALSE(info.IsComplete(false));
    EXPECT_EQ(0, info.VoteRap(3, 3, 2));
    ASSERT_TRUE(info.IsComplete(false));
    EXPECT_EQ(2, info.m_columns);
    EXPECT_EQ(8, info.m_rows);
    EXPECT_EQ(16, info.m_n);
    EXPECT_EQ(3, info.m_columnTally[1]);
}

TEST(MicroPdfTool, ReadsASymbolAtAnAngleFixedAndAuto) {
    for (bool scaled : {false, true}) {
        MicroBench b(scaled);
        StackedScene scene;
        scene.rows = ZintRows("-b MICROPDF417 --vers=2 -d 'Lot 4711/B, exp 2027-03'");
        ASSERT_FALSE(scene.rows.empty());
        scene.angleDeg = 25;
        scene.module = 3;
        scene.rowHeight = 2;
        scene.blur = 0.3;
        b.Fill([&](int x, int y) { return scene(x, y); });
        for (int symbology : {BC_MICROPDF, BC_AUTO}) {
            SCOPED_TRACE(symbology);
            CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440), symbology);
            s->enabledSymbologies |= 1u << BC_MICROPDF; // not among the defaults
            EXPECT_EQ(0, b.RunTool(s));
            EXPECT_EQ(0, s->GetOutputStatus(0, 0));
            EXPECT_EQ("Lot 4711/B, exp 2027-03", MicroBench::Text(s));
            EXPECT_GT(MicroBench::Result(s, 593), 0);
            EXPECT_EQ(MicroBench::Result(s, 593), MicroBench::Result(s, 594));
        }
    }
}

// Every size: the symbols zint draws for growing texts at each column count, one of each size,
// read through the tool at an angle; the error-correction count is the one the symbol's codewords
// satisfy.
TEST(MicroPdfTool, ReadsEverySize) {
    std::map<std::pair<int, int>, std::string> sizes;
    for (int columns = 1; columns <= 4; ++columns)
        for (int n = 1; n < 400; n += 3) {
            const std::string text = Letters(n, n);
            const auto rows = ZintRows("-b MICROPDF417 --vers=" + std::to_string(columns) + " -d " + text);
            if (rows.empty() || ColumnsOfWidth(RowWidth(rows[0])) != columns)
                continue;
            sizes.emplace(std::make_pair(columns, static_cast<int>(rows.size())), text);
        }
    EXPECT_EQ(kMicroPdfSizes.size(), sizes.size());
    MicroBench b(false);
    int angle = 0;
    for (const auto& [size, text] : sizes) {
        SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
        StackedScene scene;
        scene.rows = ZintRows("-b MICROPDF417 --vers=" + std::to_string(size.first) + " -d " + text);
        scene.angleDeg = angle;
        angle = (angle + 47) % 360;
        scene.module = 2.5;
        scene.rowHeight = 2;
        b.Fill([&](int x, int y) { return scene(x, y); });
        CBCSensor* s = b.AddRect(CIntRect(40, 20, 600, 460), BC_MICROPDF);
        b.RunTool(s);
        ASSERT_EQ(0, s->GetOutputStatus(0, 0));
        EXPECT_EQ(text, MicroBench::Text(s));
        int k = -1;
        for (const CMicroPdfSize& m : kMicroPdfSizes)
            if (m.columns == size.first && m.rows == size.second)
                k = m.k;
        EXPECT_EQ(k, MicroBench::Result(s, 593));
    }
}

} // namespace
