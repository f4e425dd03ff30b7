#include "comms/resultstr/data_link_driver.h"

#include "comms/resultstr/result_strings.h"
#include "comms/terminal/frame_deadline.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

constexpr int kEventWaitMs = 100;
// Strings joined into one write; more than this waits for the next round.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr int kPortClosed = -100;
constexpr int kServiceGone = -2;

std::atomic<bool (*)()> g_inspectionEnabled{nullptr};

bool InspectionEnabled() {
    bool (*query)() = g_inspectionEnabled.load();
    return query && query();
}

bool SessionEnds(TMState* state) {
    if (state->networkSession)
        return !PortIsConnected(state->port);
    return PortGetStatus(state->port) == kPortClosed || PortGetId(state->port) == kServiceGone ||
           (state->settingsChanged &&
            PortGetSessionNumber(state->port) == static_cast<int>(state->portIndex));
}

} // namespace

void SetDataLinkInspectionQuery(bool (*isInspectionEnabled)()) {
    g_inspectionEnabled = isInspectionEnabled;
}

void DataLinkDriver(TMState* state) {
    if (!state)
        return;
    state->resultOutput = 0;
    PortFlushInput(state->port);
    MsgStreamReset(state->request);
    const int event = GetDataLinkEvent();
    // Only strings stored from now on count. The cursor is read after the count, so a
    // string stored in between is sent rather than missed.
    int32_t lastSeen = 0;
    KSWaitEventCounter(event, lastSeen, 0);
    uint64_t cursor = DataLinkBacklogEnd();
    uint64_t lost = 0;
    bool more = false;
    std::string batch;

    CFrameDeadline deadline;
    bool moved = false;
    while (state->runState == TM_RUNNING) {
        // A backlog left from the last round is sent before waiting again. While the input moves
        // on, more of it may be waiting: the event is only polled, so a client's queued requests
        // are not each held back by the idle wait.
        if (more || KSWaitEventCounter(event, lastSeen, moved ? 0 : kEventWaitMs) == 0) {
            batch.clear();
            more = TakeDataLinkStrings(cursor, batch, kBatchBytes, lost);
            if (!batch.empty() && (state->resultOutput || InspectionEnabled()))
                PortWrite(state->port, batch.data(), static_cast<int>(batch.size()));
        }
        const int held = state->request ? state->request->Length() : 0;
        const int r = MsgStreamReceive(state->request, state->port, 0);
        // A whole message, or a part of one taken in this round (a frame's first byte comes alone).
        moved = r == 0 || (r == MSG_RECV_INCOMPLETE && state->request && state->request->Length() > held);
        if (state->networkSession && deadline.Expired(state->request, r)) {
            state->runState = TM_END;
            break;
        }
        if (r == 0) {
            PortPutByte(state->port, '\n');
            if (MsgStreamGetType(state->request) != MSG_TYPE_PLAIN)
                DispatchTerminalCommand(state);
            MsgStreamReset(state->request);
        } else if (r < 0) {
            MsgStreamReset(state->request);
            PortResetStatus(state->port);
        }
        if (SessionEnds(state))
            state->runState = TM_END;
    }
    if (lost > 0)
        std::fprintf(stderr, "Data link session %d: %llu result strings lost (client not reading)\n",
                     PortGetSessionNumber(state->port), static_cast<unsigned long long>(lost));
}
