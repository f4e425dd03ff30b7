/*
 * Teaches colours from one image region, counts the pixels of a second region that belong to each,
 * then picks a winner and passes or fails the part. Load changes the colour list, the selection
 * and the teach request under the exclusive lock. Inspect carries out a pending request, counts
 * under the shared lock and hands the counts to Match, which fills the output. Reading, saving,
 * drawing and sending results start from that output. The teach state ties these steps together: 0
 * is idle, 1 requested, 2 teaching and 3 taught.
 */
#include "sensors/color/cs_sensor.h"

#include "foundation/os/ks_os.h"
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

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// LoadAll and SaveAll both walk this order, so a change here changes the stored layout. Tag 0
// falls through to the base, 1 is the parameters and 22 the colour list.
const uint8_t kOwnTags[] = {0, 1, 22};
// The colour list is absent because SendParams sends it through SendAll.
const uint8_t kSendTags[] = {0, 1};

const CResultDesc kCSResults[] = {
    {"ColorSizeArray", "[I", 160, -1, -1},
    {"Match.ColorIndex", "I", 69, -1, -1},
    {"Match.ColorName", "LZOR/String;", 128, -1, -1},
    {"Match.PixelCount", "I", 46, -1, -1},
    {"Match.Score", "I", 70, -1, -1},
    {"NumLearnedColors", "I", 35, -1, -1},
    {"PixelCount", "I", 47, -1, -1},
    {"PixelPercent", "I", 48, -1, -1},
};

// The inspection region of a run clipped to the image window; -65 when nothing is left.
int ClippedRegion(const CShapeOPPpoints* shape, CRunRegion& region, const _POINTPAIR& window) {
    if (!shape)
        return SENSOR_ERR_OUTSIDE;
    // Only a negative result is a failure; a positive one goes on to the clipping.
    if (const int r = shape->BuildRegion(region, 1, 0); r < 0)
        return r;
    region.ClipToRect(CIntRect(window.first.x, window.first.y, window.second.x, window.second.y));
    return region.IsEmpty() ? SENSOR_ERR_OUTSIDE : 0;
}

class CCCSSensorModule71 : public CSensorModule {
public:
    CCCSSensorModule71() : CSensorModule(CCSSensor::kType, 1, "Color Tool", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CCSSensor(this); }
};

} // namespace

// ---- output ----

void CCSOutput::ResetResults(bool colour) {
    pixelPercent = pixelCount = matchScore = matchPixelCount = 0;
    // -1 tells a run without matching from a matched one, as Match stores 0 or more even when no
    // colour wins.
    matchIndex = -1;
    matchName = "";
    counts.clear();
    colorCount = 0;
    // GetResult uses this to decide whether the colour or the grey statistics may be read.
    colorRun = colour ? 1 : 0;
}

void CCSOutput::Clear() {
    counts.clear();
    CSensorOutput::Clear();
}

int CCSOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    s.WriteInt(pixelPercent);
    s.WriteInt(pixelCount);
    s.WriteChar(static_cast<char>(matchIndex));
    s.WriteInt(matchScore);
    s.WriteInt(matchPixelCount);
    const CZORString quoted = QuoteString(matchName);
    // The + 1 writes the terminating zero as well; WriteParams writes its name without one.
    s.Write(quoted, static_cast<int>(std::strlen(quoted)) + 1);
    return 0;
}

