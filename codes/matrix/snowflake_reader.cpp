// The SnowFlake reader: settings, the decode steps and their messages, the ECC levels, the checksum
// and the data formats. Location, grid and sampling are in snowflake_locate.cpp.
#include "codes/matrix/snowflake_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Rectangular densities 1..5: width x height.
constexpr int kRectW[5] = {16, 24, 24, 24, 24};
constexpr int kRectH[5] = {7, 7, 11, 12, 16};
// Data capacities of the rectangles, levels 1..4.
constexpr int kRectCapacity[4][5] = {
    {49, 88, 172, 194, 282}, {23, 46, 99, 110, 160}, {14, 30, 66, 71, 107}, {7, 14, 30, 32, 50}};
// Data capacities of squares n = 8..24, levels 1..4.
constexpr int kSquareCapacity[4][17] = {
    {13, 21, 37, 54, 69, 90, 113, 132, 158, 186, 216, 248, 282, 318, 356, 396, 438},
    {8, 12, 15, 28, 39, 52, 64, 73, 91, 110, 124, 142, 160, 184, 208, 232, 256},
    {0, 8, 12, 16, 21, 31, 39, 49, 58, 69, 82, 93, 107, 120, 134, 150, 166},
    {0, 0, 5, 8, 11, 13, 15, 21, 26, 31, 37, 43, 50, 58, 63, 71, 80}};
// Checksum length and word width, rectangles 1..5 by level 1..4.
constexpr int kRectL[5][4] = {{9, 7, 6, 4}, {10, 8, 8, 5}, {14, 9, 8, 7}, {14, 10, 11, 9}, {14, 14, 11, 9}};
// The rectangle checksum tables are indexed by density first and level second. The capacity tables
// and the square tables take the level first, so the subscripts cannot be copied from one lookup
// to another.
constexpr int kRectWw[5][4] = {{6, 4, 4, 3}, {6, 4, 5, 3}, {8, 4, 4, 3}, {8, 5, 7, 6}, {8, 8, 7, 6}};
// Squares n = 8..24 by level 1..4.
constexpr int kSquareL[4][17] = {{7, 9, 9, 8, 11, 10, 9, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14},
                                 {4, 6, 9, 8, 9, 8, 8, 11, 11, 10, 14, 14, 14, 14, 14, 14, 14},
                                 {4, 4, 6, 8, 9, 9, 9, 9, 10, 11, 10, 11, 11, 12, 14, 14, 14},
                                 {0, 3, 4, 4, 5, 7, 9, 8, 8, 9, 9, 9, 9, 8, 11, 11, 10}};
constexpr int kSquareWw[4][17] = {{6, 7, 6, 4, 7, 6, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8},
                                  {3, 4, 7, 5, 6, 4, 4, 7, 7, 5, 8, 8, 8, 8, 8, 8, 8},
                                  {3, 3, 4, 7, 7, 6, 6, 6, 7, 7, 6, 7, 7, 8, 8, 8, 8},
                                  {0, 3, 3, 3, 3, 6, 7, 5, 5, 6, 6, 6, 6, 4, 7, 7, 6}};

