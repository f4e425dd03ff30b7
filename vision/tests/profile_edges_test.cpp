// Profile edge operators: threshold transitions, gradient profiles, peaks and sub-pixel positions.

#include "imaging/profile/smooth_line.h"
#include "vision/profile/profile_edges.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

// Builds a line with one sample per listed value. Values are narrowed to a byte, so they must stay
// within 0 to 255.
CSmoothLine Profile(std::initializer_list<int> values) {
    CSmoothLine p;
    p.SetSize(static_cast<int>(values.size()), false);
    int i = 0;
    for (int v : values)
        p[i++] = static_cast<unsigned char>(v);
    return p;
}

// Samples are signed shorts, so falling edges can be given as negative values.
CZorArray<short> Gradient(std::initializer_list<int> values) {
    CZorArray<short> g(static_cast<int>(values.size()));
    int i = 0;
    for (int v : values)
        g[i++] = static_cast<short>(v);
    return g;
}

// Copies the elements into a vector, which gtest can compare and print on a mismatch.
std::vector<int> Items(const CZorArray<short>& a) { return std::vector<int>(a.GetData(), a.GetData() + a.GetSize()); }

} // namespace

// Type 0 takes both directions, 1 dark to bright, 2 bright to dark. The position is the first
// sample on the new side, and that side must last at least the run length: in the first profile
// the final 10 at index 5 is one sample long, so run 1 reports it and run 2 does not.
TEST(ProfileEdges, TransitionsByType) {
    struct Case {
        std::initializer_list<int> profile;
        int type, run;
        std::vector<int> forward;
    } cases[] = {
        {{10, 10, 200, 200, 200, 10}, 0, 2, {2}},
        {{10, 10, 200, 200, 200, 10}, 0, 1, {2, 5}},
        {{200, 200, 10, 10, 200, 200}, 1, 1, {4}}, // starts bright: needs a dark sample first
        {{200, 200, 10, 10, 200, 200}, 2, 2, {2}},
        {{10, 200, 10, 200, 10, 200}, 1, 1, {1, 3, 5}},
        {{10, 200, 10, 200, 10, 200}, 1, 2, {}},
    };
    for (const Case& c : cases) {
        const CSmoothLine p = Profile(c.profile);
        CZorArray<short> list;
        // The last case expects true with an empty list: finding no transition is not a failure,
        // whereas the empty profile further down is.
        ASSERT_TRUE(FindAllTransitions(100, c.type, c.run, list, p));
        EXPECT_EQ(Items(list), c.forward) << c.type << " " << c.run;
    }
    // Backwards, a bright transition is a fall in the profile's order; the list comes out increasing.
    CZorArray<short> list;
    ASSERT_TRUE(FindAllTransitionsReversed(100, 1, 1, list, Profile({10, 200, 200, 10, 10, 200, 10})));
    EXPECT_EQ(Items(list), (std::vector<int>{2, 5}));
    CSmoothLine empty;
    EXPECT_FALSE(FindAllTransitions(100, 0, 1, list, empty));

    CZorArray<short> l1, l2;
    // For type 1 the halves have opposite polarity: the first lists the first dark sample after
    // each fall (1 and 3), the second the first bright sample after each rise (5 and 7).
    ASSERT_TRUE(FindTransitionsInHalves(100, 1, 1, l1, l2, Profile({200, 10, 200, 10, 10, 200, 10, 200})));
    EXPECT_EQ(Items(l1), (std::vector<int>{1, 3}));
    EXPECT_EQ(Items(l2), (std::vector<int>{5, 7}));
}

TEST(ProfileEdges, FirstLastAndNearestCentre) {
    short first = 0, last = 0;
    const CSmoothLine p = Profile({10, 200, 200, 10, 10, 200, 200, 10});
    ASSERT_TRUE(FindFirstAndLastTransitions(100, 1, 1, p, &first, &last));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 6); // the last fall, found as a bright transition scanning back
    first = last = 0;
    // The rise at 2 is found going forward, but scanning back starts bright and only meets a fall,
    // so the pair is incomplete and the call fails.
    EXPECT_FALSE(FindFirstAndLastTransitions(100, 1, 1, Profile({10, 10, 200, 200}), &first, &last));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
    short before = -1, after = -1;
    // Both searches move outwards from the middle, between 3 and 4, and report the first bright
    // sample reached on each side.
    ASSERT_TRUE(FindTransitionsNearestCenter(100, 0, 1, p, &before, &after));
    EXPECT_EQ(before, 2);
    EXPECT_EQ(after, 5);
}

