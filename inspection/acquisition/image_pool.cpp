/*
 * Runs a fixed set of image slots that circulate between acquisition, inspection and a history of
 * kept images. A slot leaves the free queue as in use, goes through the ready queue to inspection,
 * and on release is either kept or sent back to the free queue. The keep policy chooses which kept
 * image makes room, and the slot reserve limits how many may be kept. One static pool holds this
 * state and is changed largely under the global lock, while products are released after the lock
 * is left. InitImageManager must run first to load settings and allocate memory; SetupImagePool
 * with a driver then fills the pool.
 */
#include "inspection/acquisition/image_pool.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/acquisition_hooks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

namespace {

// Acquisition in progress: output function 9.
constexpr uint64_t kAcquiringOutput = 512;
// The image memory block carries this much beyond the setting, for the planes' alignment.
constexpr uint32_t kImageMemorySlack = 128;

// Slot numbers in the order the images were kept, oldest at position 0. Searches for newer or
// older images and the policy's choice among equals rely on that order. Entries are bytes, so slot
// numbers must fit in eight bits.
struct KeptList {
    int32_t count = 0;
    uint8_t index[kImagePoolSlots] = {};

    int Append(int slot) {
        if (slot < 0 || count >= kImagePoolSlots)
            return -1;
        index[count++] = uint8_t(slot);
        return 0;
    }
    // Shifts the later entries down instead of moving the last one into the gap, which preserves
    // the age order. Positions after the removed one change, so a loop that removes entries has to
    // run backwards or search again.
    int RemoveAt(int position) {
        if (position < 0 || position >= count)
            return -1;
        std::copy(index + position + 1, index + count, index + position);
        --count;
        return 0;
    }
};

// State shared by the functions below. A slot's m_slotState tells which holder has it: the free
// queue, the ready queue, the kept list, or for in use, some thread that took it out of these.
// State and list membership therefore have to change together under the global lock.
struct Pool {
    CImage slots[kImagePoolSlots];
    uint64_t inputFlags[kImagePoolSlots] = {};
    // Number of slots that were set up successfully; they are slots 0 to imagePoolSize - 1. It is
    // 0 until SetupImagePool gets a driver.
    int imagePoolSize = 0;
    // Slots held back from the history: at most imagePoolSize - slotReserve images are kept. This
    // is the value in force, while requestedSlotReserve is the one saved to the parameter file.
    int slotReserve = 2;
    uint32_t requestedSlotReserve = 2;
    uint32_t imageMemorySize = 0;
    // Size of the block really allocated, slack included. It can differ from imageMemorySize after
    // a settings change, because the block is allocated in InitImageManager alone.
    uint32_t allocatedMemory = 0;
    int32_t keepPolicy = 3;
    int32_t memoryMinimum = 0, memoryDefault = 0, memoryMaximum = 0;
    CImageIndexQueue freeQueue;
    CImageIndexQueue readyQueue;
    KeptList kept;
    int32_t idCounter = 0;
    // Number of open freezes. While it is above 0, released images are freed instead of kept, and
    // requests to free kept images are refused.
    int32_t keptFreezeCount = 0;
    int acquiringSlot = -1;
    std::unique_ptr<uint8_t[]> memory;
    // One buffer allocated in advance and lent to one user at a time; transferAvailable tells
    // whether it is at home. Further users get a heap buffer of their own.
    std::unique_ptr<uint8_t[]> transferBuffer;
    bool transferAvailable = true;
    int transferUsers = 0;
    int32_t imageReadyEvent = -1, acquisitionEndedEvent = -1, imageKeptEvent = -1;
    int32_t inspectionDoneEvent = -1, inspectionIdleEvent = -1;
    int32_t inspectionHold = 0;
    std::atomic<int32_t> inspectionCount{0}; // read by status records without the lock
    InspectionStatistics stats;
    bool haveTriggerTick = false;
    bool haveInspectionSample = false;
    uint32_t lastTriggerTick = 0;
    // Results of the last UpdateInspectionTiming. Resetting the statistics leaves them as they
    // are.
    uint32_t latestMean = 0, latestTime = 0, latestAcquisition = 0;
    bool initialised = false;
    bool hookRegistered = false;
};

Pool& P() {
    // Never destroyed: service threads (a web results page re-inspecting) may still read the
    // images while the program exits.
    static Pool& pool = *new Pool;
    return pool;
}

bool ValidSlot(int slot) {
    return slot >= 0 && slot < kImagePoolSlots;
}

// A free slot's id is the one its next image will get (or an aborted acquisition's), and a slot
// that never finished an acquisition has no row table: neither holds an image to hand out by id.
bool HoldsAcquiredImage(const CImage& image) {
    if (image.m_slotState == ImageSlotFree)
        return false;
    uint8_t** rows = image.GetPlaneRows(PLANE_GREY);
    return rows && image.y0 >= 0 && image.y0 <= image.y1 && image.y1 < image.m_sensorRows && rows[image.y0] &&
           rows[image.y1];
}

// The status byte is stored unsigned but holds a signed result: 0xFF reads back as -1. Comparisons
// of results have to go through here, or negative results would rank highest.
int8_t ResultOf(const CImage& image) {
    return static_cast<int8_t>(image.m_statusCode);
}

// Shifting left and back copies bit 30 into the sign. For a = 5 and b = 0x7FFFFFFE the raw
// difference is 0x80000007, which becomes 7, so id 5 counts as seven images later.
int32_t IdDifference(int32_t a, int32_t b) {
    // Ids wrap in 31 bits; the difference is taken in the same width.
    return static_cast<int32_t>(static_cast<uint32_t>(a - b) << 1) >> 1;
}

// The unsigned 32-bit difference stays right when the clock wraps between the two stamps. Division
// drops the remainder toward zero: 2500 gives 2, and -999 gives 0, not a negative time.
int32_t ClockMilliseconds(const CImageTimeStamp& later, const CImageTimeStamp& earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later.clock - earlier.clock)) / 1000;
}

