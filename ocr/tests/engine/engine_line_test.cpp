#include "foundation/alarm/alarm.h"
#include "ocr/engine/ocr_read.h"
#include "ocr/engine/tools/font_builder.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Three glyphs in a 10 x 6 cell: a bar, a dash and a ring.
std::vector<FontGlyph> SmallGlyphs() {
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
        for (const char* row : shapes[g])
            for (const char* p = row; *p; ++p)
                glyph.ink.push_back(*p == '#');
        glyphs.push_back(glyph);
    }
    return glyphs;
}

constexpr int32_t kRows = 30, kCols = 120;
constexpr uint8_t kGround = 200, kInk = 40;

struct SmallReader {
    std::vector<uint8_t> font;
    OcrAllocParams alloc;
    std::vector<FontGlyph> glyphs = SmallGlyphs();
    int32_t cols = kCols;
    explicit SmallReader(int32_t lPP6 = 1, int32_t imageCols = kCols, const OcrFieldLayout* layout = nullptr,
                         int* rc = nullptr)
        : cols(imageCols) {
        FontBuildOptions options;
        options.rows = 10;
        options.cols = 6;
        options.probesPerList = 5;
        font = WriteEngineFont(BuildEngineFont(glyphs, options));
        alloc.rows = kRows;
        alloc.cols = cols;
        if (layout)
            alloc.fieldLayout = *layout;
        alloc.lPP6 = lPP6;
        // The defaults narrow the overlap boxes by two pixels a side, which leaves nothing of a
        // six-column cell; here the boxes are the cells.
        alloc.lPP2 = alloc.lPP3 = 0;
        alloc.trace.flags = kTraceFontInMemory;
        alloc.trace.fontData = font.data();
        alloc.trace.fontSize = int64_t(font.size());
        const int allocated = OCRAlloc(&alloc, nullptr);
        if (rc)
            *rc = allocated;
        else
            EXPECT_EQ(allocated, 0);
    }
    ~SmallReader() {
        if (alloc.reader)
            OCRFree(&alloc.reader);
    }
    OcrReader* rd() const { return alloc.reader; }
    // Draws glyph g with its cell's top-left at image (row, col).
    void Draw(std::vector<uint8_t>& image, int g, int32_t row, int32_t col, uint8_t ink = kInk) const {
        for (int32_t r = 0; r < 10; ++r)
            for (int32_t c = 0; c < 6; ++c)
                if (glyphs[size_t(g)].ink[size_t(r * 6 + c)])
                    image[size_t((row + r) * cols + col + c)] = ink;
    }
};

std::unique_ptr<OcrReadParams> Read(const SmallReader& reader, const std::vector<uint8_t>& image,
                                    int32_t readType, int32_t contrast, int* rc) {
    auto params = std::make_unique<OcrReadParams>();
    params->image = image.data();
    params->reader = reader.rd();
    params->readType = readType;
    params->contrast = contrast;
    *rc = OCRRead(params.get(), nullptr);
    return params;
}

std::string Text(const OcrReadParams& p) {
    std::string s;
    for (int32_t k = 0; k < p.count; ++k)
        s += char(p.results[k].code);
    return s;
}

} // namespace

