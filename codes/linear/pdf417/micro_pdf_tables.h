#pragma once
// MicroPDF417 row address patterns and symbol sizes. A pattern is written as the module counts of
// its six elements (bar first) read as a decimal number; the RAP number is its index + 1.

#include <array>
#include <cstdint>

struct CMicroPdfSize {
    int8_t columns;
    int8_t rows;
    int8_t leftStart; // RAP number of the first row's left RAP
    int8_t offset;    // centre RAP = left + offset; right = left + offset (twice with a centre RAP)
    int8_t k;         // error-correction codewords
};

extern const std::array<uint32_t, 52> kMicroRapSide;
extern const std::array<uint32_t, 52> kMicroRapCentre;
extern const std::array<CMicroPdfSize, 34> kMicroPdfSizes;
// The sizes of a composite symbol's CC-A component (every RAP offset 32), after the MicroPDF417
// sizes in the size votes. A 3-column CC-A row has no left RAP: a codeword, the centre RAP, two
// codewords and the right RAP; its left start is the number the left RAP would carry (centre - 32).
extern const std::array<CMicroPdfSize, 17> kCcaSizes;