// With more than two slots the reserve is at most size - 2, so at least two images can be kept. At
// size 0, as when the parameters are loaded before set-up, just the lower bound applies;
// SetupImagePool therefore clamps again.
void ClampSlotReserve() {
    Pool& p = P();
    p.slotReserve = std::max(p.slotReserve, 1);
    if (p.imagePoolSize > 2)
        p.slotReserve = std::min(p.slotReserve, p.imagePoolSize - 2);
}

void ClampImageMemorySize() {
    Pool& p = P();
    // 64-bit arithmetic keeps sizes above the signed 32-bit range from turning negative in the
    // comparison. With bounds 100 and 500, a size of 800 becomes 500 and a size of 50 becomes 100.
    int64_t v = std::max<int64_t>(p.imageMemorySize, p.memoryMinimum);
    // Models without bounds give a maximum of 0: their size is then whatever was chosen,
    // not clamped to nothing (which would leave the pool without a single slot).
    if (p.memoryMaximum > 0 && p.memoryMaximum >= p.memoryMinimum)
        v = std::min<int64_t>(v, p.memoryMaximum);
    p.imageMemorySize = static_cast<uint32_t>(std::max<int64_t>(v, 0));
}

// Position in the kept list of the image the policy gives up first; -1 when
// every kept image is held by a reader. Called under the global lock.
int ChooseEvictionCandidate() {
    Pool& p = P();
    int best = -1;
    for (int pos = 0; pos < p.kept.count; ++pos) {
        const CImage& image = p.slots[p.kept.index[pos]];
        // A reader may still be using the pixels, so an image with uses is passed over whatever
        // its result.
        if (image.useCounter.load() != 0)
            continue;
        if (best < 0) {
            best = pos;
            continue;
        }
        const int r = ResultOf(image);
        const int b = ResultOf(p.slots[p.kept.index[best]]);
        // The scan runs from oldest to newest, so a strict comparison keeps the older of two
        // equals and a non-strict one moves on to the newer. For results 5, 3, 3, 7 policy 3 gives
        // position 1, the default branch position 2 and policy 4 position 3.
        switch (p.keepPolicy) {
        case 0: // newest
            best = pos;
            break;
        case 1: // oldest
            break;
        case 3: // lowest, oldest among equals
            if (r < b)
                best = pos;
            break;
        case 4: // highest, newest among equals
            if (r >= b)
                best = pos;
            break;
        case 5: // highest, oldest among equals
            if (r > b)
                best = pos;
            break;
        // Policy numbers are not checked when they are set or loaded, so an unknown value also
        // ends up here.
        default: // lowest, newest among equals
            if (r <= b)
                best = pos;
            break;
        }
    }
    return best;
}

// The caller holds the lock and has made sure there is room in the list, since the result of
// Append is not looked at.
void KeepLocked(int slot) {
    Pool& p = P();
    p.slots[slot].m_slotState = ImageSlotKept;
    p.kept.Append(slot);
    KSSignalEventCounter(p.imageKeptEvent);
}

// Frees kept images by policy while more than `limit` are kept; the evicted slots
// are returned for freeing outside the lock. Called under the global lock.
int EvictDownTo(int limit, int evicted[kImagePoolSlots]) {
    Pool& p = P();
    int n = 0;
    while (p.kept.count > limit) {
        const int pos = ChooseEvictionCandidate();
        if (pos < 0)
            break;
        const int slot = p.kept.index[pos];
        p.kept.RemoveAt(pos);
        // In use is the state FreeImageSlot demands. It also makes the slot the caller's own
        // between leaving the lock and freeing it, as it is then in no list or queue.
        p.slots[slot].m_slotState = ImageSlotInUse;
        evicted[n++] = slot;
    }
    return n;
}

// Must be called without the global lock, because FreeImageSlot releases the product. Slots are
// queued in reverse, so the last one evicted is the first of them to be reused.
void FreeEvicted(const int* evicted, int n) {
    for (int i = n - 1; i >= 0; --i)
        FreeImageSlot(evicted[i]);
}

int SaveHook() {
    return SaveImageManagerParams();
}

// A slot held outside the pool's queues (a script's image) is claimed under the lock before it is
// released: -4 when the history keeps it, -5 when it is free, else its state becomes in use.
// Called under the global lock.
int ClaimHeldSlot(CImage& image) {
    if (image.m_slotState == ImageSlotKept)
        return -4;
    if (image.m_slotState == ImageSlotFree)
        return -5;
    image.m_slotState = ImageSlotInUse;
    return 0;
}

// Common path for putting a slot into the free queue. Without claim the slot must already be in
// use, so a second free of the same slot returns -1 instead of queuing it twice. The id counter
// and the queue take the global lock again inside, so the guard has to allow nesting.
int FreeSlotCommon(int slot, bool keepId, bool front, bool claim = false) {
    if (!ValidSlot(slot))
        return -1;
    Pool& p = P();
    CImage& image = p.slots[slot];
    CProduct* product = nullptr;
    {
        CGlobalLockGuard lock;
        if (claim) {
            if (const int rc = ClaimHeldSlot(image); rc != 0)
                return rc;
        } else if (image.m_slotState != ImageSlotInUse) {
            return -1;
        }
        // The product is detached while locked, so no other thread finds it through the slot, and
        // is released further down once the lock is gone.
        product = image.m_product;
        image.m_product = nullptr;
        image.m_slotState = ImageSlotFree;
        image.m_timeStamps.stamps[0].Capture();
        // An aborted acquisition can keep its id for the next try. A negative number is replaced
        // in either case.
        if (!keepId || image.m_imageNumber < 0)
            image.m_imageNumber = NextImageId();
        if (front)
            p.freeQueue.PushFront(slot);
        else
            p.freeQueue.Push(slot);
    }
    // The product store has locks of its own: never called under the global lock.
    ReleaseProduct(product);
    // Called after the slot is queued, so that whoever reacts to it can already find the slot.
    ImageBufferAvailable();
    return 0;
}

