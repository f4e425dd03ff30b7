// Acquisition's places in the firmware's start-up: the controller, the driver
// table, the image manager and, later, the first present camera.
#include "inspection/acquisition/acquisition_startup.h"

#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/startup/startup_thread.h"

void SetAcquisitionStartupSteps() {
    SetStartupStep(StartupStep::AcquisitionController, InitAcquisitionController);
    SetStartupStep(StartupStep::CameraDriverTable, InitCameraDrivers);
    SetStartupStep(StartupStep::ImageManager, InitImageManager);
    SetStartupStep(StartupStep::Camera, [] { StartCameraDriver(); });
}
