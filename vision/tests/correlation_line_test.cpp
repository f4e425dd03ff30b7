/*
 * Checks template matching along a line: a taught profile slides over a live one, giving one score
 * per placement, and match positions are then picked from a score list. Scores run from 0 to
 * 30000. The grey tests teach a template and then compute scores, while the selection functions
 * are static and get hand-written score lists, so they are checked apart from the scoring. Output
 * arrays are reused between calls, so the expected sizes also show that old results are replaced.
 */
#include "imaging/profile/smooth_line.h"
#include "vision/search/line_correlation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Uses EXPECT_TRUE because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value. Values are narrowed to a byte, so inputs have to lie in 0..255.
CZorArray<unsigned char> Bytes(const std::vector<int>& v) {
    CZorArray<unsigned char> a;
    EXPECT_TRUE(a.SetSize(static_cast<int>(v.size()), true));
    for (size_t i = 0; i < v.size(); ++i)
        a[static_cast<int>(i)] = static_cast<unsigned char>(v[i]);
    return a;
}

CZorArray<short> Scores(const std::vector<int>& v) {
    CZorArray<short> a;
    EXPECT_TRUE(a.SetSize(static_cast<int>(v.size()), true));
    for (size_t i = 0; i < v.size(); ++i)
        a[static_cast<int>(i)] = static_cast<short>(v[i]);
    return a;
}

std::vector<int> List(const CZorArray<short>& a) {
    std::vector<int> v;
    for (int i = 0; i < a.GetSize(); ++i)
        v.push_back(a[i]);
    return v;
}

// The cast selects the base array's assignment, so only the samples are replaced. PrepareTemplate
// comes last so that it sees the new samples.
void Teach(CLineCorrelationAlgorithm& c, const std::vector<int>& t) {
    CSmoothLine& g = c.GreyTemplate();
    static_cast<CZorArray<unsigned char>&>(g) = Bytes(t);
    c.PrepareTemplate();
}

} // namespace

TEST(CorrelationLine, GreyScores) {
    const std::vector<int> t = {10, 50, 200, 120, 30, 90};
    CLineCorrelationAlgorithm c(CLineCorrelationAlgorithm::kNormalised);
    Teach(c, t);
    CZorArray<short> s;
    std::vector<int> live = t, inverted, flat(6, 77);
    for (int v : t)
        inverted.push_back(255 - v);
    c.ComputeCorrelation(s, Bytes(live));
    EXPECT_EQ(List(s), std::vector<int>({30000}));
    c.ComputeCorrelation(s, Bytes(inverted));
    EXPECT_EQ(List(s), std::vector<int>({0}));
    // A flat profile against a textured template scores the middle of the scale, between the
    // inverted profile at 0 and the identical one at 30000.
    c.ComputeCorrelation(s, Bytes(flat));
    EXPECT_EQ(List(s), std::vector<int>({15000}));
    // Seven samples against a template of six leave 7 - 6 + 1 = 2 placements; a profile of two
    // samples cannot hold the template and gives an empty list.
    live.push_back(3);
    c.ComputeCorrelation(s, Bytes(live));
    EXPECT_EQ(s.GetSize(), 2);
    c.ComputeCorrelation(s, Bytes({1, 2}));
    EXPECT_EQ(s.GetSize(), 0);

    // The template found at its shift inside a longer profile.
    std::vector<int> longer = {5, 9, 3, 10, 50, 200, 120, 30, 90, 4};
    c.ComputeCorrelation(s, Bytes(longer));
    ASSERT_EQ(s.GetSize(), 5);
    EXPECT_EQ(s[3], 30000);
    for (int i : {0, 1, 2, 4})
        EXPECT_LT(s[i], 30000);

    CLineCorrelationAlgorithm f(CLineCorrelationAlgorithm::kNormalised);
    // With a flat template, a flat window counts as perfect whatever its level (9 against 40), and
    // the textured window 1, 2, 3 at shift 3 gets the middle score.
    Teach(f, {40, 40, 40});
    f.ComputeCorrelation(s, Bytes({9, 9, 9, 1, 2, 3}));
    EXPECT_EQ(s[0], 30000);
    EXPECT_EQ(s[3], 15000);

    CLineCorrelationAlgorithm sad(CLineCorrelationAlgorithm::kAbsoluteDifference);
    Teach(sad, std::vector<int>(10, 0));
    sad.ComputeCorrelation(s, Bytes(std::vector<int>(10, 255)));
    EXPECT_EQ(List(s), std::vector<int>({0}));
    CLineCorrelationAlgorithm ssd(CLineCorrelationAlgorithm::kSquaredDifference);
    Teach(ssd, {0, 0, 0, 0});
    // Six samples give three placements, and the single 255 lies in all three windows. One of four
    // samples is at the largest difference, so a quarter of the scale is lost: 30000 × 3/4 =
    // 22500.
    ssd.ComputeCorrelation(s, Bytes({0, 0, 0, 255, 0, 0}));
    EXPECT_EQ(List(s), std::vector<int>({22500, 22500, 22500}));
}

