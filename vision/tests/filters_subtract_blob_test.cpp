// Subtraction, reconstruction, blob and segmentation filters, and the field-of-view background
// subtraction through them.

#include "imaging/calib_store/fov_balance.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/color_image.h"
#include "vision/blob/blob_extract_params.h"
#include "vision/filters/blob_filters.h"
#include "vision/filters/reconstruct_filter.h"
#include "vision/filters/subtract_filter.h"

#include <gtest/gtest.h>

namespace {

// The corners are inclusive, so (0, 0)-(9, 4) is a 10 x 5 image. A failed ASSERT returns from this
// helper only, not from the calling test.
void Grey(CImageBuffer& image, int x0, int y0, int x1, int y1, uint8_t value) {
    ASSERT_TRUE(image.SetWindow(CPackedPoint(x0, y0), CPackedPoint(x1, y1), 1));
    image.Fill(value);
}

uint8_t At(const CZORImage& image, int x, int y) { return image.GetRows()[y][x]; }

} // namespace

// One output image serves all the cases, while each case builds a new filter, so no offset,
// reference or tolerance carries over from one to the next.
TEST(SubtractFilter, ModesAndTolerance) {
    CImageBuffer src, ref, out;
    Grey(src, 0, 0, 9, 4, 10);
    Grey(ref, 0, 0, 9, 4, 30);
    struct Case {
        bool clip;
        uint8_t want;
    } cases[] = {{true, 0}, {false, 20}};
    // Source minus reference is 10 - 30 = -20. With clipping the negative result becomes 0,
    // without it the absolute value 20 is stored.
    for (const Case& c : cases) {
        CSubtractFilter f;
        f.SetImages(&src, &out);
        f.SetReferenceImage(&ref);
        ASSERT_EQ(f.Subtract(CPackedPoint(0, 0), CPackedPoint(9, 4), nullptr, c.clip, false), 0);
        EXPECT_EQ(At(out, 3, 2), c.want);
    }
    // Reference equal to the source: 0.
    CSubtractFilter same;
    same.SetImages(&src, &out);
    same.SetReferenceImage(&src);
    ASSERT_EQ(same.Subtract(CPackedPoint(0, 0), CPackedPoint(9, 4), nullptr, false, false), 0);
    EXPECT_EQ(At(out, 9, 4), 0);

    // Offset (5, 0) with a narrower reference: the working rectangle is cut, the rest 0.
    CImageBuffer narrow;
    Grey(narrow, 0, 0, 2, 4, 4);
    CSubtractFilter shifted;
    shifted.SetImages(&src, &out);
    shifted.SetReferenceImage(&narrow);
    // Source column x is compared with reference column x - 5, so reference columns 0..2 cover
    // source columns 5..7. There the result is 10 - 4 = 6, and columns 4 and 8 have no partner and
    // read 0.
    shifted.xOffset = 5;
    ASSERT_EQ(shifted.Subtract(CPackedPoint(0, 0), CPackedPoint(9, 4), nullptr, false, false), 0);
    EXPECT_EQ(At(out, 4, 1), 0);
    EXPECT_EQ(At(out, 5, 1), 6);
    EXPECT_EQ(At(out, 7, 1), 6);
    EXPECT_EQ(At(out, 8, 1), 0);

    // Single row: every row against the reference's top row, and a reference row narrower than
    // the rectangle is read only within its columns.
    CImageBuffer row;
    Grey(row, 0, 0, 5, 0, 3);
    CSubtractFilter single;
    single.SetImages(&src, &out);
    single.SetReferenceImage(&row);
    // The last argument selects the single-row mode. Row 4 has no counterpart in the one-row
    // reference, yet it gives 10 - 3 = 7. Column 6 lies beyond the reference's last column, 5, and
    // gives 0.
    ASSERT_EQ(single.Subtract(CPackedPoint(0, 0), CPackedPoint(9, 4), nullptr, true, true), 0);
    EXPECT_EQ(At(out, 5, 4), 7);
    EXPECT_EQ(At(out, 6, 4), 0);

    // Tolerance 15 with source 100, reference 90 and 120.
    CImageBuffer s100, r90, tol;
    Grey(s100, 0, 0, 3, 3, 100);
    Grey(r90, 0, 0, 3, 3, 90);
    Grey(tol, 0, 0, 3, 3, 15);
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(0, 0, 3, 3), true));
    struct TolCase {
        uint8_t source;
        int mode;
        uint8_t want;
    } tolCases[] = {{100, 0, 0}, {120, 0, 15}, {120, 1, 15}, {120, 2, 0}, {60, 2, 15}};
    // The tolerance is taken off the absolute difference from 90. Source 100 differs by 10, within
    // 15, and gives 0; 120 differs by 30 and gives 15. Mode 2 drops the brighter 120 but reports
    // the darker 60, also 30 away, as 15.
    for (const TolCase& c : tolCases) {
        // The source image is shared by all the cases, so it is refilled before each run.
        s100.Fill(c.source);
        CSubtractFilter f;
        f.SetImages(&s100, &out);
        f.SetReferenceImage(&r90);
        f.SetToleranceImage(&tol);
        ASSERT_EQ(f.SubtractRegion(region, c.mode, nullptr), 0);
        EXPECT_EQ(At(out, 1, 1), c.want) << int(c.source) << " mode " << c.mode;
    }
    CSubtractFilter none;
    none.SetImages(&src, &out);
    // Running without a reference image returns the error -64.
    EXPECT_EQ(none.Subtract(CPackedPoint(0, 0), CPackedPoint(9, 4), nullptr, true, false), -64);
}

