// Command group 'T': terminal and port settings, the driver table and the
// requesting session's own driver, mode and idle time-out.
#pragma once

struct TMState;

int TerminalSettingsCommand(TMState* state);
