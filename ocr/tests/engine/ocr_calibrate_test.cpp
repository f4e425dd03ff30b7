// Calibration: the scale estimate from the training box, the search that finds the print's scales on
// rendered lines, the string score with and without a ground truth, and calibration through the
// adapter's calibrator.
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_calibrate.h"
#include "ocr/engine/ocr_calibrator.h"
#include "ocr/tests/engine/rendered_line.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// A font of one glyph 'A' whose ink is a solid block of inkRows x inkCols in a slightly larger cell.
std::vector<uint8_t> BlockFont(int32_t inkRows, int32_t inkCols) {
    FontBuildOptions options;
    options.rows = inkRows + 4;
    options.cols = inkCols + 4;
    FontGlyph glyph;
    glyph.code = 'A';
    glyph.ink.assign(size_t(options.rows) * size_t(options.cols), 0);
    for (int32_t r = 2; r < 2 + inkRows; ++r)
        for (int32_t c = 2; c < 2 + inkCols; ++c)
            glyph.ink[size_t(r) * size_t(options.cols) + size_t(c)] = 1;
    return WriteEngineFont(BuildEngineFont({glyph}, options));
}

std::unique_ptr<OcrCalibParams> Request(const std::vector<uint8_t>& font, const std::vector<uint8_t>& image,
                                        int32_t rows, int32_t cols) {
    auto p = std::make_unique<OcrCalibParams>();
    p->trainingChar = 'A';
    p->image = image.data();
    p->rows = rows;
    p->cols = cols;
    p->imageConditionMask = 1;
    p->trace.flags = kTraceFontInMemory;
    p->trace.fontData = font.data();
    p->trace.fontSize = int64_t(font.size());
    return p;
}

TEST(OcrCalibrate, ScaleEstimateFromTheTrainingBox) {
    // 20 rows and 12 columns on a 10 x 6 character: scales 2; a blank image then reads nothing.
    const std::vector<uint8_t> font = BlockFont(10, 6);
    const std::vector<uint8_t> blank(size_t(80) * 120, 200);
    auto p = Request(font, blank, 80, 120);
    p->boxTop = 10;
    p->boxBottom = 29;
    p->boxLeft = 20;
    p->boxRight = 31;
    ASSERT_EQ(OCRCalibrate(p.get()), 0);
    EXPECT_FLOAT_EQ(p->estimatedRowScale, 2.0f);
    EXPECT_FLOAT_EQ(p->estimatedColScale, 2.0f);
    EXPECT_EQ(p->warnings, kWarnNothing);
    EXPECT_EQ(p->count, 0);
    EXPECT_EQ(p->rowScale, 0);

    // 120 rows on a 20-row character: scale 6, beyond what calibration searches.
    const std::vector<uint8_t> tall = BlockFont(20, 6);
    const std::vector<uint8_t> big(size_t(200) * 120, 200);
    auto q = Request(tall, big, 200, 120);
    q->boxTop = 10;
    q->boxBottom = 129;
    q->boxLeft = 20;
    q->boxRight = 31;
    EXPECT_EQ(OCRCalibrate(q.get()), kCalibBadScale);

    // Requests refused before any search.
    struct Case {
        const char* what;
        void (*change)(OcrCalibParams&);
        int code;
    };
    const Case cases[] = {
        {"box outside", [](OcrCalibParams& r) { r.boxBottom = r.rows; }, -14},
        {"box empty", [](OcrCalibParams& r) { r.boxLeft = r.boxRight; }, -14},
        {"no image", [](OcrCalibParams& r) { r.image = nullptr; }, -16},
        {"version", [](OcrCalibParams& r) { r.version = 5; }, -20},
        {"trace flags", [](OcrCalibParams& r) { r.trace.flags |= 0x01; }, -22},
        {"no condition", [](OcrCalibParams& r) { r.imageConditionMask = 8; }, -101},
        {"character not in font", [](OcrCalibParams& r) { r.trainingChar = 'B'; }, -102},
    };
    for (const Case& c : cases) {
        auto r = Request(font, blank, 80, 120);
        r->boxTop = 10;
        r->boxBottom = 29;
        r->boxLeft = 20;
        r->boxRight = 31;
        c.change(*r);
        EXPECT_EQ(OCRCalibrate(r.get()), c.code) << c.what;
    }
}

