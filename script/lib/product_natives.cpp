/*
 * Implements the script's Product class on top of the product store. A native pops its arguments
 * last to first, then `this`, calls the store or the product's output settings, and in nearly
 * every case pushes an answer. PushProduct and PopProduct do the wrapping and unwrapping, and
 * IntGetter, IntSetter and TwoIntMethod carry the simple accessors, which pass in a lambda. A
 * jProduct holds one product reference until its destructor runs, so the CProduct pointer taken
 * from it is used only while the popped object is still held. Several setters do nothing while the
 * run's outputs are suppressed.
 */
#include "script/lib/product_natives.h"

#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/image/imaging_params.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "script/lib/image_natives.h"
#include "script/lib/jstring.h"
#include "script/lib/native_pop.h"
#include "script/lib/sensor_natives.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <algorithm>
#include <new>

namespace {

// Declares f for the rest of the native and leaves with JVM_ERR_EMPTY when there is no run or no
// current frame.
#define PRODUCT_FRAME                                                                                        \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

// Pushes a new Product object for a found product (taking over its reference), or null.
int PushProduct(CJVMFrame* f, CProduct* product) {
    // A lookup that found nothing is a normal answer: the script gets null, not an error.
    if (!product)
        return f->PushReference(nullptr);
    jProduct* p = new (std::nothrow) jProduct(product);
    if (!p) {
        // Without a jProduct no destructor will give the reference back, so it has to happen here.
        ReleaseProductRef(product);
        return JVM_ERR_NO_MEMORY;
    }
    return f->PushReference(p);
}

// Pops `this`, a Product; the caller releases *object.
int PopProduct(CJVMFrame* f, jObject** object, CProduct** product) {
    // The outputs are written only on success. *product is borrowed from the object and must not
    // be used after the caller releases it.
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->IsClass("LZOR/Product;")) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *object = o;
    *product = static_cast<jProduct*>(o)->m_product;
    return 0;
}

// A method without arguments answering an int.
template <class Get> int IntGetter(CJVMRunTime* run, Get get) {
    PRODUCT_FRAME
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // Read before the release, which may destroy the object and with it the reference that keeps
    // the product.
    const int32_t v = get(product);
    jObject::Release(self);
    return f->PushInt(v);
}

// A setter of one int that is skipped in a not-counted inspection and always answers 0.
template <class Set> int IntSetter(CJVMRunTime* run, Set set) {
    PRODUCT_FRAME
    int32_t value = 0;
    // The argument lies above `this` on the stack and so comes off first.
    if (int rc = f->PopInt(&value); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // The arguments are popped in either case, so the stack ends up the same whether or not the
    // value is stored.
    if (run->OutputsSuppressed() == 0)
        set(product, value);
    jObject::Release(self);
    return f->PushInt(0);
}

// A method of two ints answering an int; set receives (product, a, b, suppressed).
template <class Set> int TwoIntMethod(CJVMRunTime* run, Set set) {
    PRODUCT_FRAME
    int32_t a = 0, b = 0;
    // b is the second argument and lies on top, so it is popped before a.
    if (int rc = f->PopInt(&b); rc != 0)
        return rc;
    if (int rc = f->PopInt(&a); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // Suppression is handed to the lambda instead of being decided here, because the lambda also
    // chooses the answer.
    const int32_t r = set(product, a, b, run->OutputsSuppressed() != 0);
    jObject::Release(self);
    return f->PushInt(r);
}

// Works on a copy, so changing the result does not change the product. The status of the call is
// dropped; a caller that must tell failure apart calls GetProductImagingParams itself, as the
// active strobes getter does.
CImagingParams Imaging(CProduct* p) {
    CImagingParams params;
    GetProductImagingParams(p, params);
    return params;
}

} // namespace

jProduct::~jProduct() {
    // Gives back the reference that PushProduct or FindNamedProduct handed to the constructor.
    ReleaseProductRef(m_product);
}

int jProduct::GetField(CJVMRunTime* run, int fieldIndex) {
    // Field 0 is the product's name; other indexes are left to the base class.
    if (fieldIndex != 0)
        return jObject::GetField(run, fieldIndex);
    // Each read makes a new String, which is empty when the object has no product.
    jString* name = new (std::nothrow) jString(m_product ? m_product->m_name : CZORString());
    if (!name)
        return JVM_ERR_NO_MEMORY;
    return run->CurrentFrame()->PushReference(name);
}

int jProduct::PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) {
    if (fieldIndex != 0)
        return jObject::PutField(run, fieldIndex, value);
    // The slot's reference ends here: the name is read-only, so nothing will store the value and
    // release it later.
    if (value.tag == JVM_TAG_REFERENCE)
        jObject::Release(value.AsReference());
    return JVM_ERR_READ_ONLY;
}

