// Classification and training: scores, constraints, size and aspect limits, features,
// verifying reads, scan search, cancelling and the argument checks of a read.

#include "foundation/alarm/alarm.h"
#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/tests/ofo_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Shapes drawn at a corner: a bar, a ring, a T, an L and a seven-like hook.
void DrawShape(OfoImage& image, char shape, int32_t x, int32_t y, int32_t w = 12, int32_t h = 20,
               uint8_t ink = 20) {
    // The strokes stay 3 or 4 pixels thick whatever the cell size, except for the bar, which
    // scales with the width. A letter without a case draws nothing.
    switch (shape) {
    case 'I':
        // The bar leaves a third of the cell blank on each side: with w = 12 it covers columns x +
        // 4 to x + 7, so its ink is 4 x 20 inside a 12 x 20 cell.
        image.Fill(x + w / 3, y, x + w - w / 3, y + h, ink);
        break;
    case 'O':
        image.Fill(x, y, x + w, y + h, ink);
        // The hole is painted in a fixed 200, whatever the ink. It only looks like a hole because
        // the images built here have 200 as their ground.
        image.Fill(x + 3, y + 3, x + w - 3, y + h - 3, 200);
        break;
    case 'T':
        image.Fill(x, y, x + w, y + 3, ink);
        image.Fill(x + w / 2 - 2, y, x + w / 2 + 2, y + h, ink);
        break;
    case 'L':
        image.Fill(x, y, x + 3, y + h, ink);
        image.Fill(x, y + h - 3, x + w, y + h, ink);
        break;
    case '7':
        image.Fill(x, y, x + w, y + 3, ink);
        image.Fill(x + w - 3, y, x + w, y + h, ink);
        break;
    }
}

// What the reader has learned lives in the reader and not in the image, so a test can train on one
// picture, wipe or replace it, and read another with the same Bench.
struct Bench {
    OfoImage image{200, 40, 200};
    COfoReaderIntensityThresholding reader;
    // The length must match the capacity of 32 that is passed to each read.
    OfoCharResult results[32] = {};
    int32_t count = 0;

    // The box marks the character and the whole image is the region around it. The null second
    // argument is the place for a caller's own binary image, and the label length leaves out the
    // terminator.
    int Train(const OfoRect& box, const char* label, int32_t reference = 0) {
        const OfoRect whole = image.Whole();
        return reader.Train(image.pixels.data(), nullptr, image.width, &box, &whole,
                            int32_t(std::strlen(label)), label, reference);
    }
    // count and results go both ways: a verifying read (mode 1 or 2) takes the expected text from
    // them before it writes its own answer there. A plain read only writes them.
    int Read(int32_t verifyMode = 0, CAlarm* cancel = nullptr) {
        const OfoRect whole = image.Whole();
        return reader.Read(image.pixels.data(), nullptr, image.width, &whole, verifyMode, &count, results,
                           nullptr, cancel, 32);
    }
    std::string Text() const { return TextOf(results, count); }
    int32_t Learned() {
        int32_t n = 0;
        reader.GetLearnedObjectCount(&n);
        return n;
    }
};

// Learned indexes follow the order of training and results run from left to right, so here both
// orders agree: O is 0 and T is 1.
TEST(OfoClassify, ATrainedBoxScoresFullMarksAndFarShapesScoreLess) {
    Bench b;
    DrawShape(b.image, 'O', 10, 10);
    DrawShape(b.image, 'T', 40, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "O"), 0);
    ASSERT_EQ(b.Train({40, 10, 52, 30}, "T"), 0);
    // Drawn only after both trainings, so the read meets a shape it has no sample of. It still
    // yields a result, which is why three are counted.
    DrawShape(b.image, 'L', 70, 10); // not trained
    ASSERT_EQ(b.Read(), 0);
    ASSERT_EQ(b.count, 3);
    EXPECT_EQ(b.results[0].score, 1000);
    EXPECT_EQ(b.results[0].index, 0);
    EXPECT_EQ(b.results[1].score, 1000);
    EXPECT_EQ(b.results[1].index, 1);
    EXPECT_LT(b.results[2].score, 700);
    EXPECT_EQ(b.results[0].referenceScore, 1000); // no reference character: the score itself
}

