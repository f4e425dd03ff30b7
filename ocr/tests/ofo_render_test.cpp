// Ground truth nobody here wrote: lines rendered from real fonts by Pillow (and read by
// tesseract as a peer where it can), trained from one rendering and read in others.

#include "ocr/omnifont/ofo_reader.h"
#include "ocr/tests/ofo_test_util.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// With the digits these capitals form the whole trained alphabet, so a read case may use no other
// character except the space.
const std::string kDigits = "0123456789";
const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Trains every glyph of a clean rendering of text.
void TrainFrom(COfoReaderIntensityThresholding& reader, const char* font, const std::string& text, int height,
               const OfoScratch& scratch) {
    RenderedLine line;
    ASSERT_TRUE(RenderLine(font, text, height, "", line, scratch.File("train.pgm")));
    const OfoRect whole = line.image.Whole();
    // RenderLine succeeds only with one box per character, so boxes[i] is the ink of text[i]. A
    // failed ASSERT leaves just this helper: the failure is recorded, but the calling test carries
    // on.
    for (size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(reader.Train(line.image.pixels.data(), nullptr, line.image.width, &line.boxes[i], &whole, 1,
                               &text[i], 0),
                  0)
            << "glyph " << text[i];
    }
}

// The shell's command -v exits with 0 when the program is on the path, without running it.
bool HaveTesseract() {
    return std::system("command -v tesseract >/dev/null 2>&1") == 0;
}

std::string Tesseract(const std::string& pgm) {
    std::string out;
    // One thread: tesseract's OpenMP workers spin against the rest of a loaded test run.
    if (FILE* pipe =
            popen(("OMP_THREAD_LIMIT=1 tesseract '" + pgm + "' - --psm 7 2>/dev/null").c_str(), "r")) {
        // A line longer than the buffer arrives in pieces that are joined again, so 256 does not
        // limit the text.
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    std::string kept;
    // Spaces and line ends are dropped to match the expected text of the test, which is built
    // without spaces.
    for (char c : out)
        if (c != ' ' && c != '\n')
            kept += c;
    return kept;
}

struct ReadCase {
    const char* font;
    const char* text;
    int height;
    const char* options;
    bool peer; // tesseract reads this rendering exactly (it confuses some OCR-A glyphs)
};

class OfoRenderTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PEER(HaveRenderer(), "Pillow, OpenCV or the fonts are missing"); }
    OfoScratch scratch;
};

// Cases of one font share a height, because training happens once, at the height of the first case
// met: 24 for the two OCR fonts, 28 for DejaVu.
const ReadCase kReadCases[] = {
    {kOcrA, "7A3KX90Q", 24, "--dx 0.3 --dy 0.6", false},
    {kOcrA, "LOT 4711B", 24, "--angle 2 --blur 0.8 --noise 5 --seed 3", false},
    {kOcrA, "Z8W5M1", 24, "--angle -3 --blur 1.2 --noise 8 --seed 4 --dx 0.5", false},
    {kOcrB, "EXP26MAR", 24, "--dx 0.25 --angle 1", true},
    {kOcrB, "2024 QC7", 24, "--angle -2.5 --blur 1 --noise 6 --seed 7", false},
    {kDejaVu, "B7HKN30", 28, "--dy 0.5 --angle 1.5 --blur 0.7 --noise 4 --seed 9", true},
};

// One font per test: training and reading its renderings is a test's whole time budget on a loaded
// machine.
class OfoRenderFont : public OfoRenderTest, public testing::WithParamInterface<const char*> {};

TEST_P(OfoRenderFont, TrainedOnOneRenderingReadsOthers) {
    const char* font = GetParam();
    COfoReaderIntensityThresholding reader;
    bool trained = false;
    for (const ReadCase& c : kReadCases) {
        // This compares addresses, not characters. It works because the table and the parameter
        // list copy the same kOcrA, kOcrB or kDejaVu pointer; a path typed out again might not
        // match.
        if (c.font != font)
            continue;
        SCOPED_TRACE(std::string(c.font) + " " + c.text + " " + c.options);
        // The reader outlives the loop, so later cases of the font reuse what the first one taught
        // it.
        if (!trained) {
            TrainFrom(reader, c.font, kDigits, c.height, scratch);
            TrainFrom(reader, c.font, kLetters, c.height, scratch);
            trained = true;
        }
        RenderedLine line;
        ASSERT_TRUE(RenderLine(c.font, c.text, c.height, c.options, line, scratch.File("read.pgm")));
        OfoCharResult results[64] = {};
        int32_t count = 0;
        const OfoRect whole = line.image.Whole();
        ASSERT_EQ(reader.Read(line.image.pixels.data(), nullptr, line.image.width, &whole, 0, &count, results,
                              nullptr, nullptr, 64),
                  0);
        // A space has no ink and yields no box, so "LOT 4711B" is expected back as "LOT4711B".
        std::string expected;
        for (const char* p = c.text; *p; ++p)
            if (*p != ' ')
                expected += *p;
        // The peer shows that the rendering is legible, so a wrong read below points at the
        // reader. Tesseract is looked for only when the case asks for it.
        if (c.peer && UsePeer(HaveTesseract(), "tesseract-ocr missing")) {
            EXPECT_EQ(Tesseract(line.pgm), expected) << "the peer cannot read the rendering";
        }
        EXPECT_EQ(TextOf(results, count), expected);
        // An unchanged rendering scores 1000 in the last test; 700 leaves room for shift, tilt,
        // blur and noise.
        for (int32_t i = 0; i < count; ++i)
            EXPECT_GE(results[i].score, 700) << "character " << i;
    }
    // Without this check a font that has no row in kReadCases would pass without reading anything.
    EXPECT_TRUE(trained) << "no case for " << font;
}

// A font added here also needs at least one row in kReadCases.
INSTANTIATE_TEST_SUITE_P(OfoRender, OfoRenderFont, testing::Values(kOcrA, kOcrB, kDejaVu));

} // namespace

namespace {

TEST_F(OfoRenderTest, TheTrainingRenderingItselfScoresFullMarks) {
    COfoReaderIntensityThresholding reader;
    TrainFrom(reader, kOcrB, kDigits, 24, scratch);
    RenderedLine line;
    // Font, text, height and empty options repeat those of the training, so the glyphs should
    // match exactly.
    ASSERT_TRUE(RenderLine(kOcrB, kDigits, 24, "", line, scratch.File("same.pgm")));
    OfoCharResult results[16] = {};
    int32_t count = 0;
    const OfoRect whole = line.image.Whole();
    ASSERT_EQ(reader.Read(line.image.pixels.data(), nullptr, line.image.width, &whole, 0, &count, results,
                          nullptr, nullptr, 16),
              0);
    // This stops the test on a wrong text, so the loop below runs over exactly ten characters.
    ASSERT_EQ(TextOf(results, count), kDigits);
    for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(results[i].score, 1000) << i;
        // Digits are trained and read in the same order, so '7', at position 7, must carry index
        // 7.
        EXPECT_EQ(results[i].index, i);
    }
}

} // namespace