int FindKeptPositionNewestFirst(int32_t id) {
    Pool& p = P();
    for (int pos = p.kept.count - 1; pos >= 0; --pos)
        if (p.slots[p.kept.index[pos]].m_imageNumber == id)
            return pos;
    return -1;
}

// Both bounds are inclusive: lo equal to hi selects a single result value.
bool ResultInRange(const CImage& image, int lo, int hi) {
    const int r = ResultOf(image);
    return r >= lo && r <= hi;
}

} // namespace

// ---- Index queue ----

int CImageIndexQueue::Push(int index) {
    CGlobalLockGuard lock;
    if (index < 0)
        return -1;
    if (m_count >= kImagePoolSlots)
        return -2;
    m_index[m_write] = uint8_t(index);
    m_write = uint8_t((m_write + 1) % kImagePoolSlots);
    ++m_count;
    return 0;
}

int CImageIndexQueue::PushFront(int index) {
    CGlobalLockGuard lock;
    if (index < 0)
        return -1;
    if (m_count >= kImagePoolSlots)
        return -2;
    // Steps the read position back by one. Adding kImagePoolSlots first avoids a negative
    // remainder when m_read is 0: it then becomes kImagePoolSlots - 1.
    m_read = uint8_t((m_read + kImagePoolSlots - 1) % kImagePoolSlots);
    m_index[m_read] = uint8_t(index);
    ++m_count;
    return 0;
}

// Unlike the two push functions it takes no lock itself. Callers hold the global lock across the
// pop and the change of slot state, so the two are seen as one step.
int CImageIndexQueue::Pop() {
    if (m_count == 0)
        return -3;
    const int index = m_index[m_read];
    m_read = uint8_t((m_read + 1) % kImagePoolSlots);
    --m_count;
    return index;
}

// ---- Set-up and settings ----

void InitImageManager() {
    Pool& p = P();
    if (p.initialised)
        return;
    p.initialised = true;
    AcqGetModelMemorySizes(&p.memoryMinimum, &p.memoryDefault, &p.memoryMaximum);
    // The model's default stands when the parameter file is absent or unreadable, because a failed
    // load changes nothing.
    p.imageMemorySize = static_cast<uint32_t>(std::max(p.memoryDefault, 0));
    const int transfer = GetMaxImageBufferSize();
    if (transfer > 0)
        p.transferBuffer.reset(new (std::nothrow) uint8_t[size_t(transfer)]);
    p.transferAvailable = true;
    p.acquiringSlot = -1;
    LoadImageManagerParams();
    // The slack is allocated on top of the setting but never added to it, so the
    // saved size stays what the user chose instead of growing on every start.
    p.allocatedMemory = p.imageMemorySize + kImageMemorySlack;
    p.memory.reset(new (std::nothrow) uint8_t[p.allocatedMemory]);
    // If the allocation fails, the block is published with null start and end and a size of 0.
    if (!p.memory)
        p.allocatedMemory = 0;
    CImageMemoryPool& block = GetImageMemoryPool();
    block.start = p.memory.get();
    block.nextFree = block.start;
    block.end = block.start ? block.start + p.allocatedMemory : nullptr;
    // Without a driver this just empties the pool; slots are added by a later call that passes
    // one.
    SetupImagePool(nullptr);
    p.imageReadyEvent = KSCreateEventCounter();
    p.acquisitionEndedEvent = KSCreateEventCounter();
    p.imageKeptEvent = KSCreateEventCounter();
    p.inspectionDoneEvent = KSCreateEventCounter();
    p.inspectionIdleEvent = KSCreateEventCounter();
    GetFOVBalance().LoadOrClear();
    GetReflectanceCal().Init();
    if (!GetReflectanceCal().Load())
        GetReflectanceCal().Init();
    if (GetAcquisitionHooks().loadSpectralCalibration)
        GetAcquisitionHooks().loadSpectralCalibration();
    // The flag is separate from initialised because it survives ResetImageManagerForTest; the hook
    // is thus not registered again by a later start.
    if (!p.hookRegistered) {
        RegisterSaveHook(SaveHook);
        p.hookRegistered = true;
    }
}

// Rebuilds the pool from nothing, or leaves it empty when driver is null. Slot states and use
// counts are not consulted, so callers must have finished with the images, including kept ones.
void SetupImagePool(CCcdDriver* driver) {
    Pool& p = P();
    {
        CGlobalLockGuard lock;
        p.freeQueue.Clear();
        p.readyQueue.Clear();
        p.kept.count = 0;
        CImageMemoryPool& block = GetImageMemoryPool();
        // Rewinds the image memory to its start, so the new slots are laid out from the beginning
        // of the block.
        block.nextFree = block.start;
        p.imagePoolSize = 0;
    }
    for (int i = 0; i < kImagePoolSlots; ++i)
        if (p.slots[i].GetBuffer() || p.slots[i].m_product)
            p.slots[i].Setup(nullptr, i);
    if (driver) {
        int n = 0;
        // Slots are added until Setup refuses one, and that number becomes the pool size. Each
        // passes through FreeImageSlot, which gives it an id and queues it; for that its state
        // must first be in use.
        while (n < kImagePoolSlots && p.slots[n].Setup(driver, n)) {
            p.slots[n].m_slotState = ImageSlotInUse;
            p.slots[n].useCounter = 0;
            ++n;
            p.imagePoolSize = n;
            FreeImageSlot(n - 1);
        }
    }
    {
        CGlobalLockGuard lock;
        ClampSlotReserve();
    }
    if (GetAcquisitionHooks().setSpectralPixelCount)
        GetAcquisitionHooks().setSpectralPixelCount(640);
}

