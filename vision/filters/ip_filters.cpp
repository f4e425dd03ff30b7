/*
 * Prepares the source and target images that the derived filters work on, and frees whatever it
 * had to create. Prepare selects the planes, clips the rectangle, duplicates the source for
 * in-place work and fits the target's window. Images made on the way stay owned until the next
 * preparation, a change of target or destruction, so pointers to them must not be kept longer.
 */
#include "vision/filters/ip_filters.h"

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/zor_image.h"

CIPFilters::~CIPFilters() {
    ReleaseOwnedImages();
}

bool CIPFilters::SetSource(CZORImage* image) {
    if (!image)
        return false;
    m_source = image;
    return true;
}

bool CIPFilters::SetImages(CZORImage* source, CZORImage* target) {
    // An image the filter made for an earlier call is freed here, or a reused filter leaks it.
    if (target != m_target)
        ReleaseOwnedImages();
    m_target = target;
    if (target)
        target->GetPlaneRange(&m_targetFirst, &m_targetLast);
    return SetSource(source);
}

// Safe to repeat, since pointers and flags are reset.
void CIPFilters::ReleaseOwnedImages() {
    if (m_ownsTemporary) {
        // The temporary copy stood in for the source, which is the target being written.
        if (m_source == m_temporary)
            m_source = m_target;
        delete m_temporary;
    }
    m_temporary = nullptr;
    m_ownsTemporary = false;
    if (m_ownsTarget) {
        delete m_target;
        m_target = nullptr;
    }
    m_ownsTarget = false;
}

// Releasing first puts the real source back before its colour is tested. A chosen plane of a
// colour image goes to target plane 4, so m_plane = 2 maps 2 to 4; with 0 each plane maps to
// itself.
bool CIPFilters::SelectPlanes() {
    ReleaseOwnedImages();
    m_allColorPlanes = false;
    if (!m_source)
        return false;
    if (!m_source->IsColor()) {
        m_sourceFirst = m_sourceLast = m_targetFirst = m_targetLast = 4;
    } else if (m_plane != 0) {
        m_sourceFirst = m_sourceLast = m_plane;
        m_targetFirst = m_targetLast = 4;
    } else {
        m_source->GetPlaneRange(&m_sourceFirst, &m_sourceLast);
        m_targetFirst = m_sourceFirst;
        m_targetLast = m_sourceLast;
        m_allColorPlanes = true;
    }
    return true;
}

bool CIPFilters::Prepare(CIntRect& rect) {
    if (!SelectPlanes())
        return false;
    if (!m_source->ClipRect(rect))
        return false;
    // Filters read neighbours after writing pixels, so in-place work needs an untouched copy. It
    // must be taken before SetWindow changes the target.
    if (m_target == m_source) {
        CZORImage* copy = nullptr;
        if (!m_source->Duplicate(&copy) || !copy) {
            ReleaseOwnedImages();
            return false;
        }
        m_temporary = copy;
        m_ownsTemporary = true;
        m_source = copy;
    }
    if (!m_target) {
        CZORImage* made = nullptr;
        if (!m_source->CreateSameKind(&made) || !made) {
            ReleaseOwnedImages();
            return false;
        }
        m_target = made;
        m_ownsTarget = true;
    }
    if (!m_target->valid || m_target->x0 != rect.x0 || m_target->y0 != rect.y0 || m_target->x1 != rect.x1 ||
        m_target->y1 != rect.y1) {
        if (!m_target->SetWindow(CPackedPoint(rect.x0, rect.y0), CPackedPoint(rect.x1, rect.y1), 1)) {
            ReleaseOwnedImages();
            return false;
        }
    }
    m_target->bilevel = m_source->bilevel;
    m_target->level = m_source->level;
    return true;
}

// On success rect holds the region's bounds clipped to the source.
bool CIPFilters::PrepareRegion(const CRunRegion& region, CIntRect& rect) {
    if (region.IsEmpty())
        return false;
    rect = region.bounds;
    if (!Prepare(rect))
        return false;
    m_target->FillOutsideRegion(region, 0);
    return true;
}

uint8_t** CIPFilters::PlaneRows(CZORImage* image, int plane) {
    if (!image)
        return nullptr;
    return plane == 4 ? image->GetRows() : image->GetPlaneRows(plane);
}

// Without an alarm the work cannot be cancelled.
bool CIPFilters::Expired(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}
