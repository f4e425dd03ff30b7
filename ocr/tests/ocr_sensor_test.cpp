// The "OCR" tool through the registry and RunSensor: its records, learning an omni font from the
// learn string on a rendered line, reading other lines, pass and fail by the match string, the
// frame under the identity and a scale-and-rotation calibration, and the per-character results.
#include "imaging/shape/straight_shapes.h"
#include "ocr/fonts/global_fonts.h"
#include "ocr/sensor/ocr_sensor.h"
#include "ocr/tests/engine/rendered_line.h"
#include "ocr/tests/ofo_test_util.h"
#include "sensors/tests/tool_bench.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class OcrBench : public ToolBench {
public:
    explicit OcrBench(bool scaled) : ToolBench(480, 120, scaled) { RegisterOCRSensorModule(); }

    COCRSensor* AddTool(const CIntRect& box, const char* font) {
        auto* s = static_cast<COCRSensor*>(Add(kOcrSensorType));
        EXPECT_NE(nullptr, s);
        if (!s)
            return nullptr;
        EXPECT_EQ(0, s->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(box);
        s->FontName = font;
        return s;
    }
    // A line rendered by Pillow with its image's corner at (x, y), on its own ground.
    bool Show(const char* fontFile, const std::string& text, int x, int y, const std::string& options) {
        RenderedLine line;
        if (!RenderLine(fontFile, text, 28, options, line, scratch.path + "/line.pgm"))
            return false;
        const OfoImage& im = line.image;
        Fill([&](int px, int py) {
            const int u = px - x, v = py - y;
            if (u < 0 || v < 0 || u >= im.width || v >= im.height)
                return int(im.pixels[0]);
            return int(im.pixels[size_t(v) * im.width + u]);
        });
        return true;
    }
    static std::string Text(CSensor* s) {
        CResultValue v;
        EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, 128, -1));
        return std::string(static_cast<const char*>(v.string));
    }
    int RunBits(CSensor* s, uint32_t& setBits, int runKind = 0) {
        uint32_t bits[2] = {0, 0};
        RunSensor(&draw, s, runKind, bits, &product, nullptr, 0);
        setBits = bits[0];
        return s->GetOutputStatus(0, 0);
    }
    OfoScratch scratch;
};

struct FontEntry {
    explicit FontEntry(const char* name) : name(name) {
        auto font = std::make_shared<CGlobalOmniFont>();
        font->name = name;
        GlobalOmniFonts().Remove(name);
        GlobalOmniFonts().Append(font);
    }
    ~FontEntry() { GlobalOmniFonts().Remove(name); }
    const char* name;
};

class OcrTool : public testing::TestWithParam<bool> {};

