// The flaw engine's model searches: a coarse-to-fine pyramid search that ends on the model's
// working level with the live contours the displacement measure needs, and the scoring of one
// given pose on that level.

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/run_region.h"
#include "vision/contour/model_level.h"
#include "vision/contour/model_shape_array.h"
#include "vision/matcher/pyramid_matcher.h"

#include <algorithm>

namespace {

// Brings image coordinates to a pyramid level by halving once per level: a side from 64 to 127
// becomes 16 to 31 at level 2.
CIntRect Reduced(const CIntRect& box, int level) {
    return CIntRect(box.x0 >> level, box.y0 >> level, box.x1 >> level, box.y1 >> level);
}

// Corners 0 and 4 are refused, 0 and 5 accepted, so a box with inclusive corners needs at least
// six pixels each way.
bool Searchable(const CIntRect& box) {
    return box.x1 - box.x0 > 4 && box.y1 - box.y0 > 4;
}

// An absent or empty region means the whole image. Region bounds are not cut to the image here;
// ExtractLiveContours clips its own copy of the box.
CIntRect SearchBox(const CZORImage& image, const CRunRegion* roi) {
    if (roi && !roi->IsEmpty())
        return roi->bounds;
    return CIntRect(image.x0, image.y0, image.x1, image.y1);
}

} // namespace

// Detects edges of one level into workImage and, depending on mode, builds contours from them.
// Mode 0 stops at the edge image, 1 adds the traced chains, 2 and 3 also compute shapes, and 4
// runs the full analysis with the level's feature limits. Box and region differ in scale: the box
// is already in level pixels, the region is still in image pixels.
bool CPyramidMatcher::ExtractLiveContours(CModelLevel& level, CZORImage* levelImage, CImageBuffer* workImage,
                                          const CRunRegion* roi, CIntRect box, CModelContourList* list,
                                          int mode) {
    if (!levelImage || !workImage || !levelImage->ClipRect(box))
        return false;
    // The direction image belongs to the distance object, one per level; detector and tracer both
    // work with it, so distance must be set before this call.
    CImageBuffer* directions = distance->GetDirectionImage(level.levelIndex);
    if (!m_detector.SetImages(levelImage, workImage))
        return false;
    const int threshold = std::max<int>(1, edgeThreshold);
    if (!m_detector.Detect(directions, CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), cancel, 1,
                           threshold, 0, false))
        return false;
    // The region is applied to the detected edges and not to the picture beforehand, since
    // blanking the picture would create edges along the region's outline. A region that vanishes
    // when reduced masks nothing, and the whole box stays in use.
    if (roi && !roi->IsEmpty()) {
        if (level.levelIndex > 0) {
            CRunRegion reduced;
            if (reduced.AssignReduced(*roi, level.levelIndex) == 0 && !reduced.IsEmpty())
                workImage->FillOutsideRegion(reduced, 0);
        } else {
            workImage->FillOutsideRegion(*roi, 0);
        }
    }
    m_liveEdge = workImage;
    // Without contours to build, an image with no edges still counts as success; the contour modes
    // below fail on it.
    if (!list || mode == 0)
        return !Cancelled();
    list->Clear();
    // Tracing gets its own copy of the edges, because callers pass workImage on to PrepareLevel
    // afterwards.
    if (m_detector.GetEdgeCount() <= 0 || !CopyForTracing(*workImage))
        return false;
    m_tracer.minLength = minContourLength;
    if (!m_tracer.Trace(threshold, m_detector.GetEdgeCount(), &m_traceCopy, directions, cancel))
        return false;
    if (!list->BuildFromChains(m_tracer, minContourLength, threshold, mode == 2))
        return false;
    list->window[0] = CPackedPoint(box.x0, box.y0).ToWord();
    list->window[1] = CPackedPoint(box.x1, box.y1).ToWord();
    bool ok = true;
    if (mode == 4)
        ok = list->AnalyseAll(level.minFeatureStrength, level.minCornerThreshold, cancel);
    else if (mode == 2 || mode == 3)
        ok = list->ComputeShapes();
    return ok && !Cancelled();
}

