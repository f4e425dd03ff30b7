/*
 * Tests the path from glyph drawings to a working reader: glyphs are built into a font tree, the
 * tree is written as font bytes, and OCRAlloc turns the bytes into a reader that OCRFree releases.
 * Most tests use one three-glyph font held in memory and compare the reader's tables with the tree
 * they came from. Others damage the tree or its bytes before allocation and expect an error code
 * with no reader left behind. The box table at the end of the font is read by a separate call,
 * RdScaleTest, and has its own tests. The last tests cover the builder's grouping, the built-in
 * font and the text form of glyph sheets.
 */
#include "foundation/alarm/alarm.h"
#include "ocr/engine/ocr_alloc.h"
#include "ocr/engine/semi_font.h"
#include "ocr/engine/tools/font_builder.h"
#include "ocr/tests/engine/engine_test_util.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

// An alarm that has expired before the work starts, so an allocation given it must give up with
// kEngineStopped.
struct StopNow : CAlarm {
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return false; }
};

// Three glyphs in a 10 x 6 cell: a bar, a dash and a ring.
std::vector<FontGlyph> SmallGlyphs() {
    // The order here fixes the node numbers used throughout: 0 is the bar, 1 the dash and 2 the
    // ring, with inner nodes and the root after them.
    const char* shapes[3][10] = {
        {"......", "..##..", "..##..", "..##..", "..##..", "..##..", "..##..", "..##..", "..##..", "......"},
        {"......", "......", "......", "......", "######", "######", "......", "......", "......", "......"},
        {"......", ".####.", "##..##", "##..##", "##..##", "##..##", "##..##", "##..##", ".####.", "......"},
    };
    const uint8_t codes[3] = {'I', '-', '0'};
    std::vector<FontGlyph> glyphs;
    for (int g = 0; g < 3; ++g) {
        FontGlyph glyph;
        glyph.code = codes[g];
        // Ink is stored row by row, one value per pixel, so the pixel at row 4, column 2 is entry
        // 4 x 6 + 2 = 26.
        for (const char* row : shapes[g])
            for (const char* p = row; *p; ++p)
                glyph.ink.push_back(*p == '#');
        glyphs.push_back(glyph);
    }
    return glyphs;
}

// The reader's tests take the flat tree: the three characters directly under a root that tests
// nothing.
EngineFontTree SmallTree() {
    // Rows and columns must match the drawings above, whose 60 ink values carry no dimensions of
    // their own.
    FontBuildOptions options;
    options.rows = 10;
    options.cols = 6;
    options.probesPerList = 5;
    options.tree = false;
    return BuildEngineFont(SmallGlyphs(), options);
}

// The parameters keep a bare pointer into the font vector, so the vector must outlive the OCRAlloc
// call. Passing a temporary leaves the pointer dangling once the statement ends.
OcrAllocParams ParamsFor(const std::vector<uint8_t>& font, float scale = 1, int32_t mode = 1) {
    OcrAllocParams params;
    params.rows = 60;
    params.cols = 80;
    params.rowScale = params.colScale = scale;
    params.lPP7 = mode;
    // This flag selects the font in memory. Tests that clear it make the allocation depend on
    // fontFileName instead.
    params.trace.flags = kTraceFontInMemory;
    params.trace.fontData = font.data();
    params.trace.fontSize = int64_t(font.size());
    return params;
}

// Returns OCRAlloc's code and leaves nothing allocated in either case: a reader is freed at once,
// and a failure must have left the handle null. Callers can therefore loop over many fonts without
// cleaning up.
int AllocAndFree(const std::vector<uint8_t>& font, float scale = 1) {
    OcrAllocParams params = ParamsFor(font, scale);
    const int rc = OCRAlloc(&params, nullptr);
    if (rc == 0) {
        EXPECT_EQ(OCRFree(&params.reader), 0);
    } else {
        EXPECT_EQ(params.reader, nullptr);
    }
    return rc;
}

} // namespace