// Each v &= v - 1 clears the lowest set bit, so the loop runs once per set bit: 12 becomes 8, then
// 0, giving 2.
int Popcount(int v) {
    int n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

int Parity(int v) {
    return Popcount(v) & 1;
}

// The order of the lists matters. The first generator belongs to message bit 0, and the first
// parity row gives the top syndrome bit. Syndromes and patterns are read in step, so there must be
// a syndrome for each pattern. Syndromes not listed keep pattern 0, which DecodeBlock takes as
// uncorrectable.
CSnowFlakeReader::BlockCode MakeCode(int n, int k, std::initializer_list<int> g, std::initializer_list<int> h,
                                     std::initializer_list<int> syndromes,
                                     std::initializer_list<int> patterns) {
    CSnowFlakeReader::BlockCode c{};
    c.n = n;
    c.k = k;
    int i = 0;
    for (int v : g)
        c.generator[i++] = static_cast<uint16_t>(v);
    i = 0;
    for (int v : h)
        c.parity[i++] = static_cast<uint16_t>(v);
    c.parityRows = i;
    auto s = syndromes.begin();
    for (int p : patterns)
        c.pattern[*s++] = static_cast<uint16_t>(p);
    return c;
}

// Each parity row contributes one bit, the parity of the block bits it covers. With the rows 28,
// 10, 17, block 16 gives 1, 0, 1, which is syndrome 5.
int SyndromeOf(const CSnowFlakeReader::BlockCode& c, int block) {
    int s = 0;
    for (int r = 0; r < c.parityRows; ++r)
        s = s << 1 | Parity(c.parity[r] & block);
    return s;
}

// Four parity rows give 15 non-zero syndromes, and there are 5 patterns of weight 1 and 10 of
// weight 2, so the table has no gaps. Three or more flipped bits therefore do not fail here but
// decode to the wrong value, which leaves the checksum to catch them.
CSnowFlakeReader::BlockCode MakeRepetition() {
    CSnowFlakeReader::BlockCode c = MakeCode(5, 1, {31}, {24, 20, 18, 17}, {}, {});
    // Each non-zero syndrome belongs to the one pattern of weight 1 or 2 that gives it.
    for (int e = 1; e < 32; ++e)
        if (Popcount(e) <= 2)
            c.pattern[SyndromeOf(c, e)] = static_cast<uint16_t>(e);
    return c;
}

// Indexed by format, then by the value read. Slot 0 of each string only keeps the positions
// aligned, because DecodeData skips value 0 before the lookup; in format 1, value 1 is '0' and
// value 11 is '*'. Formats 5 and 6 compute their characters instead, and format 0 goes through
// snprintf.
const char* const kFormatTables[7] = {
    nullptr,
    "\b0123456789*+-/.",
    "\bABCDEFGHIJKLMNOPQRSTUVWXYZ ,.:#",
    "\babcdefghijklmnopqrstuvwxyz ,.:#",
    "\b!\"#%'()*,-:;<>?",
    nullptr,
    nullptr,
};

} // namespace

const uint16_t CSnowFlakeReader::kOrientation[4] = {3994, 1523, 1726, 3287};

// The codes are built once, on first use. Every level other than 2 and 3 gets the repetition code,
// so ApplyEcc deals with levels 0 and 1 before it calls this.
const CSnowFlakeReader::BlockCode& CSnowFlakeReader::Code(int level) {
    // Only 10 of the 15 non-zero syndromes are listed, one per single-bit error. The other five
    // make DecodeBlock report failure.
    static const BlockCode k10 =
        MakeCode(10, 6, {519, 259, 141, 75, 44, 30}, {248, 692, 850, 961}, {7, 3, 13, 11, 12, 14, 8, 4, 2, 1},
                 {512, 256, 128, 64, 32, 16, 8, 4, 2, 1});
    static const BlockCode k5 = MakeCode(5, 2, {21, 14}, {28, 10, 17}, {5, 6, 4, 2, 1}, {16, 8, 4, 2, 1});
    static const BlockCode k1 = MakeRepetition();
    return level == 2 ? k10 : level == 3 ? k5 : k1;
}

// Returns the k message bits, or -1 if the syndrome has no pattern. With the 5-bit code of level
// 3, block 20 has syndrome 1, whose pattern 1 turns it into 21; that is generator 0 alone, so the
// result is 1. The count in corrected accumulates over calls.
int CSnowFlakeReader::DecodeBlock(const BlockCode& code, int block, int& corrected) {
    const int s = SyndromeOf(code, block);
    if (s != 0) {
        if (code.pattern[s] == 0)
            return -1;
        block ^= code.pattern[s];
        corrected += Popcount(code.pattern[s]);
    }
    // The message is found by encoding every candidate and comparing, at most 64 tries for k = 6.
    for (int i = 0; i < (1 << code.k); ++i) {
        int word = 0;
        for (int b = 0; b < code.k; ++b)
            if (i >> b & 1)
                word ^= code.generator[b];
        if (word == block)
            return i;
    }
    return 0;
}

CSnowFlakeReader::CSnowFlakeReader() {
    SetDefaults();
}

