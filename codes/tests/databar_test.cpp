// GS1 DataBar Omnidirectional, Limited and Expanded drawn by zint (the Omnidirectional and
// Expanded ones confirmed by zxing-cpp, which does not read Limited), read from one scan profile
// in both directions through the auto-discriminating reader with its flags set explicitly.
#include "codes/linear/bc_sensor.h"
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/line_cache.h"
#include "codes/linear/one_d_auto.h"
#include "codes/linear/pdf417/pdf417_component.h"
#include "codes/linear/rss/rss_reader.h"
#include "codes/tests/pdf417_symbols.h"
#include "codes/tests/symbol_scene.h"
#include "foundation/alarm/alarm.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/line_math.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/upright_plane.h"
#include "inspection/threshold/thr_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Profile {
    int width;
    std::vector<unsigned char> grey;
    SymbolScene scene;
};

Profile Scan(const std::vector<int>& modules, double module, double angle, bool inverse = false) {
    SymbolPlacement place;
    place.module = module;
    place.angleDeg = angle;
    place.height = 40;
    place.cx = (modules.size() + 30) * module / 2;
    place.cy = 30;
    if (inverse)
        std::swap(place.dark, place.light);
    const int width = static_cast<int>((modules.size() + 30) * module);
    Profile p{width, std::vector<unsigned char>(static_cast<size_t>(width)), SymbolScene(modules, place)};
    for (int x = 0; x < width; ++x)
        p.grey[static_cast<size_t>(x)] = static_cast<unsigned char>(p.scene(x, 30));
    return p;
}

struct Flags {
    uint8_t identifier, ai, check;
};

int Read(const Profile& p, int symbology, Flags f, CZORString& text, int* found = nullptr) {
    CCrossPtList list;
    if (list.Reserve(1000) != 0 || list.FindByEdges(p.grey.data(), p.width, 25, 4) != 0)
        return -100;
    COneDAuto reader;
    reader.Setup("", 0, 0, 0, 0, 4);
    reader.m_symbology = symbology;
    reader.m_flags[0] = f.identifier;
    reader.m_flags[1] = f.ai;
    reader.m_flags[2] = f.check;
    const int r = reader.Decode(list, text);
    if (found)
        *found = reader.GetResult().symbology;
    return r;
}

struct DataBarCase {
    const char* zintArgs;
    const char* peerText; // zxing-cpp's text (no "01"; AIs in brackets), empty where it reads none
    int code;
    Flags flags;
    const char* expected;
};

void PrintTo(const DataBarCase& c, std::ostream* os) {
    *os << c.zintArgs;
}

class DataBarSymbols : public testing::TestWithParam<DataBarCase> {};

TEST_P(DataBarSymbols, ReadFromOneScanInBothDirections) {
    const DataBarCase& c = GetParam();
    const std::vector<int> modules = ZintModules(c.zintArgs);
    ASSERT_GT(modules.size(), 40u) << c.zintArgs;
    for (double module : {2.0, 3.0, 4.5}) {
        for (double angle : {0.0, 180.0}) {
            const Profile p = Scan(modules, module, angle);
            if (module == 3.0 && angle == 0.0 && c.peerText[0]) {
                ASSERT_EQ(c.peerText, PeerRead(p.width, 60, p.scene)) << c.zintArgs;
            }
            CZORString text;
            int found = -1;
            EXPECT_EQ(0, Read(p, BC_AUTO, c.flags, text, &found))
                << c.zintArgs << " module " << module << " angle " << angle;
            EXPECT_EQ(c.code, found) << c.zintArgs;
            EXPECT_STREQ(c.expected, static_cast<const char*>(text))
                << c.zintArgs << " module " << module << " angle " << angle;
        }
    }
}

const DataBarCase kCases[] = {
    {"-b DBAR_OMN -d 2001234567890", "20012345678909", BC_RSS14, {0, 1, 1}, "0120012345678909"},
    {"-b DBAR_OMN -d 0000000000000", "00000000000000", BC_RSS14, {1, 1, 1}, "]e00100000000000000"},
    {"-b DBAR_OMN -d 9999999999999", "99999999999997", BC_RSS14, {0, 0, 0}, "9999999999999"},
    {"-b DBAR_OMN -d 0401234567893", "04012345678932", BC_RSS14, {0, 1, 0}, "010401234567893"},
    {"-b DBAR_OMN -d 1234567890123", "12345678901231", BC_RSS14, {1, 0, 1}, "]e012345678901231"},
    {"-b DBAR_LTD -d 1501234567890", "", BC_RSS_LIMITED, {0, 1, 1}, "0115012345678907"},
    {"-b DBAR_LTD -d 0000000000000", "", BC_RSS_LIMITED, {1, 1, 1}, "]e00100000000000000"},
    {"-b DBAR_LTD -d 1999999999999", "", BC_RSS_LIMITED, {0, 0, 0}, "1999999999999"},
    {"-b DBAR_LTD -d 0987654321098", "", BC_RSS_LIMITED, {0, 1, 1}, "0109876543210982"},
    {"-b DBAR_EXP -d [01]98898765432106[3202]012345[15]991231",
     "(01)98898765432106(3202)012345(15)991231",
     BC_RSS_EXPANDED,
     {1, 0, 1},
     "]e00198898765432106320201234515991231"},
    {"-b DBAR_EXP -d [01]12345678901231", "", BC_RSS_EXPANDED, {0, 0, 1}, "0112345678901231"},
    {"-b DBAR_EXP -d [01]12345678901231", "", BC_RSS_EXPANDED, {0, 0, 0}, "011234567890123"},
    {"-b DBAR_EXP -d [01]90012345678908[3103]001750",
     "(01)90012345678908(3103)001750",
     BC_RSS_EXPANDED,
     {0, 0, 1},
     "01900123456789083103001750"},
    {"-b DBAR_EXP -d [01]90012345678908[3202]012345",
     "(01)90012345678908(3202)012345",
     BC_RSS_EXPANDED,
     {0, 0, 1},
     "01900123456789083202012345"},
    {"-b DBAR_EXP -d [01]90012345678908[3922]795",
     "(01)90012345678908(3922)795",
     BC_RSS_EXPANDED,
     {0, 0, 1},
     "01900123456789083922795"},
    {"-b DBAR_EXP -d [01]90012345678908[3932]0401234",
     "(01)90012345678908(3932)0401234",
     BC_RSS_EXPANDED,
     {0, 0, 1},
     "019001234567890839320401234"},
    {"-b DBAR_EXP -d [10]ABC-12/x.y[21]1234[99]a!b",
     "(10)ABC-12/x.y(21)1234(99)a!b",
     BC_RSS_EXPANDED,
     {0, 0, 1},
     "10ABC-12/x.y\x1d"
     "211234\x1d"
     "99a!b"},
    {"-b DBAR_EXP -d [8020]1234567890ABCDEFGHIJ[10]1",
     "(8020)1234567890ABCDEFGHIJ(10)1",
     BC_RSS_EXPANDED,
     {0, 0, 1},
     "80201234567890ABCDEFGHIJ\x1d"
     "101"},
};

INSTANTIATE_TEST_SUITE_P(Forms, DataBarSymbols, testing::ValuesIn(kCases));

// Every symbol size, two to eleven finders (each its own finder sequence and checksum weights),
// and each mode of the general-purpose field, including the padding after each.
TEST(DataBarExpanded, EverySizeAndFieldModeReads) {
    const std::string digits = "0123456789012345678901234567890123456789012345678901234567890123456789";
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ*,-./ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string iso = "a!b\"c%d&e(f)g*h+i,j-k.l/m:n;o<p=q>r?s_t u";
    for (size_t n = 1; n <= 70; n += 3) {
        for (const std::string* source : {&digits, &letters, &iso}) {
            const std::string data = source->substr(0, std::min<size_t>(n, source == &digits ? 70 : 40));
            const std::string args = "-b DBAR_EXP -d '[99]" + data + "'";
            const std::vector<int> modules = ZintModules(args);
            if (modules.empty() && data.size() > 25)
                continue; // beyond the largest symbol
            ASSERT_FALSE(modules.empty()) << args;
            for (double angle : {0.0, 180.0}) {
                CZORString text;
                EXPECT_EQ(0, Read(Scan(modules, 2.5, angle), BC_AUTO, {0, 0, 1}, text)) << args;
                EXPECT_EQ("99" + data, static_cast<const char*>(text)) << args;
            }
        }
    }
}

