#pragma once
// The bar-space patterns of the PDF417 codewords, one table per cluster (0, 3, 6), each in codeword
// order. A pattern is written as its eight module counts read as a decimal number, first bar first.

#include <array>
#include <cstdint>

inline constexpr int kPdfCodewordCount = 929;

extern const std::array<std::array<uint32_t, kPdfCodewordCount>, 3> kPdfClusterPatterns;

// The codeword of a pattern in cluster 0, 3 or 6; -24 for another cluster, -23 for a pattern that
// no codeword has. A direct look-up, built once: the row capture asks it for every codeword read.
int PdfCodewordOfPattern(int cluster, uint32_t key);