void CSnowFlakeReader::SetDefaults() {
    m_minContrast = 40;
    m_polarity = 0;
    SetDensity(0);
    // 255 stands for automatic: DecodeData then takes the format from the data header, and for
    // m_ecc Decode tries levels 1 to 4 in turn.
    m_format = 255;
    m_ecc = 255;
    m_mode = 1;
    m_densitySearch = 1;
    // Must be set before SetSizeLower, which derives both extents from it: 10 and 8 give 2 to 18.
    m_upper = 10;
    m_lower = 8;
    SetSizeLower(8);
    m_method = 0;
    m_threshold = 70;
    m_options = 0x0F;
    m_scaleA = m_scaleB = 0.0;
    SetWindow(0, 0, m_width - 1, m_height - 1);
}

// Returns the width in the low byte and the height above it, so density 1 (16 x 7) gives 16 + 7 *
// 256 = 1808. A value without a size stores 0 x 0 and returns 0. In Decode, density 0 means that
// any valid size is accepted.
int CSnowFlakeReader::SetDensity(int value) {
    m_density = static_cast<uint8_t>(value);
    int w = 0, h = 0;
    if (!DimensionsOf(value, w, h))
        w = h = 0;
    m_densityW = w;
    m_densityH = h;
    return w | h << 8;
}

// Turning the search off copies the size held at that moment from SetDensity into the found size.
void CSnowFlakeReader::SetDensitySearch(int v) {
    m_densitySearch = static_cast<uint8_t>(v ? 1 : 0);
    if (!m_densitySearch) {
        m_foundW = m_densityW;
        m_foundH = m_densityH;
    }
}

void CSnowFlakeReader::SetSizeUpper(int v) {
    m_upper = v >= 0 && v <= 32 ? v : 0;
    SetSizeLower(m_lower);
}

// The extents are upper minus lower and upper plus lower, with the minimum held at 1: upper 10 and
// lower 12 give 1 to 22. Values outside 0..32 become 0.
void CSnowFlakeReader::SetSizeLower(int v) {
    m_lower = v >= 0 && v <= 32 ? v : 0;
    m_extentMin = m_lower >= m_upper ? 1 : m_upper - m_lower;
    m_extentMax = m_upper + m_lower;
}

void CSnowFlakeReader::SetImageSize(int width, int height) {
    m_width = width > 0 ? width : 0;
    m_height = height > 0 ? height : 0;
    SetWindow(0, 0, m_width - 1, m_height - 1);
}

// Edges are inclusive pixel positions, so in an image 640 wide a right edge of 700 becomes 639.
// Reversed edges are not swapped; Decode rejects them.
void CSnowFlakeReader::SetWindow(int left, int top, int right, int bottom) {
    auto clamp = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
    m_left = clamp(left, m_width - 1);
    m_right = clamp(right, m_width - 1);
    m_top = clamp(top, m_height - 1);
    m_bottom = clamp(bottom, m_height - 1);
}

// A zero word leaves its whole group of settings unchanged, so either half can be passed alone.
void CSnowFlakeReader::SetPacked(uint32_t a, uint32_t b) {
    if (a != 0) {
        m_packedFlag = a & 1;
        // Written directly, since the SetSizeLower call that follows recomputes the extents from
        // both values.
        m_upper = static_cast<int>(a >> 11 & 31);
        SetSizeLower(static_cast<int>(a >> 16 & 31));
        m_minContrast = static_cast<uint8_t>(a >> 21 & 255);
        SetDensitySearch(static_cast<int>(a >> 29 & 1));
    }
    if (b != 0) {
        m_method = static_cast<uint8_t>(b & 1);
        m_threshold = static_cast<uint8_t>(b >> 1 & 255);
        SetDensity(static_cast<int>(b >> 9 & 31));
        // These fields are three bits wide and cannot hold 255, so 7 stands for automatic.
        const int format = static_cast<int>(b >> 14 & 7), ecc = static_cast<int>(b >> 17 & 7);
        m_format = static_cast<uint8_t>(format == 7 ? 255 : format);
        m_ecc = static_cast<uint8_t>(ecc == 7 ? 255 : ecc);
        SetOption2(static_cast<int>(b >> 20 & 1));
        SetOption4(static_cast<int>(b >> 21 & 1));
        SetOption8(static_cast<int>(b >> 22 & 1));
        SetMode(static_cast<int>(b >> 23 & 7));
        SetPolarity(static_cast<int>(b >> 26 & 1));
    }
}