bool CCSOutput::GetResult(CResultValue& v, int resultId, int index) {
    // Only the low 16 bits count, as a signed number: 0x10002 reads position 2, and 0xFFFF becomes
    // -1, which the counts refuse.
    const int i = static_cast<int16_t>(index & 0xFFFF);
    switch (static_cast<int16_t>(resultId)) {
    case 160:
        if (i < 0 || i >= static_cast<int>(counts.size()))
            return false;
        v.number.i32 = counts[static_cast<size_t>(i)];
        return true;
    case 69:
        v.number.i32 = matchIndex;
        return true;
    case 128:
        v.string = matchName;
        return true;
    case 46:
        v.number.i32 = matchPixelCount;
        return true;
    case 70:
        v.number.i32 = matchScore;
        return true;
    case 35:
        v.number.i32 = colorCount;
        return true;
    case 47:
        v.number.i32 = pixelCount;
        return true;
    case 48:
        v.number.i32 = pixelPercent;
        return true;
    default:
        break;
    }
    const int16_t id = static_cast<int16_t>(resultId);
    // These ids read the sensor's current list, not a copy kept with the run, so they follow later
    // teaching and deletion.
    if ((id >= 623 && id <= 631) || (id >= 636 && id <= 639)) {
        CClusterData* c = list ? list->GetAt(i) : nullptr;
        if (!c || !c->valid)
            return false;
        // Ids 631 and 639 answer only after a grey run and the others only after a colour run, so
        // statistics of the wrong kind are refused.
        const bool grey = id == 631 || id == 639;
        if (grey != (colorRun == 0))
            return false;
        const CChannelStatistics* s = nullptr;
        switch (id) {
        case 623:
        case 636:
            s = c->redStats.get();
            break;
        case 624:
        case 637:
            s = c->greenStats.get();
            break;
        case 625:
        case 638:
            s = c->blueStats.get();
            break;
        case 631:
        case 639:
            s = c->greyStats.get();
            break;
        case 626:
            v.number.i32 = c->labL;
            return true;
        case 627:
            v.number.i32 = c->labA;
            return true;
        case 628:
            v.number.i32 = c->labB;
            return true;
        case 629:
            v.number.i32 = c->chroma;
            return true;
        case 630:
            v.number.i32 = c->hue;
            return true;
        default:
            break;
        }
        if (!s)
            return false;
        // Ids from 636 on give the deviation as it is, the lower ones the scaled mean: a mean of
        // 51 reads as 2000.
        v.number.i32 = id >= 636 ? s->deviation : ColorToolScaled(s->mean);
        return true;
    }
    return CSensorOutput::GetResult(v, resultId, index);
}

// ---- sensor ----

CCSSensor::CCSSensor(CSensorModule* module) : CSensor(module) {
    // A new tool starts with one entry as target and a request pending, so it can learn a colour
    // without any command. LoadAll withdraws that request.
    m_colors.AddNew();
    m_target = m_colors.GetCount() - 1;
    m_teachState = 1;
}

CSensorOutput* CCSSensor::CreateOutput() {
    return new (std::nothrow) CCSOutput(&m_colors);
}

void CCSSensor::NewEntry() {
    // A last entry whose pixel count is still -1 is used again, so repeated requests don't pile up
    // entries. Either way the target becomes the last position.
    CClusterData* last = m_colors.GetTail();
    if (!last || last->pixelCount != -1)
        m_colors.AddNew();
    m_target = m_colors.GetCount() - 1;
}

void CCSSensor::DeleteAt(int i) {
    // CountModelCoverage works from the index, so it has to be rebuilt after each removal.
    if (m_colors.Remove(m_colors.GetAt(i)))
        m_colors.BuildIndex();
}

void CCSSensor::DeleteAll() {
    m_colors.RemoveAll();
}

bool CCSSensor::ReadParams(CZorIStream& s) {
    CRecordReader r(s);
    int32_t low = -1, high = -1;
    // The reading order is the record format and must match WriteParams field by field.
    r(ColorTolerance)(IncludeShades)(
        DarkerLimit)(BrighterLimit)(IncludeHighlights)(HighlightLimit)(MatchMode);
    r(TeachInputBit)(OnlyWhenTeaching)(MinBinCount)(TeachMode)(low)(high);
    r(MinPixelPercent)(MinPixelCount)(
        MaxPixelCount)(MaxDeviation)(CheckName)(RestrictToName)(NameTeachInputBit);
    if (!r.Ok())
        return false;
    // A high of -1 or below means the record holds no grey range, and the current one stays.
    if (high > -1) {
        // Hundredths of a percent of full scale back to levels, kept to the levels that exist.
        const auto level = [](int32_t v) {
            // Rounds to whole percent first: 5000 gives 5050 / 100 = 50, then 50 * 255 / 100 =
            // 127. The 64-bit sum can't overflow for large input, and a low of -1 comes out as 0.
            return static_cast<int32_t>(std::clamp<int64_t>((int64_t{v} + 50) / 100 * 255 / 100, 0, 255));
        };
        GreyLow = level(low);
        GreyHigh = level(high);
    }
    ExpectedName = ReadQuotedString(s, -1);
    return true;
}

