// The exhaustive correlation surface, computed a row of placements at a time, against the
// placement-by-placement computation it replaced (kept here as the oracle): the same scores
// to the last bit, on random images bright enough that the single-precision sums round.
#include "vision/search/correlation_algorithm.h"
#include "vision/search/row_correlator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Rows {
    std::vector<uint8_t> pixels;
    CRowSet rows;
    Rows(int w, int h, std::mt19937& rng, int low, int high) : pixels(size_t(w) * h) {
        for (auto& p : pixels)
            p = static_cast<uint8_t>(low + static_cast<int>(rng() % unsigned(high - low + 1)));
        EXPECT_TRUE(MakeRowSetView(pixels.data(), w, h, w, rows));
    }
};

// The old score of one placement: every row's dot product, pixel sum and sum of squares, the
// products and squares added in single precision in row order.
float OldScore(const CRowSet& image, const CRowSet& templ, int x, int y) {
    const int w = RowSetWidth(templ), h = RowSetHeight(templ);
    uint32_t sum = 0;
    float q = 0.0f;
    for (int j = 0; j < h; ++j) {
        uint32_t s = 0, d = 0;
        for (int i = 0; i < w; ++i) {
            s += templ[j][i];
            d += uint32_t{templ[j][i]} * templ[j][i];
        }
        sum += s;
        q += static_cast<float>(d);
    }
    const float n = static_cast<float>(w) * static_cast<float>(h);
    const float variance = q - static_cast<float>(sum) * static_cast<float>(sum) / n;
    float sxy = 0.0f, sxx = 0.0f;
    uint32_t sx = 0;
    for (int j = 0; j < h; ++j) {
        uint32_t dot = 0, s = 0, sq = 0;
        for (int i = 0; i < w; ++i) {
            const uint32_t p = image[y + j][x + i];
            dot += p * templ[j][i];
            s += p;
            sq += p * p;
        }
        sxy += static_cast<float>(dot);
        sx += s;
        sxx += static_cast<float>(sq);
    }
    const float mean = static_cast<float>(sx) / n;
    const float covariance = sxy - static_cast<float>(sum) * mean;
    if (covariance < 0)
        return 0.0f;
    const float vx = sxx - static_cast<float>(sx) * mean;
    const bool flatImage = vx < 1e-9f, flatTemplate = variance < 1e-9f;
    if (flatImage && flatTemplate)
        return 1.0f;
    if (flatImage || flatTemplate)
        return 0.0f;
    return std::min(covariance * covariance / (vx * variance), 1.0f);
}

TEST(CorrelationOracle, SurfaceMatchesPlacementByPlacement) {
    std::mt19937 rng(21);
    // Template sizes, image sizes and grey ranges: flat, dark, bright (the sums pass 2^24), full.
    const struct {
        int tw, th, iw, ih, low, high;
    } cases[] = {{64, 64, 150, 90, 180, 255}, {1, 1, 9, 5, 0, 255},     {3, 7, 40, 20, 0, 255},
                 {37, 11, 101, 30, 0, 255},   {64, 40, 130, 60, 0, 30}, {5, 5, 12, 12, 77, 77},
                 {33, 65, 70, 80, 200, 255},  {70, 3, 140, 10, 0, 255}, {2, 2, 3, 3, 0, 255}};
    for (const auto& c : cases) {
        Rows image(c.iw, c.ih, rng, c.low, c.high);
        Rows templ(c.tw, c.th, rng, c.low, c.high);
        // Plant the template, so the surface also holds a perfect score.
        const int px = static_cast<int>(rng() % unsigned(c.iw - c.tw + 1)),
                  py = static_cast<int>(rng() % unsigned(c.ih - c.th + 1));
        for (int j = 0; j < c.th; ++j)
            std::copy_n(templ.rows[j].GetData(), c.tw, image.pixels.data() + size_t(py + j) * c.iw + px);
        CRectangleAreaCorrelationAlgorithm search(1);
        ASSERT_EQ(search.SetTemplate(templ.rows, 1), 0);
        CRowSet reduced;
        CScoreSurface surface;
        ASSERT_EQ(search.ComputeCorrelationSurface(image.rows, reduced, surface), 0);
        // A template wider than 64 is searched at a reduced level.
        const CRowSet& t = search.GetReducedTemplate();
        ASSERT_EQ(surface.GetSize(), RowSetHeight(reduced) - RowSetHeight(t) + 1);
        for (int y = 0; y < surface.GetSize(); ++y) {
            ASSERT_EQ(surface[y].GetSize(), RowSetWidth(reduced) - RowSetWidth(t) + 1);
            for (int x = 0; x < surface[y].GetSize(); ++x)
                ASSERT_EQ(surface[y][x], static_cast<short>(OldScore(reduced, t, x, y) * 30000.0f))
                    << c.tw << "x" << c.th << " in " << c.iw << "x" << c.ih << " at " << x << "," << y;
        }
    }
}

// Every variant this processor runs gives the portable one's dot products, at every width that
// ends a pair or a quadruple differently and at row ends.
TEST(CorrelationOracle, RowCorrelatorVariantsAgree) {
    std::mt19937 rng(4);
    const CRowCorrelator::Variant variants[] = {CRowCorrelator::Variant::Avx2,
                                                CRowCorrelator::Variant::Avx512};
    for (int round = 0; round < 40; ++round) {
        const int tw = 1 + static_cast<int>(rng() % 70), th = 1 + static_cast<int>(rng() % 4);
        const int iw = tw + static_cast<int>(rng() % 90), ih = th + static_cast<int>(rng() % 4);
        Rows image(iw, ih, rng, 0, 255), templ(tw, th, rng, 0, 255);
        const int n = iw - tw + 1;
        CRowCorrelator portable(CRowCorrelator::Variant::Portable);
        ASSERT_TRUE(portable.SetTemplate(templ.rows) && portable.SetImage(image.rows));
        std::vector<int32_t> want(size_t(n) + CRowCorrelator::kOutputPadding),
            got(size_t(n) + CRowCorrelator::kOutputPadding);
        for (const auto variant : variants) {
            if (!CRowCorrelator::Runs(variant))
                continue;
            CRowCorrelator fast(variant);
            ASSERT_TRUE(fast.SetTemplate(templ.rows) && fast.SetImage(image.rows));
            for (int r = 0; r < ih; ++r)
                for (int j = 0; j < th; ++j) {
                    portable.Correlate(r, j, n, want.data());
                    fast.Correlate(r, j, n, got.data());
                    ASSERT_TRUE(std::equal(want.begin(), want.begin() + n, got.begin()))
                        << "variant " << int(variant) << " template width " << tw << " image width " << iw;
                    // Added into running single-precision sums, as the surface does.
                    std::vector<float> a(got.size(), 1.5e7f), b(got.size(), 1.5e7f);
                    for (int x = 0; x < n; ++x)
                        a[x] += static_cast<float>(want[x]);
                    fast.Accumulate(r, j, n, b.data(), got.data());
                    ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin()))
                        << "variant " << int(variant);
                }
        }
    }
}

} // namespace
