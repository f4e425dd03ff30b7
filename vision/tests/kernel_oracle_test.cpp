// The rewritten fast kernels against the implementations they replaced, kept here as oracles:
// the same pixels on random images, rectangles and window sizes.
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "imaging/pixel/bit_image.h"
#include "vision/color/channel_statistics.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/threshold/bit_rows.h"
#include "vision/threshold/threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Runs the fast erosion, dilation, binarisation and convolution kernels on random input and
// compares the results with slow, plain versions written out here. RandomImage holds the same
// pixels twice: the kernel reads the image buffer and the oracle reads the nested vectors, so a
// change to one copy must be made to the other. The random numbers come from generators with fixed
// seeds, so a failing round repeats exactly, but adding, removing or reordering a draw changes the
// inputs that follow it. Where pixels must stay untouched, the target is first filled with a known
// value that the expected result carries too.
CPackedPoint P(int x, int y) {
    return CPackedPoint(static_cast<int16_t>(x), static_cast<int16_t>(y));
}

// ---- Oracle: erosion and dilation as repeated 3-wide passes, the window cut to the rectangle ----

template <bool Max> uint8_t Pick(uint8_t a, uint8_t b) {
    return Max ? (a > b ? a : b) : (a < b ? a : b);
}

// One horizontal pass over the rectangle, whose corners are inclusive. Pixels outside it never
// take part, even where the image has them, so the two end columns look at one neighbour only.
template <bool Max> void OldPassX(std::vector<std::vector<uint8_t>>& img, int x0, int y0, int x1, int y1) {
    const int w = x1 - x0 + 1;
    for (int y = y0; y <= y1; ++y) {
        // The pass writes back into the same row, so it reads from this copy. Without it, d[x - 1]
        // would already hold a new value and an extreme would run along the whole row in one pass.
        std::vector<uint8_t> line(img[y].begin() + x0, img[y].begin() + x1 + 1);
        uint8_t* d = img[y].data() + x0;
        // A single column has no neighbour and stays as it is; line[1] below would lie past the
        // end of the copy.
        if (w == 1)
            continue;
        d[0] = Pick<Max>(line[0], line[1]);
        for (int x = 1; x < w - 1; ++x)
            d[x] = Pick<Max>(Pick<Max>(line[x - 1], line[x]), line[x + 1]);
        // At width 2 the loop above does nothing, and both ends become the pick of the same two
        // pixels.
        d[w - 1] = Pick<Max>(line[w - 2], line[w - 1]);
    }
}

// The vertical counterpart. It reads from a snapshot of the image, because row y - 1 has already
// been rewritten by the time row y needs its old values.
template <bool Max> void OldPassY(std::vector<std::vector<uint8_t>>& img, int x0, int y0, int x1, int y1) {
    std::vector<std::vector<uint8_t>> src = img;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            uint8_t v = src[y][x];
            if (y > y0)
                v = Pick<Max>(v, src[y - 1][x]);
            if (y < y1)
                v = Pick<Max>(v, src[y + 1][x]);
            img[y][x] = v;
        }
}

// Takes the image by value, so the caller's pixels survive. The passes add up: kx horizontal and
// ky vertical ones give a window of 2 * kx + 1 by 2 * ky + 1, cut to the rectangle.
template <bool Max>
std::vector<std::vector<uint8_t>> OldMorphology(std::vector<std::vector<uint8_t>> img, int x0, int y0, int x1,
                                                int y1, int kx, int ky) {
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    // A window wider than the rectangle shrinks to half its width, and this shows in the result.
    // With w = 5 and kx = 4, kx becomes 2, so the first column sees columns 0 to 2; four passes
    // would have let it see all five.
    if (w < 2 * kx + 1)
        kx = w / 2;
    if (h < 2 * ky + 1)
        ky = h / 2;
    for (int p = 0; p < ky; ++p)
        OldPassY<Max>(img, x0, y0, x1, y1);
    for (int p = 0; p < kx; ++p)
        OldPassX<Max>(img, x0, y0, x1, y1);
    return img;
}

