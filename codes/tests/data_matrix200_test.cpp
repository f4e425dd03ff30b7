// ECC 200 decoding of codeword streams built here (their check codewords by the test-only encoder):
// the data encodation cases no generator at hand writes, the placement's fixed corner and mirror,
// and the decoder's refusals. Symbols of independent generators are tests/matrix_harness/'s.
#include "codes/matrix/data_matrix200_decoder.h"
#include "codes/tests/rs_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class DataMatrix200 : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, decoder.Prepare());
        ASSERT_TRUE(field.Init(8, 301, 68));
    }

    // Fills a one-block size with the data (pads after), places it and decodes the matrix.
    int DecodeData(std::vector<uint8_t> data, int rows = 26, int columns = 26, int mirrored = 0) {
        EXPECT_EQ(0, decoder.SetSize(rows, columns));
        const int index = decoder.GetSizeIndex();
        const int check = CDataMatrix200Decoder::CheckCodewordsOfIndex(index);
        const int dataCount = CDataMatrix200Decoder::CodewordsOfIndex(index) - check;
        EXPECT_EQ(1, CDataMatrix200Decoder::BlocksOfIndex(index));
        EXPECT_LE(static_cast<int>(data.size()), dataCount);
        while (static_cast<int>(data.size()) < dataCount)
            data.push_back(129);
        const std::vector<uint8_t> block = AppendCheck(field, data, check);
        std::copy(block.begin(), block.end(), decoder.GetCodewords());
        matrix.assign(decoder.MappingRows() * decoder.MappingColumns(), 0);
        EXPECT_EQ(0, decoder.Encode(matrix.data(), mirrored));
        return decoder.Decode(matrix.data(), mirrored);
    }
    std::string Text() const { return std::string(decoder.GetText(), decoder.GetTextLength()); }

    static std::vector<uint8_t> Repeat(uint8_t value, int count, std::vector<uint8_t> tail) {
        std::vector<uint8_t> data(count, value);
        for (uint8_t t : tail) // push_back: g++ 12 misreads an insert of a moved vector here
            data.push_back(t);
        return data;
    }
    // One codeword (half 0 or 1) of a C40 pair of values.
    static uint8_t C40(int a, int b, int c, int half) {
        const int v = 1600 * a + 40 * b + c + 1;
        return static_cast<uint8_t>(half ? v & 0xFF : v >> 8);
    }
    // Base 256 randomising of the codeword at (1-based) position p.
    static uint8_t Randomise(int value, int p) {
        return static_cast<uint8_t>((value + (149 * p) % 255 + 1) % 256);
    }

    CDataMatrix200Decoder decoder;
    CReedSolomonPGZ field;
    std::vector<uint8_t> matrix;
};

TEST_F(DataMatrix200, DataEncodationCases) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::string text;
    };
    const std::string seven(1, '\x1e');
    const std::vector<Case> cases = {
        {"digit pairs", {142, 164, 186}, "123456"},
        {"FNC1 first is GS1, later GS",
         {232, 66, 232, 67},
         "]d2A\x1d"
         "B"},
        {"FNC1 second is AIM", {66, 232, 67}, "]d3AB"},
        {"upper shift",
         {235, 66, 66},
         "\xc1"
         "A"},
        {"macro 06 header and trailer",
         {237, 66},
         "[)>\x1e"
         "06\x1d"
         "A\x1e\x04"},
        {"reader programming first",
         {234, 66},
         "\xea"
         "A"},
        // C40 "AB " then a lone unlatch as the last data codeword: skipped.
        {"C40 lone unlatch skipped", Repeat(66, 40, {230, C40(14, 15, 3, 0), C40(14, 15, 3, 1), 254}),
         std::string(40, 'A') + "AB "},
        // C40 (shift 2, 27 FNC1, shift 2) (30 upper shift, 14 'A', 3 space).
        {"C40 set 2 FNC1 and upper shift",
         {230, C40(1, 27, 1, 0), C40(1, 27, 1, 1), C40(30, 14, 3, 0), C40(30, 14, 3, 1), 254},
         "\x1d\xc1 "},
        // An ECI after a backslash doubles it, and every later one.
        {"ECI doubles backslashes", {93, 241, 27, 93, 67}, "]d4\\\\\\000026\\\\B"},
        {"ECI of two codewords", {241, 130, 5}, "]d4\\000639"},
        // EDIFACT 000001 000010 011111 ("AB", unlatch): ASCII resumes after the third codeword.
        {"EDIFACT unlatch", {240, 0x04, 0x27, 0xC0, 67}, "ABB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, DecodeData(c.data));
        EXPECT_EQ(c.text, Text());
        EXPECT_EQ(0, decoder.m_eccType);
    }
    // Base 256 with length 0 runs to the end of the data: 12 x 12 holds five data codewords.
    EXPECT_EQ(0, DecodeData({66, 231, Randomise(0, 3), Randomise('x', 4), Randomise(0, 5)}, 12, 12));
    EXPECT_EQ(std::string("Ax") + '\0', Text());
}

