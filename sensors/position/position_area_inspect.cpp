// The inspection of the 2D Position family: the mode's search, then the results mapped to
// world units and the position tallies kept.
#include "foundation/os/ks_os.h"
#include "foundation/stats/timing_statistic.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/image_services.h"
#include "imaging/roi/polymorph.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/position/position_area_sensor.h"
#include "vision/blob/blob_features.h"
#include "vision/matcher/pyramid_matcher.h"
#include "vision/threshold/threshold.h"
#include "vision/threshold/threshold_mgr.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Records the thread run time of a scope in a named timing statistic.
class CRunTimeScope {
public:
    // The clock is read here and again in the destructor, so every way out of the scope is timed.
    // A null statistic records nothing.
    explicit CRunTimeScope(CTimingStatistic* s) : m_statistic(s), m_start(KSGetThreadRunTime()) {}
    ~CRunTimeScope() {
        if (m_statistic)
            AddTimingSample(m_statistic, static_cast<int32_t>(KSGetThreadRunTime() - m_start));
    }
    CRunTimeScope(const CRunTimeScope&) = delete;
    CRunTimeScope& operator=(const CRunTimeScope&) = delete;

private:
    CTimingStatistic* m_statistic;
    uint64_t m_start;
};

// A run of the whole tool counts no training input when it must not count (test runs).
bool NoCount(const CInspectionContext& ctx) {
    return ctx.runKind != RUN_LIVE;
}

CIntRect ImageWindow(const CImageDraw& im) {
    const _POINTPAIR w = im.GetWindow();
    return CIntRect(w.first.x, w.first.y, w.second.x, w.second.y);
}

// Clips the rectangle to the image window; false when nothing is left.
bool ClipToImage(const CImageDraw& im, CIntRect& r) {
    // Corners are inclusive, so x0 equal to x1 is still one column. With a window from 0 to 639, a
    // span of 600 to 700 becomes 600 to 639, while 650 to 700 becomes 650 to 639 and counts as
    // empty.
    const CIntRect w = ImageWindow(im);
    r.x0 = std::max(r.x0, w.x0);
    r.y0 = std::max(r.y0, w.y0);
    r.x1 = std::min(r.x1, w.x1);
    r.y1 = std::min(r.y1, w.y1);
    return r.x0 <= r.x1 && r.y0 <= r.y1;
}

CShapeOffset PoseAt(double x, double y, double angleRadians) {
    return CShapeOffset(CShapePoint(static_cast<float>(x), static_cast<float>(y)),
                        CShapePoint(static_cast<float>(std::cos(angleRadians)),
                                    static_cast<float>(std::sin(angleRadians))));
}

// The angle of a blob in radians by the angle kind (3: none).
double BlobAngle(CBlobFeatureExtractor& x, int label, int kind) {
    // Kind 3 keeps 0 degrees, which PoseAt turns into the direction (1, 0).
    double degrees = 0;
    if (kind <= 2)
        GetBlobAngle(&degrees, label, x, kind);
    return degrees * kPi / 180.0;
}

const CTransform& TransformOf(const CInspectionContext& ctx) {
    static const CTransform identity;
    return ctx.transform ? *ctx.transform : identity;
}

} // namespace

int CPositionAreaSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    return Inspect1(ctx, static_cast<CPositionAreaOutput*>(output));
}

// Does the work common to the modes: it prepares the output, lets Inspect2 search in pixels,
// tallies the find, sets the frame and finally maps the poses to world units. The code from
// Inspect2 is returned unchanged, so these steps also run after a failed search.
// CLabelCheckerSensor calls this method directly and relies on bestPose staying in pixels.
int CPositionAreaSensor::Inspect1(CInspectionContext& ctx, CPositionAreaOutput* output) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CPositionAreaSensor::Inspect1");
    CRunTimeScope timing(statistic);
    if (!output)
        return SENSOR_ERR_MEMORY;
    if (m_mode > kModeBlob) {
        output->SetMode(m_mode);
        return kErrMode;
    }
    // The mode has to be set before the nested output is fetched, because Inspect2 casts that
    // output to the type belonging to m_mode.
    output->SetMode(m_mode);
    CPositionAreaOutput::CPositionOutput* result = output->GetNested();
    if (!result)
        return SENSOR_ERR_MEMORY;
    const CTransform& transform = TransformOf(ctx);
    // Cleared first, so that a search without a find leaves no poses of an earlier run. The best
    // pose then keeps only the direction of the run's offset.
    result->poses.SetSize(0, true);
    result->bestPose.Reset();
    result->bestPose.direction = ctx.positionOffset.direction;
    // Both pointers aim into ctx and may be followed only while it lives. A search starts on
    // deadlines1 and moves sensorDeadlines to deadlines2 when it teaches.
    result->sensorDeadlines = &ctx.deadlines1;
    result->productDeadlines = &ctx.deadlines2;

    // After a reload the taught pose is taken from the present offset, in pixels, but only if
    // there is no region or its referenceId is -1. Clearing the flag makes this happen once per
    // reload.
    if (m_regionReloaded) {
        const CPolymorph* region = GetRegion();
        if (!region || region->referenceId == -1)
            m_taughtPose = transform.TransformPose(ctx.positionOffset);
        m_regionReloaded = false;
    }

    const int r = Inspect2(ctx, output);

    const int n = result->count;
    const int image = ctx.imageManager ? ctx.imageManager->GetImageIndex() : -1;
    {
        std::lock_guard<std::mutex> lock(m_tallyLock);
        // The counting tool keeps no tallies. The image number is stored before n is looked at, so
        // an image without a find also counts as handled.
        if (image != m_lastTalliedImage && !m_counting) {
            m_lastTalliedImage = image;
            if (n > 0)
                UpdateTallies(ctx, *result);
        }
    }
    if (const CPolymorph* region = GetRegion())
        output->m_regionRevision = region->changeCounter;
    // The frame stays in pixels: the base maps it to world units.
    output->m_frame = result->bestPose;
    output->m_frameValid = 1;
    // The counting tool uses its first object as the frame. This has to come before the loop
    // below, which turns the poses into world units while the frame must stay in pixels.
    if (m_counting && n > 0 && result->poses.GetSize() > 0)
        output->m_frame = result->poses[0];
    for (int i = 0; i < result->poses.GetSize(); ++i)
        result->poses[i] = transform.MapPose(result->poses[i]);
    return r;
}

