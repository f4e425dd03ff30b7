/*
 * Allocates, fills and copies the colour planes of an image, and pairs them with a grey plane in
 * CColorImage. Setting a window stores the geometry first and then allocates planes from it; a
 * failure on the way releases the planes again. Copies clip the rectangle to both images and take
 * each colour from the source's matching plane or from its grey rows. CColorImage handles grey
 * first and then, if its type is a colour type, hands the same request to the CColorImage3 code.
 */
#include "imaging/image/color_image.h"

#include "imaging/image/plane_ops.h"

#include <new>

namespace {

// The rows a colour plane k is copied from: the source's own plane k, or its grey rows.
uint8_t** SourceRowsFor(const CZORImage& source, int k) {
    // A grey source therefore gives three equal colour planes.
    return source.HasPlane(k) ? source.GetPlaneRows(k) : source.GetRows();
}

} // namespace

CColorImage3::CColorImage3() {
    imageType = IMAGE_TYPE_COLOR3;
}

void CColorImage3::ReleaseColorPlanes() {
    for (CImagePlane& p : m_color)
        p.Release();
}

// Needs the window to be set. After the first failed plane the && skips the rest, and the planes
// already made are released, so the image ends with all three or none.
bool CColorImage3::AllocatePlanes() {
    ReleaseColorPlanes();
    bool ok = true;
    for (CImagePlane& p : m_color)
        ok = ok && p.Allocate(*this);
    if (!ok) {
        ReleaseColorPlanes();
        valid = 0;
        return false;
    }
    valid = 1;
    return true;
}

bool CColorImage3::SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixelArg) {
    if (!CBaseImageData::SetWindow(origin, end, bytesPerPixelArg)) {
        CColorImage3::FreeBuffers();
        // A rejected window can leave the old geometry in place, so the flag has to be cleared to
        // match the freed planes.
        valid = 0;
        return false;
    }
    return AllocatePlanes();
}

void CColorImage3::FreeBuffers() {
    ReleaseColorPlanes();
}

void CColorImage3::Fill(uint8_t value) {
    for (CImagePlane& p : m_color)
        FillPlane(*this, p.memory, value);
}

void CColorImage3::FillOutsideRect(CPackedPoint origin, CPackedPoint end, uint8_t value) {
    for (CImagePlane& p : m_color)
        FillPlaneOutsideRect(*this, p.rows, p.memory, CIntRect(origin.x, origin.y, end.x, end.y), value);
}

// Plane numbers start at 1 and the array at 0. Grey yields null here, although GetRows returns the
// green rows.
uint8_t** CColorImage3::GetPlaneRows(int plane) const {
    return plane >= PLANE_RED && plane <= PLANE_BLUE ? m_color[plane - 1].rows : nullptr;
}

uint8_t* CColorImage3::GetPlaneBuffer(int plane) const {
    return plane >= PLANE_RED && plane <= PLANE_BLUE ? m_color[plane - 1].memory : nullptr;
}

bool CColorImage3::GetPlaneRange(int* first, int* last) const {
    *first = PLANE_RED;
    *last = PLANE_BLUE;
    return true;
}

bool CColorImage3::HasPlane(int plane) const {
    return valid && GetPlaneBuffer(plane) != nullptr;
}

bool CColorImage3::CopyColorRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end) {
    if (!source || !source->valid || !valid)
        return false;
    // Taken over before the rectangle is checked, so it changes even when the copy then fails for
    // lack of overlap.
    bilevel = source->bilevel;
    CIntRect rect(origin.x, origin.y, end.x, end.y);
    // Both images use the same absolute coordinates, so one rectangle serves both. A request for
    // columns 20 to 150 on a window 0 to 99 with a source 50 to 199 shrinks to 20 to 99, then to
    // 50 to 99.
    if (!ClipRect(rect) || !source->ClipRect(rect) || source->bytesPerPixel != bytesPerPixel)
        return false;
    for (int k = PLANE_RED; k <= PLANE_BLUE; ++k) {
        uint8_t** src = SourceRowsFor(*source, k);
        if (!src || !m_color[k - 1].rows)
            return false;
        CopyPlaneRect(m_color[k - 1].rows, src, rect, bytesPerPixel);
    }
    return true;
}

