/*
 * Declares an image that answers row and buffer requests with one and the same plane, whichever
 * plane is named. Setting a window leads to AllocateBuffer, which a derived class may override to
 * provide more memory.
 */
#pragma once
// Grey image: one plane over the geometry record.

#include "imaging/image/zor_image.h"

// Virtual inheritance lets a class that reaches CZORImage by several paths still hold one geometry
// record.
class CImageBuffer : public virtual CZORImage {
public:
    CImageBuffer();
    ~CImageBuffer() override = default;

    virtual bool AllocateBuffer();

    bool SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixel) override;
    void FreeBuffers() override;
    void Fill(uint8_t value) override;
    void FillOutsideRect(CPackedPoint origin, CPackedPoint end, uint8_t value) override;
    // The plane number is ignored here and in GetPlaneBuffer; HasPlane is the call that tells
    // whether a plane exists.
    uint8_t** GetPlaneRows(int) const override { return m_grey.rows; }
    uint8_t* GetPlaneBuffer(int) const override { return m_grey.memory; }
    bool GetPlaneRange(int* first, int* last) const override;
    uint8_t** GetRows() const override { return m_grey.rows; }
    uint8_t* GetBuffer() const override { return m_grey.memory; }
    bool HasPlane(int plane) const override { return valid && plane == PLANE_GREY && m_grey.memory; }

    bool CopyRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end, int plane) override;
    bool CopyRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end) override;
    bool CreateSameKind(CZORImage** out) override;
    void FillOutsideRegion(const CRunRegion& region, uint8_t value) override;
    void FillRegion(const CRunRegion& region, uint8_t value) override;
    bool WritePgm(const char* path) override;

protected:
    int StreamPlanes(int* planes) const override;
    int ChannelPlanes(int* planes) const override;
    // Forwards to the virtual allocator, so an override of AllocateBuffer takes effect here as
    // well.
    bool AllocateImageMemory() override { return AllocateBuffer(); }
    void ReleasePlanes() override;
    bool AcceptsImageType(int32_t type) const override;

    CImagePlane m_grey;
};
