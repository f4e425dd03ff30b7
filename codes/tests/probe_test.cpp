// Edge probes: kernels, clipping, sub-pixel steps in rendered scenes (truth known from the 16x
// rendering), the peak rules on hand-made filtered profiles (plateaus, edge gap, reversed travel,
// clean-edge pruning) and the threshold from the peaks.
#include "codes/matrix/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

// A grey scene rendered at 16x and box-downsampled: bright(x, y) in image coordinates.
std::vector<uint8_t> Render(int w, int h, const std::function<int(double, double)>& grey) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Pixel x covers x - 0.5 to x + 0.5, so whole coordinates are pixel centres. With a
            // step from 40 to 200 at 50.3, 3 of the 16 columns in pixel 50 lie past it, giving (13
            // * 40 + 3 * 200) / 16 = 70; that mixed value carries the sub-pixel position.
            double sum = 0;
            for (int j = 0; j < 16; ++j)
                for (int i = 0; i < 16; ++i)
                    sum += grey(x - 0.5 + (i + 0.5) / 16, y - 0.5 + (j + 0.5) / 16);
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::lround(sum / 256));
        }
    return out;
}

// A probe over a hand-made filtered profile: values at indexes 1..n, index 0 and n + 1 given.
void LoadProfile(CProbe& p, int before, const std::vector<int>& values, int after) {
    const int n = static_cast<int>(values.size());
    // The eight spare slots cover index 0, the closing neighbour and the end mark. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_EQ(0, p.AllocateProfile(n + 8));
    p.length = n;
    p.profile[0] = before;
    for (int i = 0; i < n; ++i)
        p.profile[i + 1] = values[i];
    p.profile[n + 1] = after;
    p.profile[n + 2] = CProbe::kEndMark;
    // Both search positions are rewound, since a search goes on from where the last one stopped;
    // 2000 lies past the end of these short profiles. Polarity, threshold and edge gap are left
    // alone, so they carry over from one loaded profile to the next.
    p.forwardIndex = 0;
    p.backwardIndex = 2000;
}

TEST(Probe, Kernels) {
    CProbe p;
    EXPECT_EQ(5, p.kernelSize);
    // The coefficients add up to zero, so an even grey gives no response. With the norm of 3, a
    // sharp step of h grey levels peaks at (10 + 20) * h / 3 = 10 * h.
    EXPECT_EQ(std::vector<int>({-20, -10, 0, 10, 20}), std::vector<int>(p.kernel, p.kernel + 5));
    EXPECT_EQ(3, p.kernelNorm);
    ASSERT_TRUE(p.SetRidgeKernel(13));
    EXPECT_EQ(std::vector<int>({-10, -10, -10, -10, -10, 50, 0, 50, -10, -10, -10, -10, -10}),
              std::vector<int>(p.kernel, p.kernel + 13));
    EXPECT_EQ(11, p.kernelNorm);
    ASSERT_TRUE(p.SetEdgeKernel(2));
    EXPECT_EQ(std::vector<int>({-10, 10}), std::vector<int>(p.kernel, p.kernel + 2));
    // A refused size must leave the current kernel in place, which is why kernelSize is still 2
    // afterwards.
    EXPECT_FALSE(p.SetEdgeKernel(1));
    EXPECT_FALSE(p.SetRidgeKernel(21));
    EXPECT_EQ(2, p.kernelSize);
}

