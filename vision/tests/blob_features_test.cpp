// Blob features, accessors, the learned model's scoring, filtering, sorting and model lists.

#include "blob_test_util.h"

#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_mgr.h"
#include "vision/blob/blob_features.h"
#include "vision/blob/blob_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using CBlobFeatures = CBlobFeatureExtractor::CBlobFeatures;

// The minimum area of 0 keeps even one-pixel blobs, so each component away from the image edge
// gets a label. Labels start at 4, in the order in which the scan meets the blobs.
int Extract(CBlobFeatureExtractor& x, const CBinaryScene& s, bool eight = true) {
    CBlobExtractParams p;
    p.minimumArea = 0;
    p.eightConnected = eight;
    return ExtractScene(x, s, p);
}

// Brute-force central moments of a label from its pixels.
void PixelMoments(const CBlobFeatureExtractor& x, const CBinaryScene& s, int label, double* m) {
    // Two passes, because the moments need the finished centroid. The sums are not divided by the
    // pixel count, and m holds them in the order M20, M11, M02, M30, M21, M12, M03. The label must
    // own at least one pixel, or the centroid is 0 / 0.
    double n = 0, sx = 0, sy = 0;
    for (int y = 0; y < s.h; ++y)
        for (int xx = 0; xx < s.w; ++xx)
            if (LabelAt(x, xx, y) == label) {
                ++n;
                sx += xx;
                sy += y;
            }
    const double cx = sx / n, cy = sy / n;
    for (int i = 0; i < 7; ++i)
        m[i] = 0;
    for (int y = 0; y < s.h; ++y)
        for (int xx = 0; xx < s.w; ++xx)
            if (LabelAt(x, xx, y) == label) {
                const double dx = xx - cx, dy = y - cy;
                m[0] += dx * dx;
                m[1] += dx * dy;
                m[2] += dy * dy;
                m[3] += dx * dx * dx;
                m[4] += dx * dx * dy;
                m[5] += dx * dy * dy;
                m[6] += dy * dy * dy;
            }
}

} // namespace

TEST(BlobFeatures, OnePixelBarAndDisc) {
    CBinaryScene s(80, 60);
    s.Set(5, 5);              // label 4
    s.Rect(20, 10, 39, 10);   // label 5: 1 x 20 bar
    s.Disc(40, 35, 12);       // label 6
    CBlobFeatureExtractor x;
    ASSERT_EQ(Extract(x, s), 0);
    ASSERT_EQ(x.BlobCount(), 3);
    // This test reads the feature tables directly, so they have to be computed first; the GetBlob
    // accessors used in other tests do that on demand.
    ASSERT_EQ(ComputeBlobFeatures(0x1ffd, x, nullptr, nullptr), 0);
    EXPECT_EQ(x.area[4], 1.0);
    // -10000 stands for no angle: a single pixel has no spread in either direction, so no axis is
    // preferred. The disc below gets the same value because its spread is equal in both
    // directions.
    EXPECT_EQ(x.angle180[4], -10000.0);
    EXPECT_EQ(x.angle360[4], -10000.0);
    EXPECT_EQ(x.eccentricity[4], 1.0);
    EXPECT_EQ(x.farthestPoint[4].x, 5);
    EXPECT_EQ(x.farthestPoint[4].y, 5);
    EXPECT_EQ(x.radius[4], 0.0);
    EXPECT_EQ(x.farthestAngle[4], 0.0);
    EXPECT_EQ(x.perimeter[4], 4.0);

    EXPECT_NEAR(x.angle180[5], 0.0, 1e-12);
    EXPECT_NEAR(x.eccentricity[5], 0.0, 1e-12);
    // The perimeter counts outer pixel sides: 2 x (20 + 1) = 42 for the bar, as 4 for the single
    // pixel.
    EXPECT_EQ(x.perimeter[5], 42.0);
    // The bar's ends tie; the first pixel met (the run's start) wins.
    EXPECT_EQ(x.farthestPoint[5].x, 20);

    EXPECT_EQ(x.angle180[6], -10000.0);
    EXPECT_EQ(x.eccentricity[6], 1.0);
    EXPECT_NEAR(x.radius[6], 12.0, 0.6);
    EXPECT_NEAR(x.compactness[6], 1.0, 0.2);
}

