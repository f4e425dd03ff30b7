// Font names, the two chunk forms and the font lists.

#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "ocr/fonts/font_files.h"
#include "ocr/fonts/global_fonts.h"
#include "ocr/tests/ofo_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Checks the font module without a session: which names are valid, how fixed and omni fonts are
// cut into chunks and put together again, how font files read back, and how the lists share their
// fonts. A writer emits the chunk for an index and advances that index, ending at -1; a reader
// takes the chunk and its index and collects the bytes in a CFontUpload, which carries the
// position from one chunk to the next. ModeOut and ModeIn set the stream mode at construction, and
// both ends of a transfer must use the same one.
struct ModeOut : CZorRawOutStream {
    ModeOut(void* block, int size, int mode) : CZorRawOutStream(block, size) { SetMode(mode); }
};
// Takes the written length as size, not the buffer's, so that reading past the last chunk fails
// instead of finding leftover bytes.
struct ModeIn : CZorRawInStream {
    ModeIn(const void* block, int size, int mode) : CZorRawInStream(block, size) { SetMode(mode); }
};

TEST(GlobalFonts, NamesThatCouldLeaveTheFontFolderAreRefused) {
    const struct {
        const char* name;
        bool valid;
    } cases[] = {{"OCRB", true},  {"lot codes 2", true}, {"", false},     {"../x", false}, {"a/b", false},
                 {"a\\b", false}, {"..", false},         {"x..y", false}, {nullptr, false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsValidFontName(c.name), c.valid) << (c.name ? c.name : "(null)");
    // The limit is inclusive: kFontMaxName characters pass and one more fails.
    EXPECT_TRUE(IsValidFontName(std::string(kFontMaxName, 'n').c_str()));
    EXPECT_FALSE(IsValidFontName(std::string(kFontMaxName + 1, 'n').c_str()));
}

TEST(GlobalFonts, FixedFontsTravelInChunksOf200Bytes) {
    std::vector<uint8_t> data(450);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        // Lives outside the chunk loop, since it gathers the chunks and knows the position
        // reached.
        CFontUpload upload;
        std::vector<int32_t> indexes;
        int32_t index = 0;
        while (index != -1) {
            char block[2048];
            ModeOut out(block, sizeof block, mode);
            // The writer overwrites index with the next one, but the reader must be told the index
            // of the chunk it is given.
            const int32_t at = index;
            indexes.push_back(at);
            ASSERT_EQ(WriteFixedFontChunk(out, data, &index), 0);
            ModeIn in(block, out.GetLength(), mode);
            int32_t next = 0;
            ASSERT_EQ(ReadFixedFontChunk(in, upload, at, &next), 0);
            // Both sides work out the next index on their own and must agree: 200, 400, then -1.
            EXPECT_EQ(next, index);
        }
        EXPECT_EQ(indexes, (std::vector<int32_t>{0, 200, 400}));
        ASSERT_TRUE(upload.Complete());
        EXPECT_EQ(upload.data, data);
    }
    // An empty font is chunk 0 alone.
    char block[64];
    ModeOut out(block, sizeof block, 2);
    int32_t index = 0;
    ASSERT_EQ(WriteFixedFontChunk(out, {}, &index), 0);
    EXPECT_EQ(index, -1);
    // Four bytes hold a single binary number, so an empty font sends its total and no separate
    // count.
    EXPECT_EQ(out.GetLength(), 4);
}

// Chunk bytes in binary form: for index 0 the total first, then the count and the bytes.
std::vector<char> FixedChunk(int64_t total, uint32_t count, uint8_t fill, bool first) {
    // Room for the two numbers and the data, with 8 bytes to spare; the block is then cut to what
    // was written. A later chunk of 100 bytes comes to 4 + 100 = 104. The total is ignored unless
    // first is set.
    std::vector<char> block(8 + count + 8);
    ModeOut out(block.data(), int(block.size()), 2);
    if (first)
        out.WriteUInt(uint32_t(total));
    out.WriteUInt(count);
    for (uint32_t i = 0; i < count; ++i)
        out.WriteUChar(fill);
    block.resize(size_t(out.GetLength()));
    return block;
}

