// Training a contour model over the pyramid levels, editing a trained model, and the model's
// client records and overlay drawing.
#include "vision/contour/model_shape_array.h"

#include "foundation/alarm/alarm.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "vision/filters/scale_filters.h"

#include <algorithm>

namespace {

constexpr int kSendTimeoutMs = 10000;
// Room held back in each record for the code and the three integers that SendEdgePoints writes
// ahead of the points.
constexpr int kRecordOverhead = 20;
constexpr int kEdgePointBytes = 6;

// Windows of at most this many pixels across are too small to hold a level.
constexpr int kSmallestWindow = 4;

// Takes full-resolution coordinates to a pyramid level by integer division, which drops the
// fraction: (103, 50) at level 2 becomes (25, 12).
CPackedPoint Reduced(CPackedPoint p, int level) {
    const int f = 1 << level;
    return CPackedPoint(p.x / f, p.y / f);
}

// Number of levels to add above the working level, by the shorter side of the window in
// full-resolution pixels: 200 gives 1, 201 gives 2, 641 gives 3.
int LevelsAbove(int side) {
    return side <= 200 ? 1 : side <= 640 ? 2 : 3;
}

bool Expired(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

} // namespace

// Trains the levels from working to last, on windows reduced from the full-resolution corners or,
// with inRegion, inside the run region each level already holds. Once the pyramid is built, and
// unless the run is cancelled, the working level alone decides the result: a coarser level that
// fails or is too small just leaves the model with fewer trained levels.
bool CModelShapeArray::TrainLevels(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1, bool keep,
                                   bool inRegion) {
    const int first = workingLevel;
    const int last = std::min<int>(lastLevel, kLevels - 1);
    CScaleFilter pyramid;
    if (last > 0) {
        if (!pyramid.SetSource(image) || !pyramid.BuildPyramid(corner0, corner1, cancel, last, 0)) {
            ClearLevels();
            return false;
        }
    }
    bool workingTrained = false;
    for (int i = first; i <= last; ++i) {
        // Entry i - 1 of the pyramid is level i, because level 0 is the image itself.
        CZORImage* source = i == 0 ? image : pyramid.GetLevel(i - 1);
        CModelLevel& level = levels[i];
        const CPackedPoint c0 = Reduced(corner0, i), c1 = Reduced(corner1, i);
        if (inRegion) {
            const CIntRect box = level.region.bounds;
            // Both branches ask for a corner difference of at least 5. The loop ends here instead
            // of skipping, since the levels that follow are smaller still.
            if (level.region.IsEmpty() || box.x1 - box.x0 < kSmallestWindow + 1 ||
                box.y1 - box.y0 < kSmallestWindow + 1)
                break;
        } else if (c1.x - c0.x <= kSmallestWindow || c1.y - c0.y <= kSmallestWindow) {
            break;
        }
        if (!source)
            break;
        level.cancel = cancel;
        level.edgeThreshold = edgeThreshold;
        const int shift = i - first;
        // The length halves with each level but not below 10: a header value of 20 gives 20, 10,
        // 10, where the shift alone would end at 5. The floor also lifts a header value under 10.
        // Single-level window training takes the header value as it is.
        level.minLength = multiLevel || inRegion ? std::max(10, minContourLength >> shift) : minContourLength;
        const bool ok =
            inRegion ? level.TrainInRegion(source, keep) : level.TrainInWindow(source, c0, c1, keep);
        // Tested before ok, so that a run stopped halfway is discarded as a whole and not taken
        // for one level that failed.
        if (Expired(cancel)) {
            ClearLevels();
            return false;
        }
        if (!ok)
            continue;
        if (i == first) {
            workingTrained = true;
        } else {
            // Coarser levels take the working level's centre scaled down, so that they refer to
            // the same point. With working level 1 and i = 3 the factor is 4, and a centre at 200
            // becomes 50.
            const double f = double(1 << shift);
            level.centreX = levels[first].centreX / f;
            level.centreY = levels[first].centreY / f;
        }
    }
    return workingTrained;
}

bool CModelShapeArray::Train(CZORImage* image, int32_t id, CPackedPoint corner0, CPackedPoint corner1,
                             bool keep, bool oneLevelFewer) {
    if (!image)
        return false;
    // The alarm is put back after ClearLevels, so that the training below can still be cancelled
    // through it.
    CAlarm* const savedCancel = cancel;
    ClearLevels();
    cancel = savedCancel;
    paramsChanged = changedSinceSent = trained = true;
    keepPointWeights = keep;
    lastLevel = workingLevel;
    if (multiLevel) {
        const int side = std::min(corner1.x - corner0.x, corner1.y - corner0.y);
        // Working level 1 with a side of 300 gives last level 3, or 2 with oneLevelFewer. Working
        // level 4 with that side would give 6 and is cut to 5.
        lastLevel = std::min(workingLevel + LevelsAbove(side) - (oneLevelFewer ? 1 : 0), kLevels - 1);
        lastLevel = std::max<int32_t>(lastLevel, workingLevel);
    }
    levelSpan = lastLevel - workingLevel;
    for (auto& level : levels)
        level.keep = keep;
    if (!TrainLevels(image, corner0, corner1, keep, false)) {
        trained = false;
        return false;
    }
    cachedId = id;
    return true;
}

// Trains inside a shape. Coarser levels are added whatever multiLevel says, and with paramsOnlyArg
// the call ends once the level regions are built, so image may then be null.
bool CModelShapeArray::TrainFromShape(CZORImage* image, int32_t id, const CShapeHolder& shape, bool keep,
                                      bool paramsOnlyArg) {
    CAlarm* const savedCancel = cancel;
    ClearLevels();
    cancel = savedCancel;
    const bool flawCamera = IsFlawCameraModel();
    if (flawCamera) {
        workingLevel = 0;
        paramsChanged = false;
    } else {
        paramsChanged = true;
    }
    changedSinceSent = true;
    keepPointWeights = keep;
    roiShape.AssignHolder(shape);
    lastLevel = workingLevel;
    paramsOnly = paramsOnlyArg;
    trained = true;
    const CIntRect box = roiShape.BoundingBox();
    const int side = std::min(box.x1 - box.x0, box.y1 - box.y0);
    lastLevel = workingLevel + (side <= 200 ? 1 : 2) + (side > 640 ? 1 : 0);
    // Taken before the two extra flaw-camera levels and before the clamp, so it can differ from
    // the final distance between the levels: a flaw camera with a side of 300 ends with a span of
    // 2 and last level 4.
    levelSpan = lastLevel - workingLevel;
    if (flawCamera)
        lastLevel += 2;
    lastLevel = std::min<int32_t>(lastLevel, kLevels - 1);
    // TrainLevels reads these regions when inRegion is set, so they have to be built first.
    if (!RebuildLevelRegions()) {
        ClearLevels();
        return false;
    }
    if (paramsOnly)
        return true;
    if (!image) {
        ClearLevels();
        return false;
    }
    for (auto& level : levels)
        level.keep = keep;
    if (!TrainLevels(image, CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), keep, true)) {
        trained = false;
        return false;
    }
    cachedId = id;
    return true;
}

