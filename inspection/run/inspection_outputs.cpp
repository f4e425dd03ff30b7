#include "inspection/run/inspection_outputs.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/os/ks_os.h"
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"

namespace {

// Clears the time-out output when its pulse has run out; a pulse extended
// meanwhile puts the node back on the queue for the new end.
class CTimeoutPulseEnd : public CEventNode {
public:
    int32_t Fire(int32_t now) override {
        if (TickDiff(end, now) > 0) {
            due = end;
            GetTimeQueue().Insert(this);
            return 0;
        }
        queued = false;
        SetOutputFunctions(0, 0, OutTimeout, 0);
        return 0;
    }
    void Discard() override {}

    int32_t end = 0;
    bool queued = false;
};

// Lives as long as the queues that may hold it.
CTimeoutPulseEnd& PulseEnd() {
    static CTimeoutPulseEnd* node = new CTimeoutPulseEnd;
    return *node;
}

// All under the global lock.
int32_t g_pending = 0;
int32_t g_lastOutputMode = OutputModeLatched;
uint32_t g_lastResultBits[2] = {};

} // namespace

void ClearHeldResultOutputs(bool onTrigger) {
    CGlobalLockGuard guard;
    if (g_lastOutputMode != (onTrigger ? OutputModeHeldToTrigger : OutputModeHeldToAck))
        return;
    SetOutputFunctions(0, 0, g_lastResultBits[0], g_lastResultBits[1]);
    g_lastResultBits[0] = g_lastResultBits[1] = 0;
    g_lastOutputMode = OutputModeLatched;
}

void PulseTimeoutOutput(int32_t ms) {
    if (ms <= 0)
        return;
    CGlobalLockGuard guard;
    int32_t end = TickAdd(KSGetTicks(), ms);
    CTimeoutPulseEnd& node = PulseEnd();
    if (node.queued) {
        if (TickDiff(end, node.end) > 0)
            node.end = end; // the queued node moves on when it comes due
        return;
    }
    SetOutputFunctions(OutTimeout, 0, 0, 0);
    node.end = end;
    node.due = end;
    node.queued = true;
    QueueTimeEvent(&node);
}

void ChangePendingInspections(int32_t delta) {
    CGlobalLockGuard guard;
    g_pending += delta > 0 ? 1 : -1;
    if (g_pending < 0)
        g_pending = 0;
    if (g_pending > 0)
        SetOutputFunctions(OutBusy, 0, 0, 0);
    else
        SetOutputFunctions(0, 0, OutBusy, 0);
}

int32_t GetPendingInspections() {
    CGlobalLockGuard guard;
    return g_pending;
}

bool DriveOutputs(const OutputDrive& drive, uint32_t set1, uint32_t set2, uint32_t clear1, uint32_t clear2,
                  int32_t noOutputCount) {
    int32_t tick = KSGetTicks();
    bool queued = false;
    CDigitalOutputEvent* e = nullptr;
    if (drive.delayType >= OutputDelayNone && drive.delayType <= OutputDelayByCount) {
        CGlobalLockGuard guard;
        e = TakeOutputEvent();
    }
    if (e) {
        uint64_t set = uint64_t{set2} << 32 | set1;
        e->counted = 1;
        e->setMask = set;
        e->clearMask = uint64_t{clear2} << 32 | clear1;
        if (drive.mode == OutputModePulseByTime || drive.mode == OutputModePulseByCount) {
            e->kind = drive.mode == OutputModePulseByTime ? CDigitalOutputEvent::PulseByTime
                                                          : CDigitalOutputEvent::PulseByCount;
            e->delay = drive.mode == OutputModePulseByTime ? drive.pulseMs : drive.pulseCounts;
            e->secondClearMask = set;
        }
        if (drive.delayType == OutputDelayByCount) {
            e->due = TickAdd(drive.acquisitionCount, drive.delayCounts);
            QueueOutputEventByCount(e);
        } else {
            e->due =
                drive.delayType == OutputDelayByTime ? TickAdd(drive.acquisitionTick, drive.delayMs) : tick;
            QueueOutputEventByTime(e);
        }
        CGlobalLockGuard guard;
        g_lastOutputMode = drive.mode;
        g_lastResultBits[0] = set1;
        g_lastResultBits[1] = set2;
        queued = true;
    }
    // The busy and inspecting signals end even when no event could be had,
    // so that a shortage of events never leaves them on for good.
    if (noOutputCount == 0)
        ChangePendingInspections(-1);
    SetOutputFunctions(0, 0, OutInspecting, 0);
    return queued;
}
