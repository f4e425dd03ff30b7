#include "inspection/product/product_command.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <atomic>
#include <cstring>

namespace {

enum Status { kDone = 0, kBad = 1, kRights = 2, kRange = 6 };

// The letters ProductCommand serves itself.
constexpr const char* kOwnLetters = "ADFILNPQRSTpqu";

// Filled during static initialisation; constant-initialised, so the order of registrations
// across files does not matter.
std::atomic<ProductSubCommandFunction> g_subCommands[128] = {};
constexpr int kReplyTimeoutMs = 2000;
constexpr int kMaxName = 200;
constexpr int kMaxDescription = 2000;

// Rights bits of the product commands.
enum : uint32_t {
    R_TEST = 2,
    R_REGION = 4,
    R_PRODUCT = 8,
    R_IMAGING = 16,
    R_SELECT = 64,
    R_FILES = 128,
    R_OUTPUTS = 256,
};

CProduct* GetSlot(TMState* s) {
    return static_cast<CProduct*>(s->sessionProduct);
}

void SetSlot(TMState* s, CProduct* p) {
    s->sessionProduct = p;
}

CPort* Peer(TMState* s) {
    return s->peer ? s->peer : s->port;
}

int Reply(TMState* s) {
    return MsgStreamSendReply(s->reply, Peer(s), kReplyTimeoutMs);
}

bool Rights(TMState* s, uint32_t mask) {
    return HasAccessRights(s, mask);
}

int Remaining(TMState* s) {
    return s->request->Available();
}

// Skips one trailing carriage return.
void SkipCr(TMState* s) {
    if (Remaining(s) > 0 && StreamPeekByte(s->request) == '\r')
        StreamReadByte(s->request);
}

// A text argument up to CR, cut to max characters.
CZORString ReadText(TMState* s, int max) {
    CZORString text;
    char* buffer = text.GetBuffer(max + 1);
    if (!buffer)
        return text;
    buffer[0] = 0;
    if (Remaining(s) > 0)
        StreamReadUntil(s->request, buffer, max + 1, '\r');
    text.ReleaseBuffer();
    // Whatever exceeded the limit is dropped with the rest of the line.
    while (Remaining(s) > 0 && StreamReadByte(s->request) != '\r') {
    }
    return text;
}

// Resolves a handle argument: -2 the session's product, -1 none. The result carries a reference.
CProduct* ResolveHandle(TMState* s, int16_t handle) {
    if (handle == -2) {
        CProduct* p = GetSessionProduct(s);
        RetainProduct(p);
        return p;
    }
    return FindProductByHandle(handle);
}

struct ProductRef {
    CProduct* p;
    explicit ProductRef(CProduct* product) : p(product) {}
    ~ProductRef() { ReleaseProductRef(p); }
    ProductRef(const ProductRef&) = delete;
    ProductRef& operator=(const ProductRef&) = delete;
};

int Add(TMState* s) {
    if (!Rights(s, R_PRODUCT))
        return kRights;
    const CZORString name = ReadText(s, kMaxName);
    CProduct* p = CreateProduct(GetSessionProduct(s));
    if (!p)
        return kBad;
    CZORString trimmed = name;
    trimmed.TrimLeft();
    trimmed.TrimRight();
    if (!trimmed.IsEmpty())
        p->m_name = trimmed;
    AddProduct(p);
    StreamWriteShort(s->reply, static_cast<int16_t>(p->m_handle));
    StreamWriteString(s->reply, QuoteString(p->m_name));
    ReleaseProductRef(p); // the list keeps it
    s->settingsChanged = 1;
    Reply(s);
    return kDone;
}

int Delete(TMState* s) {
    if (!Rights(s, R_PRODUCT | R_FILES))
        return kRights;
    const int16_t handle = StreamReadShort(s->request);
    SkipCr(s);
    if (Remaining(s) > 0)
        return kBad;
    CProduct* p = ResolveHandle(s, handle);
    if (!p)
        return kBad;
    if (IsProductStored(p) == 1 && DeleteProductFile(p) != 0) {
        ReleaseProductRef(p);
        return kBad;
    }
    if (p == GetSessionProduct(s)) {
        SetSlot(s, nullptr);
        ReleaseProductRef(p);
    }
    DeleteProduct(p);
    s->settingsChanged = 1;
    return kDone;
}

int Files(TMState* s) {
    const int letter = StreamReadByte(s->request);
    CProduct* session = GetSessionProduct(s);
    if (letter == 'D') {
        if (!Rights(s, R_PRODUCT | R_FILES))
            return kRights;
        return session && DeleteProductFile(session) == 0 ? kDone : kBad;
    }
    if (letter == 'S') {
        if (!Rights(s, R_FILES))
            return kRights;
        SkipCr(s);
        if (Remaining(s) == 0)
            return SaveAllProducts(true) == 0 ? kDone : kBad;
        return session && SaveProduct(session) == 0 ? kDone : kBad;
    }
    return kBad;
}

int SelectInspection(TMState* s) {
    if (!Rights(s, R_SELECT))
        return kRights;
    const int16_t handle = StreamReadShort(s->request);
    SkipCr(s);
    if (Remaining(s) > 0)
        return kBad;
    CProduct* p = handle == -1 ? nullptr : ResolveHandle(s, handle);
    if (handle != -1 && !p)
        return kBad;
    SelectInspectionProduct(p);
    ReleaseProductRef(p);
    s->settingsChanged = 1;
    return kDone;
}

int Rerun(TMState* s) {
    if (!Rights(s, R_TEST) && !Rights(s, R_REGION))
        return kRights;
    CProduct* p = GetSessionProduct(s);
    if (!p)
        return kRange;
    if (Remaining(s) >= 2) {
        const int16_t id = StreamReadShort(s->request);
        CSensor* sensor = FindSensorById(p, id);
        if (!sensor)
            return kRange;
        sensor->m_rerunMark = 1;
        PropagateRerunMark(p);
    } else {
        for (CSensor* x = FirstSensor(p); x; x = NextSensor(p, x))
            x->m_rerunMark = 1;
    }
    // Both busy flags keep the inspection thread and other sessions off the sensors meanwhile.
    LockProduct(p, 0);
    LockProduct(p, 1);
    const int r = RerunProductOnHeldImage(p, s);
    UnlockProduct(p, 1);
    UnlockProduct(p, 0);
    return r < 0 ? kRange : kDone;
}

int Rename(TMState* s, bool description) {
    if (!Rights(s, R_PRODUCT))
        return kRights;
    const int16_t handle = StreamReadShort(s->request);
    const CZORString text = ReadText(s, description ? kMaxDescription : kMaxName);
    ProductRef ref(ResolveHandle(s, handle));
    if (!ref.p)
        return kBad;
    if (description)
        SetProductDescription(ref.p, text);
    else
        SetProductName(ref.p, text);
    s->settingsChanged = 1;
    return kDone;
}

int ResetCounts(TMState* s) {
    if (!Rights(s, R_TEST | R_PRODUCT))
        return kRights;
    const int16_t handle = StreamReadShort(s->request);
    ProductRef ref(ResolveHandle(s, handle));
    if (!ref.p)
        return kBad;
    ResetProductCounts(ref.p);
    return kDone;
}

int SelectSession(TMState* s) {
    CProduct* found = nullptr;
    const int first = StreamPeekByte(s->request);
    if (first == 'I' && Remaining(s) == 3) {
        StreamReadByte(s->request);
        found = FindProductById(StreamReadShort(s->request));
        if (!found)
            return kBad;
    } else if (first == 'N' && Remaining(s) >= 1 && Remaining(s) != 2) {
        StreamReadByte(s->request);
        const CZORString name = ReadText(s, kMaxName);
        found = FindProductByName(name);
        if (!found)
            return kBad;
    } else {
        const int16_t handle = StreamReadShort(s->request);
        SkipCr(s);
        if (Remaining(s) > 0)
            return kBad;
        if (handle != -1) {
            found = FindProductByHandle(handle);
            if (!found)
                return kBad;
        }
    }
    CProduct* old = GetSessionProduct(s);
    SetSlot(s, found); // keeps the lookup's reference
    ReleaseProductRef(old);
    return kDone;
}

int PowerOn(TMState* s) {
    if (!Rights(s, R_SELECT))
        return kRights;
    const int16_t handle = StreamReadShort(s->request);
    SkipCr(s);
    CProduct* p = handle == -1 ? nullptr : ResolveHandle(s, handle);
    if (handle != -1 && !p)
        return kBad;
    const int r = SetPowerOnProduct(p);
    ReleaseProductRef(p);
    if (r != 0)
        return kBad;
    s->settingsChanged = 1;
    return kDone;
}

int Counts(TMState* s) {
    const int16_t handle = StreamReadShort(s->request);
    SkipCr(s);
    ProductRef ref(ResolveHandle(s, handle));
    if (!ref.p)
        return kBad;
    uint32_t stats[3];
    GetProductStats(ref.p, stats);
    StreamWriteUInt(s->reply, stats[0]);
    StreamWriteUInt(s->reply, stats[1]);
    StreamWriteChar(s->reply, static_cast<char>(ref.p->m_lastResult));
    Reply(s);
    return kDone;
}

int Unreleased(TMState* s) {
    LockProductList();
    // Deleted products are invisible to the lookups: walk the list itself.
    for (CProduct* p = WalkProductList(nullptr); p; p = WalkProductList(p)) {
        if (p->m_deleted && p->m_refCount > 0) {
            StreamWriteShort(s->reply, static_cast<int16_t>(p->m_handle));
            StreamWriteString(s->reply, p->m_name);
            StreamWriteInt(s->reply, p->m_refCount);
            Reply(s);
        }
    }
    UnlockProductList();
    return kDone;
}

int Query(TMState* s) {
    SkipCr(s);
    if (Remaining(s) < 2) {
        CProduct* inspection = GetInspectionProduct();
        CProduct* powerOn = GetPowerOnProduct();
        CProduct* session = GetSessionProduct(s);
        StreamWriteShort(s->reply, session ? static_cast<int16_t>(session->m_handle) : int16_t(-1));
        StreamWriteShort(s->reply, inspection ? static_cast<int16_t>(inspection->m_handle) : int16_t(-1));
        StreamWriteShort(s->reply, powerOn ? static_cast<int16_t>(powerOn->m_handle) : int16_t(-1));
        ReleaseProductRef(inspection);
        ReleaseProductRef(powerOn);
        Reply(s);
        for (CProduct* p = FirstProduct(); p; p = NextProduct(p, true)) {
            StreamWriteShort(s->reply, static_cast<int16_t>(p->m_handle));
            StreamWriteString(s->reply, p->m_name);
            Reply(s);
        }
        return kDone;
    }
    const int16_t handle = StreamReadShort(s->request);
    SkipCr(s);
    if (handle == -1) {
        CImagingParams defaults;
        GetProductImagingParams(nullptr, defaults);
        defaults.Send(s);
        return kDone;
    }
    ProductRef ref(ResolveHandle(s, handle));
    CProduct* p = ref.p;
    if (!p)
        return kBad;
    LockProductList();
    StreamWriteShort(s->reply, static_cast<int16_t>(p->m_handle));
    StreamWriteString(s->reply, p->m_name);
    Reply(s);
    // The query's own reference is not counted.
    StreamWriteChar(s->reply, static_cast<char>(p->m_refCount - 1));
    StreamWriteUChar(s->reply, p->m_auxiliary);
    StreamWriteUChar(s->reply, p->m_stored);
    StreamWriteUChar(s->reply, p->m_modified);
    StreamWriteShort(s->reply, p->m_productId);
    StreamWriteUInt(s->reply, p->m_combineMask);
    WriteProductSection(*s->reply, p, 2);
    WriteProductSection(*s->reply, p, 3);
    Reply(s);
    StreamWriteShort(s->reply, p->m_transformId);
    Reply(s);
    CImagingParams imaging;
    imaging.Assign(p->m_imaging);
    const uint32_t pass = p->m_passCount;
    const uint32_t fail = p->m_failCount;
    const CZORString description = p->m_description;
    UnlockProductList();
    imaging.Send(s);
    StreamWriteUInt(s->reply, pass);
    StreamWriteUInt(s->reply, fail);
    Reply(s);
    StreamWriteString(s->reply, description);
    Reply(s);
    return kDone;
}

// True when the values of a letter were cut short; nothing is applied then.
bool Cut(CZorIStream* in) {
    return in->HasFailed() || in->AtEnd();
}

// One letter of 'P' 'P'. p is null for the default record.
int Parameter(TMState* s, CProduct* p, int letter) {
    CZorIStream* in = s->request;
    auto need = [s](uint32_t mask) { return HasAccessRights(s, mask); };
    switch (letter) {
    case 'A': {
        if (!need(R_PRODUCT))
            return kRights;
        const uint8_t v = StreamReadUChar(in);
        if (Cut(in))
            return kBad;
        if (p)
            SetAuxiliaryFlag(p, v ? 1 : 0);
        return kDone;
    }
    case 'B':
        if (!need(R_IMAGING))
            return kRights;
        {
            const auto v = StreamReadUChar(in);
            if (Cut(in))
                return kBad;
            SetAntibloomingEnabled(p, v);
        }
        return kDone;
    case 'C': {
        if (!need(R_OUTPUTS))
            return kRights;
        const uint32_t v = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        if (p) {
            CProductOutputSettings o = p->m_output;
            o.timeoutPulse = v;
            SetProductOutputSettings(p, o);
        }
        return kDone;
    }
    case 'D': {
        if (!need(R_IMAGING))
            return kRights;
        const uint32_t type = StreamReadUInt(in);
        const uint32_t time = StreamReadUInt(in);
        const uint32_t count = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        if (type > 2 || time > 60000000 || count > 60000000)
            return kRange;
        SetProductTriggerDelay(p, static_cast<int32_t>(type), time, count);
        return kDone;
    }
    case 'E': {
        if (!need(R_IMAGING))
            return kRights;
        const uint32_t v = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        if (v > 1000000)
            return kRange;
        SetProductExposure(p, v, true);
        return kDone;
    }
    case 'G': {
        if (!need(R_IMAGING))
            return kRights;
        const uint16_t v = StreamReadUShort(in);
        if (Cut(in))
            return kBad;
        if (v < 1000 || v > 25000)
            return kRange;
        SetProductGain(p, v, true);
        return kDone;
    }
    case 'I':
        if (!need(R_IMAGING))
            return kRights;
        {
            const auto v = StreamReadUChar(in);
            if (Cut(in))
                return kBad;
            SetIlluminationEnabled(p, v);
        }
        return kDone;
    case 'L': {
        if (!need(R_IMAGING))
            return kRights;
        const uint16_t v = StreamReadUShort(in);
        if (Cut(in))
            return kBad;
        return SetIlluminationLevel(p, v) == 0 ? kDone : kBad;
    }
    case 'O': {
        if (!need(R_OUTPUTS))
            return kRights;
        uint32_t v[5];
        for (uint32_t& x : v)
            x = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        if (p) {
            CProductOutputSettings o = p->m_output;
            o.outputMode = static_cast<int32_t>(v[0]);
            o.firstPulse = v[1];
            o.secondPulse = v[2];
            o.spare1 = v[3];
            o.spare2 = v[4];
            SetProductOutputSettings(p, o);
        }
        return kDone;
    }
    case 'P':
        if (!need(R_OUTPUTS))
            return kRights;
        {
            const uint32_t mask = StreamReadUInt(in);
            if (Cut(in))
                return kBad;
            if (p)
                SetProductCombineMask(p, mask);
        }
        return kDone;
    case 'S': {
        if (!need(R_PRODUCT))
            return kRights;
        const int16_t id = StreamReadShort(in);
        if (Cut(in))
            return kBad;
        if (!p)
            return kDone;
        if (id < -1 || SetProductId(p, id) != 0)
            return kBad;
        return kDone;
    }
    case 'T': {
        if (!need(R_PRODUCT))
            return kRights;
        const int16_t id = StreamReadShort(in);
        if (Cut(in))
            return kBad;
        if (!p || id < -1)
            return kBad;
        SetProductTransform(p, id);
        return kDone;
    }
    case 'W': {
        if (!need(R_IMAGING))
            return kRights;
        int16_t w[4];
        for (int16_t& x : w)
            x = StreamReadShort(in);
        if (Cut(in))
            return kBad;
        SetProductWindow(p, w);
        CImagingParams stored;
        GetProductImagingParams(p, stored);
        for (int16_t x : stored.AcquisitionWindow)
            StreamWriteShort(s->reply, x);
        Reply(s);
        return kDone;
    }
    case 'a': {
        if (!need(R_IMAGING))
            return kRights;
        CImagingParams r;
        GetProductImagingParams(p, r);
        CBrightnessControl c = r.AutoImage;
        const int sub = StreamReadByte(in);
        if (sub == 'e') {
            c.mode = static_cast<int32_t>(StreamReadUInt(in));
            c.target = StreamReadInt(in);
            c.percentile = StreamReadInt(in);
            c.gainMinimum = StreamReadInt(in);
            c.gainMaximum = StreamReadInt(in);
            c.exposureMinimum = StreamReadInt(in);
            c.exposureMaximum = StreamReadInt(in);
            if (Cut(in))
                return kBad;
        } else if (sub == 'w') {
            for (int16_t& x : c.window)
                x = StreamReadShort(in);
            if (Cut(in))
                return kBad;
        } else {
            return kBad;
        }
        SetProductAutoImage(p, c);
        return kDone;
    }
    case 'b':
        if (!need(R_IMAGING))
            return kRights;
        {
            const auto v = StreamReadUShort(in);
            if (Cut(in))
                return kBad;
            SetAntiBloomingLevel(p, v);
        }
        return kDone;
    case 'd':
        if (!need(R_IMAGING))
            return kRights;
        {
            const auto v = StreamReadUShort(in);
            if (Cut(in))
                return kBad;
            SetDigitizingRate(p, v);
        }
        return kDone;
    case 'f': {
        if (!need(R_IMAGING))
            return kRights;
        const int sub = StreamReadByte(in);
        if (sub == 'm') {
            SetProductStatisticsMarking(p, static_cast<int32_t>(StreamReadUInt(in)));
            if (Cut(in))
                return kBad;
        } else if (sub == 'w') {
            int16_t w[4];
            for (int16_t& x : w)
                x = StreamReadShort(in);
            if (Cut(in))
                return kBad;
            SetProductStatisticsWindow(p, w);
        } else {
            return kBad;
        }
        return kDone;
    }
    case 'i': {
        if (!need(R_IMAGING))
            return kRights;
        const uint32_t v = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        if (v > 2)
            return kRange;
        SetImagingWord12(p, static_cast<int32_t>(v));
        return kDone;
    }
    case 'l': {
        if (!need(R_IMAGING))
            return kRights;
        const uint32_t type = StreamReadUInt(in);
        const uint32_t time = StreamReadUInt(in);
        const uint32_t count = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        if (type > 1 || time > 100000 || count > 100000)
            return kRange;
        SetProductLineTrigger(p, static_cast<int32_t>(type), time, count);
        return kDone;
    }
    case 'o':
    case 't': {
        if (!need(R_OUTPUTS))
            return kRights;
        const uint32_t a = StreamReadUInt(in);
        const uint32_t b = StreamReadUInt(in);
        const uint32_t c = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        if (p) {
            CProductOutputSettings o = p->m_output;
            if (letter == 'o') {
                o.timeoutMode = static_cast<int32_t>(a);
                o.timeoutTime = b;
                o.timeoutCount = c;
            } else {
                o.outputDelayType = static_cast<int32_t>(a);
                o.outputDelayTime = b;
                o.outputDelayCount = c;
            }
            SetProductOutputSettings(p, o);
        }
        return kDone;
    }
    case 's':
        if (!need(R_IMAGING))
            return kRights;
        {
            const auto v = StreamReadUInt(in);
            if (Cut(in))
                return kBad;
            SetProductActiveStrobes(p, v);
        }
        return kDone;
    case 'w':
        if (!need(R_IMAGING))
            return kRights;
        {
            const auto v = StreamReadUInt(in);
            if (Cut(in))
                return kBad;
            SetImagingWord56(p, v);
        }
        return kDone;
    default:
        return kBad;
    }
}

int Parameters(TMState* s) {
    const int16_t handle = StreamReadShort(s->request);
    CProduct* p = nullptr;
    if (handle != -1) {
        p = ResolveHandle(s, handle);
        if (!p)
            return kBad;
    }
    ProductRef ref(p);
    while (Remaining(s) > 0) {
        const int letter = StreamReadByte(s->request);
        if (letter == '\r')
            break;
        if (letter == ' ')
            continue;
        const int r = Parameter(s, p, letter);
        if (r != kDone)
            return r;
        if (Cut(s->request))
            return kBad; // the letter's values were cut short
        s->settingsChanged = 1;
    }
    return kDone;
}

} // namespace

