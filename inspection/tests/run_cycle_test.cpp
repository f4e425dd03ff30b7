// One trigger end to end inside the process: a line rises, the controller
// acquires, the inspection thread runs the product and drives the outputs.
#include "foundation/alarm/alarm.h"
#include "imaging/draw/image_draw.h"
#include "inspection/product/product.h"
#include "inspection/run/cycle_wiring.h"
#include "inspection/run/inspection_outputs.h"
#include "inspection/run/inspection_thread.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sync/sync_controller.h"
#include "inspection/tests/acquisition_test_util.h"
#include "inspection/tests/dio_test_board.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

class PlainSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

// Statuses the runner hands out by sensor id; what each run was asked for.
std::map<int, int> g_status;
// Neither map has a lock. The one test that starts the inspection thread uses a product without
// sensors, so the runner has nothing to run there.
std::map<int, int> g_forced;
// A nonzero forced status wins over the table. An id missing from the table reads as 0, which
// counts as a pass.
int Runner(CImageDraw&, CProduct*, CSensor* s, CProductAlarm&, int forced, uint32_t*) {
    g_forced[s->m_id] = forced;
    return forced != 0 ? forced : g_status[s->m_id];
}

// Plays the camera's part: ends the running acquisition and hands its image on. The request is
// copied first, so slot and mode belong to the acquisition just ended, and without a positive mode
// nothing is queued.
void Deliver() {
    const EmulatedImageRequest r = GetEmulatedImageRequest();
    FinishAcquisition();
    if (r.mode > 0)
        QueueImageForInspection(r.slot);
}

class InspectionCycle : public AcquisitionTest {
protected:
    void SetUp() override {
        AcquisitionTest::SetUp();
        TestBoard::Install();
        ClearProductStore();
        SetCurrentCameraDriverForTest(&SmallCamera());
        SetDigitizerSyncObjects(KSCreateSemaphore(), KSCreateEventCounter());
        InitImageManager();
        SetAcquisitionDriver(&SmallCamera());
        SetupImagePool(&SmallCamera());
        WireInspectionCycle();
        g_status.clear();
        g_forced.clear();
        SetSensorRunner(Runner);
        product = CreateProduct(nullptr);
        ASSERT_GE(AddProduct(product), 0);
        SelectInspectionProduct(product);
    }
    void TearDown() override {
        // The thread and the controller stop before the product is deselected and the store
        // cleared, so neither can still be working on a product that is going away.
        StopInspectionThread();
        StopSyncController();
        SelectInspectionProduct(nullptr);
        ReleaseAcquisitionProducts();
        ClearProductStore();
        AcquisitionTest::TearDown();
    }
    void AddSensor(int id, uint32_t pass, uint32_t fail, bool enabled = true) {
        auto* s = new PlainSensor(nullptr);
        s->CreateInitialOutputs();
        s->m_passBits = pass;
        s->m_failBits = fail;
        s->m_enabled = enabled;
        ASSERT_GE(AddSensorToProduct(product, s), 0);
        // Set after adding, because AddSensorToProduct gives the sensor an id of its own; the
        // tests need fixed ids as keys for g_status and g_forced.
        s->m_id = static_cast<uint16_t>(id);
    }
    // Runs the product over a fresh image outside the thread.
    int InspectOnce(int8_t result = ImageResultPass, int16_t* failedSensor = nullptr,
                    uint8_t* inspectionByte = nullptr) {
        int slot = PopFreeImageSlot();
        if (slot < 0)
            slot = TakeFreeImageSlot();
        CImage* image = GetImageSlot(slot);
        image->m_statusCode = static_cast<uint8_t>(result);
        image->m_timeStamps.stamps[1].Capture();
        CImageDraw images;
        images.AttachImage(image, false);
        // As the controller counts: a user's image is no pending inspection and drives no output.
        if (result != ImageResultUserImage)
            ChangePendingInspections(+1);
        int verdict = InspectProduct(images, product, 0);
        // Read before the slot is given back, since after FreeImageSlot the image may be used
        // again.
        if (failedSensor)
            *failedSensor = image->m_failedSensor;
        if (inspectionByte)
            *inspectionByte = image->m_inspectionByte;
        images.AttachImage(nullptr, false);
        FreeImageSlot(slot);
        return verdict;
    }
    CProduct* product = nullptr;
};

