/*
 * Implements the script's string methods on byte strings. A native pops its arguments from the
 * current frame in reverse order with `this` last, works on the text, releases what it popped and
 * pushes the result; a failure is returned as an error code instead. Construction takes two steps:
 * NativeStringNew pushes an empty object, and an init native later marks it initialized and may
 * fill it. Lengths and positions count bytes, not characters.
 */
#include "script/lib/string_natives.h"

#include "script/lib/jstring.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Pops `this`, which must be a String; the caller releases it.
int PopString(CJVMFrame* f, jString** out) {
    // An object of another class is released here and *out is left untouched, so the caller has
    // something to release only when 0 is returned.
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->IsClass("LZOR/String;")) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<jString*>(o);
    return 0;
}

int PushString(CJVMFrame* f, const CZORString& text) {
    jString* s = new (std::nothrow) jString(text);
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(s);
}

// Declares f for the rest of the native and leaves the native with JVM_ERR_EMPTY when there is no
// run or no frame.
#define STRING_FRAME                                                                                         \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

} // namespace

int NativeStringNew(CJVMRunTime* run) {
    STRING_FRAME
    jString* s = new (std::nothrow) jString();
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(s);
}

// Only the mark is set; the text stays as NativeStringNew made it.
int NativeStringInit(CJVMRunTime* run) {
    STRING_FRAME
    jString* self = nullptr;
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    const int rc = self->MarkInitialized();
    jObject::Release(self);
    return rc;
}

int NativeStringInitBytes(CJVMRunTime* run) {
    STRING_FRAME
    jObject* bytes = nullptr;
    jString* self = nullptr;
    f->PopReference(&bytes);
    if (int rc = PopString(f, &self); rc != 0) {
        jObject::Release(bytes);
        return rc;
    }
    int rc = self->MarkInitialized();
    if (rc == 0) {
        if (!bytes->IsClass("[") || jArray::ElementWidth(static_cast<jArray*>(bytes)->m_kind) != 1) {
            rc = JVM_ERR_TYPE;
        } else {
            const jArray* a = static_cast<jArray*>(bytes);
            // The text ends at the first zero byte: the bytes 72, 105, 0, 33 give "Hi" with n = 2.
            // Without a zero the whole array is taken, and an empty array is not searched at all.
            const void* zero =
                a->m_length > 0 ? std::memchr(a->m_data, 0, static_cast<size_t>(a->m_length)) : nullptr;
            const int n =
                zero ? static_cast<int>(static_cast<const uint8_t*>(zero) - a->m_data) : a->m_length;
            self->m_text = CZORString(reinterpret_cast<const char*>(a->m_data), n);
            // A text shorter than asked for is how a failed allocation in the string shows.
            if (self->m_text.GetLength() != n)
                rc = JVM_ERR_NO_MEMORY;
        }
    }
    jObject::Release(bytes);
    jObject::Release(self);
    return rc;
}

int NativeStringGetBytes(CJVMRunTime* run) {
    STRING_FRAME
    jString* self = nullptr;
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    const int n = self->m_text.GetLength();
    jArray* a = jArray::Create(JARRAY_BYTE, n);
    // The array gets the bytes without a closing zero, and they are copied before self, which owns
    // them, is released.
    if (a && n > 0)
        std::memcpy(a->m_data, static_cast<const char*>(self->m_text), static_cast<size_t>(n));
    jObject::Release(self);
    if (!a)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(a);
}

int NativeStringCharAt(CJVMRunTime* run) {
    STRING_FRAME
    int32_t index = 0;
    jString* self = nullptr;
    f->PopInt(&index);
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    const int n = self->m_text.GetLength();
    int32_t c = 0;
    // The outcome is kept in a flag so that self is released on both ways out; an empty text has
    // no valid index.
    const bool inside = index >= 0 && index < n;
    if (inside)
        // Bytes are sign-extended to 16 bits: 0xE9 reads as 65513.
        c = static_cast<uint16_t>(
            static_cast<int16_t>(static_cast<signed char>(static_cast<const char*>(self->m_text)[index])));
    jObject::Release(self);
    if (!inside)
        return JVM_ERR_INDEX;
    return f->PushInt(c);
}

