/*
 * Checks how a reflectance calibration turns a few pairs of measured and wanted values into
 * 1024-entry lookup tables, and how the corrections read them. Points are entered on a 0 to 255
 * scale, BuildLuts lays a curve through them on a scale four times finer, and the Correct methods
 * divide by 4 again. Entered points wait in the same tables until the build succeeds, so the order
 * is Init, points, BuildLuts.
 */
#include "imaging/calib_store/reflectance_cal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

class ReflectanceLut : public ::testing::Test {
protected:
    void SetUp() override {
        cal.Init();
        cal.SetColor(false);
    }
    CReflectanceCal cal;
};

TEST_F(ReflectanceLut, SinglePointIsALineToTheTop) {
    ASSERT_TRUE(cal.SetCalibrationPoint(100, 0, 0, 120, 0, 0));
    ASSERT_TRUE(cal.BuildLuts());
    const uint16_t* t = cal.GetTable(1);
    EXPECT_EQ(t[400], 480);
    EXPECT_EQ(t[1023], 1023);
    // The line runs from the point at (400, 480) to the table's end at (1023, 1023): 543 / 623, a
    // slope of about 0.87.
    const double slope = (1023.0 - 480.0) / (1023.0 - 400.0);
    // Below the point "+ 0.5 then truncate towards zero" rounds up by as much as 1.5.
    for (int i = 0; i < 1024; ++i)
        EXPECT_NEAR(t[i], std::max(0.0, 480.0 + slope * (i - 400)), i < 400 ? 1.5 : 1.0) << i;
    // A built table is not in use until the calibration is enabled as well.
    EXPECT_FALSE(cal.IsApplied());
    cal.SetEnabled(true);
    EXPECT_TRUE(cal.IsApplied());
    EXPECT_DOUBLE_EQ(cal.CorrectMono(100.0), 120.0);
    // Inputs beyond the table take its ends.
    EXPECT_DOUBLE_EQ(cal.CorrectMono(400.0), 1023 / 4.0);
    EXPECT_DOUBLE_EQ(cal.CorrectMono(-3.0), t[0] / 4.0);
    EXPECT_DOUBLE_EQ(cal.CorrectMono(NAN), t[0] / 4.0);
}

TEST_F(ReflectanceLut, TwoPointsGiveAStraightLineAndMorePassThroughEachPoint) {
    ASSERT_TRUE(cal.SetCalibrationPoint(50, 0, 0, 60, 0, 0));
    ASSERT_TRUE(cal.SetCalibrationPoint(200, 0, 0, 190, 0, 0));
    ASSERT_TRUE(cal.BuildLuts());
    const uint16_t* t = cal.GetTable(1);
    // The points land at (200, 240) and (800, 760), and the line through them goes on to both ends
    // of the table.
    for (int i = 0; i < 1024; ++i)
        EXPECT_NEAR(t[i], std::clamp(240.0 + (i - 200) * 520.0 / 600.0, 0.0, 1023.0), 0.5 + 1e-9) << i;

    cal.Init();
    const int points[][2] = {{30, 20}, {90, 110}, {160, 170}, {230, 240}};
    for (auto [in, out] : points)
        ASSERT_TRUE(cal.SetCalibrationPoint(in, 0, 0, out, 0, 0));
    ASSERT_TRUE(cal.BuildLuts());
    for (auto [in, out] : points)
        EXPECT_EQ(cal.GetTable(1)[in * 4], out * 4);
    // Starts just behind the first point, at index 30 x 4 = 120; below it no order is asserted.
    for (int i = 121; i < 1023; ++i)
        EXPECT_GE(cal.GetTable(1)[i], cal.GetTable(1)[i - 1]) << i;
}

TEST_F(ReflectanceLut, RefusedPointsAndOrder) {
    EXPECT_FALSE(cal.SetCalibrationPoint(0, 0, 0, 10, 0, 0));
    EXPECT_FALSE(cal.SetCalibrationPoint(10, 0, 0, 256, 0, 0));
    EXPECT_FALSE(cal.BuildLuts());
    // Decreasing wanted values: refused, and the entered points stay as entered.
    ASSERT_TRUE(cal.SetCalibrationPoint(100, 0, 0, 120, 0, 0));
    ASSERT_TRUE(cal.SetCalibrationPoint(50, 0, 0, 130, 0, 0));
    EXPECT_FALSE(cal.BuildLuts());
    EXPECT_FALSE(cal.IsCalibrated());
    // The output is still unscaled, 130 at index 50 x 4 = 200; a successful build stores outputs
    // times 4.
    EXPECT_EQ(cal.GetTable(1)[200], 130);
    EXPECT_EQ(cal.GetTable(1)[400], 120);
    // A colour point whose green output is 0 sets only the first table.
    cal.Init();
    ASSERT_TRUE(cal.SetCalibrationPoint(100, 100, 100, 120, 0, 110));
    EXPECT_FALSE(cal.IsColor());
    EXPECT_EQ(cal.GetTable(2)[400], 0);
    ASSERT_TRUE(cal.SetCalibrationPoint(100, 100, 100, 120, 90, 110));
    EXPECT_TRUE(cal.IsColor());
    ASSERT_TRUE(cal.BuildLuts());
    EXPECT_DOUBLE_EQ(cal.CorrectGreen(100.0), 90.0);
    EXPECT_DOUBLE_EQ(cal.CorrectBlue(100.0), 110.0);
}

} // namespace