// The vectors also serve as the untouched original when a filter writes over the buffer.
struct RandomImage {
    CImageBuffer buffer;
    std::vector<std::vector<uint8_t>> pixels;

    RandomImage(int w, int h, std::mt19937& rng, bool blocky) {
        // EXPECT and not ASSERT, since the fatal form returns from the function with a value,
        // which a constructor cannot do.
        EXPECT_TRUE(buffer.SetWindow(P(0, 0), P(w - 1, h - 1), 1));
        pixels.assign(h, std::vector<uint8_t>(w));
        // A blocky image is made of 7 x 5 tiles whose pixels differ in the low two bits only: at
        // (8, 6) the base is 37 + 91 = 128, giving 128 to 131. Both kinds take one draw per pixel,
        // so the generator ends at the same place whichever is built.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Blocky images give long runs of equal values, noise gives none.
                const uint8_t v = blocky ? static_cast<uint8_t>(((x / 7) * 37 + (y / 5) * 91) ^ (rng() & 3))
                                         : static_cast<uint8_t>(rng());
                pixels[y][x] = v;
                buffer.GetRows()[y][x] = v;
            }
    }
};

TEST(KernelOracle, ErosionAndDilationMatchRepeatedPasses) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const int w = 1 + static_cast<int>(rng() % 90), h = 1 + static_cast<int>(rng() % 70);
        RandomImage image(w, h, rng, round % 3 == 0);
        // The corner is drawn first and the extent from what remains, so the rectangle lies within
        // the image and has at least one pixel.
        const int x0 = static_cast<int>(rng() % w), y0 = static_cast<int>(rng() % h);
        const int x1 = x0 + static_cast<int>(rng() % (w - x0)), y1 = y0 + static_cast<int>(rng() % (h - y0));
        // Small windows, windows wider than the rectangle, and the 11 x 11 and larger ones.
        const int kx = static_cast<int>(rng() % (round % 2 ? 4 : 30)),
                  ky = static_cast<int>(rng() % (round % 2 ? 4 : 30));
        const bool maximum = rng() % 2;
        const auto expected = maximum ? OldMorphology<true>(image.pixels, x0, y0, x1, y1, kx, ky)
                                      : OldMorphology<false>(image.pixels, x0, y0, x1, y1, kx, ky);
        CImageBuffer target;
        ASSERT_TRUE(target.SetWindow(P(0, 0), P(w - 1, h - 1), 1));
        target.Fill(0);
        int result;
        // CErodeFilter is held against the maximum and CDilateFilter against the minimum. Swapping
        // the classes to suit their names would make the test fail.
        if (maximum) {
            CErodeFilter filter;
            filter.SetImages(&image.buffer, &target);
            result = filter.Apply(P(x0, y0), P(x1, y1), kx, ky, nullptr);
        } else {
            CDilateFilter filter;
            filter.SetImages(&image.buffer, &target);
            result = filter.Apply(P(x0, y0), P(x1, y1), kx, ky, nullptr);
        }
        ASSERT_EQ(result, 0);
        // Only the rectangle is compared; this test says nothing about target pixels outside it.
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                ASSERT_EQ(target.GetRows()[y][x], expected[y][x])
                    << "round " << round << " at " << x << "," << y << " k " << kx << "x" << ky;
    }
}

