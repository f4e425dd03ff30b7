/*
 * Manages which image the tools look at: the attached source, a working copy that replaces it
 * after a filter, or a scratch image selected for a while. Attaching a source drops the scratch
 * images and the old working copy and takes the source window as the region of interest.
 * SetWorkImage creates the copy on first use and later refreshes it. The source belongs to others,
 * while the working copy and the scratch images are owned and deleted here.
 */
#include "imaging/image/image_mgr.h"

#include "foundation/os/ks_os.h"
#include "imaging/image/image_services.h"

#include <new>

CImageMgr::~CImageMgr() {
    // Gives back outstanding locks before the copy is deleted. The unlock answers 0 at once when
    // no working copy is in use.
    while (UnlockWorkImage() != 0) {
    }
    delete m_work;
    DeleteScratchImages();
}

bool CImageMgr::SelectImage(CZORImage* image) {
    m_current = image ? image : m_source;
    if (!m_current)
        return false;
    m_plane = PLANE_GREY;
    m_window = m_current->GetWindow();
    m_color = m_current->IsColor();
    m_pitch = m_current->rowBytes;
    return true;
}

void CImageMgr::AttachImage(CImage* image, bool workingCopyAllowed) {
    if (!image)
        return;
    // Order matters: this selects the old source again before scratch images are deleted, and the
    // locks are dropped while m_workInUse is still set, since UnlockWorkImage does nothing without
    // it.
    ReleaseScratchImages();
    while (UnlockWorkImage() != 0) {
    }
    m_workInUse = false;
    m_workAllowed = workingCopyAllowed;
    delete m_work;
    m_work = nullptr;
    m_source = image;
    SelectImage(image);
    m_roi = image->GetWindow();
    SetReflectanceColor(image->IsColor());
    uint8_t** rows = image->GetRows();
    const uint8_t* start = image->GetBuffer();
    m_roiOffset = 0;
    // Byte distance from the buffer start to the first pixel of the region. With rows 640 bytes
    // apart, a region starting at x 10, y 2 gives 1290.
    if (rows && start && rows[m_roi.first.y])
        m_roiOffset = static_cast<int32_t>(rows[m_roi.first.y] + m_roi.first.x - start);
}

CZORImage* CImageMgr::GetImage() const {
    if (m_workInUse && m_work)
        return m_work;
    return m_source;
}

_POINTPAIR CImageMgr::GetWindow() const {
    return m_current ? m_current->GetWindow() : m_window;
}

int CImageMgr::CheckRect(int16_t x0, int16_t y0, int16_t x1, int16_t y1) const {
    if (x1 < x0 || y1 < y0)
        return -75;
    const _POINTPAIR w = GetWindow();
    // Corners are inclusive: in a window from 0 to 639, an x1 of 639 passes and 640 answers -65.
    if (x0 < w.first.x || y0 < w.first.y || x1 > w.second.x || y1 > w.second.y)
        return -65;
    return 0;
}

int16_t CImageMgr::LockWorkImage() {
    return m_workInUse && m_work ? m_work->IncrementUseCount() : 0;
}

int16_t CImageMgr::UnlockWorkImage() {
    return m_workInUse && m_work ? m_work->DecrementUseCount() : 0;
}

bool CImageMgr::SetWorkImage(CZORImage* image) {
    if (!m_workAllowed || !image)
        return false;
    if (!m_work) {
        CZORImage* copy = nullptr;
        if (IsColorCamera())
            copy = new (std::nothrow) CColorImage();
        else
            copy = new (std::nothrow) CImageBuffer();
        if (!copy)
            return false;
        if (!copy->SetWindow(m_roi.first, m_roi.second, 1)) {
            delete copy;
            return false;
        }
        // Starts the copy with the source's pixels, so areas that the first filter result does not
        // cover still hold image data.
        copy->CopyRect(m_source, m_roi.first, m_roi.second, PLANE_GREY);
        m_work = copy;
    }
    // A borrower (an image upload) may still be reading the copy.
    while (m_work->useCounter.load() != 0)
        KSSleep(10);
    // Passing the source only makes sure that the copy exists; GetImage goes on answering as
    // before.
    if (image == m_source)
        return true;
    const _POINTPAIR w = image->GetWindow();
    if (!m_work->CopyRectScaled(image, w.first, w.second))
        return false;
    m_workInUse = true;
    m_work->SetName(m_source ? m_source->GetName() : CZORString());
    m_work->SetLabel(image->GetLabel());
    return true;
}

CZORImage* CImageMgr::NewScratchImage(bool colour) {
    CZORImage* image = nullptr;
    if (colour)
        image = new (std::nothrow) CColorImage();
    else
        image = new (std::nothrow) CImageBuffer();
    if (!image)
        return nullptr;
    const int n = m_scratch.GetSize();
    if (!m_scratch.Resize(n + 1, false)) {
        delete image;
        return nullptr;
    }
    // From here the list owns the image, and callers must not delete it.
    m_scratch[n] = image;
    return image;
}

CZORImage* CImageMgr::NewScratchImageWindow(CPackedPoint origin, CPackedPoint end, bool colour,
                                            int bytesPerPixel) {
    // The new image is the last list entry, which is why shortening the list by one undoes it when
    // the window fails.
    CZORImage* image = NewScratchImage(colour);
    if (!image)
        return nullptr;
    if (!image->SetWindow(origin, end, bytesPerPixel)) {
        // Taken out of the list at once, so the release never sees it again.
        m_scratch.Resize(m_scratch.GetSize() - 1, false);
        delete image;
        return nullptr;
    }
    return image;
}

void CImageMgr::ReleaseScratchImages() {
    SelectImage(nullptr);
    DeleteScratchImages();
}

// Leaves m_current alone, so a manager that stays in use must select another image first, as
// ReleaseScratchImages does.
void CImageMgr::DeleteScratchImages() {
    for (int i = 0; i < m_scratch.GetSize(); ++i)
        delete m_scratch[i];
    m_scratch.Release();
}