// Shows which edges the current parameters find in the shape, on the working level alone. The
// model's own level serves as scratch space, so contours held before the call are gone afterwards.
// True means that at least one contour was found.
bool CModelShapeArray::PreviewEdges(CZORImage* image, CZORImage* display, const CShapeHolder& shape,
                                    CImageDraw* overlay) {
    for (auto& level : levels)
        level.Clear();
    CModelLevel& level = GetCurrentLevel();
    const int w = workingLevel;
    bool ok = image && display && level.BuildRegionFromShape(shape);
    lastLevel = workingLevel;
    CScaleFilter pyramid;
    const CIntRect box = shape.BoundingBox();
    if (ok && w > 0) {
        ok = pyramid.SetSource(image) &&
             pyramid.BuildPyramid(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), cancel, w, 0);
    }
    CZORImage* source = ok ? (w == 0 ? image : pyramid.GetLevel(w - 1)) : nullptr;
    const int x0 = box.x0 >> w, y0 = box.y0 >> w, x1 = box.x1 >> w, y1 = box.y1 >> w;
    if (source && x1 - x0 > kSmallestWindow && y1 - y0 > kSmallestWindow) {
        level.edgeThreshold = edgeThreshold;
        level.minLength = minContourLength;
        // The shape may reach beyond the image, so the region is cut to the pixels that source
        // holds before extraction.
        level.region.ClipToRect(CIntRect(source->x0, source->y0, source->x1, source->y1));
        ok = !level.region.IsEmpty() && level.ExtractInRegion(source) && level.RebuildContours(0);
        if (ok) {
            // The display receives the reduced grey pixels, while DrawLevelPoints scales the
            // points back up for the overlay. It reads the level's contours, so it has to run
            // before ClearLevels.
            const _POINTPAIR window = level.edgeImage.GetWindow();
            ok = display->SetWindow(window.first, window.second, 1) &&
                 display->CopyRect(source, window.first, window.second, PLANE_GREY);
            ok = ok && level.contours.count > 0;
            if (ok)
                DrawLevelPoints(overlay);
            display->level = static_cast<uint8_t>(w);
        }
    } else {
        ok = false;
    }
    ClearLevels();
    return ok;
}

