// Colour clustering of grey and colour histograms, and the signature distance (Earth Mover's
// Distance) against OpenCV's EMD.

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/basic_shape.h"
#include "vision/color/signature/color_clusterer.h"
#include "vision/color/signature/signature_distance.h"
#include "vision/histogram/color_histogram.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

namespace {

// A colour scene: vertical stripes of colours with their widths.
struct Stripes {
    // The width of the image is the sum of the stripe widths. The three planes get the same size,
    // and x runs on from one stripe to the next, so the stripes touch without gaps and a width is
    // directly a number of columns.
    Stripes(std::initializer_list<std::pair<std::array<int, 3>, int>> parts, int height = 10) {
        int w = 0;
        for (const auto& p : parts)
            w += p.second;
        for (auto* plane : {&r, &g, &b})
            *plane = std::make_unique<TestImage>(w, height);
        int x = 0;
        for (const auto& p : parts)
            for (int k = 0; k < p.second; ++k, ++x)
                for (int y = 0; y < height; ++y) {
                    r->at(x, y) = static_cast<uint8_t>(p.first[0]);
                    g->at(x, y) = static_cast<uint8_t>(p.first[1]);
                    b->at(x, y) = static_cast<uint8_t>(p.first[2]);
                }
    }
    // Adds the whole scene to the clusterer's histogram. NeedsUpdate is asked first and must agree
    // before the colour histogram is used; a failed ASSERT leaves only this helper, not the test
    // that called it.
    void Into(CColorClusterer& c) {
        ASSERT_TRUE(c.Histogram().NeedsUpdate(0x10));
        // The rectangle includes its last row and column, hence the size minus one.
        c.Histogram().GetColor()->AddRect(r->Rows(), g->Rows(), b->Rows(),
                                          CIntRect(0, 0, r->width - 1, r->height - 1));
    }
    std::unique_ptr<TestImage> r, g, b;
};

// An alarm that has already run out, used to make a calculation give up when it asks whether to go
// on.
struct Expired : CAlarm {
    bool IsExpired() override { return true; }
    bool IsTimed() override { return false; }
    int32_t GetRemainingMs() override { return 0; }
};

// Sorted, so that the tests do not depend on the order in which clusters are found. In a clustered
// model the pixel count is a share in percent.
std::vector<int> PixelCounts(const CColorModel& m) {
    std::vector<int> v;
    for (int i = 0; i < m.GetCount(); ++i)
        v.push_back(m.GetAt(i)->pixelCount);
    std::sort(v.begin(), v.end());
    return v;
}

// Copies the bytes of the floats as they lie in memory, which is how np.fromfile reads them back
// as float32 on the same machine.
std::vector<uint8_t> Floats(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

struct EmdProblem {
    // The cost is stored row by row: going from feature i of the first signature to feature j of
    // the second is at i x n2 + j.
    std::vector<float> w1, w2, cost; // cost n1 x n2
    double ours = 0.0;
};

// OpenCV's EMD of each problem over the same cost matrix and weights. OpenCV divides the least
// work by the larger total weight where the signature distance divides by the smaller one (so
// that a signature inside a larger one is no distance away); its answers are brought to that scale.
std::vector<double> OpenCvEmd(const std::vector<EmdProblem>& problems) {
    // Each problem adds exactly three arrays in the order first weights, second weights, cost. The
    // script walks through its files in steps of three and relies on that order.
    std::vector<std::vector<uint8_t>> arrays;
    for (const EmdProblem& p : problems)
        for (const auto* v : {&p.w1, &p.w2, &p.cost})
            arrays.push_back(Floats(*v));
    // All problems go through one Python run. With a user-defined distance the costs come from the
    // matrix alone, so the second column of each signature is only a placeholder coordinate.
    const auto out = RunPython(
        "import cv2\n"
        "for k in range(0, len(files), 3):\n"
        "    w1 = np.fromfile(files[k], np.float32); w2 = np.fromfile(files[k + 1], np.float32)\n"
        "    c = np.fromfile(files[k + 2], np.float32).reshape(len(w1), len(w2))\n"
        "    s1 = np.column_stack([w1, np.arange(len(w1))]).astype(np.float32)\n"
        "    s2 = np.column_stack([w2, np.arange(len(w2))]).astype(np.float32)\n"
        "    print(repr(float(cv2.EMD(s1, s2, cv2.DIST_USER, c)[0])))\n",
        arrays);
    std::vector<double> result;
    // Stops at the shorter of the two lists. If Python printed too few numbers the result is
    // short, and the caller's size check reports it.
    for (size_t k = 0; k < out.size() && k < problems.size(); ++k) {
        double s1 = 0, s2 = 0;
        for (float w : problems[k].w1)
            s1 += w;
        for (float w : problems[k].w2)
            s2 += w;
        // For example, weight 1 against weight 2 at a cost of 10 is a work of 10: OpenCV gives 10
        // / 2 = 5, and 5 x 2 / 1 = 10 is the scale of the signature distance.
        result.push_back(out[k] * std::max(s1, s2) / std::min(s1, s2));
    }
    return result;
}

} // namespace

TEST(ColorClusterer, ColourPatchesBecomeClustersWithTheirShares) {
    CColorClusterer clusterer(1);
    // The widths add up to 100 columns, so each width is also the expected share in percent.
    Stripes scene({{{200, 40, 40}, 50}, {{40, 200, 40}, 30}, {{40, 40, 200}, 20}});
    scene.Into(clusterer);
    CColorModel model;
    ASSERT_TRUE(clusterer.ClusterColor(model, nullptr));
    ASSERT_EQ(model.GetCount(), 3);
    EXPECT_EQ(PixelCounts(model), (std::vector<int>{20, 30, 50}));
    for (int i = 0; i < 3; ++i) {
        const CClusterData* c = model.GetAt(i);
        EXPECT_EQ(c->teachKind, CClusterData::TEACH_EXPLICIT);
        // All pixels of a patch have the same colour, so a deviation other than zero would mean
        // that pixels of another patch had been mixed in.
        EXPECT_EQ(c->Channel(0)->deviation, 0);
        EXPECT_TRUE(c->Contains(static_cast<uint8_t>(c->Channel(0)->mean), static_cast<uint8_t>(c->Channel(1)->mean),
                                static_cast<uint8_t>(c->Channel(2)->mean)));
    }
    // The red patch's colour sits at its cell's corner level.
    const CClusterData* red = model.GetAt(0)->pixelCount == 50 ? model.GetAt(0) : model.GetAt(2);
    // 200 and 40 are multiples of 8, so reducing them to a cell and going back to its corner
    // changes nothing and exact values can be expected.
    EXPECT_DOUBLE_EQ(red->Channel(0)->mean, 200.0);
    EXPECT_EQ(red->Channel(1)->mode, 40);

    // A single pixel makes a cluster without a deviation (no division by zero).
    CColorClusterer one(1);
    Stripes pixel({{{100, 100, 100}, 1}}, 1);
    pixel.Into(one);
    CColorModel single;
    ASSERT_TRUE(one.ClusterColor(single, nullptr));
    ASSERT_EQ(single.GetCount(), 1);
    EXPECT_EQ(single.GetAt(0)->Channel(0)->deviation, 0);
    // One pixel is the whole picture, so its share is 100 percent.
    EXPECT_EQ(single.GetAt(0)->pixelCount, 100);
}

TEST(ColorClusterer, NeighbourCellsJoinAndCancellationStops) {
    // Two neighbouring cells with equal counts end in one cluster with both cells.
    CColorClusterer clusterer(1);
    // Red 80 and 88 are the neighbouring cells 10 and 11, with green and blue equal. Equal counts
    // leave neither cell as the higher peak, and the joint mean is (80 + 88) / 2 = 84.
    Stripes scene({{{80, 80, 80}, 10}, {{88, 80, 80}, 10}});
    scene.Into(clusterer);
    CColorModel model;
    ASSERT_TRUE(clusterer.ClusterColor(model, nullptr));
    ASSERT_EQ(model.GetCount(), 1);
    EXPECT_TRUE(model.GetAt(0)->Contains(80, 80, 80));
    EXPECT_TRUE(model.GetAt(0)->Contains(88, 80, 80));
    EXPECT_DOUBLE_EQ(model.GetAt(0)->Channel(0)->mean, 84.0);

    Expired cancel;
    CColorModel none;
    // The histogram is still the one that has just given a cluster, so it is the expired alarm
    // that makes this call fail and leaves the model empty.
    EXPECT_FALSE(clusterer.ClusterColor(none, &cancel));
    EXPECT_EQ(none.GetCount(), 0);
}

TEST(ColorClusterer, GreyPeaks) {
    struct Case {
        // The second case works out as 300 / 3 x 3 = 300 and 100 / 3 = 33, x 3 = 99. The shares of
        // the 399 are 75.2 and 24.8 percent, truncated to 75 and 24.
        std::vector<std::pair<int, int>> levels; // level, pixels
        std::vector<int> counts;
    } cases[] = {
        {{{120, 400}}, {100}},
        // The 3-bin smoothing drops remainders: 300 and 99 of 399 smoothed pixels.
        {{{40, 300}, {200, 100}}, {24, 75}},
        // 25 well separated levels of 4 % each: no cluster is big enough.
        {[] {
             // Levels 5, 15 and so on up to 245. Smoothing spreads a level by one bin to each
             // side, so peaks ten levels apart do not run into each other.
             std::vector<std::pair<int, int>> v;
             for (int i = 0; i < 25; ++i)
                 v.push_back({5 + 10 * i, 40});
             return v;
         }(),
         {}},
    };
    for (const Case& k : cases) {
        int n = 0;
        for (const auto& l : k.levels)
            n += l.second;
        TestImage image(n, 1);
        int x = 0;
        for (const auto& l : k.levels)
            for (int i = 0; i < l.second; ++i)
                image.at(x++, 0) = static_cast<uint8_t>(l.first);
        CColorClusterer clusterer(0);
        clusterer.Histogram().AddRect(image.Rows(), 0x10, CIntRect(0, 0, n - 1, 0));
        CColorModel model;
        // Finding no cluster is still a success: in the last case the call returns true and the
        // model stays empty.
        ASSERT_TRUE(clusterer.ClusterColor(model, nullptr));
        EXPECT_EQ(PixelCounts(model), k.counts);
        for (int i = 0; i < model.GetCount(); ++i) {
            EXPECT_EQ(model.GetAt(i)->teachKind, CClusterData::TEACH_EXPLICIT);
            // Each cluster must at least accept the level it was built around, which ties its
            // table to its statistics.
            EXPECT_TRUE(model.GetAt(i)->GreyMatches(model.GetAt(i)->greyStats->mode));
        }
    }
}

TEST(SignatureDistance, GreyVectors) {
    // Builds both signatures from level and weight pairs and asks for the distance alone, without
    // flows and without an alarm.
    auto grey = [](std::initializer_list<std::pair<int, float>> a, std::initializer_list<std::pair<int, float>> b) {
        CSignaturePairGrey pair;
        for (const auto& f : a)
            pair.first.Add(f.first, f.second);
        for (const auto& f : b)
            pair.second.Add(f.first, f.second);
        return ColorSignatureDistanceGrey(pair, nullptr, nullptr, nullptr);
    };
    EXPECT_FLOAT_EQ(grey({{10, 1}}, {{20, 1}}), 10.0f);
    // Only the smaller total weight has to be moved: one unit over 10 levels, divided by 1. The
    // surplus unit of the second signature costs nothing.
    EXPECT_FLOAT_EQ(grey({{10, 1}}, {{20, 2}}), 10.0f);
    EXPECT_FLOAT_EQ(grey({{10, 1}, {50, 3}}, {{10, 1}, {50, 3}}), 0.0f);
    // -1 stands for no distance, here because one side is empty. It cannot be mistaken for a
    // result, since distances are not negative.
    EXPECT_FLOAT_EQ(grey({}, {{20, 1}}), -1.0f);

    // A signature may hold at most 100 features. 101 are refused with -1, and taking one away
    // makes the same pair acceptable.
    CSignaturePairGrey big;
    for (int i = 0; i < 101; ++i)
        big.first.Add(i, 1.0f);
    big.second.Add(5, 1.0f);
    EXPECT_EQ(ColorSignatureDistanceGrey(big, nullptr, nullptr, nullptr), -1.0f);
    // Features and weights are parallel lists, so an entry has to be taken from both.
    big.first.features.pop_back();
    big.first.weights.pop_back();
    EXPECT_GE(ColorSignatureDistanceGrey(big, nullptr, nullptr, nullptr), 0.0f);
    Expired cancel;
    EXPECT_EQ(ColorSignatureDistanceGrey(big, nullptr, nullptr, &cancel), -1.0f);
    ClearSignatureWorkGrey(big);
    EXPECT_EQ(big.first.Count(), 0);

    // Flows: the one real flow of {10:1} -> {20:2}; the dummy's is not reported.
    CSignaturePairGrey pair;
    pair.first.Add(10, 1);
    pair.second.Add(20, 2);
    CSignatureFlow flows[kMaxSignatureFlows];
    // Starts at -1 so that the count checked below must have been written by the call.
    int n = -1;
    ASSERT_FLOAT_EQ(ColorSignatureDistanceGrey(pair, flows, &n, nullptr), 10.0f);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(flows[0].from, 0);
    EXPECT_EQ(flows[0].to, 0);
    // The second feature has weight 2 but only one unit can come from the first signature, so the
    // reported amount is 1.
    EXPECT_FLOAT_EQ(flows[0].amount, 1.0f);
}

TEST(SignatureDistance, AgreesWithOpenCv) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv is not installed");
    // A fixed seed gives the same problems in each run, so a trial number in a failure message can
    // be reproduced.
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> level(0, 255), size(1, 40), big(60, 100);
    std::uniform_real_distribution<float> weight(0.5f, 50.0f);
    std::vector<EmdProblem> problems;
    for (int trial = 0; trial < 12; ++trial) {
        // The first nine trials take 1 to 40 features a side, the last three 60 to 100, which goes
        // up to the largest size accepted. Even trials use colour features and odd ones grey.
        const int n1 = trial < 9 ? size(rng) : big(rng), n2 = trial < 9 ? size(rng) : big(rng);
        EmdProblem p;
        if (trial % 2 == 0) {
            CSignaturePairRgb pair;
            for (int i = 0; i < n1; ++i)
                pair.first.Add({level(rng), level(rng), level(rng)}, weight(rng));
            for (int j = 0; j < n2; ++j)
                pair.second.Add({level(rng), level(rng), level(rng)}, weight(rng));
            for (int i = 0; i < n1; ++i)
                for (int j = 0; j < n2; ++j) {
                    const auto& a = pair.first.features[i];
                    const auto& b = pair.second.features[j];
                    const float dr = float(a.red - b.red), dg = float(a.green - b.green), db = float(a.blue - b.blue);
                    // The colour distance is measured in thousandths of a level, so the costs
                    // handed to OpenCV need the factor 1000 to be on the same scale. The grey
                    // variant uses plain levels.
                    p.cost.push_back(1000.0f * std::sqrt(dr * dr + dg * dg + db * db));
                }
            p.w1 = pair.first.weights;
            p.w2 = pair.second.weights;
            p.ours = ColorSignatureDistanceRgb(pair, nullptr, nullptr, nullptr);
        } else {
            CSignaturePairGrey pair;
            for (int i = 0; i < n1; ++i)
                pair.first.Add(level(rng), weight(rng));
            for (int j = 0; j < n2; ++j)
                pair.second.Add(level(rng), weight(rng));
            for (int i = 0; i < n1; ++i)
                for (int j = 0; j < n2; ++j)
                    p.cost.push_back(float(std::abs(pair.first.features[i] - pair.second.features[j])));
            p.w1 = pair.first.weights;
            p.w2 = pair.second.weights;
            CSignatureFlow flows[kMaxSignatureFlows];
            int n = 0;
            p.ours = ColorSignatureDistanceGrey(pair, flows, &n, nullptr);
            // The reported flows carry the distance's work and never exceed a feature's weight.
            double work = 0, total = 0;
            std::vector<double> out(static_cast<size_t>(n1), 0.0);
            for (int k = 0; k < n; ++k) {
                work += flows[k].amount * p.cost[static_cast<size_t>(flows[k].from * n2 + flows[k].to)];
                total += flows[k].amount;
                out[static_cast<size_t>(flows[k].from)] += flows[k].amount;
            }
            for (int i = 0; i < n1; ++i)
                EXPECT_LE(out[static_cast<size_t>(i)], p.w1[static_cast<size_t>(i)] * 1.0001);
            // The work of all flows divided by the amount moved is the distance itself. The
            // tolerance is relative for large distances and a fixed 0.001 below 1, where a
            // relative one would become too tight.
            EXPECT_NEAR(work / total, p.ours, 1e-3 * std::max(1.0, p.ours));
        }
        problems.push_back(p);
    }
    const std::vector<double> theirs = OpenCvEmd(problems);
    // Checked with ASSERT because the loop below indexes both lists by the same trial number.
    ASSERT_EQ(theirs.size(), problems.size());
    for (size_t k = 0; k < problems.size(); ++k)
        EXPECT_NEAR(problems[k].ours, theirs[k], 1e-3 * std::max(1.0, std::fabs(theirs[k]))) << "trial " << k;
}

