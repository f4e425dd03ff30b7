// The crossing list, the Code 128 and Code 93 readers and the auto-discriminating reader: the
// numbers the readers are built on, value sequences with every code-set rule, and whole symbols
// drawn by zint and confirmed by zxing-cpp, read from one scan profile in both directions.
#include "codes/linear/code128.h"
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/one_d_auto.h"
#include "codes/tests/symbol_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Row 240 of a zint symbol drawn at 3 px a module, with 15 modules of quiet zone each side.
std::vector<unsigned char> SymbolRow(const std::string& zintArgs) {
    const std::vector<int> modules = ZintModules(zintArgs);
    SymbolPlacement place;
    place.cx = (modules.size() + 30) * 1.5;
    const int width = static_cast<int>((modules.size() + 30) * 3);
    const SymbolScene scene(modules, place);
    std::vector<unsigned char> profile(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
        profile[static_cast<size_t>(x)] = static_cast<unsigned char>(scene(x, 240));
    return profile;
}

std::vector<unsigned char> Profile(const std::vector<int>& values) {
    return std::vector<unsigned char>(values.begin(), values.end());
}

TEST(CrossPtList, SubPixelCrossingsAndReversal) {
    CCrossPtList list;
    ASSERT_EQ(0, list.Reserve(100));
    // A step halfway between samples 10 and 11: 10.5 in 1/16 pixel, 11 rounded.
    std::vector<int> step(20, 0);
    for (int i = 11; i < 20; ++i)
        step[i] = 200;
    auto p = Profile(step);
    ASSERT_EQ(0, list.FindByLevel(p.data(), 20, 100, 4));
    ASSERT_EQ(1, list.m_count);
    EXPECT_EQ(168, list[0]);
    EXPECT_EQ(11, list.GetPosition(0));

    // One dark bar on a light ground: falling then rising, each at the midpoint level.
    std::vector<int> bar(30, 200);
    for (int i = 10; i < 16; ++i)
        bar[i] = 40;
    p = Profile(bar);
    for (int byEdges = 0; byEdges < 2; ++byEdges) {
        ASSERT_EQ(0,
                  byEdges ? list.FindByEdges(p.data(), 30, 25, 4) : list.FindByLevel(p.data(), 30, 120, 4));
        ASSERT_EQ(2, list.m_count) << byEdges;
        EXPECT_LT(list[0], 0);
        EXPECT_GT(list[1], 0);
        EXPECT_EQ(10, list.GetPosition(0));
        EXPECT_EQ(16, list.GetPosition(1));
        // Reversed: mirrored with signs inverted (the rising edge seen backwards falls), measured
        // from the profile's start; twice gives the list back.
        const int32_t first = list[0], second = list[1];
        ASSERT_EQ(0, list.Reverse());
        EXPECT_EQ(0, list.m_forward);
        EXPECT_EQ(-(30 * 16 - second), list[0]);
        EXPECT_EQ(30 * 16 + first, list[1]);
        EXPECT_EQ(15, list.GetPosition(0));
        ASSERT_EQ(0, list.Reverse());
        EXPECT_EQ(first, list[0]);
        EXPECT_EQ(second, list[1]);
    }

    // Inside the hysteresis band nothing crosses; bad arguments and a full list are refused.
    p = Profile({100, 103, 98, 101, 99, 102, 100});
    ASSERT_EQ(0, list.FindByLevel(p.data(), 7, 100, 4));
    EXPECT_EQ(0, list.m_count);
    ASSERT_EQ(0, list.FindByEdges(p.data(), 7, 10, 4));
    EXPECT_EQ(0, list.m_count);
    EXPECT_EQ(-75, list.FindByLevel(nullptr, 7, 100, 4));
    EXPECT_EQ(-75, list.FindByEdges(p.data(), 7, 1, 4));
    CCrossPtList tiny;
    ASSERT_EQ(0, tiny.Reserve(1));
    p = Profile(bar);
    EXPECT_EQ(-64, tiny.FindByLevel(p.data(), 30, 120, 0));
    EXPECT_EQ(-64, CCrossPtList().Reverse());
}

// The block walks against the sample-by-sample ones on random profiles of every kind that makes
// a block stay or leave: plateaus at the extremes, slow ramps that keep raising the extreme, noise
// around a level, bars of a few samples, and a full list; lengths around the block sizes (a last
// block that overlaps the walked samples), amplitudes up to where the blocks give way, and starts
// that stay within the band around the first sample, their spread about the amplitude.
TEST(CrossPtList, BlockWalksEqualThePlainWalks) {
    uint32_t seed = 4242;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const int edgeLengths[] = {2, 15, 16, 17, 31, 32, 33, 34, 47, 48, 63, 64, 65, 95, 96, 97};
    for (int k = 0; k < 4000; ++k) {
        CCrossPtList fast, plain;
        const int n = k % 5 == 1 ? edgeLengths[next() % std::size(edgeLengths)] : 2 + int(next() % 700);
        const int capacity = k % 7 == 0 ? 1 + int(next() % 8) : 1000;
        ASSERT_EQ(0, fast.Reserve(capacity));
        ASSERT_EQ(0, plain.Reserve(capacity));
        std::vector<unsigned char> p(static_cast<size_t>(n));
        int v = int(next() % 256), run = 0, slope = 0;
        const int noise = int(next() % 12);
        for (unsigned char& s : p) {
            if (run-- <= 0) { // a new piece: a plateau, a ramp or a bar
                run = int(next() % 40);
                slope = int(next() % 3) == 0 ? int(next() % 7) - 3 : 0;
                if (next() % 3 == 0)
                    v = int(next() % 2) ? 255 : 0;
                else if (next() % 2)
                    v = int(next() % 256);
            }
            v = std::clamp(v + slope, 0, 255);
            s = static_cast<unsigned char>(std::clamp(v + int(next() % (2 * noise + 1)) - noise, 0, 255));
        }
        const int level = int(next() % 260), bits = int(next() % 5);
        const int amplitude = k % 11 == 3 ? 200 + int(next() % 60) : 2 + int(next() % 120);
        if (k % 4 == 2 && n > 2 && amplitude < 120) {
            // A start inside the band around the first sample, its samples spread over one less
            // than, just or one more than the amplitude, up to a first sample out of the band.
            const int c = amplitude + int(next() % unsigned(255 - 2 * amplitude));
            const int spread = amplitude - 1 + int(next() % 3);
            const int low =
                std::clamp(c - int(next() % unsigned(spread + 1)), c - amplitude, c + amplitude - 1 - spread);
            const int m = 1 + int(next() % unsigned(n - 1));
            p[0] = static_cast<unsigned char>(c);
            for (int i = 1; i < m; ++i)
                p[size_t(i)] =
                    static_cast<unsigned char>(i == 1   ? low
                                               : i == 2 ? low + spread
                                                        : low + int(next() % unsigned(spread + 1)));
            if (next() % 2 && c - amplitude > 0)
                p[size_t(m)] = static_cast<unsigned char>(next() % unsigned(c - amplitude));
            else
                p[size_t(m)] =
                    static_cast<unsigned char>(c + amplitude + int(next() % unsigned(256 - c - amplitude)));
        }
        // A list shorter than the count asked for holds no positions, a longer one all of them.
        const int minimumCount = k % 3 == 0 ? 0 : int(next() % 40);
        for (int byEdges = 0; byEdges < 2; ++byEdges) {
            const int a = byEdges ? fast.FindByEdges(p.data(), n, amplitude, bits, minimumCount)
                                  : fast.FindByLevel(p.data(), n, level, bits);
            const int b = byEdges ? plain.FindByEdgesPlain(p.data(), n, amplitude, bits)
                                  : plain.FindByLevelPlain(p.data(), n, level, bits);
            ASSERT_EQ(a, b) << k << " " << byEdges;
            ASSERT_EQ(fast.m_count, plain.m_count) << k << " " << byEdges;
            if (byEdges && fast.m_count < minimumCount)
                continue;
            for (int i = 0; i < fast.m_count; ++i)
                ASSERT_EQ(fast[i], plain[i]) << k << " " << byEdges << " at " << i;
        }
    }
}

// The walks on the bounds' bit masks (by level) and by the tables of the states from each sample
// (by edges, where states are short) against the sample-by-sample ones, on dense profiles: bars of
// one to a dozen samples (at times longer, at times a plateau past the tables' reach) with noise
// of about the amplitude, over lengths around the blocks, the tables' reach, the mask words and
// the masks' limit, short and odd ones among them; full lists and counts below the minimum too.
TEST(CrossPtList, DenseWalksEqualThePlainWalks) {
    uint32_t seed = 9176;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const int lengths[] = {2,  3,  5,  7,  9,  31, 32, 33, 39, 40,  41,  47,  63,   64,   65,   71,
                           72, 73, 97, 127, 128, 129, 255, 333, 1000, 4095, 4097, 8191, 8192, 8193, 9001};
    for (int k = 0; k < 3000; ++k) {
        const int n = k % 3 == 0 ? lengths[next() % std::size(lengths)] : 2 + int(next() % 900);
        const int capacity = k % 13 == 0 ? 1 + int(next() % 30) : 10000;
        const int amplitude = 2 + int(next() % 60);
        const int noise = int(next() % unsigned(amplitude + 8));
        std::vector<unsigned char> p(static_cast<size_t>(n));
        int v = int(next() % 256), run = 0;
        for (unsigned char& s : p) {
            if (run-- <= 0) {
                run = next() % 9 == 0 ? int(next() % 30) : int(next() % 12);
                v = next() % 5 == 0 ? int(next() % 256) : (v < 128 ? 150 + int(next() % 106) : int(next() % 106));
            }
            s = static_cast<unsigned char>(std::clamp(v + int(next() % unsigned(2 * noise + 1)) - noise, 0, 255));
        }
        const int level = int(next() % 260), bits = k % 7 == 0 ? int(next() % 20) : 4;
        const int minimumCount = k % 4 == 0 ? 0 : int(next() % 60);
        for (int byEdges = 0; byEdges < 2; ++byEdges) {
            CCrossPtList fast, plain;
            ASSERT_EQ(0, fast.Reserve(capacity));
            ASSERT_EQ(0, plain.Reserve(capacity));
            const int a = byEdges ? fast.FindByEdges(p.data(), n, amplitude, bits, minimumCount)
                                  : fast.FindByLevel(p.data(), n, level, bits);
            const int b = byEdges ? plain.FindByEdgesPlain(p.data(), n, amplitude, bits)
                                  : plain.FindByLevelPlain(p.data(), n, level, bits);
            ASSERT_EQ(a, b) << k << " " << byEdges;
            ASSERT_EQ(fast.m_count, plain.m_count) << k << " " << byEdges;
            if (byEdges && fast.m_count < minimumCount)
                continue;
            for (int i = 0; i < fast.m_count; ++i)
                ASSERT_EQ(fast[i], plain[i]) << k << " " << byEdges << " at " << i;
        }
    }
}

// Reversal against the mirror taken in 64 bits and saturated, on lists of any values (the ends of
// the 32-bit range, 0, values beyond the profile) and of every length around the four-at-a-time
// steps, with profile lengths whose mirror fits in 32 bits and ones whose mirror does not.
TEST(CrossPtList, ReversalEqualsTheSaturatedMirror) {
    uint32_t seed = 515;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const int32_t special[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX};
    const int32_t lengths[] = {1, 7, 500, 65535, 1 << 27, INT32_MAX};
    for (int k = 0; k < 3000; ++k) {
        const int count = 1 + int(next() % 40), bits = int(next() % 6);
        const int32_t length = k % 3 ? int32_t(1 + next() % 2000) : lengths[next() % 6];
        CCrossPtList list;
        ASSERT_EQ(0, list.Reserve(count));
        list.Reset(bits, length);
        std::vector<int32_t> before;
        for (int i = 0; i < count; ++i) {
            const uint32_t kind = next() % 4;
            const int32_t v = kind == 0 ? special[next() % 6]
                              : kind == 1
                                  ? int32_t(next() << 8 | next() % 256)
                                  : int32_t(next() % (uint32_t(2 * 2000 << bits) + 1)) - (2000 << bits);
            ASSERT_EQ(0, list.Add(v));
            before.push_back(v);
        }
        ASSERT_EQ(0, list.Reverse());
        const int64_t full = int64_t(length) << bits;
        for (int i = 0; i < count; ++i) {
            const int64_t c = before[static_cast<size_t>(count - 1 - i)];
            const int64_t mirror = c < 0 ? full + c : c - full;
            ASSERT_EQ(std::clamp<int64_t>(mirror, INT32_MIN + 1, INT32_MAX), list[i])
                << k << " at " << i << " of " << count << ", length " << length << " bits " << bits;
        }
    }
}

TEST(LinearTables, PatternsAndKeys) {
    EXPECT_EQ(212222, Code128Patterns()[0]);
    EXPECT_EQ(131112, Code93Patterns()[0]);
    std::set<int> keys128, keys93;
    for (int v = 0; v < 107; ++v) {
        const int p = Code128Patterns()[v];
        int modules = 0;
        for (int w = p; w; w /= 10)
            modules += w % 10;
        EXPECT_EQ(11, modules) << v;
        keys128.insert(PatternKey(p, 6));
    }
    for (int v = 0; v < 48; ++v)
        keys93.insert(PatternKey(Code93Patterns()[v], 4));
    EXPECT_EQ(107u, keys128.size());
    EXPECT_EQ(48u, keys93.size());
    EXPECT_EQ(0u, keys128.count(-1));
}

std::string Decode128(const std::vector<int>& values, int identifier = 0, int check = 0,
                      int* status = nullptr) {
    CCode128 reader;
    CReaderSettings settings;
    settings.identifierFlag = static_cast<uint8_t>(identifier);
    settings.transmitCheck = static_cast<uint8_t>(check);
    reader.Setup(settings);
    reader.Reset();
    reader.m_values.assign(values.begin(), values.end());
    int sum = values[0];
    for (size_t i = 1; i < values.size(); ++i)
        sum += static_cast<int>(i) * values[i];
    reader.m_values.push_back(static_cast<uint8_t>(sum % 103));
    CZORString out;
    const int r = reader.DecodeData(out);
    if (status)
        *status = r;
    return std::string(static_cast<const char*>(out));
}

// The start search's value against the plain character value filtered to starts, on characters
// of every pattern (stretched, with jitter, either sign) and on random widths.
TEST(LinearTables, StartValueEqualsThePlainValue) {
    CCode128 code128;
    CCode93 code93;
    uint32_t seed = 977;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (CBarcode1D_F4L* reader :
         {static_cast<CBarcode1D_F4L*>(&code128), static_cast<CBarcode1D_F4L*>(&code93)}) {
        const CBarcode1D_F4L::StartKeys* keys = reader->GetStartKeys();
        ASSERT_NE(nullptr, keys);
        ASSERT_GT(keys->count, 0);
        const bool is128 = reader == &code128;
        const int* patterns = is128 ? Code128Patterns() : Code93Patterns();
        const int values = is128 ? 107 : 48;
        for (int k = 0; k < 20000; ++k) {
            int32_t e[7];
            const int sign = next() % 2 ? 1 : -1;
            int32_t at = int32_t(next() % 5000);
            if (k % 2 == 0) {
                int widths = patterns[next() % unsigned(values)];
                int w[6];
                for (int i = 5; i >= 0; --i, widths /= 10)
                    w[i] = widths % 10;
                const int unit = 8 + int(next() % 60), jitter = int(next() % 12);
                for (int i = 0; i < 7; ++i) {
                    e[i] = (i % 2 ? -sign : sign) * at;
                    if (i < 6)
                        at += std::max(1, w[i] * unit + int(next() % (2 * jitter + 1)) - jitter);
                }
            } else {
                for (int i = 0; i < 7; ++i) {
                    e[i] = (i % 2 ? -sign : sign) * at;
                    at += int32_t(next() % 200);
                }
            }
            const int plain = reader->CharValue(e);
            const int32_t width = reader->m_charWidth;
            const int expected = plain >= 0 && reader->IsStartValue(plain) ? plain : -1;
            ASSERT_EQ(expected, reader->StartCharValue(e, *keys)) << k;
            ASSERT_EQ(width, reader->m_charWidth) << k;
        }
    }
}

// The start walk of Code 128 and Code 93 against the plain walk (each crossing's character value
// first, the quiet zone before it then), on lines of clutter, characters and whole Code 128 symbols
// with gaps that do and do not hold a quiet zone, near and far from the line's origin, in either
// polarity: status, text, the symbol's
// place, the list's direction and what the reader keeps.
TEST(LinearTables, StartWalkEqualsThePlainWalk) {
    struct Probe128 : CCode128 {
        using CBarcode1D_F4L::ReadFromStart;
    };
    struct Probe93 : CCode93 {
        using CBarcode1D_F4L::ReadFromStart;
    };
    const auto plainDecode = [](auto& r, CCrossPtList& list, CZORString& out) {
        const auto at = [&list](int i) { return std::llabs(static_cast<int64_t>(list[i])); };
        int last = -11;
        for (int direction = 0; direction < 2; ++direction) {
            if (direction == 1 && list.Reverse() != 0)
                return last == -11 ? -64 : last;
            const int m = r.ModulesPerChar();
            for (int a = r.FirstStart(list, false); a <= list.m_count - r.MinStartElements(); a += r.m_step) {
                if (list.m_count - a - 1 <= 6)
                    break;
                const int v = r.CharValue(list.GetData() + a);
                if (v < 0 || !r.IsStartValue(v))
                    continue;
                if (a != 0 && std::llabs(at(a) - at(a - 1)) * m < int64_t(r.m_charWidth) * r.m_searchQuiet[0])
                    continue;
                list.m_start = a;
                last = r.ReadFromStart(list, &out);
                if (last == 0) {
                    r.LearnPolarity(list, list.m_forward);
                    return 0;
                }
            }
        }
        out = "";
        return last;
    };
    uint32_t seed = 5150;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int reads = 0;
    for (int k = 0; k < 6000; ++k) {
        const bool is128 = k % 3 != 2;
        const int* patterns = is128 ? Code128Patterns() : Code93Patterns();
        const int unit = 6 + int(next() % 40), jitter = int(next() % 6);
        std::vector<int> widths;
        const auto character = [&](int value) {
            for (int w = patterns[value], d = 100000; d > 0; d /= 10)
                widths.push_back(std::max(1, (w / d % 10) * unit + int(next() % (2 * jitter + 1)) - jitter));
        };
        const int segments = 1 + int(next() % 4);
        for (int g = 0; g < segments; ++g) {
            // A gap of clutter, then characters: from a start or not, whole symbols among them.
            widths.push_back(next() % 3 == 0 ? unit * int(4 + next() % 12) : int(1 + next() % 300));
            const int kind = int(next() % 4);
            if (kind == 0) {
                for (int i = int(next() % 8); i > 0; --i)
                    widths.push_back(int(1 + next() % 300));
                continue;
            }
            std::vector<int> values;
            values.push_back(is128 ? 103 + int(next() % 3) : 47);
            if (kind == 1)
                values[0] = int(next() % (is128 ? 106 : 47));
            for (int i = int(next() % 6); i > 0; --i)
                values.push_back(int(next() % (is128 ? 103 : 47)));
            if (is128 && kind == 3) {
                int sum = values[0];
                for (size_t i = 1; i < values.size(); ++i)
                    sum += int(i) * values[i];
                values.push_back(sum % 103);
            }
            if (kind >= 2)
                values.push_back(is128 ? 106 : 47);
            for (int v : values)
                character(v);
            if (kind >= 2)
                widths.push_back(std::max(1, (is128 ? 2 : 1) * unit)); // the stop's final bar
        }
        widths.push_back(next() % 2 ? unit * 12 : int(1 + next() % 300));
        const int sign = next() % 2 ? 1 : -1;
        std::vector<int32_t> edges;
        // Some lines lie far out, across the positions up to which spaces are tested in blocks.
        int32_t at = k % 8 == 7 ? int32_t((1 << 26) - next() % 3000) : int32_t(next() % 2000);
        for (size_t i = 0; i <= widths.size(); ++i) {
            edges.push_back((i % 2 ? -sign : sign) * at);
            if (i < widths.size())
                at += widths[i];
        }
        CReaderSettings settings;
        settings.polarity = int(next() % 3);
        const bool shortQuiet = next() % 2;
        const auto fill = [&](CCrossPtList& list) {
            ASSERT_EQ(0, list.Reserve(int(edges.size())));
            list.Reset(4, at / 16 + 2);
            for (int32_t e : edges)
                ASSERT_EQ(0, list.Add(e));
        };
        CCrossPtList fastList, plainList;
        fill(fastList);
        fill(plainList);
        CZORString fastText, plainText;
        int fastStatus = 0, plainStatus = 0;
        int32_t fastWidth = 0, plainWidth = 0;
        std::vector<uint8_t> fastValues, plainValues;
        int fastPolarity = 0, plainPolarity = 0;
        const auto run = [&](auto& fast, auto& plain) {
            for (auto* r : {&fast, &plain}) {
                r->Setup(settings);
                r->Reset();
                if (shortQuiet)
                    r->SetShortQuietZone();
            }
            fastStatus = fast.CBarcode1D_F4L::Decode(fastList, fastText);
            plainStatus = plainDecode(plain, plainList, plainText);
            fastWidth = fast.m_charWidth;
            plainWidth = plain.m_charWidth;
            fastValues = fast.m_values;
            plainValues = plain.m_values;
            fastPolarity = fast.COneDReader::m_polarity;
            plainPolarity = plain.COneDReader::m_polarity;
        };
        if (is128) {
            Probe128 fast, plain;
            run(fast, plain);
        } else {
            Probe93 fast, plain;
            run(fast, plain);
        }
        reads += plainStatus == 0;
        ASSERT_EQ(plainStatus, fastStatus) << k;
        ASSERT_STREQ(static_cast<const char*>(plainText), static_cast<const char*>(fastText)) << k;
        ASSERT_EQ(plainWidth, fastWidth) << k;
        ASSERT_EQ(plainValues, fastValues) << k;
        ASSERT_EQ(plainPolarity, fastPolarity) << k;
        ASSERT_EQ(plainList.m_forward, fastList.m_forward) << k;
        ASSERT_EQ(plainList.m_start, fastList.m_start) << k;
        ASSERT_EQ(plainList.m_end, fastList.m_end) << k;
        for (int i = 0; i < plainList.m_count; ++i)
            ASSERT_EQ(plainList[i], fastList[i]) << k << " at " << i;
    }
    EXPECT_GT(reads, 100);
}

// Random edge lists for the start search: clutter and Code 128 or Code 93 characters (starts and
// others), with spaces before them that do and do not make a quiet zone, in either polarity,
// some far from the origin. The profile length leaves every crossing within it.
struct EdgeLines {
    uint32_t seed;
    uint32_t Next() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    }
    void Fill(CCrossPtList& list) {
        const bool is128 = Next() % 2;
        const int* patterns = is128 ? Code128Patterns() : Code93Patterns();
        const int unit = 3 + int(Next() % 30), jitter = int(Next() % 4);
        std::vector<int> widths;
        for (int g = int(1 + Next() % 5); g > 0; --g) {
            widths.push_back(Next() % 3 == 0 ? unit * int(3 + Next() % 12) : int(1 + Next() % 60));
            for (int i = int(Next() % 6); i > 0; --i)
                widths.push_back(int(1 + Next() % 60));
            for (int c = int(Next() % 4); c > 0; --c) {
                const int value = Next() % 2 ? (is128 ? 103 + int(Next() % 3) : 47) : int(Next() % (is128 ? 107 : 48));
                for (int w = patterns[value], d = 100000; d > 0; d /= 10)
                    widths.push_back(std::max(1, (w / d % 10) * unit + int(Next() % (2 * jitter + 1)) - jitter));
            }
        }
        widths.push_back(int(1 + Next() % 200));
        const int sign = Next() % 2 ? 1 : -1;
        int32_t at = Next() % 8 == 7 ? int32_t((1 << 26) - Next() % 3000) : int32_t(Next() % 2000);
        list.Reserve(int(widths.size()) + 1);
        std::vector<int32_t> edges;
        for (size_t i = 0; i <= widths.size(); ++i) {
            edges.push_back((i % 2 ? -sign : sign) * at);
            if (i < widths.size())
                at += widths[i];
        }
        list.Reset(4, at / 16 + 1 + int(Next() % 3));
        for (int32_t e : edges)
            list.Add(e);
    }
};

