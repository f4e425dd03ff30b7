/*
 * Checks the pool that hands out image slots, carries them through acquisition and inspection and
 * keeps finished images as a history. A slot is popped from the free list, filled, given a result,
 * queued, popped as ready and then released, which keeps or frees it depending on the slot
 * reserve, the keep policy, use counts and freezing. The pool is program-wide state, so the
 * fixture resets it and a test calls SetUpPoolOnly before it touches a slot. Refusals come back as
 * negative codes, which the tests tie to their causes.
 */
#include "inspection/tests/acquisition_test_util.h"

#include "foundation/params/param_file_stream.h"
#include "imaging/draw/image_draw.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Fills a slot's row table as an acquisition of the full sensor does.
void Acquire(int slot) {
    CImage* image = GetImageSlot(slot);
    const int16_t window[4] = {image->x0, image->y0, image->x1, image->y1};
    SmallCamera().FillRowTable(window, image->GetPlaneRows(PLANE_GREY), image->GetPlaneBuffer(PLANE_GREY));
}

// Runs one image through acquisition and inspection with the given result.
int Inspect(int8_t result) {
    // The popped slot passes to the caller, who still has to release or free it. A negative code
    // from an empty free list is handed on as it is.
    const int slot = PopFreeImageSlot();
    if (slot < 0)
        return slot;
    Acquire(slot);
    SetImageSlotResult(slot, result);
    // EXPECT and not ASSERT: a fatal gtest assertion can stand only in a function that returns
    // void.
    EXPECT_EQ(QueueImageForInspection(slot), 0);
    EXPECT_EQ(PopReadyImageSlot(), slot);
    return slot;
}

std::vector<int> KeptSlots() {
    // Index 0 is the oldest kept image and the last index the newest, so tests can compare the
    // eviction order as a whole.
    std::vector<int> slots;
    for (int i = 0; i < GetKeptImageCount(); ++i)
        slots.push_back(GetKeptImageSlot(i));
    return slots;
}

TEST(ImageIndexQueue, RingOrderAndLimits) {
    CImageIndexQueue q;
    EXPECT_EQ(q.Pop(), -3);
    EXPECT_EQ(q.Push(-1), -1);
    for (int i = 0; i < kImagePoolSlots; ++i)
        ASSERT_EQ(q.Push(i), 0);
    EXPECT_EQ(q.Push(5), -2);
    EXPECT_EQ(q.PushFront(5), -2);
    // Taking 0 opens one place in the full ring, which PushFront uses; 42 then comes out ahead of
    // 1, the oldest entry left.
    EXPECT_EQ(q.Pop(), 0);
    EXPECT_EQ(q.PushFront(42), 0); // taken next
    EXPECT_EQ(q.Pop(), 42);
    EXPECT_EQ(q.Pop(), 1);
}

TEST_F(AcquisitionTest, PoolFillsFromImageMemoryAndAllocatesWithSlack) {
    SetUpPoolOnly();
    EXPECT_EQ(GetImagePoolSize(), kImagePoolSlots);
    // The 2 MB is the default from the fixture's hook. The allocation is 128 bytes larger, and the
    // reported size leaves that slack out.
    EXPECT_EQ(GetImageMemorySize(), 2u << 20);
    EXPECT_EQ(GetAllocatedImageMemory(), (2u << 20) + 128);
    std::vector<int> ids;
    for (int i = 0; i < kImagePoolSlots; ++i) {
        const int slot = PopFreeImageSlot();
        ASSERT_EQ(slot, i);
        EXPECT_NE(GetImageSlotBuffer(slot), nullptr);
        ids.push_back(GetImageSlotImageId(slot));
    }
    EXPECT_EQ(PopFreeImageSlot(), -3);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), 100);
}

TEST_F(AcquisitionTest, ImageMemorySettingStaysPutAcrossRestarts) {
    SetUpPoolOnly();
    SetImageMemorySize(3 << 20);
    // Three rounds of load and save: if the saved size took in the 128 bytes of slack, it would
    // grow at every restart.
    for (int restart = 0; restart < 3; ++restart) {
        ResetImageManagerForTest();
        InitImageManager();
        EXPECT_EQ(GetImageMemorySize(), 3u << 20);
        EXPECT_EQ(GetAllocatedImageMemory(), (3u << 20) + 128);
        ASSERT_EQ(SaveImageManagerParams(), 0);
    }
    SetImageMemorySize(100u << 20); // clamped to the model's maximum
    EXPECT_EQ(GetImageMemorySize(), 4u << 20);
}

