/*
 * Takes ready images from a slot queue on one thread, runs the sensors of each image's product
 * over it and folds their statuses into a single pass or fail verdict. The thread loop attaches
 * the image, calls InspectProduct, detaches the image and releases its slot. InspectProduct holds
 * the product lock from copying the settings until the sensors' outputs are reset; between these
 * it counts, calls the result hooks and drives the outputs. The bits that sensors asked to set are
 * kept from one inspection to the next, so that the next one can clear them.
 */
#include "inspection/run/inspection_thread.h"
#include "foundation/hooks/program_links.h"

#include "foundation/alarm/alarm.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/os/ks_os.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/image/image_mgr.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/dio/digital_io.h"
#include "inspection/product/product.h"
#include "inspection/run/inspection_outputs.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"

#include <atomic>

namespace {

constexpr uint32_t kPass = OutPass;
constexpr uint32_t kFail = OutFail;

SensorRunFunction g_runner = nullptr;
InspectionResultHooks g_hooks;
// Holds the sensors' own requests, not the verdict bits. InspectProduct clears them next time
// unless they are requested again.
uint32_t g_previousSetBits[2] = {}; // inspection thread only
std::atomic<bool> g_stop{false};
// Set before the thread is created and cleared as the thread's last step, so it both blocks a
// second thread and tells StopInspectionThread that the loop has ended.
std::atomic<bool> g_running{false};

// Sensors are not inspected until a runner is registered.
int RunOne(CImageDraw& images, CProduct* product, CSensor* sensor, CProductAlarm& deadline, int forced,
           uint32_t setPair[2]) {
    if (g_runner)
        return g_runner(images, product, sensor, deadline, forced, setPair);
    // An ordinary run then yields 100, a status above 0, so the sensor adds neither pass nor fail
    // bits.
    return forced != 0 ? forced : 100;
}

} // namespace

void MakeRunTimeDeadline(CSensorAlarm& sensorDeadline, const CProductOutputSettings& out,
                         const CImageTimeStampSet& startTimes) {
    const int64_t now = static_cast<int64_t>(KSGetThreadRunTime());
    // Widened before the multiplication, so that a timeoutTime above about 2.1 million does not
    // overflow 32 bits.
    const int64_t budget = static_cast<int64_t>(out.timeoutTime) * 1000;
    switch (out.timeoutMode) {
    // The two now terms cancel: with start 2000, now 5000 and budget 10000 the deadline is 12000,
    // so 7000 remain.
    case CProductAlarm::kTicks:
        // now + budget less the CPU time spent since the start
        sensorDeadline.Arm(now + budget - (now - static_cast<int64_t>(startTimes.times[0])));
        break;
    case CProductAlarm::kTicksFromNow:
        sensorDeadline.Arm(now + budget);
        break;
    default:
        sensorDeadline.armed = false;
        break;
    }
}

CRerunDeadline::CRerunDeadline(const CProductOutputSettings& out, CInspectionContext& ctx) : m_ctx(ctx) {
    CImageTimeStampSet start;
    start.times[0] = KSGetThreadRunTime();
    MakeRunTimeDeadline(m_alarm, out, start);
    m_ctx.deadlines1.Add(&m_alarm);
    m_ctx.deadlines2.Add(&m_alarm);
}

// The lists must let go of m_alarm before it is destroyed, so the context has to outlive this
// object.
CRerunDeadline::~CRerunDeadline() {
    m_ctx.deadlines1.Remove(&m_alarm);
    m_ctx.deadlines2.Remove(&m_alarm);
}

namespace {

void MakeProductDeadline(CProductAlarm& alarm, const CProductOutputSettings& out, const CImage& image) {
    out.MakeAlarm(alarm, image.m_timeStamps);
}

void Stamp(CImage* image, int n) {
    if (image)
        image->m_timeStamps.stamps[n].Capture();
}

int InspectionThread(void*) {
    KSSetThreadName("Inspection Thread");
    int32_t ready = GetImageReadyEvent();
    CImageDraw images; // kept for the thread's life, as sensors draw through it
    int32_t seen = 0;
    while (!g_stop && !KSIsShuttingDown()) {
        KSWaitEventCounter(ready, seen, 0);
        int slot = PopReadyImageSlot();
        // Idle is signalled on each empty poll, not just once after the last image.
        if (slot < 0) {
            KSSignalEventCounter(GetInspectionIdleEvent());
            KSWaitEventCounter(ready, seen, 200); // steps, so that a stop is seen
            continue;
        }
        CImage* image = GetImageSlot(slot);
        images.AttachImage(image, true);
        CProduct* product = image->m_product;
        Stamp(image, 3);
        // Recorded before the sensors run, because a kTicks deadline counts from times[0].
        image->m_timeStamps.times[0] = KSGetThreadRunTime();
        InspectProduct(images, product, 0);
        Stamp(image, 8);
        image->m_timeStamps.times[1] = KSGetThreadRunTime();
        UpdateInspectionTiming(slot);
        // The product's brightness control may correct the exposure or gain for the next images.
        if (product)
            RunBrightnessControl(*image, product);
        // Detached before the slot is released, so that images no longer refers to a slot that may
        // be filled again.
        images.AttachImage(nullptr, false);
        // No pause between images: the host schedules every thread on its own, and giving the
        // processor away after each image only delays the next one behind unrelated work.
        ReleaseImageSlot(slot);
    }
    g_running = false;
    return 0;
}

} // namespace