TEST(SignatureDistance, ColourVariantUsesTheNormalisedDistance) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv is not installed");
    const int colours[5][3] = {{200, 40, 40}, {100, 20, 20}, {40, 200, 40}, {40, 40, 200}, {120, 120, 120}};
    CColorModel model;
    for (const auto& c : colours) {
        CClusterData* d = model.AddNew();
        ASSERT_TRUE(d->Init(1, -2));
        for (int i = 0; i < 3; ++i)
            d->Channel(i)->mean = c[i];
    }
    // The features hold pointers to the colours of the model, so the model must stay alive and
    // unchanged while the pair is in use.
    CSignaturePairColor pair;
    const float w1[3] = {5, 3, 2}, w2[3] = {4, 4, 1};
    // The first signature takes colours 0 to 2 and the second 2 to 4, so they share one colour and
    // have to move weight for the rest. The number beside each colour is its intensity tolerance
    // in percent.
    for (int i = 0; i < 3; ++i)
        pair.first.Add({model.GetAt(i), i == 0 ? 100 : 20}, w1[i]);
    for (int j = 0; j < 3; ++j)
        pair.second.Add({model.GetAt(j + 2), 20}, w2[j]);
    std::vector<float> cost;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            cost.push_back(float(model.GetAt(i)->NormalisedDistance(*model.GetAt(j + 2), i == 0 ? 100 : 20)));
    // The expected costs above use the tolerance of the first signature's colour, 100 for the red
    // and 20 for the others. The total weights are 10 and 9, so the rescaling in OpenCvEmd matters
    // here too.
    const double ours = ColorSignatureDistanceColor(pair, nullptr, nullptr, nullptr);
    const std::vector<double> all = OpenCvEmd({{{5, 3, 2}, {4, 4, 1}, cost}});
    ASSERT_EQ(all.size(), 1u);
    const double theirs = all[0];
    // A comparison of two zeros would prove nothing, so the reference has to be a real distance.
    EXPECT_GT(theirs, 0.0);
    EXPECT_NEAR(ours, theirs, 1e-3 * theirs);
    // A darker shade of the same colour is no distance under a 100 % intensity tolerance.
    CSignaturePairColor shade;
    // (100, 20, 20) is (200, 40, 40) at half the brightness: the direction is the same and only
    // the intensity differs.
    shade.first.Add({model.GetAt(0), 100}, 1);
    shade.second.Add({model.GetAt(1), 100}, 1);
    EXPECT_FLOAT_EQ(ColorSignatureDistanceColor(shade, nullptr, nullptr, nullptr), 0.0f);
}

