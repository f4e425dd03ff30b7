/*
 * Implements what all sensor types share: results in two output buffers, parameters stored under
 * tags, a shared or exclusive lock count and the ring that links a product's sensors. Run kinds
 * above 1 use buffer 1, the others buffer 0. One pair of tag switches, Load and Save, serves both
 * files and console messages, which differ in tag order and in whether the tag itself is sent. The
 * functions at the end add, remove, find, load and save sensors by walking the ring, in which the
 * last sensor points back to the head.
 */
#include "inspection/sensor/sensor.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor_module.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int kRecordTimeoutMs = 2000;
constexpr int kTagTimeoutMs = 10000;

// FindResultByName searches tables by halving, so rows must stay sorted by name. The ids -1 and -2
// are answered by CSensorOutput::GetResult.
const CResultDesc kSensorResults[] = {
    {"Result", "I", -1, -1, -1},
    {"ResultString", "LZOR/String;", -2, -1, -1},
};

CPort* ReplyPort(TMState* s) {
    return s->peer ? s->peer : s->port;
}

// Moves the lock count from a value that allows it to the next, polling every 10 ms.
template <class Next> bool WaitLock(std::atomic<int32_t>& count, int timeoutMs, Next next) {
    // next returns its argument unchanged when the current count forbids the step, which ends the
    // inner loop. A failed exchange reloads now, so next judges the fresh count without a sleep in
    // between.
    const int32_t start = KSGetTicks();
    for (;;) {
        int32_t now = count.load();
        for (int32_t to; (to = next(now)) != now;)
            if (count.compare_exchange_weak(now, to))
                return true;
        // A negative timeout waits without limit; 0 tries once and gives up.
        if (timeoutMs >= 0 && KSGetTicks() - start >= timeoutMs)
            return false;
        KSSleep(10);
    }
}

} // namespace

void CNamedValue::Write(CZorOStream& s) const {
    const CZORString q = QuoteString(unit);
    s.WriteString(q);
    s.WriteDouble(value);
}

void CNamedValue::Read(CZorIStream& s) {
    unit = ReadQuotedString(s, CSensor::kMaxNameRead);
    // Starts from the current value, which therefore survives a read that stores nothing.
    double v = value;
    s.ReadDouble(&v);
    value = static_cast<float>(v);
}

// Ids with bit 15 set, such as 0xFFFF for no reference, are accepted but not stored, and
// duplicates are dropped. The result is true in each case.
bool CSensorIdList::Add(int id) {
    if (id & 0x8000)
        return true;
    if (Contains(id))
        return true;
    if (m_ids.size() == m_ids.capacity())
        m_ids.reserve(m_ids.size() + 32);
    m_ids.push_back(static_cast<uint16_t>(id));
    return true;
}

bool CSensorIdList::Contains(int id) const {
    for (uint16_t v : m_ids) {
        if (v == static_cast<uint16_t>(id))
            return true;
    }
    return false;
}

// ---- CSensorOutput ----

int CSensorOutput::Save(CZorOStream& s) {
    s.WriteInt(m_groupingStatus);
    s.WriteUInt(m_runTime);
    s.WriteUInt(m_drawingTime);
    // The presence byte goes first, so a reader knows whether a scale follows.
    s.WriteUChar(m_scaleBPresent);
    if (m_scaleBPresent)
        m_scaleB.Write(s);
    s.WriteUChar(m_scaleAPresent);
    if (m_scaleAPresent)
        m_scaleA.Write(s);
    return 0;
}

