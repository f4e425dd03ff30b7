// The ECC 000-140 decoder. Independent anchors: the CRC's catalogued check value, the symbols of
// another hand's encoder under testdata (each with its exact text), and the code table's
// shift-register encoding (the test encoder's, not the decoder's). Round trips through the test
// encoder, at the sizes the samples do not cover, are self-consistency checks.
#include "codes/matrix/data_matrix140_decoder.h"
#include "codes/matrix/data_matrix140_tables.h"
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm140_samples.h"
#include "codes/tests/dm140_test_encoder.h"
#include "codes/tests/dm_scene_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

struct Decoder : CDataMatrix140Decoder {
    explicit Decoder(int type = 14) { EXPECT_EQ(0, SetEccType(type)); }
    int Run(const std::vector<uint8_t>& modules, int size) {
        EXPECT_EQ(0, SetSize(size, size));
        return Decode(modules.data(), 0);
    }
};

TEST(DataMatrix140, CrcIsTheCatalogedKermitCheck) {
    const std::string digits = "123456789";
    EXPECT_EQ(0x2189, Ecc140Crc(0, reinterpret_cast<const uint8_t*>(digits.data()), 9));
    EXPECT_EQ(0x2189, dm140::Crc(std::vector<uint8_t>(digits.begin(), digits.end())));
    EXPECT_EQ(0, Ecc140Crc(0, nullptr, 0));
}

TEST(DataMatrix140, SettersAndMissingBuffersOrTables) {
    CDataMatrix140Decoder d;
    std::vector<uint8_t> modules(47 * 47, 0);
    // No buffers: Decode fails without touching them, also after a refused type.
    ASSERT_EQ(0, d.SetSize(9, 9));
    EXPECT_EQ(-1, d.Decode(modules.data(), 0));
    for (int type : {0, 15, -1})
        EXPECT_EQ(-3, d.SetEccType(type));
    EXPECT_EQ(-1, d.Decode(modules.data(), 0));
    for (auto [rows, columns] : {std::pair{11, 13}, {8, 8}, {10, 10}, {7, 7}, {51, 51}})
        EXPECT_EQ(-2, d.SetSize(rows, columns)) << rows << "x" << columns;
    EXPECT_EQ(-2, d.SetSizeIndex(21));
    ASSERT_EQ(0, d.SetSize(49, 49));
    EXPECT_EQ(20, d.GetSizeIndex());
    // Tables without a module order for the size, or with too short a random stream, are refused.
    ASSERT_EQ(0, d.SetEccType(14));
    Ecc140Tables missing = GetEcc140Tables();
    missing.order[4] = nullptr;
    missing.randomBytes = 100; // 31 x 31 takes 106 bytes
    d.UseTables(&missing);
    for (int size : {17, 31}) {
        ASSERT_EQ(0, d.SetSize(size, size));
        EXPECT_EQ(-1, d.Decode(modules.data(), 0)) << size;
    }
    ASSERT_EQ(0, d.SetSize(15, 15));
    EXPECT_NE(-1, d.Decode(modules.data(), 0));
    // A refused type keeps the earlier buffers and type.
    EXPECT_EQ(-3, d.SetEccType(15));
    EXPECT_EQ(14, d.GetExpectedType());
}

TEST(DataMatrix140, BuiltInTablesAsTheDataFilesGiveThem) {
    const Ecc140Tables& t = GetEcc140Tables();
    for (int i = 0; i < CDataMatrix140Decoder::kSizeCount; ++i) {
        const int count = (2 * i + 7) * (2 * i + 7);
        ASSERT_NE(nullptr, t.order[i]);
        std::vector<int> sorted(t.order[i], t.order[i] + count);
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> all(static_cast<size_t>(count));
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(all, sorted) << "size " << 2 * i + 9 << " is not a permutation of its stream bits";
    }
    EXPECT_EQ(std::vector<int>({2, 45, 10, 38, 24, 21, 1, 12, 40, 26}),
              std::vector<int>(t.order[0], t.order[0] + 10));
    ASSERT_EQ(277, t.randomBytes);
    EXPECT_EQ(std::vector<int>({0x05, 0xff, 0xc7}), std::vector<int>(t.random, t.random + 3));
    EXPECT_EQ(0x00, t.random[276]);
}

