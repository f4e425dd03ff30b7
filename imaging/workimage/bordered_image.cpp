/*
 * Keeps an 8-bit work image in one block with a one-pixel border around it, and fills it by
 * thresholding, edge detection, morphology or flood clearing. rowTable points at the first real
 * pixel of each row, so the indices -1 and width reach the border columns. Functions that build an
 * image from source rows call Allocate first, which discards the previous content, and then write
 * through Pixel or rowTable. Source row pointers are indexed by absolute y and x, whereas region
 * run tables start at the top of their bounds. The border lets neighbourhood operations run
 * without special cases at the image edge.
 */
#include "imaging/workimage/bordered_image.h"

#include "imaging/geometry/run_region.h"
#include "imaging/pixel/bit_image.h"
#include "imaging/pixel/row_kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

void CBorderedImage::Free() {
    // Borrowed pixels belong to someone else and are only let go, while the row table is deleted
    // in either case. pitch and rect keep their old values.
    if (!borrowed)
        delete[] pixels;
    delete[] rowTable;
    pixels = nullptr;
    rowTable = nullptr;
    borrowed = false;
    originX = originY = 0;
    width = rows = 0;
}

int CBorderedImage::Allocate(const CIntRect& rectangle, uint32_t minimumPitch) {
    // The old image goes before the new size is checked, so a refused rectangle leaves the object
    // empty.
    Free();
    // Both edges are part of the rectangle: 10..13 is 4 pixels wide.
    const int w = rectangle.x1 - rectangle.x0 + 1;
    const int h = rectangle.y1 - rectangle.y0 + 1;
    if (w <= 0 || h <= 0)
        return -1;
    uint32_t p = static_cast<uint32_t>(w) + 2;
    if (minimumPitch > p)
        p = minimumPitch;
    rowTable = new (std::nothrow) uint8_t*[h];
    // Zeroed whole: the bytes past the right border of a wide pitch are read by the flood fill.
    pixels = new (std::nothrow) uint8_t[static_cast<size_t>(h + 2) * p]();
    // Both allocations are tried before checking. Free copes with either one missing, because
    // deleting a null pointer does nothing.
    if (!rowTable || !pixels) {
        Free();
        return -1;
    }
    originX = rectangle.x0;
    originY = rectangle.y0;
    rect = rectangle;
    width = w;
    rows = h;
    pitch = static_cast<int>(p);
    // Row k starts after k + 1 full rows and one left border byte. With a pitch of 6, row 0 starts
    // at offset 7 and row 1 at 13.
    for (int k = 0; k < h; ++k)
        rowTable[k] = pixels + static_cast<size_t>(k + 1) * p + 1;
    SetBorder(0);
    return 0;
}

int CBorderedImage::AllocateSize(int rowCount, int rowWidth) {
    if (rowCount <= 0 || rowWidth <= 0)
        return -1;
    // Allocate replaces rect with a rectangle at the origin. The earlier one is put back, on
    // failure too, so afterwards rect need not agree with originX, originY and the size.
    const CIntRect kept = rect;
    const int result = Allocate(CIntRect(0, 0, rowWidth - 1, rowCount - 1), 0);
    rect = kept;
    return result;
}

// The top and bottom border rows are set over the full pitch. In the image rows only the bytes
// just left and right of the pixels change, so the padding of a wide pitch keeps its content. The
// result is the number of rows, or 0 without an image.
int CBorderedImage::SetBorder(uint8_t value) {
    if (!pixels)
        return 0;
    std::memset(pixels, value, static_cast<size_t>(pitch));
    std::memset(pixels + static_cast<size_t>(rows + 1) * pitch, value, static_cast<size_t>(pitch));
    for (int k = 0; k < rows; ++k) {
        rowTable[k][-1] = value;
        rowTable[k][width] = value;
    }
    return rows;
}