// Values are read into locals and applied after the whole file has proved readable with the right
// stamp. A short or foreign file therefore leaves the current settings untouched. The order of
// reads must match SaveImageManagerParams.
int LoadImageManagerParams() {
    Pool& p = P();
    CParamFileStream file;
    if (file.Open(kImageManParamsFile, 1) != 0)
        return -1;
    uint32_t stamp = 0, reserve = 0, memory = 0;
    int32_t policy = 0;
    const bool ok = file.ReadUInt(&stamp) == 0 && stamp == kImageManParamsStamp &&
                    file.ReadUInt(&reserve) == 0 && file.ReadUInt(&memory) == 0 && file.ReadInt(&policy) == 0;
    file.Close();
    if (!ok)
        return -1;
    // Limited before the conversion to int, so a huge stored number cannot turn negative.
    p.slotReserve = static_cast<int>(std::min<uint32_t>(reserve, kImagePoolSlots));
    p.imageMemorySize = memory;
    p.keepPolicy = policy;
    ClampSlotReserve();
    ClampImageMemorySize();
    p.requestedSlotReserve = static_cast<uint32_t>(p.slotReserve);
    return 0;
}

int SaveImageManagerParams() {
    Pool& p = P();
    CParamFileStream file;
    if (file.Open(kImageManParamsFile, 2) != 0)
        return -8;
    int r = file.WriteUInt(kImageManParamsStamp);
    // Saves the requested reserve, not the one in force, so a reserve lowered for a small pool
    // does not overwrite the user's choice.
    r |= file.WriteUInt(p.requestedSlotReserve);
    r |= file.WriteUInt(p.imageMemorySize);
    r |= file.WriteInt(p.keepPolicy);
    // Close comes first in the condition so that it runs even after a failed write. A failure in
    // either gives -8.
    return file.Close() == 0 && r == 0 ? 0 : -8;
}

// Changes the saved request alone; SetSlotReserve changes the value in force. The request reaches
// the pool through the next LoadImageManagerParams.
void SetRequestedSlotReserve(uint32_t n) {
    P().requestedSlotReserve = n;
    SaveImageManagerParams();
}

void SetKeepPolicy(int32_t policy) {
    P().keepPolicy = policy;
    SaveImageManagerParams();
}

// Takes effect at the next allocation in InitImageManager; the present block and its slots stay as
// they are.
void SetImageMemorySize(uint32_t bytes) {
    P().imageMemorySize = bytes;
    ClampImageMemorySize();
    SaveImageManagerParams();
}

// Applies a reserve to the running pool without saving it. With 10 slots and n = 4, kept images
// are reduced to 6. A pool of two slots or fewer accepts no value.
int SetSlotReserve(int n) {
    Pool& p = P();
    if (n < 1 || n > p.imagePoolSize - 2)
        return -1;
    int evicted[kImagePoolSlots];
    int count = 0;
    {
        CGlobalLockGuard lock;
        // During a freeze the eviction is put off; the last TrimKeptImages does it using the new
        // reserve.
        if (p.keptFreezeCount <= 0)
            count = EvictDownTo(p.imagePoolSize - n, evicted);
        p.slotReserve = n;
    }
    FreeEvicted(evicted, count);
    return 0;
}

int GetImagePoolSize() {
    return P().imagePoolSize;
}
int GetSlotReserve() {
    return P().slotReserve;
}
uint32_t GetRequestedSlotReserve() {
    return P().requestedSlotReserve;
}
uint32_t GetImageMemorySize() {
    return P().imageMemorySize;
}
uint32_t GetAllocatedImageMemory() {
    return P().allocatedMemory;
}
int32_t GetKeepPolicy() {
    return P().keepPolicy;
}

// ---- Moving slots ----

int NextImageId() {
    CGlobalLockGuard lock;
    P().idCounter = (P().idCounter + 1) & 0x7FFFFFFF;
    return P().idCounter;
}

// Ignores the reserve and leaves id and product untouched, so a slot put back by
// ReturnImageSlotToFront comes out again with the same id.
int PopFreeImageSlot() {
    CGlobalLockGuard lock;
    const int slot = P().freeQueue.Pop();
    if (slot >= 0)
        P().slots[slot].m_slotState = ImageSlotInUse;
    return slot;
}

// Takes a free slot only while more than the reserve are queued, otherwise gives up a kept image.
// With a reserve of 2, a third free slot is taken, but at two free slots the policy's candidate
// goes. Returns -1 when that is needed and the kept images all have readers, or there are none.
int TakeFreeImageSlot() {
    Pool& p = P();
    int slot = -1;
    {
        CGlobalLockGuard lock;
        if (p.freeQueue.Count() > p.slotReserve) {
            slot = p.freeQueue.Pop();
        } else {
            const int pos = ChooseEvictionCandidate();
            if (pos >= 0) {
                slot = p.kept.index[pos];
                p.kept.RemoveAt(pos);
            }
        }
        if (slot < 0)
            return -1;
        p.slots[slot].m_slotState = ImageSlotInUse;
    }
    // The slot is now in use and in no list, so the rest can run outside the lock. An evicted slot
    // may still carry its old product, number and result, which must not pass to the next image.
    CImage& image = p.slots[slot];
    CProduct* product = image.m_product;
    image.m_product = nullptr;
    ReleaseProduct(product);
    image.m_timeStamps.stamps[0].Capture();
    image.m_imageNumber = NextImageId();
    image.m_statusCode = static_cast<uint8_t>(ImageResultNotInspected);
    return slot;
}

