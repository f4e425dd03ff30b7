/*
 * Finds a contour model in an image by proposing poses, scoring them with the distance measure and
 * keeping the best. FindModel prepares the live edges, directions and contours of a level, then
 * MatchContourSets fills m_levelCandidates from similar closed contours, from mapped contour
 * features or from a coarse position search. VerifyCandidates scores these against the whole model
 * and PickBest puts the winner into slot 0 of m_results. In coarse-to-fine mode the candidates are
 * then carried down the pyramid and scored again on finer levels. CollectResults must follow that
 * step and ScaleCandidatesToImage must come last, because it turns level poses into
 * full-resolution ones in place.
 */
#include "vision/matcher/pyramid_matcher.h"

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/line_math.h"
#include "imaging/geometry/run_region.h"
#include "imaging/pixel/pixel_math.h"
#include "vision/contour/model_level.h"
#include "vision/contour/model_shape_array.h"
#include "vision/matcher/coarse_position_search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Scale, translation and centre are held in 1/16384 units: 1.5 pixels is 24576 and a scale of 110
// percent is 18022.
constexpr int32_t kOne = 16384;
// The same step counts degrees for angles, so 180 degrees is 2949120. kNoAngle (99999) would read
// as about 6.1 degrees, which is why it has to be tested for before an angle enters arithmetic.
constexpr int32_t kDegree = 16384;

} // namespace

// The tracer works on this copy through a non-const pointer, while the edge image itself is still
// needed afterwards for the distance map and the coarse search. Both images are indexed by
// absolute coordinates, so the copy must have the same window; x1 is inclusive, hence the width of
// x1 - x0 + 1.
bool CPyramidMatcher::CopyForTracing(const CZORImage& edges) {
    if (!edges.valid || !edges.GetRows())
        return false;
    if (!m_traceCopy.SetWindow(CPackedPoint(edges.x0, edges.y0), CPackedPoint(edges.x1, edges.y1), 1))
        return false;
    const int w = edges.x1 - edges.x0 + 1;
    for (int y = edges.y0; y <= edges.y1; ++y)
        std::memcpy(m_traceCopy.GetRows()[y] + edges.x0, edges.GetRows()[y] + edges.x0, size_t(w));
    m_traceCopy.level = edges.level;
    return true;
}

CPyramidMatcher::CPyramidMatcher() {
    distance = &m_ownDistance;
}

CPyramidMatcher::~CPyramidMatcher() {
    Clear();
}

void CPyramidMatcher::Clear() {
    m_hypotheses.Free();
    m_results.Free();
    m_levelCandidates.Free();
    m_spare.Free();
    m_resultArray.Release();
    for (auto& list : m_liveContours)
        list.Clear();
    m_pyramid.FreeLevels();
    m_tracer.Reset();
    m_mapper.Reset();
    m_current = nullptr;
    // An open-ended VerifyCandidates resumes at m_lastVerified + 1, so -1 makes it start at the
    // first entry.
    m_lastVerified = -1;
    m_bestIndex = -1;
}

// Without a cancel object a search runs to its end.
bool CPyramidMatcher::Cancelled() const {
    return cancel && cancel->IsExpired();
}

// Maps the model level's centre through the pose and scales it to full resolution, so that
// candidates can be compared in image pixels: 100 pixels on level 2 become 400. The factor is
// multiplied in because the mapped position can be negative.
void CPyramidMatcher::SetImagePosition(CMatchCandidate& c, int levelIndex) const {
    if (!m_level)
        return;
    const CSimilarityPose p = c.Pose();
    int x = 0, y = 0;
    p.MapFixedPoint(static_cast<int>(m_level->centreX * kOne), static_cast<int>(m_level->centreY * kOne), &x,
                    &y);
    c.imageX = x * (1 << levelIndex);
    c.imageY = y * (1 << levelIndex);
}

// Both limits are inclusive, and a missing angle counts as 0. The scale tolerance is a percentage:
// 10 gives 1638 units, which admits scales from 14746 to 18022.
bool CPyramidMatcher::WithinTolerances(const CMatchCandidate& c) const {
    const int64_t a = c.angle == kNoAngle ? 0 : c.angle;
    return std::llabs(a) <= int64_t(angleTolerance) * kDegree &&
           std::abs(c.scale - kOne) <= scaleTolerance * kOne / 100;
}

