#pragma once
// CDisplacementLocal: a distance measure that also measures how far each part of a located model
// has moved from its rigid pose. Whole contours are shifted onto matching live contours (step A),
// blocks of contour points are searched (step B) and single points are searched along their edge
// normals (step C). The share of model points on live edges is the fit score, and the measured
// shifts are spread into a dense displacement field that the intensity check warps through.
// The same class, given model-edge maps instead of live ones, finds missing and extra contours.
//
// Fixed point: poses in Q14 (1.0 = 16384, rounded by 8192 before the shift), point displacements
// in 1/256 pixel, the field one cell per 2^fieldShift pixels of the working level.

#include "imaging/geometry/similarity_pose.h"
#include "imaging/image/image_buffer.h"
#include "vision/contour/grow_array.h"
#include "vision/matcher/distance_measure.h"

#include <cstdint>
#include <vector>

class CModelContourList;
class CModelLevel;
class CModelShapeArray;
class CRunRegion;
struct CModelPoint;
struct FfdMark;

// One contour flaw: box in full-resolution pixels, size (points, or their square on camera models
// with bit 0x1000), value (mean strength as a percentage of 255), kind 2 missing edge or 3 extra
// contour, the run's point indices and its contour (model contour for kind 2, live for kind 3).
struct FfdSegment {
    int16_t x0, y0, x1, y1;
    int32_t size;
    int32_t value;
    int32_t kind;
    int32_t first;
    int32_t last;
    int32_t contour;
};

// A contour's own shift on top of the pose (Q14 pixels) and its centre mapped by the pose (Q14).
struct FfdContourOffset {
    int32_t dx, dy;
    uint8_t aligned;
    int32_t cx, cy;
};

// The shift of one block of contour points found by step B (Q14 pixels).
struct FfdBlockOffset {
    int32_t dx, dy;
    uint8_t measured;
};

// One model point of the working level as the measurement left it: mapped position before (x, y)
// and after (mx, my) its own displacement; distance 0 on an edge, 254 direction mismatch, 255
// excluded; dx/dy the total displacement (contour and block offsets included) in 1/256 pixel.
struct FfdPointRecord {
    int16_t x, y;
    int16_t mx, my;
    uint8_t distance;
    int32_t dx;
    int32_t strength;
    int32_t dy;
    uint8_t direction;
    uint8_t normalMatched;
};

struct FfdLocatedPoint {
    int32_t x, y;
};

// One of the two sides of a normal search: whole-pixel offset, live distance met (254 rejected)
// and the strength difference.
struct FfdNormalCandidate {
    int32_t dx, dy;
    int32_t distance;
    int32_t cost;
};

// The diagnostic dump of the measured points, kept as the file other tools read.
inline constexpr const char* kFfdDiagnosticFile = "ZZZ_TransDataAll.txt";

class CDisplacementLocal : public CDistanceMeasure {
public:
    CDisplacementLocal();
    ~CDisplacementLocal() override;

    // Empties segments and located points, frees the field, then clears the maps.
    void Clear() override;
    // The base's preparation; also keeps the level's edge magnitudes as the live strength map.
    bool PrepareLevel(CModelContourList* contours, const CZORImage* edges, int edgeThreshold, int tolerancePixels,
                      int level, bool useContours) override;
    // Border the distance maps need for the enabled steps.
    int GetMargin() const override;
    // Model-edge maps of the extra-contour check from the measured point table of the edge check;
    // false on failure or cancel.
    virtual bool EstimateDisplacement(const FfdPointRecord* table, const CRunRegion& region,
                                      const int16_t measuredBoxCorners[4], int pointCount,
                                      const CModelPoint* modelPoints, int modelPointCount,
                                      const CSimilarityPose& pose, int level, const CImageBuffer& fieldX,
                                      const CImageBuffer& fieldY);

    // Fit score 0..100 of the model at the best pose (full-resolution pose; level from the model).
    int MeasureDisplacement(CModelShapeArray& model, const CSimilarityPose& pose, bool learnFlag);
    // A model without contours: the measured box is its region shape mapped by the pose; 100.
    int RegionOnlyFit(CModelShapeArray& model, const CSimilarityPose& pose);

