/*
 * Gives scripts access to digital inputs and outputs, waits, the inspection trigger, the clock and
 * the thread's priority. Inputs and outputs travel as one 64-bit long, with bit n for number n,
 * and are split into 32-bit halves where a call needs them. Natives that change outputs or trigger
 * do nothing while the run time suppresses outputs, yet still take their arguments off the stack.
 * Waiting is for background scripts and runs in short slices, so that a stop request is noticed
 * soon.
 */
#include "script/lib/dio_natives.h"

#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/dio/digital_io.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sync/sync_controller.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

namespace {

// Declares f for the rest of the native and returns from it when there is no run time or frame, so
// it has to stand before any use of run or f.
#define DIO_FRAME                                                                                            \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

constexpr int kSliceMs = 10;
// -11, -12 and -13 are pushed, so the script sees them as the call's result. -15 and -27 are
// returned as the native's own code instead.
constexpr int kInSensorRun = -11;
constexpr int kWaitTimedOut = -12;
constexpr int kNoInputEvent = -13;
constexpr int kOnlyInBackground = -15;
constexpr int kStoppedWhileWaiting = -27;

uint32_t Low(uint64_t v) {
    return static_cast<uint32_t>(v);
}
uint32_t High(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}

// Waits in slices of at most 10 ms on the input-change counter until done() holds; the deadline
// is tested after each slice's fresh read, so a late arrival in the last slice still times out.
template <class Done> int WaitForInputs(CJVMRunTime* run, int32_t timeoutMs, Done done, int stopCode) {
    // A negative timeoutMs waits without limit. stopCode must differ from 0 and kWaitTimedOut,
    // because callers tell a stop from a result by its value.
    const int32_t deadline = KSGetTicks() + timeoutMs;
    int32_t counter = GetInputChangedEvent();
    int32_t seen = 0;
    if (counter >= 0)
        KSWaitEventCounter(counter, seen, 0);
    uint64_t inputs = GetDigitalInputFlags();
    int32_t remaining = timeoutMs;
    // Inputs that already match return 0 at once, before any stop or time test.
    while (!done(inputs)) {
        if (run->StopRequested())
            return stopCode;
        // With a timeout of 25 the slices are about 10, 10 and 5 ms. Without a limit each slice is
        // 10 ms.
        const int32_t slice = timeoutMs < 0 || remaining > kSliceMs ? kSliceMs : remaining;
        if (counter >= 0)
            KSWaitEventCounter(counter, seen, slice);
        else
            KSSleep(slice);
        inputs = GetDigitalInputFlags();
        if (timeoutMs >= 0) {
            // Measured against the fixed deadline, so slices that run long do not add up. Exactly
            // 0 left still allows another pass.
            remaining = deadline - KSGetTicks();
            if (remaining < 0)
                return kWaitTimedOut;
        }
    }
    return 0;
}

} // namespace

int NativeGetInputs(CJVMRunTime* run) {
    DIO_FRAME
    return f->PushLong(static_cast<int64_t>(GetDigitalInputFlags()));
}

int NativeGetOutputs(CJVMRunTime* run) {
    DIO_FRAME
    return f->PushLong(static_cast<int64_t>(GetOutputFunctionState()));
}

int NativeSetOutputs(CJVMRunTime* run) {
    DIO_FRAME
    int64_t on = 0, off = 0;
    if (int rc = f->PopLong(&off); rc != 0)
        return rc;
    if (int rc = f->PopLong(&on); rc != 0)
        return rc;
    // With on = 6 and off = 3, bit 1 is in both and is left alone: bit 2 is set and bit 0 cleared.
    if (run->OutputsSuppressed() == 0) {
        const uint64_t set = static_cast<uint64_t>(on), clear = static_cast<uint64_t>(off);
        // A bit in both keeps its state: it is neither set nor cleared.
        const uint64_t both = set & clear;
        SetOutputFunctions(Low(set & ~both), High(set & ~both), Low(clear & ~both), High(clear & ~both));
    }
    return 0;
}

int NativeSetInputs(CJVMRunTime* run) {
    DIO_FRAME
    int64_t on = 0, off = 0;
    if (int rc = f->PopLong(&off); rc != 0)
        return rc;
    if (int rc = f->PopLong(&on); rc != 0)
        return rc;
    if (run->OutputsSuppressed() == 0) {
        uint64_t word = 0;
        RegMemReadU64(REGMEM_COMMAND_WORD, &word);
        // off is applied last, so a bit in both ends up cleared, unlike in NativeSetOutputs: on =
        // 6 and off = 3 turn a word of 0 into 4. Other bits of the word are kept.
        RegMemWriteU64(REGMEM_COMMAND_WORD, (word | static_cast<uint64_t>(on)) & ~static_cast<uint64_t>(off));
    }
    return 0;
}

