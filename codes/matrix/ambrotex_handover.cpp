// The DataMatrix finder's hand-over to the Ambrotex decoder: the sampled module matrix, its border
// put back, goes into the decoder's matrix block of 48 x 48 cells.
#include "codes/matrix/data_matrix_find.h"

#include "foundation/stats/timing_statistic.h"

#include <cstring>
#include <memory>
#include <new>

void CDataMatrixFind::SetAmbrotexContext(const AxSymbolRecord& symbol, const AxOptionsRecord& options,
                                         const AxDrawRecord& draw, AxContext* context) {
    m_axSymbol = symbol;
    m_axOptions = options;
    m_axDraw = draw;
    m_axContext.reset(context);
}

int CDataMatrixFind::DecodeAmbrotex(int columns, int rows, const uint8_t* matrix) {
    m_current.figures[0] = m_current.figures[1] = 0;
    if (!m_axContext || !matrix)
        return -1;
    // The block holds at most 48 x 48 modules: a larger measured size is refused, never copied.
    if (columns < 3 || rows < 3 || columns > kAxMaxCells || rows > kAxMaxCells)
        return -1;
    std::unique_ptr<char[]> text(new (std::nothrow) char[kAxTextBytes]());
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kAxMatrixBytes]());
    if (!text || !block)
        return -64;
    const int16_t header[3] = {0, static_cast<int16_t>(columns), static_cast<int16_t>(rows)};
    std::memcpy(block.get(), header, sizeof header);
    uint8_t* cells = block.get() + 6;
    // The decoder reads no data from the border; it is set, as on the symbol.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const bool border = r == 0 || c == 0 || r == rows - 1 || c == columns - 1;
            cells[r * kAxMatrixStride + c] = border ? 1 : matrix[(r - 1) * (columns - 2) + c - 1] != 0;
        }
    AxOptionsRecord options = m_axOptions;
    options.w[AX_BITS_PER_CELL] = static_cast<int16_t>(options.w[AX_BITS_PER_CELL] * 2);
    const AxDrawRecord noMarks{};
    const AxExtraRecord extra{};
    const int16_t r =
        AxDecodeMatrix(block.get(), text.get(), &m_axSymbol, &options, &noMarks, &extra, m_axContext.get());
    if (r < 0)
        return -1;
    m_current.text = text.get();
    m_current.figures[0] = r;
    return 0;
}
