// The background terminal behind its letter, the image its session holds for product re-runs, and
// the camera's flash files as what 'B' 'n' may load. Registered during static initialisation: the
// program links every layer whole.
#include "comms/background/background_context.h"
#include "comms/background/background_terminal.h"
#include "comms/terminal/system_terminal.h"
#include "host/camera/digitizer.h"
#include "inspection/sensor/sensor.h"

namespace {

struct BackgroundTerminalRegistration {
    BackgroundTerminalRegistration() {
        RegisterTerminalCommandGroup('B', BackgroundTerminalCommand);
        SetHeldImageHooks({AcquireSessionBackgroundImage, ReleaseSessionBackgroundImage});
        SetSequenceImageLoader(LoadFlashImageFile);
    }
};
BackgroundTerminalRegistration g_backgroundTerminal;

} // namespace
