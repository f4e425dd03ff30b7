#pragma once
// Result descriptors and the value holder through which images and sensors publish results to
// register lists, result strings and scripts.

#include "foundation/base/zor_string.h"

#include <cstdint>

struct CResultDesc {
    const char* name;
    // Class-file notation: "I" 32-bit, "S" 16-bit, "Z" boolean, "LZOR/String;" ...
    const char* type;
    int32_t resultId;
    int32_t secondId; // -1 when unused
    int32_t offset;   // byte offset of a scalar inside the publisher's data, -1 when fetched by id
};

struct CResultValue {
    // The scalar slot; its first bytes hold the value in the width of its type.
    union {
        uint8_t bytes[8];
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        float f;
        double d;
    } number{};
    const void* data = nullptr;
    CZORString string;
};
