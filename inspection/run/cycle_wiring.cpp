/*
 * Connects the modules of the inspection cycle by filling their records of function pointers, so
 * that they call one another without direct dependencies. WireInspectionCycle sets the links for
 * digital I/O, sync, acquisition and the product store, and then the sensor runner. The small
 * functions before it adapt signatures, supply defaults when there is no product and give back
 * product references. SetInspectionCycleStartupSteps ties the wiring and the module starts to
 * steps of the start-up sequence, where the wiring has to come before the modules that use the
 * links.
 */
#include "inspection/run/cycle_wiring.h"

#include "foundation/alarm/alarm.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"
#include "inspection/product/product.h"
#include "inspection/run/inspection_outputs.h"
#include "inspection/run/inspection_thread.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/startup/startup_thread.h"
#include "inspection/sync/sync_controller.h"
#include "inspection/system/system_command.h"

namespace {

// The reference from FindProductById is held until the selection is done and then dropped, so the
// product cannot go away in between. An unknown id leaves the selection unchanged.
bool SelectProductById(int32_t id) {
    CProduct* product = FindProductById(id);
    if (!product)
        return false;
    SelectInspectionProduct(product);
    ReleaseProductRef(product);
    return true;
}

// Leaves *exposure untouched when it returns false, so the caller must test the result first.
bool InspectionProductExposure(uint32_t* exposure) {
    CProduct* product = GetInspectionProduct();
    if (!product)
        return false;
    *exposure = GetProductExposure(product);
    ReleaseProductRef(product);
    return true;
}

void Statistics(SyncStatistics* out) {
    InspectionStatistics s = GetInspectionStatistics();
    out->meanMsX100 = s.n;
    // 0x7FFFFFFF is the largest int32_t and is reported as 0 instead of as a time; a value such as
    // 12 passes unchanged.
    out->minMs = s.i == 0x7FFFFFFF ? 0 : s.i;
    out->maxMs = s.x;
    out->total = s.t;
    out->missed = s.m;
    out->conflicts = s.c;
    out->timeouts = s.f;
    // Needed only as an argument for the call below; the mean in *out comes from the statistics.
    uint32_t mean = 0;
    GetLatestInspectionTiming(&mean, &out->lastInspectionMs, &out->lastAcquisitionMs);
}

// Splits the 64-bit mask into the two words SetOutputFunctions takes, first the pair to set, then
// the pair to clear. Bit 32 alone gives lo 0 and hi 1.
void SetOutputFunctionBits(uint64_t bits, bool on) {
    uint32_t lo = static_cast<uint32_t>(bits);
    uint32_t hi = static_cast<uint32_t>(bits >> 32);
    if (on)
        SetOutputFunctions(lo, hi, 0, 0);
    else
        SetOutputFunctions(0, 0, lo, hi);
}

uint32_t EncoderCount() {
    return static_cast<uint32_t>(ReadEncoderCounter());
}

// Mode 1 takes due as a tick time; any other mode takes it as an encoder count, so the two must
// not be mixed up by the caller.
int QueueDelayedTrigger(int mode, uint32_t due) {
    CTriggerEvent* e = TakeTriggerEvent();
    if (!e)
        return -1; // the trigger is lost
    // The cast keeps the bit pattern: 0xFFFFFFFF becomes -1, which undoes the unsigned conversion
    // made in EncoderCount.
    e->due = static_cast<int32_t>(due);
    if (mode == 1)
        QueueTimeEvent(e);
    else
        QueueOutputEventByCount(e);
    return 0;
}

// A width of 0 gives no pulse, because PulseTimeoutOutput returns at once for it.
void PulseTimeout(uint16_t ms) {
    PulseTimeoutOutput(ms);
}

// Only the sign of delta counts: 3 adds one inspection, while 0 takes one off just as -1 does.
void ChangePending(int delta) {
    ChangePendingInspections(delta);
}

// With no product selected, null is handed to the controller, and the product it held before is
// still released.
void RefreshAcquisition() {
    CProduct* current = GetInspectionProduct();
    CProduct* previous = SetAcquisitionProduct(current);
    // The controller took its own reference; drop ours and the one it gave back.
    if (current)
        ReleaseProductRef(current);
    if (previous)
        ReleaseProductRef(previous);
}

void Retain(CProduct* product) {
    RetainProduct(product);
}

// Null is accepted and does nothing, so users of the hook need not test for it.
void Release(CProduct* product) {
    if (product)
        ReleaseProductRef(product);
}

void ImagingParams(const CProduct* product, CImagingParams* out) {
    if (product)
        GetProductImagingParams(product, *out);
    else
        *out = GetDefaultImagingParams();
}

// The result has 16 bits, so timeoutPulse has to stay within 65535: 65546 would come out as 10,
// the same as having no product.
uint16_t MissedTriggerWidth(const CProduct* product) {
    return product ? static_cast<uint16_t>(product->m_output.timeoutPulse) : 10;
}

// Only the low 16 bits of the id reach the output state, so -1 arrives there as 65535.
void ProductSelected(int id) {
    SetOutputStateProductId(static_cast<uint16_t>(id));
}

void FreeKept(CProduct* product) {
    FreeKeptImagesOfProduct(product);
}

void Abort() {
    AbortAcquisition();
}

// One sensor of a live inspection; an image the user sent in makes a test run
// that counts nothing. Scratch images of the sensor go back before the next one.
int RunProductSensor(CImageDraw& images, CProduct* product, CSensor* sensor, CProductAlarm& deadline,
                     int forcedStatus, uint32_t setPair[2]) {
    const CImage* image = images.GetSourceImage();
    // Without a source image the sensor runs with kind 0, as in a live inspection.
    const bool testImage = image && static_cast<int8_t>(image->m_statusCode) == ImageResultUserImage;
    const int status = RunSensor(&images, sensor, testImage ? kRunKindTestImage : 0, setPair, product,
                                 &deadline, forcedStatus);
    images.ReleaseScratchImages();
    return status;
}

void WireStep() {
    WireInspectionCycle();
}
void DigitalIoStep() {
    InitDigitalIo();
}
void InspectionThreadStep() {
    StartInspectionThread();
}
void SelectionStep() {
    StartDigitalSelection();
}
// The command codes are loaded before the sync controller is initialized.
void SyncStep() {
    LoadSystemCommandCodes();
    InitSyncController();
}
// Four empty masks switch no function on or off; the call is made only for its effect on the
// lines.
void OutputFlagsStep() {
    // Every line takes the level of its function now that all modules are up.
    SetOutputFunctions(0, 0, 0, 0);
}
void ReleaseBlockStep() {
    ReleaseInspectionBlock();
}

} // namespace

