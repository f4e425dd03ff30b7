/*
 * Checks the integer maths, histograms, row kernels and one-bit images that work directly on pixel
 * bytes. Small inputs have expected values worked out by hand; square roots, sines and morphology
 * are also compared with a defining property or a slow reference over many inputs. Bit images hold
 * eight pixels per byte with the leftmost in the highest bit, and several tests insist that the
 * spare bits after the last pixel stay 0.
 */
#include "imaging/pixel/bit_image.h"
#include "imaging/pixel/histogram.h"
#include "imaging/pixel/pixel_math.h"
#include "imaging/pixel/row_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

TEST(PixelMath, IntSqrt) {
    // The root is rounded down, so 99 gives 9, and a negative input gives -1.
    const struct {
        int a, r;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {1073741824, 32768}, {-5, -1}, {99, 9}, {100, 10}};
    for (auto c : cases)
        EXPECT_EQ(IntSqrt(c.a), c.r) << c.a;
    // Floor property across the range, including above 2^30.
    for (int64_t a = 0; a < 0x7FFFFFFF; a = a * 3 + 7) {
        const int64_t r = IntSqrt(static_cast<int>(a));
        EXPECT_LE(r * r, a);
        EXPECT_GT((r + 1) * (r + 1), a);
    }
}

TEST(PixelMath, IntSqrt64) {
    // The last two cases sit on either side of the largest perfect square in int64. Doubles of
    // that size are 1024 apart, so a root taken from a double alone could not tell them apart.
    const struct {
        int64_t a, r;
    } cases[] = {{0, 0},
                 {15, 3},
                 {-1, -1},
                 {int64_t{1} << 32, 65536},
                 {8589672450, 92680}, // 2 * 65535^2
                 {INT64_MAX, 3037000499},
                 {int64_t{3037000499} * 3037000499, 3037000499},
                 {int64_t{3037000499} * 3037000499 - 1, 3037000498}};
    for (auto c : cases)
        EXPECT_EQ(IntSqrt64(c.a), c.r) << c.a;
}

TEST(PixelMath, Tables) {
    // The index is the tangent in hundredths and the entry is rounded to the nearest degree: 0.01
    // is 0.57 degrees and gives 1, 0.03 is 1.72 and gives 2, and 1.00 gives 45.
    EXPECT_EQ(ArctanDegTable()[0], 0);
    EXPECT_EQ(ArctanDegTable()[1], 1);
    EXPECT_EQ(ArctanDegTable()[3], 2);
    EXPECT_EQ(ArctanDegTable()[100], 45);
    EXPECT_EQ(IntSinTable()[1], 17);
    const int16_t* q = SinQ15Table();
    // Half of 32767 is 16383.5. Both signs round downwards, hence 16383 but -16384. The table also
    // runs past a full turn, as index 390 shows.
    EXPECT_EQ(q[30], 16383);
    EXPECT_EQ(q[150], 16383);
    EXPECT_EQ(q[390], 16383);
    EXPECT_EQ(q[210], -16384);
    EXPECT_EQ(q[330], -16384);
    EXPECT_EQ(q[90], 32767);
    EXPECT_EQ(BitCountTable()[0xB7], 6);
}