TEST(EngineFont, BuiltFontsAllocateAtEveryScale) {
    const EngineFontTree tree = SmallTree();
    const std::vector<uint8_t> font = WriteEngineFont(tree);
    for (const float scale : {0.3f, 0.5f, 1.0f, 1.5f, 2.25f, 4.0f}) {
        // Mode 1 scales the font to the image, while mode 0 rescales the image and keeps the font
        // at scale 1.
        for (const int32_t mode : {0, 1}) {
            OcrAllocParams params = ParamsFor(font, scale, mode);
            ASSERT_EQ(OCRAlloc(&params, nullptr), 0) << scale << " mode " << mode;
            OcrReader* rd = params.reader;
            ASSERT_NE(rd, nullptr);
            EXPECT_EQ(rd->magic, kOcrMagic);
            // Three characters and the root.
            EXPECT_EQ(rd->nodeCount, 4);
            EXPECT_EQ(rd->charCount, 3);
            EXPECT_EQ(rd->pitchMode, 1);
            const float fontScale = mode == 1 ? scale : 1.0f;
            // cellHeight is one less than the number of rows, so the ten-row cell starts from 9
            // and is rounded up: 0.3 x 9 = 2.7 gives 3, and 2.25 x 9 = 20.25 gives 21.
            EXPECT_EQ(rd->cellHeight, int32_t(std::ceil(fontScale * 9)));
            EXPECT_GT(params.byteCounter, 800000);
            EXPECT_GT(rd->rootOriginCount, 0);
            const std::vector<uint8_t*> origins = RootOrigins(rd);
            ASSERT_EQ(int32_t(origins.size()), rd->rootOriginCount);
            // The root's origins are the cells of the union of the characters' windows, each taken
            // relative to its anchor, row by row and left to right.
            std::vector<uint8_t*> expected;
            {
                // The extremes start reversed so that the first character's window replaces all
                // four. Subtracting the anchor can make top and left negative.
                int32_t top = INT32_MAX, left = INT32_MAX, bottom = INT32_MIN, right = INT32_MIN;
                for (int32_t k = 0; k < rd->charCount; ++k) {
                    const OcrFontNode& n = rd->nodes[k];
                    top = std::min(top, n.window[0] - n.anchorRow);
                    left = std::min(left, n.window[1] - n.anchorCol);
                    bottom = std::max(bottom, n.window[2] - n.anchorRow);
                    right = std::max(right, n.window[3] - n.anchorCol);
                }
                for (int32_t r = top; r <= bottom; ++r)
                    for (int32_t c = left; c <= right; ++c)
                        for (int32_t k = 0; k < rd->charCount; ++k) {
                            const OcrFontNode& n = rd->nodes[k];
                            if (r >= n.window[0] - n.anchorRow && r <= n.window[2] - n.anchorRow &&
                                c >= n.window[1] - n.anchorCol && c <= n.window[3] - n.anchorCol) {
                                // With negative r or c the address can lie before the image.
                                // Integer arithmetic forms it without the undefined behaviour of
                                // moving a pointer outside its array, and the wrapped unsigned
                                // offset still adds up to the right address.
                                expected.push_back(
                                    reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(rd->image) +
                                                               uintptr_t(intptr_t(r) * rd->stride + c)));
                                // A cell covered by several windows is listed once, so the search
                                // ends at the first character that holds it.
                                break;
                            }
                        }
            }
            ASSERT_EQ(origins, expected) << scale << " mode " << mode;
            // The flag must mean strictly rising: the list is sorted and no two neighbours are
            // equal. The row order alone does not ensure this, because a union wider than the
            // stride would make one row's end pass the next row's start.
            EXPECT_EQ(rd->rootOriginsRising,
                      std::is_sorted(origins.begin(), origins.end()) &&
                          std::adjacent_find(origins.begin(), origins.end()) == origins.end());
            // Every probe of every node, from every origin of the root list that lies in the node's
            // window, reads inside the working image.
            const uint8_t* end = rd->image + size_t(rd->paddedRows) * size_t(rd->stride);
            // Only the characters are walked; the root follows them and has no probes to check.
            for (int32_t k = 0; k < rd->charCount; ++k) {
                const OcrFontNode& n = rd->nodes[k];
                for (uint8_t* const origin : origins) {
                    const intptr_t at = origin - rd->image;
                    // The start and end bounds alone are not enough, because an offset between
                    // them may fall in a column outside the window. With stride 100 and window
                    // columns 10 to 80, offset 305 is column 5 and is skipped.
                    if (at < n.windowStart || at > n.windowEnd || at % rd->stride < n.window[1] ||
                        at % rd->stride > n.window[3])
                        continue;
                    for (int list = 0; list < 2; ++list)
                        for (int32_t p = 0; p < rd->tests[k].count[list]; ++p) {
                            // A probe is stored as a single distance from the origin, so one too
                            // far to the side would land in a neighbouring row unnoticed; this
                            // check catches only probes that leave the image as a whole.
                            const uint8_t* pixel = origin + rd->tests[k].offsets[list][p];
                            ASSERT_TRUE(pixel >= rd->image && pixel < end) << k << " " << scale;
                        }
                }
            }
            EXPECT_EQ(OCRFree(&params.reader), 0);
            EXPECT_EQ(params.reader, nullptr);
        }
    }
}