// Which readers' start search would try a position, against the search itself: every position of
// each direction (the list reversed as Decode reverses it), the character's plain value, the
// quiet zone before it; for both readers with either quiet zone and polarity, also on lists with
// a crossing beyond the profile, where every reader is left to try.
TEST(LinearTables, TriedStartsEqualThePlainSearch) {
    EdgeLines lines{4242};
    int tried[2] = {0, 0}, none = 0;
    for (int k = 0; k < 8000; ++k) {
        CReaderSettings settings;
        settings.polarity = int(lines.Next() % 3);
        settings.strictQuietZone = int(lines.Next() % 2);
        CCode128 code128;
        CCode93 code93;
        code128.Setup(settings);
        code93.Setup(settings);
        CBarcode1D_F4L* readers[2] = {&code128, &code93};
        CCrossPtList list;
        lines.Fill(list);
        const CBarcode1D_F4L::StartRule rules[2] = {code128.GetStartRule(), code93.GetStartRule()};
        const CBarcode1D_F4L::StartRule* order[2] = {&rules[k % 2], &rules[1 - k % 2]};
        if (k % 50 == 49) {
            // Too short for a start of either (Code 128 asks for 20 crossings): none is tried.
            list.m_length = std::max(1, list.GetPosition(list.m_count - 1) - 1);
            ASSERT_EQ(list.m_count >= 20 ? 3u : 0u, CBarcode1D_F4L::TriedStarts(list, order, 2)) << k;
            continue;
        }
        const unsigned bits = CBarcode1D_F4L::TriedStarts(list, order, 2);
        for (int r = 0; r < 2; ++r) {
            CBarcode1D_F4L& reader = *readers[r];
            bool plain = false;
            for (int direction = 0; direction < 2 && !plain; ++direction) {
                CCrossPtList copy;
                copy.Reserve(list.m_count);
                copy.Reset(list.m_fractionBits, list.m_length);
                for (int i = 0; i < list.m_count; ++i)
                    copy.Add(list[i]);
                if (direction == 1) {
                    ASSERT_EQ(0, copy.Reverse());
                }
                const int m = reader.ModulesPerChar();
                const int last = std::min(copy.m_count - reader.MinStartElements(), copy.m_count - 8);
                for (int a = 0; a <= last && !plain; ++a) {
                    const int v = reader.CharValue(copy.GetData() + a);
                    const int64_t gap = std::llabs(int64_t(std::llabs(copy[a])) - std::llabs(copy[std::max(a - 1, 0)]));
                    plain = v >= 0 && reader.IsStartValue(v) &&
                            (a == 0 || gap * m >= int64_t(reader.m_charWidth) * reader.m_searchQuiet[0]);
                }
            }
            const bool fast = bits >> (k % 2 == 0 ? r : 1 - r) & 1;
            ASSERT_EQ(plain, fast) << k << " " << r;
            tried[r] += fast;
        }
        none += bits == 0;
    }
    // Lines that each reader would search and lines neither would.
    EXPECT_GT(tried[0], 100);
    EXPECT_GT(tried[1], 100);
    EXPECT_GT(none, 1000);
}