// Without the multi-level flag only the model's current level is searched. With it, the search
// starts on the coarsest level and, if that finds nothing, tries one level finer; the first start
// level that succeeds is refined downwards by DescendLevels. Returns true only when m_resultArray
// holds at least one result.
bool CPyramidMatcher::FindModel(CModelShapeArray& model, CZORImage* image, CZORImage* edgeImage,
                                const CSearchArea& area, bool learnFlag) {
    m_model = &model;
    // Old results go before the image is checked, so a call that fails early doesn't leave the
    // previous search's matches behind.
    m_resultArray.Release();
    m_results.Clear();
    m_levelCandidates.Clear();
    if (!image || !image->valid)
        return false;
    if (!distance)
        distance = &m_ownDistance;
    // The measure can be exchanged from outside between searches, so the cancel object and the
    // score-all flag are handed over every time.
    distance->SetCancel(cancel);
    distance->scoreAll = scoreAll;
    const int wl = model.GetCurrentLevelIndex();
    if (!model.GetCurrentLevel().contoursBuilt)
        model.DeriveLevelParams();
    m_coarseToFine = model.multiLevel;
    model.SetSelectionLevel(levelMode);
    int bestLevel = -1;
    m_pyramid.FreeLevels();
    m_pyramid.SetSource(image);
    CZORImage* levelEdge = nullptr;

    if (!m_coarseToFine) {
        CZORImage* levelImage = image;
        if (wl > 0) {
            if (!m_pyramid.BuildPyramid(area.corner0, area.corner1, cancel, wl, 0))
                return false;
            // The pyramid stores just the reduced images: level 1 is at index 0, and level 0 is
            // the source image itself.
            levelImage = m_pyramid.GetLevel(wl - 1);
            if (!levelImage)
                return false;
        }
        // A caller's edge image is used on level 0 only; reduced levels get the scratch image.
        levelEdge = wl == 0 && edgeImage ? edgeImage : &m_scratchEdges;
        // The search area is given at full resolution, so a corner at 640 becomes 160 on level 2.
        const CIntRect window(area.corner0.x >> wl, area.corner0.y >> wl, area.corner1.x >> wl,
                              area.corner1.y >> wl);
        if (!SearchLevel(model.GetLevel(wl), levelImage, levelEdge, area, window, learnFlag,
                         positionTolerance))
            return false;
        CollectResults();
        if (!ScaleCandidatesToImage())
            return false;
        bestLevel = wl;
    } else {
        // Capped at 5 because live contours are kept for the levels 0 to 5.
        const int last = std::min<int>(model.lastLevel, 5);
        if (last > 0 && !m_pyramid.BuildPyramid(area.corner0, area.corner1, cancel, last, 0))
            return false;
        for (int L = last; L >= std::max(wl, last - 1); --L) {
            if (Cancelled())
                return false;
            CZORImage* levelImage = L == 0 ? image : m_pyramid.GetLevel(L - 1);
            if (!levelImage)
                continue;
            const CIntRect window(area.corner0.x >> L, area.corner0.y >> L, area.corner1.x >> L,
                                  area.corner1.y >> L);
            // The tolerance shrinks with the level, and the added pixel keeps it from vanishing: a
            // tolerance of 8 becomes 3 on level 2 and 2 on level 3.
            const int tolerance = positionTolerance / (1 << L) + 1;
            if (window.x1 - window.x0 <= 4 || window.y1 - window.y0 <= 4)
                continue;
            levelEdge = L == 0 && edgeImage ? edgeImage : &m_scratchEdges;
            if (!SearchLevel(model.GetLevel(L), levelImage, levelEdge, area, window, learnFlag, tolerance))
                continue;
            int best = L;
            // A failed descent ends the whole search instead of trying the next start level.
            if (!DescendLevels(&best))
                return false;
            bestLevel = best;
            CollectResults();
            if (!ScaleCandidatesToImage())
                return false;
            bestLevel = L;
            break;
        }
        if (bestLevel < 0)
            return false;
    }
    if (scoreAll) {
        if (m_resultArray.GetSize() == 0)
            return false;
        const CMatchCandidate first = m_resultArray[0];
        if (learnFlag && m_liveList) {
            const int level = m_coarseToFine ? bestLevel : wl;
            m_liveList->CountMatches(model.GetLevel(level).contours, first.Pose(), positionTolerance + 1);
            if (Cancelled())
                return false;
        }
        distance->ScoreLevelAtPose(model.GetLevel(first.level), first.Pose());
    }
    return m_resultArray.GetSize() > 0;
}

// The order matters: PrepareLiveLevel fills the edge image, the directions and the live contours,
// PrepareLevel builds the distance map from them, and only then can MatchContourSets score a pose.
bool CPyramidMatcher::SearchLevel(CModelLevel& level, CZORImage* image, CZORImage* edgeImage,
                                  const CSearchArea& area, CIntRect window, bool learnFlag, int tolerance) {
    CModelContourList* live = &m_liveContours[std::clamp(level.levelIndex, 0, 5)];
    m_liveList = live;
    if (!PrepareLiveLevel(level, image, edgeImage, area, window, live) || level.contours.GetCount() == 0)
        return false;
    // With score-all the map comes from the edge pixels, otherwise from the traced live contours.
    if (!distance->PrepareLevel(scoreAll ? nullptr : live, edgeImage, edgeThreshold, tolerance,
                                level.levelIndex, !scoreAll))
        return false;
    distance->learn = learnFlag;
    if (Cancelled())
        return false;
    if (!MatchContourSets(level, *live))
        return false;
    // The level is stamped on each candidate because the descent shifts coordinates by the
    // difference between a candidate's level and the level being scored.
    for (int i = 0; i < m_levelCandidates.GetCount(); ++i)
        m_levelCandidates[i].level = static_cast<int8_t>(level.levelIndex);
    return true;
}

// Detects the edges and directions of a level and, when a list is given, traces and analyses its
// contours. A null list means edges and directions only, which is all the rescoring during the
// descent needs.
bool CPyramidMatcher::PrepareLiveLevel(CModelLevel& level, CZORImage* image, CZORImage* edgeImage,
                                       const CSearchArea& area, CIntRect window, CModelContourList* live) {
    if (!image || !edgeImage || !image->ClipRect(window))
        return false;
    // The detector writes into the measure's own direction image for this level, so the scorers
    // later compare against exactly these directions.
    CImageBuffer* directions = distance->GetDirectionImage(level.levelIndex);
    if (!m_detector.SetImages(image, edgeImage))
        return false;
    if (!m_detector.Detect(directions, CPackedPoint(window.x0, window.y0), CPackedPoint(window.x1, window.y1),
                           cancel, 1, edgeThreshold, 0, false))
        return false;
    // Edges are masked after detection. Blanking the source image instead would create false edges
    // along the region's border. The region is in full-resolution coordinates and has to be
    // reduced for higher levels.
    if (area.region && !area.region->IsEmpty()) {
        if (level.levelIndex > 0) {
            CRunRegion reduced;
            if (reduced.AssignReduced(*area.region, level.levelIndex) == 0 && !reduced.IsEmpty())
                edgeImage->FillOutsideRegion(reduced, 0);
        } else {
            edgeImage->FillOutsideRegion(*area.region, 0);
        }
    }
    // Kept for CoarseSearch, which builds its pyramid from the masked edges.
    m_liveEdge = edgeImage;
    if (!live)
        return true;
    if (!CopyForTracing(*edgeImage))
        return false;
    live->Clear();
    m_tracer.minLength = minContourLength;
    // Without edges there is nothing to trace, and the level counts as not found.
    if (m_detector.GetEdgeCount() <= 0)
        return false;
    if (!m_tracer.Trace(edgeThreshold, m_detector.GetEdgeCount(), &m_traceCopy, directions, cancel))
        return false;
    if (!live->BuildFromChains(m_tracer, minContourLength, edgeThreshold, false))
        return false;
    live->window[0] = CPackedPoint(window.x0, window.y0).ToWord();
    live->window[1] = CPackedPoint(window.x1, window.y1).ToWord();
    // Coarse search pairs no features: fixed thresholds do.
    const bool analysed = coarseSearch
                              ? live->AnalyseAll(100, 500, cancel)
                              : live->AnalyseAll(level.minFeatureStrength, level.minCornerThreshold, cancel);
    return analysed && !Cancelled();
}

