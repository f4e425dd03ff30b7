#pragma once
// Rows of grey values to rows of bits: 1 where a value is at or above the level, eight pixels a
// byte, the leftmost the most significant; the lowest and highest values seen are folded in on
// the way when a range is given. One form per instruction set, each writing the same bytes (all
// (n + 7) / 8 of them, the bits past n cleared); BinariseRowToBits takes the best the processor has.

#include <cstdint>

struct GreyRange {
    uint8_t lowest = 255, highest = 0;
    bool any = false;
};

// Folds the n values (none when n <= 0) into the range.
void FoldGreyRange(const uint8_t* values, int n, GreyRange& range);

void BinariseRowToBits(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range);

// The forms, for tests that hold them to each other. The SSE2 form exists on x86 builds; the AVX2
// one too, but only runs where BitRowsHaveAvx2().
void BinariseRowToBitsPortable(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range);
#if defined(__SSE2__)
#define MORVANTIS_BIT_ROWS_SSE2 1
void BinariseRowToBitsSse2(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range);
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MORVANTIS_BIT_ROWS_AVX2 1
void BinariseRowToBitsAvx2(const uint8_t* s, uint8_t* d, int n, uint8_t level, GreyRange* range);
#endif
bool BitRowsHaveAvx2();
