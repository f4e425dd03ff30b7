// Big-endian loads and stores of unsigned integers, the layout of every
// register space the peers see.
#pragma once

#include <cstdint>
#include <type_traits>

template <typename T> constexpr T LoadBigEndian(const uint8_t* p) {
    static_assert(std::is_unsigned_v<T>);
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); ++i)
        v = static_cast<T>((v << 8) | p[i]);
    return v;
}

template <typename T> constexpr void StoreBigEndian(uint8_t* p, T v) {
    static_assert(std::is_unsigned_v<T>);
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v = static_cast<T>(v >> 4 >> 4); // two shifts: no shift by the width of uint8_t
    }
}