TEST(EngineFont, ScalingFollowsTheFileAtScaleOneAndSpreadsMasks) {
    const EngineFontTree tree = SmallTree();
    const std::vector<uint8_t> font = WriteEngineFont(tree);
    OcrAllocParams params = ParamsFor(font);
    ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
    OcrReader* rd = params.reader;
    EXPECT_EQ(rd->topPad, tree.pads[0]);
    // Pads 1 and 3 widen the 80 image columns and pads 0 and 2 add to the 60 rows. Probe offsets
    // depend on this stride, so it is checked before them.
    EXPECT_EQ(rd->stride, tree.pads[1] + 80 + tree.pads[3]);
    EXPECT_EQ(rd->paddedRows, tree.pads[0] + 60 + tree.pads[2]);
    for (int32_t k = 0; k < 3; ++k) {
        const EngineFontNodeTree& n = tree.nodes[size_t(k)];
        for (int list = 0; list < 2; ++list) {
            // The file's probes are row and column pairs, and the reader folds each into row x
            // stride + column: with a stride of 100, the pair (4, 2) becomes 402.
            ASSERT_EQ(rd->tests[k].count[list], int32_t(n.probes[list].size()));
            for (size_t p = 0; p < n.probes[list].size(); ++p)
                EXPECT_EQ(rd->tests[k].offsets[list][p],
                          n.probes[list][p].first * rd->stride + n.probes[list][p].second);
        }
        EXPECT_EQ(0, std::memcmp(rd->nodes[k].box, n.box, sizeof n.box));
        EXPECT_EQ(std::vector<uint8_t>(rd->masks[k], rd->masks[k] + 60), tree.masks[size_t(k)]);
        // INT32_MAX is the threshold of an empty list, so a character with probes must have a
        // smaller one, and a negative one would be out of range.
        EXPECT_LT(rd->tests[k].threshold[0], INT32_MAX);
        EXPECT_GE(rd->tests[k].threshold[0], 0);
    }
    // The root tests nothing: an empty probe list passes every origin.
    EXPECT_EQ(rd->tests[3].threshold[0], INT32_MAX);
    EXPECT_EQ(rd->tests[3].threshold[1], INT32_MAX);
    EXPECT_EQ(rd->nodes[3].childCount, 3);
    EXPECT_EQ(rd->narrowest, 6 + 2 * params.lPP3 - 1);
    // The handle in params is overwritten by the next setup, so the reader has to be freed first.
    ASSERT_EQ(OCRFree(&params.reader), 0);

    // At scale 2 every mask pixel covers two rows and two columns.
    params = ParamsFor(font, 2);
    ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
    rd = params.reader;
    // The stored sizes double from 9 to 18 and from 5 to 10, which makes a plane of 19 rows by 11
    // columns rather than 20 by 12.
    ASSERT_EQ(rd->cellHeight, 18);
    ASSERT_EQ(rd->cellWidth, 10);
    for (int32_t r = 0; r < 19; ++r)
        for (int32_t c = 0; c < 11; ++c) {
            // Target rows 16 and 17 come from source row 8, but row 18 is the only one from row 9,
            // because the doubled cell is one row short. The last column behaves the same way.
            const int32_t sr = std::min(r / 2, 9), sc = std::min(c / 2, 5);
            ASSERT_EQ(rd->masks[2][r * 11 + c], tree.masks[2][size_t(sr * 6 + sc)]) << r << "," << c;
        }
    ASSERT_EQ(OCRFree(&params.reader), 0);

    // Row scale 1.5 turns a cell height less one of 9 into 14.
    params = ParamsFor(font, 1.5f);
    ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
    EXPECT_EQ(params.reader->cellHeight, 14);
    ASSERT_EQ(OCRFree(&params.reader), 0);
}

