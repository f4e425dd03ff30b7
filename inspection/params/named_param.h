#pragma once
// Named-parameter tables: the fields of an object by name, type and place, through which the XML
// form of products and sensors writes and sets them.

#include <cstdint>

class CZorOStream;
class CNamedParamTable;

enum NamedParamType : int32_t {
    NP_BOOL = 2,
    NP_STRING = 3, // CZORString
    NP_DOUBLE = 4,
    NP_FLOAT = 5,
    NP_INT32 = 6,
    NP_INT64 = 7,
    NP_INT16 = 8,
    NP_INT8 = 9,
    NP_UINT32 = 10,
    NP_UINT64 = 11,
    NP_UINT16 = 12,
    NP_UINT8 = 13,
    // Any other value: a nested record, the entry's type holding a pointer to its table.
};

enum : uint16_t { NP_FLAG_SELECTOR = 2 };

struct CNamedParam {
    const char* name; // null ends the table
    intptr_t type;    // a NamedParamType, or a const CNamedParamTable* of a nested record
    int32_t offset;   // byte offset from the object
    uint16_t hops;    // pointers followed from object + offset before the field is reached
    uint16_t flags;
};

// A polymorphic member: names and creates its concrete object.
class INamedParamSelector {
public:
    virtual ~INamedParamSelector() = default;
    // The current object's table, address and kind name; false when there is none.
    virtual bool GetKind(const CNamedParamTable** table, void** object, const char** kind) = 0;
    // Makes the member an object of the named kind; false when the name names no kind.
    virtual bool MakeKind(const char* kind) = 0;
};

class CNamedParamTable {
public:
    // Counts the entries up to the null name and sorts them in descending name order.
    explicit CNamedParamTable(CNamedParam* entries);

    const CNamedParam* Lookup(const char* name) const;
    bool GetType(const char* name, int& type) const;
    // 1 when the name is not in the table; else SetFromText.
    int Set(const char* name, const char* text, void* object) const;
    int WriteXml(CZorOStream& stream, void* object) const;

    int GetCount() const { return m_count; }
    const CNamedParam* GetEntries() const { return m_entries; }

private:
    CNamedParam* m_entries;
    int m_count = 0;
};

// Where the field of an entry lies inside object; null when a followed pointer is null.
void* NamedParamField(const CNamedParam& entry, void* object);
// 0 stored; 2 when nothing could be parsed or the type has no text form.
int SetFromText(const CNamedParam& entry, const char* text, void* object);

// The system parameters' table: no entries.
const CNamedParamTable& GetSystemParamTable();
// The imaging parameters' table: "ExposureTime", "Gain", "AutoImage" (the brightness-control
// mode) and "IlluminationEnabled".
const CNamedParamTable& GetImagingParamTable();
