/*
 * Turns a threshold selection into one threshold object and drives it over paths, profiles,
 * spokes, regions, rectangles and rows. The manager owns the object and a histogram that the
 * histogram-based objects read back through it. Configure comes first; a compute or binarise call
 * then gathers grey values if the histogram is still empty, lets the object find its level, and
 * GetStatistics reads results from both. The histogram is not tied to the data it came from, so it
 * must be reset before new data. The sensor output at the end owns a manager, configures it per
 * run and copies its level and statistics out afterwards.
 */
#include "vision/threshold/threshold_mgr.h"

#include "foundation/os/ks_os.h"
#include "foundation/stats/timing_statistic.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/zor_image.h"
#include "imaging/profile/smooth_line.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/threshold/thr_params.h"

#include <algorithm>
#include <new>

CThresholdMgr::CThresholdMgr() : m_histogram(CHistogramMgr::KIND_GREY) {}

CThresholdMgr::~CThresholdMgr() = default;

int CThresholdMgr::SetType(int code) {
    // An unchanged code keeps the existing object with its parameters and level, so callers that
    // need a fresh state must call Forget themselves, as Configure does. On failure below, m_type
    // keeps its old value; the m_object test then forces a new attempt.
    if (m_object && code == m_type)
        return 0;
    m_object.reset();
    if (!IsKnownThrType(code))
        return THR_ERR_NOT_OFFERED;
    CGenericThreshold* object = nullptr;
    // The flag bit does not influence which class is built, but the comparison above uses the full
    // code, so toggling only the flag still rebuilds the object.
    switch (code & ~THR_TYPE_FLAG) {
    case THR_TYPE_FIXED:
    case THR_TYPE_WINDOW:
    case THR_TYPE_FIXED_LOW:
        object = new (std::nothrow) CFixedThreshold;
        break;
    case THR_TYPE_PERCENT_CONTRAST:
        object = new (std::nothrow) CPercentContrastThr(this);
        break;
    case THR_TYPE_AUTOBIMODAL:
        object = new (std::nothrow) CAutobimodalThr(this);
        break;
    case THR_TYPE_ADAPTIVE:
        object = new (std::nothrow) CAdaptiveThreshold;
        break;
    case THR_TYPE_REFERENCE:
        object = new (std::nothrow) CReferenceThr;
        break;
    case THR_TYPE_GRADIENT_EDGE:
        object = new (std::nothrow) CGradientEdgeThr;
        break;
    default:
        // Known types without a case of their own end here; IsKnownThrType has already refused the
        // others.
        object = new (std::nothrow) COCRThreshold;
        break;
    }
    if (!object)
        return THR_ERR_OUTPUT_SIZE;
    m_object.reset(object);
    m_type = code;
    return 0;
}

int CThresholdMgr::Configure(const CThrMgrParams& selection, CSensor* owner, int selector, CAlarm* deadline) {
    if (const int r = SetType(selection.GetType()); r != 0)
        return r;
    m_flags = selection.GetFlags();
    if (const int r = m_object->Init(selection.GetParams(), owner, selector, deadline); r != 0)
        return r;
    // SetType may have kept the object from the previous run, so its computed level or measured
    // range is dropped along with the histogram. The parameters just read by Init stay.
    m_object->Forget();
    m_histogram.Reset();
    return 0;
}

int CThresholdMgr::SetFixedWindow(int low, int high) {
    m_object.reset();
    auto* fixed = new (std::nothrow) CFixedThreshold;
    if (!fixed)
        return THR_ERR_OUTPUT_SIZE;
    // Hundredths of a percent become grey levels, rounded down: 5000 gives 127 and 10000 gives
    // 255. A high below 40 becomes 0, which the fixed object takes as no upper level.
    fixed->SetWindow(low * 255 / 10000, high * 255 / 10000);
    m_object.reset(fixed);
    m_type = THR_TYPE_FLAG;
    // The fixed object can measure the range itself while binarising, so with this flag alone
    // MustCompute is false and no histogram pass is made.
    m_flags = THR_STAT_RANGE;
    m_object->Forget();
    m_histogram.Reset();
    return 0;
}

// Neither the object's level nor the histogram is cleared here when the type is unchanged; call
// Reset before moving to new data. The flags are stored even when SetType fails.
int CThresholdMgr::UsePercentContrast(uint32_t flags) {
    const int r = SetType(THR_TYPE_PERCENT_CONTRAST);
    m_flags = flags;
    return r;
}

int CThresholdMgr::SetPercent(int percent) {
    // The type test is what makes the static_cast below valid. m_object is tested as well because
    // m_type survives a failed SetType. A percent outside 0 to 10000 is ignored by the object, and
    // 0 is still returned.
    if ((m_type & ~THR_TYPE_FLAG) != THR_TYPE_PERCENT_CONTRAST || !m_object)
        return THR_ERR_NOT_OFFERED;
    static_cast<CPercentContrastThr*>(m_object.get())->SetPercent(percent);
    return 0;
}

