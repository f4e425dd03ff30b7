/*
 * Runs an image filter as an inspection sensor: either one step or a chain of steps, applied over
 * the bounding box of the sensor's pixel region. Inspect copies the filter and the selected step
 * index under the shared lock, then works on that copy, so a Load from a client can replace the
 * live filter during a run. The results live in the output object: the final image, a copy of the
 * selected step's image, and histograms of that step's input. DrawResults and SendData read them
 * afterwards, so they depend on an earlier Inspect into the same output.
 */
#include "sensors/filter/preprocessing_sensor.h"

#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_buffer.h"
#include "imaging/image/image_services.h"
#include "imaging/pixel/histogram.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/region_histogram.h"
#include "sensors/sensor_modules.h"

#include <algorithm>
#include <new>

namespace {

// Loading, saving and sending all walk this table, so its order is the stream order. Tag 0 is
// handled by the base class, 2 is the filter record and 3 the selected step.
const uint8_t kOwnTags[] = {0, 2, 3};
constexpr int kImageResult = 800;

const CResultDesc kFilterResults[] = {
    {"Image", "L$Image;", kImageResult, -1, -1},
};

// A null deadline means no time limit.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

// Gives null when memory runs out, so callers test the result before using it. The caller owns the
// image.
CZORImage* NewImage(bool colour) {
    if (colour)
        return new (std::nothrow) CColorImage();
    return new (std::nothrow) CImageBuffer();
}

// Bins of one plane over the box of an image.
bool PlaneHistogram(const CZORImage& image, int plane, const CIntRect& box, std::vector<int32_t>& bins) {
    uint8_t** rows = image.GetPlaneRows(plane);
    if (!rows)
        return false;
    bins.assign(256, 0);
    // Box corners are inclusive and in image coordinates, and the rows are indexed by those same
    // coordinates. Clipping to the image keeps the reads inside it: a box of 10 to 19 on an image
    // starting at 12 counts 8 bytes per row.
    const int x0 = std::max<int>(box.x0, image.x0), x1 = std::min<int>(box.x1, image.x1);
    const int y0 = std::max<int>(box.y0, image.y0), y1 = std::min<int>(box.y1, image.y1);
    // The x test keeps an empty overlap from passing a zero or negative length to the histogram
    // call.
    for (int y = y0; y <= y1 && x0 <= x1; ++y)
        HistogramAddBytes(bins.data(), rows[y] + x0, x1 - x0 + 1);
    return true;
}

class CCPreProcessingSensorModule63 : public CSensorModule {
public:
    CCPreProcessingSensorModule63() : CSensorModule(CPreProcessingSensor::kType, 1, "Filter", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CPreProcessingSensor(this); }
};

} // namespace

// ---- filter record ----

bool CPreProcessingSensor::CFilterWithAggregation::Read(CZorIStream& s) {
    chain.clear();
    if (s.ReadUChar(&type) != 0)
        return false;
    if (type != STEP_AGGREGATION)
        return ReadParams(s);
    uint32_t count = 0;
    if (s.ReadUInt(&count) != 0)
        return false;
    // An empty chain becomes one default step, a plain copy, so a chain that was read successfully
    // has at least one step.
    if (count == 0) {
        chain.emplace_back();
        return true;
    }
    // Steps are added as they are read, so a count the record cannot hold allocates nothing
    // beyond the steps actually there.
    for (uint32_t i = 0; i < count; ++i) {
        CFilterItem step;
        if (!step.Read(s)) {
            chain.clear();
            return false;
        }
        chain.push_back(step);
    }
    return true;
}

bool CPreProcessingSensor::CFilterWithAggregation::Write(CZorOStream& s) {
    s.WriteUChar(type);
    if (type != STEP_AGGREGATION) {
        WriteParams(s);
        return !!s.IsGood();
    }
    // The count must match the records that follow, because Read takes exactly that many steps.
    s.WriteUInt(static_cast<uint32_t>(chain.size()));
    for (CFilterItem& step : chain) {
        // Chains never nest: an aggregation step inside is a bare type byte.
        if (step.type == STEP_AGGREGATION)
            s.WriteUChar(step.type);
        else
            step.Write(s);
    }
    return !!s.IsGood();
}

// ---- output ----

void CPreProcessingOutput::ReleaseImages() {
    filtered.reset();
    stepImage.reset();
}

void CPreProcessingOutput::Clear() {
    ReleaseImages();
    histograms.clear();
    CSensorOutput::Clear();
}

void CPreProcessingOutput::Reset() {
    ReleaseImages();
    histograms.clear();
    CSensorOutput::Reset();
}

