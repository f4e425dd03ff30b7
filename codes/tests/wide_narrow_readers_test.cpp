// Code 39, Codabar and Interleaved 2 of 5: symbols drawn by zint and confirmed by zxing-cpp, read
// from one scan profile in both directions through the auto-discriminating reader, with each
// symbology's check, full-ASCII and identifier options, and bad check characters refused.
#include "codes/linear/code39.h"
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/interleaved2o5.h"
#include "codes/linear/one_d_auto.h"
#include "codes/tests/symbol_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct WideNarrowCase {
    const char* zintArgs;
    const char* peerText; // what zxing-cpp reads: Codabar without start and stop, Code 39 as printed
    int symbology;        // 9 for auto
    int options;          // bit 0 I2of5 check digit, bit 1 Code 39 full ASCII
    int code39Check;
    uint8_t flags[3];
    int status;
    const char* expected;
};

void PrintTo(const WideNarrowCase& c, std::ostream* os) {
    *os << c.zintArgs;
}

class WideNarrowSymbols : public testing::TestWithParam<WideNarrowCase> {};

TEST_P(WideNarrowSymbols, ReadFromOneScanInBothDirections) {
    const WideNarrowCase& c = GetParam();
    const std::vector<int> modules = ZintModules(c.zintArgs);
    ASSERT_GT(modules.size(), 20u) << c.zintArgs;
    for (double module : {2.0, 3.0, 4.5}) {
        for (double angle : {0.0, 180.0}) {
            SymbolPlacement place;
            place.module = module;
            place.angleDeg = angle;
            place.height = 40;
            place.cx = (modules.size() + 30) * module / 2;
            place.cy = 30;
            const int width = static_cast<int>((modules.size() + 30) * module);
            const SymbolScene scene(modules, place);
            if (module == 3.0 && angle == 0.0) {
                ASSERT_EQ(c.peerText, PeerRead(width, 60, scene)) << c.zintArgs;
            }
            std::vector<unsigned char> profile(static_cast<size_t>(width));
            for (int x = 0; x < width; ++x)
                profile[static_cast<size_t>(x)] = static_cast<unsigned char>(scene(x, 30));
            CCrossPtList list;
            ASSERT_EQ(0, list.Reserve(1000));
            ASSERT_EQ(0, list.FindByEdges(profile.data(), width, 25, 4));
            COneDAuto reader;
            reader.Setup("", 0, 0, 0, c.options, 4);
            reader.m_symbology = c.symbology;
            reader.m_code39Check = static_cast<uint8_t>(c.code39Check);
            for (int i = 0; i < 3; ++i)
                reader.m_flags[i] = c.flags[i];
            CZORString text;
            EXPECT_EQ(c.status, reader.Decode(list, text))
                << c.zintArgs << " module " << module << " angle " << angle;
            EXPECT_STREQ(c.expected, static_cast<const char*>(text))
                << c.zintArgs << " module " << module << " angle " << angle;
            if (c.status == 0 && c.symbology != BC_AUTO) {
                EXPECT_EQ(c.symbology, reader.GetResult().symbology);
                EXPECT_GT(reader.GetResult().value, 1); // the quiet-zone margin in pixels
            }
        }
    }
}

constexpr int kAuto = BC_AUTO;