// The filter may write its result over its source.
TEST(KernelOracle, ErosionInPlace) {
    // Windows of many blocks of rows, of a few, and along one direction only.
    const int windows[][2] = {{6, 9}, {2, 1}, {0, 3}, {4, 0}};
    for (const auto& k : windows) {
        // Seeding inside the loop gives each window the same image, built anew because the
        // previous filter overwrote its source.
        std::mt19937 rng(11);
        RandomImage image(64, 48, rng, false);
        // Comes from the vectors, which the filter does not touch, so the expected values hold
        // although source and target are one buffer.
        const auto expected = OldMorphology<true>(image.pixels, 3, 2, 60, 40, k[0], k[1]);
        CErodeFilter filter;
        filter.SetImages(&image.buffer, &image.buffer);
        ASSERT_EQ(filter.Apply(P(3, 2), P(60, 40), k[0], k[1], nullptr), 0);
        for (int y = 2; y <= 40; ++y)
            for (int x = 3; x <= 60; ++x)
                ASSERT_EQ(image.buffer.GetRows()[y][x], expected[y][x])
                    << x << "," << y << " k " << k[0] << "x" << k[1];
    }
}

// ---- Oracle: fixed-level binarisation by table, measuring the grey values seen ----

struct OldBinarised {
    std::vector<uint8_t> bits, region;
    std::vector<int32_t> ints;
    int first = -1, last = -1;
};

// Finds the lowest and highest grey value marked in a 256-entry table: marks at 10 and 200 give 10
// and 200. With no mark, the first loop stops at 255 and both results are 255.
void OldMeasured(const uint8_t* seen, OldBinarised& out) {
    int first = 0;
    while (first < 255 && !seen[first])
        ++first;
    int last = 255;
    // Stopping at first keeps the index in range and makes both ends meet when a single value was
    // seen.
    while (last > first && !seen[last])
        --last;
    out.first = first;
    out.last = last;
}