// Destroys any earlier filtered image, so pointers to it must be fetched again. The output keeps
// ownership of the image returned, which is null when allocation fails.
CZORImage* CPreProcessingOutput::CreateFilteredImage(bool colour, const char* name) {
    filtered.reset(NewImage(colour));
    if (filtered)
        filtered->SetName(name ? name : "");
    return filtered.get();
}

bool CPreProcessingOutput::AllocateHistograms(bool colour) {
    histograms.assign(colour ? 3 : 1, std::vector<int32_t>(256, 0));
    return true;
}

int CPreProcessingOutput::Save(CZorOStream& s) {
    // The colour flag goes ahead of the base data. Without an image it is taken from the camera
    // model, so the flag is written either way.
    s.WriteBool(filtered ? filtered->IsColor() : IsColorCcdKind(GetModelIdentity()));
    return CSensorOutput::Save(s);
}

bool CPreProcessingOutput::GetResult(CResultValue& v, int resultId, int index) {
    if (static_cast<int16_t>(resultId) == kImageResult) {
        if (!filtered)
            return false;
        // The result refers to the image this output still holds, so it is valid only until the
        // images are released or replaced.
        v.data = filtered.get();
        return true;
    }
    return CSensorOutput::GetResult(v, resultId, index);
}

// ---- sensor ----

CPreProcessingSensor::CPreProcessingSensor(CSensorModule* module) : CSensor(module) {}

CSensorOutput* CPreProcessingSensor::CreateOutput() {
    return new (std::nothrow) CPreProcessingOutput;
}

int CPreProcessingSensor::Load(CZorIStream& s, int tag) {
    if (tag != 2 && tag != 3)
        return CSensor::Load(s, tag);
    // Runs copy the filter under the shared lock; a change takes it exclusively.
    LockExclusive(-1);
    // LoadLocked has several exits, so the lock is taken and released here, around the single
    // call.
    const int result = LoadLocked(s, tag);
    Unlock();
    return result;
}

int CPreProcessingSensor::LoadLocked(CZorIStream& s, int tag) {
    switch (tag) {
    case 2:
        // A damaged filter record fails the load rather than leaving a filter that passes all.
        if (!m_filter.Read(s)) {
            // Read may have stopped halfway, so the filter is put back to a plain copy with no
            // chain before the error is reported.
            m_filter.type = STEP_COPY;
            m_filter.chain.clear();
            return SENSOR_ERR_STREAM;
        }
        return 0;
    case 3:
        return s.ReadInt(&SelectedStep) != 0 ? int(SENSOR_ERR_STREAM) : 0;
    default:
        return CSensor::Load(s, tag);
    }
}

int CPreProcessingSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 2:
        m_filter.Write(s);
        break;
    case 3:
        s.WriteInt(SelectedStep);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    // Write's own result is not used above; the stream state covers both tags.
    return !s.IsGood() ? int(SENSOR_ERR_STREAM) : 0;
}

int CPreProcessingSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    // Stops at the first failure, since later tags would be read from the wrong place in the
    // stream.
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Load(s, kOwnTags[i]);
    return r;
}

int CPreProcessingSensor::SaveAll(CZorOStream& s) {
    CSensor::SaveAll(s);
    for (uint8_t tag : kOwnTags)
        Save(s, tag);
    return !s.IsGood() ? int(SENSOR_ERR_STREAM) : 0;
}

int CPreProcessingSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    return SendTags(session, kOwnTags, static_cast<int>(sizeof kOwnTags));
}

void CPreProcessingSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kFilterResults, 1);
}

bool CPreProcessingSensor::CollectReferences(CSensorIdList& list) {
    bool ok = CSensor::CollectReferences(list);
    // Only colour filter steps refer to another sensor, and 0xFFFF means none is set. A failed add
    // is remembered in the result, but the remaining steps are still added.
    const auto add = [&](const CFilterItem& step) {
        if (step.type == STEP_COLOR_FILTER && step.colorFilter.ColorToolId != 0xFFFF)
            ok &= list.Add(step.colorFilter.ColorToolId);
    };
    if (m_filter.type == STEP_AGGREGATION)
        for (const CFilterItem& step : m_filter.chain)
            add(step);
    else
        add(m_filter);
    return ok;
}

int CPreProcessingSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CPreProcessingOutput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_MEMORY;
    // Prefers the copy of the selected step, so a client can look at an intermediate stage of a
    // chain; otherwise the final image is shown.
    CZORImage* image = o->stepImage ? o->stepImage.get() : o->filtered.get();
    return ctx.imageManager->SetWorkImage(image) ? 0 : int(SENSOR_ERR_MEMORY);
}