// The return value tells whether the answer counts: frame pointers are filled in even when the
// frame is not valid. They point into this output, so they must not be used after ResetOutputs has
// deleted it.
bool CSensorOutput::GetResult(CResultValue& v, int resultId, int) {
    const bool valid = m_frameValid != 0;
    const CShapePoint& o = m_frame.origin;
    switch (resultId) {
    case -1:
        v.number.i32 = m_status;
        return true;
    case -2:
        v.string = m_status >= 0 ? "PASS" : "FAIL";
        return true;
    case 1700:
    case 1750:
        v.data = &m_frame;
        return valid;
    // The ids 1701 to 1703 and their twins answer true even without a valid frame, while 1722 and
    // 1724 give the same coordinates and report validity.
    case 1701:
    case 1752:
        v.number.d = o.x;
        return true;
    case 1702:
    case 1754:
        v.number.d = o.y;
        return true;
    case 1703:
    case 1756:
        // Degrees from -180 to 180: a direction of (0, 1) gives 90.
        v.number.d = std::atan2(double(m_frame.direction.y), double(m_frame.direction.x)) * kDegreesPerRadian;
        return true;
    case 1710:
    case 1751:
        v.data = &m_worldFrame;
        return valid;
    case 1720:
        v.data = &m_frame.origin;
        return valid;
    case 1721:
        v.data = &m_worldFrame.origin;
        return valid;
    case 1722:
        v.number.d = o.x;
        return valid;
    case 1724:
        v.number.d = o.y;
        return valid;
    case 1770:
        v.number.d = std::atan2(double(o.y), double(o.x)) * kDegreesPerRadian;
        return valid;
    case 1780:
        v.number.d =
            std::atan2(double(m_worldFrame.origin.y), double(m_worldFrame.origin.x)) * kDegreesPerRadian;
        return valid;
    case 1920:
        // Without scale B the caller's value stays as it was passed in, though the id still counts
        // as answered.
        if (m_scaleBPresent)
            v.data = &m_scaleB;
        return true;
    case 1921:
        if (m_scaleBPresent)
            v.number.f = m_scaleB.value;
        return true;
    default:
        return false;
    }
}

// Drops just the deadline pointers. The status and the frames stay readable in the one output that
// ResetOutputs keeps.
void CSensorOutput::Clear() {
    m_deadlines[0] = nullptr;
    m_deadlines[1] = nullptr;
}

void CSensorOutput::Reset() {
    m_runTime = 0;
    m_drawingTime = 0;
}

int CSensorOutput::SaveShapes(CZorOStream& s) {
    s.WriteUChar(m_frameValid);
    if (m_frameValid) {
        m_frame.Write(s);
        m_worldFrame.Write(s);
    }
    m_thirdPose.Write(s);
    // A kind of 0 stands for no shape, so a reader knows that none follows.
    s.WriteInt(m_regionShape.GetShape() ? m_regionKind : 0);
    if (m_regionShape.GetShape())
        m_regionShape.Write(s);
    if (m_secondRegionPresent)
        m_secondRegion.Write(s);
    return 0;
}

// This output has a single frame, so the index is ignored.
CShapeOffset* CSensorOutput::GetFrame(int) {
    return &m_frame;
}

CShapeOffset* CSensorOutput::GetNearestFrame(const CShapePoint&) {
    return &m_frame;
}

int CSensorOutput::PrepareRun(CSensor&, CInspectionContext&) {
    return 0;
}

void CSensorOutput::ResetRegionData() {
    m_regionShape.Release();
    m_frame.Reset();
    m_thirdPose.Reset();
    m_frameValid = 0;
    m_secondRegionPresent = 0;
    m_secondRegion.Release();
    m_status = 0;
    m_regionRevision = -2;
}

// ---- CSensor ----

const uint8_t CSensor::kFileOrder[] = {240, 241, 242, 243, 251, 253, 255, 245, 246};
// The same nine tags as kFileOrder. Files carry no tag bytes, so LoadAll depends on the exact
// order of kFileOrder and a change there makes saved files unreadable. Console messages put the
// tag before each block and do not depend on the order.
const uint8_t CSensor::kConsoleOrder[] = {240, 241, 242, 243, 245, 246, 251, 253, 255};

CSensor::CSensor(CSensorModule* module) : m_module(module) {
    // Regions of sensors look their references up through the hooks from the first sensor on.
    InstallSensorHooks();
}

CSensor::~CSensor() {
    // The sensor owns the outputs of both buffers.
    for (auto& buffer : m_outputs) {
        for (CSensorOutput* o : buffer)
            delete o;
        buffer.clear();
    }
}

// Both buffers get an output or neither does. assign overwrites stored pointers without deleting
// them, so this is for a new sensor whose buffers are empty.
int CSensor::CreateInitialOutputs() {
    CSensorOutput* a = CreateOutput();
    CSensorOutput* b = a ? CreateOutput() : nullptr;
    if (!a || !b) {
        delete a;
        delete b;
        return SENSOR_ERR_MEMORY;
    }
    m_outputs[0].assign(1, a);
    m_outputs[1].assign(1, b);
    return 0;
}

