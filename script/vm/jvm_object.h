// Script heap objects: every value a script holds by reference derives from jObject.
// Counts change atomically so that only the thread that takes a count to 0 destroys.
#pragma once

#include "foundation/base/zor_string.h"
#include "script/vm/jvm_slot.h"

#include <atomic>
#include <cstdint>

class CJVMRunTime;

class jObject {
public:
    explicit jObject(const char* classDescriptor);
    virtual ~jObject();
    jObject(const jObject&) = delete;
    jObject& operator=(const jObject&) = delete;

    // Pushes the field's value onto the run's current frame; -29 when the class has no such field.
    virtual int GetField(CJVMRunTime* run, int fieldIndex);
    // Stores the value (taking over a reference); the base releases a reference and answers -29.
    virtual int PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value);
    virtual void Dump() {}

    // 0, or -1 for a null object. Inline: every reference load and store of a script pays them.
    static int AddRef(jObject* object) {
        if (!object)
            return -1;
        object->m_refCount.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    static int Release(jObject* object) {
        if (!object)
            return -1;
        if (object->m_refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1)
            delete object;
        return 0;
    }
    // 0, or -23 when a constructor ran before.
    int MarkInitialized();
    bool IsClass(const char* descriptor) const;
    bool IsSameClass(const jObject* other) const;

    int32_t m_state = 0;    // 0 after allocation, 2 once a constructor ran
    bool m_isArray = false; // answers "is this a jArray" without comparing descriptors
    CZORString m_classDescriptor;
    std::atomic<int32_t> m_refCount{1};
};

// Element kinds are the class file's array-type codes.
enum JArrayKind : int32_t {
    JARRAY_BOOLEAN = 4,
    JARRAY_CHAR = 5,
    JARRAY_FLOAT = 6,
    JARRAY_DOUBLE = 7,
    JARRAY_BYTE = 8,
    JARRAY_SHORT = 9,
    JARRAY_INT = 10,
    JARRAY_LONG = 11,
    JARRAY_REFERENCE = 12,
};

class jArray : public jObject {
public:
    // The most one array, or all levels of a multi-dimensional one, may take.
    static constexpr uint64_t kMaxArrayBytes = 64ull << 20;
    // The most all script arrays of the camera may take together.
    static constexpr uint64_t kMaxTotalArrayBytes = 256ull << 20;
    // What every array costs besides its elements, empty ones too: the object, its class text and
    // the allocator's headers. Without it, millions of empty arrays would cost the budget nothing.
    static constexpr uint64_t kArrayObjectBytes = 128;
    static uint64_t StorageInUse();

    explicit jArray(int32_t kind) : jObject("["), m_kind(kind) { m_isArray = true; }
    ~jArray() override;

    // Bytes per element, 0 for a kind outside 4 to 12.
    static constexpr int ElementWidth(int32_t kind) {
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
    // Frees earlier storage, then count zeroed elements; -23 for a bad kind, -1 without memory.
    int Allocate(int32_t count);
    // A new array with one reference, or null.
    static jArray* Create(int32_t kind, int32_t count);
    // counts[n - 1] is the outermost length; null for n outside 1..10 or without memory.
    static jArray* CreateMulti(const int32_t* counts, int n, const char* descriptor);

    jObject** References() { return reinterpret_cast<jObject**>(m_data); }

    int32_t m_kind;
    int32_t m_length = 0;
    uint8_t* m_data = nullptr;

private:
    void FreeStorage();
    // What this array holds of the budget: its object and its elements.
    uint64_t m_charged = 0;
};
