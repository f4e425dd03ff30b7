// The ECC 000-140 decoder. Independent anchors: the CRC's catalogued check value and the code
// table's shift-register encoding (the test encoder's, not the decoder's). The symbol round trips
// run on stand-in tables against the test encoder: they are self-consistency checks, because the
// standard's module orders and random stream are not part of this build.
#include "codes/matrix/data_matrix140_decoder.h"
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm140_test_encoder.h"
#include "codes/tests/dm_scene_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Decoder : CDataMatrix140Decoder {
    explicit Decoder(int type = 14) {
        EXPECT_EQ(0, SetEccType(type));
        UseTables(&dm140::Tables().tables);
    }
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
    // The built-in tables hold no module order: every size is refused.
    ASSERT_EQ(0, d.SetEccType(14));
    for (int size = 9; size <= 49; size += 2) {
        ASSERT_EQ(0, d.SetSize(size, size));
        EXPECT_EQ(-1, d.Decode(modules.data(), 0)) << size;
    }
    // A refused type keeps the earlier buffers and type.
    EXPECT_EQ(-3, d.SetEccType(15));
    EXPECT_EQ(14, d.GetExpectedType());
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
        f.decoder140.UseTables(&dm140::Tables().tables);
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

// The whole finder on a drawn ECC 000-140 symbol (stand-in tables), turned and in both polarities:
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
        f.decoder140.UseTables(&dm140::Tables().tables);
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
