/*
 * Measures the spectrum in the bounding box of the sensor's region, compares it with learned
 * spectra and fails the run when name, peak or score break their limits. RunInspect samples the
 * image, averages it with earlier ones, derives peak and colour, stores the result when an entry
 * is to be learned, then searches the list and fills the output that GetResult, Save, SendData and
 * DrawResults use. Commands arriving through Load edit the list and mark what a later run learns.
 * A normal run holds the sensor lock shared, a learning run and the list edits hold it
 * exclusively.
 */
#include "sensors/ident/spectro_sensor.h"

#include "comms/image/plot_data.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/color/color_tool_common.h"
#include "sensors/common/record_reader.h"
#include "sensors/sensor_modules.h"
#include "vision/color/color_data.h"
#include "vision/spectral/spectral_calibration.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// LoadAll, SaveAll and SendParams walk this array in order, so changing it changes the layout of
// stored sensors. Tag 0 falls through to the base class, tag 1 is this sensor's settings record.
const uint8_t kOwnTags[] = {0, 1};
constexpr int kLearningWaitMs = 200;
// On reaching this value the history counter goes back to the averaging length, not to 0, so that
// a full history still counts as full.
constexpr int32_t kHistoryRestart = 64000;
// Lies above a MaxMatchScore of up to 9999998, so a run that found no learned spectrum cannot pass
// such a limit.
constexpr int32_t kNoMatchDistance = 9999999;
constexpr int kColourSlots = CColorimetryTables::kSlots; // 360..780 nm by 10 nm

// The numbers are not a priority: RunInspect tests the name first, then intensity, location and
// score, and reports the first that fails.
enum : int {
    kErrPeakIntensity = -1,
    kErrPeakLocation = -2,
    kErrScore = -3,
    kErrName = -4,
};

// The third column is the id GetResult switches on. A type with a bracket marks a value that also
// needs the index in secondId: the entry for GoldenMean, a wavelength for LiveAverageAtWL, a
// sample position for LivePixelIntensity. A new row needs its case in GetResult and a new count in
// the assertion below.
const CResultDesc kResults[] = {
    {"EndWaveLength", "I", 718, -1, -1},       {"GoldenMean_C", "[I", 629, -1, -1},
    {"GoldenMean_H", "[I", 630, -1, -1},       {"GoldenMean_L", "[I", 626, -1, -1},
    {"GoldenMean_X", "[I", 714, -1, -1},       {"GoldenMean_Y", "[I", 715, -1, -1},
    {"GoldenMean_Z", "[I", 716, -1, -1},       {"GoldenMean_a", "[I", 627, -1, -1},
    {"GoldenMean_b", "[I", 628, -1, -1},       {"LiveAverageAtWL", "[I", 701, -1, -1},
    {"LiveMean_C", "I", 621, -1, -1},          {"LiveMean_H", "I", 622, -1, -1},
    {"LiveMean_L", "I", 618, -1, -1},          {"LiveMean_X", "I", 711, -1, -1},
    {"LiveMean_Y", "I", 712, -1, -1},          {"LiveMean_Z", "I", 713, -1, -1},
    {"LiveMean_a", "I", 619, -1, -1},          {"LiveMean_b", "I", 620, -1, -1},
    {"LivePeakIntensity", "I", 708, -1, -1},   {"LivePeakLocation", "I", 709, -1, -1},
    {"LivePixelIntensity", "[I", 719, -1, -1}, {"MatchIndex", "I", 69, -1, -1},
    {"MatchScore", "I", 70, -1, -1},           {"MatchSpectrumName", "LZOR/String;", 128, -1, -1},
    {"PeakIntensityChange", "I", 55, -1, -1},  {"PeakLocationChange", "I", 56, -1, -1},
    {"SpectrumSize", "I", 700, -1, -1},        {"StartWaveLength", "I", 717, -1, -1},
};
static_assert(std::size(kResults) == 28);

// Without a deadline a run never counts as expired.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

// Brings a sample of the 0 to 255 range to a scale of about 10000. A sample of 127 gives 127.5 *
// 10000 / 255 = 5000; because of the added half, a sample of 0 reads as 19.
int32_t Scaled(double sample) {
    return static_cast<int32_t>((sample + 0.5) * 10000.0 / 255.0);
}

