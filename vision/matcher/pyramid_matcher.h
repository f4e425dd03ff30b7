#pragma once
// CPyramidMatcher: finds a trained contour model in a live image and reports the poses of its
// instances with scores. Hypotheses come from the coarsest usable pyramid level, either by pairing
// model contours with live contours or by a coarse position search; each is verified with the
// distance measure, and survivors are carried down the pyramid, re-verified and refined, then
// collected with non-maximum suppression.

#include "imaging/image/image_buffer.h"
#include "vision/contour/contour_tracer.h"
#include "vision/contour/model_contour_list.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/scale_filters.h"
#include "vision/matcher/contour_point_mapper.h"
#include "vision/matcher/distance_measure.h"
#include "vision/matcher/match_candidate.h"

#include "foundation/base/zor_array.h"

#include <cstdint>

class CAlarm;
class CModelLevel;
class CModelShapeArray;
class CRunRegion;

// Where to search: the window corners (inclusive, full resolution) and optionally the region
// inside it; edges outside the region are ignored.
struct CSearchArea {
    CPackedPoint corner0;
    CPackedPoint corner1;
    const CRunRegion* region = nullptr;
};

class CPyramidMatcher {
public:
    CPyramidMatcher();
    ~CPyramidMatcher();
    CPyramidMatcher(const CPyramidMatcher&) = delete;
    CPyramidMatcher& operator=(const CPyramidMatcher&) = delete;

    void Clear();
    // True when at least one result; results in GetResults (image poses and scores). The edge
    // image (may be null) receives the level-0 edges; learn lets model contours count matches.
    bool FindModel(CModelShapeArray& model, CZORImage* image, CZORImage* edgeImage, const CSearchArea& area,
                   bool learnFlag);

    // Steps of the search, also driven directly by the flaw engine.
    bool MatchContourSets(CModelLevel& level, CModelContourList& live);
    int CollectResults();
    bool ScaleCandidatesToImage();
    bool VerifyCandidates(CMatchCandidateList& list, int first, int end);
    void SuppressDuplicateCandidates();
    void SearchWindowOfCandidates(CIntRect& out, bool useRoi);
    bool VerifyCoarsePositions(CImageBuffer& scoreImage, int capacity, uint32_t origin);
    bool EstimatePose(int set, CMatchCandidate& candidate);
    // The pose that maps the model pivot onto the live pivot and model point p onto the direction of
    // live point q at live distance dl; false when the scale or angle is out of tolerance.
    bool PoseFromPoint(const int16_t modelPivot[2], const int16_t livePivot[2], int px, int py, int qx,
                       int qy, int dl, CMatchCandidate& pose) const;
    void SortCandidates();
    int PickBest(CMatchCandidateList& list);
    void SuppressDuplicateHypotheses(int from, int to);

    // The flaw engine's searches (defined with the engine). Scores 0..100; 0 also for failure and
    // cancel. The live contours of the working level go to flawLiveContours, the edges of the
    // working level to workImage.
    int SearchFlawModel(CModelShapeArray& model, CZORImage* image, CImageBuffer* workImage, const CRunRegion* roi,
                        bool learnFlag);
    int ScoreFlawPose(CModelShapeArray& model, CZORImage* image, CImageBuffer* workImage, const CRunRegion* roi,
                      CMatchCandidate& pose, bool learnFlag);
    // Reduced image of pyramid level `level` (1..) of the last search; null when not built.
    CZORImage* GetPyramidImage(int level) const { return level > 0 ? m_pyramid.GetLevel(level - 1) : nullptr; }

    const CZorArray<CMatchCandidate>& GetResults() const { return m_resultArray; }
    CMatchCandidateList& GetResultList() { return m_results; }
    CMatchCandidateList& GetLevelCandidates() { return m_levelCandidates; }
    CDistanceMeasure& GetDistanceMeasure() { return *distance; }
    CContourPointMapper& GetMapper() { return m_mapper; }
    CModelLevel* GetCurrentLevel() const { return m_level; }
    // The live contours of the level the last search ended on; null before any search.
    CModelContourList* GetLastLiveContours() const { return m_liveList; }
    bool HasResult() const { return m_results.GetCount() > 0; }
    // Sets the level the steps work on (the flaw engine and the tests drive the steps directly).
    void SetCurrentLevel(CModelLevel* level) { m_level = level; }
    void SetCurrentList(CMatchCandidateList* list) { m_current = list; }

