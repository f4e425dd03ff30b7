/*
 * Runs a script program as an inspection tool and publishes what the script leaves in its output.
 * Inspect empties the output, runs the program under a deadline and a shared lock, replaces
 * numbers that are not finite, indexes the drawing marks and finally scales the distance.
 * DrawResults later walks that index, so it depends on a preceding Inspect. The output owns its
 * arrays and marks and releases them at the next Reset. Loading a new program takes the same lock
 * exclusively and so waits for running scripts.
 */
#include "script/sensor/script_sensor.h"

#include "foundation/os/ks_os.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_runtime.h"

#include <cmath>
#include <new>

namespace {

class CCScriptSensorModule97 : public CSensorModule {
public:
    CCScriptSensorModule97() : CSensorModule(9, 1, "Script", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CScriptSensor(this); }
};

// The program's tag is absent because SendParams sends the program through m_program.QueryParam.
constexpr uint8_t kParamTags[] = {CScriptSensor::TAG_VALUE, CScriptSensor::TAG_TEXT};
constexpr int kSavedStringLength = 200;

// In name order: the list looks names up by bisection.
const CResultDesc kScriptResults[] = {
    {"Angle", "D", 113, -1, -1},
    {"DVal", "[D", 176, -1, -1},
    {"Distance", "D", 112, -1, -1},
    {"Frame", "L$Frame;", 1700, -1, -1},
    {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},
    {"Frame.Y", "D", 1702, -1, -1},
    {"IVal", "[I", 160, -1, -1},
    {"Intensity", "I", 16, -1, -1},
    {"Line", "L$Line;", 1750, -1, -1},
    {"OutputScaleRatio", "F", 1921, -1, -1},
    {"Point", "L$CShapePoint;", 1720, -1, -1},
    {"Point.X", "D", 96, 0, 0},
    {"Point.Y", "D", 96, 1, 8},
    {"String", "LZOR/String;", 128, -1, -1},
};

// Clears the caller's pointer as well, so Reset can run repeatedly, lastly from the destructor,
// without releasing an array twice.
void ReleaseArray(jArray*& array) {
    if (array)
        jObject::Release(array);
    array = nullptr;
}

bool Finite(float v) {
    return std::isfinite(v);
}

// The array element of an IVal or DVal result, or the array itself for a negative index.
bool ArrayResult(CResultValue& v, jArray* array, int index, bool doubles) {
    if (!array)
        return false;
    // Hands out the array without taking a reference: the output still owns it, and the pointer is
    // good only until the next Reset.
    if (index < 0) {
        v.data = array;
        return true;
    }
    if (index >= array->m_length)
        return false;
    if (doubles)
        v.number.d = reinterpret_cast<const double*>(array->m_data)[index];
    else
        v.number.i32 = reinterpret_cast<const int32_t*>(array->m_data)[index];
    return true;
}

int ShorterLength(const CScriptDrawItem& item) {
    if (!item.xs || !item.ys)
        return 0;
    return item.xs->m_length < item.ys->m_length ? item.xs->m_length : item.ys->m_length;
}

} // namespace

// ---- output ----

CScriptOutput::CScriptOutput() {
    // A script's frame, point and line and both named values are always published.
    m_frameValid = 1;
    m_scaleAPresent = 1;
    m_scaleBPresent = 1;
}

CScriptOutput::~CScriptOutput() {
    Reset();
}

// The point result keeps the full double while the frame gets a rounded float; Inspect takes
// m_frameOrigin from the frame, not from m_point.
void CScriptOutput::SetPointX(double x) {
    m_point[0] = x;
    m_frame.origin.x = static_cast<float>(x);
}

void CScriptOutput::SetPointY(double y) {
    m_point[1] = y;
    m_frame.origin.y = static_cast<float>(y);
}

int CScriptOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    s.WriteInt(m_intensity);
    s.WriteDouble(m_distance);
    s.WriteDouble(m_angle);
    s.WriteDouble(m_point[0]);
    s.WriteDouble(m_point[1]);
    s.WriteDouble(m_frameOrigin[0]);
    s.WriteDouble(m_frameOrigin[1]);
    s.WriteDouble(m_direction[0]);
    s.WriteDouble(m_direction[1]);
    s.WriteInt(m_line);
    // The cut counts characters of the string itself, before quoting: of 250 characters the first
    // 200 are saved.
    const int n = m_string.GetLength() < kSavedStringLength ? m_string.GetLength() : kSavedStringLength;
    const CZORString head(static_cast<const char*>(m_string), n);
    s.WriteString(QuoteString(head));
    return 0;
}

bool CScriptOutput::GetResult(CResultValue& v, int resultId, int secondId) {
    switch (resultId) {
    case 16:
        v.number.i32 = m_intensity;
        return true;
    case 112:
        v.number.d = m_distance;
        return true;
    case 113:
        v.number.d = m_angle;
        return true;
    case 128:
        v.string = m_string;
        return true;
    // Point.X and Point.Y share this id, so the answer is the address of the pair; the table
    // entries tell the two apart.
    case 96:
        v.data = m_point;
        return true;
    case 97:
        v.data = m_direction;
        return true;
    case 160:
        return ArrayResult(v, m_ival, secondId, false);
    case 176:
        return ArrayResult(v, m_dval, secondId, true);
    default:
        return CSensorOutput::GetResult(v, resultId, secondId);
    }
}

void CScriptOutput::Clear() {
    Reset();
    CSensorOutput::Clear();
}

void CScriptOutput::Reset() {
    m_distance = 0;
    m_angle = 0;
    m_point[0] = m_point[1] = 0;
    m_intensity = 0;
    m_string = "";
    ReleaseArray(m_ival);
    ReleaseArray(m_dval);
    // Inspect returns this code after a normal end, so a script that sets none reports 0.
    m_resultCode = 0;
    FreeMarks();
    CSensorOutput::Reset();
}

// Takes ownership: FreeMarks deletes the item and releases its arrays. Appending at the tail keeps
// the order of the script's calls, which is also the drawing order.
void CScriptOutput::AddMark(CScriptDrawItem* item) {
    if (!item)
        return;
    item->next = nullptr;
    if (m_lastMark)
        m_lastMark->next = item;
    else
        m_marks = item;
    m_lastMark = item;
    ++m_markCount;
}

// The index only borrows the items of the list. When memory runs out its count stays 0, so
// DrawResults draws nothing.
bool CScriptOutput::BuildMarkIndex() {
    m_markIndex.reset();
    m_markIndexCount = 0;
    if (m_markCount <= 0)
        return true;
    m_markIndex.reset(new (std::nothrow) CScriptDrawItem*[m_markCount]);
    if (!m_markIndex)
        return false;
    for (CScriptDrawItem* item = m_marks; item && m_markIndexCount < m_markCount; item = item->next)
        m_markIndex[m_markIndexCount++] = item;
    return true;
}

void CScriptOutput::FreeMarks() {
    CScriptDrawItem* item = m_marks;
    while (item) {
        // The link must be read before the item that holds it is deleted.
        CScriptDrawItem* next = item->next;
        ReleaseArray(item->xs);
        ReleaseArray(item->ys);
        delete item;
        item = next;
    }
    m_marks = m_lastMark = nullptr;
    m_markCount = 0;
    m_markIndex.reset();
    m_markIndexCount = 0;
}

// ---- parameters ----

CSensorOutput* CScriptSensor::CreateOutput() {
    return new (std::nothrow) CScriptOutput;
}

int CScriptSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case TAG_VALUE:
        s.ReadUShort(&m_value);
        return 0;
    case TAG_TEXT:
        m_text = ReadQuotedString(s, -1);
        return 0;
    case TAG_PROGRAM: {
        // The new class is installed only while no run of this tool executes the old one.
        if (!LockExclusive(kTransferLockMs))
            return SENSOR_ERR_INVALID;
        const int r = m_program.SetParam(s);
        Unlock();
        return r == 0 ? 0 : int(SENSOR_ERR_INVALID);
    }
    default:
        return CSensor::Load(s, tag);
    }
}

// The program has no case here: SaveAll writes it through m_program.Save, after the tags.
int CScriptSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case TAG_VALUE:
        s.WriteUShort(m_value);
        return 0;
    case TAG_TEXT:
        s.WriteString(QuoteString(m_text));
        return 0;
    default:
        return CSensor::Save(s, tag);
    }
}

