// The flaw checks of a located part: the intensity check (live image against the reference warped
// onto the part, less the tolerance), the contour checks, learning from residual and accepted
// differences, and the flaw list.

#include "foundation/alarm/alarm.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/color_image.h"
#include "vision/blob/blob_feature_extractor.h"
#include "vision/blob/blob_features.h"
#include "vision/filters/point_filters.h"
#include "vision/filters/subtract_filter.h"
#include "vision/filters/warp_filters.h"
#include "vision/flaw/displacement_local.h"
#include "vision/flaw/flaw_engine.h"
#include "vision/histogram/histogram_mgr.h"
#include "vision/matcher/pyramid_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// A null alarm stands for work that cannot be cancelled. The callers poll this between steps and
// turn true into the return code -70.
bool Cancelled(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// Window bounds are inclusive, so x1 == x0 is one column and still counts as holding pixels. A
// colour image is judged by its red plane alone, which is why WidenTolerance tests the rows of
// each plane again before it writes.
bool HoldsPixels(const CZORImage* image) {
    return image && image->valid && image->GetPlaneRows(image->IsColor() ? PLANE_RED : PLANE_GREY) &&
           image->x1 >= image->x0 && image->y1 >= image->y0;
}

// Two bytes per pixel are required because FieldAt reads each cell as an int16_t.
bool FieldHoldsPixels(const CImageBuffer& field) {
    return field.valid && field.bytesPerPixel == 2 && field.GetRows() && field.x1 >= field.x0 &&
           field.y1 >= field.y0;
}

// Displacement (1/256 pixel) of the field cell holding (x, y), the cell clamped to the field.
int32_t FieldAt(const CImageBuffer& field, int x, int y) {
    // The field's level is the shift from pixels to cells: at level 3, x = 21 falls in cell 2. A
    // point beyond the field takes the displacement of the nearest border cell.
    const int s = field.level;
    const int cx = std::clamp<int>(x >> s, field.x0, field.x1),
              cy = std::clamp<int>(y >> s, field.y0, field.y1);
    int16_t v;
    // The rows are byte pointers, so the column is doubled; copying the bytes avoids reading an
    // int16_t through a pointer of another type.
    std::memcpy(&v, field.GetRows()[cy] + cx * 2, 2);
    return v;
}

// Cuts a copy of the region to the image; only a region reaching past the image is cut (the cut
// reads runs end-exclusive and would drop one-pixel runs of a region that already fits).
int ClipRegionToImage(const CRunRegion& region, const CZORImage& image, CRunRegion& out) {
    if (const int r = out.CopyFrom(region); r < 0)
        return r;
    const CIntRect& b = region.bounds;
    if (b.x0 < image.x0 || b.y0 < image.y0 || b.x1 > image.x1 || b.y1 > image.y1)
        if (const int r = out.ClipToRect(CIntRect(image.x0, image.y0, image.x1, image.y1)); r < 0)
            return r;
    return 0;
}

// Puts x in the low and y in the high 16 bits. The casts to uint16_t keep the sign bits of a
// negative x out of y: Pack(-1, 2) gives 0x0002FFFF.
uint32_t Pack(int x, int y) {
    return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16;
}

// Live difference pixels mapped into the reference frame: the inverse pose at the pose's level
// with the local displacement removed first, as the warp reads the reference.
struct CLiveToModel {
    // Keeps pointers into the measure's fields, so the map must not outlive the measure. Both
    // fields have to hold pixels; with one missing, the pose alone is used.
    CLiveToModel(const CSimilarityPose& pose, const CDisplacementLocal* measure)
        : m(MakePoseMatrix(pose.Invert(), 1 << std::clamp<int>(pose.level, 0, 5))) {
        if (measure && FieldHoldsPixels(measure->dxField) && FieldHoldsPixels(measure->dyField)) {
            dx = &measure->dxField;
            dy = &measure->dyField;
        }
    }
    void Map(int x, int y, int* px, int* py) const {
        // The sums carry 14 fractional bits, which the final shifts remove, and are built in 64
        // bits so that the products of matrix and coordinate have room.
        int64_t X = int64_t(m.m00) * x + int64_t(m.m01) * y + m.tx;
        int64_t Y = int64_t(m.m10) * x + int64_t(m.m11) * y + m.ty;
        if (dx) {
            const int64_t u = FieldAt(*dx, x, y), v = FieldAt(*dy, x, y);
            // The displacement is in 1/256 pixel, so its product with the matrix is shifted by 8
            // to match X and Y. With u = 256, one whole pixel, X drops by exactly m00, as if x - 1
            // had been mapped.
            X += (-u * m.m00 - v * m.m01) >> 8;
            Y += (-u * m.m10 - v * m.m11) >> 8;
        }
        *px = static_cast<int>(X >> 14);
        *py = static_cast<int>(Y >> 14);
    }
    CPoseMatrix m;
    const CImageBuffer* dx = nullptr;
    const CImageBuffer* dy = nullptr;
};

// Widens the tolerance image by the difference pixels that spans() hands out (f(y, x0, x1) per
// span): each maps into the reference frame, the largest difference per tolerance pixel is kept,
// and the result is added with saturation. The tolerance is unchanged on failure.
template <class Spans>
int WidenTolerance(CModelMaskImages& pair, CZORImage* difference, const CLiveToModel& map, Spans&& spans,
                   CAlarm* cancel) {
    CZORImage* tolerance = pair.tolerance;
    // Planes are paired one to one further down, so a grey difference cannot widen a colour
    // tolerance or the reverse.
    if (!HoldsPixels(tolerance) || !HoldsPixels(difference) || tolerance->IsColor() != difference->IsColor())
        return -64;
    CZORImage* made = nullptr;
    if (!tolerance->CreateSameKind(&made) || !made)
        return -64;
    // Ownership is taken at once, so that every return below frees the work image.
    std::unique_ptr<CZORImage> work(made);
    // The work image covers the same window as the tolerance, so the adding loop can index both
    // with the same row and column. It is cleared next because pixels that no difference reaches
    // must add nothing.
    if (!work->SetWindow(CPackedPoint(tolerance->x0, tolerance->y0),
                         CPackedPoint(tolerance->x1, tolerance->y1), 1))
        return -64;
    work->Fill(0);
    int first = 0, last = 0;
    PairPlanes(tolerance->IsColor(), &first, &last);
    for (int plane = first; plane <= last; ++plane)
        if (!work->GetPlaneRows(plane) || !difference->GetPlaneRows(plane) || !tolerance->GetPlaneRows(plane))
            return -64;
    bool stopped = false;
    // The ends of a span are inclusive and may reach past the difference image, so they are cut
    // here. The callback cannot break off the loop that feeds it; after a cancel it just ignores
    // the remaining spans.
    spans([&](int y, int x0, int x1) {
        if (stopped || y < difference->y0 || y > difference->y1)
            return;
        x0 = std::max<int>(x0, difference->x0);
        x1 = std::min<int>(x1, difference->x1);
        for (int x = x0; x <= x1; ++x) {
            int px, py;
            map.Map(x, y, &px, &py);
            // A live pixel that maps outside the tolerance window has nothing to widen and is
            // dropped.
            if (!work->ContainsPoint(px, py))
                continue;
            for (int plane = first; plane <= last; ++plane) {
                const uint8_t d = difference->GetPlaneRows(plane)[y][x];
                uint8_t& w = work->GetPlaneRows(plane)[py][px];
                // Several live pixels can land on one reference pixel. Keeping the maximum makes
                // differences of 12 and 30 widen it by 30, not by 42.
                w = std::max(w, d);
            }
        }
        if (x0 <= x1 && Cancelled(cancel))
            stopped = true;
    });
    // The tolerance has not been written yet at this point, so a cancelled run leaves it as it
    // was.
    if (stopped)
        return -70;
    // Nothing below can fail, so all planes are widened together. The sum is capped: 200 + 80
    // becomes 255, where a plain byte would wrap round to 24. Learning the same difference again
    // widens the tolerance again.
    for (int plane = first; plane <= last; ++plane) {
        uint8_t** t = tolerance->GetPlaneRows(plane);
        uint8_t** w = work->GetPlaneRows(plane);
        for (int y = tolerance->y0; y <= tolerance->y1; ++y)
            for (int x = tolerance->x0; x <= tolerance->x1; ++x)
                t[y][x] = static_cast<uint8_t>(std::min(255, t[y][x] + w[y][x]));
    }
    return 0;
}

// Appends a record to the flaw list; a list that cannot hold it (none allocated while flaws
// remain to be listed) is refused rather than written past.
bool AppendRecord(FFD_OUTPUT* out, int capacity, int* used, const FfdFlawRecord& record) {
    if (!out->flawList || *used >= capacity)
        return false;
    // The count moves on only for a stored record, so a refusal leaves both the list and the count
    // unchanged.
    out->flawList[(*used)++] = record;
    return true;
}

} // namespace