// The auto reader with Code 128, Code 39 and Code 93 against their readers run one after the
// other on the same list: the readers with no start to try are not run, and the list is left as
// their walks leave it (reversed once each), also where two such reversals cancel.
TEST(OneDAuto, ReadersWithoutStartsLeaveTheListAsTheyWould) {
    EdgeLines lines{777};
    // Whole symbols too, read by the first or the last reader, from either end.
    std::vector<std::vector<unsigned char>> symbols;
    for (const char* args : {"-b 20 -d 'ABC-123'", "-b 25 -d 'CODE-93'"}) {
        symbols.push_back(SymbolRow(args));
    }
    int reads = 0;
    for (int k = 0; k < 4000; ++k) {
        CReaderSettings settings;
        settings.polarity = int(lines.Next() % 3);
        settings.strictQuietZone = int(lines.Next() % 2);
        CCrossPtList autoList, plainList;
        if (k % 20 == 0) {
            const auto& profile = symbols[size_t(k / 20) % symbols.size()];
            autoList.Reserve(1000);
            ASSERT_EQ(0, autoList.FindByEdges(profile.data(), int(profile.size()), 25, 4));
            if (k % 40 == 20) {
                ASSERT_EQ(0, autoList.Reverse());
            }
        } else {
            lines.Fill(autoList);
        }
        plainList.Reserve(autoList.m_count);
        plainList.Reset(autoList.m_fractionBits, autoList.m_length);
        for (int i = 0; i < autoList.m_count; ++i)
            plainList.Add(autoList[i]);
        plainList.m_forward = autoList.m_forward;
        const bool with39 = k % 2;
        COneDAuto reader;
        reader.m_enabled = (1u << BC_CODE128) | (1u << BC_CODE93) | (with39 ? 1u << BC_CODE39 : 0u);
        reader.m_strict = settings.strictQuietZone;
        reader.m_direction = settings.polarity;
        CZORString autoText, plainText;
        const int autoStatus = reader.Decode(autoList, autoText);
        int plainStatus = -11;
        for (const int code : {BC_CODE128, BC_CODE39, BC_CODE93}) {
            if (code == BC_CODE39 && !with39)
                continue;
            std::unique_ptr<COneDReader> plain = CreateOneDReader(code, settings, 0);
            plainStatus = plain->Decode(plainList, plainText);
            if (plainStatus == 0)
                break;
        }
        reads += plainStatus == 0;
        ASSERT_EQ(plainStatus, autoStatus) << k;
        if (plainStatus == 0) {
            ASSERT_STREQ(static_cast<const char*>(plainText), static_cast<const char*>(autoText)) << k;
        }
        ASSERT_EQ(plainList.m_forward, autoList.m_forward) << k;
        ASSERT_EQ(plainList.m_count, autoList.m_count) << k;
        for (int i = 0; i < plainList.m_count; ++i)
            ASSERT_EQ(plainList[i], autoList[i]) << k << " at " << i;
    }
    EXPECT_GT(reads, 0);
}

