/*
 * Checks the grey histogram, its manager and the colour histogram against hand-worked counts,
 * brute-force scans of the samples and a numpy script. The tests fill a histogram from a sample
 * array, rectangle, sampled region or pixel path, then read its bins and statistics. The presence
 * and zero-exclusion switches stay set on the object, so a test that reuses one histogram must set
 * them before the add they apply to. A new add replaces the earlier contents, while
 * AccumulateProfile counts on top of them. The manager tests check when a request causes a recount
 * and how the results are calibrated or matched to colour models.
 */
#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/run_region.h"
#include "imaging/pixel/pixel_math.h"
#include "vision/color/channel_statistics.h"
#include "vision/color/color_lists.h"
#include "vision/histogram/histogram.h"
#include "vision/histogram/histogram_mgr.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Expands value and count pairs into a flat sample array, so {{0, 50}, {255, 50}} becomes 100
// samples, and returns the total AddProfile reports. Whatever h held before is replaced.
int Fill(CHistogram& h, std::initializer_list<std::pair<int, int>> counts) {
    std::vector<uint8_t> samples;
    for (auto [value, n] : counts)
        samples.insert(samples.end(), n, static_cast<uint8_t>(value));
    return h.AddProfile(samples.data(), static_cast<int>(samples.size()));
}

TEST(Histogram, StatisticsOfWorkedExamples) {
    TestImage img(20, 10, 100);
    CHistogram h;
    // Both corners of the rectangle are inclusive: columns 2 to 11 and rows 1 to 8 give 10 x 8 =
    // 80 pixels.
    ASSERT_EQ(h.AddRect(img.Rows(), CIntRect(2, 1, 11, 8)), 80);
    int lo = -1, hi = -1, contrast = -1, median = -1, deviation = -1, mode = -1, count = -1;
    double mean = -1;
    // GetRange returns the highest used value as well as filling the outputs; on a uniform image
    // low and high coincide and the contrast is 0.
    EXPECT_EQ(h.GetRange(lo, hi, contrast), 100);
    h.GetMedianAndMean(median, mean);
    h.GetStdDev(deviation);
    h.GetMode(mode, count, false);
    EXPECT_EQ(std::tie(lo, hi, contrast, median, deviation, mode, count),
              std::make_tuple(100, 100, 0, 100, 0, 100, 80));
    EXPECT_DOUBLE_EQ(mean, 100.0);

    // 0 and 255 only: the deviation ignores bin 255, and the lower bin wins the tie.
    Fill(h, {{0, 50}, {255, 50}});
    h.GetStdDev(deviation);
    h.GetMode(mode, count, false);
    EXPECT_EQ(deviation, 0);
    EXPECT_EQ(mode, 0);

    // The last bin competes only when the best count is at most 1, and then needs more.
    Fill(h, {{255, 1}, {10, 1}, {20, 1}});
    // Three bins tie at one count. Bin 255 does not have more than the others, so the lowest, 10,
    // wins.
    h.GetMode(mode, count, false);
    EXPECT_EQ(mode, 10);
    Fill(h, {{255, 2}, {10, 1}, {20, 1}});
    h.GetMode(mode, count, false);
    EXPECT_EQ(mode, 255);
    // The best count below 255 is now 2, so the three samples at 255 are passed over until the
    // last argument of GetMode is true.
    Fill(h, {{255, 3}, {10, 2}});
    h.GetMode(mode, count, false);
    EXPECT_EQ(mode, 10);
    h.GetMode(mode, count, true);
    EXPECT_EQ(mode, 255);

    // Excluded zeros vanish from both the total and bin 0: of 100 samples, 70 remain.
    h.SetExcludeZero(true);
    EXPECT_EQ(Fill(h, {{0, 30}, {50, 70}}), 70);
    EXPECT_EQ(h.GetBins()[0], 0);
    h.SetExcludeZero(false);

    // An empty histogram leaves the outputs alone.
    h.AddProfile(nullptr, 0);
    // The value 7 is a marker that no result of an empty histogram should overwrite; only the
    // return value, 0, tells the caller that nothing was found.
    lo = hi = contrast = 7;
    EXPECT_EQ(h.GetRange(lo, hi, contrast), 0);
    EXPECT_EQ(std::tie(lo, hi, contrast), std::make_tuple(7, 7, 7));
}

