// The PDF417 reader on rendered scenes: zint's symbols at any angle, blurred and noised, confirmed
// by zxing-cpp, read from one scan line across the symbol; damage up to the correction capacity is
// reported, beyond it the read fails.

#include "codes/linear/line_cache.h"
#include "codes/linear/pdf417/pdf417_micro.h"
#include "codes/linear/pdf417/pdf417_std.h"
#include "codes/linear/pdf417/pdf417_tables.h"
#include "codes/tests/pdf417_symbols.h"
#include "codes/tests/symbol_scene.h"

#include "imaging/geometry/basic_shape.h"
#include "imaging/profile/antialias_line.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr int kW = 640, kH = 480;

struct Grey {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kW * kH);
    std::vector<uint8_t*> rows = std::vector<uint8_t*>(kH);
    int operator()(int x, int y) const { return pixels[y * kW + x]; }
};

template <class Scene> void Render(const Scene& scene, Grey& g) {
    for (int y = 0; y < kH; ++y) {
        g.rows[y] = g.pixels.data() + y * kW;
        for (int x = 0; x < kW; ++x)
            g.rows[y][x] = static_cast<uint8_t>(scene(x, y));
    }
}

struct ReadOutcome {
    int code = -1;
    std::string text;
    int ecCount = 0, remaining = 0;
    int compact = 0;
    CPDF417::Point corners[4];
    CPDF417::Point outer[4];
};

bool Crosses(const CPDF417::Point& p0, const CPDF417::Point& p1, const CPDF417::Point& q0,
             const CPDF417::Point& q1) {
    auto side = [](const CPDF417::Point& a, const CPDF417::Point& b, const CPDF417::Point& c) {
        return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    };
    return side(p0, p1, q0) * side(p0, p1, q1) < 0 && side(q0, q1, p0) * side(q0, q1, p1) < 0;
}

// The outline 0, 1, 3, 2 of a read's corners (each start corner followed by the one across).
bool OutlineIsSimple(const CPDF417::Point* c) {
    return !Crosses(c[0], c[1], c[3], c[2]) && !Crosses(c[1], c[3], c[2], c[0]);
}

// One scan line through the centre along the reading direction (turned by flip for a line that
// meets the stop side first).
// A non-zero offset moves the line across the rows by that many pixels.
template <class Reader = CPDF417Std>
ReadOutcome ReadScene(const Grey& g, double angleDeg, double length, bool flip = false, double offset = 0) {
    const double r = angleDeg * M_PI / 180.0;
    double ux = std::cos(r), uy = -std::sin(r);
    const double cx = 320 - uy * offset, cy = 240 + ux * offset;
    if (flip)
        ux = -ux, uy = -uy;
    const CPackedPoint a(static_cast<int>(cx - ux * length / 2), static_cast<int>(cy - uy * length / 2));
    const CPackedPoint b(static_cast<int>(cx + ux * length / 2), static_cast<int>(cy + uy * length / 2));
    CSampleImage view;
    view.window = CIntRect(0, 0, kW - 1, kH - 1);
    view.pitch = kW;
    view.rows = g.rows.data();
    CAntialiasLine profile;
    ReadOutcome out;
    if (!profile.SampleLine(CLine(a, b), view))
        return out;
    const unsigned char* d = profile.GetData();
    const int n = profile.GetSize();
    const int lo = *std::min_element(d, d + n), hi = *std::max_element(d, d + n);
    CCrossPtList list;
    list.Reserve(1000);
    list.FindByLevel(d, n, (lo + hi) / 2, 4);
    CPdfScan scan;
    scan.image = view;
    scan.view = view.window;
    scan.profile = &profile;
    Reader reader;
    reader.m_scan = &scan;
    CZORString text;
    out.code = reader.Decode(list, text);
    out.text = static_cast<const char*>(text);
    out.ecCount = reader.m_ecCount;
    out.remaining = reader.m_remainingEc;
    out.compact = reader.m_compact;
    std::copy(reader.m_corners, reader.m_corners + 4, out.corners);
    std::copy(reader.m_outerCorners, reader.m_outerCorners + 4, out.outer);
    return out;
}

struct SceneCase {
    const char* args;
    const char* text; // as the reader writes it
    const char* peer; // as zxing-cpp reads it
    double angle, module, blur;
};

} // namespace

