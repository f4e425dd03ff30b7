#pragma once
// Test-only SnowFlake encoder and renderer, written from the reader's own tables (densities,
// reserved dots and orientation template 1, reading order, interleave stride, block generators and
// checksum). No independent generator exists, so round trips through it are self-consistency checks.

#include "codes/matrix/snowflake_reader.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sftest {

struct Grid {
    int width = 0;  // dots along a row of the symbol, corners included
    int height = 0; // dots along a column
    std::vector<uint8_t> dots;
    uint8_t at(int r, int c) const { return dots[static_cast<size_t>(r * width + c)]; }
};

inline void PutBits(std::vector<uint8_t>& out, int value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> i & 1));
}

// Data bits of a text in a format (with the format header of a reader expecting any format);
// empty when a character has no code. capacity: the data bits of the symbol.
inline std::vector<uint8_t> FormatBits(const std::string& text, int format, int capacity,
                                       bool header = true) {
    std::vector<uint8_t> body;
    int width = 0;
    if (format == 0) {
        // Digits in groups of three from the right; the first group may be shorter.
        width = 10;
        const size_t first = text.size() % 3 == 0 ? 3 : text.size() % 3;
        for (size_t at = 0; at < text.size(); at = at == 0 ? first : at + 3)
            PutBits(body, std::stoi(text.substr(at, at == 0 ? first : 3)), 10);
    } else {
        static const char* const tables[5] = {nullptr, "\b0123456789*+-/.",
                                              "\bABCDEFGHIJKLMNOPQRSTUVWXYZ ,.:#",
                                              "\babcdefghijklmnopqrstuvwxyz ,.:#", "\b!\"#%'()*,-:;<>?"};
        width = format == 1 || format == 4 ? 4 : format <= 3 ? 5 : 6;
        for (char ch : text) {
            int v = -1;
            if (format >= 5)
                v = ch == '_' ? 63 : (ch >= 32 && ch <= 93 ? ch - 31 : -1);
            else
                for (int i = 1; tables[format][i]; ++i)
                    if (tables[format][i] == ch)
                        v = i;
            if (v < 0)
                return {};
            PutBits(body, v, width);
        }
    }
    std::vector<uint8_t> bits;
    if (header) {
        if (format == 0)
            bits.push_back(0);
        else
            PutBits(bits, 8 + format - 1, 4);
    } else {
        PutBits(bits, 0, 4);
    }
    const int pad = capacity - static_cast<int>(bits.size() + body.size());
    if (pad < 0)
        return {};
    // Leading zero groups and the short first group write nothing.
    bits.insert(bits.end(), static_cast<size_t>(pad), 0);
    bits.insert(bits.end(), body.begin(), body.end());
    return bits;
}

