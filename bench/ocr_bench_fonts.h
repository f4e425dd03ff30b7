// Shared by the OCR benchmarks: the two fonts the lines are printed in, and the engine fonts built
// from them by the font builder, with each font's cap height at the size it was built.
#pragma once

#include "ocr/engine/tools/font_builder.h"

#include "bench/ocr_bench_peer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kFonts[2] = {"/usr/share/fonts/truetype/ocr-a/OCRA.ttf",
                               "/usr/share/fonts/opentype/ocr-b/OCRB.otf"};
const std::string kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kFontSize = 32;

// Renders each font's glyph sheet into folder and builds its engine font; false when a step fails.
bool BuildBenchFonts(const std::string& folder, std::vector<uint8_t> (&fonts)[2], double (&capHeight)[2]) {
    for (int font = 0; font < 2; ++font) {
        const std::string sheet = folder + "/sheet" + std::to_string(font) + ".txt";
        if (std::system((std::string("/usr/bin/python3 ") + MORVANTIS_GLYPH_SCRIPT + " " + kFonts[font] +
                         " " + std::to_string(kFontSize) + " " + kAlphabet + " " + sheet)
                            .c_str()) != 0)
            return false;
        const std::string text = CommandOutput("cat '" + sheet + "'");
        std::vector<FontGlyph> glyphs;
        FontBuildOptions options;
        std::string error;
        if (!ParseGlyphSheet(text, glyphs, options, error))
            return false;
        fonts[font] = WriteEngineFont(BuildEngineFont(glyphs, options));
        capHeight[font] =
            std::atof(CommandOutput(std::string("/usr/bin/python3 -c \"from PIL import ImageFont; b = "
                                                "ImageFont.truetype('") +
                                    kFonts[font] + "', " + std::to_string(kFontSize) +
                                    ").getbbox('H'); print(b[3] - b[1])\"")
                          .c_str());
        if (capHeight[font] <= 0)
            return false;
    }
    return true;
}

} // namespace
