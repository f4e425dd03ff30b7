/*
 * Runs the routines of reconstruct_plane.h over the plane pairs of the prepared images: both
 * queue-based forms share one private method and differ in a flag, while the raster form reports
 * success as 1 instead of 0.
 */
#include "vision/filters/reconstruct_filter.h"

#include "imaging/image/zor_image.h"
#include "vision/filters/reconstruct_plane.h"

int CReconstructFilter::Reconstruct(CPackedPoint c0, CPackedPoint c1, int connectivity, CAlarm* cancel,
                                    bool descending) {
    CIntRect rect = RectOf(c0, c1);
    if (!Prepare(rect))
        return FILTER_ERR_PREPARE;
    m_target->Fill(255);
    if (Expired(cancel))
        return FILTER_ERR_CANCELLED;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        return ReconstructPlane(src, dst, rect, descending, connectivity, cancel);
    });
}

int CReconstructFilter::ReconstructAscending(CPackedPoint c0, CPackedPoint c1, int connectivity, CAlarm* cancel) {
    return Reconstruct(c0, c1, connectivity, cancel, false);
}

int CReconstructFilter::ReconstructDescending(CPackedPoint c0, CPackedPoint c1, int connectivity, CAlarm* cancel) {
    return Reconstruct(c0, c1, connectivity, cancel, true);
}

int CReconstructFilter::FillHolesIterative(CPackedPoint c0, CPackedPoint c1, int connectivity) {
    CIntRect rect = RectOf(c0, c1);
    if (!Prepare(rect))
        return 0;
    const int r = ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        const int done = FillHolesIterativePlane(src, dst, rect, connectivity);
        // The plane routine's success, 1, becomes 0 for the walk and the final 0 becomes 1 again,
        // so -64 passes through and 0 is left to mean failed preparation.
        return done == 1 ? 0 : done;
    });
    return r == 0 ? 1 : r;
}