INSTANTIATE_TEST_SUITE_P(
    Zint, WideNarrowSymbols,
    testing::Values(
        // Code 39: plain, with its mod 43 check kept or dropped, and with the identifier.
        WideNarrowCase{"-b 8 -d 'ABC-123'", "ABC-123", kAuto, 0, 0, {0, 0, 1}, 0, "ABC-123"},
        WideNarrowCase{
            "-b 8 -d 'HELLO WORLD./+%'", "HELLO WORLD./+%", BC_CODE39, 0, 0, {0, 0, 1}, 0, "HELLO WORLD./+%"},
        WideNarrowCase{"-b 8 --vers=1 -d 'CODE39'", "CODE39W", BC_CODE39, 0, 1, {0, 0, 1}, 0, "CODE39W"},
        WideNarrowCase{"-b 8 --vers=1 -d 'CODE39'", "CODE39W", BC_CODE39, 0, 1, {1, 0, 0}, 0, "]A3CODE39"},
        WideNarrowCase{"-b 8 -d 'CODE39'", "CODE39", BC_CODE39, 0, 0, {1, 0, 1}, 0, "]A0CODE39"},
        // A wrong check character, and a lone "A" that is not its own check, are refused.
        WideNarrowCase{"-b 8 -d 'ABC'", "ABC", BC_CODE39, 0, 1, {0, 0, 1}, -4, ""},
        WideNarrowCase{"-b 8 -d 'A'", "A", BC_CODE39, 0, 1, {0, 0, 1}, -4, ""},
        // Full ASCII: lower case and punctuation in shift pairs; "$$A" is byte 1 (the second
        // dollar replaces the first); without full ASCII the pairs stay as they are.
        WideNarrowCase{"-b 9 -d 'a$b:z'", "+A/D+B/Z+Z", BC_CODE39, 2, 0, {0, 0, 1}, 0, "a$b:z"},
        WideNarrowCase{"-b 9 -d 'a$b:z'", "+A/D+B/Z+Z", BC_CODE39, 0, 0, {0, 0, 1}, 0, "+A/D+B/Z+Z"},
        WideNarrowCase{"-b 9 --vers=1 -d 'Ok'", "O+K%", BC_CODE39, 2, 1, {1, 0, 0}, 0, "]A7Ok"},
        WideNarrowCase{"-b 8 -d '$$A'", "$$A", BC_CODE39, 2, 0, {0, 0, 1}, 0, "\x01"},
        WideNarrowCase{"-b 8 -d 'AB$'", "AB$", BC_CODE39, 2, 0, {0, 0, 1}, 0, "AB$"},
        // Codabar keeps its start and stop; a backwards "a" inside is data.
        WideNarrowCase{"-b 18 -d 'A1234B'", "1234", kAuto, 0, 0, {0, 0, 0}, 0, "A1234B"},
        WideNarrowCase{"-b 18 -d 'C-$:/.+9D'", "-$:/.+9", BC_CODABAR, 0, 0, {1, 0, 0}, 0, "]F0C-$:/.+9D"},
        // Interleaved 2 of 5: the check digit dropped with identifier 3, kept with 1, refused
        // when wrong; no check; ITF-14.
        WideNarrowCase{"-b 3 -d '12345670'", "12345670", kAuto, 1, 0, {1, 0, 0}, 0, "]I31234567"},
        WideNarrowCase{"-b 3 -d '12345670'", "12345670", BC_I2OF5, 1, 0, {1, 0, 1}, 0, "]I112345670"},
        WideNarrowCase{"-b 3 -d '12345678'", "12345678", BC_I2OF5, 1, 0, {0, 0, 1}, -4, ""},
        WideNarrowCase{"-b 3 -d '12345678'", "12345678", BC_I2OF5, 0, 0, {1, 0, 1}, 0, "]I012345678"},
        WideNarrowCase{
            "-b 89 -d '1234567890123'", "12345678901231", kAuto, 0, 0, {0, 0, 1}, 0, "12345678901231"}));

TEST(Code39FullAscii, PairsAndRejects) {
    EXPECT_EQ(1, Code39FullAscii('$', 'A'));
    EXPECT_EQ(26, Code39FullAscii('$', 'Z'));
    EXPECT_EQ(0, Code39FullAscii('%', 'U'));
    EXPECT_EQ('@', Code39FullAscii('%', 'V'));
    EXPECT_EQ(127, Code39FullAscii('%', 'Z'));
    EXPECT_EQ('a', Code39FullAscii('+', 'A'));
    EXPECT_EQ('!', Code39FullAscii('/', 'A'));
    EXPECT_EQ(',', Code39FullAscii('/', 'L'));
    EXPECT_EQ('/', Code39FullAscii('/', 'O'));
    EXPECT_EQ(':', Code39FullAscii('/', 'Z'));
    for (char c : {'M', 'N', 'P', 'Y'})
        EXPECT_EQ(-1, Code39FullAscii('/', c)) << c;
    EXPECT_EQ(-1, Code39FullAscii('$', '1'));
}

