/*
 * Exercises the bordered work image on small sources whose results can be worked out by hand.
 * CSource supplies grey values through row pointers, the form in which the thresholding and edge
 * functions take their input. The first tests fix the memory layout and the border, on which the
 * later ones rely when they look at neighbouring bytes. After that come thresholding, morphology,
 * edges and the removal of objects connected to the outline.
 */
#include "imaging/geometry/run_region.h"
#include "imaging/workimage/bordered_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// An 8-bit source image addressed by row pointers at pixel (0, y).
struct CSource {
    // The row pointers lead into this object's own data, so a copy of a CSource would still point
    // at the original's pixels.
    CSource(int w, int h) : width(w), data(static_cast<size_t>(w) * h), rows(h) {
        for (int y = 0; y < h; ++y)
            rows[y] = &data[static_cast<size_t>(y) * w];
    }
    uint8_t& At(int x, int y) { return rows[y][x]; }
    int width;
    std::vector<uint8_t> data;
    std::vector<uint8_t*> rows;
};

} // namespace

TEST(WorkImageBordered, AllocateLayoutAndBorder) {
    CBorderedImage img;
    ASSERT_EQ(img.Allocate(CIntRect(10, 20, 13, 21), 0), 0);
    EXPECT_EQ(img.width, 4);
    EXPECT_EQ(img.rows, 2);
    // Four pixels plus one border byte on either side.
    EXPECT_EQ(img.pitch, 6);
    EXPECT_EQ(img.originX, 10);
    EXPECT_EQ(img.originY, 20);
    EXPECT_EQ(img.Pixel(10, 20), img.rowTable[0]);
    // The first pixel comes after one whole border row of 6 bytes and one left border byte, hence
    // 7.
    EXPECT_EQ(img.rowTable[0], img.pixels + 7);
    EXPECT_EQ(img.rowTable[1], img.rowTable[0] + 6);
    EXPECT_EQ(img.SetBorder(9), 2);
    // The block has two image rows between two border rows, so rows 0 and 3 must carry the border
    // value.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(img.pixels[i], 9);
        EXPECT_EQ(img.pixels[3 * 6 + i], 9);
    }
    EXPECT_EQ(img.rowTable[0][-1], 9);
    EXPECT_EQ(img.rowTable[1][4], 9);
    EXPECT_EQ(img.rowTable[0][0], 0);

    ASSERT_EQ(img.Allocate(CIntRect(0, 0, 3, 3), 32), 0);
    // Width 4 needs only 6 bytes, so the requested minimum of 32 decides the pitch.
    EXPECT_EQ(img.pitch, 32);
    EXPECT_EQ(img.AllocateSize(0, 5), -1);
    ASSERT_EQ(img.AllocateSize(3, 5), 0);
    EXPECT_EQ(img.originX, 0);
    EXPECT_EQ(img.pitch, 7);
    img.Free();
    EXPECT_EQ(img.pixels, nullptr);
    EXPECT_EQ(img.width, 0);
}

TEST(WorkImageBordered, FillOutsideRunsLeavesRuns) {
    CBorderedImage img;
    ASSERT_EQ(img.Allocate(CIntRect(10, 20, 13, 21), 0), 0);
    CRun run{11, 12};
    CRunRow regionRows[2] = {{&run, 1}, {nullptr, 0}};
    img.FillOutsideRuns(regionRows, CIntRect(10, 20, 13, 21), 5);
    // Moving the pointer back by the origin lets x be the image coordinate. Columns 9 and 14 are
    // then the border columns.
    uint8_t* row = img.rowTable[0] - 10;
    const uint8_t expect[] = {5, 5, 0, 0, 5, 5}; // x = 9 .. 14
    for (int x = 9; x <= 14; ++x)
        EXPECT_EQ(row[x], expect[x - 9]) << x;
    for (int x = 9; x <= 14; ++x)
        EXPECT_EQ(img.rowTable[1][x - 10], 5) << "row without runs is filled";
}

TEST(WorkImageBordered, ThresholdRegionAndMorphology) {
    CSource src(8, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            src.At(x, y) = static_cast<uint8_t>(x * 30);
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(1, 1, 6, 4), true));
    CBorderedImage img;
    // Grey values are 30 times x, so level 100 splits between x = 3 (90) and x = 4 (120).
    ASSERT_EQ(img.ThresholdRegion(src.rows.data(), region.rows, region.bounds, 100, 7, 0, 1, 0), 0);
    for (int x = 1; x <= 6; ++x)
        EXPECT_EQ(*img.Pixel(x, 2), x * 30 < 100 ? 0 : 1) << x;
    ASSERT_EQ(img.ThresholdRegion(src.rows.data(), region.rows, region.bounds, 0, 7, 0, 1, 0), 0);
    EXPECT_EQ(*img.Pixel(1, 1), 1); // level 0: everything above

    // A lone pixel disappears by erosion; dilation grows it into a 3x3 block.
    CBorderedImage bin;
    ASSERT_EQ(bin.AllocateSize(7, 7), 0);
    bin.rowTable[3][3] = 1;
    // One step each way turns the single pixel into 3 x 3 = 9.
    ASSERT_EQ(bin.Dilate(1, 1), 0);
    int ones = 0;
    for (int k = 0; k < 7; ++k)
        for (int x = 0; x < 7; ++x)
            ones += bin.rowTable[k][x];
    EXPECT_EQ(ones, 9);
    EXPECT_EQ(bin.rowTable[2][2], 1);
    // Only the centre of the 3 x 3 block has a full neighbourhood, so erosion gives back the
    // single pixel.
    ASSERT_EQ(bin.Erode(1, 1), 0);
    EXPECT_EQ(bin.rowTable[3][3], 1);
    EXPECT_EQ(bin.rowTable[2][2], 0);
    bin.Invert01();
    EXPECT_EQ(bin.rowTable[3][3], 0);
    EXPECT_EQ(bin.rowTable[0][0], 1);
    int32_t hist[256] = {};
    CRunRegion all;
    all.FromRect(CIntRect(0, 0, 6, 6), true);
    bin.RegionHistogram(all, hist);
    // After inversion the former single pixel is the one 0 among 7 x 7 = 49 pixels, which leaves
    // 48 ones.
    EXPECT_EQ(hist[0], 1);
    EXPECT_EQ(hist[1], 48);
}

