/*
 * Runs image acquisitions one at a time through a single shared Controller. AcquisitionStep moves
 * a cycle through parameters, buffer, trigger arming and start, and stops wherever it must wait.
 * Triggers, product changes, freed buffers and the camera's completion calls record what happened
 * and call the step again. User images take the same path under a hold, which keeps triggers out
 * until the hold is released. State changes are made under the global lock, which nested calls
 * take again, so it must be re-entrant. With a software trigger the start becomes a request that
 * an image server claims, instead of a driver call.
 */
#include "inspection/acquisition/acquisition_controller.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/thread/timing_utils.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"

#include <algorithm>

namespace {

// Acquisition in progress: output function 9.
constexpr uint64_t kAcquiringOutput = 512;

// The setup flags say how far the next cycle has been prepared, while icState says whether the
// controller may step, is waiting for the driver's setup, or is acquiring. Clearing a flag makes
// the next AcquisitionStep redo that stage.
struct Controller {
    bool setupParamsDone = false;
    bool setupBufferDone = false;
    bool setupTriggerDone = false;
    bool acquisitionTriggered = false;
    int32_t icState = ICState_Setup;
    // Slot lent to the coming or running cycle, -1 when none. It survives a repeated setup, so
    // changed parameters reuse it instead of taking a second slot.
    int32_t icImageHandle = -1;
    uint32_t triggerMask = 0;
    // Input bits currently active. A bit that is also in triggerMask keeps the hardware trigger
    // from being armed.
    uint32_t triggerState = 0;
    // 0 is a user image, 1 a trigger without product inspection, 2 a product inspection, and -1
    // the value at start and after a user image's hold is released.
    int32_t inspectMode = -1;
    CCcdDriver* driver = nullptr;
    CProduct* product = nullptr;
    CImagingParams params;
    uint16_t missedTriggerWidth = 10;
    // The wanted mode; it reaches the driver when AcquisitionStep sets up the trigger, not when it
    // is stored here.
    bool softwareTrigger = true;
    uint32_t holdCount = 0;
    bool aborted = false;
    // Set when a trigger was already added to the pending inspections while the driver's setup was
    // unfinished, so the start does not add it twice.
    bool triggerPending = false;
    // A user image whose caller gave up waiting: freed when its acquisition ends.
    int abandonedSlot = -1;
    AcquisitionCounters counters{};
    int32_t holderSemaphore = -1;
    int32_t setupEvent = -1;
    EmulatedImageRequest request;
    // True from posting a request until one server claims it; request itself keeps its contents
    // afterwards.
    bool requestPending = false;
    void (*inlineServer)() = nullptr;
    int32_t cameraEvent = -1;
    int32_t digitizerLock = -1;
    // Number of the latest buffer preparation. It is copied into requests and prepared-slot
    // reports, so a slot filled ahead can be matched to the setup it was filled for.
    uint32_t preparation = 0;
};

// The controller is built on the first call and shared by all the functions here; taking the
// reference does not take the lock.
Controller& C() {
    static Controller controller;
    return controller;
}

// Polls with a zero time-out to read the count. Callers take this snapshot before checking state
// or starting work, so that a signal arriving in between still ends their later wait.
int32_t CurrentCount(int32_t eventCounter) {
    int32_t seen = 0;
    KSWaitEventCounter(eventCounter, seen, 0);
    return seen;
}

// True when a trigger was set up with a non-empty mask and the driver answers 1, taken as already
// fired. Callers then leave the current setup alone instead of arming again over that trigger.
bool TriggerArmedAndFired() {
    Controller& c = C();
    return c.setupTriggerDone && c.triggerMask != 0 && DriverArmTrigger(c.driver, 0) == 1;
}

// Gives up a trigger whose setup failed. A user image (mode 0) is dropped silently, since its
// caller gets the error; other modes pulse the time-out output and count as lost.
void DropTrigger() {
    Controller& c = C();
    if (!c.acquisitionTriggered)
        return;
    if (c.inspectMode != 0) {
        AcqPulseTimeoutOutput(c.missedTriggerWidth);
        CountLostTrigger();
    }
    c.acquisitionTriggered = false;
}

// Returns 0 when the parameters are in force, 1 when the driver finishes later and reports through
// ICImageSetupComplete, and -1 on failure. In the immediate case the setup event is signalled
// here, because no completion call is awaited.
int ApplyAcquisitionParams() {
    Controller& c = C();
    ClampToCameraWindow(c.driver, c.params.AcquisitionWindow);
    const int r = c.driver->SetParams(c.params);
    if (r == 0) {
        KSSignalEventCounter(c.setupEvent);
        return 0;
    }
    return r == 1 ? 1 : -1;
}

// Returns -1 when no slot is free or the driver refuses the buffer. In the second case the slot
// stays in icImageHandle and is tried again by the next step.
int PrepareAcquisitionBuffer() {
    Controller& c = C();
    if (c.icImageHandle < 0) {
        const int slot = PopFreeImageSlot();
        if (slot < 0)
            return -1;
        c.icImageHandle = slot;
    }
    if (c.driver->SetBuffer(c.icImageHandle) != 0)
        return -1;
    CImage* image = GetImageSlot(c.icImageHandle);
    image->m_driver = c.driver;
    image->SetImagingParams(c.params);
    image->valid = 0;
    image->rowBytes = c.driver->GetWindowWidth(c.params.AcquisitionWindow);
    // A user image carries no product, so the inspection's product is attached for the other modes
    // alone.
    image->m_product = c.inspectMode != 0 ? c.product : nullptr;
    ++c.preparation;
    return 0;
}

// Starts the prepared slot's cycle; icState must already be ICState_AcquisitionInProgress. A
// hardware trigger goes to the driver first and the image is described afterwards, while a
// software trigger completes the description before posting the request that lets a server fill
// the slot.
int StartAcquisitionNow() {
    Controller& c = C();
    const int slot = c.icImageHandle;
    CImage* image = GetImageSlot(slot);
    CCcdDriver* driver = image->m_driver;
    const bool software = driver->IsSoftwareTrigger();
    int started = 0;
    if (!software) {
        ++c.counters.StartAcquisition;
        started = driver->StartAcquisition(c.inspectMode);
    }
    // With a software trigger the output is raised at once, as the driver call that could fail is
    // not made.
    if ((software || started == 0) && c.inspectMode == 2)
        AcqSetOutputFunctions(kAcquiringOutput, true);
    SetImageSlotInputFlags(slot, AcqGetInputFunctionFlags());
    image->m_timeStamps.stamps[1].Capture();
    if (c.inspectMode == 2) {
        // OnTrigger has already counted a trigger that came during ICState_WaitSetupComplete;
        // adding 1 again would leave the pending count too high.
        if (!c.triggerPending)
            AcqChangePendingInspections(+1);
        c.triggerPending = false;
        UpdateTriggerTiming(slot);
        image->m_statusCode = static_cast<uint8_t>(ImageResultNotInspected);
    } else {
        image->m_statusCode = static_cast<uint8_t>(ImageResultUserImage);
    }
    // The image takes its own reference, because SetAcquisitionProduct may replace the
    // controller's product while this image is still in use.
    AcqRetainProduct(image->m_product);
    const int16_t* window = c.params.AcquisitionWindow;
    driver->FillRowTable(window, image->GetPlaneRows(PLANE_GREY), image->GetPlaneBuffer(PLANE_GREY));
    if (image->IsColor())
        for (int plane : {PLANE_RED, PLANE_GREEN, PLANE_BLUE})
            driver->FillRowTable(window, image->GetPlaneRows(plane), image->GetPlaneBuffer(plane));
    if (!software)
        return started;
    // Counted before the request is posted, so that GetPreparedAcquisition sees an unfinished
    // start from then on.
    ++c.counters.StartAcquisition;
    if (RequestEmulatedImage(slot, c.params, c.inspectMode))
        return 0;
    // No camera to take the request: end the cycle here rather than wait forever.
    c.icState = ICState_Setup;
    c.icImageHandle = -1;
    FreeImageSlot(slot);
    return -1;
}

// Advances as far as possible from the flags and must be called with the lock held and no
// acquisition running. Typically one call sets parameters, lends a slot, arms the trigger and
// returns 0; after a trigger sets acquisitionTriggered, the next call finds all stages done and
// starts. It returns -1 when a stage fails, and the stages already completed are kept for the
// retry.
int AcquisitionStep() {
    Controller& c = C();
    if (!c.driver)
        return -1;
    if (!c.setupParamsDone) {
        const int r = ApplyAcquisitionParams();
        if (r == -1) {
            DropTrigger();
            return -1;
        }
        // Set even when the driver is still working, so the step made by ICImageSetupComplete goes
        // on to the buffer instead of sending the parameters again.
        c.setupParamsDone = true;
        if (r == 1) {
            c.icState = ICState_WaitSetupComplete;
            return 0;
        }
    }
    if (!c.setupBufferDone) {
        if (PrepareAcquisitionBuffer() != 0) {
            DropTrigger();
            return -1;
        }
        c.setupBufferDone = true;
        // A trigger armed before the new buffer was given to the driver does not count for it, so
        // arming is repeated.
        c.setupTriggerDone = false;
    }
    if (!c.acquisitionTriggered) {
        if (c.setupTriggerDone)
            return 0;
        c.driver->SetSoftwareTrigger(c.softwareTrigger);
        // Delayed triggers are not armed in the driver; they go through TriggerWithDelay and its
        // queue.
        if (!c.driver->IsSoftwareTrigger() && c.params.TriggerDelayType == 0) {
            // An input that is still active must not be armed. With triggerMask 4 and triggerState
            // 6 the overlap is 4, so the step fails here; ClearTriggerStateBits(4) leaves 2, the
            // overlap is 0, and its own step arms the trigger.
            if ((c.triggerState & c.triggerMask) != 0)
                return -1;
            if (c.driver->ArmTrigger(c.triggerMask) == -1)
                return -1;
        }
        c.setupTriggerDone = true;
        return 0;
    }
    // The flags are cleared before the start so that the cycle after this one is set up from
    // scratch, and icState changes first so that a completion finds the acquisition in progress.
    c.setupParamsDone = c.setupBufferDone = c.setupTriggerDone = c.acquisitionTriggered = false;
    c.icState = ICState_AcquisitionInProgress;
    return StartAcquisitionNow();
}

void ReloadAcquisitionParams() {
    Controller& c = C();
    AcqGetProductImagingParams(c.product, &c.params);
    c.missedTriggerWidth = AcqGetMissedTriggerWidth(c.product);
    // The fired trigger keeps its setup; the new parameters go to the driver in the next cycle,
    // once the start has cleared the flags.
    if (TriggerArmedAndFired())
        return;
    c.setupParamsDone = c.setupBufferDone = c.setupTriggerDone = false;
    if (c.icState == ICState_Setup)
        AcquisitionStep();
}

// Accepts or refuses a trigger; the lock must be held. During a hold or a running acquisition it
// is refused with -1, a time-out pulse and a lost-trigger count. During ICState_WaitSetupComplete
// it is remembered, and ICImageSetupComplete starts it.
int OnTrigger(int productFlag) {
    Controller& c = C();
    ++c.counters.InspectionImageCount;
    c.aborted = false;
    if (c.holdCount > 0 || c.icState == ICState_AcquisitionInProgress) {
        AcqPulseTimeoutOutput(c.missedTriggerWidth);
        CountLostTrigger();
        return -1;
    }
    // Mode 2 needs a product as well as the flag; a flagged trigger without a product is taken as
    // mode 1.
    c.inspectMode = productFlag == 1 && c.product ? 2 : 1;
    c.acquisitionTriggered = true;
    if (c.icState == ICState_Setup)
        return AcquisitionStep();
    if (c.inspectMode == 2) {
        c.triggerPending = true;
        AcqChangePendingInspections(+1);
    }
    return 0;
}

// Refuses also when a trigger has been accepted but not started, since that trigger still needs
// the setup the holder would change.
bool TryHold() {
    CGlobalLockGuard lock;
    Controller& c = C();
    if (c.icState == ICState_AcquisitionInProgress || c.acquisitionTriggered)
        return false;
    ++c.holdCount;
    return true;
}

// Waits until the acquisition this thread started under its hold has ended. The camera thread
// ends a cycle and signals that afterwards, so the previous cycle's signal can arrive after this one
// began: a signal counts only once the controller has left the acquisition (nothing else starts
// one while held). False when the time-out (negative: none) passes first.
bool WaitForOwnAcquisition(int32_t& endedSeen, int32_t timeoutMs) {
    const int32_t deadline = KSGetTicks() + std::max(timeoutMs, 0);
    for (;;) {
        // The remaining time is recomputed after a signal from an earlier cycle: with a time-out
        // of 500 and such a signal after 3, the next wait gets 497.
        const int32_t left = timeoutMs < 0 ? -1 : std::max(deadline - KSGetTicks(), 0);
        const bool signalled = KSWaitEventCounter(GetAcquisitionEndedEvent(), endedSeen, left) == 0;
        {
            CGlobalLockGuard lock;
            if (C().icState != ICState_AcquisitionInProgress)
                return true;
        }
        if (!signalled || (timeoutMs >= 0 && deadline - KSGetTicks() <= 0))
            return false;
    }
}

} // namespace

