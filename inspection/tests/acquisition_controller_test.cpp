#include "inspection/tests/acquisition_test_util.h"

#include "inspection/product/product.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Stands in for the camera: answers one request the way the digitizer does.
void Deliver(int fill) {
    const EmulatedImageRequest r = GetEmulatedImageRequest();
    CImage* image = GetImageSlot(r.slot);
    image->GetRows()[image->y0][image->x0] = uint8_t(fill);
    FinishAcquisition();
    if (r.mode > 0)
        QueueImageForInspection(r.slot);
}

class ControllerTest : public AcquisitionTest {
protected:
    void SetUp() override {
        AcquisitionTest::SetUp();
        SetCurrentCameraDriverForTest(&SmallCamera());
        SmallCamera().paramsAnswer = 0;
        SmallCamera().abortAnswer = -1;
        lock = KSCreateSemaphore();
        event = KSCreateEventCounter();
        SetDigitizerSyncObjects(lock, event);
        InitImageManager();
        SetAcquisitionDriver(&SmallCamera());
        SetupImagePool(&SmallCamera());
    }
    int32_t lock = -1;
    int32_t event = -1;
};

TEST_F(ControllerTest, NextSlotIsPreparedBeforeTheTrigger) {
    EXPECT_EQ(GetICState(), ICState_Setup);
    const int prepared = GetICImageHandle();
    ASSERT_GE(prepared, 0);
    EXPECT_EQ(GetImageSlot(prepared)->m_slotState, ImageSlotInUse);

    EXPECT_EQ(TriggerInspection(1), 0);
    EXPECT_EQ(GetICState(), ICState_AcquisitionInProgress);
    EXPECT_EQ(GetICInspectMode(), 1); // no product loaded
    const EmulatedImageRequest r = GetEmulatedImageRequest();
    EXPECT_EQ(r.slot, prepared);
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(GetImageSlotResult(prepared), ImageResultUserImage);
    EXPECT_EQ(GetImageSlotStride(prepared), 64); // window clamped to the sensor
    EXPECT_EQ(r.params.AcquisitionWindow[2], 63);

    Deliver(9);
    EXPECT_EQ(GetICState(), ICState_Setup);
    EXPECT_EQ(PopReadyImageSlot(), prepared);
    EXPECT_EQ(GetImageSlotBuffer(prepared)[0], 9);
    EXPECT_GE(GetICImageHandle(), 0);
    EXPECT_NE(GetICImageHandle(), prepared);
    const AcquisitionCounters n = GetAcquisitionCounters();
    EXPECT_EQ(n.StartAcquisition, 1u);
    EXPECT_EQ(n.FinishedCount, 1u);
}

TEST_F(ControllerTest, TriggerDuringAcquisitionIsMissedAndCounted) {
    ASSERT_EQ(TriggerInspection(1), 0);
    EXPECT_EQ(TriggerInspection(1), -1);
    EXPECT_EQ(Log().pulses.load(), 1);
    EXPECT_EQ(Log().lastPulse.load(), 10);
    EXPECT_EQ(GetInspectionStatistics().c, 1u);
    EXPECT_EQ(GetICState(), ICState_AcquisitionInProgress); // undisturbed
    Deliver(1);
    EXPECT_EQ(GetAcquisitionCounters().FinishedCount, 1u);
}

TEST_F(ControllerTest, TriggerWithoutFreeSlotIsDropped) {
    // Take every free slot away; the prepared one is used by the first trigger.
    while (PopFreeImageSlot() >= 0) {
    }
    ASSERT_EQ(TriggerInspection(1), 0);
    Deliver(1);
    EXPECT_EQ(GetICImageHandle(), -1);
    EXPECT_EQ(TriggerInspection(1), -1);
    EXPECT_EQ(GetInspectionStatistics().c, 1u);
    EXPECT_EQ(Log().pulses.load(), 1);
    // A freed slot lets the next set-up run at once.
    ASSERT_EQ(FreeImageSlot(PopReadyImageSlot()), 0);
    EXPECT_GE(GetICImageHandle(), 0);
    EXPECT_EQ(TriggerInspection(1), 0);
}

TEST_F(ControllerTest, HeldControllerRefusesTriggers) {
    ASSERT_EQ(HoldAcquisition(100), 0);
    EXPECT_TRUE(IsAcquisitionHeld());
    EXPECT_EQ(TriggerInspection(1), -1);
    EXPECT_EQ(ReleaseAcquisitionHold(), 0);
    EXPECT_FALSE(IsAcquisitionHeld());
    EXPECT_EQ(TriggerInspection(1), 0);
    // In progress: a hold waits for the end of the cycle.
    std::thread camera([] {
        KSSleep(30);
        Deliver(1);
    });
    EXPECT_EQ(HoldAcquisition(2000), 0);
    camera.join();
    EXPECT_EQ(ReleaseAcquisitionHold(), 0);
}

