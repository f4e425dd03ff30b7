// The retry on the kept attempt's corners and the marking of the sampled matrix in the overlay, so
// that a user sees which modules the finder read and, against the decoded symbol, which it misread.
#include "codes/matrix/data_matrix_find.h"

#include "imaging/draw/image_draw.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kMaxDrawRows = 1008;

} // namespace

void InsertRegionGaps(uint8_t* out, const uint8_t* compacted, int rows, int columns, int regionRows,
                      int regionColumns) {
    std::memset(out, 255, static_cast<size_t>(rows) * columns);
    if (regionRows < 1 || regionColumns < 1 || rows < 3 || columns < 3)
        return;
    // Each region is (rows / V - 2) x (columns / U - 2) modules inside its own finder and clock.
    const int dataRows = rows / regionRows - 2, dataColumns = columns / regionColumns - 2;
    const int mappingColumns = dataColumns * regionColumns;
    for (int v = 0; v < regionRows; ++v)
        for (int r = 0; r < dataRows; ++r)
            for (int u = 0; u < regionColumns; ++u)
                for (int c = 0; c < dataColumns; ++c) {
                    const int row = v * (dataRows + 2) + r + 1, column = u * (dataColumns + 2) + c + 1;
                    out[row * columns + column] =
                        compacted[(v * dataRows + r) * mappingColumns + u * dataColumns + c] ? 1 : 0;
                }
}

bool CDataMatrixFind::RetryWithSavedCorners() {
    if (decoded || !(drawFlags & 0x40) || m_kept.score < 1)
        return false;
    // An attempt of the mirrored pass is retried where it was made.
    const bool mirroredAttempt = m_kept.fromMirroredPass != 0;
    if (mirroredAttempt && !BeginMirroredPass())
        return false;
    m_current = m_kept;
    if (mirroredAttempt) {
        MirrorResult(m_current);
        m_current.mappedBack = 0;
    }
    darkOnLight = m_kept.darkOnLight;
    const bool read = outlineMode ? WarpAndDecodeOutline(true) : WarpAndDecode(true);
    if (mirroredAttempt)
        EndMirroredPass();
    return read;
}

void CDataMatrixFind::DrawSampledMatrix(const uint8_t* matrix, const CDMQuad& inset, int columns, int rows,
                                        int step) {
    auto* draw = static_cast<CImageDraw*>(drawTarget);
    if (!draw || !matrix || (eccType != 0 && eccType != 15) || rows < 3 || columns < 3 ||
        rows * columns > kModuleBytes || step < 1 || rows * step > kMaxDrawRows)
        return;
    std::unique_ptr<uint8_t[]> marks(new (std::nothrow) uint8_t[kModuleBytes]);
    std::unique_ptr<uint8_t[]> full(new (std::nothrow) uint8_t[kModuleBytes]);
    if (!marks || !full)
        return;
    int regionRows = 1, regionColumns = 1;
    int count = (rows - 2) * (columns - 2);
    const bool markErrors = (drawFlags & 0x04) != 0;
    if (columns % 2 == 0) {
        // ECC 200: the matrix is compacted to the data regions of a size the decoder knows.
        int index = -1;
        for (int i = 0; i < CDataMatrix200Decoder::kSizeCount && index < 0; ++i)
            if (CDataMatrix200Decoder::RowsOfIndex(i) == rows &&
                CDataMatrix200Decoder::ColumnsOfIndex(i) == columns)
                index = i;
        if (index < 0)
            return;
        regionRows = CDataMatrix200Decoder::VerticalRegionsOfIndex(index);
        regionColumns = CDataMatrix200Decoder::HorizontalRegionsOfIndex(index);
        count = CDataMatrix200Decoder::MappingRowsOfIndex(index) *
                CDataMatrix200Decoder::MappingColumnsOfIndex(index);
        // The ideal modules come from the decoder's codewords of this very size.
        if (markErrors && decoder200.GetSizeIndex() != index)
            return;
    }
    std::memcpy(marks.get(), matrix, static_cast<size_t>(count));
    if (markErrors && columns % 2 == 0) {
        std::unique_ptr<uint8_t[]> ideal(new (std::nothrow) uint8_t[kModuleBytes]);
        if (!ideal || decoder200.Encode(ideal.get(), mirrorMode == 2 ? 1 : 0) != 0)
            return;
        for (int i = 0; i < count; ++i)
            marks[i] = static_cast<uint8_t>((marks[i] != 0) != (ideal[i] != 0));
    }
    InsertRegionGaps(full.get(), marks.get(), rows, columns, regionRows, regionColumns);

    // The warp grid of the inset quadrilateral in 10-bit fixed point; the outer ring is skipped.
    const int R = rows * step, C = columns * step;
    ProbePoint left[kMaxDrawRows], right[kMaxDrawRows];
    GetLeftRightPoints(left, inset.corners[0], inset.corners[3], R);
    GetLeftRightPoints(right, inset.corners[1], inset.corners[2], R);
    const int scale = 1 << level;
    const float x0 = static_cast<float>(windowStart & 0xFFFF),
                y0 = static_cast<float>((windowStart >> 16) & 0xFFFF);
    const float margin = level > 0 ? static_cast<float>(pyramidMargin * scale) : 0.0f;
    const float span = static_cast<float>(C - 1 > 0 ? C - 1 : 1);
    const uint8_t zero = markErrors ? 4 : 3, one = markErrors ? 2 : 5;
    for (int i = step; i < R - step; ++i) {
        const int64_t dx = std::lround((right[i].x - left[i].x) / span * 1024.0f);
        const int64_t dy = std::lround((right[i].y - left[i].y) / span * 1024.0f);
        int64_t X = std::lround(left[i].x * 1024.0f) + dx * step,
                Y = std::lround(left[i].y * 1024.0f) + dy * step;
        const uint8_t* moduleRow = full.get() + (i / step) * columns;
        for (int j = step; j < C - step; ++j, X += dx, Y += dy) {
            const uint8_t v = moduleRow[j / step];
            if (v == 255)
                continue;
            // The mirrored pass samples the window's mirror image.
            float wx = static_cast<float>(X) / 1024.0f;
            if (mirroredPass)
                wx = static_cast<float>(width - 1) - wx;
            const float x = static_cast<float>(scale / 2) + scale * (x0 + wx) + 0.5f - margin;
            const float y = static_cast<float>(scale / 2) + scale * (y0 + static_cast<float>(Y) / 1024.0f) +
                            0.5f - margin;
            draw->SetPixel(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), v ? one : zero);
        }
    }
}
