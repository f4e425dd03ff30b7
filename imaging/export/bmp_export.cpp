/*
 * Bitmaps are streamed row by row: headers and palette first, then pixel rows built in one reused
 * buffer. The output has the camera driver's sensor size divided by the step, and the image window
 * is placed at its own position inside it, with black around it. Marks are merged by looking up
 * overlay indices in the draw's palette, which forces 24-bit output. The first failed write ends
 * the row loop, and the buffer is still released.
 */
#include "imaging/export/bmp_export.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image_services.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;

void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The low half goes first: 0x12345678 is stored as 78 56 34 12.
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

int RowBytes(int width, int bits) {
    // Bitmap rows are padded to a multiple of four bytes: a width of 10 takes 4 bytes at 1 bit, 12
    // at 8 bits and 32 at 24 bits.
    if (bits == 1)
        return ((width + 7) / 8 + 3) & ~3;
    if (bits == 8)
        return (width + 3) & ~3;
    return (3 * width + 3) & ~3;
}

// Headers and palette; false when a write fails.
bool WriteHeaders(CZorOStream& s, int width, int height, int bits) {
    const int paletteEntries = bits == 24 ? 0 : 1 << bits;
    // Pixels start after the palette: at byte 54 for 24 bits, 1078 for 8 bits and 62 for 1 bit.
    const uint32_t offset = kFileHeaderSize + kInfoHeaderSize + 4 * paletteEntries;
    uint8_t h[kFileHeaderSize + kInfoHeaderSize] = {};
    h[0] = 'B';
    h[1] = 'M';
    Put32(h + 2, offset + uint32_t(height) * uint32_t(RowBytes(width, bits)));
    Put32(h + 10, offset);
    Put32(h + 14, kInfoHeaderSize);
    Put32(h + 18, uint32_t(width));
    // A positive height means that the bottom row is stored first, which is why WriteImageBmp
    // counts its rows down.
    Put32(h + 22, uint32_t(height));
    Put16(h + 26, 1);
    Put16(h + 28, uint32_t(bits));
    if (s.Write(h, sizeof h) != 0)
        return false;
    if (paletteEntries == 0)
        return true;
    std::vector<uint8_t> palette(size_t(4) * paletteEntries, 0);
    for (int i = 0; i < paletteEntries; ++i) {
        // With 1 bit the two entries are black and white, and with 8 bits each index is its own
        // grey level. The fourth byte of an entry stays 0.
        const uint8_t v = bits == 1 ? uint8_t(i * 255) : uint8_t(i);
        palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = v;
    }
    return s.Write(palette.data(), int(palette.size())) == 0;
}

// Sensor size divided by the step.
void OutputSize(int step, int* width, int* height) {
    // The size starts at zero and non-positive values give 0, so the bitmap is then empty.
    // Division rounds down: 645 columns at step 4 give 161.
    int16_t w = 0;
    int16_t h = 0;
    GetDriverSensorSize(GetCurrentCameraDriver(), &w, &h);
    *width = w > 0 ? w / step : 0;
    *height = h > 0 ? h / step : 0;
}

} // namespace