// Characters at padded columns 10, 30 and 70: gaps 20 and 40 give the candidate pitches 20, 40 and
// 30; pitch 20 puts them on places 1, 2 and 4, and place 3 at column 50 gets a blank. Blanks at the
// line's ends never show.
TEST(EngineLine, PitchGridAndInnerBlank) {
    SmallReader reader;
    ASSERT_NE(reader.rd(), nullptr);
    const int32_t left = reader.rd()->leftPad, top = reader.rd()->topPad;
    std::vector<uint8_t> image(size_t(kRows * kCols), kGround);
    reader.Draw(image, 0, 10, 10 - left);
    reader.Draw(image, 2, 10, 30 - left);
    reader.Draw(image, 0, 10, 70 - left);
    int rc = 0;
    auto p = Read(reader, image, kReadLine, 1, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(Text(*p), "I0 I");
    EXPECT_EQ(p->results[2].fontIndex, -1);
    EXPECT_EQ(p->results[2].symbolSet, 1);
    EXPECT_EQ(p->results[2].col, 50 - left);
    EXPECT_EQ(p->results[2].row, 10 + top - top);
    EXPECT_FLOAT_EQ(p->results[2].correlation, 100);
    EXPECT_NEAR(reader.rd()->pitch, 20, 1e-4);
    EXPECT_EQ(p->warnings, 0);
    EXPECT_EQ(p->skew, 0);
    // Plain reading has no line: no blank.
    p = Read(reader, image, kReadPlain, 1, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Text(*p), "I0I");
}

// A character whose grid phase is off by more than a quarter pitch leaves the line; one far off the
// row does too.
TEST(EngineLine, CharactersOffTheGridOrTheRowLeave) {
    SmallReader reader;
    const int32_t left = reader.rd()->leftPad;
    std::vector<uint8_t> image(size_t(kRows * kCols), kGround);
    for (int32_t k = 0; k < 4; ++k)
        reader.Draw(image, k % 2 == 0 ? 0 : 2, 5, 10 + 20 * k - left);
    reader.Draw(image, 1, 5, 100 - left); // phase 10 of 20: half a pitch off
    reader.Draw(image, 1, 18, 95 - left); // on the grid, 13 rows below the line
    int rc = 0;
    auto p = Read(reader, image, kReadLine, 1, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Text(*p), "I0I0");
    p = Read(reader, image, kReadPlain, 1, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Text(*p).size(), 6u);
}

TEST(EngineLine, ContrastAndWarningCases) {
    SmallReader reader;
    const int32_t left = reader.rd()->leftPad;
    int rc = 0;
    // Nothing on either contrast.
    const std::vector<uint8_t> blank(size_t(kRows * kCols), kGround);
    auto p = Read(reader, blank, kReadLine, 0, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p->count, 0);
    EXPECT_EQ(p->contrastFound, 0);
    EXPECT_EQ(p->warnings, kWarnNothing);

    // Dark characters on the left half, the same light on dark on the right: equal sums.
    std::vector<uint8_t> both(size_t(kRows * kCols), kGround);
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = kCols / 2; c < kCols; ++c)
            both[size_t(r * kCols + c)] = kInk;
    reader.Draw(both, 0, 10, 20 - left);
    reader.Draw(both, 0, 10, 20 - left + kCols / 2, kGround);
    p = Read(reader, both, kReadPlain, 0, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p->contrastFound, 0);
    EXPECT_EQ(p->warnings & kWarnContrast, kWarnContrast);
    ASSERT_EQ(p->count, 1);
    EXPECT_GT(p->results[0].col, kCols / 2); // pass 2's character
    // Asked for one contrast, the other half is not read.
    p = Read(reader, both, kReadPlain, 1, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p->contrastFound, 1);
    ASSERT_EQ(p->count, 1);
    EXPECT_LT(p->results[0].col, kCols / 2);
}

TEST(EngineLine, ShortLinePassDoesNotFailTheRead) {
    SmallReader reader(2);
    const int32_t left = reader.rd()->leftPad;
    // Two light characters on dark ground and one dark character on a light patch: pass 1 finds a
    // line of one (too short), pass 2 a line of two.
    std::vector<uint8_t> image(size_t(kRows * kCols), kInk);
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 80; c < kCols; ++c)
            image[size_t(r * kCols + c)] = kGround;
    reader.Draw(image, 0, 10, 10 - left, kGround);
    reader.Draw(image, 2, 10, 30 - left, kGround);
    reader.Draw(image, 0, 10, 95, kInk);
    int rc = 0;
    auto p = Read(reader, image, kReadLine, 0, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p->contrastFound, 2);
    EXPECT_EQ(Text(*p), "I0");
    // Under contrast 1 alone the short line leaves nothing, and still no failure.
    p = Read(reader, image, kReadLine, 1, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p->count, 0);
    EXPECT_EQ(p->warnings, kWarnNothing);
}