// The colour values of a spectrum for the colour difference.
void LabOf(const CSpectroData& s, CColorData& c) {
    c.Init(1, -1);
    c.valid = true;
    c.labL = s.labL;
    c.labA = s.labA;
    c.labB = s.labB;
    c.chroma = s.chroma;
    c.hue = s.hue;
}

// Built at the first call and shared from then on. The language guarantees that a function's
// static is initialised once even when several runs arrive together.
const CColorimetryTables& Colorimetry() {
    static const CColorimetryTables tables;
    return tables;
}

class CCSpectroSensorModule99 : public CSensorModule {
public:
    CCSpectroSensorModule99() : CSensorModule(CSpectroSensor::kType, 1, "Spectrograph", 0) {}
    // Yields null instead of throwing when memory is short.
    CSensor* CreateSensor() override { return new (std::nothrow) CSpectroSensor(this); }
};

} // namespace

// ---- output ----

CSpectroOutput::~CSpectroOutput() = default;

// A matchIndex of -1 stands for no match, since 0 is the position of the first entry. The
// corrected image is left alone here; Clear is what frees it.
void CSpectroOutput::ResetResults() {
    peakIntensityChange = peakLocationChange = thirdChange = 0;
    matchScore = 0;
    matchIndex = -1;
    matchName = "";
    live.Init(-2);
}

void CSpectroOutput::Reset() {
    ResetResults();
    CSensorOutput::Reset();
}

void CSpectroOutput::Clear() {
    corrected.reset();
    live.Init(-2);
    CSensorOutput::Clear();
}

// Fifteen integers in fixed order come first, then the match position as one byte, the score and
// the quoted name. The name goes out with its terminating zero, hence the + 1, unlike the name in
// the settings record.
int CSpectroOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    int32_t first = 0, last = 0;
    live.GetWavelengthRange(&first, &last);
    for (int32_t v : {first, last, live.peakValue, live.peakWavelength, live.tristimulusX, live.tristimulusY,
                      live.tristimulusZ, live.labL, live.labA, live.labB, live.chroma, live.hue,
                      peakIntensityChange, peakLocationChange, thirdChange})
        s.WriteInt(v);
    s.WriteChar(static_cast<char>(matchIndex));
    s.WriteInt(matchScore);
    const CZORString quoted = QuoteString(matchName);
    s.Write(quoted, static_cast<int>(std::strlen(quoted)) + 1);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

// Both ids are cut to signed 16 bits, so a secondId of 0xFFFF becomes index -1. Ids without a case
// go to the base class. False means that the value does not exist, for example a sample position
// outside the live spectrum.
bool CSpectroOutput::GetResult(CResultValue& v, int resultId, int secondId) {
    const int id = static_cast<int16_t>(resultId);
    const int i = static_cast<int16_t>(secondId & 0xFFFF);
    switch (id) {
    case 55:
        v.number.i32 = peakIntensityChange;
        return true;
    case 56:
        v.number.i32 = peakLocationChange;
        return true;
    case 57:
        v.number.i32 = thirdChange;
        return true;
    case 69:
        v.number.i32 = matchIndex;
        return true;
    case 70:
        v.number.i32 = matchScore;
        return true;
    case 128:
        v.string = matchName;
        return true;
    case 618:
    case 619:
    case 620:
    case 621:
    case 622: {
        const int32_t values[5] = {live.labL, live.labA, live.labB, live.chroma, live.hue};
        v.number.i32 = values[id - 618];
        return true;
    }
    case 626:
    case 627:
    case 628:
    case 629:
    case 630:
    case 714:
    case 715:
    case 716: {
        const CSpectroData* s = list ? list->GetAt(i) : nullptr;
        if (!s)
            return false;
        const int32_t values[] = {s->labL, s->labA, s->labB, s->chroma, s->hue};
        const int32_t xyz[] = {s->tristimulusX, s->tristimulusY, s->tristimulusZ};
        v.number.i32 = id >= 714 ? xyz[id - 714] : values[id - 626];
        return true;
    }
    case 700:
        v.number.i32 = live.sampleCount;
        return true;
    case 701:
    case 719: {
        // Id 719 passes a sample position directly. Id 701 passes a wavelength, which is turned
        // into a pixel and then made relative to the first sampled one: pixel 120 with firstPixel
        // 100 reads sample 20.
        const int k = id == 719 ? i : GetSpectralCalibration().GetWavelengthPixel(i) - live.firstPixel;
        if (!live.samples || k < 0 || k >= live.sampleCount)
            return false;
        v.number.i32 = Scaled(live.samples[k]);
        return true;
    }
    case 708:
        v.number.i32 = live.peakValue * 10000 / 255;
        return true;
    case 709:
        v.number.i32 = live.peakWavelength;
        return true;
    case 711:
    case 712:
    case 713: {
        const int32_t xyz[] = {live.tristimulusX, live.tristimulusY, live.tristimulusZ};
        v.number.i32 = xyz[id - 711];
        return true;
    }
    case 717:
    case 718: {
        int32_t first = 0, last = 0;
        live.GetWavelengthRange(&first, &last);
        v.number.i32 = id == 717 ? first : last;
        return true;
    }
    default:
        return CSensorOutput::GetResult(v, resultId, secondId);
    }
}