TEST(KernelOracle, FixedBinarisationMatchesTheTable) {
    std::mt19937 rng(3);
    for (int round = 0; round < 80; ++round) {
        // Some rounds take whole rows of an image without padding, whose runs follow on in memory.
        const bool wholeRows = round % 4 == 1;
        // Whole-row rounds use widths of 64 or 128, the others anything from 1 to 80.
        const int w = wholeRows ? 64 * (1 + static_cast<int>(rng() % 2)) : 1 + static_cast<int>(rng() % 80);
        const int h = 1 + static_cast<int>(rng() % 50);
        RandomImage image(w, h, rng, round % 4 == 0);
        if (wholeRows && h > 1) {
            // Confirms what the whole-row rounds rest on: the second row starts exactly w bytes
            // after the first, with no padding between.
            ASSERT_EQ(image.buffer.GetRows()[1], image.buffer.GetRows()[0] + w);
        }
        CImageDraw draw;
        ASSERT_TRUE(draw.SelectImage(&image.buffer));
        // Levels with and without an upper level, at and beyond the ends of the scale.
        const int levels[] = {0, 1, 128, 255, 256, 300, static_cast<int>(rng() % 256)};
        const int low = levels[rng() % 7];
        const int high = round % 3 == 0 ? static_cast<int>(rng() % 300) : 0;
        CFixedThreshold threshold;
        threshold.SetWindow(low, high);
        uint8_t table[256];
        // The reference table comes from the same threshold object, so the checks below compare
        // its fast paths with its own table. They would not notice a level that both get wrong in
        // the same way.
        ASSERT_EQ(threshold.BuildLut(table, 0, 1), 0);
        const int x0 = static_cast<int>(rng() % w), y0 = static_cast<int>(rng() % h);
        const CIntRect rect(x0, y0, x0 + static_cast<int>(rng() % (w - x0)),
                            y0 + static_cast<int>(rng() % (h - y0)));
        const int rw = rect.Width(), rh = rect.Height();

        // Bits.
        OldBinarised old;
        uint8_t seen[256] = {};
        CBitImage bits;
        ASSERT_EQ(threshold.BinarizeRectToBits(image.buffer.GetRows(), bits, rect), 0);
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x) {
                const uint8_t v = image.pixels[rect.y0 + y][rect.x0 + x];
                seen[v] = 1;
                // Bits are packed with the leftmost pixel in the highest bit, and rows start at
                // the rectangle's corner, not the image's. Pixel x = 10 is in byte 1 under the
                // mask 0x80 >> 2 = 0x20.
                const bool on = bits.bits[size_t(y) * bits.stride + (x >> 3)] & (0x80 >> (x & 7));
                ASSERT_EQ(on, table[v] != 0) << round << " bit " << x << "," << y;
            }
        // The bits from the rectangle's width up to the end of the stride must be zero as well.
        for (int y = 0; y < rh; ++y)
            for (int x = rw; x < int(bits.stride) * 8; ++x)
                ASSERT_FALSE(bits.bits[size_t(y) * bits.stride + (x >> 3)] & (0x80 >> (x & 7)))
                    << "padding bit";
        OldMeasured(seen, old);
        CChannelStatistics record{};
        // Reads the range left by the binarisation just done, so it must come before the region
        // pass, which is expected to leave a range of its own.
        ASSERT_EQ(threshold.GetStatistics(record, THR_STAT_RANGE), uint32_t(THR_STAT_RANGE));
        EXPECT_EQ(record.minimum, old.first);
        EXPECT_EQ(record.maximum, old.last);
        EXPECT_EQ(record.range, old.last - old.first);

        // Ints, with the caller's values for below and above.
        std::vector<int32_t> ints(size_t(rw) * rh, 99);
        ASSERT_EQ(threshold.BinarizeRectToInts(image.buffer.GetRows(), ints.data(), rw, rect, -7, 1234), 0);
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x)
                ASSERT_EQ(ints[size_t(y) * rw + x],
                          table[image.pixels[rect.y0 + y][rect.x0 + x]] ? 1234 : -7);

        // A polygon region, or whole rows, into a byte image; a wider target has rows that do not
        // follow on where the source's do.
        CRunRegion region;
        if (wholeRows) {
            const int ya = static_cast<int>(rng() % h), yb = ya + static_cast<int>(rng() % (h - ya));
            ASSERT_TRUE(region.FromRect(CIntRect(0, ya, w - 1, yb), true));
        } else {
            CPolyline polygon;
            ASSERT_TRUE(polygon.AllocatePoints(4));
            for (int i = 0; i < 4; ++i)
                polygon.points[i] = P(static_cast<int>(rng() % w), static_cast<int>(rng() % h));
            // Four random points may give a region without rows. The round then ends here, with
            // its bit and int checks already done.
            if (!region.FromPolygon(polygon, true) || region.RowCount() == 0)
                continue;
        }
        // A round with remainder 5 on division by 8 has remainder 1 on division by 4, so the wider
        // target always meets a whole-row source: 64 source bytes per row against 67 in the
        // target, for example.
        const int tw = w + (round % 8 == 5 ? 3 : 0);
        CImageBuffer target;
        ASSERT_TRUE(target.SetWindow(P(0, 0), P(tw - 1, h - 1), 1));
        target.Fill(3);
        const uint8_t below = static_cast<uint8_t>(rng()), above = static_cast<uint8_t>(rng());
        // The point passed is the region's own corner, so the result is expected at the same
        // coordinates in the target as in the source.
        ASSERT_EQ(threshold.BinarizeRegion(draw, target.GetRows(), P(region.bounds.x0, region.bounds.y0),
                                           region, below, above),
                  0);
        uint8_t regionTable[256];
        ASSERT_EQ(threshold.BuildLut(regionTable, below, above), 0);
        std::vector<std::vector<uint8_t>> expected(h, std::vector<uint8_t>(tw, 3));
        uint8_t regionSeen[256] = {};
        // Rows of the region count from its top bound, while the x values of a run are image
        // columns with both ends included.
        for (int i = 0; i < region.RowCount(); ++i) {
            const int y = region.bounds.y0 + i;
            for (int r = 0; r < region.rows[i].count; ++r)
                for (int x = region.rows[i].runs[r].x0; x <= region.rows[i].runs[r].x1; ++x) {
                    regionSeen[image.pixels[y][x]] = 1;
                    expected[y][x] = regionTable[image.pixels[y][x]];
                }
        }
        // Covers the whole target, so a write outside the region or into the three extra columns
        // shows up as something other than 3.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < tw; ++x)
                ASSERT_EQ(target.GetRows()[y][x], expected[y][x]) << round << " region " << x << "," << y;
        OldMeasured(regionSeen, old);
        // The range must now describe the region's pixels alone; grey values left over from the
        // rectangle above would make it too wide.
        ASSERT_EQ(threshold.GetStatistics(record, THR_STAT_RANGE), uint32_t(THR_STAT_RANGE));
        EXPECT_EQ(record.minimum, old.first);
        EXPECT_EQ(record.maximum, old.last);
    }
}

