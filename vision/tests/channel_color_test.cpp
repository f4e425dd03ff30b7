// Channel statistics and colour data: L*a*b*, chroma and hue, the distance metrics, merging and
// the colour record.

#include "foundation/stream/raw_stream.h"
#include "vision/color/color_data.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Colour sample given by its three channel means. The first Init argument 1 selects colour mode,
// where Grey passes 0. UpdateDerived has to run last, because the L*a*b*, chroma and hue values
// the tests read are derived from the means.
struct Rgb : CColorData {
    Rgb(double r, double g, double b, int32_t deviation = 0) {
        Init(1, 1);
        redStats->mean = r;
        greenStats->mean = g;
        blueStats->mean = b;
        for (int i = 0; i < 3; ++i)
            Channel(i)->deviation = deviation;
        pixelCount = 100;
        UpdateDerived();
    }
};

struct Grey : CColorData {
    explicit Grey(double mean) {
        Init(0, 2);
        greyStats->mean = mean;
        pixelCount = 10;
    }
};

} // namespace

TEST(ChannelColor, LabChromaAndHueVectors) {
    // L*a*b*, chroma and hue are integers in hundredths. For red, the chroma is sqrt(4111² +
    // 1874²) = 4517.98, kept as 4517, and the hue is atan2(1874, 4111) = 24.506 degrees, kept as
    // 2450: fractions are dropped, not rounded.
    struct Case {
        double r, g, b;
        int L, A, B, C, h;
    } cases[] = {
        {200, 50, 50, 6344, 4111, 1874, 4517, 2450},
        {255, 255, 255, 10000, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Rgb d(c.r, c.g, c.b);
        EXPECT_EQ(d.labL, c.L) << c.r;
        EXPECT_EQ(d.labA, c.A);
        EXPECT_EQ(d.labB, c.B);
        EXPECT_EQ(d.chroma, c.C);
        EXPECT_EQ(d.hue, c.h);
    }
    EXPECT_EQ(Rgb(128, 128, 128).labL, 7618);
    EXPECT_EQ(Rgb(2, 2, 2).labL, 708);
    // Hue runs counter-clockwise from the positive a axis and stays positive, so b = -100 gives
    // three quarters of a turn. The exact angle would be 27000; the truncated floating-point
    // result is one less.
    struct HueCase {
        int a, b, hue;
    } hues[] = {{0, 100, 9000}, {-100, 0, 18000}, {0, -100, 26999}};
    for (const HueCase& h : hues) {
        CColorData d;
        d.labA = h.a;
        d.labB = h.b;
        d.ComputeChromaHue();
        EXPECT_EQ(d.hue, h.hue) << h.a << "," << h.b;
        EXPECT_EQ(d.chroma, 100);
    }
    // The squares add up to 2,500,000,000, more than a 32-bit signed integer holds, so the sum has
    // to be formed in a wider type to give 50000.
    CColorData big;
    big.labA = 40000;
    big.labB = 30000;
    big.ComputeChromaHue();
    EXPECT_EQ(big.chroma, 50000);
}

TEST(ChannelColor, NamesInitAndCopy) {
    CColorData c;
    c.SetId(7);
    EXPECT_STREQ(c.m_name, "C7");
    // An id of -1 empties the name but leaves the earlier id 7 in place, while SetId both stores
    // the number and builds the name from it.
    c.Init(1, -1);
    EXPECT_STREQ(c.m_name, "");
    EXPECT_EQ(c.m_id, 7);
    EXPECT_TRUE(c.valid);
    Rgb src(10, 20, 30);
    src.m_name = "source";
    CColorData dst;
    ASSERT_TRUE(dst.CopyFrom(src, true));
    EXPECT_STREQ(dst.m_name, "source");
    EXPECT_EQ(dst.greenStats->mean, 20);
    EXPECT_EQ(dst.labL, src.labL);
    // The copy takes the statistics and the derived colour, but the result of a distance
    // calculation is not carried over: deltaE reads -1.
    EXPECT_EQ(dst.deltaE, -1);
    dst.failed = true;
    EXPECT_FALSE(dst.CopyFrom(src, false));
}

TEST(ChannelColor, DistanceMetrics) {
    int32_t diff[3] = {5, 5, 5};
    Grey grey(100);
    Rgb colour(100, 100, 100);
    EXPECT_EQ(grey.Distance(colour, 0, 0, 0, 0, 0, diff), CColorData::kModeMismatch);
    EXPECT_EQ(diff[0], 5); // untouched

    Grey g2(125.5);
    // Differences are scaled so that the full range of 255 levels is 10000: 25.5 / 255 x 10000 =
    // 1000.
    EXPECT_EQ(grey.Distance(g2, 2, 0, 0, 0, 0, diff), 1000); // a grey reference always takes RGB
    EXPECT_EQ(diff[0], 1000);

    Rgb a(100, 150, 200), b(80, 120, 160);
    // Normalised: b is a scaled by 0.8.
    EXPECT_EQ(a.Distance(b, 0, 1, 0, 0, 20, diff), 0);
    const int32_t plain = a.Distance(b, 0, 0, 0, 0, 0, diff);
    // With no usable vector length the normalised form gives the plain distance. The level
    // differences are -20, -30 and -40, so diff[0] is -20 / 255 x 10000 = -784 and the length
    // sqrt(2900) = 53.85 levels gives 2111.
    a.vectorLength = -1;
    EXPECT_EQ(a.Distance(b, 0, 1, 0, 0, 10, diff), plain);
    EXPECT_EQ(plain, 2111);
    EXPECT_EQ(diff[0], -784);
    EXPECT_EQ(diff[2], -1569);

    // Deviation weighting: weight 100 is the deviation difference / 10, weight 0 the distance.
    Rgb d1(100, 150, 200, 1000), d2(80, 120, 160, 3000);
    // The deviation part is summed over the three channels, each giving (3000 - 1000) / 10 = 200,
    // so 600 in all.
    EXPECT_EQ(d1.Distance(d2, 0, 0, 1, 100, 0, diff), 3 * 2000 / 10);
    EXPECT_EQ(d1.Distance(d2, 0, 0, 1, 0, 0, diff), 2111);

    // L*a*b* metric stores its deltas in the reference.
    Rgb red(200, 50, 50), white(255, 255, 255);
    // The deltas are the argument's values minus those of the object the method is called on, here
    // red minus white, so L falls by 3656. The distance is the truncated length of the three
    // deltas.
    const int32_t dE = white.Distance(red, 2, 0, 0, 0, 0, diff);
    EXPECT_EQ(white.deltaL, 6344 - 10000);
    EXPECT_EQ(diff[1], 4111);
    EXPECT_EQ(dE, int32_t(std::sqrt(3656.0 * 3656 + 4111.0 * 4111 + 1874.0 * 1874)));

    // Logarithmic metric: the largest component with its sign; black and pure primaries give
    // finite answers.
    Rgb dark(10, 100, 100), bright(100, 100, 1);
    // Each component is 100 x log10(reference / other): 10 against 100 gives -100, and 100 against
    // 1 gives 200. Against a black reference, -240 fits a zero level counting as 1, since 100 x
    // log10(1 / 255) = -240.65.
    EXPECT_EQ(dark.Distance(bright, 1, 0, 0, 0, 0, diff), 200);
    EXPECT_EQ(diff[0], -100);
    EXPECT_EQ(diff[2], 200);
    Rgb black(0, 0, 0), primary(255, 0, 0);
    EXPECT_EQ(black.Distance(primary, 1, 0, 0, 0, 0, diff), -240);
    EXPECT_EQ(diff[1], 0);

    // CMC: hue differences wrap, a black reference stays finite.
    CColorData r1, r2;
    r1.Init(1, 1);
    r2.Init(1, 2);
    // Lightness, a, b and chroma are made equal so that only the hue can contribute to the third
    // difference.
    r1.labL = r2.labL = 5000;
    r1.labA = r2.labA = 0;
    r1.labB = r2.labB = 0;
    r1.chroma = r2.chroma = 1000;
    r1.hue = 1000;
    r2.hue = 28000;
    // 28000 - 1000 = 27000 is more than half a turn, so 36000 is taken off and the short way
    // round, -9000, remains. Swapping the two hues below gives the same size with the opposite
    // sign.
    r1.Distance(r2, 3, 0, 0, 0, 0, diff);
    EXPECT_EQ(diff[2], -9000);
    r1.hue = 28000;
    r2.hue = 1000;
    r1.Distance(r2, 3, 0, 0, 0, 0, diff);
    EXPECT_EQ(diff[2], 9000);
    const int32_t cmc = black.Distance(red, 3, 0, 0, 0, 0, diff);
    EXPECT_GT(cmc, 0);
    EXPECT_EQ(cmc, black.deltaCmc);

    // Invalid colours answer the sentinels.
    CColorData invalid;
    // The mode is set to match that of the other colour, so the answer comes from the missing
    // validity and not from the mode check.
    invalid.colorMode = 1;
    EXPECT_EQ(invalid.Distance(a, 0, 0, 0, 0, 0, diff), CColorData::kInvalidDistance);
    EXPECT_EQ(invalid.Distance(a, 0, 1, 0, 0, 0, diff), CColorData::kInvalidDistance);
    // A metric number that Distance does not know gives 0, which a caller cannot tell from an
    // exact match.
    EXPECT_EQ(a.Distance(b, 7, 0, 0, 0, 0, diff), 0);
}

TEST(ChannelColor, MergeAddsDeviationsAndWeighsMeans) {
    CChannelStatistics s1, s2;
    s1.mean = 100;
    s1.mode = 90;
    s1.median = 100;
    s1.minimum = 50;
    s1.maximum = 150;
    s1.deviation = 3000;
    s2.mean = 200;
    s2.mode = 210;
    s2.median = 200;
    s2.minimum = 20;
    s2.maximum = 220;
    s2.deviation = 4000;
    CChannelStatistics before = s1;
    // Weights that add up to zero would leave nothing to divide by, so the merge is refused and
    // the target keeps its values.
    EXPECT_FALSE(s1.Merge(s2, 0, 0));
    EXPECT_EQ(s1.mean, before.mean);
    // With weights 3 and 1 the mean is (3 x 100 + 200) / 4 = 125 and the mode (3 x 90 + 210) / 4 =
    // 120. The range follows from the joint extremes, 220 - 20, and the deviations are simply
    // added without weights.
    ASSERT_TRUE(s1.Merge(s2, 3, 1));
    EXPECT_DOUBLE_EQ(s1.mean, 125.0);
    EXPECT_EQ(s1.mode, (210 + 3 * 90) / 4);
    EXPECT_EQ(s1.median, 125);
    EXPECT_EQ(s1.minimum, 20);
    EXPECT_EQ(s1.range, 200);
    EXPECT_EQ(s1.deviation, 7000);

    Rgb a(100, 100, 100), b(200, 200, 200);
    b.pixelCount = 300;
    // Whole colours are weighted by their pixel counts, (100 x 100 + 300 x 200) / 400 = 175, and
    // the derived values are refreshed from the merged means.
    ASSERT_TRUE(a.Merge(b));
    EXPECT_DOUBLE_EQ(a.redStats->mean, 175.0);
    EXPECT_EQ(a.pixelCount, 400);
    EXPECT_EQ(a.vectorLength, 303); // |(175, 175, 175)|
    EXPECT_EQ(a.labL, Rgb(175, 175, 175).labL);
    Grey g(5);
    EXPECT_FALSE(a.Merge(g));
}

TEST(ChannelColor, ColourRecordRoundTrip) {
    uint8_t buffer[512];
    // An invalid colour is two bools.
    CColorData invalid;
    CZorRawOutStream out(buffer, sizeof buffer);
    ASSERT_EQ(invalid.Write(out), 0);
    EXPECT_EQ(out.GetLength(), 2);
    // The target starts out valid, so the check below shows that reading an invalid record clears
    // the flag.
    Rgb back(1, 2, 3);
    CZorRawInStream in(buffer, out.GetLength());
    ASSERT_EQ(back.Read(in), 0);
    EXPECT_FALSE(back.valid);
    EXPECT_EQ(in.GetRemaining(), 0);

    Rgb c(200, 50, 50);
    c.m_name = "Red";
    // A pixel count of zero does not survive the round trip; it comes back as 1.
    c.pixelCount = 0;
    c.modeCount = 17;
    c.enabled = false;
    c.redStats->median = 201;
    CZorRawOutStream out2(buffer, sizeof buffer);
    ASSERT_EQ(c.Write(out2), 0);
    CColorData r;
    CZorRawInStream in2(buffer, out2.GetLength());
    ASSERT_EQ(r.Read(in2), 0);
    EXPECT_TRUE(r.valid);
    EXPECT_STREQ(r.m_name, "Red");
    EXPECT_EQ(r.pixelCount, 1);
    EXPECT_EQ(r.modeCount, 17);
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.redStats->median, 201);
    EXPECT_EQ(r.hue, 2450);
    // A record cut short is a failed read.
    CColorData cut;
    CZorRawInStream in3(buffer, out2.GetLength() - 3);
    EXPECT_NE(cut.Read(in3), 0);
}