// The symbol grid of a density (1..5, 8..24), ECC level (0..4) and data bits (capacity long).
inline Grid Encode(const std::vector<uint8_t>& data, int density, int level) {
    Grid g;
    int w = 0, h = 0;
    if (!CSnowFlakeReader::DimensionsOf(density, w, h))
        return g;
    const int raw = CSnowFlakeReader::RawCapacity(w, h);
    const int capacity = CSnowFlakeReader::DataCapacity(density, level);
    if (static_cast<int>(data.size()) != capacity)
        return g;
    std::vector<uint8_t> logical(data);
    if (level >= 1) {
        int length = 0, wordWidth = 0;
        CSnowFlakeReader::ChecksumParams(density, level, length, wordWidth);
        uint32_t total = 0;
        for (int at = 0; at < capacity; at += wordWidth) {
            uint32_t word = 0;
            for (int i = 0; i < wordWidth; ++i)
                word = word << 1 | (at + i < capacity ? data[static_cast<size_t>(at + i)] : 0);
            total += word;
        }
        total += ((1u << length) - 1) & 0xAAAA;
        for (int i = 0; i < length; ++i)
            logical.push_back(static_cast<uint8_t>(total >> i & 1));
    }
    if (level >= 2) {
        const CSnowFlakeReader::BlockCode& code = CSnowFlakeReader::Code(level);
        std::vector<uint8_t> coded;
        const int blocks = raw / code.n;
        for (int b = 0; b < blocks; ++b) {
            int value = 0;
            for (int i = 0; i < code.k; ++i) {
                const size_t at = static_cast<size_t>(b * code.k + i);
                value = value << 1 | (at < logical.size() ? logical[at] : 0);
            }
            int word = 0;
            for (int i = 0; i < code.k; ++i)
                if (value >> i & 1)
                    word ^= code.generator[i];
            PutBits(coded, word, code.n);
        }
        logical = coded;
    }
    logical.resize(static_cast<size_t>(raw), 0);
    // Interleave: the logical order fills an array of `stride` columns row by row; the symbol holds
    // it column by column.
    std::vector<uint8_t> stream(logical);
    if (level >= 1) {
        const int stride = CSnowFlakeReader::InterleaveStride(w);
        const int rows = (raw + stride - 1) / stride, full = raw % stride == 0 ? stride : raw % stride;
        std::vector<int> index(static_cast<size_t>(rows * stride), -1);
        int n = 0;
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < stride; ++j) {
                if (r == rows - 1 && j >= full)
                    break;
                index[static_cast<size_t>(r * stride + j)] = n++;
            }
        n = 0;
        for (int j = 0; j < stride; ++j)
            for (int r = 0; r < rows; ++r) {
                const int k = index[static_cast<size_t>(r * stride + j)];
                if (k >= 0)
                    stream[static_cast<size_t>(n++)] = logical[static_cast<size_t>(k)];
            }
    }
    g.width = w;
    g.height = h;
    g.dots.assign(static_cast<size_t>(w * h), 0);
    auto set = [&](int r, int c, int v) { g.dots[static_cast<size_t>(r * w + c)] = static_cast<uint8_t>(v); };
    set(0, 0, 1);
    set(0, w - 1, 1);
    set(h - 1, 0, 1);
    set(h - 1, w - 1, 1);
    const int R = h - 3, Q = w - 3;
    const int reserved[12][2] = {{R - 1, 0}, {R, 0}, {R, 1},     {R, Q - 1}, {R, Q}, {R - 1, Q},
                                 {1, Q},     {0, Q}, {0, Q - 1}, {0, 1},     {0, 0}, {1, 0}};
    std::vector<uint8_t> isReserved(static_cast<size_t>((R + 1) * (Q + 1)), 0);
    for (int i = 0; i < 12; ++i) {
        set(reserved[i][0] + 1, reserved[i][1] + 1, CSnowFlakeReader::kOrientation[0] >> i & 1);
        isReserved[static_cast<size_t>(reserved[i][0] * (Q + 1) + reserved[i][1])] = 1;
    }
    size_t n = 0;
    for (int r = 0; r <= R; ++r)
        for (int c = 0; c <= Q; ++c) {
            if (isReserved[static_cast<size_t>(r * (Q + 1) + c)] || (w == h && r == c))
                continue;
            set(r + 1, c + 1, stream[n++]);
        }
    return g;
}

struct Scene {
    int width = 320;
    int height = 240;
    std::vector<uint8_t> pixels;
};

// Renders the grid's dots as discs (diameter dot pixels, centres pitch apart), turned by angle
// degrees about the image centre, dark on light unless light is set. Drawn at 4x and averaged down.
inline Scene Render(const Grid& g, int width, int height, double pitch, double dot, double angle,
                    bool lightDots = false, double cx = -1, double cy = -1) {
    Scene s;
    s.width = width;
    s.height = height;
    const uint8_t fg = lightDots ? 220 : 30, bg = lightDots ? 30 : 220;
    s.pixels.assign(static_cast<size_t>(width * height), bg);
    if (cx < 0)
        cx = width / 2.0;
    if (cy < 0)
        cy = height / 2.0;
    const double a = angle * 3.14159265358979323846 / 180, ca = std::cos(a), sa = std::sin(a);
    const double radius = dot / 2;
    for (int r = 0; r < g.height; ++r)
        for (int c = 0; c < g.width; ++c) {
            if (!g.at(r, c))
                continue;
            const double ux = (c - (g.width - 1) / 2.0) * pitch, uy = (r - (g.height - 1) / 2.0) * pitch;
            const double px = cx + ux * ca - uy * sa, py = cy + ux * sa + uy * ca;
            for (int y = static_cast<int>(py - radius - 1); y <= static_cast<int>(py + radius + 1); ++y)
                for (int x = static_cast<int>(px - radius - 1); x <= static_cast<int>(px + radius + 1); ++x) {
                    if (x < 0 || y < 0 || x >= width || y >= height)
                        continue;
                    int inside = 0;
                    for (int sy = 0; sy < 4; ++sy)
                        for (int sx = 0; sx < 4; ++sx) {
                            const double dx = x + (sx + 0.5) / 4 - px, dy = y + (sy + 0.5) / 4 - py;
                            inside += dx * dx + dy * dy <= radius * radius;
                        }
                    uint8_t& p = s.pixels[static_cast<size_t>(y * width + x)];
                    const int v = (fg * inside + bg * (16 - inside)) / 16;
                    p = static_cast<uint8_t>(lightDots ? std::max<int>(p, v) : std::min<int>(p, v));
                }
        }
    return s;
}

} // namespace sftest
