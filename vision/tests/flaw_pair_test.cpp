// Reference and tolerance image pair: teaching, the tolerance from local contrast, widening by a
// shifted image, thresholding a difference and the stored form.

#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/color_image.h"
#include "vision/flaw/model_mask_images.h"
#include "vision/tests/contour_test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Returns a region made with new, which the caller owns; the tests put it straight into a
// unique_ptr. Both corners are inclusive, so 0 to 19 covers 20 columns.
CRunRegion* RectRegion(int x0, int y0, int x1, int y1) {
    auto* region = new CRunRegion();
    EXPECT_TRUE(region->FromRect(CIntRect(x0, y0, x1, y1), true));
    return region;
}

// Vertical step between columns 9 and 10: left `low`, right `low + step`.
void MakeStep(CImageBuffer& image, int low, int step) {
    // A failed ASSERT leaves only this helper, not the calling test. The sum low + step must stay
    // within 255, because the cast below would wrap it.
    ASSERT_TRUE(MakeImage(image, 20, 12, 0));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x)
            image.GetRows()[y][x] = static_cast<uint8_t>(x < 10 ? low : low + step);
}

// Coordinates are those of the source image, also when the pair's window starts elsewhere. They
// must lie inside that window, as nothing is checked here.
uint8_t Tol(const CModelMaskImages& pair, int x, int y) {
    return pair.tolerance->GetPlaneRows(PLANE_GREY)[y][x];
}

} // namespace

TEST(FlawPair, ToleranceOfAStepEdge) {
    struct Case {
        int step;
        int nextToStep;
    };
    // 110 % of the step, integer division, limited to 255.
    for (const Case c : {Case{100, 110}, Case{231, 254}, Case{233, 255}, Case{255, 255}}) {
        // Worked through: 100 gives 110, 231 gives 25410 / 100 = 254, and 233 gives 256, the first
        // result that needs the limit. A step of 255 would give 280 and is limited as well.
        SCOPED_TRACE(c.step);
        CImageBuffer image;
        MakeStep(image, 0, c.step);
        std::unique_ptr<CRunRegion> region(RectRegion(0, 0, 19, 11));
        CModelMaskImages pair;
        ASSERT_TRUE(pair.Train(image, *region, true));
        ASSERT_FALSE(pair.IsEmpty());
        EXPECT_FALSE(pair.IsColor());
        for (int y = 1; y < 11; ++y) {
            // Both pixels beside the step get the same tolerance, so a pixel's contrast counts
            // towards either neighbour. Four pixels away the image is flat and the tolerance is 0.
            EXPECT_EQ(Tol(pair, 9, y), c.nextToStep);
            EXPECT_EQ(Tol(pair, 10, y), c.nextToStep);
            EXPECT_EQ(Tol(pair, 5, y), 0);
            EXPECT_EQ(Tol(pair, 14, y), 0);
            // The outermost pixels of the window lack a neighbour on one side, so they get 255 and
            // tolerate any difference.
            EXPECT_EQ(Tol(pair, 0, y), 255);
            EXPECT_EQ(Tol(pair, 19, y), 255);
        }
        for (int x = 0; x < 20; ++x) {
            EXPECT_EQ(Tol(pair, x, 0), 255);
            EXPECT_EQ(Tol(pair, x, 11), 255);
        }
    }
}

TEST(FlawPair, NarrowReferenceToleratesEverything) {
    CImageBuffer image;
    MakeStep(image, 0, 100);
    for (int width : {1, 2}) {
        // With one or two columns each pixel lies on the window's border, so no pixel is left for
        // a contrast value and the whole tolerance is 255.
        std::unique_ptr<CRunRegion> region(RectRegion(8, 0, 8 + width - 1, 11));
        CModelMaskImages pair;
        ASSERT_TRUE(pair.Train(image, *region, true));
        for (int y = 0; y < 12; ++y)
            for (int x = 8; x < 8 + width; ++x)
                EXPECT_EQ(Tol(pair, x, y), 255);
    }
}

TEST(FlawPair, TrainingCutsTheRegionToTheImage) {
    CImageBuffer image;
    MakeStep(image, 40, 100);
    image.level = 1;
    // The region covers x 12 to 30 and y -5 to 6, the image x 0 to 19 and y 0 to 11. What they
    // share is x 12 to 19 and y 0 to 6. All of it lies right of the step, so each pixel and the
    // mean are 40 + 100 = 140.
    std::unique_ptr<CRunRegion> partly(RectRegion(12, -5, 30, 6));
    CModelMaskImages pair;
    ASSERT_TRUE(pair.Train(image, *partly, false));
    EXPECT_EQ(pair.reference->x0, 12);
    EXPECT_EQ(pair.reference->y0, 0);
    EXPECT_EQ(pair.reference->x1, 19);
    EXPECT_EQ(pair.reference->y1, 6);
    EXPECT_EQ(pair.reference->GetPlaneRows(PLANE_GREY)[3][15], 140);
    EXPECT_DOUBLE_EQ(pair.reference->GetGreyMean(), 140.0);
    EXPECT_EQ(pair.reference->level, 1);
    EXPECT_EQ(pair.tolerance->level, 1);
    EXPECT_EQ(Tol(pair, 19, 6), 0); // no tolerance built: all zero
    EXPECT_STREQ(pair.reference->GetName().operator const char*(), "Model");
    EXPECT_STREQ(pair.tolerance->GetName().operator const char*(), "Mask");

    std::unique_ptr<CRunRegion> outside(RectRegion(40, 40, 50, 50));
    // Region and image share no pixel, so there is nothing to teach and Train reports failure.
    EXPECT_FALSE(pair.Train(image, *outside, true));
}

