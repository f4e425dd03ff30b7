// One run of one sensor: region placement, the inspection under its two time limits, drawing,
// timing statistics and counters; the re-run of a product on a held image; the sensor-type data
// of the last run for clients.
#include "foundation/base/global_lock_guard.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/run/inspection_thread.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"

#include <mutex>

namespace {

// Result id under which a sensor publishes the image it produced for the sensors after it.
constexpr int kOutputImageResult = 800;

// A function-local static is built on first use, so the namespace-scope links below can reach it
// whatever the initialisation order.
HeldImageHooks& HeldImages() {
    static HeldImageHooks hooks;
    return hooks;
}

// A rectangle region marked as whole-image covers the image window, whatever its stored corners.
void FitWholeImage(const CPolymorph& region, CShapeOPPpoints* shape, const CImageMgr& im) {
    // The type test also makes the cast below valid; a null shape is simply left alone.
    if (!shape || region.GetKind() != 7 || !region.kindFlags[0] || shape->GetType() != kShapeRect)
        return;
    const _POINTPAIR w = im.GetWindow();
    static_cast<CShapeOPPpointsRECT&>(*shape).SetFromRect(
        CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
}

// Outlines for point, line, arc and polyline shapes; filled run-length regions for the areas.
void DrawShape(CImageDraw& draw, const CShapeOPPpoints& shape, int result) {
    switch (shape.GetType()) {
    case kShapePoint:
    case kShapeLine:
    case kShapeArc:
    case kShapePointList: {
        CZorArray<int> steps;
        CPackedPoint first;
        // A shape that cannot be converted, or gives no steps, draws nothing and reports no error.
        if (shape.ToChainCode(steps, first, draw.GetPitch()) == 0 && steps.GetSize() > 0)
            draw.MarkChainByResult(result, first.x, first.y, steps.GetData(), steps.GetSize());
        break;
    }
    case kShapeArcBand:
    case kShapeRect:
    case kShapeComposite:
    case kShapeParallelogram: {
        CRunRegion region;
        if (shape.BuildRegion(region, 1, 0) >= 0 && !region.IsEmpty())
            draw.MarkRegionByResult(result, region);
        break;
    }
    default:
        break;
    }
}

// The image a sensor reads: the output image of its image source sensor, or null for the run's
// own image. -73 when the source sensor is missing or its result cannot be fetched.
int FetchSourceImage(CSensor& sensor, const CInspectionContext& ctx, CZORImage*& image) {
    // Cleared first, so each failure path leaves the caller with null.
    image = nullptr;
    if (sensor.m_imageSource.id == 0xFFFF)
        return 0;
    CSensor* source = sensor.FindSibling(sensor.m_imageSource.id);
    if (!source)
        return SENSOR_ERR_REFERENCE;
    CResultValue value;
    const int buffer = ctx.runKind > 1 ? 1 : 0;
    // The source is asked for the output number this sensor is filling, so output 2 here reads the
    // image behind output 2 there. Callers can steer this through m_fillIndex.
    if (source->GetResult(kOutputImageResult, -1, value, ctx.runKind, sensor.m_fillIndex[buffer]) != 0 ||
        !value.data)
        return SENSOR_ERR_REFERENCE;
    image = static_cast<CZORImage*>(const_cast<void*>(value.data));
    return 0;
}

} // namespace

void CInspectionContext::CopyTo(CInspectionContext& other) const {
    other.transformId = transformId;
    other.runKind = runKind;
    other.imageManager = imageManager;
    other.setBits = setBits;
    other.secondSetBits = secondSetBits;
    other.outputBuffer = outputBuffer;
    other.positionOffset = positionOffset;
    other.transform = transform;
    other.deadlines1 = deadlines1;
    other.deadlines2 = deadlines2;
    // The region is cloned because each context owns its own; a null source region clears the
    // target's. The image manager and transform are copied as plain pointers and stay shared.
    other.pixelRegion.reset(pixelRegion ? pixelRegion->Clone() : nullptr);
    other.secondPixelRegion.AssignHolder(secondPixelRegion);
}

void SetHeldImageHooks(const HeldImageHooks& hooks) {
    HeldImages() = hooks;
}

PROGRAM_LINK("HeldImageHooks.acquire", HeldImages().acquire);
PROGRAM_LINK("HeldImageHooks.release", HeldImages().release);

bool CSensor::IsTrainingRequested(CImageDraw* imageManager, int bit) {
    // Limited to a live image and the first output, so a sensor run several times on one image
    // sees the request once. The range check also keeps the shift within 64 bits.
    if (bit < 0 || bit >= 64 || !imageManager || imageManager->m_sensorTiming != RUN_LIVE ||
        m_fillIndex[0] != 0)
        return false;
    // The digital-input word the pool captured when the image's acquisition started.
    const CImage* image = imageManager->GetSourceImage();
    // Shifts the wanted bit down to position 0: with flags 0x28 and bit 3 the shift gives 5, whose
    // lowest bit is 1, so training is requested.
    return image && (GetImageSlotInputFlags(image->m_slotIndex) >> bit & 1) != 0;
}

// Builds the pixel regions, copies them into the output, then lets the output prepare itself. The
// first failure blocks PrepareRun and the later checks, but region data is still filled in when
// the region lies outside the image. A sensor without a region goes straight to PrepareRun.
int CSensor::PrepareRoi(CInspectionContext& ctx, const CShapeOffset& poseOffset, CSensorOutput* output) {
    CImageDraw* im = ctx.imageManager;
    im->SetMarkingLevel(0);
    // Regions left in the context by an earlier run are dropped first, so a sensor without a
    // region cannot inherit them.
    ctx.pixelRegion.reset();
    ctx.secondPixelRegion.Release();
    int status = 0;
    CPolymorph* region = m_region.Get();
    if (region)
        region->MakePixelShape(&poseOffset, ctx.transform, &ctx.pixelRegion, nullptr);
    if (region && ctx.pixelRegion) {
        // Must come before the bounds check, which would otherwise test the stored corners instead
        // of the image window.
        FitWholeImage(*region, ctx.pixelRegion.get(), *im);
        if (RoiMustFitImage()) {
            const CIntRect b = ctx.pixelRegion->GetBoundingBox();
            status = im->CheckRect(b.x0, b.y0, b.x1, b.y1);
        }
        output->ResetRegionData();
        // The output's frame starts as its reference's: the position offset is a world pose.
        output->m_frame = ctx.positionOffset;
        if (region->mode == CPolymorph::kModeRelative && ctx.transform)
            output->m_frame = ctx.transform->TransformPose(ctx.positionOffset);
        output->m_regionShape.AssignShapePtr(ctx.pixelRegion.get());
        output->m_regionKind = region->GetKind();
        if (HasSecondRegion()) {
            if (!m_secondRegion.GetShape()) {
                status = SENSOR_ERR_SECOND_REGION;
            } else {
                std::unique_ptr<CShapeOPPpoints> second;
                // Without a reference the second region is used as stored; otherwise it goes
                // through the same placement as the first.
                if (region->referenceId == -1)
                    second.reset(m_secondRegion.GetShape()->Clone());
                else
                    region->MakePixelShape(&poseOffset, ctx.transform, &second, m_secondRegion.GetShape());
                FitWholeImage(*region, second.get(), *im);
                if (second) {
                    // Assigned before the move below, which empties the local pointer and makes
                    // the context the owner.
                    output->m_secondRegion.AssignShapePtr(second.get());
                    output->m_secondRegionPresent = output->m_secondRegion.GetShape() != nullptr;
                    ctx.secondPixelRegion.shape = std::move(second);
                }
            }
        }
        output->m_regionRevision = region->changeCounter;
        // The region existed a moment ago, so an empty holder here is reported as a memory
        // failure.
        if (!output->m_regionShape.GetShape())
            status = SENSOR_ERR_MEMORY;
    }
    if (status == 0)
        status = output->PrepareRun(*this, ctx);
    if (status == 0) {
        // A first time limit of 0 means no time at all. It is tested before the enabled flag, so a
        // disabled sensor with limit 0 reports -70, not 100.
        if (m_timeLimit1 == 0)
            status = SENSOR_ERR_TIMEOUT;
        else if (!m_enabled)
            status = SENSOR_NOT_INSPECTED;
    }
    // The default input bit of 255 fails the range test, so no input is consulted until one is
    // configured. The request is stored before Inspect runs, so this same run can act on it.
    if (ctx.runKind == RUN_LIVE && status == 0 && m_scaleCalibration.enabled &&
        m_scaleCalibration.inputBit < 128 && IsTrainingRequested(im, m_scaleCalibration.inputBit)) {
        SetProductModified(1);
        m_scaleCalibration.calibrateNow = 1;
    }
    return status;
}

// Takes one output through the whole run: choose the image, place the region, inspect under the
// time limits, store the status, update statistics, then draw. A failure in an early step skips
// the later preparation and Inspect, but the status is still stored and live counters still move.
// A missing output or a missing required region returns at once, before any of that.
int CSensor::RunInspection(CInspectionContext& ctx, int initialStatus) {
    uint64_t start = KSGetThreadRunTime();
    const int buffer = ctx.outputBuffer == 1 ? 1 : 0;
    CSensorOutput* output = GetOutput(buffer, m_fillIndex[buffer]);
    if (!output)
        return SENSOR_ERR_INVALID;
    output->Reset();

    CSensorAlarm limit1;
    CSensorAlarm limit2;
    // The start time is in microseconds and the limits in milliseconds: 2000 ms ends 2,000,000 µs
    // after start. Arming alone does not put them in the context's lists, so the early return
    // below has nothing to remove.
    limit1.Arm(static_cast<int64_t>(start) + int64_t(m_timeLimit1) * 1000);
    limit2.Arm(static_cast<int64_t>(start) + int64_t(m_timeLimit2) * 1000);

    CPolymorph* region = m_region.Get();
    if (!region && NeedsRegion())
        return SENSOR_ERR_INVALID;
    output->m_outputNumber = m_fillIndex[buffer];
    output->m_groupingStatus = m_groupingStatus;
    // A grouping fault overrides the caller's initial status, and the sensor is not inspected.
    int status = m_groupingStatus != 0 ? int(SENSOR_ERR_INVALID) : initialStatus;

    CZORImage* sourceImage = nullptr;
    if (status == 0) {
        status = FetchSourceImage(*this, ctx, sourceImage);
        if (status != 0)
            output->m_status = static_cast<int8_t>(status);
    }

    CImageDraw* im = ctx.imageManager;
    const int32_t timingStart = KSGetTicks();
    if (status == 0 && !im)
        status = SENSOR_ERR_MEMORY;
    if (status == 0) {
        // A null source image selects the run's own image.
        if (!im->SelectImage(sourceImage) || !im->GetCurrentImage())
            status = SENSOR_ERR_MEMORY;
        else
            m_colorImage = im->GetCurrentImage()->IsColor() ? 1 : 0;
    }
    if (status == 0) {
        // Set only when everything so far succeeded, so later code must test the pointer before
        // using it.
        ctx.transform = &GetTransformList().FindById(ctx.transformId);
        // The placement of a region that follows a reference needs the reference's result: when
        // that is missing or failed the region cannot be placed, so the sensor is not inspected.
        CShapeOffset pose;
        if (region)
            status =
                region->ComputePose(pose, ctx.positionOffset, m_product, buffer, true, m_fillIndex[buffer]);
        if (status == 0)
            status = PrepareRoi(ctx, ctx.positionOffset, output);
        // The sensor's own limits are not in the list yet, so this catches a deadline the caller
        // added, such as the product's.
        if (status == 0 && ctx.deadlines1.IsExpired())
            status = SENSOR_ERR_TIMEOUT;
    }

    bool inspected = false;
    if (status == 0) {
        ctx.deadlines1.Add(&limit1);
        ctx.deadlines2.Add(&limit2);
        // Gives the output access to both lists while Inspect runs; the pointers are cleared again
        // before returning.
        output->m_deadlines[0] = &ctx.deadlines1;
        output->m_deadlines[1] = &ctx.deadlines2;
        status = Inspect(ctx, output);
        // May change the status and move the start time, which shifts the run time computed at the
        // end.
        AfterInspect(ctx, start, status, output);
        // The limits are locals of this call, so they must leave the caller's lists before it
        // returns.
        ctx.deadlines1.Remove(&limit1);
        ctx.deadlines2.Remove(&limit2);
        inspected = true;
    } else {
        // Discards what a failed preparation already put in the output. The status is stored
        // afterwards so that this reset cannot wipe it.
        output->Reset();
    }

    output->m_status = static_cast<int8_t>(status);
    if (!inspected)
        OnInspectFailed(ctx, status);
    // Done after Inspect, which may have set or moved the pixel frame.
    if (ctx.transform && output->m_frameValid)
        ctx.transform->PixelToWorldPose(output->m_frame, output->m_worldFrame);

    // The counts and timings are read by the terminals' records while the next inspection runs.
    {
        CGlobalLockGuard statsLock;
        // Timing follows the image manager's run kind and the counters below follow the context's.
        // Test runs and re-runs therefore leave both alone.
        if (im && im->m_sensorTiming == RUN_LIVE) {
            const int32_t t = KSGetTicks() - timingStart;
            m_lastTime = t;
            if (m_firstTimingSample) {
                m_minTime = m_maxTime = t;
                m_avgTime = 10 * t;
                m_firstTimingSample = 0;
            } else {
                if (t < m_minTime)
                    m_minTime = t;
                if (t > m_maxTime)
                    m_maxTime = t;
                // Keeps ten times the mean in integers, with each new sample weighing one tenth. A
                // stored 100 (mean 10) and a sample of 20 give 905 / 10 = 90, plus 20 = 110, a
                // mean of 11. The 5 rounds the division.
                m_avgTime = (m_avgTime * 9 + 5) / 10 + t;
            }
        }
        if (ctx.runKind == RUN_LIVE) {
            if (output->m_status < 0)
                ++m_failCount;
            else
                ++m_passCount;
        }
    }

    // Read before drawing, so the run time excludes drawing, which is reported separately.
    const uint64_t inspectionEnd = KSGetThreadRunTime();
    if (inspected && im) {
        // Drawing time is not charged to the first deadline list; the second keeps running.
        ctx.deadlines1.Pause();
        // Selected again because Inspect may have switched to another image, and the marks belong
        // on the one the sensor reads.
        im->SelectImage(sourceImage);
        if (m_product)
            im->SelectMarking(this, status);
        // Any marking level asks for the result marks; the level decides which ones show.
        if (im->GetMarkingLevel() > 0)
            status = DrawResults(ctx, output);
        DrawRoi(ctx, output);
        ctx.deadlines1.Resume();
    }

    if (output->m_status == SENSOR_ERR_TIMEOUT) {
        output->Clear();
        output->Reset();
    } else if (output->m_status == 0 && status != 0) {
        // A drawing failure replaces only a successful inspection status; an inspection that
        // already failed keeps its own code.
        output->m_status = static_cast<int8_t>(status);
    }
    // The lists live in the caller's context; the output must not keep them past the run.
    output->m_deadlines[0] = nullptr;
    output->m_deadlines[1] = nullptr;

    if (im)
        im->ReleaseScratchImages();
    output->m_drawingTime = static_cast<uint32_t>(KSGetThreadRunTime() - inspectionEnd);
    output->m_runTime = static_cast<uint32_t>(inspectionEnd - start);
    return output->m_status;
}

int CSensor::DrawRoi(CInspectionContext& ctx, CSensorOutput* output) {
    if (!ctx.imageManager || !ctx.pixelRegion || !output)
        return 0;
    // The second region, when placed, is drawn instead of the first. Its marks follow the stored
    // inspection status, not the result of DrawResults.
    const CShapeOPPpoints* shape =
        ctx.secondPixelRegion.GetShape() ? ctx.secondPixelRegion.GetShape() : ctx.pixelRegion.get();
    DrawShape(*ctx.imageManager, *shape, output->m_status);
    return 0;
}

// Sends a count record first, then the data of each output up to the fill index. An output whose
// image or region cannot be used is skipped, and the call succeeds if at least one was sent.
int CSensor::SendOutputsData(CImageDraw* im, int kind, TMState* session, CPort* port) {
    const CPolymorph* region = m_region.Get();
    if (!im || !region || region->GetKind() <= 1)
        return SENSOR_ERR_STREAM;
    const int buffer = im->m_sensorTiming > 1 ? 1 : 0;
    if (SendOutputCount(buffer, session) != 0)
        return SENSOR_ERR_STREAM;
    CInspectionContext ctx;
    ctx.runKind = im->m_sensorTiming;
    bool sent = false;
    const int last = m_fillIndex[buffer];
    // The fill index is itself included, but the second test stops at the outputs that exist:
    // index 2 with two outputs visits 0 and 1.
    for (int i = 0; i <= last && i < GetOutputCount(buffer); ++i) {
        CSensorOutput* output = m_outputs[buffer][i];
        const int saved = m_fillIndex[buffer];
        // The image fetch reads the fill index to choose the source's output, so it is set to i
        // for that call and restored before anything else uses it.
        m_fillIndex[buffer] = i;
        CZORImage* source = nullptr;
        bool ok = FetchSourceImage(*this, ctx, source) == 0 && im->SelectImage(source);
        m_fillIndex[buffer] = saved;
        if (ok && RoiMustFitImage()) {
            CIntRect b;
            // Checked against the image just selected, which can differ from one output to the
            // next.
            ok = output->m_regionShape.GetBoundingBoxChecked(b) == 0 &&
                 im->CheckRect(b.x0, b.y0, b.x1, b.y1) == 0;
        }
        if (ok && SendData(im, output, kind, session, port) == 0)
            sent = true;
        im->ReleaseScratchImages();
    }
    return sent ? 0 : int(SENSOR_ERR_STREAM);
}

int RunSensor(CImageDraw* im, CSensor* sensor, int runKind, uint32_t bits[2], CProduct* product,
              CProductAlarm* productDeadline, int initialStatus) {
    if (!sensor)
        return SENSOR_ERR_INVALID;
    CInspectionContext ctx;
    if (product) {
        ctx.transformId = product->m_transformId;
        // The product deadline goes into both lists, so it bounds the sensor alongside the
        // sensor's own two limits.
        if (productDeadline) {
            ctx.deadlines1.Add(productDeadline);
            ctx.deadlines2.Add(productDeadline);
        }
    }
    if (bits) {
        ctx.setBits = bits[0];
        ctx.secondSetBits = bits[1];
    }
    ctx.outputBuffer = 0;
    // Any kind other than the test image counts as live. The same kind goes to the image manager,
    // because RunInspection looks at both.
    ctx.runKind = runKind == kRunKindTestImage ? RUN_TEST : RUN_LIVE;
    if (im)
        im->m_sensorTiming = ctx.runKind;
    ctx.imageManager = im;
    const int status = sensor->RunInspection(ctx, initialStatus);
    // The context started from the caller's bits, so copying them back keeps those already set
    // along with the sensor's additions.
    if (bits) {
        bits[0] = ctx.setBits;
        bits[1] = ctx.secondSetBits;
    }
    return status;
}

int RerunProductOnHeldImage(CProduct* product, TMState* session) {
    // Copied once, so the image is released through the same set of hooks that acquired it.
    const HeldImageHooks hooks = HeldImages();
    CImage* image = product && hooks.acquire ? hooks.acquire(session) : nullptr;
    if (!image)
        return -1;
    {
        CImageDraw draw;
        draw.AttachImage(image, false);
        CInspectionContext ctx;
        ctx.imageManager = &draw;
        ctx.transformId = product->m_transformId;
        // Declared after the context it refers to, so it is destroyed first. The enclosing block
        // ends the deadline, context and drawing object before the image is released.
        CRerunDeadline deadline(product->m_output, ctx);
        for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s)) {
            // Sensors that belong to a replication group are not run from this loop.
            if (s->m_replicationGroup != -1)
                continue;
            draw.m_sensorTiming = RUN_RERUN;
            ctx.runKind = RUN_RERUN;
            ctx.outputBuffer = 1;
            // The status is ignored, so one failing sensor does not stop the ones after it.
            s->RunInspection(ctx, 0);
            draw.ReleaseScratchImages();
        }
        draw.ReleaseScratchImages();
    }
    // Waits until all sensors have run, since a later sensor may read an earlier one's output
    // image.
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s))
        s->ResetOutputs(1);
    if (hooks.release)
        hooks.release(session, image);
    return 0;
}
