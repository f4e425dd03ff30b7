#pragma once
// The least and the greatest of the sixteen bytes of an SSE2 register, folded across its halves.

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>

inline int HorizontalMax(__m128i v) {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return _mm_cvtsi128_si32(v) & 0xFF;
}

inline int HorizontalMin(__m128i v) {
    v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_min_epu8(v, _mm_srli_si128(v, 1));
    return _mm_cvtsi128_si32(v) & 0xFF;
}

// The least and the greatest of n >= 16 bytes, copied to out on the way when out is set: one
// pass, the last 16 read again overlapping (a byte taken twice moves neither end).
inline void ByteRange16(const uint8_t* p, int n, uint8_t* out, int& least, int& greatest) {
    __m128i lo = _mm_set1_epi8(char(0xFF)), hi = _mm_setzero_si128();
    const auto take = [&](int at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        if (out)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), v);
        lo = _mm_min_epu8(lo, v);
        hi = _mm_max_epu8(hi, v);
    };
    for (int i = 0; i + 16 <= n; i += 16)
        take(i);
    take(n - 16);
    least = HorizontalMin(lo);
    greatest = HorizontalMax(hi);
}
#endif