// A date of 38400 or more (none) is left out; a field that ends in FNC1 has no GS at its end.
TEST(DataBarExpanded, CompressedDateAndTrailingSeparator) {
    CZORString text;
    ASSERT_EQ(0, Read(Scan(ZintModules("-b DBAR_EXP -d [01]98898765432106[3103]012345[17]251231"), 3.0, 0.0),
                      BC_AUTO, {0, 0, 1}, text));
    EXPECT_STREQ("0198898765432106310301234517251231", static_cast<const char*>(text));
    ASSERT_EQ(0, Read(Scan(ZintModules("-b DBAR_EXP -d [01]98898765432106[3103]012345"), 3.0, 0.0), BC_AUTO,
                      {0, 0, 1}, text));
    EXPECT_STREQ("01988987654321063103012345", static_cast<const char*>(text));
    ASSERT_EQ(0, Read(Scan(ZintModules("-b DBAR_EXP -d [10]12A[21]7"), 3.0, 0.0), BC_AUTO, {0, 0, 1}, text));
    EXPECT_STREQ("1012A\x1d"
                 "217",
                 static_cast<const char*>(text));
}

// One row of a zint symbol (the last for a negative index): the linear row of a composite.
std::vector<int> ZintRow(const std::string& args, int row) {
    std::vector<std::vector<int>> rows(1);
    const std::string command = "zint " + args + " --dump 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    int c;
    while ((c = std::fgetc(pipe)) != EOF) {
        if (c == '\n') {
            rows.emplace_back();
            continue;
        }
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        if (v >= 0)
            for (int bit = 3; bit >= 0; --bit)
                rows.back().push_back((v >> bit) & 1);
    }
    pclose(pipe);
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    if (rows.empty())
        return {};
    std::vector<int> r =
        row < 0 ? rows.back() : rows[static_cast<size_t>(std::min<int>(row, rows.size() - 1))];
    while (!r.empty() && r.back() == 0)
        r.pop_back();
    while (!r.empty() && r.front() == 0)
        r.erase(r.begin());
    return r;
}

// The elements of a row of modules, 16 list units to the module.
CRssLine RowElements(const std::vector<int>& modules, size_t from, size_t to) {
    CRssLine line;
    for (size_t k = from; k < to && line.count < 1000; ++k) {
        if (k == from || modules[k] != modules[k - 1]) {
            line.width[line.count] = 0;
            line.dark[line.count++] = static_cast<uint8_t>(modules[k]);
        }
        line.width[line.count - 1] += 16;
    }
    return line;
}

// The finders a line keeps once sought are those RssFinderAt finds element by element, in order,
// for both sets; beyond the finders it keeps the line is searched element by element again.
TEST(DataBarFinders, LineKeepsWhatEachElementShows) {
    std::mt19937 random(11);
    const std::vector<std::vector<int>> rows = {ZintRow("-b DBAR_OMN -d 0950110153001", 0),
                                                ZintRow("-b DBAR_EXP -d [01]98898765432106[3202]012345", 0)};
    for (const auto& row : rows)
        ASSERT_GT(row.size(), 90u);
    bool few = false, many = false;
    CRssLine reused; // filled anew by each trial's crossings: none of the last trial's finders stay
    for (int trial = 0; trial < 60; ++trial) {
        // Copies of real rows (up to some 40 finders) at a jittered module width, noise between.
        CRssLine line;
        const int copies = 1 + int(random() % 24);
        const int unit = 8 + int(random() % 24);
        for (int c = 0; c < copies; ++c) {
            const auto& row = rows[random() % rows.size()];
            for (size_t k = 0; k < row.size() && line.count < 1000; ++k) {
                if (k == 0 || row[k] != row[k - 1]) {
                    line.width[line.count] = 0;
                    line.dark[line.count++] = static_cast<uint8_t>(row[k]);
                }
                line.width[line.count - 1] += unit + int(random() % 5) - 2;
            }
            for (int j = int(random() % 4); j > 0 && line.count < 1000; --j) {
                line.width[line.count] = 1 + int(random() % (4 * unit));
                line.dark[line.count] = static_cast<uint8_t>(1 - line.dark[line.count - 1]);
                ++line.count;
            }
        }
        CCrossPtList list;
        ASSERT_EQ(0, list.Reserve(1001));
        list.Reset(0, 100000);
        int64_t at = 10;
        for (int i = 0; i < line.count; ++i) {
            list.Add(static_cast<int32_t>(line.dark[i] ? -at : at)); // falling crossings open dark elements
            at += line.width[i];
        }
        list.Add(static_cast<int32_t>(line.dark[line.count - 1] ? at : -at));
        ASSERT_EQ(0, reused.From(list));
        ASSERT_EQ(line.count, reused.count);
        ASSERT_TRUE(std::equal(line.width, line.width + line.count, reused.width)) << trial;
        ASSERT_TRUE(std::equal(line.dark, line.dark + line.count, reused.dark)) << trial;
        for (const bool expanded : {false, true}) {
            std::vector<std::tuple<int, int, bool, int, int, int64_t, int>> plain, kept;
            for (int k = 0; k + 5 <= line.count; ++k) {
                CRssFinder f;
                if (RssFinderAt(line, k, expanded, f))
                    plain.emplace_back(k, f.value, f.backward, f.first, f.last, f.span, f.error);
            }
            (plain.size() > size_t(CRssLine::kFinders) ? many : few) = true;
            for (int pass = 0; pass < 3; ++pass) { // sought, then kept; then the refilled line
                kept.clear();
                EXPECT_FALSE(
                    RssEachFinder(pass < 2 ? line : reused, expanded, [&](int k, const CRssFinder& f) {
                        kept.emplace_back(k, f.value, f.backward, f.first, f.last, f.span, f.error);
                        return false;
                    }));
                ASSERT_EQ(plain, kept) << trial << " " << expanded << " " << pass;
            }
            // A visit that stops at the middle finder ends the walk there.
            if (!plain.empty()) {
                const size_t stop = plain.size() / 2;
                size_t visited = 0;
                EXPECT_TRUE(
                    RssEachFinder(line, expanded, [&](int, const CRssFinder&) { return visited++ == stop; }));
                EXPECT_EQ(visited, stop + 1);
            }
        }
    }
    EXPECT_TRUE(few && many); // both the kept finders and the walk element by element were met
}

// A finder's value against the plain rule (each pair of elements rounded to modules by division,
// then looked up): five widths at random and about each rounding edge of the last pair, both
// directions and both sets.
TEST(DataBarFinders, ValueAsThePlainRule) {
    const auto plain = [](const int64_t* w, bool backward, bool expanded, int* error) {
        int64_t e[5], p[4];
        for (int i = 0; i < 5; ++i)
            e[i] = backward ? w[4 - i] : w[i];
        for (int i = 0; i < 4; ++i)
            p[i] = e[i] + e[i + 1];
        const int64_t s = p[0] + p[2];
        if (s <= 0)
            return -1;
        int m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = static_cast<int>((p[i] * 28 + s) / (2 * s));
        if (m[3] != 2 || m[0] + m[2] != 14)
            return -1;
        const int first = m[0] + m[2] - m[1] - 1, second = m[1] - m[2] + 1;
        static const int kRss14[9][2] = {{3, 8}, {3, 5}, {3, 3}, {3, 1}, {2, 7},
                                         {2, 5}, {2, 3}, {1, 5}, {1, 3}};
        static const int kExpanded[6][2] = {{1, 8}, {3, 6}, {3, 4}, {3, 2}, {2, 6}, {2, 2}};
        for (int v = 0; v < (expanded ? 6 : 9); ++v) {
            const int* t = expanded ? kExpanded[v] : kRss14[v];
            if (t[0] == first && t[1] == second) {
                const double measured = double(e[0] + e[2]) * 14.0 / double(s);
                *error = static_cast<int>(std::lround((first + (m[2] - 1) - measured) * 1000.0 / 2.0));
                return v;
            }
        }
        return -1;
    };
    std::mt19937 random(29);
    int found = 0, refusedByLast = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        int64_t w[5];
        const int unit = 1 + int(random() % 40);
        for (int64_t& x : w)
            x = int64_t(random() % (9 * unit)) - (trial % 50 == 0 ? 3 : 0);
        if (trial % 2) {
            // The last pair about an edge of rounding to 2 modules: 28 P3 + S near 4 S or 6 S.
            const bool backward = trial % 4 == 1;
            int64_t& x = backward ? w[0] : w[4];
            const int64_t s = backward ? w[4] + w[3] + w[2] + w[1] : w[0] + w[1] + w[2] + w[3];
            const int64_t other = backward ? w[1] : w[3];
            const int64_t target = (trial % 8 < 4 ? 3 : 5) * s; // 28 P3 = 3 S or 5 S
            x = std::max<int64_t>(0, target / 28 - other + int(random() % 3) - 1);
        }
        for (const bool backward : {false, true})
            for (const bool expanded : {false, true}) {
                int e0 = 12345, e1 = 12345;
                const int v = RssFinderValue(w, backward, expanded, &e0);
                ASSERT_EQ(plain(w, backward, expanded, &e1), v) << trial;
                ASSERT_EQ(e1, e0) << trial;
                found += v >= 0;
                int64_t e[5];
                for (int i = 0; i < 5; ++i)
                    e[i] = backward ? w[4 - i] : w[i];
                const int64_t s = e[0] + e[1] + e[2] + e[3];
                refusedByLast += s > 0 && ((e[3] + e[4]) * 28 + s) / (2 * s) != 2;
            }
    }
    EXPECT_GT(found, 1000);
    EXPECT_GT(refusedByLast, 1000);
}

