// Pops shared by the natives of the class library: `this` or an argument of one class.
#pragma once

#include "script/lib/jstring.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_frame.h"
#include "script/vm/jvm_object.h"

#include <new>

// Pops a reference of the class (null gives -21, another class -23); the caller releases it.
template <class T> int PopObjectOf(CJVMFrame* f, const char* descriptor, T** out) {
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->IsClass(descriptor)) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<T*>(o);
    return 0;
}

inline int PopStringArg(CJVMFrame* f, jString** out) {
    return PopObjectOf(f, "LZOR/String;", out);
}

// A new String with the text pushed; -25 when it cannot be made.
inline int PushNewString(CJVMFrame* f, const char* text, int length) {
    jString* s = new (std::nothrow) jString(CZORString(text, length));
    if (!s || s->m_text.GetLength() != length) {
        jObject::Release(s);
        return JVM_ERR_NO_MEMORY;
    }
    return f->PushReference(s);
}

// A byte array argument (any one-byte element kind); -23 for anything else. The caller releases it.
inline int PopByteArray(CJVMFrame* f, jArray** out) {
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->m_isArray || jArray::ElementWidth(static_cast<jArray*>(o)->m_kind) != 1) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<jArray*>(o);
    return 0;
}

// (array, offset, count) checked against the array: -22 outside it.
inline int CheckRange(const jArray* a, int32_t offset, int32_t count) {
    if (offset < 0 || count < 0 || static_cast<int64_t>(offset) + count > a->m_length)
        return JVM_ERR_INDEX;
    return 0;
}

// Releases what a native popped on every way out.
struct Popped {
    jObject* objects[6] = {};
    int count = 0;
    template <class T> T* Keep(T* o) {
        objects[count++] = o;
        return o;
    }
    ~Popped() {
        for (int i = 0; i < count; ++i)
            jObject::Release(objects[i]);
    }
};

// Pops (bytes[, offset, count]) into `popped`; without a range the whole array. The range is the
// caller's to check.
inline int PopBufferArgs(CJVMFrame* f, bool ranged, Popped& popped, jArray** array, int32_t* offset,
                         int32_t* count) {
    *offset = 0;
    *count = -1;
    if (ranged) {
        f->PopInt(count);
        f->PopInt(offset);
    }
    if (int rc = PopByteArray(f, array); rc != 0)
        return rc;
    popped.Keep(*array);
    if (!ranged)
        *count = (*array)->m_length;
    return 0;
}

#define NATIVE_FRAME                                                                                         \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;