CSensorOutput* CSensor::AppendOutput(int buffer) {
    if (buffer < 0 || buffer > 1 || static_cast<int>(m_outputs[buffer].size()) >= kMaxOutputs)
        return nullptr;
    CSensorOutput* o = CreateOutput();
    if (!o)
        return nullptr;
    m_outputs[buffer].push_back(o);
    // The new output becomes the one being filled; GetRefResultPacked uses this index to pick the
    // matching output of a referenced sensor.
    m_fillIndex[buffer] = static_cast<int32_t>(m_outputs[buffer].size()) - 1;
    return o;
}

void CSensor::ResetOutputs(int buffer) {
    if (buffer < 0 || buffer > 1)
        return;
    auto& outs = m_outputs[buffer];
    // Of four outputs, three are deleted and the first is kept, so pointers to the later ones must
    // not outlive this call.
    while (outs.size() > 1) {
        CSensorOutput* o = outs.back();
        o->Clear();
        delete o;
        outs.pop_back();
    }
    if (!outs.empty())
        outs[0]->Clear();
    m_fillIndex[buffer] = 0;
    m_selectedIndex[buffer] = 0;
}

CSensorOutput* CSensor::GetOutput(int buffer, int n) {
    if (buffer < 0 || buffer > 1)
        return nullptr;
    // A sensor outside a replication group answers with its first output whatever index is asked.
    // A replicated sensor at index 3 can thus refer to an ordinary one.
    if (m_replicationGroup == -1)
        n = 0;
    if (n < 0 || n >= static_cast<int>(m_outputs[buffer].size()))
        return nullptr;
    return m_outputs[buffer][n];
}

int CSensor::GetOutputCount(int buffer) const {
    return buffer < 0 || buffer > 1 ? 0 : static_cast<int>(m_outputs[buffer].size());
}

bool CSensor::SetOutputIndex(int buffer, int n) {
    if (buffer < 0 || buffer > 1 || n < 0 || n >= static_cast<int>(m_outputs[buffer].size()))
        return false;
    m_selectedIndex[buffer] = n;
    return true;
}

int CSensor::GetOutputStatus(int n, int buffer) {
    CSensorOutput* o = GetOutput(buffer, n);
    return o ? o->m_status : int(SENSOR_ERR_INVALID);
}

int CSensor::GetResult(int resultId, int secondId, CResultValue& value, int runKind, int n) {
    // RUN_RERUN (4) reads buffer 1; RUN_LIVE, RUN_TEST and the negative test image kind read
    // buffer 0.
    CSensorOutput* o = GetOutput(runKind > 1 ? 1 : 0, n);
    if (!o)
        return SENSOR_ERR_INVALID;
    const bool answered = o->GetResult(value, resultId, secondId);
    // Checked after the value is fetched, so value may be filled although the call fails. A failed
    // sensor also takes precedence over an unknown result id.
    if (o->m_status < 0)
        return SENSOR_ERR_REF_FAILED;
    return answered ? 0 : SENSOR_ERR_INVALID;
}

int CSensor::GetRefResult(const CResultRef& ref, CResultValue& value, int secondId, int runKind) {
    return GetRefResultPacked(ref.sensorId, ref.resultId, value, secondId, runKind);
}

int CSensor::GetRefResultPacked(int sensorId, int resultId, CResultValue& value, int secondId, int runKind) {
    CSensor* other = FindSibling(sensorId);
    if (!other)
        return SENSOR_ERR_INVALID;
    // Uses the fill index of this sensor, not of the other one, so that copies of a replicated
    // group read each other at the same position.
    return other->GetResult(resultId, secondId, value, runKind, m_fillIndex[runKind > 1 ? 1 : 0]);
}

int CSensor::GetModuleId() const {
    return m_module ? m_module->GetType() : int(SENSOR_ERR_INVALID);
}

int CSensor::SetName(const char* name) {
    m_name = name ? name : "";
    return 0;
}

int CSensor::SetDescription(const char* text) {
    m_description = text ? text : "";
    return 0;
}

void CSensor::FormatToolName(int id, char* buffer, int size) {
    std::snprintf(buffer, static_cast<size_t>(size), "Tool%d", id);
}