TEST(EngineLine, RequestChecks) {
    SmallReader reader;
    const std::vector<uint8_t> blank(size_t(kRows * kCols), kGround);
    struct Case {
        int32_t readType, contrast, checksumId, condition, version;
        int expected;
    };
    const Case cases[] = {
        {kReadPlain | kReadLine, 0, 0, 1, 4, kOcrBadReadType},
        {kReadPlain | kReadChecksum, 0, 1, 1, 4, kOcrBadReadType},
        {kReadCorrection, 0, 1, 1, 4, kOcrNoFielding}, // 0x10 implies fielding, which this reader lacks
        {kReadChecksum, 0, 7, 1, 4, kOcrNoChecksum},
        {kReadChecksum, 0, -1, 1, 4, kOcrNoChecksum}, // the caller's function, absent
        {kReadChecksum, 0, 26436, 1, 4, 0},
        {kReadPlain, 3, 0, 1, 4, kOcrBadContrast},
        {kReadPlain, 0, 0, 3, 4, kOcrBadCondition},
        {kReadPlain, 0, 0, 1, 5, kOcrBadVersion},
    };
    for (const Case& c : cases) {
        auto params = std::make_unique<OcrReadParams>();
        params->image = blank.data();
        params->reader = reader.rd();
        params->readType = c.readType;
        params->contrast = c.contrast;
        params->checksumId = c.checksumId;
        params->imageCondition = c.condition;
        params->version = c.version;
        params->results[0].code = 'x';
        EXPECT_EQ(OCRRead(params.get(), nullptr), c.expected) << c.readType << " " << c.checksumId;
        if (c.version <= 4) {
            EXPECT_EQ(params->results[0].code, ' '); // outputs cleared once the version is known
        }
    }
    auto params = std::make_unique<OcrReadParams>();
    params->reader = reader.rd();
    EXPECT_EQ(OCRRead(params.get(), nullptr), kOcrNoImage);
    params->image = blank.data();
    params->reader = nullptr;
    EXPECT_EQ(OCRRead(params.get(), nullptr), kOcrNullReader);
}

namespace {

// Candidates placed by hand on a reader whose working image holds `image`.
struct Contest {
    SmallReader reader;
    OcrReader* rd;
    explicit Contest(const std::vector<uint8_t>& image) : rd(reader.rd()) {
        int rc = 0;
        Read(reader, image, kReadPlain, 1, &rc); // fills the working image
        EXPECT_EQ(rc, 0);
        rd->contrast = 1;
        rd->candidateCount = rd->candidateStart = 0;
        rd->acceptedCount = rd->passStart = 0;
    }
    int32_t Add(int32_t node, int32_t imageRow, int32_t imageCol, float score) {
        OcrCandidate& c = rd->candidates[rd->candidateCount];
        c = OcrCandidate{imageRow + rd->topPad, imageCol + rd->leftPad, node, 0, kCandActive, score, 0, 0};
        return rd->candidateCount++;
    }
    int32_t Status(int32_t k) const { return rd->candidates[k].status; }
};

} // namespace

TEST(EngineCompetition, SuppressionVoteAndLimits) {
    std::vector<uint8_t> image(size_t(kRows * kCols), kGround);
    {
        Contest t(image);
        t.reader.Draw(image, 2, 10, 30); // a ring at (10, 30)
    }
    Contest t(image);
    // The same character overlapping: the weaker is suppressed as the same.
    const int32_t same1 = t.Add(0, 10, 10, 5), same2 = t.Add(0, 11, 11, 4);
    // A different character below fPP4 x the winner's score: suppressed without a vote.
    const int32_t strong = t.Add(0, 10, 60, 10), weak = t.Add(2, 10, 61, 8);
    // A bar that slightly outscores the ring drawn under both: the ring wins the vote, the bar is
    // rejected and whatever it suppressed is active again.
    const int32_t bar = t.Add(0, 10, 29, 9.5f), ring = t.Add(2, 10, 30, 9.0f),
                  shadow = t.Add(0, 11, 30, 1.0f);
    ASSERT_EQ(Competition(t.rd), 0);
    EXPECT_EQ(t.Status(same1), kCandAccepted);
    EXPECT_EQ(t.Status(same2), kCandSuppressed);
    EXPECT_EQ(t.Status(strong), kCandAccepted);
    EXPECT_EQ(t.Status(weak), kCandSuppressed);
    EXPECT_EQ(t.Status(bar), kCandRejected);
    EXPECT_EQ(t.Status(ring), kCandAccepted);
    EXPECT_EQ(t.Status(shadow), kCandSuppressed); // suppressed again, by the ring
    EXPECT_EQ(t.rd->acceptedCount, 3);
    EXPECT_EQ(t.rd->candidates[t.rd->accepted[0]].score, 10);
}

