// What the program fills in for the inspection core that only the layers above
// it can answer (the system commands' links), the image-sequence commands
// behind their letter, and the start-up self-check that lists every declared
// link still empty once the firmware has started. Registered during static
// initialisation: the program links every layer whole.
#include "comms/background/background_terminal.h"
#include "comms/services/service_callback.h"
#include "comms/terminal/system_terminal.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/tm_state.h"
#include "host/camera/digitizer.h"
#include "host/emulated_board.h"
#include "imaging/calib/transform.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/startup/startup_thread.h"
#include "inspection/system/system_command.h"
#include "ocr/fonts/font_command.h"
#include "ocr/fonts/font_files.h"
#include "script/lib/native_table.h"
#include "vision/calibration/image_calibration.h"
#include "vision/calibration/point_pair_calibration.h"

#include <cstdio>
#include <string>

namespace {

bool SerialNumber(int32_t* value) {
    return GetDeviceInfoValue(5, value) == 0;
}

int16_t StartedDriverId() {
    CCcdDriver* driver = GetCurrentCameraDriver();
    return driver ? driver->m_driverId : int16_t{-1};
}

// The calibration step settles whether the camera model calibrates at all and gives the
// transforms their solvers.
void CalibrationStep() {
    SetCalibrationAvailability();
    RegisterPointCalibrationSolver(PointCalibrationSolve);
    RegisterImageCalibrationSolver(ImageCalibrationSolve);
}

// The font lists are loaded in their start-up step, after the flash store is up.
void GlobalFontsStep() {
    LoadGlobalFonts();
}

// Record 22: the text reader counts omni-font changes (its learning among them) as item 2 and
// fixed-font changes as item 3.
uint32_t LearnCounter(int item) {
    if (item == 2)
        return GlobalOmniFonts().GetChangeCount();
    if (item == 3)
        return GlobalFixedFonts().GetChangeCount();
    return 0;
}

int ImageSequenceGroup(TMState* session) {
    return session ? ImageSequenceCommand(*session) : 1;
}

struct Tally {
    int set = 0;
    int unset = 0;
    std::string awaiting;
};

void Visit(const ProgramLink& link, void* context) {
    Tally& tally = *static_cast<Tally*>(context);
    if (link.isSet()) {
        ++tally.set;
    } else if (link.awaiting) {
        tally.awaiting += tally.awaiting.empty() ? "" : ", ";
        tally.awaiting += std::string(link.name) + " (" + link.awaiting + ")";
    } else {
        ++tally.unset;
        std::fprintf(stderr, "Start-up self-check: link %s is not set\n", link.name);
    }
}

// A module whose links the program does not fill shows here at every start,
// and the end-to-end tests fail on it.
void SelfCheck() {
    Tally tally;
    ForEachProgramLink(Visit, &tally);
    std::fprintf(stderr, "Start-up self-check: %d links set, %d not set\n", tally.set, tally.unset);
    if (!tally.awaiting.empty())
        std::fprintf(stderr, "Start-up self-check: waiting for modules not built yet: %s\n",
                     tally.awaiting.c_str());
}

struct ProgramWiring {
    ProgramWiring() {
        // Other modules fill their own members: read, change, set.
        SystemCommandLinks links = GetSystemCommandLinks();
        links.closeApplication = CloseApplicationWindows;
        links.getSerialNumber = SerialNumber;
        links.getHardwareRevision = GetHardwareRevision;
        links.getStartedDriverId = StartedDriverId;
        SetSystemCommandLinks(links);
        RegisterTerminalCommandGroup('L', ImageSequenceGroup);
        RegisterTerminalCommandGroup('f', FontConsoleCommand);
        SetStartupStep(StartupStep::GlobalFonts, GlobalFontsStep);
        SetLearnCounterReader(LearnCounter);
        SetStartupStep(StartupStep::CalibrationAvailability, CalibrationStep);
        SetStartupSelfCheck(SelfCheck);
        RegisterScriptNatives();
    }
};
ProgramWiring g_programWiring;

} // namespace