// Measures the mean of the live image over the blob region and multiplies the live pixels by
// reference mean / live mean, writing the result to the destination. The reference means must
// already be stored in the working pair's reference image. Returns 0, -70 on cancel and -64 on
// other failures.
int CFfdEngine::NormalizeBrightness(CZORImage* searched, CBlobFeatureExtractor* blobs, CZORImage* destination,
                                    CAlarm* cancel) {
    CModelMaskImages& pair = WorkingPair();
    if (!searched || !blobs || !destination || !pair.reference || blobs->region.IsEmpty())
        return -64;
    CHistogramMgr histogram(CHistogramMgr::KIND_GREY);
    if (!histogram.IsValid())
        return -64;
    // The means are measured on the live image without keeping them there.
    const double saved[4] = {searched->GetGreyMean(), searched->GetRedMean(), searched->GetGreenMean(),
                             searched->GetBlueMean()};
    // The outcome is tested only after the saved means are put back, so the live image gets its
    // own means again even when the measurement fails.
    const bool measured = histogram.ComputeRegionPlaneMeans(*searched, blobs->region);
    const double live[4] = {searched->GetGreyMean(), searched->GetRedMean(), searched->GetGreenMean(),
                            searched->GetBlueMean()};
    searched->SetGreyMean(saved[0]);
    searched->SetRedMean(saved[1]);
    searched->SetGreenMean(saved[2]);
    searched->SetBlueMean(saved[3]);
    if (!measured)
        return -64;
    // The ratio is kept in 1/256 steps: reference 120 against live 100 gives 307. Raising the live
    // mean to at least 1 avoids a division by zero on a black image.
    auto factor = [](double reference, double liveMean) {
        return static_cast<int>(std::lround(reference / std::max(liveMean, 1.0) * 256.0));
    };
    const CZORImage& ref = *pair.reference;
    int factors[4];
    // In colour each plane has its own ratio, so a shift in colour balance is evened out along
    // with the overall level. A grey pair uses the grey ratio in all four places.
    if (pair.IsColor()) {
        factors[0] = factor(ref.GetRedMean(), live[1]);
        factors[1] = factor(ref.GetGreenMean(), live[2]);
        factors[2] = factor(ref.GetBlueMean(), live[3]);
        factors[3] = factors[1];
    } else {
        factors[0] = factors[1] = factors[2] = factors[3] = factor(ref.GetGreyMean(), live[0]);
    }
    CMultiplyFilter multiply;
    // The 8 matches the 256 in the factors. The filter reports a cancel and a failure alike as
    // false, so the alarm is polled again to tell them apart.
    if (!multiply.SetImages(searched, destination) || !multiply.Multiply(blobs->region, factors, 8, cancel))
        return Cancelled(cancel) ? -70 : -64;
    return 0;
}

