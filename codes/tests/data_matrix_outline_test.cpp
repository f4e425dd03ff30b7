// Outline mode: symbols whose dark modules are drawn as square outlines or rings read with module
// colour 4 (5 on the inverted image) and never as filled modules; the run scans' spacing rules and
// the merge of the row and column candidates.
#include "codes/matrix/data_matrix_find.h"
#include "codes/tests/dm_scene_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 256;

int Find(std::vector<uint8_t>& image, int moduleType, int side, std::string& text) {
    // Module size only steers the side searches; the outline scans measure their own.
    CDataMatrixFind f;
    f.SetImage(image.data(), 0, (kSize - 1) | ((kSize - 1) << 16), kSize, nullptr, 0);
    EXPECT_EQ(0, f.Init());
    f.SetSymbolPolarity(moduleType);
    f.moduleSize = 8;
    f.expectedSides[0] = f.expectedSides[1] = static_cast<float>(side);
    f.maxAxialNonuniformity = 25;
    f.binarizeMethod = 4;
    const int r = f.FindMatrix(false);
    text = r == 1 ? std::string(f.GetResult(true).text) : "";
    return r;
}

struct OutlineCase {
    int n;
    double degrees;
    bool inverted;
    double module;
};

// One symbol per test: each runs the whole finder twice, which under the sanitizers takes a good
// part of a test's time budget.
class DataMatrixOutlineSymbols : public testing::TestWithParam<OutlineCase> {};

TEST_P(DataMatrixOutlineSymbols, OutlinedSymbolsReadInOutlineModeOnly) {
    const OutlineCase c = GetParam();
    SCOPED_TRACE(testing::Message() << c.n << " at " << c.degrees << (c.inverted ? " inverted" : ""));
    const std::string text = "OL" + std::to_string(c.n);
    auto image = dm_scene::RenderOutlined(dm_scene::Symbol(text, c.n, c.n), c.n, c.module, c.degrees, 0.15,
                                          c.inverted, kSize);
    std::string read;
    const int side = static_cast<int>(c.module * c.n);
    EXPECT_EQ(1, Find(image, c.inverted ? 5 : 4, side, read));
    EXPECT_EQ(text, read);
    EXPECT_NE(1, Find(image, c.inverted ? 2 : 1, side, read));
}

INSTANTIATE_TEST_SUITE_P(DataMatrixOutline, DataMatrixOutlineSymbols,
                         testing::Values(OutlineCase{16, -5, false, 8}, OutlineCase{12, 30, false, 8},
                                         OutlineCase{20, 100, true, 7}));

TEST(DataMatrixOutline, MergeTakesTheColumnCandidateWhereRowsDisagreeMore) {
    // 6 x 6: the candidates differ in the whole inner column 2 (rows 1..4) and at (3, 4). Row
    // tallies: 1, 1, 2, 1; column 2's tally is 4 and column 4's 1: only (3, 4) takes the vertical
    // value, column 2 keeps the horizontal one everywhere.
    std::vector<uint8_t> h(36, 0), v(36, 0), out(36, 9);
    for (int r = 1; r <= 4; ++r)
        v[static_cast<size_t>(r * 6 + 2)] = 1;
    v[3 * 6 + 4] = 1;
    // A difference on the outer ring counts in no tally.
    v[0] = 1;
    h[5] = 1;
    MergeOutlineMatrices(out.data(), h.data(), v.data(), 6, 6);
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(i == 3 * 6 + 4 ? 1 : h[static_cast<size_t>(i)], out[static_cast<size_t>(i)]) << i;
}

TEST(DataMatrixOutline, RunScanSpacingRules) {
    // One row of a 200-pixel work image, 10 modules of 20 pixels: 3-pixel dark ridges at 20, 28 (under half
    // a module after 20: ignored), 60, 80, 92 (under 1.5 modules after 60: ignored), 120, 160. The
    // forward runs flip at each accepted ridge.
    CDataMatrixFind f;
    ASSERT_EQ(0, f.Init());
    f.SetSymbolPolarity(4);
    f.darkOnLight = 1;
    f.minEdgeStrength = 100;
    const int N = 200, H = 9;
    std::memset(f.WorkImage(), 220, static_cast<size_t>(N * H));
    for (int x : {20, 28, 60, 80, 92, 120, 160})
        for (int y = 0; y < H; ++y)
            std::memset(f.WorkImage() + y * N + x - 1, 30, 3);
    std::vector<uint8_t> forward(N, 7), backward(N, 7);
    f.OutlineScan(forward.data(), backward.data(), N, 10, false, N, H, 4, 3, 1);
    struct Probe {
        int x;
        uint8_t value;
    };
    for (const Probe p : {Probe{10, 1}, Probe{32, 0}, Probe{50, 0}, Probe{70, 1}, Probe{96, 0}, Probe{110, 0},
                          Probe{140, 1}, Probe{180, 0}})
        EXPECT_EQ(p.value, forward[static_cast<size_t>(p.x)]) << p.x;
}

} // namespace