TEST(PixelMath, Angles) {
    const struct {
        int y, x, deg;
    } atan2Cases[] = {{0, 5, 0},    {5, 0, 90}, {0, -5, 180}, {-5, 0, 270},  {5, 5, 45},
                      {-5, 5, 315}, {0, 0, 0},  {5, -5, 135}, {-5, -5, 225}, {1, 100, 1}};
    // Angles run from 0 up to below 360, y comes first, and the undefined case (0, 0) gives 0.
    for (auto c : atan2Cases)
        EXPECT_EQ(IntAtan2Deg(c.y, c.x), c.deg) << c.y << "," << c.x;
    EXPECT_EQ(IntLineAngleDeg(0, 5), 0);
    EXPECT_EQ(IntLineAngleDeg(0, -5), 180);
    EXPECT_EQ(IntLineAngleDeg(3, 0), 90);
    // The sign of y makes no difference to a line's angle, so the results stay between 0 and 180.
    for (int y = -7; y <= 7; ++y)
        for (int x = -7; x <= 7; ++x)
            EXPECT_EQ(IntLineAngleDeg(y, x), IntLineAngleDeg(-y, x));

    EXPECT_EQ(IntSinDeg(90), 1000);
    EXPECT_EQ(IntSinDeg(180), 0);
    EXPECT_EQ(IntSinDeg(270), -1000);
    EXPECT_EQ(IntSinDeg(1), 17);
    // Sines are in thousandths, and angles past a full turn wrap round: 361 is the same as 1.
    EXPECT_EQ(IntSinDeg(361), 17);
    EXPECT_EQ(IntCosDeg(0), 1000);
    EXPECT_EQ(IntSinDegSigned(-90), -1000);
    EXPECT_EQ(IntCosDegSigned(-180), -1000);

    EXPECT_EQ(SinDegInterpolated(90.0f), 32767);
    EXPECT_EQ(SinDegInterpolated(0.0f), 0);
    EXPECT_EQ(SinDegInterpolated(360.0f), 0);
    EXPECT_EQ(SinDegInterpolated(-90.0f), -32767);
    EXPECT_EQ(CosDegInterpolated(0.0f), 32767);
    EXPECT_EQ(CosDegInterpolated(359.99f), CosDegInterpolated(-0.01f));
    // Steps of 7.3 mostly fall between whole degrees, and the range covers more than a turn in
    // both directions, so interpolation and wrapping are tested together.
    for (float a = -400.0f; a < 400.0f; a += 7.3f)
        EXPECT_NEAR(SinDegInterpolated(a) / 32767.0, std::sin(a * M_PI / 180.0), 1e-3) << a;
}

TEST(Histogram, BytesAndRects) {
    const uint8_t data[] = {1, 2, 2, 3, 3, 3, 9, 1, 1};
    int32_t h[256];
    // The array starts uninitialised, so this call must clear it before counting. The Add form
    // below keeps the counts, which takes h[1] from 3 to 4.
    EXPECT_EQ(HistogramOfBytes(h, data, 9), 9);
    EXPECT_EQ(h[1], 3);
    EXPECT_EQ(h[3], 3);
    EXPECT_EQ(HistogramAddBytes(h, data, 2), 2);
    EXPECT_EQ(h[1], 4);
    // A 2x2 rectangle with stride 3: bytes 1,2 and 3,3.
    EXPECT_EQ(HistogramOfRect(h, data, 2, 2, 3), 4);
    EXPECT_EQ(h[1], 1);
    EXPECT_EQ(h[3], 2);
    EXPECT_EQ(h[9], 0);
    EXPECT_EQ(HistogramAddRect(2, nullptr, data, 2, 3), 0);

    // One counter for each 16-bit value, so 65535 is a valid index. The rectangle below takes the
    // first four values, and the 7 counted before it must be gone.
    std::vector<int32_t> h16(65536);
    const uint16_t v[] = {65535, 0, 65535, 300, 7};
    EXPECT_EQ(Histogram16OfValues(h16.data(), v, 5), 5);
    EXPECT_EQ(h16[65535], 2);
    EXPECT_EQ(Histogram16OfRect(h16.data(), v, 2, 2, 2), 4);
    EXPECT_EQ(h16[65535], 2);
    EXPECT_EQ(h16[300], 1);
    EXPECT_EQ(h16[7], 0);
}

