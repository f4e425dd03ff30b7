// Composition: the calibration solvers go into the transform's hooks when the start-up table
// reaches the calibration step, which also settles whether the camera model calibrates at all.

#include "imaging/calib/transform.h"
#include "inspection/startup/startup_thread.h"
#include "vision/calibration/point_pair_calibration.h"

namespace {

void CalibrationStep() {
    SetCalibrationAvailability();
    RegisterPointCalibrationSolver(PointCalibrationSolve);
}

struct CalibrationStartup {
    CalibrationStartup() { SetStartupStep(StartupStep::CalibrationAvailability, CalibrationStep); }
} g_calibrationStartup;

} // namespace
