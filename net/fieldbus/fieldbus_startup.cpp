// Brings register memory, the Modbus register image, the Modbus slave and the
// register lists up in their places of the start-up sequence, and puts the
// register-memory and register-list commands behind their letters. Registered during static
// initialisation: the program links every layer whole.
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/register/register_list_manager.h"
#include "comms/register/register_memory.h"
#include "comms/terminal/system_terminal.h"
#include "inspection/product/product_command.h"
#include "inspection/startup/startup_thread.h"
#include "net/fieldbus/register_links.h"

namespace {

// Register memory is sized once, by the sync controller, when it reads the
// system parameters.
void ModbusMapsStep() {
    InitModbusMaps();
}

void ModbusSlaveStep() {
    InitModbusSlave();
}

void RegisterListsStep() {
    InitRegisterLists();
}

struct FieldbusStartupSteps {
    FieldbusStartupSteps() {
        InstallRegisterLinks();
        SetStartupStep(StartupStep::ModbusMaps, ModbusMapsStep);
        SetStartupStep(StartupStep::ModbusSlave, ModbusSlaveStep);
        SetStartupStep(StartupStep::RegisterLists, RegisterListsStep);
        RegisterTerminalCommandGroup('R', RegisterMemoryCommand);
        RegisterProductSubCommand('g', RegisterListManagerCommand);
    }
};
FieldbusStartupSteps g_fieldbusStartupSteps;

} // namespace