int WriteImageBmp(CZorOStream& stream, CImageDraw& draw, int step, bool withMarks) {
    step = std::max(step, 1);
    const CZORImage* image = draw.GetImage();
    if (!image)
        return -4;
    int width = 0;
    int height = 0;
    OutputSize(step, &width, &height);
    // Without an overlay the row table is null, and a request for marks falls back to the plain
    // image.
    uint8_t** overlay = withMarks ? draw.GetOverlayRows() : nullptr;
    const int overlayRows = draw.GetOverlayRowCount();
    const bool colour = image->IsColor();
    const int bits = overlay || colour ? 24 : 8;
    if (!WriteHeaders(stream, width, height, bits))
        return -4;

    // The window sampled: the image's, and for grey output the manager's within it.
    int x0 = image->x0, y0 = image->y0, x1 = image->x1, y1 = image->y1;
    if (bits == 8) {
        const _POINTPAIR w = draw.GetWindow();
        x0 = std::max<int>(x0, w.first.x);
        y0 = std::max<int>(y0, w.first.y);
        x1 = std::min<int>(x1, w.second.x);
        y1 = std::min<int>(y1, w.second.y);
    }
    uint8_t** grey = image->GetRows();
    uint8_t** red = image->GetRedRows();
    uint8_t** green = image->GetGreenRows();
    uint8_t** blue = image->GetBlueRows();
    const bool planes3 = colour && red && green && blue;

    const int rowBytes = RowBytes(width, bits);
    uint8_t* row = new (std::nothrow) uint8_t[size_t(std::max(rowBytes, 1))];
    if (!row)
        return -4;
    // The window keeps its place in the sensor: with x0 = 64 and step 4 it starts at output column
    // 16.
    const int firstColumn = x0 / step;
    int result = 0;
    for (int j = height - 1; j >= 0 && result == 0; --j) {
        // Clearing leaves black outside the window and zeros in the padding.
        std::memset(row, 0, size_t(rowBytes));
        // Each output row samples the last source row of its block: at step 4, row 0 reads source
        // row 3 and row 119 reads 479.
        const int y = step * (j + 1) - 1;
        const bool rowInside = y >= y0 && y <= y1;
        if (bits == 8) {
            // Grey rows are plain samples of the source row: copied, not looked at pixel by pixel.
            const uint8_t* source = rowInside && grey ? grey[y] : nullptr;
            // An empty window puts the last column before the first, so nothing is copied. With x0
            // = 64, x1 = 127 and step 4 the last column is 16 + 15 = 31.
            const int last = x1 >= x0 ? std::min(width - 1, firstColumn + (x1 - x0) / step) : firstColumn - 1;
            if (source && step == 1 && last >= firstColumn)
                std::memcpy(row + firstColumn, source + x0, size_t(last - firstColumn + 1));
            else if (source)
                for (int k = firstColumn; k <= last; ++k)
                    row[k] = source[x0 + (k - firstColumn) * step];
            if (stream.Write(row, rowBytes) != 0)
                result = -4;
            continue;
        }
        for (int k = firstColumn; rowInside && k < width; ++k) {
            const int x = x0 + (k - firstColumn) * step;
            if (x > x1)
                break;
            if (x < x0)
                continue;
            const uint8_t g = grey && grey[y] ? grey[y][x] : 0;
            if (bits == 8) {
                row[k] = g;
                continue;
            }
            uint8_t r = g, gr = g, b = g;
            if (planes3 && red[y] && green[y] && blue[y]) {
                r = red[y][x];
                gr = green[y][x];
                b = blue[y][x];
            }
            // Index 0 lets the image show through. The row check is needed because the overlay
            // table has its own length.
            if (overlay && y < overlayRows && overlay[y][x] != 0) {
                const CPaletteEntry& e = draw.GetPaletteEntry(overlay[y][x]);
                r = e.red;
                gr = e.green;
                b = e.blue;
            }
            // Bitmap pixels are stored blue, green, red.
            row[3 * k] = b;
            row[3 * k + 1] = gr;
            row[3 * k + 2] = r;
        }
        if (stream.Write(row, rowBytes) != 0)
            result = -4;
    }
    delete[] row;
    return result;
}

int WriteBlankBmp(CZorOStream& stream, int step) {
    step = std::max(step, 1);
    int width = 0;
    int height = 0;
    OutputSize(step, &width, &height);
    const int rowBytes = RowBytes(width, 1);
    // The row is zeroed on allocation, so each pixel uses palette entry 0, black. Allocating
    // before the headers means that a return of -1 has written nothing to the stream.
    uint8_t* row = new (std::nothrow) uint8_t[size_t(std::max(rowBytes, 1))]();
    if (!row)
        return -1;
    int result = 0;
    if (!WriteHeaders(stream, width, height, 1))
        result = -4;
    for (int j = 0; j < height && result == 0; ++j) {
        if (stream.Write(row, rowBytes) != 0)
            result = -4;
    }
    delete[] row;
    return result;
}