TEST(WideNarrowReaders, AutoOrderAndHostileLists) {
    COneDAuto reader;
    int codes[BC_CODE_COUNT];
    const int n = reader.EnabledCodes(codes);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 5, 6, 13, 14, 17, 18}), std::vector<int>(codes, codes + n));
    // Lists of extreme, same-signed or tiny crossings read nothing and never run past the end.
    for (int fill : {0, 1, -1, INT32_MAX, INT32_MIN + 1}) {
        for (int count : {0, 1, 17, 18, 24, 30, 41}) {
            CCrossPtList list;
            ASSERT_EQ(0, list.Reserve(64));
            for (int i = 0; i < count; ++i)
                list.Add(fill == 0 ? (i % 2 ? 1 : -1) * (i * 16 + 16) : fill);
            for (int code : {BC_I2OF5, BC_CODE39, BC_CODABAR}) {
                reader.m_symbology = code;
                CZORString text;
                EXPECT_NE(0, reader.Decode(list, text)) << code << " " << fill << " " << count;
            }
        }
    }
}

// Random crossing lists for the start tests: two elements of quiet zone and clutter, then the
// pattern's wide/narrow elements (first element in the top bit; wide ones 2 to 3.4 narrow ones, a
// random narrow size and jitter), then three more of clutter; clutter only when asked.
class WideNarrowLists {
public:
    explicit WideNarrowLists(uint32_t seed) : m_seed(seed) {}
    uint32_t Next() {
        m_seed = m_seed * 1664525u + 1013904223u;
        return m_seed >> 8;
    }
    void Fill(CCrossPtList& list, int elements, int pattern, bool clutterOnly) {
        const int sign = Next() % 2 ? 1 : -1;
        int32_t at = int32_t(Next() % 3000);
        const int unit = 4 + int(Next() % 40), jitter = int(Next() % 10);
        const int ratio = 20 + int(Next() % 15);
        for (int i = 0; i < elements + 5; ++i) {
            ASSERT_EQ(0, list.Add((i % 2 ? -sign : sign) * at));
            const int element = i - 2;
            int width = int(Next() % 400);
            if (!clutterOnly && element >= 0 && element < elements)
                width = ((pattern >> (elements - 1 - element)) & 1 ? unit * ratio / 10 : unit) +
                        int(Next() % (2 * jitter + 1)) - jitter;
            at += std::max(1, width);
        }
    }

private:
    uint32_t m_seed;
};

// The Codabar start search against its definition (a character read, a start or stop letter, a
// quiet zone before it) on characters of random wide/narrow patterns, stretched with jitter, and on
// random widths.
TEST(WideNarrowReaders, CodabarStartEqualsTheCharacterRead) {
    struct Probe : CCodabar {
        using CBarcode1D_VCG::LeadingQuietZone;
    };
    Probe reader;
    CReaderSettings settings;
    reader.Setup(settings);
    WideNarrowLists lists(2024);
    int starts = 0;
    for (int k = 0; k < 40000; ++k) {
        CCrossPtList list;
        ASSERT_EQ(0, list.Reserve(16));
        lists.Fill(list, 7, int(lists.Next() % 128), k % 4 == 0);
        char c = 0;
        const bool expected = reader.DecodeChar(list.GetData() + 2, c) == 0 && c >= 'A' && c <= 'D' &&
                              reader.LeadingQuietZone(list, 2);
        starts += expected;
        ASSERT_EQ(expected, reader.IsStartAt(list, 2)) << k;
    }
    EXPECT_GT(starts, 100);
}