// Every form of the row binariser the build has (the processor's best is what the thresholds use)
// against bit-by-bit packing: lengths around the 32- and 64-pixel blocks, unaligned rows, levels
// at the ends of the scale, with and without the range.
TEST(KernelOracle, BitRowFormsMatchBitByBitPacking) {
    using Form = void (*)(const uint8_t*, uint8_t*, int, uint8_t, GreyRange*);
    std::vector<std::pair<const char*, Form>> forms = {{"portable", BinariseRowToBitsPortable},
                                                       {"chosen", BinariseRowToBits}};
#if defined(MORVANTIS_BIT_ROWS_SSE2)
    forms.push_back({"sse2", BinariseRowToBitsSse2});
#endif
#if defined(MORVANTIS_BIT_ROWS_AVX2)
    // Being compiled in is not enough: the processor running the test must have AVX2 too, or the
    // call would hit an illegal instruction.
    if (BitRowsHaveAvx2())
        forms.push_back({"avx2", BinariseRowToBitsAvx2});
#endif
    std::mt19937 rng(17);
    const int lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 129, 200, 641};
    const int levels[] = {1, 2, 127, 128, 129, 254, 255};
    // Large enough for the worst case, an offset of 31 plus a row of 641, which is 672 bytes.
    std::vector<uint8_t> pool(800);
    for (int round = 0; round < 120; ++round) {
        const int n = lengths[round % std::size(lengths)];
        const int offset = static_cast<int>(rng() % 32);
        const uint8_t level =
            static_cast<uint8_t>(round % 3 ? levels[rng() % std::size(levels)] : 1 + rng() % 255);
        // Noise, or values that sit at the level and next to it.
        for (uint8_t& v : pool)
            v = static_cast<uint8_t>(round % 2 ? rng() : level - 1 + rng() % 3);
        const uint8_t* s = pool.data() + offset;
        // Rounds up to whole bytes: 9 pixels need 2, and 0 pixels need none.
        const size_t bytes = (static_cast<size_t>(n) + 7) / 8;
        // One guard byte follows the packed row. It stays 0xA5 in the expected data, so a form
        // that writes past its last byte fails, as does one that leaves unused bits set in that
        // byte.
        std::vector<uint8_t> expected(bytes + 1, 0xA5);
        std::fill(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(bytes), 0);
        // Starts with the ends reversed, so that the first pixel replaces both.
        GreyRange expectedRange{255, 0, n > 0};
        for (int x = 0; x < n; ++x) {
            if (s[x] >= level)
                expected[size_t(x) / 8] = static_cast<uint8_t>(expected[size_t(x) / 8] | (0x80 >> (x % 8)));
            expectedRange.lowest = std::min(expectedRange.lowest, s[x]);
            expectedRange.highest = std::max(expectedRange.highest, s[x]);
        }
        for (const auto& [name, form] : forms) {
            // The bits must come out the same whether or not a range is asked for.
            for (const bool measure : {false, true}) {
                std::vector<uint8_t> got(bytes + 1, 0xA5);
                // The range folds into what was seen before.
                GreyRange range{200, 20, true};
                form(s, got.data(), n, level, measure ? &range : nullptr);
                ASSERT_EQ(got, expected)
                    << name << " n " << n << " level " << int(level) << " offset " << offset;
                if (measure) {
                    EXPECT_EQ(range.lowest, n ? std::min<uint8_t>(200, expectedRange.lowest) : 200) << name;
                    EXPECT_EQ(range.highest, n ? std::max<uint8_t>(20, expectedRange.highest) : 20) << name;
                    EXPECT_TRUE(range.any);
                }
            }
        }
    }
}

