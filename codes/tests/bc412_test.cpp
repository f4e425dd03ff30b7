// BC412 with start and stop, drawn by zint (no peer here reads it), read in both directions; a
// changed character fails the check.
#include "codes/linear/bc412.h"
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/one_d_auto.h"
#include "codes/tests/symbol_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Renders BC412 modules into a synthetic scene, samples the single pixel row through its centre,
// turns that row into a list of edge crossings and has the reader decode the list. Both tests go
// through ReadProfile, which returns the reader's own code, or -100 if the edge list can't be
// built.
int ReadProfile(const std::vector<int>& modules, double module, double angle, CZORString& text) {
    SymbolPlacement place;
    place.module = module;
    place.angleDeg = angle;
    place.height = 40;
    // The 30 extra modules leave 15 blank on each side of the centred symbol: 100 modules at 2.0
    // give a 260 pixel row centred at 130.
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
    reader.Setup("", 0, 0, 0, 0, 4);
    reader.m_symbology = BC_BC412;
    return reader.Decode(list, text);
}

TEST(BC412, ZintSymbolsBothDirections) {
    // zint places the check character second.
    for (const char* data : {"ABCDEFG", "1234567890", "HELL19Z"}) {
        const std::vector<int> modules = ZintModules(std::string("-b BC412 -d ") + data);
        ASSERT_FALSE(modules.empty()) << data;
        for (double module : {2.0, 3.0}) {
            for (double angle : {0.0, 180.0}) {
                CZORString text;
                ASSERT_EQ(0, ReadProfile(modules, module, angle, text))
                    << data << " " << module << " " << angle;
                std::string read(static_cast<const char*>(text));
                ASSERT_EQ(std::string(data).size() + 1, read.size()) << read;
                // Dropping index 1 removes the check character, so the 8 characters read for
                // ABCDEFG compare equal to the 7 encoded.
                EXPECT_EQ(data, read.substr(0, 1) + read.substr(2)) << read;
            }
        }
    }
}

TEST(BC412, ChangedCharacterFailsTheCheck) {
    std::vector<int> a = ZintModules("-b BC412 -d ABCDEFG");
    const std::vector<int> b = ZintModules("-b BC412 -d ABCDEFH");
    // The copy below uses one index for both symbols, so their lengths must match.
    ASSERT_EQ(a.size(), b.size());
    // The last data character of ABCDEFH with the check character of ABCDEFG.
    for (size_t k = a.size() - 14; k < a.size(); ++k)
        a[k] = b[k];
    CZORString text;
    // Expecting -4 rather than any nonzero value rules out the -100 of a failed edge search.
    EXPECT_EQ(-4, ReadProfile(a, 3.0, 0.0, text));
}

} // namespace
