#pragma once
// The image pool: up to 100 camera images lent to one party at a time, moving
// between the free queue, the acquisition, the ready queue of the inspection
// and the short history of kept images that clients read.

#include "imaging/image/imaging_params.h"

#include <cstdint>

class CCcdDriver;
class CImage;
class CProduct;

constexpr int kImagePoolSlots = 100;
constexpr uint32_t kImageManParamsStamp = 0x20040702;
constexpr const char* kImageManParamsFile = "IMAGEMAN_PARAMS.def";

enum : uint8_t {
    ImageSlotInUse = 0,
    ImageSlotFree = 2,
    ImageSlotReady = 3,
    ImageSlotKept = 4,
};

// Results of a slot's image (signed byte).
enum : int8_t {
    ImageResultPass = -1,
    ImageResultFail = 16,
    ImageResultNotInspected = -2,
    ImageResultUserImage = -3,
    ImageResultDoNotKeep = -5,
};

// A ring of slot indices.
class CImageIndexQueue {
public:
    // -1 for a negative index, -2 when full.
    int Push(int index);
    int PushFront(int index);
    // -3 when empty.
    int Pop();
    int Count() const { return m_count; }
    void Clear() { m_write = m_read = m_count = 0; }

private:
    uint8_t m_write = 0;
    uint8_t m_read = 0;
    uint8_t m_count = 0;
    uint8_t m_index[kImagePoolSlots] = {};
};

// Set-up and settings.
void InitImageManager();
void SetupImagePool(CCcdDriver* driver);
int LoadImageManagerParams();
int SaveImageManagerParams();
void SetRequestedSlotReserve(uint32_t n);
void SetKeepPolicy(int32_t policy);
void SetImageMemorySize(uint32_t bytes);
int SetSlotReserve(int n);
int GetImagePoolSize();
int GetSlotReserve();
uint32_t GetRequestedSlotReserve();
uint32_t GetImageMemorySize();
uint32_t GetAllocatedImageMemory();
int32_t GetKeepPolicy();

// Moving slots.
int PopFreeImageSlot();
int TakeFreeImageSlot();
int QueueImageForInspection(int slot);
int PopReadyImageSlot();
int ReleaseImageSlot(int slot);
// For a slot its holder keeps outside the pool's queues (a script's image): its state is checked
// and set under the lock together with the release, so no other party's change slips in between.
// -4 when the history already keeps it, -5 when it is free (nothing done); else as ReleaseImageSlot
// and FreeImageSlot.
int ReleaseHeldImageSlot(int slot);
int FreeHeldImageSlot(int slot);
int FreeImageSlot(int slot);
int ReturnImageSlotToFront(int slot);
void FinishAcquisition();
int NextImageId();

// Kept images and uses.
int AddImageSlotUse(int slot);
int ReleaseImageSlotUse(int slot);
int AddImageUseById(int32_t id);
int FindNewestImageWithResult(int lo, int hi);
int FindNextImageWithResult(int32_t id, int lo, int hi);
int FindPreviousImageWithResult(int32_t id, int lo, int hi);
int FreezeKeptList();
void TrimKeptImages();
int FreeKeptImageById(int32_t id);
int FreeKeptImagesOfProduct(CProduct* product);
int GetKeptImageCount();
int GetKeptImageSlot(int position);

// Accessors; null or -1 for a slot outside the pool.
CImage* GetImageSlot(int slot);
int32_t GetImageSlotImageId(int slot);
CProduct* GetImageSlotProduct(int slot);
uint8_t* GetImageSlotBuffer(int slot);
uint8_t* GetImageSlotPlane1(int slot);
uint8_t* GetImageSlotPlane2(int slot);
uint8_t* GetImageSlotPlane3(int slot);
// Row table of a plane (PLANE_RED .. PLANE_GREY), indexed by sensor row.
uint8_t** GetImageSlotRows(int slot, int plane);
int GetImageSlotWindow(int slot, int16_t out[4]);
int GetImageSlotStride(int slot);
CCcdDriver* GetImageSlotDriver(int slot);
uint64_t GetImageSlotInputFlags(int slot);
void SetImageSlotInputFlags(int slot, uint64_t flags);
// The slot's state (ImageSlotInUse ...), read under the lock; -1 for a slot outside the pool.
int GetImageSlotState(int slot);
int8_t GetImageSlotResult(int slot);
void SetImageSlotResult(int slot, int8_t result);
int GetImageSlotImagingParams(int slot, CImagingParams& out);
int ClampWindowToImageSlot(int slot, int16_t rect[4]);

// Transfer buffer.
uint8_t* AllocImageTransferBuffer(int* users);
void FreeImageTransferBuffer(uint8_t* buffer);

// Events.
int32_t GetImageReadyEvent();
int32_t GetAcquisitionEndedEvent();
int32_t GetImageKeptEvent();

// Inspection run state kept beside the pool.
void AddInspectionHold();
void ReleaseInspectionHold();
int32_t GetInspectionHoldCount();
int32_t GetInspectionDoneEvent();
int32_t GetInspectionIdleEvent();
int32_t GetInspectionCount();
void CountInspectionRun();
void CountInspectionTimeout();

// Statistics by letter: t m c f q i n x a b.
struct InspectionStatistics {
    uint32_t t = 0, m = 0, c = 0, f = 0;
    uint32_t q = 0x7FFFFFFF, i = 0x7FFFFFFF, n = 0, x = 0, a = 0x7FFFFFFF, b = 0;
};
InspectionStatistics GetInspectionStatistics();
void ResetInspectionStatistics();
// Resets the statistics named by their letters (t m c f n b x to 0, q i a to 0x7FFFFFFF).
void ResetInspectionStatisticsFields(const char* letters);
void CountLostTrigger();
void UpdateInspectionTiming(int slot);
// At each acquisition started for an inspection: counts it, trigger period, slot-to-start time.
void UpdateTriggerTiming(int slot);
// Latest inspection mean, time and acquisition time, in milliseconds.
void GetLatestInspectionTiming(uint32_t* mean, uint32_t* last, uint32_t* acquisition);

// Tests: back to the state before InitImageManager.
void ResetImageManagerForTest();