// Nothing runs here; each function waits for its step. WireStep must keep a step ahead of the
// others, as it also creates the events that delayed triggers need.
void SetInspectionCycleStartupSteps() {
    SetStartupStep(StartupStep::InputFlags, WireStep);
    SetStartupStep(StartupStep::DigitalIo, DigitalIoStep);
    SetStartupStep(StartupStep::InspectionThread, InspectionThreadStep);
    SetStartupStep(StartupStep::ProductSelection, SelectionStep);
    SetStartupStep(StartupStep::SyncController, SyncStep);
    SetStartupStep(StartupStep::OutputFlags, OutputFlagsStep);
    SetStartupStep(StartupStep::InspectionBlock, ReleaseBlockStep);
}

// Each record is set back complete, so a module sees its new links together.
void WireInspectionCycle() {
    // Other modules fill their own members of these records: read, change, set.
    DigitalIoLinks io = GetDigitalIoLinks();
    io.setTriggerStateBits = SetTriggerStateBits;
    io.clearTriggerStateBits = ClearTriggerStateBits;
    io.triggerInspection = TriggerInspection;
    io.selectProductById = SelectProductById;
    SetDigitalIoLinks(io);

    SyncLinks sync = GetSyncLinks();
    sync.triggerInspection = TriggerInspection;
    sync.triggerWithDelay = TriggerWithDelay;
    sync.setTriggerMask = SetTriggerMask;
    sync.setDriverSyncSource = SetDriverSyncSource;
    // Despite the member's name, this link delivers the exposure of the selected product, not the
    // product, so no reference passes to the sync controller.
    sync.inspectionProduct = InspectionProductExposure;
    sync.countLiveProducts = CountLiveProducts;
    sync.acquisitionEndedEvent = GetAcquisitionEndedEvent;
    sync.inspectionIdleEvent = GetInspectionIdleEvent;
    sync.wasAcquisitionAborted = WasAcquisitionAborted;
    sync.statistics = Statistics;
    SetSyncLinks(sync);

    // The members up to queueDelayedTrigger are replaced in any case; the five product members are
    // filled only while null, so a product store that wants its own kept must register them first.
    AcquisitionHooks acq = GetAcquisitionHooks();
    acq.changePendingInspections = ChangePending;
    acq.pulseTimeoutOutput = PulseTimeout;
    acq.isInspectionEnabled = IsInspectionEnabled;
    acq.setOutputFunctions = SetOutputFunctionBits;
    acq.getInputFunctionFlags = GetDigitalInputFlags;
    acq.readEncoderCount = EncoderCount;
    acq.queueDelayedTrigger = QueueDelayedTrigger;
    // The product side, unless the product store registered its own.
    if (!acq.retainProduct)
        acq.retainProduct = Retain;
    if (!acq.releaseProduct)
        acq.releaseProduct = Release;
    if (!acq.getProductImagingParams)
        acq.getProductImagingParams = ImagingParams;
    if (!acq.getMissedTriggerWidth)
        acq.getMissedTriggerWidth = MissedTriggerWidth;
    // Whoever calls this hook receives a reference and has to release it, as RefreshAcquisition
    // does.
    if (!acq.getInspectionProduct)
        acq.getInspectionProduct = GetInspectionProduct;
    SetAcquisitionHooks(acq);
    // Alarms and acquisition read the encoder through the same function, so their counts can be
    // compared.
    RegisterAlarmEncoderReader(EncoderCount);
    // Must be done before the first delayed trigger: without a free event QueueDelayedTrigger
    // returns -1.
    CreateTriggerEvents(30);

    // InstallProductFileHooks changes other members of this same record, so the two may run in
    // either order, but not at the same time.
    ProductStoreHooks store = GetProductStoreHooks();
    store.refreshAcquisition = RefreshAcquisition;
    store.wakeSyncController = WakeSyncController;
    store.productSelected = ProductSelected;
    store.freeKeptImages = FreeKept;
    store.abortAcquisition = Abort;
    SetProductStoreHooks(store);

    SetSensorRunner(RunProductSensor);
}