TEST(SignatureDistance, TiedWeightsStillSolve) {
    // Equal signatures tie a row and a column at every step of the starting basis; the basis
    // must still span every feature, or no distance comes out.
    const float w[5] = {20, 20, 30, 15, 15};
    CSignaturePairGrey grey;
    CSignaturePairRgb rgb;
    for (int i = 0; i < 5; ++i) {
        grey.first.Add(i * 40, w[i]);
        grey.second.Add(i * 40, w[i]);
        // All three channels change with i, so no two features coincide and leaving each weight
        // where it is remains the only free solution.
        rgb.first.Add(CRgbFeature{i * 40, 200 - i * 30, 7 * i}, w[i]);
        rgb.second.Add(CRgbFeature{i * 40, 200 - i * 30, 7 * i}, w[i]);
    }
    EXPECT_FLOAT_EQ(0.0f, ColorSignatureDistanceGrey(grey, nullptr, nullptr, nullptr));
    EXPECT_FLOAT_EQ(0.0f, ColorSignatureDistanceRgb(rgb, nullptr, nullptr, nullptr));
    // Shifted by 10 levels: every unit of weight moves 10.
    for (auto& f : grey.second.features)
        f += 10;
    // The levels are 40 apart, so a shift of 10 leaves each feature nearest to its own
    // counterpart. A total weight of 100 moved by 10 and divided by 100 gives 10.
    EXPECT_FLOAT_EQ(10.0f, ColorSignatureDistanceGrey(grey, nullptr, nullptr, nullptr));
}