TEST(ReconstructFilter, FillsThePitInAnImage) {
    CImageBuffer src;
    Grey(src, 0, 0, 19, 19, 50);
    // A 10 x 10 plateau of 100 stands on a ground of 50, with a 4 x 4 pit of 10 in its middle.
    // Filling must raise the pit to its rim, 100, and leave the ground at 50.
    for (int y = 5; y <= 14; ++y)
        for (int x = 5; x <= 14; ++x)
            src.GetRows()[y][x] = (x >= 8 && x <= 11 && y >= 8 && y <= 11) ? 10 : 100;
    CReconstructFilter f;
    // With a null target the result is read from GetTarget(), so `src` stays unfilled for the
    // second filter.
    f.SetImages(&src, nullptr);
    ASSERT_EQ(f.ReconstructAscending(CPackedPoint(0, 0), CPackedPoint(19, 19), 4, nullptr), 0);
    EXPECT_EQ(At(*f.GetTarget(), 9, 9), 100);
    EXPECT_EQ(At(*f.GetTarget(), 1, 1), 50);
    // In place over the whole window gives the same.
    CReconstructFilter g;
    g.SetImages(&src, &src);
    // This run overwrites `src`, so it has to come last. It reports success as 1, whereas
    // ReconstructAscending returns 0.
    ASSERT_EQ(g.FillHolesIterative(CPackedPoint(0, 0), CPackedPoint(19, 19), 4), 1);
    EXPECT_EQ(At(src, 9, 9), 100);
}

TEST(BlobFilter, KeepsSurvivingBlobsSourcePixels) {
    CImageBuffer src, out;
    Grey(src, 0, 0, 39, 29, 20);
    // The spot is 8 x 6 = 48 pixels with the values 160 to 167, one per column. An output of 162
    // at x = 12 therefore shows that source pixels are kept, not a mark or a mean.
    for (int y = 10; y <= 15; ++y)
        for (int x = 10; x <= 17; ++x)
            src.GetRows()[y][x] = uint8_t(150 + x);
    CBlobExtractParams params;
    params.polarity = 1;
    params.minimumArea = 5;
    CIPBlobFilter f;
    f.SetImages(&src, &out);
    ASSERT_EQ(f.Apply(CPackedPoint(0, 0), CPackedPoint(39, 29), 50, params, nullptr), 0);
    EXPECT_EQ(params.maximumBlobCount, 5000);
    EXPECT_EQ(At(out, 12, 12), 162);
    EXPECT_EQ(At(out, 2, 2), 0);
    EXPECT_EQ(out.bilevel, 1);
    // Parameters rejecting every blob clear the rectangle.
    params.minimumArea = 100;
    // The spot's 48 pixels are fewer than 100, so it is rejected. The pixel held 162 after the
    // first run, so the 0 shows that old output is cleared.
    ASSERT_EQ(f.Apply(CPackedPoint(0, 0), CPackedPoint(39, 29), 50, params, nullptr), 0);
    EXPECT_EQ(At(out, 12, 12), 0);
    // In a region that cuts the spot, the spot touches the region's edge and is dropped.
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(0, 0, 13, 29), true));
    // The region keeps columns 10..13 of the spot, 24 pixels. The minimum goes back to 5 so that
    // the area cannot be the reason for dropping it.
    params.minimumArea = 5;
    ASSERT_EQ(f.ApplyInRegion(region, 50, params, nullptr), 0);
    EXPECT_EQ(At(out, 12, 12), 0);
}