// ---- Oracle: convolution pixel by pixel over a run-time kernel ----

int OldConvolvePixel(const std::vector<std::vector<uint8_t>>& src, const std::vector<std::vector<int>>& k,
                     int x, int y, int divisor, bool clip) {
    // The kernel is indexed row first and applied unflipped. Nothing is checked against the
    // image's edge, so the caller must pick a pixel whose whole window lies inside, and a divisor
    // other than zero.
    const int h = static_cast<int>(k.size()), w = static_cast<int>(k[0].size());
    int shift = -1;
    // Only 3 x 3 kernels with a positive power of two as divisor shift; 16 gives a shift of 4 and
    // 1 gives 0. Anything else leaves shift at -1 and divides.
    if (w == 3 && h == 3 && divisor > 0 && (divisor & (divisor - 1)) == 0)
        for (shift = 0; (1 << shift) != divisor; ++shift) {
        }
    int sum = 0;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            sum += k[i][j] * src[y + i - h / 2][x + j - w / 2];
    // The two ways round negative sums differently, so the choice matters: for -5 and divisor 4
    // the shift gives -2 and the division -1.
    int v = shift >= 0 ? (sum >> shift) : sum / divisor;
    // A negative result becomes 0 when clipping and its absolute value otherwise, so -40 turns
    // into 40. The cap at 255 comes afterwards and applies to both.
    if (v < 0)
        v = clip ? 0 : -v;
    return v > 255 ? 255 : v;
}