TEST(EngineCompetition, AcceptedAndCandidateLimitsFailTheRead) {
    const std::vector<uint8_t> image(size_t(kRows * kCols), kGround);
    Contest t(image);
    // 151 characters that do not overlap: the 151st fails.
    for (int32_t k = 0; k < 151; ++k)
        t.Add(k % 3, (k / 15) * 11 - 4, (k % 15) * 8, 5);
    EXPECT_EQ(Competition(t.rd), kOcrTooManyCharacters);
    EXPECT_EQ(t.rd->acceptedCount, 150);

    // A walk that finds anything with the table one short of full fails with -26.
    std::vector<uint8_t> drawn(size_t(kRows * kCols), kGround);
    t.reader.Draw(drawn, 0, 10, 10);
    t.reader.Draw(drawn, 0, 10, 40);
    int rc = 0;
    Read(t.reader, drawn, kReadPlain, 1, &rc);
    ASSERT_EQ(rc, 0);
    t.rd->contrast = 1;
    t.rd->candidateCount = kOcrCandidateCapacity - 1;
    t.rd->walkNode = t.rd->nodeCount - 1;
    t.rd->walkOffset = t.rd->walkFlags = t.rd->walkError = 0;
    t.rd->activeSpans = t.rd->rootSpans;
    t.rd->activeSpanCount = t.rd->rootSpanCount;
    EXPECT_EQ(ProcessTree(t.rd, nullptr), kOcrTableFull);
    EXPECT_EQ(t.rd->candidateCount, kOcrCandidateCapacity);
}

namespace {

// Eight characters "I0I0I0I0" at padded columns 10, 30, ... 150: an image of 160 columns holds a
// grid of exactly eight places.
constexpr int32_t kWide = 160;

std::vector<uint8_t> EightPlaces(const SmallReader& reader) {
    std::vector<uint8_t> image(size_t(kRows * kWide), kGround);
    for (int32_t k = 0; k < 8; ++k)
        reader.Draw(image, k % 2 == 0 ? 0 : 2, 10, 10 + 20 * k - reader.rd()->leftPad);
    return image;
}

} // namespace

TEST(EngineFielding, SetUpChecksTheLayout) {
    const OcrFieldEntry chars[] = {{'I', 1}, {'0', 1}};
    const OcrFieldEntry missing[] = {{'I', 1}, {'Q', 1}};
    const OcrFieldEntry wrongSet[] = {{'I', 2}};
    const OcrFieldEntry five[] = {{'I', 1}, {'0', 1}, {'-', 1}, {' ', 1}, {'I', 1}};
    struct Case {
        const char* what;
        OcrField field;
        int32_t total;
        int expected;
    };
    const Case cases[] = {
        {"chars", {2, 32, 2, chars}, 2, 0},
        {"class", {3, 6, 0, nullptr}, 3, 0},
        {"strings", {1, 16, 2, chars}, 1, 0},
        {"lengths do not add up", {2, 32, 2, chars}, 3, kOcrBadFieldLayout},
        {"zero length", {0, 6, 0, nullptr}, 0, kOcrBadFieldLayout},
        {"chars without a list", {1, 32, 0, nullptr}, 1, kOcrBadFieldLayout},
        {"class bit 0x10 with 0x02", {1, 0x12, 0, nullptr}, 1, kOcrBadFieldLayout},
        {"a character the font lacks", {1, 32, 2, missing}, 1, kOcrFieldCharMissing},
        {"no shared symbol set", {1, 32, 1, wrongSet}, 1, kOcrFieldCharMissing},
        {"more characters than the font and a blank", {1, 32, 5, five}, 1, kOcrFieldListTooLong},
    };
    for (const Case& c : cases) {
        OcrFieldLayout layout{c.total, 1, &c.field};
        int rc = 0;
        SmallReader reader(1, kCols, &layout, &rc);
        EXPECT_EQ(rc, c.expected) << c.what;
        EXPECT_EQ(reader.rd() != nullptr, c.expected == 0) << c.what;
    }
}