// The used range of profiles with every first and last value, counted and as presence, with bin
// 0 excluded or not: the lowest and highest value present, however far from the ends; a profile
// added with its least and greatest sample given leaves the same range, total and bins.
TEST(Histogram, RangeOfProfilesIsTheirLowestAndHighestValue) {
    // A fixed seed makes each run repeat the same profiles. The shift drops the low bits of the
    // linear congruential generator, which repeat with short periods.
    uint32_t seed = 99;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    CHistogram h, given;
    for (int k = 0; k < 3000; ++k) {
        const int a = int(next() % 256), b = int(next() % 256), n = 1 + int(next() % 100);
        std::vector<uint8_t> samples(static_cast<size_t>(n));
        // The samples lie between a and b, both included: with a = 14 and b = 10 the remainder
        // runs from 0 to 4 and the values from 10 to 14.
        for (uint8_t& v : samples)
            v = static_cast<uint8_t>(std::min(a, b) + int(next() % (std::abs(a - b) + 1)));
        // Presence alternates with k and exclusion comes every third round, so six successive
        // rounds meet all four combinations of the two switches.
        h.SetPresence(k % 2 == 1);
        h.SetExcludeZero(k % 3 == 0);
        // A profile made only of excluded zeros may total 0, so the check asks only for a result
        // that is not negative.
        ASSERT_EQ(h.AddProfile(samples.data(), n) >= 0, true);
        const auto [least, greatest] = std::minmax_element(samples.begin(), samples.end());
        // The extremes come from the raw samples, so the least may be 0 even when zeros are
        // excluded. The range must still start at the lowest value actually used.
        const int extremes[2] = {*least, *greatest};
        given.SetPresence(k % 2 == 1);
        given.SetExcludeZero(k % 3 == 0);
        ASSERT_EQ(h.GetTotal(), given.AddProfile(samples.data(), n, extremes)) << k;
        {
            int lo[2] = {-1, -1}, hi[2] = {-1, -1}, contrast[2] = {-1, -1};
            ASSERT_EQ(h.GetRange(lo[0], hi[0], contrast[0]), given.GetRange(lo[1], hi[1], contrast[1])) << k;
            ASSERT_EQ(std::tie(lo[0], hi[0], contrast[0]), std::tie(lo[1], hi[1], contrast[1])) << k;
            // Bins are compared in every fifth round only; in the others the range has to be right
            // without GetBins being called in that round.
            if (k % 5 == 0) {
                ASSERT_TRUE(std::equal(h.GetBins(), h.GetBins() + 256, given.GetBins())) << k;
            }
        }
        // The starting values lie outside 0 to 255, so highest stays at -1 when no sample counts.
        int lowest = 256, highest = -1;
        for (uint8_t v : samples)
            if (v != 0 || k % 3 != 0) {
                lowest = std::min<int>(lowest, v);
                highest = std::max<int>(highest, v);
            }
        if (highest < 0)
            continue; // only zeros, excluded: nothing is used
        int lo = -1, hi = -1, contrast = -1;
        EXPECT_EQ(h.GetRange(lo, hi, contrast), highest) << k;
        EXPECT_EQ(std::tie(lo, hi, contrast), std::make_tuple(lowest, highest, highest - lowest)) << k;
    }
}

