#pragma once
// Geometry record shared by every image class, and the pixel plane they all use.
//
// Pixel addressing is the same for every plane: rows are stored one after another without
// padding, and the byte of pixel (x, y) is rows[y] + x * bytes per pixel, rows being indexed by
// absolute row number (the table is shifted back by y0, and each entry back by x0 pixels).

#include "imaging/geometry/packed_point.h"
#include "imaging/image/global_data_object.h"

#include <atomic>
#include <cstdint>

enum : int {
    PLANE_RED = 1,
    PLANE_GREEN = 2,
    PLANE_BLUE = 3,
    PLANE_GREY = 4,
};

enum : int32_t {
    IMAGE_TYPE_BASE = 0,
    IMAGE_TYPE_GREY = 1,
    IMAGE_TYPE_COLOR3 = 2,
    IMAGE_TYPE_COLOR = 3,
    IMAGE_TYPE_CAMERA_GREY = 4,
    IMAGE_TYPE_CAMERA_COLOR = 5,
};

enum : int32_t { GLOBAL_OBJECT_IMAGE = 2 };

struct CBaseImageDataStruct {
    static constexpr int kLabelSize = 200;

    int16_t x0 = 0;
    int16_t y0 = 0;
    int16_t x1 = -1;
    int16_t y1 = -1;
    int32_t rowBytes = 0;
    int32_t rows = 0;
    int32_t totalBytes = 0; // size of one plane
    double means[4] = {};   // grey, red, green, blue
    uint8_t bilevel = 0;
    uint8_t valid = 0;
    uint8_t bytesPerPixel = 1;
    uint8_t level = 0; // samples the full-resolution grid every 2^level pixels
    uint8_t excludeZero = 0; // histograms of the image leave zero pixels out
    int32_t imageType = IMAGE_TYPE_BASE;
    // Users of the image; lent across threads, so changed atomically.
    std::atomic<int16_t> useCounter{0};
    char label[kLabelSize] = {};
};

class CBaseImageData;

// One pixel plane: its memory (the image's own, or lent by the image pool and then never freed
// here), the owned row table and the row access pointer.
struct CImagePlane {
    CImagePlane() = default;
    ~CImagePlane() { Release(); }
    CImagePlane(const CImagePlane&) = delete;
    CImagePlane& operator=(const CImagePlane&) = delete;

    // Frees own memory and the table, forgets lent memory.
    void Release();
    // Own memory of total bytes and a row table of rows entries built for the geometry.
    bool Allocate(const CBaseImageData& geometry);

    uint8_t* memory = nullptr;
    uint8_t** table = nullptr;
    uint8_t** rows = nullptr;
    bool ownsMemory = false;
};

class CBaseImageData : public CGlobalDataObject, public CBaseImageDataStruct {
public:
    CBaseImageData();
    ~CBaseImageData() override = default;

    int Write(CZorOStream& stream) override { return CGlobalDataObject::Write(stream); }
    int Read(CZorIStream& stream) override { return CGlobalDataObject::Read(stream); }

    virtual bool SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixel);
    virtual void FreeBuffers() {}
    virtual void Fill(uint8_t) {}
    virtual void FillOutsideRect(CPackedPoint, CPackedPoint, uint8_t) {}
    virtual uint8_t** GetPlaneRows(int) const { return nullptr; }
    virtual uint8_t* GetPlaneBuffer(int) const { return nullptr; }
    virtual bool GetPlaneRange(int*, int*) const { return false; }
    virtual uint8_t** GetRows() const { return nullptr; }
    virtual uint8_t** GetRedRows() const { return nullptr; }
    virtual uint8_t** GetGreenRows() const { return nullptr; }
    virtual uint8_t** GetBlueRows() const { return nullptr; }
    virtual uint8_t* GetBuffer() const { return nullptr; }
    virtual uint8_t* GetRedBuffer() const { return nullptr; }
    virtual uint8_t* GetGreenBuffer() const { return nullptr; }
    virtual bool HasPlane(int) const { return false; }
    virtual uint8_t* GetBlueBuffer() const { return nullptr; }
    virtual double GetGreyMean() const { return 0.0; }
    virtual void SetGreyMean(double) {}
    virtual double GetRedMean() const { return 0.0; }
    virtual void SetRedMean(double) {}
    virtual double GetGreenMean() const { return 0.0; }
    virtual void SetGreenMean(double) {}
    virtual double GetBlueMean() const { return 0.0; }
    virtual void SetBlueMean(double) {}

    _POINTPAIR GetWindow() const;
    // Clamps the rectangle to the window; false (rectangle untouched) when they do not overlap.
    bool ClipRect(CIntRect& rect) const;
    bool ContainsPoint(int x, int y) const { return x0 <= x && x <= x1 && y0 <= y && y <= y1; }
    bool BuildRowTable(uint8_t* plane, uint8_t** table) const;
    bool IsColor() const;
    bool HasMonoPlane() const { return imageType != IMAGE_TYPE_BASE && imageType != IMAGE_TYPE_COLOR3; }
    void SetLabel(const char* text);
    const char* GetLabel() const { return label; }
    void AssignGeometry(const CBaseImageData& other, bool name);
    int16_t IncrementUseCount() { return useCounter.fetch_add(1); }
    int16_t DecrementUseCount();
    void FreeLabel() { label[0] = 0; }
    void ResetGeometry();
};