// Hands an in-use slot to the inspection side; the caller must not touch the image afterwards. A
// slot in another state is refused with -1, which prevents queuing it twice.
int QueueImageForInspection(int slot) {
    if (!ValidSlot(slot))
        return -1;
    Pool& p = P();
    CImage& image = p.slots[slot];
    bool userImage = false;
    {
        CGlobalLockGuard lock;
        if (image.m_slotState != ImageSlotInUse)
            return -1;
        // Read before the slot is queued: from then on the inspection thread writes its result.
        userImage = ResultOf(image) == ImageResultUserImage;
        image.m_slotState = ImageSlotReady;
        p.readyQueue.Push(slot);
    }
    // A user image did not come from an acquisition, so it leaves the acquiring output alone.
    if (!userImage)
        AcqSetOutputFunctions(kAcquiringOutput, false);
    KSSignalEventCounter(p.imageReadyEvent);
    return 0;
}

int PopReadyImageSlot() {
    CGlobalLockGuard lock;
    const int slot = P().readyQueue.Pop();
    if (slot >= 0)
        P().slots[slot].m_slotState = ImageSlotInUse;
    return slot;
}

namespace {

// Ends work on an image: 0 means kept, -2 freed because no room could be made, -3 freed because of
// its result or a freeze. In the last two cases the slot is already free, so the caller must not
// free it again.
int ReleaseSlotCommon(int slot, bool claim) {
    if (!ValidSlot(slot))
        return -1;
    Pool& p = P();
    CImage& image = p.slots[slot];
    int evicted[kImagePoolSlots];
    int count = 0;
    int result = 0;
    bool freeThis = false;
    {
        CGlobalLockGuard lock;
        if (claim) {
            if (const int rc = ClaimHeldSlot(image); rc != 0)
                return rc;
        } else if (image.m_slotState != ImageSlotInUse) {
            return -1;
        }
        if (ResultOf(image) == ImageResultDoNotKeep || p.keptFreezeCount > 0) {
            result = -3;
            freeThis = true;
        } else {
            image.m_timeStamps.stamps[9].Capture();
            const int limit = p.imagePoolSize - p.slotReserve;
            // Makes room for one more. With 10 slots and a reserve of 2 the limit is 8, so eight
            // kept images are cut to seven before this one is added. The new image is not yet in
            // the list, so it is kept even when its own result is the one the policy would drop
            // first.
            count = EvictDownTo(limit - 1, evicted);
            // Still at the limit when readers hold the kept images and nothing could be evicted.
            if (p.kept.count < limit) {
                KeepLocked(slot);
            } else {
                result = -2;
                freeThis = true;
            }
        }
    }
    // Runs after the lock is left, because freeing releases products. The slots are still marked
    // in use, so no other thread can take them meanwhile.
    FreeEvicted(evicted, count);
    if (freeThis)
        FreeImageSlot(slot);
    return result;
}

} // namespace

int ReleaseImageSlot(int slot) {
    return ReleaseSlotCommon(slot, false);
}

// For a slot held outside the queues, which may have changed state meanwhile: adds -4 for already
// kept and -5 for already free to the results of ReleaseImageSlot.
int ReleaseHeldImageSlot(int slot) {
    return ReleaseSlotCommon(slot, true);
}

int FreeHeldImageSlot(int slot) {
    return FreeSlotCommon(slot, false, false, true);
}

int GetImageSlotState(int slot) {
    if (!ValidSlot(slot))
        return -1;
    CGlobalLockGuard lock;
    return P().slots[slot].m_slotState;
}

int FreeImageSlot(int slot) {
    return FreeSlotCommon(slot, false, false);
}

// For an acquisition that was given up: the slot keeps its id and becomes the next one popped, so
// the id sequence has no gap when PopFreeImageSlot takes it.
int ReturnImageSlotToFront(int slot) {
    return FreeSlotCommon(slot, true, true);
}

void FinishAcquisition() {
    {
        CGlobalLockGuard lock;
        P().acquiringSlot = -1;
    }
    ICImageAcquisitionFinished();
    KSSignalEventCounter(P().acquisitionEndedEvent);
}

// ---- Kept images and uses ----

int AddImageSlotUse(int slot) {
    if (!ValidSlot(slot))
        return -1;
    CGlobalLockGuard lock;
    return P().slots[slot].IncrementUseCount() + 1;
}

int ReleaseImageSlotUse(int slot) {
    if (!ValidSlot(slot))
        return -1;
    CGlobalLockGuard lock;
    CImage& image = P().slots[slot];
    // A surplus release returns 0 and leaves the count alone; a negative count would read as a use
    // and block eviction.
    if (image.useCounter.load() <= 0)
        return 0;
    image.useCounter.fetch_sub(1);
    return image.useCounter.load();
}

// Looks through the whole pool, not just the kept list, so an image still waiting for or under
// inspection is found too. Finding and counting happen under one lock, so the image cannot be
// evicted in between. The caller owes a ReleaseImageSlotUse for the returned slot.
int AddImageUseById(int32_t id) {
    CGlobalLockGuard lock;
    for (int slot = P().imagePoolSize - 1; slot >= 0; --slot) {
        if (P().slots[slot].m_imageNumber == id && HoldsAcquiredImage(P().slots[slot])) {
            P().slots[slot].IncrementUseCount();
            return slot;
        }
    }
    return -1;
}

