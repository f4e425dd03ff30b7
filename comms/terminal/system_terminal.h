// The system terminal: the command-letter dispatcher and the session loop of
// driver 0.
#pragma once

#include <cstdint>

struct TMState;

// Command status bytes.
enum : int {
    TERM_STATUS_DONE = 0,
    TERM_STATUS_BAD_REQUEST = 1,
    TERM_STATUS_NOT_PERMITTED = 2,
    TERM_STATUS_NO_MEMORY = 3,
    TERM_STATUS_NOT_NOW = 4,
    TERM_STATUS_UNKNOWN = 6,
};

constexpr int TERMINAL_STATUS_TIMEOUT_MS = 2000;
constexpr int TERMINAL_RECEIVE_TIMEOUT_MS = 1000;

using TerminalCommandFunction = int (*)(TMState* state);

// Puts a command group behind a letter; groups of other layers join this way.
// False for a letter outside 0..127.
bool RegisterTerminalCommandGroup(char letter, TerminalCommandFunction group);

// The groups of the terminal and the layers below it: 'A' users, 'G' (always 1), 'T' terminal
// settings, 'g' global objects, 'p' timing statistics, 't' time.
void RegisterBuiltInTerminalCommandGroups();

// Serves the complete request in the session's input stream; the status byte.
int DispatchTerminalCommand(TMState* state);
// Session function of driver 0; returns when the run state leaves 0.
void SystemTerminalDriver(TMState* state);