jObject* FindNamedProduct(CJVMRunTime* run, const char* name) {
    // Answers null outside a background script and for a null or empty name, before any lookup is
    // made.
    if (!run || !run->m_background || !name || !*name)
        return nullptr;
    CProduct* product = FindProductByName(name);
    if (!product)
        return nullptr;
    jProduct* p = new (std::nothrow) jProduct(product);
    // Running out of memory also answers null, so the caller cannot tell it from an unknown name;
    // the product's reference is given back first.
    if (!p)
        ReleaseProductRef(product);
    return p;
}

int NativeGetInspectProduct(CJVMRunTime* run) {
    PRODUCT_FRAME
    return PushProduct(f, GetInspectionProduct());
}

int NativeGetFirstProduct(CJVMRunTime* run) {
    PRODUCT_FRAME
    return PushProduct(f, FirstProduct());
}

int NativeGetProduct(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* name = nullptr;
    if (int rc = f->PopReference(&name); rc != 0)
        return rc;
    if (!name->IsClass("LZOR/String;")) {
        jObject::Release(name);
        return JVM_ERR_TYPE;
    }
    // The text is copied because the String object is released before the lookup uses it.
    const CZORString text = static_cast<jString*>(name)->m_text;
    jObject::Release(name);
    // An empty name is not looked up and answers null.
    return PushProduct(f, text.IsEmpty() ? nullptr : FindProductByName(text));
}

int NativeGetProductById(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t id = 0;
    if (int rc = f->PopInt(&id); rc != 0)
        return rc;
    // Only the low 16 bits of the id count, taken as signed: 65537 looks up 1 and 65535 looks up
    // -1.
    return PushProduct(f, FindProductById(static_cast<int16_t>(id)));
}

int NativeGetProductByHandle(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t handle = 0;
    if (int rc = f->PopInt(&handle); rc != 0)
        return rc;
    // Bit 15 marks a handle that is not looked up: 0x8001 answers null, and so does -1, which has
    // all bits set.
    return PushProduct(f, (handle & 0x8000) ? nullptr : FindProductByHandle(handle));
}

int NativeProductNext(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // The current product is the position the search goes on from, so `this` is released only
    // after the call. PushProduct then takes over the reference to the next one.
    CProduct* next = NextProduct(product, false);
    jObject::Release(self);
    return PushProduct(f, next);
}

int NativeProductID(CJVMRunTime* run) {
    // Going through int16_t keeps the sign: an id of 0xFFFF reaches the script as -1, not 65535.
    return IntGetter(run,
                     [](CProduct* p) { return static_cast<int32_t>(static_cast<int16_t>(GetProductId(p))); });
}

int NativeProductStats(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* counts = nullptr;
    if (int rc = f->PopReference(&counts); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0) {
        // The array was popped first and is already held, so a failing `this` must release it too.
        jObject::Release(counts);
        return rc;
    }
    bool ok = false;
    auto* a = counts->m_isArray ? static_cast<jArray*>(counts) : nullptr;
    uint32_t stats[3] = {0, 0, 0};
    // The tests run left to right, so the statistics are fetched only once the argument is known
    // to be an int array with room for three values. If any test fails, the array stays untouched
    // and the answer is false.
    if (a && a->m_kind == JARRAY_INT && a->m_length >= 3 && GetProductStats(product, stats) == 0) {
        auto* out = reinterpret_cast<int32_t*>(a->m_data);
        // The order differs from the store's: the low byte of stats[2] comes first, with its sign.
        // Stats of 10, 3, 0xFF arrive in the script as -1, 10, 3.
        out[0] = static_cast<int8_t>(stats[2] & 0xFF);
        out[1] = static_cast<int32_t>(stats[0]);
        out[2] = static_cast<int32_t>(stats[1]);
        ok = true;
    }
    jObject::Release(counts);
    jObject::Release(self);
    return f->PushBoolean(ok);
}

int NativeProductGetExposure(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) { return static_cast<int32_t>(GetProductExposure(p)); });
}

