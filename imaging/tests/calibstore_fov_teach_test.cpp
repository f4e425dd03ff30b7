// Field-of-view balance: teaching the gain reference and the background, applying the gains.

#include "foundation/alarm/alarm.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/image/image_buffer.h"

#include <gtest/gtest.h>

namespace {

// Both corners are inclusive, hence the - 1. A failed ASSERT leaves only this helper and skips the
// fill; the calling test goes on.
void MakeImage(CImageBuffer& image, int w, int h, uint8_t value) {
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1));
    image.Fill(value);
}

// Packs a position as ApplyReference takes it, x in the low half and y in the high half: Corner(7,
// 5) is 0x00050007. The casts through uint16_t keep a negative x from spilling into the bits of y.
uint32_t Corner(int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

// The rows of the reference image hold 16-bit gains in steps of 1/256, so the row pointer is
// reinterpreted before x indexes it. Nothing checks x and y here; they must lie inside the taught
// window.
uint16_t Gain(CFOVBalance& b, int x, int y) {
    return reinterpret_cast<uint16_t*>(b.GetReferenceImage()->GetRows()[y])[x];
}

// A deadline that has run out at the first query, so the test of the early exit needs no waiting.
class CExpired : public CAlarm {
public:
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return false; }
};

} // namespace

TEST(FovTeach, ReferenceRaisesEveryPixelToTheBrightest) {
    CFOVBalance balance;
    CImageBuffer teach;
    MakeImage(teach, 8, 6, 100);
    teach.GetRows()[2][3] = 200;
    teach.GetRows()[4][5] = 0;
    ASSERT_EQ(balance.TeachReference(&teach), 1);
    EXPECT_TRUE(balance.IsReferenceValid());
    EXPECT_FALSE(balance.IsBusy());
    // The gain is brightest x 256 / pixel: 200 x 256 / 100 = 512, and 256 for the brightest pixel
    // itself. A black pixel gets the gain of a pixel of value 1, and 51200 still fits 16 bits.
    EXPECT_EQ(Gain(balance, 0, 0), 512);
    EXPECT_EQ(Gain(balance, 3, 2), 256);
    EXPECT_EQ(Gain(balance, 5, 4), 200 * 256);

    CImageBuffer live, out;
    MakeImage(live, 8, 6, 100);
    live.GetRows()[4][5] = 0;
    MakeImage(out, 8, 6, 7);
    ASSERT_TRUE(balance.ApplyReference(&live, &out, Corner(0, 0), Corner(7, 5), nullptr));
    // Applying gives pixel x gain / 256, here 100 x 512 / 256 = 200; a black live pixel stays
    // black however large its gain.
    EXPECT_EQ(out.GetRows()[0][0], 200);
    EXPECT_EQ(out.GetRows()[2][3], 100);
    EXPECT_EQ(out.GetRows()[4][5], 0);
    // Beyond the reference window the rectangle is clipped; outside it the target is unchanged.
    MakeImage(out, 8, 6, 7);
    live.Fill(200);
    ASSERT_TRUE(balance.ApplyReference(&live, &out, Corner(6, 4), Corner(30, 30), nullptr));
    EXPECT_EQ(out.GetRows()[5][7], 255); // 200 x 2 saturates
    EXPECT_EQ(out.GetRows()[3][7], 7);
}

TEST(FovTeach, BlackTeachLeavesImagesUnchanged) {
    CFOVBalance balance;
    CImageBuffer teach, live, out;
    MakeImage(teach, 5, 5, 0);
    ASSERT_EQ(balance.TeachReference(&teach), 1);
    // With a brightest value of 0 the usual formula would yield gain 0 and blacken every later
    // image; the neutral 256 is expected instead.
    EXPECT_EQ(Gain(balance, 2, 2), 256);
    MakeImage(live, 5, 5, 77);
    MakeImage(out, 5, 5, 0);
    ASSERT_TRUE(balance.ApplyReference(&live, &out, Corner(0, 0), Corner(4, 4), nullptr));
    EXPECT_EQ(out.GetRows()[3][1], 77);
}

TEST(FovTeach, RefusalsAndExpiredDeadlineLeaveNoUser) {
    CFOVBalance balance;
    CImageBuffer teach, live, out;
    MakeImage(teach, 5, 5, 50);
    MakeImage(live, 5, 5, 50);
    MakeImage(out, 5, 5, 0);
    EXPECT_FALSE(balance.ApplyReference(&live, &out, Corner(0, 0), Corner(4, 4), nullptr)); // untaught
    EXPECT_FALSE(balance.SubtractBackground(&live, &out, Corner(0, 0), Corner(4, 4), true, nullptr));
    ASSERT_EQ(balance.TeachReference(&teach), 1);
    CExpired expired;
    EXPECT_FALSE(balance.ApplyReference(&live, &out, Corner(0, 0), Corner(4, 4), &expired));
    EXPECT_EQ(balance.Reference().users.load(), 0);
    // A later teach does not wait for a user left behind.
    EXPECT_EQ(balance.TeachReference(&teach), 1);
    CImageBuffer empty;
    // A refused teach also invalidates the reference taught before it.
    EXPECT_EQ(balance.TeachReference(&empty), -1);
    EXPECT_FALSE(balance.IsReferenceValid());
    EXPECT_FALSE(balance.IsBusy());
}

TEST(FovTeach, BackgroundTeachCopiesTheImage) {
    CFOVBalance balance;
    CImageBuffer teach;
    MakeImage(teach, 6, 4, 30);
    EXPECT_EQ(balance.TeachBackground(&teach), 1);
    EXPECT_TRUE(balance.IsBackgroundValid());
    EXPECT_EQ(balance.GetBackgroundImage()->GetRows()[3][5], 30);
    CImageBuffer empty;
    // An empty image is reported as 0 here, where TeachReference returns -1; both drop the earlier
    // result.
    EXPECT_EQ(balance.TeachBackground(&empty), 0);
    EXPECT_FALSE(balance.IsBackgroundValid());
    EXPECT_FALSE(balance.IsBusy());
}
