#include "script/lib/product_natives.h"

#include "imaging/image/imaging_params.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "script/lib/jstring.h"
#include "script/lib/sensor_natives.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <algorithm>
#include <new>

namespace {

#define PRODUCT_FRAME                                                                                        \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

// Pushes a new Product object for a found product (taking over its reference), or null.
int PushProduct(CJVMFrame* f, CProduct* product) {
    if (!product)
        return f->PushReference(nullptr);
    jProduct* p = new (std::nothrow) jProduct(product);
    if (!p) {
        ReleaseProductRef(product);
        return JVM_ERR_NO_MEMORY;
    }
    return f->PushReference(p);
}

// Pops `this`, a Product; the caller releases *object.
int PopProduct(CJVMFrame* f, jObject** object, CProduct** product) {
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
    const int32_t v = get(product);
    jObject::Release(self);
    return f->PushInt(v);
}

// A setter of one int that is skipped in a not-counted inspection and always answers 0.
template <class Set> int IntSetter(CJVMRunTime* run, Set set) {
    PRODUCT_FRAME
    int32_t value = 0;
    if (int rc = f->PopInt(&value); rc != 0)
        return rc;
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    if (run->OutputsSuppressed() == 0)
        set(product, value);
    jObject::Release(self);
    return f->PushInt(0);
}

} // namespace

jProduct::~jProduct() {
    ReleaseProductRef(m_product);
}

int jProduct::GetField(CJVMRunTime* run, int fieldIndex) {
    if (fieldIndex != 0)
        return jObject::GetField(run, fieldIndex);
    jString* name = new (std::nothrow) jString(m_product ? m_product->m_name : CZORString());
    if (!name)
        return JVM_ERR_NO_MEMORY;
    return run->CurrentFrame()->PushReference(name);
}

int jProduct::PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) {
    if (fieldIndex != 0)
        return jObject::PutField(run, fieldIndex, value);
    if (value.tag == JVM_TAG_REFERENCE)
        jObject::Release(value.AsReference());
    return JVM_ERR_READ_ONLY;
}

jObject* FindNamedProduct(CJVMRunTime* run, const char* name) {
    if (!run || !run->m_background || !name || !*name)
        return nullptr;
    CProduct* product = FindProductByName(name);
    if (!product)
        return nullptr;
    jProduct* p = new (std::nothrow) jProduct(product);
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
    const CZORString text = static_cast<jString*>(name)->m_text;
    jObject::Release(name);
    return PushProduct(f, text.IsEmpty() ? nullptr : FindProductByName(text));
}

int NativeGetProductById(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t id = 0;
    if (int rc = f->PopInt(&id); rc != 0)
        return rc;
    return PushProduct(f, FindProductById(static_cast<int16_t>(id)));
}

int NativeGetProductByHandle(CJVMRunTime* run) {
    PRODUCT_FRAME
    int32_t handle = 0;
    if (int rc = f->PopInt(&handle); rc != 0)
        return rc;
    return PushProduct(f, (handle & 0x8000) ? nullptr : FindProductByHandle(handle));
}

int NativeProductNext(CJVMRunTime* run) {
    PRODUCT_FRAME
    jObject* self = nullptr;
    CProduct* product = nullptr;
    if (int rc = PopProduct(f, &self, &product); rc != 0)
        return rc;
    CProduct* next = NextProduct(product, false);
    jObject::Release(self);
    return PushProduct(f, next);
}

int NativeProductID(CJVMRunTime* run) {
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
        jObject::Release(counts);
        return rc;
    }
    bool ok = false;
    auto* a = counts->m_isArray ? static_cast<jArray*>(counts) : nullptr;
    uint32_t stats[3] = {0, 0, 0};
    if (a && a->m_kind == JARRAY_INT && a->m_length >= 3 && GetProductStats(product, stats) == 0) {
        auto* out = reinterpret_cast<int32_t*>(a->m_data);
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
    if (run->OutputsSuppressed() == 0)
        SetProductGain(product, static_cast<uint16_t>(g * 1000 + 0.5), true);
    jObject::Release(self);
    return f->PushInt(0);
}

int NativeProductGetActiveStrobes(CJVMRunTime* run) {
    return IntGetter(run, [](CProduct* p) {
        CImagingParams params;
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
    if (name->IsClass("LZOR/String;"))
        tool = FindSensorByName(FirstSensor(product), static_cast<jString*>(name)->m_text);
    jObject::Release(name);
    int rc;
    if (!tool) {
        rc = f->PushReference(nullptr);
    } else {
        jSensor* s = new (std::nothrow) jSensor(product, tool->m_id);
        rc = s ? f->PushReference(s) : JVM_ERR_NO_MEMORY;
    }
    jObject::Release(self);
    return rc;
}