// Finds candidates on one level from scratch by matching the model's contours with the live ones.
// PrepareLevel has to come before the matching, as it gives the distance object this level's
// contours and edges.
bool CPyramidMatcher::SearchFlawLevel(CModelShapeArray& model, int levelIndex, CZORImage* levelImage,
                                      CImageBuffer* workImage, const CRunRegion* roi, const CIntRect& box,
                                      int tolerance, bool learnFlag, bool working) {
    CModelLevel& level = model.GetLevel(levelIndex);
    // On the working level the contours go to the caller's list, when there is one, so that they
    // outlive the search; other levels use the matcher's own lists.
    CModelContourList* list = working && flawLiveContours ? flawLiveContours : &m_liveContours[levelIndex];
    m_liveList = list;
    if (!ExtractLiveContours(level, levelImage, workImage, roi, box, list, 4) ||
        level.contours.GetCount() == 0)
        return false;
    if (!distance->PrepareLevel(list, workImage, edgeThreshold, tolerance, levelIndex, true))
        return false;
    distance->learn = learnFlag;
    if (Cancelled() || !MatchContourSets(level, *list))
        return false;
    for (int i = 0; i < m_levelCandidates.GetCount(); ++i)
        m_levelCandidates[i].level = static_cast<int8_t>(levelIndex);
    return true;
}

// Rescores the candidates already found on a finer level without matching contours again. Coarser
// levels than the working one need the edge image alone, so they pass no list and mode 0.
bool CPyramidMatcher::RefineCandidatesOnLevel(CModelShapeArray& model, int levelIndex, CZORImage* levelImage,
                                              CImageBuffer* workImage, const CRunRegion* roi,
                                              const CIntRect& box, int tolerance, bool working) {
    if (m_levelCandidates.GetCount() == 0)
        return false;
    CModelLevel& level = model.GetLevel(levelIndex);
    CModelContourList* list = working ? flawLiveContours : nullptr;
    const int mode = working ? (alignContours && !model.paramsOnly ? 3 : 1) : 0;
    if (!ExtractLiveContours(level, levelImage, workImage, roi, box, list, mode) ||
        level.contours.GetCount() == 0)
        return false;
    if (!distance->PrepareLevel(list, workImage, edgeThreshold, tolerance, levelIndex, true) || Cancelled())
        return false;
    // Duplicates go before the scoring, so that no work is spent on them.
    SuppressDuplicateCandidates();
    return RescoreCandidates(level, true);
}

// Carries candidates from the level that found them down to the working level W. A level that
// cannot be refined is skipped and the next finer one still gets its try.
bool CPyramidMatcher::RefineFlawCandidates(CModelShapeArray& model, int successLevel, CZORImage* image,
                                           CImageBuffer* workImage, const CRunRegion* roi) {
    if (successLevel == 0)
        return true;
    const int W = model.GetCurrentLevelIndex();
    int reached = successLevel;
    CIntRect window;
    SearchWindowOfCandidates(window, false);
    for (int L = successLevel - 1; L >= W; --L) {
        if (Cancelled())
            return false;
        if (L == W && scoreAll)
            SearchWindowOfCandidates(window, true);
        // The pyramid holds reduced images only: index 0 is level 1, and level 0 is the source
        // image itself.
        CZORImage* levelImage = L == 0 ? image : m_pyramid.GetLevel(L - 1);
        if (!levelImage)
            continue;
        const CIntRect box = Reduced(window, L);
        // The tolerance shrinks with the image, and the added 1 keeps it from reaching zero: 5
        // pixels become 5 / 2 + 1 = 3 at level 1 and 2 at level 2.
        const int tolerance = L == 0 ? positionTolerance : positionTolerance / (1 << L) + 1;
        CImageBuffer* edges = L == W ? workImage : &m_scratchEdges;
        if (Searchable(box) && RefineCandidatesOnLevel(model, L, levelImage, edges, L == W ? roi : nullptr,
                                                       box, tolerance, L == W))
            reached = L;
    }
    // A failed attempt may have left the distance object on another level, so it is set back to
    // the last one that was refined successfully.
    return distance->SelectLevel(reached);
}

// Common start of search and single-pose scoring: returns the working level, or -1 for unusable
// images. Old results are dropped before the images are checked, so a refused run leaves none
// behind.
int CPyramidMatcher::BeginFlawRun(CModelShapeArray& model, CZORImage* image, CImageBuffer* workImage) {
    m_model = &model;
    m_resultArray.Release();
    m_results.Clear();
    m_levelCandidates.Clear();
    if (!image || !image->valid || !workImage)
        return -1;
    if (!distance)
        distance = &m_ownDistance;
    distance->SetCancel(cancel);
    distance->scoreAll = scoreAll;
    const int W = model.GetCurrentLevelIndex();
    // The working level's contours are built on first use; later runs find them ready.
    if (!model.GetLevel(W).contoursBuilt)
        model.ApplyLevelParams(0);
    model.SetSelectionLevel(levelMode);
    return W;
}