// The same for Code 39's '*' on nine-element patterns: all 512 wide/narrow patterns, each at
// random sizes.
TEST(WideNarrowReaders, Code39StartEqualsTheCharacterRead) {
    struct Probe : CCode39 {
        using CBarcode1D_VCG::LeadingQuietZone;
    };
    Probe reader;
    CReaderSettings settings;
    reader.Setup(settings, 0, 0);
    WideNarrowLists lists(77);
    int starts = 0;
    for (int k = 0; k < 40000; ++k) {
        CCrossPtList list;
        ASSERT_EQ(0, list.Reserve(16));
        lists.Fill(list, 9, k % 512, k % 5 == 0);
        char c = 0;
        const uint8_t pending = reader.m_pendingShift;
        const bool expected =
            reader.DecodeChar(list.GetData() + 2, c) == 0 && c == '*' && reader.LeadingQuietZone(list, 2);
        reader.m_pendingShift = pending;
        starts += expected;
        ASSERT_EQ(expected, reader.IsStartAt(list, 2)) << k;
        ASSERT_EQ(pending, reader.m_pendingShift) << k;
    }
    EXPECT_GT(starts, 20);
}

// The search for the next crossing with a quiet zone before it against LeadingQuietZone at every
// crossing, from every crossing of random lines: runs of narrow elements with now and then a wide
// space, near and far from the origin (past where eight crossings are tested at once), with zero
// and extreme entries, at both quiet zones.
TEST(WideNarrowReaders, NextLeadingQuietEqualsTheQuietZoneAtEveryCrossing) {
    struct Probe : CCodabar {
        using CBarcode1D_VCG::LeadingQuietZone;
    };
    Probe reader;
    CReaderSettings settings;
    reader.Setup(settings);
    WideNarrowLists lists(4242);
    int quiet = 0;
    for (int k = 0; k < 4000; ++k) {
        reader.m_searchQuiet[0] = k % 2 ? 5 : 10;
        const int count = 2 + int(lists.Next() % 60);
        CCrossPtList list;
        ASSERT_EQ(0, list.Reserve(count));
        const int sign = lists.Next() % 2 ? 1 : -1;
        int64_t at = k % 4 == 3 ? (1 << 26) - int64_t(lists.Next() % 4000) : int64_t(lists.Next() % 3000);
        const int unit = 1 + int(lists.Next() % 30);
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(0, list.Add(int32_t((i % 2 ? -sign : sign) * at)));
            at += lists.Next() % 6 == 0 ? unit * int(2 + lists.Next() % 12) : 1 + int(lists.Next() % unit);
        }
        int32_t* e = const_cast<int32_t*>(list.GetData());
        if (k % 16 == 5)
            e[lists.Next() % unsigned(count)] = 0;
        if (k % 16 == 9)
            e[lists.Next() % unsigned(count)] = lists.Next() % 2 ? INT32_MIN : INT32_MAX;
        const int last = count - 2;
        for (int from = 1; from <= last; ++from) {
            int expected = from;
            while (expected <= last && !reader.LeadingQuietZone(list, expected))
                ++expected;
            quiet += expected == from;
            ASSERT_EQ(expected, CBarcode1D_VCG::NextLeadingQuiet(e, from, last, reader.m_searchQuiet[0]))
                << k << " from " << from;
        }
    }
    EXPECT_GT(quiet, 1000);
}

