// The stacked readers' side geometry: the test two traced sides must pass to frame one symbol, the
// edge a number of modules away along a line, and an outline whose sides never cross.

#include "codes/linear/line_cache.h"
#include "codes/linear/pdf417/micro_pdf_tables.h"
#include "codes/linear/pdf417/pdf417_micro.h"
#include "codes/linear/pdf417/pdf417_std.h"
#include "codes/tests/pdf417_symbols.h"
#include "imaging/geometry/line_math.h"
#include "imaging/profile/antialias_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Point = CPDF417::Point;

struct Probe : CPDF417Std {
    using CPDF417::ExtendCorners;
    using CPDF417::m_moduleWidth;
    using CPDF417::m_refined;
    using CPDF417::m_start;
    using CPDF417::m_stop;
    using CPDF417::SampleRowLine;
    using CPDF417::StopSideFromPoint;
};

TEST(Pdf417Geometry, SideTestAcceptsOnlySidesThatFrameOneSymbol) {
    CPdfScan scan;
    scan.view = CIntRect(0, 0, 639, 479);
    Probe reader;
    reader.m_scan = &scan;
    const double c45 = std::sqrt(0.5);
    struct Case {
        const char* what;
        Point a, b, c, d;
        int code;
    } cases[] = {
        {"parallel, same length", {100, 100}, {100, 200}, {400, 100}, {400, 200}, 0},
        {"turned 45 degrees, parallel",
         {200, 200},
         {200 + 100 * c45, 200 + 100 * c45},
         {300, 100},
         {300 + 100 * c45, 100 + 100 * c45},
         0},
        {"near vertical either way", {100, 100}, {101, 200}, {400, 100}, {399, 200}, 0},
        {"stop side 1.15 times", {100, 100}, {100, 200}, {400, 95}, {400, 210}, 0},
        {"stop side 0.85 times", {100, 100}, {100, 200}, {400, 105}, {400, 190}, 0},
        {"border point inside", {0, 0}, {0, 100}, {639, 0}, {639, 100}, 0},
        {"stop corner off the region", {100, 100}, {100, 200}, {640, 100}, {400, 200}, -21},
        {"start corner off the region", {100, -1}, {100, 200}, {400, 100}, {400, 200}, -21},
        {"stop side runs the other way", {100, 100}, {100, 200}, {400, 200}, {400, 100}, -34},
        {"40 degrees apart", {100, 100}, {100, 200}, {400, 100}, {400 + 100 * std::tan(0.7), 200}, -33},
        {"stop side 1.3 times", {100, 100}, {100, 200}, {400, 90}, {400, 220}, -31},
        {"start side under 6 pixels", {100, 100}, {100, 105}, {400, 100}, {400, 105}, -31},
        {"stop side 0.7 times", {100, 100}, {100, 200}, {400, 110}, {400, 180}, -32},
        {"stop side under 6 pixels", {100, 100}, {100, 107}, {400, 100}, {400, 105.9}, -32},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(tc.code, reader.CheckSides(tc.a, tc.b, tc.c, tc.d)) << tc.what;
}

// A stop side that cannot be traced the right way round stands parallel to the start side through
// one point; corners moved out stay inside the image or stay where they were.
TEST(Pdf417Geometry, StopSideThroughAPointAndCornersMovedOut) {
    CPdfScan scan;
    scan.image.window = CIntRect(0, 0, 639, 479);
    scan.view = scan.image.window;
    Probe reader;
    reader.m_scan = &scan;
    reader.m_moduleWidth = 2;
    reader.m_start[0] = {100, 100};
    reader.m_start[1] = {120, 200}; // leaning a little
    reader.m_refined = 1;
    ASSERT_EQ(0, reader.StopSideFromPoint({400, 150}));
    EXPECT_EQ(0, reader.m_refined);
    // Both corners moved along the start side's normal, onto the line through the point.
    const double sx = 20, sy = 100, len = std::hypot(sx, sy);
    for (int i = 0; i < 2; ++i) {
        const double dx = reader.m_stop[i].x - reader.m_start[i].x,
                     dy = reader.m_stop[i].y - reader.m_start[i].y;
        EXPECT_NEAR(0, dx * sx + dy * sy, 1e-6) << i;
        EXPECT_NEAR(0, ((reader.m_stop[i].x - 400) * sy - (reader.m_stop[i].y - 150) * sx) / len, 1e-6) << i;
    }
    // A point whose side would leave the region fails the side test: -21, nothing set.
    const Point before = reader.m_stop[0];
    EXPECT_EQ(-21, reader.StopSideFromPoint({700, 150}));
    EXPECT_EQ(before.x, reader.m_stop[0].x);
    reader.m_start[1] = reader.m_start[0];
    EXPECT_EQ(-28, reader.StopSideFromPoint({400, 150}));

    // Two modules out, away from the start corner; a move past the image's edge changes nothing.
    Point p{400, 100}, q{400, 200};
    ASSERT_EQ(0, reader.ExtendCorners({100, 100}, p, q, 2));
    EXPECT_DOUBLE_EQ(404, p.x);
    EXPECT_DOUBLE_EQ(404, q.x);
    EXPECT_DOUBLE_EQ(200, q.y);
    Point r{636, 100}, t{636, 200};
    EXPECT_EQ(-21, reader.ExtendCorners({100, 100}, r, t, 2));
    EXPECT_DOUBLE_EQ(636, r.x);
}

TEST(Pdf417Geometry, FindsTheEdgeOfItsPolarityNearestTheDistance) {
    Probe reader;
    reader.m_moduleWidth = 2; // pixels; 4 fraction bits make a module 32 units
    // Falling edges (entering a bar) every 3 modules from pixel 10, a rising one a module later.
    std::vector<int32_t> e;
    for (int i = 0; i < 20; ++i) {
        e.push_back(-16 * (10 + 6 * i));
        e.push_back(16 * (12 + 6 * i));
    }
    const int n = static_cast<int>(e.size());
    struct Case {
        int start;
        double modules;
        bool forward;
        int edge;
    } cases[] = {
        {0, 9, true, 6},     // exactly on the fourth bar
        {0, 10, true, 6},    // 20 px on: the bar at 28 is nearer than the one at 34
        {0, 11, true, 8},    // 22 px on: 34 is nearer
        {10, 6, false, 6},   // back from pixel 40 to 28
        {10, 7.6, false, 4}, // back 15.2 px to 24.8: 22 is nearer than 28
        {-1, 8, true, 2},    // 16 px from the line's start: the bar at 16
        {0, 500, true, 38},  // past the last bar: the last one reached
        {10, 500, false, 0}, // before the first: the first
    };
    for (const auto& tc : cases)
        EXPECT_EQ(tc.edge, reader.FindEdgeAtDistance(e.data(), n, 4, tc.start, tc.modules, tc.forward))
            << tc.start << " " << tc.modules << " " << tc.forward;
    EXPECT_EQ(-1, reader.FindEdgeAtDistance(e.data(), 0, 4, -1, 3, true));
}

bool Crosses(const Point& p0, const Point& p1, const Point& q0, const Point& q1) {
    auto side = [](const Point& a, const Point& b, const Point& c) {
        return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    };
    return side(p0, p1, q0) * side(p0, p1, q1) < 0 && side(q0, q1, p0) * side(q0, q1, p1) < 0;
}

// The outline 0, 1, 3, 2 (start corners 0 and 2, each followed by the corner across from it).
bool OutlineIsSimple(const Point* c) {
    return !Crosses(c[0], c[1], c[3], c[2]) && !Crosses(c[1], c[3], c[2], c[0]);
}

TEST(Pdf417Geometry, OrderedCornersNeverCrossAndMissingOnesComeFromTheStopSide) {
    // A turned, slightly tapering symbol in each of the three orders its corners can come in.
    const Point s0{120, 80}, s1{100, 180}, f0{420, 140}, f1{395, 230};
    const Point orders[3][4] = {{s0, f0, s1, f1}, {s0, f1, s1, f0}, {s0, f0, f1, s1}};
    for (const auto& order : orders) {
        Probe reader;
        std::copy(order, order + 4, reader.m_corners);
        const bool simpleBefore = OutlineIsSimple(reader.m_corners);
        reader.OrderCorners();
        EXPECT_TRUE(OutlineIsSimple(reader.m_corners)) << simpleBefore;
        // The same four points.
        for (const Point& p : {s0, s1, f0, f1}) {
            EXPECT_EQ(1, std::count_if(reader.m_corners, reader.m_corners + 4,
                                       [&](const Point& q) { return q.x == p.x && q.y == p.y; }));
        }
        if (simpleBefore) {
            for (int i = 0; i < 4; ++i) {
                EXPECT_TRUE(reader.m_corners[i].x == order[i].x && reader.m_corners[i].y == order[i].y);
            }
        }
    }
    Probe reader;
    reader.m_corners[0] = s0;
    reader.m_corners[2] = s1;
    reader.m_corners[1] = {0, 140}; // never found
    reader.m_corners[3] = {-10000, -10000};
    reader.m_stop[0] = f0;
    reader.m_stop[1] = f1;
    reader.OrderCorners();
    EXPECT_EQ(f0.x, reader.m_corners[1].x);
    EXPECT_EQ(f1.y, reader.m_corners[3].y);
    EXPECT_TRUE(OutlineIsSimple(reader.m_corners));
}

// The start and stop classification against the class of each pair found by the plain walk over
// the class bounds, on the patterns themselves (stretched, with jitter, either sign) and on random
// edges; the start's first test alone passes every start.
TEST(Pdf417Geometry, StartAndStopClassesEqualThePlainClassWalk) {
    const auto plainClass = [](int64_t w, int64_t t) {
        for (int k = 1; k <= 9; ++k)
            if (w * 34 < t * (2 * k + 1))
                return k;
        return 0;
    };
    const auto plainPairs = [&](const int32_t* e, const int want[4]) {
        const auto mag = [](int32_t v) { return std::llabs(static_cast<int64_t>(v)); };
        const int64_t t = std::llabs(mag(e[8]) - mag(e[0]));
        if (t <= 0)
            return false;
        for (int j = 0; j < 4; ++j)
            if (plainClass(std::llabs(mag(e[2 * j + 2]) - mag(e[2 * j])), t) != want[j])
                return false;
        return true;
    };
    static const int forward[4] = {9, 2, 2, 4}, reversed[4] = {4, 2, 2, 9}, stop[4] = {8, 4, 2, 3};
    static const int patterns[3][8] = {
        {8, 1, 1, 1, 1, 1, 1, 3}, {3, 1, 1, 1, 1, 1, 1, 8}, {7, 1, 1, 3, 1, 1, 1, 2}};
    uint32_t seed = 31337;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int k = 0; k < 30000; ++k) {
        int32_t e[9];
        const int sign = next() % 2 ? 1 : -1;
        int32_t at = int32_t(next() % 4000);
        const int* widths = patterns[next() % 3];
        const int unit = 4 + int(next() % 40), jitter = int(next() % 16);
        for (int i = 0; i < 9; ++i) {
            e[i] = (i % 2 ? -sign : sign) * at;
            if (i < 8)
                at += k % 3 == 0 ? int32_t(next() % 300)
                                 : std::max(1, widths[i] * unit + int(next() % (2 * jitter + 1)) - jitter);
        }
        const int expected = e[0] < 0 && plainPairs(e, forward)    ? 1
                             : e[0] > 0 && plainPairs(e, reversed) ? 2
                                                                   : -27;
        ASSERT_EQ(expected, CPDF417Std::ClassifyStart(e, nullptr)) << k;
        ASSERT_TRUE(expected == -27 || CPDF417Std::MayStart(e)) << k;
        ASSERT_EQ(e[0] < 0 && plainPairs(e, stop), CPDF417Std::IsStopPattern(e)) << k;
    }
}