void CThresholdMgr::SetCancel(CAlarm* deadline) {
    if (m_object)
        m_object->SetCancel(deadline);
}

// Makes the manager ready for new data while keeping type, flags and parameters. The alarm is a
// borrowed pointer, so it is detached here and has to be set again if the next pass should be
// cancellable.
void CThresholdMgr::Reset() {
    if (m_object) {
        m_object->Forget();
        m_object->SetCancel(nullptr);
    }
    m_histogram.Reset();
}

// A negative result is not a grey level: -1 means the object has none, and other values are error
// codes such as -8 for no object.
int CThresholdMgr::GetThreshold() {
    return m_object ? m_object->GetLevel() : THR_ERR_NO_OBJECT;
}

int CThresholdMgr::SetThresholdLevel(int level) {
    if (!m_object)
        return THR_ERR_NO_OBJECT;
    m_object->SetLevel(level);
    return 0;
}

int CThresholdMgr::BuildLookupTable(uint8_t* table, uint8_t below, uint8_t above) {
    return m_object ? m_object->BuildLut(table, below, above) : THR_ERR_NO_OBJECT;
}

// The bins stay owned by the histogram; null means there is no grey histogram.
int32_t* CThresholdMgr::GetHistogramBins() const {
    return m_histogram.GetGrey() ? m_histogram.GetGrey()->GetBins() : nullptr;
}

// Shared sequence behind the ComputeThresholdOver methods: fill gathers the given statistics into
// the histogram, then call lets the object work out its level from them. Only the result of call
// is returned; fill reports nothing.
template <class Fill, class Call> int CThresholdMgr::Compute(Fill&& fill, Call&& call) {
    if (!m_object)
        return THR_ERR_NO_OBJECT;
    uint32_t needed = m_object->NeededStatistics() | m_flags;
    const uint32_t held = m_object->ProvidedStatistics();
    if (Cancelled())
        return THR_ERR_CANCELLED;
    // Statistics the object already holds need no gathering. A fixed object that has measured its
    // range (0x02), asked for range and mean (0x03), leaves only the mean (0x01).
    needed &= ~held;
    // A histogram with content is reused as it stands, even if this call covers other data or asks
    // for further flags. Without a Reset in between, the level would come from the earlier data.
    if (needed && m_histogram.GetPixelCount() <= 0 && m_histogram.GetChannelCount(0) <= 0)
        fill(needed);
    m_pixelCount = std::max(m_histogram.GetPixelCount(), m_histogram.GetChannelCount(0));
    // Checked again because filling can take long; the object then never derives a level after a
    // cancel.
    if (Cancelled())
        return THR_ERR_CANCELLED;
    return call();
}

int CThresholdMgr::ComputeThresholdOverProfile(CImageDraw& context, const ISmoothLine& profile,
                                               const int* range) {
    return Compute(
        [&](uint32_t f) { m_histogram.AddProfile(f, profile.GetData(), profile.GetSize(), range); },
        [&] { return m_object->ComputeOverProfile(context, profile); });
}

bool CThresholdMgr::ProfileRangeIsSampleRange() const {
    const CHistogram* grey = m_histogram.GetGrey();
    // The cast also yields null when there is no object, so that case answers false. The exact
    // comparison means that a further requested statistic makes the answer false too.
    return m_flags == THR_STAT_RANGE && dynamic_cast<const CFixedThreshold*>(m_object.get()) != nullptr &&
           grey && !grey->GetExcludeZero() && grey->GetBinCount() >= 256;
}

int CThresholdMgr::ComputeThresholdOverPath(CImageDraw& context, CPackedPoint start, const int32_t* steps,
                                            int count, int sampling) {
    uint8_t** rows = context.GetRowTable();
    // Taken before Compute checks for an object, so start.y must be a valid row whenever the table
    // exists.
    const uint8_t* address = rows ? rows[start.y] + start.x : nullptr;
    return Compute([&](uint32_t f) { m_histogram.AddPath(rows, f, start, steps, count, sampling); },
                   [&] { return m_object->ComputeOverPath(context, address, steps, count, sampling); });
}

int CThresholdMgr::ComputeThresholdOverSpokes(CImageDraw& context, const CScanSet& spokes, int sampling) {
    return Compute([&](uint32_t f) { m_histogram.AddSpokes(context.GetRowTable(), f, spokes, sampling); },
                   [&] { return m_object->ComputeOverSpokes(context, spokes, sampling); });
}

