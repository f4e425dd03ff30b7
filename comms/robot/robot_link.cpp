/*
 * Gives a robot driver its session plumbing: port preparation, bounded writes, deadlines and the
 * ways a session ends. The functions stop nothing themselves; they change the run state, which the
 * driver's loop must test after calling them.
 */
#include "comms/robot/robot_link.h"

#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port.h"
#include "foundation/port/port_api.h"

#include <sys/socket.h>

namespace {
constexpr char kCommandModeTail[] = "*T-\r";
constexpr int kSetupTimeoutMs = 100;
} // namespace

bool RobotCheckCommandMode(TMState* state) {
    CPort* port = state->port;
    for (const char* p = kCommandModeTail; *p; ++p) {
        // A time-out fails the comparison like a wrong byte does. The flush then discards whatever
        // else has arrived, so robot data following a stray carriage return is lost.
        if (PortGetByte(port) != static_cast<unsigned char>(*p)) {
            PortFlushInput(port);
            return false;
        }
    }
    PortFlushInput(port);
    // The echo setting is saved only when the override is not already set, so a second switch does
    // not replace the saved value.
    if (!state->systemDriverOverride)
        PortGetEcho(port, &state->echo);
    state->systemDriverOverride = 1;
    state->runState = TM_RESTART;
    return true;
}

void RobotCheckSessionEnd(TMState* state) {
    CPort* port = state->port;
    // Any sticky failure (closed, broken connection) ends the session, not only -100.
    if (PortGetStatus(port) < 0 || PortGetId(port) == -2)
        state->runState = TM_END;
    else if (state->portSettingsChanged && PortGetSessionNumber(port) == static_cast<int>(state->portIndex))
        state->runState = TM_END;
    if (KSIsShuttingDown())
        state->runState = TM_END;
}

void RobotPreparePort(CPort* port, int readTimeoutMs) {
    PortFlushInput(port);
    PortSetEcho(port, 0);
    PortSetReadTimeout(port, kSetupTimeoutMs);
    PortFlushInput(port);
    PortSetReadTimeout(port, readTimeoutMs);
    RobotBoundWrites(port);
}

void RobotBoundWrites(CPort* port) {
    // A send time-out the connection's owner set (an Ethernet terminal's own setting) is kept;
    // only an unbounded one is replaced.
    int ms = 0;
    int length = sizeof ms;
    auto* timed = dynamic_cast<CTimedPort*>(port);
    int handle = timed ? timed->GetHandle() : -1;
    if (handle >= 0 && KSGetSockOpt(handle, SOL_SOCKET, SO_SNDTIMEO, &ms, &length) == 0 && ms > 0)
        return;
    PortSetWriteTimeout(port, ROBOT_WRITE_TIMEOUT_MS);
}

bool RobotWrite(TMState* state, const void* data, int n) {
    if (PortWrite(state->port, data, n) == 0)
        return true;
    state->runState = TM_END;
    return false;
}

void RobotTimer::Start(int ms) {
    deadline = KSGetTicks() + ms;
    active = true;
}

// The signed difference handles wrap: started at tick -256 for 3000 ms, the deadline is 2744, and
// at tick -16 the difference is -2760, not yet expired. An expired timer keeps answering true
// until stopped or restarted.
bool RobotTimer::Expired() const {
    return active &&
           static_cast<int32_t>(static_cast<uint32_t>(KSGetTicks()) - static_cast<uint32_t>(deadline)) >= 0;
}