void CCSSensor::WriteParams(CZorOStream& s) const {
    s.WriteInt(ColorTolerance);
    s.WriteBool(IncludeShades);
    s.WriteChar(static_cast<char>(DarkerLimit));
    s.WriteChar(static_cast<char>(BrighterLimit));
    s.WriteBool(IncludeHighlights);
    s.WriteChar(static_cast<char>(HighlightLimit));
    s.WriteChar(static_cast<char>(MatchMode));
    s.WriteUChar(TeachInputBit);
    s.WriteBool(OnlyWhenTeaching);
    s.WriteInt(MinBinCount);
    s.WriteUChar(TeachMode);
    // GreyHigh alone decides whether a range exists; without one both ends are written as -1.
    const bool none = GreyHigh <= -1;
    // Level 127 is written as 4980, which ReadParams turns back into 127.
    s.WriteInt(none ? -1 : static_cast<int32_t>(int64_t{GreyLow} * 10000 / 255));
    s.WriteInt(none ? -1 : static_cast<int32_t>(int64_t{GreyHigh} * 10000 / 255));
    s.WriteInt(MinPixelPercent);
    s.WriteInt(MinPixelCount);
    s.WriteInt(MaxPixelCount);
    s.WriteInt(MaxDeviation);
    s.WriteBool(CheckName);
    s.WriteBool(RestrictToName);
    s.WriteUChar(NameTeachInputBit);
    const CZORString quoted = QuoteString(ExpectedName);
    s.Write(quoted, static_cast<int>(std::strlen(quoted)));
}

int CCSSensor::CopyFromTool(CZorIStream& s) {
    // Withdraws a pending teach request even if the copy then fails.
    m_teachState = 0;
    uint16_t id = 0;
    int32_t index = 0;
    CRecordReader r(s);
    if (!r(id)(index).Ok())
        return SENSOR_ERR_STREAM;
    CSensor* other = FindSibling(id);
    // The type check is what makes the cast below valid.
    if (!other || other->GetModuleId() != kType)
        return SENSOR_ERR_INVALID;
    CClusterData* source = static_cast<CCSSensor*>(other)->GetColor(index);
    if (!source)
        return SENSOR_ERR_INVALID;
    CClusterData* copy = m_colors.AddNew();
    if (!copy || !copy->CopyFrom(*source, true))
        return SENSOR_ERR_INVALID;
    return 0;
}

int CCSSensor::Load(CZorIStream& s, int tag) {
    if (tag >= TAG_NAME) // the base's records
        return CSensor::Load(s, tag);
    // The list, the selection and the teach state change under the exclusive lock: inspections
    // read them.
    LockExclusive(-1);
    // Every return in LoadLocked comes back here, so a single Unlock covers all its paths.
    const int result = LoadLocked(s, tag);
    Unlock();
    return result;
}

