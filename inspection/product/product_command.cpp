/*
 * Serves the product commands of a session: one byte of the request picks a handler, which checks
 * rights, reads its arguments from the request stream and writes answers to the reply stream.
 * Products are named by handle, and a handler holds a counted reference to a looked-up product for
 * as long as it works on it. The session's own product sits in a slot of the session state and has
 * its own reference. Parameter changes go through a second table of letters, each with its own
 * rights and value types. Other modules can add handlers for free letters, and the section
 * functions write and read product fields in one shared order.
 */
#include "inspection/product/product_command.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <array>
#include <atomic>
#include <tuple>
#include <type_traits>

namespace {

// What a handler answers. kBad covers unknown letters, unresolved handles and cut-short input
// alike; kRange is for values outside their limits, and in Rerun also for a missing product or
// sensor.
enum Status { kDone = 0, kBad = 1, kRights = 2, kRange = 6 };

// Filled when the program is composed; constant-initialised, so the order of registrations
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

// The slot owns one reference to its product. What is returned here is borrowed, so a caller that
// wants to keep the product must retain it.
CProduct* GetSlot(TMState* s) {
    return static_cast<CProduct*>(s->sessionProduct);
}

// Neither retains the new product nor releases the old one; the caller must hand over a reference
// and settle the one the slot held.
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
    // One character more than the limit leaves room for the terminator: a name limit of 200 asks
    // for 201.
    char* buffer = text.GetBuffer(max + 1);
    if (!buffer)
        return text;
    // Ends the buffer at once, so that a request with nothing left gives an empty text and not
    // whatever the buffer held.
    buffer[0] = 0;
    if (Remaining(s) > 0)
        StreamReadUntil(s->request, buffer, max + 1, '\r');
    text.ReleaseBuffer();
    // Whatever exceeded the limit is dropped with the rest of the line.
    while (Remaining(s) > 0 && StreamReadByte(s->request) != '\r') {
    }
    return text;
}

// A handle argument and the carriage return after it.
int16_t ReadHandle(TMState* s) {
    const int16_t handle = StreamReadShort(s->request);
    SkipCr(s);
    return handle;
}

// A handle argument that must end the request; false when more follows.
bool ReadLastHandle(TMState* s, int16_t& handle) {
    handle = ReadHandle(s);
    return Remaining(s) <= 0;
}

// Resolves a handle argument: -2 the session's product, -1 none. The result carries a reference.
CProduct* ResolveHandle(TMState* s, int16_t handle) {
    if (handle == -2) {
        CProduct* p = GetSessionProduct(s);
        // A lookup by handle brings a reference, the session's slot does not. Retaining here makes
        // both ways alike, so callers release the result without asking where it came from.
        RetainProduct(p);
        return p;
    }
    return FindProductByHandle(handle);
}

// A product reference the handler holds until it returns.
struct ProductRef {
    CProduct* p;
    explicit ProductRef(CProduct* product = nullptr) : p(product) {}
    // Runs on every way out of a handler, so early returns for bad input need no release of their
    // own.
    ~ProductRef() { ReleaseProductRef(p); }
    // A copy would release the same reference a second time.
    ProductRef(const ProductRef&) = delete;
    ProductRef& operator=(const ProductRef&) = delete;
    // Hands the reference on.
    CProduct* Pass() {
        CProduct* product = p;
        // Emptied so that the destructor does not release a reference that now belongs to someone
        // else.
        p = nullptr;
        return product;
    }
};

// Holds the product a handle names where -1 stands for none; false when another handle names
// no product.
bool HoldOrNone(TMState* s, int16_t handle, ProductRef& ref) {
    // The reference must come in empty, because its pointer is overwritten without a release. For
    // -1 it stays null and the answer is still true; the caller decides what null means, such as
    // the default record in Parameters. A handle of -2 without a session product answers false.
    if (handle == -1)
        return true;
    ref.p = ResolveHandle(s, handle);
    return ref.p != nullptr;
}

