/*
 * Serves one sensor sub-command of a terminal session: a letter picks a handler, which reads its
 * arguments from the request, works on a product's sensors and writes its answer to the reply
 * stream. SensorCommand is the way in and turns the handler's result into the status it returns.
 * BusyGuard keeps other users of the product out while a handler walks or changes its sensors. The
 * removal and parameter functions at the end take the product directly; the handlers call them
 * too, and leave the locking to them.
 */
#include "inspection/sensorcmd/sensor_command.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "imaging/roi/polymorph.h"
#include "inspection/grouping/sensor_grouping.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"

#include <cstring>

namespace {

enum Status { kDone = 0, kBad = 1, kRights = 2, kUnknown = 6 };
constexpr int kReplyTimeoutMs = 2000;
constexpr int kMaxText = 200;
constexpr uint32_t kRightSensors = 2;

// Both busy flags of a product, taken in the order every command takes them.
class BusyGuard {
public:
    // Flag 1 is taken before flag 0 and given back last. Code that took them the other way round
    // could end up holding one flag while waiting for the other.
    explicit BusyGuard(CProduct* product) : m_product(product) {
        LockProduct(m_product, 1);
        LockProduct(m_product, 0);
    }
    ~BusyGuard() {
        UnlockProduct(m_product, 0);
        UnlockProduct(m_product, 1);
    }
    // A copy would release both flags a second time.
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    CProduct* m_product;
};

// Sends what the reply stream holds, to the peer if one is set, else to the port. Handlers that
// answer in several records call it after each one and go on writing to the same stream.
int Reply(TMState* s) {
    return MsgStreamSendReply(s->reply, s->peer ? s->peer : s->port, kReplyTimeoutMs);
}

int Remaining(TMState* s) {
    return s->request->Available();
}

// Reads a 16-bit argument; false when the request ran short.
bool ReadId(TMState* s, int16_t& id) {
    // Checked before reading, so a short request leaves id as it was and a lone byte stays unread.
    // Query and ResetCounts use the false result to detect an argument that was left out.
    if (Remaining(s) < 2)
        return false;
    id = StreamReadShort(s->request);
    return true;
}

// True when the next byte is a CR, which is taken.
bool TakeCr(TMState* s) {
    // Only peeks first, so that a byte other than CR stays in the request.
    if (Remaining(s) < 1 || StreamPeekByte(s->request) != '\r')
        return false;
    StreamReadByte(s->request);
    return true;
}

// Text up to a delimiter (taken) or the end of the request, cut to max characters; the rest of an
// overlong field is dropped.
CZORString ReadField(TMState* s, int max, char delimiter) {
    CZORString text;
    char* buffer = text.GetBuffer(max + 1);
    if (!buffer)
        return text;
    buffer[0] = 0;
    int stored = 0;
    while (Remaining(s) > 0) {
        const char c = static_cast<char>(StreamReadByte(s->request));
        if (c == delimiter)
            break;
        // Reading goes on after max is reached, so the next field starts in the right place: of
        // 250 characters before the delimiter, 200 are kept, 50 dropped and the delimiter is
        // taken.
        if (stored < max)
            buffer[stored++] = c;
    }
    buffer[stored] = 0;
    text.ReleaseBuffer();
    return text;
}

// The sensor with this id is asked as well, so a reference to itself counts. The callers hold the
// busy flags, which keeps the ring steady during the walk.
bool RefersTo(CProduct* product, int id) {
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s)) {
        CSensorIdList refs;
        s->CollectReferences(refs);
        if (refs.Contains(id))
            return true;
    }
    return false;
}

int Add(TMState* s, CProduct* p) {
    if (!HasAccessRights(s, kRightSensors))
        return kRights;
    int16_t type = 0;
    if (!p || !ReadId(s, type))
        return kBad;
    const CZORString name = Remaining(s) > 0 ? ReadField(s, kMaxText, '\r') : CZORString();
    CSensor* sensor = CreateSensor(type);
    if (!sensor)
        return kBad;
    // Without a name in the request the sensor keeps the one it was created with.
    if (!name.IsEmpty())
        sensor->SetName(name);
    int16_t id = 0;
    CZORString displayName;
    {
        // Id and name are copied once the sensor is in the product, and the reply is sent after
        // the flags are released, so a slow peer does not hold up the product.
        BusyGuard busy(p);
        AddSensorToProduct(p, sensor);
        id = static_cast<int16_t>(sensor->m_id);
        displayName = sensor->GetDisplayName();
    }
    StreamWriteShort(s->reply, id);
    StreamWriteString(s->reply, displayName);
    Reply(s);
    return kDone;
}