TEST(SegmentationFilter, PaintsEachRegionWithItsMean) {
    CImageBuffer src, out;
    Grey(src, 0, 0, 39, 29, 0);
    // The left half varies between 40 and 42, with a mean near 41, and the right half is a flat
    // 200. Steps of at most 2 stay far below the threshold of 20, so only the jump at x = 20 forms
    // an edge.
    for (int y = 0; y <= 29; ++y)
        for (int x = 0; x <= 39; ++x)
            src.GetRows()[y][x] = uint8_t(x < 20 ? 40 + (x + y) % 3 : 200);
    CBlobExtractParams params;
    params.minimumArea = 10;
    // Both halves touch the image border and would be lost if edge blobs were dropped.
    params.keepEdgeBlobs = 1;
    // A thinned edge steps diagonally; only 4-connected regions stay apart across it.
    params.eightConnected = 0;
    CIPSegmentationFilter f;
    f.SetImages(&src, &out);
    ASSERT_EQ(f.Apply(CPackedPoint(0, 0), CPackedPoint(39, 29), 20, 1, params, nullptr), 0);
    EXPECT_EQ(params.maximumBlobCount, 5000);
    EXPECT_EQ(f.Extractor().BlobCount(), 2);
    EXPECT_NEAR(At(out, 5, 15), 41, 1);
    EXPECT_EQ(At(out, 35, 15), 200);
    // The edge between the halves is 0.
    bool edgeZero = false;
    // The search covers a few columns on both sides of the jump, because thinning may settle the
    // edge on either side of it.
    for (int x = 17; x <= 22; ++x)
        edgeZero |= At(out, x, 15) == 0;
    EXPECT_TRUE(edgeZero);
}

TEST(FovBackground, SubtractsTheTaughtBackground) {
    // The balance object reaches the subtraction through this registered function, so registration
    // comes before the first SubtractBackground call.
    RegisterFOVBackgroundSubtractor(SubtractFovBackground);
    CFOVBalance balance;
    CImageBuffer dark, live, out;
    Grey(dark, 0, 0, 7, 5, 30);
    Grey(live, 0, 0, 7, 5, 100);
    Grey(out, 0, 0, 7, 5, 9);
    ASSERT_EQ(balance.TeachBackground(&dark), 1);
    // Corners are packed with x in the low 16 bits and y above them, so c2 is (7, 5), the last
    // pixel of the 8 x 6 images.
    const uint32_t c1 = 0, c2 = 7 | 5u << 16;
    ASSERT_TRUE(balance.SubtractBackground(&live, &out, c1, c2, true, nullptr));
    EXPECT_EQ(At(out, 3, 3), 70);
    // Live 10 minus background 30 is -20, which gives 0 with the flag true and 20 with it false.
    // The earlier 100 - 30 = 70 is the same either way.
    live.Fill(10);
    ASSERT_TRUE(balance.SubtractBackground(&live, &out, c1, c2, true, nullptr));
    EXPECT_EQ(At(out, 3, 3), 0);
    ASSERT_TRUE(balance.SubtractBackground(&live, &out, c1, c2, false, nullptr));
    EXPECT_EQ(At(out, 3, 3), 20);
}
