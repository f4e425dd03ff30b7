/*
 * Decides when the camera is triggered and keeps the system settings that control it. Setters
 * change the shared state under the global lock, recompute the derived flags, update the outputs
 * and signal an event. The controller thread wakes on that event, copies the state and triggers
 * through function links to other modules. Trigger mode, period and device name are stored in a
 * parameter file that InitSyncController loads before it starts the thread. The last part offers
 * settings and inspection statistics as named system values and computes the trigger delays.
 */
#include "inspection/sync/sync_controller.h"
#include "foundation/hooks/program_links.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/base/zor_string.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/version/model_identity.h"
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kEditionName = "Dezire Zizava";
// Waits are cut into steps so that the thread sees a stop request.
constexpr int32_t kWaitStepMs = 200;

// A fresh state carries one block, so nothing is enabled until ReleaseInspectionBlock has been
// called once. The two enabled flags are derived from the other fields and are set by Recompute.
struct SyncState {
    uint8_t triggerMode = TriggerInternal;
    uint8_t runMode = 0;
    int32_t playRequests = 0;
    int32_t triggerPeriod = 1000;
    int32_t blockCount = 1;
    uint8_t inspectionEnabled = 0;
    uint8_t playEnabled = 0;
};

// Under the global lock.
SyncState g_state;
char g_deviceName[kDeviceNameMax + 1] = {};
SyncLinks g_links = {};
// Zero or less means not created. The event is kept over a stop and reused by the next start.
int32_t g_syncEvent = -1;
std::atomic<bool> g_started{false};
std::atomic<bool> g_nameKnown{false};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_threadRunning{false};
// g_state.inspectionEnabled as last recomputed, for readers that take no lock: every data-link
// session asks it per result string, and waiting for the global lock there (held by the
// inspection that made the string) cost a sleep and a wake-up.
std::atomic<bool> g_inspectionEnabled{false};

// Call with the global lock held after each change of run mode, play requests or block count. With
// run mode on, 2 play requests and 1 block, both flags are 0; when the block goes, both become 1.
void Recompute() {
    g_state.inspectionEnabled = g_state.runMode && g_state.blockCount == 0;
    g_inspectionEnabled = g_state.inspectionEnabled != 0;
    g_state.playEnabled = g_state.playRequests > 0 && g_state.blockCount == 0;
}

void Signal() {
    if (g_syncEvent > 0)
        KSSignalEventCounter(g_syncEvent);
}

// A missing link counts as no product. The link is handed a valid pointer even when the caller
// does not want the exposure.
bool HasProduct(uint32_t* exposure = nullptr) {
    uint32_t ignored = 0;
    return g_links.inspectionProduct && g_links.inspectionProduct(exposure ? exposure : &ignored);
}

// A negative result means refused. A missing link looks the same, so the thread takes its back-off
// path.
int32_t Trigger(bool runWanted) {
    return g_links.triggerInspection ? g_links.triggerInspection(runWanted ? 1 : 0) : -1;
}

int32_t PassPeriodToDriver(int32_t period) {
    return g_links.setDriverSyncSource ? g_links.setDriverSyncSource(period) : 0;
}

SyncStatistics Statistics() {
    SyncStatistics s;
    if (g_links.statistics)
        g_links.statistics(&s);
    return s;
}

bool Stopping() {
    return g_stop || KSIsShuttingDown();
}

// Takes the counter's current count so that only later signals count.
void Resync(int32_t event, int32_t& seen) {
    if (event > 0)
        KSWaitEventCounter(event, seen, 0);
}

// Waits for the next signal in steps of stepMs; ends early when the acquisition
// reports an abort or the thread is to stop. Without an event it just pauses.
void WaitSignalled(int32_t event, int32_t& seen, int32_t stepMs, bool untilAbort) {
    if (event <= 0) {
        // Keeps the calling loop from spinning when there is no event to wait on.
        KSSleep(10);
        return;
    }
    while (!Stopping()) {
        if (KSWaitEventCounter(event, seen, stepMs) == 0)
            return;
        // Checked only after a step has timed out, so an abort is noticed up to stepMs late. The
        // caller cannot tell an abort from a signal.
        if (untilAbort && g_links.wasAcquisitionAborted && g_links.wasAcquisitionAborted())
            return;
    }
}