void SetSensorRunner(SensorRunFunction runner) {
    g_runner = runner;
}

InspectionResultHooks GetInspectionResultHooks() {
    return g_hooks;
}

// Replaces the whole set, so a hook left null here is switched off.
void SetInspectionResultHooks(const InspectionResultHooks& hooks) {
    g_hooks = hooks;
}

static_assert(sizeof(InspectionResultHooks) == 4 * sizeof(void*), "a new hook: declare it below");
PROGRAM_LINK("InspectionResultHooks.initDataLinkResult", g_hooks.initDataLinkResult);
PROGRAM_LINK("InspectionResultHooks.sendDataLinkStrings", g_hooks.sendDataLinkStrings);
PROGRAM_LINK("InspectionResultHooks.updateGlobalRegisterLists", g_hooks.updateGlobalRegisterLists);
PROGRAM_LINK("InspectionResultHooks.updateProductRegisterLists", g_hooks.updateProductRegisterLists);

int32_t StartInspectionThread() {
    if (g_hooks.initDataLinkResult)
        g_hooks.initDataLinkResult();
    g_stop = false;
    // The exchange lets one caller create the thread; another call while it runs returns 0.
    if (g_running.exchange(true))
        return 0;
    int32_t rc = KSCreateThread(InspectionThread, nullptr, 8000, 3);
    if (rc < 0) {
        // Taken back so that a later start can try again.
        g_running = false;
        return rc;
    }
    return 0;
}

// The signal wakes a thread that waits for images. The wait lasts about 3 seconds at most (300
// steps of 10 ms), then returns even if an inspection is still going on.
void StopInspectionThread() {
    g_stop = true;
    KSSignalEventCounter(GetImageReadyEvent());
    for (int i = 0; i < 300 && g_running; ++i)
        KSSleep(10);
}