// Starts a level from a clean state and picks the search strategy. The level and the live list are
// kept by pointer for the methods below, so both must outlive the matching.
bool CPyramidMatcher::MatchContourSets(CModelLevel& level, CModelContourList& live) {
    m_hypotheses.Clear();
    m_results.Clear();
    m_levelCandidates.Clear();
    m_mapper.Reset();
    m_level = &level;
    m_live = &live;
    m_lastVerified = -1;
    m_bestIndex = -1;
    if (!level.edgeImage.valid)
        return false;
    // The measure gets the same limits that WithinTolerances applies to a pose before and after
    // scoring.
    distance->angleRange = angleTolerance;
    distance->scaleRange = scaleTolerance;
    // Contour pairs are compared more loosely than final poses, up to 20 percent: a scale
    // tolerance of 5 allows 10, one of 15 allows 20.
    pairingTolerance = std::min(2 * scaleTolerance, 20);
    return coarseSearch ? CoarseSearch() : MatchContours();
}

// Tries the cheap route over similar closed contours first. If that gives no result, it maps the
// features of each live contour onto each model contour, both in ranking order, and collects poses
// that score well on the pair alone before they are verified against the whole model.
bool CPyramidMatcher::MatchContours() {
    CModelLevel& level = *m_level;
    CModelContourList& live = *m_live;
    if (level.contours.GetCount() == 0 || live.GetCount() == 0)
        return false;
    if (!Cancelled() && MatchBySimilarity(m_levelCandidates))
        return true;
    // Up to levelMode 3 PairHypotheses has already verified what the similarity route left in the
    // list, so verification goes on behind it. In higher modes those entries are still unverified
    // and have to be included.
    const int verifyStart = levelMode <= 3 ? m_levelCandidates.GetCount() : 0;
    m_current = &m_levelCandidates;
    m_lastVerified = verifyStart - 1;
    if (!live.RankContours(m_liveOrder))
        return false;
    bool found = false;
    for (int li = 0; li < m_liveOrder.GetCount() && !found; ++li) {
        if (li > 0 && Cancelled())
            break;
        const int liveIndex = m_liveOrder[li];
        const CModelContour* L = live.Get(liveIndex);
        // Leaving the loop instead of skipping the contour relies on the ranking placing contours
        // without features last. The model loop below relies on the same.
        if (!L || !L->HasFeatures())
            break;
        for (int mi = 0; mi < level.rankOrder.GetCount() && !found; ++mi) {
            if (mi > 0 && Cancelled())
                break;
            const int modelIndex = level.rankOrder[mi];
            const CModelContour* M = level.contours.Get(modelIndex);
            if (!M || !M->HasFeatures())
                break;
            // A live contour shorter than a tenth of the model contour is too small a piece to fix
            // a pose: 45 against 500 gives 9 and is skipped. A closed model contour isn't paired
            // with an open live one.
            if (L->length * 100 / std::max(1, M->length) < 10 || (M->analysedClosed && !L->analysedClosed))
                continue;
            if (!m_mapper.MapContours(*M, *L, pairingTolerance))
                continue;
            const int before = m_levelCandidates.GetCount();
            for (int s = 0; s < m_mapper.GetSetCount(); ++s) {
                const int setIndex = m_mapper.GetOrder(s);
                const CMappingSet* set = m_mapper.GetSet(setIndex);
                if (!set || set->mappings.GetCount() <= 0)
                    break;
                CMatchCandidate c{};
                c.scale = kOne;
                if (!EstimatePose(setIndex, c))
                    continue;
                CSimilarityPose pose = c.Pose();
                int32_t sum = 0;
                // A quick test without refinement, on this model contour against this live contour
                // only. Poses scoring 25 or more go on to the costlier check against the whole
                // model.
                const int score = distance->ScorePose(level, pose, false, 100, false, &sum, modelIndex, L);
                if (score <= 24)
                    continue;
                CMatchCandidate* out = m_levelCandidates.Append();
                if (!out)
                    return false;
                *out = c;
                out->liveContour = liveIndex;
                out->modelContour = modelIndex;
                out->hypothesisScore = score;
                out->level = static_cast<int8_t>(level.levelIndex);
            }
            // Up to levelMode 4 each contour pair is verified at once and the first result ends
            // both loops. Duplicates are suppressed first, so that near-equal poses aren't each
            // scored against the whole model.
            if (m_levelCandidates.GetCount() > before && levelMode <= 4) {
                SuppressDuplicateHypotheses(before, m_levelCandidates.GetCount());
                VerifyCandidates(m_levelCandidates, -1, -1);
                found = HasResult();
            }
        }
    }
    // Above levelMode 4 the loops only collect, so the candidates are verified here in one pass.
    if (!HasResult()) {
        SuppressDuplicateHypotheses(verifyStart, m_levelCandidates.GetCount());
        VerifyCandidates(m_levelCandidates, verifyStart, -1);
    }
    return HasResult();
}

// Proposes a pose for each selected model contour and each closed live contour of similar shape.
// Every hypothesis goes into m_hypotheses, where PairHypotheses combines it with others, and into
// the output list, where it can also win on its own.
bool CPyramidMatcher::MatchBySimilarity(CMatchCandidateList& out) {
    m_hypotheses.Clear();
    m_current = &out;
    CModelLevel& level = *m_level;
    CModelContourList& live = *m_live;
    if (level.contours.GetCount() == 0 || live.GetCount() == 0)
        return false;
    int p = 1;
    for (int si = 0; si < level.selectedContours.GetCount(); ++si) {
        if ((HasResult() && !findAll) || Cancelled())
            break;
        const int modelIndex = level.selectedContours[si];
        const CModelContour* M = level.contours.Get(modelIndex);
        if (!M)
            continue;
        for (int li = 0; li < live.GetCount(); ++li) {
            const CModelContour* L = live.Get(li);
            int32_t scale = kOne;
            if (!L->closed || !M->IsSimilar(*L, &scale))
                continue;
            CMatchCandidate* h = m_hypotheses.Append();
            CMatchCandidate* copy = h ? out.Append() : nullptr;
            if (!h || !copy)
                return false;
            h->liveContour = li;
            h->modelContour = modelIndex;
            // Nothing has been scored yet. The value must not be negative, since VerifyCandidates
            // skips such entries, and it is what the hypothesis competes with if duplicates are
            // suppressed later.
            h->hypothesisScore = 50;
            h->cx = static_cast<int32_t>(M->centreX * kOne);
            h->cy = static_cast<int32_t>(M->centreY * kOne);
            // The translation carries the model contour's centre onto the live one: centres at 40
            // and 100 give 60 pixels, or 983040 units.
            h->tx = static_cast<int32_t>((L->centreX - M->centreX) * kOne);
            h->ty = static_cast<int32_t>((L->centreY - M->centreY) * kOne);
            // Matching one centre to another fixes position and scale but says nothing about
            // rotation.
            h->angle = kNoAngle;
            h->scale = scale;
            h->level = static_cast<int8_t>(level.levelIndex);
            *copy = *h;
        }
        // In the lowest modes pairing starts as soon as enough hypotheses exist, at first three.
        // Moving p to the current count makes the next call combine only new hypotheses with the
        // earlier ones, so no pair is scored twice.
        if (levelMode <= 1 && p + 1 < m_hypotheses.GetCount()) {
            PairHypotheses(p);
            p = m_hypotheses.GetCount();
        }
    }
    // In modes above 1 no pairing has run in the loop, so p is still 1 and this call covers all
    // pairs.
    if (levelMode > 1 || !HasResult())
        PairHypotheses(p);
    return HasResult();
}

