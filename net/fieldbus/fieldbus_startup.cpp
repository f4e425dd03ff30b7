// Brings register memory, the Modbus register image, the Modbus slave and the
// register lists up in their places of the start-up sequence, and puts the
// register-memory commands behind their letter. Registered during static
// initialisation: the program links every layer whole.
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/register/register_list_manager.h"
#include "comms/register/register_memory.h"
#include "comms/terminal/system_terminal.h"
#include "inspection/startup/startup_thread.h"
#include "net/fieldbus/register_links.h"

namespace {

void ModbusMapsStep() {
    // Register memory is sized when the system parameters are read; without
    // them it takes the minimum before anything can reach it.
    if (RegMemGetSize() == 0)
        InitRegisterMemory(-1);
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
    }
};
FieldbusStartupSteps g_fieldbusStartupSteps;

} // namespace