int NativeStringSubstring(CJVMRunTime* run) {
    STRING_FRAME
    int32_t begin = 0, end = 0;
    jString* self = nullptr;
    f->PopInt(&end);
    f->PopInt(&begin);
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    const int n = self->m_text.GetLength();
    // The end is inclusive.
    if (begin < 0 || begin >= n || end < begin || end >= n) {
        jObject::Release(self);
        return JVM_ERR_INDEX;
    }
    // The + 1 follows from the inclusive end: begin 1 and end 3 of "sensor" give Mid(1, 3), "ens".
    // Equal bounds give one byte, so an empty result cannot be asked for.
    CZORString part = self->m_text.Mid(begin, end - begin + 1);
    jObject::Release(self);
    if (part.GetLength() != end - begin + 1)
        return JVM_ERR_NO_MEMORY;
    return PushString(f, part);
}

int NativeStringIndexOf(CJVMRunTime* run) {
    STRING_FRAME
    jString* text = nullptr;
    jString* self = nullptr;
    jObject* o = nullptr;
    f->PopReference(&o);
    if (int rc = PopString(f, &self); rc != 0) {
        jObject::Release(o);
        return rc;
    }
    if (!o->IsClass("LZOR/String;")) {
        jObject::Release(o);
        jObject::Release(self);
        return JVM_ERR_TYPE;
    }
    text = static_cast<jString*>(o);
    const char* haystack = static_cast<const char*>(self->m_text);
    const char* found = std::strstr(haystack, static_cast<const char*>(text->m_text));
    // The position is worked out while self is still held, as both pointers lie in its text. An
    // empty search text is found at 0.
    const int32_t at = found ? static_cast<int32_t>(found - haystack) : -1;
    jObject::Release(text);
    jObject::Release(self);
    return f->PushInt(at);
}

// Reads the leading number and keeps its low 32 bits: "12abc" gives 12, text without a number 0,
// "2147483648" gives -2147483648 and "4294967297" gives 1.
int NativeStringToInteger(CJVMRunTime* run) {
    STRING_FRAME
    jString* self = nullptr;
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    // strtol with wrap-around keeps atoi's reading without its undefined overflow.
    const long long v = std::strtoll(static_cast<const char*>(self->m_text), nullptr, 10);
    jObject::Release(self);
    return f->PushInt(static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v))));
}

int NativeStringToFloat(CJVMRunTime* run) {
    STRING_FRAME
    jString* self = nullptr;
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    // Reads the leading number as a double and narrows it only when pushing; text that starts with
    // no number gives 0.
    const double v = std::atof(static_cast<const char*>(self->m_text));
    jObject::Release(self);
    return f->PushFloat(static_cast<float>(v));
}

int NativeStringToDouble(CJVMRunTime* run) {
    STRING_FRAME
    jString* self = nullptr;
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    const double v = std::atof(static_cast<const char*>(self->m_text));
    jObject::Release(self);
    return f->PushDouble(v);
}

int NativeStringCompareTo(CJVMRunTime* run) {
    STRING_FRAME
    jObject* o = nullptr;
    jString* self = nullptr;
    f->PopReference(&o);
    if (int rc = PopString(f, &self); rc != 0) {
        jObject::Release(o);
        return rc;
    }
    if (!o->IsClass("LZOR/String;")) {
        jObject::Release(o);
        jObject::Release(self);
        return JVM_ERR_TYPE;
    }
    // Only the sign of the result has a meaning. Bytes compare as unsigned, so 0xE9 comes after
    // "z" (0x7A), although NativeStringCharAt sign-extends it.
    const int v = std::strcmp(static_cast<const char*>(self->m_text),
                              static_cast<const char*>(static_cast<jString*>(o)->m_text));
    jObject::Release(o);
    jObject::Release(self);
    return f->PushInt(v);
}

int NativeStringLength(CJVMRunTime* run) {
    STRING_FRAME
    jString* self = nullptr;
    if (int rc = PopString(f, &self); rc != 0)
        return rc;
    // Read before the release, which may end the object's life.
    const int n = self->m_text.GetLength();
    jObject::Release(self);
    return f->PushInt(n);
}