// Like the two searches below, returns the slot with a use already added, which the caller must
// release; -1 adds none.
int FindNewestImageWithResult(int lo, int hi) {
    CGlobalLockGuard lock;
    Pool& p = P();
    for (int pos = p.kept.count - 1; pos >= 0; --pos) {
        CImage& image = p.slots[p.kept.index[pos]];
        if (ResultInRange(image, lo, hi)) {
            image.IncrementUseCount();
            return p.kept.index[pos];
        }
    }
    return -1;
}

// The given id need not be kept any more: the first later image from the old end is taken, by
// wrapped comparison. With 10, 12 and 15 kept, id 11 leads to 12 if its result fits.
int FindNextImageWithResult(int32_t id, int lo, int hi) {
    CGlobalLockGuard lock;
    Pool& p = P();
    for (int pos = 0; pos < p.kept.count; ++pos) {
        CImage& image = p.slots[p.kept.index[pos]];
        if (IdDifference(image.m_imageNumber, id) > 0 && ResultInRange(image, lo, hi)) {
            image.IncrementUseCount();
            return p.kept.index[pos];
        }
    }
    return -1;
}

int FindPreviousImageWithResult(int32_t id, int lo, int hi) {
    CGlobalLockGuard lock;
    Pool& p = P();
    for (int pos = p.kept.count - 1; pos >= 0; --pos) {
        CImage& image = p.slots[p.kept.index[pos]];
        if (IdDifference(image.m_imageNumber, id) < 0 && ResultInRange(image, lo, hi)) {
            image.IncrementUseCount();
            return p.kept.index[pos];
        }
    }
    return -1;
}

// Freezes nest, and each call needs its own TrimKeptImages. The returned count is taken under the
// same lock as the freeze.
int FreezeKeptList() {
    CGlobalLockGuard lock;
    ++P().keptFreezeCount;
    return P().kept.count;
}

void TrimKeptImages() {
    Pool& p = P();
    int evicted[kImagePoolSlots];
    int count = 0;
    {
        CGlobalLockGuard lock;
        // The last unfreeze brings the list back to its limit, catching up on a reserve raised
        // during the freeze. A call without a freeze does nothing.
        if (p.keptFreezeCount > 0 && --p.keptFreezeCount == 0)
            count = EvictDownTo(p.imagePoolSize - p.slotReserve, evicted);
    }
    FreeEvicted(evicted, count);
}

// Returns -1 when no kept image has the id, and -6 when a freeze or a reader prevents freeing it.
int FreeKeptImageById(int32_t id) {
    Pool& p = P();
    int slot = -1;
    {
        CGlobalLockGuard lock;
        if (p.keptFreezeCount > 0)
            return -6;
        const int pos = FindKeptPositionNewestFirst(id);
        if (pos < 0)
            return -1;
        slot = p.kept.index[pos];
        if (p.slots[slot].useCounter.load() != 0)
            return -6;
        p.kept.RemoveAt(pos);
        p.slots[slot].m_slotState = ImageSlotInUse;
    }
    FreeImageSlot(slot);
    return 0;
}

// Detaches a product from the history. Images without readers are freed; those being read stay
// kept but lose the product and their result, so 0 does not mean that they are gone. A null
// product matches nothing.
int FreeKeptImagesOfProduct(CProduct* product) {
    Pool& p = P();
    int freed[kImagePoolSlots];
    int count = 0;
    int unbound = 0;
    {
        CGlobalLockGuard lock;
        if (p.keptFreezeCount > 0)
            return -6;
        // Runs backwards because RemoveAt moves the later entries down, and those have been
        // visited already.
        for (int pos = p.kept.count - 1; pos >= 0; --pos) {
            const int slot = p.kept.index[pos];
            CImage& image = p.slots[slot];
            if (!product || image.m_product != product)
                continue;
            if (image.useCounter.load() != 0) {
                image.m_product = nullptr;
                ++unbound;
                image.m_statusCode = static_cast<uint8_t>(ImageResultNotInspected);
            } else {
                p.kept.RemoveAt(pos);
                image.m_slotState = ImageSlotInUse;
                freed[count++] = slot;
            }
        }
    }
    // One release for each image that lost its product here. Freed images still carry theirs and
    // release it in FreeImageSlot: with five images of which two are being read, two releases
    // happen here and three there.
    for (int i = 0; i < unbound; ++i)
        ReleaseProduct(product);
    for (int i = 0; i < count; ++i)
        FreeImageSlot(freed[i]);
    return 0;
}

int GetKeptImageCount() {
    CGlobalLockGuard lock;
    return P().kept.count;
}

// Position 0 is the oldest kept image. No use is added, so the slot may be evicted once the lock
// is left.
int GetKeptImageSlot(int position) {
    CGlobalLockGuard lock;
    return position >= 0 && position < P().kept.count ? P().kept.index[position] : -1;
}

// ---- Accessors ----

