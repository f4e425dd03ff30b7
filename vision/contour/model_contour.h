#pragma once
// One traced edge contour of a contour model and the records of its shape analysis: resampled
// points, curvature, curve segments, the junctions between segments of opposite turning, and the
// features that the correspondence search pairs between a model contour and a live contour.
// Directions are in the direction image's unit of 2 degrees.

#include "vision/contour/grow_array.h"

#include <cstdint>

class CZorOStream;

// Growth steps of the engines' element stores.
enum : int32_t {
    kStepModelPoint = 83,
    kStepContourPoint = 62,
    kStepInt16 = 250,
    kStepInt32 = 125,
    kStepBytes = 250,
    kStepFeature = 25,
    kStepCurveSegment = 10,
    kStepCorner = 17,
    kStepChain = 31,
};

struct CModelPoint {
    int16_t x;
    int16_t y;
    int16_t direction; // 0..179 in the working point set
};

struct CContourPoint {
    int16_t x;
    int16_t y;
    int16_t direction; // the direction image's byte at the pixel
    uint8_t strength;  // the edge magnitude at the pixel
};

struct CCurveSegment {
    int16_t anchorX, anchorY; // the extremum point, or the middle point of a run
    int32_t anchorIndex;      // resampled index
    uint8_t meanStrength;
    int32_t magnitude; // |ratio| / 10
    int8_t sign;       // 1 for turning >= 0, else -1
    int32_t size;      // points
    int16_t firstX, firstY;
    int16_t lastX, lastY;
    int32_t firstPosition;
    int32_t lastPosition;
    int32_t firstIndex;
    int32_t id; // -(k+1) extremum segment k, k+1 run segment k
    int32_t turning;
    int32_t ratio; // turning x 100 / size
};

struct CJunction {
    int16_t x, y;  // last point of the segment before the junction
    int32_t index; // first index of the segment after it
    uint8_t meanStrength;
    int32_t strength; // the smaller absolute turning of the two segments
    int8_t type;      // 2 when the segment before turns >= 0, else -2
    int32_t turningBefore;
    int32_t turningAfter;
};

// The leading fields of a curve segment or of a junction.
struct CContourFeature {
    int16_t x, y;
    int32_t index;
    uint8_t meanStrength;
    int32_t magnitude;
    int8_t type; // 1 / -1 segment, 2 / -2 junction
};

struct CSegmentList : CGrowArray<CCurveSegment> {
    CSegmentList() : CGrowArray<CCurveSegment>(kStepCurveSegment) {}
    void Reset() {
        Free();
        maxRatio = 0;
        maxMagnitude = 0;
    }
    int32_t maxRatio = 0;     // largest |ratio|
    int32_t maxMagnitude = 0; // largest magnitude
};

struct CJunctionList : CGrowArray<CJunction> {
    CJunctionList() : CGrowArray<CJunction>(kStepCorner) {}
    void Reset() {
        Free();
        maxStrength = 0;
    }
    int32_t maxStrength = 0;
};

class CModelContour {
public:
    CModelContour() = default;
    CModelContour(const CModelContour&) = delete;
    CModelContour& operator=(const CModelContour&) = delete;

    // Similar shape and size (sample counts within about 20 %, same turning sign, close direction
    // moments); the Q14 length ratio in scale when asked.
    bool IsSimilar(const CModelContour& other, int32_t* scale = nullptr) const;
    bool HasFeatures() const { return features.GetCount() > 1; }
    // x0, y0, x1, y1 of the points; computed once.
    const int16_t* GetBoundingBox();
    // The client record: length, best score, strength, turning, selected, selection score, counter.
    int WriteHeader(CZorOStream& out) const;
    // Drops the analysis results (before a new analysis of the same points).
    void ResetShape();

    CGrowArray<CContourFeature> features{kStepFeature};
    CGrowArray<int32_t> featureOrder{kStepInt32}; // by decreasing magnitude
    int32_t strongFeatureCount = 0;
    int32_t analysedClosed = 0;
    int32_t analysedCount = 0;
    int32_t cornerCount = 0;  // junctions among the features
    int32_t segmentCount = 0; // curve segments among the features
    int32_t strongSum = 0, strongMax = 0, strongMin = 0, strongMean = 0;
    bool closed = false;
    int32_t length = 0;        // contour points
    int32_t sampleCount = 0;   // resampled points of the first lap
    int32_t resampleCount = 0; // resampled points written
    double centreX = 0, centreY = 0;
    int32_t totalTurning = 0;
    int32_t chainStrength = 0;
    int32_t maxSegmentBend = 0, cornerThreshold = 0, bendThreshold = 0;
    double meanDirection = 0, meanAbsDeviation = 0, stdDeviation = 0;
    CGrowArray<CContourPoint> points{kStepContourPoint};    // chain order
    CGrowArray<CContourPoint> resampled{kStepContourPoint}; // every second point, smoothed direction
    CGrowArray<int16_t> curvature{kStepInt16};
    CSegmentList extremumSegments;
    CSegmentList curveSegments;
    CSegmentList mergedSegments;
    CJunctionList corners;
    int16_t box[4] = {9999, 9999, -1, -1};
    int32_t qualityScore = 0;
    int32_t rankScore = 0;
    bool selected = true;
    bool unique = false;
    uint8_t matchCounter = 0;
    int32_t similarCount = 0;
    uint8_t selectionScore = 0;
    CGrowArray<int16_t> sampleX{kStepInt16};
    CGrowArray<int16_t> sampleY{kStepInt16};
    CGrowArray<int8_t> sampleDirections{kStepBytes}; // folded into -89..90
    CGrowArray<uint8_t> pointWeights{kStepBytes};    // one per point; empty when not kept
};