TEST(FlawPair, ColourPairWorksOnEachPlane) {
    CColorImage image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    image.Fill(0);
    for (int y = 0; y < 10; ++y)
        for (int x = 5; x < 10; ++x)
            image.GetGreenRows()[y][x] = 100;
    std::unique_ptr<CRunRegion> region(RectRegion(0, 0, 9, 9));
    CModelMaskImages pair;
    ASSERT_TRUE(pair.Train(image, *region, true));
    ASSERT_TRUE(pair.IsColor());
    EXPECT_EQ(pair.tolerance->GetPlaneRows(PLANE_GREEN)[4][4], 110);
    // Only green has a step, between columns 4 and 5. Zero in red and blue shows that contrast in
    // one plane does not loosen the others.
    EXPECT_EQ(pair.tolerance->GetPlaneRows(PLANE_RED)[4][4], 0);
    EXPECT_EQ(pair.tolerance->GetPlaneRows(PLANE_BLUE)[4][5], 0);
}

TEST(FlawPair, AddShiftedSaturatesInsideTheOverlap) {
    CImageBuffer image;
    MakeStep(image, 0, 100);
    std::unique_ptr<CRunRegion> region(RectRegion(0, 0, 19, 11));
    CModelMaskImages pair;
    // Without a built tolerance the mask starts at zero, so the values below are the added amounts
    // alone.
    ASSERT_TRUE(pair.Train(image, *region, false));

    CImageBuffer added;
    ASSERT_TRUE(MakeImage(added, 20, 12, 0));
    for (int x = 0; x < 20; ++x)
        added.GetRows()[5][x] = static_cast<uint8_t>(x * 10);
    ASSERT_TRUE(pair.AddShiftedToMask(added, 3, 1));
    // tolerance(x, 4) takes added(x + 3, 5); columns past 16 have no source.
    EXPECT_EQ(Tol(pair, 0, 4), 30);
    // Column 16 takes column 19, which holds 190. Column 17 would need column 20, outside the
    // image, and keeps its 0.
    EXPECT_EQ(Tol(pair, 16, 4), 190);
    EXPECT_EQ(Tol(pair, 17, 4), 0);
    EXPECT_EQ(Tol(pair, 0, 5), 0);
    ASSERT_TRUE(pair.AddShiftedToMask(added, 3, 1));
    // The second pass adds to the first: 190 + 190 = 380 stops at 255, while column 5 reaches 80 +
    // 80 = 160.
    EXPECT_EQ(Tol(pair, 16, 4), 255);
    EXPECT_EQ(Tol(pair, 5, 4), 160);

    CColorImage3 colour;
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(19, 11), 1));
    colour.Fill(50);
    // A colour image does not fit a grey pair and is refused before anything is added; otherwise
    // column 5 would now hold 210.
    EXPECT_FALSE(pair.AddShiftedToMask(colour, 0, 0));
    EXPECT_EQ(Tol(pair, 5, 4), 160);
}

TEST(FlawPair, ThresholdDifferenceTable) {
    CImageBuffer difference;
    // One pixel for each grey value, so a single row covers the whole range.
    ASSERT_TRUE(MakeImage(difference, 256, 1, 0));
    for (int x = 0; x < 256; ++x)
        difference.GetRows()[0][x] = static_cast<uint8_t>(x);
    // Thresholding works on a pair that was not taught, since it needs only the difference image.
    CModelMaskImages pair;
    struct Case {
        int threshold;
        bool ok;
        int ones;
    };
    for (const Case c : {Case{0, true, 256}, Case{25, true, 231}, Case{255, true, 1}, Case{256, false, 0},
                         Case{-1, false, 0}}) {
        SCOPED_TRACE(c.threshold);
        CImageBuffer work;
        ASSERT_EQ(pair.ThresholdDifference(&difference, &work, c.threshold, nullptr), c.ok);
        if (!c.ok)
            continue;
        int ones = 0;
        for (int x = 0; x < 256; ++x) {
            ones += work.GetRows()[0][x];
            // The limit itself counts as a flaw pixel, so 256 - threshold pixels are set, for
            // example 231 for 25. The output holds 0 and 1, which is why the sum above is a count.
            EXPECT_EQ(work.GetRows()[0][x], x >= c.threshold ? 1 : 0);
        }
        EXPECT_EQ(ones, c.ones);
    }
    EXPECT_FALSE(pair.ThresholdDifference(nullptr, nullptr, 10, nullptr));
}