int CThresholdMgr::ComputeThresholdOverRegion(CImageDraw& context, const CRunRegion& region,
                                              CPackedPoint first, CPackedPoint last, int xSampling,
                                              int ySampling) {
    return Compute(
        [&](uint32_t f) {
            m_histogram.AddRegion(context.GetRowTable(), f, first, last, region, xSampling, ySampling);
        },
        [&] { return m_object->ComputeOverRegion(context, region, first, last, xSampling, ySampling); });
}

int CThresholdMgr::ComputeThresholdOverRect(CImageDraw& context, const CIntRect& rect) {
    return Compute([&](uint32_t f) { m_histogram.AddRect(context.GetRowTable(), f, rect); },
                   [&] { return m_object->ComputeOverRect(context, rect); });
}

int CThresholdMgr::ComputeThresholdOverRows(const uint8_t* const* rows, const CIntRect& rect) {
    return Compute([&](uint32_t f) { m_histogram.AddRect(rows, f, rect); },
                   [&] { return m_object->ComputeOverRows(rows, rect); });
}

int CThresholdMgr::ComputeThresholdOverShapeSet(CImageDraw& context, const ISmoothLine* const* profiles,
                                                int count) {
    static CTimingStatistic* statistic =
        RegisterTimingStatistic("CThresholdMgr::ComputeThresholdOverShapeSet");
    const uint32_t started = KSGetMicroTicks();
    const int r = Compute(
        [&](uint32_t f) {
            // The first profile starts the histogram, so a null first entry leaves it empty even
            // if later entries are present. Later null entries are just skipped.
            if (!profiles || count <= 0 || !profiles[0])
                return;
            m_histogram.AddProfile(f, profiles[0]->GetData(), profiles[0]->GetSize());
            if (CHistogram* h = m_histogram.GetGrey())
                for (int i = 1; i < count; ++i)
                    if (profiles[i])
                        h->AccumulateProfile(profiles[i]->GetData(), profiles[i]->GetSize());
        },
        [&] {
            // Overrides the count Compute has just stored: the later profiles were added directly
            // to the grey histogram, past its manager, so the total is read from there.
            m_pixelCount = m_histogram.GetGrey() ? m_histogram.GetGrey()->GetTotal() : 0;
            // No single line stands for the whole set. Histogram-based objects ignore the argument
            // and use the gathered bins, so an empty line is enough.
            CSmoothLine empty;
            return m_object->ComputeOverProfile(context, empty);
        });
    // Unsigned subtraction keeps the duration right when the tick counter wraps: from 0xFFFFFFF0
    // to 0x10 gives 32.
    AddTimingSample(statistic, static_cast<int32_t>(KSGetMicroTicks() - started));
    return r;
}

// Decides whether a histogram pass must precede binarising: either the object needs statistics for
// its level, or a requested flag is beyond what it can measure itself. Fixed with range (0x02)
// needs none; adding mean (0x01) forces one. The caller must have checked m_object.
bool CThresholdMgr::MustCompute() {
    return m_object->NeededStatistics() != 0 || (m_flags & ~m_object->StatisticsCapability()) != 0;
}

// Common entry checks for the region binarisers, with the level computed over the region's whole
// box when needed. A missing target gives the same error as a missing object.
int CThresholdMgr::PrepareBinarize(CImageDraw& context, const CRunRegion& region, bool hasTarget) {
    if (!m_histogram.IsValid())
        return THR_ERR_OUTPUT_SIZE;
    if (!m_object || !hasTarget)
        return THR_ERR_NO_OBJECT;
    if (MustCompute()) {
        const CPackedPoint first(region.bounds.x0, region.bounds.y0),
            last(region.bounds.x1, region.bounds.y1);
        if (const int r = ComputeThresholdOverRegion(context, region, first, last, 10000, 10000); r != 0)
            return r;
    }
    if (Cancelled())
        return THR_ERR_CANCELLED;
    return 0;
}

int CThresholdMgr::BinarizeRegionToImage(CImageDraw& context, CZORImage* target, CPackedPoint origin,
                                         const CRunRegion& region, uint8_t below, uint8_t above) {
    if (const int r = PrepareBinarize(context, region, target != nullptr); r != 0)
        return r;
    return m_object->BinarizeRegionToImage(context, *target, origin, region, below, above);
}

int CThresholdMgr::BinarizeRegion(CImageDraw& context, uint8_t* const* target, CPackedPoint origin,
                                  const CRunRegion& region, uint8_t below, uint8_t above) {
    if (const int r = PrepareBinarize(context, region, target != nullptr); r != 0)
        return r;
    return m_object->BinarizeRegion(context, target, origin, region, below, above);
}

int CThresholdMgr::BinarizeRegionToRLE(CImageDraw& context, CRLEImage& image, const CRunRegion& region,
                                       uint8_t below, uint8_t above) {
    // The image is a reference, so there is no target pointer to test.
    if (const int r = PrepareBinarize(context, region, true); r != 0)
        return r;
    return m_object->BinarizeRegionToRLE(context, image, region, below, above);
}