TEST_F(ControllerTest, UserImageComesBackInUseWithoutProduct) {
    int32_t seen = 0;
    KSWaitEventCounter(event, seen, 0);
    std::thread camera([this, seen]() mutable {
        if (KSWaitEventCounter(event, seen, 2000) == 0)
            Deliver(77);
    });
    CImagingParams params;
    params.ExposureTime = 1234;
    const int slot = AcquireUserImage(params, 2000);
    camera.join();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(GetImageSlot(slot)->m_slotState, ImageSlotInUse);
    EXPECT_EQ(GetImageSlotResult(slot), ImageResultUserImage);
    EXPECT_EQ(GetImageSlotProduct(slot), nullptr);
    EXPECT_EQ(GetImageSlotBuffer(slot)[0], 77);
    EXPECT_EQ(GetImageSlot(slot)->m_params.ExposureTime, 1234u);
    EXPECT_FALSE(IsAcquisitionHeld());
    EXPECT_EQ(GetICInspectMode(), -1); // back to the product's parameters
    EXPECT_EQ(FreeImageSlot(slot), 0);
}

TEST_F(ControllerTest, UserImageTimeOutLeavesNoSlotBehind) {
    SmallCamera().abortAnswer = 0;
    const int before = GetImagePoolSize();
    EXPECT_EQ(AcquireUserImage(CImagingParams(), 50), -1);
    EXPECT_TRUE(WasAcquisitionAborted());
    EXPECT_EQ(GetICState(), ICState_Setup);
    // The camera ends late: reported and ignored, and its slot returns to the pool.
    EXPECT_EQ(ICImageAcquisitionFinished(), -1);
    int free = 0;
    while (PopFreeImageSlot() >= 0)
        ++free;
    EXPECT_EQ(free + (GetICImageHandle() >= 0 ? 1 : 0), before);
}

// The camera thread ends a cycle and signals its end afterwards; a user image started in between
// must not take that late signal for its own end and hand out a slot whose image is still coming.
TEST_F(ControllerTest, UserImageIsNotEndedByThePreviousCyclesLateSignal) {
    SmallCamera().abortAnswer = 0;
    ASSERT_EQ(TriggerInspection(1), 0);
    const int inspected = GetEmulatedImageRequest().slot;
    int32_t seen = 0;
    KSWaitEventCounter(event, seen, 0);
    ASSERT_EQ(ICImageAcquisitionFinished(), 0); // the cycle ends; its signal is still to come
    std::atomic<int> slot{-2};
    std::thread script([&slot] { slot = AcquireUserImage(CImagingParams(), 1000); });
    ASSERT_EQ(KSWaitEventCounter(event, seen, 5000), 0); // the user image is requested
    EXPECT_EQ(GetEmulatedImageRequest().mode, 0);
    KSSignalEventCounter(GetAcquisitionEndedEvent());
    script.join();
    // No image came for it: the user acquisition times out.
    EXPECT_EQ(slot.load(), -1);
    EXPECT_TRUE(WasAcquisitionAborted());
    EXPECT_EQ(FreeImageSlot(inspected), 0);
}

TEST_F(ControllerTest, DelayedSetupCompletesThroughTheCallBack) {
    SmallCamera().paramsAnswer = 1;
    ReleaseProduct(SetAcquisitionProduct(nullptr)); // same product: parameters reloaded
    EXPECT_EQ(GetICState(), ICState_WaitSetupComplete);
    EXPECT_EQ(TriggerInspection(1), 0); // accepted, started after the set-up
    EXPECT_EQ(ICImageSetupComplete(), 0);
    EXPECT_EQ(GetICState(), ICState_AcquisitionInProgress);
    EXPECT_EQ(ICImageSetupComplete(), -1);
    Deliver(1);
    EXPECT_EQ(ICImageAcquisitionFinished(), -1);
}

TEST_F(ControllerTest, NoCameraEndsTheCycleInsteadOfHanging) {
    SetDigitizerSyncObjects(lock, -1);
    EXPECT_EQ(TriggerInspection(1), -1);
    EXPECT_EQ(GetICState(), ICState_Setup);
    SetDigitizerSyncObjects(lock, event);
    EXPECT_EQ(TriggerInspection(1), 0);
}

// The camera links itself in once, when it starts: a reset between tests keeps those links, or
// every later acquisition would find no camera.
std::atomic<int> inlineServed{0};
void CountingInlineServer() {
    ++inlineServed; // declines: the request stays for the camera thread
}

