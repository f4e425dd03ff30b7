#pragma once
// Test-only Ambrotex encoder and renderer, written from the decoder's own tables (block layout,
// nibble tiling, GF(16) check symbols, CRC-16). No independent generator exists, so round trips
// through it are self-consistency checks; the anchors are the worked numbers and the CRC check value.

#include "codes/matrix/ambrotex_decoder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace axtest {

// The 16-nibble block of 16 - 2t data nibbles: 2t - 1 check nibbles with the roots alpha^1 ..
// alpha^(2t-1), then the extension nibble W(alpha^2t).
inline void EncodeWord(uint8_t w[16], int t) {
    const int checks = 2 * t - 1, k = 15 - checks;
    uint8_t g[16] = {1};
    int degree = 0;
    for (int i = 1; i <= checks; ++i) {
        // g *= (x + alpha^i), coefficients highest power first.
        uint8_t next[16] = {};
        for (int j = 0; j <= degree; ++j) {
            next[j] ^= g[j];
            next[j + 1] ^= static_cast<uint8_t>(AxGfMul(g[j], AxGfExp(i)));
        }
        ++degree;
        std::memcpy(g, next, sizeof g);
    }
    uint8_t rem[15];
    std::memcpy(rem, w, 15);
    for (int m = k; m < 15; ++m)
        rem[m] = 0;
    for (int m = 0; m < k; ++m) {
        const int c = rem[m];
        if (c)
            for (int j = 1; j <= degree; ++j)
                rem[m + j] ^= static_cast<uint8_t>(AxGfMul(c, g[j]));
    }
    for (int m = k; m < 15; ++m)
        w[m] = rem[m];
    int ext = 0;
    for (int m = 0; m < 15; ++m)
        ext ^= AxGfMul(w[m], AxGfExp(2 * t * (14 - m)));
    w[15] = static_cast<uint8_t>(ext);
}

struct Matrix {
    int columns = 0;
    int rows = 0;
    std::vector<uint8_t> cells = std::vector<uint8_t>(kAxMaxCells * kAxMatrixStride, 0);
    uint8_t& at(int r, int c) { return cells[static_cast<size_t>(r * kAxMatrixStride + c)]; }
    uint8_t at(int r, int c) const { return cells[static_cast<size_t>(r * kAxMatrixStride + c)]; }
};

// The data bits (row-major over the d x d data area) of a payload; empty when it does not fit.
inline std::vector<uint8_t> EncodeBits(const std::string& data, int size, int t, bool breakCrc = false) {
    const AxLayout l = AxGetLayout(size, t);
    if (l.payload < 0 || static_cast<int>(data.size()) > l.payload)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(l.payload + 2), 0);
    std::memcpy(bytes.data(), data.data(), data.size());
    AxCrc16(l.payload, bytes.data(), 0);
    if (breakCrc)
        bytes[static_cast<size_t>(l.payload + 1)] ^= 1;
    std::vector<uint8_t> blocks(static_cast<size_t>((l.full + 1) * 16), 0);
    size_t at = 0;
    for (int i = 0; i < l.full; ++i) {
        uint8_t* w = &blocks[static_cast<size_t>(i * 16)];
        for (int k = 0; k < 8 - t; ++k, ++at) {
            w[2 * k] = bytes[at] >> 4;
            w[2 * k + 1] = bytes[at] & 15;
        }
        EncodeWord(w, t);
    }
    if (l.shortData > 0) {
        uint8_t w[16] = {};
        const int placed = 2 * l.shortData + 2 * t;
        for (int k = 0; k < l.shortData; ++k, ++at) {
            w[16 - placed + 2 * k] = bytes[at] >> 4;
            w[16 - placed + 2 * k + 1] = bytes[at] & 15;
        }
        EncodeWord(w, t);
        std::memcpy(&blocks[static_cast<size_t>(l.full * 16)], w + 16 - placed, static_cast<size_t>(placed));
    }
    // Groups: nibble j of every full block, then of the short block.
    std::vector<uint8_t> list;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < l.full; ++i)
            list.push_back(blocks[static_cast<size_t>(i * 16 + j)]);
        if (j < l.rest)
            list.push_back(blocks[static_cast<size_t>(l.full * 16 + j)]);
    }
    const int d = l.d, h = d / 2, g = (size + 5) / 8, tiles = d / (2 * g);
    std::vector<uint8_t> square(static_cast<size_t>(h * h), 0);
    size_t n = 0;
    for (int tr = 0; tr < tiles; ++tr)
        for (int tc = 0; tc < tiles; ++tc)
            for (int r = 0; r < g; ++r)
                for (int c = 0; c < g; ++c)
                    square[static_cast<size_t>((tr * g + r) * h + tc * g + c)] = list[n++];
    for (int k = tiles * g; k < h; ++k) {
        for (int j = 0; j < k; ++j) {
            square[static_cast<size_t>(j * h + k)] = list[n++];
            square[static_cast<size_t>(k * h + j)] = list[n++];
        }
        square[static_cast<size_t>(k * h + k)] = list[n++];
    }
    std::vector<uint8_t> bits(static_cast<size_t>(d * d), 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < h; ++c) {
            const int v = square[static_cast<size_t>(r * h + c)];
            bits[static_cast<size_t>(2 * r * d + 2 * c)] = (v >> 3) & 1;
            bits[static_cast<size_t>(2 * r * d + 2 * c + 1)] = (v >> 2) & 1;
            bits[static_cast<size_t>((2 * r + 1) * d + 2 * c)] = (v >> 1) & 1;
            bits[static_cast<size_t>((2 * r + 1) * d + 2 * c + 1)] = v & 1;
        }
    return bits;
}