TEST(ProfileEdges, GradientProfileAndPeaks) {
    CZorArray<short> g;
    // Width 3 takes the difference to the next sample, 20 - 10 = 10 first, and the last sample
    // gets 0.
    ASSERT_TRUE(ComputeGradientProfile(Profile({10, 20, 40, 40}), g, 3));
    EXPECT_EQ(Items(g), (std::vector<int>{10, 20, 0, 0}));
    ASSERT_TRUE(ComputeGradientProfile(Profile({0, 10, 20, 30, 40, 50, 60}), g, 6));
    // w = 5, h = 2: centred differences with the ends clamped.
    EXPECT_EQ(Items(g), (std::vector<int>{20, 30, 40, 40, 40, 30, 20}));
    EXPECT_FALSE(ComputeGradientProfile(Profile({1, 2, 3, 4}), g, 6));
    CSmoothLine one = Profile({5});
    EXPECT_TRUE(ComputeGradientProfile(one, g, 3));

    const CZorArray<short> peak = Gradient({0, 5, 20, 20, 5});
    int pos = 0;
    ASSERT_TRUE(FindPositiveGradientPeak(10, peak.GetData(), 5, pos, true));
    EXPECT_EQ(pos, 2); // the first sample of the plateau
    const CZorArray<short> dip = Gradient({0, -5, -20, -8, 0, 30, 10});
    pos = 0;
    ASSERT_TRUE(FindNegativeGradientPeak(10, dip.GetData(), 7, pos, true));
    EXPECT_EQ(pos, 2);
    pos = 0;
    // The same data now gives the 30 at index 5, although the -20 at index 2 comes earlier and
    // also exceeds the strength.
    ASSERT_TRUE(FindGradientPeak(10, dip.GetData(), 7, pos, false));
    EXPECT_EQ(pos, 5);

    const CZorArray<short> tri = Gradient({0, 10, 30, 10, 0});
    // Positions are in 1/1024 of a sample. The peak is symmetric, so interpolation adds nothing;
    // width 3 adds half a sample because its difference lies between two samples, while width 5 is
    // centred.
    EXPECT_EQ(InterpolateGradientPeak(tri.GetData(), 5, 2, 3, nullptr), 2 * 1024 + 512);
    EXPECT_EQ(InterpolateGradientPeak(tri.GetData(), 5, 2, 5, nullptr), 2 * 1024);
}

TEST(ProfileEdges, CompositeGradientSearches) {
    const CZorArray<short> g = Gradient({0, 0, 10, 30, 10, 0, 0, -10, -40, -10, 0, 0});
    CZorArray<float> list;
    ASSERT_TRUE(FindAllGradientEdges(20, 0, 5, list, g));
    ASSERT_EQ(list.GetSize(), 2);
    EXPECT_FLOAT_EQ(list[0], 3.0f);
    EXPECT_FLOAT_EQ(list[1], 8.0f);
    ASSERT_TRUE(FindAllGradientEdges(20, 2, 5, list, g));
    ASSERT_EQ(list.GetSize(), 1);
    EXPECT_FLOAT_EQ(list[0], 8.0f);

    float first = -1, last = -1;
    ASSERT_TRUE(FindFirstAndLastGradientEdges(20, 1, 5, g, &first, &last));
    EXPECT_FLOAT_EQ(first, 3.0f);
    EXPECT_FLOAT_EQ(last, 8.0f);
    // first still holds 3 from the call above, so the 0 below shows that failure clears it.
    EXPECT_FALSE(FindFirstAndLastGradientEdges(20, 2, 5, g, &first, &last));
    EXPECT_EQ(first, 0.0f);

    float before = -1, after = -1;
    // Seen outwards from the centre, the rise at 3 is also a fall, so type 2 matches on both
    // sides.
    ASSERT_TRUE(FindGradientEdgesNearestCenter(20, 2, 5, g, &before, &after));
    EXPECT_FLOAT_EQ(before, 3.0f);
    EXPECT_FLOAT_EQ(after, 8.0f);

    float strongest = -1;
    // Strength is compared by magnitude when both directions are allowed: 40 at index 8 beats 30
    // at index 3.
    ASSERT_TRUE(FindStrongestGradientEdge(20, 0, 5, &strongest, g));
    EXPECT_FLOAT_EQ(strongest, 8.0f);
    ASSERT_TRUE(FindStrongestGradientEdge(20, 1, 5, &strongest, g));
    EXPECT_FLOAT_EQ(strongest, 3.0f);
    // A single peak exactly at the strength is no edge.
    EXPECT_FALSE(FindStrongestGradientEdge(30, 1, 5, &strongest, g));
    EXPECT_EQ(strongest, 0.0f);

    float o1 = -1, o2 = -1;
    ASSERT_TRUE(FindStrongestGradientEdgesInHalves(20, 2, 5, &o1, &o2, g));
    EXPECT_FLOAT_EQ(o1, 3.0f);
    EXPECT_FLOAT_EQ(o2, 8.0f);
    EXPECT_FALSE(FindStrongestGradientEdgesInHalves(20, 1, 5, &o1, &o2, g));
    EXPECT_EQ(o1, 0.0f);
    EXPECT_EQ(o2, 0.0f);

    CZorArray<float> h1, h2;
    ASSERT_TRUE(FindGradientEdgesInHalves(20, 2, 5, h1, h2, g));
    EXPECT_EQ(h1.GetSize(), 1);
    EXPECT_EQ(h2.GetSize(), 1);
    // Unlike the strongest-edge search above, finding nothing in either half still returns true,
    // and the lists filled by the previous call are emptied.
    ASSERT_TRUE(FindGradientEdgesInHalves(20, 1, 5, h1, h2, g));
    EXPECT_EQ(h1.GetSize(), 0);
    EXPECT_EQ(h2.GetSize(), 0);
}