int Delete(TMState* s, CProduct* p) {
    if (!HasAccessRights(s, kRightSensors))
        return kRights;
    int16_t id = 0;
    if (!p || !ReadId(s, id) || !TakeCr(s))
        return kBad;
    // Takes no guard here because the callee does. A sensor still referred to (1) and an unknown
    // id (2) both come back as kBad.
    return RemoveSensorFromProduct(p, id) == 0 ? kDone : kBad;
}

int Renumber(TMState* s, CProduct* p) {
    if (!HasAccessRights(s, kRightSensors))
        return kRights;
    int16_t oldId = 0;
    int16_t newId = 0;
    if (!p || !ReadId(s, oldId) || !ReadId(s, newId) || !TakeCr(s))
        return kBad;
    // Answers before any lookup, so equal ids succeed even if no sensor has that id.
    if (oldId == newId)
        return kDone;
    BusyGuard busy(p);
    CSensor* sensor = FindSensorById(p, oldId);
    // The new id must be free. References are kept by id and are not rewritten here, so a sensor
    // that others refer to cannot change its number.
    if (!sensor || FindSensorById(p, newId) || RefersTo(p, oldId))
        return kBad;
    sensor->m_id = static_cast<uint16_t>(newId);
    // The region holds its owner's id separately and has to follow the change.
    if (CPolymorph* region = sensor->GetRegion())
        region->ownerId = newId;
    SetProductModified(p, 1);
    return kDone;
}

int List(TMState* s, CProduct* p) {
    if (!p)
        return kUnknown;
    // Held over the whole walk, sends included, so that the ring cannot change between two
    // records. A product without sensors gives no record, just the status.
    BusyGuard busy(p);
    for (CSensor* x = FirstSensor(p); x; x = NextSensor(p, x)) {
        StreamWriteShort(s->reply, static_cast<int16_t>(x->m_id));
        StreamWriteShort(s->reply, static_cast<int16_t>(x->GetModuleId()));
        StreamWriteShort(s->reply, x->m_replicationGroup);
        StreamWriteString(s->reply, x->GetDisplayName());
        Reply(s);
    }
    return kDone;
}

int Modules(TMState* s) {
    const int count = GetSensorModuleCount();
    StreamWriteShort(s->reply, static_cast<int16_t>(count));
    Reply(s);
    for (int i = 0; i < count; ++i) {
        const CSensorModule* m = GetSensorModuleAt(i);
        if (!m)
            break;
        StreamWriteShort(s->reply, m->GetType());
        StreamWriteShort(s->reply, m->GetSecondValue());
        StreamWriteUInt(s->reply, static_cast<uint32_t>(m->GetThirdValue()));
        StreamWriteString(s->reply, m->GetDisplayName());
        Reply(s);
    }
    return kDone;
}

int Rename(TMState* s, CProduct* p) {
    if (!HasAccessRights(s, kRightSensors))
        return kRights;
    int16_t id = 0;
    if (!p || !ReadId(s, id))
        return kBad;
    const CZORString name = ReadField(s, kMaxText, '\r');
    CSensor* sensor = FindSensorById(p, id);
    if (!sensor)
        return kBad;
    // An unchanged name returns before the product is marked modified. A sensor with no name of
    // its own skips this shortcut.
    if (!sensor->m_name.IsEmpty() && std::strcmp(sensor->m_name, name) == 0)
        return kDone;
    SetProductModified(p, 1);
    sensor->SetName(name);
    return kDone;
}

int Output(TMState* s, CProduct* p) {
    int16_t id = 0;
    if (!p || !ReadId(s, id))
        return kBad;
    BusyGuard busy(p);
    CSensor* sensor = FindSensorById(p, id);
    if (!sensor)
        return kBad;
    CSensorOutput* output = sensor->GetOutput(0, 0);
    // Output records answer 0 or 1 once written; only a negative answer is a failure.
    if (!output || output->Save(*s->reply) < 0)
        return kUnknown;
    Reply(s);
    return kDone;
}

int Params(TMState* s, CProduct* p) {
    int16_t id = 0;
    if (!ReadId(s, id))
        return kBad;
    // Any non-zero result becomes kBad, including one from the regrouping, which runs after the
    // parameters have been taken.
    return ApplySensorParamsById(p, id, s) == 0 ? kDone : kBad;
}