// The Interleaved 2 of 5 start search against the plain walk (IsStartAt at every crossing, turning
// the list at a backward stop) on random lines: narrow runs that open a start or a backward stop
// after spaces of every width, near and far from the origin, in every polarity and at both quiet
// zones: found or not, where, the list's direction and entries, and the margin kept; and the
// skip over crossings without that quiet zone from every crossing.
TEST(WideNarrowReaders, Interleaved2of5StartSearchEqualsThePlainWalk) {
    const auto plainFindStart = [](CInterleaved2o5& r, CCrossPtList& list) {
        int current = r.FirstStart(list, false), other = 0;
        bool reversed = false;
        while (list.m_count - current >= 18) {
            const int status = r.IsStartAt(list, current);
            if (status == 0) {
                list.m_start = current;
                return true;
            }
            if (status == -200) {
                if (list.Reverse() != 0)
                    break;
                reversed = !reversed;
                std::swap(current, other);
                other += r.m_step;
            } else {
                current += r.m_step;
            }
        }
        if (reversed)
            list.Reverse();
        return false;
    };
    WideNarrowLists lists(1999);
    int found = 0, quiet = 0;
    for (int k = 0; k < 4000; ++k) {
        const int count = 18 + int(lists.Next() % 70);
        std::vector<int32_t> e;
        const int sign = lists.Next() % 2 ? 1 : -1;
        int64_t at = k % 4 == 3 ? (1 << 26) - int64_t(lists.Next() % 4000) : int64_t(lists.Next() % 3000);
        const int unit = 2 + int(lists.Next() % 30);
        while (int(e.size()) < count) {
            const int kind = int(lists.Next() % 4);
            // A space, wide now and then, followed by a start (four narrow), a backward stop (narrow,
            // narrow, wide) or clutter.
            const int space =
                kind == 0 ? 1 + int(lists.Next() % (4 * unit)) : unit * int(1 + lists.Next() % 14);
            const int run[3][4] = {{1, 1, 1, 1}, {1, 1, 3, 1}, {1, 2, 1, 3}};
            e.push_back(int32_t((e.size() % 2 ? -sign : sign) * at));
            at += space;
            for (int j = 0; j < 4 && int(e.size()) < count; ++j) {
                e.push_back(int32_t((e.size() % 2 ? -sign : sign) * at));
                at += std::max(1, run[kind % 3][j] * unit + int(lists.Next() % 3) - 1);
            }
        }
        if (k % 16 == 9)
            e[lists.Next() % e.size()] = lists.Next() % 2 ? INT32_MIN : INT32_MAX;
        CReaderSettings settings;
        settings.polarity = int(lists.Next() % 3);
        settings.strictQuietZone = int(lists.Next() % 2);
        CCrossPtList fastList, plainList;
        for (CCrossPtList* list : {&fastList, &plainList}) {
            ASSERT_EQ(0, list->Reserve(count));
            list->Reset(4, int(at / 16) + 2);
            for (int32_t v : e)
                ASSERT_EQ(0, list->Add(v));
        }
        CInterleaved2o5 fast, plain;
        fast.Setup(settings, 0);
        plain.Setup(settings, 0);
        const bool plainFound = plainFindStart(plain, plainList);
        found += plainFound;
        quiet += fast.m_searchQuiet[0] == 10;
        ASSERT_EQ(plainFound, fast.FindStart(fastList)) << k;
        ASSERT_EQ(plain.m_margin, fast.m_margin) << k;
        ASSERT_EQ(plainList.m_forward, fastList.m_forward) << k;
        if (plainFound) {
            ASSERT_EQ(plainList.m_start, fastList.m_start) << k;
        }
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(plainList[i], fastList[i]) << k << " at " << i;
        // The skip itself, from every crossing: the space before against the start's two bars.
        const auto mag = [&e](int i) { return std::llabs(int64_t(e[size_t(i)])); };
        const auto holds = [&](int i) {
            return 4 * std::llabs(mag(i) - mag(i - 1)) >
                   2 * (std::llabs(mag(i + 1) - mag(i)) + std::llabs(mag(i + 3) - mag(i + 2))) *
                       fast.m_searchQuiet[0];
        };
        for (int from = 1; from <= count - 18; ++from) {
            int expected = from;
            while (expected <= count - 18 && !holds(expected))
                ++expected;
            ASSERT_EQ(expected,
                      CInterleaved2o5::NextQuietStart(e.data(), from, count - 18, fast.m_searchQuiet[0]))
                << k << " from " << from;
        }
    }
    EXPECT_GT(found, 400);
    EXPECT_GT(quiet, 400);
}

} // namespace