TEST(RowKernels, ByteWiseAndRows) {
    const uint8_t a[] = {0xF0, 0x0F, 0xAA, 0x55, 0xFF, 7}, b[] = {0xFF, 0xF0, 0x0F, 0x55, 0x00, 3};
    uint8_t o[6];
    // Argument order differs between the kernels: here the target stands between the two sources,
    // while NotBytes takes the count first and then the target.
    AndBytes(a, o, 6, b);
    EXPECT_EQ(o[1], 0x00);
    EXPECT_EQ(o[5], 3);
    XorBytes(a, o, 6, b);
    EXPECT_EQ(o[2], 0xA5);
    EXPECT_EQ(o[5], 4);
    NotBytes(6, o, a);
    EXPECT_EQ(o[5], 0xF8);
    EXPECT_EQ(CountBitsOfBytes(a, 6), 4 + 4 + 4 + 4 + 8 + 3);
    // The sum is 74596, which no longer fits in 16 bits.
    EXPECT_EQ(DotProductOfBytes(a, b, 6), 0xF0 * 0xFF + 0x0F * 0xF0 + 0xAA * 0x0F + 0x55 * 0x55 + 21);
    AbsDiffOfRows(o, 6, a, b);
    EXPECT_EQ(o[0], 0x0F);
    EXPECT_EQ(o[1], 0xF0 - 0x0F);
    // One pair consists of equal rows and gives 0 throughout, so the result comes from the
    // difference of a and b.
    MaxAbsDiffOfRowPairs(o, 6, a, a, a, b);
    EXPECT_EQ(o[4], 0xFF);
    const uint8_t c[] = {9, 9, 9, 9, 9, 9};
    MinOfThreeRows(o, 6, a, b, c);
    EXPECT_EQ(o[0], 9);
    EXPECT_EQ(o[5], 3);
    MaxOfRows(o, 6, a, b);
    EXPECT_EQ(o[3], 0x55);
}

TEST(RowKernels, Convolve3x3) {
    const int8_t sobel[] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    // Two output pixels need four input bytes, as the kernel reaches one pixel to each side. The
    // sums are 4 * (0 - 200) = -800 and 4 * (0 - 100) = -400.
    const uint8_t falling[] = {200, 100, 0, 0};
    uint8_t out[2];
    Convolve3x3RowShift(falling, falling, falling, out, 2, sobel, 0, false);
    EXPECT_EQ(out[0], 255); // |4 * -200| saturates
    EXPECT_EQ(out[1], 255);
    Convolve3x3RowShift(falling, falling, falling, out, 2, sobel, 3, false);
    EXPECT_EQ(out[0], 100); // 800 >> 3
    EXPECT_EQ(out[1], 50);
    // With the last argument true a negative sum becomes 0; with false its absolute value is used.
    Convolve3x3RowShift(falling, falling, falling, out, 2, sobel, 3, true);
    EXPECT_EQ(out[0], 0);
    // -800 / -3 is about 266, which saturates at 255.
    Convolve3x3RowDivide(falling, falling, falling, out, 2, sobel, -3, false);
    EXPECT_EQ(out[0], 255);
    Convolve3x3RowDivide(falling, falling, falling, out, 2, sobel, 8, true);
    EXPECT_EQ(out[1], 0);
}

namespace {

// Builds an image from text, with # for a set pixel. The width comes from the first string, so
// there must be at least one row and all rows must be equally long. Clear comes first because the
// loop does not reach the spare bits.
CBitImage FromStrings(const std::vector<const char*>& rows) {
    CBitImage img;
    const uint32_t w = static_cast<uint32_t>(std::strlen(rows[0]));
    EXPECT_TRUE(img.Allocate(w, static_cast<uint32_t>(rows.size())));
    img.Clear();
    for (uint32_t y = 0; y < rows.size(); ++y)
        for (uint32_t x = 0; x < w; ++x)
            img.SetPixel(x, y, rows[y][x] == '#');
    return img;
}

std::string ToString(const CBitImage& img) {
    std::string s;
    for (uint32_t y = 0; y < img.rows; ++y) {
        for (uint32_t x = 0; x < img.width; ++x)
            s += img.GetPixel(x, y) ? '#' : '.';
        s += '\n';
    }
    return s;
}

// Reference morphology with the same border rules: pixels left of the row start and right of
// the width count as 0 horizontally; rows outside the image take no part vertically.
bool RefPixel(const CBitImage& img, int x, int y, int dx, int dy, bool dilate) {
    // The two flags start at the neutral values of OR and AND, so a skipped row affects neither.
    // Row y itself is inside the image, so at least one row takes part.
    bool any = false, all = true;
    for (int j = -dy; j <= dy; ++j) {
        const int yy = y + j;
        if (yy < 0 || yy >= static_cast<int>(img.rows))
            continue;
        for (int i = -dx; i <= dx; ++i) {
            const int xx = x + i;
            const bool v = xx >= 0 && xx < static_cast<int>(img.width) && img.GetPixel(xx, yy);
            any |= v;
            all &= v;
        }
    }
    return dilate ? any : all;
}

} // namespace

