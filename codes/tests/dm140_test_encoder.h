#pragma once
// A test-only ECC 000-140 encoder, written from the symbology's rules as the decoder reads them
// (threefold header, convolutional code, data prefix, formats, CRC), over the built-in module orders
// and random stream. Its symbols of sizes no sample of another encoder covers are self-consistency
// checks only.

#include "codes/matrix/data_matrix140_decoder.h"
#include "codes/matrix/data_matrix140_tables.h"
#include "codes/matrix/sequential_decoder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace dm140 {

struct BuiltInTables {
    const Ecc140Tables& tables = GetEcc140Tables();
};

inline const BuiltInTables& Tables() {
    static const BuiltInTables t;
    return t;
}

// Base 11, 27, 41, 37 alphabets and group bits, by format number.
inline bool CharacterBits(int format, const std::string& text, std::vector<uint8_t>& bits) {
    static const char* const alphabets[4] = {" 0123456789", " ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                             " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,-/",
                                             " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
    static const int bases[4] = {11, 27, 41, 37}, groups[4] = {6, 5, 4, 4};
    static const int groupBits[4][6] = {
        {4, 7, 11, 14, 18, 21}, {5, 10, 15, 20, 24, 0}, {6, 11, 17, 22, 0, 0}, {6, 11, 16, 21, 0, 0}};
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            bits.push_back(static_cast<uint8_t>(v >> i & 1));
    };
    if (format >= 4) {
        for (unsigned char c : text)
            put(c, format == 4 ? 7 : 8);
        return true;
    }
    const std::string alphabet = alphabets[format];
    for (size_t at = 0; at < text.size(); at += static_cast<size_t>(groups[format])) {
        const size_t j = std::min(text.size() - at, static_cast<size_t>(groups[format]));
        uint32_t N = 0;
        for (size_t i = j; i-- > 0;) {
            const size_t p = alphabet.find(text[at + i]);
            if (p == std::string::npos)
                return false;
            N = N * static_cast<uint32_t>(bases[format]) + static_cast<uint32_t>(p);
        }
        put(N, groupBits[format][j - 1]);
    }
    return true;
}

// Plain bitwise CRC over the reflected CCITT polynomial, independent of the decoder's nibble table.
inline uint16_t Crc(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0;
    for (uint8_t b : bytes)
        for (int i = 0; i < 8; ++i) {
            const bool mix = ((crc ^ (b >> i)) & 1) != 0;
            crc = static_cast<uint16_t>(crc >> 1 ^ (mix ? 0x8408 : 0));
        }
    return crc;
}

struct Options {
    int crcFlip = 0;        // XORed into the stored CRC
    int format = -1;        // stored format number instead of the real one
    int lengthDelta = 0;    // added to the stored length
    bool rawHeader = false; // the header bits left out of the randomisation
};

// The (size - 2)^2 data modules of a symbol, or empty when the text does not fit or fit its format.
inline std::vector<uint8_t> Encode(const std::string& text, int format, int type, int size, Options o = {}) {
    const int side = size - 2, count = side * side;
    std::vector<uint8_t> data;
    auto put = [&](uint32_t v, int n, bool msbFirst) {
        for (int i = 0; i < n; ++i)
            data.push_back(static_cast<uint8_t>(msbFirst ? v >> (n - 1 - i) & 1 : v >> i & 1));
    };
    std::vector<uint8_t> crcBytes{static_cast<uint8_t>(format + 1), 0};
    crcBytes.insert(crcBytes.end(), text.begin(), text.end());
    put(static_cast<uint32_t>(o.format >= 0 ? o.format : format), 5, true);
    put(Crc(crcBytes) ^ static_cast<uint32_t>(o.crcFlip), 16, false);
    put(static_cast<uint32_t>(static_cast<int>(text.size()) + o.lengthDelta), 9, false);
    if (!CharacterBits(format, text, data))
        return {};
    // Header bits, then the channel bits.
    std::vector<uint8_t> header, channel;
    if (type == 1) {
        header = {0, 1, 1, 1, 1, 1, 1};
        channel = data;
        if (static_cast<int>(channel.size()) > count - 7)
            return {};
        channel.resize(static_cast<size_t>(count - 7), 0);
    } else {
        const int v = type + 30;
        header.push_back(0);
        for (int g = 5; g >= 0; --g)
            for (int c = 0; c < 3; ++c)
                header.push_back(static_cast<uint8_t>(v >> g & 1));
        const ConvolutionalCode* code = GetConvolutionalCode(type);
        const int D = (count - 19 + code->n - 1) / code->n;
        // The last m branches carry zeros only: the bits before them then reach every output that
        // depends on them, and the decoder's path is determined to its end.
        if (static_cast<int>(data.size()) > (D - code->m) * code->k)
            return {};
        data.resize(static_cast<size_t>(D * code->k), 0);
        // The shift register: inputs enter at their placement bits, outputs are parities with the
        // generators, then the register moves one place with the entry bits cleared.
        int state = 0;
        for (int t = 0; t < D; ++t) {
            int value = 0;
            for (int b = 0; b < code->k; ++b)
                value = value << 1 | data[static_cast<size_t>(t * code->k + b)];
            const int reg = state | code->placement[value];
            for (int j = 0; j < code->n; ++j)
                channel.push_back(static_cast<uint8_t>(
                    std::popcount(static_cast<unsigned>(reg & code->generators[j])) & 1));
            state = (reg >> 1) & ~code->placement[(1 << code->k) - 1];
        }
        channel.resize(static_cast<size_t>(count - 19));
    }
    std::vector<uint8_t> stream = header;
    stream.insert(stream.end(), channel.begin(), channel.end());
    const Ecc140Tables& t = Tables().tables;
    for (size_t b = o.rawHeader ? header.size() : 0; b < stream.size(); ++b)
        stream[b] ^= static_cast<uint8_t>(t.random[b >> 3] >> (7 - (b & 7)) & 1);
    std::vector<uint8_t> modules(static_cast<size_t>(count));
    const int16_t* order = t.order[(size - 9) / 2];
    for (int m = 0; m < count; ++m)
        modules[static_cast<size_t>(m)] = stream[static_cast<size_t>(order[m])];
    return modules;
}

// The module whose stream bit is b.
inline int ModuleOfBit(int size, int b) {
    const int16_t* order = Tables().tables.order[(size - 9) / 2];
    for (int m = 0; m < (size - 2) * (size - 2); ++m)
        if (order[m] == b)
            return m;
    return -1;
}

// The whole symbol: finder L on the left and bottom, clock on the top and right, data inside.
inline std::vector<uint8_t> WholeSymbol(const std::vector<uint8_t>& data, int size) {
    std::vector<uint8_t> m(static_cast<size_t>(size) * size);
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            uint8_t v;
            if (c == 0 || r == size - 1)
                v = 1;
            else if (r == 0)
                v = c % 2 == 0;
            else if (c == size - 1)
                v = r % 2 == 0;
            else
                v = data[static_cast<size_t>((r - 1) * (size - 2) + c - 1)];
            m[static_cast<size_t>(r) * size + c] = v;
        }
    return m;
}

} // namespace dm140
