/*
 * Turns the data modules of a Data Matrix ECC 200 symbol into text, and can write the codewords
 * back as modules. Prepare comes first, since it obtains the buffers and clears the size; then a
 * size is set, which fetches the shared placement table; then Decode runs. Decode gathers modules
 * into m_codewords, Correct repairs them in place block by block, and DecodeData walks the data
 * part with one routine per encodation, each moving a common position and appending to m_text.
 * Encode uses the same m_codewords, so after a successful Decode it draws the corrected symbol.
 */
#include "codes/matrix/data_matrix200_decoder.h"

#include "codes/common/reed_solomon.h"
#include "foundation/os/ks_os.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// codewords and check are totals over the blocks, and codewords includes check. Each region gives
// up two rows and two columns to its border: 32 x 32 with 2 x 2 regions leaves 28 x 28 = 784
// modules, which is 98 codewords of 8 bits.
struct SizeInfo {
    int rows, columns, codewords, check, blocks, regionsV, regionsH;
};

// The 24 squares, then the 6 rectangles.
constexpr SizeInfo kSizes[CDataMatrix200Decoder::kSizeCount] = {
    {10, 10, 8, 5, 1, 1, 1},        {12, 12, 12, 7, 1, 1, 1},       {14, 14, 18, 10, 1, 1, 1},
    {16, 16, 24, 12, 1, 1, 1},      {18, 18, 32, 14, 1, 1, 1},      {20, 20, 40, 18, 1, 1, 1},
    {22, 22, 50, 20, 1, 1, 1},      {24, 24, 60, 24, 1, 1, 1},      {26, 26, 72, 28, 1, 1, 1},
    {32, 32, 98, 36, 1, 2, 2},      {36, 36, 128, 42, 1, 2, 2},     {40, 40, 162, 48, 1, 2, 2},
    {44, 44, 200, 56, 1, 2, 2},     {48, 48, 242, 68, 1, 2, 2},     {52, 52, 288, 84, 2, 2, 2},
    {64, 64, 392, 112, 2, 4, 4},    {72, 72, 512, 144, 4, 4, 4},    {80, 80, 648, 192, 4, 4, 4},
    {88, 88, 800, 224, 4, 4, 4},    {96, 96, 968, 272, 4, 4, 4},    {104, 104, 1152, 336, 6, 4, 4},
    {120, 120, 1458, 408, 6, 6, 6}, {132, 132, 1800, 496, 8, 6, 6}, {144, 144, 2178, 620, 10, 6, 6},
    {8, 18, 12, 7, 1, 1, 1},        {8, 32, 21, 11, 1, 1, 2},       {12, 26, 30, 14, 1, 1, 1},
    {12, 36, 40, 18, 1, 1, 2},      {16, 36, 56, 24, 1, 1, 2},      {16, 48, 77, 28, 1, 1, 2},
};

// Guards the lookups in kSizes, as the size getters accept an arbitrary index.
bool ValidIndex(int index) {
    return index >= 0 && index < CDataMatrix200Decoder::kSizeCount;
}

// The standard placement: each codeword an 8-module "utah" shape walking the mapping matrix on
// diagonals, four corner shapes where the walk meets the edges, and wrap-around for negative rows
// and columns. cell[] receives codeword * 8 + bit + 1 (0 unused); bit 7 is the most significant.
class Placement {
public:
    Placement(int rows, int columns) : m_rows(rows), m_cols(columns), m_cell(rows * columns, 0) {}

    // Starts at row 4, column 0 and sweeps up-right, then down-left, until both coordinates are
    // past the edges. The corner tests come before each upward sweep, and cw rises with each shape
    // placed, so the order of the tests and sweeps fixes the codeword numbering.
    void Run() {
        int cw = 0, row = 4, col = 0;
        do {
            if (row == m_rows && col == 0)
                Corner1(cw++);
            if (row == m_rows - 2 && col == 0 && m_cols % 4)
                Corner2(cw++);
            if (row == m_rows - 2 && col == 0 && m_cols % 8 == 4)
                Corner3(cw++);
            if (row == m_rows + 4 && col == 2 && m_cols % 8 == 0)
                Corner4(cw++);
            do {
                // The sweep also passes through positions outside the matrix; those are skipped,
                // as are cells an earlier shape already filled.
                if (row < m_rows && col >= 0 && !m_cell[row * m_cols + col])
                    Utah(row, col, cw++);
                row -= 2;
                col += 2;
            } while (row >= 0 && col < m_cols);
            // With the step of the loop above already taken, this offset moves on to the next
            // diagonal, which is walked downwards.
            row += 1;
            col += 3;
            do {
                if (row >= 0 && col < m_cols && !m_cell[row * m_cols + col])
                    Utah(row, col, cw++);
                row += 2;
                col -= 2;
            } while (row < m_rows && col >= 0);
            row += 3;
            col += 1;
        } while (row < m_rows || col < m_cols);
        m_count = cw;
    }

