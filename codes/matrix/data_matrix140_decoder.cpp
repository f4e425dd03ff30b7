#include "codes/matrix/data_matrix140_decoder.h"

#include "codes/matrix/data_matrix140_tables.h"
#include "codes/matrix/sequential_decoder.h"
#include "foundation/os/ks_os.h"
#include "foundation/thread/timing_utils.h"

#include <cstring>
#include <new>

namespace {

constexpr char kAlphabet[] = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,-/";
constexpr char kDigits[] = " 0123456789";

struct Format {
    int base;
    int group;
    int bits[6]; // bits of a group of 1, 2, ... characters
    const char* alphabet;
};

// Base 11, 27, 41, 37 by format number; 7-bit and 8-bit have no groups.
constexpr Format kFormats[4] = {
    {11, 6, {4, 7, 11, 14, 18, 21}, kDigits},
    {27, 5, {5, 10, 15, 20, 24, 0}, kAlphabet},
    {41, 4, {6, 11, 17, 22, 0, 0}, kAlphabet},
    {37, 4, {6, 11, 16, 21, 0, 0}, kAlphabet},
};

struct Header {
    int type;      // 1..13, -1 none
    int corrected; // groups whose three bits differ
};

// Seven groups of three copies, the first two implied zeros and bit 0; majorities 0, 1, 1 are the
// unprotected type (its header ends after three groups), else the seven majorities v name type v - 30.
template <class Bit> Header ReadHeader(Bit bit) {
    int majority[7], mixed[7];
    for (int g = 0; g < 7; ++g) {
        const int a = g == 0 ? 0 : bit(3 * g - 2), b = g == 0 ? 0 : bit(3 * g - 1), c = bit(3 * g);
        majority[g] = a + b + c >= 2 ? 1 : 0;
        mixed[g] = a == b && b == c ? 0 : 1;
    }
    Header h{-1, 0};
    int groups = 7;
    if (majority[0] == 0 && majority[1] == 1 && majority[2] == 1) {
        h.type = 1;
        groups = 3;
    } else {
        int v = 0;
        for (int g = 0; g < 7; ++g)
            v = v << 1 | majority[g];
        h.type = v >= 32 && v <= 43 ? v - 30 : -1;
    }
    for (int g = 0; g < groups; ++g)
        h.corrected += mixed[g];
    return h;
}

int Reject(int code) {
    DecodeRejectHook();
    return code;
}

} // namespace

uint16_t Ecc140Crc(uint16_t crc, const uint8_t* data, int count) {
    // One table step per nibble: the nibble's four bits shifted through the reflected polynomial.
    static constexpr auto kNibble = [] {
        struct {
            uint16_t v[16];
        } t{};
        for (int i = 0; i < 16; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 4; ++k)
                c = static_cast<uint16_t>(c & 1 ? (c >> 1) ^ 0x8408 : c >> 1);
            t.v[i] = c;
        }
        return t;
    }();
    for (int i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>((crc >> 4) ^ kNibble.v[(crc ^ data[i]) & 0x0F]);
        crc = static_cast<uint16_t>((crc >> 4) ^ kNibble.v[(crc ^ (data[i] >> 4)) & 0x0F]);
    }
    return crc;
}

CDataMatrix140Decoder::CDataMatrix140Decoder() : m_tables(&GetEcc140Tables()) {}

CDataMatrix140Decoder::~CDataMatrix140Decoder() = default;

int CDataMatrix140Decoder::SetEccType(int type) {
    if (type < 1 || type > 14)
        return kErrType;
    m_expectedType = type;
    if (!m_stream)
        m_stream.reset(new (std::nothrow) uint8_t[kMaxBits]);
    if (!m_decoded)
        m_decoded.reset(new (std::nothrow) uint8_t[kMaxBits]);
    if (!m_packed)
        m_packed.reset(new (std::nothrow) uint8_t[kPackedBytes]);
    if (!m_text)
        m_text.reset(new (std::nothrow) char[kTextBytes]);
    if (!m_order)
        m_order.reset(new (std::nothrow) int16_t[kMaxBits]);
    if (!m_stream || !m_decoded || !m_packed || !m_text || !m_order) {
        m_stream.reset();
        m_decoded.reset();
        m_packed.reset();
        m_text.reset();
        m_order.reset();
        return kErrNoBuffers;
    }
    m_text[0] = 0;
    return 0;
}