// Every sample of the other encoder, by its text; the code's rate names the level (3/4 for ECC 050,
// 1/2 for ECC 100, 1/4 for ECC 140), independently of the type number the header gives.
struct SampleCase {
    const char* file;
    int level, size;
    const char* text;
};
constexpr SampleCase kSamples[] = {
    {"01-ecc000-11x11.txt", 0, 11, "0123456789"},
    {"02-ecc000-13x13.txt", 0, 13, "HELLO WORLD"},
    {"03-ecc050-15x15.txt", 50, 15, "LOT 4711 A"},
    {"04-ecc050-17x17.txt", 50, 17, "PART-NO. 12/34,5"},
    {"05-ecc100-19x19.txt", 100, 19, "31415926535897932384"},
    {"06-ecc100-17x17.txt", 100, 17, "ABC DEF GHI"},
    {"07-ecc140-25x25.txt", 140, 25, "QC PASS 2026"},
    {"08-ecc140-25x25.txt", 140, 25, "Line 7: ok!"},
    {"09-ecc140-17x17.txt", 140, 17, "X"},
    {"10-ecc100-17x17.txt", 100, 17, "WIDE 123"},
    {"11-ecc050-13x13.txt", 50, 13, "ID 9"},
    {"12-ecc000-9x9.txt", 0, 9, "7"},
};

dm140::Sample Load(const SampleCase& c) {
    dm140::Sample s = dm140::LoadSample(MORVANTIS_DM140_SAMPLES, c.file);
    EXPECT_EQ(c.level, s.level) << c.file;
    EXPECT_EQ(c.size, s.size) << c.file;
    EXPECT_EQ(c.text, s.text) << c.file;
    return s;
}

TEST(DataMatrix140, SamplesOfAnotherEncoderDecodeToTheirText) {
    for (const SampleCase& c : kSamples) {
        SCOPED_TRACE(c.file);
        const dm140::Sample s = Load(c);
        ASSERT_EQ(c.size * c.size, static_cast<int>(s.modules.size()));
        const std::vector<uint8_t> data = dm140::DataRegion(s);
        Decoder any;
        ASSERT_EQ(0, any.Run(data, c.size));
        EXPECT_EQ(std::string(c.text), std::string(any.GetText(), static_cast<size_t>(any.GetTextLength())));
        EXPECT_EQ(0, any.m_figure2);
        const int type = any.m_eccType;
        if (c.level == 0) {
            EXPECT_EQ(1, type);
        } else {
            const ConvolutionalCode* code = GetConvolutionalCode(type);
            ASSERT_NE(nullptr, code);
            const int rate = 100 * code->k / code->n;
            EXPECT_EQ(c.level == 50 ? 75 : c.level == 100 ? 50 : 25, rate) << "type " << type;
        }
        // Its own type reads it, any other is refused by the header.
        Decoder own(type);
        EXPECT_EQ(0, own.Run(data, c.size));
        Decoder other(type == 1 ? 5 : 1);
        EXPECT_EQ(-3, other.Run(data, c.size));
        EXPECT_EQ(type, other.m_eccType);
        // The test encoder writes the same symbol in one of the formats: every module as the other
        // encoder put it, so its symbols of the sizes with no sample stand on the same ground.
        bool same = false;
        for (int format = 0; format <= 5 && !same; ++format)
            same = dm140::Encode(c.text, format, type, c.size) == data;
        EXPECT_TRUE(same);
    }
}

// The header read three ways: randomised with the stream (as encoders write it), raw (the XOR undone
// for its bits), and with one bit of a group flipped, which still names the type and counts one.
TEST(DataMatrix140, HeaderRandomisedRawOrWithAFlippedBit) {
    struct Case {
        int type, size;
        bool raw;
        int flippedBit; // stream bit turned, -1 none
        int corrected;
    };
    // Raw type 3 de-randomised names no type; raw type 9 names type 10, whose decode fails. A raw
    // type-1 header de-randomised is type 1 with one mixed group: the same bits, read once.
    const Case cases[] = {
        {1, 11, false, -1, 0}, {3, 19, false, -1, 0}, {9, 21, false, -1, 0}, {13, 29, false, -1, 0},
        {1, 11, true, -1, 1},  {3, 19, true, -1, 0},  {9, 21, true, -1, 0},  {13, 29, true, -1, 0},
        {1, 11, false, 5, 1},  {9, 21, false, 4, 1},  {9, 21, false, 17, 1}, {9, 21, true, 11, 1},
        {13, 29, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.type << (c.raw ? " raw" : " randomised") << " bit " << c.flippedBit);
        dm140::Options o;
        o.rawHeader = c.raw;
        auto m = dm140::Encode("HEAD 7", 3, c.type, c.size, o);
        ASSERT_FALSE(m.empty());
        if (c.flippedBit >= 0)
            m[static_cast<size_t>(dm140::ModuleOfBit(c.size, c.flippedBit))] ^= 1;
        for (int expected : {14, c.type}) {
            Decoder d(expected);
            ASSERT_EQ(0, d.Run(m, c.size)) << "expected " << expected;
            EXPECT_STREQ("HEAD 7", d.GetText());
            EXPECT_EQ(c.type, d.m_eccType);
            EXPECT_EQ(c.corrected, d.m_figure2);
        }
    }
}

