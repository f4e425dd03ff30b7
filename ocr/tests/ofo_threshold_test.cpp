// Thresholds and clean-up: the trimmed integer Otsu against numpy, block thresholds, and
// the removal of small components and thin strokes.

#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/tests/ofo_test_util.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// numpy over the trimmed histogram: the integer Otsu of the search (class means truncated,
// as the reader computes them; the first largest wins), and the float between-class
// variance of every split for a check that the level is near the true optimum.
struct NumpyOtsu {
    int integerLevel = -1;
    double varianceAtLevel = 0, bestVariance = 0;
};

NumpyOtsu RunNumpyOtsu(const int32_t* histogram, bool light, int32_t level) {
    std::string values;
    for (int i = 0; i < 256; ++i)
        values += std::to_string(histogram[i]) + (i < 255 ? "," : "");
    const std::string script = "import numpy as np\n"
                               "h = np.array([" +
                               values +
                               "], dtype=np.int64)\n"
                               "light = " +
                               (light ? "True" : "False") +
                               "\n"
                               "level = " +
                               std::to_string(level) +
                               "\n"
                               "v = np.arange(256, dtype=np.int64)\n"
                               "nz = np.nonzero(h)[0]; lo, hi = nz[0], nz[-1]\n"
                               "N = h.sum(); M = (h * v).sum() // N\n"
                               "order = v[::-1] if light else v\n"
                               "n = np.cumsum(h[order]); s = np.cumsum((h * v)[order])\n"
                               "ok = (n > 0) & (n < N) & (order > lo) & (order < hi) if light else (n > 0) & "
                               "(n < N) & (order < hi)\n"
                               "w = np.full(256, -1, dtype=np.int64)\n"
                               "d = s[ok] // n[ok] - M\n"
                               "w[ok] = (d * d * n[ok]) // (N - n[ok])\n"
                               "print(int(order[int(np.argmax(w))]))\n"
                               "f = h.astype(np.float64); w0 = np.cumsum(f); w1 = N - w0; s0 = np.cumsum(f * "
                               "v); s1 = (f * v).sum() - s0\n"
                               "b = np.zeros(256); m = (w0 > 0) & (w1 > 0)\n"
                               "b[m] = w0[m] * w1[m] * (s0[m] / w0[m] - s1[m] / w1[m]) ** 2\n"
                               "split = level - 1 if light else level\n"
                               "print(b[split], b.max())\n";
    NumpyOtsu out;
    if (FILE* pipe = popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r")) {
        if (std::fscanf(pipe, "%d %lf %lf", &out.integerLevel, &out.varianceAtLevel, &out.bestVariance) != 3)
            out.integerLevel = -1;
        pclose(pipe);
    }
    return out;
}

OfoImage Bimodal(int ink, int paper, double sigma, double inkShare, uint32_t seed) {
    OfoImage image(200, 60, 0);
    std::mt19937 rng(seed);
    std::normal_distribution<double> inkGrey(ink, sigma), paperGrey(paper, sigma);
    std::bernoulli_distribution isInk(inkShare);
    for (auto& p : image.pixels)
        p = uint8_t(std::clamp(std::lround(isInk(rng) ? inkGrey(rng) : paperGrey(rng)), 0L, 255L));
    return image;
}

TEST(OfoThreshold, TrimmedOtsuAgreesWithNumpy) {
    REQUIRE_PEER(std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0, "numpy missing");
    struct Case {
        int ink, paper;
        double sigma, share;
        uint8_t polarity;
    } cases[] = {{40, 200, 20, 0.2, 0},
                 {60, 180, 25, 0.3, 0},
                 {90, 170, 12, 0.15, 0},
                 {210, 50, 20, 0.2, 1},
                 {170, 80, 18, 0.35, 1}};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ink << " on " << c.paper << " sigma " << c.sigma);
        COfoReaderIntensityThresholding reader;
        reader.SetPolarity(c.polarity);
        COfoReaderIntensityThresholdingPrivate& d = reader.Private();
        const OfoImage image = Bimodal(c.ink, c.paper, c.sigma, c.share, seed++);
        const OfoRect rect = image.Whole();
        ASSERT_EQ(d.BuildHistogram(image.pixels.data(), image.width, rect), 0);
        ASSERT_EQ(d.TrimHistogram(rect), 0);
        int32_t t = -1;
        ASSERT_EQ(d.ComputeOtsuThresholdInteger(rect, &t), 0);
        const NumpyOtsu numpy = RunNumpyOtsu(d.histogram, c.polarity != 0, t); // the trimmed histogram
        EXPECT_EQ(t, numpy.integerLevel);
        // Dark ink is [0, t], light ink [t, 255]: that split is within 2 % of the best one.
        EXPECT_GE(numpy.varianceAtLevel, 0.98 * numpy.bestVariance);
    }
}