// The source must be as coarse as this image or coarser. Equal levels need no scaling and take the
// plain copy, which also carries over bilevel.
bool CColorImage3::CopyColorRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end) {
    if (!source || !source->valid || !valid || source->level < level)
        return false;
    if (source->level == level)
        return CopyColorRect(source, origin, end);
    // Source level 3 and own level 1 give a shift of 2: one source step spans 4 steps here. Levels
    // are bytes, so the difference could otherwise exceed what an int can be shifted by.
    const int shift = source->level - level;
    CIntRect rect;
    if (shift > 15 || !ScaledCopyRect(*this, *source, origin, end, shift, rect))
        return false;
    for (int k = PLANE_RED; k <= PLANE_BLUE; ++k) {
        uint8_t** src = SourceRowsFor(*source, k);
        if (!src || !m_color[k - 1].rows)
            return false;
        CopyPlaneScaled(m_color[k - 1].rows, src, rect, shift);
    }
    return true;
}

bool CColorImage3::CopyRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end, int) {
    return CopyColorRect(source, origin, end);
}

bool CColorImage3::CopyRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end) {
    return CopyColorRectScaled(source, origin, end);
}

// The new image has no window or planes yet, and the caller owns it.
bool CColorImage3::CreateSameKind(CZORImage** out) {
    *out = new (std::nothrow) CColorImage3();
    return *out != nullptr;
}

void CColorImage3::FillOutsideRegion(const CRunRegion& region, uint8_t value) {
    for (CImagePlane& p : m_color)
        FillPlaneOutsideRegion(*this, p.rows, p.memory, region, value);
}

void CColorImage3::FillRegion(const CRunRegion& region, uint8_t value) {
    for (CImagePlane& p : m_color)
        FillPlaneRegion(*this, p.rows, region, value);
}

int CColorImage3::StreamPlanes(int* planes) const {
    planes[0] = PLANE_RED;
    planes[1] = PLANE_GREEN;
    planes[2] = PLANE_BLUE;
    return 3;
}

int CColorImage3::ChannelPlanes(int* planes) const {
    return CColorImage3::StreamPlanes(planes);
}

CColorImage::CColorImage() {
    // Runs after the CColorImage3 constructor and replaces the type set there in the shared base.
    imageType = IMAGE_TYPE_COLOR;
}

// Grey is allocated first. A grey type then drops colour planes left from an earlier colour type;
// a colour type needs all four planes, and if either step fails everything is freed.
bool CColorImage::AllocateBuffers() {
    if (CImageBuffer::AllocateBuffer()) {
        if (!IsColor()) {
            ReleaseColorPlanes();
            return true;
        }
        if (AllocatePlanes())
            return true;
    }
    FreeBuffers();
    return false;
}

bool CColorImage::SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixelArg) {
    // Calls the geometry step directly, not a parent's SetWindow, so that AllocateBuffers alone
    // decides which planes are made.
    if (!CBaseImageData::SetWindow(origin, end, bytesPerPixelArg)) {
        FreeBuffers();
        return false;
    }
    return AllocateBuffers();
}

void CColorImage::FreeBuffers() {
    CImageBuffer::FreeBuffers();
    ReleaseColorPlanes();
}

void CColorImage::ReleasePlanes() {
    m_grey.Release();
    ReleaseColorPlanes();
}

void CColorImage::Fill(uint8_t value) {
    CImageBuffer::Fill(value);
    if (IsColor())
        CColorImage3::Fill(value);
}

void CColorImage::FillOutsideRect(CPackedPoint origin, CPackedPoint end, uint8_t value) {
    CImageBuffer::FillOutsideRect(origin, end, value);
    if (IsColor())
        CColorImage3::FillOutsideRect(origin, end, value);
}