TEST(Pdf417Image, ReadsRotatedBlurredSymbolsAsTheirPeerDoes) {
    const SceneCase cases[] = {
        {"--secure=2 -d 'PDF417 reads'", "PDF417 reads", "PDF417 reads", 0, 3, 0},
        {"--secure=0 --cols=3 -d 'Level zero'", "Level zero", "Level zero", 30, 3, 0.3},
        {"--secure=5 --cols=4 -d 'Rotated 125'", "Rotated 125", "Rotated 125", 125, 2.5, 0.4},
        {"--secure=3 -d 123456789012345678901234567890", "123456789012345678901234567890",
         "123456789012345678901234567890", 250, 3, 0.5},
        {"--secure=4 --eci=3 -d 'ECI data'", "\\927\\  3ECI data", "ECI data", -15, 3, 0.3},
        {"--secure=1 --cols=2 -d 'ABC'", "ABC", "ABC", 90, 3, 0},
        {"--secure=6 --cols=8 -d 'Level six'", "Level six", "Level six", 12, 2, 0.3},
        {"--secure=7 --cols=10 -d 'Level seven'", "Level seven", "Level seven", -8, 2, 0.2},
        {"--secure=8 --cols=14 -d 'Level eight'", "Level eight", "Level eight", 3, 1.8, 0},
        {"-b PDF417COMP --secure=3 --cols=3 -d 'Compact one'", "Compact one", "Compact one", 40, 3, 0.3},
        {"--secure=3 --cols=4 -d 'Ship to: Dock 7, Bay 12'", "Ship to: Dock 7, Bay 12",
         "Ship to: Dock 7, Bay 12", 20, 2.5, 0.3},
        {"--secure=2 --cols=6 -d 'Tall rows and many of them, thirty rows or so, in a narrow symbol. "
         "Tall rows and many of them.'",
         "Tall rows and many of them, thirty rows or so, in a narrow symbol. Tall rows and many of them.",
         "Tall rows and many of them, thirty rows or so, in a narrow symbol. Tall rows and many of them.", 8,
         2, 0.3},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        StackedScene scene;
        scene.rows =
            ZintRows(std::string(tc.args[0] == '-' && tc.args[1] == 'b' ? "" : "-b PDF417 ") + tc.args);
        ASSERT_FALSE(scene.rows.empty());
        Grey g;
        // Upright and whole in the image, however wide the symbol.
        scene.module = std::min(scene.module, (kW - 40.0) / scene.rows[0].size());
        Render(scene, g);
        // The peer confirms the symbol upright; it does not read every angle.
        EXPECT_EQ(PeerRead(kW, kH, g), tc.peer) << "the peer does not read the symbol";
        scene.angleDeg = tc.angle;
        scene.module = tc.module;
        scene.blur = tc.blur;
        Render(scene, g);
        const double length = scene.rows[0].size() * tc.module + 40;
        for (bool flip : {false, true}) {
            const ReadOutcome r = ReadScene(g, tc.angle, length, flip);
            EXPECT_EQ(r.code, 0) << (flip ? "flipped" : "forward");
            EXPECT_EQ(r.text, tc.text);
            EXPECT_EQ(r.remaining, r.ecCount); // nothing damaged, nothing to correct
            EXPECT_TRUE(OutlineIsSimple(r.corners));
        }
    }
}

TEST(Pdf417Image, DamageUsesUpTheCapacityThenTheReadFails) {
    StackedScene scene;
    scene.rows = ZintRows("-b PDF417 --secure=3 --cols=4 -d 'Damaged label 0123456789'");
    ASSERT_FALSE(scene.rows.empty());
    ASSERT_GE(scene.rows.size(), 6u);
    scene.angleDeg = 12;
    const int columns = 4;
    const double length = scene.rows[0].size() * scene.module + 40;
    // Each blanked row loses its four data codewords (erasures); k = 16 keeps two back for
    // detection, so three rows are the most it mends.
    const int expected[] = {16, 12, 8, 4, -26};
    for (int blanked = 0; blanked < 5; ++blanked) {
        SCOPED_TRACE(blanked);
        if (blanked > 0) {
            auto& row = scene.rows[static_cast<size_t>(2 * blanked - 1)];
            std::fill(row.begin() + 34, row.begin() + 34 + 17 * columns, 0);
        }
        Grey g;
        Render(scene, g);
        const ReadOutcome r = ReadScene(g, scene.angleDeg, length);
        if (expected[blanked] < 0) {
            EXPECT_EQ(r.code, expected[blanked]);
            EXPECT_EQ(r.text, "");
        } else {
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.text, "Damaged label 0123456789");
            EXPECT_EQ(r.ecCount, 16);
            EXPECT_EQ(r.remaining, expected[blanked]);
        }
    }
}

