/*
 * Keeps the terminal drivers in a fixed array with a fill count. A registration in front moves the
 * other entries, so sessions hold a driver id and resolve it to a position again before each run.
 */
#include "comms/terminal/terminal_driver.h"

namespace {

TerminalDriverEntry g_drivers[MAX_TERMINAL_DRIVERS];
int g_driverCount;

} // namespace

CTerminalDriver::CTerminalDriver(int16_t id, const char* name, TerminalSessionFunction sessionFunction,
                                 bool first) {
    RegisterTerminalDriver(id, name, sessionFunction, first);
}

bool RegisterTerminalDriver(int16_t id, const char* name, TerminalSessionFunction sessionFunction,
                            bool first) {
    if (g_driverCount >= MAX_TERMINAL_DRIVERS)
        return false;
    TerminalDriverEntry entry{id, name, sessionFunction};
    if (first) {
        // Moves from the top down so that no entry is overwritten before it is copied: with three
        // entries, 2 goes to 3, 1 to 2 and 0 to 1.
        for (int i = g_driverCount; i > 0; --i)
            g_drivers[i] = g_drivers[i - 1];
        g_drivers[0] = entry;
    } else {
        g_drivers[g_driverCount] = entry;
    }
    ++g_driverCount;
    return true;
}

int FindTerminalDriver(int id) {
    // Of two entries with the same id, the one at the higher position wins.
    for (int i = g_driverCount - 1; i >= 0; --i)
        if (g_drivers[i].id == id)
            return i;
    return -1;
}

int GetTerminalDriverCount() {
    return g_driverCount;
}

const TerminalDriverEntry* GetTerminalDriver(int position) {
    if (position < 0 || position >= g_driverCount)
        return nullptr;
    return &g_drivers[position];
}

const TerminalDriverEntry* ResolveTerminalDriver(int id) {
    int position = FindTerminalDriver(id);
    // Null comes back only while the table is empty, because position 0 is then out of range too.
    return GetTerminalDriver(position < 0 ? 0 : position);
}
