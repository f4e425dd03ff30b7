// The command console: text lines of a system-terminal session run as
// console commands once the session entered command mode with "cmd".
#pragma once

struct TMState;

void EnterConsoleMode(TMState* state);
bool IsConsoleMode(const TMState* state);
// Reads the rest of the session's request as one line and runs it:
// 0 done (or an empty line), 1 failed.
int RunConsoleLine(TMState* state);