// Two hypotheses for different contours determine a full pose: the vector between the two model
// centres is compared with the vector between the two live centres, their length ratio giving the
// scale and their direction difference the angle. The argument is the first index taken as the
// second partner.
bool CPyramidMatcher::PairHypotheses(int first) {
    CModelLevel& level = *m_level;
    CMatchCandidateList& current = *m_current;
    const int n = m_hypotheses.GetCount();
    for (int a = 0; a + 1 < n; ++a) {
        const CMatchCandidate A = m_hypotheses[a];
        // Apart from index 0, both orders of a pair occur. They aren't equivalent, because the
        // pose keeps the centre of A and is refined on A's contour.
        for (int b = std::max(first, 0); b < n; ++b) {
            const CMatchCandidate B = m_hypotheses[b];
            if (B.modelContour == A.modelContour || B.liveContour == A.liveContour)
                continue;
            // The differences stay in 1/128 pixel for the angle and are reduced to whole pixels
            // only for the length, which keeps the squares small enough for 32 bits. A gap of 300
            // pixels is 4915200 units, then 38400, then 300.
            const int mdx = (B.cx - A.cx) >> 7, mdy = (B.cy - A.cy) >> 7;
            const int ldx = ((B.cx + B.tx) - (A.cx + A.tx)) >> 7, ldy = ((B.cy + B.ty) - (A.cy + A.ty)) >> 7;
            const int dm = IntSqrt((mdx >> 7) * (mdx >> 7) + (mdy >> 7) * (mdy >> 7));
            const int dl = IntSqrt((ldx >> 7) * (ldx >> 7) + (ldy >> 7) * (ldy >> 7));
            // The positive lengths protect the division. Distances of 200 in the model and 210
            // live give 105, a deviation of 5 percent.
            if (dm <= 0 || dl <= 0 || std::abs(dl * 100 / dm - 100) > pairingTolerance)
                continue;
            // The difference of two directions can reach a full turn and is brought back to
            // -180..180: 170 minus -170 gives 340, which becomes -20.
            int angle = IntAtan2Deg(ldy, ldx) - IntAtan2Deg(mdy, mdx);
            if (angle > 180)
                angle -= 360;
            else if (angle < -180)
                angle += 360;
            if (std::abs(angle) > angleTolerance)
                continue;
            CMatchCandidate c = A;
            c.scale = dl * kOne / dm;
            c.angle = angle * kDegree;
            CSimilarityPose pose = c.Pose();
            int32_t sum = 0;
            const CModelContour* liveA = m_live->Get(A.liveContour);
            const CModelContour* liveB = m_live->Get(B.liveContour);
            if (!liveA || !liveB)
                continue;
            // The pose is refined on A's contour and must reach the minimum score there. B's
            // contour is then scored at that refined pose without moving it, and may fall 20
            // points short because it had no part in the fit.
            if (distance->ScorePose(level, pose, true, 100, false, &sum, A.modelContour, liveA) < minScore)
                continue;
            const int scoreB =
                distance->ScorePose(level, pose, false, 100, false, &sum, B.modelContour, liveB);
            if (scoreB < minScore - 20)
                continue;
            CMatchCandidate* out = current.Append();
            if (!out)
                return false;
            *out = c;
            out->SetPose(pose);
            out->hypothesisScore = scoreB;
        }
        // Up to levelMode 2 the new candidates are verified after each A, and the first result
        // ends the pairing.
        if (levelMode <= 2 && VerifyCandidates(current, -1, -1))
            return true;
    }
    // Mode 3 verifies once, after all pairs; higher modes leave the candidates to MatchContours.
    if (levelMode <= 3 && current.GetCount() > 0)
        VerifyCandidates(current, -1, -1);
    return HasResult();
}