    // table[8 c + bit] = module index.
    void Fill(std::vector<int>& table, int codewords) const {
        // Cells numbered past the wanted codewords, and unused cells holding 0, leave no entry.
        // Subtracting 1 undoes the offset stored by Module, so cell value 1 is bit 0 of codeword
        // 0.
        table.assign(static_cast<size_t>(codewords) * 8, -1);
        for (int i = 0; i < m_rows * m_cols; ++i)
            if (m_cell[i] > 0 && m_cell[i] - 1 < codewords * 8)
                table[m_cell[i] - 1] = i;
    }
    int Count() const { return m_count; }

private:
    // Stores one bit at a position that may lie above or left of the matrix. With 8 rows and
    // columns, codeword 0 is placed at (4, 0), so its bit 7 falls at (2, -2) and wraps to (2, 6).
    void Module(int row, int col, int cw, int bit) {
        if (row < 0) {
            row += m_rows;
            // The wrap also shifts the other coordinate: by 0 for 8 rows and by -2 for 10. As the
            // shift can be negative, the column is tested after it.
            col += 4 - ((m_rows + 4) % 8);
        }
        if (col < 0) {
            col += m_cols;
            row += 4 - ((m_cols + 4) % 8);
        }
        // The added 1 keeps bit 0 of codeword 0 distinct from a free cell, which Run recognises by
        // its 0.
        m_cell[row * m_cols + col] = cw * 8 + bit + 1;
    }
    // (r, c) is the shape's lower right module and carries the least significant bit; Run tests
    // only that cell before placing the whole shape.
    void Utah(int r, int c, int cw) {
        Module(r - 2, c - 2, cw, 7);
        Module(r - 2, c - 1, cw, 6);
        Module(r - 1, c - 2, cw, 5);
        Module(r - 1, c - 1, cw, 4);
        Module(r - 1, c, cw, 3);
        Module(r, c - 2, cw, 2);
        Module(r, c - 1, cw, 1);
        Module(r, c, cw, 0);
    }
    // The corner shapes split one codeword between opposite corners of the matrix. Their
    // coordinates are all inside it, so Module wraps none of them.
    void Corner1(int cw) {
        Module(m_rows - 1, 0, cw, 7);
        Module(m_rows - 1, 1, cw, 6);
        Module(m_rows - 1, 2, cw, 5);
        Module(0, m_cols - 2, cw, 4);
        Module(0, m_cols - 1, cw, 3);
        Module(1, m_cols - 1, cw, 2);
        Module(2, m_cols - 1, cw, 1);
        Module(3, m_cols - 1, cw, 0);
    }
    void Corner2(int cw) {
        Module(m_rows - 3, 0, cw, 7);
        Module(m_rows - 2, 0, cw, 6);
        Module(m_rows - 1, 0, cw, 5);
        Module(0, m_cols - 4, cw, 4);
        Module(0, m_cols - 3, cw, 3);
        Module(0, m_cols - 2, cw, 2);
        Module(0, m_cols - 1, cw, 1);
        Module(1, m_cols - 1, cw, 0);
    }
    // Shares its left-hand modules with Corner2 but takes two along the top and three more down
    // the right side. The column conditions in Run exclude each other, so one position never gets
    // both.
    void Corner3(int cw) {
        Module(m_rows - 3, 0, cw, 7);
        Module(m_rows - 2, 0, cw, 6);
        Module(m_rows - 1, 0, cw, 5);
        Module(0, m_cols - 2, cw, 4);
        Module(0, m_cols - 1, cw, 3);
        Module(1, m_cols - 1, cw, 2);
        Module(2, m_cols - 1, cw, 1);
        Module(3, m_cols - 1, cw, 0);
    }
    void Corner4(int cw) {
        Module(m_rows - 1, 0, cw, 7);
        Module(m_rows - 1, m_cols - 1, cw, 6);
        Module(0, m_cols - 3, cw, 5);
        Module(0, m_cols - 2, cw, 4);
        Module(0, m_cols - 1, cw, 3);
        Module(1, m_cols - 3, cw, 2);
        Module(1, m_cols - 2, cw, 1);
        Module(1, m_cols - 1, cw, 0);
    }