TEST_F(AcquisitionTest, ModelWithoutMemoryBoundsKeepsItsSize) {
    // Installed before SetUpPoolOnly, so that the image manager sees these sizes from its start. A
    // maximum of 0 has to mean no bound, as clamping to 0 would leave the pool without memory.
    GetMutableAcquisitionHooks().getModelMemorySizes = [](int32_t* lo, int32_t* def, int32_t* hi) {
        *lo = 0;
        *def = 2 << 20;
        *hi = 0;
    };
    SetUpPoolOnly();
    ASSERT_EQ(SaveImageManagerParams(), 0);
    ResetImageManagerForTest();
    SetUpPoolOnly();
    EXPECT_EQ(GetImageMemorySize(), 2u << 20);
    EXPECT_EQ(GetImagePoolSize(), kImagePoolSlots);
}

TEST_F(AcquisitionTest, ForeignSettingsFileLeavesDefaults) {
    {
        CParamFileStream f;
        ASSERT_EQ(f.Open(kImageManParamsFile, 2), 0);
        // The image manager does not accept this content, so none of its values may be taken over:
        // the size stays at 2 MB and not the 3 MB written here.
        f.WriteUInt(0x12345678);
        f.WriteUInt(7);
        f.WriteUInt(3 << 20);
        f.WriteInt(1);
        ASSERT_EQ(f.Close(), 0);
    }
    SetUpPoolOnly();
    EXPECT_EQ(GetSlotReserve(), 2);
    EXPECT_EQ(GetRequestedSlotReserve(), 2u);
    EXPECT_EQ(GetImageMemorySize(), 2u << 20);
    EXPECT_EQ(GetKeepPolicy(), 3);
}

TEST_F(AcquisitionTest, SettingsFileRoundTripClampsTheReserve) {
    SetUpPoolOnly();
    // 500 is more than the pool holds, so the reserve in force becomes 100 - 2 = 98, which leaves
    // two slots for the history. Nothing here calls a save, so both settings have to outlive the
    // reset without one.
    SetRequestedSlotReserve(500);
    SetKeepPolicy(5);
    ResetImageManagerForTest();
    InitImageManager();
    SetupImagePool(&SmallCamera());
    EXPECT_EQ(GetKeepPolicy(), 5);
    EXPECT_EQ(GetSlotReserve(), kImagePoolSlots - 2);
}

TEST_F(AcquisitionTest, FullHistoryEvictsByPolicyBeforeKeeping) {
    SetUpPoolOnly();
    // With a reserve of 1 the history can hold 100 - 1 = 99 images; the loop fills it and leaves
    // one free slot for the next image.
    ASSERT_EQ(SetSlotReserve(1), 0);
    for (int i = 0; i < 99; ++i)
        ASSERT_EQ(ReleaseImageSlot(Inspect(ImageResultPass)), 0);
    EXPECT_EQ(GetKeptImageCount(), 99);
    const int oldest = GetKeptImageSlot(0);
    const int last = Inspect(ImageResultPass);
    ASSERT_GE(last, 0);
    // Keeping this image first pushes another out of the full history. All results are equal and
    // the default policy is 3, so the oldest goes and the count stays at 99.
    EXPECT_EQ(ReleaseImageSlot(last), 0);
    EXPECT_EQ(GetKeptImageCount(), 99);
    EXPECT_EQ(KeptSlots().back(), last);
    EXPECT_EQ(GetImageSlot(oldest)->m_slotState, ImageSlotFree);
}