// Tallies where the object would lie if the part sat at its taught position. The best pose goes
// from pixels to world units, is expressed relative to the run's offset, is set on the taught
// pose, and returns to pixels, where x, y and the angle in whole degrees pick one slot each. The
// caller holds m_tallyLock.
void CPositionAreaSensor::UpdateTallies(CInspectionContext& ctx, const CPositionAreaOutput::CPositionOutput& result) {
    const CTransform& t = TransformOf(ctx);
    CShapeOffset p;
    t.PixelToWorldPose(result.bestPose, p);
    p = p.RelativeTo(ctx.positionOffset);
    CShapeOffset w;
    t.PixelToWorldPose(m_taughtPose, w);
    CShapeOffset q;
    q = t.TransformPose(w.Compose(p));
    const int x = static_cast<int>(q.origin.x + 0.5);
    const int y = static_cast<int>(q.origin.y + 0.5);
    int a = static_cast<int>(std::atan2(double(q.direction.y), double(q.direction.x)) * 180.0 / kPi + 0.5);
    // Adding 180 below must give an index from 0 to 359. An angle of 180 is the same direction as
    // -180, so it is folded onto that value and shares slot 0.
    if (a < -180 || a > 179)
        a = -180;
    // The x and y tallies have one slot per pixel of the camera's sensor and are sized on first
    // use. With a size of zero no position passes the range test below, and nothing is counted.
    if (m_tallies[0].empty()) {
        int16_t width = 0, height = 0;
        GetDriverSensorSize(GetCurrentCameraDriver(), &width, &height);
        m_tallies[0].assign(std::max<int>(width, 0), 0);
        m_tallies[1].assign(std::max<int>(height, 0), 0);
        for (auto& t : m_tallies)
            std::fill(t.begin(), t.end(), 0);
        m_tallyCount = 0;
        m_lastTalliedImage = -1;
    }
    // The three tallies and the count move together or not at all: a position off the sensor is
    // left out of the angle tally too.
    if (x >= 0 && x < int(m_tallies[0].size()) && y >= 0 && y < int(m_tallies[1].size())) {
        ++m_tallies[0][x];
        ++m_tallies[1][y];
        ++m_tallies[2][a + 180];
        ++m_tallyCount;
    }
}

int CPositionAreaSensor::Inspect2(CInspectionContext& ctx, CPositionAreaOutput* output) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CPositionAreaSensor::Inspect2");
    CRunTimeScope timing(statistic);
    CPositionAreaOutput::CPositionOutput* result = output->GetNested();
    if (!result)
        return SENSOR_ERR_MEMORY;
    switch (m_mode) {
    case kModeContour:
        return InspectOL(ctx, static_cast<CPositionAreaOutput::CObjLocOutput&>(*result));
    case kModeTemplate: {
        const int r = InspectTemplate(ctx, static_cast<CPositionAreaOutput::CIntensityTemplateOutput&>(*result));
        // The cancel pointer refers to a deadline inside ctx, which m_correlation outlives, so it
        // is dropped as soon as the search returns, whatever its result.
        m_correlation.SetCancel(nullptr);
        return r;
    }
    case kModeBlob:
        return InspectBlob(ctx, static_cast<CPositionAreaOutput::CBlobOutput&>(*result));
    default:
        return kErrMode;
    }
}