// May be called again: the semaphore and the event counter are created once and reused, while the
// state goes back to an unprepared cycle.
void InitAcquisitionController() {
    CGlobalLockGuard lock;
    Controller& c = C();
    c.icImageHandle = -1;
    c.setupParamsDone = c.setupBufferDone = c.setupTriggerDone = c.acquisitionTriggered = false;
    c.icState = ICState_Setup;
    c.softwareTrigger = true;
    c.product = nullptr;
    c.triggerMask = 0;
    if (c.holderSemaphore < 0)
        c.holderSemaphore = KSCreateSemaphore();
    if (c.setupEvent < 0)
        c.setupEvent = KSCreateEventCounter();
}

void SetAcquisitionDriver(CCcdDriver* driver) {
    CGlobalLockGuard lock;
    Controller& c = C();
    if (c.driver != driver && c.icState != ICState_AcquisitionInProgress) {
        // The pool is set up again for a new driver: a slot prepared for the old one
        // would be lent twice.
        c.icImageHandle = -1;
        c.setupParamsDone = c.setupBufferDone = c.setupTriggerDone = false;
    }
    c.driver = driver;
}

CCcdDriver* GetAcquisitionDriver() {
    return C().driver;
}

// Takes a reference to the new product and returns the one it replaced, whose reference is not
// dropped here; returns null when the product is unchanged. During a hold the parameters in use
// are left alone, so a user image keeps its own.
CProduct* SetAcquisitionProduct(CProduct* product) {
    CGlobalLockGuard lock;
    Controller& c = C();
    ++c.counters.IAParamCount;
    CProduct* previous = nullptr;
    if (product != c.product) {
        AcqRetainProduct(product);
        previous = c.product;
        c.product = product;
    }
    if (c.holdCount == 0)
        ReloadAcquisitionParams();
    return previous;
}

