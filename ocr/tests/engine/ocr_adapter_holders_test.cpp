// The adapter's value holders: snapshots replayed from their "set" lines, the result holder and
// the font data buffer.
#include "ocr/engine/image_files.h"
#include "ocr/engine/ocr_results.h"
#include "ocr/engine/ocr_snapshot.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reads a snapshot the way a command-driven test run would: every "set key value" line into a
// fresh configuration; the last line names the mode and the image.
bool ReplaySnapshot(const std::string& path, OcrConfigData* c, std::string* last) {
    // Returns false at the first "set" line that has no value or an unknown key, so a key added to
    // the snapshot writer must be added here as well. A file that does not open yields no lines:
    // the result is true, but last stays as the caller passed it.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can only match at the start, so this asks whether
        // the line begins with "set ". Other lines overwrite each other in last, and the final one
        // remains.
        if (line.rfind("set ", 0) != 0) {
            *last = line;
            continue;
        }
        // The search starts behind "set ". In "set colScale 1.5" the space is found at 12, the key
        // is the 8 characters from 4 on, and the value is the whole rest of the line, further
        // spaces included.
        const size_t space = line.find(' ', 4);
        if (space == std::string::npos)
            return false;
        const std::string key = line.substr(4, space - 4);
        const std::string value = line.substr(space + 1);
        // Both number forms are taken from every value before the key is known. A text value such
        // as a layout simply gives 0, and the branch for its key uses the string instead.
        const long n = std::strtol(value.c_str(), nullptr, 10);
        const float f = std::strtof(value.c_str(), nullptr);
        // This list and intKeys below are matched by index, so an entry added or moved in one
        // needs the same change in the other.
        int32_t* ints[] = {&c->readType,
                           &c->imageWidth,
                           &c->imageHeight,
                           &c->imageCondition,
                           &c->contrast,
                           &c->checksumFunction,
                           &c->trainingCharBoxTop,
                           &c->trainingCharBoxLeft,
                           &c->trainingCharBoxBottom,
                           &c->trainingCharBoxRight};
        const char* intKeys[] = {"readType",
                                 "imageWidth",
                                 "imageHeight",
                                 "imageCondition",
                                 "contrast",
                                 "checksumFunction",
                                 "trainingCharBoxTop",
                                 "trainingCharBoxLeft",
                                 "trainingCharBoxBottom",
                                 "trainingCharBoxRight"};
        bool known = false;
        for (size_t i = 0; i < std::size(intKeys); ++i)
            if (key == intKeys[i]) {
                *ints[i] = int32_t(n);
                known = true;
            }
        // The array settings have one line per element, with the index as the last character of
        // the key: lPP3 goes to lPP[3].
        for (int i = 0; i < 8; ++i) {
            if (key == "lPP" + std::to_string(i)) {
                c->lPP[i] = int32_t(n);
                known = true;
            }
            if (key == "fPP" + std::to_string(i)) {
                c->fPP[i] = f;
                known = true;
            }
        }
        // Keys already stored above match none of these names and reach the last test, where known
        // keeps them from counting as errors. The training character travels as a number, so 'K'
        // arrives as 75.
        if (key == "fieldingLayout")
            c->fieldingLayout = value.c_str();
        else if (key == "fontFilePath")
            c->fontFilePath = value.c_str();
        else if (key == "trainingString")
            c->trainingString = value.c_str();
        else if (key == "trainingChar")
            c->trainingChar = uint8_t(n);
        else if (key == "colScale")
            c->colScale = f;
        else if (key == "rowScale")
            c->rowScale = f;
        else if (!known)
            return false;
    }
    return true;
}

// The values are chosen away from the defaults, apart from the last two floats, so that a line
// missing from the snapshot shows up as a difference. The width of 33 is no multiple of four,
// which makes the bitmap pad its rows.
OcrConfigData SampleConfig() {
    OcrConfigData c;
    c.readType = 2;
    c.imageWidth = 33;
    c.imageHeight = 17;
    c.imageCondition = 5;
    c.contrast = 2;
    c.checksumFunction = 3;
    c.fieldingLayout = "[A..Z]*3[0..9|-]";
    c.fontFilePath = "/tmp/fonts/ocra.eft";
    c.trainingChar = 'K';
    c.trainingString = "KL123";
    c.trainingCharBoxTop = 2;
    c.trainingCharBoxLeft = 3;
    c.trainingCharBoxBottom = 14;
    c.trainingCharBoxRight = 11;
    c.colScale = 1.5f;
    c.rowScale = 2.25f;
    const int32_t l[8] = {2, 77, -4, 3, 1, 5, 9, 1};
    // These fractions are exact in binary and short in decimal, so they come back from text bit
    // for bit. A value like 0.1 would depend on how many digits are printed.
    const float f[8] = {0.125f, 0.25f, 0.5f, 0.75f, 1.0f, 12.5f, 0, 0};
    std::memcpy(c.lPP, l, sizeof l);
    std::memcpy(c.fPP, f, sizeof f);
    return c;
}

