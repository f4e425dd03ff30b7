#pragma once
// CReconstructFilter: grey-level morphological reconstruction from the border of a rectangle,
// plane by plane (see reconstruct_plane.h). Ascending fills dark holes, descending removes
// bright peaks; the filter tool's steps use 4-connectivity.

#include "vision/filters/ip_filters.h"

class CReconstructFilter : public CIPFilters {
public:
    // 0; -64 preparation or queue allocation failed; -70 cancelled.
    int ReconstructAscending(CPackedPoint corner0, CPackedPoint corner1, int connectivity, CAlarm* cancel);
    int ReconstructDescending(CPackedPoint corner0, CPackedPoint corner1, int connectivity, CAlarm* cancel);
    // The ascending result by repeated raster passes: 1; 0 preparation failed; -64 no memory.
    int FillHolesIterative(CPackedPoint corner0, CPackedPoint corner1, int connectivity);

private:
    int Reconstruct(CPackedPoint corner0, CPackedPoint corner1, int connectivity, CAlarm* cancel, bool descending);
};