    int m_rows, m_cols;
    // Row-major, one entry per mapping module.
    std::vector<int> m_cell;
    int m_count = 0;
};

// Built once per size and kept for the program's life; every decoder shares them.
const int* PlacementTable(int index) {
    // call_once lets decoders on several threads ask for the same size: one builds the table and
    // the others wait. The vector is not changed afterwards, so the returned pointer stays good.
    // The index must already be valid.
    static std::once_flag once[CDataMatrix200Decoder::kSizeCount];
    static std::vector<int> tables[CDataMatrix200Decoder::kSizeCount];
    std::call_once(once[index], [index] {
        Placement p(CDataMatrix200Decoder::MappingRowsOfIndex(index),
                    CDataMatrix200Decoder::MappingColumnsOfIndex(index));
        p.Run();
        p.Fill(tables[index], kSizes[index].codewords);
    });
    return tables[index].data();
}

constexpr int kPad = 129;
// GS stands for an FNC1 inside the data; RS and EOT close the text of a macro symbol.
constexpr int kGS = 29;
constexpr int kRS = 30;
constexpr int kEOT = 4;

enum Mode { kAscii, kC40, kText, kX12, kEdifact, kBase256 };

} // namespace

CDataMatrix200Decoder::CDataMatrix200Decoder() = default;
CDataMatrix200Decoder::~CDataMatrix200Decoder() = default;

// An invalid index reads as 10 x 10 with one region, so the mapping getters give 8 x 8, whereas
// the codeword and block getters give 0.
int CDataMatrix200Decoder::RowsOfIndex(int index) {
    return ValidIndex(index) ? kSizes[index].rows : 10;
}
int CDataMatrix200Decoder::ColumnsOfIndex(int index) {
    return ValidIndex(index) ? kSizes[index].columns : 10;
}
int CDataMatrix200Decoder::VerticalRegionsOfIndex(int index) {
    return ValidIndex(index) ? kSizes[index].regionsV : 1;
}
int CDataMatrix200Decoder::HorizontalRegionsOfIndex(int index) {
    return ValidIndex(index) ? kSizes[index].regionsH : 1;
}
// Rows left once each region's border is removed: 144 rows in 6 regions give 132. This is the
// height of the matrix Decode expects.
int CDataMatrix200Decoder::MappingRowsOfIndex(int index) {
    return RowsOfIndex(index) - 2 * VerticalRegionsOfIndex(index);
}
int CDataMatrix200Decoder::MappingColumnsOfIndex(int index) {
    return ColumnsOfIndex(index) - 2 * HorizontalRegionsOfIndex(index);
}
int CDataMatrix200Decoder::CodewordsOfIndex(int index) {
    return ValidIndex(index) ? kSizes[index].codewords : 0;
}
int CDataMatrix200Decoder::CheckCodewordsOfIndex(int index) {
    return ValidIndex(index) ? kSizes[index].check : 0;
}
int CDataMatrix200Decoder::BlocksOfIndex(int index) {
    return ValidIndex(index) ? kSizes[index].blocks : 0;
}