CZORString CSensor::GetDisplayName() const {
    if (!m_name.IsEmpty())
        return m_name;
    // Room enough for "Tool", a sign, ten digits and the terminator, 16 characters in all.
    char text[24];
    FormatToolName(m_id, text, sizeof text);
    return CZORString(text);
}

int CSensor::GetPassFailCounts(int32_t out[2]) const {
    if (out) {
        // Taken so that the two counts belong to the same moment.
        CGlobalLockGuard lock;
        out[0] = m_passCount;
        out[1] = m_failCount;
    }
    return 0;
}

void CSensor::WriteTimingStats(CZorOStream& s) const {
    int32_t times[4];
    {
        // The times are copied under the lock and written after it, so a slow stream does not hold
        // up other users of the global lock.
        CGlobalLockGuard lock;
        times[0] = m_minTime;
        times[1] = m_maxTime;
        times[2] = m_avgTime;
        times[3] = m_lastTime;
    }
    for (int32_t t : times)
        s.WriteUInt(static_cast<uint32_t>(t));
}

CProduct* CSensor::SetProductModified(uint8_t flag) {
    // The leading :: picks the free function; without it the name would refer to this method.
    if (m_product)
        ::SetProductModified(m_product, flag);
    return m_product;
}

// Starts with this sensor itself and also works before it is linked, when m_next is null and the
// search ends after one step.
CSensor* CSensor::FindSibling(int id) {
    CSensor* s = this;
    do {
        if (s->m_id == static_cast<uint16_t>(id))
            return s;
        s = s->m_next;
    } while (s && s != this);
    return nullptr;
}

const CResultDesc* CSensor::FindResultByName(const char* name, bool prefix) {
    if (!name)
        return nullptr;
    CResultDescList list;
    DescribeResults(list);
    const size_t length = std::strlen(name);
    // Tables are searched in the order they were added, so an earlier one wins if a name occurs
    // twice.
    for (int t = 0; t < list.GetTableCount(); ++t) {
        int count = 0;
        const CResultDesc* table = list.GetTable(t, &count);
        int lo = 0;
        int hi = count - 1;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            const int c =
                prefix ? std::strncmp(name, table[mid].name, length) : std::strcmp(name, table[mid].name);
            // With a prefix, whichever matching row the halving meets first is returned, not
            // necessarily the first in the table.
            if (c == 0)
                return &table[mid];
            if (c < 0)
                hi = mid - 1;
            else
                lo = mid + 1;
        }
    }
    return nullptr;
}

const CResultDesc* CSensor::FindResultById(int resultId, int secondId) {
    CResultDescList list;
    DescribeResults(list);
    return list.FindById(resultId, secondId);
}

void CSensor::DescribeResults(CResultDescList& list) {
    list.AddTable(kSensorResults, 2);
}

// m_lockCount is 0 when free, the number of holders when shared and -1 when exclusive. A shared
// request waits only while the count is -1.
bool CSensor::LockShared(int timeoutMs) {
    return WaitLock(m_lockCount, timeoutMs, [](int32_t n) { return n >= 0 ? n + 1 : n; });
}

// Needs a count of exactly 0, so a thread that already holds the lock in shared form would wait
// for itself.
bool CSensor::LockExclusive(int timeoutMs) {
    return WaitLock(m_lockCount, timeoutMs, [](int32_t n) { return n == 0 ? -1 : n; });
}

// Serves both kinds of lock: 3 becomes 2, -1 becomes 0, and 0 stays 0. A failed exchange reloads
// now and the target is worked out again.
int CSensor::Unlock() {
    int32_t now = m_lockCount.load();
    for (;;) {
        const int32_t to = now > 0 ? now - 1 : 0;
        if (to == now || m_lockCount.compare_exchange_weak(now, to))
            return to;
    }
}

// ---- tagged parameters ----

int CSensor::LoadAll(CZorIStream& s) {
    // Reading starts at the id, although SaveAll writes the module type first: LoadProductSensors
    // has already consumed the type to create the sensor.
    int16_t id = -1;
    s.ReadShort(&id);
    m_id = static_cast<uint16_t>(id);
    for (uint8_t tag : kFileOrder) {
        const int r = Load(s, tag);
        if (r != 0)
            return r;
    }
    return 0;
}