// regionRows[0] belongs to bounds.y0. Runs must go from left to right without overlap, because the
// gaps are found by walking from one run to the next, and a run out of order would be painted
// over. Image rows that lie outside bounds are left unchanged.
int CBorderedImage::FillOutsideRuns(const CRunRow* regionRows, const CIntRect& bounds, uint8_t value) {
    if (!pixels)
        return 0;
    std::memset(pixels, value, static_cast<size_t>(pitch));
    std::memset(pixels + static_cast<size_t>(rows + 1) * pitch, value, static_cast<size_t>(pitch));
    // These limits take in the border columns: origin 10 and width 4 give 9..14.
    const int left = originX - 1, right = originX + width;
    for (int y = bounds.y0; y <= bounds.y1; ++y) {
        const int k = y - originY;
        if (k < 0 || k >= rows)
            continue; // rows outside the allocated rectangle are not ours to touch
        uint8_t* row = rowTable[k] - originX;
        auto fill = [&](int from, int to) {
            // Clipping also handles runs that reach past the image: the gap then shrinks or
            // becomes empty and nothing is written.
            from = std::max(from, left);
            to = std::min(to, right);
            for (int x = from; x <= to; ++x)
                row[x] = value;
        };
        const CRunRow& runs = regionRows[y - bounds.y0];
        int next = left;
        for (int r = 0; r < runs.count; ++r) {
            // With the run 11..12 and the limits 9..14, this fills 9..10 and the call after the
            // loop fills 13..14. A row without runs is filled completely by that last call.
            fill(next, runs.runs[r].x0 - 1);
            next = runs.runs[r].x1 + 1;
        }
        fill(next, right);
    }
    return 0;
}

int CBorderedImage::FillOutsideRegion(const CRunRegion& region, uint8_t value) {
    // A region without a row table changes nothing, yet the result is still 0.
    if (!region.rows)
        return 0;
    return FillOutsideRuns(region.rows, region.bounds, value);
}

int CBorderedImage::ThresholdRegion(uint8_t* const* sourceRows, const CRunRow* regionRows,
                                    const CIntRect& bounds, int level, uint8_t outside, uint8_t below,
                                    uint8_t above, uint32_t minimumPitch) {
    const int result = Allocate(bounds, minimumPitch);
    if (result != 0)
        return result;
    // One table look-up replaces a comparison per pixel. A level of 0 or less sends every grey
    // value to above, and one over 255 sends every value to below.
    uint8_t map[256];
    for (int g = 0; g < 256; ++g)
        map[g] = g < level ? below : above;
    // This writes only outside the runs and the loop below writes only inside them, so together
    // they cover the image.
    FillOutsideRuns(regionRows, bounds, outside);
    for (int y = bounds.y0; y <= bounds.y1; ++y) {
        const CRunRow& runs = regionRows[y - bounds.y0];
        for (int r = 0; r < runs.count; ++r) {
            // Runs are cut to the allocated columns before the look-up, and one lying wholly
            // outside leaves x1 < x0 and is skipped.
            const int x0 = std::max<int>(runs.runs[r].x0, originX);
            const int x1 = std::min<int>(runs.runs[r].x1, originX + width - 1);
            if (x1 >= x0)
                LookupRow(sourceRows[y] + x0, x1 - x0 + 1, Pixel(x0, y), map);
        }
    }
    return 0;
}

bool CBorderedImage::PackBits(CBitImage& bits) const {
    // The dimensions must match exactly, since packing starts at the first pixel and steps by
    // pitch, using the sizes held in bits.
    if (!pixels || bits.width != static_cast<uint32_t>(width) || bits.rows != static_cast<uint32_t>(rows))
        return false;
    return bits.PackBytes(rowTable[0], static_cast<uint32_t>(pitch));
}

bool CBorderedImage::UnpackBits(const CBitImage& bits) {
    if (!pixels || bits.width != static_cast<uint32_t>(width) || bits.rows != static_cast<uint32_t>(rows))
        return false;
    // The last row is followed by its border and the bottom border row: pitch bytes each suffice.
    if (!bits.UnpackToBytes(rowTable[0], static_cast<uint32_t>(pitch), static_cast<uint32_t>(rows)))
        return false;
    // Rows are unpacked with pitch bytes each, which reach into the border columns, so the border
    // is set back to 0.
    SetBorder(0);
    return true;
}