// Each mapped point, seen from the pivot of its contour, yields one pose. The method returns the
// single pose nearest to the mean of them all, not the mean itself, so that one stray mapping
// can't produce a pose that no point supports. Only scale, translation, angle and centre of the
// candidate are written.
bool CPyramidMatcher::EstimatePose(int setIndex, CMatchCandidate& candidate) {
    const CMappingSet* set = m_mapper.GetSet(setIndex);
    if (!set)
        return false;
    m_modelPivot[0] = set->modelPivotX;
    m_modelPivot[1] = set->modelPivotY;
    m_livePivot[0] = set->livePivotX;
    m_livePivot[1] = set->livePivotY;
    m_poses.SetCount(0);
    // False means that memory ran out and ends the calling loop. A point that gives no usable pose
    // is passed over with true.
    auto poseFrom = [&](int px, int py, int qx, int qy, int dl) {
        CMatchCandidate p{};
        if (!PoseFromPoint(m_modelPivot, m_livePivot, px, py, qx, qy, dl, p))
            return true;
        CMatchCandidate* slot = m_poses.Append();
        if (!slot)
            return false;
        *slot = p;
        return true;
    };
    if (set->mappings.GetCount() >= 1) {
        // Points near the pivot give poor angles: at a distance of 10, a shift of one pixel
        // already turns the direction by almost 6 degrees. The least distance is half the largest
        // one, held between 10 and 20, so a largest distance of 30 demands 15 and one of 100
        // demands 20.
        const int floor = std::clamp(set->largestDistance / 2, 10, 20);
        for (int i = 0; i < set->mappings.GetCount(); ++i) {
            const CPointMapping& m = set->mappings[i];
            if (m.distance >= floor && !poseFrom(m.modelX, m.modelY, m.liveX, m.liveY, m.distance))
                break;
        }
    }
    const CMappingCandidate* cand = m_mapper.GetCandidate(setIndex);
    // The raw candidate pairs are a fallback for when no mapping of the set gave a pose. Their
    // indices are checked because they address the resampled points of both contours.
    if (m_poses.GetCount() == 0 && cand && cand->pairs.GetCount() >= 2 && set->model && set->live) {
        const int floor = std::clamp(cand->largestPivotDistance / 2, 10, 20);
        for (int i = 0; i < cand->pairs.GetCount(); ++i) {
            const CCandidatePair& p = cand->pairs[i];
            if (p.modelIndex < 0 || p.modelIndex >= set->model->resampled.GetCount() || p.liveIndex < 0 ||
                p.liveIndex >= set->live->resampled.GetCount() || p.pivotDistance < floor)
                continue;
            const CContourPoint& mp = set->model->resampled[p.modelIndex];
            const CContourPoint& lp = set->live->resampled[p.liveIndex];
            if (!poseFrom(mp.x, mp.y, lp.x, lp.y, p.pivotDistance))
                break;
        }
    }
    const int n = m_poses.GetCount();
    if (n == 0)
        return false;
    // Unwrap the angles against their predecessors so that 179 and -179 average to 180.
    int64_t sumScale = 0, sumAngle = 0, previous = m_poses[0].angle;
    for (int i = 0; i < n; ++i) {
        int64_t a = m_poses[i].angle;
        if (i > 0) {
            if (a <= previous - 180LL * kDegree)
                a += 360LL * kDegree;
            else if (a > previous + 180LL * kDegree)
                a -= 360LL * kDegree;
        }
        // The unwrapped angle is stored back because the cost below compares it with a mean taken
        // over unwrapped angles.
        m_poses[i].angle = static_cast<int32_t>(a);
        previous = a;
        sumScale += m_poses[i].scale;
        sumAngle += a;
    }
    const int64_t meanScale = sumScale / n, meanAngle = sumAngle / n;
    // The pairing tolerance in scale units, 3276 for 20 percent. If the mean scale lies outside it
    // the whole set is rejected; single poses outside it can't be chosen.
    const int64_t d = int64_t(pairingTolerance) * kOne / 100;
    if (std::llabs(meanScale - kOne) > d)
        return false;
    int best = -1;
    int64_t bestCost = 0;
    for (int i = 0; i < n; ++i) {
        if (std::llabs(m_poses[i].scale - kOne) > d)
            continue;
        // The angle counts in whole degrees but the scale in 1/16384 units, so one percent of
        // scale weighs 163 and one degree weighs 1. The angle therefore mostly decides among poses
        // of equal scale.
        const int64_t cost =
            std::llabs(m_poses[i].angle - meanAngle) / kDegree + std::llabs(m_poses[i].scale - meanScale);
        if (best < 0 || cost < bestCost) {
            best = i;
            bestCost = cost;
        }
    }
    if (best < 0)
        return false;
    CMatchCandidate w = m_poses[best];
    // Undoes the unwrapping, which can have left the angle outside the half-open range above -180
    // and up to 180 degrees.
    if (w.angle <= -180 * kDegree)
        w.angle += 360 * kDegree;
    else if (w.angle > 180 * kDegree)
        w.angle -= 360 * kDegree;
    candidate.scale = w.scale;
    candidate.tx = w.tx;
    candidate.ty = w.ty;
    candidate.angle = w.angle;
    candidate.cx = m_modelPivot[0] * kOne;
    candidate.cy = m_modelPivot[1] * kOne;
    return true;
}

// Derives a pose from one model point p and its live partner q, each seen from its pivot, with dl
// as the live distance. Returns false for a point on the pivot, which has no direction, and for a
// scale or angle beyond the tolerances.
bool CPyramidMatcher::PoseFromPoint(const int16_t modelPivot[2], const int16_t livePivot[2], int px, int py,
                                    int qx, int qy, int dl, CMatchCandidate& pose) const {
    pose.tx = (livePivot[0] - modelPivot[0]) * kOne;
    pose.ty = (livePivot[1] - modelPivot[1]) * kOne;
    const int mx = px - modelPivot[0], my = py - modelPivot[1];
    const int l = IntSqrt(mx * mx + my * my);
    if (l <= 0)
        return false;
    // Two pixels of length difference are within what tracing and resampling move a point.
    int D = dl - l;
    // The allowance is taken off the difference before the ratio is formed. With l = 50 and dl =
    // 56 the difference 6 becomes 4, the ratio 8 percent and the scale 17694; with dl = 51 it
    // becomes 0 and the scale stays exactly 1.
    D = D > 2 ? D - 2 : D < -2 ? D + 2 : 0;
    const int ratio = D * 100 / l;
    if (std::abs(ratio) > pairingTolerance)
        return false;
    pose.scale = kOne + ratio * kOne / 100;
    int angle = IntAtan2Deg(qy - livePivot[1], qx - livePivot[0]) - IntAtan2Deg(my, mx);
    if (angle > 180)
        angle -= 360;
    else if (angle < -180)
        angle += 360;
    if (std::abs(angle) > angleTolerance)
        return false;
    pose.angle = angle * kDegree;
    return true;
}

// Marks near-equal poses of the same live contour so that only the best is verified. The indices
// refer to m_levelCandidates. A loser's score s becomes -s - 1, which is negative even for 0: 40
// turns into -41.
void CPyramidMatcher::SuppressDuplicateHypotheses(int from, int to) {
    CMatchCandidateList& list = m_levelCandidates;
    to = std::min(to, list.GetCount());
    for (int i = std::max(from, 0); i < to; ++i) {
        if (list[i].hypothesisScore < 0)
            continue;
        for (int j = i + 1; j < to; ++j) {
            CMatchCandidate& a = list[i];
            CMatchCandidate& b = list[j];
            if (b.hypothesisScore < 0 || b.liveContour != a.liveContour)
                continue;
            const int64_t aa = a.angle == kNoAngle ? 0 : a.angle, ba = b.angle == kNoAngle ? 0 : b.angle;
            // Centre and translation may differ by half a pixel, the scale by 0.5 and the angle by
            // one degree for two poses to count as the same.
            if (std::abs(a.cx - b.cx) > 8192 || std::abs(a.cy - b.cy) > 8192 ||
                std::abs(a.tx - b.tx) > 8192 || std::abs(a.ty - b.ty) > 8192 ||
                std::abs(a.scale - b.scale) > 8192 || std::llabs(aa - ba) > kDegree)
                continue;
            // On a tie the earlier entry stays. Once entry i has lost, it must not suppress
            // others, so the inner loop ends.
            if (a.hypothesisScore < b.hypothesisScore) {
                a.hypothesisScore = -a.hypothesisScore - 1;
                break;
            }
            b.hypothesisScore = -b.hypothesisScore - 1;
        }
    }
}

