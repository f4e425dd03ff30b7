/*
 * Builds terminal sessions, runs their protocol drivers and takes them down again.
 * InitTerminalSession gives a state its two message streams and starting values;
 * RunTerminalDrivers then calls the chosen driver in a loop that the driver steers through
 * runState. After each run the registered clean-ups give back what commands left in the session,
 * while the channel and streams live on until FreeTerminalSessionResources. The state object
 * itself is deleted by the code that allocated it or by the task that took it over.
 */
#include "comms/terminal/terminal_session.h"

#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

constexpr int kMaxCleanups = 8;
// Slots are filled from the front and not emptied again; a null slot is free.
std::atomic<TerminalSessionCleanup> g_cleanups[kMaxCleanups];

} // namespace

bool RegisterTerminalSessionCleanup(TerminalSessionCleanup cleanup) {
    for (auto& slot : g_cleanups) {
        // Must be set anew for each slot: a failed exchange writes the function it found into this
        // variable, and the next exchange would then compare against that function instead of
        // null.
        TerminalSessionCleanup empty = nullptr;
        if (slot.compare_exchange_strong(empty, cleanup))
            return true;
    }
    return false;
}

bool InitTerminalSession(TMState* state, int driverId, uint32_t mode, uint32_t portIndex) {
    if (!state)
        return false;
    CMsgStream* in = MsgStreamCreate(TERMINAL_STREAM_SIZE, 0);
    CMsgStream* out = in ? MsgStreamCreate(TERMINAL_STREAM_SIZE, 0) : nullptr;
    if (!in || !out) {
        // The fields are set only after both streams exist, so on this path the state still has
        // its former values and the first stream, if created, is released here.
        MsgStreamDelete(in);
        return false;
    }
    state->request = in;
    state->reply = out;
    state->runState = TM_RUNNING;
    state->portIndex = portIndex;
    state->driverId = driverId;
    state->mode = mode;
    state->idleTimeout = -1;
    state->linkValue = -1;
    state->systemDriverOverride = 0;
    state->portSettingsChanged = 0;
    state->networkSession = 0;
    state->sessionProduct = nullptr;
    state->imageShrinkPending = 0;
    state->backgroundContext = nullptr;
    state->imageTransfer = nullptr;
    state->settingsChanged = 0;
    state->resultOutput = 0;
    state->inspectionHold = 0;
    return true;
}

void CleanupTerminalSession(TMState* state) {
    if (!state)
        return;
    // Products, kept images, image transfers and inspection holds belong to
    // the command groups that take them; each group registered its clean-up.
    for (auto& slot : g_cleanups) {
        // Runs the clean-ups in the order of registration. They run after each driver run, so a
        // clean-up must cope with a session that holds nothing of its group.
        if (TerminalSessionCleanup cleanup = slot.load())
            cleanup(state);
    }
    state->imageShrinkPending = 0;
}

void FreeTerminalSessionResources(TMState* state) {
    if (!state)
        return;
    // The peer is only cleared, not deleted, as it can be the same channel as the port. The state
    // object is left to the caller.
    PortDelete(state->port);
    state->port = nullptr;
    state->peer = nullptr;
    MsgStreamDelete(state->request);
    MsgStreamDelete(state->reply);
    state->request = nullptr;
    state->reply = nullptr;
}

void RunTerminalDrivers(TMState* state) {
    while (state->runState != TM_END) {
        // Set before each run, so TM_RESTART is used up here, and a driver that returns without
        // touching runState is run again. The driver is resolved on each pass, which is how a
        // changed driver id or override takes effect.
        state->runState = TM_RUNNING;
        const TerminalDriverEntry* driver =
            ResolveTerminalDriver(state->systemDriverOverride ? 0 : state->driverId);
        // Without a runnable driver the loop would spin for ever, so the session ends; the
        // clean-up below still runs once.
        if (!driver || !driver->sessionFunction)
            state->runState = TM_END;
        else
            driver->sessionFunction(state);
        CleanupTerminalSession(state);
    }
}

namespace {

int TerminalTask(void* argument) {
    TMState* state = static_cast<TMState*>(argument);
    char name[32];
    // The session number is read from the port, so the name is built before the port is deleted
    // below.
    std::snprintf(name, sizeof name, "Terminal %d", PortGetSessionNumber(state->port));
    KSSetThreadName(name);
    RunTerminalDrivers(state);
    FreeTerminalSessionResources(state);
    delete state;
    return 0;
}

} // namespace

TMState* StartPortTerminal(int driverId, uint32_t mode, int port, int value, int channelNumber) {
    (void)value;
    (void)channelNumber;
    TMState* state = new (std::nothrow) TMState();
    if (!state)
        return nullptr;
    if (!InitTerminalSession(state, driverId, mode, static_cast<uint32_t>(port))) {
        delete state;
        return nullptr;
    }
    // The emulated board offers no serial port, so no channel of one can be
    // opened; the session is given up as the caller expects.
    CPort* channel = nullptr;
    if (!channel) {
        FreeTerminalSessionResources(state);
        delete state;
        return nullptr;
    }
    state->port = channel;
    state->peer = channel;
    if (KSCreateThread(TerminalTask, state, TERMINAL_TASK_STACK, TERMINAL_TASK_PRIORITY) < 0) {
        FreeTerminalSessionResources(state);
        delete state;
        return nullptr;
    }
    return state;
}

int PrepareDriverChannel(TMState* state, int32_t* driverState) {
    if (state)
        PortFlushInput(state->port);
    if (driverState)
        *driverState = 1;
    return 0;
}

int SendAck(TMState* state) {
    // 6 is the ASCII control character ACK.
    if (state)
        PortPutByte(state->port, 6);
    return 0;
}