// Learns from the whole difference window by handing out each row as one span. The changed flag is
// raised only when the tolerance was really widened.
int CFfdEngine::LearnDifferences(CZORImage* difference, CDisplacementLocal* measure,
                                 const CSimilarityPose& pose, CAlarm* cancel) {
    const CLiveToModel map(pose, measure);
    const int r = WidenTolerance(
        WorkingPair(), difference, map,
        [&](auto&& f) {
            // WidenTolerance calls this after it has checked the difference image, so a null
            // pointer does not get this far.
            for (int y = difference->y0; y <= difference->y1; ++y)
                f(y, difference->x0, difference->x1);
        },
        cancel);
    if (r == 0)
        flawParams.learnedChanged = 1;
    return r;
}

// Works like LearnDifferences, but hands out only the runs of accepted blobs. acceptBlobs must
// hold one flag per blob, with entry 0 standing for the label kFirstBlob.
int CFfdEngine::LearnAcceptedFlaws(CZORImage* difference, CDisplacementLocal* measure,
                                   const CSimilarityPose& pose, const CBlobFeatureExtractor& blobs,
                                   const uint8_t* acceptBlobs, CAlarm* cancel) {
    if (!acceptBlobs || !blobs.labelTable)
        return -64;
    const CLiveToModel map(pose, measure);
    const CRLEImage& runs = blobs.work.runs;
    // Rows and run ends are relative to the blob window, so its origin is added to reach image
    // coordinates.
    const int ox = blobs.OriginX(), oy = blobs.OriginY();
    const int r = WidenTolerance(
        WorkingPair(), difference, map,
        [&](auto&& f) {
            for (int row = 0; row < runs.rows; ++row) {
                // A run stores only its inclusive end and begins where the one before it stopped:
                // ends 4 and 9 mean columns 0 to 4 and 5 to 9.
                int start = 0;
                for (const CRLERun *p = runs.RowBegin(row), *end = runs.RowEnd(row); p < end; ++p) {
                    const int label = p->value;
                    // The label test must come first, because a background label would give an
                    // index outside acceptBlobs.
                    if (blobs.IsBlobLabel(label) && acceptBlobs[label - CBlobFeatureExtractor::kFirstBlob])
                        f(oy + row, ox + start, ox + p->end);
                    start = p->end + 1;
                }
            }
        },
        cancel);
    if (r == 0)
        flawParams.learnedChanged = 1;
    return r;
}

