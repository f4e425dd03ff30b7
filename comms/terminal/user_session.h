// Session identity and rights as the terminal sessions use them.
#pragma once

#include <cstdint>

struct TMState;

// Rights bit of the terminal-configuration commands.
constexpr uint32_t RIGHT_TERMINAL_SETTINGS = 0x0200;

bool HasAccessRights(TMState* session, uint32_t mask);
int BeginTerminalSession(TMState* session);
int EndTerminalSession(TMState* session);