int NativeProductSetExposure(CJVMRunTime* run) {
    return IntSetter(run,
                     [](CProduct* p, int32_t v) { SetProductExposure(p, static_cast<uint32_t>(v), true); });
}

int NativeProductGetGain(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // The gain is stored in thousandths. The clamp keeps the answer between 1.0 and 25.0 whatever
    // is stored; 1500 gives 1.5.
    const int stored = std::clamp<int>(GetProductGain(product), 1000, 25000);
    jObject::Release(self);
    return f->PushDouble(stored * 0.001);
}

int NativeProductSetGain(CJVMRunTime* run) {
    PRODUCT_FRAME
    double gain = 0;
    if (int rc = f->PopDouble(&gain); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // NaN compares false both ways: it clamps to the low end.
    const double g = gain >= 1.0 ? (gain <= 25.0 ? gain : 25.0) : 1.0;
    // Adding 0.5 rounds to the nearest thousandth: 2.3456 becomes 2346. After the clamp the
    // largest result is 25000, which fits 16 bits.
    if (run->OutputsSuppressed() == 0)
        SetProductGain(product, static_cast<uint16_t>(g * 1000 + 0.5), true);
    jObject::Release(self);
    return f->PushInt(0);
}

int NativeProductGetActiveStrobes(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        CImagingParams params;
        // A failed read answers 0, the same as a product with no strobe active.
        return GetProductImagingParams(p, params) == 0 ? static_cast<int32_t>(params.ActiveStrobes) : 0;
    });
}

int NativeProductSetActiveStrobes(CJVMRunTime* run) {
    return IntSetter(run,
                     [](CProduct* p, int32_t v) { SetProductActiveStrobes(p, static_cast<uint32_t>(v)); });
}

int NativeProductSelect(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // The answer is 0 whether or not the product was selected, so a script cannot see that the
    // call was skipped.
    if (run->OutputsSuppressed() == 0)
        SelectInspectionProduct(product);
    jObject::Release(self);
    return f->PushInt(0);
}

int NativeProductGetTransform(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        return static_cast<int32_t>(static_cast<int16_t>(GetProductTransformId(p)));
    });
}

int NativeProductGetSensor(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* name = nullptr;
    if (int rc = f->PopReference(&name); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0) {
        jObject::Release(name);
        return rc;
    }
    CSensor* tool = nullptr;
    // A name object that is no String is not an error here: the tool stays null and the script
    // gets null, as for an unknown name.
    if (name->IsClass("LZOR/String;"))
        tool = FindSensorByName(FirstSensor(product), static_cast<jString*>(name)->m_text);
    jObject::Release(name);
    int rc;
    if (!tool) {
        rc = f->PushReference(nullptr);
    } else {
        // The new object is given the product and the tool's id, not the tool pointer. `this` is
        // released last because the product is borrowed from it until then.
        jSensor* s = new (std::nothrow) jSensor(product, tool->m_id);
        rc = s ? f->PushReference(s) : JVM_ERR_NO_MEMORY;
    }
    jObject::Release(self);
    return rc;
}

int NativeProductSetTransform(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t id = 0;
    if (int rc = f->PopInt(&id); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    const CTransform& found = GetTransformList().FindById(id);
    int result = 0;
    // An entry with id -1 stands for "not found". A negative id passes this test on purpose of the
    // condition and is stored as given, unless the entry FindById returned needs calibration,
    // which answers -1.
    if (id >= 0 && found.id == -1)
        result = -2; // no transform has the id
    else if (found.NeedsCalibration())
        result = -1;
    else
        SetProductTransform(product, static_cast<int16_t>(id));
    jObject::Release(self);
    return f->PushInt(result);
}

int NativeProductSetWindow(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t c[4] = {0, 0, 0, 0};
    // Fills the corners from the last argument back to the first, so c[0] to c[3] end up in
    // signature order; each is then cut to 16 bits.
    for (int i = 3; i >= 0; --i)
        if (int rc = f->PopInt(&c[i]); rc != 0)
            return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    const int16_t window[4] = {static_cast<int16_t>(c[0]), static_cast<int16_t>(c[1]),
                               static_cast<int16_t>(c[2]), static_cast<int16_t>(c[3])};
    if (run->OutputsSuppressed() == 0)
        SetProductWindow(product, window);
    jObject::Release(self);
    return f->PushInt(0);
}

int NativeProductGetTriggerDelayType(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) { return Imaging(p).TriggerDelayType; });
}