// A presence profile's bins, however they are read (bins, range, statistics, masks, a count
// added on top), are its samples' values marked once, with bin 0 cleared when zero was excluded
// at the time of adding; a later profile or a cleared accumulation replaces them whole.
TEST(Histogram, PresenceProfileBinsAreItsValuesMarked) {
    // One profile: n samples drawn from low to low + span inclusive, so {7, 250, 5} covers 250 to
    // 255 and reaches the last bin.
    struct Case {
        int n, low, span;
        bool excludeZero;
    };
    const Case cases[] = {{1, 0, 0, true},     {1, 0, 0, false},    {7, 250, 5, false},
                          {33, 0, 31, true},   {33, 0, 31, false},  {320, 40, 200, false},
                          {320, 0, 255, true}, {1000, 100, 1, true}};
    uint32_t seed = 7;
    CHistogram h;
    h.SetPresence(true);
    for (const Case& c : cases) {
        std::vector<uint8_t> samples(static_cast<size_t>(c.n));
        for (uint8_t& v : samples) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<uint8_t>(c.low + int((seed >> 8) % uint32_t(c.span + 1)));
        }
        std::vector<int32_t> marked(256, 0);
        for (uint8_t v : samples)
            marked[v] = 1;
        if (c.excludeZero)
            marked[0] = 0;
        const bool zeroSeen = std::count(samples.begin(), samples.end(), 0) > 0;
        // The total counts samples, not marked values, but exclusion takes off just 1 however many
        // zeros there are: 33 samples with three zeros give 32, not 30.
        const int expectedTotal = c.n - (c.excludeZero && zeroSeen ? 1 : 0);
        h.SetExcludeZero(c.excludeZero);
        EXPECT_EQ(h.AddProfile(samples.data(), c.n), expectedTotal) << c.n << " " << c.low;
        h.SetExcludeZero(!c.excludeZero); // the rule that stood when the profile was added holds
        // With nothing marked, as for a single excluded zero, the search ends at 256 and the range
        // check below is skipped.
        const auto lowest = std::find(marked.begin(), marked.end(), 1) - marked.begin();
        // The distance from a reverse iterator to rend is the index plus one, hence the -1: a mark
        // in bin 255 gives 256 - 1 = 255.
        const auto highest = marked.rend() - std::find(marked.rbegin(), marked.rend(), 1) - 1;
        int lo = -1, hi = -1, contrast = -1;
        if (lowest < 256) {
            EXPECT_EQ(h.GetRange(lo, hi, contrast), highest);
            EXPECT_EQ(std::tie(lo, hi), std::make_tuple(int(lowest), int(highest)));
        }
        uint8_t mask[256];
        h.MaskAtLeast(mask, 1);
        for (int v = 0; v < 256; ++v) {
            ASSERT_EQ(h.GetBins()[v], marked[v]) << "value " << v << " of case " << c.n << "/" << c.low;
            ASSERT_EQ(mask[v], marked[v]) << v;
        }
        // A count accumulated on top of the marks.
        const uint8_t more[2] = {static_cast<uint8_t>(c.low), 3};
        // The exclusion switch is still flipped here, yet zeros are counted: in case {1, 0, 0,
        // false} exclusion is now on and bin 0 still goes from 1 to 2.
        h.AccumulateProfile(more, 2);
        EXPECT_EQ(h.GetBins()[c.low], marked[c.low] + 1 + (c.low == 3 ? 1 : 0));
    }
    // Counting mode, and a rectangle, replace pending marks whole.
    const uint8_t samples[4] = {9, 9, 200, 9};
    h.AddProfile(samples, 4);
    h.SetPresence(false);
    h.SetExcludeZero(false);
    // Bin 9 must come out as 3, not 4: the mark left by the presence profile is dropped before
    // counting starts.
    EXPECT_EQ(h.AddProfile(samples, 4), 4);
    EXPECT_EQ(std::make_tuple(h.GetBins()[9], h.GetBins()[200]), std::make_tuple(3, 1));
    h.SetPresence(true);
    h.AddProfile(samples, 4);
    TestImage img(8, 8, 50);
    // The return value is the 4 x 4 = 16 pixels visited, even though presence mode leaves just a 1
    // in bin 50.
    EXPECT_EQ(h.AddRect(img.Rows(), CIntRect(0, 0, 3, 3)), 16);
    EXPECT_EQ(std::make_tuple(h.GetBins()[9], h.GetBins()[200], h.GetBins()[50]), std::make_tuple(0, 0, 1));
}