TEST_F(AcquisitionTest, KeepPoliciesChooseTheirCandidate) {
    // Kept results, oldest first: pass, fail, pass, fail; the fifth image needs room.
    struct Case {
        int policy;
        int evictedPosition;
    };
    // Read from the positions: 0 takes the newest and 1 the oldest; 2 and 3 take the newest and
    // oldest of the lower result, 4 and 5 the newest and oldest of the higher one. The unknown
    // policy 9 acts like 2.
    const Case cases[] = {{0, 3}, {1, 0}, {2, 2}, {3, 0}, {4, 3}, {5, 1}, {9, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        ResetImageManagerForTest();
        SetUpPoolOnly();
        SetKeepPolicy(c.policy);
        ASSERT_EQ(SetSlotReserve(kImagePoolSlots - 4), 0);
        for (int8_t r : {ImageResultPass, ImageResultFail, ImageResultPass, ImageResultFail})
            ASSERT_EQ(ReleaseImageSlot(Inspect(r)), 0);
        std::vector<int> before = KeptSlots();
        const int fifth = Inspect(ImageResultPass);
        EXPECT_EQ(ReleaseImageSlot(fifth), 0);
        std::vector<int> expected = before;
        // The remaining images close the gap in their old order and the new one goes to the end.
        // For policy 5, {a, b, c, d} becomes {a, c, d, fifth}.
        expected.erase(expected.begin() + c.evictedPosition);
        expected.push_back(fifth);
        EXPECT_EQ(KeptSlots(), expected);
    }
}

TEST_F(AcquisitionTest, HeldImagesAreNeverEvicted) {
    SetUpPoolOnly();
    ASSERT_EQ(SetSlotReserve(kImagePoolSlots - 2), 0); // two kept at most
    const int a = Inspect(ImageResultPass);
    const int b = Inspect(ImageResultPass);
    ASSERT_EQ(ReleaseImageSlot(a), 0);
    ASSERT_EQ(ReleaseImageSlot(b), 0);
    // The call answers with the new use count. While that is above 0 the image is passed over,
    // although a is the oldest and policy 3 would otherwise pick it.
    EXPECT_EQ(AddImageSlotUse(a), 1);
    const int c = Inspect(ImageResultPass);
    EXPECT_EQ(ReleaseImageSlot(c), 0);
    EXPECT_EQ(KeptSlots(), (std::vector<int>{a, c})); // b went, a is held
    EXPECT_EQ(AddImageSlotUse(c), 1);
    const int d = Inspect(ImageResultPass);
    EXPECT_EQ(ReleaseImageSlot(d), -2); // nothing evictable: freed at once
    EXPECT_EQ(GetImageSlot(d)->m_slotState, ImageSlotFree);
    // Takes a from 1 use to 0. A second release must not go below 0, or the next AddImageSlotUse
    // would fail to hold the image.
    EXPECT_EQ(ReleaseImageSlotUse(a), 0);
    EXPECT_EQ(ReleaseImageSlotUse(a), 0); // already 0: unchanged
    EXPECT_EQ(ReleaseImageSlotUse(-1), -1);
}

TEST_F(AcquisitionTest, FreezeFreesNewImagesAndTrimsWhenItEnds) {
    SetUpPoolOnly();
    ASSERT_EQ(SetSlotReserve(kImagePoolSlots - 3), 0); // three kept at most
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ReleaseImageSlot(Inspect(ImageResultPass)), 0);
    EXPECT_EQ(FreezeKeptList(), 3);
    const int id = GetImageSlotImageId(GetKeptImageSlot(0));
    EXPECT_EQ(FreeKeptImageById(id), -6);
    EXPECT_EQ(ReleaseImageSlot(Inspect(ImageResultPass)), -3);
    EXPECT_EQ(ReleaseImageSlot(Inspect(ImageResultDoNotKeep)), -3);
    // A smaller history applies at once, but not while frozen.
    ASSERT_EQ(SetSlotReserve(kImagePoolSlots - 2), 0);
    EXPECT_EQ(GetKeptImageCount(), 3);
    // Ends the freeze and applies the limit set in the meantime, 100 - 98 = 2, so one of the three
    // goes. Freeing by id works again from here.
    TrimKeptImages();
    EXPECT_EQ(GetKeptImageCount(), 2);
    EXPECT_EQ(FreeKeptImageById(GetImageSlotImageId(GetKeptImageSlot(0))), 0);
    EXPECT_EQ(FreeKeptImageById(123456), -1);
}