// Needs the exclusive lock held by the caller. Low numeric tags load data, while the character
// tags edit the list, set the selection or ask for teaching, which then happens in Inspect and not
// here.
int CCSSensor::LoadLocked(CZorIStream& s, int tag) {
    CRecordReader r(s);
    switch (tag) {
    case 1:
        if (!ReadParams(s))
            return SENSOR_ERR_STREAM;
        m_colors.TeachLast(ColorTolerance, IncludeShades, DarkerLimit, BrighterLimit, IncludeHighlights,
                           HighlightLimit, GreyLow, GreyHigh);
        return 0;
    case 2:
        if (!r(m_tag2Value).Ok())
            return SENSOR_ERR_STREAM;
        // The comparison has to come before DeleteAll empties the list. Zeroing differs from
        // clearing: an empty selection admits every colour, one full of zeros admits none.
        if (m_tag2Value != m_colors.GetCount())
            std::fill(m_selection.begin(), m_selection.end(), 0);
        DeleteAll();
        m_teachState = 0;
        m_target = -1;
        return 0;
    case 3: {
        int16_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        m_target = -1;
        // A position equal to the count appends an entry, so tables sent in ascending order build
        // up the list. A negative position clears the selection and, like one beyond the end,
        // returns 1.
        if (n == m_colors.GetCount())
            m_colors.AddNew();
        CClusterData* c = n >= 0 ? m_colors.GetAt(n) : nullptr;
        if (n < 0)
            m_selection.clear();
        if (!c)
            return 1;
        // A colour that never had a table takes the camera's kind first.
        if (!c->Table() && !c->Init(IsColorCameraModel() ? 1 : 0, -2))
            return SENSOR_ERR_MEMORY;
        return c->ReadLookupTable(s) ? 0 : int(SENSOR_ERR_STREAM);
    }
    case 4: {
        int16_t n = 0;
        uint8_t box[6] = {};
        r(n);
        for (uint8_t& b : box)
            r(b);
        if (!r.Ok())
            return SENSOR_ERR_STREAM;
        // The whole record is read first, and a position without a colour is then ignored without
        // an error.
        if (CClusterData* c = n >= 0 ? m_colors.GetAt(n) : nullptr)
            c->SetRgbBox(box[0], box[1], box[2], box[3], box[4], box[5]);
        return 0;
    }
    case 22:
        return m_colors.Read(s) != 0 ? int(SENSOR_ERR_STREAM) : 0;
    case '*': {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        // Positions in this command count from 1, so 1 selects entry 0. Anything outside the list
        // drops the target but leaves the teach state alone.
        if (n >= 1 && n <= m_colors.GetCount()) {
            m_target = n - 1;
            m_teachState = 1;
        } else {
            m_target = -1;
        }
        return 0;
    }
    case ',':
        DeleteAll();
        m_teachState = 1;
        NewEntry();
        return 0;
    case '-':
        m_teachState = 1;
        NewEntry();
        return 0;
    case '/': {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        if (n >= 1 && n <= m_colors.GetCount())
            m_colors.GetAt(n - 1)->SetName(ReadQuotedString(s, kMaxNameLength + 1));
        return 0;
    }
    case '0': {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        // Deleting shifts the later positions, so flags kept by position would no longer fit.
        m_selection.clear();
        // Zero or less deletes everything, 1 to the count deletes one colour, and a larger number
        // deletes nothing.
        if (n <= 0)
            DeleteAll();
        else if (n <= m_colors.GetCount())
            DeleteAt(n - 1);
        return 0;
    }
    case '1': {
        if (const int e = ReadColorToolFlags(s, m_selection); e != 0)
            return e;
        // Runs from the top down so that a deletion can't move a position still to be visited:
        // with 1 and 3 flagged, 3 goes first and 1 stays where it was.
        for (int i = std::min<int>(static_cast<int>(m_selection.size()), m_colors.GetCount()) - 1; i >= 0;
             --i)
            if (m_selection[static_cast<size_t>(i)])
                DeleteAt(i);
        m_selection.clear();
        return 0;
    }
    case '2': {
        int32_t target = 0, bins = 0;
        int8_t subMode = -1;
        if (!r(target)(bins)(subMode).Ok())
            return SENSOR_ERR_STREAM;
        MinBinCount = bins;
        m_subMode = subMode;
        // A negative target means the last colour: with three colours it becomes 2. Sub mode 0
        // then replaces it with a new entry, and a negative sub mode sets the target without
        // requesting a teach.
        m_target = target < 0 ? m_colors.GetCount() - 1 : target;
        if (m_subMode == 0)
            NewEntry();
        if (m_subMode >= 0)
            m_teachState = 1;
        return 0;
    }
    case '6':
        // The list is emptied before the record is read, so a record naming no usable source
        // leaves it empty.
        DeleteAll();
        return CopyFromTool(s);
    case '7':
        return CopyFromTool(s);
    case 'C':
        // This selection serves one completed count, after which Inspect clears it; the one set by
        // 'D' has no such limit.
        m_countOnce = true;
        return ReadColorToolFlags(s, m_selection);
    case 'D':
        return ReadColorToolFlags(s, m_selection);
    case '.':
        // The merge reads the count and the positions itself.
        std::fill(m_selection.begin(), m_selection.end(), 0);
        m_colors.MergeInto(&s);
        return 0;
    default:
        return CSensor::Load(s, tag);
    }
}

int CCSSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 1:
        WriteParams(s);
        break;
    case 22:
        m_colors.Write(s);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return !s.IsGood() ? int(SENSOR_ERR_STREAM) : 0;
}

int CCSSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Load(s, kOwnTags[i]);
    // Cancels the request the constructor left pending, so a loaded tool keeps its stored colours
    // instead of teaching at the next run.
    m_teachState = 0;
    m_target = -1;
    return r;
}

int CCSSensor::SaveAll(CZorOStream& s) {
    CSensor::SaveAll(s);
    for (uint8_t tag : kOwnTags)
        Save(s, tag);
    return !s.IsGood() ? int(SENSOR_ERR_STREAM) : 0;
}

int CCSSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    if (const int r = SendTags(session, kSendTags, static_cast<int>(sizeof kSendTags)); r != 0)
        return r;
    m_colors.SendAll(session);
    return 0;
}

void CCSSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kCSResults, static_cast<int>(std::size(kCSResults)));
}

// Turns the teach input into list changes and a request; the caller holds the exclusive lock.
// Modes 0 and 1 append a colour or replace them all, and 2 and 3 do the same but teach through
// MaskBins. Modes 4 and 5 rework the last colour's existing table.
void CCSSensor::ActOnTeachInput() {
    m_teachState = 1;
    switch (TeachMode) {
    case 0:
        NewEntry();
        break;
    case 1:
        DeleteAll();
        NewEntry();
        break;
    case 2:
        NewEntry();
        m_subMode = 0;
        break;
    case 3:
        DeleteAll();
        NewEntry();
        m_subMode = 0;
        break;
    case 4:
    case 5:
        m_subMode = TeachMode == 4 ? 1 : 2;
        m_target = m_colors.GetCount() - 1;
        break;
    default:
        // An unknown mode takes back the request set above.
        m_teachState = 0;
        break;
    }
}

