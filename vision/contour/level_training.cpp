// Filling a model level from an image: edge detection into the level's images, training in a
// window or region, merging further windows, and erasing edge pixels.
#include "vision/contour/model_level.h"

#include "foundation/alarm/alarm.h"
#include "vision/filters/edge_detection.h"

#include <algorithm>

namespace {

CIntRect WindowOf(const CZORImage& image) {
    return CIntRect(image.x0, image.y0, image.x1, image.y1);
}

bool Expired(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// Copies src over the rectangle (cut to both images) into dst.
void CopyPixels(const CZORImage& src, CZORImage& dst, CIntRect r) {
    // Bounds are inclusive. Images that do not overlap end with x1 < x0 or y1 < y0, and the loops
    // then copy nothing.
    r.x0 = std::max({r.x0, src.x0, dst.x0});
    r.y0 = std::max({r.y0, src.y0, dst.y0});
    r.x1 = std::min({r.x1, src.x1, dst.x1});
    r.y1 = std::min({r.y1, src.y1, dst.y1});
    uint8_t** s = src.GetRows();
    uint8_t** d = dst.GetRows();
    if (!s || !d)
        return;
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x)
            d[y][x] = s[y][x];
}

// A window one or two pixels wide turns inverted here, which CopyPixels treats as empty.
CIntRect Shrunk(const CIntRect& r) {
    return CIntRect(r.x0 + 1, r.y0 + 1, r.x1 - 1, r.y1 - 1);
}

} // namespace

bool CModelLevel::DetectEdges(CZORImage* image, CZORImage* magnitude, CZORImage* direction,
                              CPackedPoint corner0, CPackedPoint corner1) {
    if (!image || !magnitude || !direction)
        return false;
    CEdgeDetection detector;
    if (!detector.SetImages(image, magnitude))
        return false;
    const bool ok = detector.Detect(direction, corner0, corner1, cancel, 1, edgeThreshold, 0, false);
    // The count is added to, not set, so merged windows build on the earlier total. The extract
    // methods call Clear() before they detect and test the count afterwards.
    edgePointCount += detector.GetEdgeCount();
    return ok;
}

bool CModelLevel::ExtractInRegion(CZORImage* image) {
    Clear();
    if (region.IsEmpty())
        return false;
    const CIntRect box = region.bounds;
    if (!DetectEdges(image, &edgeImage, &directionImage, CPackedPoint(box.x0, box.y0),
                     CPackedPoint(box.x1, box.y1)))
        return false;
    // Detection covers the whole bounding box, so edges outside the region's outline are removed
    // afterwards. Only the edge image is masked, and edgePointCount keeps the number found in the
    // box.
    edgeImage.FillOutsideRegion(region, 0);
    return edgePointCount > 0;
}

bool CModelLevel::ExtractInWindow(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1) {
    Clear();
    if (!DetectEdges(image, &edgeImage, &directionImage, corner0, corner1))
        return false;
    return edgePointCount > 0;
}

bool CModelLevel::TrainInRegion(CZORImage* image, bool keepWeights) {
    if (!image || region.IsEmpty())
        return false;
    // The clip changes the member region itself, so the level keeps the cut region after training.
    // The emptiness test is repeated because a region wholly outside the image vanishes here.
    region.ClipToRect(WindowOf(*image));
    if (region.IsEmpty())
        return false;
    keep = keepWeights;
    if (!ExtractInRegion(image))
        return false;
    if (Expired(cancel)) {
        // The expired alarm is dropped, so later detections on this level run without it until
        // another one is set.
        cancel = nullptr;
        return false;
    }
    if (!RebuildContours(0))
        return false;
    // ComputeCentre() fails when there are no contours or none has resampled points; the level's
    // centre is then left as it is.
    if (contours.ComputeCentre()) {
        centreX = contours.centreX;
        centreY = contours.centreY;
    }
    return true;
}

// Runs the same steps as TrainInRegion() over a plain rectangle: the member region is neither
// clipped nor used as a mask.
bool CModelLevel::TrainInWindow(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1,
                                bool keepWeights) {
    keep = keepWeights;
    if (!ExtractInWindow(image, corner0, corner1))
        return false;
    if (Expired(cancel)) {
        cancel = nullptr;
        return false;
    }
    if (!RebuildContours(0))
        return false;
    if (contours.ComputeCentre()) {
        centreX = contours.centreX;
        centreY = contours.centreY;
    }
    return true;
}

