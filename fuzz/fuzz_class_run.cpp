// Script class files run as the harness runs them: parsed, prepared and, when an entry method is
// found, executed as a background run with its arguments, bounded by 50 ms and an instruction cap.
// The class library works on the program as the camera's start-up leaves it, without the steps that
// start tasks or open sockets: the flash store (in memory; what a script wrote is gone before the
// next input), digital I/O, image memory, products, transforms, global objects, the Modbus image,
// the time module, register lists and the register memory the system parameters size.
#include "foundation/flash/emulated_flash.h"
#include "foundation/os/ks_os.h"
#include "fuzz/flash_snapshot.h"
#include "fuzz/fuzz_net.h"
#include "inspection/startup/startup_thread.h"
#include "inspection/sync/sync_controller.h"
#include "program/compose_program.h"
#include "script/vm/jvm_program.h"
#include "script/vm/jvm_runtime.h"

#include <cstddef>
#include <cstdint>

namespace {

// Asked every 40 instructions run by their handlers or taken branches: expires after 2,500
// questions or 50 ms.
class FuzzDeadline : public CAlarm {
public:
    FuzzDeadline() : start(KSGetTicks()) {}
    bool IsExpired() override {
        if (!expired)
            expired = ++asked >= 2500 || KSGetTicks() - start >= 50;
        return expired;
    }
    int32_t GetRemainingMs() override { return 50 - (KSGetTicks() - start); }
    bool IsTimed() override { return true; }

private:
    int32_t start;
    int asked = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Scripts open sockets (ZOR.Socket, ZOR.MBTransfer): they stay in a network of the entry's own
    // when the system grants one.
    fuzz_net::OwnNetwork();
    KSInit();
    SetFlashFileName(nullptr);
    ComposeProgram();
    RunStartupSteps({StartupStep::InputFlags, StartupStep::VersionInfo, StartupStep::FlashStore,
                     StartupStep::DigitalIo, StartupStep::AcquisitionController,
                     StartupStep::CameraDriverTable, StartupStep::ImageManager, StartupStep::SensorModules,
                     StartupStep::CalibrationAvailability, StartupStep::TransformList,
                     StartupStep::GlobalObjects, StartupStep::Products, StartupStep::ModbusMaps,
                     StartupStep::TimeModule, StartupStep::RegisterLists, StartupStep::SyncController});
    // Its system parameters are what the entry needs of the sync controller, not its task.
    StopSyncController();
    fuzz_flash::Take();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    CJVM program;
    program.m_bytes.Assign(data, size);
    if (program.Parse() != 0)
        return 0;
    program.PreProcess();
    for (bool background : {true, false}) {
        if (!program.FindEntryMethod(background))
            continue;
        CJVMRunTime run;
        if (background)
            run.PrepareBackground(&program, 0, 0, nullptr);
        else
            run.PrepareSensor(&program, nullptr, nullptr, nullptr);
        FuzzDeadline deadline;
        run.SetDeadline(&deadline);
        static const char* const arguments[] = {"one", "", "three"};
        int32_t line = -1;
        run.RunScript(&line, arguments, 3);
    }
    fuzz_flash::Restore();
    return 0;
}