// Learns one flaw by setting the difference to zero outside the blob under the point and then
// learning the whole image. The difference image is changed for good, so the other flaws cannot be
// learned from it afterwards. A point on the background clears nothing, and the full difference is
// learned.
int CFfdEngine::LearnFlawAtPoint(const CBlobFeatureExtractor& blobs, int x, int y, CZORImage* difference,
                                 CDisplacementLocal* measure, const CSimilarityPose& pose, CAlarm* cancel) {
    const CRLEImage& runs = blobs.work.runs;
    const int L = std::clamp<int>(Model().workingLevel, 0, 5);
    // The point comes in full-resolution pixels and is brought to the working level before the
    // window origin is taken off: at level 2, x = 103 is column 25 of the image.
    const int col = (x >> L) - blobs.OriginX(), row = (y >> L) - blobs.OriginY();
    if (!runs.rowTable || col < 0 || row < 0 || col >= runs.width || row >= runs.rows)
        return -75;
    auto labelAt = [&](int r, int c) {
        const CRLERun* p = runs.RowBegin(r);
        // The search stops at the last run of the row even if that run ends before the column, so
        // it does not step into the next row.
        while (p + 1 < runs.RowEnd(r) && p->end < c)
            ++p;
        return int(p->value);
    };
    const int label = labelAt(row, col);
    if (blobs.IsBlobLabel(label) && HoldsPixels(difference)) {
        int first = 0, last = 0;
        PairPlanes(difference->IsColor(), &first, &last);
        const int ox = blobs.OriginX(), oy = blobs.OriginY();
        // The frame rows lie outside the region and hold no differences of their own.
        for (int r = 1; r + 1 < runs.rows; ++r) {
            const int iy = oy + r;
            if (iy < difference->y0 || iy > difference->y1)
                continue;
            int start = 0;
            // The start is moved on in the loop header, before the run pointer, so that the
            // continue for the wanted blob's own run still advances it.
            for (const CRLERun *p = runs.RowBegin(r), *end = runs.RowEnd(r); p < end;
                 start = p->end + 1, ++p) {
                if (p->value == label)
                    continue;
                const int x0 = std::max<int>(ox + start, difference->x0);
                const int x1 = std::min<int>(ox + p->end, difference->x1);
                // A run wholly outside the difference image leaves x0 > x1; without this test the
                // length passed to memset would wrap to a huge size.
                for (int plane = first; plane <= last && x0 <= x1; ++plane)
                    if (uint8_t** rows = difference->GetPlaneRows(plane))
                        std::memset(rows[iy] + x0, 0, size_t(x1 - x0 + 1));
            }
        }
    }
    return LearnDifferences(difference, measure, pose, cancel);
}