TEST(OfoClassify, OneLabelScoresByTheOneCandidateFormula) {
    Bench b;
    // The same label is trained twice, so the score has two samples to choose from but only one
    // candidate label.
    DrawShape(b.image, 'O', 10, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "O"), 0);
    DrawShape(b.image, 'O', 40, 10);
    ASSERT_EQ(b.Train({40, 10, 52, 30}, "O"), 0);
    // Wiping the second sample leaves two boxes to read: the clean ring as result 0 and the
    // blotted one, drawn next, as result 1.
    b.image.Fill(40, 10, 52, 30, 200);
    DrawShape(b.image, 'O', 70, 10);
    b.image.Fill(73, 18, 76, 22, 20); // a blot inside the ring
    ASSERT_EQ(b.Read(), 0);
    ASSERT_EQ(b.count, 2);
    EXPECT_EQ(b.results[1].labelLength, 1);
    EXPECT_EQ(b.results[1].label[0], 'O');
    // The feature buffer is looked at after the read, so it has to hold the last box classified.
    // The blotted ring must therefore stay the rightmost shape on the page.
    COfoReaderIntensityThresholdingPrivate& d = b.reader.Private();
    int64_t distance = 0;
    // The distance is the sum of absolute feature differences. Both samples were drawn with the
    // same shape and size, so measuring against the first stands for both.
    for (int i = 0; i < kOfoFeatureCount; ++i)
        distance += std::abs(int64_t(d.features[i]) - d.LearnedAt(0)->features[i]);
    // With a distance of 0 the formula gives 1000 whatever its divisor, and the comparison below
    // would prove nothing.
    ASSERT_GT(distance, 0);
    // The distance is divided by 1024 with the remainder dropped, then squared. A quotient of 0
    // gives 1000000 / 1000 = 1000, a quotient of 10 gives 1000000 / 1100 = 909, and one of 32
    // gives 1000000 / 2024 = 494.
    EXPECT_EQ(b.results[1].score, int32_t(1000000 / ((distance / 1024) * (distance / 1024) + 1000)));
}

TEST(OfoClassify, EveryFeatureGroupSplitsAboutEightThousandOneHundredNinetyTwo) {
    Bench b;
    // The hook is lopsided on purpose: a symmetric shape such as the ring would weigh the same in
    // opposite corners and could not show which way the zones are numbered.
    DrawShape(b.image, '7', 10, 10, 14, 24);
    ASSERT_EQ(b.Train({10, 10, 24, 34}, "7"), 0);
    const OfoLearnedCharacter* c = b.reader.Private().LearnedAt(0);
    // Features lie in groups of 25, one for each zone of a 5 x 5 grid, row by row. Zone (0, 4) is
    // therefore index 4 and zone (4, 0) is index 4 * 5 = 20. Each group's sum may lie between 7992
    // and 8392.
    for (int group = 0; group < 8; ++group) {
        int32_t sum = 0;
        for (int i = 0; i < 25; ++i)
            sum += c->features[group * 25 + i];
        EXPECT_NEAR(sum, 8192, 200) << "mask " << group;
    }
    // The ramps see the hook's weight at the top right: zone (0, 4) outweighs zone (4, 0).
    EXPECT_GT(c->features[4], c->features[20]);
    EXPECT_EQ(kOfoInkCutOff, 532676608);
}