TEST(FlawPair, ColourDifferenceTakesTheLargestPlane) {
    CColorImage difference;
    ASSERT_TRUE(difference.SetWindow(CPackedPoint(0, 0), CPackedPoint(2, 0), 1));
    difference.Fill(0);
    // Each pixel differs in one plane only, by 30, 9 and 10. Against a threshold of 10 the second
    // pixel alone stays clear.
    difference.GetRedRows()[0][0] = 30;
    difference.GetBlueRows()[0][1] = 9;
    difference.GetGreenRows()[0][2] = 10;
    CImageBuffer work;
    CModelMaskImages pair;
    ASSERT_TRUE(pair.ThresholdDifference(&difference, &work, 10, nullptr));
    EXPECT_EQ(work.GetRows()[0][0], 1);
    EXPECT_EQ(work.GetRows()[0][1], 0);
    EXPECT_EQ(work.GetRows()[0][2], 1);
    // The call leaves the largest plane value in the difference image itself, so the caller's
    // image is changed.
    EXPECT_EQ(difference.GetRows()[0][0], 30);
    EXPECT_EQ(difference.GetRows()[0][1], 9);
}

TEST(FlawPair, StoredFormRoundTrips) {
    CImageBuffer image;
    MakeStep(image, 20, 100);
    std::unique_ptr<CRunRegion> region(RectRegion(2, 2, 17, 9));
    CModelMaskImages pair;
    ASSERT_TRUE(pair.Train(image, *region, true));
    VectorOutStream out;
    ASSERT_EQ(pair.Write(out), 0);

    CModelMaskImages copy;
    CZorRawInStream in(out.bytes.data(), int(out.bytes.size()));
    ASSERT_EQ(copy.Read(in), 0);
    EXPECT_EQ(in.GetRemaining(), 0);
    ASSERT_FALSE(copy.IsEmpty());
    EXPECT_EQ(copy.tolerance->x0, 2);
    EXPECT_EQ(copy.tolerance->y1, 9);
    for (int y = 2; y <= 9; ++y)
        for (int x = 2; x <= 17; ++x) {
            EXPECT_EQ(Tol(copy, x, y), Tol(pair, x, y));
            EXPECT_EQ(copy.reference->GetRows()[y][x], pair.reference->GetRows()[y][x]);
        }

    // An invalid pair is one byte; reading it keeps the images but the pair counts as empty.
    CModelMaskImages invalid;
    VectorOutStream one;
    ASSERT_EQ(invalid.Write(one), 0);
    ASSERT_EQ(one.bytes.size(), 1u);
    CZorRawInStream in1(one.bytes.data(), 1);
    ASSERT_EQ(copy.Read(in1), 0);
    EXPECT_TRUE(copy.IsEmpty());
    // The old images are still there after the pair became invalid, so a caller must test IsEmpty
    // and not the pointers.
    EXPECT_NE(copy.reference, nullptr);
}

TEST(FlawPair, DamagedStoredFormLeavesThePairReset) {
    CImageBuffer image;
    MakeStep(image, 20, 100);
    std::unique_ptr<CRunRegion> region(RectRegion(2, 2, 17, 9));
    CModelMaskImages pair;
    ASSERT_TRUE(pair.Train(image, *region, true));
    VectorOutStream out;
    ASSERT_EQ(pair.Write(out), 0);
    // Cut short: the tolerance image is missing its pixels.
    {
        CModelMaskImages copy;
        CZorRawInStream in(out.bytes.data(), int(out.bytes.size()) - 10);
        EXPECT_NE(copy.Read(in), 0);
        EXPECT_TRUE(copy.IsEmpty());
        // The reference was complete in the stream, yet it is dropped too: a failed read leaves no
        // half-filled pair.
        EXPECT_EQ(copy.reference, nullptr);
    }
    // A tolerance image of another window than the reference.
    {
        CModelMaskImages other;
        std::unique_ptr<CRunRegion> smaller(RectRegion(2, 2, 10, 9));
        ASSERT_TRUE(other.Train(image, *smaller, true));
        VectorOutStream mixed;
        // Builds the stored form by hand: the valid flag, a second flag, then reference and
        // tolerance. Both images are good on their own, but one ends at x 17 and the other at x
        // 10, so only a comparison of the windows can give the -78.
        mixed.WriteBool(true);
        mixed.WriteBool(false);
        ASSERT_EQ(pair.reference->Write(mixed), 0);
        ASSERT_EQ(other.tolerance->Write(mixed), 0);
        CModelMaskImages copy;
        CZorRawInStream in(mixed.bytes.data(), int(mixed.bytes.size()));
        EXPECT_EQ(copy.Read(in), -78);
        EXPECT_TRUE(copy.IsEmpty());
    }
}