TEST(BitImage, AllocatePackUnpack) {
    CBitImage img;
    ASSERT_TRUE(img.Allocate(9, 2));
    // Nine pixels need two bytes per row, which leaves seven spare bits in the second.
    EXPECT_EQ(img.stride, 2u);
    const uint8_t ones[18] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 3};
    EXPECT_TRUE(img.PackBytes(ones, 9));
    EXPECT_EQ(img.bits[0], 0xFF);
    EXPECT_EQ(img.bits[1], 0x80);
    // The second row is 0, 1, 0, 1, 0, 1, 0, 1 and then 3. The first eight pack to 0x55, and the 3
    // counts as a set pixel like any other non-zero byte.
    EXPECT_EQ(img.bits[2], 0x55);
    EXPECT_EQ(img.bits[3], 0x80);
    EXPECT_EQ(img.CountSetBits(), 9 + 5);
    uint8_t back[20] = {};
    // The target may be larger than the image but not smaller: 8 is too narrow for 9 pixels and
    // one row is too few. With rows of 10 bytes, back[18] is pixel 8 of the second row.
    EXPECT_FALSE(img.UnpackToBytes(back, 8, 2));
    EXPECT_FALSE(img.UnpackToBytes(back, 10, 1));
    EXPECT_TRUE(img.UnpackToBytes(back, 10, 2));
    EXPECT_EQ(back[8], 1);
    EXPECT_EQ(back[10], 0);
    EXPECT_EQ(back[18], 1);

    CBitImage other, small;
    ASSERT_TRUE(other.Allocate(9, 2));
    ASSERT_TRUE(small.Allocate(8, 2));
    EXPECT_TRUE(other.CopyFrom(img));
    EXPECT_TRUE(img.CopyFrom(img));
    EXPECT_FALSE(small.CopyFrom(img));
    EXPECT_FALSE(BitImageOr(small, img, other));
    // The target may also be an operand. Both images are equal here, so XOR leaves nothing set.
    EXPECT_TRUE(BitImageXor(other, img, other));
    EXPECT_EQ(other.CountSetBits(), 0);
    EXPECT_TRUE(other.InvertFrom(img));
    EXPECT_EQ(other.CountSetBits(), 18 - 14); // spare bits stay clear
}

TEST(BitImage, MorphologyEdgeCases) {
    CBitImage img = FromStrings({"................", ".......#........", "................"});
    // The set pixel is the last bit of its byte, so the spread to the right has to cross into the
    // next byte.
    ASSERT_TRUE(img.Dilate(1, 0));
    EXPECT_EQ(ToString(img), "................\n......###.......\n................\n");

    CBitImage row = FromStrings({"################"});
    ASSERT_TRUE(row.Erode(1, 0));
    EXPECT_EQ(ToString(row), ".###############\n");

    CBitImage full = FromStrings({"#####", "#####", "#####"});
    // Rows beyond the top and bottom take no part, so a full image loses nothing to vertical
    // erosion.
    ASSERT_TRUE(full.Erode(0, 1));
    EXPECT_EQ(full.CountSetBits(), 15);
    ASSERT_TRUE(full.Erode(0, 0));
    EXPECT_EQ(full.CountSetBits(), 15);
}

TEST(BitImage, MorphologyMatchesReference) {
    // A fixed seed with wrapping 32-bit arithmetic repeats the same 40 images in each run, so a
    // failing trial number can be reproduced.
    uint32_t seed = 12345;
    auto rnd = [&seed]() {
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) & 0x7FFF;
    };
    for (int trial = 0; trial < 40; ++trial) {
        const uint32_t w = 1 + rnd() % 40, h = 1 + rnd() % 9;
        CBitImage img;
        ASSERT_TRUE(img.Allocate(w, h));
        img.Clear();
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                img.SetPixel(x, y, rnd() % 3 != 0);
        // dx reaches 18, so the spread can cross more than two bytes and exceed the image's width.
        const int dx = rnd() % 19, dy = rnd() % 3;
        for (bool dilate : {true, false}) {
            CBitImage out;
            ASSERT_TRUE(out.Allocate(w, h));
            // Dilate and Erode change the image they are called on, so they run on a copy and img
            // stays as the reference's input.
            out.CopyFrom(img);
            ASSERT_TRUE(dilate ? out.Dilate(dx, dy) : out.Erode(dx, dy));
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    ASSERT_EQ(out.GetPixel(x, y), RefPixel(img, x, y, dx, dy, dilate))
                        << "trial " << trial << " dilate " << dilate << " at " << x << "," << y;
            if (w % 8) { // spare bits stay clear
                // For a width of 11 the last byte holds 3 pixels and the mask is 0xFF >> 3 = 0x1F.
                // Widths divisible by 8 are left out, because the mask would then cover real
                // pixels.
                for (uint32_t y = 0; y < h; ++y)
                    ASSERT_EQ(out.bits[y * out.stride + out.stride - 1] & (0xFF >> (w % 8)), 0);
            }
        }
    }
}