int CBorderedImage::Morph(int xSteps, int ySteps, bool dilate) {
    CBitImage bits;
    // The bit image is created with this image's own size, so the size checks in PackBits and
    // UnpackBits hold.
    if (!pixels || !bits.Allocate(static_cast<uint32_t>(width), static_cast<uint32_t>(rows)))
        return -1;
    PackBits(bits);
    // When the operation fails, the function returns before unpacking and the pixels stay as they
    // were.
    if (!(dilate ? bits.Dilate(xSteps, ySteps) : bits.Erode(xSteps, ySteps)))
        return -1;
    UnpackBits(bits);
    return 0;
}

// Counts are added to what counters already holds, so the caller has to clear them first. Pixels
// of the region that lie outside the image are not counted.
void CBorderedImage::RegionHistogram(const CRunRegion& given, int32_t counters[256]) const {
    CRunRegion rowForm;
    // Only a region not kept by rows needs converting. The converted copy is a local of the whole
    // function because the reference chosen below may refer to it until the end.
    if (!given.byRows && rowForm.AssignRows(given) != 0)
        return;
    const CRunRegion& region = given.byRows ? given : rowForm;
    if (!region.rows || !pixels)
        return;
    for (int y = std::max<int>(region.bounds.y0, originY); y <= region.bounds.y1 && y < originY + rows; ++y) {
        const CRunRow& runs = region.rows[y - region.bounds.y0];
        for (int r = 0; r < runs.count; ++r) {
            const int x0 = std::max<int>(runs.runs[r].x0, originX);
            const int x1 = std::min<int>(runs.runs[r].x1, originX + width - 1);
            for (int x = x0; x <= x1; ++x)
                ++counters[*Pixel(x, y)];
        }
    }
}

void CBorderedImage::Invert01() {
    for (int k = 0; k < rows; ++k)
        for (int x = 0; x < width; ++x)
            rowTable[k][x] = rowTable[k][x] == 0 ? 1 : 0;
}

// Each block is thresholded between its own darkest and brightest pixel. fraction is in
// ten-thousandths of that range, so 5000 means halfway.
int CBorderedImage::ThresholdBlocksMinMax(uint8_t* const* sourceRows, const CIntRect& rectangle, int fraction,
                                          uint8_t border, uint8_t below, uint8_t above, int blockSize,
                                          int minimumContrast) {
    const int result = Allocate(rectangle, 0);
    if (result != 0)
        return result;
    // The minimum also guarantees that the block loops move forward when a caller passes 0 or a
    // negative size.
    blockSize = std::max(blockSize, 10);
    SetBorder(border);
    for (int by = rectangle.y0; by <= rectangle.y1; by += blockSize) {
        // Blocks at the far edges are cut short: a width of 24 in steps of 10 gives columns of 10,
        // 10 and 4.
        const int ey = std::min<int>(by + blockSize - 1, rectangle.y1);
        for (int bx = rectangle.x0; bx <= rectangle.x1; bx += blockSize) {
            const int ex = std::min<int>(bx + blockSize - 1, rectangle.x1);
            int low = 255, high = 0;
            for (int y = by; y <= ey; ++y) {
                for (int x = bx; x <= ex; ++x) {
                    low = std::min<int>(low, sourceRows[y][x]);
                    high = std::max<int>(high, sourceRows[y][x]);
                }
            }
            const bool flat = high - low < minimumContrast;
            // Adding 5000 before dividing rounds to the nearest level. For 100..200 and fraction
            // 5000 this is 100 + 505000 / 10000 = 150.
            const int t = low + (fraction * (high - low) + 5000) / 10000;
            for (int y = by; y <= ey; ++y)
                for (int x = bx; x <= ex; ++x)
                    *Pixel(x, y) = flat ? border : (sourceRows[y][x] < t ? below : above);
        }
    }
    return 0;
}

