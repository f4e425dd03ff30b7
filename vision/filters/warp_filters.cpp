/*
 * Walks the target pixels row by row, maps each one to a source position in 14-bit fixed point and
 * copies the byte found there. Both filters start with PrepareWarp, which runs the base
 * preparation and builds the mask target. The region calls then paint what lies outside the
 * region, because the resampling loops write only the runs that ForRow passes them. Mask and
 * source share one window, so a single bounds test serves both. The cancel alarm is polled once
 * per row, and a cancelled call leaves the rows done so far in the target.
 */
#include "vision/filters/warp_filters.h"

#include "imaging/geometry/run_region.h"
#include "imaging/geometry/similarity_pose.h"
#include "imaging/image/image_buffer.h"
#include "imaging/image/zor_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Shared preparation: one byte per pixel, the base preparation, a mask target like the mask image.
bool PrepareWarp(CIPFilters& filter, CZORImage* source, std::unique_ptr<CZORImage>& maskTarget, CIntRect& rect,
                 CZORImage* mask, bool (CIPFilters::*prepare)(CIntRect&)) {
    if (!source || source->bytesPerPixel >= 2)
        return false;
    // Dropped before the base preparation, so that a failure from here on leaves GetMaskTarget
    // null instead of showing the mask of an earlier run.
    maskTarget.reset();
    // rect is passed by reference; the mask target below gets its window from rect as it stands
    // after this call.
    if (!(filter.*prepare)(rect))
        return false;
    if (!mask)
        return true;
    // The warps index the mask with source coordinates that were tested against the source window
    // only, so a mask with another window would be read out of bounds.
    if (mask->x0 != source->x0 || mask->y0 != source->y0 || mask->x1 != source->x1 || mask->y1 != source->y1)
        return false;
    CZORImage* made = nullptr;
    if (filter.IsAllColorPlanes()) {
        if (!mask->CreateSameKind(&made))
            made = nullptr;
    } else
        made = new (std::nothrow) CImageBuffer;
    if (!made)
        return false;
    // Ownership passes to the caller's pointer before SetWindow, so the failure path only has to
    // reset it.
    maskTarget.reset(made);
    if (!made->SetWindow(CPackedPoint(rect.x0, rect.y0), CPackedPoint(rect.x1, rect.y1), 1)) {
        maskTarget.reset();
        return false;
    }
    made->level = mask->level;
    return true;
}

// Runs of a row: the whole row of a rectangle, or the region's runs cut to it.
template <class F> void ForRow(const CIntRect& rect, const CRunRegion* region, int y, F&& f) {
    if (!region) {
        f(rect.x0, rect.x1);
        return;
    }
    // Region rows are stored from the top of the bounds: with bounds.y0 = 10, row y = 12 is
    // rows[2]. A row outside the region yields no call at all.
    const int i = y - region->bounds.y0;
    if (i < 0 || i >= region->RowCount())
        return;
    for (int n = 0; n < region->rows[i].count; ++n) {
        // Both ends are inclusive. A run 5..20 cut to a rectangle 8..15 gives 8..15; a run 1..6
        // gives 8..6 and is dropped.
        const int x0 = std::max<int>(region->rows[i].runs[n].x0, rect.x0);
        const int x1 = std::min<int>(region->rows[i].runs[n].x1, rect.x1);
        if (x0 <= x1)
            f(x0, x1);
    }
}

// Four parallel lists: index i is the same plane in each. Entries of mask and maskTarget may be
// null, those of source and target may not.
struct Planes {
    std::vector<uint8_t**> source, target, mask, maskTarget;
};

int16_t Displacement(CZORImage* field, int x, int y) {
    const int L = field->level;
    int cx = x >> L, cy = y >> L;
    cx = std::clamp<int>(cx, field->x0, field->x1);
    cy = std::clamp<int>(cy, field->y0, field->y1);
    // Rows are byte pointers, hence the factor 2 for a 16-bit cell; memcpy reads it without
    // relying on alignment. At level 3, x = 21 reads cell 2.
    const uint8_t* p = field->GetRows()[cy] + cx * 2;
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

} // namespace

// ---- similarity pose ----

CIPAffineTransform::~CIPAffineTransform() = default;

bool CIPAffineTransform::Prepare(CIntRect& rect, CZORImage* mask) {
    return PrepareWarp(*this, m_source, m_maskTarget, rect, mask, &CIPFilters::Prepare);
}

// Takes rect by value, so trimming by the preparation stays invisible to the caller.
bool CIPAffineTransform::Apply(CIntRect rect, const CSimilarityPose& pose, CAlarm* cancel, CZORImage* mask) {
    m_cancel = cancel;
    if (!Prepare(rect, mask))
        return false;
    return Warp(rect, nullptr, pose, nullptr, nullptr, false, mask);
}

