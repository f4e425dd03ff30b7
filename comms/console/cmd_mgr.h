// The command console: text lines of a system-terminal session run as
// console commands once the session entered command mode with "cmd".
#pragma once

#include <cstdint>

struct TMState;

// The console reaches every file of the flash, formatting included: it is kept to sessions that
// hold the system-administration right (RIGHT_SETTINGS).
constexpr uint32_t kConsoleRight = 0x0001;

void EnterConsoleMode(TMState* state);
bool IsConsoleMode(const TMState* state);
// Reads the rest of the session's request as one line and runs it:
// 0 done (or an empty line), 1 failed. Every line is checked against the session's rights as they
// are now; a session that no longer holds the console right leaves the console (1).
int RunConsoleLine(TMState* state);
// The session ends: closes the files it opened through the console and forgets its directory.
void EndConsoleSession(TMState* state);
