// ocr_font_builder: builds an engine font from a glyph sheet, or checks that the engine allocates a
// reader from a font file.
//   ocr_font_builder build SHEET OUT [--probes N] [--proportional] [--flat]
//   ocr_font_builder check FONT [--scale S]   prints "nodes N characters C"
#include "ocr/engine/ocr_alloc.h"
#include "ocr/engine/tools/font_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns 2 so that callers can end with "return Usage()"; a mistyped command line thus exits with
// 2, a failed read, parse, write or allocation with 1.
int Usage() {
    std::fprintf(stderr, "usage: ocr_font_builder build SHEET OUT [--probes N] [--proportional] [--flat]\n"
                         "       ocr_font_builder check FONT [--scale S]\n");
    return 2;
}

// SHEET is argv[2] and OUT is argv[3], so at least four arguments are needed and flags start at
// index 4. The sheet is parsed before the flags, so a flag overrides whatever the parser left in
// the options. OUT is opened only after every flag was accepted; a bad flag leaves an existing
// file untouched.
int Build(int argc, char** argv) {
    if (argc < 4)
        return Usage();
    std::ifstream in(argv[2]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<FontGlyph> glyphs;
    FontBuildOptions options;
    std::string error;
    if (!ParseGlyphSheet(text.str(), glyphs, options, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    for (int i = 4; i < argc; ++i) {
        // When --probes is the last argument it has no value to take, fails this test and falls
        // through to Usage.
        if (!std::strcmp(argv[i], "--probes") && i + 1 < argc)
            options.probesPerList = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--proportional"))
            options.fixedPitch = false;
        else if (!std::strcmp(argv[i], "--flat"))
            options.tree = false;
        else
            return Usage();
    }
    const std::vector<uint8_t> bytes = WriteEngineFont(BuildEngineFont(glyphs, options));
    // Binary mode keeps newline bytes in the font data from being translated on platforms that do
    // so.
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open also sets the stream's failure state, so this one test covers both opening and
    // writing.
    if (!out.good()) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("%zu glyphs, %zu bytes\n", glyphs.size(), bytes.size());
    return 0;
}

int Check(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    float scale = 1;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scale") && i + 1 < argc)
            scale = float(std::atof(argv[++i]));
        else
            return Usage();
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    OcrAllocParams params;
    params.rows = 480;
    params.cols = 640;
    // One scale serves both axes; without --scale it stays 1.
    params.rowScale = params.colScale = scale;
    params.lPP7 = 1;
    params.trace.flags = kTraceFontInMemory;
    // This is a pointer into bytes, which therefore has to outlive the reader; it is destroyed
    // only after OCRFree below.
    params.trace.fontData = bytes.data();
    params.trace.fontSize = int64_t(bytes.size());
    const int rc = OCRAlloc(&params, nullptr);
    if (rc != 0) {
        std::printf("OCRAlloc failed: %d\n", rc);
        return 1;
    }
    std::printf("nodes %d characters %d\n", params.reader->nodeCount, params.reader->charCount);
    OCRFree(&params.reader);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && !std::strcmp(argv[1], "build"))
        return Build(argc, argv);
    if (argc >= 2 && !std::strcmp(argv[1], "check"))
        return Check(argc, argv);
    return Usage();
}