// A row of a stacked symbol whose finders all have both their characters asks for more rows
// (-201); a row cut through a character leaves its finder short and is no base for them (-2).
TEST(DataBarExpanded, RowResultsTellMissingRowsFromCutCharacters) {
    const char* args = "-b DBAR_EXPSTK --cols=2 -d [01]98898765432106[15]991231[10]LOT42";
    const std::vector<int> top = ZintRow(args, 0);
    ASSERT_GT(top.size(), 100u);
    CRSSExpandedReader reader;
    CZORString text;
    reader.Reset();
    EXPECT_EQ(-201, reader.ScanRow(RowElements(top, 0, top.size()), false, text));
    reader.Reset();
    // The check character, left of finder A, cut in half.
    EXPECT_EQ(-2, reader.ScanRow(RowElements(top, 10, top.size()), false, text));
    reader.Reset();
    EXPECT_EQ(-11, reader.ScanRow(RowElements(top, 0, 12), false, text));
}

template <class Reader> int ReadWith(Reader& reader, const Profile& p, CZORString& text) {
    CCrossPtList list;
    if (list.Reserve(1000) != 0 || list.FindByEdges(p.grey.data(), p.width, 25, 4) != 0)
        return -100;
    CReaderSettings settings;
    settings.identifierFlag = 0;
    settings.flag2 = 1;
    settings.transmitCheck = 1;
    reader.Setup(settings);
    reader.Reset();
    return reader.Decode(list, text);
}

// The linear row of a composite carries the linkage in its value: the flag is reported and the
// value reduced to the item number. Without the image its component cannot be placed: the read
// is refused.
TEST(DataBarLinkage, LinkedRowsReportTheFlagAndTheItemNumber) {
    for (double angle : {0.0, 180.0}) {
        const Profile omn =
            Scan(ZintRow("-b DBAR_OMN_CC --mode=1 --primary=2001234567890 -d [10]ABC", -1), 3.0, angle);
        CRSS14Reader rss14;
        CZORString text;
        ASSERT_EQ(-11, ReadWith(rss14, omn, text)) << angle;
        EXPECT_STREQ("0120012345678909", static_cast<const char*>(text));
        EXPECT_TRUE(rss14.m_linked);

        const Profile ltd =
            Scan(ZintRow("-b DBAR_LTD_CC --mode=1 --primary=1501234567890 -d [10]ABC", -1), 3.0, angle);
        CRSSLimitedReader limited;
        ASSERT_EQ(-11, ReadWith(limited, ltd, text)) << angle;
        EXPECT_STREQ("0115012345678907", static_cast<const char*>(text));
        EXPECT_TRUE(limited.m_linked);
        // Read backwards: the same number, type code 12.
        EXPECT_EQ(angle == 0.0 ? 11 : 12, limited.m_typeCode);
    }
    const Profile plain = Scan(ZintModules("-b DBAR_OMN -d 2001234567890"), 3.0, 0.0);
    CRSS14Reader rss14;
    CZORString text;
    ASSERT_EQ(0, ReadWith(rss14, plain, text));
    EXPECT_FALSE(rss14.m_linked);
}

// Light bars on a dark ground read the same.
TEST(DataBarPolarity, InverseSymbolsRead) {
    CZORString text;
    EXPECT_EQ(0, Read(Scan(ZintModules("-b DBAR_OMN -d 2001234567890"), 3.0, 180.0, true), BC_AUTO, {0, 1, 1},
                      text));
    EXPECT_STREQ("0120012345678909", static_cast<const char*>(text));
    EXPECT_EQ(
        0, Read(Scan(ZintModules("-b DBAR_LTD -d 1501234567890"), 3.0, 0.0, true), BC_AUTO, {0, 1, 1}, text));
    EXPECT_STREQ("0115012345678907", static_cast<const char*>(text));
}

// A symbol with one element pair altered (a bar grown by a module into the next space) is never
// read as another number; a truncated scan that misses a pair reads nothing.
TEST(DataBarDamage, AlteredOrTruncatedSymbolsAreRefused) {
    for (const char* args : {"-b DBAR_OMN -d 2001234567890", "-b DBAR_LTD -d 1501234567890"}) {
        const std::vector<int> modules = ZintModules(args);
        for (size_t at = 3; at + 3 < modules.size(); at += 5) {
            std::vector<int> damaged = modules;
            size_t i = at;
            while (i + 1 < damaged.size() && !(damaged[i] == 1 && damaged[i + 1] == 0))
                ++i;
            if (i + 2 >= damaged.size() || damaged[i + 2] == 1)
                continue; // growing would close the space
            damaged[i + 1] = 1;
            CZORString text;
            const int r = Read(Scan(damaged, 3.0, 0.0), BC_AUTO, {0, 1, 1}, text);
            EXPECT_NE(0, r) << args << " at " << i + 1 << " read " << static_cast<const char*>(text);
        }
        std::vector<int> half(modules.begin(), modules.begin() + static_cast<long>(modules.size() / 2));
        CZORString text;
        EXPECT_NE(0, Read(Scan(half, 3.0, 0.0), BC_AUTO, {0, 1, 1}, text)) << args;
    }
}

// Stacked symbols: the rows of zint's symbol (data rows with separator rows between) drawn
// into an image, a scan line through one data row only; the reader completes the symbol from lines
// it samples along the bars.
struct StackedCase {
    const char* zintArgs;
    std::vector<int> heights; // modules of the data rows, top down
    size_t period;            // dump rows from one data row to the next
    int row;                  // the data row the scan line crosses
    double angle;
    const char* expected;
    // The scan line turned this many degrees off the rows (about the row's middle).
    double tilt = 0;
};

void PrintTo(const StackedCase& c, std::ostream* os) {
    *os << c.zintArgs << " row " << c.row << " angle " << c.angle << " tilt " << c.tilt;
}

class DataBarStacked : public testing::TestWithParam<StackedCase> {};