TEST(EngineFont, MasksCoverTheScaledCellWithoutHoles) {
    // A mask of one value everywhere stays that value at any scale: every target pixel is covered
    // by some source pixel (empty spans grow), and none is left unconstrained.
    EngineFontTree tree = SmallTree();
    for (auto& mask : tree.masks)
        std::fill(mask.begin(), mask.end(), 1);
    // One mask is all ink and another all ground, so a pixel left at some default value shows up
    // in at least one of them.
    std::fill(tree.masks[1].begin(), tree.masks[1].end(), 0);
    const std::vector<uint8_t> font = WriteEngineFont(tree);
    // Scales below 1 squeeze several source pixels into one target, and those above 1 stretch
    // them: at 0.3 ten rows become 4, at 2.6 they become 25.
    for (const float scale : {0.3f, 0.45f, 0.7f, 1.3f, 1.5f, 2.6f}) {
        OcrAllocParams params = ParamsFor(font, scale);
        ASSERT_EQ(OCRAlloc(&params, nullptr), 0) << scale;
        const OcrReader* rd = params.reader;
        const int32_t plane = (rd->cellHeight + 1) * (rd->cellWidth + 1);
        for (int32_t i = 0; i < plane; ++i) {
            ASSERT_EQ(rd->masks[0][i], 1) << scale << " at " << i;
            ASSERT_EQ(rd->masks[1][i], 0) << scale << " at " << i;
        }
        ASSERT_EQ(OCRFree(&params.reader), 0);
    }
}

TEST(EngineFont, AllocationChecksItsConfiguration) {
    const std::vector<uint8_t> font = WriteEngineFont(SmallTree());
    // Each case changes one setting of parameters that otherwise allocate, so the expected code
    // can be traced to that setting. The lambdas capture nothing, which is what lets them convert
    // to plain function pointers.
    struct Case {
        const char* what;
        void (*change)(OcrAllocParams&);
        int expect;
    } cases[] = {
        {"version 0", [](OcrAllocParams& p) { p.version = 0; }, kOcrBadVersion},
        {"version 5", [](OcrAllocParams& p) { p.version = 5; }, kOcrBadVersion},
        {"row scale 0", [](OcrAllocParams& p) { p.rowScale = 0; }, kOcrBadImageSize},
        {"no columns", [](OcrAllocParams& p) { p.cols = 0; }, kOcrBadImageSize},
        {"scale mode 2", [](OcrAllocParams& p) { p.lPP7 = 2; }, kOcrBadScaleMode},
        {"trace flag 4", [](OcrAllocParams& p) { p.trace.flags |= 4; }, kOcrBadTraceFlags},
        {"no font file", [](OcrAllocParams& p) { p.trace.flags = 0; }, kEngineRefLogFailed},
        {"missing file",
         [](OcrAllocParams& p) {
             // The in-memory flag has to go, or the valid font in memory would be used and the
             // missing file would not matter.
             p.trace.flags = 0;
             p.fontFileName = "/nonexistent/font.eft";
         },
         kEngineRefLogFailed},
        {"no room for an origin", [](OcrAllocParams& p) { p.rows = 1; }, kOcrNoOriginRoom},
        {"fields missing", [](OcrAllocParams& p) { p.fieldLayout.fieldCount = 1; }, kOcrBadFieldLayout},
    };
    for (const Case& c : cases) {
        OcrAllocParams params = ParamsFor(font);
        c.change(params);
        EXPECT_EQ(OCRAlloc(&params, nullptr), c.expect) << c.what;
        EXPECT_EQ(params.reader, nullptr) << c.what;
    }
    // The same font and parameters allocate elsewhere, so the alarm alone accounts for this
    // result.
    OcrAllocParams params = ParamsFor(font);
    StopNow stop;
    EXPECT_EQ(OCRAlloc(&params, &stop), kEngineStopped);

    // Scale mode 0: the image is rescaled to the font.
    params = ParamsFor(font, 2, 0);
    params.rows = 101;
    ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
    // The image is divided by the scale: 101 / 2 = 50.5 becomes 51 rows, and 80 / 2 gives exactly
    // 40 columns.
    EXPECT_EQ(params.reader->imageRows, 51);
    EXPECT_EQ(params.reader->imageCols, 40);
    EXPECT_NE(params.reader->scaledImage, nullptr);
    ASSERT_EQ(OCRFree(&params.reader), 0);

    // Tolerances grow with the font scale from version 2 on; lPP6 0 (or any with version 1) is 1.
    const struct {
        // In the first row 3 x 1.5 = 4.5 becomes 5. The second shows that a scale below 1 does not
        // shrink the tolerance, and the third that version 1 ignores the scale.
        int32_t version;
        float scale;
        int32_t lPP4, lPP6, expectLPP4, expectLPP6;
    } grow[] = {{2, 1.5f, 3, 0, 5, 1}, {2, 0.5f, 3, 4, 3, 4}, {1, 1.5f, 3, 4, 3, 1}};
    for (const auto& g : grow) {
        params = ParamsFor(font, g.scale);
        params.version = g.version;
        params.lPP4 = g.lPP4;
        params.lPP6 = g.lPP6;
        ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
        EXPECT_EQ(params.reader->lPP4, g.expectLPP4) << g.version << " " << g.scale;
        EXPECT_EQ(params.reader->lPP6, g.expectLPP6) << g.version << " " << g.scale;
        ASSERT_EQ(OCRFree(&params.reader), 0);
    }

    // From a host file.
    EngineScratch scratch;
    ASSERT_TRUE(WriteBytes(scratch.File("f.eft"), font));
    // The path is kept in a named string because the parameters hold only its character pointer.
    const std::string path = scratch.File("f.eft");
    params = ParamsFor(font);
    params.trace.flags = 0;
    params.fontFileName = path.c_str();
    ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
    ASSERT_EQ(OCRFree(&params.reader), 0);
}