int Query(TMState* s, CProduct* p) {
    if (!p)
        return kBad;
    int16_t id = 0;
    // Without an id, every sensor is listed in a short record; with one, that sensor sends its
    // parameters.
    if (!ReadId(s, id)) {
        BusyGuard busy(p);
        for (CSensor* x = FirstSensor(p); x; x = NextSensor(p, x)) {
            StreamWriteShort(s->reply, static_cast<int16_t>(x->m_id));
            StreamWriteShort(s->reply, static_cast<int16_t>(x->GetModuleId()));
            StreamWriteString(s->reply, x->GetDisplayName());
            Reply(s);
        }
        return kDone;
    }
    CSensor* sensor = FindSensorById(p, id);
    if (!sensor)
        return kBad;
    // The region's current shape comes from the display buffer's output, which a re-inspection
    // there rewrites under this flag.
    LockProduct(p, 1);
    sensor->SendParams(s);
    UnlockProduct(p, 1);
    return kDone;
}

// Takes an id and an optional product handle. Without the handle it works on the session's
// product.
int ResetCounts(TMState* s, CProduct* session) {
    if (!HasAccessRights(s, kRightSensors))
        return kRights;
    int16_t id = 0;
    if (!ReadId(s, id))
        return kBad;
    CProduct* p = session;
    bool held = false;
    int16_t handle = 0;
    if (ReadId(s, handle)) {
        // Bit 15 is the sign of the 16-bit handle, so negative handles are refused before the
        // lookup.
        if (handle & 0x8000)
            return kBad;
        p = FindProductByHandle(handle);
        held = true;
    }
    int status = kBad;
    if (p) {
        // The outputs are the inspection's and the display's: both busy flags keep them off.
        BusyGuard busy(p);
        LockProductList();
        if (CSensor* sensor = FindSensorById(p, id)) {
            sensor->m_passCount = 0;
            sensor->m_failCount = 0;
            // Clears the status in both output buffers, not just the live one.
            for (int b = 0; b < 2; ++b) {
                if (CSensorOutput* o = sensor->GetOutput(b, 0))
                    o->m_status = 0;
            }
            status = kDone;
        }
        UnlockProductList();
    }
    // Only a product found by handle carries a reference to give back; the session's product does
    // not.
    if (held)
        ReleaseProductRef(p);
    return status;
}

int MatchString(TMState* s) {
    if (!HasAccessRights(s, kRightSensors))
        return kRights;
    const CZORString line = ReadField(s, kMaxText, '\r');
    const char* tab = std::strchr(line, '\t');
    CZORString name;
    const char* text = line;
    // A tab separates sensor name and text: "Code<TAB>ABC" sets ABC on the sensor Code, while
    // plain "ABC" is offered to all sensors. The text pointer points into line, which must outlive
    // it.
    if (tab) {
        name = CZORString(line).Left(static_cast<int>(tab - static_cast<const char*>(line)));
        text = tab + 1;
    }
    CProduct* p = GetInspectionProduct();
    if (!p)
        return kBad;
    bool set = false;
    {
        BusyGuard busy(p);
        if (tab) {
            CSensor* sensor = FindSensorByName(p->m_sensorRing, name);
            set = sensor && sensor->SetMatchString(text);
        } else {
            // The compound assignment calls each sensor even after one has accepted, and one
            // acceptance is enough for kDone.
            for (CSensor* x = FirstSensor(p); x; x = NextSensor(p, x))
                set |= x->SetMatchString(text);
        }
    }
    ReleaseProductRef(p);
    return set ? kDone : kBad;
}

// Expects "product.sensor " followed by the parameters. The first dot ends the product name and
// the first space the sensor name, so a sensor name may contain dots but no spaces.
int ParamsByName(TMState* s) {
    const CZORString product = ReadField(s, kMaxText, '.');
    const CZORString sensor = ReadField(s, kMaxText, ' ');
    return ApplySensorParamsByName(product, sensor, s) == 0 ? kDone : kBad;
}