// The contour search: teach, rebuild or erase parts of the model when asked, copy the settings of
// m_locator into the matcher, then search and convert the matches into poses. Teaching does not
// end the run; the fresh model is searched for in the same image.
int CPositionAreaSensor::InspectOL(CInspectionContext& ctx, CPositionAreaOutput::CObjLocOutput& res) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CPositionAreaSensor::InspectOL");
    static CTimingStatistic* locate = RegisterTimingStatistic("pLocalLocator->Locate()");
    static CTimingStatistic* release = RegisterTimingStatistic("pLocalLocator->Release()");
    CRunTimeScope timing(statistic);
    CImageDraw* im = ctx.imageManager;
    CZORImage* image = im ? im->GetCurrentImage() : nullptr;
    if (!image || !ctx.pixelRegion || !ctx.secondPixelRegion.GetShape() || !m_matcher || !m_distance)
        return SENSOR_ERR_MEMORY;
    CModelShapeArray& model = m_locator.model;
    const int imageIndex = im->GetImageIndex();

    // A training input drops the model, so the IsTrained() test further down fails and the same
    // run teaches a new one. Only live runs react to it.
    if (!NoCount(ctx) && IsTrainingRequested(im, m_trainInputBit)) {
        SetProductModified(1);
        LockExclusive(-1);
        model.ClearLevels();
        m_learningCountdown = model.weightReference;
        m_locator.section2Read = false;
        Unlock();
    }
    // The model, its image cache, the matcher and the distance measure are the tool's one set of
    // search state, which the live inspection and a display's re-run would both use: the rest of
    // the run holds the tool alone.
    LockExclusive(-1);
    // Unlocks on every return path, including the many early error returns.
    struct Hold {
        CSensor* sensor;
        ~Hold() { sensor->Unlock(); }
    } hold{this};
    // The teaching block below raises field48 while it works. A run that finds it set returns 0
    // without searching.
    if (m_locator.field48)
        return 0;

    CIntRect modelBox = ctx.pixelRegion->GetBoundingBox();
    CRunRegion region;
    if (const int r = ctx.secondPixelRegion.BuildRegion(region, 1, 0); r < 0)
        return r;
    // A region that sticks out of the image is cut to the window; it is an error only when nothing
    // remains.
    if (!region.IsEmpty())
        region.ClipToRect(ImageWindow(*im));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;

    const bool retrain = m_retrainRequest;
    // The model box matters only for teaching, rebuilding and erasing. A plain search does not
    // clip it, so a model box outside the image does not fail the run.
    if (!model.IsTrained() || retrain || m_eraseRequest)
        if (!ClipToImage(*im, modelBox))
            return SENSOR_ERR_OUTSIDE;
    const CPackedPoint corner0(modelBox.x0, modelBox.y0), corner1(modelBox.x1, modelBox.y1);
    bool prepared = model.IsCachedFor(imageIndex);
    m_locator.field58 = prepared ? imageIndex : -1;

    if (!model.IsTrained() || retrain) {
        m_locator.field48 = 1;
        // From here on the run is timed by deadlines2, including the search after the teaching,
        // because the matcher takes its cancel pointer from sensorDeadlines.
        res.sensorDeadlines = &ctx.deadlines2;
        if (!model.IsTrained()) {
            model.cancel = &ctx.deadlines2;
            const bool ok = model.Train(image, imageIndex, corner0, corner1, m_label, m_counting);
            ClearTallies();
            if (!ok) {
                // Has to be lowered before leaving, or later runs would stop at the field48 test
                // above. Clearing the levels keeps a half-built model from being used.
                m_locator.field48 = 0;
                model.ClearLevels();
                return kErrModelUntrained;
            }
            // The centre is given at the scale of the current level, and s brings it to full image
            // pixels. At level 2, s is 4 and a centre of 80 becomes 320, stored in field56 as
            // 32000 hundredths.
            const int s = 1 << model.GetCurrentLevelIndex();
            const CModelLevel& level = model.GetCurrentLevel();
            const double cx = level.centreX * s, cy = level.centreY * s;
            double wx = cx, wy = cy;
            TransformOf(ctx).PixelToWorld(cx, cy, &wx, &wy);
            m_locator.field37[1] = static_cast<float>(wx);
            m_locator.field37[2] = static_cast<float>(wy);
            m_locator.field56[6] = static_cast<int32_t>(cx * 100 + 0.5);
            m_locator.field56[7] = static_cast<int32_t>(cy * 100 + 0.5);
            prepared = true;
            m_locator.field58 = imageIndex;
            // Only the label tool goes on to learn over several images. Resetting
            // m_lastSearchedImage just below lets this very image count as its first sample.
            m_learningCountdown = m_label ? model.weightReference : 0;
            m_taughtPose = TransformOf(ctx).TransformPose(ctx.positionOffset);
            m_lastSearchedImage = -1;
        } else {
            // A model that is already trained is not taught again: its levels are rebuilt from the
            // model box, and only when the model has this image cached.
            m_retrainRequest = false;
            if (prepared) {
                model.cancel = &ctx.deadlines2;
                model.BuildLevelsFromImage(image, corner0, corner1);
            }
        }
        m_locator.field48 = 0;
    }
    if (m_eraseRequest) {
        res.sensorDeadlines = &ctx.deadlines2;
        m_eraseRequest = false;
        if (prepared) {
            model.cancel = &ctx.deadlines2;
            model.EraseRect(corner0, corner1);
        }
    }
    if (res.sensorDeadlines->IsExpired())
        return SENSOR_ERR_TIMEOUT;

    // Apart from the need for a match, this is the test by which CLabelCheckerSensor::Inspect
    // later takes its sample. The two must agree, so that the matcher learns from the images that
    // feed the reference.
    const bool learn = imageIndex != m_lastSearchedImage && m_learningCountdown > 0;
    if (m_counting)
        m_locator.field4 = 10;
    CPyramidMatcher& matcher = *m_matcher;
    matcher.positionTolerance = m_locator.field3;
    matcher.scaleTolerance = m_locator.field6;
    matcher.minContourLength = m_locator.field8;
    matcher.edgeThreshold = m_locator.field9;
    matcher.refine = m_locator.field40 ? 1 : 0;
    matcher.coarseSearch = m_locator.field42 ? 1 : 0;
    matcher.sortMode = m_locator.field43;
    matcher.stepValue = m_locator.field34[1];
    matcher.maxResults = m_locator.field34[2];
    matcher.offsetX = m_locator.field34[3];
    matcher.offsetY = m_locator.field34[4];
    matcher.angleOffset = m_locator.field34[5];
    matcher.minScore = m_locator.field2;
    // With field7 off the tolerance is 180 degrees, which to both sides covers the full turn.
    matcher.angleTolerance = m_locator.field7 ? m_locator.field5 : 180;
    matcher.levelMode = m_locator.field4;
    matcher.minResultDistance = m_locator.field38;
    matcher.minResultAngle = m_locator.field39;
    matcher.findAll = m_counting ? 1 : 0;
    matcher.scoreAll = m_label ? 1 : 0;
    matcher.cancel = res.sensorDeadlines;
    // A run length below 1 is raised to 1. The distance object lives on between runs, so its two
    // sums are zeroed here; the label tool reports them as defect count and size.
    m_distance->minRun = std::max<int32_t>(m_locator.field24, 1);
    m_distance->segmentCount = 0;
    m_distance->segmentTotal = 0;
    matcher.distance = m_distance.get();
    model.cancel = res.sensorDeadlines;

    // The search area holds a pointer to the local region and is therefore good only within this
    // call.
    const CIntRect& b = region.bounds;
    const CSearchArea area{CPackedPoint(b.x0, b.y0), CPackedPoint(b.x1, b.y1), &region};
    {
        CRunTimeScope locating(locate);
        matcher.FindModel(model, image, &res.edgeImage, area, learn);
    }
    res.searchSegmentCount = m_distance->segmentCount;
    res.searchSegmentTotal = m_distance->segmentTotal;
    const CZorArray<CMatchCandidate>& found = matcher.GetResults();
    res.count = found.GetSize();
    if (!res.matches.SetSize(res.count, true)) {
        return SENSOR_ERR_MEMORY;
    }
    // The candidates are copied because found refers to the matcher's own array, and the matcher
    // is cleared below.
    for (int i = 0; i < res.count; ++i)
        res.matches[i] = found[i];
    // The contours found in the image stay with the result for the contour queries.
    if (CModelContourList* live = matcher.GetLastLiveContours())
        res.liveContours.TakeFrom(*live);
    {
        CRunTimeScope releasing(release);
        matcher.Clear();
    }
    // Candidates carry fixed-point numbers in which 16384 is 1: an imageX of 5242880 is pixel 320
    // and an angle of 1474560 is 90 degrees. kNoAngle is read as 0 degrees.
    constexpr double kUnit = 16384.0;
    if (res.count > 0) {
        const CMatchCandidate& first = res.matches[0];
        const double angle = first.angle == kNoAngle ? 0.0 : first.angle / kUnit;
        res.bestPose = PoseAt(first.imageX / kUnit, first.imageY / kUnit, angle * kPi / 180.0);
        if (!res.poses.SetSize(res.count, true)) {
            return SENSOR_ERR_MEMORY;
        }
        // The poses are built from spareX, spareY and imageAngle, whereas bestPose uses imageX,
        // imageY and angle, so poses[0] and bestPose can differ.
        for (int i = 0; i < res.count; ++i) {
            const CMatchCandidate& m = res.matches[i];
            const double pick = m.imageAngle == kNoAngle ? 0.0 : m.imageAngle / kUnit;
            res.poses[i] = PoseAt(m.spareX / kUnit, m.spareY / kUnit, pick * kPi / 180.0);
        }
    }
    // A timeout outranks the count limits, since an interrupted search may have missed objects. A
    // negative limit is switched off. The matches stay in the result even when a limit fails the
    // run.
    int r = 0;
    if (res.sensorDeadlines->IsExpired())
        r = SENSOR_ERR_TIMEOUT;
    else if (m_locator.field34[6] >= 0 && res.count < m_locator.field34[6])
        r = kErrTooFew;
    else if (m_locator.field34[7] >= 0 && res.count > m_locator.field34[7])
        r = kErrTooMany;
    return r;
}

