#include "script/vm/jvm_object.h"

#include "script/vm/jvm_error.h"

#include <cstdlib>
#include <cstring>
#include <new>

jObject::jObject(const char* classDescriptor) : m_classDescriptor(classDescriptor) {}

jObject::~jObject() = default;

int jObject::GetField(CJVMRunTime*, int) {
    return JVM_ERR_MISSING;
}

int jObject::PutField(CJVMRunTime*, int, const CJVMSlot& value) {
    if (value.tag == JVM_TAG_REFERENCE)
        Release(value.AsReference());
    return JVM_ERR_MISSING;
}

int jObject::AddRef(jObject* object) {
    if (!object)
        return JVM_ERR_REJECTED;
    object->m_refCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int jObject::Release(jObject* object) {
    if (!object)
        return JVM_ERR_REJECTED;
    if (object->m_refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1)
        delete object;
    return 0;
}

int jObject::MarkInitialized() {
    if (m_state != 0)
        return JVM_ERR_TYPE;
    m_state = 2;
    return 0;
}

bool jObject::IsClass(const char* descriptor) const {
    return descriptor && std::strcmp(m_classDescriptor, descriptor) == 0;
}

bool jObject::IsSameClass(const jObject* other) const {
    return other && std::strcmp(m_classDescriptor, other->m_classDescriptor) == 0;
}

jArray::~jArray() {
    FreeStorage();
}

void jArray::FreeStorage() {
    if (m_data && m_kind == JARRAY_REFERENCE) {
        for (int32_t i = 0; i < m_length; ++i)
            if (References()[i])
                Release(References()[i]);
    }
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
}

int jArray::ElementWidth(int32_t kind) {
    switch (kind) {
    case JARRAY_BOOLEAN:
    case JARRAY_BYTE:
        return 1;
    case JARRAY_CHAR:
    case JARRAY_SHORT:
        return 2;
    case JARRAY_FLOAT:
    case JARRAY_INT:
        return 4;
    case JARRAY_DOUBLE:
    case JARRAY_LONG:
        return 8;
    case JARRAY_REFERENCE:
        return static_cast<int>(sizeof(jObject*));
    default:
        return 0;
    }
}

int jArray::Allocate(int32_t count) {
    FreeStorage();
    int width = ElementWidth(m_kind);
    if (width == 0)
        return JVM_ERR_TYPE;
    if (count <= 0)
        return count == 0 ? 0 : JVM_ERR_REJECTED;
    m_data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count), static_cast<size_t>(width)));
    if (!m_data)
        return JVM_ERR_REJECTED;
    m_length = count;
    return 0;
}

jArray* jArray::Create(int32_t kind, int32_t count) {
    jArray* array = new (std::nothrow) jArray(kind);
    if (!array)
        return nullptr;
    if (array->Allocate(count) != 0) {
        Release(array);
        return nullptr;
    }
    return array;
}

namespace {

int32_t SubArrayKind(char c) {
    switch (c) {
    case 'Z':
        return JARRAY_BOOLEAN;
    case 'C':
        return JARRAY_CHAR;
    case 'F':
        return JARRAY_FLOAT;
    case 'D':
        return JARRAY_DOUBLE;
    case 'B':
        return JARRAY_BYTE;
    case 'S':
        return JARRAY_SHORT;
    case 'J':
        return JARRAY_LONG;
    case 'L':
    case '[':
        return JARRAY_REFERENCE;
    default:
        return JARRAY_INT;
    }
}

// Lengths run from lengths[index] downward; rest is the descriptor of this array's type.
int Fill(jArray* array, int depth, const int32_t* counts, int index, const char* rest) {
    if (depth <= 0 || index < 0 || rest[0] != '[' || rest[1] == '\0')
        return 0;
    int32_t kind = SubArrayKind(rest[1]);
    for (int32_t i = 0; i < array->m_length; ++i) {
        jArray* sub = jArray::Create(kind, counts[index]);
        if (!sub)
            return -1;
        array->References()[i] = sub;
        if (Fill(sub, depth - 1, counts, index - 1, rest + 1) != 0)
            return -1;
    }
    return 0;
}

} // namespace

jArray* jArray::CreateMulti(const int32_t* counts, int n, const char* descriptor) {
    if (n < 1 || n > 10 || !counts || !descriptor || descriptor[0] != '[')
        return nullptr;
    jArray* outer = Create(JARRAY_REFERENCE, counts[n - 1]);
    if (!outer)
        return nullptr;
    if (Fill(outer, n - 1, counts, n - 2, descriptor + 1) != 0) {
        Release(outer);
        return nullptr;
    }
    return outer;
}