int CBorderedImage::ThresholdBlocksLevels(uint8_t* const* sourceRows, const CIntRect& rectangle, int fraction,
                                          uint8_t border, uint8_t below, uint8_t above, int blockSize,
                                          int minimumContrast) {
    const int result = Allocate(rectangle, 0);
    if (result != 0)
        return result;
    blockSize = std::max(blockSize, 12);
    // Rounding up gives a partial block its own threshold: with blocks of 12, width 24 needs 2 and
    // width 25 needs 3.
    const int across = (width + blockSize - 1) / blockSize;
    const int down = (rows + blockSize - 1) / blockSize;
    std::unique_ptr<int[]> thresholds(new (std::nothrow) int[static_cast<size_t>(across) * down]);
    if (!thresholds)
        return -1;
    for (int j = 0; j < down; ++j) {
        for (int i = 0; i < across; ++i) {
            // Marking which levels occur is enough, because only the lowest and the highest are
            // looked for afterwards.
            bool present[256] = {};
            const int bx = rectangle.x0 + i * blockSize, by = rectangle.y0 + j * blockSize;
            const int ex = std::min<int>(bx + blockSize - 1, rectangle.x1);
            const int ey = std::min<int>(by + blockSize - 1, rectangle.y1);
            for (int y = by; y <= ey; ++y)
                for (int x = bx; x <= ex; ++x)
                    present[sourceRows[y][x]] = true;
            int lo = 0;
            // The search stops at 254, so a block of nothing but 255 ends with lo = 254 and hi =
            // 255, a range of 1.
            while (lo < 254 && !present[lo])
                ++lo;
            int hi = 255;
            while (hi > lo && !present[hi])
                --hi;
            int t;
            // No byte reaches 256, so that threshold puts the whole block below, and 0 puts it all
            // above. Unlike ThresholdBlocksMinMax, a flat block does not take the border value
            // here.
            if (hi - lo < minimumContrast)
                t = below < above ? 256 : 0; // the whole block gets the smaller value
            else
                t = lo + ((hi - lo) * fraction + 5000) / 10000;
            thresholds[static_cast<size_t>(j) * across + i] = t;
        }
    }
    SetBorder(border);
    for (int y = rectangle.y0; y <= rectangle.y1; ++y) {
        // Selects the row of thresholds for this line of blocks. The offsets are taken from the
        // rectangle's corner, just as when the blocks were laid out.
        const int* line = &thresholds[static_cast<size_t>((y - rectangle.y0) / blockSize) * across];
        for (int x = rectangle.x0; x <= rectangle.x1; ++x)
            *Pixel(x, y) = sourceRows[y][x] < line[(x - rectangle.x0) / blockSize] ? below : above;
    }
    return 0;
}

int CBorderedImage::ThresholdRegionBlocks(uint8_t* const* sourceRows, const CRunRow* regionRows,
                                          const CIntRect& bounds, int fraction, uint8_t border, uint8_t below,
                                          uint8_t above, int blockSize, int minimumContrast) {
    const int result =
        ThresholdBlocksLevels(sourceRows, bounds, fraction, border, below, above, blockSize, minimumContrast);
    // Pixels outside the runs become 0 together with the border, which replaces the border value
    // set by the thresholding.
    if (result == 0)
        FillOutsideRuns(regionRows, bounds, 0);
    return result;
}

