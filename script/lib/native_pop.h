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

#define NATIVE_FRAME                                                                                         \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;