TEST(OcrCalibrate, StringScoreWithAndWithoutGroundTruth) {
    OcrCalibParams p;
    p.trainingChar = 'B';
    p.boxTop = 0;
    p.boxLeft = 10;
    p.boxBottom = 30;
    p.boxRight = 30;
    auto entry = [](char code, int32_t left, float correlation, int32_t node) {
        return OcrCharResult{code, 1, 5, left, {5, left, 25, left + 8}, 0, node, 0, 0, correlation};
    };
    // "AB CD" read; 'B' (centre column 16) lies in the box; 'C' is a character of the font that
    // searches from its own node.
    const OcrCharResult read[] = {entry('A', 0, 80, 0), entry('B', 12, 70, 1), entry(' ', 24, 99, -1),
                                  entry('C', 36, 60, 2), entry('D', 48, 50, 3)};
    OcrFontNode nodes[4] = {};
    nodes[2].sharedAnchor = 1;
    auto reader = std::make_unique<OcrReader>();
    reader->nodes = nodes;
    reader->nodeCount = 4;
    int32_t matched = 0;
    double score = 0;
    ComputeStringScore(p, read, 5, reader.get(), &matched, &score);
    EXPECT_EQ(matched, 1);
    EXPECT_DOUBLE_EQ(score, 80 + 70 + 50); // blanks and own-search characters left out

    // A ground truth slides along the read, past its ends too: "CDE" matches best at offset 3.
    const OcrFieldEntry truth[] = {{'C', 0xFFFF}, {'D', 0xFFFF}, {'E', 0xFFFF}};
    p.groundTruth = truth;
    p.groundTruthCount = 3;
    ComputeStringScore(p, read, 5, reader.get(), &matched, &score);
    EXPECT_EQ(matched, 2);
    EXPECT_DOUBLE_EQ(score, 60 + 50);
    // Equal counts: the greater sum wins ("A B" matches 'A' and the blank or 'B' alone).
    const OcrFieldEntry pair[] = {{'A', 0xFFFF}, {'Z', 0xFFFF}, {' ', 0xFFFF}};
    p.groundTruth = pair;
    p.groundTruthCount = 3;
    ComputeStringScore(p, read, 5, reader.get(), &matched, &score);
    EXPECT_EQ(matched, 2);
    EXPECT_DOUBLE_EQ(score, 80 + 99);
    // Nothing matched beats the training character alone: the score stays 0 with count 1.
    const OcrFieldEntry none[] = {{'Q', 0xFFFF}};
    p.groundTruth = none;
    p.groundTruthCount = 1;
    ComputeStringScore(p, read, 5, reader.get(), &matched, &score);
    EXPECT_EQ(matched, 1);
    EXPECT_DOUBLE_EQ(score, 0);
}

struct CalibrationCase {
    const char* font;
    const char* text;
    double rowScale, colScale;
    const char* truth;
};

// With the characters of the image as ground truth the best read holds them all; without it the
// correlation sum decides, which the line's far end can sway (characters read on the blank ground at
// scales a little off). Either way the sums change little within a tenth of the scale, and the
// search's coarse steps settle anywhere there: these lines come out between 3 and 9 % off the print.
TEST(OcrCalibratorCalibrate, FindsTheScalesOfRenderedLines) {
    const CalibrationCase cases[] = {{kRenderOcrB, "AX7Y8Z", 1.5, 1.5, "AX7Y8Z"},
                                     {kRenderOcrA, "A5C7E9", 2.0, 1.5, "A5C7E9"},
                                     {kRenderOcrA, "ABC123", 1.5, 1.5, ""}};
    for (const CalibrationCase& c : cases) {
        REQUIRE_PEER(HaveLineRendering(c.font), "Pillow or the OCR fonts missing");
        EngineScratch scratch;
        const BuilderFont font = BuildBuilderFont(scratch, c.font, 32);
        ASSERT_FALSE(font.bytes.empty());
        const LineImage line = RenderLine(
            scratch, c.font, 32, c.text,
            {.rows = 60, .cols = 280, .row = 12, .col = 10, .rowScale = c.rowScale, .colScale = c.colScale});
        ASSERT_FALSE(line.pixels.empty());
        const std::string where = std::string(c.font) + " " + c.text;
        const bool truth = *c.truth != 0;
        OcrConfig config;
        config.SetReadType(2);
        config.SetImageSize(line.cols, line.rows);
        config.SetFontData(OcrFontData(font.bytes.data(), int32_t(font.bytes.size())));
        config.SetImageCondition(0);
        config.SetTrainingChar('A');
        config.SetTrainingString(c.truth);
        const int32_t* a = line.glyphs[0].box;
        config.SetTrainingBox(a[0], a[1], a[2], a[3]);
        OcrCalibrator calibrator;
        ASSERT_EQ(calibrator.Configure(config, nullptr), 0);
        ASSERT_EQ(calibrator.Calibrate(line.pixels.data()), 0) << where;
        OcrResults results;
        calibrator.GetResults(&results);
        ASSERT_TRUE(results.IsValid());
        const double tolerance = 0.10;
        EXPECT_NEAR(results.RowScale(), c.rowScale, tolerance * c.rowScale) << where;
        EXPECT_NEAR(results.ColScale(), c.colScale, tolerance * c.colScale) << where;
        const std::string read = static_cast<const char*>(results.String());
        if (truth)
            EXPECT_EQ(read, c.text) << where;
        else
            EXPECT_EQ(read.substr(0, 6), c.text) << where;
        EXPECT_EQ(results.Warnings(), 0) << where;
        EXPECT_EQ(results.ContrastFound(), 1) << where;
        EXPECT_TRUE(results.ImageCondition() == 1 || results.ImageCondition() == 2 ||
                    results.ImageCondition() == 4);
        EXPECT_GT(results.MeanCorrelation(), 20) << where;
    }
}