TEST_P(DataBarStacked, ReadFromALineThroughOneRow) {
    const StackedCase& c = GetParam();
    const auto dumped = ZintRows(c.zintArgs);
    ASSERT_EQ(c.period * (c.heights.size() - 1) + 1, dumped.size()) << c.zintArgs;
    StackedScene scene;
    scene.module = 2.5;
    scene.rowHeight = 1;
    scene.angleDeg = c.angle;
    double rowCentre = 0;
    for (size_t i = 0; i < dumped.size(); ++i) {
        const int copies = i % c.period == 0 ? c.heights[i / c.period] : 1;
        if (i == c.period * static_cast<size_t>(c.row))
            rowCentre = scene.rows.size() + copies / 2.0;
        for (int k = 0; k < copies; ++k)
            scene.rows.push_back(dumped[i]);
    }
    std::vector<uint8_t> pixels;
    std::vector<uint8_t*> rows;
    DrawScene(scene, pixels, rows);
    // The line through the chosen row's middle, along the rows, a little beyond the symbol.
    const double r = c.angle * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
    const double v = (rowCentre - scene.rows.size() / 2.0) * scene.module;
    const double half = dumped[0].size() * scene.module / 2 + 20;
    const double mx = 320 - uy * v, my = 240 + ux * v;
    const double t = (c.angle + c.tilt) * M_PI / 180.0;
    const double tx = std::cos(t), ty = -std::sin(t);
    const CPackedPoint a(static_cast<int>(mx - tx * half), static_cast<int>(my - ty * half));
    const CPackedPoint b(static_cast<int>(mx + tx * half), static_cast<int>(my + ty * half));
    CSampleImage image;
    image.window = CIntRect(0, 0, 639, 479);
    image.pitch = 640;
    image.rows = rows.data();
    CAntialiasLine profile;
    ASSERT_TRUE(profile.SampleLine(CLine(a, b), image));
    CCrossPtList list;
    ASSERT_EQ(0, CrossingsAtMidLevel(profile, list));
    CPdfScan scan;
    scan.image = image;
    scan.view = image.window;
    scan.profile = &profile;
    COneDAuto reader;
    reader.Setup("", 0, 0, 0, 0, 4);
    reader.m_flags[0] = 0;
    reader.m_flags[1] = 1;
    reader.m_flags[2] = 1;
    CZORString text;
    // Without the image only one row is seen: no read.
    ASSERT_NE(0, reader.Decode(list, text));
    reader.m_pdfScan = &scan;
    // A tool whose region is a line or an arc looks at nothing beside it.
    reader.m_rectangle = 0;
    ASSERT_NE(0, reader.Decode(list, text));
    reader.m_rectangle = 1;
    ASSERT_EQ(0, reader.Decode(list, text));
    EXPECT_STREQ(c.expected, static_cast<const char*>(text));
    // At the tool's time limit the search for further rows ends the decode.
    struct Expired : CAlarm {
        bool IsExpired() override { return true; }
        int32_t GetRemainingMs() override { return 0; }
        bool IsTimed() override { return true; }
    } expired;
    scan.deadline = &expired;
    EXPECT_EQ(-70, reader.Decode(list, text));
    EXPECT_STREQ("", static_cast<const char*>(text));
}

#define EXP_DATA "-d [01]98898765432106[3202]012345[15]991231[10]ABC123"

INSTANTIATE_TEST_SUITE_P(
    Forms, DataBarStacked,
    testing::Values(StackedCase{"-b DBAR_STK -d 2001234567890", {5, 7}, 2, 0, 0, "0120012345678909"},
                    StackedCase{"-b DBAR_STK -d 2001234567890", {5, 7}, 2, 1, 180, "0120012345678909"},
                    StackedCase{"-b DBAR_OMNSTK -d 0401234567893", {33, 33}, 4, 1, 0, "0104012345678932"},
                    StackedCase{"-b DBAR_OMNSTK -d 0401234567893", {33, 33}, 4, 0, 25, "0104012345678932"},
                    // Scan lines slanted across the bars: the line moved along the bars from the
                    // row's middle meets the other row square, a parallel one would not.
                    StackedCase{"-b DBAR_STK -d 2001234567890", {5, 7}, 2, 1, 0, "0120012345678909", 6},
                    StackedCase{"-b DBAR_STK -d 2001234567890", {6, 10}, 2, 1, 30, "0120012345678909", 8},
                    StackedCase{"-b DBAR_EXPSTK --cols=2 " EXP_DATA,
                                {34, 34, 34, 34},
                                4,
                                2,
                                0,
                                "0198898765432106320201234515991231"
                                "10ABC123"},
                    StackedCase{"-b DBAR_EXPSTK --cols=3 " EXP_DATA,
                                {34, 34, 34},
                                4,
                                0,
                                180,
                                "0198898765432106320201234515991231"
                                "10ABC123"},
                    StackedCase{"-b DBAR_EXPSTK --cols=1 " EXP_DATA,
                                {20, 20, 20, 20, 20, 20, 20},
                                4,
                                3,
                                10,
                                "0198898765432106320201234515991231"
                                "10ABC123"}));

// The inverted pass of an Expanded decode takes the further rows of the first pass from that pass
// instead of sampling and decoding them again. Stacked symbols of either polarity at random angles,
// row heights and noise, crossed anywhere (through a row, a separator or beside the symbol): the
// decode ends as the plain search ends it, with the same result, text and characters tracked.
TEST(DataBarExpanded, InvertedPassReplaysTheFirstPassRows) {
    std::mt19937 rng(20261216);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); };
    int inverseReads = 0, reads = 0;
    for (int trial = 0; trial < 16; ++trial) {
        std::string data = "[01]98898765432106[10]";
        for (int i = 0, n = 4 + static_cast<int>(rng() % 10); i < n; ++i)
            data += "0123456789ABCDEFGHJK"[rng() % 20];
        const auto dumped =
            ZintRows("-b DBAR_EXPSTK --cols=" + std::to_string(1 + rng() % 3) + " -d " + data);
        ASSERT_GE(dumped.size(), 5u) << data;
        const bool inverse = trial % 2 == 1;
        StackedScene scene;
        scene.module = uniform(2.0, 3.0);
        scene.rowHeight = 1;
        scene.angleDeg = uniform(-30, 30) + (rng() % 2 ? 180 : 0);
        scene.noise = static_cast<int>(rng() % 25);
        if (inverse)
            std::swap(scene.dark, scene.light);
        const int height = 14 + static_cast<int>(rng() % 20);
        for (size_t i = 0; i < dumped.size(); ++i)
            for (int k = 0, copies = i % 4 == 0 ? height : 1; k < copies; ++k)
                scene.rows.push_back(dumped[i]);
        std::vector<uint8_t> pixels;
        std::vector<uint8_t*> rows;
        DrawScene(scene, pixels, rows);
        CSampleImage image;
        image.window = CIntRect(0, 0, 639, 479);
        image.pitch = 640;
        image.rows = rows.data();
        for (int line = 0; line < 4; ++line) {
            // Across the symbol's height and a little beyond, slightly tilted off the rows.
            const double r = scene.angleDeg * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
            const double v = uniform(-0.6, 0.6) * scene.rows.size() * scene.module;
            const double half = dumped[0].size() * scene.module / 2 + 20;
            const double mx = 320 - uy * v, my = 240 + ux * v;
            const double t = r + uniform(-4, 4) * M_PI / 180.0, tx = std::cos(t), ty = -std::sin(t);
            const CPackedPoint a(static_cast<int>(mx - tx * half), static_cast<int>(my - ty * half));
            const CPackedPoint b(static_cast<int>(mx + tx * half), static_cast<int>(my + ty * half));
            CAntialiasLine profile;
            ASSERT_TRUE(profile.SampleLine(CLine(a, b), image));
            CPdfScan scan;
            scan.image = image;
            scan.view = image.window;
            scan.profile = &profile;
            struct Outcome {
                int result = 0;
                std::string text;
                std::vector<int> tracked;
            } outcome[2];
            for (int replay = 0; replay < 2; ++replay) {
                CCrossPtList list;
                ASSERT_EQ(0, CrossingsAtMidLevel(profile, list));
                CRSSExpandedReader reader;
                reader.Setup(CReaderSettings{});
                reader.m_scan = &scan;
                reader.CStackedReader::Configure(image.window);
                reader.m_replayRows = replay == 1;
                CZORString text;
                Outcome& o = outcome[replay];
                o.result = reader.Decode(list, text);
                o.text = static_cast<const char*>(text);
                for (const auto& c : reader.m_chars)
                    o.tracked.insert(o.tracked.end(),
                                     {c.value, c.checksum, c.confidence, c.runnerValue, c.runnerChecksum});
                o.tracked.insert(o.tracked.end(), {reader.m_typeCode, reader.m_linked, reader.m_placedFurther,
                                                   list.m_start, list.m_end});
            }
            EXPECT_EQ(outcome[0].result, outcome[1].result) << data << " trial " << trial << " line " << line;
            EXPECT_EQ(outcome[0].text, outcome[1].text) << data << " trial " << trial << " line " << line;
            EXPECT_EQ(outcome[0].tracked, outcome[1].tracked)
                << data << " trial " << trial << " line " << line;
            reads += outcome[1].result == 0;
            inverseReads += inverse && outcome[1].result == 0;
        }
    }
    // The inverted symbols read in the second pass, over rows it took from the first.
    EXPECT_GT(inverseReads, 3);
    EXPECT_GT(reads, inverseReads);
}