bool CModelShapeArray::BuildLevelsFromImage(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1) {
    changedSinceSent = true;
    // -1 stands for no radius applied, so the next SetDuplicateRadius with a radius of 0 or more
    // counts as a change.
    appliedDuplicateRadius = -1;
    CScaleFilter pyramid;
    if (!image || (lastLevel > 0 && (!pyramid.SetSource(image) ||
                                     !pyramid.BuildPyramid(corner0, corner1, cancel, lastLevel, 0))))
        return false;
    DeriveLevelParams();
    bool ok = true;
    for (int i = workingLevel; i <= lastLevel; ++i) {
        CZORImage* source = i == 0 ? image : pyramid.GetLevel(i - 1);
        // The running result comes last in the condition, so the remaining levels are still merged
        // after one has failed.
        ok = source && levels[i].MergeWindow(source, Reduced(corner0, i), Reduced(corner1, i)) && ok;
    }
    return ok;
}

bool CModelShapeArray::BuildLevelsFromRegion(CZORImage* image, const CRunRegion& region) {
    changedSinceSent = true;
    appliedDuplicateRadius = -1;
    if (!image || region.IsEmpty())
        return false;
    const CIntRect box = region.bounds;
    CScaleFilter pyramid;
    if (lastLevel > 0 && (!pyramid.SetSource(image) ||
                          !pyramid.BuildPyramid(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1),
                                                cancel, lastLevel, 0)))
        return false;
    DeriveLevelParams();
    bool ok = true;
    for (int i = workingLevel; i <= lastLevel; ++i) {
        CZORImage* source = i == 0 ? image : pyramid.GetLevel(i - 1);
        CRunRegion reduced;
        if (i > 0)
            reduced.AssignReduced(region, i);
        else
            reduced.Assign(region);
        ok = source && levels[i].MergeRegion(source, reduced) && ok;
    }
    return ok;
}

bool CModelShapeArray::EraseRect(CPackedPoint corner0, CPackedPoint corner1) {
    changedSinceSent = true;
    appliedDuplicateRadius = -1;
    const int to = multiLevel ? lastLevel : workingLevel;
    bool ok = true;
    for (int i = workingLevel; i <= to; ++i)
        ok = levels[i].EraseRect(Reduced(corner0, i), Reduced(corner1, i)) && ok;
    return ok;
}

bool CModelShapeArray::EraseRegion(const CRunRegion& region) {
    changedSinceSent = true;
    appliedDuplicateRadius = -1;
    const int to = multiLevel ? lastLevel : workingLevel;
    bool ok = true;
    for (int i = workingLevel; i <= to; ++i)
        ok = levels[i].EraseRegion(region) && ok;
    return ok;
}

bool CModelShapeArray::EraseContour(int32_t index) {
    changedSinceSent = true;
    appliedDuplicateRadius = -1;
    CModelLevel& working = GetCurrentLevel();
    if (!multiLevel)
        return working.EraseContour(index);
    const CModelContour* c = working.contours.Get(index);
    if (!c)
        return false;
    // The contour is erased from the edge images only. The contour lists stay as they are, which
    // keeps c valid while its own level is edited.
    for (int i = workingLevel; i <= lastLevel; ++i) {
        CModelLevel& level = levels[i];
        uint8_t** rows = level.edgeImage.GetRows();
        if (!rows)
            continue;
        const int shift = i - workingLevel;
        for (int32_t k = 0; k < c->points.GetCount(); ++k) {
            const int x = c->points[k].x >> shift, y = c->points[k].y >> shift;
            // Several points can fall on one coarse pixel, as x = 40 to 43 all give 10 with a
            // shift of 2. Testing for a set pixel first lets it lower the count only once.
            if (level.edgeImage.ContainsPoint(x, y) && rows[y][x] != 0) {
                rows[y][x] = 0;
                level.edgePointCount = std::max(0, level.edgePointCount - 1);
            }
        }
    }
    return true;
}