int TriggerInspection(int productFlag) {
    CGlobalLockGuard lock;
    return OnTrigger(productFlag);
}

// Type 0 triggers at once, type 1 is due at a tick count, and other types at an encoder count. For
// type 1 the delay is divided by 1000: at tick 100 a DelayAfterTrigger of 2500 gives 102. Without
// a queue hook the delayed trigger is refused with -1.
int TriggerWithDelay(int productFlag) {
    CGlobalLockGuard lock;
    const CImagingParams& p = C().params;
    if (p.TriggerDelayType == 0)
        return TriggerInspection(productFlag);
    const AcquisitionHooks& hooks = GetAcquisitionHooks();
    if (!hooks.queueDelayedTrigger)
        return -1;
    const uint32_t due = p.TriggerDelayType == 1
                             ? static_cast<uint32_t>(KSGetTicks()) + p.DelayAfterTrigger / 1000
                             : ReadEncoderCount() + p.CountAfterTrigger;
    return hooks.queueDelayedTrigger(p.TriggerDelayType, due);
}

void SetTriggerMask(uint32_t mask) {
    CGlobalLockGuard lock;
    Controller& c = C();
    // Stepping now could arm a trigger under the holder, so the mask is stored and arming is left
    // for a later step.
    if (c.holdCount > 0) {
        c.triggerMask = mask;
        c.setupTriggerDone = false;
        return;
    }
    if (TriggerArmedAndFired()) {
        c.triggerMask = mask;
        return;
    }
    c.triggerMask = mask;
    c.setupTriggerDone = false;
    if (c.icState == ICState_Setup)
        AcquisitionStep();
}