// Each image condition's search judges its points by its own reads: a later condition's line search
// that took the best value of an earlier condition for its own point would stay pinned there,
// closing in on it with reads that change nothing. So a calibration over all three conditions reads
// as often as the three alone.
TEST(OcrCalibrate, ImageConditionsSearchOnTheirOwnReads) {
    REQUIRE_PEER(HaveLineRendering(kRenderOcrA), "Pillow or the OCR fonts missing");
    EngineScratch scratch;
    const BuilderFont font = BuildBuilderFont(scratch, kRenderOcrA, 32);
    ASSERT_FALSE(font.bytes.empty());
    const LineImage line =
        RenderLine(scratch, kRenderOcrA, 32, "ABC123",
                   {.rows = 60, .cols = 280, .row = 12, .col = 10, .rowScale = 1.5, .colScale = 1.5});
    ASSERT_FALSE(line.pixels.empty());
    // Every evaluation builds one reader: the engine's "OCRAlloc" statistic counts them.
    auto allocations = [] {
        int32_t count = 0;
        for (CTimingStatistic* t = FirstTimingStatistic(); t; t = t->next)
            if (std::strcmp(t->name, "OCRAlloc") == 0)
                count += GetTimingValues(t).count;
        return count;
    };
    auto reads = [&](int32_t mask) {
        auto p = Request(font.bytes, line.pixels, line.rows, line.cols);
        p->readType = 2;
        p->contrast = 1; // fixed, so no condition inherits a contrast found by another
        p->imageConditionMask = mask;
        const int32_t* a = line.glyphs[0].box;
        p->boxTop = a[0];
        p->boxLeft = a[1];
        p->boxBottom = a[2];
        p->boxRight = a[3];
        const int32_t before = allocations();
        EXPECT_EQ(OCRCalibrate(p.get()), 0) << mask;
        EXPECT_NE(p->count, 0) << mask;
        return allocations() - before;
    };
    const int32_t alone = reads(1) + reads(2) + reads(4);
    EXPECT_EQ(reads(7), alone);
}

TEST(OcrCalibratorCalibrate, FailuresHaveAdapterCodes) {
    const std::vector<uint8_t> font = BlockFont(10, 6);
    const std::vector<uint8_t> blank(size_t(80) * 120, 200);
    OcrConfig config;
    config.SetReadType(2);
    config.SetImageSize(120, 80);
    config.SetFontData(OcrFontData(font.data(), int32_t(font.size())));
    config.SetTrainingChar('A');
    config.SetTrainingBox(10, 20, 29, 31);
    OcrCalibrator calibrator;
    ASSERT_EQ(calibrator.Configure(config, nullptr), 0);
    EXPECT_EQ(calibrator.Calibrate(nullptr), kOcrErrBadArgument);
    // Nothing on the image.
    EXPECT_EQ(calibrator.Calibrate(blank.data()), kOcrErrNoCharacters);
    OcrResults results;
    calibrator.GetResults(&results);
    EXPECT_FALSE(results.IsValid());
    // A box that makes the scale 6.
    config.SetImageSize(120, 200);
    config.SetTrainingBox(10, 20, 69, 31);
    const std::vector<uint8_t> big(size_t(200) * 120, 200);
    ASSERT_EQ(calibrator.Configure(config, nullptr), 0);
    EXPECT_EQ(calibrator.Calibrate(big.data()), kOcrErrTrainingBoxRange);
    // The character is not in the font.
    config.SetTrainingChar('Z');
    ASSERT_EQ(calibrator.Configure(config, nullptr), 0);
    EXPECT_EQ(calibrator.Calibrate(big.data()), kOcrErrSymbolNotInFont);
}

} // namespace
