/*
 * Turns a window of two inclusive corners into row and plane sizes, and builds pixel planes from
 * them. SetWindow has to succeed before CImagePlane::Allocate, which reads the sizes it stored. A
 * plane does not follow later changes of the geometry, so it must be allocated again after them.
 */
#include "imaging/image/base_image_data.h"

#include <cstring>
#include <new>

// The table is freed even when the memory is lent, because the plane owns its table in both cases.
// Cleared pointers let a second call do nothing.
void CImagePlane::Release() {
    if (ownsMemory)
        delete[] memory;
    delete[] table;
    memory = nullptr;
    table = nullptr;
    rows = nullptr;
    ownsMemory = false;
}

bool CImagePlane::Allocate(const CBaseImageData& geometry) {
    Release();
    // Row tables of 2^30 entries or more would not fit the address arithmetic of the row pointers.
    if (geometry.totalBytes <= 0 || geometry.rows <= 0 || geometry.rows >= (1 << 30))
        return false;
    memory = new (std::nothrow) uint8_t[static_cast<size_t>(geometry.totalBytes)];
    table = new (std::nothrow) uint8_t*[static_cast<size_t>(geometry.rows)];
    if (!memory || !table) {
        // ownsMemory is still false here, so Release would skip the pixel memory and free just the
        // table.
        delete[] memory;
        memory = nullptr;
        Release();
        return false;
    }
    ownsMemory = true;
    geometry.BuildRowTable(memory, table);
    // With y0 = 5, rows[5] is table[0]; indices outside y0 to y1 must not be read.
    rows = table - geometry.y0;
    return true;
}

CBaseImageData::CBaseImageData() {
    m_objectType = GLOBAL_OBJECT_IMAGE;
    imageType = IMAGE_TYPE_BASE;
}

bool CBaseImageData::SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixelArg) {
    useCounter = 0;
    if (origin.x < -1 || end.x < 0 || origin.y < -1 || end.y < 0)
        return false;
    // A window narrower than nothing or a plane past 2 GiB cannot be addressed.
    const int64_t width = int64_t(end.x) - origin.x + 1;
    const int64_t height = int64_t(end.y) - origin.y + 1;
    const int64_t bpp = static_cast<uint8_t>(bytesPerPixelArg);
    // Corners 10 and 19 give a width of 10. The 64-bit product cannot wrap, and once it passes,
    // rowBytes * rows fits 32 bits.
    if (width < 0 || height < 0 || width * bpp * height > INT32_MAX)
        return false;
    x0 = origin.x;
    y0 = origin.y;
    x1 = end.x;
    y1 = end.y;
    bytesPerPixel = static_cast<uint8_t>(bpp);
    rowBytes = static_cast<int32_t>(width * bpp);
    rows = static_cast<int32_t>(height);
    totalBytes = rowBytes * rows;
    valid = rows > 0;
    return valid != 0;
}

_POINTPAIR CBaseImageData::GetWindow() const {
    return _POINTPAIR{CPackedPoint(x0, y0), CPackedPoint(x1, y1)};
}

bool CBaseImageData::ClipRect(CIntRect& rect) const {
    if (!(x1 >= rect.x0 && rect.x1 >= x0 && y1 >= rect.y0 && rect.y1 >= y0))
        return false;
    if (rect.x0 < x0)
        rect.x0 = x0;
    if (rect.y0 < y0)
        rect.y0 = y0;
    if (rect.x1 > x1)
        rect.x1 = x1;
    if (rect.y1 > y1)
        rect.y1 = y1;
    return true;
}

bool CBaseImageData::BuildRowTable(uint8_t* plane, uint8_t** table) const {
    if (!plane || !table)
        return false;
    const ptrdiff_t shift = ptrdiff_t(x0) * bytesPerPixel;
    // With x0 = 10, one byte per pixel and 20 bytes a row, table[1][12] is plane + 20 - 10 + 12,
    // the third pixel of the second row.
    for (int32_t i = 0; i < rows; ++i)
        table[i] = plane + ptrdiff_t(i) * rowBytes - shift;
    return true;
}

bool CBaseImageData::IsColor() const {
    return imageType == IMAGE_TYPE_COLOR3 || imageType == IMAGE_TYPE_COLOR ||
           imageType == IMAGE_TYPE_CAMERA_COLOR;
}

void CBaseImageData::SetLabel(const char* text) {
    if (!text) {
        label[0] = 0;
        return;
    }
    std::strncpy(label, text, kLabelSize - 1);
    // strncpy writes no terminator when the text has 199 characters or more.
    label[kLabelSize - 1] = 0;
}

// Pixels, means, image type and use count stay as they are. The valid flag is copied, so it says
// nothing about the target's own planes.
void CBaseImageData::AssignGeometry(const CBaseImageData& other, bool name) {
    CopyNameFrom(other, name);
    if (&other == this)
        return;
    x0 = other.x0;
    y0 = other.y0;
    x1 = other.x1;
    y1 = other.y1;
    bytesPerPixel = other.bytesPerPixel;
    level = other.level;
    totalBytes = other.totalBytes;
    rows = other.rows;
    rowBytes = other.rowBytes;
    bilevel = other.bilevel;
    excludeZero = other.excludeZero;
    valid = other.valid;
    std::memcpy(label, other.label, kLabelSize);
}

int16_t CBaseImageData::DecrementUseCount() {
    int16_t current = useCounter.load();
    // A failed exchange reloads current, so the zero test is repeated on the latest value. The
    // result is the new count, whereas IncrementUseCount returns the old one.
    while (current > 0 && !useCounter.compare_exchange_weak(current, static_cast<int16_t>(current - 1))) {
    }
    return current > 0 ? static_cast<int16_t>(current - 1) : 0;
}

void CBaseImageData::ResetGeometry() {
    x0 = 0;
    y0 = 0;
    x1 = -1;
    y1 = -1;
    rowBytes = 0;
    rows = 0;
    totalBytes = 0;
    for (double& m : means)
        m = 0.0;
    bilevel = 0;
    valid = 0;
    bytesPerPixel = 1;
    level = 0;
    useCounter = 0;
    label[0] = 0;
}
