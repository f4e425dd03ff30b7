#include "foundation/alarm/alarm.h"
#include "ocr/engine/ocr_read.h"
#include "ocr/engine/semi_font.h"
#include "ocr/engine/tools/font_builder.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kOcrA = "/usr/share/fonts/truetype/ocr-a/OCRA.ttf";
constexpr const char* kOcrB = "/usr/share/fonts/opentype/ocr-b/OCRB.otf";

bool HaveRendering(const char* font) {
    return HavePython("PIL") && access(font, R_OK) == 0;
}

// A line rendered by Pillow: the image and each character's cell origin and ink box.
struct RenderedLine {
    int32_t rows = 0, cols = 0;
    std::vector<uint8_t> pixels;
    struct Glyph {
        int32_t row, col; // where the cell's top-left was drawn
        int32_t box[4];   // ink of the rendered image: top, left, bottom, right (inclusive)
    };
    std::vector<Glyph> glyphs;
};

// Renders text like render_glyphs.py renders the cell (same size, same vertical crop), at
// (row, col) of the cell's top-left, drawn at `scale` times the size and box-downsampled back when
// scale > 1; dark on light unless inverted. Each line of output is "r c top left bottom right".
RenderedLine Render(const EngineScratch& scratch, const char* font, int size, const std::string& text,
                    int32_t rows, int32_t cols, int32_t row, int32_t col, bool inverted = false,
                    int upscale = 1, int32_t outScale = 1) {
    std::ostringstream script;
    script << "import sys\nfrom PIL import Image, ImageDraw, ImageFont\n"
           << "font_path, size, text = '" << font << "', " << size << ", '" << text << "'\n"
           << "rows, cols, row, col, inv, up, out = " << rows << ", " << cols << ", " << row << ", " << col
           << ", " << (inverted ? 1 : 0) << ", " << upscale << ", " << outScale << "\n"
           << R"(
chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-."
font = ImageFont.truetype(font_path, size)
ascent, descent = font.getmetrics()
h = ascent + descent
w = max(int(round(font.getlength(ch))) for ch in chars)
def mask(ch):
    im = Image.new("L", (w, h), 0)
    ImageDraw.Draw(im).text((0, 0), ch, fill=255, font=font)
    return im.point(lambda v: 255 if v >= 128 else 0)
boxes = [mask(ch).getbbox() for ch in chars if mask(ch).getbbox()]
top = max(min(b[1] for b in boxes) - 1, 0)
big = ImageFont.truetype(font_path, size * up)
im = Image.new("L", (cols * up, rows * up), 0)
d = ImageDraw.Draw(im)
for i, ch in enumerate(text):
    d.text(((col + i * w) * up, (row - top) * up), ch, fill=255, font=big)
if up > 1:
    im = im.resize((cols, rows), Image.BOX)
# Each glyph's box is the ink (at least half) that the image holds in its advance.
lines = []
for i, ch in enumerate(text):
    x = col + i * w
    b = im.crop((x, 0, x + w, rows)).point(lambda v: 255 if v >= 128 else 0).getbbox()
    b = b or (0, 0, 1, 1)
    lines.append("%d %d %d %d %d %d" % (row, x, b[1], x + b[0], b[3] - 1, x + b[2] - 1))
if out > 1:
    im = im.resize((cols * out, rows * out), Image.NEAREST)
if not inv:
    im = im.point(lambda v: 255 - v)
open(sys.argv[1] + "/line.raw", "wb").write(im.tobytes())
print("\n".join(lines))
)";
    RenderedLine line;
    const std::string out = RunPython(scratch, script.str());
    EXPECT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    line.rows = rows * outScale;
    line.cols = cols * outScale;
    line.pixels = ReadBytes(scratch.File("line.raw"));
    std::istringstream in(out);
    RenderedLine::Glyph g;
    while (in >> g.row >> g.col >> g.box[0] >> g.box[1] >> g.box[2] >> g.box[3])
        line.glyphs.push_back(g);
    return line;
}

std::vector<uint8_t> BuildFont(const EngineScratch& scratch, const char* font, int size) {
    const std::string command = std::string("/usr/bin/python3 ") + OCR_FONT_TOOLS_DIR + "/render_glyphs.py " +
                                font + " " + std::to_string(size) +
                                " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-. " + scratch.File("sheet.txt");
    if (std::system(command.c_str()) != 0)
        return {};
    const std::vector<uint8_t> sheet = ReadBytes(scratch.File("sheet.txt"));
    std::vector<FontGlyph> glyphs;
    FontBuildOptions options;
    std::string error;
    if (!ParseGlyphSheet(std::string(sheet.begin(), sheet.end()), glyphs, options, error))
        return {};
    return WriteEngineFont(BuildEngineFont(glyphs, options));
}