// Warps the reference and its tolerance onto the part, subtracts them from the live image,
// thresholds the difference and extracts blobs from it. Count and area are added to what the
// output already holds, so contour flaws found earlier stay included. modelRegion must have been
// set for the current pose.
int CFfdEngine::DetectFlaws(CZORImage* searched, CZORImage* difference, CSubtractFilter* subtract,
                            FFD_OUTPUT* out, bool learn, CAlarm* cancel) {
    if (!out || !searched)
        return -64;
    if (out->locateScore == 0)
        return -13;
    CModelMaskImages& pair = WorkingPair();
    if (pair.IsEmpty())
        return -77;
    if (!difference || !subtract || !out->blobs || !out->warp || !out->edgeCheck)
        return -64;
    CBlobFeatureExtractor& blobs = *out->blobs;
    // BuildFlawList reads these tables whatever this method returns, so the blobs of an earlier
    // run are dropped before the new region is set.
    blobs.FreeTables();
    if (!blobs.SetRegion(modelRegion))
        return -64;

    // Declared at method level because the subtraction below still reads the scaled copy through
    // searched. The caller's image keeps its pixels.
    std::unique_ptr<CZORImage> scaled;
    if (flawParams.normalizeBrightness) {
        CZORImage* made = nullptr;
        if (!searched->CreateSameKind(&made) || !made)
            return -64;
        scaled.reset(made);
        if (const int r = NormalizeBrightness(searched, &blobs, made, cancel); r != 0)
            return r;
        searched = made;
    }

    if (Cancelled(cancel))
        return -70;
    CIPAffineTransform& warp = *out->warp;
    const CDisplacementLocal& measure = *out->edgeCheck;
    // The displacement is used only when both directions are present; otherwise the warp follows
    // the pose alone.
    const bool field = FieldHoldsPixels(measure.dxField) && FieldHoldsPixels(measure.dyField);
    warp.SetPlane(0);
    // The tolerance travels through the same warp as the reference and comes back as the mask
    // target, so the two stay aligned pixel by pixel.
    const bool warped =
        warp.SetImages(pair.reference, nullptr) &&
        warp.WarpRegion(modelRegion, out->pose, field ? const_cast<CImageBuffer*>(&measure.dxField) : nullptr,
                        field ? const_cast<CImageBuffer*>(&measure.dyField) : nullptr, false, cancel,
                        pair.tolerance);
    // Polled before the warp's result is tested, so that a cancelled warp returns -70 and not -65.
    if (Cancelled(cancel))
        return -70;
    if (!warped || !warp.GetTarget() || !warp.GetMaskTarget())
        return -65;

    subtract->SetReferenceImage(warp.GetTarget());
    subtract->SetToleranceImage(warp.GetMaskTarget());
    // The warped images already lie in the frame of the live image, so no offset remains between
    // them.
    subtract->xOffset = 0;
    subtract->yOffset = 0;
    subtract->SetPlane(0);
    if (!subtract->SetImages(searched, difference))
        return -64;
    CRunRegion clipped;
    if (const int r = ClipRegionToImage(blobs.region, *searched, clipped); r < 0)
        return r;
    if (const int r = subtract->SubtractRegion(clipped, flawParams.polarity, cancel); r != 0)
        return r;

    if (Cancelled(cancel))
        return -70;
    // The difference was taken with the old tolerance. Widening it here helps later runs and does
    // not alter the difference image that is thresholded below.
    if (learn)
        if (const int r = LearnDifferences(difference, out->edgeCheck, out->pose, cancel); r != 0)
            return r;

    if (Cancelled(cancel))
        return -70;
    const CIntRect& box = blobs.region.bounds;
    // The label image covers just the box of the region, not the whole live image, and is cleared
    // so that nothing of an earlier run remains in it.
    if (!blobs.work.SetWindow(Pack(box.x0, box.y0), Pack(box.x1, box.y1)))
        return -64;
    blobs.work.image.Fill(0);
    if (Cancelled(cancel))
        return -70;
    if (!pair.ThresholdDifference(difference, &blobs.work.image, flawParams.diffThreshold, cancel))
        return Cancelled(cancel) ? -70 : -64;
    if (Cancelled(cancel))
        return -70;

    if (const int r = flawParams.blobParams.ExtractBlobs(blobs, cancel); r != 0)
        return r;
    out->flawCount += blobs.BlobCount();
    // BuildFlawList fills the box and value of each intensity record from these two results.
    if (!blobs.ComputeMoments(BLOB_FEATURE_BOX, 1) || !blobs.ComputeMeanIntensity(difference, cancel))
        return Cancelled(cancel) ? -70 : -64;
    // Labels below kFirstBlob are not flaws. BuildFlawList takes the same product of area and
    // scale off again for accepted blobs, so the two places must agree.
    for (int label = CBlobFeatureExtractor::kFirstBlob; label < blobs.labelCount; ++label)
        out->flawArea += blobs.labelTable[label].area * areaScale;
    return 0;
}