TEST(EngineFont, FreeingChecksTheHandleAndTheMagicWord) {
    const std::vector<uint8_t> font = WriteEngineFont(SmallTree());
    // A null address for the handle is answered with the same code as a handle that is itself
    // null.
    EXPECT_EQ(OCRFree(nullptr), kOcrNullReader);
    OcrAllocParams params = ParamsFor(font);
    ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
    // A second copy of the handle leaves params.reader unchanged, so the refused call can be shown
    // not to have touched the pointer it was given.
    OcrReader* reader = params.reader;
    reader->magic = 0;
    EXPECT_EQ(OCRFree(&reader), kOcrNotAReader);
    EXPECT_EQ(reader, params.reader);
    // The word must be restored, since a reader without it is refused and would stay allocated.
    reader->magic = kOcrMagic;
    EXPECT_EQ(OCRFree(&reader), 0);
    EXPECT_EQ(reader, nullptr);
    // The successful call cleared this variable, so freeing through it again is reported as an
    // error and does not release the memory twice. The copy in params still holds the old address
    // and must not be used.
    EXPECT_EQ(OCRFree(&reader), kOcrNullReader);
}

TEST(EngineFont, VersionsOtherThanThreeOneOrThreeTwoAreRefused) {
    EngineFontTree tree = SmallTree();
    // Minor version 2 allocates with pitchMode 0, while the unchanged tree gives 1 in the scale
    // test.
    tree.minor = 2;
    {
        OcrAllocParams params = ParamsFor(WriteEngineFont(tree));
        const std::vector<uint8_t> font = WriteEngineFont(tree);
        // ParamsFor was given a temporary that is gone by now, so the data pointer is moved to the
        // named vector before the allocation. The size set earlier still fits, as both were
        // written from the same tree.
        params.trace.fontData = font.data();
        ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
        EXPECT_EQ(params.reader->pitchMode, 0);
        OCRFree(&params.reader);
    }
    tree.minor = 3;
    const std::vector<uint8_t> font = WriteEngineFont(tree);
    EXPECT_EQ(AllocAndFree(font), kOcrFontVersion);

    // Calibration's box-table read reports the version in its text.
    OcrTraceBlock trace{};
    trace.flags = kTraceFontInMemory;
    trace.fontData = font.data();
    trace.fontSize = int64_t(font.size());
    EngineErrorReport report{};
    OcrBoxTable table;
    int32_t bytes = 0;
    EXPECT_EQ(RdScaleTest(&table, nullptr, &trace, &bytes, &report), kOcrFontVersion);
    EXPECT_STREQ(report.message, "Font file version is 3.3");
    EXPECT_EQ(report.severity, kSeverityFatal);
    // The report is cleared between calls so that an earlier message cannot satisfy the next
    // comparison.
    report = EngineErrorReport{};
    EXPECT_EQ(RdScaleTest(&table, nullptr, nullptr, &bytes, &report), kEngineRefLogFailed);
    EXPECT_STREQ(report.message, "No font file specified");
    report = EngineErrorReport{};
    EXPECT_EQ(RdScaleTest(&table, "/nonexistent/x.eft", nullptr, &bytes, &report), kEngineRefLogFailed);
    EXPECT_STREQ(report.message, "Unable to open font file: /nonexistent/x.eft");
}

