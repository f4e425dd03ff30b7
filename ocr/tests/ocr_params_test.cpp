// The OCR tool's parameter records and match string.

#include "foundation/stream/raw_stream.h"
#include "ocr/ocr_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Raw streams in a chosen encoding.
struct ModeOut : CZorRawOutStream {
    // The encoding is set in the constructor, before a record touches the stream, so one mode
    // holds for the whole record.
    ModeOut(void* block, int size, int mode) : CZorRawOutStream(block, size) { SetMode(mode); }
};
struct ModeIn : CZorRawInStream {
    ModeIn(const void* block, int size, int mode) : CZorRawInStream(block, size) { SetMode(mode); }
};

// Writes into a block of 8192 bytes, the upper limit for a record here, then cuts it to the length
// the stream reports. The cut matters: tests compare these vectors, check their size and shorten
// them from the end.
template <typename Record> std::vector<char> Written(const Record& record, int mode) {
    std::vector<char> block(8192);
    ModeOut out(block.data(), int(block.size()), mode);
    record.Write(out);
    block.resize(size_t(out.GetLength()));
    return block;
}

// The stream is given exactly the vector's size, so a shortened vector ends the stream early. The
// record's own status comes back, 0 when it was read.
template <typename Record> int ReadBack(Record& record, const std::vector<char>& bytes, int mode) {
    ModeIn in(bytes.data(), int(bytes.size()), mode);
    return record.Read(in);
}

TEST(OcrParams, RecordsReadBackWhatTheyWriteInEveryEncoding) {
    COCROmniFontParams omni;
    omni.polarity = 1;
    omni.minCharacterScore = 850;
    omni.minCharacterWidth = -3;
    omni.maxCharacterCount = 300;
    omni.learnInputBit = 12;
    // Quotes, a comma and a space must come back as text, even where an encoding uses such
    // characters itself.
    omni.learnString = "LOT \"7\", 4711";
    COCRReaderParams reader;
    reader.Score = 700;
    reader.MatchStringDigitalRelearnBit = 3;
    reader.MatchString = "ABC,123";
    COCRFixedFontParams fixed;
    // 1.25 and 0.5 are exact in binary, so the values read back can be compared with EXPECT_EQ in
    // each encoding.
    fixed.XScale = 1.25f;
    fixed.fPP3 = 0.5f;
    fixed.fieldingLayout = "[A-Z]{3}";
    COCRFieldStrings fields;
    fields.FieldStrings[0] = "0123456789";
    // Slot 49 lies far behind slot 0, so a read that stops early or shifts the slots shows here.
    fields.FieldStrings[49] = "XYZ";
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        COCROmniFontParams omni2;
        ASSERT_EQ(ReadBack(omni2, Written(omni, mode), mode), 0);
        EXPECT_EQ(omni2.polarity, 1);
        EXPECT_EQ(omni2.minCharacterScore, 850);
        EXPECT_EQ(omni2.minCharacterWidth, -3);
        EXPECT_EQ(omni2.maxCharacterCount, 300);
        EXPECT_EQ(omni2.learnInputBit, 12);
        EXPECT_STREQ(omni2.learnString, "LOT \"7\", 4711");
        // Writing the record just read must give the same bytes, which also covers written fields
        // not compared singly above.
        EXPECT_EQ(Written(omni2, mode), Written(omni, mode));
        COCRReaderParams reader2;
        ASSERT_EQ(ReadBack(reader2, Written(reader, mode), mode), 0);
        EXPECT_EQ(reader2.Score, 700);
        EXPECT_EQ(reader2.MatchStringDigitalRelearnBit, 3);
        EXPECT_STREQ(reader2.MatchString, "ABC,123");
        COCRFixedFontParams fixed2;
        ASSERT_EQ(ReadBack(fixed2, Written(fixed, mode), mode), 0);
        EXPECT_EQ(fixed2.XScale, 1.25f);
        EXPECT_EQ(fixed2.fPP3, 0.5f);
        EXPECT_STREQ(fixed2.fieldingLayout, "[A-Z]{3}");
        COCRFieldStrings fields2;
        ASSERT_EQ(ReadBack(fields2, Written(fields, mode), mode), 0);
        EXPECT_STREQ(fields2.FieldStrings[0], "0123456789");
        EXPECT_STREQ(fields2.FieldStrings[49], "XYZ");
    }
}

TEST(OcrParams, ATruncatedRecordChangesNothing) {
    COCROmniFontParams omni;
    // A fresh record has scanMode 0, so a 2 in the target would betray a partly applied read.
    omni.scanMode = 2;
    std::vector<char> bytes = Written(omni, 2);
    bytes.resize(bytes.size() / 2);
    COCROmniFontParams target;
    EXPECT_NE(ReadBack(target, bytes, 2), 0);
    EXPECT_EQ(target.scanMode, 0);
    COCRFieldStrings fields;
    fields.FieldStrings[3] = "AB";
    std::vector<char> cut = Written(fields, 2);
    // Only three bytes are missing, so the failure comes late; slot 3 must still hold "kept", so
    // strings may not be stored as they are read.
    cut.resize(cut.size() - 3);
    COCRFieldStrings fieldsTarget;
    fieldsTarget.FieldStrings[3] = "kept";
    EXPECT_NE(ReadBack(fieldsTarget, cut, 2), 0);
    EXPECT_STREQ(fieldsTarget.FieldStrings[3], "kept");
}

TEST(OcrParams, AutoFieldingStoresNoStringsAndFollowsTheMatchString) {
    COCRReaderParams reader;
    COCRFieldStrings fields;
    fields.AutoFielding = true;
    for (auto& f : fields.FieldStrings)
        f = "old";
    EXPECT_FALSE(SetOcrMatchString(reader, fields, nullptr));
    // A null pointer and 50 characters are refused before a slot changes; the 49 characters
    // further down are accepted.
    EXPECT_FALSE(SetOcrMatchString(reader, fields, std::string(50, 'A').c_str()));
    EXPECT_STREQ(fields.FieldStrings[0], "old");
    // Each character gets its own slot, "X", "7", "Q", and the slots behind them are emptied, so
    // no "old" is left.
    ASSERT_TRUE(SetOcrMatchString(reader, fields, "X7Q"));
    EXPECT_STREQ(reader.MatchString, "X7Q");
    EXPECT_STREQ(fields.FieldStrings[0], "X");
    EXPECT_STREQ(fields.FieldStrings[2], "Q");
    for (int i = 3; i < kOcrFieldCount; ++i)
        EXPECT_TRUE(fields.FieldStrings[i].IsEmpty()) << i;
    EXPECT_TRUE(SetOcrMatchString(reader, fields, std::string(49, 'A').c_str()));
    EXPECT_EQ(Written(fields, 2).size(), 1u); // the flag alone
    // Without auto-fielding the strings stay as they are.
    fields.AutoFielding = false;
    // Slot 1 still holds "A" from the 49-character string; fielding "Z" would have emptied it.
    ASSERT_TRUE(SetOcrMatchString(reader, fields, "Z"));
    EXPECT_STREQ(fields.FieldStrings[1], "A");
}

} // namespace