TEST(Histogram, SampledRegionsAndPaths) {
    // Each pixel holds its own column number, so the filled bins tell which columns were sampled.
    TestImage img(40, 20);
    for (int x = 0; x < 40; ++x)
        for (int y = 0; y < 20; ++y)
            img.at(x, y) = static_cast<uint8_t>(x);
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(5, 3, 14, 3), true));
    CHistogram h;
    const CPackedPoint first(5, 3), last(14, 3);
    // 10000 is the full rate, so 5000 takes every second column: 5, 7, 9, 11 and 13. The end of
    // the run, 14, is taken as well, which makes six.
    EXPECT_EQ(h.AddRegionSampled(img.Rows(), region, first, last, 5000, 5000), 6);
    std::vector<int> taken;
    for (int v = 0; v < 256; ++v)
        if (h.GetBins()[v])
            taken.push_back(v);
    EXPECT_EQ(taken, (std::vector<int>{5, 7, 9, 11, 13, 14}));
    EXPECT_EQ(h.AddRegionSampled(img.Rows(), region, first, last, 10000, 10000), 10);
    // Factors beyond the full rate cannot take more pixels than there are.
    EXPECT_EQ(h.AddRegionSampled(img.Rows(), region, first, last, 30000, 10000), 10);

    // A closed square path (its fifth pixel is the start again) counts the start pixel once; the
    // last step is never followed.
    const int32_t w = 40;
    // Steps are offsets in pixels, with w leading one row down. From (3, 2) the path visits
    // columns 3, 4, 4, 3 and then the start again, so bins 3 and 4 get two each.
    const int32_t square[] = {1, w, -1, -w, 7};
    EXPECT_EQ(h.AddPath(img.Rows(), CPackedPoint(3, 2), square, 5, 10000), 4);
    EXPECT_EQ(h.GetBins()[3], 2);
    EXPECT_EQ(h.GetBins()[4], 2);
    // An open path counts its last pixel.
    const int32_t line[] = {1, 1, 1, 1};
    // Four pixels need three steps, so the path covers columns 3 to 6.
    EXPECT_EQ(h.AddPath(img.Rows(), CPackedPoint(3, 2), line, 4, 10000), 4);
    for (int v = 3; v <= 6; ++v)
        EXPECT_EQ(h.GetBins()[v], 1);
    const int32_t one[] = {1};
    EXPECT_EQ(h.AddPath(img.Rows(), CPackedPoint(3, 2), one, 1, 10000), 1);
    EXPECT_EQ(h.GetBins()[3] + h.GetBins()[4], 0);
}

// Pixel mask of a region, read as its runs (first and last column inclusive).
std::vector<uint8_t> MaskOf(const CRunRegion& region, int w, int h) {
    // The mask is stored row by row without padding. Nothing is clipped, so the region must lie
    // inside w x h.
    std::vector<uint8_t> mask(size_t(w) * h, 0);
    for (int i = 0; i < region.RowCount(); ++i) {
        // Rows are stored relative to the region's top: entry i belongs to image row bounds.y0 +
        // i.
        const CRunRow& row = region.rows[i];
        for (int r = 0; r < row.count; ++r)
            for (int x = row.runs[r].x0; x <= row.runs[r].x1; ++x)
                mask[size_t(region.bounds.y0 + i) * w + x] = 1;
    }
    return mask;
}

