#pragma once
// CDistanceMeasure: judges model poses against the live edges of a pyramid level. A model point
// mapped by the pose matches when the chamfer map there is within the tolerance and the live edge
// direction agrees with the point's direction rotated by the pose angle (within 40 degrees); the
// score is the percentage of matched points, and the sum of the map values met breaks ties (lower
// is better). Poses are improved by local search over position, scale and angle.

#include "imaging/geometry/similarity_pose.h"
#include "vision/contour/grow_array.h"
#include "vision/matcher/chamfer_distance.h"

#include <cstdint>

class CImageDraw;
class CModelContour;
class CModelContourList;
class CModelLevel;
struct CContourPoint;

// Angle field of a pose without angle.
inline constexpr int32_t kNoAngle = 99999;

// One model point as the last scoring saw it: its mapped position and the map value met there
// (254 within the tolerance but the directions disagree, 255 excluded by its weight).
struct CProjectedPoint {
    int16_t x;
    int16_t y;
    uint8_t value;
};

// A pose as integer matrix: x' = (m00 x + m01 y + tx) >> 14, y' = (m10 x + m11 y + ty) >> 14.
struct CPoseMatrix {
    int32_t m00 = 16384, m01 = 0, m10 = 0, m11 = 16384;
    int32_t tx = 8192, ty = 8192;
};

// Rotation by the pose angle (none for 99999), scaled, about the centre, then translated; centre
// and translation are divided by the divisor (the level scale) first.
CPoseMatrix MakePoseMatrix(const CSimilarityPose& pose, int divisor = 1);

// Whether a model code and a live direction byte (both 0..179) lie within 40 degrees.
inline bool DirectionsAgree(int code, int live) {
    const int d = code > live ? code - live : live - code;
    return d <= 20 || d >= 160;
}

class CDistanceMeasure : public CChamferDistance {
public:
    CDistanceMeasure();
    ~CDistanceMeasure() override;

    void Clear() override;
    bool SelectLevel(int level) override;
    // The level's map from the live contours (use-contours flag and a list given) or from the
    // edge image's non-zero pixels.
    virtual bool PrepareLevel(CModelContourList* contours, const CZORImage* edges, int edgeThreshold,
                              int tolerancePixels, int level, bool useContours);
    virtual int GetMargin() const { return 4; }

    // Map of one live contour in the work map (kept while the same contour is asked again).
    bool PrepareContourMap(const CModelContour* live);
    bool PrepareFromContours(CModelContourList& contours, int tolerancePixels, int level);

    // Scores 0..100. The pose is on the selected level except where said.
    int ScorePose(CModelLevel& level, CSimilarityPose& pose, bool refine, int step, bool positionOnly,
                  int32_t* distanceSum, int contourIndex, const CModelContour* live);
    int ScoreContourPair(CModelLevel& level, int modelContour, const CModelContour& live,
                         const CSimilarityPose& pose);
    int SearchOffsetAndScore(CModelLevel& level, int* x, int* y, int unused);
    // The pose in full-resolution coordinates; paints every projected point when a draw is given.
    int ScoreMatchAtPose(CModelLevel& level, int scale, int x, int y, int cx, int cy, int angle,
                         int pyramidLevel, CImageDraw* draw, bool singleColour);
    // Matched points x 100 / the points scored (selected ones, all with the score-all flag, or one
    // contour), at a pose on the selected level; the distance sum is left in GetDistanceSum.
    int ScoreSelectedAtPose(CModelLevel& level, const CSimilarityPose& pose, int contourIndex);
    int RefinePose(CModelLevel& level, CSimilarityPose& pose, int step, bool positionOnly, int contourIndex,
                   const CModelContour* live);

    // The contour model's side of the comparison.
    int ProjectContour(const CModelContour& contour, const uint8_t* codes, const CPoseMatrix& m,
                       int* recordIndex, const CZORImage* directions, const uint8_t* weights);
    int LearnContourAtPose(const CModelContour& contour, const uint8_t* codes, const CPoseMatrix& m,
                           const CZORImage* directions, uint8_t* weights);
    // The pose at full resolution.
    int ScoreLevelAtPose(CModelLevel& level, const CSimilarityPose& pose);
    bool MarkContourPoints(const CModelContour& contour, const CPoseMatrix& m, const CZORImage* directions,
                           int* recordIndex);
    int ScoreSimilarityPose(CModelContourList& list, int level, CZORImage* directions, int minStrength,
                            int minLength, const CSimilarityPose& pose, CImageDraw* draw, bool drawLines);
    void MarkMissedRuns(int first, int end, const CModelContour* contour, CImageDraw* draw, bool drawLines);

    // Hands out the mutable run counters and flags the tools and the matcher set.
    int32_t GetDistanceSum() const { return m_distanceSum; }
    int32_t GetEdgeThreshold() const { return m_edgeThreshold; }
    const CProjectedPoint* GetProjectedPoints() const { return m_projected.Data(); }
    int32_t GetProjectedCount() const { return m_projected.GetCount(); }
    CImageBuffer& GetWorkMap() { return m_workMap; }

    uint8_t scoreAll = 0;
    uint8_t learn = 0;
    int32_t minRun = 10;
    int32_t segmentCount = 0;
    int32_t segmentTotal = 0;
    int32_t angleRange = 180;
    int32_t scaleRange = 20;
    // Draw colours (palette indices) of the model painting and of the missed runs.
    uint8_t colours[3] = {1, 2, 4};
    uint8_t runColour = 6;

protected:
    // Measures derived from this one leave their own costs where GetDistanceSum reads them.
    void SetDistanceSum(int32_t sum) { m_distanceSum = sum; }
    // The live contour list the level was prepared with (null when from edges).
    CModelContourList* GetLevelContours(int level) const {
        return level >= 0 && level < kChamferLevels
                   ? static_cast<CModelContourList*>(const_cast<void*>(m_sources[level]))
                   : nullptr;
    }

private:
    // Point test shared by the scorers: counts matches and adds map values to the distance sum.
    int CountMatches(const CContourPoint* points, int n, const uint8_t* codes, const CPoseMatrix& m,
                     const CImageBuffer& map, const CZORImage* directions);
    int ScoreContourAgainstMap(CModelLevel& level, int modelContour, const CModelContour* live,
                               const CSimilarityPose& pose);
    int ScoreListAtOffset(CModelLevel& level, int x, int y);
    bool SearchOffset(CModelLevel& level, int* x, int* y);
    bool RotateDirections(const CModelContour& contour);
    bool SizeProjected(int n);

    CGrowArray<CProjectedPoint> m_projected{500};
    int32_t m_edgeThreshold = 0;
    CImageBuffer m_workMap;
    const CModelContour* m_cachedLive = nullptr;
    int32_t m_distanceSum = 0;
    int32_t m_currentAngle = 0;
    CGrowArray<uint8_t> m_rotated{500};
};
