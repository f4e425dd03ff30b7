// The packed 40 x 40 image, the 344-byte learned-character record, export and import.

#include "ocr/omnifont/ofo_reader.h"
#include "ocr/omnifont/ofo_records.h"
#include "ocr/tests/ofo_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Sets one pixel at a time, packs, and unpacks again. One set bit for each pixel, and no bit used
// twice, make the packing a one-to-one map that loses nothing.
TEST(OfoPackedImage, EveryPixelOwnsExactlyOneBit) {
    std::set<int> bits;
    for (int p = 0; p < kOfoNormalisedBytes; ++p) {
        uint8_t image[kOfoNormalisedBytes] = {};
        image[p] = 255;
        // Left without values on purpose: packing has to write every word, zeros included, or
        // stray bits would spoil the count below.
        uint32_t packed[kOfoPackedWords];
        // The last argument gives the direction: true packs the image into the words, false
        // unpacks the words into the image.
        PackNormalisedImage(image, packed, true);
        int set = 0, where = -1;
        for (int w = 0; w < kOfoPackedWords; ++w)
            for (int b = 0; b < 32; ++b)
                if (packed[w] >> b & 1u) {
                    ++set;
                    where = w * 32 + b;
                }
        ASSERT_EQ(set, 1) << "pixel " << p;
        // Even pixels (row + column even) live in words 0 to 24, odd ones in 25 to 49.
        const int row = p / 40, column = p % 40;
        // For example, pixel 41 is row 1, column 1, with an even sum of 2, and belongs in the
        // first 25 words. Pixel 40 is row 1, column 0, with an odd sum, and belongs in the last
        // 25.
        EXPECT_EQ(where / 32 < 25, (row + column) % 2 == 0) << "pixel " << p;
        bits.insert(where);
        uint8_t back[kOfoNormalisedBytes];
        // Filled with 7 so that a byte the unpacking skips does not pass for a 0.
        std::memset(back, 7, sizeof back);
        PackNormalisedImage(back, packed, false);
        ASSERT_EQ(std::memcmp(back, image, sizeof back), 0) << "pixel " << p;
    }
    // 1600 pixels on 1600 different bits fill the 50 words of 32 bits completely.
    EXPECT_EQ(bits.size(), size_t(kOfoNormalisedBytes));
}

TEST(OfoPackedImage, PlacesTheFirstPixelsOfEachParity) {
    uint32_t packed[kOfoPackedWords];
    uint8_t image[kOfoNormalisedBytes] = {};
    image[0] = 255; // row 0, column 0: word 24, bit 0
    PackNormalisedImage(image, packed, true);
    EXPECT_EQ(packed[24], 1u);
    // Cleared again so that the second packing starts from a single set pixel, as the first did.
    image[0] = 0;
    image[1] = 255; // row 0, column 1: word 25 + W[0][1] = 25, bit 31 - T[0][1] = 31
    PackNormalisedImage(image, packed, true);
    EXPECT_EQ(packed[25], 0x80000000u);
}

// A scene of a few blocky characters to train from.
struct TrainedReader {
    COfoReaderIntensityThresholding reader;
    OfoImage image{120, 40, 200};
    // The boxes used for training later fit the ink exactly: 12 x 20 for the bar and 16 x 20 for
    // the ring and the T. The sizes in the exported records follow from them.
    TrainedReader() {
        image.Fill(10, 10, 22, 30, 30); // a bar
        image.Fill(40, 10, 56, 30, 30); // a ring
        image.Fill(44, 14, 52, 26, 200);
        image.Fill(70, 10, 86, 14, 30); // a T
        image.Fill(76, 14, 80, 30, 30);
    }
    int Train(const OfoRect& box, const char* label, int32_t reference = 0) {
        const OfoRect whole = image.Whole();
        return reader.Train(image.pixels.data(), nullptr, image.width, &box, &whole,
                            int32_t(std::strlen(label)), label, reference);
    }
    // The order fixes the indexes: 0 is the bar, 1 the ring, trained as a reference character, and
    // 2 the T, whose label has three characters for one shape. A failed ASSERT leaves only this
    // helper, and the calling test runs on.
    void TrainAll() {
        ASSERT_EQ(Train({10, 10, 22, 30}, "I"), 0);
        ASSERT_EQ(Train({40, 10, 56, 30}, "O", 1), 0);
        ASSERT_EQ(Train({70, 10, 86, 30}, "Tee"), 0);
    }
};