void SetTriggerStateBits(uint32_t bits) {
    CGlobalLockGuard lock;
    C().triggerState |= bits;
}

// Retries the arming that AcquisitionStep refused while a masked input was active.
void ClearTriggerStateBits(uint32_t bits) {
    CGlobalLockGuard lock;
    Controller& c = C();
    c.triggerState &= ~bits;
    if ((c.triggerState & c.triggerMask) == 0 && c.holdCount == 0 && c.icState == ICState_Setup)
        AcquisitionStep();
}

void SetSoftwareTrigger(bool flag) {
    CGlobalLockGuard lock;
    C().softwareTrigger = flag;
    // Setting the same mask again clears setupTriggerDone, which makes the next step pass the new
    // mode to the driver and arm accordingly.
    SetTriggerMask(C().triggerMask);
}

bool GetSoftwareTrigger() {
    return C().softwareTrigger;
}

int SetDriverSyncSource(int32_t value) {
    CGlobalLockGuard lock;
    return DriverSetSyncSource(C().driver, value);
}

// Returns 0 with both the holder semaphore and the hold count taken, to be undone by
// ReleaseAcquisitionHold, or -1 with neither. The time-out applies separately to the semaphore and
// to the running acquisition, so 1000 can last about 2000 in all.
int HoldAcquisition(int32_t timeoutMs) {
    Controller& c = C();
    if (KSTakeSemaphore(c.holderSemaphore, timeoutMs) != 0)
        return -1;
    const int32_t ended = GetAcquisitionEndedEvent();
    // Read before TryHold: an acquisition that ends between the failed try and the wait has then
    // already moved the counter, and the wait returns at once.
    int32_t seen = CurrentCount(ended);
    if (TryHold())
        return 0;
    if (timeoutMs < 0) {
        KSWaitEventCounter(ended, seen, -1);
        if (TryHold())
            return 0;
    } else {
        const int32_t deadline = KSGetTicks() + timeoutMs;
        for (int32_t left = timeoutMs; left > 0; left = deadline - KSGetTicks()) {
            // A new trigger may start another acquisition before this thread gets the lock, so the
            // end of one cycle is no guarantee and the loop tries until the deadline.
            if (KSWaitEventCounter(ended, seen, left) == 0 && TryHold())
                return 0;
        }
    }
    KSGiveSemaphore(c.holderSemaphore);
    return -1;
}

