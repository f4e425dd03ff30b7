#include "inspection/startup/startup_thread.h"

#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/time/time_module.h"
#include "foundation/users/access_list.h"
#include "foundation/version/version_info.h"
#include "imaging/globalobj/global_object_store.h"

#include <atomic>

namespace {

// Steps are set before the task starts (by the program's composition; built on
// first use) and only read by the task afterwards.
// Modules of the lower layers are entered here; the others set their steps.
struct StepTable {
    StartupStepFunction steps[static_cast<int>(StartupStep::Count)] = {};
    StepTable() {
        steps[static_cast<int>(StartupStep::VersionInfo)] = InitVersionInfo;
        steps[static_cast<int>(StartupStep::FlashStore)] = [] { InitFlashStore(); };
        steps[static_cast<int>(StartupStep::AccessList)] = InitAccessList;
        steps[static_cast<int>(StartupStep::GlobalObjects)] = [] { GetGlobalObjectStore().Init(); };
        steps[static_cast<int>(StartupStep::TimeModule)] = InitTimeModule;
    }
};

StepTable& Steps() {
    static StepTable table;
    return table;
}

StartupStepFunction g_close = nullptr;
StartupStepFunction g_selfCheck = nullptr;
std::atomic<uint8_t> g_started{0};
std::atomic<bool> g_finished{false};

} // namespace

void SetStartupStep(StartupStep step, StartupStepFunction function) {
    int i = static_cast<int>(step);
    if (i >= 0 && i < static_cast<int>(StartupStep::Count))
        Steps().steps[i] = function;
}

void SetStartupCloseFunction(StartupStepFunction function) {
    g_close = function;
}

void SetStartupSelfCheck(StartupStepFunction function) {
    g_selfCheck = function;
}

void RunStartupSteps(std::initializer_list<StartupStep> steps) {
    const StepTable& table = Steps();
    for (int i = 0; i < static_cast<int>(StartupStep::Count); ++i)
        for (StartupStep step : steps)
            if (static_cast<int>(step) == i && table.steps[i])
                table.steps[i]();
}

void StartupThread() {
    // No step's result is checked: a module that fails reports on its own and
    // the others still come up.
    for (StartupStepFunction step : Steps().steps)
        if (step)
            step();
    if (g_selfCheck)
        g_selfCheck();

    KSSetThreadName("System Startup");
    KSSetThreadPriority(0);
    g_started = 1;

    while (!KSIsShuttingDown())
        KSSleep(100);
    // Give the other tasks time to see the flag and end their loops.
    KSSleep(500);
    if (g_close)
        g_close();
    g_finished = true;
}

uint8_t GetSystemStartedFlag() {
    return g_started;
}

bool IsStartupThreadFinished() {
    return g_finished;
}
