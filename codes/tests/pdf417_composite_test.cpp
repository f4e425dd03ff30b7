// The 2-D components of composite symbols: CC-A and CC-B components that zint draws above a
// linear symbol, their codewords read row by row from the row address patterns, decoded to the
// element strings zint was given; the bit-level cases built by hand.
#include "codes/linear/pdf417/pdf417_micro.h"
#include "codes/linear/pdf417/pdf417_std.h"
#include "codes/tests/pdf417_symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The codewords of the RAP-framed rows at the top of a composite, and its column count (from
// the row's width: RAPs of 10 modules, codewords of 17, a centre RAP from 3 columns, a stop bar).
std::vector<int> ComponentCodewords(const std::vector<std::vector<int>>& rows, int* columns) {
    std::vector<int> codewords;
    *columns = 0;
    for (const auto& row : rows) {
        int first = 0, last = static_cast<int>(row.size());
        while (first < last && row[size_t(first)] == 0)
            ++first;
        while (last > first && row[size_t(last - 1)] == 0)
            --last;
        const std::vector<int32_t> e = RowCrossings(row, first, last);
        if (e.size() < 15 || CPDF417Micro::RapNumber(e.data(), false) < 1)
            break; // the separator and the linear symbol below
        const int width = last - first;
        const int c = width == 38 ? 1 : width == 55 ? 2 : width == 82 ? 3 : width == 99 ? 4 : 0;
        if (c == 0)
            break;
        *columns = c;
        int i = 6;
        for (int col = 0; col < c; ++col) {
            int cluster = -1;
            codewords.push_back(CPDF417::DecodeCodeword(&e[size_t(i)], &cluster));
            i += 8;
            if ((c == 3 && col == 0) || (c == 4 && col == 1))
                i += 6; // the centre RAP
        }
    }
    return codewords;
}

// The check codeword count that the component's codewords satisfy.
int CheckCount(const std::vector<int>& cw) {
    for (int k = static_cast<int>(cw.size()) - 1; k >= 2; --k) {
        const std::vector<int> data(cw.begin(), cw.end() - k);
        if (PdfCheckCodewords(data, k) == std::vector<int>(cw.end() - k, cw.end()))
            return k;
    }
    return -1;
}

TEST(PdfComposite, ZintComponentsDecodeToTheirElementStrings) {
    struct Case {
        const char* args;
        int kind;
        const char* text;
    };
    const std::string gs(1, 29);
    const Case cases[] = {
        {"-b 130 --mode=1 --primary=331234567890 -d '[10]ABC123'", PDF_KIND_CCA, "10ABC123"},
        {"-b 130 --mode=1 --primary=331234567890 -d '[21]A12345678'", PDF_KIND_CCA, "21A12345678"},
        {"-b 130 --mode=1 --primary=331234567890 -d '[11]231231[10]LOT9'", PDF_KIND_CCA, "1123123110LOT9"},
        {"-b 130 --mode=2 --primary=331234567890 -d '[10]ABC123[21]xyz-99'", PDF_KIND_MICRO, ""},
        {"-b 130 --mode=2 --primary=331234567890 -d '[240]Part no. 12/34[10]AB'", PDF_KIND_MICRO, ""},
    };
    const std::string expectedB[] = {"10ABC123" + gs + "21xyz-99", "240Part no. 12/34" + gs + "10AB"};
    int b = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        int columns = 0;
        const std::vector<int> cw = ComponentCodewords(ZintRows(c.args), &columns);
        ASSERT_GT(columns, 0);
        ASSERT_EQ(0u, cw.size() % columns);
        const int k = CheckCount(cw);
        ASSERT_GT(k, 0);
        CPDF417Micro reader;
        ASSERT_EQ(0, reader.SetSymbol(c.kind, static_cast<int>(cw.size()) / columns, columns, k));
        reader.m_matrix = cw;
        std::string text;
        ASSERT_EQ(0, reader.DecodeData(text));
        EXPECT_EQ(c.kind == PDF_KIND_CCA ? std::string(c.text) : expectedB[b++], text);
        if (c.kind != PDF_KIND_MICRO)
            continue;
        EXPECT_EQ(PDF_KIND_CCB, reader.m_kind); // its first codeword, 920, makes it a CC-B
        // The same data in a PDF417 symbol after its length descriptor is a CC-C of that text.
        std::vector<int> data(cw.begin(), cw.end() - k);
        data.insert(data.begin(), static_cast<int>(data.size()) + 1);
        while ((data.size() + 2) % 3)
            data.push_back(900);
        CPDF417Std ccc;
        ASSERT_EQ(0, ccc.SetSymbol(PDF_KIND_STD, static_cast<int>(data.size() + 2) / 3, 3, 2));
        std::copy(data.begin(), data.end(), ccc.m_matrix.begin());
        std::string cText;
        ASSERT_EQ(0, ccc.DecodeData(cText));
        EXPECT_EQ(text, cText);
        EXPECT_EQ(PDF_KIND_CCC, ccc.m_kind);
    }
}

