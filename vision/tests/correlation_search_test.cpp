/*
 * Exercises two area searches, one exact and one built on integral images, on synthetic pictures
 * with a template pasted at a known place. The usual path is SetTemplate, then ComputeCandidates
 * for positions and scores out of 30000, then FineTunningPosition to settle a position found at
 * reduced resolution. Pictures come from one pseudo-random sequence that restarts with a new test,
 * so the order of the drawing calls inside a test decides its scene. Negative results are error
 * codes, whereas finding no match is a success with empty lists.
 */
#include "foundation/alarm/alarm.h"
#include "vision/search/integral_image_correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Reports expiry from the first query, so the cancel path, result -70, can be tested without
// waiting.
class ExpiredAlarm : public CAlarm {
public:
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return false; }
};

// A grey picture of one byte per pixel, stored row by row without padding. The row sets are made
// over pixels, so keep the picture alive and its size unchanged while they are in use.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    Picture(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
    // No bounds check: an x beyond the width lands in a following row. The cast comes before the
    // multiplication so that the offset is not computed in int.
    uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    CRowSet Rows() const {
        CRowSet rows;
        EXPECT_TRUE(MakeRowSetView(pixels.data(), width, height, width, rows));
        return rows;
    }
    // A window into the picture: the start is shifted, but the stride stays the full picture
    // width. The caller has to keep the window inside the picture.
    CRowSet Rows(int x, int y, int w, int h) const {
        CRowSet rows;
        EXPECT_TRUE(MakeRowSetView(pixels.data() + static_cast<size_t>(y) * width + x, w, h, width, rows));
        return rows;
    }
};

// Each test draws the same sequence whichever tests ran before it in the program: its scenes
// (and the candidates found in them) are its own.
uint32_t g_seed = 12345;
// The test that drew last. It is compared by address only, and stays null until a running test
// draws a number.
const ::testing::TestInfo* g_seedTest = nullptr;
int Random(int n) {
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        test != g_seedTest) {
        g_seedTest = test;
        g_seed = 12345;
    }
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform.
    g_seed = g_seed * 1103515245u + 12345u;
    // The lowest 8 bits are dropped because the low bits of such a generator repeat after short
    // periods. The result is in 0..n-1, so n has to be positive.
    return static_cast<int>((g_seed >> 8) % static_cast<uint32_t>(n));
}

// Takes one draw per pixel, so changing the size of one picture also changes whatever is drawn
// after it in the same test.
Picture Noise(int w, int h) {
    Picture p(w, h);
    for (uint8_t& v : p.pixels)
        v = static_cast<uint8_t>(Random(256));
    return p;
}

// A smooth random pattern with some fine texture: what a taught feature looks like.
Picture Pattern(int w, int h) {
    Picture p(w, h);
    const double fx = 0.05 + Random(100) / 1000.0, fy = 0.07 + Random(100) / 1000.0, phase = Random(628) / 100.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The wave adds up to 70 either way, the ramps less than +30 and -20, the texture -10
            // to 10. Values thus stay between about 28 and 238, and the clamp does not flatten the
            // pattern.
            const double v = 128 + 70 * std::sin(fx * x + phase) * std::cos(fy * y) + 30.0 * x / w - 20.0 * y / h +
                             Random(21) - 10;
            p.at(x, y) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    return p;
}

// Overwrites the pixels below without clipping, so the pasted picture has to fit inside the
// target.
void Paste(Picture& into, const Picture& what, int x, int y) {
    for (int j = 0; j < what.height; ++j)
        for (int i = 0; i < what.width; ++i)
            into.at(x + i, y + j) = what.pixels[static_cast<size_t>(j) * what.width + i];
}

} // namespace

