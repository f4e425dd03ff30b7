// Print-quality grading of linear codes: the measures of one profile, the groups of four and the
// overall grade, then the tool grading rendered Code 128 scenes of known reflectances, its
// results, its frame failures and its grading records to a client.
#include "codes/linear/bc_grader.h"
#include "codes/linear/bc_sensor.h"
#include "codes/tests/pdf417_symbols.h"
#include "codes/tests/symbol_scene.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "imaging/shape/straight_shapes.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(GradeTables, StepsAtTheirBoundaries) {
    struct Case {
        int percent, contrast, decodability;
    };
    for (const Case& c : {Case{70, 4, 4}, Case{69, 3, 4}, Case{55, 3, 3}, Case{54, 2, 3}, Case{40, 2, 2},
                          Case{39, 1, 2}, Case{25, 1, 1}, Case{24, 1, 0}, Case{20, 1, 0}, Case{19, 0, 0}}) {
        EXPECT_EQ(c.contrast, SymbolContrastGrade(c.percent)) << c.percent;
        EXPECT_EQ(c.decodability, DecodabilityGrade(c.percent)) << c.percent;
    }
    EXPECT_EQ(4, DefectsGrade(15.0));
    EXPECT_EQ(3, DefectsGrade(15.5));
    EXPECT_EQ(1, DefectsGrade(30.0));
    EXPECT_EQ(0, DefectsGrade(30.1));
    const int modulation[] = {0, 0, 0, 0, 1, 2, 3, 4, 4, 4};
    for (int q = 0; q < 10; ++q)
        EXPECT_EQ(modulation[q], ModulationGrade(q)) << q;
}

