// Blob extraction and labelling: connectivity, area limits, border blobs, label reclaiming,
// the run store limit, cancelling, and agreement with OpenCV's connected components.

#include "blob_test_util.h"

#include "foundation/stream/raw_stream.h"
#include "vision/blob/blob_features.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace {

CBlobExtractParams Params(bool eight, int minArea = 0, bool keepEdges = false) {
    CBlobExtractParams p;
    p.eightConnected = eight;
    p.minimumArea = minArea;
    p.keepEdgeBlobs = keepEdges;
    return p;
}

} // namespace

TEST(BlobExtract, DiagonalPairIsOneBlobOnlyWhenEightConnected) {
    CBinaryScene s(10, 10);
    s.Set(4, 4);
    s.Set(5, 5);
    for (bool eight : {true, false}) {
        CBlobFeatureExtractor x;
        CBlobExtractParams p = Params(eight);
        ASSERT_EQ(ExtractScene(x, s, p), 0);
        EXPECT_EQ(x.BlobCount(), eight ? 1 : 2) << eight;
        EXPECT_EQ(LabelAt(x, 4, 4), 4);
        EXPECT_EQ(LabelAt(x, 5, 5), eight ? 4 : 5);
    }
}

TEST(BlobExtract, AreaLimitsRejectWithTheirLabels) {
    CBinaryScene s(40, 20);
    s.Rect(2, 2, 4, 4);    // 9 pixels
    s.Rect(10, 2, 14, 3);  // 10 pixels
    s.Rect(20, 2, 29, 11); // 100 pixels
    struct Case {
        int minArea, maxArea, blobs, small, large, labelSmall, labelBig;
    } cases[] = {
        {10, -1, 2, 1, 0, 1, 5}, {10, 0, 2, 1, 0, 1, 5}, {10, 50, 1, 1, 1, 1, 2}, {0, 0, 3, 0, 0, 4, 6},
    };
    for (const Case& c : cases) {
        CBlobFeatureExtractor x;
        CBlobExtractParams p = Params(true, c.minArea);
        p.maximumArea = c.maxArea;
        ASSERT_EQ(ExtractScene(x, s, p), 0);
        EXPECT_EQ(x.BlobCount(), c.blobs) << c.minArea << " " << c.maxArea;
        EXPECT_EQ(x.rejectedSmall, c.small);
        EXPECT_EQ(x.rejectedLarge, c.large);
        EXPECT_EQ(LabelAt(x, 3, 3), c.labelSmall);
        EXPECT_EQ(LabelAt(x, 25, 5), c.labelBig);
    }
}

TEST(BlobExtract, BlobsTouchingTheRoiEdgeAreOutsideUnlessKept) {
    // Touching horizontally, vertically and (8-connected only) diagonally through the frame.
    CBinaryScene s(30, 20);
    s.Rect(0, 5, 3, 7);   // left edge
    s.Rect(10, 17, 12, 19); // bottom edge
    s.Rect(20, 8, 23, 10); // inside
    for (bool keep : {false, true}) {
        CBlobFeatureExtractor x;
        CBlobExtractParams p = Params(true, 0, keep);
        ASSERT_EQ(ExtractScene(x, s, p), 0);
        EXPECT_EQ(x.BlobCount(), keep ? 3 : 1);
        EXPECT_EQ(LabelAt(x, 1, 6) == 3, !keep);
        EXPECT_EQ(LabelAt(x, 11, 18) == 3, !keep);
        EXPECT_GE(LabelAt(x, 21, 9), 4);
    }
    // A blob run that starts right after an outside run of the same row becomes outside too.
    CBlobFeatureExtractor x;
    CRunRegion roi;
    ASSERT_TRUE(roi.FromRect(CIntRect(5, 0, 29, 19), true));
    CBinaryScene t(30, 20);
    t.Rect(5, 8, 9, 9);
    CBlobExtractParams p = Params(true);
    ASSERT_EQ(ExtractScene(x, t, p), 0);
    ASSERT_TRUE(x.SetRegion(roi));
    ASSERT_EQ(p.ExtractBlobs(x, nullptr), 0);
    EXPECT_EQ(LabelAt(x, 4, 8), 3);
    EXPECT_EQ(LabelAt(x, 6, 8), 3);
    EXPECT_EQ(x.BlobCount(), 0);
}