// A product still holding the initial handle 0xFFFF gives -1, the same as no product.
int16_t HandleOf(const CProduct* p) {
    return p ? static_cast<int16_t>(p->m_handle) : int16_t(-1);
}

// Unlike HandleOf, this needs a product, since the name is read from it.
void WriteHandleAndName(TMState* s, const CProduct* p) {
    StreamWriteShort(s->reply, HandleOf(p));
    StreamWriteString(s->reply, p->m_name);
}

int Add(TMState* s) {
    if (!Rights(s, R_PRODUCT))
        return kRights;
    const CZORString name = ReadText(s, kMaxName);
    // The session's product serves as the template for the new one's imaging parameters.
    CProduct* p = CreateProduct(GetSessionProduct(s));
    if (!p)
        return kBad;
    CZORString trimmed = name;
    trimmed.TrimLeft();
    trimmed.TrimRight();
    // A blank argument keeps the name the product was created with.
    if (!trimmed.IsEmpty())
        p->m_name = trimmed;
    AddProduct(p);
    StreamWriteShort(s->reply, HandleOf(p));
    StreamWriteString(s->reply, QuoteString(p->m_name));
    ReleaseProductRef(p); // the list keeps it
    s->settingsChanged = 1;
    Reply(s);
    return kDone;
}

int Delete(TMState* s) {
    if (!Rights(s, R_PRODUCT | R_FILES))
        return kRights;
    int16_t handle;
    if (!ReadLastHandle(s, handle))
        return kBad;
    ProductRef ref(ResolveHandle(s, handle));
    CProduct* p = ref.p;
    if (!p)
        return kBad;
    // The file goes first: if it cannot be deleted, the command stops with the product still
    // listed and the session's slot untouched.
    if (IsProductStored(p) == 1 && DeleteProductFile(p) != 0)
        return kBad;
    // The slot's reference has to go too, or the deleted product would never see its last release
    // and would stay in the list. The lookup's reference keeps it alive until DeleteProduct below.
    if (p == GetSessionProduct(s)) {
        SetSlot(s, nullptr);
        ReleaseProductRef(p);
    }
    DeleteProduct(ref.Pass()); // takes the lookup's reference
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
        // Nothing after the letter saves the whole store; any further byte, whatever its value,
        // saves only the session's product.
        if (Remaining(s) == 0)
            return SaveAllProducts(true) == 0 ? kDone : kBad;
        return session && SaveProduct(session) == 0 ? kDone : kBad;
    }
    return kBad;
}

int SelectInspection(TMState* s) {
    if (!Rights(s, R_SELECT))
        return kRights;
    int16_t handle;
    ProductRef ref;
    if (!ReadLastHandle(s, handle) || !HoldOrNone(s, handle, ref))
        return kBad;
    SelectInspectionProduct(ref.p);
    s->settingsChanged = 1;
    return kDone;
}

int Rerun(TMState* s) {
    // Two separate checks, so that either right alone is enough.
    if (!Rights(s, R_TEST) && !Rights(s, R_REGION))
        return kRights;
    CProduct* p = GetSessionProduct(s);
    if (!p)
        return kRange;
    // With a sensor id, only that sensor and those depending on it are marked. Without one every
    // sensor is marked, so there is nothing to propagate.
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
    // Both busy flags keep the inspection thread and other sessions off the sensors meanwhile;
    // taken in the order every other holder of both takes them, or two sessions deadlock.
    LockProduct(p, 1);
    LockProduct(p, 0);
    const int r = RerunProductOnHeldImage(p, s);
    UnlockProduct(p, 0);
    UnlockProduct(p, 1);
    return r < 0 ? kRange : kDone;
}