TEST(GradeOverall, MeanOfTheScanGrades) {
    struct Case {
        int scans[10];
        int ansi, overall;
    };
    const Case cases[] = {{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 400, 4},
                          {{4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, 350, 4},
                          {{4, 4, 4, 4, 3, 3, 3, 3, 3, 3}, 340, 3},
                          {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 10, 0},
                          // Scans that were never graded do not count.
                          {{2, -1, -1, -1, -1, -1, -1, -1, -1, 3}, 250, 3}};
    for (const Case& c : cases) {
        CBCGrades g;
        ASSERT_EQ(0, g.Create());
        std::memcpy(g.scanGrades, c.scans, sizeof c.scans);
        g.records[3].decodeGrade = 4;
        g.records[3].decodeString = "X";
        CZORString text;
        CBCGrader::Overall(g, &text);
        EXPECT_EQ(c.ansi, g.ansiValue);
        EXPECT_EQ(c.overall, g.overallGrade);
        EXPECT_EQ(std::string("X"), static_cast<const char*>(text));
    }
}

// An element whose grey runs straight from the level to its peak and back: one extreme sample
// whose neighbours are equal, so that its refined value is the peak itself.
void Tent(std::vector<uint8_t>& p, int peak, int half, int level = 125) {
    for (int j = -half; j <= half; ++j)
        p.push_back(static_cast<uint8_t>(level + (peak - level) * (half + 1 - std::abs(j)) / (half + 1)));
}

TEST(GradeProfile, ContrastModulationAndDefects) {
    // Bars at 30, spaces at 220 between quiet zones; one space printed grey (150) and one bar
    // with a light spot (90) in its middle.
    std::vector<uint8_t> p;
    Tent(p, 220, 20);
    Tent(p, 30, 4);
    Tent(p, 150, 4);
    Tent(p, 30, 4);
    Tent(p, 220, 4);
    for (int v : {106, 68, 30, 60, 90, 60, 30, 68, 106})
        p.push_back(static_cast<uint8_t>(v));
    Tent(p, 220, 4);
    Tent(p, 30, 4);
    Tent(p, 220, 20);
    CScanGrade r;
    ASSERT_EQ(0, CBCGrader::LevelSearch(p.data(), int(p.size()), 10, r));
    EXPECT_EQ(30, r.rmin);
    EXPECT_EQ(220, r.rmax);
    EXPECT_EQ(125, r.level);
    EXPECT_EQ(190, r.symbolContrast);
    EXPECT_EQ(4, r.symbolContrastGrade); // 74 %
    ASSERT_EQ(0, CBCGrader::AnalyseEdges(p.data(), int(p.size()), 10, r.level, r));
    EXPECT_EQ(150 - 30, r.edgeContrast);
    EXPECT_NEAR(120.0 * 100 / 190, r.modulation, 1e-9);
    EXPECT_NEAR(60.0 * 100 / 190, r.defects, 1e-9); // the spot rises 60 above its bar
    EXPECT_EQ(0, r.defectsGrade);                   // 31.6 %
    EXPECT_EQ(4, r.rminGrade);
    EXPECT_EQ(30 * 100 / 255, r.rminValue);
    EXPECT_EQ(4, r.edgeContrastGrade);
    // Bars at half the light: no minimum-reflectance grade.
    std::vector<uint8_t> grey;
    Tent(grey, 220, 20);
    Tent(grey, 115, 4, 167); // 2 x 115 > 220
    Tent(grey, 220, 20);
    CScanGrade g;
    ASSERT_EQ(0, CBCGrader::LevelSearch(grey.data(), int(grey.size()), 10, g));
    ASSERT_EQ(0, CBCGrader::AnalyseEdges(grey.data(), int(grey.size()), 10, g.level, g));
    EXPECT_EQ(0, g.rminGrade);

    // A flat profile never rises above its level: the measures that need edges stay ungraded.
    const std::vector<uint8_t> flat(200, 100);
    CScanGrade f;
    ASSERT_EQ(0, CBCGrader::LevelSearch(flat.data(), 200, 10, f));
    EXPECT_EQ(-12, CBCGrader::AnalyseEdges(flat.data(), 200, 10, f.level, f));
    EXPECT_EQ(-1, f.rminGrade);
    EXPECT_EQ(-1, f.edgeContrastGrade);
    EXPECT_EQ(-12, CBCGrader::LevelSearch(flat.data(), 20, 10, f));
}

TEST(GradeProfile, PeakRefinement) {
    EXPECT_EQ(200, CBCGrader::RefinePeak(100, 200, 100));
    // A vertex between the samples rises above the middle one.
    EXPECT_EQ(202, CBCGrader::RefinePeak(150, 200, 180)); // 201.6
    EXPECT_EQ(50, CBCGrader::RefinePeak(40, 50, 60));     // a straight line keeps the sample
}

TEST(GradeGroups, BestOfFourThenTheScanGrade) {
    CBCGrades g;
    ASSERT_EQ(0, g.Create());
    for (int i = 0; i < kGradeLines; ++i) {
        CScanGrade& r = g.records[i];
        r.decodeGrade = 4;
        r.decodabilityGrade = 4;
        r.symbolContrast = 180;
        r.symbolContrastGrade = 4;
        r.edgeContrast = 150;
        r.edgeContrastGrade = 4;
        r.rminGrade = 4;
        r.defectsGrade = 4;
        r.quietZoneGrade = 4;
    }
    // Group 1: one line of four decodes; group 2: every line has a bad quiet zone; group 3: the
    // smallest contrast of the four sets the modulation (150 / 250 = 60 %: grade 3); group 4:
    // every line with defects grade 1.
    for (int i = 4; i < 7; ++i)
        g.records[i].decodeGrade = 0;
    for (int i = 8; i < 12; ++i)
        g.records[i].quietZoneGrade = 0;
    g.records[12].symbolContrast = 250;
    g.records[13].symbolContrast = 255;
    g.records[14].symbolContrast = 250;
    g.records[15].symbolContrast = 250;
    for (int i = 16; i < 20; ++i)
        g.records[i].defectsGrade = 1;
    const uint8_t all[3] = {1, 1, 1};
    CBCGrader::ReduceGroups(g, all);
    const int expected[10] = {4, 4, 0, 3, 1, 4, 4, 4, 4, 4};
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(expected[k], g.scanGrades[k]) << k;
    EXPECT_NEAR(60.0, g.records[3].modulation, 1e-9);
    // Without the quiet-zone, modulation and defects flags those measures do not grade.
    CBCGrades h;
    ASSERT_EQ(0, h.Create());
    for (int i = 0; i < kGradeLines; ++i) {
        h.records[i].decodeGrade = h.records[i].decodabilityGrade = h.records[i].symbolContrastGrade = 4;
        h.records[i].edgeContrastGrade = h.records[i].rminGrade = 4;
        h.records[i].symbolContrast = 200;
        h.records[i].edgeContrast = 20; // modulation 10 %
        h.records[i].defectsGrade = 0;
        h.records[i].quietZoneGrade = 0;
    }
    const uint8_t none[3] = {0, 0, 0};
    CBCGrader::ReduceGroups(h, none);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(4, h.scanGrades[k]) << k;
}

// A bench wide enough for a Code 128 symbol at 10 pixels a module with its quiet zones.
class GradingBench : public ToolBench {
public:
    explicit GradingBench(bool scaled = false) : ToolBench(1024, 400, scaled) {
        RegisterBarcodeSensorModules();
    }

    CBCSensor* AddRect(const CIntRect& box) {
        auto* s = static_cast<CBCSensor*>(Add(kBarcodeSensorType));
        EXPECT_NE(nullptr, s);
        EXPECT_EQ(0, s->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(box);
        s->gradingOn = 1;
        return s;
    }
    void Show(const char* zintArgs, const SymbolPlacement& place) {
        const std::vector<int> modules = ZintModules(zintArgs);
        ASSERT_GT(modules.size(), 20u) << zintArgs;
        const SymbolScene scene(modules, place);
        Fill([&](int x, int y) { return scene(x, y); });
    }
    static int Int(CSensor* s, int id, int index = 0) {
        CResultValue v;
        EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, id, index)) << id;
        return v.number.i32;
    }
    static double Double(CSensor* s, int id, int index = 0) {
        CResultValue v;
        EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, id, index)) << id;
        return v.number.d;
    }
    static int Status(CSensor* s) { return s->GetOutputStatus(0, 0); }
};

