// PDF417 codewords: the cluster tables against zint's symbols (every codeword of every cluster),
// the Reed-Solomon correction over GF(929) and the data decoding of real and hand-made sequences.

#include "codes/linear/pdf417/pdf417_std.h"
#include "codes/linear/pdf417/pdf417_tables.h"
#include "codes/linear/pdf417/pdf_reed_solomon.h"
#include "codes/tests/pdf417_symbols.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>

namespace {

// Gives the form DecodeData is expected to return: a backslash is doubled, a printable byte stays,
// and anything else becomes a tilde and two hex digits, so byte 0x01 reads "~01". The unsigned
// loop variable matters: std::isprint must not be given a negative char.
std::string Escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        char hex[8];
        if (b == '\\')
            out += "\\\\";
        else if (std::isprint(b))
            out += static_cast<char>(b);
        else
            std::snprintf(hex, sizeof hex, "~%.2x", b), out += hex;
    }
    return out;
}

// Decodes a symbol read from zint rows: correction first, then the data.
int DecodeSymbol(const PdfSymbol& s, int k, std::string& text, int* remaining = nullptr) {
    CPDF417Std reader;
    if (reader.SetSymbol(PDF_KIND_STD, s.rows, s.columns, k) != 0)
        return -1000;
    // One entry per cell, row after row, with the k check codewords at the end. CorrectErrors
    // repairs this matrix in place and DecodeData then reads it, so the order of the calls
    // matters.
    reader.m_matrix = s.codewords;
    int used = 0, ec = 0, left = 0;
    int code = reader.CorrectErrors(&used, &ec, &left);
    // Stored before the early return, so a caller also sees the count when the correction fails.
    if (remaining)
        *remaining = left;
    if (code != 0)
        return code;
    return reader.DecodeData(text);
}

} // namespace

TEST(PdfCodewords, EveryCodewordOfEveryClusterReadsFromZintSymbols) {
    // The fixed seed draws the same levels, column counts and payloads on every run, so a failing
    // symbol number can be reproduced.
    std::mt19937 rng(417);
    std::set<int> seen[3];
    for (int sym = 0; sym < 60; ++sym) {
        // The first nine symbols take levels 0 to 8 once each. The rest stay at level 8, whose 2
        // << 8 = 512 check codewords add many values to the coverage counted at the end.
        const int level = sym < 9 ? sym : 8;
        const int columns = 3 + static_cast<int>(rng() % 18);
        std::string payload;
        const int length = 20 + static_cast<int>(rng() % 300);
        for (int i = 0; i < length; ++i)
            payload.push_back(static_cast<char>(rng() % 256));
        // The payload goes through a file because random bytes include zeros and quotes, which a
        // command line cannot carry.
        const std::string path = WriteTempPayload(payload);
        ASSERT_FALSE(path.empty());
        auto rows = ZintRows("-b PDF417 --binary -i " + path + " --secure=" + std::to_string(level) +
                             " --cols=" + std::to_string(columns));
        // Removed before the assertion below, which leaves the test when it fails and would
        // otherwise leave the file behind.
        unlink(path.c_str());
        ASSERT_FALSE(rows.empty()) << "zint failed";
        PdfSymbol s = ReadZintPdf(rows);
        const int k = 2 << level;
        const int n = s.rows * s.columns;
        ASSERT_GE(s.columns, 1); // zint may widen the symbol
        for (int j = 0; j < n; ++j) {
            ASSERT_GE(s.codewords[j], 0) << "cell " << j << " of symbol " << sym;
            // The row number modulo 3 picks the cluster: with 5 columns, cell 21 lies in row 4 and
            // counts for seen[1], cluster 3.
            seen[(j / s.columns) % 3].insert(s.codewords[j]);
        }
        // There are two indicators per row, left and right, so j / 2 is the row. They are drawn
        // from the same cluster as the row's data.
        for (size_t j = 0; j < s.indicators.size(); ++j) {
            ASSERT_GE(s.indicators[j], 0);
            seen[(j / 2) % 3].insert(s.indicators[j]);
        }
        // zint's check codewords are those of the test's own encoder.
        std::vector<int> data(s.codewords.begin(), s.codewords.end() - k);
        EXPECT_EQ(PdfCheckCodewords(data, k), std::vector<int>(s.codewords.end() - k, s.codewords.end()));
        std::string text;
        int remaining = -1;
        ASSERT_EQ(DecodeSymbol(s, k, text, &remaining), 0) << "symbol " << sym;
        // Nothing was damaged, so the whole correction budget is left.
        EXPECT_EQ(remaining, k);
        EXPECT_EQ(text, Escaped(payload)) << "symbol " << sym;
    }
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(seen[c].size(), 929u) << "cluster " << c * 3;
}