// 'N' the name, 'T' the description: a handle, then the text up to CR cut to kMax characters.
template <int (*Set)(CProduct*, const char*), int kMax> int SetText(TMState* s) {
    if (!Rights(s, R_PRODUCT))
        return kRights;
    // ReadHandle is not used here: a carriage return right after the handle ends an empty text and
    // must be left for ReadText.
    const int16_t handle = StreamReadShort(s->request);
    const CZORString text = ReadText(s, kMax);
    ProductRef ref(ResolveHandle(s, handle));
    if (!ref.p)
        return kBad;
    Set(ref.p, text);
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
    // Three forms share this command and are told apart by first byte and length. 'I' with exactly
    // 3 bytes is a letter and a two-byte id. 'N' is followed by a name, except when exactly 2
    // bytes remain: those are a bare handle whose first byte happens to equal 'N'. Everything else
    // is read as a handle.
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
        int16_t handle;
        if (!ReadLastHandle(s, handle))
            return kBad;
        // A handle of -1 leaves found null, which clears the session's product. Here -2 gets no
        // special treatment, as the lookup is called directly.
        if (handle != -1) {
            found = FindProductByHandle(handle);
            if (!found)
                return kBad;
        }
    }
    // The old product is released last. When the same product is selected again, the lookup's new
    // reference is already in the slot, so the count cannot drop to zero in between.
    CProduct* old = GetSessionProduct(s);
    SetSlot(s, found); // keeps the lookup's reference
    ReleaseProductRef(old);
    return kDone;
}

int PowerOn(TMState* s) {
    if (!Rights(s, R_SELECT))
        return kRights;
    ProductRef ref;
    if (!HoldOrNone(s, ReadHandle(s), ref) || SetPowerOnProduct(ref.p) != 0)
        return kBad;
    s->settingsChanged = 1;
    return kDone;
}

int Counts(TMState* s) {
    ProductRef ref(ResolveHandle(s, ReadHandle(s)));
    if (!ref.p)
        return kBad;
    uint32_t stats[3];
    GetProductStats(ref.p, stats);
    StreamWriteUInt(s->reply, stats[0]);
    StreamWriteUInt(s->reply, stats[1]);
    StreamWriteChar(s->reply, static_cast<char>(stats[2] & 0xFF));
    Reply(s);
    return kDone;
}

int Unreleased(TMState* s) {
    // The walk hands out products without references, so only the lock keeps the current one from
    // being destroyed before the next step.
    LockProductList();
    // Deleted products are invisible to the lookups: walk the list itself.
    for (CProduct* p = WalkProductList(nullptr); p; p = WalkProductList(p)) {
        if (p->m_deleted && p->m_refCount > 0) {
            WriteHandleAndName(s, p);
            StreamWriteInt(s->reply, p->m_refCount);
            Reply(s);
        }
    }
    UnlockProductList();
    return kDone;
}