bool CModelShapeArray::ApplyLevelParams(uint8_t fill) {
    DeriveLevelParams();
    bool ok = true;
    for (int i = workingLevel; i <= lastLevel; ++i)
        ok = levels[i].RebuildContours(fill) && ok;
    trained = true;
    changedSinceSent = true;
    return ok;
}

void CModelShapeArray::SetSelectionLevel(int32_t s) {
    bool changed = false;
    for (int i = workingLevel; i <= lastLevel; ++i) {
        // The selection level rises by one for every two pyramid levels: s = 3 gives 3, 3, 4, 4,
        // 5, 5 for levels 0 to 5.
        const int32_t v = std::clamp(s + i / 2, 1, 5);
        if (levels[i].selectionLevel != v) {
            levels[i].SelectByLevel(v);
            changed = true;
        }
    }
    if (changed)
        changedSinceSent = true;
}

void CModelShapeArray::SetDuplicateRadius(int32_t r) {
    if (r != appliedDuplicateRadius)
        changedSinceSent = true;
    appliedDuplicateRadius = r;
    GetCurrentLevel().SuppressDuplicates(r);
}

bool CModelShapeArray::NormalizePointWeights(int32_t reference) {
    if (reference < 0)
        reference = weightReference;
    for (int i = 0; i <= 2; ++i)
        levels[i].NormalizeStrength(reference);
    changedSinceSent = true;
    return false;
}

// Splits the working points over as many records as the reply buffer needs; each carries the
// total, its first index and its count, so a reader can place it. Having nothing to send also
// returns 1, while 0 means the buffer had no room for a point.
int CModelShapeArray::SendEdgePoints(TMState* session, uint8_t code) {
    const CModelPointArray& points = GetCurrentLevel().workingPoints;
    const int32_t total = points.GetCount();
    if (!session || !session->reply || total == 0)
        return 1;
    CMsgStream* out = session->reply;
    int32_t first = 0;
    while (first < total) {
        // A buffer with no room would never make progress: stop rather than loop.
        const int32_t perRecord = (out->FreeSpace() - kRecordOverhead) / kEdgePointBytes;
        if (perRecord <= 0)
            return 0;
        // With 1000 bytes free for each record, (1000 - 20) / 6 = 163 points fit, so 400 points go
        // out as 163, 163 and 74.
        const int32_t n = total - first > perRecord ? perRecord : total - first;
        StreamWriteUChar(out, code);
        StreamWriteInt(out, total);
        StreamWriteInt(out, first);
        StreamWriteInt(out, n);
        for (int32_t i = first; i < first + n; ++i) {
            StreamWriteShort(out, points[i].direction);
            StreamWriteShort(out, points[i].x);
            StreamWriteShort(out, points[i].y);
        }
        MsgStreamSendReply(out, ReplyPort(session), kSendTimeoutMs);
        first += n;
    }
    return 1;
}

int CModelShapeArray::DrawLevelPoints(CImageDraw* draw) {
    if (!draw || !draw->GetOverlayRows() || draw->GetOverlayRowCount() == 0)
        return 0;
    const CModelLevel& level = GetCurrentLevel();
    // One level pixel covers s x s full-resolution pixels: at level 2 the point (10, 5) fills (40,
    // 20) to (43, 23).
    const int s = 1 << level.levelIndex;
    const uint8_t colour = GetDrawColors().Green;
    for (int32_t i = 0; i < level.contours.count; ++i) {
        const CModelContour* c = level.contours.Get(i);
        for (int32_t k = 0; k < c->points.GetCount(); ++k) {
            const int x = c->points[k].x * s, y = c->points[k].y * s;
            draw->FillRect(CPackedPoint(x, y), CPackedPoint(x + s - 1, y + s - 1), colour);
        }
    }
    return level.contours.count;
}

int CModelShapeArray::DrawFeaturePoints(CImageDraw* draw, int32_t index) {
    return GetCurrentLevel().DrawFeaturePoints(draw, index);
}
