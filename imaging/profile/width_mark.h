#pragma once
// The sampling-width mark shared by the segment and arc profiles.

class CImageDraw;

// A bar of width - 1 pixels across the direction (ux, uy) centred on (x, y), and at each of its
// rounded ends a tick 5 pixels either way along the direction; solid, in the overlay's Red.
void DrawWidthBar(CImageDraw& draw, float x, float y, float ux, float uy, int width);