TEST_F(AcquisitionTest, DownloadTakesKeptImageWhenOnlyTheReserveIsFree) {
    SetUpPoolOnly();
    std::vector<int> slots;
    // With the default reserve of 2 the loop stops after 98 images, when 100 - 98 is no longer
    // above 2.
    while (GetImagePoolSize() - int(slots.size()) > GetSlotReserve())
        slots.push_back(Inspect(ImageResultPass));
    // Exactly the reserve is free; keep two images and hold the rest as in use.
    ASSERT_EQ(ReleaseImageSlot(slots[0]), 0);
    ASSERT_EQ(ReleaseImageSlot(slots[1]), 0);
    // The two free slots belong to the reserve, so a kept image is given up instead and its slot
    // comes back with the old result wiped.
    int taken = TakeFreeImageSlot();
    EXPECT_EQ(taken, slots[0]); // policy 3: lowest result, oldest
    EXPECT_EQ(GetImageSlotResult(taken), ImageResultNotInspected);
    EXPECT_EQ(AddImageSlotUse(slots[1]), 1);
    EXPECT_EQ(TakeFreeImageSlot(), -1);
}

TEST_F(AcquisitionTest, HistorySearchesFollowIdsAndResults) {
    SetUpPoolOnly();
    std::vector<int> kept;
    for (int8_t r : {ImageResultPass, ImageResultFail, ImageResultUserImage, ImageResultPass}) {
        kept.push_back(Inspect(r));
        ASSERT_EQ(ReleaseImageSlot(kept.back()), 0);
    }
    // The result bounds are inclusive: -2 to 63 shuts out the user image, -3 lets it in, and 16 to
    // 16 finds the fail alone.
    EXPECT_EQ(FindNewestImageWithResult(-2, 63), kept[3]);
    EXPECT_EQ(FindNewestImageWithResult(16, 16), kept[1]);
    const int32_t id1 = GetImageSlotImageId(kept[1]);
    EXPECT_EQ(FindNextImageWithResult(id1, -2, 63), kept[3]); // skips the user image
    EXPECT_EQ(FindNextImageWithResult(id1, -3, 63), kept[2]);
    EXPECT_EQ(FindPreviousImageWithResult(id1, -3, 63), kept[0]);
    EXPECT_EQ(FindPreviousImageWithResult(GetImageSlotImageId(kept[0]), -3, 63), -1);
    EXPECT_EQ(GetImageSlot(kept[3])->useCounter.load(), 2); // each find adds a use
    EXPECT_EQ(AddImageUseById(id1), kept[1]);
    EXPECT_EQ(AddImageUseById(-7), -1);
}

TEST_F(AcquisitionTest, IdOfASlotWithoutAnImageIsUnknown) {
    SetUpPoolOnly();
    // A fresh pool: every free slot already carries the id its next image will get.
    const int32_t ahead = GetImageSlotImageId(0);
    EXPECT_EQ(AddImageUseById(ahead), -1);
    // Taken for an acquisition that has not filled it yet.
    const int slot = PopFreeImageSlot();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(AddImageUseById(GetImageSlotImageId(slot)), -1);
    Acquire(slot);
    // Only Acquire lies between the refusal above and this answer, so filling the slot is what
    // makes its id known. The lookup adds a use, which has to be given back.
    EXPECT_EQ(AddImageUseById(GetImageSlotImageId(slot)), slot);
    ReleaseImageSlotUse(slot);
    // Freed again: its id moves ahead of the pixels it still holds.
    ASSERT_EQ(FreeImageSlot(slot), 0);
    EXPECT_EQ(AddImageUseById(GetImageSlotImageId(slot)), -1);
    EXPECT_EQ(GetImageSlot(slot)->useCounter.load(), 0);
}