TEST(KernelOracle, ConvolutionMatchesPixelByPixel) {
    std::mt19937 rng(5);
    const int divisors[] = {1, 9, 16, 256, -3, 7, 0, 70000, 25, 4, 49, 65535, 3, 255};
    for (int round = 0; round < 200; ++round) {
        const int kw = 1 + static_cast<int>(rng() % 7), kh = 1 + static_cast<int>(rng() % 7);
        std::vector<std::vector<int>> k(kh, std::vector<int>(kw));
        switch (round % 4) {
        case 0: // a product of a column and a row, as smoothing kernels are
        case 1: {
            // Even rounds draw factors from 0 to 8 and odd ones from -4 to 4, so products stay
            // between -16 and 64 and fit the kernel's int8_t.
            std::vector<int> a(kh), b(kw);
            for (int& v : a)
                v = static_cast<int>(rng() % 9) - (round % 2 ? 4 : 0);
            for (int& v : b)
                v = static_cast<int>(rng() % 9) - (round % 2 ? 4 : 0);
            for (int i = 0; i < kh; ++i)
                for (int j = 0; j < kw; ++j)
                    k[i][j] = a[i] * b[j];
            break;
        }
        case 2: // box
            for (auto& row : k)
                for (int& v : row)
                    v = 1;
            break;
        default: // anything
            for (auto& row : k)
                for (int& v : row)
                    v = static_cast<int>(rng() % 255) - 127;
        }
        const int divisor = divisors[rng() % 14];
        const bool clip = rng() % 2;
        CConvolveFilter::Kernel kernel;
        ASSERT_TRUE(kernel.SetSize(kh, true));
        for (int i = 0; i < kh; ++i) {
            ASSERT_TRUE(kernel[i].SetSize(kw, true));
            for (int j = 0; j < kw; ++j)
                kernel[i][j] = static_cast<int8_t>(k[i][j]);
        }
        const int w = 1 + static_cast<int>(rng() % 60), h = 1 + static_cast<int>(rng() % 40);
        RandomImage image(w, h, rng, round % 5 == 0);
        const int x0 = static_cast<int>(rng() % w), y0 = static_cast<int>(rng() % h);
        const int x1 = x0 + static_cast<int>(rng() % (w - x0)), y1 = y0 + static_cast<int>(rng() % (h - y0));
        const bool inRegion = round % 3 == 2;
        CRunRegion region;
        if (inRegion) {
            CPolyline polygon;
            ASSERT_TRUE(polygon.AllocatePoints(4));
            for (int i = 0; i < 4; ++i)
                polygon.points[i] = P(static_cast<int>(rng() % w), static_cast<int>(rng() % h));
            // A polygon that yields no region ends the round before any filter runs.
            if (!region.FromPolygon(polygon, true) || region.IsEmpty())
                continue;
        }
        // In region rounds the region's bounding box takes the place of the random rectangle, for
        // the target's window as well as for the border.
        const CIntRect rect = inRegion ? region.bounds : CIntRect(x0, y0, x1, y1);
        CImageBuffer target;
        ASSERT_TRUE(target.SetWindow(P(rect.x0, rect.y0), P(rect.x1, rect.y1), 1));
        target.Fill(77);
        CConvolveFilter filter;
        ASSERT_TRUE(filter.SetKernel(kernel, divisor, clip ? 1 : 0));
        filter.SetImages(&image.buffer, &target);
        ASSERT_EQ(inRegion ? filter.ApplyInRegion(region, nullptr)
                           : filter.Apply(P(x0, y0), P(x1, y1), nullptr),
                  0);
        // The filter is given 0 as it is and must behave as if it were 1; the oracle would divide
        // by zero.
        const int effective = divisor == 0 ? 1 : divisor;
        for (int y = rect.y0; y <= rect.y1; ++y)
            for (int x = rect.x0; x <= rect.x1; ++x) {
                // Half the kernel is given up on each side of the rectangle, even where the image
                // goes on beyond it. An even size loses the same on both sides: with columns 0 to
                // 9 and kw = 4, results cover 2 to 7 although the window reaches only one pixel
                // right. A rectangle smaller than the kernel is all border.
                const bool inArea = x >= rect.x0 + kw / 2 && x <= rect.x1 - kw / 2 && y >= rect.y0 + kh / 2 &&
                                    y <= rect.y1 - kh / 2;
                int expected;
                // The two calls treat the border differently. In a region, pixels outside it
                // become 0 while its border pixels keep the 77 they had; on a plain rectangle the
                // border becomes 0.
                if (inRegion) {
                    if (!region.Contains(x, y))
                        expected = 0;
                    else
                        expected = inArea ? OldConvolvePixel(image.pixels, k, x, y, effective, clip) : 77;
                } else {
                    expected = inArea ? OldConvolvePixel(image.pixels, k, x, y, effective, clip) : 0;
                }
                ASSERT_EQ(target.GetRows()[y][x], expected)
                    << "round " << round << " at " << x << "," << y << " kernel " << kw << "x" << kh
                    << " divisor " << divisor;
            }
    }
}