TEST(Probe, ClippingShortensOrRefuses) {
    std::vector<uint8_t> image(100 * 50, 128);
    // Expected return value, length and start of each probe: 1 for a line shortened to fit, 0 for
    // one that can't fit, -1 for a length of 1. A refused probe keeps its length and start: from
    // 98 the far end would have to come back 61 steps, more than the 60 it has.
    struct Case {
        float x, y;
        int length;
        int result, clippedLength;
        float clippedX;
    };
    // Line 0 starts 2 samples back: from -12 twelve steps reach the image; from 80 the far end
    // (80 - 2 + 64) must come back 43 steps.
    const Case cases[] = {
        {-10, 25, 60, 1, 48, 2}, {80, 25, 60, 1, 17, 80}, {-500, -500, 60, 0, 60, -500},
        {98, 25, 60, 0, 60, 98}, {10, 25, 1, -1, 1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        // Clipping rewrites start and length, so each case needs a new probe.
        CProbe p;
        p.SetImage(image.data(), 100, 50, 100);
        p.start = {c.x, c.y};
        p.length = c.length;
        EXPECT_EQ(c.result, p.DoScaledProbe());
        EXPECT_EQ(c.clippedLength, p.length);
        EXPECT_FLOAT_EQ(c.clippedX, p.start.x);
    }
}

TEST(Probe, FindsSubPixelStepsAlongAndAcrossTheProbe) {
    const double edge = 50.3;
    const std::vector<uint8_t> rising =
        Render(120, 60, [&](double x, double) { return x >= edge ? 200 : 40; });
    const std::vector<uint8_t> falling =
        Render(120, 60, [&](double x, double) { return x >= edge ? 40 : 200; });
    // The slanted case meets the edge after 40.3 / 0.8, about 50.4 steps, yet edgePoint must still
    // give 50.3, because it is in image coordinates and not in steps along the probe.
    struct Case {
        const char* what;
        ProbePoint direction;
        int width;
        bool scaled;
    };
    const Case cases[] = {
        {"scaled along x", {1, 0}, 1, true},
        {"scaled, three lines", {1, 0}, 3, true},
        {"scaled at an angle", {0.8f, 0.6f}, 3, true},
        {"nearest pixels", {1, 0}, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CProbe p;
        p.SetImage(rising.data(), 120, 60, 120);
        p.start = {10, 10};
        p.direction = c.direction;
        p.width = c.width;
        p.length = 70;
        ASSERT_EQ(1, c.scaled ? p.DoScaledProbe() : p.DoIntProbe());
        // The threshold is derived from the filtered profile, so it can only be computed after an
        // acquisition and has to be set before the search. The result 1 says that peaks were
        // found; a flat profile gives 0.
        EXPECT_EQ(1, p.ComputeThreshold(10));
        p.polarity = 1;
        ASSERT_TRUE(p.FindNthEdge());
        // Nearest-pixel sampling places the step at a whole-pixel boundary's mean.
        EXPECT_NEAR(edge, p.edgePoint.x, c.scaled ? 0.2 : 0.6);
        EXPECT_EQ(1, p.edgePolarity);
        // The search resumes behind the edge it has just reported and finds no second one. Failure
        // also overwrites edgePoint with kNoEdge, so a caller must take the position before asking
        // for the next edge. Searching the same profile again needs forwardIndex back at 0.
        EXPECT_FALSE(p.FindNthEdge());
        EXPECT_FLOAT_EQ(CProbe::kNoEdge, p.edgePoint.x);
        // The wrong polarity finds nothing; either polarity reports the rising edge.
        p.forwardIndex = 0;
        p.polarity = 2;
        EXPECT_FALSE(p.FindNthEdge());
        p.forwardIndex = 0;
        p.polarity = 0;
        ASSERT_TRUE(p.FindNthEdge());
        EXPECT_EQ(1, p.edgePolarity);
    }

    // Travelling backward over a falling step, it rises: polarity 1 in the direction of travel
    // finds it, polarity 1 in the probe's own frame does not.
    CProbe p;
    p.SetImage(falling.data(), 120, 60, 120);
    p.start = {10, 30};
    p.length = 80;
    ASSERT_EQ(1, p.DoScaledProbe());
    p.ComputeThreshold(10);
    p.polarity = 1;
    ASSERT_TRUE(p.FindNthEdgeReversed(false));
    EXPECT_NEAR(edge, p.edgePoint.x, 0.2);
    // Without this rewind the search would go on from the edge already found, and the failure
    // expected next would say nothing about polarity.
    p.backwardIndex = 2000;
    EXPECT_FALSE(p.FindNthEdgeReversed(true));
    p.backwardIndex = 2000;
    p.polarity = 2;
    EXPECT_TRUE(p.FindNthEdgeReversed(true));
}

TEST(Probe, StrongestOfTwoSteps) {
    const std::vector<uint8_t> image = Render(120, 20, [](double x, double) {
        return x < 30.5 ? 40 : x < 70.5 ? 100 : 220;
    });
    CProbe p;
    p.SetImage(image.data(), 120, 20, 120);
    p.start = {5, 10};
    p.length = 100;
    ASSERT_EQ(1, p.DoScaledProbe());
    // Both steps are far above this threshold: 60 and 120 grey levels filter to about 600 and
    // 1200. The result therefore depends on comparing strengths, not on the first peak being
    // rejected.
    p.threshold = 5;
    ASSERT_TRUE(p.FindStrongestEdge());
    EXPECT_NEAR(70.5, p.edgePoint.x, 0.2);
    EXPECT_EQ(1, p.edgePolarity);
}

TEST(Probe, FlatProfileEndsAreNudged) {
    std::vector<uint8_t> image(60 * 10, 90);
    CProbe p;
    p.SetImage(image.data(), 60, 10, 60);
    p.start = {5, 5};
    p.length = 40;
    ASSERT_EQ(1, p.DoScaledProbe());
    // All filtered values are 0, but the neighbours of the first and last samples are moved by
    // one, so that an even profile doesn't end in a plateau. Zero counts as non-negative and goes
    // to -1.
    EXPECT_EQ(0, p.profile[1]);
    EXPECT_EQ(-1, p.profile[2]);
    EXPECT_EQ(-1, p.profile[p.length + 1]);
    EXPECT_EQ(CProbe::kEndMark, p.profile[p.length + 2]);
    // No peak reaches the floor, so the floor itself becomes the threshold and the result is 0.
    EXPECT_EQ(0, p.ComputeThreshold(7));
    EXPECT_EQ(7, p.threshold);
}

TEST(Probe, PeakRulesOnFilteredProfiles) {
    CProbe p;
    p.polarity = 1;
    p.threshold = 4;
    // A plateau entered from below is one edge at its last sample.
    LoadProfile(p, 0, {5, 7, 7, 3}, 0);
    ASSERT_TRUE(p.FindNthEdge());
    EXPECT_EQ(3, p.forwardIndex);
    // Entered from above it is none.
    LoadProfile(p, 20, {15, 9, 7, 7, 3}, 0);
    // The values 20, 15, 9, 7, 7, 3 only fall. Index 0 has to be above 15 here, or the first
    // sample would itself be a peak.
    EXPECT_FALSE(p.FindNthEdge());

    // Edge gap 10: the peak 5 samples after an accepted one is skipped and restarts the count.
    std::vector<int> values(40, 0);
    // values[i] lands at profile index i + 1, so the peaks are at indexes 5, 10 and 30.
    values[4] = 50;
    values[9] = 50;
    values[29] = 50;
    LoadProfile(p, 0, values, 0);
    p.edgeGap = 10;
    ASSERT_TRUE(p.FindNthEdge());
    EXPECT_EQ(5, p.forwardIndex);
    ASSERT_TRUE(p.FindNthEdge());
    // The skipped peak at 10 is now the reference: 30 lies 20 samples behind it, which is more
    // than the gap, and is accepted.
    EXPECT_EQ(30, p.forwardIndex);
    EXPECT_FALSE(p.FindNthEdge());

    // An opposite response inside the gap restarts the count too.
    values[9] = 0;
    // The opposite peak at index 25 isn't reported under polarity 1, but it leaves only 5 samples
    // to the peak at 30. That one is dropped although the last accepted edge, at 5, is 25 samples
    // away.
    values[24] = -50;
    LoadProfile(p, 0, values, 0);
    ASSERT_TRUE(p.FindNthEdge());
    EXPECT_FALSE(p.FindNthEdge());

    // Threshold from peaks 30 and 100 with floor 10: (30 + 130 * 50 / 200) / 2.
    p.polarity = 0;
    // Peaks count by magnitude whatever their sign: 30 + 100 = 130, 130 * 50 / 200 = 32 in whole
    // numbers, and (30 + 32) / 2 = 31.
    LoadProfile(p, 0, {0, 30, 0, 0, -100, 0, 0}, 0);
    EXPECT_EQ(1, p.ComputeThreshold(10));
    EXPECT_EQ(31, p.threshold);
}

TEST(Probe, CleanEdgesDropAWeakerLeadingPeak) {
    CProbe p;
    p.polarity = 0;
    p.threshold = 20;
    p.edgeGap = 5;
    std::vector<int> values(50, 0);
    values[9] = 100;  // index 10, followed 3 samples later by a stronger-than-3/4 peak
    values[12] = 90;  // index 13
    values[39] = -60; // index 40
    LoadProfile(p, 0, values, 0);
    // The peak at index 10 gives way to the one at 13, because 3 samples is within the gap of 5
    // and 90 is more than 3/4 of 100, which is 75. The position is counted from 0, one below the
    // profile index, hence 12.
    ASSERT_TRUE(p.FindNthCleanEdge(false));
    EXPECT_NEAR(12.0, p.edgePosition, 0.5);
    ASSERT_TRUE(p.FindNthCleanEdge(false));
    EXPECT_NEAR(39.0, p.edgePosition, 0.5);
    EXPECT_EQ(2, p.edgePolarity);
    EXPECT_FALSE(p.FindNthCleanEdge(false));

    // Polarity 1 keeps rising peaks only and puts the last of them first when ordered by strength.
    values[45] = 30; // index 46: weaker, but the last rising one
    LoadProfile(p, 0, values, 0);
    p.polarity = 1;
    // The peaks at 10 and 13 are 3 samples apart, outside a gap of 2, so both stay. The falling
    // one is left out by polarity, and the order becomes 45 as the last rising edge, then 9 with
    // strength 100, then 12 with 90.
    p.edgeGap = 2;
    ASSERT_TRUE(p.FindNthCleanEdge(true));
    EXPECT_NEAR(45.0, p.edgePosition, 0.5);
    ASSERT_TRUE(p.FindNthCleanEdge(true));
    EXPECT_NEAR(9.0, p.edgePosition, 0.5);
    ASSERT_TRUE(p.FindNthCleanEdge(true));
    EXPECT_NEAR(12.0, p.edgePosition, 0.5);
    EXPECT_FALSE(p.FindNthCleanEdge(true));
}

// The acquisitions as first written (four Q10 weights in 64 bits, every pixel through the clamping
// accessor): the oracles for the regrouped kernels and their unclamped paths.
class FirstWrittenProbe : public CProbe {
public:
    int AcquireInt() {
        // Rounding comes before BeginAcquisition because clipping works from start and may move
        // it. Truncating after adding 0.5 isn't nearest rounding below zero: -2.7 becomes -2. The
        // probe under test has to agree on this for starts left of or above the image.
        start.x = std::trunc(start.x + 0.5f);
        start.y = std::trunc(start.y + 0.5f);
        // The casts keep whole steps only, so each component must be -1, 0 or 1; a direction such
        // as (0.8, 0.6) would become (0, 0) and never move.
        const int dx = static_cast<int>(direction.x), dy = static_cast<int>(direction.y);
        const int samples = BeginAcquisition();
        if (samples <= 0)
            return samples;
        ProbePoint line = FirstLineStart();
        for (int j = 0; j < width; ++j) {
            int x = static_cast<int>(std::trunc(line.x + 0.5f)),
                y = static_cast<int>(std::trunc(line.y + 0.5f));
            for (int m = 0; m < samples; ++m) {
                // The lines are summed without dividing; ProcessEdgeMap takes the width out later,
                // so it must run once, after the last line.
                profile[m + 1] += Pixel(x, y);
                x += dx;
                y += dy;
            }
            // The next line lies at a right angle to the probe: for direction (1, 0) and a
            // widthStep of 2 it moves by (0, -2), two rows up.
            line.x += static_cast<float>(dy * widthStep);
            line.y -= static_cast<float>(dx * widthStep);
        }
        ProcessEdgeMap();
        return kAcquired;
    }

    int Acquire() {
        const int samples = BeginAcquisition();
        if (samples <= 0)
            return samples;
        const ProbePoint first = FirstLineStart();
        // Positions are kept in 1/1024 pixel and steps are cut towards zero, so 0.6 becomes 614.
        // The small error adds up along the line, and an exact match needs the same truncation in
        // both acquisitions.
        const int64_t dx = static_cast<int64_t>(direction.x * 1024.0f);
        const int64_t dy = static_cast<int64_t>(direction.y * 1024.0f);
        const int64_t lineDx = static_cast<int64_t>(widthStep * direction.y * 1024.0f);
        const int64_t lineDy = static_cast<int64_t>(-widthStep * direction.x * 1024.0f);
        int64_t lx = static_cast<int64_t>(first.x * 1024.0f);
        int64_t ly = static_cast<int64_t>(first.y * 1024.0f);
        for (int j = 0; j < width; ++j) {
            int64_t X = lx, Y = ly;
            for (int m = 0; m < samples; ++m) {
                // The shift rounds down and the mask gives the matching remainder, also below
                // zero: -512 splits into pixel -1 and fraction 512, which is -0.5.
                const int px = static_cast<int>(X >> 10), py = static_cast<int>(Y >> 10);
                const int64_t fx = X & 1023, fy = Y & 1023;
                const int64_t p00 = Pixel(px, py), p10 = Pixel(px + 1, py), p01 = Pixel(px, py + 1),
                              p11 = Pixel(px + 1, py + 1);
                // The four weights add up to 1024 * 1024, which the shift by 20 takes out. With fx
                // = 256, fy = 0 and neighbours 40 and 200 the result is 40 + 160 / 4 = 80.
                profile[m + 1] += static_cast<int32_t>((fy * fx * p11 + fy * (1024 - fx) * p01 +
                                                        (1024 - fy) * (fx * p10 + (1024 - fx) * p00) + 512) >>
                                                       20);
                X += dx;
                Y += dy;
            }
            lx += lineDx;
            ly += lineDy;
        }
        ProcessEdgeMap();
        return kAcquired;
    }
};

TEST(Probe, RegroupedKernelMatchesTheFourWeightSum) {
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; ++i) {
        const int64_t fx = rng() % 1024, fy = rng() % 1024;
        int64_t p[4];
        for (int64_t& v : p)
            v = rng() % 256;
        const int64_t four = (fy * fx * p[3] + fy * (1024 - fx) * p[2] +
                              (1024 - fy) * (fx * p[1] + (1024 - fx) * p[0]) + 512) >>
                             20;
        // The pixels go in as the sample's own pixel, its right neighbour, the one below and the
        // one diagonally below; swapping the middle two would exchange the roles of fx and fy.
        ASSERT_EQ(four, Q10Bilinear(static_cast<int32_t>(fx), static_cast<int32_t>(fy),
                                    static_cast<int32_t>(p[0]), static_cast<int32_t>(p[1]),
                                    static_cast<int32_t>(p[2]), static_cast<int32_t>(p[3])));
    }
    // Random draws seldom hit the limits, so the smallest and largest fractions are paired with
    // black, white and full-contrast pixels, where intermediate sums and differences are at their
    // extremes.
    const int corners[4][4] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {255, 0, 0, 255}, {0, 255, 255, 0}};
    for (const auto& c : corners)
        for (int fx : {0, 1023})
            for (int fy : {0, 1023}) {
                const int64_t four =
                    (int64_t{fy} * fx * c[3] + int64_t{fy} * (1024 - fx) * c[2] +
                     int64_t{1024 - fy} * (int64_t{fx} * c[1] + int64_t{1024 - fx} * c[0]) + 512) >>
                    20;
                EXPECT_EQ(four, Q10Bilinear(fx, fy, c[0], c[1], c[2], c[3]));
            }
}