// Puts the bytes together lowest first, so the record layout is checked the same way on any host.
// Each byte is widened before it is shifted.
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
float F32(const uint8_t* p) {
    const uint32_t v = U32(p);
    float f;
    // Copies the bits unchanged; a cast would convert the number instead.
    std::memcpy(&f, &v, 4);
    return f;
}

TEST(OfoLearnedRecords, ExportWritesTheRecordLayout) {
    TrainedReader t;
    t.TrainAll();
    uint8_t* buffer = nullptr;
    int32_t length = 0;
    ASSERT_EQ(t.reader.ExportLearnedObjects(&buffer, &length), 0);
    ASSERT_EQ(length, 4 + 3 * 344);
    // The header counts the bytes of the records, 1032, and not the records. It leaves out its own
    // 4 bytes.
    EXPECT_EQ(U32(buffer), 3u * 344u);
    const uint8_t* r = buffer + 4;
    EXPECT_EQ(r[0], 'I');
    EXPECT_EQ(r[1] | r[2] | r[3], 0);
    // This word tells the two kinds of label apart: 0 for a single character, held in byte 0, and
    // 1 for a longer one, as in the record of the T.
    EXPECT_EQ(U32(r + 4), 0u);
    // The height comes before the width, both as floats.
    EXPECT_EQ(F32(r + 8), 20.0f);
    EXPECT_EQ(F32(r + 12), 12.0f);
    EXPECT_EQ(U32(r + 16), 0x8003u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 20), "I");
    // The label takes 60 bytes from 20 to 79 and the packed image starts at 144. The 64 bytes
    // between them must be written as zeros.
    for (int i = 80; i < 144; ++i)
        ASSERT_EQ(r[i], 0) << i;
    EXPECT_EQ(U32(r + 344 + 16), 0x8103u); // the reference "O"
    // Byte 0 repeats the first character even for a longer label; the whole text is at byte 20.
    const uint8_t* tee = r + 2 * 344;
    EXPECT_EQ(tee[0], 'T');
    EXPECT_EQ(U32(tee + 4), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(tee + 20), "Tee");
    // The bar fills its box: the square is ink but for the last row and column, whose
    // samples reach past the box.
    uint32_t packed[kOfoPackedWords];
    // 50 words of 4 bytes from byte 144 on end exactly at the record's 344 bytes.
    for (int w = 0; w < kOfoPackedWords; ++w)
        packed[w] = U32(r + 144 + 4 * w);
    uint8_t square[kOfoNormalisedBytes];
    PackNormalisedImage(square, packed, false);
    for (int y = 0; y < 39; ++y)
        for (int x = 0; x < 39; ++x)
            ASSERT_EQ(square[y * 40 + x], 255) << x << "," << y;
    // The export allocates the buffer and hands it over, so the caller has to free it.
    std::free(buffer);
}

TEST(OfoLearnedRecords, ExportImportExportIsByteIdenticalAndReadsAlike) {
    TrainedReader t;
    t.TrainAll();
    uint8_t* first = nullptr;
    int32_t length = 0;
    ASSERT_EQ(t.reader.ExportLearnedObjects(&first, &length), 0);
    COfoReaderIntensityThresholding copy;
    ASSERT_EQ(copy.LoadLearnedObjectList(first, length), 0);
    uint8_t* second = nullptr;
    int32_t secondLength = 0;
    ASSERT_EQ(copy.ExportLearnedObjects(&second, &secondLength), 0);
    ASSERT_EQ(secondLength, length);
    EXPECT_EQ(std::memcmp(first, second, size_t(length)), 0);
    // Features computed on import equal those of training: the copy reads the scene alike.
    OfoCharResult a[8] = {}, b[8] = {};
    int32_t na = 0, nb = 0;
    const OfoRect whole = t.image.Whole();
    ASSERT_EQ(
        t.reader.Read(t.image.pixels.data(), nullptr, t.image.width, &whole, 0, &na, a, nullptr, nullptr, 8),
        0);
    ASSERT_EQ(
        copy.Read(t.image.pixels.data(), nullptr, t.image.width, &whole, 0, &nb, b, nullptr, nullptr, 8), 0);
    // Labels are joined without separators, so these five characters come from three results.
    EXPECT_EQ(TextOf(a, na), "IOTee");
    ASSERT_EQ(na, nb);
    for (int32_t i = 0; i < na; ++i) {
        // A full score on the trained scene needs exact features. Matching scores in the copy show
        // that what it computed from the packed image agrees.
        EXPECT_EQ(a[i].score, 1000);
        EXPECT_EQ(b[i].score, a[i].score);
        EXPECT_EQ(b[i].index, a[i].index);
    }
    std::free(first);
    std::free(second);
}