TEST(Pdf417Image, AStopPatternBlottedOnTheScanLineIsTracedOnTheRowLines) {
    // The scan crosses the top rows, whose stop pattern a blot has wiped: from that line alone the
    // symbol looks compact and its far side unknown. The row lines through the middle find the
    // stop pattern, and the stop side traced there (from the right indicator's bars where the
    // blot cuts the pattern's own edge short) gives the outline its true far corners.
    struct Case {
        const char* args;
        double angle;
    } cases[] = {{"--secure=3 --cols=3 -d 'Blotted stop pattern 0123456789'", 15},
                 {"--secure=4 --cols=3 -d 'Far side, 12 rows or more of it'", 200}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        StackedScene scene;
        scene.rows = ZintRows(std::string("-b PDF417 ") + tc.args);
        ASSERT_GE(scene.rows.size(), 8u);
        scene.angleDeg = tc.angle;
        scene.blur = 0.3;
        const int width = static_cast<int>(scene.rows[0].size());
        for (size_t row = 0; row < 3; ++row)
            std::fill(scene.rows[row].end() - 18, scene.rows[row].end(), 0);
        Grey g;
        Render(scene, g);
        const double height = scene.rows.size() * scene.rowHeight * scene.module;
        const ReadOutcome r = ReadScene(g, tc.angle, width * scene.module + 40, false,
                                        -height / 2 + 1.5 * scene.rowHeight * scene.module);
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(0, r.compact);
        EXPECT_TRUE(OutlineIsSimple(r.corners));
        // The far corners: the symbol's top and bottom ends of its last bar.
        const double a = tc.angle * M_PI / 180.0, ux = std::cos(a), uy = -std::sin(a);
        for (int i = 0; i < 2; ++i) {
            const double v = (i == 0 ? -1 : 1) * height / 2, u = width * scene.module / 2;
            const double x = scene.cx + u * ux - v * uy, y = scene.cy + u * uy + v * ux;
            // Corners 1 and 3 in either order.
            const double d = std::min(std::hypot(r.corners[1].x - x, r.corners[1].y - y),
                                      std::hypot(r.corners[3].x - x, r.corners[3].y - y));
            EXPECT_LT(d, 2.5 * scene.module) << "far corner " << i;
        }
    }
}

TEST(Pdf417Image, AMicroPdf417ScanWhoseLeftRapIsBlottedStartsAtTheCentreRap) {
    // Three and four columns carry a centre RAP; a blot over the left RAP and the first column of
    // the scan's rows leaves it the first pattern the scan meets.
    struct Case {
        const char* args;
        int blotModules; // left RAP and the columns before the centre RAP
        double angle;
    } cases[] = {{"--vers=3 -d 'Centre RAP first, three columns'", 10 + 17, 10},
                 {"--vers=4 -d 'Centre RAP first, four columns of it'", 10 + 34, -35}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        StackedScene scene;
        scene.rows = ZintRows(std::string("-b MICROPDF417 ") + tc.args);
        ASSERT_GE(scene.rows.size(), 6u);
        scene.angleDeg = tc.angle;
        scene.rowHeight = 2;
        scene.blur = 0.3;
        const size_t middle = scene.rows.size() / 2;
        for (size_t row = middle - 1; row <= middle; ++row)
            std::fill(scene.rows[row].begin(), scene.rows[row].begin() + tc.blotModules, 0);
        Grey g;
        Render(scene, g);
        const double width = scene.rows[0].size() * scene.module;
        const ReadOutcome r = ReadScene<CPDF417Micro>(g, tc.angle, width + 40);
        ASSERT_EQ(r.code, 0);
        std::string text = tc.args;
        text = text.substr(text.find('\'') + 1);
        text.pop_back();
        EXPECT_EQ(r.text, text);
        EXPECT_TRUE(OutlineIsSimple(r.corners));
        // The outline starts at the symbol's left side, not at the centre RAP.
        const double a = tc.angle * M_PI / 180.0, ux = std::cos(a), uy = -std::sin(a);
        const double left = -width / 2,
                     along = (r.corners[0].x - scene.cx) * ux + (r.corners[0].y - scene.cy) * uy;
        EXPECT_NEAR(left, along, 2 * scene.module);
    }
}