int CSensor::SaveAll(CZorOStream& s) {
    s.WriteShort(static_cast<int16_t>(GetModuleId()));
    s.WriteShort(static_cast<int16_t>(m_id));
    // Write errors stay on the stream, where SaveProductSensors looks for them with HasFailed.
    for (uint8_t tag : kFileOrder)
        Save(s, tag);
    return 0;
}

int CSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case TAG_REGION: {
        // m_product must be set by now, since the region is read in its context.
        const int r = m_region.Read(s, m_product, static_cast<int16_t>(m_id));
        if (!m_region.Get() || m_region.Get()->GetKind() == 0) {
            // A sensor that needs a region refuses a record without one; one that works without
            // keeps none.
            if (NeedsRegion())
                return SENSOR_ERR_INVALID;
            m_region.polymorph.reset();
            // The second region is in the stream even when the first is absent. No flag announces
            // it, so HasSecondRegion must answer the same on saving and on loading.
            return HasSecondRegion() && m_secondRegion.Read(s, -1) != 0 ? int(SENSOR_ERR_INVALID) : 0;
        }
        if (RebuildRoiOnLoad())
            m_region.Get()->SyncFromBounds();
        if (HasSecondRegion() && m_secondRegion.Read(s, -1) != 0)
            return SENSOR_ERR_INVALID;
        return r;
    }
    case TAG_NAME:
        m_name = ReadQuotedString(s, kMaxNameRead);
        return 0;
    case TAG_BITS:
        s.ReadUInt(&m_passBits);
        s.ReadUInt(&m_failBits);
        return 0;
    case TAG_DESCRIPTION:
        m_description = ReadQuotedString(s, kMaxDescriptionRead);
        return 0;
    case TAG_ENABLED:
        s.ReadUChar(&m_enabled);
        return 0;
    case TAG_SCALE_SOURCE: {
        int16_t id = static_cast<int16_t>(m_scaleSource.sourceId);
        s.ReadUChar(&m_scaleSource.enabled);
        s.ReadInt(&m_scaleSource.mode);
        s.ReadShort(&id);
        m_scaleSource.sourceId = static_cast<uint16_t>(id);
        m_scaleSource.factor.Read(s);
        return 0;
    }
    case TAG_SCALE_CALIBRATION: {
        char bit = static_cast<char>(m_scaleCalibration.inputBit);
        s.ReadUChar(&m_scaleCalibration.enabled);
        s.ReadFloat(&m_scaleCalibration.knownSize);
        s.ReadUChar(&m_scaleCalibration.continuous);
        s.ReadUChar(&m_scaleCalibration.calibrateNow);
        s.ReadChar(&bit);
        m_scaleCalibration.inputBit = static_cast<uint8_t>(bit);
        m_scaleCalibration.scale.Read(s);
        return 0;
    }
    case TAG_THRESHOLD:
        // The selection's own result is ignored: a refused value keeps the default.
        m_threshold.Load(s);
        return 0;
    case TAG_TIME_LIMITS: {
        uint32_t a = 0, b = 0, c = 0;
        s.ReadUInt(&a);
        s.ReadUInt(&b);
        s.ReadUInt(&c);
        m_timeLimit1 = static_cast<int32_t>(a);
        m_timeLimit2 = static_cast<int32_t>(b);
        m_thirdTime = static_cast<int32_t>(c);
        return 0;
    }
    case TAG_IMAGE_SOURCE: {
        int16_t id = static_cast<int16_t>(m_imageSource.id);
        s.ReadShort(&id);
        m_imageSource.id = static_cast<uint16_t>(id);
        return 0;
    }
    default:
        return SENSOR_ERR_INVALID;
    }
}

int CSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case TAG_REGION: {
        int r = 0;
        if (CPolymorph* region = m_region.Get()) {
            // The writer finds the region's outputs through its owner.
            region->ownerId = static_cast<int16_t>(m_id);
            r = region->Write(s, m_product);
        } else
            s.WriteUChar(0);
        if (HasSecondRegion())
            m_secondRegion.Write(s);
        return r;
    }
    case TAG_NAME:
        // Stores the display name, so an unnamed sensor with id 7 is loaded back with the name
        // "Tool7".
        s.WriteString(QuoteString(GetDisplayName()));
        return 0;
    case TAG_BITS:
        s.WriteUInt(m_passBits);
        s.WriteUInt(m_failBits);
        return 0;
    case TAG_DESCRIPTION:
        s.WriteString(QuoteString(m_description));
        return 0;
    case TAG_ENABLED:
        s.WriteUChar(m_enabled);
        return 0;
    case TAG_SCALE_SOURCE:
        s.WriteUChar(m_scaleSource.enabled);
        s.WriteInt(m_scaleSource.mode);
        s.WriteShort(static_cast<int16_t>(m_scaleSource.sourceId));
        m_scaleSource.factor.Write(s);
        return 0;
    case TAG_SCALE_CALIBRATION:
        s.WriteUChar(m_scaleCalibration.enabled);
        s.WriteFloat(m_scaleCalibration.knownSize);
        s.WriteUChar(m_scaleCalibration.continuous);
        s.WriteUChar(m_scaleCalibration.calibrateNow);
        s.WriteChar(static_cast<char>(m_scaleCalibration.inputBit));
        m_scaleCalibration.scale.Write(s);
        return 0;
    case TAG_THRESHOLD:
        m_threshold.Save(s);
        return 0;
    case TAG_TIME_LIMITS:
        s.WriteUInt(static_cast<uint32_t>(m_timeLimit1));
        s.WriteUInt(static_cast<uint32_t>(m_timeLimit2));
        s.WriteUInt(static_cast<uint32_t>(m_thirdTime));
        return 0;
    case TAG_IMAGE_SOURCE:
        s.WriteShort(static_cast<int16_t>(m_imageSource.id));
        return 0;
    default:
        return SENSOR_ERR_INVALID;
    }
}

int CSensor::ReceiveParam(TMState* session) {
    return ReceiveParams(session);
}

int CSensor::ReceiveParams(TMState* session) {
    if (!session || !session->request)
        return SENSOR_ERR_STREAM;
    CMsgStream* in = session->request;
    // A block needs its tag and at least one byte of data, so a single leftover byte ends the
    // loop.
    while (in->Available() > 1) {
        unsigned char tag = 0;
        if (in->ReadUChar(&tag) != 0)
            return SENSOR_ERR_STREAM;
        // Rights are checked for each tag in turn. Parameters loaded before a refused tag stay in
        // effect.
        if (!HasAccessRights(session, tag == TAG_REGION ? 4u : 2u))
            return 2;
        // Blocks carry no length, so after an unknown tag or a failed one the next block cannot be
        // found and reading stops.
        const int r = Load(*in, tag);
        if (r != 0)
            return r;
    }
    return 0;
}

int CSensor::SendTags(TMState* session, const uint8_t* tags, int count) {
    if (!session || !session->reply)
        return SENSOR_ERR_STREAM;
    for (int i = 0; i < count; ++i) {
        // Each tag travels in a message of its own, tag byte first, in the form ReceiveParams
        // reads.
        session->reply->WriteUChar(tags[i]);
        Save(*session->reply, tags[i]);
        if (MsgStreamSendReply(session->reply, ReplyPort(session), kTagTimeoutMs) < 0)
            return SENSOR_ERR_STREAM;
    }
    return 0;
}

int CSensor::SendParams(TMState* session) {
    return SendTags(session, kConsoleOrder, static_cast<int>(sizeof kConsoleOrder));
}

void CSensor::OnTransformChanged(const CTransform* newTransform, const CTransform* oldTransform) {
    CPolymorph* region = m_region.Get();
    if (!region || !newTransform || !oldTransform)
        return;
    region->OnTransformChanged(m_product, *newTransform, *oldTransform,
                               HasSecondRegion() ? m_secondRegion.GetShape() : nullptr);
    // Outputs of earlier runs no longer match the region.
    ++region->changeCounter;
}

bool CSensor::CollectReferences(CSensorIdList& list) {
    // Each step uses &=, which does not short-circuit, so the later references are collected even
    // if an earlier Add reports failure.
    bool ok = true;
    if (const CPolymorph* region = m_region.Get(); region && region->referenceId != -1)
        ok &= list.Add(static_cast<uint16_t>(region->referenceId));
    if (m_imageSource.id != 0xFFFF)
        ok &= list.Add(m_imageSource.id);
    ok &= m_threshold.CollectReferences(list);
    // The scale source counts as a reference only in mode 2, with bit 15 clear and when it names
    // another sensor; a sensor that names itself does not depend on anything.
    if (m_scaleSource.enabled && m_scaleSource.mode == 2 && !(m_scaleSource.sourceId & 0x8000) &&
        m_scaleSource.sourceId != m_id)
        ok &= list.Add(m_scaleSource.sourceId);
    return ok;
}