// Maps a fraction to an offset percentage: 0.25 gives 125 and -0.1 gives 90.
int CSnowFlakeReader::ScalePercent(double v) {
    return static_cast<int>(std::lround(v * 100)) + 100;
}

// A square returns its side without a range check, so 7 x 7 gives 7 and 5 x 5 gives 5, the number
// of a rectangle. Callers have to confirm the result with DimensionsOf.
int CSnowFlakeReader::DensityOf(int width, int height) {
    if (width == height)
        return width;
    for (int i = 0; i < 5; ++i)
        if (kRectW[i] == width && kRectH[i] == height)
            return i + 1;
    return -1;
}

bool CSnowFlakeReader::DimensionsOf(int value, int& width, int& height) {
    if (value >= 1 && value <= 5) {
        width = kRectW[value - 1];
        height = kRectH[value - 1];
        return true;
    }
    if (value >= 8 && value <= kMaxGrid) {
        width = height = value;
        return true;
    }
    return false;
}

// For example, 8 x 8 gives 8 * 3 - 4 = 20 bits and 16 x 7 gives 14 * 5 - 12 = 58.
int CSnowFlakeReader::RawCapacity(int width, int height) {
    if (width == height)
        return width * (width - 5) - 4;
    return (width - 2) * (height - 2) - 12;
}

int CSnowFlakeReader::DataCapacity(int density, int level) {
    int w = 0, h = 0;
    if (!DimensionsOf(density, w, h) || level < 0 || level > 4)
        return -1;
    if (level == 0)
        return RawCapacity(w, h);
    if (density <= 5)
        return kRectCapacity[level - 1][density - 1];
    return kSquareCapacity[level - 1][density - 8];
}

bool CSnowFlakeReader::ChecksumParams(int density, int level, int& length, int& wordWidth) {
    if (level < 1 || level > 4)
        return false;
    if (density >= 1 && density <= 5) {
        length = kRectL[density - 1][level - 1];
        wordWidth = kRectWw[density - 1][level - 1];
        return true;
    }
    if (density >= 8 && density <= kMaxGrid) {
        length = kSquareL[level - 1][density - 8];
        wordWidth = kSquareWw[level - 1][density - 8];
        return true;
    }
    return false;
}

// Integer division drops the fraction: width 24 gives 352 / 10 = 35, and width 8 gives 72 / 10 =
// 7.
int CSnowFlakeReader::InterleaveStride(int width) {
    return (width > 14 ? (width - 2) * 16 : width * 12 - 24) / 10;
}

// The input holds the columns one after another and the output reads across the rows. With count 7
// and stride 3 the columns have 3, 2 and 2 bits and start at 0, 3 and 5, so the output takes input
// positions 0, 3, 5, 1, 4, 6, 2.
int CSnowFlakeReader::Deinterleave(const uint8_t* in, uint8_t* out, int count, int stride) {
    if (stride <= 0 || count <= 0)
        return -1;
    const int rows = (count + stride - 1) / stride;
    const int full = count % stride == 0 ? stride : count % stride;
    // Column j holds rows (or rows - 1 past the full columns) bits in reading order.
    int start[kBitCount + 1];
    int at = 0;
    for (int j = 0; j < stride && j <= kBitCount; ++j) {
        start[j] = at;
        at += j < full ? rows : rows - 1;
    }
    int n = 0;
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < stride && j <= kBitCount; ++j) {
            if (r == rows - 1 && j >= full)
                break;
            out[n++] = in[start[j] + r];
        }
    return n;
}

