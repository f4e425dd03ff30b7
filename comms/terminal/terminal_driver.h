// The terminal driver table: the protocol drivers a terminal session can run,
// registered by id and name when the program is composed (program/).
#pragma once

#include <cstdint>

struct TMState;

using TerminalSessionFunction = void (*)(TMState* state);

constexpr int MAX_TERMINAL_DRIVERS = 50;

struct TerminalDriverEntry {
    int16_t id;
    const char* name;
    TerminalSessionFunction sessionFunction;
};

// Registers a driver: first puts it in front of all others, otherwise it is
// appended. Registrations beyond the table's size are dropped (false).
bool RegisterTerminalDriver(int16_t id, const char* name, TerminalSessionFunction sessionFunction,
                            bool first = false);

// A driver entry made by construction; never a namespace-scope object (the
// composition registers every driver explicitly).
class CTerminalDriver {
public:
    CTerminalDriver(int16_t id, const char* name, TerminalSessionFunction sessionFunction,
                    bool first = false);
};

// Position of the driver with this id, searching from the last entry; -1 when none.
int FindTerminalDriver(int id);
int GetTerminalDriverCount();
// The entry at a position; null outside the table.
const TerminalDriverEntry* GetTerminalDriver(int position);
// The driver a session with this id runs: an unknown id runs position 0.
const TerminalDriverEntry* ResolveTerminalDriver(int id);
