#pragma once
// Engine font builder: writes the engine font-file layout from glyph bitmaps. It is a tool of the
// project (the built-in "SEMI" font and the tests' fonts come from it), not part of the emulator.
//
// What BuildEngineFont emits, so that a reader walking the tree can read with its fonts:
// - Header: version 3.1 (fixed pitch) or 3.2 (proportional), the box table's offset, N nodes
//   (characters, inner nodes, root), the character count in word 4 (word 5 is 0), cell offsets 0, 0 (the
//   origin of a character is the top-left corner of its cell), cell height and width less one (all glyphs
//   share one cell), and pads: top = the largest gap above any glyph's ink, left, bottom and right likewise,
//   so that every character's ink can lie anywhere in the image while its cell stays in the padded
//   image.
// - Nodes 0..C-1 (C characters): one leaf per glyph in the order given: its code, symbol set 1,
//   class mask (2 letter, 4 digit, 8 other), shared-anchor flag 0, no children, anchor (0, 0), four
//   further values 0, the ink box and the cell (0, 0, rows - 1, cols - 1), both relative to the
//   origin. Every node, inner ones too, has anchor (0, 0): child offsets are 0.
// - Inner nodes C..N-2, then the root N-1: glyphs are grouped bottom-up, each time the two groups
//   whose ink probe pixels share the most (at least leastSharedInk); a group's node tests the ink
//   probe pixels all its glyphs share against the ground probe pixels all share, spread as below,
//   so an origin that fails it is never tried by its members. Its box is the tightest side of each
//   member box (its search window is then the union of theirs), its cell the common cell, code and
//   masks 0. The root holds the groups that share too little; it tests what they all share, when
//   enough, and otherwise nothing (empty lists: every origin passes).
// - Tests: each leaf has list 0 = ink probes (ink pixels whose four neighbours are ink when the
//   glyph has at least 2 x probesPerList such pixels, else any ink) and list 1 = ground probes
//   (pixels at least two pixels from any ink, else one; a third of them, when there are both,
//   touching the ink, so that the glyph's exact place scores best), each spread over the glyph by
//   farthest-point choice, at most probesPerList of each, as (row, column) from the origin; dark
//   text on light ground fails a pair when the ink probe is not darker than the ground probe.
// - Masks: per character (rows) x (cols) pixels, 1 ink, 0 ground, 2 (no constraint) for ground
//   pixels that touch ink, where rendering blurs the edge.
// - Box table: one record per character: code, symbol set, class mask, ink box, four further values
//   0 and four empty lists.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The file's content field by field; WriteEngineFont turns it into bytes (tests shape malformed
// fonts through it).
struct EngineFontNodeTree {
    uint8_t code = 0;
    int32_t symbolSet = 0, classMask = 0, sharedAnchor = 0;
    std::vector<int32_t> children, listB, listC;
    int32_t anchorRow = 0, anchorCol = 0;
    int32_t further[4] = {};
    int32_t box[4] = {};
    int32_t cell[4] = {};
    std::vector<std::pair<int32_t, int32_t>> probes[2]; // (row, column) relative to the anchor
};

struct EngineFontBoxTree {
    uint8_t code = 0;
    int32_t symbolSet = 0, classMask = 0;
    int32_t box[4] = {};
    int32_t further[4] = {};
    std::vector<int32_t> lists[8];
};

struct EngineFontTree {
    int32_t major = 3, minor = 1;
    int32_t charCountA = 0, charCountB = 0;
    int32_t minCellRow = 0, minCellCol = 0;
    int32_t cellHeightLessOne = 0, cellWidthLessOne = 0;
    int32_t pads[4] = {}; // top, left, bottom, right
    std::vector<EngineFontNodeTree> nodes;
    std::vector<std::vector<uint8_t>> masks; // per character, (height) x (width) values 0..3
    std::vector<EngineFontBoxTree> boxes;
};

std::vector<uint8_t> WriteEngineFont(const EngineFontTree& tree);

// A glyph in the common cell: rows x cols pixels, 1 ink, 0 ground.
struct FontGlyph {
    uint8_t code = 0;
    std::vector<uint8_t> ink;
};

struct FontBuildOptions {
    int32_t rows = 0, cols = 0;
    int32_t probesPerList = 12;
    bool fixedPitch = true;
    bool tree = true;           // false: every glyph directly under the root
    int32_t leastSharedInk = 4; // inner ink pixels a group of glyphs must share to get a node
};

// Class mask of a character code: 2 letters, 4 digits, 8 anything else.
int32_t FontClassOf(uint8_t code);
EngineFontTree BuildEngineFont(const std::vector<FontGlyph>& glyphs, const FontBuildOptions& options);

// The glyph sheet that render_glyphs.py writes: "cell ROWS COLS", then per glyph "glyph CODE" and
// ROWS lines of '#' (ink) and '.' (ground). False with a reason on malformed text.
bool ParseGlyphSheet(const std::string& text, std::vector<FontGlyph>& glyphs, FontBuildOptions& options,
                     std::string& error);
