// Brings the terminals up in their place of the start-up sequence, on the
// ports the program was configured with (profile or command line), served by
// this layer's TCP service registry. Registered during static initialisation:
// the program links every layer whole.
#include "comms/console/cmd_mgr.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_records.h"
#include "comms/terminal/terminal_session.h"
#include "host/morvantis_app.h"
#include "inspection/startup/startup_thread.h"
#include "inspection/system/system_command.h"
#include "net/tcp_service/inet_server.h"

namespace {

void StartTerminals() {
    // The ports are final only once the command line was read, after static
    // initialisation, so they are taken here.
    SetTerminalServicePorts(GetSystemTerminalPort(), GetDataLinkPort());
    InstallInetServiceRegistry();
    RegisterTerminalSessionCleanup(EndConsoleSession);
    // The inspection core's command letters live below the terminal layer.
    RegisterInspectionCommandGroups(RegisterTerminalCommandGroup);
    InitTerminals();
}

struct TerminalStartupStep {
    TerminalStartupStep() { SetStartupStep(StartupStep::Terminals, StartTerminals); }
};
TerminalStartupStep g_terminalStartupStep;

} // namespace
