#pragma once
// The ECC 000-140 fixed tables built into the reader. The module orders of the 21 sizes and the
// master random bit stream are defined by the symbology's standard (ISO/IEC 16022); no source of
// them was at hand for this build, and a guessed table would read nothing real, so every entry is
// empty and ECC 000-140 symbols are refused (-1) until the tables are filled in from the standard.
// Their shape: order[i] holds (2i + 7)^2 entries, the stream bit (1 first) of each data module in
// row-major order; for 9 x 9 the first ten are 2, 45, 10, 38, 24, 21, 1, 12, 40, 26.

#include "codes/matrix/data_matrix140_decoder.h"

const Ecc140Tables& GetEcc140Tables();