// Sleeps until tick without waking on state changes.
void SleepUntil(int32_t tick) {
    // The time left is worked out anew after each step: 450 ms become sleeps of about 200, 200 and
    // 50 ms. A stop request ends it early, a new setting does not.
    for (int32_t left = TickDiff(tick, KSGetTicks()); left > 0 && !Stopping();
         left = TickDiff(tick, KSGetTicks()))
        KSSleep(std::min(left, kWaitStepMs));
}

// Each pass takes a copy of the state, then either waits for something to do or triggers once and
// plans the next trigger. The variable next is the tick at which the next timed trigger is due.
int SyncControllerThread(void*) {
    KSSetThreadName("Sync Controller");
    int32_t syncSeen = 0, endedSeen = 0, idleSeen = 0;
    Resync(g_syncEvent, syncSeen);
    int32_t next = KSGetTicks();
    SyncState copy;
    {
        CGlobalLockGuard guard;
        copy = g_state;
    }
    while (!Stopping()) {
        int32_t now = KSGetTicks();
        {
            CGlobalLockGuard guard;
            // A change makes the next trigger due at once; otherwise a new short period would
            // first sit out the rest of an old long one.
            if (g_state.triggerPeriod != copy.triggerPeriod || g_state.triggerMode != copy.triggerMode ||
                g_state.inspectionEnabled != copy.inspectionEnabled ||
                g_state.playEnabled != copy.playEnabled)
                next = now;
            // The rest of the pass works on this copy, so the global lock is not held during
            // triggers and waits.
            copy = g_state;
        }
        // External triggers come in through OnExternalTrigger, so the thread has nothing to do in
        // that mode. It still looks again every 200 ms, which lets it see a stop.
        if (copy.triggerMode == TriggerExternal || (!copy.inspectionEnabled && !copy.playEnabled)) {
            KSWaitEventCounter(g_syncEvent, syncSeen, kWaitStepMs);
            continue;
        }
        uint32_t exposure = 0;
        bool runWanted = copy.inspectionEnabled && HasProduct(&exposure);
        // Inspection is enabled but no product is there yet. Moving next along prevents a backlog
        // of overdue triggers when one appears.
        if (!runWanted && !copy.playEnabled) {
            KSWaitEventCounter(g_syncEvent, syncSeen, 100);
            next = KSGetTicks();
            continue;
        }
        int32_t ended = g_links.acquisitionEndedEvent ? g_links.acquisitionEndedEvent() : -1;
        int32_t idle = g_links.inspectionIdleEvent ? g_links.inspectionIdleEvent() : -1;
        int32_t period = copy.triggerPeriod;

        if (period == PeriodContinuous) {
            // Old signals are used up before the trigger, not after it, so that an acquisition
            // ending very quickly is still noticed.
            Resync(ended, endedSeen);
            Resync(idle, idleSeen);
            // Refused while every slot waits for the inspection: the next try follows the end
            // of the running inspection, 10 ms at most, not a fixed pause that idles the camera.
            if (Trigger(runWanted) < 0) {
                if (idle > 0)
                    KSWaitEventCounter(idle, idleSeen, 10);
                else
                    KSSleep(10);
            } else {
                WaitSignalled(ended, endedSeen, 1000, true);
            }
            continue;
        }
        if (period == PeriodAutomatic) {
            Resync(idle, idleSeen);
            // Waits for the inspection to finish before working out the delay, so that the
            // statistics can include it. A refused trigger is tried again 10 ms after the start of
            // this pass.
            if (Trigger(runWanted) < 0) {
                next = TickAdd(now, 10);
            } else {
                WaitSignalled(idle, idleSeen, 1000, true);
                next = TickAdd(KSGetTicks(),
                               static_cast<int32_t>(AutomaticTriggerDelay(exposure, Statistics())));
            }
            SleepUntil(next);
            continue;
        }
        // Not due yet. Waiting on the sync event instead of sleeping lets a changed setting cut
        // the wait short.
        if (TickDiff(next, now) > 0) {
            KSWaitEventCounter(g_syncEvent, syncSeen, TickDiff(next, now));
            continue;
        }
        if (period == PeriodFastest)
            Resync(ended, endedSeen);
        Resync(idle, idleSeen);
        if (Trigger(runWanted) >= 0) {
            if (period == PeriodFastest) {
                // As fast as the cycle allows: the next trigger follows the end of this
                // acquisition, not a fixed 5 ms step that caps the rate at 200 per second.
                WaitSignalled(ended, endedSeen, 1000, true);
                next = KSGetTicks();
            } else {
                // Counted from the planned tick, not from now, so small delays do not add up: due
                // at 5000 and triggered at 5003 with period 1000, the next one is due at 6000.
                next = TickAdd(next, period);
            }
        } else if (period == PeriodFastest) {
            // Refused while the cycle is still busy: the next try follows the end of the running
            // inspection, at the cycle's own rate, not after a refused trigger's back-off.
            WaitSignalled(idle, idleSeen, kWaitStepMs, false);
            next = KSGetTicks();
        } else {
            // Waits until the running inspection is over, then moves the schedule on by at least
            // one period, more if inspections take long.
            WaitSignalled(idle, idleSeen, kWaitStepMs, false);
            next = TickAdd(next, static_cast<int32_t>(RefusedTriggerDelay(period, Statistics())));
        }
        now = KSGetTicks();
        // Missed triggers are dropped, not made up in a burst: if next is 5100 and now is 5350,
        // next becomes 5350. A long pause sleeps at most 5000 ms here; the rest is waited on the
        // sync event in the next pass, where a setting change is seen.
        if (TickDiff(next, now) < 0)
            next = now;
        else if (TickDiff(next, now) >= 5000)
            SleepUntil(TickAdd(now, 5000));
        else
            SleepUntil(next);
    }
    // Cleared last: StopSyncController waits for it, and InitSyncController starts a new thread
    // only when it is false.
    g_threadRunning = false;
    return 0;
}