// ---- sensor ----

CSpectroSensor::CSpectroSensor(CSensorModule* module) : CSensor(module) {}
CSpectroSensor::~CSpectroSensor() = default;

// An entry without samples is pending: it waits for a run to fill it. Returning a pending tail
// keeps repeated requests from piling up empty entries. With SingleSpectrum the old spectra go
// first, so the new entry is the only one. The caller must hold the exclusive lock, since entries
// may be deleted.
CSpectroData* CSpectroSensor::NewEntry() {
    CSpectroData* last = m_spectra.GetTail();
    if (last && last->sampleCount <= 0)
        return last;
    if (SingleSpectrum)
        m_spectra.RemoveAll();
    return m_spectra.AddNew();
}

// The caller must hold the exclusive lock. The index is rebuilt only when an entry was really
// removed.
void CSpectroSensor::DeleteAt(int i) {
    if (m_spectra.Remove(m_spectra.GetAt(i)))
        m_spectra.BuildIndex();
}

// Tag 1 carries the settings; the other tags handled here edit or mark learned spectra. Entry
// numbers are one-based in '*', '/' and '0' but zero-based in tag 3. Taking the exclusive lock
// makes a change wait for the runs in progress, which hold the lock to their end.
int CSpectroSensor::Load(CZorIStream& s, int tag) {
    CRecordReader r(s);
    switch (tag) {
    case 1: {
        LockExclusive(-1);
        r(SpectrumTeachInputBit)(ApplyGainReference)(NormalizePeak)(UseFovBalance)(SmoothWidth)(SmoothHeight);
        r(PeakWindow)(ComputeColor)(
            Illuminant)(AverageCount)(ReferenceTeachInputBit)(BackgroundTeachInputBit);
        r(SingleSpectrum)(PeakScaleTolerance)(
            UseCmc)(MaxPeakIntensityChange)(MaxPeakLocationChange)(MaxMatchScore);
        r(FourthLimit)(CheckSpectrumName)(SpectrumNameTeachInputBit);
        // The name follows the fixed fields, so it is read only once they have all arrived;
        // otherwise the old name stays.
        if (r.Ok())
            ExpectedSpectrumName = ReadQuotedString(s, -1);
        Unlock();
        return r.Ok() ? 0 : int(SENSOR_ERR_STREAM);
    }
    case 2: {
        // The number is read only to move past it; the list is emptied whatever it says.
        uint16_t ignored = 0;
        if (!r(ignored).Ok())
            return SENSOR_ERR_STREAM;
        LockExclusive(-1);
        m_spectra.RemoveAll();
        Unlock();
        return 0;
    }
    case 3: {
        int16_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        LockExclusive(-1);
        // A number equal to the count appends an entry and reads into it, so records 0, 1 and 2
        // sent after tag 2 build a list of three. A smaller number overwrites that entry, and a
        // negative one is refused with 1.
        if (n >= m_spectra.GetCount())
            m_spectra.AddNew();
        CSpectroData* target = n >= 0 ? m_spectra.GetAt(n) : nullptr;
        const bool ok = target && target->ReadSampleRange(s);
        Unlock();
        return ok ? 0 : 1;
    }
    case '*': {
        int16_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        LockExclusive(-1);
        // Only marks the entry; a later run learns it again and clears the mark. Number 3 marks
        // position 2, while 0 or a number beyond the list cancels an earlier mark.
        m_selected = n >= 1 && n <= m_spectra.GetCount() ? n - 1 : -1;
        Unlock();
        return 0;
    }
    case '-':
        LockExclusive(-1);
        NewEntry();
        Unlock();
        return 0;
    case '/': {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        if (n >= 1 && n <= m_spectra.GetCount()) {
            const CZORString name = ReadQuotedString(s, -1);
            LockExclusive(-1);
            if (CSpectroData* e = m_spectra.GetAt(n - 1))
                e->SetName(name);
            Unlock();
        }
        return 0;
    }
    case '0': {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        LockExclusive(-1);
        // Zero or less empties the list, and a number beyond the count changes nothing.
        if (n <= 0)
            m_spectra.RemoveAll();
        else if (n <= m_spectra.GetCount())
            DeleteAt(n - 1);
        Unlock();
        return 0;
    }
    case '1': {
        std::vector<uint8_t> flags;
        if (const int e = ReadColorToolFlags(s, flags); e != 0)
            return e;
        LockExclusive(-1);
        // Runs from the end because a deletion moves the later entries down: with positions 1 and
        // 3 flagged, removing 3 first leaves 1 in its place. Flags beyond the end of the list are
        // ignored.
        for (int i = std::min<int>(static_cast<int>(flags.size()), m_spectra.GetCount()) - 1; i >= 0; --i)
            if (flags[size_t(i)])
                DeleteAt(i);
        Unlock();
        return 0;
    }
    case 'C':
    case 'D': {
        std::vector<uint8_t> flags;
        const int e = ReadColorToolFlags(s, flags);
        LockExclusive(-1);
        m_selection = flags;
        Unlock();
        return e;
    }
    default:
        return CSensor::Load(s, tag);
    }
}