// Compares the settings common to both modes, then only those the given mode carries: the training
// settings for calibrate, the scales for read.
void ExpectSameSettings(const OcrConfigData& a, const OcrConfigData& b, bool calibrate) {
    EXPECT_EQ(a.readType, b.readType);
    EXPECT_EQ(a.imageWidth, b.imageWidth);
    EXPECT_EQ(a.imageHeight, b.imageHeight);
    EXPECT_EQ(a.imageCondition, b.imageCondition);
    EXPECT_EQ(a.contrast, b.contrast);
    EXPECT_EQ(a.checksumFunction, b.checksumFunction);
    EXPECT_STREQ(a.fieldingLayout, b.fieldingLayout);
    EXPECT_STREQ(a.fontFilePath, b.fontFilePath);
    // Compares the bytes of the whole array, so the floats must match exactly, without any
    // tolerance.
    EXPECT_EQ(0, std::memcmp(a.lPP, b.lPP, sizeof a.lPP));
    EXPECT_EQ(0, std::memcmp(a.fPP, b.fPP, sizeof a.fPP));
    if (calibrate) {
        EXPECT_EQ(a.trainingChar, b.trainingChar);
        EXPECT_STREQ(a.trainingString, b.trainingString);
        EXPECT_EQ(a.trainingCharBoxTop, b.trainingCharBoxTop);
        EXPECT_EQ(a.trainingCharBoxLeft, b.trainingCharBoxLeft);
        EXPECT_EQ(a.trainingCharBoxBottom, b.trainingCharBoxBottom);
        EXPECT_EQ(a.trainingCharBoxRight, b.trainingCharBoxRight);
    } else {
        EXPECT_EQ(a.colScale, b.colScale);
        EXPECT_EQ(a.rowScale, b.rowScale);
    }
}

TEST(OcrSnapshot, SetLinesReplayToTheConfigurationAndTheImageReadsBack) {
    EngineScratch scratch;
    const OcrConfigData original = SampleConfig();
    std::vector<uint8_t> image(size_t(original.imageWidth * original.imageHeight));
    // The cast keeps the low byte, so pixel 37 holds 259 - 256 = 3. Since 7 is odd, the pattern
    // repeats only after 256 pixels, and a shifted or flipped row would not match.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);

    for (const bool calibrate : {true, false}) {
        const std::string command = scratch.File(calibrate ? "cal.cmd" : "read.cmd");
        const std::string bmp = scratch.File(calibrate ? "cal.bmp" : "read.bmp");
        ASSERT_EQ(WriteOcrSnapshot(original, calibrate ? OcrSnapshotMode::Calibrate : OcrSnapshotMode::Read,
                                   command.c_str(), bmp.c_str(), image.data()),
                  0);
        // Starts from defaults, so whatever matches the original afterwards was carried by the
        // file.
        OcrConfigData replayed;
        std::string last;
        ASSERT_TRUE(ReplaySnapshot(command, &replayed, &last));
        ExpectSameSettings(original, replayed, calibrate);
        // The final line has to name both the mode and the image path. This also catches a command
        // file that could not be read, as last would then be empty.
        EXPECT_EQ(last, std::string(calibrate ? "calibrate " : "read ") + bmp);
        if (!calibrate) { // a read snapshot carries no training settings
            EXPECT_EQ(replayed.trainingChar, 0);
        }

        // Reads the bitmap back through the engine's own reader. The record owns its pixels apart
        // from the file, so the file can be closed first and the record is freed at the end.
        EngineFile* file = nullptr;
        ASSERT_EQ(EngineFileOpen(&file, bmp.c_str(), "rb"), 0);
        EngineImage record;
        int32_t status = 0;
        ASSERT_EQ(ReadBmpAsGrey(&record, file, &status), 0);
        EngineFileClose(file);
        // The size is asserted before the pixels are compared, because the comparison reads as
        // many bytes as the original image has.
        ASSERT_EQ(record.width, original.imageWidth);
        ASSERT_EQ(record.height, original.imageHeight);
        EXPECT_EQ(0, std::memcmp(record.data, image.data(), image.size()));
        FreeEngineImage(&record);
    }

    // Empty texts leave their lines out.
    OcrConfigData plain = original;
    plain.fieldingLayout.Empty();
    plain.fontFilePath.Empty();
    plain.trainingString.Empty();
    const std::string command = scratch.File("plain.cmd");
    // Calibrate mode is needed here: a read snapshot has no training settings, so a missing
    // trainingString line would prove nothing.
    ASSERT_EQ(WriteOcrSnapshot(plain, OcrSnapshotMode::Calibrate, command.c_str(),
                               scratch.File("p.bmp").c_str(), image.data()),
              0);
    std::ifstream in(command);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("fieldingLayout"), std::string::npos);
    EXPECT_EQ(text.find("fontFilePath"), std::string::npos);
    EXPECT_EQ(text.find("trainingString"), std::string::npos);
    // A match at 0 means the text begins with these lines, which fixes their order and their plain
    // "set key value" form.
    EXPECT_EQ(text.rfind("set readType 2\nset imageWidth 33\nset imageHeight 17\n", 0), 0u);
}