SymbolPlacement Place(int dark, int light) {
    SymbolPlacement p;
    p.cx = 512;
    p.cy = 200;
    p.module = 10;
    p.height = 160;
    p.dark = dark;
    p.light = light;
    p.noise = 2;
    return p;
}

TEST(BarcodeGrading, CleanCodeGradesFourAndContrastLowersIt) {
    // Grades are measured in pixels: a scale-and-rotation calibration changes none of them.
    for (bool scaled : {true, false}) {
        GradingBench c(scaled);
        c.Show("-b 20 -d 'A12'", Place(20, 230));
        CBCSensor* t = c.AddRect(CIntRect(20, 20, 1003, 379));
        c.Run(t);
        ASSERT_EQ(0, GradingBench::Status(t));
        EXPECT_EQ(4, GradingBench::Int(t, 570)) << scaled;
    }
    GradingBench b;
    b.Show("-b 20 -d 'A12'", Place(20, 230));
    CBCSensor* s = b.AddRect(CIntRect(20, 20, 1003, 379));
    b.Run(s);
    ASSERT_EQ(0, GradingBench::Status(s));
    EXPECT_EQ(4, GradingBench::Int(s, 570));
    EXPECT_EQ(400, GradingBench::Int(s, 572));
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(4, GradingBench::Int(s, 590, k)) << k;
        EXPECT_EQ(4, GradingBench::Int(s, 575, k)) << k;
        EXPECT_EQ(4, GradingBench::Int(s, 583, k)) << k;
        EXPECT_EQ(4, GradingBench::Int(s, 592, k)) << k;
        EXPECT_EQ(4, GradingBench::Int(s, 579, k)) << k;
        EXPECT_NEAR(210, GradingBench::Int(s, 574, k), 6) << k;
        EXPECT_NEAR(20 * 100 / 255, GradingBench::Int(s, 587, k), 2) << k;
    }
    CResultValue text;
    ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(text, 589, 3));
    EXPECT_EQ(std::string("A12"), static_cast<const char*>(text.string));
    // Results only a grading tool describes.
    CResultDescList list;
    s->DescribeResults(list);
    ASSERT_NE(nullptr, list.FindByName("ANSIGrade"));
    EXPECT_EQ(583, list.FindByName("DecodabilityGrade")->resultId);

    // SC 69 % (176 grey levels): symbol contrast grade 3, and so the overall grade.
    b.Show("-b 20 -d 'A12'", Place(45, 215));
    b.Run(s);
    ASSERT_EQ(0, GradingBench::Status(s));
    EXPECT_EQ(3, GradingBench::Int(s, 575, 5));
    EXPECT_EQ(3, GradingBench::Int(s, 570));
    EXPECT_EQ(300, GradingBench::Int(s, 572));
    // Half the contrast: at most grade 2.
    b.Show("-b 20 -d 'A12'", Place(70, 198));
    b.Run(s);
    ASSERT_EQ(0, GradingBench::Status(s));
    EXPECT_LE(GradingBench::Int(s, 570), 2);
    // A minimum grade above it fails the run.
    s->minGrade = 3;
    b.Run(s);
    EXPECT_EQ(-13, GradingBench::Status(s));
}