// Prints 262 numbers: the 256 bins, then minimum, maximum, median, mean, deviation and mode. The
// median is the first value whose running count exceeds n // 2, so 1, 1, 2, 2 gives 2. The
// deviation is the sample deviation of values up to 254, times 1000 and rounded down. The mode
// leaves out bin 255 and takes the lowest value on a tie.
const char* kRegionStats = R"(
img = np.fromfile(files[0], dtype=np.uint8)
mask = np.fromfile(files[1], dtype=np.uint8).astype(bool)
v = img[mask].astype(np.int64)
hist = np.bincount(v, minlength=256)
print(*hist)
n = v.size
cum = np.cumsum(hist)
median = int(np.argmax(cum > n // 2))
low = v[v <= 254]
std = int(np.floor(1000 * np.std(low, ddof=1))) if low.size >= 2 else 0
print(v.min(), v.max(), median, repr(v.mean()), std, int(np.argmax(hist[:255])))
)";

TEST(Histogram, RegionStatisticsAgreeWithNumpy) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    std::mt19937 rng(27);
    for (int trial = 0; trial < 12; ++trial) {
        const int w = 97, hgt = 61;
        TestImage img(w, hgt);
        img.Randomise(1000 + trial, trial % 3 == 0 ? 30 : 0, trial % 2 ? 255 : 200);
        CPolyline polygon;
        const int n = 3 + trial % 5;
        ASSERT_TRUE(polygon.AllocatePoints(n));
        for (int i = 0; i < n; ++i) {
            // The jitter of at most 0.8 is smaller than the closest vertex spacing, 2 pi / 7 or
            // about 0.9, so the angles keep rising and the outline does not cross itself.
            const double a = 2 * M_PI * i / n + std::uniform_real_distribution<double>(0, 0.8)(rng);
            // A radius below 29 around (48, 30) keeps the polygon inside the 97 x 61 image, as
            // MaskOf requires.
            const double r = std::uniform_real_distribution<double>(10, 29)(rng);
            polygon.points[i] =
                CPackedPoint(48 + static_cast<int>(r * std::cos(a)), 30 + static_cast<int>(r * std::sin(a)));
        }
        CRunRegion region;
        ASSERT_TRUE(region.FromPolygon(polygon, true));
        CHistogram h;
        const CPackedPoint first(region.bounds.x0, region.bounds.y0),
            last(region.bounds.x1, region.bounds.y1);
        // Full rate in both directions, since the script counts every pixel of the mask.
        const int total = h.AddRegionSampled(img.Rows(), region, first, last, 10000, 10000);
        const std::vector<double> ref = RunPython(kRegionStats, {img.pixels, MaskOf(region, w, hgt)});
        ASSERT_EQ(ref.size(), 262u);
        int sum = 0;
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(h.GetBins()[b], ref[b]) << "bin " << b;
            sum += static_cast<int>(ref[b]);
        }
        EXPECT_EQ(total, sum);
        CChannelStatistics s;
        h.FillChannelStatistics(s);
        int deviation = 0, mode = 0, count = 0;
        h.GetStdDev(deviation);
        h.GetMode(mode, count, false);
        EXPECT_EQ(s.minimum, ref[256]);
        EXPECT_EQ(s.maximum, ref[257]);
        EXPECT_EQ(s.median, ref[258]);
        EXPECT_NEAR(s.mean, ref[259], 1e-9);
        // Both values are whole thousandths of a grey level, so a rounding difference may shift
        // them by one.
        EXPECT_NEAR(deviation, ref[260], 1);
        // The script never considers bin 255, so the two modes agree as long as some lower value
        // occurs more than once.
        EXPECT_EQ(mode, ref[261]);
    }
}

TEST(HistogramMgr, RebuildsOnlyWhenTheRequestGrows) {
    TestImage img(16, 16, 7);
    CHistogramMgr mgr;
    ASSERT_TRUE(mgr.IsValid());
    const CIntRect rect(0, 0, 15, 15);
    // Request 0x02 is met by presence marks, so 256 equal pixels leave just a 1 in bin 7. Request
    // 0x10 needs real counts and forces a second pass.
    mgr.AddRect(img.Rows(), 0x02, rect);
    EXPECT_EQ(mgr.GetState(), CHistogramMgr::STATE_PRESENCE);
    EXPECT_EQ(mgr.GetGrey()->GetBins()[7], 1);
    mgr.AddRect(img.Rows(), 0x10, rect);
    EXPECT_EQ(mgr.GetState(), CHistogramMgr::STATE_COUNTED);
    EXPECT_EQ(mgr.GetGrey()->GetBins()[7], 256);
    // The manager goes by the request, not by the pixels: a request already met is not recounted,
    // so the new value 9 stays unseen.
    img.at(0, 0) = 9;
    EXPECT_FALSE(mgr.NeedsUpdate(0x10));
    mgr.AddRect(img.Rows(), 0x10, rect);
    EXPECT_EQ(mgr.GetGrey()->GetBins()[9], 0);
}