TEST(BlobFeatures, RotatedEllipseAngleAndEccentricity) {
    CBinaryScene s(200, 160);
    const double a = 40, b = 20, t = 30 * M_PI / 180, c = std::cos(t), sn = std::sin(t);
    for (int y = 0; y < s.h; ++y)
        for (int xx = 0; xx < s.w; ++xx) {
            const double dx = xx - 100.3, dy = y - 80.6;
            // Turns the offset into the ellipse's own axes, u along the long one. The axis points
            // along (cos t, sin t) in image coordinates, so the positive angle runs from x towards
            // increasing rows.
            const double u = dx * c + dy * sn, v = -dx * sn + dy * c;
            if (u * u / (a * a) + v * v / (b * b) <= 1)
                s.Set(xx, y);
        }
    CBlobFeatureExtractor x;
    ASSERT_EQ(Extract(x, s), 0);
    double angle = 0, ecc = 0, angle360 = 0;
    ASSERT_TRUE(GetBlobAnglePA180(&angle, 4, x));
    ASSERT_TRUE(GetBlobEccentricity(&ecc, 4, x));
    ASSERT_TRUE(GetBlobAnglePA360(&angle360, 4, x));
    EXPECT_NEAR(angle, 30.0, 0.5);
    // Eccentricity here is the ratio of the smaller to the larger principal second moment, (20 /
    // 40)^2 = 0.25. It is therefore 1 for a disc and 0 for a thin line, the reverse of the usual
    // geometric definition.
    EXPECT_NEAR(ecc, 0.25, 0.01);
    // The 360 degree angle also chooses one end of the axis. Which end wins depends on the
    // rasterised outline, so both are accepted.
    EXPECT_TRUE(angle360 == angle || angle360 == angle + 180);
    double m[7];
    PixelMoments(x, s, 4, m);
    double got[7];
    GetBlobM20(&got[0], 4, x);
    GetBlobM11(&got[1], 4, x);
    GetBlobM02(&got[2], 4, x);
    GetBlobM30(&got[3], 4, x);
    GetBlobM21(&got[4], 4, x);
    GetBlobM12(&got[5], 4, x);
    GetBlobM03(&got[6], 4, x);
    // The tolerance is relative for large moments and absolute below 1, where third-order sums may
    // nearly cancel.
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(got[i], m[i], 1e-6 * std::max(1.0, std::fabs(m[i]))) << i;
}

TEST(BlobFeatures, AccessorsComputeOnlyWhatIsMissing) {
    CBinaryScene s(40, 30);
    s.Rect(5, 6, 14, 9);
    CBlobFeatureExtractor x;
    ASSERT_EQ(Extract(x, s), 0);
    double px = 0, m20 = 0;
    ASSERT_TRUE(GetBlobPositionX(&px, 4, x));
    EXPECT_DOUBLE_EQ(px, 9.5);
    // Keeps the address of the centroid table that the position call created. If the moment call
    // built the table again instead of reusing it, the address could change.
    const double* centroid = x.centroidX.get();
    ASSERT_TRUE(GetBlobM20(&m20, 4, x));
    EXPECT_EQ(x.centroidX.get(), centroid);
    EXPECT_NEAR(m20, 4 * 10 * (10 * 10 - 1) / 12.0, 1e-9); // sum of (x - cx)^2 over a 10 x 4 block
    int32_t w = 0, h = 0, x0 = 0, y1 = 0, area = 0;
    ASSERT_TRUE(GetBlobBoxWidth(&w, 4, x));
    ASSERT_TRUE(GetBlobBoxHeight(&h, 4, x));
    ASSERT_TRUE(GetBlobBoxX0(&x0, 4, x));
    ASSERT_TRUE(GetBlobBoxY1(&y1, 4, x));
    ASSERT_TRUE(GetBlobArea(&area, 4, x));
    EXPECT_EQ(w, 10);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(x0, 5);
    EXPECT_EQ(y1, 9);
    EXPECT_EQ(area, 40);
    // Starts away from 0 so that the expected 0, the direction of a block wider than it is high,
    // must have been written by the call.
    double angle = 5;
    EXPECT_TRUE(GetBlobAngle(&angle, 4, x, 3));
    EXPECT_EQ(angle, 0.0);
    // Labels that are no blob answer false with 0.
    for (int label : {-1, 0, 3, 5, 40000}) {
        // The block is the only blob, so 4 is the only valid label; 3 and 5 test both neighbours
        // of that range. The presets of 7 show that a refused call still overwrites its output.
        double v = 7;
        int32_t iv = 7;
        EXPECT_FALSE(GetBlobPositionY(&v, label, x)) << label;
        EXPECT_EQ(v, 0.0);
        EXPECT_FALSE(GetBlobArea(&iv, label, x));
        EXPECT_FALSE(GetBlobMaxPointX(&iv, label, x));
        EXPECT_EQ(iv, 0);
    }
}