// Sizes beyond the samples' 25 x 25, up to 49 x 49, each as full as Base 37 text makes it, over all
// the types: the test encoder against the decoder on the built-in tables (self-consistency).
TEST(DataMatrix140, EverySizeFullOfTextRoundTrips) {
    for (int size = 9; size <= 49; size += 2) {
        const int type = size < 15 ? 1 : 1 + (size - 9) / 2 % 13;
        SCOPED_TRACE(testing::Message() << size << " x " << size << " type " << type);
        std::string text = "9";
        for (std::string longer = text + "Z"; !dm140::Encode(longer, 3, type, size).empty(); longer += "Z")
            text = longer;
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(i * 7 + static_cast<size_t>(size)) % 37];
        const auto m = dm140::Encode(text, 3, type, size);
        ASSERT_FALSE(m.empty());
        Decoder d;
        ASSERT_EQ(0, d.Run(m, size));
        EXPECT_EQ(text, std::string(d.GetText(), static_cast<size_t>(d.GetTextLength())));
        EXPECT_EQ(type, d.m_eccType);
    }
}

TEST(DataMatrix140, HeaderTypeAndPrefixCases) {
    {
        // 9 x 9, no protection, a short Base 11 text: no convolutional stage.
        Decoder d;
        const auto m = dm140::Encode("12", 0, 1, 9);
        ASSERT_FALSE(m.empty());
        ASSERT_EQ(0, d.Run(m, 9));
        EXPECT_STREQ("12", d.GetText());
        EXPECT_EQ(1, d.m_eccType);
        EXPECT_EQ(0, d.m_figure2);
        EXPECT_EQ(0u, d.m_stageTimes[1]);
    }
    const auto type9 = dm140::Encode("PART 42", 3, 9, 21);
    ASSERT_FALSE(type9.empty());
    {
        // One flipped bit in each of two header groups: still type 9, two corrected bits.
        Decoder d;
        auto m = type9;
        for (int bit : {4, 17})
            m[static_cast<size_t>(dm140::ModuleOfBit(21, bit))] ^= 1;
        ASSERT_EQ(0, d.Run(m, 21));
        EXPECT_EQ(9, d.m_eccType);
        EXPECT_EQ(2, d.m_figure2);
        EXPECT_STREQ("PART 42", d.GetText());
        // Two flips in one group turn its bit: the header names another type.
        m = type9;
        for (int bit : {1, 2})
            m[static_cast<size_t>(dm140::ModuleOfBit(21, bit))] ^= 1;
        Decoder e(9);
        EXPECT_EQ(-3, e.Run(m, 21));
    }
    struct Case {
        int expected;
        int result;
    };
    for (const Case c : {Case{14, 0}, Case{9, 0}, Case{5, -3}, Case{1, -3}}) {
        Decoder d(c.expected);
        EXPECT_EQ(c.result, d.Run(type9, 21)) << c.expected;
        EXPECT_EQ(9, d.m_eccType);
    }
    struct Bad {
        const char* name;
        dm140::Options options;
        int result;
    };
    const Bad bad[] = {
        {"crc", {0x0100, -1, 0}, -5},
        {"format 6", {0, 6, 0}, -6},
        {"longer than the bits", {0, -1, 300}, -6},
    };
    for (const Bad& b : bad) {
        Decoder d;
        EXPECT_EQ(b.result, d.Run(dm140::Encode("AB", 1, 5, 15, b.options), 15)) << b.name;
    }
    {
        // No characters with a matching CRC: an empty text.
        Decoder d;
        ASSERT_EQ(0, d.Run(dm140::Encode("", 3, 1, 11), 11));
        EXPECT_STREQ("", d.GetText());
        EXPECT_EQ(0, d.GetTextLength());
    }
}

TEST(DataMatrix140, EveryFormatAndCodeRoundTrips) {
    const struct {
        int format;
        const char* text;
    } texts[] = {{0, "0123 456789"}, {1, "HELLO WORLD"}, {2, "LOT-7/B.C,9"},
                 {3, "SN 12AB9"},    {4, "mixed Case~"}, {5, "\x01\xff\x80 bytes"}};
    for (int type = 1; type <= 13; ++type)
        for (const auto& t : texts) {
            SCOPED_TRACE(testing::Message() << "type " << type << " format " << t.format);
            // The smallest size that holds the text.
            std::vector<uint8_t> m;
            int size = 9;
            for (; size <= 49 && m.empty(); size += 2)
                m = dm140::Encode(t.text, t.format, type, size);
            size -= 2;
            ASSERT_FALSE(m.empty());
            Decoder d;
            ASSERT_EQ(0, d.Run(m, size)) << size;
            EXPECT_EQ(std::string(t.text), std::string(d.GetText(), static_cast<size_t>(d.GetTextLength())));
            EXPECT_EQ(type, d.m_eccType);
        }
}

