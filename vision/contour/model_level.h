#pragma once
// CModelLevel: one pyramid level of a contour model. Level i covers the image reduced by 2^i; it
// keeps the thinned edge image and direction image it was trained from (the stored model data),
// the contours rebuilt from them, their scores and orders, and the point sets of the searches.

#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "vision/contour/model_contour_list.h"

#include <cstdint>
#include <vector>

class CAlarm;
class CImageDraw;
class CShapeHolder;
class CZORImage;
class CZorIStream;
class CZorOStream;
struct CSimilarityPose;

using CModelPointArray = CGrowArray<CModelPoint>;

class CModelLevel {
public:
    static constexpr int kSampleSets = 5;

    explicit CModelLevel(int32_t index = 0) : levelIndex(index) {}
    CModelLevel(const CModelLevel&) = delete;
    CModelLevel& operator=(const CModelLevel&) = delete;

    // Back to the cleared state: no images, contours, orders or point sets.
    void Clear();

    // Edge point count and centre.
    int WriteHeader(CZorOStream& out) const;
    int ReadHeader(CZorIStream& in);
    // Header, both images, then the point weights when the keep flag is set.
    int Write(CZorOStream& out) const;
    // Reads what Write wrote; with the keep flag the contours are rebuilt from the edge image and
    // the stored weights laid onto them. 0 or -75.
    int Read(CZorIStream& in);

    bool CollectContourPoints(int32_t index);
    bool BuildRegionFromShape(const CShapeHolder& shape);
    int DrawFeaturePoints(CImageDraw* draw, int32_t index) const;

    // Training and editing.
    bool RebuildContours(uint8_t fill);
    bool DetectEdges(CZORImage* image, CZORImage* magnitude, CZORImage* direction, CPackedPoint corner0,
                     CPackedPoint corner1);
    bool ExtractInRegion(CZORImage* image);
    bool ExtractInWindow(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1);
    bool TrainInRegion(CZORImage* image, bool keep);
    bool TrainInWindow(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1, bool keep);
    bool MergeWindow(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1);
    bool MergeRegion(CZORImage* image, const CRunRegion& region);
    bool EraseRect(CPackedPoint corner0, CPackedPoint corner1);
    bool EraseRegion(const CRunRegion& region);
    bool EraseContour(int32_t index);
    void Analyse();
    void SelectByLevel(int32_t s);
    void SuppressDuplicates(int32_t r);
    bool NormalizeStrength(int32_t reference);
    bool ComputeClearance();
    bool BuildSampleSets();
    // Live points (x, y, direction) mapped back into this level through the pose, the displacement
    // fields (when both hold pixels) removed first, and appended to the working points.
    bool ProjectPoints(const CGrowArray<CModelPoint>& learned, const CSimilarityPose& pose,
                       const CZORImage* fieldX, const CZORImage* fieldY);

    int32_t edgePointCount = 0;
    double centreX = 0, centreY = 0;
    int32_t minLength = 10;
    int32_t edgeThreshold = 20;
    int32_t levelIndex = 0;
    int32_t uniqueCount = 0;
    bool keep = false;
    CAlarm* cancel = nullptr;
    CModelContourList contours;
    CGrowArray<int32_t> rankOrder{kStepInt32};
    CGrowArray<int32_t> qualityOrder{kStepInt32};
    CGrowArray<int32_t> selectedContours{kStepInt32};
    // Per contour, point directions reduced by half the search angle; filled by the search.
    std::vector<std::vector<uint8_t>> directionCodes;
    int32_t cachedAngle = 9999;
    CImageBuffer edgeImage;
    CImageBuffer directionImage;
    int32_t minFeatureStrength = 5;
    int32_t minCornerThreshold = 500;
    int16_t box[4] = {9999, 9999, -1, -1};
    int32_t sampleLevelCount = 5;
    CRunRegion region;
    CGrowArray<int16_t> sampleX[kSampleSets] = {
        CGrowArray<int16_t>(kStepInt16), CGrowArray<int16_t>(kStepInt16), CGrowArray<int16_t>(kStepInt16),
        CGrowArray<int16_t>(kStepInt16), CGrowArray<int16_t>(kStepInt16)};
    CGrowArray<int16_t> sampleY[kSampleSets] = {
        CGrowArray<int16_t>(kStepInt16), CGrowArray<int16_t>(kStepInt16), CGrowArray<int16_t>(kStepInt16),
        CGrowArray<int16_t>(kStepInt16), CGrowArray<int16_t>(kStepInt16)};
    int32_t sampleCounts[kSampleSets] = {};
    int32_t selectionLevel = -1;
    int32_t duplicateRadius = -1;
    bool contoursBuilt = false;
    bool clearanceOn = false;
    CGrowArray<uint8_t> clearance{kStepBytes}; // one byte per contour point
    // The most working points a level holds: what the model stream reads back, so that every list
    // the level takes in (learned, collected or uploaded) can be saved and restored.
    static constexpr int32_t kMaxWorkingPoints = 1 << 24;
    CModelPointArray workingPoints{kStepModelPoint};
};

// The dilation stack of the coarse search: image j holds the maximum over the 2^(j+1) square to
// the right of and below each pixel.
bool BuildMaxPyramid(CZORImage* source, CZORImage** images, int n);