bool CIPAffineTransform::WarpRegion(const CRunRegion& region, const CSimilarityPose& pose, CZORImage* dxImage,
                                    CZORImage* dyImage, bool forward, CAlarm* cancel, CZORImage* mask) {
    m_cancel = cancel;
    if (region.IsEmpty())
        return false;
    CIntRect rect = region.bounds;
    if (!Prepare(rect, mask))
        return false;
    m_target->FillOutsideRegion(region, 0);
    if (m_maskTarget)
        m_maskTarget->FillOutsideRegion(region, 255);
    // The displacement is used only when both fields are valid and 16-bit. Otherwise both are
    // dropped, and Warp then ignores forward and uses the inverse pose.
    const bool field = dxImage && dxImage->valid && dyImage && dyImage->valid && dxImage->bytesPerPixel == 2 &&
                       dyImage->bytesPerPixel == 2;
    return Warp(rect, &region, pose, field ? dxImage : nullptr, field ? dyImage : nullptr, forward, mask);
}

bool CIPAffineTransform::Warp(const CIntRect& rect, const CRunRegion* region, const CSimilarityPose& pose,
                              CZORImage* dxImage, CZORImage* dyImage, bool forward, CZORImage* mask) {
    if (m_allColorPlanes && (!m_source->IsColor() || !m_target->IsColor()))
        return false;
    // Colour warps move red, green and blue together; the grey plane is not written.
    Planes planes;
    // A single-plane warp reads plane m_sourceFirst but writes plane 4 of the target, and takes
    // the mask from its plane 4 too.
    const int first = m_allColorPlanes ? 1 : m_sourceFirst, last = m_allColorPlanes ? 3 : m_sourceFirst;
    for (int p = first; p <= last; ++p) {
        planes.source.push_back(PlaneRows(m_source, p));
        planes.target.push_back(PlaneRows(m_target, m_allColorPlanes ? p : 4));
        planes.mask.push_back(mask ? PlaneRows(mask, m_allColorPlanes ? p : 4) : nullptr);
        planes.maskTarget.push_back(m_maskTarget ? PlaneRows(m_maskTarget.get(), m_allColorPlanes ? p : 4) : nullptr);
    }
    for (size_t i = 0; i < planes.source.size(); ++i)
        if (!planes.source[i] || !planes.target[i])
            return false;
    // Builds a rotation and scaling about (cx, cy) followed by the shift (tx, ty), with positions
    // brought down to the pose's level. The added 8192 is half a pixel, so the later >> 14 rounds
    // to nearest. With scale 16384, angle 0 and no shift, m = 16384, n = 0 and base0 = 8192, so x
    // = 5 gives (8192 + 81920) >> 14 = 5.
    auto terms = [](const CSimilarityPose& q, int64_t& base0, int64_t& base1, int64_t& m, int64_t& n) {
        const int shift = q.level;
        const double S = q.scale, a = q.angle / 16384.0 * M_PI / 180.0;
        const double cx = q.cx >> shift, cy = q.cy >> shift, tx = q.tx >> shift, ty = q.ty >> shift;
        m = static_cast<int64_t>(S * std::cos(a));
        n = static_cast<int64_t>(S * std::sin(a));
        base0 = static_cast<int64_t>(cx + tx) -
                static_cast<int64_t>(cx * S * std::cos(a) / 16384.0 - cy * S * std::sin(a) / 16384.0) + 8192;
        base1 = static_cast<int64_t>(cy + ty) +
                static_cast<int64_t>(-cx * S * std::sin(a) / 16384.0 - cy * S * std::cos(a) / 16384.0) + 8192;
    };
    const CSimilarityPose inverse = pose.Invert();
    int64_t b0, b1, m, n;
    terms(forward && dxImage ? pose : inverse, b0, b1, m, n);
    const int sx0 = m_source->x0, sy0 = m_source->y0, sx1 = m_source->x1, sy1 = m_source->y1;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        if (Expired(m_cancel))
            return false;
        ForRow(rect, region, y, [&](int x0, int x1) {
            for (int x = x0; x <= x1; ++x) {
                int64_t xs = b0 + m * x - n * y, ys = b1 + n * x + m * y;
                int px, py;
                if (!dxImage) {
                    px = static_cast<int>(xs >> 14);
                    py = static_cast<int>(ys >> 14);
                } else if (!forward) {
                    const int64_t dx = Displacement(dxImage, x, y), dy = Displacement(dyImage, x, y);
                    // The field counts 1/256 pixel and m and n carry 14 bits, so >> 8 returns the
                    // turned displacement to 14 bits. Under the identity, dx = 256 moves xs by
                    // -16384, one pixel left.
                    xs += ((-dx) * m + (-dy) * (-n)) >> 8;
                    ys += ((-dx) * n + (-dy) * m) >> 8;
                    px = static_cast<int>(xs >> 14);
                    py = static_cast<int>(ys >> 14);
                } else {
                    const int qx = static_cast<int>(xs >> 14), qy = static_cast<int>(ys >> 14);
                    const int64_t dx = Displacement(dxImage, qx, qy), dy = Displacement(dyImage, qx, qy);
                    // Shifting by 6 leaves 8 fraction bits, the unit of the field. From xs = 90112
                    // (pixel 5 plus the half for rounding) comes 1408; dx = 128 makes it 1536,
                    // which is pixel 6.
                    px = static_cast<int>(((xs >> 6) + dx) >> 8);
                    py = static_cast<int>(((ys >> 6) + dy) >> 8);
                }
                const bool inside = px >= sx0 && px <= sx1 && py >= sy0 && py <= sy1;
                for (size_t i = 0; i < planes.source.size(); ++i) {
                    planes.target[i][y][x] = inside ? planes.source[i][py][px] : 0;
                    if (planes.maskTarget[i])
                        planes.maskTarget[i][y][x] = inside && planes.mask[i] ? planes.mask[i][py][px] : 255;
                }
            }
        });
    }
    return true;
}

