/*
 * Implements a grey image on top of the shared geometry. Setting a window first lets the base
 * class work out sizes and then allocates the single plane, and the image counts as valid only if
 * both steps succeed. Fills and copies hand that plane and its row table to common plane
 * functions. Copies also need a valid source, and an unscaled copy touches only the part of the
 * rectangle that lies in both windows.
 */
#include "imaging/image/image_buffer.h"

#include "imaging/export/pgm_export.h"
#include "imaging/image/plane_ops.h"

#include <new>

namespace {

// Clips the rectangle to both windows; false when nothing is left.
bool ClipToBoth(const CBaseImageData& a, const CBaseImageData& b, CPackedPoint origin, CPackedPoint end,
                CIntRect& rect) {
    // The second clip works on what the first one left, so the result is the overlap of the
    // rectangle and both windows.
    rect = CIntRect(origin.x, origin.y, end.x, end.y);
    return a.ClipRect(rect) && b.ClipRect(rect);
}

} // namespace

CImageBuffer::CImageBuffer() {
    imageType = IMAGE_TYPE_GREY;
}

bool CImageBuffer::AllocateBuffer() {
    if (totalBytes == 0 || rows == 0)
        return false;
    if (!m_grey.Allocate(*this)) {
        // The qualified call keeps a derived class's override from running here.
        CImageBuffer::FreeBuffers();
        return false;
    }
    valid = 1;
    return true;
}

bool CImageBuffer::SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixelArg) {
    if (!CBaseImageData::SetWindow(origin, end, bytesPerPixelArg)) {
        valid = 0;
        return false;
    }
    // A zero-sized window also ends up invalid, because AllocateBuffer refuses it.
    valid = AllocateBuffer();
    return valid != 0;
}

void CImageBuffer::FreeBuffers() {
    Reset();
    m_grey.Release();
}

void CImageBuffer::ReleasePlanes() {
    m_grey.Release();
}

void CImageBuffer::Fill(uint8_t value) {
    FillPlane(*this, m_grey.memory, value);
}

void CImageBuffer::FillOutsideRect(CPackedPoint origin, CPackedPoint end, uint8_t value) {
    FillPlaneOutsideRect(*this, m_grey.rows, m_grey.memory, CIntRect(origin.x, origin.y, end.x, end.y),
                         value);
}

bool CImageBuffer::GetPlaneRange(int* first, int* last) const {
    *first = PLANE_GREY;
    *last = PLANE_GREY;
    return true;
}

bool CImageBuffer::CopyRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end, int plane) {
    if (!source || !source->valid || !valid)
        return false;
    CIntRect rect;
    if (!ClipToBoth(*this, *source, origin, end, rect))
        return false;
    bilevel = source->bilevel;
    // Plane 0 means the source's default rows rather than a numbered plane.
    uint8_t** src = plane != 0 ? source->GetPlaneRows(plane) : source->GetRows();
    // Rows of a different pixel size would be read past their end.
    if (!src || !m_grey.rows || source->bytesPerPixel != bytesPerPixel)
        return false;
    CopyPlaneRect(m_grey.rows, src, rect, bytesPerPixel);
    return true;
}

// The source level may not be below this image's level. Equal levels become a plain copy; source
// level 3 and own level 1 give a shift of 2. Shifts above 15 are refused.
bool CImageBuffer::CopyRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end) {
    if (!source || !source->valid || !valid || source->level < level)
        return false;
    if (source->level == level)
        return CImageBuffer::CopyRect(source, origin, end, PLANE_GREY);
    const int shift = source->level - level;
    CIntRect rect;
    if (shift > 15 || !ScaledCopyRect(*this, *source, origin, end, shift, rect))
        return false;
    uint8_t** src = source->GetRows();
    if (!src || !m_grey.rows)
        return false;
    CopyPlaneScaled(m_grey.rows, src, rect, shift);
    return true;
}

bool CImageBuffer::CreateSameKind(CZORImage** out) {
    *out = new (std::nothrow) CImageBuffer();
    return *out != nullptr;
}

void CImageBuffer::FillOutsideRegion(const CRunRegion& region, uint8_t value) {
    FillPlaneOutsideRegion(*this, m_grey.rows, m_grey.memory, region, value);
}

void CImageBuffer::FillRegion(const CRunRegion& region, uint8_t value) {
    FillPlaneRegion(*this, m_grey.rows, region, value);
}

bool CImageBuffer::WritePgm(const char* path) {
    return WritePgmFile(*this, path);
}

// Writes one entry and returns that count, so the caller's array needs room for at least one plane
// number.
int CImageBuffer::StreamPlanes(int* planes) const {
    planes[0] = PLANE_GREY;
    return 1;
}

int CImageBuffer::ChannelPlanes(int* planes) const {
    planes[0] = PLANE_GREY;
    return 1;
}

// A grey camera image is accepted too, since it also has a single grey plane.
bool CImageBuffer::AcceptsImageType(int32_t type) const {
    return type == IMAGE_TYPE_GREY || type == IMAGE_TYPE_CAMERA_GREY;
}