// Scores the candidates of a range against the whole model and then picks the best of the entire
// list, not just of the range. A negative first resumes behind the last verified entry, and a
// negative end runs to the end of the list. Entries with a negative hypothesis score are skipped.
bool CPyramidMatcher::VerifyCandidates(CMatchCandidateList& list, int first, int end) {
    if (!m_level)
        return false;
    m_current = &list;
    const int from = first < 0 ? m_lastVerified + 1 : first;
    const int to = end < 0 ? list.GetCount() : std::min(end, list.GetCount());
    for (int i = std::max(from, 0); i < to; ++i) {
        CMatchCandidate& c = list[i];
        if (c.hypothesisScore < 0)
            continue;
        if (i > from && Cancelled())
            break;
        // Set before the tolerance check, so that a rejected candidate isn't visited again by the
        // next resumed call.
        m_lastVerified = i;
        if (c.angle == kNoAngle)
            c.angle = 0;
        // The score stays 0 unless the pose passes both checks, which leaves a rejected candidate
        // without the score it would need to be picked.
        c.score = 0;
        if (!WithinTolerances(c))
            continue;
        CSimilarityPose pose = c.Pose();
        int32_t sum = 0;
        const int score =
            distance->ScorePose(*m_level, pose, refine, stepValue, coarseSearch, &sum, -1, nullptr);
        c.SetPose(pose);
        c.distanceSum = sum;
        // Scoring with refinement can move the pose, so the limits are checked again on the pose
        // that came back.
        if (WithinTolerances(c)) {
            SetImagePosition(c, m_level->levelIndex);
            c.score = score;
        }
    }
    return PickBest(list) > 0;
}

// Picks the highest score and, among equal scores, the lowest distance sum; on a full tie the
// earlier entry wins. When no candidate reaches the minimum score, m_results stays as it is.
int CPyramidMatcher::PickBest(CMatchCandidateList& list) {
    int best = -1;
    int32_t bestScore = minScore - 1;
    int64_t bestSum = m_level ? int64_t(m_level->contours.totalPoints) * 100 : INT32_MAX;
    for (int i = 0; i < list.GetCount(); ++i) {
        const CMatchCandidate& c = list[i];
        if (c.score < minScore)
            continue;
        if (c.score > bestScore || (c.score == bestScore && c.distanceSum < bestSum)) {
            best = i;
            bestScore = c.score;
            bestSum = c.distanceSum;
        }
    }
    m_bestIndex = best;
    if (best < 0)
        return 0;
    // The best match belongs in slot 0, and any further results behind it are left in place.
    if (m_results.GetCount() > 0) {
        m_results[0] = list[best];
    } else {
        CMatchCandidate* r = m_results.Append();
        if (!r)
            return 0;
        *r = list[best];
    }
    return 1;
}

// Adds the other good matches to the best one when findAll is set, merging those that lie close
// together. Without findAll, slot 0 as filled by PickBest is the whole result.
int CPyramidMatcher::CollectResults() {
    if (!m_current)
        return m_results.GetCount();
    CMatchCandidateList& list = *m_current;
    PickBest(list);
    if (!findAll)
        return 0;
    auto duplicates = [&](const CMatchCandidate& c, const CMatchCandidate& r) {
        // Positions are compared in full-resolution pixels by the sum of both axis distances, so 3
        // across and 4 down count as 7.
        const int dx = std::abs(c.imageX - r.imageX) >> 14, dy = std::abs(c.imageY - r.imageY) >> 14;
        int64_t da =
            std::llabs(int64_t(c.angle == kNoAngle ? 0 : c.angle) - (r.angle == kNoAngle ? 0 : r.angle)) /
            kDegree;
        // Folds the difference into 0..180 degrees, so that 350 counts as 10.
        da %= 360;
        if (da > 180)
            da = 360 - da;
        return dx + dy < minResultDistance && da <= minResultAngle;
    };
    for (int i = 0; i < list.GetCount(); ++i) {
        if (i == m_bestIndex)
            continue;
        CMatchCandidate& c = list[i];
        if (c.score < minScore)
            continue;
        int dup = -1;
        bool laterToo = false;
        for (int j = 0; j < m_results.GetCount(); ++j)
            if (duplicates(c, m_results[j])) {
                if (dup < 0)
                    dup = j;
                else
                    laterToo = true;
            }
        if (dup >= 0) {
            // A candidate close to two results is dropped. Putting it in place of one of them
            // would leave it beside the other as a duplicate.
            if (laterToo) {
                c.score = 0;
                continue;
            }
            CMatchCandidate& r = m_results[dup];
            if (c.score > r.score || (c.score == r.score && c.distanceSum < r.distanceSum))
                r = c;
            continue;
        }
        if (m_results.GetCount() < maxResults) {
            CMatchCandidate* r = m_results.Append();
            if (r)
                *r = c;
            continue;
        }
        // When the list is full, a candidate replaces the weakest result only if it scores
        // strictly higher.
        int lowest = -1;
        for (int j = 0; j < m_results.GetCount(); ++j)
            if (lowest < 0 || m_results[j].score < m_results[lowest].score)
                lowest = j;
        if (lowest >= 0 && c.score > m_results[lowest].score)
            m_results[lowest] = c;
    }
    return m_results.GetCount();
}