// Picks the winning colour, fills the output and returns 0 or a negative code for the check that
// failed. Mode 0 or below takes the largest count, mode 1 the smallest deviation from the taught
// count, and higher modes the largest deviation. Needs m_regionTotal and the output's pixelCount
// set beforehand.
int CCSSensor::Match(CCSOutput& o, const std::vector<int64_t>& counts) {
    // Hundredths of a percent: 500 of 2000 pixels give 2500. The multiplication is 64-bit because
    // 10000 times a pixel count can exceed 32 bits.
    o.pixelPercent = m_regionTotal > 0 ? static_cast<int32_t>(o.pixelCount * 10000LL / m_regionTotal) : 0;
    int64_t bestCount = -1;
    // The starting value is the bound to beat: -1 lets any deviation win in the higher modes,
    // while mode 1 accepts only deviations below pixelCount * 100.
    int64_t bestDeviation = MatchMode == 2 || MatchMode > 2 ? -1 : static_cast<int64_t>(o.pixelCount) * 100;
    int bestIndex = 0;
    CClusterData* best = nullptr;
    int64_t bestScore = 0;
    const int n = m_colors.GetCount();
    o.counts.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        CClusterData* c = m_colors.GetAt(i);
        const int64_t count = counts[static_cast<size_t>(i)];
        // Stored before the filter below, so colours that can't win still report their count.
        o.counts[static_cast<size_t>(i)] = static_cast<int32_t>(count);
        if ((!m_selection.empty() && (static_cast<size_t>(i) >= m_selection.size() || !m_selection[i])) ||
            !c->enabled)
            continue;
        if (MatchMode <= 0) {
            // The strict comparison gives a tie to the earlier colour.
            if (count > 0 && count > bestCount) {
                bestCount = count;
                bestIndex = i;
                best = c;
                bestScore = count;
            }
            continue;
        }
        // An entry without a taught count uses 1, which avoids dividing by zero.
        const int64_t taught = c->pixelCount > 0 ? c->pixelCount : 1;
        // Hundredths of a percent of the taught count: 300 pixels against 400 taught give 100 *
        // 10000 / 400 = 2500.
        const int64_t deviation = (count > taught ? count - taught : taught - count) * 10000 / taught;
        if ((MatchMode == 1 && count > 0 && deviation < bestDeviation) ||
            (MatchMode >= 2 && deviation > bestDeviation)) {
            bestDeviation = deviation;
            bestIndex = i;
            best = c;
            bestScore = deviation;
            bestCount = count;
        }
    }
    if (best) {
        o.matchPixelCount = static_cast<int32_t>(bestCount);
        o.matchScore = static_cast<int32_t>(bestScore);
    }
    // Without a winner the index is 0, the same as for the first colour; the name "NONE" tells the
    // two apart.
    o.matchIndex = static_cast<int8_t>(bestIndex);
    o.matchName = best ? best->GetName() : CZORString("NONE");
    // The name is checked before the limits, so its code is returned when both fail.
    if (CheckName && std::strcmp(o.matchName, ExpectedName) != 0)
        return -9;
    if (MatchMode <= 0) {
        // A negative limit switches its check off. The order of the checks decides which code is
        // returned when several fail.
        if (MinPixelPercent >= 0 && o.pixelPercent < MinPixelPercent)
            return -1;
        if (MinPixelCount >= 0 && o.pixelCount < MinPixelCount)
            return -5;
        if (MaxPixelCount >= 0 && o.pixelCount > MaxPixelCount)
            return -3;
    } else if (MaxDeviation >= 0 && o.matchScore > MaxDeviation) {
        return -2;
    }
    return 0;
}