// A DataBar reader's further lines sampled again in one run of the tool (by the other pass, by the
// next scan lines, re-centred onto the same row, or by the same line read again) take their
// characters from the first time, RSS-14's after sampling them, Expanded's without. Stacked and
// one-row symbols of either polarity at random angles, heights, blur and noise, each drawn into the
// same raster in a run of its own, crossed anywhere (through a row, the separator or beside the
// symbol) by scan lines a pixel or two apart, the same lines over two symbols in turn, thresholded
// by the middle of each line's range or by edges of a fixed amplitude changed within the run: every
// decode ends as with each further line sampled and decoded afresh, with the same result, text,
// characters tracked and placement.
TEST(DataBarStacked, FurtherLinesSampledAgainInARunReadAsAfresh) {
    std::mt19937 rng(20261217);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); };
    struct Form {
        const char* args;
        bool expanded;
    };
    const Form forms[] = {{"DBAR_STK", false},
                          {"DBAR_OMNSTK", false},
                          {"DBAR_OMN", false},
                          {"DBAR_EXPSTK --cols=1", true},
                          {"DBAR_EXPSTK --cols=2", true}};
    std::vector<uint8_t> pixels;
    std::vector<uint8_t*> rows;
    int reads = 0, stackedReads = 0;
    double angle = 0, module = 0;
    std::vector<_POINTPAIR> lines;
    std::string data;
    std::vector<int> copies;
    for (int trial = 0; trial < 30; ++trial) {
        // Pairs of one symbol in either polarity, at the same place: its further lines come out the
        // same in the second run, their reads do not.
        const bool first = trial % 2 == 0;
        const Form& form = forms[trial / 2 % 5];
        if (first) {
            angle = uniform(-30, 30) + (rng() % 2 ? 180 : 0);
            module = uniform(2.0, 3.0);
            data = form.expanded ? "[01]98898765432106[10]" : "";
            for (int i = 0, n = form.expanded ? 4 + static_cast<int>(rng() % 10) : 13; i < n; ++i)
                data +=
                    form.expanded ? "0123456789ABCDEFGHJK"[rng() % 20] : static_cast<char>('0' + rng() % 10);
            copies.clear();
        }
        const auto dumped = ZintRows(std::string("-b ") + form.args + " -d " + data);
        ASSERT_FALSE(dumped.empty()) << data;
        StackedScene scene;
        scene.module = module;
        scene.rowHeight = 1;
        scene.angleDeg = angle;
        scene.noise = static_cast<int>(rng() % 25);
        scene.blur = trial / 2 % 4 == 3 ? uniform(0.5, 1.5) : 0;
        if (!first)
            std::swap(scene.dark, scene.light);
        // The data rows at heights of their own, the separator rows 1 module high.
        for (size_t i = 0; i < dumped.size(); ++i) {
            const bool dataRow = form.expanded ? i % 4 == 0 : i == 0 || i + 1 == dumped.size();
            if (first)
                copies.push_back(dataRow ? 5 + static_cast<int>(rng() % 30) : 1);
            for (int k = 0; k < copies[i]; ++k)
                scene.rows.push_back(dumped[i]);
        }
        DrawScene(scene, pixels, rows);
        CSampleImage image;
        image.window = CIntRect(0, 0, 639, 479);
        image.pitch = 640;
        image.rows = rows.data();
        if (first)
            lines.clear();
        for (int line = 0; line < 4 && first; ++line) {
            const double r = scene.angleDeg * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
            const double v = uniform(-0.6, 0.6) * scene.rows.size() * scene.module;
            const double half = dumped[0].size() * scene.module / 2 + 20;
            const double t = r + uniform(-4, 4) * M_PI / 180.0, tx = std::cos(t), ty = -std::sin(t);
            // The line, the next two a pixel apart, and the first again.
            for (const double step : {0.0, 1.0, 2.0, 0.0}) {
                const double mx = 320 - uy * (v + step), my = 240 + ux * (v + step);
                lines.push_back(
                    {CPackedPoint(static_cast<int>(mx - tx * half), static_cast<int>(my - ty * half)),
                     CPackedPoint(static_cast<int>(mx + tx * half), static_cast<int>(my + ty * half))});
            }
        }
        struct Outcome {
            int result = 0;
            std::string text;
            std::vector<double> tracked;
        };
        std::vector<Outcome> outcome[2];
        // Some pairs threshold the further lines by edges of the tool's fixed amplitude, set anew
        // within the run for each line read again.
        const bool fixedLow = trial / 10 == 1;
        CBCOutput tool;
        ASSERT_EQ(0, tool.ResetThreshold());
        ASSERT_EQ(0, tool.GetThresholdMgr()->SetType(THR_TYPE_FIXED_LOW));
        CImageDraw view;
        for (int memo = 0; memo < 2; ++memo) {
            RunLineCache().Begin();
            for (size_t at = 0; at < lines.size(); ++at) {
                const _POINTPAIR& ends = lines[at];
                tool.GetThresholdMgr()->SetThresholdLevel(at % 4 == 3 ? 25 : 40);
                CAntialiasLine profile;
                ASSERT_TRUE(profile.SampleLine(CLine(ends.first, ends.second), image));
                CPdfScan scan;
                scan.image = image;
                scan.view = image.window;
                scan.profile = &profile;
                scan.draw = fixedLow ? &view : nullptr;
                CCrossPtList list;
                ASSERT_EQ(0, CrossingsAtMidLevel(profile, list));
                Outcome o;
                const auto decode = [&](auto& reader) {
                    reader.Setup(CReaderSettings{});
                    reader.m_scan = &scan;
                    reader.CStackedReader::Configure(image.window);
                    reader.m_output = fixedLow ? &tool : nullptr;
                    CZORString text;
                    o.result = reader.Decode(list, text);
                    o.text = static_cast<const char*>(text);
                    for (const auto& c : reader.m_chars)
                        o.tracked.insert(o.tracked.end(),
                                         {double(c.value), double(c.checksum), double(c.confidence),
                                          double(c.runnerValue), double(c.runnerChecksum)});
                    o.tracked.insert(o.tracked.end(), {double(reader.m_typeCode), double(reader.m_linked),
                                                       double(reader.m_placedFurther), reader.m_module,
                                                       double(reader.m_crossings.m_count),
                                                       double(list.m_start), double(list.m_end)});
                };
                if (form.expanded) {
                    CRSSExpandedReader reader;
                    reader.m_memoRows = memo == 1;
                    decode(reader);
                    o.tracked.insert(o.tracked.end(),
                                     {double(reader.m_lineLevel), double(reader.m_lineByEdges)});
                } else {
                    CRSS14Reader reader;
                    reader.m_memoRows = memo == 1;
                    decode(reader);
                    for (const auto& c : reader.m_chars)
                        o.tracked.insert(o.tracked.end(), {double(c.finder), double(c.runnerFinder)});
                    o.tracked.insert(o.tracked.end(), reader.m_codeSeen, reader.m_codeSeen + 5);
                    o.tracked.push_back(reader.m_stacked);
                }
                outcome[memo].push_back(o);
            }
            RunLineCache().End();
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(outcome[0][i].result, outcome[1][i].result)
                << data << " trial " << trial << " line " << i;
            EXPECT_EQ(outcome[0][i].text, outcome[1][i].text) << data << " trial " << trial << " line " << i;
            EXPECT_EQ(outcome[0][i].tracked, outcome[1][i].tracked)
                << data << " trial " << trial << " line " << i;
            reads += outcome[1][i].result == 0;
            stackedReads += outcome[1][i].result == 0 && trial / 2 % 5 != 2;
        }
    }
    // Stacked symbols read, completed from further lines.
    EXPECT_GT(stackedReads, 20);
    EXPECT_GT(reads, stackedReads);
}

