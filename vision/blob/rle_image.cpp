/*
 * Sizes, allocates and releases the run store of the blob work image; a failed Allocate leaves it
 * empty.
 */
#include "vision/blob/rle_image.h"

#include <algorithm>
#include <new>

int64_t CRLEImage::RunCapacityFor(int32_t width, int32_t rows) {
    const int64_t w = width, h = rows;
    // A 20 x 20 image gets max(20 * 16, 400) = 400 runs, one per pixel.
    return std::max(h * std::max<int64_t>(w / 2, std::min<int64_t>(w, 16)), std::min<int64_t>(w * h, 2000));
}

bool CRLEImage::Allocate(int32_t w, int32_t h) {
    Free();
    // Run ends are 16 bits wide, so column 65535 is the last that fits.
    if (w <= 0 || h <= 0 || w > 65536)
        return false;
    const int64_t n = RunCapacityFor(w, h);
    if (n > INT32_MAX)
        return false;
    runs.reset(new (std::nothrow) CRLERun[n]);
    rowTable.reset(new (std::nothrow) CRLERun*[h]);
    if (!runs || !rowTable) {
        Free();
        return false;
    }
    capacity = static_cast<int32_t>(n);
    width = w;
    rows = h;
    return true;
}

void CRLEImage::Free() {
    runs.reset();
    rowTable.reset();
    capacity = used = width = rows = 0;
}