CImage* GetImageSlot(int slot) {
    return ValidSlot(slot) ? &P().slots[slot] : nullptr;
}
int32_t GetImageSlotImageId(int slot) {
    return ValidSlot(slot) ? P().slots[slot].m_imageNumber : -1;
}
CProduct* GetImageSlotProduct(int slot) {
    return ValidSlot(slot) ? P().slots[slot].m_product : nullptr;
}
uint8_t* GetImageSlotBuffer(int slot) {
    return ValidSlot(slot) ? P().slots[slot].GetBuffer() : nullptr;
}
uint8_t* GetImageSlotPlane1(int slot) {
    return ValidSlot(slot) ? P().slots[slot].GetRedBuffer() : nullptr;
}
uint8_t* GetImageSlotPlane2(int slot) {
    return ValidSlot(slot) ? P().slots[slot].GetGreenBuffer() : nullptr;
}
uint8_t* GetImageSlotPlane3(int slot) {
    return ValidSlot(slot) ? P().slots[slot].GetBlueBuffer() : nullptr;
}
uint8_t** GetImageSlotRows(int slot, int plane) {
    return ValidSlot(slot) ? P().slots[slot].GetPlaneRows(plane) : nullptr;
}
int GetImageSlotWindow(int slot, int16_t out[4]) {
    if (!ValidSlot(slot))
        return -1;
    const CImage& image = P().slots[slot];
    out[0] = image.x0;
    out[1] = image.y0;
    out[2] = image.x1;
    out[3] = image.y1;
    return 0;
}
int GetImageSlotStride(int slot) {
    return ValidSlot(slot) ? P().slots[slot].rowBytes : -1;
}
CCcdDriver* GetImageSlotDriver(int slot) {
    return ValidSlot(slot) ? P().slots[slot].m_driver : nullptr;
}
uint64_t GetImageSlotInputFlags(int slot) {
    return ValidSlot(slot) ? P().inputFlags[slot] : 0;
}
void SetImageSlotInputFlags(int slot, uint64_t flags) {
    if (ValidSlot(slot))
        P().inputFlags[slot] = flags;
}
int8_t GetImageSlotResult(int slot) {
    return ValidSlot(slot) ? ResultOf(P().slots[slot]) : int8_t(-1);
}
void SetImageSlotResult(int slot, int8_t result) {
    if (ValidSlot(slot))
        P().slots[slot].m_statusCode = static_cast<uint8_t>(result);
}
int GetImageSlotImagingParams(int slot, CImagingParams& out) {
    if (!ValidSlot(slot))
        return -1;
    out = P().slots[slot].m_params;
    return 0;
}

// The rectangle is x0, y0, x1, y1, as in GetImageSlotWindow. With image columns 10 to 100, x
// values 120 and 5 become 100 and 10, and are then swapped to 10 and 100.
int ClampWindowToImageSlot(int slot, int16_t rect[4]) {
    if (!ValidSlot(slot))
        return -1;
    const CImage& image = P().slots[slot];
    // The inner maximum covers an empty window whose end lies before its start: std::clamp is
    // undefined when the upper bound is below the lower.
    for (int i : {0, 2})
        rect[i] = std::clamp(rect[i], image.x0, std::max(image.x0, image.x1));
    for (int i : {1, 3})
        rect[i] = std::clamp(rect[i], image.y0, std::max(image.y0, image.y1));
    if (rect[0] > rect[2])
        std::swap(rect[0], rect[2]);
    if (rect[1] > rect[3])
        std::swap(rect[1], rect[3]);
    return 0;
}

// ---- Transfer buffer ----

uint8_t* AllocImageTransferBuffer(int* users) {
    Pool& p = P();
    uint8_t* buffer = nullptr;
    {
        CGlobalLockGuard lock;
        if (p.transferAvailable && p.transferBuffer) {
            p.transferAvailable = false;
            buffer = p.transferBuffer.get();
        }
    }
    if (!buffer) {
        const int size = GetMaxImageBufferSize();
        if (size <= 0)
            return nullptr;
        buffer = new (std::nothrow) uint8_t[size_t(size)];
        if (!buffer)
            return nullptr;
    }
    CGlobalLockGuard lock;
    if (users)
        *users = p.transferUsers;
    ++p.transferUsers;
    return buffer;
}

void FreeImageTransferBuffer(uint8_t* buffer) {
    if (!buffer)
        return;
    Pool& p = P();
    bool own = false;
    {
        CGlobalLockGuard lock;
        if (p.transferUsers > 0)
            --p.transferUsers;
        // The address alone tells the lent buffer from a heap one. The lent buffer stays allocated
        // for the next user.
        if (buffer == p.transferBuffer.get())
            p.transferAvailable = true;
        else
            own = true;
    }
    if (own)
        delete[] buffer;
}

// ---- Events and inspection-run state ----

int32_t GetImageReadyEvent() {
    return P().imageReadyEvent;
}
int32_t GetAcquisitionEndedEvent() {
    return P().acquisitionEndedEvent;
}
int32_t GetImageKeptEvent() {
    return P().imageKeptEvent;
}
void AddInspectionHold() {
    CGlobalLockGuard lock;
    if (P().inspectionHold >= 0)
        ++P().inspectionHold;
}
// Stops at 0, so a surplus release cannot cancel a hold that is added later.
void ReleaseInspectionHold() {
    CGlobalLockGuard lock;
    if (P().inspectionHold > 0)
        --P().inspectionHold;
}
int32_t GetInspectionHoldCount() {
    return P().inspectionHold;
}
int32_t GetInspectionDoneEvent() {
    return P().inspectionDoneEvent;
}
int32_t GetInspectionIdleEvent() {
    return P().inspectionIdleEvent;
}
int32_t GetInspectionCount() {
    return P().inspectionCount;
}
void CountInspectionRun() {
    CGlobalLockGuard lock;
    ++P().inspectionCount;
}
void CountInspectionTimeout() {
    CGlobalLockGuard lock;
    ++P().stats.f;
}

// ---- Statistics ----

InspectionStatistics GetInspectionStatistics() {
    CGlobalLockGuard lock;
    return P().stats;
}

// Also forgets the last trigger and sample, so the first trigger afterwards yields no period
// reaching back before the reset.
void ResetInspectionStatistics() {
    CGlobalLockGuard lock;
    P().stats = InspectionStatistics();
    P().haveTriggerTick = false;
    P().haveInspectionSample = false;
}

