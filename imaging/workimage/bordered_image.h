#pragma once
// Scratch byte image of a rectangle with a one-pixel border all round, so that 3x3
// neighbourhoods and flood fills can step off the rectangle without tests. Pixel (x, y) is
// rowTable[y - originY][x - originX]; the border is rowTable[k][-1], rowTable[k][width] and
// the rows above the first and below the last.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

struct CRunRow;
class CRunRegion;
class CBitImage;

class CBorderedImage {
public:
    CBorderedImage() = default;
    ~CBorderedImage() { Free(); }
    CBorderedImage(const CBorderedImage&) = delete;
    CBorderedImage& operator=(const CBorderedImage&) = delete;

    void Free();
    void FreeStub() { Free(); }
    // 0, or -1 (image left empty) when memory runs out.
    int Allocate(const CIntRect& rectangle, uint32_t minimumPitch);
    int AllocateSize(int rowCount, int rowWidth);
    int SetBorder(uint8_t value);

    int FillOutsideRuns(const CRunRow* regionRows, const CIntRect& bounds, uint8_t value);
    int FillOutsideRegion(const CRunRegion& region, uint8_t value);
    // sourceRows[y] points at pixel (0, y) of an 8-bit image.
    int ThresholdRegion(uint8_t* const* sourceRows, const CRunRow* regionRows, const CIntRect& bounds,
                        int level, uint8_t outside, uint8_t below, uint8_t above, uint32_t minimumPitch);
    int Erode(int xSteps, int ySteps) { return Morph(xSteps, ySteps, false); }
    int Dilate(int xSteps, int ySteps) { return Morph(xSteps, ySteps, true); }
    bool PackBits(CBitImage& bits) const;
    bool UnpackBits(const CBitImage& bits);
    void RegionHistogram(const CRunRegion& region, int32_t counters[256]) const;
    void Invert01();
    // fraction in 1/10000 of the block's contrast.
    int ThresholdBlocksMinMax(uint8_t* const* sourceRows, const CIntRect& rectangle, int fraction,
                              uint8_t border, uint8_t below, uint8_t above, int blockSize,
                              int minimumContrast);
    int ThresholdBlocksLevels(uint8_t* const* sourceRows, const CIntRect& rectangle, int fraction,
                              uint8_t border, uint8_t below, uint8_t above, int blockSize,
                              int minimumContrast);
    int ThresholdRegionBlocks(uint8_t* const* sourceRows, const CRunRow* regionRows, const CIntRect& bounds,
                              int fraction, uint8_t border, uint8_t below, uint8_t above, int blockSize,
                              int minimumContrast);
    // Roberts cross: sums below 2n become low, the others high.
    int EdgeImage(uint8_t* const* sourceRows, const CIntRect& rectangle, int n, uint8_t low, uint8_t high);
    int EdgeMagnitudeImage(uint8_t* const* sourceRows, const CIntRect& rectangle);
    // Clears every 1-pixel 4-connected to the outside of the region.
    void ClearBorderConnected(const CRunRegion& region);

    uint8_t* Pixel(int x, int y) const { return rowTable[y - originY] + (x - originX); }

    uint8_t** rowTable = nullptr;
    uint8_t* pixels = nullptr;
    int pitch = 0;
    bool borrowed = false;
    int16_t originX = 0;
    int16_t originY = 0;
    CIntRect rect;
    int width = 0;
    int rows = 0;

private:
    int Morph(int xSteps, int ySteps, bool dilate);
    int EdgeWithTable(uint8_t* const* sourceRows, const CIntRect& rectangle, const uint8_t* table);
};
