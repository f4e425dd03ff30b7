// Set-up and tear-down of terminal sessions, and the task that runs a
// session's protocol driver on its channel.
#pragma once

#include <cstdint>

struct TMState;

constexpr int TERMINAL_STREAM_SIZE = 2048;
constexpr uint32_t TERMINAL_TASK_STACK = 8000;
constexpr int TERMINAL_TASK_PRIORITY = 2;

// Creates both message streams and resets the session's fields; false, with
// nothing left allocated, when a stream cannot be created.
bool InitTerminalSession(TMState* state, int driverId, uint32_t mode, uint32_t portIndex);
// Releases what the session holds on behalf of its commands.
void CleanupTerminalSession(TMState* state);
// Command groups of upper layers give back what a session holds of theirs through these; call at
// start-up. False when the table is full.
using TerminalSessionCleanup = void (*)(TMState* state);
bool RegisterTerminalSessionCleanup(TerminalSessionCleanup cleanup);
// Deletes the channel and both message streams.
void FreeTerminalSessionResources(TMState* state);

// Runs the session's driver until its run state is -1, restarting it on run
// state 1, with clean-up after each run.
void RunTerminalDrivers(TMState* state);
// A session with its own task on a channel of a serial port; null when the
// session or the channel cannot be created.
TMState* StartPortTerminal(int driverId, uint32_t mode, int port, int value, int channelNumber);

int PrepareDriverChannel(TMState* state, int32_t* driverState);
int SendAck(TMState* state);
