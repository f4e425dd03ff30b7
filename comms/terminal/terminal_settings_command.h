// Command group 'T': terminal and port settings, the driver table and the
// requesting session's own driver, mode and idle time-out.
#pragma once

#include <cstdint>

struct TMState;

// Rights bit of the commands that change another terminal's settings.
constexpr uint32_t RIGHT_TERMINAL_SETTINGS = 0x0200;

int TerminalSettingsCommand(TMState* state);
