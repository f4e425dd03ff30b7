#pragma once
// Integer pixel geometry vocabulary: the packed point (x in the low signed 16 bits of a 32-bit
// word, y in the high signed 16 bits), point pairs and inclusive int16 rectangles.

#include <cstdint>

struct CPackedPoint {
    int16_t x = 0;
    int16_t y = 0;

    constexpr CPackedPoint() = default;
    // Each half keeps its low 16 bits: packed arithmetic wraps, it never saturates.
    constexpr CPackedPoint(int px, int py) : x(static_cast<int16_t>(px)), y(static_cast<int16_t>(py)) {}

    static constexpr CPackedPoint FromWord(uint32_t w) {
        return CPackedPoint(static_cast<int16_t>(w & 0xFFFF), static_cast<int16_t>(w >> 16));
    }
    constexpr uint32_t ToWord() const {
        return static_cast<uint32_t>(static_cast<uint16_t>(x)) |
               (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16);
    }
    constexpr bool operator==(const CPackedPoint&) const = default;
};
static_assert(sizeof(CPackedPoint) == 4);

// Two packed points, first then second.
struct _POINTPAIR {
    CPackedPoint first;
    CPackedPoint second;
};

// Left, top, right, bottom; both borders inside. The empty rectangle is (0, 0, -1, -1).
struct CIntRect {
    int16_t x0 = 0;
    int16_t y0 = 0;
    int16_t x1 = -1;
    int16_t y1 = -1;

    constexpr CIntRect() = default;
    constexpr CIntRect(int l, int t, int r, int b)
        : x0(static_cast<int16_t>(l)), y0(static_cast<int16_t>(t)), x1(static_cast<int16_t>(r)),
          y1(static_cast<int16_t>(b)) {}
    constexpr int Width() const { return x1 - x0 + 1; }
    constexpr int Height() const { return y1 - y0 + 1; }
    constexpr bool operator==(const CIntRect&) const = default;
};

// A point of two 32-bit integers (origins and targets of the Q14 transforms).
struct CIntPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// A point of two signed 16-bit coordinates (candidate lists and Hough transforms).
struct _IPOINT {
    int16_t x = 0;
    int16_t y = 0;
};

// Point of two doubles.
struct CDoublePoint {
    double x = 0.0;
    double y = 0.0;
};