// Runs the steps by passing the picture back and forth between two buffers, the output's filtered
// image and a temporary one, so no step reads and writes the same image. The caller's source is
// only read by the first step. Must be called without the filter lock held, because it may take it
// exclusively.
int CPreProcessingSensor::RunChain(CInspectionContext& ctx, CPreProcessingOutput& o,
                                   const CFilterWithAggregation& filter, int32_t selected, CZORImage* source,
                                   uint32_t c0, uint32_t c1, bool colour) {
    const int n = static_cast<int>(filter.chain.size());
    if (n == 0)
        return 0;
    if (StepMakesGrey(filter.chain[0].type))
        colour = false;
    const char* name = m_name;
    CZORImage* filtered = o.CreateFilteredImage(colour, name);
    std::unique_ptr<CZORImage> temporary(NewImage(colour));
    if (!filtered || !temporary)
        return SENSOR_ERR_MEMORY;
    // The last step always writes the filtered image.
    bool targetIsFiltered = n % 2 == 1;
    CZORImage* target = targetIsFiltered ? filtered : temporary.get();
    if (selected >= n) {
        selected = -1;
        LockExclusive(-1);
        // The live index is tested again under the lock, as a client may have changed it since the
        // copy was taken.
        if (SelectedStep >= n)
            SelectedStep = -1;
        Unlock();
    }
    CAlarm* deadline = o.m_deadlines[0];
    // Going through int16_t restores the sign of each half: a low word of 0xFFFE becomes x = -2,
    // and 0x00140005 unpacks to x = 5, y = 20.
    const CIntRect box = CIntRect(static_cast<int16_t>(c0 & 0xFFFF), static_cast<int16_t>(c0 >> 16),
                                  static_cast<int16_t>(c1 & 0xFFFF), static_cast<int16_t>(c1 >> 16));
    int result = 0;
    for (int i = 0; i < n; ++i) {
        const CFilterItem& step = filter.chain[static_cast<size_t>(i)];
        // The histograms are taken from the step's input and before it runs, because a later step
        // may overwrite that buffer. SendData reads them after the run.
        if (ctx.outputBuffer == 1 && i == selected &&
            (step.type == STEP_LINEAR_STRETCH || step.type == STEP_BLOB_FILTER)) {
            const bool sourceColour = source->IsColor();
            o.histograms.clear();
            if (!o.AllocateHistograms(sourceColour))
                return SENSOR_ERR_MEMORY;
            if (sourceColour) {
                // Planes 1 to 3 are the colour planes, stored at indexes 0 to 2; plane 4 is the
                // grey one.
                for (int p = 0; p < 3; ++p)
                    PlaneHistogram(*source, p + 1, box, o.histograms[static_cast<size_t>(p)]);
            } else {
                PlaneHistogram(*source, 4, box, o.histograms[0]);
            }
        }
        result = ProcessFilter(this, &ctx, source, target, c0, c1, step, deadline);
        if (i == selected) {
            CZORImage* copy = nullptr;
            // The selected step's result is duplicated at once, since its buffer may be reused two
            // steps later.
            if (target->Duplicate(&copy))
                o.stepImage.reset(copy);
        }
        if (result != 0 || i == n - 1)
            break;
        source = target;
        targetIsFiltered = !targetIsFiltered;
        const int next = filter.chain[static_cast<size_t>(i + 1)].type;
        // The next target must be grey if the step just run produced grey or the coming one will.
        // A colour buffer is then replaced, which is harmless to the source because that is always
        // the other buffer.
        const bool grey = StepMakesGrey(step.type) || StepMakesGrey(next);
        if (targetIsFiltered) {
            if (grey && o.filtered->IsColor()) {
                filtered = o.CreateFilteredImage(false, name);
                if (!filtered)
                    return SENSOR_ERR_MEMORY;
            }
            target = o.filtered.get();
        } else {
            if (grey && temporary->IsColor()) {
                temporary.reset(NewImage(false));
                if (!temporary)
                    return SENSOR_ERR_MEMORY;
            }
            target = temporary.get();
        }
        // Leaves with the result still 0; Inspect tests the deadline again and turns this into a
        // timeout.
        if (Expired(deadline))
            break;
    }
    return result;
}

int CPreProcessingSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CPreProcessingOutput*>(base);
    CImageDraw* im = ctx.imageManager;
    if (!o || !im)
        return SENSOR_ERR_STREAM;
    if (!ctx.pixelRegion)
        return SENSOR_ERR_OUTSIDE;
    CRunRegion region;
    if (const int r = ctx.pixelRegion->BuildRegion(region, 1, 0); r != 0)
        return r;
    const _POINTPAIR w = im->GetWindow();
    region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    // The steps receive only the bounding box, so pixels inside the box but outside the region's
    // shape are filtered too.
    const CIntRect& b = region.bounds;
    const uint32_t c0 = CPackedPoint(b.x0, b.y0).ToWord();
    const uint32_t c1 = CPackedPoint(b.x1, b.y1).ToWord();
    CZORImage* source = im->GetCurrentImage() ? im->GetCurrentImage() : im->GetImage();
    if (!source)
        return SENSOR_ERR_REFERENCE;
    bool colour = source->IsColor();
    // The run works on a copy: a client may change the filter meanwhile.
    LockShared(-1);
    const CFilterWithAggregation filter = m_filter;
    const int32_t selected = SelectedStep;
    Unlock();
    int result = 0;
    if (filter.type != STEP_AGGREGATION) {
        if (StepMakesGrey(filter.type))
            colour = false;
        CZORImage* filtered = o->CreateFilteredImage(colour, m_name);
        result = filtered ? ProcessFilter(this, &ctx, source, filtered, c0, c1, filter, o->m_deadlines[0])
                          : int(SENSOR_ERR_MEMORY);
    } else {
        result = RunChain(ctx, *o, filter, selected, source, c0, c1, colour);
    }
    // A passed deadline takes precedence over the step's own result, and the images are dropped so
    // that a half-finished chain is not shown.
    if (Expired(o->m_deadlines[0])) {
        o->ReleaseImages();
        return SENSOR_ERR_TIMEOUT;
    }
    return result;
}

int CPreProcessingSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                                   CPort* port) {
    auto* o = static_cast<CPreProcessingOutput*>(base);
    if (!o || !image)
        return SENSOR_ERR_REFERENCE;
    LockShared(-1);
    const CFilterWithAggregation filter = m_filter;
    const int32_t selected = SelectedStep;
    Unlock();
    const bool chain = filter.type == STEP_AGGREGATION;
    // For a chain the histogram belongs to the selected step, so a missing or out-of-range
    // selection is an error.
    if (chain && (selected < 0 || selected >= static_cast<int>(filter.chain.size())))
        return SENSOR_ERR_STREAM;
    const CFilterItem& step = chain ? filter.chain[static_cast<size_t>(selected)] : filter;
    // Other step types have no histogram to show, which counts as success with nothing sent.
    if (step.type != STEP_LINEAR_STRETCH && step.type != STEP_BLOB_FILTER)
        return 0;
    // Turns the blob level from percent into a grey value, rounding down: 50 gives 50 * 255 / 100
    // = 127. Clamping first keeps the marker within 0 to 255.
    const int32_t marker =
        step.type == STEP_BLOB_FILTER ? std::clamp<int32_t>(step.blob.LevelPercent, 0, 100) * 255 / 100 : 0;
    CZORImage* current = image->GetCurrentImage() ? image->GetCurrentImage() : image->GetImage();
    uint32_t bins[256] = {};
    // A chain's step input may be gone by now, so the bins kept by RunChain are sent. A single
    // step's input is the current image, so it is counted afresh.
    if (chain) {
        const bool colour = current && current->IsColor();
        const std::vector<int32_t>* kept = nullptr;
        if (colour) {
            if (o->histograms.size() != 3 || kind < 26 || kind > 28)
                return SENSOR_ERR_STREAM;
            // Kinds 26 to 28 select the three colour planes, so kind 27 reads index 1. In the
            // single-step branch the same kind maps to plane 2, as planes count from 1.
            kept = &o->histograms[static_cast<size_t>(kind - 26)];
        } else {
            if (o->histograms.size() != 1)
                return SENSOR_ERR_STREAM;
            if (kind != 1)
                return 0;
            kept = &o->histograms[0];
        }
        for (size_t i = 0; i < 256 && i < kept->size(); ++i)
            bins[i] = static_cast<uint32_t>((*kept)[i]);
    } else {
        if (!current || !o->filtered)
            return SENSOR_ERR_REFERENCE;
        int plane = 0;
        if (current->IsColor() && kind >= 26 && kind <= 28)
            plane = kind - 25;
        else if (!current->IsColor() && kind == 1)
            plane = 4;
        else
            return SENSOR_ERR_STREAM;
        std::vector<int32_t> counted;
        const CZORImage& f = *o->filtered;
        // Counts the input over the extent of the filtered image rather than over the whole
        // picture.
        if (!PlaneHistogram(*current, plane, CIntRect(f.x0, f.y0, f.x1, f.y1), counted))
            return SENSOR_ERR_REFERENCE;
        for (size_t i = 0; i < 256; ++i)
            bins[i] = static_cast<uint32_t>(counted[i]);
    }
    return SendToolHistogram(*this, *image, *o, session, port, bins, marker, kind);
}

void RegisterFilterSensorModule() {
    // Built on the first call and kept until the program ends; further calls do nothing.
    static CCPreProcessingSensorModule63 module;
}