// Drops the earlier state first, so a failed call leaves a decoder that refuses to decode. The
// size is cleared too and must be set again after this call.
int CDataMatrix200Decoder::Prepare() {
    m_codec.reset();
    m_codewords.reset();
    m_text.reset();
    m_sizeIndex = -1;
    m_placement = nullptr;
    auto codec = std::unique_ptr<CReedSolomonPGZ>(new (std::nothrow) CReedSolomonPGZ);
    if (!codec || !codec->Init(8, 301, 68))
        return kErrPrepare;
    m_codewords.reset(new (std::nothrow) uint8_t[kMaxCodewords]);
    m_text.reset(new (std::nothrow) char[kMaxText]);
    if (!m_codewords || !m_text) {
        m_codewords.reset();
        m_text.reset();
        return kErrPrepare;
    }
    // Stored last: a non-null m_codec means both buffers were obtained as well.
    m_codec = std::move(codec);
    std::memset(m_codewords.get(), 0, kMaxCodewords);
    m_text[0] = 0;
    m_textLength = 0;
    return 0;
}

// Repeating the current size costs nothing, and a refused index leaves the earlier size in force.
int CDataMatrix200Decoder::SetSizeIndex(int index) {
    if (!ValidIndex(index))
        return kErrSize;
    if (index != m_sizeIndex) {
        m_sizeIndex = index;
        m_rows = kSizes[index].rows;
        m_columns = kSizes[index].columns;
        m_codewordCount = kSizes[index].codewords;
        m_mappingRows = MappingRowsOfIndex(index);
        m_mappingColumns = MappingColumnsOfIndex(index);
        m_placement = PlacementTable(index);
    }
    return 0;
}

// Rows and columns are matched in that order, so 8 x 18 is found and 18 x 8 is refused.
int CDataMatrix200Decoder::SetSize(int rows, int columns) {
    for (int i = 0; i < kSizeCount; ++i)
        if (kSizes[i].rows == rows && kSizes[i].columns == columns)
            return SetSizeIndex(i);
    return kErrSize;
}

// Gives the row-major module of a codeword's bit in the unmirrored matrix, bit 7 being the most
// significant, or -1 when out of range or no size is set.
int CDataMatrix200Decoder::ModuleOf(int codeword, int bit) const {
    if (!m_placement || codeword < 0 || codeword >= m_codewordCount || bit < 0 || bit > 7)
        return -1;
    return m_placement[codeword * 8 + bit];
}

// Applying it twice gives the module back, so reading and writing can share it. In an 8 x 8 matrix
// module 1 (row 0, column 1) goes to row 6, column 7, module 55, and 55 goes back to 1.
int CDataMatrix200Decoder::Mirror(int module) const {
    const int W = m_mappingColumns, H = m_mappingRows;
    const int r = module / W, k = module % W;
    // A square is reflected across its anti-diagonal, which keeps the finder's L in place; a
    // rectangle cannot be, and is flipped left to right.
    return W == H ? (W - 1 - k) * W + (W - 1 - r) : r * W + (W - 1 - k);
}

// The matrix holds mapping rows x mapping columns entries without the borders, and a non-zero
// entry counts as a set bit.
int CDataMatrix200Decoder::ReadCodewords(const uint8_t* matrix, int mirrored) {
    if (!m_codewords || !m_codec)
        return kErrPrepare;
    if (m_sizeIndex < 0 || !m_placement)
        return kErrNoBlocks;
    for (int c = 0; c < m_codewordCount; ++c) {
        int v = 0;
        for (int bit = 0; bit < 8; ++bit) {
            int m = m_placement[c * 8 + bit];
            if (mirrored)
                m = Mirror(m);
            // The image is left as it is; for a mirrored one only the place each bit is read from
            // changes.
            if (matrix[m])
                v |= 1 << bit;
        }
        m_codewords[c] = static_cast<uint8_t>(v);
    }
    return 0;
}

// The inverse of ReadCodewords, with the same placement and mirroring. The caller supplies room
// for the whole mapping matrix, which is cleared first.
int CDataMatrix200Decoder::Encode(uint8_t* matrix, int mirrored) const {
    if (!m_codewords || !m_codec)
        return kErrPrepare;
    if (m_sizeIndex < 0 || !m_placement)
        return kErrNoBlocks;
    const int W = m_mappingColumns, H = m_mappingRows;
    std::memset(matrix, 0, static_cast<size_t>(W) * H);
    for (int c = 0; c < m_codewordCount; ++c)
        for (int bit = 0; bit < 8; ++bit) {
            int m = m_placement[c * 8 + bit];
            if (mirrored)
                m = Mirror(m);
            matrix[m] = (m_codewords[c] >> bit) & 1;
        }
    // Only the 12, 16, 20 and 24 squares have four modules beyond their codewords, in the lower
    // right corner. Two on its diagonal are set dark: for 12 x 12 the mapping is 10 x 10 and they
    // are modules 99 and 88.
    if (8 * m_codewordCount < W * H) {
        int a = H * W - 1, b = (H - 1) * W - 2;
        if (mirrored) {
            a = Mirror(a);
            b = Mirror(b);
        }
        matrix[a] = 1;
        matrix[b] = 1;
    }
    return 0;
}

