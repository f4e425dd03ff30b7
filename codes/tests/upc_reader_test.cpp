// UPC-A, EAN-13, UPC-E and EAN-8 with add-ons: symbols drawn by zint and confirmed by zxing-cpp,
// read from one scan profile in both directions through the auto-discriminating reader; a wrong
// check digit is refused.
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/one_d_auto.h"
#include "codes/linear/upc.h"
#include "codes/tests/symbol_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct Profile {
    int width;
    std::vector<unsigned char> grey;
    SymbolScene scene;
};

Profile Scan(const std::vector<int>& modules, double module, double angle) {
    SymbolPlacement place;
    place.module = module;
    place.angleDeg = angle;
    place.height = 40;
    place.cx = (modules.size() + 30) * module / 2;
    place.cy = 30;
    const int width = static_cast<int>((modules.size() + 30) * module);
    Profile p{width, std::vector<unsigned char>(static_cast<size_t>(width)), SymbolScene(modules, place)};
    for (int x = 0; x < width; ++x)
        p.grey[static_cast<size_t>(x)] = static_cast<unsigned char>(p.scene(x, 30));
    return p;
}

int Read(const Profile& p, int symbology, uint8_t identifier, CZORString& text) {
    CCrossPtList list;
    if (list.Reserve(1000) != 0 || list.FindByEdges(p.grey.data(), p.width, 25, 4) != 0)
        return -100;
    COneDAuto reader;
    reader.Setup("", 0, 0, 0, 0, 4);
    reader.m_symbology = symbology;
    reader.m_flags[0] = identifier;
    // Without the UPC/EAN composite: with it every UPC/EAN read is a composite candidate, whose
    // component the tool looks for.
    reader.m_enabled &= ~(1u << BC_UPCEAN_COMPOSITE);
    const int r = reader.Decode(list, text);
    if (r == 0 && symbology == BC_AUTO && reader.GetResult().symbology != BC_UPCEAN)
        return -101;
    return r;
}

struct UpcCase {
    const char* zintArgs;
    const char* peerText; // zxing-cpp, which leaves add-ons alone by default
    uint8_t identifier;
    const char* expected;
};

void PrintTo(const UpcCase& c, std::ostream* os) {
    *os << c.zintArgs;
}

class UpcSymbols : public testing::TestWithParam<UpcCase> {};