TEST(GlobalFonts, UploadedChunksMustFollowOnAndFit) {
    CFontUpload upload;
    int32_t next = 0;
    // All sends share one upload and one next, so each result depends on the chunks sent before
    // it.
    auto send = [&](const std::vector<char>& bytes, int32_t index) {
        ModeIn in(bytes.data(), int(bytes.size()), 2);
        return ReadFixedFontChunk(in, upload, index, &next);
    };
    EXPECT_EQ(send(FixedChunk(0, 10, 1, false), 10), -1) << "no upload started";
    ASSERT_EQ(send(FixedChunk(300, 200, 1, true), 0), 0);
    EXPECT_EQ(next, 200);
    EXPECT_EQ(send(FixedChunk(0, 50, 2, false), 100), -1) << "not the position reached";
    // 300 bytes were announced and 200 have arrived, so 100 are lacking and 101 is one too many.
    EXPECT_EQ(send(FixedChunk(0, 101, 2, false), 200), -1) << "more than the font lacks";
    std::vector<char> cut = FixedChunk(0, 100, 2, false);
    // The count still promises 100 bytes, but 99 are left in the block.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(send(cut, 200), -1) << "the chunk ends early";
    // None of the refused chunks moved the position, so the proper chunk for 200 can still follow.
    EXPECT_EQ(upload.position, 200);
    ASSERT_EQ(send(FixedChunk(0, 100, 2, false), 200), 0);
    EXPECT_EQ(next, -1);
    EXPECT_TRUE(upload.Complete());
    // Bytes 199 and 299 are the last of each chunk, so they show that both landed in their own
    // place and in full.
    EXPECT_EQ(upload.data[199], 1);
    EXPECT_EQ(upload.data[299], 2);
    // Chunk 0 starts again, with a new size.
    ASSERT_EQ(send(FixedChunk(5, 5, 9, true), 0), 0);
    EXPECT_EQ(upload.data, std::vector<uint8_t>(5, 9));
    // The announced total alone gets the chunk refused; a single data byte comes with it.
    EXPECT_EQ(send(FixedChunk(1u << 30, 1, 9, true), 0), -1) << "no font is that large";
}

TEST(GlobalFonts, OmniFontsTravelRecordByRecordAndArriveUnchanged) {
    // Learned characters of a small scene.
    OfoImage image(120, 40, 200);
    image.Fill(10, 10, 22, 30, 30);
    image.Fill(40, 10, 56, 30, 30);
    image.Fill(44, 14, 52, 26, 200);
    COfoReaderIntensityThresholding reader;
    const OfoRect whole = image.Whole(), a{10, 10, 22, 30}, b{40, 10, 56, 30};
    ASSERT_EQ(reader.Train(image.pixels.data(), nullptr, 120, &a, &whole, 1, "I", 0), 0);
    // The label holds a comma and quotes, which must survive every stream mode.
    ASSERT_EQ(reader.Train(image.pixels.data(), nullptr, 120, &b, &whole, 5, "O,\"x\"", 1), 0);
    uint8_t* exported = nullptr;
    int32_t length = 0;
    ASSERT_EQ(reader.ExportLearnedObjects(&exported, &length), 0);
    const std::vector<uint8_t> learned(exported, exported + length);
    std::free(exported);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        std::vector<char> stream(16384);
        // All chunks of the font go into one stream, one after the other, because ReadOmniFontData
        // reads the whole sequence in one call.
        ModeOut out(stream.data(), int(stream.size()), mode);
        std::vector<int32_t> indexes;
        for (int32_t index = 0; index != -1;) {
            indexes.push_back(index);
            ASSERT_EQ(WriteOmniFontChunk(out, learned, &index), 0);
        }
        // Two learned characters give two records, and the index counts records, not bytes.
        EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1}));
        ModeIn in(stream.data(), out.GetLength(), mode);
        std::vector<uint8_t> back;
        ASSERT_EQ(ReadOmniFontData(in, back), 0);
        EXPECT_EQ(back, learned);
        // A truncated transfer is refused.
        ModeIn cut(stream.data(), out.GetLength() - 3, mode);
        EXPECT_EQ(ReadOmniFontData(cut, back), -1);
    }
    // A count that is no multiple of 344 is refused; no records is chunk 0 alone.
    char block[16];
    ModeOut out(block, sizeof block, 2);
    // 345 stands where the total belongs and is one byte more than a single record.
    out.WriteUInt(345);
    ModeIn in(block, out.GetLength(), 2);
    CFontUpload upload;
    int32_t next = 0;
    EXPECT_EQ(ReadOmniFontChunk(in, upload, 0, &next), -1);
    ModeOut empty(block, sizeof block, 2);
    int32_t index = 0;
    ASSERT_EQ(WriteOmniFontChunk(empty, {}, &index), 0);
    EXPECT_EQ(index, -1);
    ModeIn emptyIn(block, empty.GetLength(), 2);
    std::vector<uint8_t> none;
    ASSERT_EQ(ReadOmniFontData(emptyIn, none), 0);
    // Learned data begins with a four-byte length, so a font without records comes back as four
    // zero bytes and not as an empty vector.
    EXPECT_EQ(none, std::vector<uint8_t>(4, 0));
}

