#pragma once
// Direction chains of elliptical arcs: tracing the whole ellipse, cutting it to the arc between
// the start and end directions, and the extremes a full-ellipse region is built from.

#include "foundation/base/zor_array.h"
#include "imaging/geometry/basic_shape.h"

#include <cstdint>
#include <memory>

// Traces the arc into a direction chain. direction: 0 runs from axisEnd1 toward axisEnd2,
// 1 clockwise on the screen, -1 anticlockwise. Returns the chain's length including the
// terminator, 0 when nothing is made (degenerate arc, no memory).
int TraceArc(const CArcPoints& arc, std::unique_ptr<uint8_t[]>& chain, int direction,
             CPackedPoint& startPixel);

// TraceArc, then the chain's step array and the bounding rectangle of its pixels. Returns the
// number of entries, 0 when nothing is made.
int ArcStepArray(const CArcPoints& arc, int direction, CPackedPoint& startPixel, CZorArray<int>& steps,
                 int stride, CIntRect& rect);

// Position after the chain crosses the ray from the centre toward target (sense -1 for a
// reversed chain), and the pixel there.
int FindChainCrossing(const CArcPoints& arc, const uint8_t* chain, int length, CPackedPoint target,
                      CPackedPoint& pixel, int sense);
// Cuts a closed chain to the codes between the start and end crossings. Returns the new length.
int CutArcChain(const CArcPoints& arc, std::unique_ptr<uint8_t[]>& chain, int length,
                CPackedPoint& startPixel, int sense);
// For a whole ellipse: the closed chain rotated to begin at the crossing toward start.
bool RotateChainToStart(const CArcPoints& arc, int length, const uint8_t* closedChain,
                        std::unique_ptr<uint8_t[]>& chainOut, CPackedPoint& pixel, bool flag);
// Top and left events of a closed clockwise chain walked from axisEnd1; rect is the bounding
// rectangle they imply by the centre's symmetry; point holds the top event's x and the left
// event's y. 0, or -1 when the events are not found.
int GetChainExtremes(const CArcPoints& arc, int length, const uint8_t* chain, CIntRect& rect, int& rowIndex,
                     CPackedPoint& point, int& columnIndex);