    // Displacement steps. Window corners are packed x | y << 16, inclusive.
    int SearchAlongNormal(int x, int y, int code, int range, uint32_t corner0, uint32_t corner1, int strength,
                          FfdNormalCandidate candidates[2]);
    int ScoreContourSpan(int contour, int first, int end, const uint8_t* codes, int32_t tx, int32_t ty,
                         const int32_t matrix[6], uint32_t corner0, uint32_t corner1);
    bool SearchBlockOffset(int contour, int first, int end, int block, bool usePrevious, const int32_t matrix[6],
                           int32_t tx, int32_t ty, int32_t* outDx, int32_t* outDy);
    bool MeasureBlocks();
    bool AlignContours();
    // Greedy shift of one contour from (*dx, *dy) within range pixels (Q14); the final score, and
    // its cost in *cost; the shift is written back only when the score reaches 50.
    int SearchContourShift(int contour, int32_t* dx, int32_t* dy, int range, int32_t* cost);
    int ScoreContourAt(int contour, int32_t offsetX, int32_t offsetY, int32_t* cost);
    // Steps C and the point table; matched points.
    int MeasureContourPoints(int contour, int firstRecord);
    bool BuildDisplacementField();

    // Contour checks.
    int FindMissingEdges(CModelLevel& level, int minStrength, bool learningFlag, bool learnFlag,
                         const CRunRegion* region);
    bool ProjectModelPoints(const CModelPoint* modelPoints, int count, const CSimilarityPose& pose,
                            const CImageBuffer& fieldX, const CImageBuffer& fieldY);
    // Points of unexplained live runs go to learnList (x, y, direction 0..179) in learning runs.
    int FindExtraContours(CModelContourList& live, int minStrength, int minLength, bool learnFlag,
                          const CRunRegion* region, CGrowArray<CModelPoint>* learnList);
    void AcceptMissingSegment(int segment);
    bool AcceptExtraSegment(int segment, const CModelContourList& live, CGrowArray<CModelPoint>* learnList);

    // Mark builders: the number of marks, the malloc'ed array in *marks (nothing stored for 0).
    int GetSegmentMarks(FfdMark** marks) const;
    int GetExtraSegmentMarks(const CModelContourList& live, FfdMark** marks) const;
    int GetPointMarks(FfdMark** marks, bool all, bool matched, bool missing, bool unchecked) const;
    // Points inside the region only; counts[0..2] = matched, missing, unchecked (zeroed first).
    int GetPointMarksInRegion(const CRunRegion& region, FfdMark** marks, bool all, int counts[3]) const;
    int GetLocatedPointMarks(FfdMark** marks) const;

    // Live map rows of the selected level (absolute coordinates), set by CacheLiveRows.
    bool CacheLiveRows();
    int LiveDistance(int x, int y) const { return m_distanceRows[y][x]; }
    int LiveDirection(int x, int y) const { return m_directionRows[y][x]; }
    int LiveStrength(int x, int y) const { return m_strengthRows ? m_strengthRows[y][x] : 0; }
    void SetMatchThreshold(int value);
    CImageBuffer& GetStrengthMap(int level) { return m_strengthMaps[level]; }

    // Own fields, in order.
    int32_t fieldShift = 3;
    int32_t normalSearchRange = 1;
    int32_t blockSearchRange = 10;
    int32_t contourShiftRange = 20;
    int32_t blockSetting = 20; // range of the whole-level step, which this engine never runs
    uint8_t wholeLevel = 0;
    uint8_t alignContours = 0;
    uint8_t normalSearch = 1;
    uint8_t blockSearch = 1;
    int16_t measuredBox[4] = {0, 0, 0, 0};
    int32_t blockLength = 40;
    CImageBuffer dxField;
    CImageBuffer dyField;
    CGrowArray<FfdSegment> segments{15};
    int32_t poseMatrix[6] = {16384, 0, 0, 0, 16384, 0}; // a, b, tx, c, d, ty
    int32_t poseOffset[2] = {0, 0};
    CModelShapeArray* model = nullptr;
    CModelLevel* modelLevel = nullptr; // the working level being measured
    std::vector<FfdContourOffset> contourOffsets;
    std::vector<std::vector<FfdBlockOffset>> blockOffsets;
    CGrowArray<FfdLocatedPoint> locatedPoints{125};
    // Point table: one record per model point of the working level, all contours in order.
    CGrowArray<FfdPointRecord> pointTable{500};
    uint8_t contourMode = 0;
    // Whole-level step tables (only zeroed: the step is not run).
    int32_t wholeLevelDx[6][6] = {};
    int32_t wholeLevelDy[6][6] = {};

private:
    const uint8_t* const* m_distanceRows = nullptr;
    const uint8_t* const* m_directionRows = nullptr;
    const uint8_t* const* m_strengthRows = nullptr;
    // Window of the cached maps (inclusive).
    int32_t m_x0 = 0, m_y0 = 0, m_x1 = -1, m_y1 = -1;
    const uint8_t* m_codes = nullptr; // direction codes of the contour being measured
    CImageBuffer m_strengthMaps[kChamferLevels];
};