TEST(EngineFont, BoxTableReadsAsBuilt) {
    EngineFontTree tree = SmallTree();
    // Both lists get two values, and the reader is then expected to show 2 in listCount[2].
    tree.boxes[1].lists[4] = {7, 8};
    tree.boxes[1].lists[5] = {9, 10};
    const std::vector<uint8_t> font = WriteEngineFont(tree);
    OcrTraceBlock trace{};
    trace.flags = kTraceFontInMemory;
    trace.fontData = font.data();
    trace.fontSize = int64_t(font.size());
    EngineErrorReport report{};
    OcrBoxTable table;
    int32_t bytes = 0;
    ASSERT_EQ(RdScaleTest(&table, nullptr, &trace, &bytes, &report), 0);
    ASSERT_EQ(table.count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table.records[i].code, tree.boxes[size_t(i)].code);
        EXPECT_EQ(0, std::memcmp(table.records[i].box, tree.boxes[size_t(i)].box, 16));
    }
    EXPECT_EQ(table.records[1].listCount[2], 2);
    EXPECT_EQ(table.records[1].lists[5][1], 10);
    EXPECT_GT(bytes, 0);
    // The table variable is reused for the truncated read below, so its records are released
    // first.
    FreeBoxTable(&table);

    // Truncated inside the table: -13, nothing kept.
    const std::vector<uint8_t> cut(font.begin(), font.end() - 3);
    trace.fontData = cut.data();
    trace.fontSize = int64_t(cut.size());
    EXPECT_EQ(RdScaleTest(&table, nullptr, &trace, &bytes, &report), kEngineFileFailed);
    // A failed read leaves a null pointer, so no release is needed after it.
    EXPECT_EQ(table.records, nullptr);
}

TEST(EngineFont, MalformedFontsFailWithoutReadingOutOfBounds) {
    const EngineFontTree good = SmallTree();
    const std::vector<uint8_t> font = WriteEngineFont(good);
    // Every truncation fails; the box table is not read by the allocation, so it may be cut.
    const size_t table = size_t(font[8] | font[9] << 8);
    // The box table's offset is taken from bytes 8 and 9, low byte first: 0x34 and 0x02 would mean
    // 564. Each shortened copy is a vector of exactly n bytes, starting with an empty one, so a
    // memory checker can notice any read past its end.
    for (size_t n = 0; n < table; ++n)
        ASSERT_LT(AllocAndFree(std::vector<uint8_t>(font.begin(), font.begin() + long(n))), 0) << n;

    // The root is node 3, the last one. Child 4 is therefore one past the table, and child 3 is
    // the root itself, a loop that a walk down the tree would never leave.
    struct Case {
        const char* what;
        void (*change)(EngineFontTree&);
    } cases[] = {
        {"child index past the table", [](EngineFontTree& s) { s.nodes.back().children[1] = 4; }},
        {"child is its own parent", [](EngineFontTree& s) { s.nodes.back().children[0] = 3; }},
        {"negative child index", [](EngineFontTree& s) { s.nodes.back().children[2] = -1; }},
        {"character with children", [](EngineFontTree& s) { s.nodes[1].children = {0}; }},
        {"no characters", [](EngineFontTree& s) { s.charCountA = 0; }},
        {"more characters than nodes", [](EngineFontTree& s) { s.charCountB = 2; }},
        {"negative cell", [](EngineFontTree& s) { s.cellHeightLessOne = -1; }},
        {"huge pad", [](EngineFontTree& s) { s.pads[2] = 1 << 30; }},
        {"probe outside the cell",
         [](EngineFontTree& s) {
             // Cell rows run from 0 to 9, so row 10 is the nearest one outside.
             s.nodes[0].probes[1].push_back({10, 0});
         }},
        {"probe far away",
         [](EngineFontTree& s) {
             // The row is so large that multiplying it by the stride goes beyond 32 bits; it must
             // be refused before a wrapped product can look like a nearby offset.
             s.nodes[2].probes[0].push_back({-(1 << 28), 3});
         }},
        {"anchor far away", [](EngineFontTree& s) { s.nodes[1].anchorRow = 1 << 29; }},
    };
    for (const Case& c : cases) {
        // Each change is made to a fresh copy, so the faults do not add up.
        EngineFontTree tree = good;
        c.change(tree);
        EXPECT_EQ(AllocAndFree(WriteEngineFont(tree)), kEngineFileFailed) << c.what;
    }

    // Counts far beyond the file: each word of the node and test tables set to a huge or negative
    // value fails cleanly or still gives a valid reader; nothing is allocated from the count.
    std::mt19937 random(11);
    for (size_t at = 60; at + 4 <= table; at += 4) {
        // As signed numbers the first three are the largest value, the smallest value and -1. The
        // random one is drawn anew for each position, repeatably because of the fixed seed.
        for (const uint32_t value : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, uint32_t(random())}) {
            std::vector<uint8_t> bad = font;
            std::memcpy(&bad[at], &value, 4);
            const int rc = AllocAndFree(bad);
            // Some words can change without making the font invalid, so success is allowed. A
            // positive code would be neither success nor an error. AllocAndFree has already freed
            // the reader or checked that there is none.
            ASSERT_TRUE(rc == 0 || rc < 0);
        }
    }
}