// ---- intensity template ----

int CPositionAreaSensor::InspectTemplate(CInspectionContext& ctx, CPositionAreaOutput::CIntensityTemplateOutput& res) {
    // The template search has three phases: view the search window as rows, teach a template if
    // needed, then correlate and refine. While teaching is under way elsewhere, the run returns 0
    // without a search.
    if (m_templateTrainingBusy)
        return 0;
    CImageDraw* im = ctx.imageManager;
    const CZORImage* image = im ? im->GetCurrentImage() : nullptr;
    uint8_t** rows = image ? image->GetRows() : nullptr;
    if (!ctx.pixelRegion || !ctx.secondPixelRegion.GetShape() || !rows)
        return SENSOR_ERR_MEMORY;
    CIntRect modelBox = ctx.pixelRegion->GetBoundingBox();
    CIntRect searchBox = ctx.secondPixelRegion.BoundingBox();
    if (!ClipToImage(*im, searchBox))
        return SENSOR_ERR_OUTSIDE;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;

    // The search rows view the image without copying it.
    const int sw = searchBox.x1 - searchBox.x0 + 1, sh = searchBox.y1 - searchBox.y0 + 1;
    // The entries point into the rows of the current image and are good only while its pixels stay
    // in place. The corners are inclusive, so a window from 100 to 199 is 100 pixels wide.
    CRowSet search;
    if (!search.SetSize(sh, true))
        return SENSOR_ERR_MEMORY;
    for (int y = 0; y < sh; ++y) {
        CRowSet view;
        if (!MakeRowSetView(rows[searchBox.y0 + y] + searchBox.x0, sw, 1, sw, view))
            return SENSOR_ERR_MEMORY;
        search[y] = view[0];
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (!NoCount(ctx) && IsTrainingRequested(im, m_trainInputBit)) {
        SetProductModified(1);
        m_templateParams.trainRequest = true;
    }

    // A height of 0 means there is no template yet; one is then taught without a request.
    if (m_templateParams.trainRequest || TemplateHeight() == 0) {
        res.sensorDeadlines = &ctx.deadlines2;
        if (!ClipToImage(*im, modelBox))
            return SENSOR_ERR_OUTSIDE;
        LockExclusive(-1);
        m_correlation.SetCancel(&ctx.deadlines2);
        // Raised under the lock and lowered at the single way out of this block. Failures in
        // between only set ok or r, since an early return would leave the tool locked and busy.
        m_templateTrainingBusy = true;
        m_templateParams.trainRequest = false;
        // Inspect1 passes this counter on as the output's region revision, so teaching shows up
        // there as a change.
        if (CPolymorph* region = GetRegion())
            ++region->changeCounter;
        const int tw = modelBox.x1 - modelBox.x0 + 1, th = modelBox.y1 - modelBox.y0 + 1;
        // Unlike the search rows, the template is a real copy, because it has to outlast the
        // image.
        CRowSet taught;
        bool ok = taught.SetSize(th, true);
        for (int y = 0; ok && y < th; ++y) {
            ok = taught[y].SetSize(tw, true);
            if (ok)
                std::copy_n(rows[modelBox.y0 + y] + modelBox.x0, tw, taught[y].GetData());
        }
        // Stands until the rows are copied: when an allocation fails, the former template is left
        // in place and this code is returned.
        int r = SENSOR_ERR_MEMORY;
        if (ok) {
            m_templateRows = taught;
            m_templateChanged = true;
            r = SetTemplate(m_templateRows);
            if (r != 0)
                DropTemplate();
        }
        if (ctx.deadlines2.IsExpired())
            r = SENSOR_ERR_TIMEOUT;
        m_templateTrainingBusy = false;
        m_taughtPose = TransformOf(ctx).TransformPose(ctx.positionOffset);
        Unlock();
        if (r != 0)
            return r;
    }

    if (res.sensorDeadlines->IsExpired())
        return SENSOR_ERR_TIMEOUT;
    res.count = 0;
    res.bestScore = 0.0f;
    const float minimum = m_templateParams.minScore / 100.0f;
    CZorArray<_IPOINT> candidates;
    CZorArray<int> raw;
    // The position tool picks the best of five candidates. The counting tool asks for ten per
    // permitted object, so a maxObjects of 2 gives 20.
    const int keep = m_counting ? m_templateParams.maxObjects * 10 : 5;
    LockExclusive(-1);
    m_correlation.SetCancel(&ctx.deadlines1);
    // Read under the same lock as the search, so that the size belongs to the template that
    // produced the candidates.
    const int tw = TemplateWidth(), th = TemplateHeight();
    int r = m_correlation.ComputeCandidates(search, candidates, raw, minimum, keep, m_templateParams.spacing);
    Unlock();
    if (r != 0)
        return r;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;

    // Positions and raw scores are parallel arrays; the shorter one bounds the index.
    const int found = std::min(candidates.GetSize(), raw.GetSize());
    if (!m_counting) {
        int best = -1;
        // The strict comparison keeps the earlier candidate when two scores are equal.
        for (int i = 0; i < found; ++i)
            if (best < 0 || raw[i] > raw[best])
                best = i;
        if (best < 0)
            return kErrNoCandidate;
        // A raw score of 30000 stands for 1.0: 24000 becomes 0.8, and a minScore of 70 asks for
        // 21000.
        res.bestScore = raw[best] / 30000.0f;
        if (res.bestScore < minimum)
            return kErrNoCandidate;
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        LockShared(-1);
        _IPOINT p = candidates[best];
        float score = res.bestScore;
        r = m_correlation.FineTunningPosition(search, p, score);
        // The refinement can change the score, so the minimum is tested a second time. The shared
        // lock is still held, and each return from here on has to release it.
        if (score < minimum) {
            Unlock();
            return kErrNoCandidate;
        }
        res.bestScore = score;
        res.bestPose.Reset();
        if (!res.poses.SetSize(1, true) || !res.scores.SetSize(1, true)) {
            Unlock();
            return SENSOR_ERR_MEMORY;
        }
        // The candidate is a corner position within the search window. Half the template size and
        // the window's origin turn it into a centre in the image: a width of 64, p.x = 100 and x0
        // = 20 give 152. The correlation yields no angle, so the direction is (1, 0).
        const int16_t x = static_cast<int16_t>(tw / 2 + p.x + searchBox.x0);
        const int16_t y = static_cast<int16_t>(th / 2 + p.y + searchBox.y0);
        res.bestPose = CShapeOffset(CShapePoint(x, y), CShapePoint(1, 0));
        res.poses[0] = res.bestPose;
        res.scores[0] = score;
        res.count = 1;
        Unlock();
        return r;
    }

    // Only the first maxObjects candidates are refined. The arrays are sized for that many and cut
    // to the number kept after the loop.
    const int k = std::min<int>(found, m_templateParams.maxObjects);
    if (!res.positions.SetSize(k, true) || !res.scores.SetSize(k, true) || !res.poses.SetSize(k, true))
        return SENSOR_ERR_MEMORY;
    int kept = 0;
    LockShared(-1);
    // The index kept advances only for accepted candidates, so the results stay without gaps.
    for (int i = 0; i < k; ++i) {
        if (ctx.deadlines1.IsExpired()) {
            Unlock();
            return SENSOR_ERR_TIMEOUT;
        }
        _IPOINT p = candidates[i];
        float refined = raw[i] / 30000.0f;
        r = m_correlation.FineTunningPosition(search, p, refined);
        if (r != 0) {
            Unlock();
            return r;
        }
        const float s = raw[i] / 30000.0f;
        if (s >= minimum) {
            const int16_t x = static_cast<int16_t>(tw / 2 + p.x + searchBox.x0);
            const int16_t y = static_cast<int16_t>(th / 2 + p.y + searchBox.y0);
            res.scores[kept] = s;
            res.positions[kept] = _IPOINT{x, y};
            res.poses[kept] = CShapeOffset(CShapePoint(x, y), CShapePoint(1, 0));
            ++kept;
        }
    }
    Unlock();
    res.positions.Resize(kept, true);
    res.scores.Resize(kept, true);
    res.poses.Resize(kept, true);
    res.count = kept;
    if (kept > 0)
        res.bestPose = res.poses[0];
    // A limit of -1 is switched off. The objects stay in the result when a limit fails the run.
    if (m_templateParams.minCount >= 0 && kept < m_templateParams.minCount)
        return kErrTooFew;
    if (m_templateParams.maxCount >= 0 && kept > m_templateParams.maxCount)
        return kErrTooMany;
    return 0;
}

// ---- blob ----

int CPositionAreaSensor::InspectBlob(CInspectionContext& ctx, CPositionAreaOutput::CBlobOutput& res) {
    // The run works on the result's own model, so the selections made below do not touch
    // m_blobModel, which is replaced only after successful teaching. The image is binarized, blobs
    // are extracted and measured, one is taught if requested, and the blobs are then scored or
    // filtered.
    res.model = m_blobModel;
    if (m_blobTrainingBusy)
        return 0;
    CImageDraw* im = ctx.imageManager;
    if (!im || !im->GetCurrentImage() || !ctx.pixelRegion || !ctx.secondPixelRegion.GetShape())
        return SENSOR_ERR_MEMORY;
    CBlobFeatureExtractor& x = res.extractor;
    const CIntRect modelBox = ctx.pixelRegion->GetBoundingBox();
    CRunRegion region;
    if (const int r = ctx.secondPixelRegion.BuildRegion(region, 1, 0); r < 0)
        return r;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (!region.IsEmpty())
        region.ClipToRect(ImageWindow(*im));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    const CIntRect& b = region.bounds;
    // Each corner is packed with x in the low and y in the high 16 bits: (10, 20) becomes 20 *
    // 65536 + 10 = 1310730.
    x.windowStart = uint32_t(uint16_t(b.x0)) | uint32_t(uint16_t(b.y0)) << 16;
    x.windowEnd = uint32_t(uint16_t(b.x1)) | uint32_t(uint16_t(b.y1)) << 16;
    if (!x.work.SetWindow(x.windowStart, x.windowEnd) || !x.SetRegion(region))
        return SENSOR_ERR_MEMORY;

    CChannelStatistics statistics;
    CThresholdMgr manager;
    manager.Configure(m_threshold, this, NoCount(ctx) ? 1 : 0, &ctx.deadlines1);
    // The contrast test needs the grey range of the region.
    manager.SetRequestedFlags(manager.GetRequestedFlags() | THR_STAT_RANGE);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // The last two arguments of the binarization swap with the polarity: 0 and 1 for a bright
    // foreground, 1 and 0 for a dark one. The work image is zeroed first because the region need
    // not fill its bounding window.
    const bool brightForeground = m_blobExtract.polarity != 0;
    x.work.image.Fill(0);
    const int thr = manager.BinarizeRegionToImage(*im, &x.work.image, CPackedPoint(b.x0, b.y0), region,
                                                  brightForeground ? 0 : 1, brightForeground ? 1 : 0);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (thr != 0)
        return kErrThreshold;
    manager.GetStatistics(statistics);
    // Contrast in hundredths of a percent of the full grey range, with 127 added for rounding: a
    // range of 255 gives 10000 and a range of 51 gives 2000.
    res.contrast = (statistics.range * 10000 + 127) / 255;
    res.threshold = manager.GetThreshold();
    // An image with too little contrast or no blobs holds zero objects for the counting tool. That
    // fails only when at least one is demanded; a minCount of 0 or -1 passes.
    const bool countingLimited = m_blobParams.minCount > 0;
    if (m_blobExtract.ContrastTooLow(res.contrast)) {
        if (m_counting)
            return countingLimited ? kErrTooFew : 0;
        return kErrNoCandidate;
    }

    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (const int r = m_blobExtract.ExtractBlobs(x, &ctx.deadlines1); r != 0)
        return r;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;

    // Labels 0 to 3 are not blobs. The n blobs carry the labels 4 to L - 1, so arrays of size L
    // are indexed by label, while raw further down starts at label 4.
    const int L = x.labelCount;
    const int n = L - 4;
    if (!res.rejectMarks.SetSize(L, true) || !res.insideMarks.SetSize(L, true) || !res.scores.SetSize(L, true) ||
        !res.order.SetSize(L, true))
        return SENSOR_ERR_MEMORY;
    // Every label starts as rejected, and order starts as the identity, which is what remains when
    // no sorting is chosen.
    for (int i = 0; i < L; ++i) {
        res.rejectMarks[i] = 1;
        res.insideMarks[i] = 0;
        res.scores[i] = 0.0f;
        res.order[i] = static_cast<uint16_t>(i);
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (n < 1) {
        if (m_counting)
            return countingLimited ? kErrTooFew : 0;
        return kErrNoBlob;
    }

    // An image without colour cannot supply the colour features, so they are taken out of the mask
    // for this run; the stored setting keeps them.
    uint16_t mask = m_blobParams.featureMask;
    if (!im->GetCurrentImage()->IsColor())
        mask &= static_cast<uint16_t>(~BLOB_SELECT_COLOR);
    res.featureMask = mask;
    res.angleKind = m_blobParams.angleKind;
    if (!NoCount(ctx) && IsTrainingRequested(im, m_trainInputBit)) {
        SetProductModified(1);
        m_blobParams.trainRequest = true;
    }

    float weights[CBlobFeatureExtractor::CBlobFeatures::kWeights];
    std::fill_n(weights, CBlobFeatureExtractor::CBlobFeatures::kWeights, 1.0f);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // The selection has to be set first, because the model's computationFlags tell
    // ComputeBlobFeatures what to measure.
    res.model.SetSelection(weights, mask, res.angleKind);
    if (const int r = ComputeBlobFeatures(res.model.computationFlags, x, im, &ctx.deadlines1); r != 0)
        return r;
    if (m_blobParams.sortKey != 10)
        SortBlobsByFeature(x, m_blobParams.sortKey, res.order.GetData(), im->GetPitch());

    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (m_blobParams.trainRequest) {
        res.sensorDeadlines = &ctx.deadlines2;
        CIntRect box = modelBox;
        if (!ClipToImage(*im, box))
            return SENSOR_ERR_OUTSIDE;
        m_blobTrainingBusy = true;
        int label = 0;
        // The index counts blobs from 0 in sorted order. The first four entries of order belong to
        // the labels that are not blobs, so index 0 is found at order[4].
        const int index = m_blobParams.trainingBlobIndex;
        if (index >= 0) {
            // A client's index beyond this image's blobs names no blob.
            label = index + 4 < L ? res.order[index + 4] : 0;
        } else {
            // Without an index the blob is sought by the model box: the largest one marked there,
            // or, when sorting is on, the first marked one in sorted order.
            const int16_t rect[4] = {box.x0, box.y0, box.x1, box.y1};
            MarkBlobsInsideRect(x, rect, res.insideMarks.GetData());
            if (m_blobParams.sortKey == 10) {
                label = FindLargestMarkedBlob(x, res.insideMarks.GetData());
            } else {
                for (int p = 4; p < L; ++p)
                    if (res.insideMarks[res.order[p]]) {
                        label = res.order[p];
                        break;
                    }
            }
        }
        // No blob was found to teach. This is no error for a counting tool that works by
        // tolerances, which goes on with the model it has. The request stays raised in both cases,
        // so a later run tries again.
        if (label < 4) {
            m_blobTrainingBusy = false;
            if (!(m_counting && !m_blobParams.useModelScore))
                return kErrNothingToLearn;
        } else {
            // Teaching measures with a wider selection than the configured mask, with one more bit
            // for colour images. The configured mask is put back before the blobs are scored.
            const uint16_t all = im->GetCurrentImage()->IsColor() ? 4095 : 2047;
            res.model.SetSelection(weights, all, res.angleKind);
            if (const int r = ComputeBlobFeatures(res.model.computationFlags, x, im, &ctx.deadlines2); r != 0) {
                m_blobTrainingBusy = false;
                return r;
            }
            res.model.TakeFromBlob(x, 0, label);
            res.model.SetSelection(weights, mask, res.angleKind);
            m_taughtPose = TransformOf(ctx).TransformPose(ctx.positionOffset);
            // Only now does the tool take over the new model; the error returns above leave the
            // former one in place.
            m_blobModel = res.model;
            m_blobParams.trainRequest = false;
            m_blobParams.trainingBlobIndex = -1;
            m_blobTrainingBusy = false;
        }
    }

    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // The position tool always works by score. Only the counting tool can switch to tolerances,
    // and then the size of the model does not matter.
    const bool byScore = !m_counting || m_blobParams.useModelScore;
    if ((mask & BLOB_SELECT_AREA) && res.model.values.area < 10 && byScore)
        return kErrSmallModel;
    CZorArray<uint16_t> raw;
    if (!raw.SetSize(n, true))
        return SENSOR_ERR_MEMORY;
    // Scores arrive in percent with the first blob at raw[0]: for label 6 the entry is raw[2], and
    // a value of 85 is stored as 0.85.
    if (byScore) {
        res.model.ScoreBlobs(x, raw.GetData());
        for (int l = 4; l < L; ++l) {
            res.rejectMarks[l] = raw[l - 4] <= m_blobParams.minScore ? 1 : 0;
            res.scores[l] = raw[l - 4] / 100.0f;
        }
    } else {
        // The marks were preset to rejected, so they are cleared before the tolerance filter runs.
        // Blobs that pass get the full score of 1.0, as there is no graded one.
        for (int l = 0; l < L; ++l)
            res.rejectMarks[l] = 0;
        res.model.FilterByTolerance(x, res.rejectMarks.GetData(), m_blobParams.tolerances);
        for (int l = 4; l < L; ++l)
            if (!res.rejectMarks[l])
                res.scores[l] = 1.0f;
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;

    // Objects are listed by ascending label. In positions each takes two neighbouring entries, x
    // and then y, so the second object uses entries 2 and 3. The arrays have room for all n blobs
    // and are cut to the number kept.
    if (m_counting) {
        if (!res.poses.SetSize(n, true) || !res.positions.SetSize(2 * n, true) || !res.labels.SetSize(n, true))
            return SENSOR_ERR_MEMORY;
        int kept = 0;
        for (int l = 4; l < L; ++l) {
            if (res.rejectMarks[l])
                continue;
            double cx = 0, cy = 0;
            GetBlobPositionX(&cx, l, x);
            GetBlobPositionY(&cy, l, x);
            res.poses[kept] = PoseAt(cx, cy, BlobAngle(x, l, res.angleKind));
            res.positions[2 * kept] = std::trunc(cx);
            res.positions[2 * kept + 1] = std::trunc(cy);
            res.labels[kept] = static_cast<uint16_t>(l);
            ++kept;
        }
        res.poses.Resize(kept, true);
        res.positions.Resize(2 * kept, true);
        res.labels.Resize(kept, true);
        res.count = kept;
        if (kept > 0)
            res.bestPose = res.poses[0];
        if (m_blobParams.minCount >= 0 && kept < m_blobParams.minCount)
            return kErrTooFew;
        if (m_blobParams.maxCount >= 0 && kept > m_blobParams.maxCount)
            return kErrTooMany;
        return 0;
    }

    // Only the position tool gets here, so raw was filled by ScoreBlobs, and n is at least 1. On
    // equal scores the lower label wins.
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (raw[i] > raw[best])
            best = i;
    res.bestLabel = static_cast<uint16_t>(best + 4);
    res.bestScore = raw[best] / 100.0f;
    if (res.bestScore < m_blobParams.minScore / 100.0f) {
        // A label below 4 names no blob, so the result does not point at the one that scored too
        // low.
        res.bestLabel = 1;
        return kErrBlobScore;
    }
    double cx = 0, cy = 0;
    GetBlobPositionX(&cx, res.bestLabel, x);
    GetBlobPositionY(&cy, res.bestLabel, x);
    res.bestPose = PoseAt(cx, cy, BlobAngle(x, res.bestLabel, res.angleKind));
    if (!res.poses.SetSize(1, true))
        return SENSOR_ERR_MEMORY;
    res.poses[0] = res.bestPose;
    res.count = 1;
    return 0;
}