// Turns the bool result into the 0 or -1 that the save registry is given.
int SaveHook() {
    return SaveSystemParams() ? 0 : -1;
}

} // namespace

// Replaces the whole set, so a link left null in the argument is null afterwards.
void SetSyncLinks(const SyncLinks& links) {
    CGlobalLockGuard guard;
    g_links = links;
}

// There are 14 links and 14 lines below. Adding a member stops the build until the count here is
// raised, a reminder to add its line as well.
static_assert(sizeof(SyncLinks) == 14 * sizeof(void*), "a new link: declare it below");
PROGRAM_LINK("SyncLinks.triggerInspection", g_links.triggerInspection);
PROGRAM_LINK("SyncLinks.triggerWithDelay", g_links.triggerWithDelay);
PROGRAM_LINK("SyncLinks.setTriggerMask", g_links.setTriggerMask);
PROGRAM_LINK("SyncLinks.setDriverSyncSource", g_links.setDriverSyncSource);
PROGRAM_LINK("SyncLinks.inspectionProduct", g_links.inspectionProduct);
PROGRAM_LINK("SyncLinks.countLiveProducts", g_links.countLiveProducts);
PROGRAM_LINK("SyncLinks.acquisitionEndedEvent", g_links.acquisitionEndedEvent);
PROGRAM_LINK("SyncLinks.inspectionIdleEvent", g_links.inspectionIdleEvent);
PROGRAM_LINK("SyncLinks.wasAcquisitionAborted", g_links.wasAcquisitionAborted);
PROGRAM_LINK("SyncLinks.statistics", g_links.statistics);
PROGRAM_LINK("SyncLinks.registerMemorySize", g_links.registerMemorySize);
PROGRAM_LINK("SyncLinks.initRegisterMemory", g_links.initRegisterMemory);
PROGRAM_LINK("SyncLinks.isEtherNetIpEnabled", g_links.isEtherNetIpEnabled);
PROGRAM_LINK("SyncLinks.isModbusSlaveEnabled", g_links.isModbusSlaveEnabled);

const SyncLinks& GetSyncLinks() {
    // A reference to the live set, not a copy: later changes show through it.
    return g_links;
}