// Runs the three stages in order and stops at the first failure, returning that stage's code. Each
// stage's time in microseconds goes to m_stageTimes.
int CDataMatrix200Decoder::Decode(const uint8_t* matrix, int mirrored) {
    // A decoder whose buffers could not be had decodes nothing.
    if (!m_codewords || !m_codec || !m_text)
        return kErrPrepare;
    // Cleared before reading, so a failure in reading or correction does not show the text or
    // figures of an earlier symbol.
    m_text[0] = 0;
    m_textLength = 0;
    m_figure1 = m_figure2 = 0;
    m_eccType = -1;
    uint32_t t0 = KSGetMicroTicks();
    if (const int r = ReadCodewords(matrix, mirrored); r != 0)
        return r;
    uint32_t t1 = KSGetMicroTicks();
    m_stageTimes[0] = t1 - t0;
    const int corrected = Correct();
    t0 = KSGetMicroTicks();
    m_stageTimes[1] = t0 - t1;
    if (corrected < 0)
        return corrected;
    const int data = DecodeData();
    m_stageTimes[2] = KSGetMicroTicks() - t0;
    if (data < 0)
        return kErrData;
    // Set only once all stages have succeeded; after a failure it stays -1.
    m_eccType = 0;
    return 0;
}

// Undoes the interleaving, corrects each block and puts it back, so m_codewords ends up corrected
// in its original order. Blocks before a failing one remain corrected, but the figures are
// published only when all succeed.
int CDataMatrix200Decoder::Correct() {
    const SizeInfo& s = kSizes[m_sizeIndex];
    const int B = s.blocks;
    if (B <= 0)
        return kErrNoBlocks;
    const int dataCount = s.codewords - s.check;
    m_checkPerBlock = s.check / B;
    m_errors = m_bits = m_worstBlock = 0;
    // Large enough for each size: the longest block is 243 codewords, 1458 / 6 in the 120 x 120
    // symbol.
    uint8_t block[256];
    for (int b = 0; b < B; ++b) {
        // Data codewords b, b + B, ...; 144 x 144 gives its first 8 blocks one data codeword more.
        int n = 0;
        for (int i = b; i < dataCount; i += B)
            block[n++] = m_codewords[i];
        // The data count is taken from the loop rather than divided out, because blocks of one
        // symbol can differ in length.
        const int k = n;
        for (int i = dataCount + b; i < s.codewords; i += B)
            block[n++] = m_codewords[i];
        const int r = m_codec->Decode(block, n, k);
        if (r < 0)
            return kErrBlock;
        m_errors += r;
        // Read right after this block's Decode, before the codec goes on to the next block.
        m_bits += m_codec->GetCorrectedBits();
        if (r > m_worstBlock)
            m_worstBlock = r;
        // Must take the codewords in the same order as the gathering loops above, or corrected
        // values would land in the wrong places.
        n = 0;
        for (int i = b; i < dataCount; i += B)
            m_codewords[i] = block[n++];
        for (int i = dataCount + b; i < s.codewords; i += B)
            m_codewords[i] = block[n++];
    }
    m_figure1 = m_errors;
    m_figure2 = m_bits;
    return 0;
}

// Keeps the last byte free for the terminator, which DecodeData writes; a full buffer is refused
// rather than cut short.
bool CDataMatrix200Decoder::Put(int c) {
    if (m_textLength >= kMaxText - 1)
        return false;
    m_text[m_textLength++] = static_cast<char>(c);
    return true;
}

// For characters of the message itself. Once an ECI has been seen, a data backslash is written
// twice so that it can be told from the one that opens an ECI number; text the decoder adds goes
// through Put.
bool CDataMatrix200Decoder::PutData(int c) {
    if (m_eci && c == '\\' && !Put(c))
        return false;
    return Put(c);
}