int ReleaseAcquisitionHold() {
    Controller& c = C();
    if (KSGiveSemaphore(c.holderSemaphore) != 0)
        return -1;
    CGlobalLockGuard lock;
    // A user image overwrote the parameters, so the product's are loaded again and the next cycle
    // prepared. Holds that did not take a user image skip this.
    if (c.holdCount > 0 && --c.holdCount == 0 && c.inspectMode == 0) {
        c.inspectMode = -1;
        ReloadAcquisitionParams();
    }
    return 0;
}

bool IsAcquisitionHeld() {
    return C().holdCount > 0;
}

// Takes one image with the caller's parameters and returns its slot, or -1. On success the
// controller no longer tracks the slot, so releasing it falls to the caller. The wait for the hold
// is capped at 1000, while timeoutMs in full applies to the acquisition itself, where a negative
// value waits without limit.
int AcquireUserImage(const CImagingParams& params, int32_t timeoutMs) {
    Controller& c = C();
    {
        CGlobalLockGuard lock;
        c.aborted = false;
        ++c.counters.UserImageCount;
    }
    if (HoldAcquisition(timeoutMs < 0 ? 1000 : std::min(timeoutMs, 1000)) != 0)
        return -1;
    int32_t setupSeen = 0;
    int32_t state = 0;
    {
        CGlobalLockGuard lock;
        // A hardware trigger that has already fired goes first; the user image gives way before
        // any parameters are changed.
        if (TriggerArmedAndFired()) {
            ReleaseAcquisitionHold();
            return -1;
        }
        c.params = params;
        c.inspectMode = 0;
        c.setupParamsDone = c.setupBufferDone = false;
        // Taken before the step, so a setup completion that arrives before the wait below is not
        // missed.
        setupSeen = CurrentCount(c.setupEvent);
        AcquisitionStep();
        state = c.icState;
    }
    // The result of this short wait is not needed, because the next block checks under the lock
    // whether the setup really finished and a buffer was lent.
    if (state == ICState_WaitSetupComplete)
        KSWaitEventCounter(c.setupEvent, setupSeen, 10);
    int slot = -1;
    int32_t endedSeen = 0;
    bool started = false;
    {
        CGlobalLockGuard lock;
        if (c.icState == ICState_Setup && c.setupBufferDone && c.icImageHandle >= 0) {
            slot = c.icImageHandle;
            c.acquisitionTriggered = true;
            // Taken before the start, so an acquisition that ends very quickly still wakes the
            // wait.
            endedSeen = CurrentCount(GetAcquisitionEndedEvent());
            started = AcquisitionStep() != -1;
        }
    }
    if (started) {
        if (WaitForOwnAcquisition(endedSeen, timeoutMs)) {
            ReleaseAcquisitionHold();
            return slot;
        }
        // The lock covers both the abort and the note of the slot, so ICImageAcquisitionFinished
        // cannot run between them and miss it.
        CGlobalLockGuard lock;
        AbortAcquisition();
        // The camera may still write into the slot; it is freed when that cycle ends.
        c.abandonedSlot = slot;
    }
    ReleaseAcquisitionHold();
    return -1;
}

