/*
 * Checks camera frames and the image manager against a fake camera, with no real device. The
 * camera services, the image memory pool and the reflectance calibration are global, so a test
 * sets up what it needs before it calls Setup or AttachImage. Frame tests go from pool to planes
 * to results; manager tests attach a source image, offer a filtered scratch image as its
 * replacement and look at which image the manager then answers.
 */
#include "foundation/stream/raw_stream.h"
#include "imaging/image/image.h"
#include "imaging/image/image_mgr.h"
#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/tests/image_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Points the global image memory pool at a local block for one scope. The destructor resets the
// pool while block still exists, so the global never keeps pointers into freed memory.
struct Pool {
    // Skipping one byte and rounding up to a multiple of 64 costs at most 64 bytes together, so
    // the extra 64 leave size bytes usable from an aligned address.
    explicit Pool(size_t size) : block(size + 64) {
        CImageMemoryPool& p = GetImageMemoryPool();
        p.start = block.data() + 1; // deliberately unaligned
        p.nextFree = p.start;
        p.end = block.data() + block.size();
    }
    ~Pool() { GetImageMemoryPool() = CImageMemoryPool{}; }
    std::vector<uint8_t> block;
};

TEST(CameraImage, SetupTakesAlignedPlanesFromThePool) {
    InstallFakeCamera(10, 10, true);
    TheFakeCamera().imageSize = 100;
    Pool pool(4 * 128 + 64);
    CImage image;
    ASSERT_TRUE(image.Setup(FakeDriver(), 3));
    EXPECT_EQ(image.imageType, IMAGE_TYPE_CAMERA_COLOR);
    // The 100 bytes of a 10 x 10 frame round up to 128, which keeps the next plane on a 64-byte
    // boundary too.
    EXPECT_EQ(image.totalBytes, 128);
    EXPECT_EQ(image.m_slotIndex, 3);
    EXPECT_EQ(image.x1, 9);
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(image.GetPlaneBuffer(p)) % 64, 0u) << p;
    image.ReleaseBuffers();
    EXPECT_EQ(image.m_statusCode, 252);

    // Four colour planes need 4 * 128 = 512 bytes and this pool spans 319, so Setup must fail. The
    // grey frame then fits the same pool, since it takes plane 4 alone.
    Pool small(2 * 128);
    CImage tooBig;
    EXPECT_FALSE(tooBig.Setup(FakeDriver(), 0));
    InstallFakeCamera(10, 10, false);
    CImage grey;
    EXPECT_TRUE(grey.Setup(FakeDriver(), 0));
    EXPECT_TRUE(grey.HasPlane(4));
    EXPECT_FALSE(grey.HasPlane(1));
}

TEST(CameraImage, GreyFromColourAndResults) {
    CImage image;
    image.imageType = IMAGE_TYPE_CAMERA_COLOR;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(2, 0), 1));
    const uint8_t rgb[3][3] = {{10, 20, 30}, {1, 1, 1}, {0, 1, 0}};
    for (int i = 0; i < 3; ++i) {
        image.GetRedBuffer()[i] = rgb[i][0];
        image.GetGreenBuffer()[i] = rgb[i][1];
        image.GetBlueBuffer()[i] = rgb[i][2];
    }
    image.MakeGreyFromColor();
    EXPECT_EQ(image.GetBuffer()[0], 20);
    EXPECT_EQ(image.GetBuffer()[1], 1);
    EXPECT_EQ(image.GetBuffer()[2], 0);

    CImagingParams params;
    params.AcquisitionWindow[2] = 639;
    image.SetImagingParams(params);
    // Index 2 answers a single element, while index 7 answers a pointer to the int16 values, in
    // which element 2 is the same 639.
    CResultValue v;
    EXPECT_EQ(image.GetResult(108, 2, v), 0);
    EXPECT_EQ(v.number.i16, 639);
    EXPECT_EQ(image.GetResult(108, 7, v), 0);
    EXPECT_EQ(static_cast<const int16_t*>(v.data)[2], 639);
    EXPECT_EQ(image.GetResult(55, -1, v), -75);
    ASSERT_NE(FindImageResult(108, 3), nullptr);
    EXPECT_STREQ(FindImageResult(108, 3)->name, "AcquisitionWindow.Y1");
    EXPECT_EQ(FindImageResult(102, -1), nullptr);

    CImageTimeStampSet stamps;
    stamps.stamps[0].Capture();
    uint8_t bytes[256];
    CZorRawOutStream out(bytes, sizeof bytes);
    EXPECT_EQ(stamps.Write(out), 0);
    EXPECT_EQ(out.GetLength(), 176);
}

