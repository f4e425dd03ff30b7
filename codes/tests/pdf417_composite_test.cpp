// The 2-D components of composite symbols: CC-A and CC-B components that zint draws above a
// linear symbol, their codewords read row by row from the row address patterns, decoded to the
// element strings zint was given; the bit-level cases built by hand.
#include "codes/linear/pdf417/micro_pdf_tables.h"
#include "codes/linear/pdf417/pdf417_component.h"
#include "codes/linear/pdf417/pdf417_micro.h"
#include "codes/linear/pdf417/pdf417_std.h"
#include "codes/tests/pdf417_symbols.h"
#include "imaging/profile/antialias_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The codewords of the component rows at the top of a composite, and its column count. A row's
// width gives its layout: RAPs of 10 modules, codewords of 17, a centre RAP from 3 columns, a stop
// bar; a 3-column CC-A row has no left RAP. The first row whose codewords do not all decode (the
// separator) ends the component.
std::vector<int> ComponentCodewords(const std::vector<std::vector<int>>& rows, int* columns) {
    std::vector<int> codewords;
    *columns = 0;
    for (const auto& row : rows) {
        int first = 0, last = static_cast<int>(row.size());
        while (first < last && row[size_t(first)] == 0)
            ++first;
        while (last > first && row[size_t(last - 1)] == 0)
            --last;
        std::vector<int> starts;
        switch (last - first) {
        case 38:
            starts = {10};
            break;
        case 55:
            starts = {10, 27};
            break;
        case 72:
            starts = {0, 27, 44};
            break;
        case 82:
            starts = {10, 37, 54};
            break;
        case 99:
            starts = {10, 27, 54, 71};
            break;
        default:
            return codewords;
        }
        std::vector<int> line;
        for (const int at : starts) {
            const std::vector<int32_t> e = RowCrossings(row, first + at, first + at + 17);
            int cluster = -1;
            const int cw = e.size() == 9 ? CPDF417::DecodeCodeword(e.data(), &cluster) : -1;
            if (cw < 0)
                return codewords;
            line.push_back(cw);
        }
        *columns = static_cast<int>(starts.size());
        codewords.insert(codewords.end(), line.begin(), line.end());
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

struct ComponentRead {
    int status = -1000; // -1000: the line could not be sampled or its crossings found
    int kind = -1;
    std::string text;
};

// The scene drawn into a 640x480 image and read as a composite component along one line: centred
// `along` and `across` (pixels) from the image's centre in the scene's row direction, `half` long
// to each side.
ComponentRead ReadComponentAlong(const StackedScene& scene, double along, double across, double half) {
    std::vector<uint8_t> pixels;
    std::vector<uint8_t*> lines;
    DrawScene(scene, pixels, lines);
    const double r = scene.angleDeg * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
    const double mx = 320 + ux * along - uy * across, my = 240 + uy * along + ux * across;
    CPdfScan scan;
    scan.image.window = CIntRect(0, 0, 639, 479);
    scan.image.pitch = 640;
    scan.image.rows = lines.data();
    scan.view = scan.image.window;
    CAntialiasLine profile;
    scan.profile = &profile;
    ComponentRead read;
    if (!profile.SampleLine(
            CLine(CPackedPoint(static_cast<int>(mx - ux * half), static_cast<int>(my - uy * half)),
                  CPackedPoint(static_cast<int>(mx + ux * half), static_cast<int>(my + uy * half))),
            scan.image))
        return read;
    CCrossPtList crossings;
    if (CrossingsAtMidLevel(profile, crossings) != 0)
        return read;
    CZORString out;
    read.status = ReadCompositeComponent(crossings, scan, CReaderSettings{}, 92, 1, out, &read.kind);
    read.text = static_cast<const char*>(out);
    return read;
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

// Every CC-A size, drawn by zint over an EAN-13 (4 columns), an EAN-8 (3 columns, no left RAP)
// and a UPC-E (2 columns) with growing element strings, read from the image along one line
// through the component at an angle, as a linear symbol's reader hands it over.
TEST(PdfComposite, CcaEverySizeReadsFromTheImage) {
    const std::string gs(1, 29);
    const struct {
        const char* primary;
        int columns;
        std::vector<int> lengths;
    } linears[] = {
        {"-b 136 --primary=0123456", 2, {1, 14, 20, 22, 28, 31, 33}},
        {"-b 130 --primary=1234567", 3, {1, 20, 25, 31, 33}},
        {"-b 130 --primary=331234567890", 4, {1, 20, 28, 33, 41}},
    };
    std::set<std::pair<int, int>> seen;
    int angle = 7;
    for (const auto& linear : linears)
        for (const int n : linear.lengths) {
            std::string digits;
            for (int i = 0; i < n; ++i)
                digits += static_cast<char>('0' + i * 7 % 10);
            std::string data = "[240]" + digits.substr(0, 30), text = "240" + digits.substr(0, 30);
            if (n > 30) {
                data += "[241]" + digits.substr(30);
                text += gs + "241" + digits.substr(30);
            }
            const std::string args = std::string(linear.primary) + " --mode=1 -d '" + data + "'";
            SCOPED_TRACE(args);
            const auto dumped = ZintRows(args);
            int columns = 0;
            const std::vector<int> cw = ComponentCodewords(dumped, &columns);
            ASSERT_EQ(linear.columns, columns);
            const int rows = static_cast<int>(cw.size()) / columns;
            const auto size = std::find_if(kCcaSizes.begin(), kCcaSizes.end(), [&](const CMicroPdfSize& m) {
                return m.columns == columns && m.rows == rows;
            });
            ASSERT_NE(kCcaSizes.end(), size);
            EXPECT_EQ(CheckCount(cw), size->k);
            seen.emplace(columns, rows);

            // The component's rows two modules high, the separator, the linear symbol below.
            StackedScene scene;
            scene.module = 2.5;
            scene.rowHeight = 1;
            scene.angleDeg = angle;
            angle = (angle + 53) % 360;
            for (size_t i = 0; i + 1 < dumped.size(); ++i)
                for (int k = 0; k < (static_cast<int>(i) < rows ? 2 : 1); ++k)
                    scene.rows.push_back(dumped[i]);
            for (int k = 0; k < 20; ++k)
                scene.rows.push_back(dumped.back());
            // A line across the component's middle row, a little past both ends.
            const double v = (2 * (rows / 2) + 1 - scene.rows.size() / 2.0) * scene.module;
            const ComponentRead read =
                ReadComponentAlong(scene, 0, v, dumped[0].size() * scene.module / 2 + 15);
            ASSERT_EQ(0, read.status);
            EXPECT_EQ(PDF_KIND_CCA, read.kind);
            EXPECT_EQ(text, read.text);
        }
    EXPECT_EQ(kCcaSizes.size(), seen.size());
}

// A 3-column CC-A (no left RAP) whose sides lean against its rows, as a label seen at a slant shows
// it, read from a line along any of its rows: the lines square to the centre RAP's side drift into
// the next row before they reach the right RAP, so that no row gives a vote until the stop side,
// found from a line that begins with the centre RAP and its codewords, lets the lines run along
// the rows.
TEST(PdfComposite, LeaningThreeColumnCcaReadsFromEveryRow) {
    const auto dumped = ZintRows("-b DBAR_LTD_CC --mode=1 --primary=0335827052990 -d '[17]280306[10]86'");
    int columns = 0;
    const int rows = static_cast<int>(ComponentCodewords(dumped, &columns).size()) / std::max(columns, 1);
    ASSERT_EQ(3, columns);
    ASSERT_EQ(4, rows);
    for (const double shear : {0.04, -0.03, 0.06})
        for (int row = 0; row < rows; ++row) {
            SCOPED_TRACE("shear " + std::to_string(shear) + " row " + std::to_string(row));
            // The component's rows two modules high, the separator, the linear symbol below.
            StackedScene scene;
            scene.module = 4.5;
            scene.rowHeight = 1;
            scene.angleDeg = 30;
            scene.shear = shear;
            for (size_t i = 0; i + 1 < dumped.size(); ++i)
                for (int k = 0; k < (static_cast<int>(i) < rows ? 2 : 1); ++k)
                    scene.rows.push_back(dumped[i]);
            for (int k = 0; k < 10; ++k)
                scene.rows.push_back(dumped.back());
            // A line along the row's middle, a little past both ends.
            const double v = (2 * row + 1 - scene.rows.size() / 2.0) * scene.module;
            const ComponentRead read =
                ReadComponentAlong(scene, shear * v, v, dumped[0].size() * scene.module / 2 + 15);
            EXPECT_EQ(0, read.status);
            EXPECT_EQ(PDF_KIND_CCA, read.kind);
            EXPECT_EQ("172803061086", read.text);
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