TEST_P(OcrTool, LearnsFromTheLearnStringThenReadsOtherLinesAndMatches) {
    REQUIRE_PEER(HaveRenderer(), "Pillow, OpenCV or the OCR fonts are missing");
    OcrBench b(GetParam());
    FontEntry font("OcrTest");
    COCRSensor* s = b.AddTool(CIntRect(10, 15, 469, 104), font.name);
    ASSERT_NE(nullptr, s);
    const char* kLearn = "0123456789ABC";
    ASSERT_TRUE(b.Show(kOcrA, kLearn, -15, 5, "--blur 0.6 --noise 2"));

    // No characters yet: whatever is read is substitutes, and the run fails.
    uint32_t bits = 0;
    EXPECT_NE(0, b.RunBits(s, bits));
    const uint32_t changes = GlobalOmniFonts().GetChangeCount();
    s->omniFont.learnString = kLearn;
    s->learnRequest = 2;
    ASSERT_EQ(0, b.RunBits(s, bits)) << OcrBench::Text(s);
    EXPECT_EQ(kLearn, OcrBench::Text(s));
    EXPECT_EQ(0, s->learnRequest);
    EXPECT_GT(GlobalOmniFonts().GetChangeCount(), changes);
    EXPECT_GT(GlobalOmniFonts().Find(font.name)->learned.size(), 4u);
    EXPECT_EQ(13, OcrBench::Integer(s, 35));

    // Another line, shifted and slightly turned, read with the learnt font.
    ASSERT_TRUE(b.Show(kOcrA, "C0B1A29", 60, 0, "--angle 1.5 --blur 0.8 --noise 3 --seed 4"));
    ASSERT_EQ(0, b.RunBits(s, bits)) << OcrBench::Text(s);
    EXPECT_EQ("C0B1A29", OcrBench::Text(s));
    for (int i = 0; i < 7; ++i)
        EXPECT_GE(OcrBench::Integer(s, 70, i), 700) << i;
    CResultValue v;
    EXPECT_FALSE(s->GetOutput(0, 0)->GetResult(v, 551, 7));
    EXPECT_EQ(0, v.number.i32);
    EXPECT_GT(OcrBench::Integer(s, 20, 0), 100); // contrast
    // The frame: the first character's first corner, direction (1, 0); the world frame is
    // the pixel frame through the calibration.
    const CShapeOffset* pixel = ToolBench::Pose(s, 1700);
    const CShapeOffset* world = ToolBench::Pose(s, 1710);
    ASSERT_TRUE(pixel && world);
    // The renderer puts the first glyph's ink at (32, 39)..(50, 68) of its image.
    EXPECT_NEAR(60 + 32, pixel->origin.x, 3);
    EXPECT_NEAR(68, pixel->origin.y, 4);
    EXPECT_FLOAT_EQ(1.0f, pixel->direction.x);
    CShapeOffset mapped;
    b.Transform().PixelToWorldPose(*pixel, mapped);
    EXPECT_NEAR(mapped.origin.x, world->origin.x, 1e-3);
    EXPECT_NEAR(mapped.origin.y, world->origin.y, 1e-3);

    // Match string and count.
    s->readerParams.EnableString = 1;
    ASSERT_TRUE(s->SetMatchString("C0B1A29"));
    EXPECT_EQ(0, b.RunBits(s, bits));
    EXPECT_EQ(0u, bits & 0x1000);
    ASSERT_TRUE(s->SetMatchString("C0B1A28"));
    EXPECT_EQ(-4, b.RunBits(s, bits));
    EXPECT_EQ(0x1000u, bits & 0x1000);
    s->readerParams.EnableString = 0;
    s->readerParams.NumChar = 6;
    EXPECT_EQ(-2, b.RunBits(s, bits));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, OcrTool, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ScaleRotation" : "Identity"; });

TEST(OcrToolRecords, SaveAllReadsBackAndFontFailures) {
    OcrBench b(false);
    COCRSensor* s = b.AddTool(CIntRect(10, 20, 200, 80), "NoSuchFont");
    ASSERT_NE(nullptr, s);
    s->LearnRegion[2] = CShapePoint(12.5f, 30.0f);
    s->omniFont.learnString = "AB\"C";
    s->omniFont.maxCharacterCount = 12;
    s->fields.FieldStrings[3] = "0123456789";
    s->readerParams.NumChar = 9;
    s->drawingFlags = 7;
    const std::string saved = SavedRecord(*s);
    ASSERT_FALSE(saved.empty());
    COCRSensor* t = b.AddTool(CIntRect(0, 0, 5, 5), "");
    ASSERT_EQ(0, LoadRecord(*t, saved));
    EXPECT_EQ(saved, SavedRecord(*t));
    EXPECT_STREQ("NoSuchFont", t->FontName);
    EXPECT_STREQ("AB\"C", t->omniFont.learnString);
    EXPECT_FLOAT_EQ(12.5f, t->LearnRegion[2].x);

    // A cut record changes nothing it did not read whole.
    ASSERT_EQ(-79, LoadRecord(*t, saved.substr(0, saved.size() - 3)));

    // A missing fixed font: -10; one whose data is no engine font fails the engine: -78.
    s->fontType = 1;
    EXPECT_EQ(-10, b.Run(s) == 0 ? 0 : s->GetOutputStatus(0, 0));
    auto fixed = std::make_shared<CGlobalFixedFont>();
    fixed->name = "NoSuchFont";
    ASSERT_TRUE(GlobalFixedFonts().Append(fixed));
    b.Run(s);
    EXPECT_EQ(-78, s->GetOutputStatus(0, 0));
    GlobalFixedFonts().Remove("NoSuchFont");
}

// ---- fixed font ----

struct FixedFontEntry {
    FixedFontEntry(const char* name, const std::vector<uint8_t>& data) : name(name) {
        auto font = std::make_shared<CGlobalFixedFont>();
        font->name = name;
        font->data = data;
        GlobalFixedFonts().Remove(name);
        GlobalFixedFonts().Append(font);
    }
    ~FixedFontEntry() { GlobalFixedFonts().Remove(name); }
    const char* name;
};

class FixedFontTool : public testing::TestWithParam<bool> {
protected:
    // Shows a line rendered at the given scales with the canvas's corner at the image's.
    bool ShowScaled(OcrBench& b, const char* text, double rowScale, double colScale) {
        line = RenderLine(scratch, kRenderOcrA, 32, text,
                          {.rows = int32_t(120 / rowScale),
                           .cols = int32_t(480 / colScale),
                           .row = int32_t(30 / rowScale),
                           .col = int32_t(40 / colScale),
                           .rowScale = rowScale,
                           .colScale = colScale});
        if (line.pixels.empty())
            return false;
        b.Fill([&](int x, int y) {
            return x < line.cols && y < line.rows
                       ? int(line.pixels[size_t(y) * size_t(line.cols) + size_t(x)])
                       : 255;
        });
        return true;
    }
    EngineScratch scratch;
    LineImage line;
};

TEST_P(FixedFontTool, ReadsThroughTheEngineWithRecordsAndVerdicts) {
    REQUIRE_PEER(HaveLineRendering(kRenderOcrA), "Pillow or fonts-ocr-a missing");
    const BuilderFont built = BuildBuilderFont(scratch, kRenderOcrA, 32);
    ASSERT_FALSE(built.bytes.empty());
    FixedFontEntry font("FixedTest", built.bytes);
    OcrBench b(GetParam());
    COCRSensor* s = b.AddTool(CIntRect(10, 15, 469, 104), font.name);
    ASSERT_NE(nullptr, s);
    s->fontType = 1;
    ASSERT_TRUE(ShowScaled(b, "ABC123", 1, 1));
    uint32_t bits = 0;
    ASSERT_EQ(0, b.RunBits(s, bits)) << OcrBench::Text(s);
    EXPECT_EQ("ABC123", OcrBench::Text(s));
    EXPECT_EQ(6, OcrBench::Integer(s, 35));
    // Each record's box is the rendered character's: its first corner (left, bottom) in the image
    // and its left column in the unwarped image (the region starts at column 10, row 15).
    for (int i = 0; i < 6; ++i) {
        const int32_t* g = line.glyphs[size_t(i)].box;
        EXPECT_NEAR(g[1], OcrBench::Integer(s, 555, i), 2) << i;
        EXPECT_NEAR(g[2], OcrBench::Integer(s, 556, i), 2) << i;
        EXPECT_NEAR(g[1] - 10, OcrBench::Integer(s, 551, i), 2) << i;
        EXPECT_NEAR(g[3] - g[1] + 1, OcrBench::Integer(s, 540, i), 3) << i;
        EXPECT_NEAR(g[2] - g[0] + 1, OcrBench::Integer(s, 541, i), 3) << i;
        EXPECT_GE(OcrBench::Integer(s, 70, i), 50) << i;
        EXPECT_EQ(0, OcrBench::Integer(s, 20, i));
    }
    CResultValue v;
    EXPECT_FALSE(s->GetOutput(0, 0)->GetResult(v, 551, 6));
    // The frame starts at the first character's first corner; the world frame follows the calibration.
    const CShapeOffset* pixel = ToolBench::Pose(s, 1700);
    const CShapeOffset* world = ToolBench::Pose(s, 1710);
    ASSERT_TRUE(pixel && world);
    EXPECT_NEAR(line.glyphs[0].box[1], pixel->origin.x, 2);
    EXPECT_NEAR(line.glyphs[0].box[2], pixel->origin.y, 2);
    CShapeOffset mapped;
    b.Transform().PixelToWorldPose(*pixel, mapped);
    EXPECT_NEAR(mapped.origin.x, world->origin.x, 1e-3);
    EXPECT_NEAR(mapped.origin.y, world->origin.y, 1e-3);

    // Verdicts: the match string, the character score, a character below the minimum shown as '?'.
    s->readerParams.EnableString = 1;
    ASSERT_TRUE(s->SetMatchString("ABC124"));
    EXPECT_EQ(-4, b.RunBits(s, bits));
    EXPECT_EQ(0x1000u, bits & 0x1000);
    s->readerParams.EnableString = 0;
    s->readerParams.Score = 101;
    EXPECT_EQ(-8, b.RunBits(s, bits));
    s->readerParams.Score = -1;
    s->fixedFont.MinCharacterScore = 101;
    EXPECT_EQ(-3, b.RunBits(s, bits));
    EXPECT_EQ("??????", OcrBench::Text(s));
    s->fixedFont.MinCharacterScore = 70;

    // A checksum the line fails, with a read that passes otherwise: -4.
    s->fixedFont.ChecksumType = 1;
    EXPECT_EQ(-4, b.RunBits(s, bits));
    s->fixedFont.ChecksumType = 0;

    // Nothing to read: the read is no error, the verdict is -9.
    b.Fill([](int, int) { return 230; });
    EXPECT_EQ(-9, b.RunBits(s, bits));
    EXPECT_EQ(0, OcrBench::Integer(s, 35));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, FixedFontTool, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ScaleRotation" : "Identity"; });

// Tag 16 calibrates on the next run: the scales of print shown at 1.5 times the font's size are
// found from the learn region around the calibration character and written back.
TEST(FixedFontToolCalibration, WritesTheCalibratedScalesBack) {
    REQUIRE_PEER(HaveLineRendering(kRenderOcrA), "Pillow or fonts-ocr-a missing");
    EngineScratch scratch;
    const BuilderFont built = BuildBuilderFont(scratch, kRenderOcrA, 32);
    FixedFontEntry font("FixedCal", built.bytes);
    OcrBench b(false);
    COCRSensor* s = b.AddTool(CIntRect(5, 5, 474, 114), font.name);
    ASSERT_NE(nullptr, s);
    s->fontType = 1;
    const LineImage line =
        RenderLine(scratch, kRenderOcrA, 32, "A1B2C3",
                   {.rows = 80, .cols = 320, .row = 15, .col = 20, .rowScale = 1.5, .colScale = 1.5});
    ASSERT_FALSE(line.pixels.empty());
    b.Fill([&](int x, int y) {
        return x < line.cols && y < line.rows ? int(line.pixels[size_t(y) * size_t(line.cols) + size_t(x)])
                                              : 255;
    });
    // Uncalibrated, the font at scale 1 does not read the line.
    uint32_t bits = 0;
    EXPECT_NE("A1B2C3", (b.RunBits(s, bits), OcrBench::Text(s)));
    const int32_t* a = line.glyphs[0].box;
    s->LearnRegion[0] = CShapePoint(float(a[1]), float(a[0]));
    s->LearnRegion[1] = CShapePoint(float(a[3]), float(a[0]));
    s->LearnRegion[2] = CShapePoint(float(a[3]), float(a[2]));
    s->LearnRegion[3] = CShapePoint(float(a[1]), float(a[2]));
    ASSERT_EQ(0, LoadRecord(*s, SavedRecord(*s))); // keeps what it saved
    // Calibration reads the image at many scales, and a read at 1.5 times the font's size takes
    // long: the sanitizer build needs far more than the run's time limits for that.
    s->m_timeLimit1 = 600000;
    s->m_timeLimit2 = 600000;
    s->fixedFont.calibrationFlags = 2; // the contrast is calibrated, the image condition stays
    // At the scales found the engine's line stage may add weak characters on the blank ground
    // beside the print: shown as '?', they are allowed here.
    s->readerParams.NoSub = 0;
    s->calibrationRequest = 1;
    ASSERT_EQ(0, b.RunBits(s, bits)) << OcrBench::Text(s);
    EXPECT_EQ(0, s->calibrationRequest);
    EXPECT_NE(std::string::npos, OcrBench::Text(s).find("A1B2C3")) << OcrBench::Text(s);
    EXPECT_NEAR(1.5, s->fixedFont.XScale, 0.15 * 1.5);
    EXPECT_NEAR(1.5, s->fixedFont.YScale, 0.15 * 1.5);
    EXPECT_EQ(1, s->fixedFont.ContrastType);
    EXPECT_EQ(1, s->fixedFont.ImageCondition);
    // The next runs read with the calibrated values.
    ASSERT_EQ(0, b.RunBits(s, bits));
    EXPECT_NE(std::string::npos, OcrBench::Text(s).find("A1B2C3")) << OcrBench::Text(s);

    // A learn region without the calibration character: -9, and the values stay.
    const float x = s->fixedFont.XScale;
    s->fixedFont.CalibrationChar = 'Z';
    s->calibrationRequest = 1;
    EXPECT_EQ(-9, b.RunBits(s, bits));
    EXPECT_EQ(0, s->calibrationRequest);
    EXPECT_EQ(x, s->fixedFont.XScale);
}

} // namespace