// Sums the data as words, most significant bit first, with the last word padded by zeros. Data
// 10110 in 3-bit words gives 5 + 4 = 9; for length 4 the masked constant adds 10, and 19 modulo 16
// leaves 3. The width guard also keeps the loop from standing still.
int CSnowFlakeReader::Checksum(const uint8_t* bits, int dataBits, int length, int wordWidth) {
    if (wordWidth <= 0 && dataBits > 0)
        return -1;
    uint32_t total = 0;
    for (int at = 0; at < dataBits; at += wordWidth) {
        uint32_t word = 0;
        for (int i = 0; i < wordWidth; ++i)
            word = word << 1 | (at + i < dataBits ? bits[at + i] : 0);
        total += word;
    }
    total += ((1u << length) - 1) & 0xAAAA;
    uint32_t check = 0;
    // The check bits follow the data least significant bit first, the reverse of the data words,
    // so 3 in four bits is stored as 1, 1, 0, 0.
    for (int i = 0; i < length; ++i)
        check |= static_cast<uint32_t>(bits[dataBits + i] & 1) << i;
    return (total & ((1u << length) - 1)) == check ? 0 : -1;
}

// Returns the number of data bits, or -1 on failure. Level 0 hands the raw bits over without
// deinterleaving or checksum, level 1 relies on the checksum alone, and levels 2 to 4 decode
// blocks first. m_foundW and m_foundH must already be set, as they select the tables and the
// stride.
int CSnowFlakeReader::ApplyEcc(const uint8_t* raw, int count, int level, uint8_t* data) {
    const int density = DensityOf(m_foundW, m_foundH);
    const int capacity = DataCapacity(density, level);
    if (capacity < 0 || count <= 0 || count > kBitCount)
        return -1;
    if (level == 0) {
        std::memcpy(data, raw, static_cast<size_t>(count));
        return count;
    }
    uint8_t logical[kBitCount];
    if (Deinterleave(raw, logical, count, InterleaveStride(m_foundW)) != count)
        return -1;
    int length = 0, wordWidth = 0;
    if (!ChecksumParams(density, level, length, wordWidth))
        return -1;
    int decoded = count;
    if (level == 1) {
        std::memcpy(data, logical, static_cast<size_t>(count));
    } else {
        const BlockCode& code = Code(level);
        bool failed = false;
        int corrected = 0;
        decoded = 0;
        // A tail shorter than one block is dropped. For the 16 x 7 size at level 2, 58 bits make
        // five blocks and 30 decoded bits, exactly the 23 data bits plus 7 check bits.
        for (int b = 0; b + code.n <= count; b += code.n) {
            int block = 0;
            for (int i = 0; i < code.n; ++i)
                block = block << 1 | logical[b + i];
            const int value = DecodeBlock(code, block, corrected);
            if (value < 0)
                failed = true;
            for (int i = code.k - 1; i >= 0; --i)
                data[decoded++] = static_cast<uint8_t>(value >= 0 ? value >> i & 1 : 0);
        }
        if (failed)
            return -1;
    }
    if (capacity + length > decoded || Checksum(data, capacity, length, wordWidth) != 0)
        return -1;
    return capacity;
}

// Without a set format, a leading 0 bit means format 0, and a leading 1 is followed by three bits
// holding the format minus 1: 1011 gives format 4. Returns the text length, or -1 if the header is
// cut short.
int CSnowFlakeReader::DecodeData(const uint8_t* bits, int count) {
    int pos = 0, format = m_format;
    if (m_format == 255) {
        if (count < 1)
            return -1;
        if (bits[0] == 0) {
            format = 0;
            pos = 1;
        } else {
            if (count < 4)
                return -1;
            format = 1 + (bits[1] << 2 | bits[2] << 1 | bits[3]);
            pos = 4;
        }
    } else {
        // A set format skips the four header bits without comparing them.
        pos = 4;
    }
    m_formatFound = format;
    int n = 0;
    // Characters past 255 are dropped, which keeps the terminator at index 255 or lower.
    auto put = [&](char c) {
        if (n < 255)
            m_text[n++] = c;
    };
    // Does no bounds check; the loops below test pos against count before each call.
    auto take = [&](int width) {
        int v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 1 | bits[pos++];
        return v;
    };
    const int available = count - pos;
    if (available > 0 && format == 0) {
        // Surplus bits sit in front, so skipping them makes the ten-bit groups end at the last
        // bit: with 22 bits left, 2 are skipped and two groups follow.
        pos += available % 10;
        bool started = false;
        while (pos + 10 <= count) {
            // Zero groups before the first number are padding. The first number prints without
            // leading zeros and later ones with three digits, so 7 then 45 gives 7045.
            const int v = take(10);
            if (!started && v == 0)
                continue;
            char digits[8];
            std::snprintf(digits, sizeof digits, started ? "%03d" : "%d", v);
            for (const char* p = digits; *p; ++p)
                put(*p);
            started = true;
        }
    } else if (available > 0 && format >= 1 && format <= 6) {
        const int width = format == 1 || format == 4 ? 4 : format <= 3 ? 5 : 6;
        // Here the surplus bits form a short first group instead of being skipped: 14 bits at
        // width 5 are read as 4, 5 and 5.
        int group = available % width != 0 ? available % width : width;
        while (pos + group <= count && group > 0) {
            const int v = take(group);
            group = width;
            if (v == 0)
                continue;
            // Values start at the space character: 1 is a space and 34 is 'A'. 63 is mapped to '_'
            // because 31 + 63 would give '^'.
            if (format >= 5)
                put(v == 63 ? '_' : static_cast<char>(31 + v));
            else
                put(kFormatTables[format][v]);
        }
    }
    m_text[n] = 0;
    return n;
}