TEST(BlobExtract, UShapeMergesIntoOneLabelWithItsFirstPixel) {
    CBinaryScene s(20, 20);
    s.Rect(3, 5, 4, 12);  // left arm, top at row 5
    s.Rect(10, 3, 11, 12); // right arm, top at row 3
    s.Rect(3, 13, 11, 14); // bottom
    CBlobFeatureExtractor x;
    CBlobExtractParams p = Params(false);
    ASSERT_EQ(ExtractScene(x, s, p), 0);
    ASSERT_EQ(x.BlobCount(), 1);
    EXPECT_EQ(x.labelTable[4].area, 16 + 20 + 18);
    // Work-image coordinates of the topmost-leftmost pixel (image (10, 3)).
    EXPECT_EQ(x.labelTable[4].firstCol, 11);
    EXPECT_EQ(x.labelTable[4].firstRow, 4);
    EXPECT_EQ(LabelAt(x, 3, 5), 4);
}

TEST(BlobExtract, BlobCountLimitsAndReclaiming) {
    // Stored counts below 50 read back as 50.
    CBlobExtractParams p;
    p.maximumBlobCount = 7;
    uint8_t buffer[256];
    CZorRawOutStream out(buffer, sizeof buffer);
    p.Write(out);
    CBlobExtractParams q;
    CZorRawInStream in(buffer, out.GetLength());
    q.Read(in);
    EXPECT_EQ(q.maximumBlobCount, 50);

    // 60 bars open on the same rows exceed a 50-blob table.
    CBinaryScene bars(130, 10);
    for (int i = 0; i < 60; ++i)
        bars.Rect(2 + 2 * i, 2, 2 + 2 * i, 7);
    CBlobFeatureExtractor x;
    CBlobExtractParams small = Params(true);
    small.maximumBlobCount = 50;
    EXPECT_EQ(ExtractScene(x, bars, small), -4);

    // 400 finished dots, only a few open at a time, label through reclaiming; with a minimum
    // area the rejected ones free their labels too.
    // 429 dots, 22 of them large enough: only a few are open at a time, and the rejected ones
    // give their labels back, so a 50-blob table labels them all; without a minimum area every
    // dot keeps its label and the table overflows.
    CBinaryScene dots(100, 200);
    int n = 0, areaBig = 0, big = 0;
    for (int y = 2; y < 196; y += 5)
        for (int xx = 2; xx < 96; xx += 9, ++n) {
            const int w = n % 20 == 0 ? 3 : 1;
            dots.Rect(xx, y, xx + w - 1, y + 1);
            if (w == 3) {
                areaBig += 6;
                ++big;
            }
        }
    ASSERT_LT(big + 11, 50);
    CBlobFeatureExtractor d;
    CBlobExtractParams dp = Params(true, 3);
    dp.maximumBlobCount = 50;
    ASSERT_EQ(ExtractScene(d, dots, dp), 0);
    EXPECT_EQ(d.rejectedSmall, n - big);
    EXPECT_EQ(d.BlobCount(), big);
    int total = 0;
    for (int l = 4; l < d.labelCount; ++l)
        total += d.labelTable[l].area;
    EXPECT_EQ(total, areaBig);
    EXPECT_EQ(LabelAt(d, 2, 2), 4);
    EXPECT_EQ(LabelAt(d, 11, 2), 1);
    dp.minimumArea = 0;
    EXPECT_EQ(ExtractScene(d, dots, dp), -4);
}

TEST(BlobExtract, SpeckledImageOverflowsTheRunStoreAndCancelStops) {
    CBinaryScene s(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int xx = (y & 1); xx < 64; xx += 2)
            s.Set(xx, y);
    CBlobFeatureExtractor x;
    CBlobExtractParams p = Params(true);
    EXPECT_EQ(ExtractScene(x, s, p), -64);

    CBinaryScene plain(20, 20);
    plain.Rect(5, 5, 8, 8);
    for (int after : {0, 1, 3, 6}) {
        CExpiringAlarm alarm(after);
        EXPECT_EQ(ExtractScene(x, plain, p, &alarm), -70) << after;
    }
    p.stepKind[2] = 4;
    EXPECT_EQ(ExtractScene(x, plain, p), -75);
}

TEST(BlobExtract, MorphologyStepsChangeTheBlobs) {
    CBinaryScene s(30, 20);
    s.Rect(5, 5, 9, 9);
    s.Rect(11, 5, 15, 9); // a one-pixel gap
    CBlobFeatureExtractor x;
    CBlobExtractParams p = Params(false);
    ASSERT_EQ(ExtractScene(x, s, p), 0);
    EXPECT_EQ(x.BlobCount(), 2);
    p.stepKind[1] = 0; // dilate closes the gap
    p.stepSizeX[1] = 1;
    p.stepSizeY[1] = 1;
    ASSERT_EQ(ExtractScene(x, s, p), 0);
    EXPECT_EQ(x.BlobCount(), 1);
    EXPECT_EQ(x.labelTable[4].area, 7 * 13);
    // An erosion as large as a stored record may ask for ends at once with nothing left.
    p.stepKind[2] = 1;
    p.stepSizeX[2] = 0x7fffffff;
    p.stepSizeY[2] = 0x7fffffff;
    ASSERT_EQ(ExtractScene(x, s, p), 0);
    EXPECT_EQ(x.BlobCount(), 0);
}