int CDataMatrix200Decoder::DecodeData() {
    // The check codewords lie after the data and are not read as text.
    const int end = kSizes[m_sizeIndex].codewords - kSizes[m_sizeIndex].check;
    int pos = 0;
    int mode = kAscii;
    bool upperShift = false;
    int modifier = 0;
    bool fnc1First = false;
    int macro = 0;
    // Must be false before the first character, as PutData already depends on it.
    m_eci = false;
    int r = 0;
    while (pos < end && r >= 0) {
        switch (mode) {
        case kAscii:
            r = DecodeAscii(pos, end, mode, upperShift, modifier, fnc1First, macro);
            break;
        case kC40:
        case kText:
        case kX12:
            // mode goes in by value, and control returns to ASCII whether the run ended by an
            // unlatch or by too few codewords. A latch that consumes nothing more therefore still
            // makes progress, as ASCII takes the next codeword.
            r = DecodeTriplets(pos, end, mode, upperShift);
            mode = kAscii;
            break;
        case kEdifact:
            r = DecodeEdifact(pos, end);
            mode = kAscii;
            break;
        case kBase256:
            r = DecodeBase256(pos, end);
            mode = kAscii;
            break;
        }
        // This break stands outside the switch, so it leaves the loop; the padding after the first
        // pad is not looked at.
        if (r == 1) // pad: end of data
            break;
    }
    if (r < 0) {
        m_text[m_textLength] = 0;
        return -1;
    }
    // The macro's header was written when its codeword was met; the trailer can only follow once
    // the data has ended.
    if (macro) {
        if (!Put(kRS) || !Put(kEOT))
            return -1;
    }
    m_text[m_textLength] = 0;
    // The text is moved up with its terminator to make room for a symbology identifier. Symbols
    // with neither a leading FNC1 nor an ECI get no prefix.
    if (modifier || m_eci) {
        if (m_textLength + 3 >= kMaxText)
            return -1;
        std::memmove(m_text.get() + 3, m_text.get(), m_textLength + 1);
        m_text[0] = ']';
        m_text[1] = 'd';
        // modifier is 0, 1 or 2, giving ]d2 or ]d3 without an ECI and ]d4, ]d5 or ]d6 with one.
        m_text[2] = static_cast<char>((m_eci ? '4' : '1') + modifier);
        m_textLength += 3;
    }
    return 0;
}

// One ASCII codeword: 0 go on, 1 pad reached, -1 error; a latch sets mode.
int CDataMatrix200Decoder::DecodeAscii(int& pos, int end, int& mode, bool& upperShift, int& modifier,
                                       bool& fnc1First, int& macro) {
    // The codeword's own position, kept because some codewords are accepted or read differently
    // only at the very start.
    const int at = pos;
    const int c = m_codewords[pos++];
    if (c >= 1 && c <= 128) {
        // Codeword 66 is 'A' (65); after an upper shift it is 65 + 128 = 193. The shift serves one
        // character.
        const int v = c - 1 + (upperShift ? 128 : 0);
        upperShift = false;
        return PutData(v) ? 0 : -1;
    }
    if (c == kPad)
        return 1;
    if (c >= 130 && c <= 229) {
        // Two digits in one codeword: 142 gives 12, written as "12", and 130 gives "00".
        const int v = c - 130;
        return Put('0' + v / 10) && Put('0' + v % 10) ? 0 : -1;
    }
    switch (c) {
    case 230:
        mode = kC40;
        return 0;
    case 231:
        mode = kBase256;
        return 0;
    case 232:
        // FNC1 as the first codeword marks the symbol and writes nothing. As the second it does so
        // too, unless the first was also FNC1; anywhere else it is a GS in the text.
        if (at == 0) {
            modifier = 1;
            fnc1First = true;
            return 0;
        }
        if (at == 1 && !fnc1First) {
            modifier = 2;
            return 0;
        }
        return Put(kGS) ? 0 : -1;
    case 234:
        if (at != 0)
            return -1;
        return Put(234) ? 0 : -1;
    case 235:
        upperShift = true;
        return 0;
    case 236:
    case 237: {
        if (at != 0)
            return -1;
        macro = c;
        // The literals are split after each hex escape, because "\x1e05" would be read as one
        // longer escape.
        const char* head = c == 236 ? "[)>\x1e"
                                      "05\x1d"
                                    : "[)>\x1e"
                                      "06\x1d";
        for (const char* p = head; *p; ++p)
            if (!Put(static_cast<unsigned char>(*p)))
                return -1;
        return 0;
    }
    case 238:
        mode = kX12;
        return 0;
    case 239:
        mode = kText;
        return 0;
    case 240:
        mode = kEdifact;
        return 0;
    case 241:
        return DecodeEci(pos, end);
    default: // 0, 233 structured append, 242-255
        (void)end;
        return -1;
    }
}