TEST_F(InspectionCycle, LineTriggerRunsOneInspectionOfTheEmptyProduct) {
    InitSyncController();
    SetTriggerModeNoSave(TriggerExternal);
    SetRunMode(true);
    // The start-up block has to be released on top of setting trigger and run mode; the next test
    // shows that triggers are ignored while it is held.
    ReleaseInspectionBlock();
    ASSERT_TRUE(IsInspectionEnabled());
    ASSERT_EQ(StartInspectionThread(), 0);
    int32_t done = GetInspectionDoneEvent();
    int32_t seen = 0;
    KSWaitEventCounter(done, seen, 0);

    // Time for the trigger logic is passed in by hand. From a start T the line rises at T, T+40
    // and T+80 and falls 20 ticks after each rise; without the fall the next sample of 1 would be
    // no rise.
    int32_t tick = KSGetTicks();
    for (int i = 0; i < 3; ++i) {
        SampleInputs(1, tick);
        ASSERT_EQ(GetICState(), ICState_AcquisitionInProgress) << i;
        Deliver();
        ASSERT_EQ(KSWaitEventCounter(done, seen, 5000), 0) << i;
        RunDueEvents(GetTimeQueue(), tick + 20);
        SampleInputs(0, tick + 20);
        RunDueEvents(GetTimeQueue(), tick + 40);
        tick += 40;
    }
    // A product without sensors fails, as nothing in it passes. The count is polled because the
    // inspection thread updates it.
    EXPECT_TRUE(WaitUntil([&] { return product->m_failCount == 3; }));
    EXPECT_EQ(product->m_passCount, 0u);
    EXPECT_EQ(product->m_lastResult, ImageResultFail);
    uint64_t out = GetOutputFunctionState();
    EXPECT_TRUE(out & OutFail);
    EXPECT_FALSE(out & OutPass);
    EXPECT_TRUE(WaitUntil([] { return (GetOutputFunctionState() & (OutBusy | OutInspecting)) == 0; }));
    EXPECT_EQ(GetPendingInspections(), 0);
    EXPECT_EQ(GetAcquisitionCounters().StartAcquisition, 3u);
}

TEST_F(InspectionCycle, ExternalTriggersAreIgnoredWhileBlocked) {
    InitSyncController();
    SetTriggerModeNoSave(TriggerExternal);
    SetRunMode(true);
    EXPECT_FALSE(IsInspectionEnabled()); // the start-up block is still held
    SampleInputs(1, KSGetTicks());
    EXPECT_EQ(GetICState(), ICState_Setup);
    EXPECT_EQ(GetAcquisitionCounters().InspectionImageCount, 0u);
}

TEST_F(InspectionCycle, SensorsCombineByTheProductMask) {
    AddSensor(1, 1, 0);
    AddSensor(2, 1, 0);
    AddSensor(3, 1, 0, false);
    struct Case {
        int s1, s2, s3;
        uint32_t mask;
        int verdict;
        int16_t failedSensor; // the slot records the first failing enabled sensor and its status
        // Low eight bits of the status of that sensor: -5 gives 0xFB. It is 0 when no enabled
        // sensor failed.
        uint8_t inspectionByte;
    } cases[] = {
        {0, 0, 100, 0xFFFFFFFF, ImageResultPass, -1, 0},    // a disabled sensor neither passes nor fails
        {0, -5, 100, 0xFFFFFFFF, ImageResultFail, 2, 0xFB}, // one failure fails the AND
        {0, -5, 100, 0xFFFFFFFE, ImageResultPass, 2, 0xFB}, // bit 0 out of the mask: OR
        {-5, -7, 100, 0xFFFFFFFE, ImageResultFail, 1, 0xFB},
    };
    for (const Case& c : cases) {
        g_status = {{1, c.s1}, {2, c.s2}, {3, c.s3}};
        product->m_combineMask = c.mask;
        // Both start values are ones that no case expects, so a result that was not filled in
        // would show up.
        int16_t failed = 0;
        uint8_t byte = 0xEE;
        EXPECT_EQ(InspectOnce(ImageResultPass, &failed, &byte), c.verdict)
            << c.s1 << " " << c.s2 << " " << std::hex << c.mask;
        EXPECT_EQ(failed, c.failedSensor);
        EXPECT_EQ(byte, c.inspectionByte);
    }
    EXPECT_EQ(product->m_passCount, 2u);
    EXPECT_EQ(product->m_failCount, 2u);
}

