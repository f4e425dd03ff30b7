// Session identity and rights as the terminal sessions use them.
#pragma once

#include <cstdint>

#include "foundation/users/access_list.h"

// Rights bit of the terminal-configuration commands.
constexpr uint32_t RIGHT_TERMINAL_SETTINGS = 0x0200;
