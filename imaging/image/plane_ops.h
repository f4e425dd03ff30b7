#pragma once
// Operations on one plane of an image, shared by the image classes. Rows are indexed by absolute
// row number; a missing row table or row is left alone.

#include "imaging/image/base_image_data.h"

class CRunRegion;

void FillPlane(const CBaseImageData& image, uint8_t* memory, uint8_t value);
void FillPlaneOutsideRect(const CBaseImageData& image, uint8_t** rows, uint8_t* memory, CIntRect rect,
                          uint8_t value);
void FillPlaneRegion(const CBaseImageData& image, uint8_t** rows, const CRunRegion& region, uint8_t value);
void FillPlaneOutsideRegion(const CBaseImageData& image, uint8_t** rows, uint8_t* memory,
                            const CRunRegion& region, uint8_t value);
// Copies the rectangle (already clipped to both windows) between planes of equal bytes per pixel.
void CopyPlaneRect(uint8_t** dst, uint8_t* const* src, const CIntRect& rect, int bytesPerPixel);
// this(x, y) := source(x >> shift, y >> shift) over the rectangle, one byte per pixel.
void CopyPlaneScaled(uint8_t** dst, uint8_t* const* src, const CIntRect& rect, int shift);
// The target rectangle of a copy from a source of a coarser level: the rectangle clipped to the
// source, scaled up by 2^shift and clipped to the target; false when nothing is left.
bool ScaledCopyRect(const CBaseImageData& target, const CBaseImageData& source, CPackedPoint origin,
                    CPackedPoint end, int shift, CIntRect& rect);