// The record has no field names, so the order and widths here must stay those that case 1 of Load
// reads.
int CSpectroSensor::Save(CZorOStream& s, int tag) {
    if (tag != 1)
        return CSensor::Save(s, tag);
    s.WriteChar(SpectrumTeachInputBit);
    s.WriteBool(ApplyGainReference);
    s.WriteBool(NormalizePeak);
    s.WriteBool(UseFovBalance);
    s.WriteUChar(SmoothWidth);
    s.WriteUChar(SmoothHeight);
    s.WriteUInt(PeakWindow);
    s.WriteBool(ComputeColor);
    s.WriteUChar(Illuminant);
    s.WriteUChar(AverageCount);
    s.WriteChar(ReferenceTeachInputBit);
    s.WriteChar(BackgroundTeachInputBit);
    s.WriteBool(SingleSpectrum);
    s.WriteUChar(PeakScaleTolerance);
    s.WriteBool(UseCmc);
    s.WriteInt(MaxPeakIntensityChange);
    s.WriteInt(MaxPeakLocationChange);
    s.WriteInt(MaxMatchScore);
    s.WriteInt(FourthLimit);
    s.WriteBool(CheckSpectrumName);
    s.WriteChar(SpectrumNameTeachInputBit);
    const CZORString quoted = QuoteString(ExpectedSpectrumName);
    s.Write(quoted, static_cast<int>(std::strlen(quoted)));
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

// The learned spectra follow the tagged records in the stream, so they can be read only after
// these have loaded without error.
int CSpectroSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Load(s, kOwnTags[i]);
    if (r == 0) {
        LockExclusive(-1);
        r = m_spectra.Read(s) == 0 ? 0 : int(SENSOR_ERR_STREAM);
        Unlock();
    }
    // A flag left set would make each later Inspect sleep and return without a result.
    m_learning = false;
    return r;
}

int CSpectroSensor::SaveAll(CZorOStream& s) {
    int r = CSensor::SaveAll(s);
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Save(s, kOwnTags[i]);
    if (r == 0)
        r = m_spectra.Write(s) == 0 ? 0 : int(SENSOR_ERR_STREAM);
    return r;
}

int CSpectroSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    if (const int r = SendTags(session, kOwnTags, static_cast<int>(sizeof kOwnTags)); r != 0)
        return r;
    // Held over the whole transfer, so that no edit removes an entry while it is being sent.
    LockShared(-1);
    m_spectra.SendAll(session);
    Unlock();
    return 0;
}

void CSpectroSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kResults, static_cast<int>(std::size(kResults)));
}

int CSpectroSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CSpectroOutput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    // Another run learning right now: this one does not inspect.
    if (m_learning) {
        KSSleep(kLearningWaitMs);
        return 0;
    }
    return RunInspect(ctx, *o);
}

// Fills o.live from box b of the image. With UseFovBalance and a valid background the box is first
// corrected into an image of its own, which the output owns so that DrawResults can show it;
// otherwise the image is sampled as it is. The correction calls only report success or failure, so
// the deadline is asked afterwards to tell a timeout from another failure.
int CSpectroSensor::Sample(CInspectionContext& ctx, CSpectroOutput& o, const CIntRect& b, CAlarm* deadline) {
    CImageDraw* im = ctx.imageManager;
    CZORImage* image = im->GetCurrentImage() ? im->GetCurrentImage() : im->GetImage();
    if (!image)
        return SENSOR_ERR_REFERENCE;
    const CPackedPoint c0(b.x0, b.y0), c1(b.x1, b.y1);
    CFOVBalance& balance = GetFOVBalance();
    o.corrected.reset();
    CZORImage* source = image;
    if (UseFovBalance && balance.IsBackgroundValid()) {
        CZORImage* copy = nullptr;
        if (!image->CreateSameKind(&copy) || !copy)
            return SENSOR_ERR_MEMORY;
        o.corrected.reset(copy);
        if (!copy->SetWindow(c0, c1, image->bytesPerPixel))
            return SENSOR_ERR_MEMORY;
        copy->Fill(0);
        if (!balance.SubtractBackground(image, copy, c0.ToWord(), c1.ToWord(), true, deadline))
            return Expired(deadline) ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_MEMORY);
        if (ApplyGainReference && balance.IsReferenceValid()) {
            CZORImage* gained = nullptr;
            if (!copy->CreateSameKind(&gained) || !gained)
                return SENSOR_ERR_MEMORY;
            // The gain step reads the background-corrected copy and writes a second image, so the
            // copy has to live until the step is done. Only then does the move into o.corrected
            // free it.
            std::unique_ptr<CZORImage> owned(gained);
            if (!gained->SetWindow(c0, c1, image->bytesPerPixel) ||
                !balance.ApplyReference(copy, gained, c0.ToWord(), c1.ToWord(), deadline))
                return Expired(deadline) ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_MEMORY);
            o.corrected = std::move(owned);
        }
        source = o.corrected.get();
    }
    CSpectrograph spectrograph;
    spectrograph.flatField = UseFovBalance;
    spectrograph.applyGain = UseFovBalance && ApplyGainReference;
    // Computing colour switches smoothing off by forcing a box of 1 by 1. A stored size of 0 is
    // also raised to 1.
    spectrograph.boxWidth = ComputeColor ? 1 : std::max<uint8_t>(SmoothWidth, 1);
    spectrograph.boxHeight = ComputeColor ? 1 : std::max<uint8_t>(SmoothHeight, 1);
    const int r = spectrograph.SampleSpectrum(source->GetRows(), source->x1 + 1, source->y1 + 1, c0.ToWord(),
                                              c1.ToWord(), deadline);
    if (r != 0)
        return r;
    o.live.Init(-2);
    if (!o.live.CopyFrom(spectrograph, false))
        return SENSOR_ERR_MEMORY;
    return 0;
}

// Replaces the live samples by the mean of the last AverageCount images, this one included. Until
// that many are stored, or when a stored spectrum differs in length, the live spectrum stays
// unaveraged. The caller holds m_historyLock, because normal runs share the sensor lock and may
// get here together.
void CSpectroSensor::Average(CSpectroData& live, bool changed) {
    if (AverageCount <= 1)
        return;
    const int n = AverageCount;
    // Only a new image enters the history; a repeated run on the same one would otherwise be
    // weighted twice. With AverageCount 4 the images go to slots 0, 1, 2, 3 and then 0 again, each
    // overwriting the oldest. The copy is taken before averaging, so means are never averaged
    // again.
    if (changed) {
        const int slot = m_historyCounter % n;
        while (m_history.GetCount() <= slot && m_history.GetCount() < n)
            if (!m_history.AddNew())
                return;
        if (CSpectroData* h = m_history.GetAt(slot))
            h->CopyFrom(live, false);
        if (++m_historyCounter >= kHistoryRestart)
            m_historyCounter = n;
    }
    if (m_historyCounter < n || m_history.GetCount() < n)
        return;
    // All lengths are checked before the first sample is written, so the live spectrum is never
    // left partly averaged.
    for (int k = 0; k < n; ++k)
        if (m_history.GetAt(k)->sampleCount != live.sampleCount || !m_history.GetAt(k)->samples)
            return;
    for (int j = 0; j < live.sampleCount; ++j) {
        double sum = 0;
        for (int k = 0; k < n; ++k)
            sum += m_history.GetAt(k)->samples[j];
        live.samples[j] = sum / n;
    }
}