TEST(CorrelationRect, ExactScores) {
    Picture flat(8, 8, 90), texture = Noise(8, 8);
    Picture inverted(8, 8);
    for (size_t i = 0; i < texture.pixels.size(); ++i)
        inverted.pixels[i] = static_cast<uint8_t>(255 - texture.pixels[i]);
    CRectangleAreaCorrelationAlgorithm a(1);
    const CRowSet flatRows = flat.Rows(), textureRows = texture.Rows(), invertedRows = inverted.Rows();
    uint32_t s;
    float v;
    // The sum and variance belong to the template, the second row set in the calls below, and have
    // to be recomputed when the template changes, as is done before the textured one is used.
    CRectangleAreaCorrelationAlgorithm::ComputeTemplateMoments(flatRows, s, v);
    EXPECT_EQ(s, 90u * 64);
    EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(a.ComputeNormalizedCrossCorrelation(flatRows, flatRows, s, v, 0, 0, true), 1.0f);
    EXPECT_EQ(a.ComputeNormalizedCrossCorrelation(textureRows, flatRows, s, v, 0, 0, true), 0.0f);
    CRectangleAreaCorrelationAlgorithm::ComputeTemplateMoments(textureRows, s, v);
    EXPECT_EQ(a.ComputeNormalizedCrossCorrelation(flatRows, textureRows, s, v, 0, 0, true), 0.0f);
    // An inverted copy correlates negatively, and such a result is expected as 0 rather than as a
    // negative score.
    EXPECT_EQ(a.ComputeNormalizedCrossCorrelation(invertedRows, textureRows, s, v, 0, 0, true), 0.0f);
    EXPECT_NEAR(a.ComputeNormalizedCrossCorrelation(textureRows, textureRows, s, v, 0, 0, true), 1.0f, 1e-5);
}

TEST(CorrelationRect, SamplingFactorRules) {
    Picture big = Noise(300, 300);
    struct Case {
        int w, h, f, result, grown;
    } cases[] = {{300, 40, 1, 0, 1}, {300, 300, 1, 0, 5}, {40, 3, 4, -3, 4}, {64, 64, 1, 0, 1}, {65, 20, 1, 0, 1}};
    // The expected factors fit a growth that goes on while both reduced sides exceed 64: 300x300
    // gives 75 at factor 4 and 60 at 5, while 300x40 stays at 1 because of its height. A height of
    // 3 at factor 4 leaves no whole row, hence -3.
    for (const Case& c : cases) {
        CRectangleAreaCorrelationAlgorithm a(1);
        EXPECT_EQ(a.SetTemplate(big.Rows(0, 0, c.w, c.h), static_cast<uint8_t>(c.f)), c.result) << c.w << "x" << c.h;
        if (c.result == 0) {
            EXPECT_EQ(a.GetSamplingFactor(), c.grown) << c.w << "x" << c.h;
            EXPECT_EQ(RowSetWidth(a.GetReducedTemplate()), c.w / c.grown);
        }
    }
    ExpiredAlarm expired;
    CRectangleAreaCorrelationAlgorithm a(1);
    a.SetCancel(&expired);
    EXPECT_EQ(a.SetTemplate(big.Rows(0, 0, 20, 20), 1), -70);
}

TEST(CorrelationRect, FindsPastedTemplatesAndThinsCandidates) {
    Picture image = Noise(160, 120);
    const Picture templ = Pattern(24, 20);
    Paste(image, templ, 37, 51);
    // A weaker copy (noisy) close by and a clean second copy far away.
    Picture noisy = templ;
    for (uint8_t& v : noisy.pixels)
        v = static_cast<uint8_t>(std::clamp(v + Random(61) - 30, 0, 255));
    Paste(image, noisy, 120, 90);
    CRectangleAreaCorrelationAlgorithm a(1);
    ASSERT_EQ(a.SetTemplate(templ.Rows(), 1), 0);
    CZorArray<_IPOINT> p;
    CZorArray<int> s;
    ASSERT_EQ(a.ComputeCandidates(image.Rows(), p, s, 0.5f, 5, 10), 0);
    // The stronger match comes first: the clean copy, then the one disturbed by up to 30 grey
    // levels.
    ASSERT_EQ(p.GetSize(), 2);
    EXPECT_EQ(p[0].x, 37);
    EXPECT_EQ(p[0].y, 51);
    EXPECT_GE(s[0], 29990);
    EXPECT_EQ(p[1].x, 120);
    EXPECT_EQ(p[1].y, 90);
    EXPECT_LT(s[1], s[0]);

    // A minimum distance beyond the copies' spacing keeps only the stronger.
    CZorArray<_IPOINT> two = p;
    CZorArray<int> twoScores = s;
    // The copies are 83 columns and 39 rows apart, about 92 in a straight line, so a distance of
    // 100 leaves only one.
    CRectangleAreaCorrelationAlgorithm::RemoveCloseCandidates(two, twoScores, 100);
    ASSERT_EQ(two.GetSize(), 1);
    EXPECT_EQ(two[0].x, 37);

    // Nothing above the threshold: success with empty lists.
    Picture flat(100, 100, 7);
    ASSERT_EQ(a.ComputeCandidates(flat.Rows(), p, s, 0.5f, 5, 10), 0);
    EXPECT_EQ(p.GetSize(), 0);
    EXPECT_EQ(s.GetSize(), 0);

    // A search area the template's size has one placement; a smaller one none.
    ASSERT_EQ(a.ComputeCandidates(image.Rows(37, 51, 24, 20), p, s, 0.5f, 5, 10), 0);
    ASSERT_EQ(p.GetSize(), 1);
    // Positions count from the corner of the rows passed in, not from the picture they were cut
    // from.
    EXPECT_EQ(p[0].x, 0);
    EXPECT_EQ(a.ComputeCandidates(image.Rows(0, 0, 23, 20), p, s, 0.5f, 5, 10), -4);

    // Factor 1: fine tuning changes nothing.
    _IPOINT q{5, 6};
    // An arbitrary score that the call has to leave as it is, which shows that nothing is
    // recomputed at factor 1.
    float score = 0.25f;
    EXPECT_EQ(a.FineTunningPosition(image.Rows(), q, score), 0);
    EXPECT_EQ(q.x, 5);
    EXPECT_EQ(score, 0.25f);
}

