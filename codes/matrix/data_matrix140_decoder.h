#pragma once
// DataMatrix ECC 000-140: square odd symbols 9 x 9 to 49 x 49 whose data modules carry one
// randomised bit stream in a fixed order per size. A threefold header names the protection (type 1
// none, 2..13 a convolutional code), then a data prefix (format, CRC, length) and the characters of
// one of six formats, checked by a 16-bit CRC.
//
// The per-size module orders and the master random bit stream are fixed tables of the symbology's
// standard, generated into the build from codes/matrix/data (see data_matrix140_tables.h).

#include "codes/matrix/matrix_decoder.h"

#include <cstdint>
#include <memory>

// The fixed tables: for each size index (size - 9) / 2 the stream bit (numbered from 0) carried by
// each data module in row-major order, (size - 2)^2 entries, or null when unknown; and the random
// bytes XORed over the packed stream, from its first byte.
struct Ecc140Tables {
    const int16_t* order[21] = {};
    const uint8_t* random = nullptr;
    int randomBytes = 0;
};

// CRC-16 over the reflected CCITT polynomial 0x8408, a nibble at a time, from crc.
uint16_t Ecc140Crc(uint16_t crc, const uint8_t* data, int count);

class CDataMatrix140Decoder : public CMatrixDecoder {
public:
    enum : int {
        kErrNoBuffers = -1,
        kErrSize = -2,
        kErrType = -3,
        kErrBudget = -4,
        kErrCrc = -5,
        kErrData = -6,
        kErrCode = -10,
    };
    static constexpr int kSizeCount = 21;
    static constexpr int kMaxBits = 47 * 47;
    static constexpr int kPackedBytes = 8864;
    static constexpr int kTextBytes = 1108;

    CDataMatrix140Decoder();
    ~CDataMatrix140Decoder() override;

    // 1..13 a type the header must name, 14 any; -3 otherwise (earlier buffers kept), -1 when a
    // buffer cannot be had.
    int SetEccType(int type);
    // Square, odd, 9..49; -2 otherwise.
    int SetSize(int rows, int columns);
    int SetSizeIndex(int index);
    int GetSizeIndex() const { return m_sizeIndex; }
    // The tables decoding uses (the built-in ones by default); null restores those. A size whose
    // order is missing or not a permutation decodes nothing (-1).
    void UseTables(const Ecc140Tables* tables);

    // The (size - 2)^2 data modules, non-zero dark, row-major; the mirrored flag has no effect.
    // 0, -1 (no buffers, size or tables), -3 header, -4 decoder budget, -5 CRC, -6 format or length,
    // -10 decoder error. A failure after both header readings reports the first one decoded.
    int Decode(const uint8_t* matrix, int mirrored) override;

    const char* GetText() const { return m_text ? m_text.get() : ""; }
    int GetTextLength() const { return m_dataLength; }
    int GetExpectedType() const { return m_expectedType; }
    // Stage times of the last decode, microseconds: reading, error correction, data.
    uint32_t m_stageTimes[3] = {0, 0, 0};

private:
    bool BuildModuleOrder();
    // Convolutional decoding (types 2..13) and the data, from the stream of the last Decode.
    int DecodeBody(int type);
    int DecodeData(const uint8_t* bits, int count);

    int m_expectedType = 14;
    int m_dataLength = 0;
    int m_sizeIndex = -1;
    int m_moduleCount = 0;
    int m_byteCount = 0;
    bool m_orderBuilt = false;
    const Ecc140Tables* m_tables;
    std::unique_ptr<int16_t[]> m_order; // stream bit -> module index
    std::unique_ptr<uint8_t[]> m_stream;
    std::unique_ptr<uint8_t[]> m_decoded;
    std::unique_ptr<uint8_t[]> m_packed;
    std::unique_ptr<char[]> m_text;
};