TEST(OfoClassify, ConstraintsSizeAndAspectExcludeLearnedCharacters) {
    Bench b;
    DrawShape(b.image, '7', 10, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "7"), 0);
    // Width 1, range A..Z: "7" is never taken; nothing else matches, so the substitute.
    ASSERT_EQ(b.reader.SetCharacterConstraint("AZ", 0, 1), 0);
    // A box that no permitted character fits is not dropped: it still counts as a result, with the
    // substitute as its text, score 0 and index -1.
    ASSERT_EQ(b.Read(), 0);
    ASSERT_EQ(b.count, 1);
    EXPECT_EQ(b.Text(), "?");
    EXPECT_EQ(b.results[0].score, 0);
    EXPECT_EQ(b.results[0].index, -1);
    // The text is a row of range bounds, two characters to a range. With width 1 each range is an
    // alternative of its own, so "AZ09" allows A to Z or 0 to 9.
    ASSERT_EQ(b.reader.SetCharacterConstraint("AZ09", 0, 1), 0); // a second alternative takes digits
    ASSERT_EQ(b.Read(), 0);
    EXPECT_EQ(b.Text(), "7");
    ASSERT_EQ(b.reader.SetCharacterConstraint(nullptr, 0, 0), 0);
    // This reaches only the reader of b. The benches below have readers of their own and still
    // answer with "?".
    ASSERT_EQ(b.reader.SetSubstituteCharacter('#'), 0);

    // A learned 12 x 20 character is not tried on a 48 x 80 box (area ratio 16 > 9)...
    Bench big;
    // The large character starts at row 10 and is 80 high, so it ends at row 90 and needs a taller
    // image than the usual 40 rows.
    big.image = OfoImage(200, 100, 200);
    DrawShape(big.image, '7', 10, 10);
    ASSERT_EQ(big.Train({10, 10, 22, 30}, "7"), 0);
    big.image.Fill(10, 10, 22, 30, 200);
    // The proportions are kept, 48 / 80 = 12 / 20 = 0.6, so the aspect limit has no say and only
    // the area, 3840 against 240, decides.
    DrawShape(big.image, '7', 60, 10, 48, 80);
    ASSERT_EQ(big.Read(), 0);
    ASSERT_EQ(big.count, 1);
    EXPECT_EQ(big.Text(), "?");
    // ...but is with a tolerance that admits it.
    ASSERT_EQ(big.reader.SetSizeTolerance(1600), 0);
    // The image is the same as before, so the new tolerance alone turns the substitute into a
    // match.
    ASSERT_EQ(big.Read(), 0);
    EXPECT_EQ(big.Text(), "7");
    // A box twice as wide as the learned aspect is too flat for a 50 % tolerance.
    Bench flat;
    DrawShape(flat.image, 'I', 10, 10);
    ASSERT_EQ(flat.Train({10, 10, 22, 30}, "I"), 0);
    flat.image.Fill(10, 10, 22, 30, 200);
    // The bar now lies down, 40 wide and 10 high, a ratio of 4 against 0.6 for the trained box.
    // Its area of 400 is less than 9 times both the trained box (240) and the ink in it (80), so
    // the size limit does not turn it away first.
    flat.image.Fill(60, 10, 100, 20, 20);
    ASSERT_EQ(flat.Read(), 0);
    ASSERT_EQ(flat.count, 1);
    EXPECT_EQ(flat.Text(), "?");
}

TEST(OfoClassify, ConstraintTextsAreCheckedAndPositionsBounded) {
    COfoReaderIntensityThresholding reader;
    // A text must hold whole ranges, at least one, and their number must be a multiple of the
    // width. "AB09" with width 2 is one alternative, A or B followed by a digit. "AZB" ends in
    // half a range, and the three ranges of "AB09AB" do not divide by 2.
    const struct {
        const char* text;
        int32_t position, width;
        int expected;
    } cases[] = {
        {"AZ", 0, 1, 0}, {"AZ", 254, 1, 0}, {"AZ", 255, 1, -75}, {"AZ", -1, 1, -75}, {"AZB", 0, 1, -75},
        {"", 0, 1, -75}, {"AZ", 0, 0, -75}, {"AZ", 0, 61, -75},  {"AB09", 3, 2, 0},  {"AB09AB", 3, 2, -75},
    };
    // One reader goes through the rows in order, which the checks after the loop depend on:
    // position 3 is first set with success and then refused.
    for (const auto& c : cases)
        EXPECT_EQ(reader.SetCharacterConstraint(c.text, c.position, c.width), c.expected)
            << c.text << " at " << c.position << " width " << c.width;
    // The width of 2 comes from the accepted "AB09". The refused call that followed left it alone,
    // so a bad text does not wipe a good constraint.
    EXPECT_EQ(reader.Params().constraints[3].width, 2);
    // A null text clears every position and not only the one named: 0 is passed, yet position 3
    // loses its constraint.
    EXPECT_EQ(reader.SetCharacterConstraint(nullptr, 0, 0), 0);
    EXPECT_EQ(reader.Params().constraints[3].width, 0);
    EXPECT_NE(reader.Params().freeRanges.head, nullptr); // released nodes are kept for reuse
}

