/*
 * Supplies the reader's tests with pictures, either painted as plain rectangles in memory or
 * produced by a Python script. For a text line, the script is run through the shell, its output
 * gives the image size and the glyph boxes, and the pixels are then loaded from the file it wrote.
 * A scratch folder provides the path for that file and must live as long as the file is needed,
 * for instance while a peer reads it.
 */
#pragma once
// Test helpers for the omni-font reader: grey scenes drawn in the test, and text lines
// rendered by Pillow from real fonts (render_text.py) with their glyph boxes.

#include "ocr/omnifont/ofo_reader.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef OFO_TEST_SOURCE_DIR
#define OFO_TEST_SOURCE_DIR "."
#endif

struct OfoImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    OfoImage() = default;
    OfoImage(int32_t w, int32_t h, uint8_t fill) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
    uint8_t& at(int32_t x, int32_t y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    // The right and bottom edges are exclusive: Fill(20, 5, 26, 25, 0) paints 6 columns and 20
    // rows.
    void Fill(int32_t left, int32_t top, int32_t right, int32_t bottom, uint8_t value) {
        for (int32_t y = top; y < bottom; ++y)
            for (int32_t x = left; x < right; ++x)
                at(x, y) = value;
    }
    OfoRect Whole() const { return OfoRect{0, 0, width, height}; }
};

inline bool HaveRenderer() {
    return std::system("/usr/bin/python3 -c 'import PIL, cv2, numpy' >/dev/null 2>&1") == 0 &&
           access("/usr/share/fonts/truetype/ocr-a/OCRA.ttf", R_OK) == 0 &&
           access("/usr/share/fonts/opentype/ocr-b/OCRB.otf", R_OK) == 0 &&
           access("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", R_OK) == 0;
}

inline const char* kOcrA = "/usr/share/fonts/truetype/ocr-a/OCRA.ttf";
inline const char* kOcrB = "/usr/share/fonts/opentype/ocr-b/OCRB.otf";
inline const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct RenderedLine {
    OfoImage image;
    std::vector<OfoRect> boxes; // the renderer's glyph ink boxes
    std::string pgm;            // the file, for peers
};

// Renders text with render_text.py; options are passed through (e.g. "--angle 2 --blur 1").
inline bool RenderLine(const char* font, const std::string& text, int height, const std::string& options,
                       RenderedLine& out, const std::string& path) {
    // Font, text and path are wrapped in single quotes and so must not contain one. The options
    // stay unquoted so that the shell splits them into separate arguments.
    const std::string command = std::string("/usr/bin/python3 ") + OFO_TEST_SOURCE_DIR + "/render_text.py '" +
                                font + "' '" + text + "' " + std::to_string(height) + " '" + path + "' " +
                                options;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return false;
    int w = 0, h = 0;
    if (std::fscanf(pipe, "%d %d", &w, &h) != 2) {
        pclose(pipe);
        return false;
    }
    out.boxes.clear();
    int l, t, r, b;
    while (std::fscanf(pipe, "%d %d %d %d", &l, &t, &r, &b) == 4)
        out.boxes.push_back(OfoRect{l, t, r, b});
    // pclose waits for the script to end, so the image file is complete before it is opened below.
    if (pclose(pipe) != 0)
        return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    int pw = 0, ph = 0, maxval = 0;
    // Exactly one byte is skipped after the header. A whitespace skip in the format could also
    // swallow first pixels whose value happens to be that of a space or line end.
    const bool header = std::fscanf(f, "P5 %d %d %d", &pw, &ph, &maxval) == 3 && std::fgetc(f) != EOF;
    out.image = OfoImage(pw, ph, 0);
    const bool ok =
        header && pw == w && ph == h &&
        std::fread(out.image.pixels.data(), 1, out.image.pixels.size(), f) == out.image.pixels.size();
    std::fclose(f);
    out.pgm = path;
    // Callers pair boxes[i] with text[i], so a differing count is a failure.
    return ok && out.boxes.size() == text.size();
}

// The text of a read, one label per box.
inline std::string TextOf(const OfoCharResult* results, int32_t count) {
    std::string s;
    for (int32_t i = 0; i < count; ++i)
        s.append(results[i].label, size_t(results[i].labelLength));
    return s;
}

// A temporary folder removed with its content.
struct OfoScratch {
    std::string path;
    OfoScratch() {
        // mkdtemp writes the final name into this array. If it fails, path stays empty and the
        // destructor removes nothing.
        char name[] = "/tmp/ofo_test_XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~OfoScratch() {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};