TEST(ImageMgr, WindowChecksAndWorkingCopy) {
    InstallFakeCamera(20, 20, false);
    CImageMgr mgr;
    EXPECT_EQ(mgr.GetImageIndex(), -1);
    CImage source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(19, 19), 1));
    FillPattern(source, 4);
    source.SetName("img7");
    mgr.AttachImage(&source, false);
    // This rectangle has x1 left of x0 and also y1 below the image. The answer -75 shows that the
    // corner order is tested before the bounds, which give -65.
    EXPECT_EQ(mgr.CheckRect(10, 10, 5, 20), -75);
    EXPECT_EQ(mgr.CheckRect(0, 0, 20, 19), -65);
    EXPECT_EQ(mgr.CheckRect(0, 0, 19, 19), 0);

    CZORImage* filtered = mgr.NewScratchImageWindow(CPackedPoint(0, 0), CPackedPoint(19, 19), false, 1);
    ASSERT_NE(filtered, nullptr);
    filtered->Fill(9);
    // After an attach with false the manager refuses a work image and keeps answering the source.
    // After the attach with true below, it accepts one, which takes over the source's name.
    EXPECT_FALSE(mgr.SetWorkImage(filtered));
    EXPECT_EQ(mgr.GetImage(), &source);
    EXPECT_EQ(mgr.LockWorkImage(), 0);
    EXPECT_EQ(mgr.NewScratchImageWindow(CPackedPoint(0, 0), CPackedPoint(-1, -1), false, 1), nullptr);

    mgr.AttachImage(&source, true);
    filtered = mgr.NewScratchImageWindow(CPackedPoint(0, 0), CPackedPoint(19, 19), false, 1);
    ASSERT_NE(filtered, nullptr);
    filtered->Fill(9);
    ASSERT_TRUE(mgr.SetWorkImage(filtered));
    CZORImage* work = mgr.GetImage();
    ASSERT_NE(work, &source);
    EXPECT_STREQ(work->GetName(), "img7");
    EXPECT_EQ(work->GetRows()[5][5], 9);
    EXPECT_EQ(mgr.LockWorkImage(), 0);
    EXPECT_EQ(mgr.UnlockWorkImage(), 0);

    CImage next;
    ASSERT_TRUE(next.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    mgr.AttachImage(&next, true);
    EXPECT_EQ(mgr.GetImage(), &next);
}

TEST(ImageMgr, AttachingTellsTheReflectanceCalibrationTheColourKind) {
    InstallFakeCamera(4, 4, true);
    CImageMgr mgr;
    CImage colour;
    colour.imageType = IMAGE_TYPE_CAMERA_COLOR;
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(3, 3), 1));
    mgr.AttachImage(&colour, false);
    EXPECT_TRUE(GetReflectanceCal().IsColor());

    // The fake camera is still a colour one here, so the flag has to follow the attached image and
    // be cleared again.
    CImage grey;
    ASSERT_TRUE(grey.SetWindow(CPackedPoint(0, 0), CPackedPoint(3, 3), 1));
    mgr.AttachImage(&grey, false);
    EXPECT_FALSE(GetReflectanceCal().IsColor());
}

} // namespace