int Query(TMState* s) {
    SkipCr(s);
    // Fewer than two bytes cannot hold a handle, so this is the general query: the session,
    // inspection and power-on handles in one reply, then one reply for each live product.
    if (Remaining(s) < 2) {
        CProduct* inspection = GetInspectionProduct();
        CProduct* powerOn = GetPowerOnProduct();
        StreamWriteShort(s->reply, HandleOf(GetSessionProduct(s)));
        StreamWriteShort(s->reply, HandleOf(inspection));
        StreamWriteShort(s->reply, HandleOf(powerOn));
        // These two came with references; the session's product was only borrowed and is not
        // released.
        ReleaseProductRef(inspection);
        ReleaseProductRef(powerOn);
        Reply(s);
        // NextProduct releases the product it is given, so the loop balances its references only
        // if it runs to the end. A break added here would have to release p itself.
        for (CProduct* p = FirstProduct(); p; p = NextProduct(p, true)) {
            WriteHandleAndName(s, p);
            Reply(s);
        }
        return kDone;
    }
    const int16_t handle = ReadHandle(s);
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
    // Holds off changes made under the store lock, so that the values sent belong to one state of
    // the product. The lock nests, so store functions may still be called inside.
    LockProductList();
    WriteHandleAndName(s, p);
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
    // The remaining values are copied so that the lock can be dropped before they are sent.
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

using Window = std::array<int16_t, 4>;

// One value of the request in its wire type; an array is read element by element.
template <typename T> T Read(CZorIStream* in) {
    // Types not named here fall into the array branch and need a value_type, so a plain int32_t
    // does not compile. Letters with signed 32-bit values read uint32_t and cast.
    if constexpr (std::is_same_v<T, uint8_t>) {
        return StreamReadUChar(in);
    } else if constexpr (std::is_same_v<T, int16_t>) {
        return StreamReadShort(in);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return StreamReadUShort(in);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return StreamReadUInt(in);
    } else {
        T all{};
        for (auto& x : all)
            x = Read<typename T::value_type>(in);
        return all;
    }
}

// Reads a letter's values in order; kBad when they were cut short, else what use answers for them.
template <typename... T, typename Use> int WithValues(CZorIStream* in, Use use) {
    // The braces matter: they fix the evaluation of the reads from left to right, which a
    // parenthesised argument list would not, and the values would then be taken from the stream in
    // an unspecified order.
    const std::tuple<T...> values{Read<T>(in)...};
    if (Cut(in))
        return kBad;
    return std::apply(use, values);
}

// One letter of 'P' 'P' after its rights check. p is null for the default record.
using LetterFunction = int (*)(TMState* s, CProduct* p);

// A value that goes straight to its setter; the setter serves the default record as well.
template <typename T, int (*Set)(CProduct*, T)> int Plain(TMState* s, CProduct* p) {
    return WithValues<T>(s->request, [p](T v) {
        Set(p, v);
        return kDone;
    });
}

// A value only a product keeps: for the default record it is read and ignored.
template <typename T, int (*Set)(CProduct*, T)> int ProductOnly(TMState* s, CProduct* p) {
    // The value is read even without a product, so that the stream stands at the next letter
    // afterwards.
    return WithValues<T>(s->request, [p](T v) {
        if (p)
            Set(p, v);
        return kDone;
    });
}

int SetAuxiliary(CProduct* p, uint8_t v) {
    // Folds every non-zero byte to 1, so 5 is stored as 1.
    return SetAuxiliaryFlag(p, v ? 1 : 0);
}

// Output settings only a product keeps: change edits a copy that is then applied; for the
// default record the values are read and ignored.
template <typename... T, typename Change> int Outputs(TMState* s, CProduct* p, Change change) {
    return WithValues<T...>(s->request, [p, change](T... v) {
        if (p) {
            // Works on a copy because SetProductOutputSettings compares the new record with the
            // product's own to decide on the modified mark. Editing m_output in place would leave
            // no difference to find.
            CProductOutputSettings o = p->m_output;
            change(o, v...);
            SetProductOutputSettings(p, o);
        }
        return kDone;
    });
}

// A mode, a time and a count of the output settings.
template <int32_t CProductOutputSettings::*Mode, uint32_t CProductOutputSettings::*Time,
          uint32_t CProductOutputSettings::*Count>
int OutputTiming(TMState* s, CProduct* p) {
    // The member pointers let one function serve both the time-out and the output delay. The mode
    // travels unsigned, so 0xFFFFFFFF is stored as -1.
    return Outputs<uint32_t, uint32_t, uint32_t>(
        s, p, [](CProductOutputSettings& o, uint32_t mode, uint32_t time, uint32_t count) {
            o.*Mode = static_cast<int32_t>(mode);
            o.*Time = time;
            o.*Count = count;
        });
}

int TimeoutPulse(TMState* s, CProduct* p) {
    return Outputs<uint32_t>(s, p, [](CProductOutputSettings& o, uint32_t v) { o.timeoutPulse = v; });
}

int OutputMode(TMState* s, CProduct* p) {
    return Outputs<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>(
        s, p,
        [](CProductOutputSettings& o, uint32_t mode, uint32_t first, uint32_t second, uint32_t spare1,
           uint32_t spare2) {
            o.outputMode = static_cast<int32_t>(mode);
            o.firstPulse = first;
            o.secondPulse = second;
            o.spare1 = spare1;
            o.spare2 = spare2;
        });
}

// A trigger's type, time and count; kRange beyond their limits.
template <int (*Set)(CProduct*, int32_t, uint32_t, uint32_t), uint32_t kMaxType, uint32_t kMaxTime>
int Trigger(TMState* s, CProduct* p) {
    return WithValues<uint32_t, uint32_t, uint32_t>(
        s->request, [p](uint32_t type, uint32_t time, uint32_t count) {
            // One limit covers both time and count. The type is compared unsigned, so a -1 from
            // the sender arrives as 4294967295 and is refused. Type 2 passes for 'D', whose limit
            // is 2, but answers kRange for 'l', whose limit is 1.
            if (type > kMaxType || time > kMaxTime || count > kMaxTime)
                return kRange;
            Set(p, static_cast<int32_t>(type), time, count);
            return kDone;
        });
}

int Exposure(TMState* s, CProduct* p) {
    return WithValues<uint32_t>(s->request, [p](uint32_t v) {
        // 0 and 1000000 are both accepted; 1000001 is the first value refused.
        if (v > 1000000)
            return kRange;
        SetProductExposure(p, v, true);
        return kDone;
    });
}

int Gain(TMState* s, CProduct* p) {
    return WithValues<uint16_t>(s->request, [p](uint16_t v) {
        // Both ends are allowed: 1000 and 25000 pass, 999 and 25001 do not.
        if (v < 1000 || v > 25000)
            return kRange;
        SetProductGain(p, v, true);
        return kDone;
    });
}

int Word12(TMState* s, CProduct* p) {
    return WithValues<uint32_t>(s->request, [p](uint32_t v) {
        if (v > 2)
            return kRange;
        SetImagingWord12(p, static_cast<int32_t>(v));
        return kDone;
    });
}

int IlluminationLevel(TMState* s, CProduct* p) {
    return WithValues<uint16_t>(s->request,
                                [p](uint16_t v) { return SetIlluminationLevel(p, v) == 0 ? kDone : kBad; });
}

int ProductId(TMState* s, CProduct* p) {
    return WithValues<int16_t>(s->request, [p](int16_t id) {
        // The default record has no id, so the value is read and ignored. For a product -1 is
        // passed on, while -2 and below are refused before the setter is called.
        if (!p)
            return kDone;
        return id < -1 || SetProductId(p, id) != 0 ? kBad : kDone;
    });
}

int Transform(TMState* s, CProduct* p) {
    return WithValues<int16_t>(s->request, [p](int16_t id) {
        // Unlike ProductId, this refuses the default record with kBad.
        if (!p || id < -1)
            return kBad;
        SetProductTransform(p, id);
        return kDone;
    });
}

// Sets the acquisition window and answers the window as stored.
int AcquisitionWindow(TMState* s, CProduct* p) {
    return WithValues<Window>(s->request, [s, p](const Window& w) {
        SetProductWindow(p, w.data());
        // Read back from the store rather than echoed, so the sender sees the window that is in
        // force.
        CImagingParams stored;
        GetProductImagingParams(p, stored);
        for (int16_t x : stored.AcquisitionWindow)
            StreamWriteShort(s->reply, x);
        Reply(s);
        return kDone;
    });
}

int AutoImage(TMState* s, CProduct* p) {
    CZorIStream* in = s->request;
    CImagingParams r;
    GetProductImagingParams(p, r);
    // Starts from the current record, so 'e' leaves the window alone and 'w' leaves the mode,
    // target and limits alone.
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
    } else if (sub == 'w') {
        for (int16_t& x : c.window)
            x = StreamReadShort(in);
    } else {
        return kBad;
    }
    // Checked before anything is applied: a request cut after the target, say, leaves the
    // product's old control complete.
    if (Cut(in))
        return kBad;
    SetProductAutoImage(p, c);
    return kDone;
}