// Goes through the virtual getters, so a subclass that overrides one of them changes this lookup
// too.
uint8_t** CColorImage::GetPlaneRows(int plane) const {
    switch (plane) {
    case PLANE_RED:
        return GetRedRows();
    case PLANE_GREEN:
        return GetGreenRows();
    case PLANE_BLUE:
        return GetBlueRows();
    case PLANE_GREY:
        return GetRows();
    default:
        return nullptr;
    }
}

uint8_t* CColorImage::GetPlaneBuffer(int plane) const {
    switch (plane) {
    case PLANE_RED:
        return GetRedBuffer();
    case PLANE_GREEN:
        return GetGreenBuffer();
    case PLANE_BLUE:
        return GetBlueBuffer();
    case PLANE_GREY:
        return GetBuffer();
    default:
        return nullptr;
    }
}

// The range is the same for grey types, whose colour planes are absent; HasPlane tells which
// planes exist.
bool CColorImage::GetPlaneRange(int* first, int* last) const {
    *first = PLANE_RED;
    *last = PLANE_GREY;
    return true;
}

bool CColorImage::HasPlane(int plane) const {
    return valid && GetPlaneBuffer(plane) != nullptr;
}

// The plane argument is ignored. A source without a grey plane, such as a CColorImage3, leaves the
// grey pixels unchanged. If the colour part fails, the grey part has already been copied.
bool CColorImage::CopyRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end, int) {
    bool result = true;
    if (source && source->HasPlane(PLANE_GREY)) {
        result = CImageBuffer::CopyRect(source, origin, end, PLANE_GREY);
        if (!result)
            return false;
    }
    if (IsColor())
        result = CopyColorRect(source, origin, end);
    return result;
}

bool CColorImage::CopyRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end) {
    bool result = true;
    if (source && source->HasPlane(PLANE_GREY)) {
        result = CImageBuffer::CopyRectScaled(source, origin, end);
        if (!result)
            return false;
    }
    if (IsColor())
        result = CopyColorRectScaled(source, origin, end);
    return result;
}

// The result starts as IMAGE_TYPE_COLOR even when this image has a grey type.
bool CColorImage::CreateSameKind(CZORImage** out) {
    *out = new (std::nothrow) CColorImage();
    return *out != nullptr;
}

void CColorImage::FillOutsideRegion(const CRunRegion& region, uint8_t value) {
    CImageBuffer::FillOutsideRegion(region, value);
    if (IsColor())
        CColorImage3::FillOutsideRegion(region, value);
}

void CColorImage::FillRegion(const CRunRegion& region, uint8_t value) {
    CImageBuffer::FillRegion(region, value);
    if (IsColor())
        CColorImage3::FillRegion(region, value);
}

// Grey leads, so a grey image's list is simply the first entry of a colour image's. The array
// needs room for 4 entries.
int CColorImage::StreamPlanes(int* planes) const {
    planes[0] = PLANE_GREY;
    if (!IsColor())
        return 1;
    planes[1] = PLANE_RED;
    planes[2] = PLANE_GREEN;
    planes[3] = PLANE_BLUE;
    return 4;
}

// Lists four planes whatever the type, with grey last, unlike StreamPlanes.
int CColorImage::ChannelPlanes(int* planes) const {
    planes[0] = PLANE_RED;
    planes[1] = PLANE_GREEN;
    planes[2] = PLANE_BLUE;
    planes[3] = PLANE_GREY;
    return 4;
}

// Grey types are accepted because AllocateBuffers can do without colour planes; IMAGE_TYPE_COLOR3
// is not, as that kind has no grey plane.
bool CColorImage::AcceptsImageType(int32_t type) const {
    return type == IMAGE_TYPE_GREY || type == IMAGE_TYPE_COLOR || type == IMAGE_TYPE_CAMERA_GREY ||
           type == IMAGE_TYPE_CAMERA_COLOR;
}