int32_t InitSyncController() {
    {
        CGlobalLockGuard guard;
        // A restart also drops earlier play requests and blocks and begins again with one block.
        g_state = SyncState{};
        Recompute();
        if (g_syncEvent <= 0)
            g_syncEvent = KSCreateEventCounter();
    }
    // Gives a default name first; an intact parameter file then replaces it.
    FormatDeviceName();
    LoadSystemParams();
    g_nameKnown = true;
    // With products already present the system comes up in run mode. SetRunMode cannot be used
    // here, as it does nothing until g_started is set.
    if (g_links.countLiveProducts && g_links.countLiveProducts() > 0) {
        CGlobalLockGuard guard;
        g_state.runMode = 1;
        Recompute();
        SetOutputFunctions(OutRunMode, 0, 0, 0);
    }
    UpdateTriggerOutputs();
    PassPeriodToDriver(GetTriggerPeriod());
    g_stop = false;
    // The exchange lets only one thread exist. If an earlier one has not ended yet, clearing
    // g_stop just above lets it carry on. A failed creation takes the flag back so that a later
    // call can try again.
    if (!g_threadRunning.exchange(true)) {
        if (KSCreateThread(SyncControllerThread, nullptr, 2048, 4) < 0)
            g_threadRunning = false;
    }
    // Registered once per program run; a failed registration is tried again at the next start.
    static bool hooked = false;
    if (!hooked)
        hooked = RegisterSaveHook(SaveHook) == 0;
    g_started = true;
    return 0;
}

void StopSyncController() {
    g_stop = true;
    Signal();
    // Waits 3 s at most (300 times 10 ms) and then returns even if the thread is still running.
    for (int i = 0; i < 300 && g_threadRunning; ++i)
        KSSleep(10);
    g_started = false;
}

bool IsSyncControllerStarted() {
    return g_started;
}

bool IsSystemEnabled() {
    return g_started;
}

uint8_t GetTriggerMode() {
    CGlobalLockGuard guard;
    return g_state.triggerMode;
}

uint8_t GetRunMode() {
    CGlobalLockGuard guard;
    return g_state.runMode;
}

bool IsInspectionEnabled() {
    return g_inspectionEnabled.load();
}

bool IsPlayEnabled() {
    CGlobalLockGuard guard;
    return g_state.playEnabled != 0;
}

bool HasPlayRequests() {
    CGlobalLockGuard guard;
    return g_state.playRequests > 0;
}

int32_t GetTriggerPeriod() {
    CGlobalLockGuard guard;
    return g_state.triggerPeriod;
}

int32_t GetInspectionBlockCount() {
    CGlobalLockGuard guard;
    return g_state.blockCount;
}

void GetSensorName(char* buffer, int32_t length) {
    if (!buffer || length <= 0)
        return;
    CGlobalLockGuard guard;
    // strncpy adds no terminator when the name fills the space, so the last byte is set by hand. A
    // length of 8 gives at most 7 characters.
    std::strncpy(buffer, g_deviceName, static_cast<size_t>(length - 1));
    buffer[length - 1] = '\0';
}

bool IsSensorNameKnown() {
    return g_nameKnown;
}

void SetRunMode(bool on) {
    if (!g_started)
        return;
    CGlobalLockGuard guard;
    g_state.runMode = on ? 1 : 0;
    // Must come before UpdateTriggerOutputs, which reads the derived flags.
    Recompute();
    if (on)
        SetOutputFunctions(OutRunMode, 0, 0, 0);
    else
        SetOutputFunctions(0, 0, OutRunMode, 0);
    UpdateTriggerOutputs();
    Signal();
}

void SetTriggerModeNoSave(uint8_t mode) {
    CGlobalLockGuard guard;
    if (mode == g_state.triggerMode)
        return;
    g_state.triggerMode = mode;
    UpdateTriggerOutputs();
    Signal();
}

bool SetTriggerMode(uint8_t mode) {
    {
        CGlobalLockGuard guard;
        if (mode == g_state.triggerMode)
            return true;
        // Takes the global lock again on the same thread, so that lock has to be recursive.
        SetTriggerModeNoSave(mode);
    }
    // Written after the lock is released, so file access does not hold up other users of the
    // state.
    return SaveSystemParams();
}