// Each call has a single bad argument, so its code can be put down to that argument. Null names
// give -1003, and names that cannot be created give -1061 for the command file and -1060 for the
// image.
TEST(OcrSnapshot, FailuresHaveTheirCodes) {
    EngineScratch scratch;
    const OcrConfigData c = SampleConfig();
    std::vector<uint8_t> image(size_t(c.imageWidth * c.imageHeight));
    const std::string command = scratch.File("a.cmd");
    // The parent folders do not exist, so a file cannot be created under this path.
    const std::string missing = scratch.File("no/such/folder/x");
    EXPECT_EQ(WriteOcrSnapshot(c, OcrSnapshotMode::Read, nullptr, "x.bmp", image.data()), -1003);
    EXPECT_EQ(WriteOcrSnapshot(c, OcrSnapshotMode::Read, missing.c_str(), "x.bmp", image.data()), -1061);
    EXPECT_EQ(WriteOcrSnapshot(c, OcrSnapshotMode::Read, command.c_str(), nullptr, image.data()), -1003);
    EXPECT_EQ(WriteOcrSnapshot(c, OcrSnapshotMode::Read, command.c_str(), missing.c_str(), image.data()),
              -1060);
}

TEST(OcrResults, AccessorsAnswerZeroWhenInvalidOrOutOfRange) {
    OcrResultData data;
    data.count = 3;
    // Bits 0 and 5.
    data.warnings = 0x21;
    data.contrastFound = 2;
    data.imageCondition = 4;
    data.skew = 1.5f;
    const char text[] = "A 7";
    // Each field starts from its own base and moves with the index, so an accessor that reads the
    // wrong entry or the wrong field returns a visibly different number.
    for (int i = 0; i < 3; ++i) {
        OcrResultChar& e = data.entries[i];
        e.code = text[i];
        e.symbolSet = 0xFFFF;
        e.row = 10 + i;
        e.col = 20 + i;
        e.box[0] = 1 + i;
        e.box[1] = 2 + i;
        e.box[2] = 3 + i;
        e.box[3] = 4 + i;
        e.fontIndex = i;
        e.confidence = 90.0f - 10 * i;
        e.testScore = 0.5f + i;
        e.correlation = 80.0f + i;
    }
    // The first two values are the row and column scale, which RowScale() and ColScale() return
    // further down. SummariseResults fills in the means and must leave the scales alone.
    OcrResultSummary summary{1.5f, 2.0f, 0, 0, 0, 4096};
    SummariseResults(data, &summary);
    // The blank at index 1 stays out of the means.
    EXPECT_FLOAT_EQ(summary.meanConfidence, 80.0f);
    EXPECT_FLOAT_EQ(summary.meanCorrelation, 81.0f);
    EXPECT_FLOAT_EQ(summary.meanTestScore, 1.5f);

    OcrResults results;
    // The corners start at 9, so zeros afterwards prove that a refused Box() call clears its
    // outputs and does not just leave them.
    int32_t t = 9, l = 9, b = 9, r = 9;
    EXPECT_EQ(results.Count(), 0);
    EXPECT_EQ(results.Box(0, &t, &l, &b, &r), 0);
    // The combined bits are 0 only if all four corners are 0.
    EXPECT_EQ(t | l | b | r, 0);

    results.Set(data, summary);
    // The checks that follow run on a copy, so they also show that copying carries the entries,
    // the summary and the valid state.
    OcrResults copy = results;
    EXPECT_EQ(copy.Count(), 3);
    EXPECT_STREQ(copy.String(), "A 7");
    EXPECT_EQ(copy.CharCode(2), '7');
    ASSERT_EQ(copy.Box(2, &t, &l, &b, &r), 1);
    // The corners come out as top, left, bottom, right. Entry 2 was filled with 1 + 2 to 4 + 2,
    // hence 3, 4, 5, 6.
    EXPECT_EQ(std::vector<int32_t>({t, l, b, r}), std::vector<int32_t>({3, 4, 5, 6}));
    EXPECT_FLOAT_EQ(copy.Confidence(2), 70.0f);
    EXPECT_FLOAT_EQ(copy.TestScore(2), 2.5f);
    EXPECT_FLOAT_EQ(copy.CorrelationScore(2), 82.0f);
    EXPECT_EQ(copy.Warnings(), 0x21);
    EXPECT_EQ(copy.ContrastFound(), 2);
    EXPECT_EQ(copy.ImageCondition(), 4);
    EXPECT_FLOAT_EQ(copy.RowScale(), 1.5f);
    EXPECT_FLOAT_EQ(copy.ColScale(), 2.0f);
    // The limit is the count of 3, so index 3 is already refused, and so are -1 and the much
    // larger ones.
    for (const int32_t i : {-1, 3, 149, 150}) {
        EXPECT_EQ(copy.CharCode(i), 0) << i;
        EXPECT_EQ(copy.Confidence(i), 0) << i;
        EXPECT_EQ(copy.Box(i, &t, &l, &b, &r), 0) << i;
        EXPECT_EQ(t | l | b | r, 0) << i;
    }
    // After this the entries answer like those of a holder that was never set, even for index 0,
    // which was good a moment ago.
    copy.Invalidate();
    EXPECT_EQ(copy.CharCode(0), 0);
    EXPECT_EQ(copy.Warnings(), 0);
    EXPECT_EQ(copy.RowScale(), 0);

    // A count beyond the list is held to the list.
    data.count = 100000;
    // A caller loops up to Count(), so passing 100000 through would lead it far beyond the stored
    // entries.
    results.Set(data, summary);
    EXPECT_EQ(results.Count(), kOcrResultCapacity);
}