// Runs two checks: model edges missing in the live image, then live contours that the model lacks.
// The second starts from the edge check's point table, measured box and displacement fields, so
// these must already belong to the current pose. Learning runs both even where their switches are
// off, except that a parameters-only model skips the first.
int CFfdEngine::CheckContours(FFD_OUTPUT* out, bool learn, CAlarm* cancel) {
    if (!out || !out->edgeCheck || !out->contourCheck || !out->liveContours)
        return -64;
    if (out->locateScore == 0)
        return -13;
    if (Cancelled(cancel))
        return -70;
    CModelShapeArray& model = Model();
    CModelLevel& level = model.GetCurrentLevel();
    const CModelLocator& p = locator;
    if (learn) {
        // Centres are compared at the working level.
        CSimilarityPose atLevel = out->pose;
        const int shift = std::clamp<int>(level.levelIndex, 0, 5);
        // At level 2 a value of 400 becomes 100. The level is then set to 0 because the copy is
        // already reduced and must not be scaled twice.
        atLevel.tx >>= shift;
        atLevel.ty >>= shift;
        atLevel.cx >>= shift;
        atLevel.cy >>= shift;
        atLevel.level = 0;
        out->liveContours->CountMatches(level.contours, atLevel, p.field3 + 1);
        if (Cancelled(cancel))
            return -70;
    }

    CDisplacementLocal& edges = *out->edgeCheck;
    if (!model.paramsOnly && (p.field22 || learn)) {
        edges.FindMissingEdges(level, p.field25, out->learning != 0, learn, &modelRegion);
        out->flawCount += edges.segmentCount;
        out->flawArea += lengthScale * edges.segmentTotal;
        if (Cancelled(cancel))
            return -70;
    }

    if (p.field23 || learn) {
        CDisplacementLocal& extra = *out->contourCheck;
        // The object is used again from run to run, so its results are cleared and its settings
        // copied afresh from the locator.
        extra.Clear();
        extra.alignContours = p.field10;
        extra.contourShiftRange = p.field11;
        extra.blockSearch = p.field12;
        extra.blockSearchRange = p.field13;
        extra.blockLength = p.field14;
        extra.normalSearch = p.field15;
        extra.normalSearchRange = p.field16;
        extra.fieldShift = p.field17;
        extra.contourMode = 1;
        extra.minRun = std::max(1, p.field27);
        extra.segmentCount = 0;
        extra.segmentTotal = 0;
        extra.SetCancel(cancel);
        const CModelPointArray& points = level.workingPoints;
        const bool estimated = extra.EstimateDisplacement(
            edges.pointTable.Data(), modelRegion, edges.measuredBox, edges.pointTable.GetCount(),
            points.Data(), points.GetCount(), out->pose, level.levelIndex, edges.dxField, edges.dyField);
        if (Cancelled(cancel))
            return -70;
        // Without a displacement estimate the search for extra contours is skipped. That adds no
        // flaws and is not reported as an error.
        if (estimated) {
            int minStrength = p.field28, minLength = p.field26;
            // Learning takes the lower of each pair of limits, so weaker and shorter contours are
            // picked up too: 40 and 25 give 25.
            if (learn) {
                minStrength = std::min(minStrength, p.field9);
                minLength = std::min(minLength, p.field8);
            }
            CGrowArray<CModelPoint> learnList(kStepModelPoint);
            extra.FindExtraContours(*out->liveContours, minStrength, minLength, learn, &modelRegion,
                                    &learnList);
            if (Cancelled(cancel))
                return -70;
            if (learnList.GetCount() > 0) {
                // The learned points are found in the live image, so they go through the pose and
                // the displacement fields to reach the model's level.
                level.ProjectPoints(learnList, out->pose, &edges.dxField, &edges.dyField);
                model.changedSinceSent = true;
            }
            out->flawCount += extra.segmentCount;
            out->flawArea += lengthScale * extra.segmentTotal;
        }
    }
    return Cancelled(cancel) ? -70 : 0;
}