TEST_F(AcquisitionTest, DeletedProductLeavesTheHistory) {
    // Static, so that the hook can count without a capture, and set to 0 by hand because it
    // outlives a single run of the test.
    static int releases = 0;
    releases = 0;
    GetMutableAcquisitionHooks().releaseProduct = [](CProduct*) { ++releases; };
    SetUpPoolOnly();
    CProduct* product = reinterpret_cast<CProduct*>(&releases); // only compared, never used
    const int held = Inspect(ImageResultPass);
    const int idle = Inspect(ImageResultFail);
    const int other = Inspect(ImageResultPass);
    GetImageSlot(held)->m_product = product;
    GetImageSlot(idle)->m_product = product;
    for (int slot : {held, idle, other})
        ASSERT_EQ(ReleaseImageSlot(slot), 0);
    // An image in use cannot have its slot freed, so the product is taken off it and its result
    // withdrawn while it stays in the history.
    AddImageSlotUse(held);
    EXPECT_EQ(FreeKeptImagesOfProduct(product), 0);
    EXPECT_EQ(KeptSlots(), (std::vector<int>{held, other}));
    EXPECT_EQ(GetImageSlotProduct(held), nullptr);
    EXPECT_EQ(GetImageSlotResult(held), ImageResultNotInspected);
    EXPECT_EQ(releases, 2); // one unbound, one freed with its slot
    FreezeKeptList();
    EXPECT_EQ(FreeKeptImagesOfProduct(product), -6);
}

TEST_F(AcquisitionTest, TransferBufferIsLentThenAllocated) {
    static int pixelCount = 0;
    GetMutableAcquisitionHooks().setSpectralPixelCount = [](int n) { pixelCount = n; };
    SetUpPoolOnly();
    // The widest registered driver sets this count, even though the pool is set up for the 64
    // pixel camera.
    EXPECT_EQ(pixelCount, 640);
    int users = -1;
    // The count written to users is of buffers already out before the call: 0 for the lent buffer,
    // 1 for the one allocated beside it.
    uint8_t* first = AllocImageTransferBuffer(&users);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(users, 0);
    uint8_t* second = AllocImageTransferBuffer(&users);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(users, 1);
    second[640 * 480 - 1] = 1; // as large as the largest driver's buffer
    FreeImageTransferBuffer(second);
    FreeImageTransferBuffer(first);
    EXPECT_EQ(AllocImageTransferBuffer(&users), first);
    EXPECT_EQ(users, 0);
    FreeImageTransferBuffer(first);
}

TEST_F(AcquisitionTest, SlotMovesRefuseWrongStates) {
    SetUpPoolOnly();
    EXPECT_EQ(QueueImageForInspection(100), -1);
    EXPECT_EQ(QueueImageForInspection(0), -1); // free, not in use
    EXPECT_EQ(ReleaseImageSlot(0), -1);
    EXPECT_EQ(FreeImageSlot(0), -1);
    EXPECT_EQ(PopReadyImageSlot(), -3);
    const int slot = PopFreeImageSlot();
    EXPECT_EQ(FreeImageSlot(slot), 0);
    EXPECT_EQ(GetImageSlot(-1), nullptr);
    EXPECT_EQ(GetImageSlotStride(100), -1);
}

TEST_F(AcquisitionTest, HeldSlotHandOverChecksItsStateFirst) {
    SetUpPoolOnly();
    // A kept or free slot is refused and left as it is.
    const int kept = Inspect(ImageResultPass);
    ASSERT_EQ(ReleaseImageSlot(kept), 0);
    // A kept slot answers -4 and a free one -5. The state is checked before anything changes, so
    // neither the history nor the free list is disturbed.
    EXPECT_EQ(ReleaseHeldImageSlot(kept), -4);
    EXPECT_EQ(FreeHeldImageSlot(kept), -4);
    EXPECT_EQ(GetImageSlotState(kept), ImageSlotKept);
    const int freed = PopFreeImageSlot();
    ASSERT_EQ(FreeImageSlot(freed), 0);
    EXPECT_EQ(ReleaseHeldImageSlot(freed), -5);
    EXPECT_EQ(FreeHeldImageSlot(freed), -5);
    EXPECT_EQ(GetImageSlotState(freed), ImageSlotFree);
    // Any other state is taken over: kept by the history, or freed.
    const int ready = PopFreeImageSlot();
    Acquire(ready);
    SetImageSlotResult(ready, ImageResultUserImage);
    ASSERT_EQ(QueueImageForInspection(ready), 0);
    EXPECT_EQ(ReleaseHeldImageSlot(ready), 0);
    EXPECT_EQ(KeptSlots().back(), ready);
    const int held = PopFreeImageSlot();
    EXPECT_EQ(FreeHeldImageSlot(held), 0);
    EXPECT_EQ(GetImageSlotState(held), ImageSlotFree);
    EXPECT_EQ(GetImageSlotState(kImagePoolSlots), -1);
}