TEST(OfoThreshold, TrimmingDropsTheTailsUnlessAskedToKeepThem) {
    OfoImage image(161, 10, 0);
    for (int32_t x = 0; x < 161; ++x)
        for (int32_t y = 0; y < 10; ++y)
            image.at(x, y) = uint8_t(40 + x);
    COfoReaderIntensityThresholding reader;
    COfoReaderIntensityThresholdingPrivate& d = reader.Private();
    const OfoRect rect = image.Whole();
    ASSERT_EQ(reader.SetProcessingFlags(1), 0);
    ASSERT_EQ(d.BuildHistogram(image.pixels.data(), image.width, rect), 0);
    ASSERT_EQ(d.TrimHistogram(rect), 0);
    EXPECT_EQ(d.lowIndex, 40);
    EXPECT_EQ(d.highIndex, 200);
    EXPECT_EQ(d.trimmedCount, 0);
    // Dark characters: 1/1000 of 1610 pixels (1) at the dark end, 2/100 (32) at the bright end.
    ASSERT_EQ(reader.SetProcessingFlags(0), 0);
    ASSERT_EQ(d.BuildHistogram(image.pixels.data(), image.width, rect), 0);
    ASSERT_EQ(d.TrimHistogram(rect), 0);
    EXPECT_EQ(d.lowIndex, 40);
    EXPECT_EQ(d.highIndex, 197);
    EXPECT_EQ(d.trimmedCount, 30);
}

TEST(OfoThreshold, UniformAreaHasNoThresholdAndReadsFallBack) {
    OfoImage image(40, 20, 128);
    COfoReaderIntensityThresholding reader;
    const OfoRect rect = image.Whole();
    int32_t low = 0, high = 0;
    EXPECT_EQ(reader.Private().ComputeThreshold(image.pixels.data(), image.width, rect, &low, &high), -1);
    int32_t lows[1], highs[1], count = 1;
    EXPECT_EQ(reader.ComputeThresholds(image.pixels.data(), image.width, &rect, lows, highs, &count), -1);
    // A read still runs, with the fixed fallback range 0..127: nothing is ink.
    OfoCharResult results[4];
    count = 0;
    EXPECT_EQ(reader.Read(image.pixels.data(), nullptr, image.width, &rect, 0, &count, results, nullptr,
                          nullptr, 4),
              0);
    EXPECT_EQ(count, 0);
}

// Four vertical strips: the first uniform (no threshold), the others with dark bars whose
// grey rises from strip to strip.
OfoImage Strips() {
    OfoImage image(200, 40, 220);
    for (int strip = 1; strip < 5; ++strip)
        image.Fill(strip * 40 + 10, 10, strip * 40 + 25, 30, uint8_t(20 + 30 * strip));
    return image;
}