int32_t SetTriggerPeriod(int32_t period) {
    // Values below PeriodFastest are not refused but become PeriodAutomatic.
    if (period < PeriodFastest)
        period = PeriodAutomatic;
    bool changed;
    {
        CGlobalLockGuard guard;
        changed = period != g_state.triggerPeriod;
        if (changed) {
            g_state.triggerPeriod = period;
            Signal();
        }
    }
    if (changed)
        SaveSystemParams();
    // The driver is told even if the period did not change, and its answer is the result; a failed
    // save is not reported.
    return PassPeriodToDriver(period);
}

int32_t SetSensorName(const char* text) {
    {
        CGlobalLockGuard guard;
        // A null text gives an empty name and a long one is cut to kDeviceNameMax characters. The
        // new name stays in force even if saving fails and 2 is returned.
        std::strncpy(g_deviceName, text ? text : "", kDeviceNameMax);
        g_deviceName[kDeviceNameMax] = '\0';
    }
    g_nameKnown = true;
    return SaveSystemParams() ? 0 : 2;
}

// Requests are counted, so play stays on until each one has been taken back. Removing one at zero
// has no effect.
void ChangePlayRequests(bool add) {
    CGlobalLockGuard guard;
    uint8_t before = g_state.playEnabled;
    if (add)
        ++g_state.playRequests;
    else if (g_state.playRequests > 0)
        --g_state.playRequests;
    Recompute();
    UpdateTriggerOutputs();
    // The thread is woken only when play really switches and inspection is not already driving the
    // triggers.
    if (before != g_state.playEnabled && !g_state.inspectionEnabled)
        Signal();
}

// Blocks nest: after two calls, inspection and play stay off until both have been released.
void AddInspectionBlock() {
    CGlobalLockGuard guard;
    ++g_state.blockCount;
    Recompute();
    UpdateTriggerOutputs();
    Signal();
}

void ReleaseInspectionBlock() {
    CGlobalLockGuard guard;
    if (g_state.blockCount > 0)
        --g_state.blockCount;
    Recompute();
    UpdateTriggerOutputs();
    Signal();
}

void WakeSyncController() {
    if (g_started)
        Signal();
}

// The decision is made under the lock, the trigger itself runs after it is released. The link gets
// 1 for an inspection trigger and 0 when only play wants the image.
void OnExternalTrigger() {
    bool productTrigger;
    {
        CGlobalLockGuard guard;
        if (g_state.triggerMode != TriggerExternal || g_state.blockCount > 0)
            return;
        bool product = g_state.inspectionEnabled && HasProduct();
        if (!product && !g_state.playEnabled)
            return;
        productTrigger = product;
    }
    if (g_links.triggerWithDelay)
        g_links.triggerWithDelay(productTrigger ? 1 : 0);
}

// Call after Recompute. The trigger lines are armed only in external mode and while play or an
// inspection with a product can use the image; a mask of 0 disarms them.
void UpdateTriggerOutputs() {
    CGlobalLockGuard guard;
    bool external = g_state.triggerMode == TriggerExternal;
    if (external)
        SetOutputFunctions(OutExternalTrigger, 0, 0, 0);
    else
        SetOutputFunctions(0, 0, OutExternalTrigger, 0);
    if (!g_links.setTriggerMask)
        return;
    bool armed = external && (g_state.playEnabled || (g_state.inspectionEnabled && HasProduct()));
    g_links.setTriggerMask(armed ? GetTriggerLineMask(0) : 0);
}

// Nothing is taken over until the whole file has been read and found intact; otherwise the current
// settings stay and the result is false.
bool LoadSystemParams() {
    bool read = false;
    int32_t registerSize = -1;
    CParamFileStream file;
    if (file.Open(kSystemParamsFile, CParamFileStream::Reading) == 0) {
        uint32_t stamp = 0;
        int32_t period = 0;
        uint8_t mode = 0;
        int32_t size = -1;
        // The fields are read in the order SaveSystemParams writes them, and the chain stops at
        // the first one that fails. A change to the layout has to be made in both functions.
        if (file.ReadUInt(&stamp) == 0 && stamp == kSystemParamsStamp && file.ReadInt(&period) == 0 &&
            file.ReadUChar(&mode) == 0 && file.ReadInt(&size) == 0) {
            CZORString name = ReadQuotedString(file, kDeviceNameMax + 1);
            if (file.IsCompleteAndIntact()) {
                // Period and mode first: setting the name writes the file again.
                {
                    CGlobalLockGuard guard;
                    g_state.triggerPeriod = period < PeriodFastest ? PeriodAutomatic : period;
                    g_state.triggerMode = mode;
                }
                registerSize = size;
                read = true;
                // Closed first, because SetSensorName opens the same file for writing.
                file.Close();
                SetSensorName(name);
            }
        }
    }
    {
        CGlobalLockGuard guard;
        if (g_state.triggerMode == TriggerExternal)
            SetOutputFunctions(OutExternalTrigger, 0, 0, 0);
        else
            SetOutputFunctions(0, 0, OutExternalTrigger, 0);
    }
    PassPeriodToDriver(GetTriggerPeriod());
    if (g_links.initRegisterMemory)
        g_links.initRegisterMemory(registerSize);
    return read;
}