// Blob statistics against cv2.connectedComponentsWithStats: every component not touching the
// image border (or every component when edge blobs are kept) with the same area, centroid and box.
TEST(BlobExtract, AgreesWithOpenCvConnectedComponents) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    std::mt19937 rng(29);
    std::vector<CBinaryScene> scenes;
    {
        CBinaryScene s(320, 240);
        std::uniform_real_distribution<double> ux(15, 305), uy(15, 225), ur(3, 12);
        for (int i = 0; i < 25; ++i)
            s.Disc(ux(rng), uy(rng), ur(rng));
        s.Disc(-2, 100, 9);   // touching the left edge
        s.Disc(160, 243, 8);  // the bottom edge
        s.Disc(319, 0, 6);    // a corner
        scenes.push_back(s);
    }
    for (int k = 0; k < 3; ++k) {
        CBinaryScene s(200, 150);
        std::uniform_int_distribution<int> ux(-3, 199), uy(-3, 149), us(0, 6);
        for (int i = 0; i < 400; ++i) {
            const int x0 = ux(rng), y0 = uy(rng);
            s.Rect(x0, y0, x0 + us(rng), y0 + us(rng));
        }
        scenes.push_back(s);
    }
    const char* body = "import cv2\n"
                       "for conn in (4, 8):\n"
                       "    n, lab, st, cen = cv2.connectedComponentsWithStats(img, connectivity=conn, ltype=cv2.CV_32S)\n"
                       "    for keep in (0, 1):\n"
                       "        for i in range(1, n):\n"
                       "            x, y, w, h, a = st[i]\n"
                       "            edge = x == 0 or y == 0 or x + w == img.shape[1] or y + h == img.shape[0]\n"
                       "            if keep or not edge:\n"
                       "                print(conn, keep, a, x, y, x + w - 1, y + h - 1, repr(cen[i][0]), repr(cen[i][1]))\n";
    for (const CBinaryScene& s : scenes) {
        const std::vector<double> ref = RunPythonOnScene(s, body);
        ASSERT_EQ(ref.size() % 9, 0u);
        ASSERT_FALSE(ref.empty());
        for (int conn : {4, 8}) {
            for (bool keep : {false, true}) {
                using Row = std::tuple<int, int, int, int, int, double, double>;
                std::vector<Row> want, got;
                for (size_t i = 0; i < ref.size(); i += 9)
                    if (int(ref[i]) == conn && int(ref[i + 1]) == int(keep))
                        want.emplace_back(int(ref[i + 2]), int(ref[i + 3]), int(ref[i + 4]), int(ref[i + 5]),
                                          int(ref[i + 6]), ref[i + 7], ref[i + 8]);
                CBlobFeatureExtractor x;
                CBlobExtractParams p = Params(conn == 8, 0, keep);
                ASSERT_EQ(ExtractScene(x, s, p), 0);
                ASSERT_EQ(ComputeBlobFeatures(0xd, x, nullptr, nullptr), 0);
                for (int l = 4; l < x.labelCount; ++l)
                    got.emplace_back(x.labelTable[l].area, x.boxes[l].x0, x.boxes[l].y0, x.boxes[l].x1, x.boxes[l].y1,
                                     x.centroidX[l], x.centroidY[l]);
                std::sort(want.begin(), want.end());
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got.size(), want.size()) << "conn " << conn << " keep " << keep;
                for (size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i]));
                    EXPECT_EQ(std::get<1>(got[i]), std::get<1>(want[i]));
                    EXPECT_EQ(std::get<2>(got[i]), std::get<2>(want[i]));
                    EXPECT_EQ(std::get<3>(got[i]), std::get<3>(want[i]));
                    EXPECT_EQ(std::get<4>(got[i]), std::get<4>(want[i]));
                    EXPECT_NEAR(std::get<5>(got[i]), std::get<5>(want[i]), 1e-9);
                    EXPECT_NEAR(std::get<6>(got[i]), std::get<6>(want[i]), 1e-9);
                }
                // Pixels of dropped border blobs carry the outside label.
                if (!keep) {
                    for (int y = 0; y < s.h; ++y)
                        for (int xx : {0, s.w - 1})
                            if (s.At(xx, y)) {
                                EXPECT_EQ(LabelAt(x, xx, y), 3);
                            }
                }
            }
        }
    }
}