TEST(DataMatrix140, ConvolutionalCodesCorrectScatteredModules) {
    std::mt19937 rng(5);
    const auto clean = dm140::Encode("SCATTERED ERRORS", 1, 10, 31);
    ASSERT_FALSE(clean.empty());
    auto m = clean;
    // Four data modules, well apart in the stream, turned.
    for (int bit : {40, 200, 420, 700})
        m[static_cast<size_t>(dm140::ModuleOfBit(31, bit))] ^= 1;
    Decoder d;
    ASSERT_EQ(0, d.Run(m, 31));
    EXPECT_STREQ("SCATTERED ERRORS", d.GetText());
    EXPECT_GE(d.m_figure2, 4);
    // Half the modules turned is beyond any code: a failure, never a wrong text.
    for (size_t i = 0; i < m.size(); i += 2)
        m[i] ^= 1;
    Decoder e;
    const int r = e.Run(m, 31);
    EXPECT_NE(0, r);
}

TEST(DataMatrix140, FinderHandsTypeAnyAsFourteen) {
    // With the default "any" (15), and while learning, an ECC 000-140 symbol decodes: the finder
    // hands 14, the decoder's "any". An expected type names the one type accepted.
    const auto data = dm140::Encode("ANY 15", 3, 7, 17);
    ASSERT_FALSE(data.empty());
    struct Case {
        int eccType;
        int result;
    };
    for (const Case c : {Case{15, 0}, Case{7, 0}, Case{14, 0}, Case{8, -3}, Case{0, -3}}) {
        SCOPED_TRACE(c.eccType);
        CDataMatrixFind f;
        f.eccType = c.eccType;
        auto whole = dm140::WholeSymbol(data, 17);
        StripBorderModules(whole.data(), 17, 17);
        EXPECT_EQ(c.result, f.DecodeMatrix(17, 17, whole.data()));
        if (c.result == 0) {
            EXPECT_STREQ("ANY 15", f.m_current.text);
            EXPECT_EQ(7, f.m_current.eccType);
            EXPECT_EQ(4, f.m_current.sizeIndex);
        }
    }
}

} // namespace

namespace {

// The whole finder on a drawn ECC 000-140 symbol of the test encoder, turned and in both polarities:
// with the size known from the type's size index, and with the default "any" type, where the size
// is measured from the clock sides' half period.
TEST(DataMatrix140, FinderReadsDrawnSymbols) {
    struct Case {
        int size;
        int type;
        double degrees;
        bool lightOnDark;
        bool measured;
    };
    for (const Case c :
         {Case{17, 5, 14, false, false}, Case{25, 1, -30, true, false}, Case{13, 3, 20, false, false},
          Case{17, 3, 95, false, false}, Case{9, 1, 33, false, true}, Case{21, 4, -50, true, true},
          Case{17, 5, 14, false, true}, Case{31, 1, 170, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.size << " type " << c.type << " at " << c.degrees
                                        << (c.measured ? " measured" : " known"));
        // A 9 x 9 symbol holds no more than a few Base 11 digits.
        const char* text = c.size == 9 ? "12" : "DRAWN";
        const auto data = dm140::Encode(text, c.size == 9 ? 0 : 1, c.type, c.size);
        ASSERT_FALSE(data.empty());
        dm_scene::Scene s =
            dm_scene::Render(dm140::WholeSymbol(data, c.size), c.size, c.size, 6, c.degrees, c.lightOnDark);
        CDataMatrixFind f;
        f.SetImage(s.image.data(), 0, 359 | (359 << 16), 360, nullptr, 0);
        ASSERT_EQ(0, f.Init());
        f.SetSymbolPolarity(0);
        f.eccType = c.measured ? 15 : c.type;
        f.SetSymbolSize(c.measured ? -1 : (c.size - 9) / 2, false, 0, 0);
        ASSERT_EQ(c.measured ? 1 : 0, f.autoSize);
        f.moduleSize = 6;
        f.expectedSides[0] = f.expectedSides[1] = static_cast<float>(6 * c.size);
        f.maxAxialNonuniformity = 25;
        f.binarizeMethod = 4;
        const int found = f.FindMatrix(true);
        const CDMFindResult& k = f.GetResult(false);
        ASSERT_EQ(1, found) << k.score << " " << k.rows << "x" << k.columns << " " << k.eccType;
        EXPECT_STREQ(text, f.GetResult(true).text);
        EXPECT_EQ(c.type, f.GetResult(true).eccType);
        EXPECT_EQ(c.size, f.GetResult(true).rows);
        EXPECT_EQ(0, f.GetResult(true).mirrored);
        EXPECT_EQ(c.lightOnDark ? 0 : 1, f.GetResult(true).darkOnLight);
    }
}

} // namespace