TEST(OfoLearnedRecords, ImportRejectsCountsThatDoNotFitTheBuffer) {
    TrainedReader t;
    t.TrainAll();
    uint8_t* good = nullptr;
    int32_t length = 0;
    ASSERT_EQ(t.reader.ExportLearnedObjects(&good, &length), 0);
    std::vector<uint8_t> base(good, good + length);
    std::free(good);
    // Overwrites only the header, lowest byte first, and leaves the three valid records in place.
    auto withCount = [&](uint32_t count) {
        std::vector<uint8_t> v = base;
        for (int i = 0; i < 4; ++i)
            v[size_t(i)] = uint8_t(count >> (8 * i));
        return v;
    };
    std::vector<uint8_t> nanHeight = base;
    const float nan = std::nanf("");
    // Behind the header and the first record, this is the height of the second one. The first
    // record is still good when the import meets the fault.
    std::memcpy(nanHeight.data() + 4 + 344 + 8, &nan, 4);
    std::vector<uint8_t> hugeWidth = base;
    const float huge = 3e9f;
    // The width of the first record. 3e9 is finite, but larger than a 32-bit signed integer can
    // hold.
    std::memcpy(hugeWidth.data() + 4 + 12, &huge, 4);
    // 345 is not a whole number of records, 4 * 344 = 1376 is more than the 1032 bytes present,
    // 0xFFFFFEA8 is -344 when read as signed, and 3 bytes cannot even hold the header.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"345 bytes", withCount(345)},
        {"more records than bytes", withCount(4 * 344)},
        {"negative count", withCount(0xFFFFFEA8u)},
        {"short buffer", std::vector<uint8_t>(base.begin(), base.begin() + 3)},
        {"NaN height", nanHeight},
        {"width beyond any box", hugeWidth},
    };
    for (const Case& c : cases) {
        COfoReaderIntensityThresholding reader;
        // A good list is loaded first, so the count of 0 afterwards shows that a failed import
        // leaves the reader empty: neither the old list nor the records ahead of the bad one
        // survive.
        ASSERT_EQ(reader.LoadLearnedObjectList(base.data(), int64_t(base.size())), 0);
        EXPECT_EQ(reader.LoadLearnedObjectList(c.data.data(), int64_t(c.data.size())), -75) << c.name;
        // Starts at -1 so that a call that writes nothing cannot pass for an empty list.
        int32_t count = -1;
        reader.GetLearnedObjectCount(&count);
        EXPECT_EQ(count, 0) << c.name;
    }
    // A buffer longer than its count is fine; only the counted records load.
    std::vector<uint8_t> longer = withCount(344);
    COfoReaderIntensityThresholding reader;
    ASSERT_EQ(reader.LoadLearnedObjectList(longer.data(), int64_t(longer.size())), 0);
    int32_t count = 0;
    reader.GetLearnedObjectCount(&count);
    EXPECT_EQ(count, 1);
}