// The search for the next crossing that may open a start against MayStart at every crossing, from
// every crossing of random lines with start patterns among clutter, near and far from the origin
// (past where eight crossings are tested at once), with zero and extreme entries; and a row line's
// first forward start against ClassifyStart at every crossing.
TEST(Pdf417Geometry, NextMayStartEqualsMayStartAtEveryCrossing) {
    uint32_t seed = 2718;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    static const int patterns[2][8] = {{8, 1, 1, 1, 1, 1, 1, 3}, {3, 1, 1, 1, 1, 1, 1, 8}};
    for (int k = 0; k < 3000; ++k) {
        std::vector<int32_t> e;
        const int sign = next() % 2 ? 1 : -1;
        int64_t at = k % 4 == 3 ? (1 << 24) - int64_t(next() % 20000) : int64_t(next() % 4000);
        const int unit = 2 + int(next() % 20), jitter = int(next() % 4);
        const auto add = [&](int width) {
            e.push_back(int32_t((e.size() % 2 ? -sign : sign) * at));
            at += width;
        };
        for (int g = int(next() % 6); g >= 0; --g) {
            for (int i = int(next() % 12); i > 0; --i)
                add(1 + int(next() % (6 * unit)));
            const int* widths = patterns[next() % 2];
            for (int i = 0; i < 8; ++i)
                add(std::max(1, widths[i] * unit + int(next() % (2 * jitter + 1)) - jitter));
        }
        for (int i = 0; i < 9; ++i)
            add(1 + int(next() % (6 * unit)));
        if (k % 16 == 5)
            e[next() % e.size()] = 0;
        if (k % 16 == 9)
            e[next() % e.size()] = next() % 2 ? INT32_MIN : INT32_MAX;
        const int end = static_cast<int>(e.size()) - 8;
        for (int from = 0; from <= end; ++from) {
            int expected = from;
            while (expected < end && !CPDF417Std::MayStart(e.data() + expected))
                ++expected;
            ASSERT_EQ(expected, CPDF417Std::NextMayStart(e.data(), from, end)) << k << " from " << from;
        }
        // A row line's first forward start, on the line and on its shorter beginnings.
        for (int n = static_cast<int>(e.size()); n >= 0; n -= 1 + int(next() % 9)) {
            int expected = 0;
            while (expected + 16 < n &&
                   !(e[size_t(expected)] < 0 && CPDF417Std::ClassifyStart(e.data() + expected, nullptr) == 1))
                ++expected;
            ASSERT_EQ(expected + 16 < n ? expected : -1, CPDF417Std::FirstForwardStart(e.data(), n))
                << k << " n " << n;
        }
    }
}

