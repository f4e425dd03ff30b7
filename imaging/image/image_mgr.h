#pragma once
// The view a sensor has of the image under inspection: window, plane rows, a working copy that a
// filter leaves for the tools after it, and scratch images that live until the sensor is done.

#include "foundation/base/zor_array.h"
#include "imaging/image/image.h"

class CImageMgr {
public:
    CImageMgr() = default;
    virtual ~CImageMgr();
    CImageMgr(const CImageMgr&) = delete;
    CImageMgr& operator=(const CImageMgr&) = delete;

    // Makes an image current (the source image when null); false when there is none.
    virtual bool SelectImage(CZORImage* image);

    void AttachImage(CImage* image, bool workingCopyAllowed);
    // The working copy while it is in use, else the source image, else null.
    CZORImage* GetImage() const;
    _POINTPAIR GetWindow() const;
    // 0; -75 for a malformed rectangle; -65 when it does not lie wholly inside the window.
    int CheckRect(int16_t x0, int16_t y0, int16_t x1, int16_t y1) const;
    int GetImageIndex() const { return m_source ? m_source->m_slotIndex : -1; }
    int GetPitch() const { return m_pitch; }
    int16_t LockWorkImage();
    int16_t UnlockWorkImage();
    bool SetWorkImage(CZORImage* image);
    CZORImage* NewScratchImage(bool colour);
    CZORImage* NewScratchImageWindow(CPackedPoint origin, CPackedPoint end, bool colour, int bytesPerPixel);
    void ReleaseScratchImages();

    CImage* GetSourceImage() const { return m_source; }
    CZORImage* GetCurrentImage() const { return m_current; }
    _POINTPAIR GetRoi() const { return m_roi; }
    bool IsColor() const { return m_color; }
    int GetPlane() const { return m_plane; }

protected:
    _POINTPAIR m_window{};
    _POINTPAIR m_roi{};
    bool m_color = false;
    int32_t m_pitch = 0;
    int32_t m_plane = PLANE_GREY;
    int32_t m_roiOffset = 0;
    CImage* m_source = nullptr;
    CZORImage* m_current = nullptr;
    CZORImage* m_work = nullptr;
    CZorArray<CZORImage*> m_scratch;
    bool m_workInUse = false;
    bool m_workAllowed = false;

private:
    void DeleteScratchImages();
};
