// The PDF417 reader on rendered scenes: zint's symbols at any angle, blurred and noised, confirmed
// by zxing-cpp, read from one scan line across the symbol; damage up to the correction capacity is
// reported, beyond it the read fails.

#include "codes/linear/pdf417/pdf417_std.h"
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
};

// One scan line through the centre along the reading direction (turned by flip for a line that
// meets the stop side first).
ReadOutcome ReadScene(const Grey& g, double angleDeg, double length, bool flip = false) {
    const double r = angleDeg * M_PI / 180.0;
    double ux = std::cos(r), uy = -std::sin(r);
    if (flip)
        ux = -ux, uy = -uy;
    const CPackedPoint a(static_cast<int>(320 - ux * length / 2), static_cast<int>(240 - uy * length / 2));
    const CPackedPoint b(static_cast<int>(320 + ux * length / 2), static_cast<int>(240 + uy * length / 2));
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
    CPDF417Std reader;
    reader.m_scan = &scan;
    CZORString text;
    out.code = reader.Decode(list, text);
    out.text = static_cast<const char*>(text);
    out.ecCount = reader.m_ecCount;
    out.remaining = reader.m_remainingEc;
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
