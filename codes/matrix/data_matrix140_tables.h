#pragma once
// The ECC 000-140 fixed tables built into the reader: the module order of each of the 21 sizes and the
// master random bit stream of the symbology's standard (ISO/IEC 16022). They are generated at build
// time from codes/matrix/data (module_order.txt, master_random_stream.txt), which the generator checks.
// order[i] holds (2i + 7)^2 entries: for each data module in row-major order the stream bit it
// carries, 0 first; for 9 x 9 the first ten are 2, 45, 10, 38, 24, 21, 1, 12, 40, 26.

#include "codes/matrix/data_matrix140_decoder.h"

const Ecc140Tables& GetEcc140Tables();
