// MorvantisEmulator: the camera firmware in a headless window shell.
#include "foundation/os/ks_os.h"
#include "host/main_frame.h"
#include "host/morvantis_app.h"
#include "platform/shell/crash_log.h"
#include "platform/shell/exit_signals.h"
#include "platform/shell/window_shell.h"
#include "program/compose_program.h"

#include <cstdio>
#include <string>

namespace {

// SIGTERM and SIGINT take the path of the host request that ends the emulator.
void OnExitSignal() {
    if (CMainFrame* frame = GetMainFrame())
        frame->OnHostQuery(2);
    else
        KSRequestShutdown();
}

} // namespace

int main(int argc, char** argv) {
    // Every registration, before anything reads a registry.
    ComposeProgram();
    std::string version = std::string("Morvantis Emulator ") + kProgramProductVersion;
    ShellInstallCrashLog(ShellHomeFolder().c_str(), ShellProgramName().c_str(), version.c_str());
    if (ShellInstallExitSignals(OnExitSignal) != 0) {
        std::fprintf(stderr, "Cannot install the exit signal handlers.\n");
        return 1;
    }
    CMorvantisApp& app = GetMorvantisApp();
    std::string message;
    if (!app.InitInstance(argc, argv, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        ShellRemoveExitSignals();
        return 1;
    }
    // An exit request that came while the shell was starting.
    if (KSIsShuttingDown())
        ShellPostCommand(kCommandExit);
    ShellRunMessageLoop();
    int status = app.ExitInstance();
    ShellRemoveExitSignals();
    return status;
}