TEST(CorrelationRect, ReducedSearchIsRefinedAtFullResolution) {
    Picture image = Noise(400, 300);
    const Picture templ = Pattern(150, 130); // factor grows to 3
    Paste(image, templ, 201, 97);
    CRectangleAreaCorrelationAlgorithm a(1);
    ASSERT_EQ(a.SetTemplate(templ.Rows(), 1), 0);
    ASSERT_EQ(a.GetSamplingFactor(), 3);
    CZorArray<_IPOINT> p;
    CZorArray<int> s;
    ASSERT_EQ(a.ComputeCandidates(image.Rows(), p, s, 0.6f, 1, 10), 0);
    ASSERT_EQ(p.GetSize(), 1);
    // Candidate scores are integers out of 30000, while the fine tuning takes and returns a score
    // on the 0..1 scale.
    float score = s[0] / 30000.0f;
    _IPOINT q = p[0];
    ASSERT_EQ(a.FineTunningPosition(image.Rows(), q, score), 0);
    EXPECT_EQ(q.x, 201);
    // 97 is not a multiple of 3, so a grid of step 3 from the origin misses this row and the
    // refinement has to find it.
    EXPECT_EQ(q.y, 97);
    EXPECT_NEAR(score, 1.0f, 1e-4);

    ExpiredAlarm expired;
    // Set only after teaching, so that the -70 comes from the search and not from SetTemplate.
    a.SetCancel(&expired);
    EXPECT_EQ(a.ComputeCandidates(image.Rows(), p, s, 0.6f, 1, 10), -70);
}

TEST(CorrelationIntegral, TemplateSizes) {
    Picture img = Noise(64, 64);
    struct Case {
        int w, h, f, result;
    } cases[] = {{3, 3, 1, 0}, {1, 5, 1, -3}, {20, 7, 2, -3}, {20, 8, 2, 0}};
    for (const Case& c : cases) {
        CIntegralImageCorrelationAlgorithm a(1, 1, 2);
        EXPECT_EQ(a.SetTemplate(img.Rows(0, 0, c.w, c.h), static_cast<uint8_t>(c.f)), c.result) << c.w << "x" << c.h;
    }
    CIntegralImageCorrelationAlgorithm a(1, 1, 2);
    ASSERT_EQ(a.SetTemplate(img.Rows(0, 0, 20, 8), 2), 0);
    // The requested factor 2 ends in a coarse factor of 4, and the width of 20 becomes 20 / 4 = 5
    // coarse pixels.
    EXPECT_EQ(a.GetCoarseFactor(), 4);
    EXPECT_EQ(a.GetCoarseWidth(), 5);

    CIntegralImageCorrelationAlgorithm untaught(1, 1, 2);
    CZorArray<_IPOINT> p;
    CZorArray<int> s;
    EXPECT_EQ(untaught.ComputeCandidates(img.Rows(), p, s, 0.5f, 1, 10), -3);
}

