// CC-A component sizes: columns, rows, left RAP number of the first row, RAP offset and
// error-correction codewords. Every size is read from zint's symbols by the composite tests.
#include "codes/linear/pdf417/micro_pdf_tables.h"

// clang-format off
const std::array<CMicroPdfSize, 17> kCcaSizes = {{
    {2, 5, 39, 32, 4},
    {2, 6, 1, 32, 4},
    {2, 7, 32, 32, 5},
    {2, 8, 8, 32, 5},
    {2, 9, 14, 32, 6},
    {2, 10, 43, 32, 6},
    {2, 12, 20, 32, 7},
    {3, 4, 11, 32, 4},
    {3, 5, 1, 32, 5},
    {3, 6, 5, 32, 6},
    {3, 7, 15, 32, 7},
    {3, 8, 21, 32, 7},
    {4, 3, 40, 32, 4},
    {4, 4, 43, 32, 5},
    {4, 5, 46, 32, 6},
    {4, 6, 34, 32, 7},
    {4, 7, 29, 32, 8},
}};
// clang-format on
