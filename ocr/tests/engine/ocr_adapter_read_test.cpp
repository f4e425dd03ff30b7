// The adapter's read: rendered lines read through the reader handle at the configured scales, the
// results and their summary in the holder, and reads that find nothing or fail.
#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_reader_handle.h"
#include "ocr/tests/engine/rendered_line.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

OcrConfig LineConfig(const BuilderFont& font, const LineImage& line, float colScale, float rowScale) {
    OcrConfig config;
    config.SetReadType(2);
    config.SetImageSize(line.cols, line.rows);
    config.SetFontData(OcrFontData(font.bytes.data(), int32_t(font.bytes.size())));
    config.SetScales(colScale, rowScale);
    return config;
}

TEST(OcrReaderHandleRead, RenderedLinesAtTheirScales) {
    struct Case {
        const char* font;
        const char* text;
        double rowScale, colScale;
    };
    const Case cases[] = {{kRenderOcrA, "ABC123", 1.0, 1.0},
                          {kRenderOcrB, "HELLO-42.0", 1.0, 1.0},
                          {kRenderOcrA, "QO0D8B", 1.5, 1.5},
                          {kRenderOcrB, "X7Y8Z9", 2.0, 1.5}};
    for (const Case& c : cases) {
        REQUIRE_PEER(HaveLineRendering(c.font), "Pillow or the OCR fonts missing");
        EngineScratch scratch;
        const BuilderFont font = BuildBuilderFont(scratch, c.font, 32);
        ASSERT_FALSE(font.bytes.empty());
        const LineImage line = RenderLine(
            scratch, c.font, 32, c.text,
            {.rows = 70, .cols = 400, .row = 14, .col = 10, .rowScale = c.rowScale, .colScale = c.colScale});
        ASSERT_FALSE(line.pixels.empty());
        const std::string where = std::string(c.font) + " " + c.text + " at " + std::to_string(c.rowScale);
        OcrReaderHandle reader;
        ASSERT_EQ(reader.Configure(LineConfig(font, line, float(c.colScale), float(c.rowScale)), nullptr), 0);
        ASSERT_EQ(reader.Read(line.pixels.data(), nullptr), 0) << where;
        OcrResults results;
        reader.GetResults(&results);
        ASSERT_TRUE(results.IsValid());
        EXPECT_STREQ(static_cast<const char*>(results.String()), c.text) << where;
        EXPECT_FLOAT_EQ(results.RowScale(), float(c.rowScale));
        EXPECT_FLOAT_EQ(results.ColScale(), float(c.colScale));
        EXPECT_GT(results.MeanCorrelation(), 50) << where;
        EXPECT_GT(results.MeanConfidence(), 0) << where;
        EXPECT_EQ(results.ContrastFound(), 1) << where;
        EXPECT_EQ(results.ImageCondition(), 1);
        ASSERT_EQ(results.Count(), int32_t(line.glyphs.size())) << where;
        for (int32_t k = 0; k < results.Count(); ++k) {
            int32_t box[4];
            results.Box(k, &box[0], &box[1], &box[2], &box[3]);
            const int32_t* g = line.glyphs[size_t(k)].box;
            // Centres in rows and columns, with the engine's slack along thin strokes grown by the scale.
            const double slack = 6 * std::max(c.rowScale, c.colScale);
            EXPECT_LE(std::abs((box[0] + box[2]) - (g[0] + g[2])), slack) << where << " " << k;
            EXPECT_LE(std::abs((box[1] + box[3]) - (g[1] + g[3])), slack) << where << " " << k;
        }
        EXPECT_GT(reader.GetDuration(), 0);

        // Read again with nothing changed: the same reader, the same text.
        OcrReader* engine = reader.EngineReader();
        ASSERT_EQ(reader.Read(line.pixels.data(), nullptr), 0);
        EXPECT_EQ(reader.EngineReader(), engine);
        reader.GetResults(&results);
        EXPECT_STREQ(static_cast<const char*>(results.String()), c.text);
    }
}

TEST(OcrReaderHandleRead, NothingFoundAndFailures) {
    REQUIRE_PEER(HaveLineRendering(kRenderOcrA), "Pillow or fonts-ocr-a missing");
    EngineScratch scratch;
    const BuilderFont font = BuildBuilderFont(scratch, kRenderOcrA, 32);
    const LineImage line =
        RenderLine(scratch, kRenderOcrA, 32, "AB12", {.rows = 70, .cols = 200, .row = 14, .col = 10});
    ASSERT_FALSE(line.pixels.empty());
    OcrReaderHandle reader;
    EXPECT_EQ(reader.Read(line.pixels.data(), nullptr), kOcrErrNotConfigured);
    OcrConfig config = LineConfig(font, line, 1, 1);
    ASSERT_EQ(reader.Configure(config, nullptr), 0);
    EXPECT_EQ(reader.Read(nullptr, nullptr), kOcrErrBadArgument);

    // A blank image: nothing found, and the holder is not valid.
    const std::vector<uint8_t> blank(line.pixels.size(), 230);
    EXPECT_EQ(reader.Read(blank.data(), nullptr), kOcrErrNoCharacters);
    OcrResults results;
    reader.GetResults(&results);
    EXPECT_FALSE(results.IsValid());
    EXPECT_EQ(results.Count(), 0);

    // An image condition the engine does not know fails the read with its mapped code.
    config.SetImageCondition(3);
    ASSERT_EQ(reader.Configure(config, nullptr), 0);
    EXPECT_EQ(reader.Read(line.pixels.data(), nullptr), kOcrErrImageCondition);

    // A fielding layout reaches the read: the line holds letters then digits.
    config.SetImageCondition(1);
    config.SetFieldingLayout("[A..Z]*2[0..9]*2");
    ASSERT_EQ(reader.Configure(config, nullptr), 0);
    ASSERT_EQ(reader.Read(line.pixels.data(), nullptr), 0);
    reader.GetResults(&results);
    EXPECT_STREQ(static_cast<const char*>(results.String()), "AB12");
    EXPECT_EQ(results.Warnings() & 0x02, 0);

    // Another font under the same settings is the one read with (the reader is rebuilt).
    const BuilderFont other = BuildBuilderFont(scratch, kRenderOcrA, 40);
    ASSERT_FALSE(other.bytes.empty());
    ASSERT_NE(other.rows, font.rows);
    config.SetFieldingLayout("");
    config.SetFontData(OcrFontData(other.bytes.data(), int32_t(other.bytes.size())));
    ASSERT_EQ(reader.Configure(config, nullptr), 0);
    EXPECT_EQ(reader.EngineReader()->cellHeight + 1, other.rows);
}

} // namespace