TEST(CorrelationIntegral, BrighterCopyReachesSelfEnergy) {
    Picture templ = Pattern(16, 12);
    // Halving first keeps values at 127 or less, so doubling them later reaches 254 at most. The
    // bright copy is then exactly twice the template, with no clipping or wrapping.
    for (uint8_t& v : templ.pixels)
        v = static_cast<uint8_t>(v / 2);
    Picture image = Noise(60, 50);
    Picture bright = templ;
    for (uint8_t& v : bright.pixels)
        v = static_cast<uint8_t>(v * 2);
    Paste(image, bright, 30, 20);
    CIntegralImageCorrelationAlgorithm a(1, 1, 2);
    ASSERT_EQ(a.SetTemplate(templ.Rows(), 1), 0);
    CIntegralImages integrals;
    ASSERT_EQ(a.ComputeIntegralImages(image.Rows(), integrals), 0);
    // Equal to the self-energy although the copy is twice as bright, so the gain cancels out.
    EXPECT_NEAR(a.ComputeOneCorrelation(30, 20, integrals) / a.GetSelfEnergy(), 1.0, 1e-4);
    CRowSet reduced;
    CScoreSurface surface;
    ASSERT_EQ(a.ComputeApproximateSurface(image.Rows(), reduced, surface, false), 0);
    // This surface has its full score at 16384 instead of 30000; one step below it is allowed for
    // rounding. It is indexed by row, then column.
    EXPECT_GE(surface[20][30], 16383);
    for (int y = 0; y < surface.GetSize(); ++y)
        for (int x = 0; x < surface[y].GetSize(); ++x)
            EXPECT_LE(surface[y][x], 16384);
}

TEST(CorrelationIntegral, BandsAndSeams) {
    Picture image = Noise(700, 600);
    const Picture templ = Pattern(20, 20);
    // One copy across the first band boundary (row 151), one inside a band.
    Paste(image, templ, 300, 140);
    Paste(image, templ, 50, 400);
    CIntegralImageCorrelationAlgorithm a(1, 1, 2);
    ASSERT_EQ(a.SetTemplate(templ.Rows(), 1), 0);
    CZorArray<_IPOINT> p;
    CZorArray<int> s;
    ASSERT_EQ(a.ComputeCandidates(image.Rows(), p, s, 0.8f, 4, 10), 0);
    const CZorArray<CIntegralImageCorrelationAlgorithm::Band>& bands = a.GetLastBands();
    // Four bands cover the 600 rows, followed by one seam per inner boundary. A seam starts 20 - 1
    // = 19 rows above its boundary and has 2 × 19 = 38 rows: 132 to 169 around row 151. That holds
    // each placement of the 20-row template that crosses the boundary, such as the copy in rows
    // 140 to 159.
    const int expected[7][2] = {{0, 151}, {151, 151}, {302, 151}, {453, 147}, {132, 38}, {283, 38}, {434, 38}};
    ASSERT_EQ(bands.GetSize(), 7);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(bands[i].first, expected[i][0]) << i;
        EXPECT_EQ(bands[i].rows, expected[i][1]) << i;
    }
    ASSERT_EQ(p.GetSize(), 2);
    std::vector<std::pair<int, int>> found = {{p[0].x, p[0].y}, {p[1].x, p[1].y}};
    // Both copies are exact, so their order in the list is not relied on.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found[0], std::make_pair(50, 400));
    EXPECT_EQ(found[1], std::make_pair(300, 140));
    EXPECT_GE(s[0], 29990);
}

TEST(CorrelationIntegral, FindsTemplateWithReducedFactor) {
    Picture image = Noise(320, 240);
    const Picture templ = Pattern(48, 40);
    Paste(image, templ, 123, 77);
    CIntegralImageCorrelationAlgorithm a(1, 1, 2);
    ASSERT_EQ(a.SetTemplate(templ.Rows(), 2), 0); // dense surface at coarse factor 4
    CZorArray<_IPOINT> p;
    CZorArray<int> s;
    ASSERT_EQ(a.ComputeCandidates(image.Rows(), p, s, 0.5f, 3, 10), 0);
    ASSERT_GE(p.GetSize(), 1);
    float score = s[0] / 30000.0f;
    _IPOINT q = p[0];
    ASSERT_EQ(a.FineTunningPosition(image.Rows(), q, score), 0);
    // 123 and 77 are both odd, so a search in steps of 2 from the origin cannot land on them
    // without the refinement.
    EXPECT_EQ(q.x, 123);
    EXPECT_EQ(q.y, 77);
}