TEST_F(DataMatrix200, EncodationErrorsFailWithMinus6) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0},                         // codeword 0
        {66, 233, 66},               // structured append
        {66, 234},                   // reader programming not first
        {66, 236},                   // macro not first
        {250},                       // unassigned
        {241, 208},                  // ECI first codeword out of range
        {241, 128, 255},             // ECI follower out of range
        {231, Randomise(60, 2), 66}, // Base 256 longer than the data
        {230, 0xFA, 0x01},           // C40 first value above 39
    };
    for (const auto& data : bad) {
        SCOPED_TRACE(testing::PrintToString(data));
        EXPECT_EQ(CDataMatrix200Decoder::kErrData, DecodeData(data));
        EXPECT_EQ(-1, decoder.m_eccType);
    }
}

TEST_F(DataMatrix200, EncodeSetsTheFixedCornerAndMirrorsIt) {
    // 10 x 10 has an 8 x 8 mapping matrix and 64 bits of codewords: no spare corner.
    ASSERT_EQ(0, DecodeData({142, 164, 186}, 10, 10));
    // 12 x 12: 10 x 10 mapping, 96 bits of 100: the corner square's two dark modules.
    ASSERT_EQ(0, DecodeData({66}, 12, 12));
    EXPECT_EQ(1, matrix[99]);
    EXPECT_EQ(1, matrix[88]);
    EXPECT_EQ(0, matrix[98]);
    EXPECT_EQ(0, matrix[89]);
    ASSERT_EQ(0, DecodeData({66}, 12, 12, 1));
    EXPECT_EQ("A", Text());
    EXPECT_EQ(1, matrix[0]);
    EXPECT_EQ(1, matrix[11]);
    // Every size's placement covers each mapping module at most once.
    for (int index = 0; index < CDataMatrix200Decoder::kSizeCount; ++index) {
        ASSERT_EQ(0, decoder.SetSizeIndex(index));
        std::vector<int> seen(decoder.MappingRows() * decoder.MappingColumns(), 0);
        for (int c = 0; c < decoder.GetCodewordCount(); ++c)
            for (int bit = 0; bit < 8; ++bit)
                ++seen.at(decoder.ModuleOf(c, bit));
        for (int s : seen)
            ASSERT_LE(s, 1) << "size index " << index;
    }
}

TEST_F(DataMatrix200, RefusesWithoutPreparationOrSize) {
    CDataMatrix200Decoder fresh;
    uint8_t modules[64] = {};
    EXPECT_EQ(CDataMatrix200Decoder::kErrPrepare, fresh.Decode(modules, 0));
    ASSERT_EQ(0, fresh.Prepare());
    EXPECT_EQ(CDataMatrix200Decoder::kErrNoBlocks, fresh.Decode(modules, 0));
    EXPECT_EQ(CDataMatrix200Decoder::kErrSize, fresh.SetSize(10, 12));
    EXPECT_EQ(CDataMatrix200Decoder::kErrSize, fresh.SetSizeIndex(30));
    EXPECT_EQ(10, CDataMatrix200Decoder::RowsOfIndex(31));
    EXPECT_EQ(1, CDataMatrix200Decoder::VerticalRegionsOfIndex(31));
    EXPECT_EQ(6, CDataMatrix200Decoder::HorizontalRegionsOfIndex(23));
    // A blank matrix is no symbol: its block fails correction.
    ASSERT_EQ(0, fresh.SetSize(10, 10));
    std::vector<uint8_t> corrupt(64, 1);
    EXPECT_EQ(CDataMatrix200Decoder::kErrBlock, fresh.Decode(corrupt.data(), 0));
}

} // namespace
