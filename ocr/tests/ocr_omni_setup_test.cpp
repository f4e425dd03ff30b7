// The OCR tool's settings on the omni-font reader, its character sets and its learning.

#include "ocr/ocr_omni_setup.h"
#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/tests/ofo_test_util.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

namespace {

// Checks how the OCR tool's settings are turned into the omni reader's parameters, and how a learn
// string is taught to the reader. The first tests cover the conversions alone, then OcrOmniSetup
// is applied three times to one reader with changed settings. The last test runs the full path on
// a rendered line: set up, read, learn from the read's boxes, and read again. Its steps depend on
// each other, since learning needs the boxes of the read before it.
TEST(OcrOmniSetup, FieldStringsBecomeRanges) {
    const struct {
        const char* field;
        const char* ranges;
    } cases[] = {{"ABCXZ", "ACXXZZ"}, {"0123456789", "09"}, {"7", "77"}, {"ZA", "ZZAA"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(OcrFieldStringRanges(c.field), c.ranges) << c.field;
    // At most 128 characters are used. A repeated Q does not extend a run, so each makes its own
    // pair, 256 characters in all.
    EXPECT_EQ(OcrFieldStringRanges(std::string(200, 'Q').c_str()).size(), 2u * 128u);
}

TEST(OcrOmniSetup, MaxCharacterCountsOutsideTheRangeBecome255) {
    const struct {
        int32_t in, out;
    } cases[] = {{-1, 255}, {0, 255}, {1, 1}, {255, 255}, {256, 255}, {300, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(OcrReaderMaxCharacterCount(c.in), c.out) << c.in;
}

TEST(OcrOmniSetup, TheToolsSettingsReachTheReader) {
    COfoReaderIntensityThresholding reader;
    COCROmniFontParams omni; // the tool's defaults
    COCRFieldStrings fields;
    // Position 1 stays empty on purpose, so that a position without a constraint is seen between
    // two that have one.
    fields.FieldStrings[0] = "ABCXZ";
    fields.FieldStrings[2] = "0123456789";
    OcrReaderThreshold threshold; // type 64 without OCR threshold parameters
    OcrOmniSetup(reader, omni, fields, threshold, true);
    // A reference into the reader, so the later checks through p see the values of the latest
    // setup.
    const OfoParams& p = reader.Params();
    EXPECT_EQ(p.minCharacterWidth, 0); // -3 passes as 0
    EXPECT_EQ(p.maxCharacterWidth, 999);
    EXPECT_EQ(p.minCharacterHeight, 0);
    EXPECT_EQ(p.aspectTolerance, 20); // 120 - 100
    EXPECT_EQ(p.sizeTolerance, 50);
    EXPECT_EQ(p.minStrokeSize, 1); // 0 passes as 1
    EXPECT_EQ(p.maxVerticalGap, 0);
    EXPECT_EQ(p.constraints[0].width, 1);
    EXPECT_EQ(p.constraints[1].width, 0);
    EXPECT_EQ(p.constraints[2].width, 1);
    EXPECT_EQ(reader.Private().thresholdMode, 1);
    EXPECT_EQ(reader.Private().minScanScore, 900);
    EXPECT_EQ(reader.Private().scanMargin, 3);

    // Use flags select the stored values; another threshold type gives a fixed range.
    omni.useMaxCharacterWidth = true;
    // Without its use flag the aspect tolerance becomes 400 instead of a value worked out from the
    // setting.
    omni.useAspectTolerance = false;
    omni.polarity = 1;
    threshold.type = 3;
    threshold.level = 140;
    OcrOmniSetup(reader, omni, fields, threshold, false);
    EXPECT_EQ(p.maxCharacterWidth, 100);
    EXPECT_EQ(p.aspectTolerance, 400);
    // The field strings are still filled; it is the last argument, now false, that leaves the
    // constraints empty.
    EXPECT_EQ(p.constraints[0].width, 0) << "constraints cleared and not applied";
    EXPECT_EQ(reader.Private().thresholdMode, 0);
    EXPECT_EQ(reader.Private().fixedLow, 140);
    EXPECT_EQ(reader.Private().fixedHigh, 255);
    EXPECT_EQ(reader.Private().thresholdBlocks, 4);

    // OCR threshold types with their record: its block count and option byte.
    threshold = OcrReaderThreshold{66, true, 1, 6, 0};
    OcrOmniSetup(reader, omni, fields, threshold, false);
    EXPECT_EQ(reader.Private().thresholdMode, 3);
    EXPECT_EQ(reader.Private().thresholdBlocks, 6);
    EXPECT_EQ(reader.Private().processingFlags, 1);
}

TEST(OcrOmniSetup, ALearnRequestTeachesTheLearnStringAndTheLineReadsBack) {
    REQUIRE_PEER(HaveRenderer(), "Pillow, OpenCV or the fonts are missing");
    OfoScratch scratch;
    RenderedLine line;
    ASSERT_TRUE(
        RenderLine(kOcrB, "LOT4711", 24, "--angle 1 --blur 0.6 --noise 3", line, scratch.File("l.pgm")));
    COfoReaderIntensityThresholding reader;
    COCROmniFontParams omni;
    COCRFieldStrings fields;
    OcrOmniSetup(reader, omni, fields, OcrReaderThreshold{}, true);
    const OfoRect whole = line.image.Whole();
    OfoCharResult results[32];
    int32_t count = 0;
    ASSERT_EQ(reader.Read(line.image.pixels.data(), nullptr, line.image.width, &whole, 0, &count, results,
                          nullptr, nullptr, 32),
              0);
    // The characters are found and boxed before anything is learnt; only their labels are missing,
    // so each reads as a question mark.
    ASSERT_EQ(count, 7);
    EXPECT_EQ(TextOf(results, count), "???????"); // nothing learnt yet
    // The learn string marks position 3 with the substitute: it is not learnt.
    omni.learnString = "LOT?711";
    ASSERT_EQ(
        OcrLearnOmniCharacters(reader, line.image.pixels.data(), line.image.width, results, count, omni), 0);
    int32_t learned = 0;
    reader.GetLearnedObjectCount(&learned);
    EXPECT_EQ(learned, 6);
    ASSERT_EQ(reader.Read(line.image.pixels.data(), nullptr, line.image.width, &whole, 0, &count, results,
                          nullptr, nullptr, 32),
              0);
    ASSERT_EQ(count, 7);
    EXPECT_EQ(std::string(results[0].label), "L");
    EXPECT_EQ(std::string(results[6].label), "1");
    // Position 3 is left out because its character has not been taught yet.
    for (int i : {0, 1, 2, 4, 5, 6})
        EXPECT_GE(results[i].score, 700) << i;
    // Learning again trains only what reads below the min score or as the substitute.
    omni.learnString = "LOT4711";
    ASSERT_EQ(
        OcrLearnOmniCharacters(reader, line.image.pixels.data(), line.image.width, results, count, omni), 0);
    reader.GetLearnedObjectCount(&learned);
    // At least the 4 must be added to the six. More is allowed, since a character that scored
    // below the minimum is trained again.
    EXPECT_GE(learned, 7);
    ASSERT_EQ(reader.Read(line.image.pixels.data(), nullptr, line.image.width, &whole, 0, &count, results,
                          nullptr, nullptr, 32),
              0);
    EXPECT_EQ(TextOf(results, count), "LOT4711");
    // Every character when asked to.
    omni.learnEveryCharacter = 1;
    // Kept because the next count overwrites learned.
    const int32_t before = learned;
    ASSERT_EQ(
        OcrLearnOmniCharacters(reader, line.image.pixels.data(), line.image.width, results, count, omni), 0);
    reader.GetLearnedObjectCount(&learned);
    EXPECT_EQ(learned, before + 7);
    // A one-box read with a longer learn string learns the box as the whole string.
    COfoReaderIntensityThresholding single;
    // A copy of the first box with its score set to 0, so that it counts as badly read and is
    // trained even with learnEveryCharacter off.
    OfoCharResult one = results[0];
    one.score = 0;
    omni.learnEveryCharacter = 0;
    omni.learnString = "LOGO";
    ASSERT_EQ(OcrLearnOmniCharacters(single, line.image.pixels.data(), line.image.width, &one, 1, omni), 0);
    char label[kOfoLabelBytes];
    int32_t length = 0;
    // The new reader held nothing before, so object 0 is the one just learnt. Here learned merely
    // receives an output and is no longer a count.
    ASSERT_EQ(single.GetLearnedObjectInfo(0, &learned, &length, label, nullptr, nullptr), 0);
    EXPECT_STREQ(label, "LOGO");
}

} // namespace
