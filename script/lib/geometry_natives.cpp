/*
 * Backs the line and point objects of scripts with small arrays of 16-bit values. A New native
 * makes the object, Init fills it from the stack, and field accesses reach the array through an
 * index. The name tables give that index, so their order must match the order of m_value.
 */
#include "script/lib/geometry_natives.h"

#include "script/lib/native_pop.h"
#include "script/vm/jvm_runtime.h"

#include <cstring>
#include <new>

namespace {

int Lookup(const char* name, const char* const* names, int count) {
    for (int i = 0; name && i < count; ++i)
        if (std::strcmp(name, names[i]) == 0)
            return i;
    return -1;
}

template <class T> int NewObject(CJVMRunTime* run) {
    NATIVE_FRAME
    T* o = new (std::nothrow) T();
    if (!o)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(o);
}

template <class T, int N> int InitObject(CJVMRunTime* run, const char* descriptor) {
    NATIVE_FRAME
    int32_t v[N];
    // The last argument lies on top, so filling from the end puts the first one in v[0]; the
    // object itself lies below them all.
    for (int i = N - 1; i >= 0; --i)
        f->PopInt(&v[i]);
    T* self = nullptr;
    if (int rc = PopObjectOf(f, descriptor, &self); rc != 0)
        return rc;
    const int rc = self->MarkInitialized();
    if (rc == 0)
        for (int i = 0; i < N; ++i)
            self->m_value[i] = static_cast<int16_t>(v[i]);
    jObject::Release(self);
    return rc;
}

} // namespace

template <int N> int jCoordinates<N>::GetField(CJVMRunTime* run, int fieldIndex) {
    if (fieldIndex < 0 || fieldIndex >= N)
        return jObject::GetField(run, fieldIndex);
    return run->CurrentFrame()->PushInt(m_value[fieldIndex]);
}

template <int N> int jCoordinates<N>::PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) {
    if (fieldIndex < 0 || fieldIndex >= N)
        return jObject::PutField(run, fieldIndex, value);
    if (value.tag != JVM_TAG_INT32) {
        // The value handed in is consumed even when the store is refused, so a rejected reference
        // is released here.
        if (value.tag == JVM_TAG_REFERENCE)
            jObject::Release(value.AsReference());
        return JVM_ERR_TYPE;
    }
    // Only the low 16 bits stay: 40000 is read back as -25536.
    m_value[fieldIndex] = static_cast<int16_t>(value.AsInt());
    return 0;
}

// The member templates are defined in this file only, so both sizes are instantiated here for
// other files to link.
template class jCoordinates<4>;
template class jCoordinates<2>;

int LineFieldIndex(const char* name) {
    static const char* const names[] = {"X1", "Y1", "X2", "Y2"};
    return Lookup(name, names, 4);
}

int PointFieldIndex(const char* name) {
    static const char* const names[] = {"X", "Y"};
    return Lookup(name, names, 2);
}

void GetLineCorners(const jObject* line, int16_t out[4]) {
    // The cast is unchecked: the caller must already know that the object is a jLine.
    std::memcpy(out, static_cast<const jLine*>(line)->m_value, 4 * sizeof(int16_t));
}

int NativeLineNew(CJVMRunTime* run) {
    return NewObject<jLine>(run);
}
int NativeLineInit(CJVMRunTime* run) {
    return InitObject<jLine, 4>(run, "LZOR/Line;");
}
int NativePointNew(CJVMRunTime* run) {
    return NewObject<jPoint>(run);
}
int NativePointInit(CJVMRunTime* run) {
    return InitObject<jPoint, 2>(run, "LZOR/Point;");
}