int Statistics(TMState* s, CProduct* p) {
    CZorIStream* in = s->request;
    const int sub = StreamReadByte(in);
    if (sub == 'm') {
        const uint32_t marking = StreamReadUInt(in);
        if (Cut(in))
            return kBad;
        SetProductStatisticsMarking(p, static_cast<int32_t>(marking));
        return kDone;
    }
    if (sub == 'w') {
        return WithValues<Window>(in, [p](const Window& w) {
            SetProductStatisticsWindow(p, w.data());
            return kDone;
        });
    }
    return kBad;
}

// A row ties a letter to the rights it needs and the function that reads its values.
struct ParameterLetter {
    char letter;
    uint32_t rights;
    LetterFunction apply;
};

// Letters are case-sensitive: 'D' and 'd' are different parameters. The search takes the first
// match, so a letter listed twice would never reach its second row.
constexpr ParameterLetter kParameterLetters[] = {
    {'A', R_PRODUCT, ProductOnly<uint8_t, SetAuxiliary>},
    {'B', R_IMAGING, Plain<uint8_t, SetAntibloomingEnabled>},
    {'C', R_OUTPUTS, TimeoutPulse},
    {'D', R_IMAGING, Trigger<SetProductTriggerDelay, 2, 60000000>},
    {'E', R_IMAGING, Exposure},
    {'G', R_IMAGING, Gain},
    {'I', R_IMAGING, Plain<uint8_t, SetIlluminationEnabled>},
    {'L', R_IMAGING, IlluminationLevel},
    {'O', R_OUTPUTS, OutputMode},
    {'P', R_OUTPUTS, ProductOnly<uint32_t, SetProductCombineMask>},
    {'S', R_PRODUCT, ProductId},
    {'T', R_PRODUCT, Transform},
    {'W', R_IMAGING, AcquisitionWindow},
    {'a', R_IMAGING, AutoImage},
    {'b', R_IMAGING, Plain<uint16_t, SetAntiBloomingLevel>},
    {'d', R_IMAGING, Plain<uint16_t, SetDigitizingRate>},
    {'f', R_IMAGING, Statistics},
    {'i', R_IMAGING, Word12},
    {'l', R_IMAGING, Trigger<SetProductLineTrigger, 1, 100000>},
    {'o', R_OUTPUTS,
     OutputTiming<&CProductOutputSettings::timeoutMode, &CProductOutputSettings::timeoutTime,
                  &CProductOutputSettings::timeoutCount>},
    {'s', R_IMAGING, Plain<uint32_t, SetProductActiveStrobes>},
    {'t', R_OUTPUTS,
     OutputTiming<&CProductOutputSettings::outputDelayType, &CProductOutputSettings::outputDelayTime,
                  &CProductOutputSettings::outputDelayCount>},
    {'w', R_IMAGING, Plain<uint32_t, SetImagingWord56>},
};