int NativeProductGetTriggerDelayValue(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        const CImagingParams i = Imaging(p);
        // Types 0 and 1 share the time value and type 2 uses the count; other types answer 0.
        if (i.TriggerDelayType == 0 || i.TriggerDelayType == 1)
            return static_cast<int32_t>(i.DelayAfterTrigger);
        return i.TriggerDelayType == 2 ? static_cast<int32_t>(i.CountAfterTrigger) : 0;
    });
}

int NativeProductSetTriggerDelay(CJVMRunTime* run) {
    return TwoIntMethod(run, [](CProduct* p, int32_t type, int32_t value, bool suppressed) {
        if (suppressed)
            return 0;
        // The store takes time and count together, so the one not being set is passed back as it
        // is now. Type 2 with value 40 sets the count to 40 and keeps the delay. An unknown type
        // changes nothing and still answers 0.
        const CImagingParams i = Imaging(p);
        if (type == 0 || type == 1)
            SetProductTriggerDelay(p, type, static_cast<uint32_t>(value), i.CountAfterTrigger);
        else if (type == 2)
            SetProductTriggerDelay(p, 2, i.DelayAfterTrigger, static_cast<uint32_t>(value));
        return 0;
    });
}

int NativeProductGetLineTriggerType(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) { return Imaging(p).LineTriggerType; });
}

int NativeProductGetLineTriggerValue(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        const CImagingParams i = Imaging(p);
        // Here type 0 selects the time and type 1 the count, unlike the trigger delay, where 0 and
        // 1 both mean the time.
        if (i.LineTriggerType == 0)
            return static_cast<int32_t>(i.LineTriggerTime);
        return i.LineTriggerType == 1 ? static_cast<int32_t>(i.LineTriggerCount) : 0;
    });
}

int NativeProductSetLineTrigger(CJVMRunTime* run) {
    return TwoIntMethod(run, [](CProduct* p, int32_t type, int32_t value, bool suppressed) {
        if (suppressed)
            return 0;
        // As with the trigger delay, the value that does not belong to the chosen type is written
        // back unchanged.
        const CImagingParams i = Imaging(p);
        if (type == 0)
            SetProductLineTrigger(p, 0, static_cast<uint32_t>(value), i.LineTriggerCount);
        else if (type == 1)
            SetProductLineTrigger(p, 1, i.LineTriggerTime, static_cast<uint32_t>(value));
        return 0;
    });
}

int NativeProductGetOutputDelayType(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        int32_t type = 0;
        uint32_t time = 0, count = 0;
        const int r = GetProductOutputDelay(p, &type, &time, &count);
        // A negative status takes the place of the type; zero or a positive status counts as
        // success.
        return r < 0 ? r : type;
    });
}

int NativeProductGetOutputDelayValue(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        int32_t type = 0;
        uint32_t time = 0, count = 0;
        const int r = GetProductOutputDelay(p, &type, &time, &count);
        if (r < 0)
            return static_cast<int32_t>(r);
        // Only types 1 and 2 have a value, time and count respectively; the others answer 0.
        return type == 1 ? static_cast<int32_t>(time) : type == 2 ? static_cast<int32_t>(count) : 0;
    });
}

int NativeProductSetOutputDelay(CJVMRunTime* run) {
    return TwoIntMethod(run, [](CProduct* p, int32_t type, int32_t value, bool suppressed) {
        int32_t oldType = 0;
        uint32_t time = 0, count = 0;
        // The range 0 to 10000 is checked for each type, even for 0 and 3, which do not use the
        // value: 10001 with type 0 answers -1. The call also loads the current time and count for
        // the switch below.
        int result = value > 10000 || value < 0 ? -1 : GetProductOutputDelay(p, &oldType, &time, &count);
        if (result > 0)
            result = 0;
        // Comes before the error is returned, so a suppressed run answers 0 even for a value out
        // of range.
        if (suppressed)
            return 0;
        if (result != 0)
            return result;
        // Types 0 and 3 keep both stored numbers. Type 1 with value 250 and a stored count of 7
        // writes time 250 and count 7.
        switch (type) {
        case 0:
        case 3:
            return SetProductOutputDelay(p, type, time, count);
        case 1:
            return SetProductOutputDelay(p, 1, static_cast<uint32_t>(value), count);
        case 2:
            return SetProductOutputDelay(p, 2, time, static_cast<uint32_t>(value));
        default:
            return -1;
        }
    });
}

