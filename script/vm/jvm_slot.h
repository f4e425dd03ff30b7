// One script value: a 64-bit payload and a tag. Every value, 64-bit ones included,
// fills exactly one slot, so locals and operand positions count values.
#pragma once

#include <cstdint>
#include <cstring>

class jObject;

enum JVMTag : uint8_t {
    JVM_TAG_INT32 = 0, // also booleans, bytes, chars, shorts and subroutine return indexes
    JVM_TAG_INT64 = 1,
    JVM_TAG_FLOAT32 = 2,
    JVM_TAG_FLOAT64 = 3,
    JVM_TAG_REFERENCE = 4,
    JVM_TAG_UNINITIALIZED = 255,
};

struct CJVMSlot {
    uint64_t payload = 0;
    uint8_t tag = JVM_TAG_UNINITIALIZED;

    static CJVMSlot Int(int32_t v) {
        return {static_cast<uint64_t>(static_cast<uint32_t>(v)), JVM_TAG_INT32};
    }
    static CJVMSlot Long(int64_t v) { return {static_cast<uint64_t>(v), JVM_TAG_INT64}; }
    static CJVMSlot Float(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return {bits, JVM_TAG_FLOAT32};
    }
    static CJVMSlot Double(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return {bits, JVM_TAG_FLOAT64};
    }
    static CJVMSlot Reference(jObject* object) {
        return {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)), JVM_TAG_REFERENCE};
    }

    int32_t AsInt() const { return static_cast<int32_t>(static_cast<uint32_t>(payload)); }
    int64_t AsLong() const { return static_cast<int64_t>(payload); }
    float AsFloat() const {
        uint32_t bits = static_cast<uint32_t>(payload);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double AsDouble() const {
        double v;
        std::memcpy(&v, &payload, 8);
        return v;
    }
    jObject* AsReference() const { return reinterpret_cast<jObject*>(static_cast<uintptr_t>(payload)); }
};