TEST_P(UpcSymbols, ReadFromOneScanInBothDirections) {
    const UpcCase& c = GetParam();
    const std::vector<int> modules = ZintModules(c.zintArgs);
    ASSERT_GT(modules.size(), 40u) << c.zintArgs;
    for (double module : {2.0, 3.0, 4.5}) {
        for (double angle : {0.0, 180.0}) {
            const Profile p = Scan(modules, module, angle);
            if (module == 3.0 && angle == 0.0) {
                ASSERT_EQ(c.peerText, PeerRead(p.width, 60, p.scene)) << c.zintArgs;
            }
            CZORString text;
            EXPECT_EQ(0, Read(p, BC_AUTO, c.identifier, text))
                << c.zintArgs << " module " << module << " angle " << angle;
            EXPECT_STREQ(c.expected, static_cast<const char*>(text))
                << c.zintArgs << " module " << module << " angle " << angle;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zint, UpcSymbols,
    testing::Values(UpcCase{"-b 13 -d 400638133393", "4006381333931", 0, "4006381333931"},
                    UpcCase{"-b 13 -d 400638133393", "4006381333931", 1, "]E04006381333931"},
                    // UPC-A: the same bars as EAN-13 with first digit 0, twelve digits.
                    UpcCase{"-b 34 -d 03600029145", "036000291452", 0, "036000291452"},
                    UpcCase{"-b 13 -d 003600029145", "036000291452", 0, "036000291452"},
                    UpcCase{"-b 37 -d 0123456", "01234565", 0, "01234565"},
                    UpcCase{"-b 37 -d 0654321", "06543217", 0, "06543217"},
                    UpcCase{"-b 13 -d 1234567", "12345670", 1, "]E412345670"},
                    // Add-ons follow without a separator, with identifier digit 3.
                    UpcCase{"-b 13 -d 123456789012+12", "1234567890128", 1, "]E3123456789012812"},
                    UpcCase{"-b 13 -d 123456789012+12345", "1234567890128", 0, "123456789012812345"}));

// A digit changed after zint drew the symbol: the check no longer holds, and no peer reads it.
TEST(UpcChecks, WrongCheckDigitIsRefused) {
    std::vector<int> modules = ZintModules("-b 13 -d 400638133393");
    ASSERT_EQ(95u, modules.size());
    const int rTwo[7] = {1, 1, 0, 1, 1, 0, 0}; // the last digit 1 (1100110) becomes 2
    for (int k = 0; k < 7; ++k)
        modules[85 + k] = rTwo[k];
    for (double angle : {0.0, 180.0}) {
        const Profile p = Scan(modules, 3.0, angle);
        EXPECT_EQ("", PeerRead(p.width, 60, p.scene));
        CZORString text;
        EXPECT_EQ(-4, Read(p, BC_UPCEAN, 0, text)) << angle;
        EXPECT_STREQ("", static_cast<const char*>(text));
    }
}

TEST(UpcChecks, HostileListsReadNothing) {
    for (int fill : {0, 1, INT32_MAX, INT32_MIN + 1}) {
        for (int count : {0, 8, 34, 44, 60, 75, 93}) {
            CCrossPtList list;
            ASSERT_EQ(0, list.Reserve(128));
            for (int i = 0; i < count; ++i)
                list.Add(fill == 0 ? (i % 2 ? 1 : -1) * (i * 16 + 16) : fill);
            CUPC reader;
            CZORString text;
            EXPECT_NE(0, reader.Decode(list, text)) << fill << " " << count;
        }
    }
}

// The guard search stops where too few crossings remain for the shortest symbol. On random
// profiles (symbols cut off at the end or straight after it, stray bars before and after, lines
// read the other way, a variant kept from an earlier line) it finds what trying every position
// finds, and leaves the list and the reader the same.
TEST(UpcChecks, BoundedGuardSearchAgreesWithThePlainOne) {
    std::mt19937 rng(7);
    const auto uniform = [&](double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(rng);
    };
    std::vector<std::vector<int>> symbols;
    for (const char* args :
         {"-b 37 -d 0123456", "-b 13 -d 1234567", "-b 13 -d 400638133393", "-b 34 -d 01234567890"})
        symbols.push_back(ZintModules(args));
    for (const auto& m : symbols)
        ASSERT_FALSE(m.empty());
    int reads = 0, shortLists = 0;
    for (int trial = 0; trial < 600; ++trial) {
        std::vector<int> modules;
        const auto bars = [&](int count) {
            for (int k = 0; k < count; ++k)
                modules.insert(modules.end(), 1 + rng() % 4, static_cast<int>(k % 2 == 0));
        };
        bars(static_cast<int>(rng() % 16) * 2);
        modules.insert(modules.end(), rng() % 12, 0);
        if (trial % 6 != 5) {
            const auto& symbol = symbols[static_cast<size_t>(trial) % symbols.size()];
            modules.insert(modules.end(), symbol.begin(), symbol.end());
        }
        // Nothing after the symbol, bars after a gap, or the symbol cut short.
        const int tail = trial % 3;
        if (tail == 1) {
            modules.insert(modules.end(), rng() % 12, 0);
            bars(static_cast<int>(rng() % 8) * 2);
        } else if (tail == 2) {
            modules.resize(modules.size() - std::min<size_t>(modules.size(), rng() % 16));
        }
        const Profile p = Scan(modules, uniform(1.5, 3.5), trial % 4 < 2 ? 0.0 : 180.0);
        const int keep = rng() % 2 ? 0 : static_cast<int>(rng() % 9);
        struct Outcome {
            int status = 0, start = 0, end = 0, variant = 0, margin = 0, measure[2] = {0, 0};
            std::vector<int32_t> list;
        };
        Outcome outcome[2];
        for (int bounded = 0; bounded < 2; ++bounded) {
            CCrossPtList list;
            ASSERT_EQ(0, list.Reserve(1000));
            ASSERT_EQ(0, list.FindByEdges(p.grey.data(), p.width, 25, 4));
            CUPC reader;
            CReaderSettings settings;
            settings.strictQuietZone = trial % 5 == 0;
            reader.Setup(settings);
            reader.m_boundedSearch = bounded == 1;
            if (keep < 3)
                reader.m_variant = (CUPC::EAN13 + 3 * keep) % 9;
            Outcome& o = outcome[bounded];
            o.status = reader.Locate(list);
            o.start = list.m_start;
            o.end = list.m_end;
            o.variant = reader.m_variant;
            o.margin = reader.m_margin;
            o.measure[0] = reader.m_measureQuiet[0];
            o.measure[1] = reader.m_measureQuiet[1];
            o.list.assign(list.GetData(), list.GetData() + list.m_count);
            shortLists += bounded && list.m_count < 34;
        }
        const Outcome &plain = outcome[0], &bounded = outcome[1];
        EXPECT_EQ(plain.status, bounded.status) << "trial " << trial;
        EXPECT_EQ(plain.start, bounded.start) << "trial " << trial;
        EXPECT_EQ(plain.end, bounded.end) << "trial " << trial;
        EXPECT_EQ(plain.variant, bounded.variant) << "trial " << trial;
        EXPECT_EQ(plain.margin, bounded.margin) << "trial " << trial;
        EXPECT_EQ(plain.measure[0], bounded.measure[0]) << "trial " << trial;
        EXPECT_EQ(plain.measure[1], bounded.measure[1]) << "trial " << trial;
        EXPECT_EQ(plain.list, bounded.list) << "trial " << trial;
        reads += plain.status == 0;
    }
    // Symbols found, and lists too short for any.
    EXPECT_GT(reads, 100);
    EXPECT_GT(shortLists, 50);
}

// The search for the next crossing with a guard's quiet zone before it against the quiet zone
// IsLeftGuard asks, from every crossing of random lines: narrow runs with now and then a wide
// space, near and far from the origin (past where eight crossings are tested at once), with zero
// and extreme entries, at the quiet zones the variants ask.
TEST(UpcChecks, NextGuardQuietEqualsTheQuietZoneAtEveryCrossing) {
    std::mt19937 rng(11);
    int quiet = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const int count = 8 + static_cast<int>(rng() % 60);
        const int sign = rng() % 2 ? 1 : -1;
        int64_t at = trial % 4 == 3 ? (1 << 26) - int64_t(rng() % 4000) : int64_t(rng() % 3000);
        const int unit = 1 + static_cast<int>(rng() % 30);
        std::vector<int32_t> e;
        for (int i = 0; i < count; ++i) {
            e.push_back(static_cast<int32_t>((i % 2 ? -sign : sign) * at));
            at +=
                rng() % 5 == 0 ? unit * static_cast<int>(2 + rng() % 12) : 1 + static_cast<int>(rng() % unit);
        }
        if (trial % 16 == 5)
            e[rng() % e.size()] = 0;
        if (trial % 16 == 9)
            e[rng() % e.size()] = rng() % 2 ? INT32_MIN : INT32_MAX;
        const int zone = std::vector<int>{5, 7, 9}[static_cast<size_t>(trial) % 3];
        const auto mag = [&e](int i) { return std::llabs(static_cast<int64_t>(e[static_cast<size_t>(i)])); };
        const auto holds = [&](int i) {
            return 7 * std::llabs(mag(i) - mag(i - 1)) >= std::llabs(mag(i + 7) - mag(i + 3)) * zone;
        };
        const int last = count - 8;
        for (int from = 1; from <= last; ++from) {
            int expected = from;
            while (expected <= last && !holds(expected))
                ++expected;
            quiet += expected == from;
            ASSERT_EQ(expected, CUPC::NextGuardQuiet(e.data(), from, last, zone))
                << trial << " from " << from;
        }
    }
    EXPECT_GT(quiet, 1000);
}

} // namespace