// One letter of 'P' 'P'. p is null for the default record.
int Parameter(TMState* s, CProduct* p, int letter) {
    for (const ParameterLetter& l : kParameterLetters) {
        // Rights are checked before the values are read, so a refused letter leaves its values in
        // the stream. The caller must stop there, or it would take those bytes for letters. The
        // same holds for an unknown letter, whose length nobody knows.
        if (l.letter == letter)
            return Rights(s, l.rights) ? l.apply(s, p) : kRights;
    }
    return kBad;
}

int Parameters(TMState* s) {
    ProductRef ref;
    if (!HoldOrNone(s, StreamReadShort(s->request), ref))
        return kBad;
    while (Remaining(s) > 0) {
        const int letter = StreamReadByte(s->request);
        // Only a carriage return standing where a letter is expected ends the list; a byte 13
        // inside a binary value has already been consumed by that value's read.
        if (letter == '\r')
            break;
        if (letter == ' ')
            continue;
        const int r = Parameter(s, ref.p, letter);
        // Letters before the failing one stay applied. An exposure of 5000 followed by a gain of
        // 999 answers kRange with the exposure already changed.
        if (r != kDone)
            return r;
        if (Cut(s->request))
            return kBad; // the letter's values were cut short
        s->settingsChanged = 1;
    }
    return kDone;
}