TEST(OfoThreshold, BlocksInheritFromTheirNeighboursAndInterpolate) {
    OfoImage image = Strips();
    const OfoRect rect{0, 0, 160, 40}; // four blocks of 40 columns
    COfoReaderIntensityThresholding reader;
    ASSERT_EQ(reader.SetThresholdMode(3), 0);
    ASSERT_EQ(reader.SetThresholdBlocks(4), 0);
    int32_t lows[8], highs[8], count = 8;
    ASSERT_EQ(reader.ComputeThresholds(image.pixels.data(), image.width, &rect, lows, highs, &count), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(lows[0], 0);
    EXPECT_EQ(highs[0], highs[1]) << "the failed first block takes the pair of the second";
    EXPECT_LT(highs[1], highs[2]);
    EXPECT_LT(highs[2], highs[3]);
    for (int i = 1; i < 4; ++i) {
        EXPECT_GE(highs[i], 20 + 30 * i) << i; // the bar is ink
        EXPECT_LT(highs[i], 220) << i;         // the paper is not
    }

    // Mode 2 over five blocks computes blocks 0 and 4 and interpolates 1 to 3.
    const OfoRect wide = image.Whole();
    ASSERT_EQ(reader.SetThresholdMode(2), 0);
    ASSERT_EQ(reader.SetThresholdBlocks(5), 0);
    count = 8;
    ASSERT_EQ(reader.ComputeThresholds(image.pixels.data(), image.width, &wide, lows, highs, &count), 0);
    ASSERT_EQ(count, 5);
    EXPECT_EQ(highs[0], highs[4]) << "block 0 failed and inherits block 4";
    COfoReaderIntensityThresholding single;
    single.SetThresholdMode(1);
    const OfoRect last{160, 0, 200, 40};
    int32_t lastLow[1], lastHigh[1], one = 1;
    ASSERT_EQ(single.ComputeThresholds(image.pixels.data(), image.width, &last, lastLow, lastHigh, &one), 0);
    EXPECT_EQ(highs[4], lastHigh[0]);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(highs[i], highs[0] + i * (highs[4] - highs[0]) / 4);

    // Mode 2 with a single block works as mode 3; a count asks for fewer pairs.
    ASSERT_EQ(reader.SetThresholdBlocks(1), 0);
    count = 1;
    ASSERT_EQ(reader.ComputeThresholds(image.pixels.data(), image.width, &last, lows, highs, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(highs[0], lastHigh[0]);
    // More blocks than the 255 pairs are refused, as is a count of 0 or mode 0.
    ASSERT_EQ(reader.SetThresholdBlocks(256), 0);
    count = 8;
    EXPECT_EQ(reader.ComputeThresholds(image.pixels.data(), image.width, &wide, lows, highs, &count), -75);
    reader.SetThresholdBlocks(2);
    count = 0;
    EXPECT_EQ(reader.ComputeThresholds(image.pixels.data(), image.width, &wide, lows, highs, &count), -75);
    reader.SetThresholdMode(0);
    count = 2;
    EXPECT_EQ(reader.ComputeThresholds(image.pixels.data(), image.width, &wide, lows, highs, &count), -75);
}

// Reads a scene with the fixed range 0..100 and returns the cleaned binary image.
std::vector<uint8_t> Cleaned(OfoImage& image, int32_t strokeSize, int32_t strokeWidth) {
    COfoReaderIntensityThresholding reader;
    reader.SetThresholdMode(0);
    reader.SetFixedThresholds(0, 100);
    reader.SetMinStrokeSize(strokeSize);
    reader.SetMinStrokeWidth(strokeWidth);
    reader.SetMinCharacterMass(1);
    std::vector<uint8_t> out(image.pixels.size(), 77);
    OfoCharResult results[16];
    int32_t count = 0;
    const OfoRect rect = image.Whole();
    EXPECT_EQ(reader.Read(image.pixels.data(), nullptr, image.width, &rect, 0, &count, results, out.data(),
                          nullptr, 16),
              0);
    return out;
}

TEST(OfoThreshold, SmallComponentsGoAndThickComponentsKeepTheirThinParts) {
    OfoImage dots(30, 12, 200);
    dots.Fill(3, 3, 6, 4, 0);   // 3 pixels
    dots.Fill(10, 3, 12, 5, 0); // 4 pixels
    dots.at(20, 3) = 0;         // 3 pixels, diagonally connected
    dots.at(21, 4) = 0;
    dots.at(22, 5) = 0;
    std::vector<uint8_t> out = Cleaned(dots, 4, 1);
    auto at = [&](const std::vector<uint8_t>& v, int w, int x, int y) { return v[size_t(y * w + x)]; };
    EXPECT_EQ(at(out, 30, 4, 3), 0);
    EXPECT_EQ(at(out, 30, 21, 4), 0);
    for (int y = 3; y < 5; ++y)
        for (int x = 10; x < 12; ++x)
            EXPECT_EQ(at(out, 30, x, y), 255);

    OfoImage strokes(40, 20, 200);
    strokes.Fill(5, 5, 10, 10, 0);   // a solid 5 x 5 square
    strokes.Fill(10, 7, 20, 8, 0);   // a one-pixel line touching it
    strokes.Fill(25, 15, 38, 16, 0); // a lone one-pixel line
    out = Cleaned(strokes, 1, 3);
    for (int x = 5; x < 20; ++x)
        EXPECT_EQ(at(out, 40, x, 7), 255) << x;
    for (int x = 25; x < 38; ++x)
        EXPECT_EQ(at(out, 40, x, 15), 0) << x;
    EXPECT_EQ(at(out, 40, 5, 5), 255);
}

} // namespace