TEST(PdfCodewords, PatternLookUpRefusesOtherClustersAndUnknownPatterns) {
    // The digits are the widths of the eight elements, 3+1+1+1+1+1+3+6 = 17 modules. The bars give
    // 3-1+1-3 = 0, hence cluster 0. The same pattern is refused under cluster 3, and with another
    // code under 1, which is no PDF417 cluster.
    EXPECT_EQ(PdfCodewordOfPattern(0, 31111136u), 0);
    EXPECT_EQ(PdfCodewordOfPattern(3, 31111136u), -23);
    EXPECT_EQ(PdfCodewordOfPattern(1, 31111136u), -24);
    // 9 signed edges of an element wider than 9 modules out of 17
    const int32_t wide[9] = {-0, 160, -176, 192, -208, 224, -240, 256, -272};
    // The edges span 272 units, 16 to a module, so the first element is 160 / 16 = 10 modules wide
    // and the other seven are one each.
    EXPECT_EQ(CPDF417::DecodeCodeword(wide, nullptr), -22);
}

namespace {

// Errors are wrong values at unknown positions, erasures are cells marked unread; expect is the
// return value of CorrectErrors.
struct RsCase {
    int k, errors, erasures, expect;
};

} // namespace

// The cases fix the limit 2 * errors + erasures <= k - 2. For k = 8, three errors use 6 and pass,
// while three errors and one erasure need 7 and are refused.
TEST(PdfReedSolomon, ErrorsAndErasuresUpToTheCapacityAndNoFurther) {
    const RsCase cases[] = {
        {2, 0, 0, 0},     {2, 1, 0, -26},     {2, 0, 1, -26}, {8, 3, 0, 0},    {8, 0, 6, 0},
        {8, 0, 7, -26},   {8, 2, 2, 0},       {8, 3, 1, -26}, {8, 4, 0, -26},  {16, 7, 0, 0},
        {16, 5, 4, 0},    {16, 7, 1, -26},    {64, 31, 0, 0}, {64, 20, 22, 0}, {512, 255, 0, 0},
        {512, 0, 510, 0}, {512, 0, 511, -26},
    };
    std::mt19937 rng(929);
    for (const auto& tc : cases) {
        SCOPED_TRACE("k=" + std::to_string(tc.k) + " errors=" + std::to_string(tc.errors) +
                     " erasures=" + std::to_string(tc.erasures));
        // GF(929) has 928 non-zero elements, so a longer sequence would have two positions sharing
        // one locator.
        const int n = std::min(928, tc.k + 20 + static_cast<int>(rng() % 300));
        std::vector<int> data(static_cast<size_t>(n - tc.k));
        for (int& d : data)
            d = static_cast<int>(rng() % 929);
        std::vector<int> clean = data;
        auto check = PdfCheckCodewords(data, tc.k);
        clean.insert(clean.end(), check.begin(), check.end());
        // Damage distinct cells, the first and the last among them.
        std::vector<int> cells(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j)
            cells[j] = j;
        // The shuffle leaves both end cells in place, and the swap then brings the last one to
        // index 1. Damage is dealt from the front of the list: cell 0, cell n - 1, then random
        // ones.
        std::shuffle(cells.begin() + 1, cells.end() - 1, rng);
        std::swap(cells[1], cells[n - 1]);
        CPDF417Std reader;
        const int rows = 1;
        // A single row of n columns takes any n without having to split it into rows and columns.
        ASSERT_EQ(reader.SetSymbol(PDF_KIND_STD, rows, n, tc.k), 0);
        reader.m_matrix = clean;
        // The added offset is 1 to 928 modulo 929, so the new value always differs from the clean
        // one and stays in the field.
        for (int q = 0; q < tc.errors; ++q)
            reader.m_matrix[cells[q]] = (clean[cells[q]] + 1 + static_cast<int>(rng() % 928)) % 929;
        // Starts after the cells used for errors, so no cell is damaged twice; -1 marks a cell
        // that was not read.
        for (int q = 0; q < tc.erasures; ++q)
            reader.m_matrix[cells[tc.errors + q]] = -1;
        const std::vector<int> damaged = reader.m_matrix;
        int used = -1, ec = -1, remaining = -1;
        EXPECT_EQ(reader.CorrectErrors(&used, &ec, &remaining), tc.expect);
        EXPECT_EQ(ec, tc.k);
        if (tc.expect == 0) {
            EXPECT_EQ(reader.m_matrix, clean);
            // An error costs two check codewords, one for its place and one for its value; an
            // erasure costs one. With k = 64, 20 errors and 22 erasures use 62 and leave 2.
            EXPECT_EQ(used, 2 * tc.errors + tc.erasures);
            EXPECT_EQ(remaining, tc.k - 2 * tc.errors - tc.erasures);
        } else {
            EXPECT_EQ(reader.m_matrix, damaged); // nothing applied
            EXPECT_EQ(remaining, 0);
        }
    }
}