TEST(Pdf417Image, AStartPatternBlottedAtTheTopIsRebuiltFromTheIndicatorBars) {
    // A blot over the start pattern of the top rows cuts the traced start side short, so the rows
    // framed by it miss the top. The row lines' trace of the stop side is then too long for it;
    // the left indicator's bars run the whole height and put the start side right.
    StackedScene scene;
    scene.rows = ZintRows("-b PDF417 --secure=2 --cols=3 -d 'Start side blotted at the top rows'");
    ASSERT_GE(scene.rows.size(), 9u);
    scene.angleDeg = 8;
    scene.blur = 0.3;
    for (size_t row = 0; row < 3; ++row)
        std::fill(scene.rows[row].begin(), scene.rows[row].begin() + 17, 0);
    Grey g;
    Render(scene, g);
    const double width = scene.rows[0].size() * scene.module;
    const double height = scene.rows.size() * scene.rowHeight * scene.module;
    const ReadOutcome r = ReadScene(g, scene.angleDeg, width + 40);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "Start side blotted at the top rows");
    EXPECT_EQ(r.remaining, r.ecCount); // every row read, nothing erased
    EXPECT_TRUE(OutlineIsSimple(r.corners));
    // Both start corners at the symbol's left side's ends.
    const double a = scene.angleDeg * M_PI / 180.0, ux = std::cos(a), uy = -std::sin(a);
    for (int i = 0; i < 2; ++i) {
        const double v = (i == 0 ? -1 : 1) * height / 2, u = -width / 2;
        const double x = scene.cx + u * ux - v * uy, y = scene.cy + u * uy + v * ux;
        const double d = std::min(std::hypot(r.corners[0].x - x, r.corners[0].y - y),
                                  std::hypot(r.corners[2].x - x, r.corners[2].y - y));
        EXPECT_LT(d, 2.5 * scene.module) << "start corner " << i;
    }
}

namespace {

// A MicroPDF417 whose sides lean against its rows (a sheared print): row lines square to the left
// side would cross rows, so they run from the left side to the stop side traced from the stop bar;
// the outline's far corners lie on the stop bar's outer edge.
TEST(Pdf417Image, ALeaningMicroPdf417IsReadAlongItsRows) {
    const struct {
        const char* args;
        double angle, shear;
    } cases[] = {{"--vers=4 -d 'Leaning rows, four columns wide'", 12, 0.25},
                 {"--vers=2 -d 'Leaning, two columns'", -30, -0.3},
                 {"--vers=3 -d 'Leaning rows in three columns'", 200, 0.2}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        StackedScene scene;
        scene.rows = ZintRows(std::string("-b MICROPDF417 ") + tc.args);
        ASSERT_FALSE(scene.rows.empty());
        scene.angleDeg = tc.angle;
        scene.rowHeight = 2;
        scene.module = 2.5;
        scene.shear = tc.shear;
        scene.blur = 0.3;
        Grey g;
        Render(scene, g);
        const double width = scene.rows[0].size() * scene.module;
        const ReadOutcome r = ReadScene<CPDF417Micro>(g, tc.angle, width + 80);
        ASSERT_EQ(0, r.code);
        std::string text = tc.args;
        text = text.substr(text.find('\'') + 1);
        text.pop_back();
        EXPECT_EQ(text, r.text);
        // The far corners lie on the stop bar's outer edge (where along it depends on how far the
        // corner detector followed it).
        const double a = tc.angle * M_PI / 180.0, ux = std::cos(a), uy = -std::sin(a);
        const double h = scene.rows.size() * scene.rowHeight * scene.module;
        CPDF417::Point ends[2];
        // zint pads its rows to whole hex digits: the stop bar is the last dark module.
        int stopEnd = static_cast<int>(scene.rows[0].size());
        while (stopEnd > 0 && scene.rows[0][size_t(stopEnd - 1)] == 0)
            --stopEnd;
        for (int k = 0; k < 2; ++k) {
            const double v = k ? h / 2 : -h / 2, u = stopEnd * scene.module - width / 2 + tc.shear * v;
            ends[k] = {scene.cx + u * ux - v * uy, scene.cy + u * uy + v * ux};
        }
        const double ex = ends[1].x - ends[0].x, ey = ends[1].y - ends[0].y, el = std::hypot(ex, ey);
        for (int i : {1, 3})
            EXPECT_LT(std::fabs((r.corners[i].x - ends[0].x) * ey - (r.corners[i].y - ends[0].y) * ex) / el,
                      scene.module)
                << i;
    }
}

} // namespace