// Refused with -1 while inspection is enabled. The hold is the last condition tested, so the other
// refusals leave nothing to release.
int ApplyCameraSetting(CCcdDriver* driver, const CImagingParams& params, int32_t a, int32_t b) {
    if (!driver || AcqIsInspectionEnabled() || HoldAcquisition(1000) != 0)
        return -1;
    const int16_t result = driver->ApplySetting(params, a, b);
    RefreshAcquisitionProduct();
    ReleaseAcquisitionHold();
    return result;
}

// Returns -1, changing nothing, when no acquisition runs or the driver refuses. On success the
// slot is not freed here.
int AbortAcquisition() {
    CGlobalLockGuard lock;
    Controller& c = C();
    if (c.icState != ICState_AcquisitionInProgress || !c.driver)
        return -1;
    if (c.driver->AbortAcquisition() != 0)
        return -1;
    c.aborted = true;
    c.icState = ICState_Setup;
    return 0;
}

bool IsAcquisitionInProgress() {
    return C().icState == ICState_AcquisitionInProgress;
}

bool WasAcquisitionAborted() {
    return C().aborted;
}

// Called when a setup that SetParams left unfinished is done; it continues the cycle, starting it
// if a trigger came meanwhile. In other states the event is still signalled and the call counted,
// but nothing is stepped and -1 is returned.
int ICImageSetupComplete() {
    CGlobalLockGuard lock;
    Controller& c = C();
    ++c.counters.SetupCompleteCount;
    KSSignalEventCounter(c.setupEvent);
    if (c.icState == ICState_WaitSetupComplete) {
        c.icState = ICState_Setup;
        AcquisitionStep();
        return 0;
    }
    DebugPrintf(c.icState == ICState_Setup
                    ? "ICImageSetupComplete called but in ICState_Setup state\n"
                    : "ICImageSetupComplete called but in ICState_AcquisitionInProgress state\n");
    return -1;
}