// Where the fielding places the identifier on the line of eight places "I0I0I0I0":
// - ten positions of which only the start -1 fits the listed characters: the text is cut on both
//   sides and a filler blank (flag 8, no font node) stands at each end, beyond the line;
// - two positions of any character fit at every start with equal totals: the smallest start wins
//   and the places outside the identifier are dropped as blanks;
// - eight positions listing both characters: the line as it stands.
TEST(EngineFielding, IdentifierPlacedOnTheLine) {
    const OcrFieldEntry bar[] = {{'I', 1}}, ring[] = {{'0', 1}}, either[] = {{'0', 1}, {'I', 1}};
    std::vector<OcrField> cutBothSides = {{1, 14, 0, nullptr}};
    for (int32_t k = 0; k < 8; ++k)
        cutBothSides.push_back({1, 32, 1, k % 2 == 0 ? bar : ring});
    cutBothSides.push_back({1, 14, 0, nullptr});
    struct Case {
        const char* name;
        std::vector<OcrField> fields;
        int32_t length;
        const char* text;
        int32_t warnings;
    };
    const Case cases[] = {
        {"cut on both sides", cutBothSides, 10, " I0I0I0I0 ", kWarnCutLeft | kWarnCutRight},
        {"equal totals", {{2, 14, 0, nullptr}}, 2, "I0", 0},
        {"either character", {{8, 32, 2, either}}, 8, "I0I0I0I0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OcrFieldLayout layout{c.length, int32_t(c.fields.size()), c.fields.data()};
        SmallReader reader(1, kWide, &layout);
        ASSERT_NE(reader.rd(), nullptr);
        const std::vector<uint8_t> image = EightPlaces(reader);
        int rc = 0;
        auto p = Read(reader, image, kReadFielding, 1, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(p->warnings, c.warnings);
        ASSERT_EQ(Text(*p), c.text);
        const int32_t last = p->count - 1;
        for (int32_t k = 0; k <= last; ++k) {
            const OcrCharResult& r = p->results[k];
            const bool filler =
                (k == 0 && (c.warnings & kWarnCutLeft)) || (k == last && (c.warnings & kWarnCutRight));
            EXPECT_EQ(r.flags, filler ? 8 : 0) << k; // the others read as they stood
            EXPECT_TRUE(!filler || r.fontIndex == -1) << k;
            EXPECT_TRUE(k == 0 || p->results[k - 1].col < r.col) << k;
        }
    }
}

// A layout whose dash falls inside the line at every start: no start fits what the walk found, the
// fielding re-search finds a dash (flag 2) and the place it replaces carries flag 1 too.
TEST(EngineFielding, MissingCharacterIsSearchedAndChecksumsApply) {
    const OcrFieldEntry dash[] = {{'-', 1}};
    const OcrField fields[] = {{3, 6, 0, nullptr}, {1, 32, 1, dash}, {4, 6, 0, nullptr}};
    const OcrFieldLayout layout{8, 3, fields};
    SmallReader reader(1, kWide, &layout);
    ASSERT_NE(reader.rd(), nullptr);
    const std::vector<uint8_t> image = EightPlaces(reader);
    int rc = 0;
    auto p = Read(reader, image, kReadFielding, 1, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p->warnings & kWarnFielding, 0);
    std::string kept; // the characters without the filler blanks
    int dashes = 0;
    for (int32_t k = 0; k < p->count; ++k) {
        const OcrCharResult& r = p->results[k];
        if (r.flags & 8)
            continue;
        kept += char(r.code);
        if (r.code == '-') {
            ++dashes;
            EXPECT_EQ(r.flags, 1 | 2);
        } else if (r.code != ' ') {
            EXPECT_EQ(r.flags, 0);
        }
    }
    EXPECT_EQ(dashes, 1) << kept;
    ASSERT_GE(kept.size(), 4u);

    // The checksum test over the same read: the caller's function sees the characters of the
    // result, and its answer sets or clears warning 0x01.
    static std::string seen;
    static std::string wanted;
    wanted = kept;
    auto params = std::make_unique<OcrReadParams>();
    params->image = image.data();
    params->reader = reader.rd();
    params->readType = kReadFielding | kReadChecksum;
    params->contrast = 1;
    params->checksumId = -1;
    params->callerChecksum = [](int32_t count, const OcrCheckPair* pairs) {
        seen.clear();
        for (int32_t k = 0; k < count; ++k)
            seen += char(pairs[k].character);
        return seen == wanted ? 0 : 1;
    };
    ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
    EXPECT_EQ(seen, kept);
    EXPECT_EQ(params->warnings & kWarnChecksum, 0);
    wanted = "other";
    ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
    EXPECT_EQ(params->warnings & kWarnChecksum, kWarnChecksum);
    params->checksumId = 4;
    ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
    EXPECT_EQ(params->warnings & kWarnChecksum,
              OcrChecksumOnString(4, kept.c_str()) == 0 ? 0 : kWarnChecksum);
}

// Under read type 0x10 a failed checksum asks for the correction: a ring's place also lists a bar on
// the ring's left stroke with the same score, which only equals the current sum and so never
// replaces it; warning 0x01 stays and nothing carries flag 4.
TEST(EngineFielding, CorrectionKeepsEqualAlternatives) {
    const OcrFieldEntry either[] = {{'0', 1}, {'I', 1}}; // the bar last: it would win a tie
    const OcrField field{8, 32, 2, either};
    const OcrFieldLayout layout{8, 1, &field};
    SmallReader reader(1, kWide, &layout);
    ASSERT_NE(reader.rd(), nullptr);
    const std::vector<uint8_t> image = EightPlaces(reader);
    auto params = std::make_unique<OcrReadParams>();
    params->image = image.data();
    params->reader = reader.rd();
    params->readType = kReadCorrection;
    params->contrast = 1;
    params->checksumId = -1;
    params->callerChecksum = [](int32_t, const OcrCheckPair*) { return 1; };
    ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
    EXPECT_EQ(Text(*params), "I0I0I0I0");
    EXPECT_EQ(params->warnings, kWarnChecksum);
    for (int32_t k = 0; k < params->count; ++k)
        EXPECT_EQ(params->results[k].flags & 4, 0) << k;
    // With the checksum holding, no warning.
    params->callerChecksum = [](int32_t, const OcrCheckPair*) { return 0; };
    ASSERT_EQ(OCRRead(params.get(), nullptr), 0);
    EXPECT_EQ(params->warnings, 0);
}

// A place whose list holds a stronger candidate of another listed character than the one it shows
// (as when a pixel vote overrules the scores) is changed by the correction when the checksum fails:
// the place takes the stronger character with flag 4 and the checksum, run again, now holds.
TEST(EngineFielding, CorrectionChangesACharacterForAStrongerOne) {
    const OcrFieldEntry either[] = {{'0', 1}, {'I', 1}};
    const OcrField field{8, 32, 2, either};
    const OcrFieldLayout layout{8, 1, &field};
    SmallReader reader(1, kWide, &layout);
    ASSERT_NE(reader.rd(), nullptr);
    const std::vector<uint8_t> image = EightPlaces(reader);
    int rc = 0;
    auto p = Read(reader, image, kReadFielding, 1, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(Text(*p), "I0I0I0I0");
    OcrReader* rd = reader.rd();
    ASSERT_EQ(rd->lineLength, 8);
    // The bars found on the left stroke of the second place's ring become the stronger reading.
    bool raised = false;
    for (int32_t c = 0; c < rd->candidateCount; ++c) {
        OcrCandidate& cand = rd->candidates[c];
        if (cand.node == 0 && std::abs(cand.row - rd->lineRows[1]) <= rd->lPP4 &&
            std::abs(cand.col - rd->lineCols[1]) <= rd->lPP5) {
            cand.score += 1;
            raised = true;
        }
    }
    ASSERT_TRUE(raised);
    rd->checksum = [](int32_t count, const OcrCheckPair* pairs) {
        std::string s;
        for (int32_t k = 0; k < count; ++k)
            s += char(pairs[k].character);
        return s == "III0I0I0" ? 0 : 1;
    };
    ChecksumTest(rd);
    ASSERT_EQ(rd->warnings & kWarnChecksum, kWarnChecksum);
    ASSERT_EQ(ChecksumCorrection(rd, nullptr), 0);
    EXPECT_EQ(rd->warnings & kWarnChecksum, 0);
    MakeResultList(rd, true);
    std::string text;
    for (int32_t k = 0; k < rd->resultCount; ++k) {
        text += char(rd->results[k].code);
        EXPECT_EQ(rd->results[k].flags, k == 1 ? 4 : 0) << k;
    }
    EXPECT_EQ(text, "III0I0I0");
}

// The walk through the builder's tree finds exactly the candidates a plain reference finds, in the
// same order: an origin reaches a leaf when it lies in the window of every node on the way that tests
// and passes each test, counted pair by pair; the table holds the leaves in the tree's depth-first
// order, each leaf's places in the order of the root's origins (ties in the competition follow it).
// The image holds glyphs, noise and flat runs, so that runs of sixteen neighbouring origins, and
// clusters of them that passed a parent, are tested together, some passing in part.
TEST(EngineWalk, TreeWalkMatchesPlainEvaluation) {
    std::vector<uint8_t> image(size_t(kRows * kCols), kGround);
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (uint8_t& v : image)
        v = uint8_t(kGround - 20 + int(next() % 41));
    SmallReader reader;
    for (int32_t k = 0; k < 12; ++k)
        reader.Draw(image, k % 3, 2 + int32_t(next() % 16), 2 + 9 * k, uint8_t(30 + next() % 60));
    OcrReader* rd = reader.rd();
    ASSERT_GT(rd->nodeCount, rd->charCount + 1); // the tree has an inner node
    int rc = 0;
    Read(reader, image, kReadPlain, 0, &rc); // fills the working image
    ASSERT_EQ(rc, 0);
    // Windows that start and end inside rows of the root's origins, at a different place for each
    // node, so that a node takes in part of a row's span.
    for (int32_t k = 0; k < rd->nodeCount; ++k) {
        rd->nodes[k].windowStart += 2 * rd->stride + 3 + k % 5;
        rd->nodes[k].windowEnd -= rd->stride + 4 + k % 3;
    }
    for (const int32_t lanes : {0, 16}) // the widest runs the processor has, and sixteen
        for (const int32_t contrast : {1, 2}) {
            // The strict and the relaxed threshold, the strict one with the origins filtered one by one
            // as an unordered list is, and no threshold (every origin in the windows reaches a leaf).
            for (const int32_t flags : {0, 1, 2, 3}) {
                // The root's origins as the reader's spans, and the same origins as a list.
                for (const bool bySpans : {true, false}) {
                    rd->walkLanes = lanes;
                    rd->contrast = contrast;
                    rd->candidateCount = rd->candidateStart = 0;
                    rd->walkNode = rd->nodeCount - 1;
                    rd->walkOffset = 0;
                    // 0x21: relaxed slot, every position accepted; 0x40: the list taken as unordered;
                    // 0x30: no threshold, every position accepted.
                    const int32_t walkFlags[] = {0, 0x21, 0x40, 0x30};
                    rd->walkFlags = walkFlags[flags];
                    rd->walkError = 0;
                    const std::vector<uint8_t*> rootList = RootOrigins(rd);
                    rd->activeSpans = bySpans ? rd->rootSpans : nullptr;
                    rd->activeSpanCount = bySpans ? rd->rootSpanCount : 0;
                    rd->activeList = bySpans ? nullptr : const_cast<uint8_t**>(rootList.data());
                    rd->activeCount = int32_t(rootList.size());
                    ASSERT_EQ(ProcessTree(rd, nullptr), 0);
                    std::vector<std::vector<int32_t>> walked, expected;
                    for (int32_t c = 0; c < rd->candidateCount; ++c)
                        walked.push_back({rd->candidates[c].row, rd->candidates[c].col,
                                          rd->candidates[c].node, rd->candidates[c].value});
                    const int slot = flags == 1 ? 1 : 0;
                    const uint8_t* end = rd->image + size_t(rd->paddedRows) * size_t(rd->stride);
                    // The test's value at an origin, -1 when it fails.
                    auto count = [&](int32_t node, const uint8_t* o) {
                        const OcrNodeTest& t = rd->tests[node];
                        const int la = contrast == 1 ? 0 : 1, lb = 1 - la;
                        int32_t v = 0;
                        for (int32_t i = 0; i < t.count[la]; ++i)
                            for (int32_t j = 0; j < t.count[lb]; ++j) {
                                const uint8_t* pa = o + t.offsets[la][i];
                                const uint8_t* pb = o + t.offsets[lb][j];
                                if (pa < rd->image || pa >= end || pb < rd->image || pb >= end)
                                    return -1;
                                v += *pa >= *pb;
                            }
                        return flags == 3 || v <= t.threshold[slot] ? v : -1;
                    };
                    auto inWindow = [&](int32_t node, const uint8_t* o) {
                        const intptr_t at = o - rd->image;
                        return at >= rd->nodes[node].windowStart && at <= rd->nodes[node].windowEnd;
                    };
                    std::function<void(int32_t, const uint8_t*)> visit = [&](int32_t node, const uint8_t* o) {
                        const bool tests = rd->tests[node].count[0] > 0 && rd->tests[node].count[1] > 0;
                        if (rd->tests[node].count[0] > 0 && !inWindow(node, o))
                            return;
                        int32_t v = 0;
                        if (tests && (v = count(node, o)) < 0)
                            return;
                        if (node < rd->charCount) {
                            const intptr_t at = o - rd->image;
                            const int32_t row = int32_t(at / rd->stride), col = int32_t(at % rd->stride);
                            const int32_t* w = rd->nodes[node].window;
                            if ((flags == 0 || flags == 2) &&
                                (row < w[0] || row > w[2] || col < w[1] || col > w[3]))
                                return; // the strict walk keeps a character's place inside its window
                            expected.push_back({row, col, node, v});
                            return;
                        }
                        for (int32_t j = 0; j < rd->nodes[node].childCount; ++j)
                            visit(rd->nodes[node].children[j], o);
                    };
                    for (uint8_t* const origin : rootList)
                        visit(rd->nodeCount - 1, origin);
                    std::vector<int32_t> rank(size_t(rd->nodeCount), 0);
                    int32_t ranked = 0;
                    std::function<void(int32_t)> order = [&](int32_t node) {
                        rank[size_t(node)] = ranked++;
                        for (int32_t j = 0; j < rd->nodes[node].childCount; ++j)
                            order(rd->nodes[node].children[j]);
                    };
                    order(rd->nodeCount - 1);
                    std::stable_sort(expected.begin(), expected.end(), [&](const auto& x, const auto& y) {
                        return rank[size_t(x[2])] < rank[size_t(y[2])];
                    });
                    EXPECT_GT(expected.size(), 12u) << lanes << " " << contrast << " " << flags;
                    EXPECT_EQ(walked, expected) << lanes << " " << contrast << " " << flags << " " << bySpans;
                }
            }
        }
}