TEST_F(AcquisitionTest, WindowClampFollowsTheSlot) {
    SetUpPoolOnly();
    CImage* image = GetImageSlot(3);
    image->x0 = 10;
    image->y0 = 5;
    image->x1 = 50;
    image->y1 = 40;
    // An edge outside the slot's window becomes the slot's own edge on that side, not the nearest
    // one: left 60 goes to 10 and right 0 to 50. Top -3 goes to 5, and bottom 20 lies within 5 to
    // 40 and stays.
    int16_t rect[4] = {60, -3, 0, 20};
    ASSERT_EQ(ClampWindowToImageSlot(3, rect), 0);
    EXPECT_EQ(rect[0], 10);
    EXPECT_EQ(rect[1], 5);
    EXPECT_EQ(rect[2], 50);
    EXPECT_EQ(rect[3], 20);
}

TEST_F(AcquisitionTest, InspectionTimingKeepsMeanTimesHundred) {
    SetUpPoolOnly();
    const int slot = PopFreeImageSlot();
    CImageTimeStamp* s = GetImageSlot(slot)->m_timeStamps.stamps;
    s[3].clock = 1000000;
    for (uint32_t ms : {20u, 40u, 10u}) {
        // The time measured runs from stamp 3 to stamp 8, at 1000 clock units to the millisecond,
        // so 20 ms is 20000.
        s[8].clock = s[3].clock + ms * 1000;
        UpdateInspectionTiming(slot);
    }
    const InspectionStatistics st = GetInspectionStatistics();
    EXPECT_EQ(st.x, 40u);
    EXPECT_EQ(st.i, 10u);
    // 20 -> raised to 2000; 2000/2 + 2000 = 3000; 3000/2 + 500 = 2000.
    EXPECT_EQ(st.n, 2000u);
    s[8].clock = s[3].clock - 5000; // negative: ignored
    UpdateInspectionTiming(slot);
    EXPECT_EQ(GetInspectionStatistics().n, 2000u);
}

} // namespace

namespace {

class TrainableSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

} // namespace

TEST_F(AcquisitionTest, TrainingIsRequestedByTheInputWordCapturedWithTheImage) {
    SetUpPoolOnly();
    const int slot = PopFreeImageSlot();
    ASSERT_GE(slot, 0);
    // The shifts need uint64_t{1}, because a plain int has no bit 63.
    SetImageSlotInputFlags(slot, (uint64_t{1} << 5) | (uint64_t{1} << 63));
    CImageDraw draw;
    draw.AttachImage(GetImageSlot(slot), false);
    TrainableSensor sensor(nullptr);
    EXPECT_TRUE(sensor.IsTrainingRequested(&draw, 5));
    EXPECT_TRUE(sensor.IsTrainingRequested(&draw, 63));
    EXPECT_FALSE(sensor.IsTrainingRequested(&draw, 4));
    // 64 and -1 lie outside bits 0 to 63 and have to be turned away before any shift, since C++
    // leaves shifts by such counts undefined.
    EXPECT_FALSE(sensor.IsTrainingRequested(&draw, 64));
    EXPECT_FALSE(sensor.IsTrainingRequested(&draw, -1));
    sensor.m_fillIndex[0] = 1; // a replica after the first
    EXPECT_FALSE(sensor.IsTrainingRequested(&draw, 5));
    // Put back so that the next refusal can come from the timing alone.
    sensor.m_fillIndex[0] = 0;
    draw.m_sensorTiming = RUN_TEST;
    EXPECT_FALSE(sensor.IsTrainingRequested(&draw, 5));
    draw.m_sensorTiming = RUN_LIVE;
    CImageDraw empty;
    EXPECT_FALSE(sensor.IsTrainingRequested(&empty, 5));
    // The image belongs to the pool, so the draw lets go of it before it is destroyed.
    draw.AttachImage(nullptr, false);
}