// The second corner set: its start corners on the start pattern's last edge (17 modules in), its
// stop corners on the stop bar's outer edge, each at the symbol's top or bottom, in the order of
// the first set (corner i of both sets on the same end of the same side). The scan line at 33 and
// 160 degrees leaves the symbol before its stop: the stop bar is then found on a row line.
TEST(Pdf417Image, TheOuterCornersSitOnTheStartPatternEndAndTheStopBarEdge) {
    const struct {
        const char* args;
        double angle, module, blur;
    } cases[] = {{"--secure=2 --cols=3 -d 'Outer corners upright'", 0, 3, 0.3},
                 {"--secure=3 --cols=4 -d 'Outer corners at 33 degrees'", 33, 3, 0.3},
                 {"--secure=4 --cols=3 -d 'Outer corners turned over'", 160, 3, 0.4},
                 {"--secure=2 --cols=5 -d 'Outer corners at 250 degrees'", 250, 2.5, 0.3},
                 {"--secure=5 --cols=2 -d 'Outer, 300'", 300, 3, 0.2},
                 {"-b PDF417COMP --secure=3 --cols=3 -d 'Compact outer corners'", 20, 3, 0.3}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args);
        StackedScene scene;
        scene.rows =
            ZintRows(std::string(tc.args[0] == '-' && tc.args[1] == 'b' ? "" : "-b PDF417 ") + tc.args);
        ASSERT_FALSE(scene.rows.empty());
        scene.angleDeg = tc.angle;
        scene.module = tc.module;
        scene.blur = tc.blur;
        Grey g;
        Render(scene, g);
        const double width = scene.rows[0].size() * scene.module;
        const ReadOutcome r = ReadScene(g, tc.angle, width + 40);
        ASSERT_EQ(0, r.code);
        int stopEnd = static_cast<int>(scene.rows[0].size());
        while (stopEnd > 0 && scene.rows[0][size_t(stopEnd - 1)] == 0)
            --stopEnd;
        const double a = tc.angle * M_PI / 180.0, ux = std::cos(a), uy = -std::sin(a);
        const double h = scene.rows.size() * scene.rowHeight * scene.module;
        // A pixel's grey covers the unit square right and below its coordinates: its centre, the
        // image's point, lies half a pixel into the scene's.
        auto at = [&](double modules, double v) {
            const double u = modules * scene.module - width / 2;
            return CPDF417::Point{scene.cx + u * ux - v * uy - 0.5, scene.cy + u * uy + v * ux - 0.5};
        };
        const CPDF417::Point truth[2][2] = {{at(17, -h / 2), at(17, h / 2)},
                                            {at(stopEnd, -h / 2), at(stopEnd, h / 2)}};
        for (int i = 0; i < 4; ++i) {
            const int side = i % 2; // 0 start, 1 stop
            // The first set's corner i names the end: the true corner at that end.
            const double d0 =
                std::hypot(r.corners[i].x - truth[side][0].x, r.corners[i].y - truth[side][0].y);
            const double d1 =
                std::hypot(r.corners[i].x - truth[side][1].x, r.corners[i].y - truth[side][1].y);
            const CPDF417::Point& t = truth[side][d0 <= d1 ? 0 : 1];
            const double across = std::fabs((r.outer[i].x - t.x) * ux + (r.outer[i].y - t.y) * uy);
            const double along = std::fabs(-(r.outer[i].x - t.x) * uy + (r.outer[i].y - t.y) * ux);
            EXPECT_LE(across, 1.0) << "corner " << i;
            EXPECT_LE(along, 1.0) << "corner " << i;
        }
    }
}