int CDataMatrix140Decoder::SetSize(int rows, int columns) {
    if (rows != columns || rows % 2 == 0 || rows < 9 || rows > 49)
        return kErrSize;
    return SetSizeIndex((rows - 9) / 2);
}

int CDataMatrix140Decoder::SetSizeIndex(int index) {
    if (index < 0 || index >= kSizeCount)
        return kErrSize;
    if (index != m_sizeIndex) {
        const int side = 2 * index + 7;
        m_sizeIndex = index;
        m_moduleCount = side * side;
        m_byteCount = (m_moduleCount + 7) / 8;
        m_orderBuilt = false;
    }
    m_rows = m_columns = 2 * index + 9;
    return 0;
}

void CDataMatrix140Decoder::UseTables(const Ecc140Tables* tables) {
    m_tables = tables ? tables : &GetEcc140Tables();
    m_orderBuilt = false;
}

bool CDataMatrix140Decoder::BuildModuleOrder() {
    if (m_orderBuilt)
        return true;
    const int16_t* table = m_tables->order[m_sizeIndex];
    if (!table || !m_tables->random || m_tables->randomBytes < m_byteCount)
        return false;
    // Inverted to stream bit -> module; a table that is not a permutation is refused.
    std::memset(m_order.get(), 0xFF, sizeof(int16_t) * static_cast<size_t>(m_moduleCount));
    for (int module = 0; module < m_moduleCount; ++module) {
        const int bit = table[module];
        if (bit < 0 || bit >= m_moduleCount || m_order[bit] >= 0)
            return false;
        m_order[bit] = static_cast<int16_t>(module);
    }
    m_orderBuilt = true;
    return true;
}

int CDataMatrix140Decoder::Decode(const uint8_t* matrix, int) {
    m_figure1 = m_figure2 = 0;
    m_eccType = -1;
    m_dataLength = 0;
    if (!m_stream || !m_decoded || !m_packed || !m_text || !m_order || m_sizeIndex < 0 || !matrix)
        return kErrNoBuffers;
    m_text[0] = 0;
    m_stageTimes[0] = m_stageTimes[1] = m_stageTimes[2] = 0;
    if (!BuildModuleOrder())
        return kErrNoBuffers;
    const uint32_t t0 = KSGetMicroTicks();
    const int count = m_moduleCount;
    uint8_t* packed = m_packed.get();
    std::memset(packed, 0, static_cast<size_t>(m_byteCount));
    for (int b = 0; b < count; ++b)
        if (matrix[m_order[b]])
            packed[b >> 3] |= static_cast<uint8_t>(0x80 >> (b & 7));
    for (int i = 0; i < m_byteCount; ++i)
        packed[i] ^= m_tables->random[i];
    if (count % 8)
        packed[m_byteCount - 1] &= static_cast<uint8_t>(0xFF << (8 - count % 8));
    uint8_t* stream = m_stream.get();
    for (int b = 0; b < count; ++b)
        stream[b] = (packed[b >> 3] >> (7 - (b & 7))) & 1;

    // Encoders in use randomise the header with the rest of the stream, so the de-randomised reading
    // goes first. A header written raw (the XOR undone for its 19 bits) is read as well: its reading
    // is tried when the first names no acceptable type, or names one whose decode fails (a raw header
    // de-randomised often names another valid type). Only the header differs between the two.
    const Header first = ReadHeader([&](int b) { return static_cast<int>(stream[b]); });
    const Header second = ReadHeader([&](int b) { return matrix[m_order[b]] ? 1 : 0; });
    auto acceptable = [&](const Header& h) {
        return h.type >= 1 && (m_expectedType == 14 || h.type == m_expectedType);
    };
    m_stageTimes[0] = KSGetMicroTicks() - t0;
    int result = kErrType;
    int type = first.type >= 1 || second.type < 1 ? first.type : second.type;
    int corrected = first.type >= 1 || second.type < 1 ? first.corrected : second.corrected;
    bool tried = false;
    for (const Header* h : {&first, &second}) {
        // Both readings naming one type decode the same bits: the first says it all.
        if (!acceptable(*h) || (h == &second && second.type == first.type))
            continue;
        m_eccType = h->type;
        m_figure2 = h->corrected;
        const int r = DecodeBody(h->type);
        if (r == 0)
            return 0;
        if (!tried) {
            result = r;
            type = h->type;
            corrected = m_figure2;
            tried = true;
        }
    }
    // A failure reports the first reading decoded (or, with none decoded, the first valid type); the
    // rejection hook hears of the final header or CRC refusal only, once.
    m_eccType = type;
    m_figure2 = corrected;
    return result == kErrType || result == kErrCrc ? Reject(result) : result;
}