// Turns the results into full-resolution poses, sorts them and copies them to m_resultArray. It
// works in place, so a second call on the same results would scale them again.
bool CPyramidMatcher::ScaleCandidatesToImage() {
    if (m_results.GetCount() == 0 || !m_model)
        return false;
    for (int i = 0; i < m_results.GetCount(); ++i) {
        CMatchCandidate& r = m_results[i];
        const int level = std::clamp<int>(r.level, 0, 5);
        const int f = 1 << level;
        // Only lengths grow with the level: a translation of 10 pixels on level 2 becomes 40.
        // Scale and angle are the same on all levels, and the level field is kept because
        // FindModel uses it to choose the model level for the final scoring.
        r.tx *= f;
        r.ty *= f;
        r.cx *= f;
        r.cy *= f;
        const CModelLevel& ml = m_model->GetLevel(level);
        const CSimilarityPose pose = r.Pose();
        int x = 0, y = 0;
        // The offsets are a client's settings with no range of their own: beyond what a pose in
        // 1/16384 units carries they stop at its limit.
        pose.MapFixedPoint(TruncToInt32((offsetX + f * ml.centreX) * kOne),
                           TruncToInt32((offsetY + f * ml.centreY) * kOne), &x, &y);
        // These positions must be set before the sort, which reads them in modes 1 and 2.
        r.spareX = x;
        r.spareY = y;
        r.imageX = x;
        r.imageY = y;
        r.imageAngle = TruncToInt32(double(angleOffset) * kDegree + (r.angle == kNoAngle ? 0 : r.angle));
    }
    SortCandidates();
    if (!m_resultArray.SetSize(m_results.GetCount(), false))
        return false;
    for (int i = 0; i < m_results.GetCount(); ++i)
        m_resultArray[i] = m_results[i];
    return true;
}

// An insertion sort in descending order of the chosen key. The strict comparison keeps equal
// results in their previous order, and a sortMode outside 0..4 leaves the list unsorted.
void CPyramidMatcher::SortCandidates() {
    const int n = m_results.GetCount();
    if (n < 2 || sortMode < 0 || sortMode > 4)
        return;
    auto key = [&](const CMatchCandidate& c) -> int64_t {
        switch (sortMode) {
        case 0:
            return c.score;
        case 1:
            return c.spareX;
        case 2:
            return c.spareY;
        case 3:
            return std::llabs(int64_t(c.imageAngle));
        default:
            return c.scale;
        }
    };
    for (int i = 1; i < n; ++i) {
        const CMatchCandidate c = m_results[i];
        int j = i;
        while (j > 0 && key(m_results[j - 1]) < key(c)) {
            m_results[j] = m_results[j - 1];
            --j;
        }
        m_results[j] = c;
    }
}