TEST_F(ControllerTest, ResetKeepsTheCamerasLinks) {
    struct ServerGuard {
        ~ServerGuard() { SetInlineImageServer(nullptr); }
    } guard;
    SetInlineImageServer(CountingInlineServer);
    inlineServed = 0;
    ResetAcquisitionControllerForTest();
    InitAcquisitionController();
    SetAcquisitionDriver(&SmallCamera());
    EXPECT_EQ(GetEmulatedImageEvent(), event);
    EXPECT_TRUE(TakeDigitizerLock(0));
    GiveDigitizerLock();
    ASSERT_EQ(TriggerInspection(1), 0);
    EXPECT_EQ(inlineServed.load(), 1);
    Deliver(1);
    EXPECT_EQ(GetICState(), ICState_Setup);
}

TEST_F(ControllerTest, ProductTriggerInspectsWithTheProductsSettings) {
    CProduct* product = CreateProduct(nullptr);
    ASSERT_NE(product, nullptr);
    AddProduct(product);
    product->m_output.timeoutPulse = 25;
    product->m_imaging.ExposureTime = 4321;
    SelectInspectionProduct(product);
    RefreshAcquisitionProduct();
    ASSERT_EQ(TriggerInspection(1), 0);
    EXPECT_EQ(GetICInspectMode(), 2);
    EXPECT_EQ(Log().pending.load(), 1);
    const EmulatedImageRequest r = GetEmulatedImageRequest();
    EXPECT_EQ(r.params.ExposureTime, 4321u);
    EXPECT_EQ(GetImageSlotProduct(r.slot), product);
    EXPECT_EQ(GetImageSlotResult(r.slot), ImageResultNotInspected);
    EXPECT_EQ(GetInspectionStatistics().t, 1u);
    EXPECT_EQ(TriggerInspection(1), -1);
    EXPECT_EQ(Log().lastPulse.load(), 25);
    Deliver(1);
    // Freeing the inspected slot gives its product reference back.
    const int refs = GetProductRefCount(product);
    ASSERT_EQ(FreeImageSlot(PopReadyImageSlot()), 0);
    EXPECT_EQ(GetProductRefCount(product), refs - 1);
    // A trigger that is not a product trigger acquires without counting.
    ASSERT_EQ(TriggerInspection(0), 0);
    EXPECT_EQ(GetICInspectMode(), 1);
    EXPECT_EQ(GetImageSlotResult(GetEmulatedImageRequest().slot), ImageResultUserImage);
    Deliver(1);
    ReleaseProductRef(product);
    SelectInspectionProduct(nullptr);
    ReleaseAcquisitionProducts();
    ClearProductStore();
}

TEST_F(ControllerTest, StateLinesNameTheDriverWhenOneIsSet) {
    AcquisitionStateLine lines[32];
    const int n = GetAcquisitionStateLines(lines, 32);
    ASSERT_EQ(n, 19);
    EXPECT_STREQ(lines[0].label, "SetupParamsDone = ");
    EXPECT_STREQ(lines[10].label, "SelectedCCD = ");
    EXPECT_EQ(lines[10].value, 77);
    EXPECT_STREQ(lines[18].label, "Exposure Time = ");
    SetAcquisitionDriver(nullptr);
    EXPECT_EQ(GetAcquisitionStateLines(lines, 32), 18);
}

TEST_F(ControllerTest, DelayedTriggerIsQueuedByTimeOrCount) {
    static uint32_t due = 0;
    static int mode = 0;
    GetMutableAcquisitionHooks().queueDelayedTrigger = [](int m, uint32_t d) {
        mode = m;
        due = d;
        return 0;
    };
    GetMutableAcquisitionHooks().getProductImagingParams = [](const CProduct*, CImagingParams* out) {
        *out = CImagingParams();
        out->TriggerDelayType = 1;
        out->DelayAfterTrigger = 5000; // microseconds
    };
    ReleaseProduct(SetAcquisitionProduct(nullptr));
    const uint32_t before = uint32_t(KSGetTicks());
    EXPECT_EQ(TriggerWithDelay(1), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_GE(due, before + 5);
    EXPECT_LE(due, uint32_t(KSGetTicks()) + 5);
    EXPECT_EQ(GetICState(), ICState_Setup); // nothing started yet
    GetMutableAcquisitionHooks().queueDelayedTrigger = nullptr;
    EXPECT_EQ(TriggerWithDelay(1), -1); // no event left to carry it
    GetMutableAcquisitionHooks().getProductImagingParams = nullptr;
}

} // namespace
