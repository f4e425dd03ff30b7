/*
 * Measures the colour statistics of a region, finds the nearest entry in a list of learned colours
 * and judges the differences against limits. Client records arrive through Load, which edits the
 * list and settings under the exclusive lock. A run goes from Inspect to RunInspect, which fills
 * either a list entry to be learned or a local colour, and then to Match, which writes the outcome
 * into the output object. Result queries, drawing and the histogram reply work from that output
 * afterwards. A list entry whose pixelCount is still -1 counts as not yet learned.
 */
#include "sensors/color/color_mon_sensor.h"

#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/color/color_tool_common.h"
#include "sensors/common/record_reader.h"
#include "sensors/common/region_histogram.h"
#include "sensors/sensor_modules.h"
#include "vision/histogram/histogram_mgr.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

const uint8_t kOwnTags[] = {0, 1, 2};
// Tag 2, the whole list, is saved and loaded but not sent here, because SendParams passes the
// colours on through SendAll.
const uint8_t kSendTags[] = {0, 1};

// Each row needs a branch under the same id in GetResult or ColourValue. The "[I" rows are arrays
// over the learned colours and are read one entry at a time through the index argument.
const CResultDesc kColorMonResults[] = {
    {"ColorChange.First", "I", 55, -1, -1},
    {"ColorChange.Second", "I", 56, -1, -1},
    {"ColorChange.Third", "I", 57, -1, -1},
    {"Golden.Mean.Blue", "[I", 625, -1, -1},
    {"Golden.Mean.C", "[I", 629, -1, -1},
    {"Golden.Mean.Cyan", "[I", 641, -1, -1},
    {"Golden.Mean.Green", "[I", 624, -1, -1},
    {"Golden.Mean.H", "[I", 630, -1, -1},
    {"Golden.Mean.Intensity", "[I", 631, -1, -1},
    {"Golden.Mean.L", "[I", 626, -1, -1},
    {"Golden.Mean.Magenta", "[I", 642, -1, -1},
    {"Golden.Mean.Red", "[I", 623, -1, -1},
    {"Golden.Mean.Yellow", "[I", 643, -1, -1},
    {"Golden.Mean.a", "[I", 627, -1, -1},
    {"Golden.Mean.b", "[I", 628, -1, -1},
    {"Golden.StdDev.Blue", "[I", 638, -1, -1},
    {"Golden.StdDev.Green", "[I", 637, -1, -1},
    {"Golden.StdDev.Intensity", "[I", 639, -1, -1},
    {"Golden.StdDev.Red", "[I", 636, -1, -1},
    {"IntensityChange", "I", 54, -1, -1},
    {"Live.Contrast.Intensity", "I", 649, -1, -1},
    {"Live.Max.Intensity", "I", 648, -1, -1},
    {"Live.Mean.Blue", "I", 615, -1, -1},
    {"Live.Mean.C", "I", 621, -1, -1},
    {"Live.Mean.Cyan", "I", 644, -1, -1},
    {"Live.Mean.Green", "I", 614, -1, -1},
    {"Live.Mean.H", "I", 622, -1, -1},
    {"Live.Mean.Intensity", "I", 616, -1, -1},
    {"Live.Mean.L", "I", 618, -1, -1},
    {"Live.Mean.Magenta", "I", 645, -1, -1},
    {"Live.Mean.Red", "I", 613, -1, -1},
    {"Live.Mean.Yellow", "I", 646, -1, -1},
    {"Live.Mean.a", "I", 619, -1, -1},
    {"Live.Mean.b", "I", 620, -1, -1},
    {"Live.Min.Intensity", "I", 647, -1, -1},
    {"Live.StdDev.Blue", "I", 634, -1, -1},
    {"Live.StdDev.Green", "I", 633, -1, -1},
    {"Live.StdDev.Intensity", "I", 635, -1, -1},
    {"Live.StdDev.Red", "I", 632, -1, -1},
    {"MatchColorName", "LZOR/String;", 128, -1, -1},
    {"MatchIndex", "I", 69, -1, -1},
    {"MatchScore", "I", 70, -1, -1},
    {"NumGoldenColors", "I", 35, -1, -1},
};
static_assert(std::size(kColorMonResults) == 43);