// Maps the four corners of the model box, or of the region of interest, through every good
// candidate and returns the full-resolution rectangle around them all. The box is in working-level
// coordinates, so poses from coarser levels are shifted to that level first.
void CPyramidMatcher::SearchWindowOfCandidates(CIntRect& out, bool useRoi) {
    const int wl = m_model ? m_model->GetCurrentLevelIndex() : 0;
    int x0 = 32767, y0 = 32767, x1 = -32768, y1 = -32768;
    int bx0 = 0, by0 = 0, bx1 = -1, by1 = -1;
    if (m_model) {
        if (useRoi) {
            CIntRect roi;
            m_model->GetRoiBoxAtWorkingLevel(roi);
            bx0 = roi.x0, by0 = roi.y0, bx1 = roi.x1, by1 = roi.y1;
        } else {
            const int16_t* b = m_model->GetCurrentLevel().box;
            bx0 = b[0], by0 = b[1], bx1 = b[2], by1 = b[3];
        }
    }
    for (int i = 0; i < m_levelCandidates.GetCount(); ++i) {
        const CMatchCandidate& c = m_levelCandidates[i];
        if (c.score < minScore)
            continue;
        CSimilarityPose p = c.Pose();
        const int shift = c.level - wl;
        if (shift > 0) {
            p.tx <<= shift;
            p.ty <<= shift;
            p.cx <<= shift;
            p.cy <<= shift;
        }
        const int cornersX[4] = {bx0, bx1, bx1, bx0}, cornersY[4] = {by0, by0, by1, by1};
        for (int k = 0; k < 4; ++k) {
            int x = 0, y = 0;
            p.MapIntPoint(cornersX[k], cornersY[k], &x, &y);
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    }
    // The limits start inverted and stay so when no candidate reached the minimum score; the
    // result is then a default rectangle.
    if (x1 < x0) {
        out = CIntRect();
        return;
    }
    // Adds 4 pixels on the working level before scaling up: with wl = 1 a left edge of 30 becomes
    // 26 and then 52. Edges below 5 go to 0, so a negative value is never shifted.
    x0 = (x0 < 5 ? 0 : x0 - 4) << wl;
    y0 = (y0 < 5 ? 0 : y0 - 4) << wl;
    x1 = (x1 + 4) << wl;
    y1 = (y1 + 4) << wl;
    // The measure's own margin is added at full resolution, and the window is held to the
    // non-negative 16-bit coordinates 0..32767.
    const int margin = distance->GetMargin();
    out = CIntRect(std::max(0, x0 - margin), std::max(0, y0 - margin), std::min(32767, x1 + margin),
                   std::min(32767, y1 + margin));
}

// Carries the candidates to each finer level down to the working level. A level that fails is
// passed over with the candidates unchanged, and the next one still gets its turn. On return
// bestLevel is the finest level that succeeded.
bool CPyramidMatcher::DescendLevels(int* bestLevel) {
    if (*bestLevel == 0)
        return true;
    if (!m_model)
        return false;
    const int wl = m_model->GetCurrentLevelIndex();
    CIntRect window;
    // The window is computed once from the start level's candidates and only shifted per level,
    // since refinement moves the poses little compared with its margins.
    SearchWindowOfCandidates(window, false);
    CZORImage* image = m_pyramid.GetSource();
    for (int b = *bestLevel - 1; b >= wl; --b) {
        if (Cancelled())
            return false;
        CZORImage* levelImage = b == 0 ? image : m_pyramid.GetLevel(b - 1);
        if (!levelImage)
            continue;
        const CIntRect w(window.x0 >> b, window.y0 >> b, window.x1 >> b, window.y1 >> b);
        const int tolerance = b == 0 ? positionTolerance : positionTolerance / (1 << b) + 1;
        CZORImage* edges = &m_scratchEdges;
        if (w.x1 - w.x0 > 4 && w.y1 - w.y0 > 4 &&
            VerifyAtLevel(m_model->GetLevel(b), levelImage, edges, CSearchArea{}, w, tolerance))
            *bestLevel = b;
    }
    // A later level may have been prepared and then failed, so the measure is set back to the
    // level the kept candidates belong to.
    return distance->SelectLevel(*bestLevel);
}

bool CPyramidMatcher::VerifyAtLevel(CModelLevel& level, CZORImage* image, CZORImage* edgeImage,
                                    const CSearchArea& area, CIntRect window, int tolerance) {
    if (m_levelCandidates.GetCount() == 0)
        return false;
    if (!PrepareLiveLevel(level, image, edgeImage, area, window, nullptr))
        return false;
    if (!distance->PrepareLevel(nullptr, edgeImage, edgeThreshold, tolerance, level.levelIndex, false) ||
        Cancelled())
        return false;
    // Runs before the rescoring so that near-equal candidates aren't refined twice; a score of 0
    // makes RescoreCandidates pass them over.
    SuppressDuplicateCandidates();
    return RescoreCandidates(level, false);
}

// Every candidate that reaches the minimum score is carried to the level and scored there; the
// survivors replace the level's candidates (false, and the list kept, when none survives).
bool CPyramidMatcher::RescoreCandidates(CModelLevel& level, bool cancelEach) {
    m_level = &level;
    CMatchCandidateList kept;
    for (int i = 0; i < m_levelCandidates.GetCount(); ++i) {
        if (cancelEach && Cancelled())
            return false;
        CMatchCandidate c = m_levelCandidates[i];
        if (c.score < minScore)
            continue;
        // The shift covers skipped levels too: from level 3 to level 1 it is 2, and a translation
        // of 5 pixels becomes 20.
        const int shift = c.level - level.levelIndex;
        if (shift > 0) {
            c.tx <<= shift;
            c.ty <<= shift;
            c.cx <<= shift;
            c.cy <<= shift;
        }
        CSimilarityPose pose = c.Pose();
        int32_t sum = 0;
        const int score = distance->ScorePose(level, pose, true, 1, coarseSearch, &sum, -1, nullptr);
        if (score < minScore)
            continue;
        c.SetPose(pose);
        c.score = score;
        c.distanceSum = sum;
        c.level = static_cast<int8_t>(level.levelIndex);
        SetImagePosition(c, level.levelIndex);
        CMatchCandidate* out = kept.Append();
        if (!out)
            return false;
        *out = c;
    }
    if (kept.GetCount() == 0)
        return false;
    m_levelCandidates.Clear();
    if (!m_levelCandidates.AppendAll(kept))
        return false;
    m_current = &m_levelCandidates;
    // All kept candidates were scored just now, so a resumed VerifyCandidates has nothing left to
    // do.
    m_lastVerified = m_levelCandidates.GetCount() - 1;
    return true;
}

// Of two poses within half a pixel, half a degree and 0.5 in scale, the one with the lower score
// gets 0; on a tie the later entry goes. Entries already at 0 no longer take part, so a dropped
// pose can't remove another.
void CPyramidMatcher::SuppressDuplicateCandidates() {
    CMatchCandidateList& list = m_levelCandidates;
    for (int i = 1; i < list.GetCount(); ++i)
        for (int j = 0; j < i; ++j) {
            CMatchCandidate& a = list[i];
            CMatchCandidate& b = list[j];
            if (a.score == 0 || b.score == 0)
                continue;
            const int64_t aa = a.angle == kNoAngle ? 0 : a.angle, ba = b.angle == kNoAngle ? 0 : b.angle;
            if (std::abs(a.tx - b.tx) < 8192 && std::abs(a.ty - b.ty) < 8192 && std::llabs(aa - ba) < 8192 &&
                std::abs(a.scale - b.scale) < 8192) {
                if (a.score <= b.score)
                    a.score = 0;
                else
                    b.score = 0;
            }
        }
}

// Proposes positions only, without pairing any contours. The reduced edge images live on this
// stack frame, so the search must not keep them beyond the call.
bool CPyramidMatcher::CoarseSearch() {
    if (!m_liveEdge || !m_level)
        return false;
    const int n = std::clamp(m_level->sampleLevelCount, 1, CModelLevel::kSampleSets);
    CImageBuffer dilated[CModelLevel::kSampleSets];
    CZORImage* images[CModelLevel::kSampleSets];
    for (int i = 0; i < n; ++i)
        images[i] = &dilated[i];
    if (!BuildMaxPyramid(m_liveEdge, images, n))
        return false;
    m_current = &m_levelCandidates;
    CCoarsePositionSearch search;
    search.threshold = minScore;
    search.positionTolerance = positionTolerance;
    return search.Search(images, *m_level, n, *this, cancel) && HasResult();
}

// Each non-zero cell of the score image marks a place where the model's origin might lie. Its
// offset is improved by a local search, and good ones become candidates with scale 1 and angle 0.
// A capacity of 0 or less returns false.
bool CPyramidMatcher::VerifyCoarsePositions(CImageBuffer& scoreImage, int capacity, uint32_t origin) {
    if (!m_level)
        return false;
    CMatchCandidateList& list = m_levelCandidates;
    m_current = &list;
    if (!list.Reset(capacity))
        return false;
    const CPackedPoint o = CPackedPoint::FromWord(origin);
    uint8_t** rows = scoreImage.GetRows();
    if (!rows)
        return false;
    for (int y = scoreImage.y0; y <= scoreImage.y1; ++y)
        for (int x = scoreImage.x0; x <= scoreImage.x1; ++x) {
            if (!rows[y][x])
                continue;
            // The cancel test waits until there is a candidate; what has been found up to then can
            // still give a result.
            if (list.GetCount() > 0 && Cancelled())
                return PickBest(list) > 0;
            // A cell at 35 with the origin at 20 means a translation of 15. SearchOffsetAndScore
            // moves this offset, which is why the moved position is checked against the score
            // image again.
            int tx = x - o.x, ty = y - o.y;
            const int score = distance->SearchOffsetAndScore(*m_level, &tx, &ty, 0);
            if (score < minScore || !scoreImage.ContainsPoint(o.x + tx, o.y + ty))
                continue;
            CMatchCandidate* c = list.Append();
            if (!c)
                return false;
            c->scale = kOne;
            c->angle = 0;
            c->cx = o.x * kOne;
            c->cy = o.y * kOne;
            c->tx = tx * kOne;
            c->ty = ty * kOne;
            c->score = score;
            c->hypothesisScore = rows[y][x];
            // Equal sums leave ties in PickBest to the scan order, so the first position found
            // wins.
            c->distanceSum = 0;
            c->level = static_cast<int8_t>(m_level->levelIndex);
            // Cleared only after its value was saved as the hypothesis score; cells without an
            // accepted candidate keep theirs.
            rows[y][x] = 0;
            SetImagePosition(*c, m_level->levelIndex);
        }
    return PickBest(list) > 0;
}