// A stacked reader's own line against the plain sampling: asked for a least count, a line found
// by edges keeps the plain count, and from that count on the plain crossings; with the search's
// transposed copy of the image lent, upright and steep lines give the plain samples, and a copy
// of another image changes nothing. Lines of every direction and length over sloped bars.
TEST(DataBarStacked, OwnLinesSampleAsThePlainPath) {
    std::mt19937 rng(20261216);
    constexpr int kWidth = 320, kHeight = 240;
    std::vector<uint8_t> pixels[2];
    std::vector<uint8_t*> rows[2];
    CSampleImage image[2];
    for (int k = 0; k < 2; ++k) {
        pixels[k].resize(kWidth * kHeight);
        rows[k].resize(kHeight);
        // Bars of random widths whose edges lean, and noise.
        std::vector<uint8_t> bar(2 * kWidth);
        for (size_t x = 0, dark = 0; x < bar.size(); dark ^= 1)
            for (size_t w = 1 + rng() % 9; w > 0 && x < bar.size(); --w)
                bar[x++] = dark ? 40 : 200;
        for (int y = 0; y < kHeight; ++y) {
            rows[k][y] = pixels[k].data() + y * kWidth;
            for (int x = 0; x < kWidth; ++x)
                rows[k][y][x] = static_cast<uint8_t>(bar[x + y / (2 + k)] + rng() % 16);
        }
        image[k].window = CIntRect(0, 0, kWidth - 1, kHeight - 1);
        image[k].pitch = kWidth;
        image[k].rows = rows[k].data();
    }
    // Made at once (no share of the window asked first).
    CUprightPlane own(0), other(0);
    ASSERT_TRUE(own.Take(image[0], 1));
    ASSERT_TRUE(other.Take(image[1], 1));
    CBCOutput tool;
    ASSERT_EQ(0, tool.ResetThreshold());
    ASSERT_EQ(0, tool.GetThresholdMgr()->SetType(THR_TYPE_FIXED_LOW));
    CImageDraw view;
    int counted = 0, placed = 0;
    for (int trial = 0; trial < 600; ++trial) {
        tool.GetThresholdMgr()->SetThresholdLevel(15 + static_cast<int>(rng() % 50));
        const int x0 = 1 + static_cast<int>(rng() % (kWidth - 2)),
                  y0 = 1 + static_cast<int>(rng() % (kHeight - 2));
        const int length = 4 + static_cast<int>(rng() % 150);
        int dx = static_cast<int>(rng() % (2 * length + 1)) - length;
        int dy = static_cast<int>(rng() % (2 * length + 1)) - length;
        if (trial % 5 == 0)
            dx = 0; // a column
        const CPackedPoint a(x0, y0),
            b(std::clamp(x0 + dx, 1, kWidth - 2), std::clamp(y0 + dy, 1, kHeight - 2));
        const int minimum = trial % 4 == 0 ? 0 : static_cast<int>(rng() % 30);
        CStackedReader plain, fast;
        for (CStackedReader* r : {&plain, &fast}) {
            r->SetImage(image[0]);
            r->m_output = &tool;
            r->m_context.imageManager = &view;
        }
        tool.upright = nullptr;
        const int expected = plain.SampleLine(a, b);
        tool.upright = trial % 3 == 2 ? &other : &own;
        const int got = fast.SampleLine(a, b, minimum);
        tool.upright = nullptr;
        ASSERT_EQ(expected, got) << trial;
        const int n = plain.m_profile.GetSize();
        ASSERT_EQ(n, fast.m_profile.GetSize()) << trial;
        ASSERT_TRUE(
            std::equal(plain.m_profile.GetData(), plain.m_profile.GetData() + n, fast.m_profile.GetData()))
            << trial;
        EXPECT_EQ(plain.m_lineLevel, fast.m_lineLevel) << trial;
        ASSERT_EQ(plain.m_crossings.m_count, fast.m_crossings.m_count) << trial;
        if (fast.m_crossings.m_count < minimum) {
            ++counted;
            continue;
        }
        placed += minimum > 0;
        for (int i = 0; i < plain.m_crossings.m_count; ++i)
            ASSERT_EQ(plain.m_crossings[i], fast.m_crossings[i]) << trial << " crossing " << i;
    }
    EXPECT_GT(counted, 50);
    EXPECT_GT(placed, 50);
}

// Composites: the 2-D component's rows (2 modules high) over the linear row, the scan line
// through the linear row only. The component is found by lines moved across the bars and its
// text follows the linear one; a damaged component fails the read, never leaving the linear part
// alone as a composite read.
struct CompositeScene {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(640 * 480);
    std::vector<uint8_t*> rows = std::vector<uint8_t*>(480);
    CAntialiasLine profile;
    CCrossPtList list;
    CPdfScan scan;

    static constexpr int kNoComponent = -2;
    // The last dump row is the linear one (height modules), the one before it the separator.
    // blankRow: a component row damaged, or kNoComponent.
    bool Draw(const char* args, int linearHeight, double angle, int blankRow = -1, int componentRows = 2) {
        auto dumped = ZintRows(args);
        if (dumped.size() < 3)
            return false;
        if (blankRow >= 0)
            for (size_t k = 0; k < dumped[static_cast<size_t>(blankRow)].size(); k += 3)
                dumped[static_cast<size_t>(blankRow)][k] = 0;
        if (blankRow == kNoComponent)
            for (size_t i = 0; i + 2 < dumped.size(); ++i)
                std::fill(dumped[i].begin(), dumped[i].end(), 0);
        StackedScene scene;
        scene.module = 2.5;
        scene.rowHeight = 1;
        scene.angleDeg = angle;
        for (size_t i = 0; i + 2 < dumped.size(); ++i)
            for (int k = 0; k < componentRows; ++k)
                scene.rows.push_back(dumped[i]);
        scene.rows.push_back(dumped[dumped.size() - 2]);
        const double centre = scene.rows.size() + linearHeight / 2.0;
        for (int k = 0; k < linearHeight; ++k)
            scene.rows.push_back(dumped.back());
        return Render(scene, centre, dumped.back().size());
    }
    // Every row of zint's dump at its own height in modules (the component's, the separators, the
    // linear rows); the scan line through the middle of row scanRow.
    bool DrawRows(const char* args, const std::vector<int>& heights, double angle, size_t scanRow) {
        const auto dumped = ZintRows(args);
        if (dumped.size() != heights.size() || scanRow >= heights.size())
            return false;
        StackedScene scene;
        scene.module = 2.5;
        scene.rowHeight = 1;
        scene.angleDeg = angle;
        double centre = 0;
        for (size_t i = 0; i < dumped.size(); ++i) {
            if (i == scanRow)
                centre = scene.rows.size() + heights[i] / 2.0;
            for (int k = 0; k < heights[i]; ++k)
                scene.rows.push_back(dumped[i]);
        }
        return Render(scene, centre, dumped.back().size());
    }
    // The scene drawn into the raster, the scan line through its row centreRow (in rows from the
    // top), reaching past either end of a symbol width modules wide.
    bool Render(const StackedScene& scene, double centreRow, size_t width) {
        DrawScene(scene, pixels, rows);
        return Scan(scene.angleDeg, (centreRow - scene.rows.size() / 2.0) * scene.module,
                    width * scene.module / 2 + 20);
    }
    // The scan line at angle, v pixels across the middle, reaching half to either side.
    bool Scan(double angle, double v, double half) {
        const double r = angle * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
        const double mx = 320 - uy * v, my = 240 + ux * v;
        const CPackedPoint a(static_cast<int>(mx - ux * half), static_cast<int>(my - uy * half));
        const CPackedPoint b(static_cast<int>(mx + ux * half), static_cast<int>(my + uy * half));
        scan.image.window = CIntRect(0, 0, 639, 479);
        scan.image.pitch = 640;
        scan.image.rows = rows.data();
        scan.view = scan.image.window;
        scan.profile = &profile;
        if (!profile.SampleLine(CLine(a, b), scan.image))
            return false;
        return CrossingsAtMidLevel(profile, list) == 0;
    }
    // placedOnly: the component must read from the placed lines, without the tool's wider search
    // along the symbol's axis.
    int Read(CZORString& text, int* code, int symbology = BC_AUTO, bool placedOnly = false) {
        COneDAuto reader;
        reader.Setup("", 0, 0, 0, 0, 4);
        reader.m_symbology = symbology;
        reader.m_flags[0] = 1;
        reader.m_flags[1] = 1;
        reader.m_flags[2] = 1;
        reader.m_pdfScan = &scan;
        const int r = reader.Decode(list, text);
        *code = reader.GetResult().symbology;
        if (r != 0 || !reader.GetResult().compositeSeen)
            return r;
        // The component, as the tool reads it once the linear symbol has won: from the first line
        // its reader placed, lines every half module toward it.
        const COneDResult& placed = reader.GetResult();
        CAntialiasLine line;
        CCrossPtList crossings;
        CPdfScan component = scan;
        component.profile = &line;
        const double m = 0.5 * placed.compositeModule;
        for (int i = 0; i < 40 && crossings.Reserve(1000) == 0; ++i) {
            const CPackedPoint shift(static_cast<int>(std::lround(i * m * placed.compositeSide[0])),
                                     static_cast<int>(std::lround(i * m * placed.compositeSide[1])));
            _POINTPAIR ends{AddPackedPoints(placed.compositeLine.first, shift),
                            AddPackedPoints(placed.compositeLine.second, shift)};
            if (ClipSegmentToRect(ends, scan.image.window) != 0 ||
                !line.SampleLine(CLine(ends.first, ends.second), scan.image) || line.GetSize() < 10)
                continue;
            const unsigned char* d = line.GetData();
            const int n = line.GetSize();
            const int lo = *std::min_element(d, d + n), hi = *std::max_element(d, d + n);
            if (hi - lo < 20 || crossings.FindByLevel(d, n, (lo + hi) / 2, 4) != 0)
                continue;
            CZORString read;
            if (ReadCompositeComponent(crossings, component, CReaderSettings{}, 92, 1, read) == 0) {
                text += read;
                return 0;
            }
        }
        CZORString read;
        if (placedOnly || reader.ReadComponent(scan, placed.compositeModule, read) != 0) {
            text = "";
            return -75;
        }
        text += read;
        return 0;
    }
};