// Optical density times 100, that is 100 * log10(255 / mean), cut to an integer: a mean of 255
// gives 0 and 127.5 gives 30. The guard keeps zero out of the logarithm, so a fully black channel
// also reports 0.
int Density(double mean) {
    if (mean <= 0.0)
        return 0;
    return static_cast<int>((std::log10(255.0) - std::log10(mean)) * 100.0);
}

// Live and golden values of one colour by result id (the live ids; golden ids are mapped on them).
bool ColourValue(CColorData& c, int liveId, CResultValue& v) {
    // The order red, green, blue, grey matches the order of the ids, so an id minus the first of
    // its group is the index: 615 - 613 = 2 is blue. A channel without statistics is a null
    // pointer and makes the query fail.
    const CChannelStatistics* channel[4] = {c.redStats.get(), c.greenStats.get(), c.blueStats.get(),
                                            c.greyStats.get()};
    switch (liveId) {
    case 613:
    case 614:
    case 615:
    case 616:
        if (!channel[liveId - 613])
            return false;
        v.number.i32 = ColorToolScaled(channel[liveId - 613]->mean);
        return true;
    case 618:
    case 619:
    case 620:
    case 621:
    case 622: {
        // Lab, chroma and hue exist only for valid colour data; a grey measurement answers false.
        if (c.colorMode != 1 || !c.valid)
            return false;
        // Both fields at -1 mean the derived values were not computed yet. RunInspect skips that
        // work for some compare methods, so it is made up for here on the first query.
        if (c.labL == -1 && c.chroma == -1)
            c.UpdateDerived();
        const int32_t values[5] = {c.labL, c.labA, c.labB, c.chroma, c.hue};
        v.number.i32 = values[liveId - 618];
        return true;
    }
    case 632:
    case 633:
    case 634:
    case 635:
        if (!channel[liveId - 632])
            return false;
        v.number.i32 = channel[liveId - 632]->deviation;
        return true;
    case 644:
    case 645:
    case 646:
        if (!channel[liveId - 644])
            return false;
        // Cyan, magenta and yellow are the densities of their complements: 644 reads red, 645
        // green and 646 blue.
        v.number.i32 = Density(channel[liveId - 644]->mean);
        return true;
    case 647:
    case 648:
    case 649: {
        const CChannelStatistics* g = channel[3];
        if (!g)
            return false;
        const int bytes[3] = {g->minimum, g->maximum, g->range};
        // Stretches a byte to the range 0 to 10000: 51 becomes 2000 and 255 becomes 10000.
        v.number.i32 = bytes[liveId - 647] * 10000 / 255;
        return true;
    }
    default:
        return false;
    }
}

// The live id that a golden id reads.
int LiveIdOfGolden(int id) {
    // The offsets differ by group because the two id ranges are not parallel: 624 maps to 614, 628
    // to 620, 638 to 634 and 641 to 644. An id outside the groups, such as 640, gives -1, which
    // GetResult takes as "not a golden value".
    switch (id) {
    case 623:
    case 624:
    case 625:
        return id - 10;
    case 631:
        return 616;
    case 626:
    case 627:
    case 628:
    case 629:
    case 630:
        return id - 8;
    case 636:
    case 637:
    case 638:
        return id - 4;
    case 639:
        return 635;
    case 641:
    case 642:
    case 643:
        return id + 3;
    default:
        return -1;
    }
}

class CCColorMonSensorModule105 : public CSensorModule {
public:
    CCColorMonSensorModule105() : CSensorModule(CColorMonSensor::kType, 1, "Color Monitoring", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CColorMonSensor(this); }
};

} // namespace

// ---- output ----

void CColorMonOutput::ResetResults() {
    intensityChange = 0;
    changes[0] = changes[1] = changes[2] = 0;
    matchScore = 0;
    // Zero is a valid list index, so -1 stands for no match.
    matchIndex = -1;
    live.Clear();
    live.SetName("");
    for (int16_t& b : box)
        b = -1;
}