TEST(Code128Values, CodeSetRules) {
    // Start B "A", with the identifier: "]C0A".
    EXPECT_EQ("]C0A", Decode128({104, 33}, 1));
    // FNC1 first: "]C1" and a later FNC1 as GS.
    EXPECT_EQ("]C112\x1d"
              "3",
              Decode128({105, 102, 12, 102, 100, 19}, 1));
    // FNC4 once: only the next character is extended; twice: latched until two more.
    EXPECT_EQ("\xc1"
              "A",
              Decode128({104, 100, 33, 33}));
    EXPECT_EQ("\xc1\xc1"
              "A",
              Decode128({104, 100, 100, 33, 33, 100, 100, 33}));
    // FNC4 while latched: the next character without the 128.
    EXPECT_EQ("\xc1"
              "A\xc1",
              Decode128({104, 100, 100, 33, 100, 33, 33}));
    // SHIFT in set B: only the next character is set A (value 65 = SOH there).
    EXPECT_EQ("a\x01"
              "a",
              Decode128({104, 65, 98, 65, 65}));
    // A start value inside the data: a set change in set A, the invalid marker in set B.
    EXPECT_EQ("AA", Decode128({103, 33, 104, 33}));
    EXPECT_EQ("A\xf7", Decode128({104, 33, 103}));
    // The transmitted check value: "~" and three digits.
    const std::string withCheck = Decode128({104, 33}, 0, 1);
    EXPECT_EQ("A~034", withCheck); // (104 + 33) mod 103
    int status = 0;
    // A wrong check character.
    CCode128 reader;
    reader.Setup(CReaderSettings{0, 0, 0, 0, 0});
    reader.m_values = {104, 33, 1};
    CZORString out;
    EXPECT_EQ(-2, reader.DecodeData(out));
    // No data: the start character is the last before the check, and its set change links a
    // 2-D component that this program does not read.
    Decode128({104}, 0, 0, &status);
    EXPECT_EQ(-11, status);
    Decode128({103}, 0, 0, &status);
    EXPECT_EQ(0, status);
}