// Bars that class as a start pattern and trace as a start side, but whose row indicators vote no
// size: read line after line within one run (which keeps such failed sides) each line ends as it
// does on its own, status and indicator votes alike. Two such starts lie on each line, with other
// bars after each, so a failure taken for the wrong sides shows in the votes.
TEST(Pdf417Image, FalseStartsReadWithinARunEndAsOnTheirOwn) {
    struct Outcome {
        int code = 0;
        std::vector<int> votes;
        bool operator==(const Outcome&) const = default;
    };
    uint32_t seed = 2024;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int scene = 0; scene < 8; ++scene) {
        const int module = 3 + int(next() % 2);
        // Dark at x where a bar lies: the start pattern (8 1 1 1 1 1 1 3 modules from a bar) then
        // random elements, twice along the line.
        std::vector<bool> dark(kW, false);
        int x = 40;
        for (int block = 0; block < 2; ++block, x += 20) {
            std::vector<int> widths = {8, 1, 1, 1, 1, 1, 1, 3};
            for (int k = 0; k < 24; ++k)
                widths.push_back(1 + int(next() % 6));
            for (size_t k = 0; k < widths.size(); ++k, x += widths[k - 1] * module)
                for (int i = 0; i < widths[k] * module && x + i < kW; ++i)
                    dark[size_t(x + i)] = k % 2 == 0;
        }
        Grey g;
        Render([&](int px, int py) { return py >= 60 && py <= 420 && dark[size_t(px)] ? 30 : 220; }, g);
        CSampleImage view;
        view.window = CIntRect(0, 0, kW - 1, kH - 1);
        view.pitch = kW;
        view.rows = g.rows.data();
        // Level lines through the bars trace the same sides; slanted ones other module widths.
        const auto read = [&](int line) {
            const int y = 100 + 25 * line, rise = line % 4 == 3 ? 9 : 0;
            CAntialiasLine profile;
            Outcome out;
            EXPECT_TRUE(profile.SampleLine(CLine(CPackedPoint(5, y), CPackedPoint(kW - 6, y + rise)), view));
            const unsigned char* d = profile.GetData();
            const int n = profile.GetSize();
            CCrossPtList list;
            list.Reserve(1000);
            list.FindByLevel(d, n, (*std::min_element(d, d + n) + *std::max_element(d, d + n)) / 2, 4);
            CPdfScan scan;
            scan.image = view;
            scan.view = view.window;
            scan.profile = &profile;
            CPDF417Std reader;
            reader.m_scan = &scan;
            CZORString text;
            out.code = reader.Decode(list, text);
            const CPDFStdInfo& info = reader.m_info;
            out.votes = {info.m_k, info.m_n, info.m_rows, info.m_columns, info.m_level};
            for (const CVotes& v : info.m_votes) {
                out.votes.insert(out.votes.end(), v.m_values, v.m_values + 5);
                out.votes.insert(out.votes.end(), v.m_counts, v.m_counts + 5);
                out.votes.push_back(v.m_winner);
            }
            return out;
        };
        CSampledLineCache& cache = RunLineCache();
        cache.End();
        std::vector<Outcome> alone;
        for (int line = 0; line < 12; ++line)
            alone.push_back(read(line));
        EXPECT_EQ(-2, alone[0].code) << scene;
        cache.Begin();
        for (int line = 0; line < 12; ++line)
            EXPECT_EQ(alone[size_t(line)], read(line)) << scene << " " << line;
        cache.End();
    }
}

