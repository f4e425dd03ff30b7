/*
 * Declares two image classes that store colour as separate planes and share one set of geometry
 * through a virtual base. Generic code reaches the planes by number or by colour getter, and asks
 * HasPlane whether one is there. The protected overrides tell the base class which planes to list,
 * allocate and release for each kind.
 */
#pragma once
// Colour images: CColorImage3 holds planes 1 to 3 (red, green, blue); CColorImage adds them to a
// grey image, and holds them only while its type is a colour type.

#include "imaging/image/image_buffer.h"

// The base is virtual so that CColorImage, which also derives from CImageBuffer, has a single
// window, type and valid flag for grey and colour together.
class CColorImage3 : public virtual CZORImage {
public:
    CColorImage3();
    ~CColorImage3() override = default;

    // Replaces existing planes, so row pointers and buffers fetched earlier become invalid, even
    // when the call fails.
    bool AllocatePlanes();

    bool SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixel) override;
    void FreeBuffers() override;
    void Fill(uint8_t value) override;
    void FillOutsideRect(CPackedPoint origin, CPackedPoint end, uint8_t value) override;
    uint8_t** GetPlaneRows(int plane) const override;
    uint8_t* GetPlaneBuffer(int plane) const override;
    bool GetPlaneRange(int* first, int* last) const override;
    // Green stands in for grey.
    uint8_t** GetRows() const override { return m_color[1].rows; }
    uint8_t** GetRedRows() const override { return m_color[0].rows; }
    uint8_t** GetGreenRows() const override { return m_color[1].rows; }
    uint8_t** GetBlueRows() const override { return m_color[2].rows; }
    uint8_t* GetBuffer() const override { return nullptr; }
    uint8_t* GetRedBuffer() const override { return m_color[0].memory; }
    uint8_t* GetGreenBuffer() const override { return m_color[1].memory; }
    uint8_t* GetBlueBuffer() const override { return m_color[2].memory; }
    bool HasPlane(int plane) const override;

    // Copies all three colours whatever plane is passed.
    bool CopyRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end, int plane) override;
    bool CopyRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end) override;
    bool CreateSameKind(CZORImage** out) override;
    void FillOutsideRegion(const CRunRegion& region, uint8_t value) override;
    void FillRegion(const CRunRegion& region, uint8_t value) override;

protected:
    int StreamPlanes(int* planes) const override;
    int ChannelPlanes(int* planes) const override;
    bool AllocateImageMemory() override { return AllocatePlanes(); }
    void ReleasePlanes() override { ReleaseColorPlanes(); }
    bool AcceptsImageType(int32_t type) const override { return type == IMAGE_TYPE_COLOR3; }

    // The colour part of the copies, shared with CColorImage.
    bool CopyColorRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end);
    bool CopyColorRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end);
    // Leaves geometry and the valid flag alone; callers that drop the planes for good must clear
    // the flag themselves.
    void ReleaseColorPlanes();

    // Indexed by plane number minus 1, so PLANE_BLUE = 3 is m_color[2].
    CImagePlane m_color[3];
};

// Changing the type between grey and colour does not by itself add or drop planes; AllocateBuffers
// does that, judging by the type at the time of the call.
class CColorImage : public CImageBuffer, public CColorImage3 {
public:
    CColorImage();
    ~CColorImage() override = default;

    // Needs the window set beforehand, and discards the previous pixels.
    bool AllocateBuffers();

    bool SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixel) override;
    void FreeBuffers() override;
    void Fill(uint8_t value) override;
    void FillOutsideRect(CPackedPoint origin, CPackedPoint end, uint8_t value) override;
    uint8_t** GetPlaneRows(int plane) const override;
    uint8_t* GetPlaneBuffer(int plane) const override;
    bool GetPlaneRange(int* first, int* last) const override;
    // The colour rows and buffers are CColorImage3's; grey is the image buffer's own.
    uint8_t** GetRows() const override { return m_grey.rows; }
    uint8_t* GetBuffer() const override { return m_grey.memory; }
    bool HasPlane(int plane) const override;

    bool CopyRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end, int plane) override;
    bool CopyRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end) override;
    bool CreateSameKind(CZORImage** out) override;
    void FillOutsideRegion(const CRunRegion& region, uint8_t value) override;
    void FillRegion(const CRunRegion& region, uint8_t value) override;
    bool WritePgm(const char* path) override { return CImageBuffer::WritePgm(path); }

protected:
    int StreamPlanes(int* planes) const override;
    int ChannelPlanes(int* planes) const override;
    bool AllocateImageMemory() override { return AllocateBuffers(); }
    // Frees the grey plane and the colour planes directly, without passing through FreeBuffers.
    void ReleasePlanes() override;
    bool AcceptsImageType(int32_t type) const override;
};