// Each grading reader measures its own decodability and quiet zones: clean prints grade 4 on
// every scan.
TEST(BarcodeGrading, EveryGradingReaderGradesACleanPrintFour) {
    struct Case {
        const char* zint;
        int symbology;
        double module;
        const char* text;
    };
    const Case cases[] = {{"-b 8 -d 'AB1'", BC_CODE39, 6, "AB1"},
                          {"-b 18 -d A123B", BC_CODABAR, 6, "A123B"},
                          {"-b 3 -d 123456", BC_I2OF5, 6, "123456"},
                          {"-b 13 -d 400638133393", BC_UPCEAN, 5, "4006381333931"},
                          {"-b 25 -d AB1", BC_CODE93, 7, "AB1"},
                          {"-b DBAR_LTD -d 1501234567890", BC_RSS_LIMITED, 5, "]e00115012345678907"}};
    for (const Case& c : cases) {
        GradingBench b;
        SymbolPlacement p = Place(20, 230);
        p.module = c.module;
        b.Show(c.zint, p);
        CBCSensor* s = b.AddRect(CIntRect(20, 20, 1003, 379));
        s->m_desc.symbology = c.symbology;
        b.Run(s);
        ASSERT_EQ(0, GradingBench::Status(s)) << c.zint;
        EXPECT_EQ(4, GradingBench::Int(s, 570)) << c.zint;
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(4, GradingBench::Int(s, 583, k)) << c.zint << " scan " << k;
            EXPECT_GE(GradingBench::Double(s, 582, k), 62.0) << c.zint << " scan " << k;
            EXPECT_GE(GradingBench::Double(s, 591, k), 0.97) << c.zint << " scan " << k;
        }
        CResultValue text;
        ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(text, 589, 0));
        EXPECT_EQ(std::string(c.text), static_cast<const char*>(text.string)) << c.zint;
    }
}

// PDF417: the lines run along the rows between the symbol's start and stop sides; each decoded
// line has its start and stop patterns measured, and the unused error correction grades the
// symbol's characters.
TEST(BarcodeGrading, Pdf417GradesItsPatternsAndItsErrorCorrection) {
    GradingBench b;
    StackedScene scene;
    scene.rows = ZintRows("-b PDF417 --secure=3 --cols=3 -d 'Graded PDF417'");
    ASSERT_FALSE(scene.rows.empty());
    scene.cx = 512;
    scene.cy = 200;
    scene.module = 4;
    scene.rowHeight = 4;
    scene.dark = 20;
    scene.light = 230;
    scene.noise = 2;
    b.Fill([&](int x, int y) { return scene(x, y); });
    CBCSensor* s = b.AddRect(CIntRect(20, 20, 1003, 379));
    s->m_desc.symbology = BC_PDF417;
    s->learnPending = 0;
    s->learnMask = 0;
    s->gradingFlags[3] = 0;
    b.Run(s);
    ASSERT_EQ(0, GradingBench::Status(s));
    EXPECT_EQ(16, GradingBench::Int(s, 593));
    EXPECT_EQ(4, GradingBench::Int(s, 568));
    EXPECT_DOUBLE_EQ(100.0, GradingBench::Double(s, 569));
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(4, GradingBench::Int(s, 590, k)) << k;
        EXPECT_EQ(4, GradingBench::Int(s, 583, k)) << k;
        EXPECT_EQ(4, GradingBench::Int(s, 592, k)) << k;
    }
    EXPECT_EQ(4, GradingBench::Int(s, 570));
    EXPECT_EQ(400, GradingBench::Int(s, 572));
    CResultValue text;
    ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(text, 589, 0));
    EXPECT_EQ(std::string("Graded PDF417"), static_cast<const char*>(text.string));

    // Rows blanked beyond the half of the check codewords: the symbol still reads, its character
    // grade drops and caps the overall grade.
    for (int r : {1, 4, 7})
        std::fill(scene.rows[size_t(r)].begin() + 34, scene.rows[size_t(r)].begin() + 34 + 17 * 3, 0);
    b.Fill([&](int x, int y) { return scene(x, y); });
    b.Run(s);
    ASSERT_EQ(0, GradingBench::Status(s));
    const int unused = GradingBench::Int(s, 594);
    EXPECT_LT(unused, 16);
    EXPECT_DOUBLE_EQ(unused * 100.0 / 16, GradingBench::Double(s, 569));
    EXPECT_EQ(DecodabilityGrade(unused * 100 / 16), GradingBench::Int(s, 568));
    EXPECT_LE(GradingBench::Int(s, 570), GradingBench::Int(s, 568));
}

