#pragma once
// Grey-level morphological reconstruction from the border of a rectangle, on one pair of plane
// row tables (row table[y][x] is pixel (x, y)). The ascending form raises every dark region that
// does not reach the border to the lowest level at which it connects to it (holes filled); the
// descending form lowers bright regions likewise. Only 4-connectivity propagates; any other value
// leaves the inside of the rectangle at 255.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CAlarm;

// 0; -64 when the level queues cannot grow; -70 cancelled.
int ReconstructPlane(uint8_t* const* source, uint8_t* const* target, const CIntRect& rect, bool descending,
                     int connectivity, CAlarm* cancel);
// The ascending result by repeated forward and backward raster passes (at most 100). 1; -64
// without memory.
int FillHolesIterativePlane(uint8_t* const* source, uint8_t* const* target, const CIntRect& rect, int connectivity);
