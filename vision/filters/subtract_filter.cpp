/*
 * Compares source pixels with a reference image shifted by xOffset and yOffset, and writes the
 * difference to the target. Prepare must succeed first: it reduces the requested rectangle to the
 * working rectangle, in source coordinates, where the reference and any tolerance image have
 * pixels to read. Subtract and SubtractRegion then set the target to 0 outside that area and walk
 * its rows for each plane pair. The row and column loops rely on the working rectangle for their
 * bounds and test only for missing rows.
 */
#include "vision/filters/subtract_filter.h"

#include "imaging/geometry/run_region.h"
#include "imaging/image/zor_image.h"
#include "vision/tables/filter_tables.h"

#include <algorithm>
#include <cstdlib>

bool CSubtractFilter::ClipToReference(CIntRect& rect) const {
    if (!m_reference)
        return false;
    // Bounds are inclusive, so sharing a single row or column is enough to meet. With reference
    // columns 0 to 99 and xOffset 20 the window is 20 to 119, and a rectangle from 0 to 50 becomes
    // 20 to 50. On failure the rectangle is left as it was.
    CIntRect window(m_reference->x0 + xOffset, m_reference->y0 + yOffset, m_reference->x1 + xOffset,
                    m_reference->y1 + yOffset);
    if (rect.x1 < window.x0 || rect.x0 > window.x1 || rect.y1 < window.y0 || rect.y0 > window.y1)
        return false;
    rect = CIntRect(std::max(rect.x0, window.x0), std::max(rect.y0, window.y0), std::min(rect.x1, window.x1),
                    std::min(rect.y1, window.y1));
    return true;
}

bool CSubtractFilter::Prepare(CPackedPoint c0, CPackedPoint c1, CIntRect& working, bool singleRow) {
    if (!m_reference)
        return false;
    CIntRect rect(std::min(c0.x, c1.x), std::min(c0.y, c1.y), std::max(c0.x, c1.x), std::max(c0.y, c1.y));
    if (!CIPFilters::Prepare(rect))
        return false;
    m_referenceRect = CIntRect(rect.x0 - xOffset, rect.y0 - yOffset, rect.x1 - xOffset, rect.y1 - yOffset);
    // A reference without plane 4 limits a colour run to the planes up to 3, on the source and
    // target side alike.
    if (m_allColorPlanes && !m_reference->HasPlane(4)) {
        m_sourceLast = std::min(m_sourceLast, 3);
        m_targetLast = std::min(m_targetLast, 3);
    }
    if (singleRow) {
        // The one reference row serves every row, but only its own columns are read.
        working = rect;
        working.x0 = std::max<int>(working.x0, m_reference->x0 + xOffset);
        working.x1 = std::min<int>(working.x1, m_reference->x1 + xOffset);
    } else {
        // The clipping is done in reference coordinates and the result moved back by the offsets.
        // The base preparation has already succeeded here, so this and the later failure call
        // ReleaseOwnedImages before returning.
        if (!m_reference->ClipRect(m_referenceRect)) {
            ReleaseOwnedImages();
            return false;
        }
        working = CIntRect(m_referenceRect.x0 + xOffset, m_referenceRect.y0 + yOffset, m_referenceRect.x1 + xOffset,
                           m_referenceRect.y1 + yOffset);
    }
    // The tolerance is read at the reference position: only where it has pixels.
    if (m_tolerance) {
        working.x0 = std::max<int>(working.x0, m_tolerance->x0 + xOffset);
        working.x1 = std::min<int>(working.x1, m_tolerance->x1 + xOffset);
        if (!singleRow) {
            working.y0 = std::max<int>(working.y0, m_tolerance->y0 + yOffset);
            // In this mode the tolerance is also read at the reference's first row for every row.
            // If it lacks that row, the working rectangle is made empty and the test below fails
            // the call.
            working.y1 = std::min<int>(working.y1, m_tolerance->y1 + yOffset);
        } else if (m_reference->y0 < m_tolerance->y0 || m_reference->y0 > m_tolerance->y1) {
            working.x1 = working.x0 - 1;
        }
    }
    if (working.x0 > working.x1 || working.y0 > working.y1) {
        ReleaseOwnedImages();
        return false;
    }
    return true;
}