bool SaveSystemParams() {
    SyncState s;
    char name[kDeviceNameMax + 1];
    {
        // State and name are copied together under the lock, so the file holds a consistent pair
        // although it is written without the lock.
        CGlobalLockGuard guard;
        s = g_state;
        std::memcpy(name, g_deviceName, sizeof name);
    }
    int32_t registerSize = g_links.registerMemorySize ? g_links.registerMemorySize() : -1;
    CParamFileStream file;
    if (file.Open(kSystemParamsFile, CParamFileStream::Writing) != 0)
        return false;
    file.WriteUInt(kSystemParamsStamp);
    file.WriteInt(s.triggerPeriod);
    file.WriteUChar(s.triggerMode);
    file.WriteInt(registerSize);
    file.WriteString(QuoteString(name));
    // Asked before closing. Both good writes and a successful close are needed for true.
    bool good = file.CZorOStream::IsGood();
    return file.Close() == 0 && good;
}

void FormatDeviceName() {
    int32_t code = GetModelIdentity().modelCode;
    const char* format = "ZOR %s";
    if (code >= 0) {
        // The first matching family wins when a code has several of these bits. A negative code
        // keeps the default format.
        if (code & ModelIdentity::FamilyQuenlor)
            format = "%s";
        else if (code & ModelIdentity::FamilyEdition)
            format = "KELMIRA KY 30x Sensor %s";
        else if (code & ModelIdentity::FamilySpecialised)
            format = "Corvane %s";
        else if (code & ModelIdentity::FamilyUnassigned)
            return; // the name stays as it is
    }
    CGlobalLockGuard guard;
    std::snprintf(g_deviceName, sizeof g_deviceName, format, kEditionName);
}

// ---- System values ----

namespace {
const SystemValueInfo kSystemValues[] = {
    {"PlayMode", SysPlayMode},
    {"RunMode", SysRunMode},
    {"TriggerMode", SysTriggerMode},
    {"TriggerPeriod", SysTriggerPeriod},
    {"InstalledRAM", SysInstalledRam},
    {"InstalledFlash", SysInstalledFlash},
    {"EIPState", SysEipState},
    {"ModbusState", SysModbusState},
    {"MeanInspectionTime", SysMeanInspectionTime},
    {"MinInspectionTime", SysMinInspectionTime},
    {"MaxInspectionTime", SysMaxInspectionTime},
    {"TotalInspections", SysTotalInspections},
    {"MissedInspections", SysMissedInspections},
    {"AcquisitionConflicts", SysAcquisitionConflicts},
    {"TimeoutFailures", SysTimeoutFailures},
};
} // namespace

// Fails the build when a row is added or removed without changing kSystemValueCount.
static_assert(sizeof kSystemValues / sizeof kSystemValues[0] == kSystemValueCount);

const CResultDesc* GetSystemValueDescTable() {
    // Built once on first use and kept for the life of the program, so pointers into it stay
    // valid.
    static const auto table = [] {
        std::array<CResultDesc, kSystemValueCount> out{};
        for (int i = 0; i < kSystemValueCount; ++i)
            out[i] = CResultDesc{kSystemValues[i].name, "I", kSystemValues[i].id, -1, -1};
        return out;
    }();
    return table.data();
}

