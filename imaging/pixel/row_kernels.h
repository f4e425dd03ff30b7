#pragma once
// Byte-buffer and row kernels of the filters: output row first, n pixels.

#include <cstdint>

void AndBytes(const uint8_t* a, uint8_t* destination, int n, const uint8_t* b);
void OrBytes(const uint8_t* a, uint8_t* destination, int n, const uint8_t* b);
void XorBytes(const uint8_t* a, uint8_t* destination, int n, const uint8_t* b);
void NotBytes(int n, uint8_t* destination, const uint8_t* source);
void AndBytesWithMask(uint8_t* destination, int n, const uint8_t* source, uint8_t mask);
void OrBytesWithMask(uint8_t* destination, int n, const uint8_t* source, uint8_t mask);
int CountBitsOfBytes(const uint8_t* bytes, int n);

void LookupRow(const uint8_t* source, int n, uint8_t* destination, const uint8_t* table);
// As LookupRow, and marks[v] = 1 for every source value v seen.
void LookupRowMarking(const uint8_t* source, uint8_t* marks, uint8_t* destination, int n,
                      const uint8_t* table);
int32_t DotProductOfBytes(const uint8_t* a, const uint8_t* b, int n);
void MaxOfRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b);
void MinOfRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b);
void MaxOfThreeRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b, const uint8_t* c);
void MinOfThreeRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b, const uint8_t* c);
void AbsDiffOfRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b);
void MaxAbsDiffOfRowPairs(uint8_t* out, int n, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                          const uint8_t* d);

// 3x3 convolution of three rows of n + 2 pixels; out[i] belongs to the centre column i + 1.
// Kernel entries are signed bytes, row by row. A negative sum becomes 0 when clampNegative is
// set, otherwise its absolute value; sums above 255 saturate.
void Convolve3x3RowShift(const uint8_t* top, const uint8_t* middle, const uint8_t* bottom, uint8_t* out,
                         int n, const int8_t* kernel, int shift, bool clampNegative);
void Convolve3x3RowDivide(const uint8_t* top, const uint8_t* middle, const uint8_t* bottom, uint8_t* out,
                          int n, const int8_t* kernel, int divisor, bool clampNegative);
