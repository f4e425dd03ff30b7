/*
 * Fills and copies the pixels of one image plane through a table of row pointers. The fills cut a
 * rectangle or run region into inclusive spans, row by row, and pass them to SetSpan, which skips
 * empty spans and missing rows. When the shape misses the image, the outside fills set the whole
 * plane memory instead. The copies do no clipping, so their rectangle must already lie inside both
 * planes; ScaledCopyRect works out such a rectangle for the scaled copy.
 */
#include "imaging/image/plane_ops.h"

#include "imaging/geometry/run_region.h"

#include <algorithm>
#include <cstring>

namespace {

// Sets the pixels a..b of row y.
void SetSpan(const CBaseImageData& image, uint8_t** rows, int y, int a, int b, uint8_t value) {
    if (a > b || !rows[y])
        return;
    const int bpp = image.bytesPerPixel;
    // Columns are absolute too, so a row pointer stands for column 0 even when the window starts
    // further right. Both ends are included: a = 2, b = 4 at 3 bytes per pixel sets 9 bytes from
    // byte 6.
    std::memset(rows[y] + ptrdiff_t(a) * bpp, value, size_t(b - a + 1) * bpp);
}

} // namespace

void FillPlane(const CBaseImageData& image, uint8_t* memory, uint8_t value) {
    if (memory && image.totalBytes > 0)
        std::memset(memory, value, size_t(image.totalBytes));
}

void FillPlaneOutsideRect(const CBaseImageData& image, uint8_t** rows, uint8_t* memory, CIntRect rect,
                          uint8_t value) {
    if (!memory || !rows)
        return;
    const int top = std::max<int>(rect.y0, image.y0);
    const int left = std::max<int>(rect.x0, image.x0);
    const int bottom = std::min<int>(rect.y1, image.y1);
    const int right = std::min<int>(rect.x1, image.x1);
    // Nothing of the rectangle is left after clipping, so every pixel counts as outside.
    if (top > bottom || left > right) {
        FillPlane(image, memory, value);
        return;
    }
    for (int y = image.y0; y <= image.y1; ++y) {
        if (y < top || y > bottom) {
            SetSpan(image, rows, y, image.x0, image.x1, value);
        } else {
            // With image columns 0..9 and a rectangle over 3..6, the two calls set 0..2 and 7..9.
            // Where the rectangle reaches the image edge, the span comes out empty.
            SetSpan(image, rows, y, image.x0, left - 1, value);
            SetSpan(image, rows, y, right + 1, image.x1, value);
        }
    }
}

void FillPlaneRegion(const CBaseImageData& image, uint8_t** rows, const CRunRegion& given, uint8_t value) {
    CRunRegion rowForm;
    // The loop below needs runs grouped by row, so a region in another form is converted into a
    // local one. If that fails, the plane stays as it was.
    if (!given.byRows && rowForm.AssignRows(given) != 0)
        return;
    const CRunRegion& region = given.byRows ? given : rowForm;
    if (!rows || !region.rows)
        return;
    const CIntRect& box = region.bounds;
    const int first = std::max<int>(box.y0, image.y0);
    const int last = std::min<int>(box.y1, image.y1);
    for (int y = first; y <= last; ++y) {
        // Region rows count from the top of the region's bounds, while the plane's rows use
        // absolute numbers.
        const CRunRow& row = region.rows[y - box.y0];
        for (int i = 0; row.runs && i < row.count; ++i) {
            const int a = std::max({int(row.runs[i].x0), int(image.x0), int(box.x0)});
            const int b = std::min({int(row.runs[i].x1), int(image.x1), int(box.x1)});
            SetSpan(image, rows, y, a, b, value);
        }
    }
}

void FillPlaneOutsideRegion(const CBaseImageData& image, uint8_t** rows, uint8_t* memory,
                            const CRunRegion& given, uint8_t value) {
    if (!rows || !memory)
        return;
    CRunRegion rowForm;
    if (!given.byRows && rowForm.AssignRows(given) != 0)
        return;
    const CRunRegion& region = given.byRows ? given : rowForm;
    const CIntRect& box = region.bounds;
    const bool overlaps =
        region.rows && box.x0 <= image.x1 && image.x0 <= box.x1 && box.y0 <= image.y1 && image.y0 <= box.y1;
    if (!overlaps) {
        FillPlane(image, memory, value);
        return;
    }
    for (int y = image.y0; y <= image.y1; ++y) {
        if (y < box.y0 || y > box.y1) {
            SetSpan(image, rows, y, image.x0, image.x1, value);
            continue;
        }
        const CRunRow& row = region.rows[y - box.y0];
        // next is the first column no run has covered yet. With columns 0..9 and runs 2..3 and
        // 6..7, the spans set are 0..1, 4..5 and 8..9. Runs must come in ascending order, or a
        // later run would already have been filled over.
        int next = image.x0;
        for (int i = 0; row.runs && i < row.count; ++i) {
            SetSpan(image, rows, y, next, std::min<int>(row.runs[i].x0 - 1, image.x1), value);
            next = std::max(next, row.runs[i].x1 + 1);
        }
        SetSpan(image, rows, y, next, image.x1, value);
    }
}

void CopyPlaneRect(uint8_t** dst, uint8_t* const* src, const CIntRect& rect, int bytesPerPixel) {
    const size_t n = size_t(rect.x1 - rect.x0 + 1) * bytesPerPixel;
    const ptrdiff_t at = ptrdiff_t(rect.x0) * bytesPerPixel;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        // Planes that share a row need no copy, and memmove copes with rows that overlap.
        if (dst[y] && src[y] && dst[y] != src[y])
            std::memmove(dst[y] + at, src[y] + at, n);
    }
}

void CopyPlaneScaled(uint8_t** dst, uint8_t* const* src, const CIntRect& rect, int shift) {
    for (int y = rect.y0; y <= rect.y1; ++y) {
        uint8_t* out = dst[y];
        // At shift 1, target rows 4 and 5 both read source row 2, and columns pair up the same
        // way.
        const uint8_t* in = src[y >> shift];
        if (!out || !in)
            continue;
        for (int x = rect.x0; x <= rect.x1; ++x)
            out[x] = in[x >> shift];
    }
}

bool ScaledCopyRect(const CBaseImageData& target, const CBaseImageData& source, CPackedPoint origin,
                    CPackedPoint end, int shift, CIntRect& rect) {
    CIntRect r(origin.x, origin.y, end.x, end.y);
    // The clip is done in source coordinates, so it has to come before the scaling.
    if (!source.ClipRect(r))
        return false;
    // The end corner is shifted as it is, not to the end of its block.
    const int ax = std::max(int(r.x0) * (1 << shift), int(target.x0));
    // Multiplying instead of shifting left keeps negative corners well defined.
    const int ay = std::max(int(r.y0) * (1 << shift), int(target.y0));
    const int bx = std::min(int(r.x1) * (1 << shift), int(target.x1));
    const int by = std::min(int(r.y1) * (1 << shift), int(target.y1));
    if (ax > bx || ay > by)
        return false;
    // rect is written only on success. Source columns 3..5 at shift 1 give target columns 6..10.
    rect = CIntRect(ax, ay, bx, by);
    return true;
}
