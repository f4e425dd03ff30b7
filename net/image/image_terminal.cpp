// The image command group behind its letter, its session clean-up, and the digitizer's memory
// image as the place a client's finished download goes. Registered during static initialisation:
// the program links every layer whole.
#include "comms/image/image_command.h"
#include "comms/image/image_transfer.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_session.h"
#include "host/camera/digitizer.h"

namespace {

struct ImageTerminalRegistration {
    ImageTerminalRegistration() {
        RegisterTerminalCommandGroup('I', ImageCommand);
        RegisterTerminalSessionCleanup(EndImageCommandSession);
        SetMemoryImageSetter(SetDigitizerImageFromSlot);
    }
};
ImageTerminalRegistration g_imageTerminal;

} // namespace
