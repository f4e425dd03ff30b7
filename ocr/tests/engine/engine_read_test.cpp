/*
 * Renders lines of known text, reads them back through OCRAlloc and OCRRead, and compares text,
 * contrast and positions with what was drawn. Each test builds or copies a font, renders a line,
 * allocates a Reader for that image's size and then fills an OcrReadParams with pointers to the
 * pixels and the reader. Image and Reader must therefore stay alive until the read returns. The
 * tests cover fonts made by the builder, the built-in font, and an image at twice the font's
 * scale.
 */
#include "foundation/alarm/alarm.h"
#include "ocr/engine/ocr_read.h"
#include "ocr/engine/semi_font.h"
#include "ocr/tests/engine/rendered_line.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Ties one allocated reader to a scope, so that it is freed even when an ASSERT leaves the test
// early. It must not be copied, since both copies would free the same handle.
struct Reader {
    // An own copy of the font, because alloc.trace points into these bytes. It stays valid through
    // OCRFree, as members are destroyed only after the destructor's body has run.
    std::vector<uint8_t> font;
    OcrAllocParams alloc;
    // A constructor cannot return the result of OCRAlloc, and ASSERT macros do not work inside
    // one, so it is kept here for the test to check before reading.
    int rc = 0;
    Reader(const std::vector<uint8_t>& fontBytes, int32_t rows, int32_t cols, float scale = 1,
           int32_t mode = 1, int32_t lPP6 = 1)
        : font(fontBytes) {
        alloc.rows = rows;
        alloc.cols = cols;
        alloc.rowScale = alloc.colScale = scale;
        alloc.lPP7 = mode;
        alloc.lPP6 = lPP6;
        // The flag goes together with the pointer and size below: the font is taken from memory
        // instead of from a file.
        alloc.trace.flags = kTraceFontInMemory;
        alloc.trace.fontData = font.data();
        alloc.trace.fontSize = int64_t(font.size());
        rc = OCRAlloc(&alloc, nullptr);
    }
    ~Reader() {
        // There is no handle to release when the allocation produced none.
        if (alloc.reader)
            OCRFree(&alloc.reader);
    }
};

// Only the first count results belong to the read. Each code is narrowed to one char, which suits
// the plain ASCII lines used here.
std::string Text(const OcrReadParams& p) {
    std::string s;
    for (int32_t k = 0; k < p.count; ++k)
        s += char(p.results[k].code);
    return s;
}

} // namespace

// The builder's fonts at 32 pixels, against lines rendered at 16 times the size and box-downsampled.
TEST(EngineRead, RenderedLinesReadWithBoxesAndContrast) {
    for (const char* fontPath : {kRenderOcrA, kRenderOcrB}) {
        REQUIRE_PEER(HaveLineRendering(fontPath), "Pillow or the OCR fonts missing");
        EngineScratch scratch;
        // One font is built per path and serves all its texts and both polarities.
        const std::vector<uint8_t> font = BuildBuilderFont(scratch, fontPath, 32).bytes;
        ASSERT_FALSE(font.empty());
        for (const char* text : {"ABC123", "HELLO-42.0", "QO0D8B"}) {
            for (const bool inverted : {false, true}) {
                const LineImage line =
                    RenderLine(scratch, fontPath, 32, text,
                               {.rows = 90, .cols = 400, .row = 17, .col = 13, .inverted = inverted});
                // The reader takes its size from the rendered image, and the same reader is used
                // for both contrast settings.
                Reader reader(font, line.rows, line.cols);
                ASSERT_EQ(reader.rc, 0);
                // Each line is read twice: with 0, where the engine must find the contrast itself,
                // and with the right value given, 2 for inverted and 1 for normal. An inverted
                // line thus runs with 0 and 2.
                for (const int32_t contrast : {0, inverted ? 2 : 1}) {
                    // Value-initialised anew for each read, so fields not set below start from
                    // their defaults and no result of the previous read remains.
                    auto params = std::make_unique<OcrReadParams>();
                    params->image = line.pixels.data();
                    params->reader = reader.alloc.reader;
                    params->contrast = contrast;
                    params->readType = contrast == 0 ? kReadLine : kReadPlain;
                    ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
                    const std::string where = std::string(fontPath) + " '" + text + "' inverted " +
                                              std::to_string(inverted) + " contrast " +
                                              std::to_string(contrast);
                    EXPECT_EQ(Text(*params), text) << where;
                    // Must hold for both settings, so with contrast 0 this is the check that
                    // detection worked.
                    EXPECT_EQ(params->contrastFound, inverted ? 2 : 1) << where;
                    EXPECT_EQ(params->warnings, 0) << where;
                    EXPECT_NEAR(params->skew, 0, 0.02) << where;
                    // Results and glyphs are paired by index. With different counts the pairs
                    // would not match and k could run past the glyphs, so the box checks are
                    // skipped.
                    if (params->count != int32_t(line.glyphs.size()))
                        continue;
                    for (int32_t k = 0; k < params->count; ++k) {
                        const OcrCharResult& r = params->results[k];
                        const LineImage::Glyph& g = line.glyphs[size_t(k)];
                        // Every edge of the character's box within a pixel of the drawn ink's.
                        const std::string boxes =
                            " read " + std::to_string(r.box[0]) + "," + std::to_string(r.box[1]) + "," +
                            std::to_string(r.box[2]) + "," + std::to_string(r.box[3]) + " drawn " +
                            std::to_string(g.box[0]) + "," + std::to_string(g.box[1]) + "," +
                            std::to_string(g.box[2]) + "," + std::to_string(g.box[3]);
                        for (int edge = 0; edge < 4; ++edge)
                            EXPECT_LE(std::abs(r.box[edge] - g.box[edge]), 1) << where << " " << k << boxes;
                        EXPECT_GT(r.confidence, 0) << where;
                        EXPECT_GT(r.correlation, 50) << where;
                        // The index must be the character's position in the set that the font was
                        // built from.
                        EXPECT_EQ(r.fontIndex, int32_t(std::string(kBuilderCharacters).find(char(r.code))));
                    }
                }
            }
        }
    }
}