// Searches from the coarsest level down and returns the score of the first result, or 0 when
// nothing is found, a step fails or the run is cancelled.
int CPyramidMatcher::SearchFlawModel(CModelShapeArray& model, CZORImage* image, CImageBuffer* workImage,
                                     const CRunRegion* roi, bool learnFlag) {
    if (flawLiveContours)
        flawLiveContours->Clear();
    const int W = BeginFlawRun(model, image, workImage);
    if (W < 0)
        return 0;

    const CIntRect box = SearchBox(*image, roi);
    // With W = 1 and a span of 2 the search starts at level 3, unless the model has fewer levels.
    const int top = std::min(W + model.levelSpan, CModelShapeArray::kLevels - 1);
    m_pyramid.FreeLevels();
    m_pyramid.SetSource(image);
    if (top > 0 &&
        !m_pyramid.BuildPyramid(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), cancel, top, 0))
        return 0;

    bool found = false;
    // The first level that yields candidates ends the search. Where a coarse level fails, the next
    // finer one starts afresh, down to W.
    for (int L = top; L >= W && !found; --L) {
        if (Cancelled())
            return 0;
        CZORImage* levelImage = L == 0 ? image : m_pyramid.GetLevel(L - 1);
        if (!levelImage)
            continue;
        const CIntRect levelBox = Reduced(box, L);
        const int tolerance = L == 0 ? positionTolerance : positionTolerance / (1 << L) + 1;
        CImageBuffer* edges = L == W ? workImage : &m_scratchEdges;
        if (!Searchable(levelBox) ||
            !SearchFlawLevel(model, L, levelImage, edges, roi, levelBox, tolerance, learnFlag, L == W))
            continue;
        // Once a level has matched, a failure here ends the run; the finer levels are not searched
        // from scratch.
        if (!RefineFlawCandidates(model, L, image, workImage, roi) || Cancelled())
            return 0;
        CollectResults();
        ScaleCandidatesToImage();
        found = true;
    }
    if (!found || m_resultArray.GetSize() == 0)
        return 0;
    CMatchCandidate& first = m_resultArray[0];
    // Refinement may have stopped above W, yet the first result is reported as belonging to the
    // working level.
    if (first.level != W)
        first.level = static_cast<int8_t>(W);
    return first.score;
}

// Scores a given pose, in image coordinates, on the working level. The caller's pose receives the
// distance sum alone; the scored candidate itself goes to m_results.
int CPyramidMatcher::ScoreFlawPose(CModelShapeArray& model, CZORImage* image, CImageBuffer* workImage,
                                   const CRunRegion* roi, CMatchCandidate& pose, bool learnFlag) {
    const int W = BeginFlawRun(model, image, workImage);
    if (W < 0)
        return 0;
    distance->learn = learnFlag;
    CModelLevel& level = model.GetLevel(W);

    CIntRect box = SearchBox(*image, roi);
    m_pyramid.FreeLevels();
    m_pyramid.SetSource(image);
    if (W > 0 &&
        !m_pyramid.BuildPyramid(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), cancel, W, 0))
        return 0;
    // A model with parameters only has no score to compute and reports 100. With scoreAll set, the
    // live contours are still extracted first, and the same 100 follows further down.
    if (model.paramsOnly && !scoreAll)
        return 100;
    CZORImage* levelImage = image;
    if (W > 0) {
        levelImage = m_pyramid.GetLevel(W - 1);
        box = Reduced(box, W);
    }
    if (!flawLiveContours)
        return 0;
    flawLiveContours->Clear();
    const int mode = !alignContours || model.paramsOnly ? 1 : 3;
    if (!ExtractLiveContours(level, levelImage, workImage, roi, box, flawLiveContours, mode))
        return 0;
    if (model.paramsOnly)
        return 100;
    if (!distance->PrepareLevel(flawLiveContours, workImage, edgeThreshold, 1, W, true) || Cancelled())
        return 0;
    CMatchCandidate c = pose;
    // Positions follow the image reduction: at W = 2 a tx of 200 becomes 50. The division works on
    // a copy, so the caller's position stays in image pixels.
    if (W > 0) {
        c.tx /= 1 << W;
        c.ty /= 1 << W;
        c.cx /= 1 << W;
        c.cy /= 1 << W;
        c.level = static_cast<int8_t>(W);
    }
    CSimilarityPose p = c.Pose();
    int32_t sum = 0;
    const int score = distance->ScorePose(level, p, true, 1, false, &sum, -1, nullptr);
    // Written even when the score is 0, so the caller can read the sum of a rejected pose.
    pose.distanceSum = sum;
    if (score > 0) {
        c.SetPose(p);
        c.score = score;
        c.distanceSum = sum;
        m_level = &level;
        SetImagePosition(c, W);
        CMatchCandidate* r = m_results.Append();
        if (!r)
            return 0;
        *r = c;
        ScaleCandidatesToImage();
    }
    return score;
}