TEST(BlobFeatures, MeanGreyAndColourFromTheImage) {
    CBinaryScene s(30, 20);
    s.Rect(3, 3, 6, 6);
    CColorImage image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(29, 19), 1));
    ASSERT_NE(image.GetRedRows(), nullptr);
    for (int y = 0; y < 20; ++y)
        for (int xx = 0; xx < 30; ++xx) {
            // The grey plane is filled independently of the colour planes, so the two selections
            // below must give different answers, 9 and 110, and a mix-up would show.
            image.GetRows()[y][xx] = uint8_t(xx + y);
            image.GetRedRows()[y][xx] = 200;
            image.GetGreenRows()[y][xx] = 100;
            image.GetBlueRows()[y][xx] = 41;
        }
    CBlobFeatureExtractor x;
    ASSERT_EQ(Extract(x, s), 0);
    ASSERT_TRUE(x.ComputeMeanIntensity(&image, nullptr));
    ASSERT_TRUE(x.ComputeMeanColor(&image, nullptr));
    EXPECT_EQ(x.meanGrey[4], 9); // mean of x + y over 3..6 x 3..6
    CBlobFeatures model;
    const float weights[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    model.SetSelection(weights, BLOB_SELECT_COLOR, 0);
    int32_t v = 0;
    EXPECT_TRUE(GetBlobIntensity(&v, 4, x, &model));
    // Green counts twice and the division truncates: 441 / 4 gives 110.
    EXPECT_EQ(v, (200 + 2 * 100 + 41) / 4);
    model.SetSelection(weights, BLOB_SELECT_INTENSITY, 0);
    EXPECT_TRUE(GetBlobIntensity(&v, 4, x, &model));
    EXPECT_EQ(v, 9);
    CExpiringAlarm expired;
    // Drops the table computed above, so that the call with the expired alarm cannot rely on an
    // earlier result.
    x.meanGrey.reset();
    EXPECT_FALSE(x.ComputeMeanIntensity(&image, &expired));
}