TEST(PdfReedSolomon, RefusesSequencesItCannotLocate) {
    CPDFReedSolomon rs;
    std::vector<int> seq{5, 1, 2, 3, 4, 5, 6};
    // Position 8 lies outside a sequence of seven codewords.
    const int badErasure[] = {8};
    EXPECT_EQ(rs.Decode(seq.data(), 7, 4, badErasure, 1), -26);
    // Field values run from 0 to 928, so 929 must be refused, not reduced to 0.
    std::vector<int> outOfField{929, 0, 0};
    EXPECT_EQ(rs.Decode(outOfField.data(), 3, 2, nullptr, 0), -26);
    EXPECT_EQ(rs.Mul(3, 310), 1); // 3 · 310 = 930 ≡ 1
    // The non-zero elements form a cycle of 928, so the exponent wraps round to 1 here.
    EXPECT_EQ(rs.Exp(928), 1);
}

namespace {

struct ZintCase {
    const char* args;
    const char* text;
};

std::string DecodeZint(const std::string& args, int* code, std::vector<int>* codewords = nullptr) {
    // Level 2 means 2 << 2 = 8 check codewords, the count passed to DecodeSymbol below; args must
    // not set another level.
    auto rows = ZintRows("-b PDF417 --secure=2 " + args);
    if (rows.empty()) {
        *code = -1000;
        return "";
    }
    PdfSymbol s = ReadZintPdf(rows);
    if (codewords)
        *codewords = s.codewords;
    std::string text;
    *code = DecodeSymbol(s, 8, text);
    return text;
}

} // namespace

TEST(PdfDecodeData, ZintSymbolsReadExactlyAsEncoded) {
    // The literals are split because a hex escape swallows all hex digits after it, such as the A
    // here. The explicit lengths keep zero bytes, like the first of the eleven.
    const std::string five = WriteTempPayload(std::string("\x01\x02\x80\xff"
                                                          "A",
                                                          5));
    const std::string eleven = WriteTempPayload(std::string("\x00\x10\xfe\x7f"
                                                            "abc\x81\x82\x83\x84",
                                                            11));
    const std::string seven = WriteTempPayload(std::string("\x90\x91\x92\x93\x94\x95\x96", 7));
    const std::string six = WriteTempPayload(std::string("\xa0\xa1\xa2\xa3\xa4\xa5", 6));
    // An ECI shows as its codeword between backslashes and its number padded to three places;
    // doubled data backslashes keep the two apart. The 54 digits exceed the 44 of one numeric
    // group, and their leading zero must survive.
    const ZintCase cases[] = {
        {"-d 'Hello World'", "Hello World"},
        {"-d 'Mixed: a1B2, c3!@#[]{}~?'", "Mixed: a1B2, c3!@#[]{}~?"},
        {"-d 'back\\slash'", "back\\\\slash"},
        {"--esc -d 'CR\\rHT\\tLF\\n'", "CR~0dHT~09LF~0a"},
        {"-d 012345678901234567890123456789012345678901234567890123",
         "012345678901234567890123456789012345678901234567890123"},
        {"-d 'Lot 00012345678901234 end'", "Lot 00012345678901234 end"},
        {"--eci=3 -d 'AB'", "\\927\\  3AB"},
        {"--eci=26 -d 'AB'", "\\927\\ 26AB"},
        // Macro PDF417: the control block of each segment closes its data.
        {"--structapp=1,2,4711 -d 'PART ONE'", "PART ONE"},
        {"--structapp=2,2,4711 -d 'PART TWO'", "PART TWO"},
        {"--structapp=3,3 -d 0123456789", "0123456789"},
    };
    for (const auto& tc : cases) {
        int code = 0;
        EXPECT_EQ(DecodeZint(tc.args, &code), tc.text) << tc.args;
        EXPECT_EQ(code, 0) << tc.args;
    }
    // Binary payloads: five and eleven bytes end in a group of five single bytes under 901, seven
    // are 5 + 1 codewords, six one group under 924.
    const std::pair<std::string, std::string> binary[] = {
        {five, "~01~02~80~ffA"},
        {eleven, "~00~10~fe~7fabc~81~82~83~84"},
        {seven, "~90~91~92~93~94~95~96"},
        {six, "~a0~a1~a2~a3~a4~a5"},
    };
    for (const auto& [path, text] : binary) {
        int code = 0;
        std::vector<int> codewords;
        EXPECT_EQ(DecodeZint("--binary -i " + path, &code, &codewords), text);
        EXPECT_EQ(code, 0);
        // The checks above do not leave the test on failure, so the file is removed either way.
        unlink(path.c_str());
        if (path == seven) { // length, 901, 5 + 1 codewords
            // The length descriptor counts itself: 1 + 1 + 6 = 8.
            EXPECT_EQ(codewords[0], 8);
        }
    }
}