TEST(OfoClassify, SettersRefuseValuesOutOfRangeAndChangeNothing) {
    COfoReaderIntensityThresholding r;
    using Setter = int (COfoReaderIntensityThresholding::*)(int32_t);
    // Most rows pair a value just outside the range with the bound itself, for example 256 refused
    // and 255 accepted, so a limit moved by one shows up.
    const struct {
        Setter set;
        int32_t bad, good;
    } cases[] = {
        {&COfoReaderIntensityThresholding::SetMaxCharacterGap, -1, 0},
        {&COfoReaderIntensityThresholding::SetMaxVerticalGap, -1, 0},
        {&COfoReaderIntensityThresholding::SetMinCharacterSpacing, -1, 0},
        {&COfoReaderIntensityThresholding::SetMinStrokeWidth, 0, 1},
        {&COfoReaderIntensityThresholding::SetMinCharacterMass, 0, 1},
        {&COfoReaderIntensityThresholding::SetMinStrokeSize, 0, 1},
        {&COfoReaderIntensityThresholding::SetMinCharacterCount, 256, 255},
        {&COfoReaderIntensityThresholding::SetMaxCharacterCount, 0, 1},
        {&COfoReaderIntensityThresholding::SetGapRegularityWeight, 11, 10},
        {&COfoReaderIntensityThresholding::SetWidthRegularityWeight, -1, 10},
        {&COfoReaderIntensityThresholding::SetPitchRegularityWeight, 11, 0},
        {&COfoReaderIntensityThresholding::SetAspectTolerance, 401, 400},
        {&COfoReaderIntensityThresholding::SetSizeTolerance, 4001, 4000},
        {&COfoReaderIntensityThresholding::SetThresholdMode, 4, 3},
        {&COfoReaderIntensityThresholding::SetThresholdBlocks, 0, 1},
        {&COfoReaderIntensityThresholding::SetProcessingFlags, 8, 7},
        {&COfoReaderIntensityThresholding::SetMinCharacterScore, 0, 100},
        {&COfoReaderIntensityThresholding::SetScanMode, 3, 2},
        {&COfoReaderIntensityThresholding::SetMinScanScore, 101, 100},
        {&COfoReaderIntensityThresholding::SetScanMargin, 101, 100},
    };
    // The bad value goes first and the good one stays in force afterwards, so the checks below see
    // the reader as the last accepted values left it.
    for (const auto& c : cases) {
        EXPECT_EQ((r.*c.set)(c.bad), -75) << c.bad;
        EXPECT_EQ((r.*c.set)(c.good), 0) << c.good;
    }
    // Scores are set in percent but kept in thousandths: the 100 accepted in the table is stored
    // as 1000.
    EXPECT_EQ(r.Private().minCharacterScore, 1000);
    // 0x100 + 50 is 306, whose low byte is 50. That passes the range check and is stored as 500.
    EXPECT_EQ(r.SetMinScanScore(0x100 + 50), 0); // only the low byte counts
    EXPECT_EQ(r.Private().minScanScore, 500);
    // The low threshold must lie strictly below the high one, so equal values are refused. The
    // widest pair accepted is 0 and 255.
    EXPECT_EQ(r.SetFixedThresholds(10, 10), -75);
    EXPECT_EQ(r.SetFixedThresholds(0, 256), -75);
    EXPECT_EQ(r.SetFixedThresholds(0, 255), 0);
    // A range whose two ends are equal is refused for widths as well.
    EXPECT_EQ(r.SetCharacterWidthRange(5, 5), -75);
    EXPECT_EQ(r.SetCharacterHeightRange(-1, 5), -75);
    // The -1 was refused before it was stored.
    EXPECT_EQ(r.Params().minCharacterHeight, 0);
}