// Clears m_found along with storing the message. Decode discards the bool through the comma
// operator and returns 0.
bool CSnowFlakeReader::Fail(const char* message) {
    m_found = 0;
    std::snprintf(m_message, sizeof m_message, "%s", message);
    return false;
}

// Returns 1 only if some text was decoded. The steps depend on each other in order: corners, grid,
// orientation, bits, size check, error correction, then text. Each failing step stops the run with
// its own message.
int CSnowFlakeReader::Decode(const uint8_t* grey, uint8_t* work) {
    m_message[0] = 0;
    m_text[0] = 0;
    m_found = 1;
    m_work = work;
    m_eccFound = 0;
    m_orientation = 0;
    m_corners[0] = {m_left, m_top};
    m_corners[1] = {m_right, m_bottom};
    m_corners[2] = {m_left, m_bottom};
    m_corners[3] = {m_right, m_top};
    if (!work || m_width <= 0 || m_height <= 0 || m_right < m_left || m_bottom < m_top)
        return Fail("Code not found"), 0;
    // Other methods go on without reading grey, so it may be null for them.
    if (m_method == 0 || m_method == 1) {
        if (!grey)
            return Fail("Code not found"), 0;
        if (Binarize(grey) < (m_right * m_bottom) / 4)
            return Fail("Code not found"), 0;
    }
    if (!FindCorners())
        return Fail("Corner dots not found"), 0;
    // The short circuit matters: Orient runs only after BuildGrid has succeeded, and an
    // orientation of 0 means none was found.
    if (!BuildGrid() || (m_orientation = Orient()) == 0)
        return Fail("Orientation dots not found"), 0;
    uint8_t raw[kBitCount];
    const int count = ExtractBits(raw);
    int w = 0, h = 0;
    // Comparing the size again catches squares whose side equals a rectangle number: 5 x 5 maps to
    // density 5, which is 24 x 16.
    const bool valid = DimensionsOf(DensityOf(m_foundW, m_foundH), w, h) && w == m_foundW && h == m_foundH;
    if (m_density == 0 && !valid)
        return Fail("Code density not found"), 0;
    if (m_density != 0 && (m_foundW != m_densityW || m_foundH != m_densityH))
        return Fail("Code density found does not match specified density"), 0;
    uint8_t data[kBitCount];
    int dataBits = -1;
    // The first level whose blocks and checksum agree wins. Level 0 is left out because it has no
    // check and would accept bits that the other levels reject.
    if (m_ecc == 255) {
        for (int level = 1; level <= 4 && dataBits < 0; ++level) {
            dataBits = ApplyEcc(raw, count, level, data);
            if (dataBits >= 0)
                m_eccFound = level;
        }
    } else if (m_ecc <= 4) {
        dataBits = ApplyEcc(raw, count, m_ecc, data);
        if (dataBits >= 0)
            m_eccFound = m_ecc;
    }
    if (dataBits < 0) {
        m_eccFound = 0;
        return Fail("ECC unable to retrieve data"), 0;
    }
    // The return value is not needed: a failed header leaves m_text empty as cleared at the start,
    // and the next line tests that.
    DecodeData(data, dataBits);
    return m_found == 1 && m_text[0] != 0 ? 1 : 0;
}