int CScriptSensor::LoadAll(CZorIStream& s) {
    const int r = CSensor::LoadAll(s);
    if (r != 0)
        return r;
    // Region, value, text and then the program: the same order as in SaveAll, since the values are
    // read back by position.
    for (int tag : {int(TAG_REGION), int(TAG_VALUE), int(TAG_TEXT)})
        Load(s, tag);
    const int p = m_program.Load(s);
    if (p == -1)
        return SENSOR_ERR_MEMORY;
    return p != 0 ? int(SENSOR_ERR_STREAM) : 0;
}

int CScriptSensor::SaveAll(CZorOStream& s) {
    const int r = CSensor::SaveAll(s);
    if (r != 0)
        return r;
    for (int tag : {int(TAG_REGION), int(TAG_VALUE), int(TAG_TEXT)})
        Save(s, tag);
    m_program.Save(s);
    return 0;
}

int CScriptSensor::ReceiveParam(TMState* session) {
    // Tag 100 is one transfer record; Load hands it to the program.
    return ReceiveParams(session);
}

int CScriptSensor::SendParams(TMState* session) {
    if (CSensor::SendParams(session) == 0)
        SendTags(session, kParamTags, static_cast<int>(sizeof kParamTags));
    // Runs whether or not the base class succeeded, so the program is queried in either case.
    m_program.QueryParam(session, TAG_PROGRAM);
    return 0;
}

bool CScriptSensor::CollectReferences(CSensorIdList& list) {
    // Both calls are made before their results are combined; joining them directly with && would
    // skip the base class's references after a failure.
    const bool own = m_program.CollectSensorReferences(list, this);
    const bool base = CSensor::CollectReferences(list);
    return own && base;
}

void CScriptSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kScriptResults, static_cast<int>(sizeof kScriptResults / sizeof kScriptResults[0]));
}

// ---- inspection ----

int CScriptSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    auto& out = *static_cast<CScriptOutput*>(output);
    out.Reset();

    // The script's own deadline lies twice the inspection's remaining time ahead; the list still
    // expires with its first member, so the inspection's deadline ends the run.
    CJVMRunTime::CJvmAlarm alarm;
    CAlarmList& deadlines = ctx.deadlines1;
    alarm.Arm(static_cast<int32_t>(KSGetTicks() + 2 * static_cast<int64_t>(deadlines.GetRemainingMs())));
    // The list now refers to a local object, so each path must reach the Remove near the end; an
    // early return in between would leave a dangling entry.
    deadlines.Add(&alarm);

    int result;
    int32_t line = 0;
    {
        CJVMRunTime* run = new (std::nothrow) CJVMRunTime;
        if (!run) {
            result = SENSOR_ERR_MEMORY;
        } else {
            // A program transfer holds the lock exclusively: no run executes a class being replaced.
            LockShared(-1);
            run->PrepareSensor(&m_program, this, &ctx, output);
            result = run->RunUnbound(&line);
            // The run was prepared with m_program, so it is destroyed while the shared lock still
            // protects that program.
            delete run;
            Unlock();
        }
    }

    CShapeOffset& pose = out.m_frame;
    // One bad number discards the whole pose: an origin of (12, NaN) becomes (0, 0), and so does
    // the direction. The code -63 replaces whatever the run returned, so the script's own result
    // code is not used.
    if (!Finite(pose.origin.x) || !Finite(pose.origin.y) || !Finite(pose.direction.x) ||
        !Finite(pose.direction.y)) {
        pose.origin = CShapePoint(0, 0);
        pose.direction = CShapePoint(0, 0);
        result = -63;
    }
    if (!std::isfinite(out.m_distance)) {
        out.m_distance = 0;
        result = -63;
    }
    if (!std::isfinite(out.m_angle)) {
        out.m_angle = 0;
        result = -63;
    }
    out.m_frameOrigin[0] = pose.origin.x;
    out.m_frameOrigin[1] = pose.origin.y;
    out.m_direction[0] = pose.direction.x;
    out.m_direction[1] = pose.direction.y;
    out.m_line = line;
    if (!out.BuildMarkIndex())
        result = SENSOR_ERR_MEMORY;

    // The ratio is measured on the unscaled distance; the distance leaves the tool scaled.
    auto& calibration = m_scaleCalibration;
    if (calibration.enabled) {
        out.m_scaleB = calibration.scale;
        // Continuous mode measures anew at each inspection: a known size of 50 at a distance of
        // 200 publishes 50 / 200 = 0.25. At distance 0 the stored scale is published instead; the
        // stored one is not changed in this mode.
        if (calibration.continuous) {
            if (out.m_distance != 0)
                out.m_scaleB.value = static_cast<float>(calibration.knownSize / out.m_distance);
        } else if (calibration.calibrateNow) {
            // The request is used up even when the distance is 0, so it is not repeated at the
            // next inspection. Only a newly measured ratio marks the product as modified.
            calibration.calibrateNow = 0;
            if (out.m_distance != 0) {
                calibration.scale.value = static_cast<float>(calibration.knownSize / out.m_distance);
                SetProductModified(1);
            }
            out.m_scaleB.value = calibration.scale.value;
        }
    }
    auto& scale = m_scaleSource;
    if (scale.enabled) {
        out.m_scaleA = scale.factor;
        bool scaled = true;
        // Mode 2 takes the ratio from another result and also keeps its unit in the parameters;
        // other modes use the stored factor.
        if (scale.mode == 2) {
            CResultValue value;
            if (GetRefResultPacked(scale.sourceId, 1920, value, -1, ctx.runKind) == 0 && value.data) {
                out.m_scaleA = *static_cast<const CNamedValue*>(value.data);
                scale.factor.unit = out.m_scaleA.unit;
            } else {
                // No ratio to fetch: the distance stays as the script left it.
                scaled = false;
            }
        }
        // A distance of 200 with a factor of 0.25 leaves as 50.
        if (scaled)
            out.m_distance *= out.m_scaleA.value;
    }

    deadlines.Remove(&alarm);
    // JVM_END marks a normal end, and only then does the script's own code count; errors set above
    // take precedence.
    if (result == JVM_END)
        result = out.m_resultCode;
    return result;
}

// Uses the index rather than the list, and draws the marks in the order the script added them.
int CScriptSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* output) {
    auto* out = static_cast<CScriptOutput*>(output);
    CImageDraw* draw = ctx.imageManager;
    if (!out || !draw)
        return 0;
    for (int i = 0; i < out->m_markIndexCount; ++i) {
        const CScriptDrawItem* item = out->m_markIndex[i];
        if (!item)
            continue;
        switch (item->kind) {
        case 0:
            draw->SetPixel(item->x, item->y, item->colour);
            break;
        case 1: {
            const int n = ShorterLength(*item);
            // An empty pixel set ends the drawing, later marks included.
            if (n <= 0)
                return 0;
            const auto* xs = reinterpret_cast<const int32_t*>(item->xs->m_data);
            const auto* ys = reinterpret_cast<const int32_t*>(item->ys->m_data);
            // The item's x and y act as an offset added to each array element.
            for (int j = 0; j < n; ++j)
                draw->SetPixel(item->x + xs[j], item->y + ys[j], item->colour);
            break;
        }
        case 2:
            draw->DrawLine(item->x, item->y, item->x2, item->y2, 0, item->colour);
            break;
        case 3: {
            const int n = ShorterLength(*item);
            if (n <= 0)
                return 0;
            const auto* xs = reinterpret_cast<const int32_t*>(item->xs->m_data);
            const auto* ys = reinterpret_cast<const int32_t*>(item->ys->m_data);
            // Joins neighbouring points, so n points give n - 1 lines. A single point draws
            // nothing but lets later marks go on, whereas an empty array ends the drawing above.
            for (int j = 1; j < n; ++j)
                draw->DrawLine(item->x + xs[j - 1], item->y + ys[j - 1], item->x + xs[j], item->y + ys[j], 0,
                               item->colour);
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

void RegisterScriptSensorModule() {
    // Constructed at the first call and kept until the program ends; further calls do nothing.
    static CCScriptSensorModule97 module;
}