// Resets the fields named by the letters: "tc" clears t and c. Unknown letters are skipped and a
// null string does nothing. The last trigger tick is kept, so the next trigger still yields a
// period.
void ResetInspectionStatisticsFields(const char* letters) {
    CGlobalLockGuard lock;
    InspectionStatistics& s = P().stats;
    const InspectionStatistics initial;
    for (const char* c = letters; c && *c; ++c) {
        switch (*c) {
        case 't':
            s.t = initial.t;
            break;
        case 'm':
            s.m = initial.m;
            break;
        case 'c':
            s.c = initial.c;
            break;
        case 'f':
            s.f = initial.f;
            break;
        case 'q':
            s.q = initial.q;
            break;
        case 'i':
            s.i = initial.i;
            break;
        case 'n':
            s.n = initial.n;
            break;
        case 'x':
            s.x = initial.x;
            break;
        case 'a':
            s.a = initial.a;
            break;
        case 'b':
            s.b = initial.b;
            break;
        default:
            break;
        }
    }
}

void CountLostTrigger() {
    CGlobalLockGuard lock;
    ++P().stats.c;
}

// Expects stamps 1, 2, 3 and 8 of the slot to be set. A negative duration is dropped without
// touching the statistics.
void UpdateInspectionTiming(int slot) {
    if (!ValidSlot(slot))
        return;
    Pool& p = P();
    const CImageTimeStamp* s = p.slots[slot].m_timeStamps.stamps;
    const int32_t t = ClockMilliseconds(s[8], s[3]);
    if (t < 0)
        return;
    CGlobalLockGuard lock;
    InspectionStatistics& st = p.stats;
    const uint32_t ut = static_cast<uint32_t>(t);
    // n is a running mean in hundredths, half old value and half new sample: 2000 with a sample of
    // 30 gives 1000 + 1500 = 2500, or 25 ms.
    st.n = p.haveInspectionSample ? st.n * 50 / 100 + ut * 50 : ut;
    p.haveInspectionSample = true;
    st.x = std::max(st.x, ut);
    st.i = std::min(st.i, ut);
    // Keeps the mean from falling below the minimum, and brings the unscaled first sample to
    // hundredths: for 20 ms, i becomes 20 and n rises from 20 to 2000. The product is formed in 64
    // bits and capped, as i times 100 may exceed 32 bits.
    st.n = static_cast<uint32_t>(
        std::max<uint64_t>(st.n, std::min<uint64_t>(uint64_t(st.i) * 100, 0xFFFFFFFFu)));
    p.latestMean = st.n / 100;
    p.latestTime = ut;
    p.latestAcquisition = static_cast<uint32_t>(std::max(ClockMilliseconds(s[2], s[1]), 0));
}

// Call once per trigger, since t counts the calls. The first one after a reset only records its
// tick, having nothing to measure from.
void UpdateTriggerTiming(int slot) {
    if (!ValidSlot(slot))
        return;
    Pool& p = P();
    const CImageTimeStamp* s = p.slots[slot].m_timeStamps.stamps;
    CGlobalLockGuard lock;
    InspectionStatistics& st = p.stats;
    ++st.t;
    const uint32_t now = s[1].tick;
    if (p.haveTriggerTick) {
        // The unsigned difference survives a wrap of the tick: from 0xFFFFFFF0 to 0x10 is 32. Zero
        // or negative periods are left out of mean and minimum.
        const int32_t period = static_cast<int32_t>(now - p.lastTriggerTick);
        if (period > 0) {
            st.b = st.b * 50 / 100 + uint32_t(period) * 50;
            st.a = std::min(st.a, uint32_t(period));
        }
    }
    p.haveTriggerTick = true;
    p.lastTriggerTick = now;
    // Stamp 0 is set when a slot is freed or taken, so this is the time from then until stamp 1,
    // and q holds the shortest seen.
    const int32_t toStart = ClockMilliseconds(s[1], s[0]);
    if (toStart > 0)
        st.q = std::min(st.q, uint32_t(toStart));
}

// The three pointers are written without a check and must not be null. One lock covers them, so
// the values belong to the same inspection.
void GetLatestInspectionTiming(uint32_t* mean, uint32_t* last, uint32_t* acquisition) {
    CGlobalLockGuard lock;
    *mean = P().latestMean;
    *last = P().latestTime;
    *acquisition = P().latestAcquisition;
}

void ResetImageManagerForTest() {
    Pool& p = P();
    // Slots are detached and the shared block cleared before the memory is released, so neither is
    // left pointing into it.
    for (int i = 0; i < kImagePoolSlots; ++i) {
        p.slots[i].Setup(nullptr, i);
        p.slots[i].m_imageNumber = 0;
        p.slots[i].useCounter = 0;
    }
    CImageMemoryPool& block = GetImageMemoryPool();
    block = CImageMemoryPool();
    const bool hook = p.hookRegistered;
    p.memory.reset();
    p.transferBuffer.reset();
    p.freeQueue.Clear();
    p.readyQueue.Clear();
    p.kept.count = 0;
    p.imagePoolSize = 0;
    p.slotReserve = 2;
    p.requestedSlotReserve = 2;
    p.imageMemorySize = 0;
    p.allocatedMemory = 0;
    p.keepPolicy = 3;
    p.idCounter = 0;
    p.keptFreezeCount = 0;
    p.transferAvailable = true;
    p.transferUsers = 0;
    p.inspectionHold = 0;
    p.inspectionCount = 0;
    p.stats = InspectionStatistics();
    p.haveTriggerTick = false;
    p.haveInspectionSample = false;
    // Lets InitImageManager run in full again, while hookRegistered keeps its value because the
    // hook itself is not removed here.
    p.initialised = false;
    p.hookRegistered = hook;
}