// The built-in font reads OCR-A at the size it was built from, where strokes are three pixels wide
// and few probes fit inside them.
TEST(EngineRead, BuiltInSemiReadsOcrAAtItsSize) {
    REQUIRE_PEER(HaveLineRendering(kRenderOcrA), "Pillow or fonts-ocr-a missing");
    EngineScratch scratch;
    // The font image is a plain array, so it is copied into the vector that Reader expects.
    const std::vector<uint8_t> semi(kSemiFontImage, kSemiFontImage + kSemiFontImageSize);
    for (const char* text : {"ABC123", "HELLO-42.0", "QO0D8B", "WAFER7XK"}) {
        const LineImage line =
            RenderLine(scratch, kRenderOcrA, 24, text, {.rows = 70, .cols = 300, .row = 13, .col = 11});
        Reader reader(semi, line.rows, line.cols);
        ASSERT_EQ(reader.rc, 0);
        auto params = std::make_unique<OcrReadParams>();
        params->image = line.pixels.data();
        params->reader = reader.alloc.reader;
        // Contrast is left at its default, and the check on contrastFound below expects the engine
        // to settle on 1.
        params->readType = kReadLine;
        ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
        EXPECT_EQ(Text(*params), text);
        EXPECT_EQ(params->contrastFound, 1) << text;
    }
}

// Scale mode 0 reads the image shrunk to the font's scale and reports source coordinates.
TEST(EngineRead, ScaleModeZeroReportsSourceCoordinates) {
    REQUIRE_PEER(HaveLineRendering(kRenderOcrA), "Pillow or fonts-ocr-a missing");
    EngineScratch scratch;
    const std::vector<uint8_t> font = BuildBuilderFont(scratch, kRenderOcrA, 32).bytes;
    const LineLayout layout = {.rows = 90, .cols = 200, .row = 17, .col = 13};
    const LineImage line = RenderLine(scratch, kRenderOcrA, 32, "ABC123", layout);
    // Only the output scale differs, so both images show the same line and each position in the
    // second should be twice that in the first.
    LineLayout twice = layout;
    twice.outScale = 2;
    const LineImage doubled = RenderLine(scratch, kRenderOcrA, 32, "ABC123", twice);
    Reader plain(font, line.rows, line.cols);
    // The scale of 2 matches the doubled image and the 0 selects the scale mode under test; the
    // plain reader keeps the defaults of scale 1 and mode 1.
    Reader scaled(font, doubled.rows, doubled.cols, 2, 0);
    ASSERT_EQ(plain.rc, 0);
    ASSERT_EQ(scaled.rc, 0);
    auto one = std::make_unique<OcrReadParams>();
    one->image = line.pixels.data();
    one->reader = plain.alloc.reader;
    auto two = std::make_unique<OcrReadParams>();
    two->image = doubled.pixels.data();
    two->reader = scaled.alloc.reader;
    ASSERT_EQ(OCRRead(one.get(), nullptr), 0);
    ASSERT_EQ(OCRRead(two.get(), nullptr), 0);
    EXPECT_EQ(Text(*two), "ABC123");
    // Stops the test before the loop could compare results that one of the reads does not have.
    ASSERT_EQ(one->count, two->count);
    for (int32_t k = 0; k < one->count; ++k) {
        // One pixel of slack covers rounding: a row of 20 in the plain read allows 39 to 41 here.
        // Unscaled coordinates would stay near 20 and fail.
        EXPECT_LE(std::abs(two->results[k].row - 2 * one->results[k].row), 1) << k;
        EXPECT_LE(std::abs(two->results[k].col - 2 * one->results[k].col), 1) << k;
        EXPECT_LE(std::abs(two->results[k].box[2] - 2 * one->results[k].box[2]), 1) << k;
    }
}