TEST(DataBarComposite, LinearAndComponentTextsJoin) {
    struct Case {
        const char* args;
        int height;
        double angle;
        int code;
        const char* text;
        int componentRows = 2;  // modules per row of the 2-D component
        bool placedOnly = true; // read from the placed lines alone
    } cases[] = {
        {"-b DBAR_OMN_CC --mode=2 --primary=2001234567890 -d [10]ABC123[17]261231", 33, 5, 19,
         "]e00120012345678909"
         "10ABC123\x1d"
         "17261231"},
        {"-b DBAR_LTD_CC --mode=2 --primary=1501234567890 -d [21]SERIAL7", 10, 12, 20,
         "]e00115012345678907"
         "21SERIAL7"},
        {"-b DBAR_EXP_CC --mode=2 --primary=[01]98898765432106[15]991231 -d [10]LOT42", 34, 180, 21,
         "]e0019889876543210615991231"
         "10LOT42"},
        // UPC/EAN and GS1-128 have no linkage flag of their own, Code 128's last set change aside:
        // the linear text, for UPC/EAN the composite's identifier, then the component's.
        {"-b EANX_CC --mode=2 --primary=331234567890 -d [99]1234-abcd", 60, -7, 22,
         "]E0"
         "3312345678903]e0"
         "991234-abcd"},
        {"-b UPCA_CC --mode=2 --primary=61414100734 -d [10]BATCH9[17]270101", 60, 175, 22,
         "]E0"
         "614141007349]e0"
         "10BATCH9\x1d"
         "17270101"},
        {"-b GS1_128_CC --mode=3 --primary=[01]03312345678903 -d [10]ABCD123456[410]3123456789019", 40, 172,
         23,
         "]e0"
         "0103312345678903~051" // the transmit-check flag: Code 128's check value
         "10ABCD123456\x1d"
         "4103123456789019",
         3},
        {"-b GS1_128_CC --mode=2 --primary=[01]03312345678903 -d [10]ABCD123456", 40, -4, 23,
         "]e0"
         "0103312345678903~061"
         "10ABCD123456"},
        {"-b GS1_128_CC --mode=1 --primary=[01]03312345678903 -d [10]LOT7", 40, 183, 23,
         "]e0"
         "0103312345678903~061"
         "10LOT7"},
        {"-b EANX_CC --mode=1 --primary=331234567890 -d [99]1234-abcd", 60, 5, 22,
         "]E0"
         "3312345678903]e0"
         "991234-abcd"},
        {"-b UPCE_CC --mode=2 --primary=0123456 -d [15]021231", 40, -4, 22,
         "]E0"
         "01234565]e0"
         "15021231"},
    };
    for (const Case& c : cases) {
        CompositeScene scene;
        ASSERT_TRUE(scene.Draw(c.args, c.height, c.angle, -1, c.componentRows)) << c.args;
        CZORString text;
        int code = -1;
        EXPECT_EQ(0, scene.Read(text, &code, BC_AUTO, c.placedOnly)) << c.args;
        EXPECT_EQ(c.code, code) << c.args;
        EXPECT_STREQ(c.text, static_cast<const char*>(text)) << c.args;
    }
}

// A linked stacked symbol read from a line through a row below its first one: the further line that
// crosses the first row (RSS-14's left pair, Expanded's finder A1) traces the corners the component
// above that row is placed from; it was refused (-11) when only the scan's own row could place it.
TEST(DataBarComposite, StackedSymbolReadBelowItsFirstRowPlacesItsComponent) {
    struct Case {
        const char* args;
        std::vector<int> heights;
        size_t scanRow;
        double angle;
        int code;
        const char* text;
    } cases[] = {
        {"-b DBAR_OMNSTK_CC --mode=1 --primary=0401234567893 -d [10]ABC123",
         {2, 2, 2, 2, 2, 1, 33, 1, 1, 1, 33},
         10,
         4,
         19,
         "]e00104012345678932"
         "10ABC123"},
        {"-b DBAR_EXPSTK_CC --mode=2 --cols=2 --primary=[01]98898765432106[15]991231 -d [10]LOT42",
         {2, 2, 2, 2, 1, 34, 1, 1, 1, 34},
         9,
         182,
         21,
         "]e0019889876543210615991231"
         "10LOT42"},
    };
    for (const Case& c : cases) {
        CompositeScene scene;
        ASSERT_TRUE(scene.DrawRows(c.args, c.heights, c.angle, c.scanRow)) << c.args;
        CZORString text;
        int code = -1;
        EXPECT_EQ(0, scene.Read(text, &code, BC_AUTO, true)) << c.args;
        EXPECT_EQ(c.code, code) << c.args;
        EXPECT_STREQ(c.text, static_cast<const char*>(text)) << c.args;
    }
}

// The stacked form's component sits over a top row only 5 modules high, whose guard bar traces some
// 4 pixels short: the row is still tall enough to place the component from, whether the line that
// read the symbol crossed that row or the 7-module row below it (the linear text confirmed by zbar,
// the component's by zint's input).
TEST(DataBarComposite, ShortStackedRowsPlaceTheirComponent) {
    const std::vector<int> ccA = {2, 2, 2, 2, 2, 1, 5, 1, 7};
    std::vector<int> ccB(8, 2);
    ccB.insert(ccB.end(), {1, 5, 1, 7});
    struct Case {
        const char* args;
        std::vector<int> heights;
        size_t scanRow;
        double angle;
    } cases[] = {
        {"-b DBAR_STK_CC --mode=1 --primary=0123456789012 -d [10]ABC123", ccA, 6, 3},
        {"-b DBAR_STK_CC --mode=1 --primary=0123456789012 -d [10]ABC123", ccA, 8, 184},
        {"-b DBAR_STK_CC --mode=2 --primary=0123456789012 -d [10]ABC123", ccB, 9, -5},
        {"-b DBAR_STK_CC --mode=2 --primary=0123456789012 -d [10]ABC123", ccB, 11, 178},
    };
    for (const Case& c : cases) {
        CompositeScene scene;
        ASSERT_TRUE(scene.DrawRows(c.args, c.heights, c.angle, c.scanRow)) << c.args;
        CZORString text;
        int code = -1;
        const std::string what = std::string(c.args) + " row " + std::to_string(c.scanRow);
        EXPECT_EQ(0, scene.Read(text, &code, BC_AUTO, true)) << what;
        EXPECT_EQ(19, code) << what;
        EXPECT_STREQ("]e00101234567890128"
                     "10ABC123",
                     static_cast<const char*>(text))
            << what;
    }
}

// A tool set to a composite's code (as one that learned it) reads the composite through its linear
// reader, and nothing else: a plain symbol is no composite.
TEST(DataBarComposite, CompositeCodeReadsOnlyComposites) {
    CompositeScene scene;
    ASSERT_TRUE(scene.Draw("-b DBAR_OMN_CC --mode=2 --primary=2001234567890 -d [10]ABC123[17]261231", 33, 0));
    CZORString text;
    int code = -1;
    EXPECT_EQ(0, scene.Read(text, &code, 19));
    EXPECT_EQ(19, code);
    EXPECT_STREQ("]e00120012345678909"
                 "10ABC123\x1d"
                 "17261231",
                 static_cast<const char*>(text));
    const Profile p = Scan(ZintModules("-b DBAR_OMN -d 2001234567890"), 3.0, 0.0);
    EXPECT_EQ(0, Read(p, BC_RSS14, {0, 1, 1}, text));
    EXPECT_NE(0, Read(p, 19, {0, 1, 1}, text));
}