// Carries out a pending teach, then counts and matches in the same run, so a new colour is judged
// at once. Teaching uses the first region and the exclusive lock, counting the second region and
// the shared lock. Each exit after a lock has to release it.
int CCSSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CCSOutput*>(base);
    CImageDraw* im = ctx.imageManager;
    if (!o || !im)
        return SENSOR_ERR_STREAM;
    m_colorImage = im->IsColor() ? 1 : 0;
    const bool colour = m_colorImage != 0;
    if (!GetRegion())
        return 0;
    const CShapeOPPpoints* inspectShape = ctx.secondPixelRegion.GetShape();
    if (!inspectShape || ctx.secondPixelRegion.GetType() == 0)
        return SENSOR_ERR_SECOND_REGION;
    const _POINTPAIR window = im->GetWindow();
    const CIntRect windowRect(window.first.x, window.first.y, window.second.x, window.second.y);
    CRunRegion teachRegion, inspectRegion;
    if (!ctx.pixelRegion)
        return SENSOR_ERR_OUTSIDE;
    if (const int r = ctx.pixelRegion->BuildRegion(teachRegion, 1, 0); r < 0)
        return r;
    if (const int r = ClippedRegion(inspectShape, inspectRegion, window); r != 0)
        return r;

    // Only live runs react to the teach inputs; a bit number of 128 or more, such as the default
    // 255, means no input is assigned.
    const bool counted = ctx.runKind == RUN_LIVE;
    if (counted && TeachInputBit < 128) {
        SetProductModified(1);
        if (IsTrainingRequested(im, TeachInputBit)) {
            LockExclusive(-1);
            ActOnTeachInput();
            Unlock();
        }
    }
    // With no colours, or in a teach-only tool with no request pending, the run passes with reset
    // results.
    if (m_colors.GetCount() == 0 || (m_teachState == 0 && OnlyWhenTeaching && TeachInputBit < 128)) {
        o->ResetResults(colour);
        return 0;
    }
    CHistogramMgr histogram(colour ? CHistogramMgr::KIND_COLOR : CHistogramMgr::KIND_GREY);
    if (!histogram.IsValid()) {
        o->ResetResults(colour);
        return SENSOR_ERR_MEMORY;
    }
    // A run that isn't live doesn't join a teach in progress; it pauses and returns reset results.
    if (m_teachState == 2 && !counted) {
        o->ResetResults(colour);
        KSSleep(200);
        return 0;
    }
    CZORImage* image = im->GetCurrentImage() ? im->GetCurrentImage() : im->GetImage();
    if (!image)
        return SENSOR_ERR_STREAM;
    CAlarm* deadline = o->m_deadlines[0];
    bool exclusive = false;
    if (m_teachState == 1) {
        // Checked before the state moves on and the lock is taken, so an empty region returns with
        // the request still pending.
        teachRegion.ClipToRect(windowRect);
        if (teachRegion.IsEmpty())
            return SENSOR_ERR_OUTSIDE;
        m_teachState = 2;
        LockExclusive(-1);
        exclusive = true;
    }
    uint32_t flags = 32;
    CClusterData* target = m_teachState == 2 && m_target >= 0 ? m_colors.GetAt(m_target) : nullptr;
    bool keepCount = target != nullptr;
    if (m_teachState == 2 && m_target >= 0) {
        if (!target) {
            Unlock();
            return SENSOR_ERR_MEMORY;
        }
        // Sub modes 1 and 2 skip Init because MaskBins is to work on the table the colour already
        // has.
        if (m_subMode <= 0 && !target->Init(colour ? 1 : 0, -2)) {
            Unlock();
            return SENSOR_ERR_MEMORY;
        }
        flags = 255;
        // Teaching runs under its own deadline when one is set, otherwise under the normal one.
        if (o->m_deadlines[1])
            deadline = o->m_deadlines[1];
        const CIntRect& b = teachRegion.bounds;
        histogram.AddImageRegion(*image, flags, CPackedPoint(b.x0, b.y0), CPackedPoint(b.x1, b.y1),
                                 teachRegion, 10000, 10000);
        if (m_subMode <= 0) {
            histogram.GetColorStatistics(flags, target);
            target->UpdateDerived();
        }
        if (m_subMode < 0) {
            // The camera model decides here, not the kind of the current image.
            if (IsColorCameraModel()) {
                target->TeachFromStatistics(ColorTolerance, IncludeShades, DarkerLimit, BrighterLimit,
                                            IncludeHighlights, HighlightLimit);
            } else {
                int low = -1, high = -1;
                target->TeachGreyRange(&low, &high);
                // The range found becomes a parameter, so it is saved and sent with the others.
                GreyLow = low;
                GreyHigh = high;
            }
        } else {
            histogram.MaskBins(m_subMode, MinBinCount, target);
            if (m_subMode == 2)
                keepCount = false;
            // A sub mode lasts for one teach; afterwards requests teach from the statistics again
            // unless they set another.
            m_subMode = -1;
        }
        m_teachState = 3;
        Unlock();
        exclusive = false;
        // Counting runs over the inspection region.
        histogram.Init(colour ? CHistogramMgr::KIND_COLOR : CHistogramMgr::KIND_GREY);
    } else if (exclusive) {
        // A request without a target teaches nothing; the state stays 2 here and returns to 1 at
        // the end of the run, so the request waits for a target.
        Unlock();
        exclusive = false;
    }
    const CIntRect& ib = inspectRegion.bounds;
    // Collecting the pixels uses neither the list nor the selection, so it comes before the shared
    // lock.
    histogram.AddImageRegion(*image, 32, CPackedPoint(ib.x0, ib.y0), CPackedPoint(ib.x1, ib.y1),
                             inspectRegion, 10000, 10000);

    LockShared(-1);
    if (ColorToolExpired(deadline)) {
        Unlock();
        return SENSOR_ERR_TIMEOUT;
    }
    const int n = m_colors.GetCount();
    if (RestrictToName && CheckName) {
        // Only colours bearing the expected name may compete. This replaces any selection a client
        // sent and is cleared again after the run.
        m_selection.assign(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i)
            m_selection[static_cast<size_t>(i)] =
                std::strcmp(m_colors.GetAt(i)->GetName(), ExpectedName) == 0;
    }
    std::vector<int64_t> counts(static_cast<size_t>(n), 0);
    std::vector<uint8_t> admitted;
    if (!m_selection.empty()) {
        // The flags are stretched to one per colour: a selection of 1, 0 with four colours becomes
        // 1, 0, 0, 0. A null pointer admits all of them.
        admitted.assign(static_cast<size_t>(n), 0);
        for (size_t i = 0; i < admitted.size() && i < m_selection.size(); ++i)
            admitted[i] = m_selection[i];
    }
    const int64_t total = histogram.CountModelCoverage(
        m_colors.GetIndex(), n, counts.data(), admitted.empty() ? nullptr : admitted.data(), m_countOnce);
    // A negative total is an error code; it becomes the status, and Match is skipped.
    int status = total < 0 ? static_cast<int>(total) : 0;
    if (ColorToolExpired(deadline)) {
        Unlock();
        return SENSOR_ERR_TIMEOUT;
    }
    // Reached only when counting met the deadline, so a run that times out leaves the one-time
    // selection for the next.
    if (m_countOnce) {
        m_countOnce = false;
        m_selection.clear();
    }
    m_regionTotal = histogram.GetPixelCount();
    // The count from this run becomes the taught size that Match measures deviation against, so it
    // must be stored before Match is called. Sub mode 2 keeps the earlier size.
    if (target && keepCount && m_target >= 0)
        target->pixelCount = static_cast<int32_t>(counts[static_cast<size_t>(m_target)]);
    if (target)
        m_target = -1;
    o->ResetResults(colour);
    if (status == 0) {
        o->colorCount = n;
        o->pixelCount = static_cast<int32_t>(total);
        status = Match(*o, counts);
    }
    if (CheckName && counted && NameTeachInputBit < 128 && IsTrainingRequested(im, NameTeachInputBit) &&
        o->matchIndex >= 0) {
        SetProductModified(1);
        // The status was already decided with the old name; the new one applies from the next run.
        ExpectedName = o->matchName;
    }
    // 3 ends the request, while a 2 left by a missing target goes back to 1.
    m_teachState = m_teachState == 2 ? 1 : 0;
    Unlock();
    if (RestrictToName && CheckName)
        m_selection.clear();
    // A late finish overrides the status, though the results stay in the output.
    return ColorToolExpired(deadline) ? int(SENSOR_ERR_TIMEOUT) : status;
}

int CCSSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CCSOutput*>(base);
    CImageDraw* im = ctx.imageManager;
    if (!o || !im)
        return SENSOR_ERR_STREAM;
    if (OnlyWhenTeaching && TeachInputBit < 128)
        return 0;
    // Drawing reads the list and the selection, which Load may change, so it holds the shared lock
    // to the end.
    LockShared(-1);
    CRunRegion region;
    const int r = ClippedRegion(o->m_secondRegion.GetShape(), region, im->GetWindow());
    if (r == 0) {
        std::vector<uint8_t> admitted;
        if (!m_selection.empty()) {
            admitted.assign(static_cast<size_t>(m_colors.GetCount()), 0);
            for (size_t i = 0; i < admitted.size() && i < m_selection.size(); ++i)
                admitted[i] = m_selection[i];
        }
        // The run's own colour kind is used, but the colours are those in the list now.
        m_colors.DrawMatches(*im, region, o->colorRun != 0, admitted.empty() ? nullptr : admitted.data());
    }
    Unlock();
    return r;
}

int CCSSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session, CPort* port) {
    if (kind != 1)
        return -71;
    auto* o = static_cast<CCSOutput*>(base);
    if (!o || !image)
        return SENSOR_ERR_OUTSIDE;
    return SendColorToolHistogram(*this, o->m_secondRegion.GetShape(), *image, *o, o->matchIndex, session,
                                  port);
}

void RegisterColorToolSensorModule() {
    // Built at the first call and kept until the program ends; later calls create nothing.
    static CCCSSensorModule71 module;
}