TEST(OfoClassify, ReadsRefuseBadArguments) {
    Bench b;
    const OfoRect whole = b.image.Whole();
    const uint8_t* img = b.image.pixels.data();
    // The rows are a region one column wider than the stride, one starting left of the image, one
    // without width and one without height. A read gets a stride but no image height, so keeping
    // the bottom edge inside the buffer is the caller's duty.
    const struct {
        OfoRect region;
        int32_t stride;
    } regions[] = {
        {{0, 0, 201, 40}, 200}, {{-1, 0, 10, 10}, 200}, {{10, 0, 10, 10}, 200}, {{0, 5, 10, 5}, 200}};
    for (const auto& c : regions)
        EXPECT_EQ(
            b.reader.Read(img, nullptr, c.stride, &c.region, 0, &b.count, b.results, nullptr, nullptr, 32),
            -75);
    EXPECT_EQ(b.reader.Read(nullptr, nullptr, 200, &whole, 0, &b.count, b.results, nullptr, nullptr, 32),
              -75);
    EXPECT_EQ(b.reader.Read(img, nullptr, 200, &whole, 3, &b.count, b.results, nullptr, nullptr, 32), -75);
    // Each setter accepts its value by itself. The clash between weights is found only when a read
    // starts, so they can be set in any order.
    b.reader.SetPitchRegularityWeight(2);
    b.reader.SetGapRegularityWeight(2);
    EXPECT_EQ(b.Read(), -75) << "pitch weight with another weight";
    b.reader.SetGapRegularityWeight(0);
    // The page has no ink at all, and that is a success and not an error. The pitch weight of 2 is
    // still set, which shows that it is accepted alone.
    EXPECT_EQ(b.Read(), 0);
    // Accepted by the setter, because only the read knows the region: 300 is more than its 200
    // columns.
    b.reader.SetMinStrokeWidth(300);
    EXPECT_EQ(b.Read(), -75) << "region narrower than the min stroke width";
    // Put back first, or the next refusal could come from the stroke width and not from the
    // blocks.
    b.reader.SetMinStrokeWidth(1);
    b.reader.SetThresholdMode(3);
    b.reader.SetThresholdBlocks(300);
    EXPECT_EQ(b.Read(), -75) << "more blocks than pairs";
    // Training a box without ink learns nothing.
    EXPECT_EQ(b.Train({10, 10, 20, 20}, "X"), -75);
    EXPECT_EQ(b.Learned(), 0);
    EXPECT_EQ(b.reader.Train(img, nullptr, 200, &whole, nullptr, 0, "X", 0), -75);
}

// It reports expiry from the first question on, so the test needs no waiting and does not depend
// on timing.
struct Expired : CAlarm {
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return true; }
};

TEST(OfoClassify, AnExpiredDeadlineCancelsAndIsForgottenAfterTheRead) {
    Bench b;
    DrawShape(b.image, 'O', 10, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "O"), 0);
    Expired expired;
    // Cancelling has its own code, -70, so a caller can tell it from refused arguments, -75.
    EXPECT_EQ(b.Read(0, &expired), -70);
    // The alarm belongs to the caller and may be gone after the call. The reader must drop the
    // pointer even when the read fails, or a later read would question a dead object.
    EXPECT_EQ(b.reader.Params().cancel, nullptr);
    EXPECT_EQ(b.Read(), 0);
}