TEST(CorrelationLine, ColourScores) {
    CLineCorrelationAlgorithm c(CLineCorrelationAlgorithm::kNormalised);
    static_cast<CZorArray<unsigned char>&>(c.ColorTemplate()) = Bytes({10, 20, 30, 200, 100, 0, 50, 50, 50, 0, 255, 0});
    // The grey template has two samples, but the colour result is sized by the colour template: 12
    // bytes are four samples of three bytes.
    Teach(c, {1, 2});
    CZorArray<short> s;
    std::vector<int> live(30, 0);
    // A byte offset: sample 4 at three bytes per sample, which is why the perfect score is
    // expected at index 4.
    const int at = 3 * 4;
    const int colours[12] = {10, 20, 30, 200, 100, 0, 50, 50, 50, 0, 255, 0};
    for (int i = 0; i < 30; ++i)
        live[i] = (i * 37) % 256;
    for (int i = 0; i < 12; ++i)
        live[at + i] = colours[i];
    c.ComputeRGBCorrelation(s, Bytes(live));
    ASSERT_EQ(s.GetSize(), 7); // 10 samples against 4
    EXPECT_EQ(s[4], 30000);
    CLineCorrelationAlgorithm sad(CLineCorrelationAlgorithm::kAbsoluteDifference);
    static_cast<CZorArray<unsigned char>&>(sad.ColorTemplate()) = Bytes({1, 2, 3});
    sad.ComputeRGBCorrelation(s, Bytes(live));
    EXPECT_EQ(s.GetSize(), 0);
}

TEST(CorrelationLine, Selections) {
    CZorArray<short> m;
    const CZorArray<short> runs = Scores({1000, 20000, 25000, 20000, 1000, 22000, 1000});
    // One index per run above the threshold, at the run's highest score: indices 1 to 3 give 2,
    // and index 5 stands alone.
    CLineCorrelationAlgorithm::SelectCorrelationMatches(50, m, runs, false);
    EXPECT_EQ(List(m), std::vector<int>({2, 5}));
    // A peak after a dip below the threshold counts as well.
    CLineCorrelationAlgorithm::FindMatches(50, m, runs, false, 1);
    EXPECT_EQ(List(m), std::vector<int>({2, 5}));

    const CZorArray<short> peaks = Scores({1000, 20000, 25000, 20000, 1000, 18000, 22000, 1000});
    CLineCorrelationAlgorithm::FindMatches(50, m, peaks, false, 4);
    EXPECT_EQ(List(m), std::vector<int>({2, 6}));
    // The peaks at 2 and 6 are four apart. A distance of 4 still keeps both; 5 drops the weaker
    // one, 22000 at index 6.
    CLineCorrelationAlgorithm::FindMatches(50, m, peaks, false, 5);
    EXPECT_EQ(List(m), std::vector<int>({2}));

    CLineCorrelationAlgorithm::SelectCorrelationMatches(50, m, Scores({20000}), false);
    EXPECT_EQ(List(m), std::vector<int>({0}));
    CLineCorrelationAlgorithm::SelectCorrelationMatches(50, m, Scores({1000, 2000}), true);
    EXPECT_EQ(m.GetSize(), 0);
    CLineCorrelationAlgorithm::FindMatches(50, m, CZorArray<short>(), false, 3);
    EXPECT_EQ(m.GetSize(), 0);

    // Wrap-around: the run over the end of the list is one match at its highest score.
    const CZorArray<short> crossing = Scores({24000, 18000, 1000, 20000, 1000, 16000, 21000});
    CLineCorrelationAlgorithm::SelectCorrelationMatches(50, m, crossing, true);
    EXPECT_EQ(List(m), std::vector<int>({0, 3}));
    // Without wrap-around the same run splits in two, so its tail reports its own peak, 21000 at
    // index 6, besides 24000 at index 0.
    CLineCorrelationAlgorithm::SelectCorrelationMatches(50, m, crossing, false);
    EXPECT_EQ(List(m), std::vector<int>({0, 3, 6}));
    const CZorArray<short> crossingEnd = Scores({17000, 1000, 20000, 1000, 16000, 26000});
    CLineCorrelationAlgorithm::SelectCorrelationMatches(50, m, crossingEnd, true);
    EXPECT_EQ(List(m), std::vector<int>({2, 5}));
}
