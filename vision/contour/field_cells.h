#pragma once
// Cell arithmetic of the displacement fields laid over a model level: one cell per 2^shift pixels.
// The grid around a box reaches one cell beyond it on every side, never below cell 0.

#include <algorithm>

// The cell before the one holding v: (v >> shift) - 1, at least 0. The shift binds first: the
// grid's low edge is one whole cell out, not v shifted by one place less.
constexpr int FieldCellBefore(int v, int shift) {
    return std::max(0, (v >> shift) - 1);
}
// The cell after the one holding v: (v >> shift) + 1.
constexpr int FieldCellAfter(int v, int shift) {
    return (v >> shift) + 1;
}
