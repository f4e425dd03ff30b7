#pragma once
// Builder fonts and lines rendered by Pillow for the engine's and the adapter's tests: a line is drawn at
// 16 times the size and box-downsampled to its size at the chosen row and column scales, so that the
// print stands where a camera would see it at that magnification.

#include "ocr/engine/tools/font_builder.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <sstream>
#include <string>
#include <vector>

inline constexpr const char* kRenderOcrA = "/usr/share/fonts/truetype/ocr-a/OCRA.ttf";
inline constexpr const char* kRenderOcrB = "/usr/share/fonts/opentype/ocr-b/OCRB.otf";
inline constexpr const char* kBuilderCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";

inline bool HaveLineRendering(const char* font) {
    return HavePython("PIL") && access(font, R_OK) == 0;
}

struct BuilderFont {
    std::vector<uint8_t> bytes;
    int32_t rows = 0, cols = 0; // the common cell
};

inline BuilderFont BuildBuilderFont(const EngineScratch& scratch, const char* font, int size) {
    BuilderFont out;
    const std::string command = std::string("/usr/bin/python3 ") + OCR_FONT_TOOLS_DIR + "/render_glyphs.py " +
                                font + " " + std::to_string(size) + " " + kBuilderCharacters + " " +
                                scratch.File("sheet.txt");
    if (std::system(command.c_str()) != 0)
        return out;
    const std::vector<uint8_t> sheet = ReadBytes(scratch.File("sheet.txt"));
    std::vector<FontGlyph> glyphs;
    FontBuildOptions options;
    std::string error;
    if (!ParseGlyphSheet(std::string(sheet.begin(), sheet.end()), glyphs, options, error))
        return out;
    out.bytes = WriteEngineFont(BuildEngineFont(glyphs, options));
    out.rows = options.rows;
    out.cols = options.cols;
    return out;
}

// Where and how a line is drawn: the text's cells start at (row, col) of a scale-1 canvas of rows x cols;
// the canvas is drawn at 16 times the size, box-downsampled to round(rows x rowScale) x
// round(cols x colScale), then enlarged `outScale` times by pixel repetition. Dark print on light ground
// unless inverted.
struct LineLayout {
    int32_t rows = 0, cols = 0;
    int32_t row = 0, col = 0;
    double rowScale = 1, colScale = 1;
    bool inverted = false;
    int32_t outScale = 1;
};

struct LineImage {
    int32_t rows = 0, cols = 0;
    std::vector<uint8_t> pixels;
    struct Glyph {
        // Ink at half level or more within the character's advance: top, left, bottom, right (inclusive),
        // before any enlargement by outScale.
        int32_t box[4];
    };
    std::vector<Glyph> glyphs;
};

// Renders text like render_glyphs.py renders the cells (same size, same vertical crop).
inline LineImage RenderLine(const EngineScratch& scratch, const char* font, int size, const std::string& text,
                            const LineLayout& layout) {
    std::ostringstream script;
    script << "import sys\nfrom PIL import Image, ImageDraw, ImageFont\n"
           << "font_path, size, text = '" << font << "', " << size << ", '" << text << "'\n"
           << "rows, cols, row, col = " << layout.rows << ", " << layout.cols << ", " << layout.row << ", "
           << layout.col << "\n"
           << "rs, cs, inv, out = " << layout.rowScale << ", " << layout.colScale << ", "
           << (layout.inverted ? 1 : 0) << ", " << layout.outScale << "\n"
           << "chars = '" << kBuilderCharacters << "'\n"
           << R"(
up = 16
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
out_cols, out_rows = int(round(cols * cs)), int(round(rows * rs))
im = im.resize((out_cols, out_rows), Image.BOX)
lines = []
for i, ch in enumerate(text):
    x0 = int((col + i * w) * cs)
    x1 = int((col + (i + 1) * w) * cs)
    b = im.crop((x0, 0, x1, out_rows)).point(lambda v: 255 if v >= 128 else 0).getbbox() or (0, 0, 1, 1)
    lines.append("%d %d %d %d" % (b[1], x0 + b[0], b[3] - 1, x0 + b[2] - 1))
if out > 1:
    im = im.resize((out_cols * out, out_rows * out), Image.NEAREST)
if not inv:
    im = im.point(lambda v: 255 - v)
open(sys.argv[1] + "/line.raw", "wb").write(im.tobytes())
print(im.size[1], im.size[0])
print("\n".join(lines))
)";
    LineImage line;
    const std::string out = RunPython(scratch, script.str());
    if (out.rfind("FAILED", 0) == 0)
        return line;
    std::istringstream in(out);
    in >> line.rows >> line.cols;
    line.pixels = ReadBytes(scratch.File("line.raw"));
    LineImage::Glyph g;
    while (in >> g.box[0] >> g.box[1] >> g.box[2] >> g.box[3])
        line.glyphs.push_back(g);
    if (line.pixels.size() != size_t(line.rows) * size_t(line.cols))
        line.pixels.clear();
    return line;
}