// The letters ProductCommand serves itself; later modules register the others.
struct OwnCommand {
    char letter;
    int (*run)(TMState* s);
};

// These letters are looked up before the registered ones and cannot be registered by other
// modules. Upper and lower case are separate commands, as with 'Q' and 'q'.
constexpr OwnCommand kOwnCommands[] = {
    {'A', Add},
    {'D', Delete},
    {'F', Files},
    {'I', SelectInspection},
    {'L', Rerun},
    {'N', SetText<SetProductName, kMaxName>},
    {'P', Parameters},
    {'Q', Query},
    {'R', ResetCounts},
    {'S', SelectSession},
    {'T', SetText<SetProductDescription, kMaxDescription>},
    {'p', PowerOn},
    {'q', Counts},
    {'u', Unreleased},
};

const OwnCommand* FindOwnCommand(int letter) {
    for (const OwnCommand& c : kOwnCommands) {
        if (c.letter == letter)
            return &c;
    }
    return nullptr;
}

} // namespace

CProduct* GetSessionProduct(TMState* session) {
    return session ? GetSlot(session) : nullptr;
}

void ReleaseSessionProduct(TMState* session) {
    if (!session)
        return;
    CProduct* p = GetSlot(session);
    // The slot is emptied before the release, which may destroy the product, so the session never
    // points at a dead one.
    SetSlot(session, nullptr);
    ReleaseProductRef(p);
}

// The order of fields here is the format: ReadProductSection reads them back in the same order and
// types, so a change to one needs the same change in the other. An unknown section writes nothing
// and answers false.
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
    // Each section fills only part of the settings. Starting from the current record keeps the
    // others: section 3 leaves the time-out and delay as they were.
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
    // One pass is enough for chains, because marks set on later sensors are seen when the outer
    // loop reaches them. With sensors 1, 2 and 3, where 2 refers to 1 and 3 refers to 2, marking 1
    // marks 2 and then 2 marks 3. Only sensors further along are examined, so a reference to a
    // sensor that comes later in the order is not followed.
    for (CSensor* marked = FirstSensor(product); marked; marked = NextSensor(product, marked)) {
        if (!marked->m_rerunMark)
            continue;
        for (CSensor* later = NextSensor(product, marked); later; later = NextSensor(product, later)) {
            // Made anew for each sensor, so that references collected from the one before do not
            // count for this one.
            CSensorIdList refs;
            later->CollectReferences(refs);
            if (refs.Contains(marked->m_id))
                later->m_rerunMark = 1;
        }
    }
}

int ProductCommand(TMState* session) {
    // The handlers use both streams without testing them, so this is the check they depend on.
    if (!session || !session->request || !session->reply)
        return kBad;
    const int letter = StreamReadByte(session->request);
    if (const OwnCommand* own = FindOwnCommand(letter))
        return own->run(session);
    // Sensor sets, result tables, result strings and register lists answer 1 until their module
    // registers.
    if (letter < 0 || letter >= 128)
        return kBad;
    // Loaded once, so the pointer tested is the one called even if a registration happens
    // meanwhile.
    const ProductSubCommandFunction fn = g_subCommands[letter].load();
    return fn ? fn(session) : kBad;
}

bool RegisterProductSubCommand(char letter, ProductSubCommandFunction fn) {
    // Where char is signed, a letter such as 0xE4 would be negative and index before the table; as
    // unsigned it becomes 228 and is refused by the limit of 128.
    const int n = static_cast<unsigned char>(letter);
    if (!fn || n == 0 || n >= 128 || FindOwnCommand(n))
        return false;
    // The exchange succeeds only on an empty entry, so the first registration of a letter wins.
    // Every later one gets false, even with the same function.
    ProductSubCommandFunction expected = nullptr;
    return g_subCommands[n].compare_exchange_strong(expected, fn);
}