TEST(GlobalFonts, FontFilesReadBackWhateverValidNameTheyHold) {
    // Names whose quoted form is longer than the name itself: escaped bytes take four characters.
    std::vector<uint8_t> learned(4 + 344, 0);
    // The length header is little-endian: 344 is 1 x 256 + 88, so the bytes are 88 and 1. One
    // record of zeros follows.
    learned[0] = 344 & 0xFF;
    learned[1] = 344 >> 8;
    for (const std::string& name : {std::string("lot, \"A\""), std::string(kFontMaxName, '\xff'),
                                    "L" + std::string(64, '\xff') + "OT"}) {
        SCOPED_TRACE(name.size());
        ASSERT_TRUE(IsValidFontName(name.c_str()));
        CGlobalOmniFont omni, omniBack;
        omni.name = name.c_str();
        omni.description = "lot codes";
        omni.learned = learned;
        CPieceTableStream omniFile;
        WriteOmniFontFile(omniFile, omni);
        ASSERT_TRUE(ReadOmniFontFile(omniFile, omniBack));
        EXPECT_EQ(std::string(omniBack.name), name);
        EXPECT_EQ(std::string(omniBack.description), "lot codes");
        EXPECT_EQ(omniBack.learned, learned);
        CGlobalFixedFont fixed, fixedBack;
        fixed.name = name.c_str();
        // Fixed font data needs no header or record size here, so three arbitrary bytes will do.
        fixed.data = {1, 2, 3};
        CPieceTableStream fixedFile;
        WriteFixedFontFile(fixedFile, fixed);
        ASSERT_TRUE(ReadFixedFontFile(fixedFile, fixedBack));
        EXPECT_EQ(std::string(fixedBack.name), name);
        EXPECT_EQ(fixedBack.data, fixed.data);
    }
}

TEST(GlobalFonts, ListsCountChangesAndKeepReplacedFontsAliveForTheirHolders) {
    CGlobalOmniFontList list;
    auto font = std::make_shared<CGlobalOmniFont>();
    font->name = "LOT";
    font->learned = {1, 2, 3};
    ASSERT_TRUE(list.Append(font));
    EXPECT_FALSE(list.Append(font)) << "names are unique";
    // The refused duplicate was not counted as a change.
    EXPECT_EQ(list.GetChangeCount(), 1u);
    auto held = list.Find("LOT");
    ASSERT_NE(held, nullptr);
    // Other holders may share the found font, so a change is made on a copy, which Replace then
    // puts in under the same name.
    auto changed = std::make_shared<CGlobalOmniFont>(*held);
    changed->learned = {9};
    ASSERT_TRUE(list.Replace(changed));
    EXPECT_EQ(held->learned, (std::vector<uint8_t>{1, 2, 3})) << "the holder still reads what it took";
    EXPECT_EQ(list.Find("LOT")->learned, (std::vector<uint8_t>{9}));
    EXPECT_EQ(list.Find("lot"), nullptr) << "names compare exactly";
    EXPECT_NE(list.Remove("LOT"), nullptr);
    EXPECT_EQ(list.Remove("LOT"), nullptr);
    // The append, the replacement and the first removal count; the refused append and the second
    // removal do not.
    EXPECT_EQ(list.GetChangeCount(), 3u);
    // The holder's pointer keeps the first font alive although the list has replaced and then
    // removed its name.
    EXPECT_EQ(held->name, CZORString("LOT"));
}

} // namespace