const CResultDesc* FindSystemValueDesc(int32_t id, int32_t secondId) {
    const CResultDesc* table = GetSystemValueDescTable();
    for (int i = 0; i < kSystemValueCount; ++i)
        if (table[i].resultId == id && table[i].secondId == secondId)
            return &table[i];
    return nullptr;
}

const SystemValueInfo* GetSystemValueTable(int32_t* count) {
    if (count)
        *count = static_cast<int32_t>(sizeof kSystemValues / sizeof kSystemValues[0]);
    return kSystemValues;
}

// Returns 0 with the value in out, or -75 for a null out or an unknown id. The second id is
// ignored.
int32_t GetSystemValue(int32_t id, int32_t secondId, int32_t* out) {
    (void)secondId;
    if (!out)
        return -75;
    SyncStatistics stats;
    // Relies on the statistics ids lying next to each other in the enum. A new one outside this
    // range would be answered from statistics that were never fetched.
    if (id >= SysMeanInspectionTime && id <= SysTimeoutFailures)
        stats = Statistics();
    KSSystemInfo info{};
    switch (id) {
    case SysPlayMode:
        *out = IsPlayEnabled();
        return 0;
    case SysRunMode:
        *out = GetRunMode();
        return 0;
    case SysTriggerMode:
        *out = GetTriggerMode();
        return 0;
    case SysTriggerPeriod:
        *out = GetTriggerPeriod();
        return 0;
    case SysInstalledRam:
        KSGetSystemInfo(info);
        *out = info.installedRam;
        return 0;
    case SysInstalledFlash:
        *out = GetFlashSize();
        return 0;
    case SysEipState:
        *out = g_links.isEtherNetIpEnabled && g_links.isEtherNetIpEnabled();
        return 0;
    case SysModbusState:
        *out = g_links.isModbusSlaveEnabled && g_links.isModbusSlaveEnabled();
        return 0;
    // The mean is kept in hundredths of a millisecond, so times 10 gives microseconds: 1234 (12.34
    // ms) becomes 12340.
    case SysMeanInspectionTime:
        *out = static_cast<int32_t>(stats.meanMsX100 * 10);
        return 0;
    // Minimum and maximum are whole milliseconds, so times 1000 brings them to the same unit as
    // the mean: 12 becomes 12000.
    case SysMinInspectionTime:
        *out = static_cast<int32_t>(stats.minMs * 1000);
        return 0;
    case SysMaxInspectionTime:
        *out = static_cast<int32_t>(stats.maxMs * 1000);
        return 0;
    case SysTotalInspections:
        *out = static_cast<int32_t>(stats.total);
        return 0;
    case SysMissedInspections:
        *out = static_cast<int32_t>(stats.missed);
        return 0;
    case SysAcquisitionConflicts:
        *out = static_cast<int32_t>(stats.conflicts);
        return 0;
    case SysTimeoutFailures:
        *out = static_cast<int32_t>(stats.timeouts);
        return 0;
    default:
        return -75;
    }
}

// The longest of five bounds, never under 200 ms. With exposure 3000, a mean of 40 ms, a last
// inspection of 60 ms and a last acquisition of 20 ms, they are 20, 160, 250, 200 and 30, so the
// delay is 250 ms. One slow inspection therefore stretches the very next pause.
uint32_t AutomaticTriggerDelay(uint32_t exposure, const SyncStatistics& s) {
    uint32_t mean = s.meanMsX100 / 100;
    return std::max({(exposure + 75) / 150, 3 * mean / 2 + 100, 5 * s.lastInspectionMs / 2 + 100, 200u,
                     5 * s.lastAcquisitionMs / 4 + 5});
}

// Never shorter than the period, but longer when inspections are slow. With a mean of 40 ms and a
// last inspection of 60 ms the other bounds are 110 and 250, so period 50 gives 250 and period
// 1000 stays 1000.
uint32_t RefusedTriggerDelay(int32_t period, const SyncStatistics& s) {
    uint32_t mean = s.meanMsX100 / 100;
    // PeriodFastest is a marker, not a time, so 5 ms stands in for it.
    uint32_t base = period == PeriodFastest ? 5u : static_cast<uint32_t>(period);
    return std::max({base, 3 * mean / 2 + 50, 5 * s.lastInspectionMs / 2 + 100});
}