TEST(OfoClassify, VerifyingReadsLearnWhatTheyAreTold) {
    Bench b;
    DrawShape(b.image, 'O', 10, 10);
    DrawShape(b.image, 'T', 40, 10);
    DrawShape(b.image, 'L', 70, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "O"), 0);
    ASSERT_EQ(b.Train({40, 10, 52, 30}, "T"), 0);
    // Writes the expected text where a verifying read looks for it. Labels are cleared in full
    // first, since an earlier read may have left longer ones, and each result gets one byte, so
    // this serves single-byte labels only.
    auto expect = [&](const char* text) {
        for (int32_t i = 0; text[i]; ++i) {
            std::memset(b.results[i].label, 0, sizeof b.results[i].label);
            b.results[i].label[0] = text[i];
            b.results[i].labelLength = 1;
        }
        b.count = int32_t(std::strlen(text));
    };
    // Mode 2 learns only what was read differently; the substitute is not checked.
    expect("OT?");
    // O and T are read as expected and the "?" asks for nothing, so the third box stays unknown
    // and the count remains 2.
    ASSERT_EQ(b.Read(2), 0);
    EXPECT_EQ(b.Learned(), 2);
    expect("OTL");
    // The third box is now expected to be L but cannot be read as such, so it alone is learned: 2
    // + 1 = 3.
    ASSERT_EQ(b.Read(2), 0);
    EXPECT_EQ(b.Learned(), 3);
    EXPECT_EQ(b.Text(), "OTL");
    EXPECT_EQ(b.results[2].score, 1000);
    // The text was already in the results when the verifying read began. This plain read starts
    // from the image alone and so proves that L is now known.
    ASSERT_EQ(b.Read(0), 0);
    EXPECT_EQ(b.Text(), "OTL");
    // Mode 1 learns every expected character.
    expect("OTL");
    // All three were read correctly already, yet each is added again, 3 + 3 = 6. Samples that
    // repeat a label are kept side by side and not merged.
    ASSERT_EQ(b.Read(1), 0);
    EXPECT_EQ(b.Learned(), 6);
}

TEST(OfoClassify, ScanSearchFindsLearnedCharactersAnywhere) {
    Bench b;
    DrawShape(b.image, 'O', 10, 10);
    DrawShape(b.image, 'T', 40, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "O"), 0);
    ASSERT_EQ(b.Train({40, 10, 52, 30}, "T"), 0);
    // The fresh page removes the training samples. The new positions differ in row as well as
    // column, 7 and 15, so the characters do not sit on one common line.
    b.image = OfoImage(200, 40, 200);
    DrawShape(b.image, 'T', 33, 7);
    DrawShape(b.image, 'O', 101, 15);
    ASSERT_EQ(b.reader.SetScanMode(2), 0);
    ASSERT_EQ(b.reader.SetMinScanScore(99), 0); // the first corner above it wins: only an exact fit
    ASSERT_EQ(b.Read(), 0);
    ASSERT_EQ(b.count, 2);
    EXPECT_EQ(b.Text(), "TO");
    // The corners must be exact, since a match shifted by a pixel would still read as the right
    // letter.
    EXPECT_EQ(b.results[0].left, 33);
    EXPECT_EQ(b.results[0].top, 7);
    EXPECT_EQ(b.results[1].left, 101);
    EXPECT_EQ(b.results[1].top, 15);
    EXPECT_GT(b.results[1].score, 990);
    // Scan mode 1 finds one and reads the line around it.
    ASSERT_EQ(b.reader.SetScanMode(1), 0);
    // The minimum scan score of 99 set above still applies, so the character that starts the line
    // must also fit exactly.
    ASSERT_EQ(b.reader.SetScanMargin(4), 0);
    b.image = OfoImage(200, 40, 200);
    // All three share row 10 and form one line, so finding any one of them is enough to reach the
    // others.
    DrawShape(b.image, 'T', 33, 10);
    DrawShape(b.image, 'O', 60, 10);
    DrawShape(b.image, 'T', 90, 10);
    ASSERT_EQ(b.Read(), 0);
    EXPECT_EQ(b.Text(), "TOT");
    // Positions are given in the coordinates of the page and not of the line that was cut out
    // around the first find.
    EXPECT_EQ(b.results[1].left, 60);
    EXPECT_EQ(b.results[1].top, 10);
}

} // namespace