// Follows the buffer through assignment, a write and read back, failed file calls and resizing.
TEST(OcrFontData, CopiesResizesAndMovesThroughHostFiles) {
    EngineScratch scratch;
    const uint8_t bytes[] = {9, 8, 7, 6, 5};
    OcrFontData data(bytes, 5);
    // The name is also the path that WriteFile() and ReadFile() use, so it has to be set before
    // either call.
    data.SetName(scratch.File("font.eft").c_str());
    OcrFontData copy;
    copy = data;
    EXPECT_STREQ(copy.Name(), data.Name());
    ASSERT_EQ(copy.Length(), 5);
    // Different addresses show that the copy has a buffer of its own. With a shared one, resizing
    // the copy below would touch the original.
    EXPECT_NE(copy.Bytes(), data.Bytes());
    EXPECT_EQ(0, std::memcmp(copy.Bytes(), bytes, 5));

    ASSERT_EQ(data.WriteFile(), 0);
    OcrFontData back;
    // Only the name is handed over, so the length and the bytes must come from the file.
    back.SetName(data.Name());
    ASSERT_EQ(back.ReadFile(), 0);
    ASSERT_EQ(back.Length(), 5);
    EXPECT_EQ(0, std::memcmp(back.Bytes(), bytes, 5));

    OcrFontData empty;
    EXPECT_EQ(empty.WriteFile(), -1); // no name, no bytes
    empty.SetName(scratch.File("empty.eft").c_str());
    EXPECT_EQ(empty.WriteFile(), -1); // no bytes
    // back still holds five bytes from the read above. A failed read has to drop them, leaving
    // length 0 and a null pointer, so that an old font is not taken for the missing one.
    back.SetName(scratch.File("missing.eft").c_str());
    EXPECT_EQ(back.ReadFile(), -1);
    EXPECT_EQ(back.Length(), 0);
    EXPECT_EQ(back.Bytes(), nullptr);

    // Zero is a valid size and empties the buffer, while a negative size is refused.
    EXPECT_TRUE(copy.Resize(0));
    EXPECT_EQ(copy.Length(), 0);
    EXPECT_FALSE(copy.Resize(-1));
}

} // namespace