int CDataMatrix140Decoder::DecodeBody(int type) {
    const uint8_t* stream = m_stream.get();
    const int count = m_moduleCount;
    m_text[0] = 0;
    const uint8_t* data = stream + 7;
    int dataBits = count - 7;
    if (type > 1) {
        const ConvolutionalCode* code = GetConvolutionalCode(type);
        if (!code)
            return kErrCode;
        const uint32_t t1 = KSGetMicroTicks();
        int errors = 0;
        const int n = SequentialDecode(stream + 19, m_decoded.get(), count - 19, *code, &errors);
        m_stageTimes[1] = KSGetMicroTicks() - t1;
        if (n < 0)
            return n == kSequentialNoMemory ? kErrNoBuffers : n == kSequentialBudget ? kErrBudget : kErrCode;
        m_figure2 += errors;
        data = m_decoded.get();
        dataBits = n;
    }
    const uint32_t t2 = KSGetMicroTicks();
    const int r = DecodeData(data, dataBits);
    m_stageTimes[2] = KSGetMicroTicks() - t2;
    return r;
}

int CDataMatrix140Decoder::DecodeData(const uint8_t* bits, int count) {
    int at = 0;
    auto take = [&](int n, bool msbFirst, uint32_t& out) {
        if (n > count - at)
            return false;
        out = 0;
        for (int i = 0; i < n; ++i)
            out = msbFirst ? out << 1 | bits[at + i] : out | static_cast<uint32_t>(bits[at + i]) << i;
        at += n;
        return true;
    };
    uint32_t format = 0, crc = 0, length = 0;
    if (!take(5, true, format) || !take(16, false, crc) || !take(9, false, length) || format > 5)
        return kErrData;
    char* text = m_text.get();
    int written = 0;
    bool ran = true;
    if (format >= 4) {
        const int width = format == 4 ? 7 : 8;
        for (uint32_t i = 0; i < length && ran; ++i) {
            uint32_t c = 0;
            ran = take(width, false, c);
            if (ran)
                text[written++] = static_cast<char>(c);
        }
    } else {
        const Format& f = kFormats[format];
        while (written < static_cast<int>(length) && ran) {
            const int j =
                static_cast<int>(length) - written < f.group ? static_cast<int>(length) - written : f.group;
            uint32_t N = 0;
            ran = take(f.bits[j - 1], false, N);
            for (int i = 0; i < j && ran; ++i) {
                text[written++] = f.alphabet[N % static_cast<uint32_t>(f.base)];
                N /= static_cast<uint32_t>(f.base);
            }
        }
    }
    text[written] = 0;
    if (!ran)
        return kErrData;
    const uint8_t head[2] = {static_cast<uint8_t>(format + 1), 0};
    uint16_t check = Ecc140Crc(0, head, 2);
    check = Ecc140Crc(check, reinterpret_cast<const uint8_t*>(text), written);
    if (check != crc)
        return kErrCrc;
    m_dataLength = written;
    return 0;
}