// The second line set of a PDF417 code: with PDF option 2 at 0, each of the first ten records
// also takes the worse of every second line of the second set, so grey spots over the middle
// 42 to 58 % of the height (met by the lines at 44 to 47 % and 53 to 56 %, whichever end they
// count from) lowers the defects of scan 2 (lines at 27 to 30 %) too; with option 2 at 1 only
// scans 4 and 5 see it.
TEST(BarcodeGrading, Pdf417SecondLineSetWorsensTheFirstRecords) {
    StackedScene scene;
    scene.rows = ZintRows("-b PDF417 --secure=3 --cols=3 -d 'Second line set, graded'");
    ASSERT_FALSE(scene.rows.empty());
    scene.cx = 512;
    scene.cy = 200;
    scene.module = 4;
    scene.rowHeight = 4;
    scene.dark = 20;
    scene.light = 230;
    scene.noise = 2;
    const double rowPx = scene.rowHeight * scene.module, height = scene.rows.size() * rowPx;
    const double v0 = 0.42 * height, v1 = 0.58 * height;
    // In each row the spot covers, the middle module of its first space of two modules or more
    // among the data codewords.
    const int width = static_cast<int>(scene.rows[0].size());
    const double left = scene.cx - width * scene.module / 2, top = scene.cy - height / 2;
    struct Box {
        double x0, y0, x1, y1;
    };
    std::vector<Box> spots;
    for (size_t r = size_t(v0 / rowPx); r <= size_t(v1 / rowPx); ++r) {
        int c = 34;
        while (c + 2 < width - 35 && !(scene.rows[r][size_t(c)] == 0 && scene.rows[r][size_t(c + 1)] == 0))
            ++c;
        ASSERT_LT(c + 2, width - 35) << r;
        spots.push_back({left + (c + 0.5) * scene.module, top + std::max(v0, r * rowPx),
                         left + (c + 1.5) * scene.module, top + std::min(v1, (r + 1) * rowPx)});
    }
    auto image = [&](int x, int y) {
        for (const Box& q : spots)
            if (x >= q.x0 && x < q.x1 && y >= q.y0 && y < q.y1) // darkest at its middle pixel
                return 150 + 10 * std::abs(x - static_cast<int>((q.x0 + q.x1) / 2));
        return scene(x, y);
    };
    int defects[2][10];
    for (int option : {0, 1}) {
        GradingBench b;
        b.Fill(image);
        CBCSensor* s = b.AddRect(CIntRect(20, 20, 1003, 379));
        s->m_desc.symbology = BC_PDF417;
        s->learnPending = 0;
        s->learnMask = 0;
        s->gradingFlags[3] = 0;
        s->pdfOption2 = static_cast<int8_t>(option);
        b.Run(s);
        ASSERT_EQ(0, GradingBench::Status(s));
        CResultValue text;
        ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(text, 589, 0));
        EXPECT_EQ(std::string("Second line set, graded"), static_cast<const char*>(text.string));
        for (int k = 0; k < 10; ++k)
            defects[option][k] = GradingBench::Int(s, 581, k);
    }
    for (int k = 0; k < 10; ++k) {
        const bool spot = k == 4 || k == 5;
        EXPECT_EQ(spot, defects[1][k] < 4) << "option 1, scan " << k;
        EXPECT_EQ(spot || k == 2, defects[0][k] < 4) << "option 0, scan " << k;
    }
}

TEST(BarcodeGrading, FrameMustFitTheRegion) {
    GradingBench b;
    b.Show("-b 20 -d 'A12'", Place(20, 230));
    // Room for the code and a little, not for its full quiet zones of 10 modules.
    CBCSensor* s = b.AddRect(CIntRect(130, 20, 893, 379));
    b.Run(s);
    EXPECT_EQ(-18, GradingBench::Status(s));
    // Without quiet-zone grading the frame widens only by a tenth: it fits.
    s->gradingFlags[0] = 0;
    b.Run(s);
    EXPECT_EQ(0, GradingBench::Status(s));
    EXPECT_EQ(4, GradingBench::Int(s, 570));
}