TEST(HistogramMgr, CalibratedMeanAndColourMode) {
    CReflectanceCal& cal = GetReflectanceCal();
    cal.Init();
    cal.SetColor(false);
    ASSERT_TRUE(cal.SetCalibrationPoint(100, 0, 0, 120, 0, 0));
    ASSERT_TRUE(cal.BuildLuts());
    cal.SetEnabled(true);
    TestImage img(8, 8, 100);
    CHistogramMgr grey;
    grey.AddRect(img.Rows(), 0x1F, CIntRect(0, 0, 7, 7));
    CChannelStatistics s;
    grey.GetStatistics(0x1F, &s);
    // Calibration maps 100 to 120 in the mean only; mode and median stay in raw grey values.
    EXPECT_DOUBLE_EQ(s.mean, 120.0);
    EXPECT_EQ(s.mode, 100);
    EXPECT_EQ(s.median, 100);
    // The calibration object is shared through a global accessor, so it is initialised again
    // rather than left set up for later code.
    cal.Init();

    TestImage r(6, 4, 200), g(6, 4, 100), b(6, 4, 50);
    CColorHistogram ch;
    ASSERT_EQ(ch.AddRect(r.Rows(), g.Rows(), b.Rows(), CIntRect(0, 0, 5, 3)), 24);
    int red = 0, green = 0, blue = 0, count = 0, magnitude = 0;
    ch.GetColorMode(red, green, blue, count, magnitude, false);
    // The mode is reported as the value of its colour bin, so blue 50 comes back as 48, and the
    // magnitude is computed from the reported values.
    EXPECT_EQ(std::tie(red, green, blue, count), std::make_tuple(200, 100, 48, 24));
    EXPECT_EQ(magnitude, IntSqrt(200 * 200 + 100 * 100 + 48 * 48));
}

TEST(HistogramMgr, ModelCoverageCountsSharedBinsOnce) {
    CHistogramMgr mgr(CHistogramMgr::KIND_COLOR);
    ASSERT_TRUE(mgr.IsValid());
    TestImage r(4, 1), g(4, 1), b(4, 1);
    // One black pixel, two grey and one red. The first model holds black and grey, the second grey
    // and red, so each covers three pixels.
    const int colours[4][3] = {{0, 0, 0}, {80, 80, 80}, {80, 80, 80}, {200, 0, 0}};
    for (int x = 0; x < 4; ++x) {
        r.at(x, 0) = colours[x][0];
        g.at(x, 0) = colours[x][1];
        b.at(x, 0) = colours[x][2];
    }
    ASSERT_TRUE(mgr.NeedsUpdate(0x10));
    mgr.GetColor()->AddRect(r.Rows(), g.Rows(), b.Rows(), CIntRect(0, 0, 3, 0));
    CColorModel model;
    const int cells[2][2][3] = {{{0, 0, 0}, {80, 80, 80}}, {{80, 80, 80}, {200, 0, 0}}};
    for (const auto& colour : cells) {
        CClusterData* c = model.AddNew();
        ASSERT_TRUE(c && c->Init(1, -2));
        // BinOf gives the table index, so the model marks the same bins that the histogram fills.
        for (const auto& rgb : colour)
            c->Table()[CColorHistogram::BinOf(rgb[0], rgb[1], rgb[2])] = 1;
    }
    int64_t coverages[2] = {0, 0};
    const uint8_t enabled[2] = {1, 1};
    // The return value counts pixels covered by either model: the two grey ones are shared, so the
    // result is 4 and not 3 + 3 = 6.
    EXPECT_EQ(mgr.CountModelCoverage(model.GetIndex(), 2, coverages, enabled, true), 4);
    EXPECT_EQ(coverages[0], 3);
    EXPECT_EQ(coverages[1], 3);
    // The count is also stored in the model's own cluster data.
    EXPECT_EQ(model.GetAt(1)->pixelCount, 3);
}

} // namespace