// The RAP number by compares and an index against the plain division of each element and the
// search through both tables: on the patterns themselves (stretched, with jitter, either sign), on
// element widths at the rounding bounds and on random edges.
TEST(Pdf417Geometry, RapNumberEqualsThePlainDivisionAndTableSearch) {
    uint32_t seed = 4711;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    static const int patterns[3][6] = {{2, 2, 1, 3, 1, 1}, {1, 1, 2, 2, 3, 1}, {3, 1, 1, 1, 1, 3}};
    for (int k = 0; k < 60000; ++k) {
        int32_t e[7];
        const int sign = next() % 2 ? 1 : -1;
        int32_t at = int32_t(next() % 4000);
        const int* widths = patterns[next() % 3];
        const int unit = 2 + int(next() % 30), jitter = int(next() % 12);
        // Element widths c X with the c summing to 20: an element of odd c lies on a rounding
        // bound, 20 w = c t, exactly.
        int c[6], sum = 0;
        do {
            sum = 0;
            for (int i = 0; i < 5; ++i)
                sum += c[i] = 1 + int(next() % 4);
            c[5] = 20 - sum;
        } while (c[5] < 1 || c[5] > 9);
        for (int i = 0; i < 7; ++i) {
            e[i] = (i % 2 ? -sign : sign) * at;
            if (i == 6)
                break;
            if (k % 4 == 0)
                at += int32_t(next() % 200);
            else if (k % 4 == 1)
                at += c[i] * unit;
            else
                at += std::max(1, widths[i] * unit + int(next() % (2 * jitter + 1)) - jitter);
        }
        for (const bool centre : {false, true}) {
            double fast = -1, plain = -1;
            ASSERT_EQ(CPDF417Micro::RapNumberPlain(e, centre, &plain),
                      CPDF417Micro::RapNumber(e, centre, &fast))
                << k << " " << centre;
            ASSERT_EQ(plain, fast);
        }
    }
    // Every RAP of both tables reads as its own number, but those with an element of 5 modules,
    // which no rounding to 1..4 reads.
    for (int number = 1; number <= 52; ++number)
        for (const bool centre : {false, true}) {
            const uint32_t key = (centre ? kMicroRapCentre : kMicroRapSide)[size_t(number - 1)];
            int32_t e[7], at = 100;
            for (int i = 0, scale = 100000; i < 7; ++i, scale /= 10) {
                e[i] = i % 2 ? at : -at;
                if (i < 6)
                    at += 16 * int32_t(key / uint32_t(scale) % 10);
            }
            const bool readable = std::to_string(key).find_first_not_of("1234") == std::string::npos;
            EXPECT_EQ(readable ? number : -22, CPDF417Micro::RapNumber(e, centre)) << number << " " << centre;
            EXPECT_EQ(CPDF417Micro::RapNumberPlain(e, centre), CPDF417Micro::RapNumber(e, centre)) << number;
        }
}

