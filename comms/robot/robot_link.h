// What the robot drivers share on their terminal session: the check for
// "\r*T-\r" that hands the session back to the system terminal driver, the
// end-of-session test, and framed byte writes.
#pragma once

#include <cstdint>

class CPort;
struct TMState;

// After a carriage return was read: reads the rest of "\r*T-\r"; when it
// follows, switches the session to the system terminal driver (run state 1)
// and answers true. Input is flushed either way.
bool RobotCheckCommandMode(TMState* state);
// Ends the session (run state -1) when the port failed or closed, its service
// id is -2, or the terminal's own port settings were changed.
void RobotCheckSessionEnd(TMState* state);
// The port set-up the drivers start with: echo off, a short read time-out
// while stale input is flushed, then the driver's read time-out; writes bounded.
void RobotPreparePort(CPort* port, int readTimeoutMs);
// How long one reply may wait for room in the send buffer when the connection
// has no send time-out of its own: a controller that sends but never reads must
// not hold the driver's thread.
constexpr int ROBOT_WRITE_TIMEOUT_MS = 3000;
void RobotBoundWrites(CPort* port);
// Writes a reply; when it cannot be written whole (the peer stopped reading or
// went away) the session ends (run state -1) and false is returned, so no later
// reply waits on the same peer again.
bool RobotWrite(TMState* state, const void* data, int n);
// A deadline that may be stopped (0 while stopped); comparisons survive tick wrap.
struct RobotTimer {
    int32_t deadline = 0;
    bool active = false;
    void Start(int ms);
    void Stop() { active = false; }
    bool Expired() const;
};