int NativeProductGetInspectionTimeoutType(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) { return p->m_output.timeoutMode; });
}

int NativeProductSetInspectionTimeoutType(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t mode = 0;
    if (int rc = f->PopInt(&mode); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    // SetTimeoutMode decides whether the mode is accepted; the script gets 1 if it was stored and
    // 0 if not.
    const bool stored = product->m_output.SetTimeoutMode(mode);
    jObject::Release(self);
    return f->PushInt(stored ? 1 : 0);
}

int NativeProductGetInspectionTimeout(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        const auto& o = p->m_output;
        // Modes 1 and 3 both read the time, mode 2 the count; in other modes the answer is 0.
        if (o.timeoutMode == 1 || o.timeoutMode == 3)
            return static_cast<int32_t>(o.timeoutTime);
        return o.timeoutMode == 2 ? static_cast<int32_t>(o.timeoutCount) : 0;
    });
}

int NativeProductSetInspectionTimeout(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t value = 0;
    if (int rc = f->PopInt(&value); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    auto& o = product->m_output;
    // Stays true in modes without a value, so the answer there is 1 although nothing is written.
    // The mode in force picks the field, so a script sets the type before the value.
    bool stored = true;
    // Negative values are refused before the cast, which would turn -1 into 4294967295.
    if (o.timeoutMode == 1 || o.timeoutMode == 3)
        stored = value >= 0 && o.SetTimeoutTime(static_cast<uint32_t>(value));
    else if (o.timeoutMode == 2)
        stored = value >= 0 && o.SetTimeoutCount(static_cast<uint32_t>(value));
    jObject::Release(self);
    return f->PushInt(stored ? 1 : 0);
}

int NativeSystemSetMatchString(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* text = nullptr;
    jObject* name = nullptr;
    jObject* productObject = nullptr;
    // The arguments are product, name, text, popped in reverse. The first failure stops the later
    // pops, and the pointers not reached stay null.
    int rc = f->PopReference(&text);
    if (rc == 0)
        rc = f->PopReference(&name);
    if (rc == 0)
        rc = f->PopReference(&productObject);
    int result = -1;
    // rc is tested first because the pointers are only valid when all three pops succeeded. The
    // types are checked before the background test, so a wrong type is an error in each kind of
    // script.
    if (rc == 0 && (!text->IsClass("LZOR/String;") || !name->IsClass("LZOR/String;") ||
                    !productObject->IsClass("LZOR/Product;")))
        rc = JVM_ERR_TYPE;
    // Outside a background script no sensor is looked up and the answer stays -1, the same as for
    // an unknown sensor or a refused string.
    if (rc == 0 && run->m_background) {
        CProduct* product = static_cast<jProduct*>(productObject)->m_product;
        CSensor* tool = FindSensorByName(FirstSensor(product), static_cast<jString*>(name)->m_text);
        if (tool)
            result = tool->SetMatchString(static_cast<jString*>(text)->m_text) ? 0 : -1;
    }
    jObject::Release(text);
    jObject::Release(name);
    jObject::Release(productObject);
    return rc != 0 ? rc : f->PushInt(result);
}

int NativeProductSetAutoExposureParams(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t v[7];
    // The seven ints lie above the window, and the window above `this`. Failures of single pops
    // are not tested here; m_error is checked before a value is used.
    for (int i = 6; i >= 0; --i)
        f->PopInt(&v[i]);
    jWindow* window = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/Window;", &window); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0) {
        jObject::Release(window);
        return rc;
    }
    if (f->m_error == 0 && run->OutputsSuppressed() == 0) {
        // Under the store's lock (the acquisition reads the record) and taken up by the acquisition
        // at once when the product is being inspected; the product stays unmarked.
        CBrightnessControl b;
        // The mode is the last argument, while the target, percentile and the gain and exposure
        // limits come first, in v[0] to v[5].
        b.mode = v[6];
        for (int i = 0; i < 4; ++i)
            b.window[i] = window->m_corner[i];
        b.target = v[0];
        b.percentile = v[1];
        b.gainMinimum = v[2];
        b.gainMaximum = v[3];
        b.exposureMinimum = v[4];
        b.exposureMaximum = v[5];
        SetProductAutoImage(product, b, false);
    }
    jObject::Release(window);
    jObject::Release(self);
    // No answer is pushed: the method only reports the frame's error state, 0 when all went well.
    return f->m_error;
}