CProduct* GetSessionProduct(TMState* session) {
    return session ? GetSlot(session) : nullptr;
}

void ReleaseSessionProduct(TMState* session) {
    if (!session)
        return;
    CProduct* p = GetSlot(session);
    SetSlot(session, nullptr);
    ReleaseProductRef(p);
}

bool WriteProductSection(CZorOStream& s, const CProduct* p, int n) {
    if (!p)
        return false;
    const CProductOutputSettings& o = p->m_output;
    switch (n) {
    case 1:
        s.WriteString(QuoteString(p->m_name));
        return true;
    case 2:
        s.WriteUInt(o.timeoutPulse);
        s.WriteInt(o.timeoutMode);
        s.WriteUInt(o.timeoutTime);
        s.WriteUInt(o.timeoutCount);
        s.WriteInt(o.outputDelayType);
        s.WriteUInt(o.outputDelayTime);
        s.WriteUInt(o.outputDelayCount);
        return true;
    case 3:
        s.WriteInt(o.outputMode);
        s.WriteUInt(o.firstPulse);
        s.WriteUInt(o.secondPulse);
        s.WriteUInt(o.spare1);
        s.WriteUInt(o.spare2);
        return true;
    default:
        return false;
    }
}

bool ReadProductSection(CZorIStream& s, CProduct* p, int n) {
    if (!p)
        return false;
    CProductOutputSettings o = p->m_output;
    switch (n) {
    case 1:
        return SetProductName(p, ReadQuotedString(s, kMaxName + 1)) == 0;
    case 2:
        s.ReadUInt(&o.timeoutPulse);
        s.ReadInt(&o.timeoutMode);
        s.ReadUInt(&o.timeoutTime);
        s.ReadUInt(&o.timeoutCount);
        s.ReadInt(&o.outputDelayType);
        s.ReadUInt(&o.outputDelayTime);
        s.ReadUInt(&o.outputDelayCount);
        break;
    case 3:
        s.ReadInt(&o.outputMode);
        s.ReadUInt(&o.firstPulse);
        s.ReadUInt(&o.secondPulse);
        s.ReadUInt(&o.spare1);
        s.ReadUInt(&o.spare2);
        break;
    default:
        return false;
    }
    SetProductOutputSettings(p, o);
    return true;
}

