#pragma once
// The camera image of an image slot: a colour image whose planes are cut from the image memory
// pool, with the facts of its acquisition and the results it publishes.

#include "imaging/image/color_image.h"
#include "imaging/image/imaging_params.h"
#include "imaging/image/result_desc.h"

class CCcdDriver;
class CProduct;

// One block of memory from which the slot images take their planes, 64-byte aligned. The image-slot
// code sets the block and resets next free before setting the slots up.
struct CImageMemoryPool {
    uint8_t* start = nullptr;
    uint8_t* nextFree = nullptr;
    uint8_t* end = nullptr;
};
CImageMemoryPool& GetImageMemoryPool();

struct CImageTimeStamp {
    uint64_t clock = 0; // microsecond tick in the low half
    uint32_t tick = 0;  // millisecond tick
    uint32_t encoder = 0;

    void Capture();
    void CopyFrom(const CImageTimeStamp& other) { *this = other; }
};

struct CImageTimeStampSet {
    CImageTimeStamp stamps[10];
    uint64_t times[2] = {};

    // 176 bytes in the binary encoding; 0 or nonzero when a write failed.
    int Write(CZorOStream& stream) const;
};

class CImage : public CColorImage {
public:
    static constexpr uint8_t kStatusReleased = 252;

    CImage();
    ~CImage() override;

    bool Setup(CCcdDriver* driver, int index);
    void ReleaseBuffers();
    // Planes from the pool; row tables of sensor rows entries indexed by absolute row.
    bool AllocateBuffers();
    void SetImagingParams(const CImagingParams& params);
    void MakeGreyFromColor();
    // 0, or -75 for an unknown id.
    int GetResult(int resultId, int secondId, CResultValue& holder) const;

    bool GetPlaneRange(int* first, int* last) const override;
    bool HasPlane(int plane) const override;
    bool CreateSameKind(CZORImage** out) override;
    bool SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixel) override;

    uint8_t m_slotState = 1;
    CImageTimeStampSet m_timeStamps;
    // Written by the inspection: the first failing sensor's id (-1 none) and its status.
    int16_t m_failedSensor = -1;
    uint8_t m_inspectionByte = 0;
    // Spare values the image history reports; nothing sets them.
    uint8_t m_clientByte = 0;
    int32_t m_clientWord = 0;
    int32_t m_imageNumber = 0;
    CProduct* m_product = nullptr;
    uint8_t m_statusCode = 0;
    int32_t m_sensorRows = 0;
    int32_t m_slotIndex = -1;
    CImagingParams m_params;
    CCcdDriver* m_driver = nullptr;
};

// The table of image results.
constexpr int kImageResultCount = 14;
const CResultDesc* GetImageResultTable();
// Appends the image results to a descriptor list (anything with AddTable(table, count)).
template <class List> void DescribeImageResults(List& list) {
    list.AddTable(GetImageResultTable(), kImageResultCount);
}
const CResultDesc* FindImageResult(int resultId, int secondId);
