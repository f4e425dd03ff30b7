/*
 * Checks the affine and rotation filters against pixels that can be predicted by hand. Random
 * source images go through shifts, a quarter turn and unit rotations, and the target is compared
 * with the source at the computed position. A filter is given its source first, then applied to a
 * rectangle or region, and its target is read afterwards. Refused inputs, such as a mask of
 * another size or mixed colour and grey images, are covered as well.
 */
#include "imaging/geometry/run_region.h"
#include "imaging/geometry/similarity_pose.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_buffer.h"
#include "vision/filters/warp_filters.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Values run from 1 to 255 and leave out 0, so a 0 in a target means that no source pixel was
// copied there.
void Fill(CImageBuffer& image, int w, int h, uint32_t seed) {
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1));
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.GetRows()[y][x] = static_cast<uint8_t>(1 + rng() % 255);
}

TEST(Warp, IdentityShiftAndMask) {
    CImageBuffer src, mask;
    Fill(src, 30, 20, 1);
    Fill(mask, 30, 20, 2);
    CIPAffineTransform affine;
    affine.SetSource(&src);
    CSimilarityPose identity;
    ASSERT_TRUE(affine.Apply(CIntRect(2, 2, 27, 17), identity, nullptr, nullptr));
    for (int y = 2; y <= 17; ++y)
        for (int x = 2; x <= 27; ++x)
            ASSERT_EQ(affine.GetTarget()->GetRows()[y][x], src.GetRows()[y][x]);

    // One pixel to the right: the first column samples the column to its left, outside at 0.
    CSimilarityPose right;
    // Shifts are in units of 1/16384 pixel, so this is exactly one pixel.
    right.tx = 16384;
    ASSERT_TRUE(affine.Apply(CIntRect(0, 0, 29, 19), right, nullptr, &mask));
    CZORImage* t = affine.GetTarget();
    CZORImage* m = affine.GetMaskTarget();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(t->GetRows()[5][0], 0);
    // Where the sample falls outside the source the target gets 0 and the mask 255; elsewhere the
    // mask moves together with the image.
    EXPECT_EQ(m->GetRows()[5][0], 255);
    EXPECT_EQ(t->GetRows()[5][1], src.GetRows()[5][0]);
    EXPECT_EQ(m->GetRows()[5][1], mask.GetRows()[5][0]);

    // Half a pixel: rounds to the right column.
    CSimilarityPose half;
    half.tx = -8192;
    // Column 3 samples 3.5 and takes column 4. The rectangle stops at 28, whose sample at 28.5
    // rounds to 29, the last source column.
    ASSERT_TRUE(affine.Apply(CIntRect(0, 0, 28, 19), half, nullptr, nullptr));
    EXPECT_EQ(affine.GetTarget()->GetRows()[5][3], src.GetRows()[5][4]);

    // A mask of another window is refused.
    CImageBuffer small;
    Fill(small, 10, 10, 3);
    EXPECT_FALSE(affine.Apply(CIntRect(0, 0, 9, 9), identity, nullptr, &small));
}

TEST(Warp, QuarterTurnAboutTheCentre) {
    CImageBuffer src;
    Fill(src, 21, 21, 4);
    CIPAffineTransform affine;
    affine.SetSource(&src);
    CSimilarityPose turn;
    // Angles are in 1/16384 degree. With 21 pixels a side the centre is pixel 10 itself, so the
    // turned positions fall exactly on source pixels and a full match can be demanded.
    turn.angle = 90 * 16384;
    turn.cx = 10 * 16384;
    turn.cy = 10 * 16384;
    ASSERT_TRUE(affine.Apply(CIntRect(0, 0, 20, 20), turn, nullptr, nullptr));
    // The target at p holds the source at the inverse-rotated p.
    int same = 0;
    for (int y = 0; y <= 20; ++y)
        for (int x = 0; x <= 20; ++x) {
            // This simplifies to source (y, 20 - x): target (20, 0) holds source (0, 0), and
            // target (0, 0) holds source (0, 20).
            const int sx = 10 + (y - 10), sy = 10 - (x - 10);
            same += affine.GetTarget()->GetRows()[y][x] == src.GetRows()[sy][sx];
        }
    EXPECT_EQ(same, 21 * 21);
}

TEST(Warp, RotateCopiesExceptSinglePixelRuns) {
    CImageBuffer src;
    Fill(src, 16, 12, 5);
    CIPRotate rotate;
    rotate.SetSource(&src);
    CRotationRecord unit;
    ASSERT_EQ(0, rotate.Apply(CIntRect(0, 0, 15, 11), unit, CPackedPoint(8, 6), nullptr, nullptr));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(rotate.GetTarget()->GetRows()[y][x], src.GetRows()[y][x]);
    // The rectangle is one column wide, so each row is a run of a single pixel and is not copied;
    // the target shows 0 where the source cannot.
    ASSERT_EQ(0, rotate.Apply(CIntRect(4, 0, 4, 11), unit, CPackedPoint(8, 6), nullptr, nullptr));
    EXPECT_EQ(rotate.GetTarget()->GetRows()[3][4], 0);
    CRunRegion region;
    ASSERT_TRUE(region.FromRect(CIntRect(2, 2, 9, 7), true));
    ASSERT_EQ(0, rotate.ApplyToRegion(region, unit, CPackedPoint(8, 6), nullptr, nullptr));
    EXPECT_EQ(rotate.GetTarget()->GetRows()[4][5], src.GetRows()[4][5]);

    // Colour planes need colour on both sides.
    CColorImage colour;
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(15, 11), 1));
    colour.Fill(9);
    CImageBuffer grey;
    CIPRotate mixed;
    mixed.SetImages(&colour, &grey);
    // The colour source has a grey target here, and the call is refused with -78; the same call
    // with a colour target succeeds below.
    EXPECT_EQ(-78, mixed.Apply(CIntRect(0, 0, 15, 11), unit, CPackedPoint(8, 6), nullptr, nullptr));
    CColorImage out;
    CIPRotate both;
    both.SetImages(&colour, &out);
    EXPECT_EQ(0, both.Apply(CIntRect(0, 0, 15, 11), unit, CPackedPoint(8, 6), nullptr, nullptr));
    EXPECT_EQ(out.GetRedRows()[3][3], 9);
    EXPECT_EQ(out.GetRows()[3][3], 9);
}

} // namespace