// C40, Text and X12 until an unlatch or the end: 0 or -1.
int CDataMatrix200Decoder::DecodeTriplets(int& pos, int end, int mode, bool& upperShift) {
    // Lives outside the pair loop: a shift in the third value of one pair applies to the first
    // value of the next.
    int set = 0;
    while (pos < end) {
        if (m_codewords[pos] == 254) {
            ++pos;
            return 0;
        }
        // A lone last codeword is ASCII again.
        if (end - pos < 2)
            return 0;
        // Two codewords carry 1600 a + 40 b + c + 1. For 89, 233 that is v = 23016, giving 14, 15,
        // 16, which is "ABC" in C40.
        const int v = m_codewords[pos] * 256 + m_codewords[pos + 1] - 1;
        pos += 2;
        const int values[3] = {v / 1600, (v % 1600) / 40, v % 40};
        // The largest proper v is 39 * 1600 + 39 * 40 + 39 = 63999; the pair 250, 1 gives 64000
        // and a first value of 40.
        if (values[0] > 39)
            return -1;
        for (int value : values) {
            int ch = -1;
            // X12 has no shift sets, so each value maps straight to a character.
            if (mode == kX12) {
                static const char kX12Low[] = {'\r', '*', '>', ' '};
                if (value < 4)
                    ch = kX12Low[value];
                else if (value < 14)
                    ch = '0' + value - 4;
                else
                    ch = 'A' + value - 14;
                if (!PutData(ch))
                    return -1;
                continue;
            }
            if (set == 0) {
                // Values 0, 1 and 2 write nothing and choose the set for the next value only.
                if (value < 3) {
                    set = value + 1;
                    continue;
                }
                if (value == 3)
                    ch = ' ';
                else if (value < 14)
                    ch = '0' + value - 4;
                else
                    ch = (mode == kText ? 'a' : 'A') + value - 14;
            } else if (set == 1) {
                ch = value; // control characters 0-31
                if (value > 31)
                    return -1;
            } else if (set == 2) {
                // After an upper shift only the punctuation of this set is allowed, not another
                // upper shift or an FNC1.
                if (upperShift && value > 26)
                    return -1;
                if (value <= 14)
                    ch = '!' + value;
                else if (value <= 21)
                    ch = ':' + value - 15;
                else if (value <= 26)
                    ch = '[' + value - 22;
                else if (value == 27) {
                    set = 0;
                    if (!Put(kGS))
                        return -1;
                    continue;
                } else if (value == 30) {
                    // Back to the basic set with the shift still pending, so a further set choice
                    // can come before the character that gets the 128.
                    upperShift = true;
                    set = 0;
                    continue;
                } else {
                    return -1;
                }
            } else {
                if (value > 31)
                    return -1;
                // The third set holds the letters the basic set lacks: lower case for C40, upper
                // case for Text. Value 1 is 'a' or 'A'; 0 and 27 to 31 are the same in both.
                if (mode == kC40)
                    ch = 96 + value;
                else
                    ch = value >= 1 && value <= 26 ? 'A' + value - 1 : 96 + value;
            }
            set = 0;
            if (upperShift) {
                ch += 128;
                upperShift = false;
            }
            if (!PutData(ch))
                return -1;
        }
    }
    return 0;
}