TEST(BlobModel, SelectionScoresAndLimits) {
    CBinaryScene s(60, 40);
    s.Rect(2, 2, 11, 11);   // 100 px
    s.Rect(20, 2, 24, 11);  // 50 px
    s.Rect(30, 20, 39, 29); // 100 px
    CBlobFeatureExtractor x;
    ASSERT_EQ(Extract(x, s), 0);
    CBlobFeatures model;
    float weights[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    model.SetSelection(weights, 0, 7);
    EXPECT_EQ(model.computationFlags, 0xd);
    // Scores are indexed by blob from 0, so label 4 is scores[0]. The best, bestNames and marks
    // arrays below are indexed by label instead and need four unused leading entries, hence 7 for
    // three blobs.
    uint16_t scores[3] = {};
    model.ScoreBlobs(x, scores);
    // With no feature selected nothing can differ, so each blob scores full marks.
    EXPECT_EQ(scores[0], 100);
    EXPECT_EQ(scores[1], 100);
    CZORString names[1] = {"x"};
    uint16_t best[7] = {};
    CZORString bestNames[7];
    CExpiringAlarm never(1000);
    EXPECT_FALSE(model.MatchModelList(x, names, 1, best, bestNames, &never));

    model.SetSelection(weights, BLOB_SELECT_AREA | BLOB_SELECT_PERIMETER, 1);
    EXPECT_EQ(model.computationFlags, 0x36d | 0x11);
    EXPECT_EQ(model.weightSum, 2.0f);
    ASSERT_EQ(ComputeBlobFeatures(model.computationFlags, x, nullptr, nullptr), 0);
    // The model takes its values from label 4, area 100 and perimeter 40. The third blob has the
    // same size and shape and so must also reach 100.
    ASSERT_EQ(model.TakeFromBlob(x, 0, 4), 0);
    model.ScoreBlobs(x, scores);
    EXPECT_EQ(scores[0], 100);
    EXPECT_EQ(scores[2], 100);
    // Area 50 of 100 and perimeter 30 of 40: (0.5 + 0.75) / 2.
    EXPECT_EQ(scores[1], 63);
    // A model value of 0 adds the full weight.
    model.values.perimeter = 0;
    model.ScoreBlobs(x, scores);
    // Only the area still tells them apart: (0.5 + 1) / 2 = 0.75. The perimeter ratio would
    // otherwise divide by the model's 0.
    EXPECT_EQ(scores[1], 75);
    const float zero[10] = {};
    model.SetSelection(zero, BLOB_SELECT_AREA, 0);
    // All weights are 0, yet the sum is stored as 1 so that it stays usable as a divisor. The
    // scores then come out as 0 even for a blob that matches exactly.
    EXPECT_EQ(model.weightSum, 1.0f);
    model.ScoreBlobs(x, scores);
    EXPECT_EQ(scores[0], 0);

    // Tolerances clamp to the feature's range and are written back.
    model.SetSelection(weights, BLOB_SELECT_ECCENTRICITY | BLOB_SELECT_INTENSITY | BLOB_SELECT_AREA, 0);
    // Both values lie close to the top of their range: 0.95 + 0.1 is cut to 1, leaving a tolerance
    // of 0.05, and 250 + 20 is cut to 255, leaving 5.
    model.values.eccentricity = 0.95;
    model.values.intensity = 250;
    model.values.area = 100;
    CBlobFeatureLimits tol;
    tol.eccentricityMax = 0.1;
    tol.intensityMax = 20;
    tol.areaMin = 10;
    tol.areaMax = 10;
    uint8_t marks[7] = {};
    // Without an image there is no mean grey: the intensity limits are set but mark nothing.
    ASSERT_EQ(ComputeBlobFeatures(model.computationFlags & ~BLOB_FEATURE_MEAN_GREY, x, nullptr, nullptr), 0);
    model.FilterByTolerance(x, marks, tol);
    EXPECT_DOUBLE_EQ(model.limits.eccentricityMax, 1.0);
    EXPECT_NEAR(tol.eccentricityMax, 0.05, 1e-12);
    EXPECT_EQ(model.limits.intensityMax, 255);
    EXPECT_EQ(tol.intensityMax, 5);
    // A mark of 1 means rejected here. Labels 4 and 6 have exactly the model's area and stay
    // unmarked.
    EXPECT_EQ(marks[4], 0);
    EXPECT_EQ(marks[5], 1); // area 50 outside 90..110
    EXPECT_EQ(marks[6], 0);
}

TEST(BlobModel, SortMarkAndLargest) {
    CBinaryScene s(60, 40);
    // This block gets label 4 although it lies further right, because its first row, 2, is met
    // before row 3 of the next one.
    s.Rect(30, 2, 35, 5);  // 24 px, label 4
    s.Rect(2, 3, 5, 8);    // 24 px, label 5
    s.Rect(10, 20, 19, 29); // 100 px, label 6
    CBlobFeatureExtractor x;
    ASSERT_EQ(Extract(x, s), 0);
    // The order is written from index 4 on, one entry per blob. The 9s reveal whether a failed
    // call has touched it.
    uint16_t order[7] = {9, 9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(SortBlobsByFeature(x, 0, order, 60)); // no area table yet
    EXPECT_FALSE(SortBlobsByFeature(x, 3, order, 60));
    EXPECT_EQ(order[4], 9);
    ASSERT_EQ(ComputeBlobFeatures(0xd, x, nullptr, nullptr), 0);
    ASSERT_TRUE(SortBlobsByFeature(x, 0, order, 60));
    // Key 0 puts the largest area first, whereas key 2 below sorts by ascending centroid row.
    EXPECT_EQ(order[4], 6);
    ASSERT_TRUE(SortBlobsByFeature(x, 2, order, 60 * 16));
    EXPECT_EQ(order[4], 4); // centroid rows 3.5, 5.5, 24.5
    EXPECT_EQ(order[5], 5);
    EXPECT_EQ(order[6], 6);

    uint8_t marks[7] = {};
    const int16_t all[4] = {0, 0, 59, 39}, top[4] = {0, 0, 59, 10};
    EXPECT_EQ(MarkBlobsInsideRect(x, all, marks), 3);
    EXPECT_EQ(FindLargestMarkedBlob(x, marks), 6);
    // The marks array is reused: label 6 starts at row 20, below this rectangle, so its mark from
    // the previous call must be cleared or it would still win the next search.
    EXPECT_EQ(MarkBlobsInsideRect(x, top, marks), 2);
    EXPECT_EQ(FindLargestMarkedBlob(x, marks), 4); // equal areas: the lower label
    uint8_t none[7] = {};
    // With nothing marked the answer is 1, which is no blob label; callers have to compare it with
    // 4 before using it as an index.
    EXPECT_EQ(FindLargestMarkedBlob(x, none), 1);
}

TEST(BlobModel, MatchModelListKeepsTheBestSetPerBlob) {
    // The factory is registered before the sets are created, and the casts check that they really
    // hold blob models.
    RegisterBlobModelFactory();
    CGlobalObjectMgr& sets = GetGlobalObjectStore().BlobModels();
    auto* small = dynamic_cast<CGlobalDataModel<CBlobFeatures>*>(sets.CreateUnique());
    auto* large = dynamic_cast<CGlobalDataModel<CBlobFeatures>*>(sets.CreateUnique());
    ASSERT_TRUE(small && large);
    small->SetName("small");
    large->SetName("large");
    // Two models in one set: the 25 pixel blob matches only the second exactly, so the result
    // shows that the best element counts, not the first.
    for (double a : {20.0, 25.0}) {
        auto* m = new CBlobFeatures();
        m->values.area = a;
        small->Elements().AddTail(m);
    }
    auto* m = new CBlobFeatures();
    m->values.area = 100;
    large->Elements().AddTail(m);

    CBinaryScene s(60, 40);
    s.Rect(2, 2, 6, 6);     // 25 px
    s.Rect(20, 2, 29, 11);  // 100 px
    CBlobFeatureExtractor x;
    ASSERT_EQ(Extract(x, s), 0);
    CBlobFeatures model;
    const float weights[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    model.SetSelection(weights, BLOB_SELECT_AREA, 0);
    ASSERT_EQ(ComputeBlobFeatures(model.computationFlags, x, nullptr, nullptr), 0);
    // The middle name belongs to no set. It must be passed over without ending the search, or the
    // larger blob would never meet its exact match in the last set.
    const CZORString names[3] = {"small", "missing", "large"};
    uint16_t best[6] = {};
    CZORString bestNames[6];
    CExpiringAlarm never(1000);
    ASSERT_TRUE(model.MatchModelList(x, names, 3, best, bestNames, &never));
    // Against the set named large this blob would reach only 25, so that later, poorer result must
    // not replace the 100 and its name.
    EXPECT_EQ(best[4], 100);
    EXPECT_STREQ(bestNames[4], "small");
    EXPECT_EQ(best[5], 100);
    EXPECT_STREQ(bestNames[5], "large");
    CExpiringAlarm expired;
    EXPECT_FALSE(model.MatchModelList(x, names, 3, best, bestNames, &expired));
    // The sets live in the global store, which outlasts this test, so they are taken out again to
    // keep later tests from finding them.
    sets.RemoveAndDelete(small);
    sets.RemoveAndDelete(large);
}