// Rebuilds the list from the check results and leaves out flaws whose accept flag is set, teaching
// them to the model instead. The list belongs to the output and is released with std::free, so it
// has to come from calloc or malloc.
int CFfdEngine::BuildFlawList(FFD_OUTPUT* out, const uint8_t* accept, int acceptCount) {
    if (!out)
        return -64;
    std::free(out->flawList);
    out->flawList = nullptr;
    // Flags are matched to flaws purely by position, so an array of another length cannot be
    // assigned and is ignored.
    if (accept && acceptCount != out->flawCount)
        accept = nullptr;
    if (accept)
        MarkAllChanged();
    if (out->flawCount <= 0)
        return 0;
    int accepted = 0;
    for (int i = 0; accept && i < acceptCount; ++i)
        accepted += accept[i] != 0;
    // Taken before the loops lower flawCount: 5 flaws with 2 accepted need 3 records. When all are
    // accepted the list stays null.
    const int length = out->flawCount - accepted;
    if (length > 0) {
        out->flawList = static_cast<FfdFlawRecord*>(std::calloc(size_t(length), sizeof(FfdFlawRecord)));
        if (!out->flawList)
            return -64;
    }
    int used = 0;
    int j = 0; // accept index: missing edges, extra contours, then intensity flaws
    bool listed = true;
    auto isAccepted = [&] { return accept && j < acceptCount && accept[j] != 0; };
    auto record = [](const FfdSegment& s) {
        FfdFlawRecord r;
        r.x0 = s.x0;
        r.y0 = s.y0;
        r.x1 = s.x1;
        r.y1 = s.y1;
        r.area = s.size;
        r.value = s.value;
        r.kind = s.kind;
        return r;
    };

    // Contour flaws' areas are their lengths times the length scale, as they were counted.
    CGrowArray<CModelPoint> learnList(kStepModelPoint);
    CDisplacementLocal* checks[2] = {out->edgeCheck, out->contourCheck};
    for (int c = 0; c < 2; ++c) {
        CDisplacementLocal* check = checks[c];
        if (!check)
            continue;
        for (int i = 0; i < check->segments.GetCount(); ++i, ++j) {
            FfdSegment& s = check->segments[i];
            // The stored segment itself is rescaled, so this must run once per check result: size
            // 30 at scale 4 becomes 120, and a second pass would make it 480.
            s.size *= lengthScale;
            if (isAccepted()) {
                if (c == 0)
                    check->AcceptMissingSegment(i);
                else if (out->liveContours)
                    check->AcceptExtraSegment(i, *out->liveContours, &learnList);
                out->flawArea -= s.size;
                out->flawCount -= 1;
                // The accepted segment stays in its array with size 0, so the positions of the
                // others do not shift.
                s.size = 0;
            } else {
                listed &= AppendRecord(out, length, &used, record(s));
            }
        }
    }
    // Accepted extra contours are gathered over the whole loop and projected into the model in one
    // go, using the edge check's displacement fields.
    if (learnList.GetCount() > 0 && out->edgeCheck) {
        Model().GetCurrentLevel().ProjectPoints(learnList, out->pose, &out->edgeCheck->dxField,
                                                &out->edgeCheck->dyField);
        Model().changedSinceSent = true;
    }

    int result = 0;
    CBlobFeatureExtractor* blobs = out->blobs;
    if (blobs && blobs->labelTable && blobs->boxes && blobs->meanGrey) {
        const int first = CBlobFeatureExtractor::kFirstBlob;
        if (accept && j < acceptCount && out->differenceImage) {
            // By now j has passed all contour segments and points at the first intensity flag.
            // Blobs without a flag of their own stay at 0, not accepted.
            std::vector<uint8_t> acceptBlobs(size_t(blobs->BlobCount()), 0);
            std::copy_n(accept + j, std::min<size_t>(acceptBlobs.size(), size_t(acceptCount - j)),
                        acceptBlobs.begin());
            result = LearnAcceptedFlaws(out->differenceImage, out->edgeCheck, out->pose, *blobs,
                                        acceptBlobs.data(), nullptr);
        }
        const int L = std::clamp<int>(Model().workingLevel, 0, 5);
        // j advances in the loop header, so an accepted blob that is skipped still uses up its
        // flag.
        for (int label = first; label < blobs->labelCount; ++label, ++j) {
            const int area = blobs->labelTable[label].area * areaScale;
            if (isAccepted()) {
                out->flawArea -= area;
                out->flawCount -= 1;
                continue;
            }
            const CBlobBox& b = blobs->boxes[label];
            FfdFlawRecord r;
            r.kind = 1;
            r.area = area;
            // Turns the mean difference from 0..255 into a percentage: 51 gives 20.
            r.value = blobs->meanGrey[label] * 100 / 255;
            // The box goes back to full resolution with one pixel of margin on each side. At level
            // 1, columns 10 to 12 cover pixels 20 to 25, and the record says 19 to 26.
            r.x0 = static_cast<int16_t>((b.x0 << L) - 1);
            r.y0 = static_cast<int16_t>((b.y0 << L) - 1);
            r.x1 = static_cast<int16_t>((b.x1 + 1) << L);
            r.y1 = static_cast<int16_t>((b.y1 + 1) << L);
            listed &= AppendRecord(out, length, &used, r);
        }
    }
    // A list that could not take every flaw (none, or too short for the count) is not handed out.
    if (!listed || (used > 0 && !out->flawList))
        return -64;
    return result;
}