int CThresholdMgr::BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep,
                                      const CIntRect& rect, int below, int above) {
    if (!m_object || !out || !rows)
        return THR_ERR_NO_OBJECT;
    if (MustCompute())
        if (const int r = ComputeThresholdOverRows(rows, rect); r != 0)
            return r;
    if (Cancelled())
        return THR_ERR_CANCELLED;
    return m_object->BinarizeRectToInts(rows, out, rowStep, rect, below, above);
}

int CThresholdMgr::BinarizeRectToBits(const uint8_t* const* rows, CBitImage& bits, const CIntRect& rect) {
    if (!m_object || !rows)
        return THR_ERR_NO_OBJECT;
    if (MustCompute())
        if (const int r = ComputeThresholdOverRows(rows, rect); r != 0)
            return r;
    if (Cancelled())
        return THR_ERR_CANCELLED;
    return m_object->BinarizeRectToBits(rows, bits, rect);
}

int CThresholdMgr::BinarizeImageRectToBits(CImageDraw& context, CBitImage& bits, const CIntRect& rect) {
    return BinarizeRectToBits(context.GetRowTable(), bits, rect);
}

int CThresholdMgr::BinarizePath(CImageDraw& context, const int32_t* steps, int count, CPackedPoint start,
                                CZorArray<uint8_t>& out, uint8_t below, uint8_t above) {
    uint8_t** rows = context.GetRowTable();
    // Must precede the rows[start.y] access in the final call.
    if (!m_object || !rows)
        return THR_ERR_NO_OBJECT;
    if (MustCompute())
        if (const int r = ComputeThresholdOverPath(context, start, steps, count, 10000); r != 0)
            return r;
    if (Cancelled())
        return THR_ERR_CANCELLED;
    return m_object->BinarizePath(context, steps, count, rows[start.y] + start.x, out, below, above);
}

// Combines two sources: the object fills the flags it holds, the histogram the remaining ones. On
// an error return the record may already contain the object's part.
int CThresholdMgr::GetStatistics(CChannelStatistics& record) {
    if (!m_object)
        return THR_ERR_NO_OBJECT;
    const uint32_t held = m_object->ProvidedStatistics();
    m_object->GetStatistics(record, m_flags & held);
    if (Cancelled())
        return THR_ERR_CANCELLED;
    const uint32_t rest = m_flags & ~held;
    if (rest) {
        // A requested statistic that neither the object holds nor a histogram pass has gathered is
        // reported as an error.
        if (m_histogram.GetPixelCount() <= 0 && m_histogram.GetChannelCount(0) <= 0)
            return THR_ERR_NO_OBJECT;
        m_histogram.GetStatistics(rest, &record);
    }
    return 0;
}

// ---- the thresholding output ----

CThresholdingSensorOutput::CThresholdingSensorOutput() {
    m_thresholding = 1;
    // The result is dropped here; if the manager could not be created, PrepareRun reports it
    // through its null check.
    ResetThreshold();
}

CThresholdingSensorOutput::~CThresholdingSensorOutput() = default;

int CThresholdingSensorOutput::ResetThreshold() {
    CSensorOutput::Reset();
    m_thresholdLevel = 0;
    m_statistics.Clear();
    // An existing manager is reused with its object and histogram untouched; Configure clears
    // those at the next run. After Clear this is where a new one is made.
    if (!m_manager)
        m_manager.reset(new (std::nothrow) CThresholdMgr);
    if (!m_manager || !m_manager->IsValid()) {
        m_manager.reset();
        return -64;
    }
    return 0;
}

int CThresholdingSensorOutput::PrepareRun(CSensor& sensor, CInspectionContext& ctx) {
    if (!m_manager)
        return SENSOR_ERR_INVALID;
    const int r = m_manager->Configure(sensor.m_threshold, &sensor, ctx.runKind, &ctx.deadlines1);
    // SetType returns this code when an object cannot be allocated, hence the memory error. Other
    // failures count as an invalid setup.
    if (r == THR_ERR_OUTPUT_SIZE)
        return SENSOR_ERR_MEMORY;
    return r != 0 ? int(SENSOR_ERR_INVALID) : 0;
}

void CThresholdingSensorOutput::Clear() {
    CSensorOutput::Clear();
    m_manager.reset();
}

void CThresholdingSensorOutput::UpdateStatistics() {
    if (!m_manager)
        return;
    // The result is not checked, so after a failure the statistics may be only partly updated. The
    // level is copied regardless and can be negative.
    m_manager->GetStatistics(m_statistics);
    m_thresholdLevel = m_manager->GetThreshold();
}