// A row line's memo of RAP indices against RapNumber at each edge, asked in any order, for either
// table and more than once; and the left RAP and CC-A centre searches with the memo against those
// without: on rows of MicroPDF417 symbols of each column count (stretched, with jitter, between
// random elements) and on random edges.
TEST(Pdf417Geometry, RapMemoEqualsRapNumberAndTheSearchesWithout) {
    std::vector<std::vector<int>> rows;
    for (int columns = 1; columns <= 4; ++columns) {
        const auto symbol = ZintRows("-b MICROPDF417 --vers=" + std::to_string(columns) + " -d 'Lot 4711/B'");
        ASSERT_FALSE(symbol.empty()) << columns;
        rows.insert(rows.end(), symbol.begin(), symbol.end());
    }
    uint32_t seed = 8191;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    CPDF417Micro reader;
    CPDF417Micro::CRapMemo memo;
    int lefts = 0, centres = 0;
    for (int k = 0; k < 3000; ++k) {
        const auto& row = rows[next() % rows.size()];
        const std::vector<int32_t> modules =
            k % 5 == 0 ? std::vector<int32_t>{} : RowCrossings(row, 0, static_cast<int>(row.size()));
        const int before = int(next() % 10), after = 7 + int(next() % 10);
        const int unit = 2 + int(next() % 24), jitter = int(next() % 5);
        // Signs alternate through the clutter into the row's own.
        const int first = modules.empty() || modules[0] > 0 ? 1 : -1;
        int sign = before % 2 ? -first : first;
        int32_t at = 16 + int32_t(next() % 100);
        std::vector<int32_t> e;
        const auto add = [&](int width) {
            e.push_back(sign * at);
            sign = -sign;
            at += std::max(1, width);
        };
        for (int i = 0; i < before; ++i)
            add(int(next() % 300));
        for (size_t j = 0; j < modules.size(); ++j) {
            const int span =
                j + 1 < modules.size() ? (std::abs(modules[j + 1]) - std::abs(modules[j])) / 16 : 3;
            add(span * unit + int(next() % (2 * jitter + 1)) - jitter);
        }
        for (int i = 0; i < after; ++i)
            add(int(next() % 300));
        const int n = static_cast<int>(e.size());
        memo.Reset(e);
        for (int q = 0; q < 2 * n; ++q) {
            const int s = int(next() % unsigned(n - 6));
            const bool centre = next() % 2;
            ASSERT_EQ(CPDF417Micro::RapNumber(&e[size_t(s)], centre), memo.Number(s, centre))
                << k << " " << s;
        }
        memo.Reset(e);
        const int left = reader.FindLeftRap(e, 0, &memo);
        ASSERT_EQ(reader.FindLeftRap(e, 0), left) << k;
        lefts += left >= 0;
        for (const bool wholeRow : {true, false}) {
            int a1 = 0, a2 = 0, b1 = 0, b2 = 0;
            const int plain = reader.FindCcaCentre(e, &a1, &a2, wholeRow);
            ASSERT_EQ(plain, reader.FindCcaCentre(e, &b1, &b2, wholeRow, &memo)) << k << " " << wholeRow;
            if (plain >= 0) {
                ++centres;
                EXPECT_EQ(a1, b1);
                EXPECT_EQ(a2, b2);
            }
        }
    }
    EXPECT_GT(lefts, 1000);
    EXPECT_GT(centres, 0);
}