// Two of the three glyphs share ink where they cross (the dash with the ring or with the bar): the
// builder puts two under an inner node that tests that ink against the ground both share, so an
// origin failing it never reaches either; the third stands under the root, which tests nothing.
TEST(EngineFont, BuilderGroupsGlyphsUnderSharedTests) {
    // The tree option keeps its default here, unlike in SmallTree, so the builder may add inner
    // nodes.
    FontBuildOptions options;
    options.rows = 10;
    options.cols = 6;
    options.probesPerList = 5;
    const std::vector<FontGlyph> glyphs = SmallGlyphs();
    const EngineFontTree tree = BuildEngineFont(glyphs, options);
    // Three characters, the group at index 3 and the root at index 4.
    ASSERT_EQ(tree.nodes.size(), 5u);
    const EngineFontNodeTree& group = tree.nodes[3];
    ASSERT_EQ(group.children.size(), 2u);
    ASSERT_FALSE(group.probes[0].empty());
    ASSERT_FALSE(group.probes[1].empty());
    // Starts as the whole cell and is narrowed by each member: the larger top and left, the
    // smaller bottom and right.
    int32_t box[4] = {0, 0, 10, 6};
    for (const int32_t g : group.children) {
        // Members must be characters, which also keeps the index into the glyph list within range.
        ASSERT_LT(g, 3);
        const auto ink = [&](const std::pair<int32_t, int32_t>& p) {
            return glyphs[size_t(g)].ink[size_t(p.first * 6 + p.second)] != 0;
        };
        for (const auto& p : group.probes[0])
            EXPECT_TRUE(ink(p)) << g << " " << p.first << "," << p.second;
        for (const auto& p : group.probes[1])
            EXPECT_FALSE(ink(p)) << g << " " << p.first << "," << p.second;
        const int32_t* b = tree.nodes[size_t(g)].box;
        box[0] = std::max(box[0], b[0]);
        box[1] = std::max(box[1], b[1]);
        box[2] = std::min(box[2], b[2]);
        box[3] = std::min(box[3], b[3]);
    }
    // The group's window is the union of its members': its box takes their tightest sides.
    EXPECT_EQ(std::vector<int32_t>(group.box, group.box + 4), std::vector<int32_t>(box, box + 4));
    const EngineFontNodeTree& root = tree.nodes[4];
    std::vector<int32_t> under = root.children;
    std::sort(under.begin(), under.end());
    // The character numbers 0, 1 and 2 add up to 3, so subtracting the two grouped ones leaves the
    // third: a group of 1 and 2 leaves 0. Sorting is needed because the order of the root's
    // children is not part of the check.
    EXPECT_EQ(under, (std::vector<int32_t>{3 - group.children[0] - group.children[1], 3}));
    EXPECT_TRUE(root.probes[0].empty());

    // The engine reads the tree: the group tests, the root passes every origin.
    const std::vector<uint8_t> font = WriteEngineFont(tree);
    OcrAllocParams params = ParamsFor(font);
    ASSERT_EQ(OCRAlloc(&params, nullptr), 0);
    EXPECT_EQ(params.reader->nodeCount, 5);
    // Index 3 is now the group and has probes, so its threshold is finite; in the flat tree the
    // same index is the root.
    EXPECT_LT(params.reader->tests[3].threshold[0], INT32_MAX);
    EXPECT_EQ(params.reader->tests[4].threshold[0], INT32_MAX);
    ASSERT_EQ(OCRFree(&params.reader), 0);
}