namespace {

TEST(OfoRead, NarrowingToTheTextRowsKeepsBoxesRelativeToTheRegion) {
    Bench b;
    b.image = OfoImage(200, 60, 200);
    DrawShape(b.image, 'O', 10, 10);
    DrawShape(b.image, 'T', 40, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "O"), 0);
    ASSERT_EQ(b.Train({40, 10, 52, 30}, "T"), 0);
    b.image = OfoImage(200, 60, 200);
    DrawShape(b.image, 'T', 30, 25);
    DrawShape(b.image, 'O', 60, 25);
    // It is one pixel wide and covers rows 2 and 3, while the text starts at row 25, so the rows
    // that hold ink reach far beyond the text line.
    b.image.Fill(150, 2, 151, 4, 20); // a speck far above the line
    // Set after the training, so the samples are learned without it and only the read below is
    // affected.
    ASSERT_EQ(b.reader.SetProcessingFlags(4), 0);
    const OfoRect region{0, 0, 200, 60};
    // Filled with 99, which is neither of the two values a binary image holds, so the checks at
    // the end prove that the read wrote those pixels.
    std::vector<uint8_t> binary(200 * 60, 99);
    ASSERT_EQ(b.reader.Read(b.image.pixels.data(), nullptr, 200, &region, 0, &b.count, b.results,
                            binary.data(), nullptr, 32),
              0);
    // The speck's box joins the first pass; the boxes of the second keep region coordinates.
    EXPECT_NE(b.Text().find("TO"), std::string::npos) << b.Text();
    // The speck may or may not add a result, so the T is looked up by its label and not by a fixed
    // index. A row counted from the narrowed band would be far smaller than 25.
    for (int32_t i = 0; i < b.count; ++i)
        if (b.results[i].label[0] == 'T') {
            EXPECT_EQ(b.results[i].top, 25);
        }
    // This is the top left pixel of the T, so ink comes out as 255.
    EXPECT_EQ(binary[size_t(25 * 200 + 30)], 255);
    // The last pixel of the region lies outside the text rows and must still be written, as 0.
    EXPECT_EQ(binary[size_t(59 * 200 + 199)], 0);
}

TEST(OfoRead, ACallersBinaryImageAndLightTextReadAlike) {
    Bench b;
    DrawShape(b.image, 'O', 10, 10);
    DrawShape(b.image, 'T', 40, 10);
    DrawShape(b.image, 'L', 70, 10);
    ASSERT_EQ(b.Train({10, 10, 22, 30}, "O"), 0);
    ASSERT_EQ(b.Train({40, 10, 52, 30}, "T"), 0);
    ASSERT_EQ(b.Train({70, 10, 82, 30}, "L"), 0);
    // Mode 0 with the caller's binary image: any non-zero byte is ink.
    std::vector<uint8_t> userBinary(b.image.pixels.size());
    // Any limit between the ink of 20 and the ground of 200 would do. Ink is marked with 1 and not
    // 255 to show that the reader does not depend on the value.
    for (size_t i = 0; i < userBinary.size(); ++i)
        userBinary[i] = b.image.pixels[i] < 100 ? 1 : 0;
    ASSERT_EQ(b.reader.SetThresholdMode(0), 0);
    const OfoRect whole = b.image.Whole();
    ASSERT_EQ(b.reader.Read(b.image.pixels.data(), userBinary.data(), 200, &whole, 0, &b.count, b.results,
                            nullptr, nullptr, 32),
              0);
    EXPECT_EQ(b.Text(), "OTL");
    // Light characters on a dark ground, thresholded automatically.
    ASSERT_EQ(b.reader.SetThresholdMode(1), 0);
    ASSERT_EQ(b.reader.SetPolarity(1), 0);
    // Ink turns from 20 to 235 and the ground from 200 to 55. The learned characters are not
    // touched and have to match the inverted page as they are.
    for (auto& p : b.image.pixels)
        p = uint8_t(255 - p);
    ASSERT_EQ(b.Read(), 0);
    EXPECT_EQ(b.Text(), "OTL");
    EXPECT_EQ(b.results[0].score, 1000);
    // For light text the band of ink grey values runs from a threshold above 0 up to the top of
    // the scale.
    EXPECT_GT(b.results[0].low, 0);
    EXPECT_EQ(b.results[0].high, 255);
}

} // namespace
