// Brings the Ethernet I/O couplers, the Modbus master, the QNT server and the
// QNT gateway client up in their places of the start-up sequence, and puts
// their command groups behind 'X', 'V' and 'v' ('T' 'M' reaches the master
// through the terminal group). Registered during static initialisation: the program links every
// layer whole.
#include "comms/coupler/enet_io.h"
#include "comms/modbus/modbus_master.h"
#include "comms/qnt/qnt_client.h"
#include "comms/qnt/qnt_server.h"
#include "comms/terminal/system_terminal.h"
#include "inspection/startup/startup_thread.h"

namespace {

void QntServerStep() {
    InitQntServer();
}

void QntClientStep() {
    InitQntClient();
}

struct FieldbusClientSteps {
    FieldbusClientSteps() {
        SetStartupStep(StartupStep::EthernetIo, InitEthernetIo);
        SetStartupStep(StartupStep::ModbusMaster, InitModbusMaster);
        SetStartupStep(StartupStep::QntServer, QntServerStep);
        SetStartupStep(StartupStep::QntClient, QntClientStep);
        RegisterTerminalCommandGroup('V', QntServerCommand);
        RegisterTerminalCommandGroup('v', QntClientCommand);
        RegisterTerminalCommandGroup('X', EnetIoCommand);
    }
};
FieldbusClientSteps g_fieldbusClientSteps;

} // namespace