void CColorMonOutput::Reset() {
    ResetResults();
    CSensorOutput::Reset();
}

// Empties only the live colour and the base part; the match numbers and the box keep their values
// until Reset.
void CColorMonOutput::Clear() {
    live.Clear();
    CSensorOutput::Clear();
}

int CColorMonOutput::Save(CZorOStream& s) {
    // The order and widths of these writes are the record's format. The match index takes a single
    // signed byte.
    CSensorOutput::Save(s);
    s.WriteInt(intensityChange);
    for (int32_t c : changes)
        s.WriteInt(c);
    s.WriteChar(static_cast<char>(matchIndex));
    s.WriteInt(matchScore);
    s.WriteUChar(compareMethod);
    live.Write(s);
    return 0;
}

bool CColorMonOutput::GetResult(CResultValue& v, int resultId, int index) {
    const int16_t id = static_cast<int16_t>(resultId);
    switch (id) {
    case 54:
        v.number.i32 = intensityChange;
        return true;
    case 55:
    case 56:
    case 57:
        v.number.i32 = changes[id - 55];
        return true;
    case 69:
        v.number.i32 = matchIndex;
        return true;
    case 70:
        v.number.i32 = matchScore;
        return true;
    case 128:
        v.string = live.GetName();
        return true;
    case 35:
        v.number.i32 = list ? list->GetCount() : 0;
        return true;
    default:
        break;
    }
    // Golden values come from the list entry at index, live ones from the output's own copy; both
    // share ColourValue. The index is cut to 16 signed bits, so 0xFFFF becomes -1.
    if (const int liveId = LiveIdOfGolden(id); liveId >= 0) {
        const int i = static_cast<int16_t>(index & 0xFFFF);
        CColorData* c = list ? list->GetAt(i) : nullptr;
        return c && ColourValue(*c, liveId, v);
    }
    // 617 lies inside the first range but has no case in ColourValue, so it goes to the base
    // class.
    if ((id >= 613 && id <= 622 && id != 617) || (id >= 632 && id <= 635) || (id >= 644 && id <= 649))
        return ColourValue(live, id, v);
    return CSensorOutput::GetResult(v, resultId, index);
}

// ---- sensor ----

CColorMonSensor::CColorMonSensor(CSensorModule* module) : CSensor(module) {
    m_colors.AddNew();
}

CSensorOutput* CColorMonSensor::CreateOutput() {
    // The output keeps a pointer to this list, so the sensor must outlive it, and golden results
    // show the list as it stands at the time of the query.
    return new (std::nothrow) CColorMonOutput(&m_colors);
}

void CColorMonSensor::NewEntry() {
    CColorData* last = m_colors.GetTail();
    // A pending tail entry is reused, so repeated teach requests before the next image do not pile
    // up empty entries.
    if (last && last->pixelCount == -1)
        return;
    // In single colour mode the new entry replaces the whole list instead of joining it.
    if (SingleColor)
        DeleteAll();
    m_colors.AddNew();
}

// Entries behind the removed one move down by one, so any index or per-index flag held elsewhere
// no longer fits.
void CColorMonSensor::DeleteAt(int i) {
    if (m_colors.Remove(m_colors.GetAt(i)))
        m_colors.BuildIndex();
}

void CColorMonSensor::DeleteAll() {
    m_colors.RemoveAll();
    // Match sets these parameters again from the sensor's fields before its next comparison.
    m_colors.ResetMatchParams();
}

int CColorMonSensor::Load(CZorIStream& s, int tag) {
    if (tag >= TAG_NAME) // the base's records
        return CSensor::Load(s, tag);
    // The list and its selection change under the exclusive lock: inspections read them.
    LockExclusive(-1);
    // The record handling has many early returns; keeping it in a function of its own lets them
    // all meet the single Unlock below.
    const int result = LoadLocked(s, tag);
    Unlock();
    return result;
}

