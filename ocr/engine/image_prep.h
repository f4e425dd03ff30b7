#pragma once
// Preparation of the engine's padded working image before a read: area rescale to the font's scale,
// then a plain copy, a Laplacian that flattens uneven lighting or a halo/shadow filter into the
// interior, then the pad filled by repeating the nearest interior pixel so that probes near the
// border read defined values. Images are 8-bit grey; sources are packed (row length = width).

#include <cstdint>

enum : int32_t {
    kImageConditionCopy = 1,
    kImageConditionLaplacian = 2,
    kImageConditionHaloShadow = 4,
};
inline constexpr int kEngineBadMode = -18;

// Area averaging in fixed point; dst is packed dstRows x dstCols.
void RescaleImage(const uint8_t* src, int32_t srcRows, int32_t srcCols, int32_t srcRowLength, uint8_t* dst,
                  int32_t dstRows, int32_t dstCols);

// Copies the packed source into rows firstRow..lastRow and columns firstCol..lastCol of dst.
void ImgCopy(const uint8_t* src, uint8_t* dst, int32_t dstRowLength, int32_t firstRow, int32_t firstCol,
             int32_t lastRow, int32_t lastCol);

// Every pixel outside the rectangle takes the pixel at its row and column clamped into it.
void PadByExtension(uint8_t* buffer, int32_t rows, int32_t rowLength, int32_t firstRow, int32_t firstCol,
                    int32_t lastRow, int32_t lastCol);

// The filters write the rows x cols result at (firstRow, firstCol) of dst; total counts the
// scratch they take. 0, -18 (Laplacian with lPP0 outside 1..3) or an allocation code.
int Laplacian(const uint8_t* image, int32_t rows, int32_t cols, uint8_t* dst, int32_t dstRowLength,
              int32_t firstRow, int32_t firstCol, int32_t level, int32_t lPP0, int32_t* total);
int HaloShadow(const uint8_t* image, int32_t rows, int32_t cols, uint8_t* dst, int32_t dstRowLength,
               int32_t firstRow, int32_t firstCol, int32_t* total);

// The working image of a read: the interior from the image under the image condition, then the pad.
int FillPadImage(uint8_t* work, const uint8_t* image, int32_t paddedRows, int32_t stride, int32_t imageCols,
                 int32_t topPad, int32_t leftPad, int32_t lastRow, int32_t lastCol, int32_t condition,
                 float fontRowScale, float fontColScale, int32_t lPP0, int32_t* total);