TEST(EngineFont, BuiltInSemiIsTheBuildersOcrAFont) {
    const std::vector<uint8_t> semi(kSemiFontImage, kSemiFontImage + kSemiFontImageSize);
    for (const float scale : {0.5f, 1.0f, 1.5f, 3.0f}) {
        OcrAllocParams params = ParamsFor(semi, scale);
        params.rows = 480;
        params.cols = 640;
        ASSERT_EQ(OCRAlloc(&params, nullptr), 0) << scale;
        // The 26 letters, 10 digits, hyphen and period make 38, numbered in the order of the list
        // given to the rendering script below. The remaining 34 nodes are the inner ones and the
        // root.
        EXPECT_EQ(params.reader->charCount, 38);
        EXPECT_EQ(params.reader->nodeCount, 72);
        EXPECT_EQ(params.reader->nodes[0].code, 'A');
        EXPECT_EQ(params.reader->nodes[37].code, '.');
        ASSERT_EQ(OCRFree(&params.reader), 0);
    }
    // Only the rebuild below needs Python and the installed font; the allocations above run
    // without them.
    REQUIRE_PEER(HavePython("PIL") && access("/usr/share/fonts/truetype/ocr-a/OCRA.ttf", R_OK) == 0,
                 "Pillow or fonts-ocr-a missing");
    // Rendering OCR-A again and building gives the same bytes.
    EngineScratch scratch;
    // The space after the period ends the glyph list and separates it from the output path.
    const std::string command = std::string("/usr/bin/python3 ") + OCR_FONT_TOOLS_DIR +
                                "/render_glyphs.py /usr/share/fonts/truetype/ocr-a/OCRA.ttf 24 "
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-. " +
                                scratch.File("sheet.txt");
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<uint8_t> sheet = ReadBytes(scratch.File("sheet.txt"));
    std::vector<FontGlyph> glyphs;
    FontBuildOptions options;
    std::string error;
    ASSERT_TRUE(ParseGlyphSheet(std::string(sheet.begin(), sheet.end()), glyphs, options, error)) << error;
    // The comparison covers every byte, so a change to the builder or the writer that alters their
    // output also requires a new kSemiFontImage.
    EXPECT_EQ(WriteEngineFont(BuildEngineFont(glyphs, options)), semi);
}

TEST(EngineFont, GlyphSheetsAreChecked) {
    std::vector<FontGlyph> glyphs;
    FontBuildOptions options;
    std::string error;
    // The cell line gives rows before columns, and a glyph's code is written in decimal, so 65 is
    // 'A'.
    EXPECT_TRUE(
        ParseGlyphSheet("cell 2 3\nglyph 65\n#.#\n.#.\nglyph 66\n###\n...\n", glyphs, options, error));
    ASSERT_EQ(glyphs.size(), 2u);
    EXPECT_EQ(glyphs[0].ink, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));
    // In order: an empty sheet, a cell without rows, a glyph with a row missing, a row one pixel
    // short, the code 0 and a misspelt keyword.
    for (const char* bad : {"", "cell 0 3\n", "cell 2 3\nglyph 65\n#.#\n", "cell 2 3\nglyph 65\n#.#\n.#\n",
                            "cell 2 3\nglyph 0\n###\n###\n", "cell 2 3\nglyf 65\n"})
        EXPECT_FALSE(ParseGlyphSheet(bad, glyphs, options, error)) << bad;
}
