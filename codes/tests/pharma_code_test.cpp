// Pharmacode: symbols drawn by zint (no peer here reads the symbology) read in both width modes
// from the end that carries the lowest weight (the reader weights bars from the scan's start),
// the Pharmacode reader taking part in auto only with a match string or as the tool's code, and
// the limits of the symbology kept.
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/one_d_auto.h"
#include "codes/linear/pharma_code.h"
#include "codes/tests/symbol_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int ReadProfile(const std::vector<int>& modules, double module, int symbology, const char* match,
                int widthMode, CZORString& text) {
    SymbolPlacement place;
    place.module = module;
    place.angleDeg = 180; // the lightest bar's end first: the scan runs against zint's drawing
    place.height = 40;
    place.cx = (modules.size() + 30) * module / 2;
    place.cy = 30;
    const int width = static_cast<int>((modules.size() + 30) * module);
    const SymbolScene scene(modules, place);
    std::vector<unsigned char> profile(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
        profile[static_cast<size_t>(x)] = static_cast<unsigned char>(scene(x, 30));
    CCrossPtList list;
    if (list.Reserve(1000) != 0 || list.FindByEdges(profile.data(), width, 25, 4) != 0)
        return -100;
    COneDAuto reader;
    reader.Setup(match, 0, 0, 0, 0, 4);
    reader.m_symbology = symbology;
    reader.m_pharmaWidthMode = widthMode;
    reader.m_enabled |= 1u << BC_PHARMA;
    return reader.Decode(list, text);
}

TEST(PharmaCode, ZintSymbolsInBothWidthModes) {
    for (const char* value : {"3", "9", "1234", "65535", "131070"}) {
        const std::vector<int> modules = ZintModules(std::string("-b 51 -d ") + value);
        ASSERT_FALSE(modules.empty()) << value;
        for (double module : {2.0, 3.0, 4.5}) {
            for (int mode : {0, 1}) {
                CZORString text;
                EXPECT_EQ(0, ReadProfile(modules, module, BC_PHARMA, "", mode, text))
                    << value << " " << module;
                EXPECT_STREQ(value, static_cast<const char*>(text)) << value << " " << module << " " << mode;
            }
        }
        // On auto the reader asks only with a match string, which then has the last word. The
        // readers before it leave the list turned either way, so only symmetric symbols here.
        if (std::string(value) != "3" && std::string(value) != "9")
            continue;
        CZORString text;
        EXPECT_NE(0, ReadProfile(modules, 3.0, BC_AUTO, "", 0, text)) << value;
        EXPECT_EQ(0, ReadProfile(modules, 3.0, BC_AUTO, value, 0, text)) << value;
        EXPECT_STREQ(value, static_cast<const char*>(text));
    }
}

CCrossPtList& Bars(CCrossPtList& list, const std::vector<int>& widths, int first = -1) {
    list.Reserve(200);
    int32_t x = 160, sign = first;
    list.Add(sign * x);
    for (int w : widths) {
        x += w * 16;
        sign = -sign;
        list.Add(sign * x);
    }
    return list;
}

TEST(PharmaCode, ValuesModesAndLimits) {
    CReaderSettings settings;
    CPharmaCode reader;
    CZORString text;
    // Narrow, wide, narrow from the first edge: 1 + 4 + 4.
    {
        CCrossPtList list;
        ASSERT_EQ(0, reader.Setup(settings, 0));
        EXPECT_EQ(0, reader.Decode(Bars(list, {1, 2, 3, 2, 1}), text));
        EXPECT_STREQ("9", static_cast<const char*>(text));
    }
    // An unknown width mode, and a bar far too wide in mode 1 (the value so far is kept).
    {
        CCrossPtList list;
        reader.Setup(settings, 2);
        EXPECT_EQ(-75, reader.Decode(Bars(list, {1, 2, 3, 2, 1}), text));
        CCrossPtList wide;
        reader.Setup(settings, 1);
        EXPECT_EQ(-2, reader.Decode(Bars(wide, {1, 2, 9, 2, 1}), text));
        EXPECT_STREQ("5", static_cast<const char*>(text));
    }
    // Sixteen bars hold the largest value; a seventeenth is no Pharmacode, not an overflow.
    {
        std::vector<int> sixteen, seventeen;
        for (int i = 0; i < 16; ++i)
            sixteen.insert(sixteen.end(), {3, 2});
        sixteen.pop_back();
        seventeen = sixteen;
        seventeen.insert(seventeen.end(), {2, 3});
        CCrossPtList a, b;
        reader.Setup(settings, 0);
        EXPECT_EQ(0, reader.Decode(Bars(a, sixteen), text));
        EXPECT_STREQ("131070", static_cast<const char*>(text));
        EXPECT_EQ(-2, reader.Decode(Bars(b, seventeen), text));
    }
    // With a learnt polarity a list that begins with the other edge is refused; three edges are
    // too few.
    {
        CCrossPtList list, few;
        settings.polarity = 1;
        reader.Setup(settings, 0);
        EXPECT_EQ(-2, reader.Decode(Bars(list, {1, 2, 3, 2, 1}, -1), text));
        settings.polarity = 0;
        reader.Setup(settings, 0);
        EXPECT_EQ(-2, reader.Decode(Bars(few, {1, 2}), text));
    }
}

} // namespace