namespace {

// Lays the level's images and a new detection over the union of their windows: old pixels over
// the old window shrunk by one (its border is detector margin), then new ones likewise.
bool MergeImages(CImageBuffer& level, const CImageBuffer& fresh) {
    CIntRect window = WindowOf(fresh);
    const bool hadOld = level.valid && level.GetRows();
    if (hadOld) {
        const CIntRect old = WindowOf(level);
        // An old window of x 10..50 and a new one of 40..90 give 10..90. Old pixels land in 11..49
        // and new ones in 41..89, so in the overlap the new pixels win, zeros included.
        window = CIntRect(std::min(old.x0, window.x0), std::min(old.y0, window.y0),
                          std::max(old.x1, window.x1), std::max(old.y1, window.y1));
    }
    CImageBuffer merged;
    if (!merged.SetWindow(CPackedPoint(window.x0, window.y0), CPackedPoint(window.x1, window.y1), 1))
        return false;
    // The two shrunk copies leave border pixels, and any gap between the windows, unwritten; these
    // must read as no edge.
    merged.Fill(0);
    merged.level = fresh.level;
    if (hadOld)
        CopyPixels(level, merged, Shrunk(WindowOf(level)));
    CopyPixels(fresh, merged, Shrunk(WindowOf(fresh)));
    // The result is built aside because the old pixels are still read from level until this copy.
    return level.CopyFrom(&merged, false);
}

} // namespace

// Unlike training, this does not call Clear(): the new detection goes into separate buffers, is
// laid over the existing images, and the contours are then rebuilt from the union. Edge and
// direction images go through the same merge so that their windows stay equal.
bool CModelLevel::MergeWindow(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1) {
    CImageBuffer magnitude, direction;
    if (!DetectEdges(image, &magnitude, &direction, corner0, corner1))
        return false;
    if (!MergeImages(edgeImage, magnitude) || !MergeImages(directionImage, direction))
        return false;
    return RebuildContours(0);
}

bool CModelLevel::MergeRegion(CZORImage* image, const CRunRegion& newRegion) {
    if (newRegion.IsEmpty())
        return false;
    const CIntRect box = newRegion.bounds;
    CImageBuffer magnitude, direction;
    if (!DetectEdges(image, &magnitude, &direction, CPackedPoint(box.x0, box.y0),
                     CPackedPoint(box.x1, box.y1)))
        return false;
    // Both images are masked before the merge, so edges found in the box but outside the region do
    // not reach the level.
    magnitude.FillOutsideRegion(newRegion, 0);
    direction.FillOutsideRegion(newRegion, 0);
    if (!MergeImages(edgeImage, magnitude) || !MergeImages(directionImage, direction))
        return false;
    return RebuildContours(0);
}

bool CModelLevel::EraseRect(CPackedPoint corner0, CPackedPoint corner1) {
    const CPackedPoint w0 = CPackedPoint::FromWord(contours.window[0]);
    const CPackedPoint w1 = CPackedPoint::FromWord(contours.window[1]);
    // The rectangle is cut to the contour window here and to each image's own window in the loops.
    // Corners must come as minimum then maximum; a rectangle outside the window erases nothing.
    const int x0 = std::max<int>(corner0.x, w0.x), y0 = std::max<int>(corner0.y, w0.y);
    const int x1 = std::min<int>(corner1.x, w1.x), y1 = std::min<int>(corner1.y, w1.y);
    for (CImageBuffer* image : {&edgeImage, &directionImage}) {
        uint8_t** rows = image->GetRows();
        if (!rows)
            continue;
        for (int y = std::max<int>(y0, image->y0); y <= std::min<int>(y1, image->y1); ++y)
            for (int x = std::max<int>(x0, image->x0); x <= std::min<int>(x1, image->x1); ++x)
                rows[y][x] = 0;
    }
    return RebuildContours(1);
}

bool CModelLevel::EraseRegion(const CRunRegion& full) {
    CRunRegion reduced;
    // The region arrives in full-resolution coordinates and has to be brought to this level's
    // scale before it can address the level's pixels.
    if (levelIndex > 0)
        reduced.AssignReduced(full, levelIndex);
    else
        reduced.Assign(full);
    if (!reduced.IsEmpty()) {
        edgeImage.FillRegion(reduced, 0);
        directionImage.FillRegion(reduced, 0);
    }
    return RebuildContours(1);
}

// Clears the contour's pixels in the edge image only and does not rebuild. The contour stays in
// the list and the other indices keep their meaning, so several contours can be erased by index
// before a rebuild.
bool CModelLevel::EraseContour(int32_t index) {
    const CModelContour* c = contours.Get(index);
    if (!c)
        return false;
    uint8_t** rows = edgeImage.GetRows();
    for (int32_t k = 0; k < c->points.GetCount() && rows; ++k) {
        const CContourPoint& p = c->points[k];
        if (!edgeImage.ContainsPoint(p.x, p.y))
            continue;
        rows[p.y][p.x] = 0;
        // One is taken off per point inside the image, whether or not its pixel was still set,
        // hence the floor at zero.
        edgePointCount = std::max(0, edgePointCount - 1);
    }
    return true;
}