// Start candidates that vote no size but part of one: row indicators of clusters 0 and 3 on the
// left and 3 and 6 on the right (never the columns), drawn band by band. Lines through the upper
// bands meet a stop pattern early, lines through a few lower ones a later one: both trace the same
// start side, and their indicator lines start alike but end apart, the later stop's right
// indicators on the lower bands only within the longer lines. Within a run each line ends, status
// and votes, as it does on its own.
TEST(Pdf417Image, FalseStartsWithPartVotesReadWithinARunEndAsOnTheirOwn) {
    struct Outcome {
        int code = 0;
        std::vector<int> votes;
        bool operator==(const Outcome&) const = default;
    };
    uint32_t seed = 417;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // The eight module counts of a codeword of a cluster (index 0, 1, 2 for 0, 3, 6).
    const auto codeword = [&](int cluster) {
        uint32_t key = kPdfClusterPatterns[size_t(cluster)][next() % 900];
        std::vector<int> widths(8);
        for (int k = 7; k >= 0; --k, key /= 10)
            widths[size_t(k)] = int(key % 10);
        return widths;
    };
    const std::vector<int> start = {8, 1, 1, 1, 1, 1, 1, 3}, stop = {7, 1, 1, 3, 1, 1, 1, 2, 1};
    int apart = 0;
    for (int scene = 0; scene < 6; ++scene) {
        const int module = 3, x0 = 30, bandHeight = 8 + int(next() % 8);
        // Per band of rows the elements from the start on, bar first.
        std::vector<std::vector<int>> bands;
        for (int y = 60; y <= 420; y += bandHeight) {
            const bool upper = y < 240;
            std::vector<int> e = start;
            const auto add = [&](const std::vector<int>& w) { e.insert(e.end(), w.begin(), w.end()); };
            add(codeword(int(next() % 2)));
            for (int k = 0; k < (upper ? 1 : 4); ++k)
                add(codeword(int(next() % 3)));
            add(codeword(1 + int(next() % 2)));
            // The later stop only on a few bands: its bars trace no side that passes for the stop
            // side, so the rows run square to the start side.
            if (upper || (y >= 320 && y < 360))
                add(stop);
            bands.push_back(e);
        }
        Grey g;
        Render(
            [&](int px, int py) {
                if (py < 60 || py > 420)
                    return 220;
                const std::vector<int>& e = bands[size_t((py - 60) / bandHeight)];
                int x = x0;
                for (size_t k = 0; k < e.size(); x += e[k++] * module)
                    if (px >= x && px < x + e[k] * module)
                        return k % 2 == 0 ? 30 : 220;
                return 220;
            },
            g);
        CSampleImage view;
        view.window = CIntRect(0, 0, kW - 1, kH - 1);
        view.pitch = kW;
        view.rows = g.rows.data();
        const auto read = [&](int line) {
            // Upper and lower bands in turn, each at a few heights.
            const int y = line % 2 == 0 ? 100 + 23 * (line / 2) : 322 + 7 * (line / 2);
            CAntialiasLine profile;
            Outcome out;
            EXPECT_TRUE(profile.SampleLine(CLine(CPackedPoint(5, y), CPackedPoint(kW - 6, y)), view));
            const unsigned char* d = profile.GetData();
            const int n = profile.GetSize();
            CCrossPtList list;
            list.Reserve(1000);
            list.FindByLevel(d, n, (*std::min_element(d, d + n) + *std::max_element(d, d + n)) / 2, 4);
            CPdfScan scan;
            scan.image = view;
            scan.view = view.window;
            scan.profile = &profile;
            CPDF417Std reader;
            reader.m_scan = &scan;
            CZORString text;
            out.code = reader.Decode(list, text);
            const CPDFStdInfo& info = reader.m_info;
            out.votes = {info.m_k, info.m_n, info.m_rows, info.m_columns, info.m_level};
            for (const CVotes& v : info.m_votes) {
                out.votes.insert(out.votes.end(), v.m_values, v.m_values + 5);
                out.votes.insert(out.votes.end(), v.m_counts, v.m_counts + 5);
                out.votes.push_back(v.m_winner);
            }
            return out;
        };
        CSampledLineCache& cache = RunLineCache();
        cache.End();
        std::vector<Outcome> alone;
        for (int line = 0; line < 12; ++line)
            alone.push_back(read(line));
        // Mostly both kinds of line fail for want of a size, having voted part of it, and vote
        // apart (a stray codeword now and then votes the columns).
        apart += alone[0].code == -2 && alone[1].code == -2 && alone[0].votes != alone[1].votes;
        cache.Begin();
        for (int line = 0; line < 12; ++line)
            EXPECT_EQ(alone[size_t(line)], read(line)) << scene << " " << line;
        cache.End();
    }
    EXPECT_GE(apart, 4);
}