TEST_F(InspectionCycle, HeldInspectionsAndUserImages) {
    AddSensor(1, 1, 0);
    AddInspectionHold();
    // The status table is empty, so an unforced sensor would pass; the failure comes from the
    // hold, which hands the runner 100.
    EXPECT_EQ(InspectOnce(), ImageResultFail);
    EXPECT_EQ(g_forced[1], 100);
    ReleaseInspectionHold();

    g_status = {{1, 0}};
    int32_t before = GetInspectionCount();
    EXPECT_EQ(InspectOnce(ImageResultUserImage), ImageResultPass);
    EXPECT_EQ(GetInspectionCount(), before); // a test image counts nothing
    EXPECT_EQ(product->m_passCount, 0u);
    // Still the one failure of the held run.
    EXPECT_EQ(product->m_failCount, 1u);
}

TEST_F(InspectionCycle, ExpiredDeadlineFailsLaterSensorsAndPulsesTimeout) {
    AddSensor(1, 1, 0);
    AddSensor(2, 1, 0);
    product->m_output.timeoutMode = CProductAlarm::kTicksFromNow;
    product->m_output.timeoutTime = 0; // expired at once
    product->m_output.timeoutPulse = 50;
    // Both sensors would pass on their own, so the failure can come only from the deadline, which
    // makes the runner receive -70 as the forced status.
    g_status = {{1, 0}, {2, 0}};
    uint32_t before = GetInspectionStatistics().f;
    EXPECT_EQ(InspectOnce(), ImageResultFail);
    EXPECT_EQ(g_forced[1], -70);
    EXPECT_EQ(GetInspectionStatistics().f, before + 1);
    EXPECT_TRUE(GetOutputFunctionState() & OutTimeout);
}

} // namespace

TEST(RunTimeDeadline, ProductTimeoutOnThreadCpuTime) {
    CProductOutputSettings out;
    out.timeoutTime = 50;
    CImageTimeStampSet start;
    // Run time is counted per thread, so the start and the deadline must be taken on the same
    // thread.
    start.times[0] = KSGetThreadRunTime();
    CSensorAlarm alarm;

    out.timeoutMode = CProductAlarm::kTicks; // counted from the run's start
    MakeRunTimeDeadline(alarm, out, start);
    EXPECT_TRUE(alarm.armed);
    // One tick is 1000 units of run time: 50 ticks give start + 50000.
    EXPECT_EQ(alarm.deadline, static_cast<int64_t>(start.times[0]) + 50000);

    out.timeoutMode = CProductAlarm::kTicksFromNow;
    // The clock is read inside the call, so the exact deadline is not known here; the readings
    // before and after give its bounds.
    const int64_t before = static_cast<int64_t>(KSGetThreadRunTime());
    MakeRunTimeDeadline(alarm, out, start);
    const int64_t after = static_cast<int64_t>(KSGetThreadRunTime());
    EXPECT_GE(alarm.deadline, before + 50000);
    EXPECT_LE(alarm.deadline, after + 50000);
    EXPECT_FALSE(alarm.IsExpired());

    out.timeoutTime = 0;
    // Zero start plus zero timeout gives deadline 0, which the thread's run time has already
    // reached.
    start.times[0] = 0; // a start long ago: already expired
    out.timeoutMode = CProductAlarm::kTicks;
    MakeRunTimeDeadline(alarm, out, start);
    EXPECT_TRUE(alarm.IsExpired());

    // Neither of the two counting modes: the alarm armed by the step before must be disarmed, and
    // a disarmed alarm does not expire even with a start and timeout that would have expired at
    // once.
    for (int mode : {0, 2, 7}) {
        out.timeoutMode = mode;
        MakeRunTimeDeadline(alarm, out, start);
        EXPECT_FALSE(alarm.armed) << mode;
        EXPECT_FALSE(alarm.IsExpired()) << mode;
    }
}
