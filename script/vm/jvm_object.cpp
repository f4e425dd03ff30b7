/*
 * Implements the counted objects that scripts hold by reference, and arrays whose storage is
 * charged to one budget shared by all of them. An array is charged before its memory is requested,
 * and the charge is returned when its storage is freed. A reference array owns one count of each
 * element, so releasing the outermost array of a nested one releases the levels below it. Creation
 * answers null on failure, with everything built so far released.
 */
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
    // The caller has already given up its count, so a refused store must release it or the object
    // would leak.
    if (value.tag == JVM_TAG_REFERENCE)
        Release(value.AsReference());
    return JVM_ERR_MISSING;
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

// Compares descriptor text. Arrays share the descriptor "[", so two arrays match here even when
// their element kinds differ.
bool jObject::IsSameClass(const jObject* other) const {
    return other && std::strcmp(m_classDescriptor, other->m_classDescriptor) == 0;
}

jArray::~jArray() {
    FreeStorage();
}

namespace {
// Element storage of every script array together, so that scripts keeping many large arrays
// cannot take the camera's memory either.
std::atomic<uint64_t> g_arrayBytes{0};
} // namespace

uint64_t jArray::StorageInUse() {
    return g_arrayBytes.load(std::memory_order_relaxed);
}

void jArray::FreeStorage() {
    if (m_data && m_kind == JARRAY_REFERENCE) {
        for (int32_t i = 0; i < m_length; ++i)
            if (References()[i])
                Release(References()[i]);
    }
    g_arrayBytes.fetch_sub(m_charged, std::memory_order_relaxed);
    // Zeroing the charge lets this run again, as the destructor does after a failed Allocate,
    // without returning the same bytes twice.
    m_charged = 0;
    std::free(m_data);
    m_data = nullptr;
    m_length = 0;
}

int jArray::Allocate(int32_t count) {
    // Old elements go first, so they are lost even if the new request is refused.
    FreeStorage();
    int width = ElementWidth(m_kind);
    if (width == 0)
        return JVM_ERR_TYPE;
    if (count < 0)
        return JVM_ERR_REJECTED;
    // A script's count must not be able to take the camera's memory.
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(width);
    if (bytes > kMaxArrayBytes)
        return JVM_ERR_REJECTED;
    const uint64_t charge = bytes + kArrayObjectBytes;
    // Adding before comparing makes the reservation one atomic step: two threads cannot both see
    // the same free space and together pass the limit. A refused charge is taken back.
    if (g_arrayBytes.fetch_add(charge, std::memory_order_relaxed) + charge > kMaxTotalArrayBytes) {
        g_arrayBytes.fetch_sub(charge, std::memory_order_relaxed);
        return JVM_ERR_REJECTED;
    }
    m_charged = charge;
    // An empty array keeps its 128-byte charge but has null m_data; loops bounded by m_length do
    // not touch it.
    if (count == 0)
        return 0;
    // Zeroed memory makes reference elements null, which FreeStorage relies on when an array is
    // only partly filled.
    m_data = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count), static_cast<size_t>(width)));
    if (!m_data) {
        FreeStorage();
        return JVM_ERR_REJECTED;
    }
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
    // For "[[I" with counts {3, 2}, the outer array has length 2 and arrives with depth 1, index 0
    // and rest "[I". Each element becomes an int array of length 3, and the next call stops at
    // depth 0.
    if (depth <= 0 || index < 0 || rest[0] != '[' || rest[1] == '\0')
        return 0;
    int32_t kind = SubArrayKind(rest[1]);
    for (int32_t i = 0; i < array->m_length; ++i) {
        jArray* sub = jArray::Create(kind, counts[index]);
        if (!sub)
            return -1;
        // Storing the sub-array before descending lets the release of the outermost array free it
        // if a deeper level fails.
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
    // Every level's arrays, each with its object, together stay within what one array may hold.
    // The levels follow Fill: the outermost holds references, deeper kinds come from the descriptor.
    uint64_t arrays = 1, bytes = 0;
    int32_t kind = JARRAY_REFERENCE;
    const char* rest = descriptor + 1;
    // For "[[I" with counts {3, 2} and 8-byte pointers, the outer level costs 128 + 16 = 144 bytes
    // and the two int arrays 2 * (128 + 12) = 280, so 424 in total. A length of 0 ends the loop,
    // as no deeper arrays will exist.
    for (int level = n - 1; level >= 0; --level) {
        if (counts[level] < 0 || arrays > kMaxArrayBytes / kArrayObjectBytes)
            return nullptr;
        // At most 2^19 arrays of at most 2^34 bytes each: no overflow.
        bytes += arrays * (kArrayObjectBytes +
                           static_cast<uint64_t>(counts[level]) * static_cast<uint64_t>(ElementWidth(kind)));
        if (bytes > kMaxArrayBytes)
            return nullptr;
        arrays *= static_cast<uint64_t>(counts[level]);
        if (arrays == 0 || rest[0] != '[' || rest[1] == '\0')
            break;
        kind = SubArrayKind(rest[1]);
        ++rest;
    }
    jArray* outer = Create(JARRAY_REFERENCE, counts[n - 1]);
    if (!outer)
        return nullptr;
    if (Fill(outer, n - 1, counts, n - 2, descriptor + 1) != 0) {
        Release(outer);
        return nullptr;
    }
    return outer;
}