TEST(BitImage, Skeleton) {
    CBitImage img = FromStrings({"..........", ".########.", ".########.", ".########.", ".........."});
    CBitImage out, wrong;
    ASSERT_TRUE(out.Allocate(10, 5));
    ASSERT_TRUE(wrong.Allocate(9, 5));
    // A target of another size is refused with 0 iterations.
    EXPECT_EQ(img.Skeleton(wrong), 0);
    const int iterations = img.Skeleton(out);
    EXPECT_GE(iterations, 2);
    EXPECT_GT(out.CountSetBits(), 0);
    // The skeleton lies inside the shape.
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 10; ++x)
            if (out.GetPixel(x, y)) {
                EXPECT_TRUE(img.GetPixel(x, y));
            }
}

TEST(BitImage, ExtractRectPacksRowsAndClearsSpareBits) {
    CBitImage source;
    ASSERT_TRUE(source.Allocate(37, 11));
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < source.rows; ++y)
        for (uint32_t x = 0; x < source.width; ++x) {
            seed = seed * 1103515245u + 12345u;
            source.SetPixel(x, y, (seed >> 16) & 1);
        }
    // The rectangles include ones that start inside a byte, one that matches a whole byte, one a
    // single pixel wide and ones that end at the source's last column.
    struct Rect {
        int16_t x0, y0, x1, y1;
    } rects[] = {{0, 0, 36, 10}, {3, 2, 20, 7},   {8, 1, 15, 1},
                 {13, 4, 13, 9}, {29, 0, 36, 10}, {5, 5, 30, 5}};
    for (const Rect& r : rects) {
        CBitImage out;
        ASSERT_TRUE(out.Allocate(40, 12));
        // All bits are set beforehand, so any bit that ExtractRect fails to clear shows up.
        std::memset(out.bits.get(), 0xFF, out.ByteCount());
        ASSERT_TRUE(out.ExtractRect(source, r.x0, r.y0, r.x1, r.y1)) << r.x0 << "," << r.y0;
        // Extracted rows are packed to the rectangle's own width, not to that of out. Columns 3 to
        // 20 give 18 pixels in 3 bytes, and the loop runs over all 24 bits, so the last 6 must be
        // 0.
        const uint32_t w = r.x1 - r.x0 + 1, rowBytes = (w + 7) / 8;
        for (uint32_t y = 0; y <= uint32_t(r.y1 - r.y0); ++y)
            for (uint32_t x = 0; x < rowBytes * 8; ++x) {
                const bool got = (out.bits[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
                const bool want = x < w && source.GetPixel(r.x0 + x, r.y0 + y);
                ASSERT_EQ(got, want) << "rect " << r.x0 << "," << r.y0 << " pixel " << x << "," << y;
            }
    }
    CBitImage small;
    ASSERT_TRUE(small.Allocate(8, 4));
    EXPECT_FALSE(small.ExtractRect(source, 0, 0, 8, 0));   // narrower than the rectangle
    EXPECT_FALSE(small.ExtractRect(source, 0, 0, 7, 4));   // fewer rows
    EXPECT_FALSE(small.ExtractRect(source, 30, 0, 37, 0)); // leaves the source
    EXPECT_FALSE(small.ExtractRect(source, -1, 0, 3, 0));
    EXPECT_FALSE(small.ExtractRect(source, 4, 0, 3, 0));
    // 8 x 4 pixels ending at the source's last column and row: an exact fit on both sides is
    // accepted.
    EXPECT_TRUE(small.ExtractRect(source, 29, 7, 36, 10));
}