TEST(Probe, ScaledProbeMatchesTheFourWeightAcquisition) {
    std::mt19937 rng(5);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    for (int trial = 0; trial < 3000; ++trial) {
        const int w = 4 + static_cast<int>(rng() % 60), h = 4 + static_cast<int>(rng() % 60);
        const int pitch = w + static_cast<int>(rng() % 3);
        std::vector<uint8_t> image(static_cast<size_t>(pitch) * h);
        for (auto& v : image)
            v = static_cast<uint8_t>(rng());
        CProbe fast;
        FirstWrittenProbe old;
        for (CProbe* p : {static_cast<CProbe*>(&fast), static_cast<CProbe*>(&old)})
            p->SetImage(image.data(), w, h, pitch);
        const float angle = uniform(0.0f, 6.2832f);
        // Starts up to 5 pixels outside an image as small as 4 by 4 bring in shortened and refused
        // probes and samples at the border, besides those lying wholly inside.
        const ProbePoint start{uniform(-5.0f, w + 5.0f), uniform(-5.0f, h + 5.0f)};
        // One draw in four stretches the x component, so the direction isn't assumed to have unit
        // length.
        const ProbePoint direction{std::cos(angle) * (rng() % 4 == 0 ? 1.7f : 1.0f), std::sin(angle)};
        const int length = 2 + static_cast<int>(rng() % 50), width = 1 + static_cast<int>(rng() % 7);
        const int widthStep = 1 + static_cast<int>(rng() % 2), kernel = 2 + static_cast<int>(rng() % 8);
        for (CProbe* p : {static_cast<CProbe*>(&fast), static_cast<CProbe*>(&old)}) {
            p->SetEdgeKernel(kernel);
            p->start = start;
            p->direction = direction;
            p->length = length;
            p->width = width;
            p->widthStep = widthStep;
        }
        const int r = fast.DoScaledProbe();
        ASSERT_EQ(old.Acquire(), r) << trial;
        if (r != CProbe::kAcquired)
            continue;
        // The lengths are compared first because n comes from one probe and is then used to read
        // both profiles.
        ASSERT_EQ(old.length, fast.length);
        ASSERT_EQ(old.start.x, fast.start.x);
        ASSERT_EQ(old.start.y, fast.start.y);
        // This range goes past the end mark at length + 2 and past the last sum the filter reads,
        // at length + kernelSize - 1, so values left behind the mark must match as well.
        const int n = fast.length + fast.kernelSize + 3;
        ASSERT_EQ(std::vector<int32_t>(old.profile.get(), old.profile.get() + n),
                  std::vector<int32_t>(fast.profile.get(), fast.profile.get() + n))
            << trial;
    }
}

