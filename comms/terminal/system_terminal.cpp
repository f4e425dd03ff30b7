/*
 * Runs a terminal session: it receives requests from a port, hands framed ones to a command group
 * chosen by their letter, and answers each with a status byte and a prompt mark. Plain text lines
 * go to the console when the session is in console mode. The groups sit in a table indexed by
 * letter, which has to be filled before sessions look their commands up. After each receive the
 * loop decides from the connection, the idle time and the shutdown state whether the session
 * continues.
 */
#include "comms/terminal/system_terminal.h"

#include "comms/console/cmd_mgr.h"
#include "comms/terminal/frame_deadline.h"
#include "comms/terminal/tcp_terminal.h"
#include "comms/terminal/terminal_driver.h"
#include "comms/terminal/terminal_settings_command.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/time/time_module.h"
#include "foundation/users/access_list.h"
#include "imaging/globalobj/global_object_store.h"

#include <atomic>

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

// Gives its letter the status 1, where a letter without a group would get TERM_STATUS_UNKNOWN.
int NoGroup(TMState*) {
    return TERM_STATUS_BAD_REQUEST;
}

// Read by every session, written by registrations when the program is composed.
std::atomic<TerminalCommandFunction> g_groups[128];

int32_t g_sessionCounter; // under the global lock

bool SessionGoesOn(TMState* state, int32_t lastActivity) {
    if (KSIsShuttingDown() || !PortIsConnected(state->port))
        return false;
    int32_t idle = KSGetTicks() - lastActivity;
    if (state->networkSession) {
        // The session count includes this session and is fetched only after 5000 ms of idling, so
        // a busy session does not take the global lock here.
        if (idle > kTerminalIdleWhenFullMs && GetActiveTcpTerminalSessions() >= MAX_TCP_TERMINAL_SESSIONS)
            return false;
        return !(state->idleTimeout > 0 && idle > state->idleTimeout);
    }
    int status = PortGetStatus(state->port);
    if (status == -100)
        return false;
    // The idle limit below applies only while the port's session number equals this state's
    // portIndex.
    if (PortGetSessionNumber(state->port) != static_cast<int>(state->portIndex))
        return true;
    // Changed port settings or a nonzero mode keep an idle session of this kind open.
    if (state->idleTimeout > 0 && idle > state->idleTimeout)
        return !(state->portSettingsChanged || state->mode != 0);
    return true;
}

// A message longer than the stream holds is answered as a bad request, so the client is not left
// waiting for its time-out. What follows of it on the channel cannot be told apart from new
// requests, so the session ends there.
void AnswerOverlongMessage(TMState* state, int received) {
    PortPutByte(state->port, CR);
    PortPutByte(state->port, LF);
    // An overlong text line gets no status byte, only the line end and the '!' mark.
    if (received == MSG_RECV_TOO_LONG) {
        CMsgStream* out = state->reply;
        MsgStreamSetFraming(out, state->request->GetFraming());
        MsgStreamReset(out);
        StreamWriteUChar(out, TERM_STATUS_BAD_REQUEST);
        MsgStreamSendStatus(out, state->peer ? state->peer : state->port, TERMINAL_STATUS_TIMEOUT_MS);
    }
    PortPutByte(state->port, '!');
    PortFlush(state->port);
    MsgStreamReset(state->request);
    state->runState = TM_END;
}

} // namespace

void RegisterBuiltInTerminalCommandGroups() {
    RegisterTerminalCommandGroup('A', UserAccessCommand);
    RegisterTerminalCommandGroup('G', NoGroup);
    RegisterTerminalCommandGroup('T', TerminalSettingsCommand);
    RegisterTerminalCommandGroup('g', GlobalObjectCommand);
    RegisterTerminalCommandGroup('p', TimingStatisticsCommand);
    RegisterTerminalCommandGroup('t', TimeModuleCommand);
}

bool RegisterTerminalCommandGroup(char letter, TerminalCommandFunction group) {
    // Going through unsigned char turns a negative char into 128 or more, so one comparison
    // rejects it.
    unsigned index = static_cast<unsigned char>(letter);
    if (index >= 128)
        return false;
    g_groups[index] = group;
    return true;
}