TEST(WorkImageBordered, BlockThresholds) {
    CSource src(24, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 24; ++x)
            src.At(x, y) = x < 12 ? static_cast<uint8_t>(x % 2 ? 200 : 100) : 50; // right half flat
    CBorderedImage img;
    // Block size 3 is raised to 10: blocks x 0..9, 10..19, 20..23.
    ASSERT_EQ(img.ThresholdBlocksMinMax(src.rows.data(), CIntRect(0, 0, 23, 11), 5000, 9, 0, 1, 3, 20), 0);
    // The left block spans 100..200, so half the range puts the threshold at 150: 100 falls below
    // it and 200 does not.
    EXPECT_EQ(*img.Pixel(0, 0), 0);
    EXPECT_EQ(*img.Pixel(1, 0), 1);
    // Block 10..19 spans 50..200: t = 50 + 75 = 125.
    EXPECT_EQ(*img.Pixel(10, 0), 0);
    EXPECT_EQ(*img.Pixel(11, 0), 1);
    EXPECT_EQ(*img.Pixel(12, 0), 0);
    EXPECT_EQ(*img.Pixel(21, 5), 9); // flat block takes the border value
    EXPECT_EQ(img.rowTable[0][-1], 9);

    ASSERT_EQ(img.ThresholdBlocksLevels(src.rows.data(), CIntRect(0, 0, 23, 11), 5000, 9, 0, 1, 3, 20), 0);
    // Blocks of 12: the left block thresholds at 150, the flat right one at 256 (all below).
    EXPECT_EQ(*img.Pixel(0, 3), 0);
    EXPECT_EQ(*img.Pixel(1, 3), 1);
    EXPECT_EQ(*img.Pixel(15, 3), 0);
    ASSERT_EQ(img.ThresholdBlocksLevels(src.rows.data(), CIntRect(0, 0, 23, 11), 5000, 9, 4, 3, 3, 20), 0);
    EXPECT_EQ(*img.Pixel(15, 3), 3); // below > above: threshold 0 gives the smaller value
}

TEST(WorkImageBordered, EdgeImages) {
    CSource src(6, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            src.At(x, y) = x >= 3 ? 200 : 0;
    CBorderedImage img;
    ASSERT_EQ(img.EdgeMagnitudeImage(src.rows.data(), CIntRect(0, 0, 5, 3)), 0);
    // Roberts cross over columns 2/3: |0 - 200| + |200 - 0| = 400, halved.
    EXPECT_EQ(*img.Pixel(3, 0), 200);
    // Each result is stored at the right column of the pair compared, so the step between columns
    // 2 and 3 shows at x = 3. Pixel 2 compares columns 1 and 2, which are equal.
    EXPECT_EQ(*img.Pixel(2, 0), 0);
    EXPECT_EQ(*img.Pixel(0, 1), 0);
    EXPECT_EQ(*img.Pixel(3, 3), 0); // last row cleared
    // The level 100 applies to the halved sum. The step gives 200 and takes the high value, while
    // the flat columns 3 and 4 give 0 and the low value.
    ASSERT_EQ(img.EdgeImage(src.rows.data(), CIntRect(0, 0, 5, 3), 100, 1, 2), 0);
    EXPECT_EQ(*img.Pixel(3, 1), 2);
    EXPECT_EQ(*img.Pixel(4, 1), 1);
}

TEST(WorkImageBordered, ClearBorderConnectedKeepsInnerObjects) {
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(0, 0, 11, 9), true));
    CBorderedImage img;
    ASSERT_EQ(img.Allocate(region.bounds, 0), 0);
    // Both corners are included in the rectangle drawn.
    auto set = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                *img.Pixel(x, y) = 1;
    };
    set(0, 0, 2, 9);  // touches the outline: a big snake down the left edge
    set(2, 9, 11, 9); // and along the bottom
    set(5, 3, 7, 5);  // inner object
    img.ClearBorderConnected(region);
    int ones = 0;
    for (int y = 0; y <= 9; ++y)
        for (int x = 0; x <= 11; ++x)
            ones += *img.Pixel(x, y);
    // Only the 3 x 3 inner object is left. The bars are 3 and 1 pixels thick, so the fill must
    // travel inwards and not just strip the outermost pixels.
    EXPECT_EQ(ones, 9);
    EXPECT_EQ(*img.Pixel(6, 4), 1);

    // Only outline-touching pixels: nothing remains.
    CBorderedImage edge;
    ASSERT_EQ(edge.Allocate(region.bounds, 0), 0);
    for (int x = 0; x <= 11; ++x)
        *edge.Pixel(x, 0) = 1;
    edge.ClearBorderConnected(region);
    for (int x = 0; x <= 11; ++x)
        EXPECT_EQ(*edge.Pixel(x, 0), 0);
}