TEST(OfoLearnedRecords, SingleCharacterRecordsTakeTheirLabelFromByteZero) {
    // All zeros to begin with, so the word at byte 4 marks the label as a single character.
    std::vector<uint8_t> buffer(4 + 344, 0);
    // 344 is 0x158, stored as 0x58 and then 0x01.
    buffer[0] = 344 & 0xFF;
    buffer[1] = 344 >> 8;
    uint8_t* r = buffer.data() + 4;
    r[0] = 'K';
    const float size = 10.0f;
    std::memcpy(r + 8, &size, 4);
    std::memcpy(r + 12, &size, 4);
    // Copies the 29 characters without their terminator; the zeros already in the buffer end the
    // text.
    std::memcpy(r + 20, "garbage that is not the label", 29);
    COfoReaderIntensityThresholding reader;
    ASSERT_EQ(reader.LoadLearnedObjectList(buffer.data(), int64_t(buffer.size())), 0);
    int32_t count = 0, length = 0, height = 0, width = 0;
    char label[kOfoLabelBytes];
    ASSERT_EQ(reader.GetLearnedObjectInfo(0, &count, &length, label, &height, &width), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(length, 1);
    EXPECT_STREQ(label, "K");
    EXPECT_EQ(height, 10);
    EXPECT_EQ(width, 10);
}

TEST(OfoLearnedRecords, ListOperationsKeepOrderAndRecycleNodes) {
    TrainedReader t;
    t.TrainAll();
    int32_t count = 0;
    // With no detail asked for, the position is not checked and 5 passes. Asking for the length,
    // as the call below does, makes a position past the end an error.
    EXPECT_EQ(t.reader.GetLearnedObjectInfo(5, &count, nullptr, nullptr, nullptr, nullptr), 0); // count only
    EXPECT_EQ(count, 3);
    int32_t length = 0;
    EXPECT_EQ(t.reader.GetLearnedObjectInfo(3, &count, &length, nullptr, nullptr, nullptr), -75);
    EXPECT_EQ(t.reader.RemoveLearnedObject(3), -75);
    EXPECT_EQ(t.reader.RemoveLearnedObject(-1), -75);
    // Removing the last and training anew leaves the new character at the tail.
    ASSERT_EQ(t.reader.RemoveLearnedObject(2), 0);
    // The bar is trained again under a new label, so a node put back in its old place would show
    // up in the order.
    ASSERT_EQ(t.Train({10, 10, 22, 30}, "l"), 0);
    char label[kOfoLabelBytes];
    ASSERT_EQ(t.reader.GetLearnedObjectInfo(2, &count, &length, label, nullptr, nullptr), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(label, "l");
    // Later characters move down by one, so an index taken before a removal is no longer good
    // after it.
    ASSERT_EQ(t.reader.RemoveLearnedObject(0), 0);
    ASSERT_EQ(t.reader.GetLearnedObjectInfo(0, &count, &length, label, nullptr, nullptr), 0);
    EXPECT_STREQ(label, "O");
    EXPECT_EQ(t.reader.ClearLearnedObjects(), 0);
    t.reader.GetLearnedObjectCount(&count);
    EXPECT_EQ(count, 0);
    // 0 is accepted and 1 is refused.
    EXPECT_EQ(t.reader.SetFeatureMode(0), 0);
    EXPECT_EQ(t.reader.SetFeatureMode(1), -75);
}

// A label that is too long is cut and not refused: 80 characters go in and the training still
// succeeds. The record has 60 bytes for the label, which leaves 59 and a terminator.
TEST(OfoLearnedRecords, TrainingKeepsFiftyNineCharactersOfALongLabel) {
    TrainedReader t;
    const std::string label(80, 'x');
    const OfoRect box{10, 10, 22, 30};
    const OfoRect whole = t.image.Whole();
    ASSERT_EQ(
        t.reader.Train(t.image.pixels.data(), nullptr, t.image.width, &box, &whole, 80, label.c_str(), 0), 0);
    int32_t count = 0, length = 0;
    char out[kOfoLabelBytes];
    ASSERT_EQ(t.reader.GetLearnedObjectInfo(0, &count, &length, out, nullptr, nullptr), 0);
    EXPECT_EQ(length, 59);
    // Building the string from the buffer relies on that terminator being written.
    EXPECT_EQ(std::string(out), label.substr(0, 59));
}

} // namespace