int CSensor::SendOutputCount(int buffer, TMState* session) {
    if (buffer < 0 || buffer > 1)
        return SENSOR_ERR_INVALID;
    if (!session || !session->reply)
        return SENSOR_ERR_STREAM;
    CMsgStream* out = session->reply;
    out->Write("0", 1);
    out->WriteUChar(23);
    out->WriteUShort(GetProductHandle(m_product));
    out->WriteUShort(m_id);
    out->WriteInt(GetOutputCount(buffer));
    return MsgStreamSendAsync(out, ReplyPort(session), kRecordTimeoutMs) < 0 ? SENSOR_ERR_STREAM : 0;
}

int CSensor::SendOutputResults(int buffer, TMState* session) {
    // Also checks the buffer and the session for the rest of this method, which uses both without
    // another test.
    const int r = SendOutputCount(buffer, session);
    if (r != 0)
        return r;
    CMsgStream* out = session->reply;
    for (int i = 0; i < GetOutputCount(buffer); ++i) {
        const CSensorOutput* o = m_outputs[buffer][i];
        // Only a negative status gives 16. In buffer 0, a product whose last result is -2 gives
        // 254 for each output, whatever its own status.
        uint8_t verdict = o->m_status < 0 ? 16 : 255;
        if (buffer == 0 && m_product && m_product->m_lastResult == -2)
            verdict = 254;
        out->Write("0", 1);
        out->WriteUChar(7);
        out->WriteUShort(GetProductHandle(m_product));
        out->WriteUShort(m_id);
        // The index tells the receiver which of the announced outputs this record describes.
        out->WriteInt(i);
        out->WriteUChar(verdict);
        out->WriteChar(static_cast<char>(o->m_status));
        if (MsgStreamSendAsync(out, ReplyPort(session), kRecordTimeoutMs) < 0)
            return SENSOR_ERR_STREAM;
    }
    return 0;
}

// ---- the sensor ring ----

void LinkSensorAtEnd(CSensor*& head, CSensor* sensor) {
    if (!head) {
        head = sensor;
        // A lone sensor points to itself both ways, so code that walks the ring needs no special
        // case for it.
        sensor->m_next = sensor->m_prev = sensor;
        return;
    }
    // The head's m_prev is the last sensor, so appending needs no walk. Adding C to A and B gives
    // C the neighbours B and A. The sensor must not be in a ring already.
    CSensor* last = head->m_prev;
    sensor->m_next = head;
    sensor->m_prev = last;
    last->m_next = sensor;
    head->m_prev = sensor;
}

uint16_t NewSensorId(CProduct* product) {
    if (!product)
        return 0xFFB5;
    const int sem = GetSensorIdSemaphore();
    // Covers the search and the counter update together, so that two callers cannot settle on the
    // same id.
    if (sem >= 0)
        KSTakeSemaphore(sem, -1);
    uint16_t id = product->m_sensorIdCounter;
    // At most 0x8000 candidates: a ring never holds that many sensors.
    for (int tries = 0; tries <= 0x8000; ++tries) {
        // Wraps from 0x7FFF to 0 and keeps bit 15 clear, since CSensorIdList ignores ids that have
        // it set.
        id = static_cast<uint16_t>((id + 1) & 0x7FFF);
        if (!FindSensorById(product, id))
            break;
    }
    // Starting the next search after this id keeps a removed sensor's id out of use until the
    // counter comes round. It also keeps a second caller off this id before the new sensor is
    // linked.
    product->m_sensorIdCounter = id;
    if (sem >= 0)
        KSGiveSemaphore(sem);
    return id;
}

int AddSensorToProduct(CProduct* product, CSensor* sensor) {
    if (!product || !sensor)
        return SENSOR_ERR_INVALID;
    SetProductModified(product, 1);
    // The id is chosen before linking, so the search for a free one does not meet the new sensor
    // under its old id.
    sensor->m_id = NewSensorId(product);
    sensor->m_product = product;
    LinkSensorAtEnd(product->m_sensorRing, sensor);
    return sensor->m_id;
}

