// Locating the part for the flaw engine: the rigid search of the contour model, then the local
// displacement of the model at the best pose.

#include "foundation/alarm/alarm.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/zor_image.h"
#include "imaging/shape/shape_holder.h"
#include "vision/contour/model_contour_list.h"
#include "vision/flaw/displacement_local.h"
#include "vision/flaw/flaw_engine.h"
#include "vision/matcher/pyramid_matcher.h"

#include <algorithm>
#include <new>

namespace {

bool Expired(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// Hands the locator's settings to the matcher and to the edge check, which the matcher also uses
// as its distance measure, so both must be configured before a search or a pose scoring starts.
// Both objects are dereferenced unchecked; Locate has tested them by then.
void ConfigureSearch(const CModelLocator& l, bool contourChecks, FFD_OUTPUT* out, CAlarm* cancel) {
    CPyramidMatcher& m = *out->matcher;
    m.positionTolerance = l.field3;
    // With field7 zero the angle tolerance becomes 180, whatever field5 holds.
    m.angleTolerance = l.field7 ? l.field5 : 180;
    m.scaleTolerance = l.field6;
    m.minScore = l.field2;
    m.levelMode = l.field4;
    m.scoreAll = contourChecks;
    m.refine = 0;
    m.findAll = 0;
    m.coarseSearch = 0;
    m.minContourLength = l.field8;
    // A threshold of 0 or less is raised to 1.
    m.edgeThreshold = std::max<int32_t>(1, l.field9);
    m.alignContours = l.field10;
    m.flawLiveContours = out->liveContours;
    m.distance = out->edgeCheck;
    m.stepValue = l.field34[1];
    m.maxResults = l.field34[2];
    m.offsetX = l.field34[3];
    m.offsetY = l.field34[4];
    m.angleOffset = l.field34[5];
    m.minResultDistance = l.field38;
    m.minResultAngle = l.field39;
    m.sortMode = l.field43;
    m.cancel = cancel;

    CDisplacementLocal& e = *out->edgeCheck;
    e.wholeLevel = l.field19;
    e.alignContours = l.field10;
    e.normalSearch = l.field15;
    e.blockSearch = l.field12;
    e.normalSearchRange = l.field16;
    e.blockSearchRange = l.field13;
    e.blockSetting = l.field18;
    e.contourShiftRange = l.field11;
    e.fieldShift = l.field17;
    e.blockLength = l.field14;
    e.minRun = std::max<int32_t>(1, l.field24);
    e.contourMode = contourChecks ? 1 : 0;
    // Clearing the segment counts keeps those of the previous run from showing up in a run that
    // ends before anything is measured.
    e.segmentCount = 0;
    e.segmentTotal = 0;
    e.SetCancel(cancel);
}

} // namespace

int CFfdEngine::Locate(CZORImage* image, const CFfdLocateParams& params, const CShapeHolder& roi,
                       FFD_OUTPUT* out, bool learn, int requestedLevel, CAlarm* cancel) {
    CModelShapeArray& model = Model();
    if (!out)
        return -64;
    if (!model.IsTrained())
        return -12;
    // An untrained model is reported ahead of missing parts, so -12 wins when both apply.
    if (!out->matcher || !out->edgeCheck || !out->liveContours || !out->workImage || !image || !image->valid)
        return -64;
    if (requestedLevel < 0 || requestedLevel > 2)
        return -75;

    // The region is rebuilt for every run. Each failure below deletes it and nulls the pointer, so
    // out never keeps a half-built or empty region.
    delete out->roiRegion;
    out->roiRegion = new (std::nothrow) CRunRegion();
    if (!out->roiRegion)
        return -64;
    const int raster = roi.BuildRegion(*out->roiRegion, 1, 0);
    if (raster < 0) {
        delete out->roiRegion;
        out->roiRegion = nullptr;
        return raster;
    }
    // Clipping comes before the emptiness test, so a region lying wholly outside the image gives
    // -65.
    out->roiRegion->ClipToRect(CIntRect(image->x0, image->y0, image->x1, image->y1));
    if (out->roiRegion->IsEmpty()) {
        delete out->roiRegion;
        out->roiRegion = nullptr;
        return -65;
    }

    params.CopyTo(locator);
    if (locator.ValidateParams() != 0)
        return -75;

    // The engine's level and the model's working level must stay equal. Level 2 gives a length
    // scale of 4 and an area scale of 16.
    level = requestedLevel;
    model.workingLevel = static_cast<int8_t>(requestedLevel);
    lengthScale = 1 << requestedLevel;
    areaScale = lengthScale * lengthScale;
    // With this bit set, lengths scale like areas: 16 instead of 4 at level 2. areaScale has to be
    // computed first, as it is the square of the plain length scale.
    if (GetModelIdentity().modelCode & 0x1000)
        lengthScale = areaScale;
    contourChecks = model.keepPointWeights;

    // The settings are written after Clear, so nothing it resets can undo them.
    out->matcher->Clear();
    ConfigureSearch(locator, contourChecks, out, cancel);
    // Must precede the contour count below, which reads this level.
    if (!model.GetLevel(requestedLevel).contoursBuilt)
        model.ApplyLevelParams(0);

    // A full search needs field1 set and a model that holds more than parameters; otherwise only
    // the pose already in out is scored.
    if (locator.field1 && !model.paramsOnly) {
        if (model.GetLevel(requestedLevel).contours.GetCount() == 0) {
            out->locateScore = 0;
            return -77;
        }
        out->locateScore = out->matcher->SearchFlawModel(model, image, out->workImage, out->roiRegion, learn);
    } else {
        // On this path out->pose is an input: the caller's pose, or the one left by an earlier
        // run.
        CMatchCandidate start{};
        start.SetPose(out->pose);
        start.liveContour = -1;
        start.modelContour = -1;
        start.score = 0;
        out->locateScore =
            out->matcher->ScoreFlawPose(model, image, out->workImage, out->roiRegion, start, learn);
        // A parameters-only model takes its fit from the region here, because the displacement
        // measurement further down is skipped for it.
        if (model.paramsOnly)
            out->fitScore = out->edgeCheck->RegionOnlyFit(model, out->pose);
    }
    const CZorArray<CMatchCandidate>& results = out->matcher->GetResults();
    // Without results the pose stays as it was; only the first result is used.
    if (results.GetSize() > 0) {
        out->pose = results[0].Pose();
        out->pose.level = static_cast<uint8_t>(requestedLevel);
    }

    // Cancelling is tested before and after the measurement, and ahead of the score tests, so a
    // cancelled run with score 0 returns -70 and not -11.
    if (Expired(cancel))
        return -70;
    if (out->locateScore > 0 && !model.paramsOnly) {
        model.SetDuplicateRadius(locator.field11);
        out->fitScore = out->edgeCheck->MeasureDisplacement(model, out->pose, learn);
    }
    if (Expired(cancel))
        return -70;
    if (out->locateScore == 0)
        return -11;
    // Both minimums are inclusive: with field30 at 60, a score of 60 passes and 59 gives -13. A
    // low locate score is reported ahead of a low fit.
    if (locator.field29 && out->locateScore < locator.field30)
        return -13;
    if (locator.field31 && out->fitScore < locator.field32)
        return -10;
    return 0;
}

int FfdLocate(CFfdEngine* engine, CZORImage* image, const CFfdLocateParams* params, const CShapeHolder* roi,
              FFD_OUTPUT* out, bool learn, int level, CAlarm* cancel) {
    if (!engine)
        return -64;
    if (!engine->Model().IsTrained())
        return -12;
    if (!params || !roi || !out)
        return -64;
    return engine->Locate(image, *params, *roi, out, learn, level, cancel);
}