TEST(BarcodeGrading, SymbologyWithoutGradingReaderGradesZero) {
    GradingBench b;
    SymbolPlacement p = Place(20, 230);
    p.module = 6;
    b.Show("-b BC412 -d ABCDEFG", p);
    CBCSensor* s = b.AddRect(CIntRect(20, 20, 1003, 379));
    s->m_desc.symbology = BC_BC412;
    s->minGrade = -1;
    b.Run(s);
    ASSERT_EQ(0, GradingBench::Status(s));
    EXPECT_EQ(0, GradingBench::Int(s, 570));
    EXPECT_EQ(0, GradingBench::Int(s, 572));
    EXPECT_EQ(0, GradingBench::Int(s, 590, 4));
}

int32_t BigInt(const std::string& f, size_t& at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | uint8_t(f[at++]);
    return static_cast<int32_t>(v);
}
double BigDouble(const std::string& f, size_t& at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | uint8_t(f[at++]);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

TEST(BarcodeGrading, RecordsCarryWhatTheResultsAnswer) {
    GradingBench b;
    b.Show("-b 20 -d 'A12'", Place(45, 215));
    CBCSensor* s = b.AddRect(CIntRect(20, 20, 1003, 379));
    b.Run(s);
    ASSERT_EQ(0, GradingBench::Status(s));
    FramePort port;
    CMsgStream* stream = MsgStreamCreate(2048, 2);
    ASSERT_NE(nullptr, stream);
    TMState session;
    session.reply = stream;
    session.port = &port;
    CSensorOutput* out = s->GetOutput(0, 0);
    ASSERT_EQ(0, s->SendData(&b.draw, out, 5, &session, &port));
    const auto frames = port.Frames();
    ASSERT_EQ(12u, frames.size());
    EXPECT_EQ(32, uint8_t(frames[0][0]));
    size_t at = 1 + 4 + 2 + 2 + 4;
    EXPECT_EQ(5, frames[0][at++]);
    EXPECT_EQ(GradingBench::Int(s, 570), uint8_t(frames[0][at++]));
    EXPECT_EQ(-1.0, BigDouble(frames[0], at));
    for (int k = 0; k < 10; ++k) {
        const std::string& f = frames[size_t(1 + k)];
        ASSERT_EQ(34, uint8_t(f[0]));
        EXPECT_EQ(k, uint8_t(f[1]));
        at = 3;
        EXPECT_EQ(GradingBench::Int(s, 574, k), BigInt(f, at));
        EXPECT_EQ(GradingBench::Int(s, 575, k), BigInt(f, at));
        EXPECT_EQ(uint8_t(f[2]), std::min(GradingBench::Int(s, 575, k), 4)); // contrast is the weakest
        EXPECT_EQ(GradingBench::Int(s, 576, k), BigInt(f, at));
        EXPECT_EQ(GradingBench::Int(s, 577, k), BigInt(f, at));
        at += 8; // Rmin, Rmax
        EXPECT_EQ(GradingBench::Int(s, 588, k), BigInt(f, at));
        EXPECT_EQ(GradingBench::Double(s, 578, k), BigDouble(f, at));
        EXPECT_EQ(GradingBench::Int(s, 579, k), BigInt(f, at));
        EXPECT_EQ(GradingBench::Double(s, 580, k), BigDouble(f, at));
        EXPECT_EQ(GradingBench::Int(s, 581, k), BigInt(f, at));
        const int length = BigInt(f, at);
        EXPECT_EQ("A12", f.substr(at, size_t(length)));
        at += size_t(length);
        EXPECT_EQ(GradingBench::Int(s, 590, k), BigInt(f, at));
        EXPECT_EQ(GradingBench::Double(s, 582, k), BigDouble(f, at));
        EXPECT_EQ(GradingBench::Int(s, 583, k), BigInt(f, at));
        const int q1 = BigInt(f, at), q2 = BigInt(f, at);
        EXPECT_EQ(GradingBench::Double(s, 591, k), std::min(q1, q2) / 100.0);
        EXPECT_EQ(GradingBench::Int(s, 592, k), BigInt(f, at));
        EXPECT_EQ(f.size(), at);
    }
    EXPECT_EQ(33, uint8_t(frames[11][0]));
    // Without grading nothing is sent.
    s->gradingOn = 0;
    port.bytes.clear();
    EXPECT_EQ(0, s->SendData(&b.draw, out, 5, &session, &port));
    EXPECT_TRUE(port.bytes.empty());
    MsgStreamDelete(stream);
}

} // namespace
