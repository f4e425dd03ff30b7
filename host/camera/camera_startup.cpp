// The camera's places in the firmware's start-up, and what acquisition needs
// of the emulator: the model's image memory bounds.
#include "host/camera/camera_startup.h"

#include "host/camera/digitizer.h"
#include "host/camera_model.h"
#include "host/morvantis_app.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/startup/startup_thread.h"

namespace {

void DigitizerStep() {
    // The profile's sequence first; the flash file, when present, replaces it.
    CMorvantisApp& app = GetMorvantisApp();
    const ImageSequenceSettings& s = app.GetImageSequence();
    SetImageSequence(s.type, s.directory, s.prefix, s.extension, s.first, s.current, s.last, s.digits);
    SetDigitizerProfile(&app.GetProfile());
    StartDigitizerEmulator();
}

void ModelMemorySizes(int32_t* minimum, int32_t* defaultSize, int32_t* maximum) {
    GetModelMemorySizes(*minimum, *defaultSize, *maximum);
}

} // namespace

void InstallCameraStartup() {
    GetMutableAcquisitionHooks().getModelMemorySizes = ModelMemorySizes;
    SetStartupStep(StartupStep::Digitizer, DigitizerStep);
}
