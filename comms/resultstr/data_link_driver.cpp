#include "comms/resultstr/data_link_driver.h"

#include "comms/resultstr/result_strings.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"

#include <atomic>

namespace {

constexpr int kEventWaitMs = 100;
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

CTerminalDriver g_dataLinkDriver(DATA_LINK_DRIVER_ID, "Data Link Driver", DataLinkDriver);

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
    // Only strings stored from now on count.
    int32_t lastSeen = 0;
    KSWaitEventCounter(event, lastSeen, 0);

    while (state->runState == TM_RUNNING) {
        if (KSWaitEventCounter(event, lastSeen, kEventWaitMs) == 0) {
            CZORString text;
            if (GetLastDataLinkString(text) == 0 && !text.IsEmpty() &&
                (state->resultOutput || InspectionEnabled()))
                PortWrite(state->port, static_cast<const char*>(text), text.GetLength());
        }
        const int r = MsgStreamReceive(state->request, state->port, 0);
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
}