struct Reader {
    std::vector<uint8_t> font;
    OcrAllocParams alloc;
    int rc = 0;
    Reader(const std::vector<uint8_t>& fontBytes, int32_t rows, int32_t cols, float scale = 1,
           int32_t mode = 1, int32_t lPP6 = 1)
        : font(fontBytes) {
        alloc.rows = rows;
        alloc.cols = cols;
        alloc.rowScale = alloc.colScale = scale;
        alloc.lPP7 = mode;
        alloc.lPP6 = lPP6;
        alloc.trace.flags = kTraceFontInMemory;
        alloc.trace.fontData = font.data();
        alloc.trace.fontSize = int64_t(font.size());
        rc = OCRAlloc(&alloc, nullptr);
    }
    ~Reader() {
        if (alloc.reader)
            OCRFree(&alloc.reader);
    }
};

std::string Text(const OcrReadParams& p) {
    std::string s;
    for (int32_t k = 0; k < p.count; ++k)
        s += char(p.results[k].code);
    return s;
}

} // namespace

// The builder's fonts at 32 pixels, against lines rendered at 16 times the size and box-downsampled.
TEST(EngineRead, RenderedLinesReadWithBoxesAndContrast) {
    for (const char* fontPath : {kOcrA, kOcrB}) {
        if (!HaveRendering(fontPath))
            GTEST_SKIP() << "Pillow or the OCR fonts missing";
        EngineScratch scratch;
        const std::vector<uint8_t> font = BuildFont(scratch, fontPath, 32);
        ASSERT_FALSE(font.empty());
        for (const char* text : {"ABC123", "HELLO-42.0", "QO0D8B"}) {
            for (const bool inverted : {false, true}) {
                const RenderedLine line = Render(scratch, fontPath, 32, text, 90, 400, 17, 13, inverted, 16);
                Reader reader(font, line.rows, line.cols);
                ASSERT_EQ(reader.rc, 0);
                for (const int32_t contrast : {0, inverted ? 2 : 1}) {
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
                    EXPECT_EQ(params->contrastFound, inverted ? 2 : 1) << where;
                    EXPECT_EQ(params->warnings, 0) << where;
                    EXPECT_NEAR(params->skew, 0, 0.02) << where;
                    if (params->count != int32_t(line.glyphs.size()))
                        continue;
                    for (int32_t k = 0; k < params->count; ++k) {
                        const OcrCharResult& r = params->results[k];
                        const RenderedLine::Glyph& g = line.glyphs[size_t(k)];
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
                        EXPECT_EQ(
                            r.fontIndex,
                            int32_t(
                                std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.").find(char(r.code))));
                    }
                }
            }
        }
    }
}

// The built-in font reads OCR-A at the size it was built from, where strokes are three pixels wide
// and few probes fit inside them.
TEST(EngineRead, BuiltInSemiReadsOcrAAtItsSize) {
    if (!HaveRendering(kOcrA))
        GTEST_SKIP() << "Pillow or fonts-ocr-a missing";
    EngineScratch scratch;
    const std::vector<uint8_t> semi(kSemiFontImage, kSemiFontImage + kSemiFontImageSize);
    for (const char* text : {"ABC123", "HELLO-42.0", "QO0D8B", "WAFER7XK"}) {
        const RenderedLine line = Render(scratch, kOcrA, 24, text, 70, 300, 13, 11, false, 16);
        Reader reader(semi, line.rows, line.cols);
        ASSERT_EQ(reader.rc, 0);
        auto params = std::make_unique<OcrReadParams>();
        params->image = line.pixels.data();
        params->reader = reader.alloc.reader;
        params->readType = kReadLine;
        ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
        EXPECT_EQ(Text(*params), text);
        EXPECT_EQ(params->contrastFound, 1) << text;
    }
}

// Scale mode 0 reads the image shrunk to the font's scale and reports source coordinates.
TEST(EngineRead, ScaleModeZeroReportsSourceCoordinates) {
    if (!HaveRendering(kOcrA))
        GTEST_SKIP() << "Pillow or fonts-ocr-a missing";
    EngineScratch scratch;
    const std::vector<uint8_t> font = BuildFont(scratch, kOcrA, 32);
    const RenderedLine line = Render(scratch, kOcrA, 32, "ABC123", 90, 200, 17, 13, false, 16);
    const RenderedLine doubled = Render(scratch, kOcrA, 32, "ABC123", 90, 200, 17, 13, false, 16, 2);
    Reader plain(font, line.rows, line.cols);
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
    ASSERT_EQ(one->count, two->count);
    for (int32_t k = 0; k < one->count; ++k) {
        EXPECT_LE(std::abs(two->results[k].row - 2 * one->results[k].row), 1) << k;
        EXPECT_LE(std::abs(two->results[k].col - 2 * one->results[k].col), 1) << k;
        EXPECT_LE(std::abs(two->results[k].box[2] - 2 * one->results[k].box[2]), 1) << k;
    }
}