    // Settings, set by the owning tool before each search.
    int32_t positionTolerance = 3;
    int32_t angleTolerance = 180;
    int32_t scaleTolerance = 20;
    int32_t pairingTolerance = 20;
    uint8_t refine = 0;
    int32_t stepValue = 50;
    uint8_t findAll = 0;
    uint8_t scoreAll = 0;
    int32_t minScore = 70;
    uint8_t coarseSearch = 0;
    int32_t maxResults = 10000;
    int32_t offsetX = 0, offsetY = 0, angleOffset = 0;
    int32_t minResultDistance = 20;
    int32_t minResultAngle = 5;
    int32_t levelMode = 1;
    CDistanceMeasure* distance = nullptr; // the owning tool's; the matcher's own when not set
    CAlarm* cancel = nullptr;
    int8_t sortMode = 0;
    int32_t minContourLength = 10;
    int32_t edgeThreshold = 20;
    // Flaw searches only: the caller's live contour list of the working level, and whether live
    // contours are built for contour alignment.
    CModelContourList* flawLiveContours = nullptr;
    uint8_t alignContours = 0;

private:
    // Set-up shared by both flaw runs: clears the results and binds the distance measure; the
    // working level, or -1 for no image.
    int BeginFlawRun(CModelShapeArray& model, CZORImage* image, CImageBuffer* workImage);
    bool SearchFlawLevel(CModelShapeArray& model, int levelIndex, CZORImage* levelImage, CImageBuffer* workImage,
                         const CRunRegion* roi, const CIntRect& box, int tolerance, bool learnFlag, bool working);
    bool RefineFlawCandidates(CModelShapeArray& model, int successLevel, CZORImage* image, CImageBuffer* workImage,
                              const CRunRegion* roi);
    bool RefineCandidatesOnLevel(CModelShapeArray& model, int levelIndex, CZORImage* levelImage,
                                 CImageBuffer* workImage, const CRunRegion* roi, const CIntRect& box, int tolerance,
                                 bool working);
    bool ExtractLiveContours(CModelLevel& level, CZORImage* levelImage, CImageBuffer* workImage,
                             const CRunRegion* roi, CIntRect box, CModelContourList* list, int mode);

    bool Cancelled() const;
    // The tracer consumes the edge image it follows, so it works on a copy of the live one.
    bool CopyForTracing(const CZORImage& edges);
    bool SearchLevel(CModelLevel& level, CZORImage* image, CZORImage* edgeImage, const CSearchArea& area,
                     CIntRect window, bool learnFlag, int tolerance);
    bool PrepareLiveLevel(CModelLevel& level, CZORImage* image, CZORImage* edgeImage, const CSearchArea& area,
                          CIntRect window, CModelContourList* live);
    bool MatchContours();
    bool MatchBySimilarity(CMatchCandidateList& out);
    bool PairHypotheses(int first);
    bool CoarseSearch();
    bool DescendLevels(int* bestLevel);
    bool RescoreCandidates(CModelLevel& level, bool cancelEach);
    bool VerifyAtLevel(CModelLevel& level, CZORImage* image, CZORImage* edgeImage, const CSearchArea& area,
                       CIntRect window, int tolerance);
    void SetImagePosition(CMatchCandidate& c, int levelIndex) const;
    bool WithinTolerances(const CMatchCandidate& c) const;

    CDistanceMeasure m_ownDistance;
    CModelLevel* m_level = nullptr;
    CModelShapeArray* m_model = nullptr;
    CModelContourList* m_live = nullptr;
    CMatchCandidateList m_hypotheses;
    CMatchCandidateList m_results;
    CMatchCandidateList* m_current = nullptr;
    int32_t m_lastVerified = -1;
    int32_t m_bestIndex = -1;
    CZorArray<CMatchCandidate> m_resultArray;
    CZORImage* m_liveEdge = nullptr;
    CMatchCandidateList m_levelCandidates;
    CContourPointMapper m_mapper;
    CGrowArray<int32_t> m_liveOrder{125};
    CMatchCandidateList m_spare{17};
    CScaleFilter m_pyramid;
    CModelContourList* m_liveList = nullptr;
    CModelContourList m_liveContours[6];
    CContourTracer m_tracer;
    CEdgeDetection m_detector;
    uint8_t m_coarseToFine = 0;
    CImageBuffer m_scratchEdges;
    CImageBuffer m_traceCopy;
    CGrowArray<CMatchCandidate> m_poses{10};
    int16_t m_modelPivot[2] = {0, 0};
    int16_t m_livePivot[2] = {0, 0};
};