TEST(Probe, IntegerProbeMatchesTheClampedAcquisition) {
    std::mt19937 rng(9);
    // These are the eight directions that survive the cast to whole steps in AcquireInt. Along the
    // diagonals a probe moves one pixel in both x and y per sample.
    const ProbePoint directions[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
    for (int trial = 0; trial < 3000; ++trial) {
        const int w = 4 + static_cast<int>(rng() % 60), h = 4 + static_cast<int>(rng() % 60);
        const int pitch = w + static_cast<int>(rng() % 3);
        std::vector<uint8_t> image(static_cast<size_t>(pitch) * h);
        for (auto& v : image)
            v = static_cast<uint8_t>(rng());
        CProbe fast;
        FirstWrittenProbe old;
        const ProbePoint start{std::uniform_real_distribution<float>(-5.0f, w + 5.0f)(rng),
                               std::uniform_real_distribution<float>(-5.0f, h + 5.0f)(rng)};
        const ProbePoint direction = directions[rng() % 8];
        const int length = 2 + static_cast<int>(rng() % 70), width = 1 + static_cast<int>(rng() % 9);
        const int widthStep = 1 + static_cast<int>(rng() % 2), kernel = 2 + static_cast<int>(rng() % 8);
        for (CProbe* p : {static_cast<CProbe*>(&fast), static_cast<CProbe*>(&old)}) {
            p->SetImage(image.data(), w, h, pitch);
            p->SetEdgeKernel(kernel);
            p->start = start;
            p->direction = direction;
            p->length = length;
            p->width = width;
            p->widthStep = widthStep;
        }
        const int r = fast.DoIntProbe();
        ASSERT_EQ(old.AcquireInt(), r) << trial;
        if (r != CProbe::kAcquired)
            continue;
        ASSERT_EQ(old.length, fast.length);
        const int n = fast.length + fast.kernelSize + 3;
        ASSERT_EQ(std::vector<int32_t>(old.profile.get(), old.profile.get() + n),
                  std::vector<int32_t>(fast.profile.get(), fast.profile.get() + n))
            << trial;
    }
}

// The filter as first written: 64-bit sums and division throughout.
void FirstWrittenFilter(CProbe& p) {
    const int L = p.length;
    // Dividing by the width as well turns the summed lines into their mean, so the response
    // doesn't grow with the number of lines. A width of 0 or less counts as one line.
    const int divisor = p.kernelNorm * (p.width > 0 ? p.width : 1);
    // The filter works in place and must run upwards: the window for i reads i to i + kernelSize -
    // 1, and only lower slots have been overwritten by then.
    for (int i = 1; i <= L; ++i) {
        int64_t sum = 0;
        for (int t = 0; t < p.kernelSize; ++t)
            sum += static_cast<int64_t>(p.kernel[t]) * p.profile[i + t];
        p.profile[i] = static_cast<int32_t>(sum / divisor);
    }
    // Each end gets a mirrored neighbour, so the first and last samples can be judged as peaks.
    // Index 0 is copied before the nudge below and keeps the unchanged value.
    p.profile[L + 1] = p.profile[L - 1];
    p.profile[L + 2] = CProbe::kEndMark;
    p.profile[0] = p.profile[2];
    if (p.profile[2] == p.profile[1])
        p.profile[2] += p.profile[2] >= 0 ? -1 : 1;
    if (p.profile[L + 1] == p.profile[L])
        p.profile[L + 1] += p.profile[L + 1] >= 0 ? -1 : 1;
}

TEST(Probe, FilterMatchesSixtyFourBitSums) {
    std::mt19937 rng(13);
    for (int trial = 0; trial < 20000; ++trial) {
        CProbe fast, old;
        const int kernel = 2 + static_cast<int>(rng() % 19), length = 3 + static_cast<int>(rng() % 60);
        const int width = 1 + static_cast<int>(rng() % 100);
        // Sums of width lines of pixels, or values past the 32-bit product range.
        const int64_t span = rng() % 3 == 0 ? 200000000 : 255 * width;
        const bool ridge = rng() % 2 == 0;
        for (CProbe* p : {&fast, &old}) {
            // Ridge kernels are symmetric about a middle zero, so the size is made odd; 20 would
            // become 21, which SetRidgeKernel refuses, hence the cap at 19.
            ASSERT_TRUE(ridge ? p->SetRidgeKernel(std::min(kernel | 1, 19)) : p->SetEdgeKernel(kernel));
            p->length = length;
            p->width = width;
            ASSERT_EQ(0, p->AllocateProfile(length + p->kernelSize + 3));
        }
        // Both profiles get the same number. Most draws lie in 0 to 2 * span and a quarter in
        // -span to span, so negative sums are covered; with the large span, 200000000 * 20 already
        // exceeds 32 bits.
        for (int i = 0; i < length + fast.kernelSize + 3; ++i)
            fast.profile[i] = old.profile[i] = static_cast<int32_t>(
                static_cast<int64_t>(rng() % (2 * span + 1)) - (rng() % 4 == 0 ? span : 0));
        fast.ProcessEdgeMap();
        FirstWrittenFilter(old);
        const int n = length + fast.kernelSize + 3;
        ASSERT_EQ(std::vector<int32_t>(old.profile.get(), old.profile.get() + n),
                  std::vector<int32_t>(fast.profile.get(), fast.profile.get() + n))
            << trial;
    }
}

TEST(Probe, FourSampleRunsMatchTheScalarKernel) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 20000; ++trial) {
        const int w = 3 + static_cast<int>(rng() % 80), h = 3 + static_cast<int>(rng() % 80);
        const int pitch = w + static_cast<int>(rng() % 4);
        std::vector<uint8_t> image(static_cast<size_t>(pitch) * h);
        for (auto& v : image)
            v = static_cast<uint8_t>(rng());
        // Both ends (and so every sample) keep the right and lower neighbours inside.
        const int n = static_cast<int>(rng() % 41);
        // The largest result lies in pixel side - 3, which leaves room for the neighbour at + 1. A
        // side of at least 3 keeps the modulus from being zero.
        auto inside = [&](int side) { return static_cast<int64_t>(rng() % ((side - 2) * 1024)); };
        const int64_t x0 = inside(w), y0 = inside(h), x1 = inside(w), y1 = inside(h);
        // Division truncates towards zero, so the last sample stops at or short of the far end and
        // none leaves the checked range. With n of 0 or 1 there is no step to divide by.
        const int64_t dx = n > 1 ? (x1 - x0) / (n - 1) : 0, dy = n > 1 ? (y1 - y0) / (n - 1) : 0;
        std::vector<uint8_t> got(n + 4, 0xA5);
        const int done = SampleQ10Fours(got.data(), n, x0, y0, dx, dy, image.data(), w, h, pitch);
        // Only whole groups of four are produced: n = 10 gives 8, and the caller has to sample the
        // other two itself.
        ASSERT_EQ(n - n % 4, done) << trial;
        for (int k = 0; k < done; ++k) {
            const int64_t X = x0 + k * dx, Y = y0 + k * dy;
            const uint8_t* p = image.data() + (Y >> 10) * pitch + (X >> 10);
            ASSERT_EQ(Q10Bilinear(static_cast<int32_t>(X & 1023), static_cast<int32_t>(Y & 1023), p[0], p[1],
                                  p[pitch], p[pitch + 1]),
                      got[k])
                << trial << " " << k;
        }
        // The byte behind the last group must still hold the fill value. The four extra bytes make
        // sure it exists even when n is 0 or a multiple of 4.
        EXPECT_EQ(0xA5, got[done]);
    }
    // Images or positions beyond 16-bit pixel coordinates are left to the scalar loop.
    std::vector<uint8_t> row(64, 7);
    // The refusal must come before any pixel is read: the buffer holds 64 bytes, while the next
    // row would start at offset 40000.
    EXPECT_EQ(0, SampleQ10Fours(row.data(), 8, 0, 0, 1024, 0, row.data(), 40000, 1, 40000));
    EXPECT_EQ(0, SampleQ10Fours(row.data(), 8, -1, 0, 1024, 0, row.data(), 64, 1, 64));
}

} // namespace