// Runs in a fixed order: teach the balance, pick a learn target, sample, average, derive peak and
// colour, store the target, match, judge. Returns 0 for a pass, a kErr code for a broken limit, or
// a sensor error when no verdict was reached.
int CSpectroSensor::RunInspect(CInspectionContext& ctx, CSpectroOutput& o) {
    CImageDraw* im = ctx.imageManager;
    CAlarm* deadline = o.m_deadlines[0];
    const bool counted = ctx.runKind == RUN_LIVE;

    bool newEntry = false;
    if (counted) {
        // With both configured only the background input acts.
        const int8_t bit = BackgroundTeachInputBit >= 0 ? BackgroundTeachInputBit : ReferenceTeachInputBit;
        // Teaching comes before sampling, so with UseFovBalance this same run is already corrected
        // with the new data. The lock is released before the result is tested, so the early return
        // does not keep it.
        if (bit >= 0 && IsTrainingRequested(im, bit)) {
            LockExclusive(-1);
            CFOVBalance& balance = GetFOVBalance();
            CZORImage* source = im->GetSourceImage();
            if (BackgroundTeachInputBit >= 0)
                balance.TeachBackground(source);
            else
                balance.TeachReference(source);
            const bool saved = balance.SaveNow();
            Unlock();
            if (!saved)
                return SENSOR_ERR_MEMORY;
        }
        newEntry = SpectrumTeachInputBit >= 0 && IsTrainingRequested(im, SpectrumTeachInputBit);
    }

    // The learn target (a selected entry to learn again, a new entry of the teach input, or a
    // pending last entry) is picked under the exclusive lock, which a learning run keeps to its
    // end so that no client edit takes the entry away meanwhile.
    LockExclusive(-1);
    CSpectroData* target = nullptr;
    // A marked entry wins over the teach input, and the teach input over a pending tail. The mark
    // is cleared even when its entry no longer exists, so it takes effect for one run only.
    if (m_selected >= 0) {
        target = m_spectra.GetAt(m_selected);
        m_selected = -1;
        if (!target) {
            Unlock();
            return SENSOR_ERR_MEMORY;
        }
    } else if (newEntry) {
        target = NewEntry();
        if (!target) {
            Unlock();
            return SENSOR_ERR_MEMORY;
        }
    } else if (CSpectroData* last = m_spectra.GetTail(); last && last->sampleCount <= 0) {
        target = last;
    }
    if (target) {
        m_learning = true;
        // Learning runs are timed by the second deadline, the others by the first.
        deadline = o.m_deadlines[1];
    } else {
        // Nothing picked under the exclusive lock is carried across this gap, as there is no
        // target; the rest of the run reads settings and list under the shared lock.
        Unlock();
        LockShared(-1);
    }
    // Every way out of the run ends its learning and releases the lock: a learning run cut short
    // must not leave later runs waiting and returning without an inspection.
    struct Finish {
        CSpectroSensor* s;
        bool learning;
        // The flag is cleared while the lock is still held. In the other order the next learning
        // run could take the lock and set the flag, only to have it wiped here.
        ~Finish() {
            if (learning)
                s->m_learning = false;
            s->Unlock();
        }
    } finish{this, target != nullptr};

    // Runs of other buffers share the history and the drawn box.
    bool changed;
    {
        std::lock_guard<std::mutex> history(m_historyLock);
        const int imageIndex = im->GetImageIndex();
        changed = imageIndex != m_previousImage;
        // After a learning run the index is forgotten, so the next run counts its image as new
        // even if it is the same one.
        m_previousImage = target ? -1 : imageIndex;
    }

    if (!ctx.pixelRegion)
        return SENSOR_ERR_OUTSIDE;
    CRunRegion region;
    if (const int r = ctx.pixelRegion->BuildRegion(region, 1, 0); r != 0)
        return r;
    const _POINTPAIR w = im->GetWindow();
    // The region is cut to the image window before its bounds are taken. Sampling uses this
    // bounding rectangle, not the exact shape of the region.
    region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    const CIntRect b = region.bounds;
    {
        std::lock_guard<std::mutex> history(m_historyLock);
        m_box[0] = b.x0;
        m_box[1] = b.y0;
        m_box[2] = b.x1;
        m_box[3] = b.y1;
    }

    if (const int r = Sample(ctx, o, b, deadline); r != 0)
        return r;
    CSpectroData& live = o.live;
    {
        std::lock_guard<std::mutex> history(m_historyLock);
        Average(live, changed);
    }
    // Peak and range are taken after averaging, so they describe the same samples that are learned
    // and matched below.
    live.FindPeak();
    live.GetWavelengthRange(&live.firstWavelength, &live.lastWavelength);
    // A learning run computes colour even with ComputeColor off, because the colour comparison
    // below reads these values from the learned entry too. The range of 360 to 780 by 10 gives
    // (780 - 360) / 10 + 1 = 43 slots and must agree with the size of the tables.
    if (ComputeColor || target) {
        uint8_t resampled[kColourSlots];
        if (live.Resample(resampled, kColourSlots, 360, 780, 10))
            Colorimetry().ComputeTristimulus(resampled, &live.tristimulusX, &live.tristimulusY,
                                             &live.tristimulusZ, &live.labL, &live.labA, &live.labB,
                                             &live.chroma, &live.hue, Illuminant);
    }
    // Stored before the search, so a learning run already finds its own new entry in the list, and
    // before the deadline test, so a timeout there does not undo the learning.
    if (target && !target->CopyFrom(live, false))
        return SENSOR_ERR_MEMORY;
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;

    // The cap also keeps a large unsigned PeakWindow from becoming negative in the cast.
    m_spectra.SetMatchParams(NormalizePeak ? 1 : 0,
                             static_cast<int32_t>(std::min<uint32_t>(PeakWindow, 100000)));
    int32_t distance = 0, position = -1;
    const CSpectroData* match = m_spectra.FindNearest(live, PeakScaleTolerance, &distance, &position);
    // The nearest entry is still chosen by its spectrum; the colour difference only replaces the
    // score. MaxMatchScore is therefore measured on another scale when ComputeColor is on.
    if (match && ComputeColor) {
        CColorData matched, sample;
        LabOf(*match, matched);
        LabOf(live, sample);
        int32_t diff[3];
        distance = matched.Distance(sample, UseCmc ? 3 : 2, 0, 0, 0, 0, diff);
    }
    // Without a learned spectrum the score is the search's start distance.
    o.matchScore = match ? distance : kNoMatchDistance;
    o.matchIndex = static_cast<int8_t>(position);
    if (match) {
        // A stored spectrum's peak comes from the product file: the change saturates rather than
        // wraps, so a wild value still fails its limit.
        const auto change = [](int32_t now, int32_t then) {
            const int64_t d = int64_t(now) - then;
            // The lower bound is -INT32_MAX and not INT32_MIN, because the limit tests below take
            // std::abs of the result, which is undefined for INT32_MIN.
            return static_cast<int32_t>(std::clamp<int64_t>(d, -INT32_MAX, INT32_MAX));
        };
        o.peakIntensityChange = change(live.peakValue, match->peakValue);
        o.peakLocationChange = change(live.peakWavelength, match->peakWavelength);
        o.matchName = match->GetName();
    } else {
        // A run without a match passes the name check only if "NONE" is itself the expected name.
        o.matchName = "NONE";
    }

    // The first broken limit decides, and a negative limit switches its test off. The intensity
    // change is scaled before the comparison: 51 becomes 51 * 10000 / 255 = 2000, which passes a
    // limit of 2000 and fails 1999. The product is formed in 64 bits, as a saturated change would
    // overflow 32.
    int status = 0;
    if (CheckSpectrumName && std::strcmp(o.matchName, ExpectedSpectrumName) != 0)
        status = kErrName;
    else if (MaxPeakIntensityChange >= 0 &&
             static_cast<int64_t>(std::abs(o.peakIntensityChange)) * 10000 / 255 > MaxPeakIntensityChange)
        status = kErrPeakIntensity;
    else if (MaxPeakLocationChange >= 0 && std::abs(o.peakLocationChange) > MaxPeakLocationChange)
        status = kErrPeakLocation;
    else if (MaxMatchScore >= 0 && o.matchScore > MaxMatchScore)
        status = kErrScore;

    if (CheckSpectrumName && counted && SpectrumNameTeachInputBit >= 0 &&
        IsTrainingRequested(im, SpectrumNameTeachInputBit) && o.matchIndex >= 0) {
        SetProductModified(1);
        ExpectedSpectrumName = o.matchName;
    }
    // A run past its deadline reports the timeout in place of its verdict.
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    return status;
}