int ICImageAcquisitionFinished() {
    CGlobalLockGuard lock;
    Controller& c = C();
    ++c.counters.FinishedCount;
    // Dropped without being freed: the filled slot now belongs to the inspection or the user
    // image's caller, and the next cycle must take another one.
    c.icImageHandle = -1;
    if (c.abandonedSlot >= 0) {
        const int slot = c.abandonedSlot;
        c.abandonedSlot = -1;
        FreeImageSlot(slot);
    }
    if (c.icState == ICState_AcquisitionInProgress) {
        c.icState = ICState_Setup;
        // During a hold the next setup is left to the holder, whose parameters it would otherwise
        // disturb.
        if (c.holdCount == 0)
            AcquisitionStep();
        return 0;
    }
    DebugPrintf("ICImageAcquisitionFinished called but not in ICState_AcquisitionInProgress state\n");
    return -1;
}

namespace {

void WakeCamera() {
    if (C().cameraEvent >= 0)
        KSSignalEventCounter(C().cameraEvent);
}

} // namespace

// Resumes a setup that stopped for lack of a free slot. Comparing setupBufferDone before and after
// the step shows whether this call prepared the buffer, so the camera is not woken for one
// prepared earlier.
void ImageBufferAvailable() {
    bool prepared = false;
    {
        CGlobalLockGuard lock;
        Controller& c = C();
        ++c.counters.ImageBufferCount;
        if (c.holdCount == 0 && c.icState == ICState_Setup) {
            const bool before = c.setupBufferDone;
            AcquisitionStep();
            prepared = !before && c.setupBufferDone;
        }
    }
    // A slot freed by the inspection is now set up for the next trigger: the camera is told, so
    // it fills the slot ahead instead of the trigger copying the image itself. Told once this
    // thread leaves the global lock; a camera server already due then wakes the camera anyway.
    if (prepared)
        RunAfterGlobalLock(WakeCamera);
}

// Fills at most capacity lines but returns the number there are, which may be larger, so callers
// must limit their loop. There are 18 lines, or 19 with a driver.
int GetAcquisitionStateLines(AcquisitionStateLine* lines, int capacity) {
    CGlobalLockGuard lock;
    Controller& c = C();
    CImage* prepared = GetImageSlot(c.icImageHandle);
    int n = 0;
    auto add = [&](const char* label, int32_t value) {
        if (n < capacity)
            lines[n] = {label, value};
        ++n;
    };
    add("SetupParamsDone = ", c.setupParamsDone);
    add("SetupBufferDone = ", c.setupBufferDone);
    add("SetupTriggerDone = ", c.setupTriggerDone);
    add("AcquisitionTriggered = ", c.acquisitionTriggered);
    add("ICState = ", c.icState);
    add("ICImageHandle = ", c.icImageHandle);
    add("ICTriggerMask = ", int32_t(c.triggerMask));
    add("TriggerState = ", int32_t(c.triggerState));
    add("Image Status = ", prepared ? int32_t(prepared->m_slotState) : 0);
    add("ICInspectMode = ", c.inspectMode);
    if (c.driver)
        add("SelectedCCD = ", c.driver->m_driverId);
    add("IAParamCount = ", int32_t(c.counters.IAParamCount));
    add("SetupCompleteCount = ", int32_t(c.counters.SetupCompleteCount));
    add("ImageBufferCount = ", int32_t(c.counters.ImageBufferCount));
    add("InspectionImageCount = ", int32_t(c.counters.InspectionImageCount));
    add("UserImageCount = ", int32_t(c.counters.UserImageCount));
    add("StartAcquisition = ", int32_t(c.counters.StartAcquisition));
    add("FinishedCount = ", int32_t(c.counters.FinishedCount));
    add("Exposure Time = ", int32_t(c.params.ExposureTime));
    return n;
}

// The lines are collected first and sent afterwards, so the lock is not held by this function
// while replies go out.
void DumpAcquisitionState(TMState& session) {
    AcquisitionStateLine lines[24];
    const int n = std::min(GetAcquisitionStateLines(lines, 24), 24);
    for (int i = 0; i < n; ++i) {
        StreamWriteString(session.reply, lines[i].label);
        StreamWriteInt(session.reply, lines[i].value);
        MsgStreamSendReply(session.reply, session.peer, 2000);
    }
}

