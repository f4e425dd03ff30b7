#pragma once
// Result descriptors and the value holder through which images, sensors, products and the
// system publish named, typed results to register lists, result strings and scripts.

#include "foundation/base/zor_string.h"

#include <cstdint>
#include <vector>

class CZorIStream;
class CZorOStream;

struct CResultDesc {
    const char* name;
    // Class-file notation: "I" 32-bit, "S" 16-bit, "Z" boolean, "LZOR/String;" ...
    const char* type;
    int32_t resultId;
    int32_t secondId; // -1 when unused
    int32_t offset;   // byte offset of a scalar inside the publisher's data, -1 when fetched by id

    bool IsArray() const { return type && type[0] == '['; }
    CZORString GetElementType() const;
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

// The descriptor tables of one publisher, numbered across the tables in the order added. The
// list only points at the constant tables.
class CResultDescList {
public:
    int AddTable(const CResultDesc* table, int count);
    const CResultDesc* GetAt(int n) const;
    const CResultDesc* FindById(int resultId, int secondId) const;
    const CResultDesc* FindByName(const char* name) const;
    int GetTableCount() const { return static_cast<int>(m_tables.size()); }
    const CResultDesc* GetTable(int i, int* count) const;

private:
    struct Entry {
        const CResultDesc* table;
        int count;
    };
    std::vector<Entry> m_tables;
};

// Copies the scalar at the descriptor's offset inside value.data into the scalar slot, in the
// width of the signature's first letter. False for a letter that has no scalar width.
bool LoadResultScalar(CResultValue& value, const CResultDesc& desc);

// A result of another sensor of the same product.
struct CResultRef {
    uint16_t sensorId = 0xFFFF;
    int16_t resultId = -1;

    bool Load(CZorIStream& stream);
    bool Save(CZorOStream& stream) const;
};
