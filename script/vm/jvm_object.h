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

    // 0, or -1 for a null object.
    static int AddRef(jObject* object);
    static int Release(jObject* object);
    // 0, or -23 when a constructor ran before.
    int MarkInitialized();
    bool IsClass(const char* descriptor) const;
    bool IsSameClass(const jObject* other) const;

    int32_t m_state = 0; // 0 after allocation, 2 once a constructor ran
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
    explicit jArray(int32_t kind) : jObject("["), m_kind(kind) {}
    ~jArray() override;

    // Bytes per element, 0 for a kind outside 4 to 12.
    static int ElementWidth(int32_t kind);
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
};