TEST(DataBarComposite, ComponentMissingOrDamagedFailsTheRead) {
    struct Case {
        const char* args;
        int height, rows, componentRows;
        const char* text;
    } cases[] = {
        {"-b DBAR_OMN_CC --mode=2 --primary=2001234567890 -d [10]ABC123[17]261231", 33, 6, 2,
         "]e00120012345678909"
         "10ABC123\x1d"
         "17261231"},
        {"-b GS1_128_CC --mode=3 --primary=[01]03312345678903 -d [10]ABCD123456[410]3123456789019", 40, 5, 3,
         "]e0"
         "0103312345678903~051"
         "10ABCD123456\x1d"
         "4103123456789019"},
    };
    for (const Case& c : cases) {
        CompositeScene scene;
        for (int row = 0; row < c.rows; ++row) {
            ASSERT_TRUE(scene.Draw(c.args, c.height, 0, row, c.componentRows)) << row;
            CZORString text;
            int code = -1;
            const int r = scene.Read(text, &code);
            if (r == 0) {
                // Error correction may mend one damaged row: then the whole text, never a part.
                EXPECT_STREQ(c.text, static_cast<const char*>(text)) << c.args << " row " << row;
                continue;
            }
            EXPECT_EQ(-75, r) << c.args << " row " << row;
            EXPECT_STREQ("", static_cast<const char*>(text));
        }
        // Without the image the linked symbol's component cannot be placed: it is refused, never
        // read as its linear part alone.
        ASSERT_TRUE(scene.Draw(c.args, c.height, 0, -1, c.componentRows));
        COneDAuto reader;
        reader.Setup("", 0, 0, 0, 0, 4);
        CZORString text;
        EXPECT_EQ(-11, reader.Decode(scene.list, text)) << c.args;
        EXPECT_FALSE(reader.GetResult().compositeSeen);
        EXPECT_STREQ("", static_cast<const char*>(text));
    }
}

} // namespace

namespace {
// A Limited symbol seen in steep perspective, its module width growing by 1.6 % a module (more
// than twice as wide at one end as at the other), given as its crossings: each element is measured
// with the module size interpolated at its own centre, so each character's pairs still round to
// their modules, read either way.
TEST(DataBarLimited, SteepPerspectiveReads) {
    const std::vector<int> modules = ZintModules("-b DBAR_LTD -d 1501234567890");
    ASSERT_EQ(74u, modules.size());
    for (bool reversed : {false, true}) {
        std::vector<int> m(10, 0);
        m.insert(m.end(), modules.begin(), modules.end());
        m.insert(m.end(), 10, 0);
        if (reversed)
            std::reverse(m.begin(), m.end());
        // Position of module boundary k: 3 pixels a module at the start, 1.6 % more each module.
        const auto at = [](double k) { return 3.0 * (k + 0.016 * k * k / 2); };
        CCrossPtList list;
        ASSERT_EQ(0, list.Reserve(1000));
        list.Reset(4, static_cast<int>(at(double(m.size()))) + 1);
        for (size_t k = 1; k < m.size(); ++k)
            if (m[k] != m[k - 1]) {
                const int pos = static_cast<int>(std::lround(at(double(k)) * 16));
                ASSERT_EQ(0, list.Add(m[k] ? -pos : pos)); // a falling crossing opens a bar
            }
        COneDAuto reader;
        reader.Setup("", 0, 0, 0, 0, 4);
        reader.m_symbology = BC_RSS_LIMITED;
        reader.m_flags[0] = 0;
        reader.m_flags[1] = 1;
        reader.m_flags[2] = 1;
        CZORString text;
        EXPECT_EQ(0, reader.Decode(list, text)) << (reversed ? "backward" : "forward");
        EXPECT_STREQ("0115012345678907", static_cast<const char*>(text));
    }
}
} // namespace

// A line that holds a symbol's characters and nothing more (no guard, no quiet zone): 42 elements,
// the fewest the readers take a line apart for, read in either direction.
TEST(DataBarLimited, ALineOfTheCharactersAloneReads) {
    struct Case {
        const char* args;
        const char* text;
    };
    for (const Case& c : {Case{"-b DBAR_LTD -d 1501234567890", "0115012345678907"},
                          Case{"-b DBAR_OMN -d 2001234567890", "0120012345678909"}}) {
        const std::vector<int> modules = ZintModules(c.args);
        std::vector<std::pair<int, int>> runs; // dark, modules
        for (int m : modules)
            if (runs.empty() || runs.back().first != m)
                runs.push_back({m, 1});
            else
                ++runs.back().second;
        ASSERT_EQ(46u, runs.size()) << c.args;
        for (bool backwards : {false, true}) {
            if (backwards)
                std::reverse(runs.begin(), runs.end());
            CCrossPtList list;
            ASSERT_EQ(0, list.Reserve(64));
            list.Reset(4, int(modules.size()) * 3 + 2);
            int at = 16;
            for (size_t k = 2; k <= 44; ++k) {
                // A falling crossing opens a dark element; the last one closes the characters.
                const bool darkAfter = k < 44 ? runs[k].first != 0 : runs[k - 1].first == 0;
                ASSERT_EQ(0, list.Add(darkAfter ? -at : at));
                if (k < 44)
                    at += runs[k].second * 3 * 16;
            }
            ASSERT_EQ(43, list.m_count);
            CReaderSettings settings;
            CZORString text;
            int r = 0;
            if (std::string(c.args).find("LTD") != std::string::npos) {
                CRSSLimitedReader reader;
                reader.Setup(settings);
                reader.Reset();
                r = reader.Decode(list, text);
            } else {
                CRSS14Reader reader;
                reader.Setup(settings);
                reader.Reset();
                r = reader.Decode(list, text);
            }
            EXPECT_EQ(0, r) << c.args << " " << backwards;
            EXPECT_STREQ(c.text, static_cast<const char*>(text)) << c.args << " " << backwards;
        }
    }
}

// Auto-discrimination builds no reader for a line whose crossing count alone makes it refuse: the
// readers themselves must give that status on such lines, cut from real symbols' lines (so that
// the shortest line any of them reads is among them) and from random ones, and leave them alone.
TEST(DataBarAuto, LinesRefusedByCountAreRefusedByTheirReaders) {
    std::vector<std::vector<int32_t>> lines;
    for (const char* args : {"-b DBAR_OMN -d 2001234567890", "-b DBAR_LTD -d 1501234567890",
                             "-b DBAR_EXP -d [01]90012345678908[3103]001750"}) {
        const Profile p = Scan(ZintModules(args), 3.0, 0.0);
        CCrossPtList full;
        ASSERT_EQ(0, full.Reserve(1000));
        ASSERT_EQ(0, full.FindByEdges(p.grey.data(), p.width, 25, 4));
        lines.emplace_back(full.GetData(), full.GetData() + full.m_count);
    }
    std::mt19937 rng(12);
    for (int i = 0; i < 40; ++i) {
        std::vector<int32_t> line;
        int at = 16;
        const int n = static_cast<int>(rng() % 60);
        for (int k = 0; k < n; ++k, at += 16 * (1 + static_cast<int>(rng() % 12)))
            line.push_back(k % 2 ? at : -at);
        lines.push_back(line);
    }
    int refused = 0;
    for (const auto& line : lines) {
        const int count = static_cast<int>(line.size());
        for (int from = 0; from < count; ++from)
            for (int to = from; to <= count; ++to) {
                for (int code : {int(BC_RSS14), int(BC_RSS_LIMITED), int(BC_RSS_EXPANDED), 19, 20, 21}) {
                    CCrossPtList list;
                    ASSERT_EQ(0, list.Reserve(count + 1));
                    list.Reset(4, line.empty() ? 16 : std::abs(line.back()) / 16 + 16);
                    for (int k = from; k < to; ++k)
                        ASSERT_EQ(0, list.Add(line[static_cast<size_t>(k)]));
                    const int status = COneDAuto::RefusedByLength(code, list);
                    if (status == 0)
                        continue;
                    ++refused;
                    auto reader = CreateOneDReader(code, CReaderSettings{}, 0);
                    ASSERT_TRUE(reader);
                    CZORString text;
                    EXPECT_EQ(status, reader->Decode(list, text)) << code << " " << from << ".." << to;
                    EXPECT_EQ(to - from, list.m_count);
                    for (int k = from; k < to; ++k)
                        ASSERT_EQ(line[static_cast<size_t>(k)], list[k - from]);
                }
            }
    }
    EXPECT_GT(refused, 0);
}
