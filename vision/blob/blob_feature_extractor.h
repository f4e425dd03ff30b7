#pragma once
// The blob engine: a binarised region of interest is run-length encoded and its connected
// components labelled. Label values are fixed: 0 background, 1 rejected below the minimum area,
// 2 rejected above the maximum area, 3 outside the ROI (and every blob touching it unless edge
// blobs are kept), 4 and up the blobs, numbered without gaps.
//
// Work-image column c and row r stand for image pixel (x0 - 1 + c, y0 - 1 + r), (x0, y0) being
// the ROI window's top-left corner; the work image's outer frame is always outside the ROI.

#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "vision/blob/rle_image.h"

#include <cstdint>
#include <memory>

class CAlarm;
class CZORImage;

class CBlobWorkImage {
public:
    // Sizes the work image on (x0-1, y0-1)..(x1+1, y1+1); false (sizes unchanged) on failure.
    bool SetWindow(uint32_t start, uint32_t end);
    // One morphology step: 0 dilate, 1 erode, 2 erode then dilate, 3 dilate then erode.
    // 0; -64 without memory; -70 cancelled.
    int Morphology(int32_t sizeX, int32_t sizeY, int kind, CAlarm* cancel);
    bool BuildRuns();

    uint8_t* Row(int32_t r) const { return image.GetBuffer() + static_cast<size_t>(r) * image.rowBytes; }
    void FreePixels();

    int32_t width = 0;
    int32_t height = 0;
    CImageBuffer image;
    CRLEImage runs;
};

struct CBlobLabel {
    int32_t area;
    int16_t firstCol;
    int16_t firstRow;
    uint16_t parent; // union-find link; 0 marks a free slot while labelling
    int16_t inUse;
};

struct CBlobBox {
    int16_t x0, y0, x1, y1;
};

struct CBlobPoint {
    int16_t x, y;
};

class CBlobFeatureExtractor {
public:
    class CBlobFeatures;

    enum : int { kLabelBackground = 0, kLabelSmall = 1, kLabelLarge = 2, kLabelOutside = 3, kFirstBlob = 4 };

    CBlobFeatureExtractor() = default;
    ~CBlobFeatureExtractor() { FreeTables(); }
    CBlobFeatureExtractor(const CBlobFeatureExtractor&) = delete;
    CBlobFeatureExtractor& operator=(const CBlobFeatureExtractor&) = delete;

    void FreeTables();
    // The ROI: a run-length region, or only a rectangle (the region then has no rows).
    bool SetRegion(const CRunRegion& roi);
    void SetRegionRect(const CIntRect& rect);
    void FillOutsideRoi(uint8_t value);
    // 0; -4 label table overflow; -64 no memory; -70 cancelled.
    int Label(int32_t maxCount, bool eightConnected, bool unused, int32_t minArea, int32_t maxArea,
              CAlarm* cancel);

    // Feature groups (each computed once per extraction).
    bool ComputeAreaTable(int firstLabel);
    bool ComputeMeanIntensity(const CZORImage* image, CAlarm* cancel);
    bool ComputeMeanColor(const CZORImage* image, CAlarm* cancel);
    bool ComputeMoments(uint16_t flags, int firstLabel);
    bool ComputePrincipalAngle180(int firstLabel);
    bool ComputePrincipalAngle360(int firstLabel);
    bool ComputeEccentricity(int firstLabel);
    bool ComputeFarthestPoint(int firstLabel);
    bool ComputeFarthestAngle(int firstLabel);
    bool ComputePerimeter(int firstLabel);

    bool IsBlobLabel(int label) const { return labelTable && label >= kFirstBlob && label < labelCount; }
    int BlobCount() const { return labelCount > kFirstBlob ? labelCount - kFirstBlob : 0; }
    // Image coordinates of work-image column 0 and row 0.
    int32_t OriginX() const { return static_cast<int32_t>(windowStart & 0xFFFF) - 1; }
    int32_t OriginY() const { return static_cast<int32_t>(windowStart >> 16) - 1; }

    int32_t blobCount = 0;
    int32_t overflowCount = 0;
    uint32_t windowStart = 0;
    uint32_t windowEnd = 0;
    CRunRegion region;
    uint8_t eightConnected = 1;
    CBlobWorkImage work;
    std::unique_ptr<CBlobLabel[]> labelTable;

    // Per-label feature tables; null when not computed.
    std::unique_ptr<double[]> area;
    std::unique_ptr<uint8_t[]> meanGrey, meanRed, meanGreen, meanBlue;
    std::unique_ptr<double[]> centroidX, centroidY;
    std::unique_ptr<int32_t[]> centroidX16, centroidY16;
    std::unique_ptr<CBlobBox[]> boxes;
    std::unique_ptr<double[]> perimeter, compactness;
    std::unique_ptr<double[]> mu20, mu11, mu02;
    std::unique_ptr<double[]> mu30, mu21, mu12, mu03;
    std::unique_ptr<double[]> eccentricity, angle180, angle360;
    std::unique_ptr<CBlobPoint[]> farthestPoint;
    std::unique_ptr<double[]> radius, farthestAngle;

    uint16_t labelCount = 4;
    int32_t labelCapacity = 0;
    int32_t minimumArea = 0;
    int32_t maximumArea = 0;
    int32_t rejectedSmall = 0;
    int32_t rejectedLarge = 0;

private:
    friend class CRLELabeller;
    bool MeanOfPlanes(const CZORImage* image, CAlarm* cancel, uint8_t** const* planes, int count,
                      std::unique_ptr<uint8_t[]>* out);
};