int DispatchTerminalCommand(TMState* state) {
    if (!state || !state->request || !state->reply)
        return TERM_STATUS_BAD_REQUEST;
    CMsgStream* in = state->request;
    CMsgStream* out = state->reply;
    RefreshSessionRights(state);
    MsgStreamSetFraming(out, in->GetFraming());
    MsgStreamReset(out);
    StreamReadByte(in); // lead byte
    // The cast keeps the letter within 0..255: a read result of -1 becomes 255, fails the check
    // against 128 and is answered as unknown.
    int letter = static_cast<unsigned char>(StreamReadByte(in));
    int status = TERM_STATUS_UNKNOWN;
    // 'c' is handled here before the table is consulted, so a group registered under that letter
    // is not reached. Letters after it other than "md" leave the status unknown.
    if (letter == 'c') {
        int m = StreamReadByte(in);
        int d = StreamReadByte(in);
        if (m == 'm' && d == 'd' && !HasAccessRights(state, kConsoleRight)) {
            status = TERM_STATUS_NOT_PERMITTED;
        } else if (m == 'm' && d == 'd') {
            PortWriteString(state->port, "\r\nEntering Command Mode...\r\n\n");
            EnterConsoleMode(state);
            // The console path returns without sending a status byte; the caller only turns the 0
            // or 1 into the prompt mark.
            return RunConsoleLine(state) != 0 ? 1 : 0;
        }
    } else if (letter < 128) {
        TerminalCommandFunction group = g_groups[letter];
        if (group) {
            int result = group(state);
            // Any nonzero result of 'V' becomes 1, while other groups keep their low byte, so -1
            // goes out as 255.
            if (letter == 'V')
                result = result != 0 ? 1 : 0;
            status = result & 0xFF;
        }
    }
    StreamWriteUChar(out, static_cast<unsigned char>(status));
    MsgStreamSendStatus(out, state->peer ? state->peer : state->port, TERMINAL_STATUS_TIMEOUT_MS);
    return status;
}

void SystemTerminalDriver(TMState* state) {
    if (!state)
        return;
    int32_t lastActivity = KSGetTicks();
    PortFlushInput(state->port);
    PortWriteString(state->port, "System Terminal Driver\r\n?");
    MsgStreamReset(state->request);

    KSLock();
    state->sessionNumber = ++g_sessionCounter;
    KSUnlock();
    BeginTerminalSession(state);

    CFrameDeadline deadline;
    while (state->runState == TM_RUNNING) {
        int r = MsgStreamReceive(state->request, state->port, TERMINAL_RECEIVE_TIMEOUT_MS);
        // The deadline must see the result of every receive, because any result other than an
        // incomplete one restarts its count. An expired request ends the session without an
        // answer.
        if (state->networkSession && deadline.Expired(state->request, r)) {
            state->runState = TM_END;
            break;
        }
        if (r == 0) {
            // The whole answer (line end, replies, status, prompt) leaves in one write.
            PortHoldOutput(state->port, true);
            uint8_t echo = 0;
            if (!state->networkSession)
                PortGetEcho(state->port, &echo);
            // CR is left out only when the port echoes; for a network session echo stays 0, so it
            // is sent.
            if (!echo)
                PortPutByte(state->port, CR);
            PortPutByte(state->port, LF);
            int result;
            if (MsgStreamGetType(state->request) == MSG_TYPE_PLAIN) {
                if (IsConsoleMode(state))
                    result = RunConsoleLine(state);
                else
                    result = state->request->Length() > 0 && state->request->Message()[0] == CR ? 0 : 1;
            } else {
                result = DispatchTerminalCommand(state);
            }
            PortPutByte(state->port, result != 0 ? '!' : '?');
            // Only successful requests count as activity, so a client sending nothing but rejected
            // ones still reaches the idle limit.
            if (result == 0)
                lastActivity = KSGetTicks();
            MsgStreamReset(state->request);
            PortHoldOutput(state->port, false);
            PortFlush(state->port);
        } else if (r == MSG_RECV_TOO_LONG || r == MSG_RECV_LINE_TOO_LONG) {
            AnswerOverlongMessage(state, r);
        } else if (r < 0) {
            MsgStreamReset(state->request);
            PortResetStatus(state->port);
        }
        // Checked after time-outs too, so a quiet session also notices a shutdown or a lost
        // connection.
        if (!SessionGoesOn(state, lastActivity))
            state->runState = TM_END;
    }
    EndTerminalSession(state);
}