// Sends the live spectrum as one byte per wavelength step, with its scale and range in the axis
// values. For a kind other than 0 and 16 the bytes stay zero.
int CSpectroSensor::SendData(CImageDraw* im, CSensorOutput* base, int kind, TMState* session, CPort* port) {
    auto* o = static_cast<CSpectroOutput*>(base);
    if (!o || !im || !session || !session->reply || !port)
        return SENSOR_ERR_STREAM;
    const CSpectroData& live = o->live;
    if (live.sampleCount <= 0 || !live.samples)
        return SENSOR_ERR_OUTSIDE;
    int32_t first = 0, last = 0;
    live.GetWavelengthRange(&first, &last);
    // Limits the series to 1000 bytes. A reversed range gives a count of 0 and so an empty series.
    first = std::clamp(first, 0, 999);
    last = std::clamp(last, 0, 999);
    const int count = last >= first ? last - first + 1 : 0;
    std::vector<uint8_t> series;
    if (count > 0) {
        series.assign(size_t(count), 0);
    }
    // Chosen so that the peak fits a byte: a peak of 1000 gives 1000 / 256 + 1 = 4 and is sent as
    // 250, while peaks up to 255 are sent unscaled. The divisor goes out in axis[0], so the
    // receiver can scale back.
    const int32_t divisor = live.peakValue / 256 + 1;
    if (kind == 0 || kind == 16) {
        const CSpectralCalibration& cal = GetSpectralCalibration();
        for (int k = 0; k < count; ++k) {
            // A wavelength outside the sampled pixels takes the first or last sample.
            const int j =
                std::clamp(cal.GetWavelengthPixel(first + k) - live.firstPixel, 0, live.sampleCount - 1);
            series[size_t(k)] =
                static_cast<uint8_t>(std::clamp<int64_t>(int64_t(live.samples[j]) / divisor, 0, 255));
        }
    }
    PlotSeries s;
    s.slot = im->GetImageIndex();
    s.productHandle = static_cast<int16_t>(GetProductHandle(m_product));
    s.sensorId = static_cast<int16_t>(m_id);
    s.selector = o->m_outputNumber;
    s.stream = session->reply;
    s.port = port;
    s.axis[0] = divisor;
    s.axis[1] = live.peakValue;
    s.axis[2] = first;
    s.axis[3] = last;
    return SendRawByteSeries(s, series.data(), count) < 0 ? int(SENSOR_ERR_STREAM) : 0;
}

int CSpectroSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CSpectroOutput*>(base);
    if (!o || !ctx.imageManager)
        return 0;
    LockShared(-1);
    // The corrected image still belongs to the output, which must outlive the use of it as work
    // image.
    if (o->corrected)
        ctx.imageManager->SetWorkImage(o->corrected.get());
    // RunInspect records the box before it samples, so the box is drawn even when sampling failed.
    if (m_box[0] >= 0 && ctx.imageManager->CheckRect(m_box[0], m_box[1], m_box[2], m_box[3]) == 0)
        ctx.imageManager->DrawPackedRect(CPackedPoint(m_box[0], m_box[1]), CPackedPoint(m_box[2], m_box[3]),
                                         0, GetDrawColors().Green);
    Unlock();
    return 0;
}

// The module is constructed by the first call, and further calls add nothing. Being static, it
// outlives the call, as the sensors it creates are given a pointer to it.
void RegisterSpectroSensorModule() {
    static CCSpectroSensorModule99 module;
}