// EDIFACT until the unlatch value or the end: 0 or -1.
int CDataMatrix200Decoder::DecodeEdifact(int& pos, int end) {
    while (pos < end) {
        // Too few codewords for a group of four values: the rest is ASCII.
        if (end - pos <= 2)
            return 0;
        const int start = pos;
        // Three codewords hold four 6-bit values, the first in the highest bits.
        const uint32_t bits =
            (uint32_t(m_codewords[pos]) << 16) | (uint32_t(m_codewords[pos + 1]) << 8) | m_codewords[pos + 2];
        pos += 3;
        for (int i = 0; i < 4; ++i) {
            const int v = (bits >> (18 - 6 * i)) & 0x3F;
            if (v == 31) {
                // ASCII resumes at the codeword after the unlatch's last bit.
                pos = start + (6 * (i + 1) + 7) / 8;
                return 0;
            }
            // Values below 32 stand for 64 to 95, so 1 is 'A'; 32 to 63 are their own ASCII codes,
            // so 48 is '0'.
            if (!PutData(v < 32 ? v + 64 : v))
                return -1;
        }
    }
    return 0;
}

// One Base 256 field: 0 or -1.
int CDataMatrix200Decoder::DecodeBase256(int& pos, int end) {
    auto next = [&]() {
        const int p = pos + 1; // positions count from 1
        // Removes a position-dependent offset modulo 256. At position 2 it is 298 % 255 + 1 = 44,
        // so codeword 47 gives 3 and codeword 20 gives -24 + 256 = 232.
        int v = m_codewords[pos++] - ((149 * p) % 255) - 1;
        if (v < 0)
            v += 256;
        return v;
    };
    if (pos >= end)
        return -1;
    int length = next();
    // A length of 0 means the field fills the rest of the data, counted after the length codeword
    // itself.
    if (length == 0) {
        length = end - pos;
    } else if (length >= 250) {
        if (pos >= end)
            return -1;
        // Long fields take a second length codeword: 250 followed by 50 is 1 * 250 + 50 = 300.
        length = (length - 249) * 250 + next();
    }
    if (length > end - pos)
        return -1;
    for (int i = 0; i < length; ++i)
        if (!PutData(next()))
            return -1;
    return 0;
}

// Reads an ECI number of one to three codewords, told apart by the first, and writes it into the
// text as a backslash and the number. ASCII continues afterwards.
int CDataMatrix200Decoder::DecodeEci(int& pos, int end) {
    if (pos >= end)
        return -1;
    const int c1 = m_codewords[pos++];
    int eci = 0;
    auto follower = [&](int& out) {
        if (pos >= end)
            return false;
        out = m_codewords[pos++];
        return out >= 1 && out <= 254;
    };
    if (c1 >= 1 && c1 <= 127) {
        eci = c1 - 1;
    } else if (c1 >= 128 && c1 <= 191) {
        int c2 = 0;
        if (!follower(c2))
            return -1;
        // Two-codeword numbers start where one-codeword ones end: 127 alone is 126, and 128, 1 is
        // 127.
        eci = (c1 - 128) * 254 + c2 - 1 + 127;
    } else if (c1 >= 192 && c1 <= 207) {
        int c2 = 0, c3 = 0;
        if (!follower(c2) || !follower(c3))
            return -1;
        // 64516 is 254 * 254, as each follower has 254 values; 192, 1, 1 gives 16383, one above
        // the largest two-codeword number.
        eci = (c1 - 192) * 64516 + (c2 - 1) * 254 + c3 - 1 + 16383;
    } else {
        return -1;
    }
    if (!m_eci) {
        // Backslashes written before the first ECI are doubled now, as later ones will be.
        int count = 0;
        for (int i = 0; i < m_textLength; ++i)
            count += m_text[i] == '\\';
        if (m_textLength + count >= kMaxText - 1)
            return -1;
        // Works from the end so that no character is overwritten before it has been moved. The
        // terminator is not moved; DecodeData writes it at the end.
        for (int i = m_textLength - 1, j = m_textLength + count - 1; i >= 0; --i) {
            m_text[j--] = m_text[i];
            if (m_text[i] == '\\')
                m_text[j--] = '\\';
        }
        m_textLength += count;
        m_eci = true;
    }
    char digits[16];
    // The number is zero-padded to at least six digits, so ECI 26 appears as \000026. It goes
    // through Put, which leaves its backslash single.
    std::snprintf(digits, sizeof digits, "\\%06d", eci);
    for (const char* p = digits; *p; ++p)
        if (!Put(*p))
            return -1;
    return 0;
}