// ---- rotation ----

CIPRotate::~CIPRotate() = default;

bool CIPRotate::Prepare(CIntRect& rect, CZORImage* mask) {
    return PrepareWarp(*this, m_source, m_maskTarget, rect, mask, &CIPFilters::Prepare);
}

int CIPRotate::Apply(CIntRect rect, const CRotationRecord& rotation, CPackedPoint centre, CAlarm* cancel,
                     CZORImage* mask) {
    if (!Prepare(rect, mask))
        return FILTER_ERR_PREPARE;
    return Rotate(rect, nullptr, rotation, centre, cancel, mask);
}

int CIPRotate::ApplyToRegion(const CRunRegion& region, const CRotationRecord& rotation, CPackedPoint centre,
                             CAlarm* cancel, CZORImage* mask) {
    if (region.IsEmpty())
        return FILTER_ERR_PREPARE;
    CIntRect rect = region.bounds;
    if (!Prepare(rect, mask))
        return FILTER_ERR_PREPARE;
    m_target->FillOutsideRegion(region, 0);
    if (m_maskTarget)
        m_maskTarget->FillOutsideRegion(region, 255);
    return Rotate(rect, &region, rotation, centre, cancel, mask);
}

int CIPRotate::Rotate(const CIntRect& rect, const CRunRegion* region, const CRotationRecord& r, CPackedPoint centre,
                      CAlarm* cancel, CZORImage* mask) {
    if (m_allColorPlanes && (!m_source->IsColor() || !m_target->IsColor()))
        return FILTER_ERR_PLANE;
    std::vector<int> planes;
    if (m_allColorPlanes)
        planes = {1, 2, 3};
    else
        planes = {m_sourceFirst};
    const int sx0 = m_source->x0, sy0 = m_source->y0, sx1 = m_source->x1, sy1 = m_source->y1;
    const int64_t cx = centre.x, cy = centre.y;
    auto resample = [&](int sourcePlane, int targetPlane) {
        uint8_t** src = PlaneRows(m_source, sourcePlane);
        uint8_t** dst = PlaneRows(m_target, targetPlane);
        uint8_t** msk = mask ? PlaneRows(mask, m_allColorPlanes ? sourcePlane : 4) : nullptr;
        uint8_t** mdst = m_maskTarget ? PlaneRows(m_maskTarget.get(), targetPlane) : nullptr;
        // A missing mask plane is no error: the mask target is then filled with 255.
        if (!src || !dst)
            return int(FILTER_ERR_PREPARE);
        for (int y = rect.y0; y <= rect.y1; ++y) {
            ForRow(rect, region, y, [&](int x0, int x1) {
                // A single-pixel run (or a rectangle one pixel wide) is not sampled.
                const bool sampled = x1 > x0;
                for (int x = x0; x <= x1; ++x) {
                    // The shift by 13 keeps one half-pixel bit, and + 1 with >> 1 rounds it. With
                    // c = 16384, s = 0, cx = 10, tx = 3 and x = 12: 4 + 14 + 1 = 19, halved to 9,
                    // which is 12 - 3.
                    const int64_t xs = (((r.s * (y - cy) + r.c * (x - cx)) >> 13) + 2 * (cx - r.tx) + 1) >> 1;
                    const int64_t ys = (((r.c * (y - cy) - r.s * (x - cx)) >> 13) + 2 * (cy - r.ty) + 1) >> 1;
                    const bool inside = sampled && xs >= sx0 && xs <= sx1 && ys >= sy0 && ys <= sy1;
                    dst[y][x] = inside ? src[ys][xs] : 0;
                    if (mdst)
                        mdst[y][x] = inside && msk ? msk[ys][xs] : 255;
                }
            });
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    };
    // Planes are finished one after another, so a cancellation during the second leaves the first
    // fully rotated.
    for (int p : planes)
        if (const int e = resample(p, m_allColorPlanes ? p : 4); e != 0)
            return e;
    // The three colour planes are already written here. Without a grey plane in the target, the
    // rectangle call reports an error while the region call succeeds; without one in the source,
    // the target's grey plane is left as it was.
    if (m_allColorPlanes) {
        if (!m_target->HasMonoPlane())
            return region ? 0 : FILTER_ERR_PREPARE;
        if (m_source->HasMonoPlane())
            return resample(4, 4);
    }
    return 0;
}