int NativeSetOutputsAfterInspection(CJVMRunTime* run) {
    DIO_FRAME
    int64_t mask = 0;
    if (int rc = f->PopLong(&mask); rc != 0)
        return rc;
    // Only a sensor run with a context can defer outputs; elsewhere the call has no effect and
    // still returns 0. The bits are ORed in, so several calls add up.
    if (!run->m_background && run->m_context && run->OutputsSuppressed() == 0) {
        run->m_context->setBits |= Low(static_cast<uint64_t>(mask));
        run->m_context->secondSetBits |= High(static_cast<uint64_t>(mask));
    }
    return 0;
}

int NativeWaitOnInput(CJVMRunTime* run) {
    DIO_FRAME
    int32_t timeout = 0, number = 0;
    if (int rc = f->PopInt(&timeout); rc != 0)
        return rc;
    if (int rc = f->PopInt(&number); rc != 0)
        return rc;
    if (!run->m_background)
        return f->PushInt(kInSensorRun);
    if (GetInputChangedEvent() == -2)
        return f->PushInt(kNoInputEvent);
    // A shift by 64 or more would be undefined, hence the range test. A number outside 0..63 gives
    // an empty mask that no input meets, so the wait ends by timeout or stop.
    const uint64_t mask = number >= 0 && number < 64 ? uint64_t(1) << number : 0;
    const int r = WaitForInputs(
        run, timeout, [mask](uint64_t inputs) { return (inputs & mask) != 0; }, kStoppedWhileWaiting);
    return r == kStoppedWhileWaiting ? r : f->PushInt(r);
}

int NativeWaitOnAnyInput(CJVMRunTime* run) {
    DIO_FRAME
    int32_t timeout = 0;
    int64_t on = 0, off = 0;
    if (int rc = f->PopInt(&timeout); rc != 0)
        return rc;
    if (int rc = f->PopLong(&off); rc != 0)
        return rc;
    if (int rc = f->PopLong(&on); rc != 0)
        return rc;
    if (!run->m_background)
        return f->PushInt(kInSensorRun);
    // Done as soon as one bit of on is high or one bit of off is low. With on = 1 and off = 4,
    // inputs of 4 keep waiting and inputs of 0 end the wait.
    const uint64_t a = static_cast<uint64_t>(on), b = static_cast<uint64_t>(off);
    const int r = WaitForInputs(
        run, timeout, [a, b](uint64_t inputs) { return ((inputs & a) | (~inputs & b)) != 0; },
        JVM_ERR_TIMEOUT);
    return r == JVM_ERR_TIMEOUT ? r : f->PushInt(r);
}

int NativeInspect(CJVMRunTime* run) {
    // The tests run left to right and stop at the first failure, so TriggerInspection is called
    // only when outputs are live and both enable checks pass.
    DIO_FRAME
    const bool triggered = run->OutputsSuppressed() == 0 && IsInspectionEnabled() && IsSystemEnabled() &&
                           TriggerInspection(1) == 0;
    // 1, not the 255 of other boolean natives.
    return f->PushInt(triggered ? 1 : 0);
}

int NativeSetPriority(CJVMRunTime* run) {
    DIO_FRAME
    int32_t priority = 0;
    if (int rc = f->PopInt(&priority); rc != 0)
        return rc;
    if (!run->m_background)
        return kOnlyInBackground;
    // Tested while still signed: a negative number would turn into a huge one in the cast below.
    if (priority < 0 || priority > 4)
        return f->PushInt(-2);
    return f->PushInt(KSSetThreadPriority(static_cast<uint32_t>(priority)));
}

int NativeClock(CJVMRunTime* run) {
    DIO_FRAME
    return f->PushInt(KSGetTicks());
}

int NativeSleep(CJVMRunTime* run) {
    DIO_FRAME
    int32_t ms = 0;
    if (int rc = f->PopInt(&ms); rc != 0)
        return rc;
    // A negative pause counts as 0. The end is fixed up front, so delays in single slices do not
    // lengthen the whole pause.
    const int32_t deadline = KSGetTicks() + (ms > 0 ? ms : 0);
    if (ms > kSliceMs) {
        int32_t remaining;
        // For 25 ms this sleeps twice, leaving about 5 ms to KSSleepUntil. A stop ends the pause
        // early with 0, an exceeded run time with an error. Pauses of 10 ms or less skip both
        // tests.
        do {
            if (run->StopRequested())
                return 0;
            if (run->TimedOut())
                return JVM_ERR_TIMEOUT;
            KSSleep(kSliceMs);
            remaining = deadline - KSGetTicks();
        } while (remaining > kSliceMs);
    }
    KSSleepUntil(deadline);
    return 0;
}
