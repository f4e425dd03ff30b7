// Puts the serial ports in their place of the start-up sequence and the
// serial set-up and byte-order probe behind their letters. Registered during
// static initialisation: the program links every layer whole.
#include "comms/serial/chan.h"
#include "comms/serial/serial_ports.h"
#include "comms/terminal/system_terminal.h"
#include "inspection/startup/startup_thread.h"

namespace {

struct SerialStartup {
    SerialStartup() {
        SetStartupStep(StartupStep::SerialPorts, InitSerialPorts);
        RegisterTerminalCommandGroup('C', SerialPortCommand);
        RegisterTerminalCommandGroup('a', ByteOrderCommand);
    }
};
SerialStartup g_serialStartup;

} // namespace