// CC-B components of several element strings, each decoded to exactly what zint was given: byte
// counts odd and even, streams ending on a lone digit, a pair, a letter and an FNC1.
TEST(PdfComposite, CcbStreamsEndWhereTheirBytesEnd) {
    const std::string gs(1, 29);
    const struct {
        const char* data;
        std::string text;
    } cases[] = {
        {"[10]LOT42[21]78", "10LOT42" + gs + "2178"},
        {"[21]1234567", "211234567"},
        {"[21]12345678", "2112345678"},
        {"[10]ABC[21]123", "10ABC" + gs + "21123"},
        {"[17]261231[10]A1B2C3", "1726123110A1B2C3"},
        {"[11]231231[21]5", "1123123121"
                            "5"},
        {"[240]x-1[21]9", "240x-1" + gs + "219"},
        {"[90]ABC12[21]7Z", "90ABC12" + gs + "217Z"},
        {"[90]B7[21]x", "90B7" + gs + "21x"},
        {"[90]30B7", "9030B7"},
        {"[90]999Q", "90999Q"},
        {"[10]12345[21]a", "1012345" + gs + "21a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        int columns = 0;
        const std::vector<int> cw = ComponentCodewords(
            ZintRows(std::string("-b 134 --mode=2 --primary='[01]12345678901231' -d '") + c.data + "'"),
            &columns);
        ASSERT_GT(columns, 0);
        const int k = CheckCount(cw);
        ASSERT_GT(k, 0);
        CPDF417Micro reader;
        ASSERT_EQ(0, reader.SetSymbol(PDF_KIND_MICRO, static_cast<int>(cw.size()) / columns, columns, k));
        reader.m_matrix = cw;
        std::string text;
        ASSERT_EQ(0, reader.DecodeData(text));
        EXPECT_EQ(PDF_KIND_CCB, reader.m_kind);
        EXPECT_EQ(c.text, text);
    }
}

TEST(PdfComposite, HandMadeStreams) {
    CPDF417Micro reader;
    // CC-A with 5 data codewords is no CC-A.
    ASSERT_EQ(0, reader.SetSymbol(PDF_KIND_CCA, 3, 3, 4));
    reader.m_matrix.assign(9, 0);
    std::string text;
    EXPECT_EQ(PDF_ERR_VALUE, reader.DecodeData(text));
    // Seven codewords make 69 bits: the largest group value fits, 928^7 would not.
    ASSERT_EQ(0, reader.SetSymbol(PDF_KIND_CCA, 4, 3, 5));
    reader.m_matrix.assign(12, 0);
    text.clear();
    text.push_back('x'); // replaced by the decode
    EXPECT_EQ(0, reader.DecodeData(text));
    EXPECT_EQ("", text); // all zero bits: latches only
    // A codeword of 928 or more is no base-928 digit.
    reader.m_matrix[0] = 928;
    EXPECT_EQ(PDF_ERR_VALUE, reader.DecodeData(text));
}

} // namespace