// Adds the absolute differences along both diagonals of each 2 x 2 square and maps the sum through
// table. The sum can reach 255 + 255 = 510, so table needs at least 511 entries.
int CBorderedImage::EdgeWithTable(uint8_t* const* sourceRows, const CIntRect& rectangle,
                                  const uint8_t* table) {
    const int result = Allocate(rectangle, 0);
    if (result != 0)
        return result;
    // The last row has no row below to compare with, so it is left out here and cleared at the
    // end.
    for (int y = rectangle.y0; y < rectangle.y1; ++y) {
        const uint8_t* top = sourceRows[y];
        const uint8_t* bottom = sourceRows[y + 1];
        uint8_t* out = rowTable[y - originY];
        out[0] = 0;
        for (int x = rectangle.x0; x < rectangle.x1; ++x) {
            const int s = std::abs(top[x] - bottom[x + 1]) + std::abs(top[x + 1] - bottom[x]);
            // The result goes to the right column of the square, so column 0 receives none and is
            // set to 0 above.
            out[x + 1 - originX] = table[s];
        }
        out[width] = 0;
        // Allocate was given no minimum pitch, so rows are width + 2 bytes apart and this byte is
        // the left border of the next row.
        out[width + 1] = 0;
    }
    std::memset(rowTable[rows - 1], 0, static_cast<size_t>(width));
    return 0;
}

int CBorderedImage::EdgeImage(uint8_t* const* sourceRows, const CIntRect& rectangle, int n, uint8_t low,
                              uint8_t high) {
    uint8_t table[512];
    // The table is indexed by the unhalved sum, so n is doubled: n = 100 gives high from a sum of
    // 200 on.
    for (int s = 0; s < 512; ++s)
        table[s] = s < 2 * n ? low : high;
    return EdgeWithTable(sourceRows, rectangle, table);
}

int CBorderedImage::EdgeMagnitudeImage(uint8_t* const* sourceRows, const CIntRect& rectangle) {
    uint8_t table[512];
    for (int s = 0; s < 512; ++s)
        table[s] = static_cast<uint8_t>(s >> 1);
    // Halving brings the largest sum, 510, to 255, which just fits a byte.
    return EdgeWithTable(sourceRows, rectangle, table);
}

// Removes the pixels of value 1 that are connected to the outside of the region, leaving objects
// wholly inside. It expects an image of 0 and 1, because 2 serves as the marker for outside and
// ends up as 0.
void CBorderedImage::ClearBorderConnected(const CRunRegion& region) {
    if (!pixels)
        return;
    // Every pixel is queued at most once (it is cleared before it is pushed), so a queue the
    // size of the image never overflows and the fill always reaches every connected pixel.
    const size_t total = static_cast<size_t>(rows + 2) * pitch;
    // Should the queue not be available, the image is left as it was, since the markers are
    // written only afterwards.
    std::unique_ptr<uint32_t[]> queue(new (std::nothrow) uint32_t[static_cast<size_t>(width) * rows + 2]);
    if (!queue)
        return;
    size_t head = 0, tail = 0;
    // Marks the border and what lies outside the runs. These markers are the starting points of
    // the fill.
    FillOutsideRegion(region, 2);
    uint8_t* const base = pixels;
    auto take = [&](size_t at) {
        // Only ones are taken, and they are cleared before being queued, so reaching a pixel again
        // from another side does nothing.
        if (base[at] == 1) {
            base[at] = 0;
            queue[tail++] = static_cast<uint32_t>(at);
        }
    };
    // Visits the four direct neighbours, so pixels touching only at a corner are not connected.
    // The tests guard just the two ends of the block. Stepping sideways off a row lands in border
    // or padding bytes, not on a pixel of the next row.
    auto spread = [&](size_t at) {
        if (at >= static_cast<size_t>(pitch))
            take(at - pitch);
        if (at >= 1)
            take(at - 1);
        if (at + pitch < total)
            take(at + pitch);
        if (at + 1 < total)
            take(at + 1);
    };
    // Border rows are scanned as well, because their markers lie against the first and last image
    // rows.
    for (int k = 0; k < rows + 2; ++k) {
        const size_t start = static_cast<size_t>(k) * pitch;
        for (size_t at = start; at < start + pitch; ++at) {
            if (base[at] == 2) {
                // The marker is wiped as soon as it is read, so no 2 remains in the result.
                base[at] = 0;
                spread(at);
            }
        }
        // Emptying the queue after each row follows the connected pixels as far as they go, up or
        // down. Later markers are still found, because the fill takes only ones and leaves every 2
        // to the scan.
        while (head < tail)
            spread(queue[head++]);
    }
}