int CColorMonSensor::LoadLocked(CZorIStream& s, int tag) {
    CRecordReader r(s);
    switch (tag) {
    case 1: {
        // Fields must be read in exactly the order in which Save writes them for tag 1.
        // CompareMethod is an int32_t in memory but one signed byte in the stream.
        r.SignedByte(CompareMethod)(IgnoreIntensity)(TeachInputBit)(SingleColor)(UseVariance)(VarianceWeight);
        r(IntensityTolerance)(CheckName)(
            RestrictToName)(NameTeachInputBit)(MaxChange1)(MaxChange2)(MaxChange3);
        r(MaxScore);
        if (!r.Ok())
            return SENSOR_ERR_STREAM;
        ExpectedName = ReadQuotedString(s, -1);
        return 0;
    }
    case 2:
        return m_colors.Read(s) != 0 ? int(SENSOR_ERR_STREAM) : 0;
    case '*': {
        int16_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        // Clients count from 1: with five colours, 3 selects index 2, while 0 or 6 selects
        // nothing. RunInspect learns the selected entry anew from the next image it measures.
        m_selected = n >= 1 && n <= m_colors.GetCount() ? n - 1 : -1;
        return 0;
    }
    case '-':
        NewEntry();
        return 0;
    case '/': {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        if (n >= 1 && n <= m_colors.GetCount())
            m_colors.GetAt(n - 1)->SetName(ReadQuotedString(s, -1));
        return 0;
    }
    case '0': {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        // Zero or a negative number empties the list, 1 to the count removes that entry, and a
        // larger number is ignored without an error.
        if (n <= 0)
            DeleteAll();
        else if (n <= m_colors.GetCount())
            DeleteAt(n - 1);
        return 0;
    }
    case '1': {
        std::vector<uint8_t> flags;
        if (const int e = ReadColorToolFlags(s, flags); e != 0)
            return e;
        // Runs from the end so that a removal does not shift entries still to be checked: flags 1,
        // 0, 1 remove index 2, then index 0. Flags beyond the list are ignored.
        for (int i = std::min<int>(static_cast<int>(flags.size()), m_colors.GetCount()) - 1; i >= 0; --i)
            if (flags[static_cast<size_t>(i)])
                DeleteAt(i);
        // The selection is kept by index and would point at the wrong colours after the removals.
        m_selection.clear();
        return 0;
    }
    case '6': {
        int16_t id = 0;
        int32_t index = 0;
        if (!r(id)(index).Ok())
            return SENSOR_ERR_STREAM;
        // The old colours go before the source is looked up, so they are lost even when the call
        // returns SENSOR_ERR_INVALID.
        DeleteAll();
        int result = SENSOR_ERR_INVALID;
        CSensor* other = FindSibling(id);
        if (other && other->GetModuleId() == kType) {
            CColorData* source = static_cast<CColorMonSensor*>(other)->m_colors.GetAt(index);
            CColorData* copy = source ? m_colors.AddNew() : nullptr;
            if (copy && copy->CopyFrom(*source, true))
                result = 0;
        }
        return result;
    }
    case 'B':
        // Only a request: Match carries it out on the next run that finds a nearest entry.
        m_relearn = true;
        return 0;
    case 'D':
        return ReadColorToolFlags(s, m_selection);
    case 'b': {
        int16_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        if (n != m_colors.GetCount())
            std::fill(m_selection.begin(), m_selection.end(), 0);
        DeleteAll();
        return 0;
    }
    case 'c': {
        int16_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        CColorData* c = nullptr;
        // A negative number appends an entry and drops the selection, whose flags do not cover it;
        // a number within the list overwrites that entry. One past the end is accepted but its
        // colour data is not read.
        if (n < 0) {
            m_selection.clear();
            c = m_colors.AddNew();
            if (!c)
                return 1;
        } else if (n < m_colors.GetCount()) {
            c = m_colors.GetAt(n);
        } else {
            return 0;
        }
        return c->Read(s) != 0 ? int(SENSOR_ERR_STREAM) : 0;
    }
    case 'd':
        return 0;
    default:
        return CSensor::Load(s, tag);
    }
}

int CColorMonSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 1: {
        s.WriteChar(static_cast<char>(CompareMethod));
        s.WriteBool(IgnoreIntensity);
        s.WriteUChar(TeachInputBit);
        s.WriteUChar(SingleColor);
        s.WriteBool(UseVariance);
        s.WriteChar(static_cast<char>(VarianceWeight));
        s.WriteChar(static_cast<char>(IntensityTolerance));
        s.WriteBool(CheckName);
        s.WriteBool(RestrictToName);
        s.WriteUChar(NameTeachInputBit);
        s.WriteInt(MaxChange1);
        s.WriteInt(MaxChange2);
        s.WriteInt(MaxChange3);
        s.WriteInt(MaxScore);
        const CZORString quoted = QuoteString(ExpectedName);
        // The length comes from strlen, so the terminating zero is not written.
        s.Write(quoted, static_cast<int>(std::strlen(quoted)));
        break;
    }
    case 2:
        m_colors.Write(s);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return !s.IsGood() ? int(SENSOR_ERR_STREAM) : 0;
}

int CColorMonSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    // Goes through the tags in saved order and stops at the first error. Tag 0 has no case of its
    // own and ends up in the base class.
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Load(s, kOwnTags[i]);
    m_learning = false;
    return r;
}

int CColorMonSensor::SaveAll(CZorOStream& s) {
    CSensor::SaveAll(s);
    for (uint8_t tag : kOwnTags)
        Save(s, tag);
    return !s.IsGood() ? int(SENSOR_ERR_STREAM) : 0;
}

int CColorMonSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    if (const int r = SendTags(session, kSendTags, static_cast<int>(sizeof kSendTags)); r != 0)
        return r;
    m_colors.SendAll(session);
    return 0;
}

void CColorMonSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kColorMonResults, static_cast<int>(std::size(kColorMonResults)));
}

int CColorMonSensor::Match(CColorMonOutput& o, CColorData& colour, bool colourImage) {
    // Set before every search, since a client may have changed the fields and DeleteAll resets the
    // list's copy.
    m_colors.SetMatchParams(IgnoreIntensity ? 1 : 0, UseVariance ? 1 : 0, VarianceWeight, IntensityTolerance);
    int status = 0;
    const int n = m_colors.GetCount();
    std::vector<uint8_t> flags;
    // The name restriction takes precedence over a client's selection: only entries named exactly
    // ExpectedName stay candidates.
    if (CheckName && RestrictToName) {
        flags.assign(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i)
            flags[static_cast<size_t>(i)] = std::strcmp(m_colors.GetAt(i)->GetName(), ExpectedName) == 0;
    } else if (!m_selection.empty()) {
        // Entries past the end of a shorter selection keep flag 0 and are no candidates. With no
        // flags at all, a null pointer is passed to FindNearest.
        flags.assign(static_cast<size_t>(n), 0);
        for (size_t i = 0; i < flags.size() && i < m_selection.size(); ++i)
            flags[i] = m_selection[i];
    }
    int32_t diff[3] = {0, 0, 0};
    int32_t distance = 0;
    const int found =
        m_colors.FindNearest(colour, CompareMethod, flags.empty() ? nullptr : flags.data(), diff, &distance);
    if (found < 0) {
        // With CheckName on, this placeholder name leads to -9 below unless ExpectedName is itself
        // "NONE".
        o.live.SetName("NONE");
    } else {
        CColorData* entry = m_colors.GetAt(found);
        // The nearest entry takes over the measured colour but keeps its name, which is saved
        // first and put back after the copy. Differences and distance become zero because entry
        // and measurement are now the same. Without a nearest entry the request stays set for a
        // later run.
        if (m_relearn) {
            const CZORString name = entry->GetName();
            entry->CopyFrom(colour, false);
            entry->SetName(name);
            m_relearn = false;
            diff[0] = diff[1] = diff[2] = 0;
            distance = 0;
        }
        // A grey image has a single difference, kept apart in intensityChange; the three entries
        // of changes are written for colour images only.
        if (colourImage) {
            for (int i = 0; i < 3; ++i)
                o.changes[i] = diff[i];
        } else {
            o.intensityChange = diff[0];
        }
        o.matchScore = distance;
        // The output holds the index in a signed byte, so it can represent indices up to 127.
        o.matchIndex = static_cast<int8_t>(found);
        o.live.SetName(entry->GetName());
    }
    // A wrong name is decided first and hides any exceeded limit.
    if (CheckName && std::strcmp(o.live.GetName(), ExpectedName) != 0)
        status = -9;
    if (status == 0) {
        // A negative limit switches its check off, and the limit itself still passes: with 10, a
        // change of -10 is accepted and 11 fails. The first limit exceeded, starting with the
        // score, sets the status.
        const auto over = [](int32_t limit, int32_t value) { return limit >= 0 && std::abs(value) > limit; };
        if (over(MaxScore, o.matchScore))
            status = -4;
        else if (over(MaxChange1, o.changes[0]))
            status = -6;
        else if (over(MaxChange2, o.changes[1]))
            status = -7;
        else if (over(MaxChange3, o.changes[2]))
            status = -8;
    }
    return status;
}

int CColorMonSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CColorMonOutput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    const int r = RunInspect(ctx, *o);
    // Every path out of a run ends its learning: a learning run cut short leaves the entry pending,
    // so the next run learns it instead of returning at once.
    m_learning = false;
    return r;
}

int CColorMonSensor::RunInspect(CInspectionContext& ctx, CColorMonOutput& o) {
    CImageDraw* im = ctx.imageManager;
    m_colorImage = im->IsColor() ? 1 : 0;
    const bool colour = m_colorImage != 0;
    // Without a region there is nothing to measure and the run passes with its results untouched.
    if (!GetRegion())
        return 0;
    if (!ctx.pixelRegion)
        return SENSOR_ERR_OUTSIDE;
    CRunRegion region;
    if (const int r = ctx.pixelRegion->BuildRegion(region, 1, 0); r < 0)
        return r;
    // The region may reach beyond the image, as RoiMustFitImage returns false. Only the part
    // inside the window is measured, and if none is left the run fails.
    const _POINTPAIR w = im->GetWindow();
    region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;

    // Input numbers from 128 up, such as the default 255, switch teaching off. The entry added
    // here is pending at the tail, so this same run picks it up as its target further down.
    if (ctx.runKind == RUN_LIVE && TeachInputBit < 128 && IsTrainingRequested(im, TeachInputBit)) {
        LockExclusive(-1);
        SetProductModified(1);
        NewEntry();
        Unlock();
    }
    if (m_learning)
        return 0;
    CHistogramMgr histogram(colour ? CHistogramMgr::KIND_COLOR : CHistogramMgr::KIND_GREY);
    if (!histogram.IsValid())
        return SENSOR_ERR_MEMORY;
    CColorData live;
    live.Init(colour ? 1 : 0, -1);

    // The target is picked and learned under the exclusive lock held to the end of the run, so an
    // edit from a client cannot take the entry away meanwhile; a plain run holds the lock shared.
    CColorData* target = nullptr;
    CAlarm* deadline = o.m_deadlines[0];
    LockExclusive(-1);
    // An explicit selection goes before a pending tail entry and counts for one run only, so it is
    // cleared even when its entry is gone. That exit unlocks by hand because the Release guard
    // does not exist yet.
    if (m_selected >= 0) {
        target = m_colors.GetAt(m_selected);
        if (target)
            target->Init(colour ? 1 : 0, m_selected);
        m_selected = -1;
        if (!target) {
            Unlock();
            return SENSOR_ERR_MEMORY;
        }
    } else if (CColorData* last = m_colors.GetTail(); last && last->pixelCount == -1) {
        last->Init(colour ? 1 : 0, -2);
        target = last;
    }
    if (target) {
        // Learning may have its own deadline; without one the normal deadline stays in force.
        if (o.m_deadlines[1])
            deadline = o.m_deadlines[1];
        m_learning = true;
    } else {
        // The lock is let go for a moment between the two modes. No pointer into the list is held
        // at this point, since target is null.
        Unlock();
        LockShared(-1);
    }
    // In a learning run this is the list entry itself, so Match then searches a list that already
    // contains the new colour.
    CColorData& compare = target ? *target : live;
    // Unlocks on every return from here on, whichever mode is held, so no later path may call
    // Unlock itself.
    struct Release {
        CSensor* s;
        ~Release() { s->Unlock(); }
    } release{this};
    if (ColorToolExpired(deadline))
        return SENSOR_ERR_TIMEOUT;
    uint32_t flags = target ? 255 : UseVariance ? 9 : 1;
    const CIntRect& b = region.bounds;
    // Stored before the measurement, so a run that times out later still has its rectangle for
    // DrawResults.
    o.box[0] = static_cast<int16_t>(b.x0);
    o.box[1] = static_cast<int16_t>(b.y0);
    o.box[2] = static_cast<int16_t>(b.x1);
    o.box[3] = static_cast<int16_t>(b.y1);
    CZORImage* image = im->GetCurrentImage() ? im->GetCurrentImage() : im->GetImage();
    if (!image)
        return SENSOR_ERR_STREAM;
    // Learning and relearning collect with the full mask 255. The test of m_relearn is needed here
    // because flags is raised only further down.
    histogram.AddImageRegion(*image, target || m_relearn ? 255 : flags, CPackedPoint(b.x0, b.y0),
                             CPackedPoint(b.x1, b.y1), region, 10000, 10000);
    if (target) {
        histogram.GetColorStatistics(255, target);
        target->UpdateDerived();
        m_learning = false;
    }
    if (m_relearn)
        flags = 255;
    histogram.GetColorStatistics(flags, &compare);
    if (ColorToolExpired(deadline))
        return SENSOR_ERR_TIMEOUT;
    // Derived values are computed early only for methods 2 and 3 or for a relearn, where Match
    // copies this colour into the list.
    if (m_relearn || CompareMethod == 2 || CompareMethod == 3)
        compare.UpdateDerived();
    o.live.Init(colour ? 1 : 0, -1);
    // The output needs its own copy, as compare is either a local or a list entry that may change
    // later. It has to come before Match, which then puts the matched name on it.
    o.live.CopyFrom(compare, true);
    const int status = Match(o, compare, colour);
    o.compareMethod = static_cast<uint8_t>(CompareMethod);
    // Teaching the name follows Match, so this run is still judged by the old name and the new one
    // counts from the next run.
    if (CheckName && ctx.runKind == RUN_LIVE && NameTeachInputBit < 128 &&
        IsTrainingRequested(im, NameTeachInputBit) && o.matchIndex >= 0) {
        SetProductModified(1);
        ExpectedName = o.live.GetName();
    }
    // A run that ends too late reports the timeout instead of its verdict, though the results are
    // already in the output.
    if (ColorToolExpired(deadline))
        return SENSOR_ERR_TIMEOUT;
    return status;
}

int CColorMonSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CColorMonOutput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    // The box is the one stored by the last run; if the image rejects it, nothing is drawn.
    if (ctx.imageManager->CheckRect(o->box[0], o->box[1], o->box[2], o->box[3]) != 0)
        return SENSOR_ERR_OUTSIDE;
    ctx.imageManager->DrawPackedRect(CPackedPoint(o->box[0], o->box[1]), CPackedPoint(o->box[2], o->box[3]),
                                     0, GetDrawColors().Green);
    return 0;
}

int CColorMonSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                              CPort* port) {
    // Kind 1, the histogram, is the only data this sensor sends.
    if (kind != 1)
        return -71;
    auto* o = static_cast<CColorMonOutput*>(base);
    if (!o || !image)
        return SENSOR_ERR_OUTSIDE;
    return SendColorToolHistogram(*this, o->m_regionShape.GetShape(), *image, *o, o->matchIndex, session,
                                  port);
}

void RegisterColorMonitoringSensorModule() {
    static CCColorMonSensorModule105 module;
}