TEST(PdfDecodeData, HandMadeSequences) {
    struct Case {
        std::vector<int> data;
        const char* text;
        int code;
    };
    // A text codeword holds two values, 30 * first + second, so 1 is "AB". In the 924 case, 900^5
    // - 1 is about 5.9e14, above the 2.8e14 that six bytes can hold.
    const Case cases[] = {
        {{902, 5}, "", -2},          // a numeric group must begin with 1
        {{902, 1, 900, 1}, "AB", 0}, // value 1 is the empty number
        {{927}, "", -2},             // an ECI without its parameter
        {{926, 1, 2, 1}, "\\926\\  1\\  2AB", 0},
        {{925, 300, 1}, "\\925\\300AB", 0},
        {{1, 913, 200, 1}, "AB~c8AB", 0},         // one byte between text codewords
        {{901, 913}, "", -2},                     // 913 outside text
        {{913, 300}, "", -2},                     // one byte above 255
        {{901, 256}, "", -2},                     // a rest codeword above 255
        {{924, 899, 899, 899, 899, 899}, "", -2}, // a group beyond six bytes
        {{1, 928, 1, 2, 3, 922}, "AB", 0},        // a macro control block closes the data
        {{928, 1}, "", -2},                       // ... whole: a segment index of two codewords
        {{928, 1, 2, 901}, "", -2},               // ... of fields only
        {{922}, "", -2},                          // a terminator outside a control block
        {{27 * 30 + 1, 28 * 30 + 10, 25 * 30, 5 * 30 + 29, 5}, "b&;\\\\AF", 0}, // lower, mixed, punctuation
        {{29 * 30 + 15, 0}, "~0aAA", 0}, // shifted punctuation LF, back to alpha
    };
    for (const auto& tc : cases) {
        // The descriptor counts itself and the case's codewords but not the padding: {928, 1}
        // gives 3, then two 900s fill the 3 x 3 symbol with its four check codewords.
        std::vector<int> data{static_cast<int>(tc.data.size()) + 1};
        data.insert(data.end(), tc.data.begin(), tc.data.end());
        const int k = 4;
        while ((data.size() + k) % 3)
            data.push_back(900);
        // Computed after the padding, which the check codewords cover too.
        auto check = PdfCheckCodewords(data, k);
        CPDF417Std reader;
        const int n = static_cast<int>(data.size()) + k;
        ASSERT_EQ(reader.SetSymbol(PDF_KIND_STD, 3, n / 3, k), 0);
        reader.m_matrix = data;
        reader.m_matrix.insert(reader.m_matrix.end(), check.begin(), check.end());
        int used, ec, remaining;
        // The symbol is undamaged, so this must succeed; a -2 below then comes from the data
        // decoding alone.
        ASSERT_EQ(reader.CorrectErrors(&used, &ec, &remaining), 0);
        std::string text;
        const int code = reader.DecodeData(text);
        EXPECT_EQ(code, tc.code) << tc.text;
        // On a refused sequence only the code is checked, not what the text holds.
        if (tc.code == 0) {
            EXPECT_EQ(text, tc.text);
        }
    }
}