// Row lines over a random image come out the same sampled afresh, kept by the run's cache and
// found in it, and found where another reader kept the same line with crossings at another level.
TEST(Pdf417Geometry, RowLinesFromTheRunCacheEqualFreshOnes) {
    std::vector<uint8_t> pixels(640 * 480);
    uint32_t seed = 99;
    for (size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Bars of random width and grey along x, with noise: lines cross many of them.
        pixels[i] = uint8_t(((i % 640) / 7 % 3 ? 200 : 40) + (seed >> 28));
    }
    std::vector<uint8_t*> rows(480);
    for (int y = 0; y < 480; ++y)
        rows[size_t(y)] = pixels.data() + 640 * y;
    CPdfScan scan;
    scan.image.window = CIntRect(0, 0, 639, 479);
    scan.image.pitch = 640;
    scan.image.rows = rows.data();
    scan.view = scan.image.window;
    Probe reader;
    reader.m_scan = &scan;
    reader.m_moduleWidth = 2.5;
    reader.m_start[0] = {40, 60};
    reader.m_start[1] = {55, 400};
    reader.m_stop[0] = {560, 30};
    reader.m_stop[1] = {590, 380};
    const auto sample = [&](double u, std::vector<int32_t>& edges, std::vector<uint8_t>& profile,
                            std::vector<double>& ends) {
        CAntialiasLine line;
        const int r = reader.SampleRowLine(u, 5, 24, edges, &line);
        profile.assign(line.GetData(), line.GetData() + std::max(line.GetSize(), 0));
        ends.assign(4, 0);
        line.GetSubPixelPoint(0, ends[0], ends[1]);
        line.GetSubPixelPoint(float(line.GetSize() - 1), ends[2], ends[3]);
        return r;
    };
    CSampledLineCache& cache = RunLineCache();
    cache.End();
    for (int k = 0; k < 40; ++k) {
        const double u = (k * 7 % 40 + 0.5) / 40.0;
        std::vector<int32_t> fresh, kept, found, planted;
        std::vector<uint8_t> p0, p1, p2, p3;
        std::vector<double> e0, e1, e2, e3;
        const int r = sample(u, fresh, p0, e0);
        cache.Begin();
        EXPECT_EQ(r, sample(u, kept, p1, e1)) << k;
        EXPECT_EQ(r, sample(u, found, p2, e2)) << k;
        cache.End();
        // Another reader's line at another level: its profile serves, its crossings do not.
        cache.Begin();
        {
            std::vector<int32_t> own;
            std::vector<uint8_t> profile;
            std::vector<double> ends;
            sample(u, own, profile, ends);
            cache.End();
            cache.Begin();
            const CPackedPoint a(int(std::lround(ends[0])), int(std::lround(ends[1])));
            const CPackedPoint b(int(std::lround(ends[2])), int(std::lround(ends[3])));
            const int32_t wrong[2] = {-16, 32};
            cache.Add(scan.image.GreyBase(), a, b,
                      {profile.data(), int(profile.size()), wrong, 2, 1, false, 4});
        }
        EXPECT_EQ(r, sample(u, planted, p3, e3)) << k;
        cache.End();
        EXPECT_EQ(fresh, kept) << k;
        EXPECT_EQ(fresh, found) << k;
        EXPECT_EQ(fresh, planted) << k;
        for (const auto* p : {&p1, &p2, &p3})
            EXPECT_EQ(p0, *p) << k;
        for (const auto* e : {&e1, &e2, &e3})
            EXPECT_EQ(e0, *e) << k;
    }
}

} // namespace