// The bits packed most significant first into a decoder bit buffer.
inline std::vector<uint8_t> PackBits(const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> out(kAxBitBytes, 0);
    for (size_t i = 0; i < bits.size() && i < kAxBitBytes * 8u; ++i)
        if (bits[i])
            out[i >> 3] = static_cast<uint8_t>(out[i >> 3] | (0x80 >> (i & 7)));
    return out;
}

// A square symbol of side size: a dark (set) border around the data area.
inline Matrix EncodeSquare(const std::string& data, int size, int t) {
    Matrix m;
    const std::vector<uint8_t> bits = EncodeBits(data, size, t);
    if (bits.empty())
        return m;
    m.columns = m.rows = size;
    const int d = size - 2;
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c)
            m.at(r, c) = (r == 0 || c == 0 || r == size - 1 || c == size - 1)
                             ? 1
                             : bits[static_cast<size_t>((r - 1) * d + c - 1)];
    return m;
}

// The rectangle of an odd Ambrotex size s (2s x (s + 3) / 2): the square of side s + 1 unfolded, the
// upper half of its data area on the left and the lower half on the right.
inline Matrix EncodeRectangle(const std::string& data, int s, int t) {
    Matrix square = EncodeSquare(data, s + 1, t);
    Matrix m;
    if (square.columns == 0)
        return m;
    m.columns = 2 * s;
    m.rows = (s + 3) / 2;
    const int d = s - 1, half = d / 2;
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.columns; ++c)
            m.at(r, c) = 1;
    for (int r = 0; r < half; ++r)
        for (int c = 0; c < d; ++c) {
            m.at(1 + r, 1 + c) = square.at(1 + r, 1 + c);
            m.at(1 + r, 1 + d + c) = square.at(1 + half + r, 1 + c);
        }
    return m;
}

// A quarter turn clockwise, quarter times.
inline Matrix Rotate(const Matrix& in, int quarter) {
    Matrix m = in;
    for (int q = 0; q < (quarter & 3); ++q) {
        Matrix out;
        out.columns = m.rows;
        out.rows = m.columns;
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.columns; ++c)
                out.at(c, m.rows - 1 - r) = m.at(r, c);
        m = out;
    }
    return m;
}

inline Matrix FlipRows(const Matrix& in) {
    Matrix m = in;
    for (int r = 0; r < in.rows; ++r)
        for (int c = 0; c < in.columns; ++c)
            m.at(r, c) = in.at(in.rows - 1 - r, c);
    return m;
}

// The decoder's matrix record of a cell matrix.
inline std::vector<uint8_t> Record(const Matrix& m) {
    std::vector<uint8_t> record(kAxMatrixBytes, 0);
    const int16_t columns = static_cast<int16_t>(m.columns), rows = static_cast<int16_t>(m.rows);
    std::memcpy(&record[2], &columns, 2);
    std::memcpy(&record[4], &rows, 2);
    std::memcpy(&record[6], m.cells.data(), static_cast<size_t>(kAxMaxCells * kAxMatrixStride));
    return record;
}

// Renders the matrix as dark cells (grey `dark`) on a light background with a quiet zone, cell pixels
// per side, into a width x height image at (x0, y0).
inline void Render(const Matrix& m, std::vector<uint8_t>& image, int width, int x0, int y0, int cell,
                   uint8_t dark = 30, uint8_t light = 220) {
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.columns; ++c)
            for (int y = 0; y < cell; ++y)
                for (int x = 0; x < cell; ++x) {
                    const size_t at = static_cast<size_t>((y0 + r * cell + y) * width + x0 + c * cell + x);
                    if (at < image.size())
                        image[at] = m.at(r, c) ? dark : light;
                }
}

} // namespace axtest