// Posts the slot for a server to fill and returns false when no camera event is set, which
// StartAcquisitionNow treats as a failed start. There is room for one request, and a new one
// replaces the old.
bool RequestEmulatedImage(int slot, const CImagingParams& params, int mode) {
    Controller& c = C();
    if (c.cameraEvent < 0)
        return false;
    void (*inlineServer)() = nullptr;
    {
        CGlobalLockGuard lock;
        c.request.slot = slot;
        c.request.params = params;
        c.request.mode = mode;
        c.request.preparation = c.preparation;
        c.requestPending = true;
        inlineServer = c.inlineServer;
    }
    // The triggering thread takes the image itself once it leaves the global lock: the camera
    // thread would first have to be scheduled, and a trigger meanwhile is refused as busy. The
    // camera thread is woken only when the inline server cannot run; woken now, it would claim
    // the request first and the trigger's reply would go out before the image is taken. The
    // inline server wakes it afterwards in any case (to serve or to read ahead).
    if (!inlineServer || !RunAfterGlobalLock(inlineServer))
        KSSignalEventCounter(c.cameraEvent);
    return true;
}

EmulatedImageRequest GetEmulatedImageRequest() {
    CGlobalLockGuard lock;
    return C().request;
}

// Hands a request to the first caller and false to later ones, so the inline server and the camera
// thread cannot both serve it.
bool ClaimEmulatedImageRequest(EmulatedImageRequest& request) {
    CGlobalLockGuard lock;
    Controller& c = C();
    if (!c.requestPending)
        return false;
    c.requestPending = false;
    request = c.request;
    return true;
}

// Reports the slot waiting for the next trigger so that it can be filled ahead. The preparation
// number must be kept with the image, since a later setup may reuse the same slot with other
// parameters.
bool GetPreparedAcquisition(PreparedAcquisition& prepared) {
    CGlobalLockGuard lock;
    Controller& c = C();
    // Every started acquisition finished: no request is pending or still being served.
    if (!c.driver || c.icState != ICState_Setup || !c.setupBufferDone || c.icImageHandle < 0 ||
        c.requestPending || c.abandonedSlot >= 0 || c.counters.StartAcquisition != c.counters.FinishedCount)
        return false;
    prepared.slot = c.icImageHandle;
    std::copy(c.params.AcquisitionWindow, c.params.AcquisitionWindow + 4, prepared.window);
    prepared.preparation = c.preparation;
    return true;
}

void SetInlineImageServer(void (*serve)()) {
    CGlobalLockGuard lock;
    C().inlineServer = serve;
}

int32_t GetEmulatedImageEvent() {
    return C().cameraEvent;
}

// Also false when no lock semaphore has been set, so callers must not take false to mean a
// time-out alone.
bool TakeDigitizerLock(int32_t timeoutMs) {
    return C().digitizerLock >= 0 && KSTakeSemaphore(C().digitizerLock, timeoutMs) == 0;
}

void GiveDigitizerLock() {
    if (C().digitizerLock >= 0)
        KSGiveSemaphore(C().digitizerLock);
}

void SetDigitizerSyncObjects(int32_t lockSemaphore, int32_t requestEvent) {
    CGlobalLockGuard lock;
    C().digitizerLock = lockSemaphore;
    C().cameraEvent = requestEvent;
}

AcquisitionCounters GetAcquisitionCounters() {
    CGlobalLockGuard lock;
    return C().counters;
}
int32_t GetICState() {
    return C().icState;
}
int32_t GetICImageHandle() {
    return C().icImageHandle;
}
int32_t GetICInspectMode() {
    return C().inspectMode;
}

void ResetAcquisitionControllerForTest() {
    CGlobalLockGuard lock;
    Controller& c = C();
    // The objects live for the program, and the camera links itself in once when it starts (a
    // second start is a no-op): a later test running the composed program needs them still.
    // Preparations keep counting: a slot filled ahead before the reset matches none after it.
    const Controller kept = c;
    c = Controller();
    c.holderSemaphore = kept.holderSemaphore;
    c.setupEvent = kept.setupEvent;
    c.inlineServer = kept.inlineServer;
    c.cameraEvent = kept.cameraEvent;
    c.digitizerLock = kept.digitizerLock;
    c.preparation = kept.preparation;
}