int Counts(TMState* s, CProduct* p) {
    int16_t id = 0;
    if (!p || !ReadId(s, id))
        return kBad;
    int16_t sensorId = 0;
    uint8_t enabled = 0;
    CZORString name;
    int8_t status = 0;
    int32_t counts[2] = {0, 0};
    {
        // The live output is rewritten by the inspection while it holds its busy flag.
        BusyGuard busy(p);
        // Everything is copied under the guard and sent after it, so the two records describe the
        // same moment.
        CSensor* sensor = FindSensorById(p, id);
        if (!sensor)
            return kBad;
        sensorId = static_cast<int16_t>(sensor->m_id);
        enabled = sensor->m_enabled;
        name = sensor->GetDisplayName();
        const CSensorOutput* output = sensor->GetOutput(0, 0);
        status = output ? output->m_status : int8_t(SENSOR_ERR_INVALID);
        sensor->GetPassFailCounts(counts);
    }
    StreamWriteShort(s->reply, sensorId);
    StreamWriteUChar(s->reply, enabled);
    StreamWriteString(s->reply, name);
    Reply(s);
    // The leading byte only tells zero from non-zero status; the status itself closes the record.
    // Status 0 with counts 12 and 3 is sent as -1, 12, 3, 0.
    StreamWriteChar(s->reply, static_cast<char>(status == 0 ? -1 : 16));
    StreamWriteUInt(s->reply, static_cast<uint32_t>(counts[0]));
    StreamWriteUInt(s->reply, static_cast<uint32_t>(counts[1]));
    StreamWriteChar(s->reply, static_cast<char>(status));
    Reply(s);
    return kDone;
}

// Letters are case-sensitive: 'M' lists modules, 'm' sets match strings. The product may be null,
// which the handlers or their callees check.
int Dispatch(TMState* s, int letter) {
    CProduct* p = GetSessionProduct(s);
    switch (letter) {
    case 'A':
        return Add(s, p);
    case 'D':
        return Delete(s, p);
    case 'I':
        return Renumber(s, p);
    case 'L':
        return List(s, p);
    case 'M':
        return Modules(s);
    case 'N':
        return Rename(s, p);
    case 'O':
        return Output(s, p);
    case 'P':
        return Params(s, p);
    case 'Q':
        return Query(s, p);
    case 'R':
        return ResetCounts(s, p);
    case 'm':
        return MatchString(s);
    case 'p':
        return ParamsByName(s);
    case 'q':
        return Counts(s, p);
    default:
        return kUnknown;
    }
}

} // namespace

int SensorCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kBad;
    const int status = Dispatch(session, StreamReadByte(session->request));
    // Looked at after every command, failed ones included, so a product that was already modified
    // also sets the flag. It is not cleared here.
    CProduct* p = GetSessionProduct(session);
    if (p && p->m_modified)
        session->settingsChanged = 1;
    return status;
}

int RemoveSensorFromProduct(CProduct* product, int id) {
    if (!product)
        return 2;
    BusyGuard busy(product);
    CSensor* sensor = FindSensorById(product, id);
    if (!sensor)
        return 2;
    if (RefersTo(product, id))
        return 1;
    // Unlinked before it is deleted, so the ring never holds a dead pointer; the grouping is then
    // redone from the sensors that remain.
    UnlinkSensor(product, sensor);
    delete sensor;
    GroupSensors(product);
    return 0;
}

// Both callers here hold the busy flags. The product is marked modified only once the sensor has
// accepted the parameters.
int ApplySensorParams(CProduct* product, CSensor* sensor, TMState* session) {
    // Through the tool's own receive: some tools take client records that are no stored tags.
    if (sensor->ReceiveParam(session) != 0)
        return -1;
    SetProductModified(product, 1);
    return GroupSensors(product);
}

int ApplySensorParamsById(CProduct* product, int id, TMState* session) {
    if (!product)
        return -1;
    BusyGuard busy(product);
    CSensor* sensor = FindSensorById(product, id);
    if (!sensor)
        return -1;
    return ApplySensorParams(product, sensor, session);
}

int ApplySensorParamsByName(const char* productName, const char* sensorName, TMState* session) {
    if (!productName || !sensorName || !*sensorName)
        return -7;
    CProduct* product = FindProductByName(productName);
    if (!product)
        return -7;
    // Stays -7 when the product exists but has no such sensor.
    int r = -7;
    {
        BusyGuard busy(product);
        if (CSensor* sensor = FindSensorByName(product->m_sensorRing, sensorName))
            r = ApplySensorParams(product, sensor, session);
    }
    // Comes after the guard's scope, because the guard's destructor still uses the product.
    ReleaseProductRef(product);
    return r;
}