void PropagateRerunMark(CProduct* product) {
    for (CSensor* marked = FirstSensor(product); marked; marked = NextSensor(product, marked)) {
        if (!marked->m_rerunMark)
            continue;
        for (CSensor* later = NextSensor(product, marked); later; later = NextSensor(product, later)) {
            CSensorIdList refs;
            later->CollectReferences(refs);
            if (refs.Contains(marked->m_id))
                later->m_rerunMark = 1;
        }
    }
}

int ProductCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kBad;
    const int letter = StreamReadByte(session->request);
    switch (letter) {
    case 'A':
        return Add(session);
    case 'D':
        return Delete(session);
    case 'F':
        return Files(session);
    case 'I':
        return SelectInspection(session);
    case 'L':
        return Rerun(session);
    case 'N':
        return Rename(session, false);
    case 'P':
        return Parameters(session);
    case 'Q':
        return Query(session);
    case 'R':
        return ResetCounts(session);
    case 'S':
        return SelectSession(session);
    case 'T':
        return Rename(session, true);
    case 'p':
        return PowerOn(session);
    case 'q':
        return Counts(session);
    case 'u':
        return Unreleased(session);
    default: {
        // Sensor sets, result tables, result strings and register lists answer 1 until their
        // module registers.
        if (letter < 0 || letter >= 128)
            return kBad;
        const ProductSubCommandFunction fn = g_subCommands[letter].load();
        return fn ? fn(session) : kBad;
    }
    }
}

bool RegisterProductSubCommand(char letter, ProductSubCommandFunction fn) {
    const int n = static_cast<unsigned char>(letter);
    if (!fn || n == 0 || n >= 128 || std::strchr(kOwnLetters, n))
        return false;
    ProductSubCommandFunction expected = nullptr;
    return g_subCommands[n].compare_exchange_strong(expected, fn);
}