// 3 x 3 kernels whose divisor shifts, each in 16-bit lanes where its sums fit (as a column and a
// row pass when it is a product) and in 32-bit ones where they do not: the table's kernels sit on
// either side of that bound, on rectangles from a single pixel up, off the image's corner.
TEST(KernelOracle, ThreeByThreeShiftedKernelsMatchPixelByPixel) {
    struct Case {
        const char* name;
        int k[9];
        int divisor;
    };
    // The divisors are all powers of two, so the oracle shifts for each of these. Bright pixels
    // under coefficients that add up to 129 reach 129 * 255 = 32895, beyond the 32767 a signed
    // 16-bit lane can hold.
    const Case cases[] = {
        {"gauss", {1, 2, 1, 2, 4, 2, 1, 2, 1}, 16},
        {"box", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 8},
        {"sobel x", {-1, 0, 1, -2, 0, 2, -1, 0, 1}, 1},
        {"sobel y", {1, 2, 1, 0, 0, 0, -1, -2, -1}, 4},
        {"sharpen", {0, -1, 0, -1, 5, -1, 0, -1, 0}, 1},
        {"laplacian", {1, 1, 1, 1, -8, 1, 1, 1, 1}, 2},
        {"signed product", {-3, 6, -3, 5, -10, 5, -3, 6, -3}, 1},
        // Positive and negative sums of 255 * 128 = 32640: the widest that stays in 16 bits.
        {"at the bound", {14, 14, 14, 14, 16, 14, 14, 14, 14}, 128},
        {"negative at the bound", {-14, -14, -14, -14, -16, -14, -14, -14, -14}, 64},
        {"both signs at the bound", {64, -64, 64, -64, 0, -64, 0, 0, 0}, 32},
        // One more than the bound: 32-bit lanes.
        {"past the bound", {14, 14, 14, 14, 17, 14, 14, 14, 14}, 128},
        {"product past the bound", {9, 18, 9, 18, 36, 18, 9, 18, 9}, 1},
        {"large", {127, -128, 127, -128, 127, -128, 127, -128, 127}, 256},
    };
    std::mt19937 rng(29);
    for (const Case& c : cases) {
        std::vector<std::vector<int>> k(3, std::vector<int>(3));
        CConvolveFilter::Kernel kernel;
        ASSERT_TRUE(kernel.SetSize(3, true));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(kernel[i].SetSize(3, true));
            for (int j = 0; j < 3; ++j)
                kernel[i][j] = static_cast<int8_t>(k[i][j] = c.k[3 * i + j]);
        }
        for (int round = 0; round < 12; ++round) {
            const bool clip = round % 2;
            const int w = 1 + static_cast<int>(rng() % 70), h = 1 + static_cast<int>(rng() % 30);
            RandomImage image(w, h, rng, round % 4 == 0);
            // The kernel's signs tiled over the image (255 where it is positive, or where it is
            // negative) put every third window's sum at its greatest or its least.
            if (round % 4 == 1 || round % 4 == 3)
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        // The tiling lines up with the kernel for windows centred where x % 3 and
                        // y % 3 are both 1. There "gauss" on the positive pattern sums to 16 * 255
                        // = 4080.
                        const int coefficient = k[y % 3][x % 3];
                        const bool bright = round % 4 == 1 ? coefficient > 0 : coefficient < 0;
                        // Both copies are written, or the oracle would work on a different image
                        // from the filter.
                        image.pixels[y][x] = image.buffer.GetRows()[y][x] = bright ? 255 : 0;
                    }
            const int x0 = static_cast<int>(rng() % w), y0 = static_cast<int>(rng() % h);
            // The first two rounds stretch the rectangle to the image's last column and row, where
            // reading too far would leave the image.
            const int x1 = round < 2 ? w - 1 : x0 + static_cast<int>(rng() % (w - x0));
            const int y1 = round < 2 ? h - 1 : y0 + static_cast<int>(rng() % (h - y0));
            CImageBuffer target;
            // The window starts at the rectangle's corner, yet its rows are still indexed by image
            // coordinates below.
            ASSERT_TRUE(target.SetWindow(P(x0, y0), P(x1, y1), 1));
            target.Fill(77);
            CConvolveFilter filter;
            ASSERT_TRUE(filter.SetKernel(kernel, c.divisor, clip ? 1 : 0));
            filter.SetImages(&image.buffer, &target);
            ASSERT_EQ(filter.Apply(P(x0, y0), P(x1, y1), nullptr), 0);
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) {
                    // The one-pixel border must be 0, so a rectangle less than three pixels wide
                    // or high is expected to be 0 throughout.
                    const bool inside = x > x0 && x < x1 && y > y0 && y < y1;
                    ASSERT_EQ(target.GetRows()[y][x],
                              inside ? OldConvolvePixel(image.pixels, k, x, y, c.divisor, clip) : 0)
                        << c.name << " round " << round << " at " << x << "," << y << " clip " << clip;
                }
        }
    }
}

} // namespace
