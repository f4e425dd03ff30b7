/*
 * Checks the camera driver layer: ordering and clamping an image window, keeping camera settings
 * and colour gains in a file, choosing a driver at start, and calls made with a null driver. The
 * tests drive two fake cameras whose presence and start result are set by hand. Persistence is
 * proved by clearing the state in memory with a reset and then loading the file again.
 */
#include "inspection/tests/acquisition_test_util.h"

#include "foundation/params/param_file_stream.h"

#include <gtest/gtest.h>

namespace {

TEST_F(AcquisitionTest, WindowIsOrderedAndClampedFromAboveOnly) {
    // Elements 0 and 2 form one pair, 1 and 3 the other. 700 and 10 are swapped, then 700 drops to
    // 639; 900 drops to 479, while -5 stays because there is no lower clamp.
    int16_t rect[4] = {700, -5, 10, 900};
    ASSERT_EQ(ClampToCameraWindow(&VgaCamera(), rect), 0);
    EXPECT_EQ(rect[0], 10);
    EXPECT_EQ(rect[1], -5);
    EXPECT_EQ(rect[2], 639);
    EXPECT_EQ(rect[3], 479);
    EXPECT_EQ(ClampToCameraWindow(nullptr, rect), -1);
}

TEST_F(AcquisitionTest, CameraSettingsPersistAndWriteOnlyOnChange) {
    int32_t v = 55;
    EXPECT_EQ(GetCameraSetting(3, &v), 0);
    EXPECT_EQ(v, 55); // unset: left alone
    EXPECT_EQ(GetCameraSetting(10, &v), -2);
    EXPECT_EQ(SetCameraSetting(10, 1), -2);
    ASSERT_EQ(SetCameraSetting(3, 42), 0);
    // With the file gone, a write by the next call would create it again, so the failing open
    // below proves that none took place.
    ASSERT_EQ(FsDelete(kCcdParamsFile), 0);
    ASSERT_EQ(SetCameraSetting(3, 42), 0); // same value: no write
    CParamFileStream probe;
    EXPECT_NE(probe.Open(kCcdParamsFile, 1), 0);
    // 9000 is limited to 7999. This call also writes the file deleted above, settings included,
    // which is why 42 can be read back after the reset.
    SetColourGains(9000, 1000, 500, true);
    EXPECT_EQ(GetColourGain0(), 7999u);
    EXPECT_EQ(GetColourGain1(), 1000u);
    EXPECT_EQ(GetColourGain2(), 500u);
    ResetCameraDriverState();
    EXPECT_TRUE(LoadCcdParams());
    EXPECT_EQ(GetCameraSetting(3, &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(GetColourGain0(), 7999u);
}

TEST_F(AcquisitionTest, SettingsFileWithLongCountGivesTenSettings) {
    {
        CParamFileStream f;
        ASSERT_EQ(f.Open(kCcdParamsFile, 2), 0);
        f.WriteUInt(kCcdParamsStamp);
        for (uint32_t g : {1100u, 1200u, 1300u})
            f.WriteUInt(g);
        // The count exceeds the ten settings, so only the first ten values are kept: index 9 holds
        // 100 + 9 = 109.
        f.WriteInt(25);
        for (int i = 0; i < 25; ++i)
            f.WriteInt(100 + i);
        ASSERT_EQ(f.Close(), 0);
    }
    ASSERT_TRUE(LoadCcdParams());
    int32_t v = 0;
    GetCameraSetting(9, &v);
    EXPECT_EQ(v, 109);
    EXPECT_EQ(GetColourGain2(), 1300u);
    // A foreign stamp counts as read but changes nothing.
    {
        CParamFileStream f;
        ASSERT_EQ(f.Open(kCcdParamsFile, 2), 0);
        f.WriteUInt(0xBAD);
        ASSERT_EQ(f.Close(), 0);
    }
    // The reset returns the gain from 1300 to its default of 1000, so the last check shows that
    // the load left the default alone.
    ResetCameraDriverState();
    EXPECT_TRUE(LoadCcdParams());
    EXPECT_EQ(GetColourGain2(), 1000u);
}

TEST_F(AcquisitionTest, FirstPresentDriverStartsAndSetsThePoolUp) {
    InitImageManager();
    SmallCamera().present = false;
    VgaCamera().present = false;
    EXPECT_FALSE(StartCameraDriver());
    EXPECT_EQ(GetCurrentCameraDriver(), nullptr);

    VgaCamera().present = true;
    VgaCamera().startAnswer = 0;
    EXPECT_TRUE(StartCameraDriver());
    EXPECT_EQ(GetCurrentCameraDriver(), &VgaCamera());
    EXPECT_EQ(GetAcquisitionDriver(), &VgaCamera());
    // 2 MiB hold six VGA grey planes of 307200 bytes.
    EXPECT_EQ(GetImagePoolSize(), 6);
    EXPECT_EQ(GetMaxImageBufferSize(), 640 * 480);
    EXPECT_EQ(FindCameraDriverById(77), &SmallCamera());

    SmallCamera().present = true;
    SmallCamera().startAnswer = -1; // present but fails: the next one is tried
    EXPECT_TRUE(StartCameraDriver());
    EXPECT_EQ(GetCurrentCameraDriver(), &VgaCamera());
    // The fakes outlive this test, so both are left absent again.
    SmallCamera().present = false;
    SmallCamera().startAnswer = 0;
    VgaCamera().present = false;
}

TEST_F(AcquisitionTest, RowLimitsAndNullSafeCalls) {
    int32_t rows, s6, lo, def, hi;
    GetDriverRowLimits(nullptr, &rows, &s6, &lo, &def, &hi);
    // The variables start uninitialised, so a null driver must still write zero to all five
    // outputs.
    EXPECT_EQ(rows + s6 + lo + def + hi, 0);
    GetDriverRowLimits(&VgaCamera(), &rows, &s6, &lo, &def, &hi);
    EXPECT_EQ(s6, 480); // unset setting 6 reports the default rows
    SetCameraSetting(6, 300);
    GetDriverRowLimits(&VgaCamera(), &rows, &s6, &lo, &def, &hi);
    EXPECT_EQ(s6, 300);
    int16_t w[4] = {0, 0, 1, 1};
    EXPECT_EQ(DriverGetWindowWidth(nullptr, w), -1);
    EXPECT_EQ(DriverArmTrigger(nullptr, 1), 0);
    EXPECT_EQ(GetCurrentDriverSetting(0, &rows, &s6, &lo), -2);
    EXPECT_TRUE(IsColorCcdKindValue(17));
    EXPECT_FALSE(IsColorCcdKindValue(16));
}

} // namespace
