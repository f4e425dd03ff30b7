// POSTNET and PLANET read along the top of zint's symbols, where only the full bars are (no peer
// here reads these symbologies): 5, 9 and 11 digits, the check digit, and the quiet zone after the
// last bar. The reader reads in the scan's direction only.
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/one_d_auto.h"
#include "codes/linear/postnet.h"
#include "codes/tests/symbol_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int ReadTopRow(std::vector<int> modules, double module, double angle, int symbology, uint8_t transmit,
               CZORString& text, int quietModules = 15) {
    modules.insert(modules.begin(), static_cast<size_t>(quietModules), 0);
    SymbolPlacement place;
    place.module = module;
    place.angleDeg = angle;
    place.height = 40;
    const double total = modules.size() + 15;
    place.cx = (modules.size() + 15) * module / 2;
    place.cy = 30;
    const int width = static_cast<int>(total * module);
    const SymbolScene scene(modules, place);
    std::vector<unsigned char> profile(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
        profile[static_cast<size_t>(x)] = static_cast<unsigned char>(scene(x, 30));
    CCrossPtList list;
    if (list.Reserve(1000) != 0 || list.FindByEdges(profile.data(), width, 25, 4) != 0)
        return -100;
    COneDAuto reader;
    reader.Setup("", 0, 0, 0, 0, 4);
    reader.m_symbology = symbology;
    reader.m_flags[2] = transmit;
    return reader.Decode(list, text);
}

struct PostalCase {
    const char* zintArgs;
    int symbology;
    uint8_t transmit;
    const char* expected;
};

TEST(Postnet, ZintSymbolsLongestFirst) {
    const PostalCase cases[] = {
        {"-b 40 -d 12345", BC_POSTNET, 0, "12345"},
        {"-b 40 -d 123456789", BC_POSTNET, 1, "123456789~5"},
        {"-b 40 -d 12345678901", BC_POSTNET, 0, "12345678901"},
        {"-b 82 -d 12345678901", BC_POSTNET_1, 1, "12345678901~4"},
    };
    for (const PostalCase& c : cases) {
        const std::vector<int> modules = ZintModules(c.zintArgs); // the top row: full bars only
        ASSERT_FALSE(modules.empty()) << c.zintArgs;
        for (double module : {2.0, 3.0}) {
            CZORString text;
            EXPECT_EQ(0, ReadTopRow(modules, module, 0.0, c.symbology, c.transmit, text))
                << c.zintArgs << " " << module;
            EXPECT_STREQ(c.expected, static_cast<const char*>(text)) << c.zintArgs << " " << module;
        }
        // POSTNET is not PLANET, nor the other way round.
        CZORString text;
        EXPECT_NE(
            0, ReadTopRow(modules, 3.0, 0.0, c.symbology == BC_POSTNET ? BC_POSTNET_1 : BC_POSTNET, 0, text));
    }
}

TEST(Postnet, ShortQuietZoneAndBadCheckRefused) {
    // A bar one pitch after the last frame bar leaves no quiet zone.
    std::vector<int> modules = ZintModules("-b 40 -d 12345");
    ASSERT_FALSE(modules.empty());
    modules.insert(modules.end(), {0, 1});
    CZORString text;
    EXPECT_NE(0, ReadTopRow(modules, 3.0, 0.0, BC_POSTNET, 0, text));
    // Digits 12345 with the check of 12346 (5 instead of 4): the pattern of the check digit swapped.
    std::vector<int> wrong = ZintModules("-b 40 -d 12346");
    std::vector<int> right = ZintModules("-b 40 -d 12345");
    ASSERT_EQ(wrong.size(), right.size());
    // Data digits of 12345 with the check digit of 12346: every bar up to the check from 12345.
    const size_t checkStart = 2 + 5 * 2 * 5; // frame bar and five digits, a bar and a space each
    for (size_t k = 0; k < checkStart; ++k)
        wrong[k] = right[k];
    EXPECT_NE(0, ReadTopRow(wrong, 3.0, 0.0, BC_POSTNET, 0, text));
}

} // namespace