TEST(Code128Values, TransmitCheckFive) {
    // Start A (103) + 1 x value 2 = 105 = 2 mod 103; find data giving a check of 5: 103 + 5 = 108.
    CCode128 reader;
    CReaderSettings settings;
    settings.transmitCheck = 1;
    reader.Setup(settings);
    reader.m_values = {103, 5, 5};
    CZORString out;
    ASSERT_EQ(0, reader.DecodeData(out));
    EXPECT_STREQ("%~005", static_cast<const char*>(out));
}

struct SymbolCase {
    const char* zintArgs;
    const char* peerText;
    uint8_t flags[3];
    const char* expected;
};

class SymbolProfiles : public testing::TestWithParam<SymbolCase> {};

TEST_P(SymbolProfiles, ReadFromOneScanInBothDirections) {
    const SymbolCase& c = GetParam();
    const std::vector<int> modules = ZintModules(c.zintArgs);
    ASSERT_GT(modules.size(), 30u) << c.zintArgs;
    for (double module : {2.0, 3.0, 4.5, 6.0}) {
        for (double angle : {0.0, 180.0}) {
            SymbolPlacement place;
            place.module = module;
            place.angleDeg = angle;
            place.height = 40;
            place.cx = (modules.size() + 30) * module / 2;
            place.cy = 30;
            const int width = static_cast<int>((modules.size() + 30) * module);
            const SymbolScene scene(modules, place);
            if (module == 3.0) {
                ASSERT_EQ(c.peerText, PeerRead(width, 60, scene)) << c.zintArgs << " " << angle;
            }
            std::vector<unsigned char> profile(static_cast<size_t>(width));
            for (int x = 0; x < width; ++x)
                profile[static_cast<size_t>(x)] = static_cast<unsigned char>(scene(x, 30));
            CCrossPtList list;
            ASSERT_EQ(0, list.Reserve(1000));
            ASSERT_EQ(0, list.FindByEdges(profile.data(), width, 25, 4));
            COneDAuto reader;
            reader.Setup("", 0, 0, 0, 0, 4);
            for (int i = 0; i < 3; ++i)
                reader.m_flags[i] = c.flags[i];
            CZORString text;
            ASSERT_EQ(0, reader.Decode(list, text))
                << c.zintArgs << " module " << module << " angle " << angle;
            EXPECT_STREQ(c.expected, static_cast<const char*>(text));
            // The match string rejects another text: nothing found, and the status is the last
            // reader's (DataBar Expanded's, the last one tried, which finds no symbol here).
            reader.Setup("XYZ", 0, 0, 0, 0, 4);
            list.FindByEdges(profile.data(), width, 25, 4);
            EXPECT_EQ(-11, reader.Decode(list, text));
            EXPECT_EQ(9, reader.GetResult().symbology);
            EXPECT_STREQ("", static_cast<const char*>(text));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zint, SymbolProfiles,
    testing::Values(SymbolCase{"-b 20 -d 'ABC-123'", "ABC-123", {0, 0, 0}, "ABC-123"},
                    SymbolCase{"-b 20 -d 'Hello, World 0123456789'",
                               "Hello, World 0123456789",
                               {0, 0, 0},
                               "Hello, World 0123456789"},
                    SymbolCase{"-b 16 --gs1 -d '[01]12345678901231'",
                               "0112345678901231",
                               {1, 0, 0},
                               "]C10112345678901231"},
                    SymbolCase{"-b 25 -d 'CODE93 TEST'", "CODE93 TEST", {0, 0, 0}, "CODE93 TEST"},
                    SymbolCase{"-b 25 -d 'a!b%'", "a!b%", {0, 0, 0}, "a!b%"}));

TEST(OneDAuto, DefaultOrderAndFixedSymbology) {
    COneDAuto reader;
    int codes[BC_CODE_COUNT];
    const int n = reader.EnabledCodes(codes);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 5, 6, 13, 14, 17, 18}), std::vector<int>(codes, codes + n));
    reader.m_symbology = BC_CODE93;
    ASSERT_EQ(1, reader.EnabledCodes(codes));
    EXPECT_EQ(14, codes[0]);
    // A Code 128 symbol is not read by the Code 93 reader.
    const std::vector<unsigned char> profile = SymbolRow("-b 20 -d 'ABC-123'");
    const int width = static_cast<int>(profile.size());
    CCrossPtList list;
    list.Reserve(1000);
    list.FindByEdges(profile.data(), width, 25, 4);
    CZORString text;
    EXPECT_NE(0, reader.Decode(list, text));
    reader.m_symbology = BC_AUTO;
    list.FindByEdges(profile.data(), width, 25, 4);
    EXPECT_EQ(0, reader.Decode(list, text));
    EXPECT_EQ(BC_CODE128, reader.GetResult().symbology);
    // An empty enabled set reads nothing.
    reader.m_enabled = 0;
    EXPECT_EQ(-11, reader.Decode(list, text));
}

} // namespace
