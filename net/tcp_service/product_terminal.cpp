// Puts the product commands behind the letter 'P' of the system terminal, with the release of the
// session's product at session end. Registered during static initialisation: the program links
// every layer whole.
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_session.h"
#include "inspection/product/product_command.h"

namespace {

struct ProductTerminalRegistration {
    ProductTerminalRegistration() {
        RegisterTerminalCommandGroup('P', ProductCommand);
        RegisterTerminalSessionCleanup(ReleaseSessionProduct);
    }
};
ProductTerminalRegistration g_productTerminal;

} // namespace
