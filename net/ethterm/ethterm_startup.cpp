// Brings the Ethernet terminals up in their place of the start-up sequence and
// puts their command group behind 'E'. Registered during static
// initialisation: the program links every layer whole.
#include "comms/ethterm/ethernet_terminal.h"
#include "comms/terminal/system_terminal.h"
#include "inspection/startup/startup_thread.h"

namespace {

struct EthernetTerminalStartupStep {
    EthernetTerminalStartupStep() {
        SetStartupStep(StartupStep::EthernetTerminals, InitEthernetTerminals);
        RegisterTerminalCommandGroup('E', EthernetTerminalCommand);
    }
};
EthernetTerminalStartupStep g_ethernetTerminalStartupStep;

} // namespace