int CSubtractFilter::Subtract(CPackedPoint c0, CPackedPoint c1, CAlarm* cancel, bool clip, bool singleRow) {
    CIntRect w;
    if (!Prepare(c0, c1, w, singleRow))
        return FILTER_ERR_PREPARE;
    m_target->FillOutsideRect(CPackedPoint(w.x0, w.y0), CPackedPoint(w.x1, w.y1), 0);
    const FilterTables& tables = GetFilterTables();
    // The index is a difference from -255 to 255, so the table pointer must stand at the entry for
    // 0 with 255 entries on either side.
    const uint8_t* table = clip ? tables.clip : tables.absolute;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int sourcePlane, int targetPlane) {
        uint8_t** ref = PlaneRows(m_reference, targetPlane);
        uint8_t** tol = m_tolerance ? PlaneRows(m_tolerance, sourcePlane) : nullptr;
        if (!ref || (m_tolerance && !tol))
            return int(FILTER_ERR_PLANE);
        for (int y = w.y0; y <= w.y1; ++y) {
            const int r = singleRow ? m_reference->y0 : y - yOffset;
            if (!src[y] || !dst[y] || !ref[r] || (tol && !tol[r]))
                return int(FILTER_ERR_PLANE);
            const uint8_t* s = src[y];
            // Shifting the row pointer by the offset lets x, a source column, index source,
            // reference and target alike. Only columns of the working rectangle may be read
            // through it.
            const uint8_t* rr = ref[r] - xOffset;
            uint8_t* d = dst[y];
            // With a tolerance the difference is absolute whatever `clip` says: 100 against 130
            // with tolerance 10 gives 30 - 10 = 20, and with tolerance 40 it gives 0.
            if (tol) {
                const uint8_t* t = tol[r] - xOffset;
                for (int x = w.x0; x <= w.x1; ++x)
                    d[x] = uint8_t(std::max(std::abs(int(s[x]) - int(rr[x])) - int(t[x]), 0));
            } else {
                for (int x = w.x0; x <= w.x1; ++x)
                    d[x] = table[int(s[x]) - int(rr[x])];
            }
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    });
}

int CSubtractFilter::SubtractRegion(const CRunRegion& region, int mode, CAlarm* cancel) {
    if (region.IsEmpty())
        return FILTER_ERR_PREPARE;
    const CIntRect& b = region.bounds;
    CIntRect w;
    if (!Prepare(CPackedPoint(b.x0, b.y0), CPackedPoint(b.x1, b.y1), w, false))
        return FILTER_ERR_PREPARE;
    // Both fills are needed: the region can reach beyond the working rectangle, where there is no
    // reference to subtract, and the rectangle can contain gaps between the region's runs.
    m_target->FillOutsideRect(CPackedPoint(w.x0, w.y0), CPackedPoint(w.x1, w.y1), 0);
    m_target->FillOutsideRegion(region, 0);
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int sourcePlane, int targetPlane) {
        uint8_t** ref = PlaneRows(m_reference, targetPlane);
        uint8_t** tol = m_tolerance ? PlaneRows(m_tolerance, sourcePlane) : nullptr;
        if (!ref || (m_tolerance && !tol))
            return int(FILTER_ERR_PLANE);
        for (int y = w.y0; y <= w.y1; ++y) {
            const int r = y - yOffset;
            if (!src[y] || !dst[y] || !ref[r] || (tol && !tol[r]))
                return int(FILTER_ERR_PLANE);
            if (y < b.y0 || y > b.y1)
                continue;
            const CRunRow& row = region.rows[y - b.y0];
            for (int i = 0; row.runs && i < row.count; ++i) {
                // Runs are cut to the working columns, as the region may be wider than the
                // reference or the tolerance. A run wholly outside ends up with x0 > x1 and is
                // passed over.
                const int x0 = std::max<int>(row.runs[i].x0, w.x0), x1 = std::min<int>(row.runs[i].x1, w.x1);
                for (int x = x0; x <= x1; ++x) {
                    const int s = src[y][x], rv = ref[r][x - xOffset];
                    // The mode counts only when there is a tolerance. For source 100, reference
                    // 130 and tolerance 10 the absolute mode gives 20, source minus reference
                    // gives max(-40, 0) = 0, and reference minus source gives 20.
                    if (!tol) {
                        dst[y][x] = uint8_t(std::abs(s - rv));
                        continue;
                    }
                    const int t = tol[r][x - xOffset];
                    if (mode == kModeAbsolute)
                        dst[y][x] = uint8_t(std::max(std::abs(s - rv) - t, 0));
                    else if (mode == kModeSourceMinusReference)
                        dst[y][x] = uint8_t(std::max(s - rv - t, 0));
                    else if (mode == kModeReferenceMinusSource)
                        dst[y][x] = uint8_t(std::max(rv - s - t, 0));
                }
            }
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    });
}

int SubtractFovBackground(CZORImage* source, CZORImage* target, CZORImage* background, uint32_t corner1,
                          uint32_t corner2, CAlarm* deadline, bool clip, bool singleRow) {
    // The new filter has zero offsets and no tolerance, so the background is read at the source's
    // own coordinates and `clip` decides between the two tables.
    CSubtractFilter filter;
    if (!filter.SetImages(source, target))
        return FILTER_ERR_PREPARE;
    filter.SetReferenceImage(background);
    return filter.Subtract(CPackedPoint::FromWord(corner1), CPackedPoint::FromWord(corner2), deadline, clip,
                           singleRow);
}