int InspectProduct(CImageDraw& images, CProduct* product, int noOutputCount) {
    CImage* image = images.GetSourceImage();
    // The status code brings the run kind in and takes the verdict out, so it must be read before
    // it is overwritten below.
    int8_t runKind = image ? static_cast<int8_t>(image->m_statusCode) : 0;
    const bool testImage = runKind == ImageResultUserImage;
    if (!product) {
        if (image)
            image->m_statusCode = static_cast<uint8_t>(ImageResultNotInspected);
        KSSignalEventCounter(GetInspectionDoneEvent());
        // No output stage ran, so stamps 4 to 6 copy stamp 7 and the times between them come out
        // as zero.
        if (image) {
            Stamp(image, 7);
            for (int n = 4; n <= 6; ++n)
                image->m_timeStamps.stamps[n] = image->m_timeStamps.stamps[7];
        }
        return -2;
    }

    LockProduct(product, 0);
    const CProductOutputSettings settings = product->m_output;
    // A user image still sets the last result, sends the data link strings and can pulse the
    // time-out output. It skips the counts, the register lists and DriveOutputs.
    if (!testImage)
        SetOutputFunctions(OutInspecting, 0, 0, 0);
    CProductAlarm deadline;
    if (image)
        MakeProductDeadline(deadline, settings, *image);

    // Sampled once, so that all sensors of this inspection are treated alike.
    const bool held = GetInspectionHoldCount() >= 1;
    // Bit 0 decides the verdict; bits 1 to 16 become the 16 bits of set2 after a shift by one.
    // touched collects the bits of sensors that were run without a forced status.
    uint32_t touched = 0, andBits = 0x1FFFF, orBits = 0;
    int firstFailId = -1;
    uint8_t firstFailStatus = 0;
    uint32_t setPair[2] = {0, 0};
    CSensor* ring = product->m_sensorRing;
    for (CSensor* s = ring; s; s = s->m_next == ring ? nullptr : s->m_next) {
        if (s->m_replicationGroup != -1)
            continue; // its replication sensor runs it
        uint32_t bits = s->m_passBits | s->m_failBits;
        int status;
        if (held) {
            status = RunOne(images, product, s, deadline, 100, setPair);
        } else if (deadline.IsExpired()) {
            // Once time is up, the remaining sensors are asked for -70, which counts as a failure,
            // and their bits are not marked as touched.
            status = RunOne(images, product, s, deadline, -70, setPair);
        } else {
            status = RunOne(images, product, s, deadline, 0, setPair);
            touched |= bits;
        }
        // Any non-zero status counts, so a sensor that was not inspected can be recorded too. The
        // status is kept as a byte: -70 becomes 186.
        if (s->m_enabled && firstFailStatus == 0 && status != 0) {
            firstFailId = s->m_id;
            firstFailStatus = static_cast<uint8_t>(status);
        }
        uint32_t g;
        if (status < 0)
            g = s->m_failBits;
        else if (status == 0)
            g = s->m_passBits;
        else
            continue;
        // A sensor clears from andBits just those of its own bits that it did not assert. With
        // pass bits 0x3 and fail bits 0x4, a pass clears 0x4 and a fail clears 0x3.
        orBits |= g;
        andBits &= ~bits | g;
    }
    // Asked again after the loop, so that an overrun within the last sensor counts as well.
    const bool expired = deadline.IsExpired();

    const uint32_t mask = product->m_combineMask;
    // Bits in the mask need agreement, the others need one sensor. With mask 0x1 and two sensors
    // of pass bits 0x3 and no fail bits, one passing and one failing, the result is 0x2: bit 0 is
    // lost, bit 1 stays. Without touched, a masked bit that no sensor owns would read as set.
    const uint32_t resultBits = (andBits & touched & mask) | (~mask & orBits);
    const bool pass = (touched & 1) && (resultBits & 1);
    const int8_t verdict = pass ? ImageResultPass : ImageResultFail;
    {
        // Read by the terminals' count queries and the background terminal: the count and the
        // last result change together, so no query sees a counted inspection without its result.
        CGlobalLockGuard guard;
        if (!testImage) {
            if (pass)
                ++product->m_passCount;
            else
                ++product->m_failCount;
        }
        product->m_lastResult = verdict;
    }
    if (!testImage)
        CountInspectionRun();
    if (image) {
        image->m_statusCode = static_cast<uint8_t>(verdict);
        image->m_failedSensor = static_cast<int16_t>(firstFailId);
        image->m_inspectionByte = firstFailStatus;
    }

    const uint32_t set1 = (pass ? kPass : kFail) | setPair[0];
    const uint32_t set2 = (resultBits >> 1) | setPair[1];
    // Clears last time's requests and the opposite verdict, except what is requested now: 0x3
    // before and 0x1 now leaves 0x2 to clear. The stored requests are replaced only after both
    // clear words are built.
    const uint32_t clear1 = (g_previousSetBits[0] | (pass ? kFail : kPass)) & ~setPair[0];
    const uint32_t clear2 = (g_previousSetBits[1] | (~(resultBits >> 1) & 0xFFFF)) & ~setPair[1];
    g_previousSetBits[0] = setPair[0];
    g_previousSetBits[1] = setPair[1];

    if (expired) {
        CountInspectionTimeout();
        PulseTimeoutOutput(static_cast<int32_t>(settings.timeoutPulse));
    }
    // Stamps 4 and 5 enclose the data link strings; 5 and 6 enclose the register lists, the
    // outputs and the done signal.
    Stamp(image, 4);
    if (g_hooks.sendDataLinkStrings)
        g_hooks.sendDataLinkStrings(product, image, set1, set2);
    Stamp(image, 5);
    if (!testImage) {
        if (g_hooks.updateGlobalRegisterLists)
            g_hooks.updateGlobalRegisterLists(product, image);
        if (g_hooks.updateProductRegisterLists)
            g_hooks.updateProductRegisterLists(product, image);
        OutputDrive drive;
        drive.mode = settings.outputMode;
        drive.pulseMs = static_cast<int32_t>(settings.firstPulse);
        drive.pulseCounts = static_cast<int32_t>(settings.secondPulse);
        drive.delayType = settings.outputDelayType;
        drive.delayMs = static_cast<int32_t>(settings.outputDelayTime);
        drive.delayCounts = static_cast<int32_t>(settings.outputDelayCount);
        if (image) {
            drive.acquisitionTick = static_cast<int32_t>(image->m_timeStamps.stamps[1].tick);
            drive.acquisitionCount = static_cast<int32_t>(image->m_timeStamps.stamps[1].encoder);
        }
        DriveOutputs(drive, set1, set2, clear1, clear2, noOutputCount);
    }
    KSSignalEventCounter(GetInspectionDoneEvent());
    Stamp(image, 6);
    // Comes after the hooks, which may still read the outputs, and before the unlock. Replicated
    // sensors, skipped by the run loop, are reset here too.
    for (CSensor* s = ring; s; s = s->m_next == ring ? nullptr : s->m_next)
        s->ResetOutputs(0);
    UnlockProduct(product, 0);
    Stamp(image, 7);
    return verdict;
}

void GetPreviousSetBits(uint32_t out[2]) {
    out[0] = g_previousSetBits[0];
    out[1] = g_previousSetBits[1];
}