// Runs one inspection: picks the image of the working level, places the region of interest at the
// pose, runs the checks the mode asks for, applies the limits, builds the list and updates the
// learning counts. The return value is 0, a limit result of -2 or -3, or another negative code.
int CFfdEngine::FindFlaws(CZORImage* image, const CFfdFlawSettings& settings, FFD_OUTPUT* out, bool learn,
                          int imageIndex, const uint8_t* accept, int acceptCount, CAlarm* cancel) {
    if (!out || !image)
        return -64;
    CModelShapeArray& model = Model();
    CZORImage* searched = image;
    if (model.workingLevel > 0) {
        if (!out->matcher)
            return -64;
        searched = out->matcher->GetPyramidImage(model.workingLevel);
        if (!searched)
            return -64;
    }
    // The output owns the difference image. It is deleted and set to null before the later early
    // returns, so none of them leaves the previous run's image behind.
    delete out->differenceImage;
    out->differenceImage = nullptr;
    flawParams.Assign(settings);
    if (const int r = settings.Validate(); r != 0)
        return r;

    if (!model.roiShape.GetShape())
        return -64;
    CRunRegion mapped;
    if (!model.BuildRoiRegionAtPose(out->pose, mapped))
        return -64;
    // Checks run only where the placed region overlaps the image. A part lying wholly outside
    // gives -75, and the region is freed so that no partial one remains.
    if (mapped.IsEmpty() || ClipRegionToImage(mapped, *searched, modelRegion) < 0 || modelRegion.IsEmpty()) {
        modelRegion.Free();
        return -75;
    }

    int result = 0;
    // Mode 1 runs the contour checks, mode 0 the intensity check and mode 2 both. Learning runs
    // them even when their switches are off.
    if ((mode == 1 || mode == 2) && (locator.field21 || learn))
        result = CheckContours(out, learn, cancel);
    if ((mode == 0 || mode == 2) && (locator.field20 || learn)) {
        CZORImage* difference = searched->IsColor()
                                    ? static_cast<CZORImage*>(new (std::nothrow) CColorImage())
                                    : static_cast<CZORImage*>(new (std::nothrow) CImageBuffer());
        if (!difference)
            return -64;
        // Handed to the output before the check runs, so it is released by the next run whatever
        // happens and is at hand when BuildFlawList learns accepted flaws.
        out->differenceImage = difference;
        result = out->subtract ? DetectFlaws(searched, difference, out->subtract, out, learn, cancel) : -64;
    }
    // A value equal to its limit passes. The area is tested last, so -2 is returned when both
    // limits are exceeded.
    if (flawParams.checkFlawCount && out->flawCount > flawParams.maxFlawCount)
        result = -3;
    if (flawParams.checkFlawArea && out->flawArea > flawParams.maxFlawArea)
        result = -2;
    // Comes after the limits, so flaws accepted in this call still counted against them.
    BuildFlawList(out, accept, acceptCount);
    if (result == 0)
        UpdateLearning(imageIndex, learn);
    out->learnRemaining = learnRemaining;
    out->learnedCount = learnedCount;
    return result;
}

int FfdFindFlaws(CFfdEngine* engine, CZORImage* image, const CFfdFlawSettings* settings, FFD_OUTPUT* out,
                 bool learn, int imageIndex, const uint8_t* accept, int acceptCount, CAlarm* cancel) {
    // Settings are passed on by reference and must be checked here; FindFlaws itself rejects a
    // null image or output.
    if (!engine || !settings)
        return -64;
    return engine->FindFlaws(image, *settings, out, learn, imageIndex, accept, acceptCount, cancel);
}