// Takes the sensor out of the ring without deleting it, so the caller still has to dispose of it.
// A sensor that is in no ring just has its links cleared.
int UnlinkSensor(CProduct* product, CSensor* sensor) {
    if (!product || !sensor)
        return SENSOR_ERR_INVALID;
    SetProductModified(product, 1);
    if (sensor->m_next == sensor) {
        if (product->m_sensorRing == sensor)
            product->m_sensorRing = nullptr;
    } else if (sensor->m_next) {
        // Removing the head moves it to the next sensor, so the product never keeps a pointer to
        // the removed one.
        if (product->m_sensorRing == sensor)
            product->m_sensorRing = sensor->m_next;
        sensor->m_prev->m_next = sensor->m_next;
        sensor->m_next->m_prev = sensor->m_prev;
    }
    sensor->m_next = sensor->m_prev = nullptr;
    return 0;
}

CSensor* FindSensorById(CProduct* product, int id) {
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s)) {
        if (s->m_id == static_cast<uint16_t>(id))
            return s;
    }
    return nullptr;
}

CSensor* FirstSensor(CProduct* product) {
    return product ? product->m_sensorRing : nullptr;
}

// Returns null at the head, which turns the ring into a list with an end. Fetch the next sensor
// before unlinking the current one, because unlinking clears its links.
CSensor* NextSensor(CProduct* product, CSensor* sensor) {
    if (!product || !sensor || !sensor->m_next || sensor->m_next == product->m_sensorRing)
        return nullptr;
    return sensor->m_next;
}

CSensor* FindSensorByName(CSensor* ring, const char* name) {
    if (!ring || !name)
        return nullptr;
    CSensor* s = ring;
    do {
        // Compares stored names only, so a sensor without a name is not found here even by
        // "Tool7".
        if (!s->m_name.IsEmpty() && std::strcmp(s->m_name, name) == 0)
            return s;
        s = s->m_next;
    } while (s && s != ring);
    return nullptr;
}

CSensor* FindSensorByDisplayName(CProduct* product, const char* name) {
    CSensor* ring = product ? product->m_sensorRing : nullptr;
    if (!ring || !name)
        return nullptr;
    CSensor* s = ring;
    do {
        // Built from the id where no name is stored, so "Tool7" finds the unnamed sensor 7. If
        // several match, the first in ring order wins.
        CZORString display = s->GetDisplayName();
        if (!display.IsEmpty() && std::strcmp(display, name) == 0)
            return s;
        s = s->m_next;
    } while (s && s != ring);
    return nullptr;
}

int MarkAllFullData(CProduct* product) {
    if (!product)
        return SENSOR_ERR_INVALID;
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s))
        s->m_fullData = 1;
    return 0;
}

int LoadProductSensors(CZorIStream& s, CSensor*& head, CProduct* product) {
    for (;;) {
        int16_t type = -1;
        // A failed read is treated like the -1 end mark, so a stream that stops between two
        // sensors ends the list without an error.
        if (s.ReadShort(&type) != 0)
            type = -1;
        if (type == -1)
            return 0;
        CSensorModule* module = FindSensorModule(type);
        if (!module)
            return SENSOR_ERR_INVALID;
        CSensor* sensor = module->CreateSensor();
        if (!sensor)
            return SENSOR_ERR_MEMORY;
        // Set before LoadAll, which passes the product to the region reader.
        sensor->m_product = product;
        if (sensor->CreateInitialOutputs() != 0) {
            delete sensor;
            return SENSOR_ERR_MEMORY;
        }
        // From here on the ring holds the sensor. If LoadAll fails, it and those before it stay
        // linked, and whoever owns head must free them.
        LinkSensorAtEnd(head, sensor);
        const int r = sensor->LoadAll(s);
        if (r != 0)
            return r;
    }
}

int SaveProductSensors(CSensor* head, CZorOStream* s) {
    if (!s)
        return SENSOR_ERR_MEMORY;
    // An empty ring writes the end mark alone, which LoadProductSensors reads as no sensors.
    if (head) {
        CSensor* sensor = head;
        do {
            if (sensor->SaveAll(*s) != 0 || s->HasFailed())
                return SENSOR_ERR_STREAM;
            sensor = sensor->m_next;
        } while (sensor && sensor != head);
    }
    // The end mark stands where the next module type would be. It is not written after a failed
    // save.
    s->WriteShort(-1);
    return 0;
}
