/*
 * Reads and writes object fields by name, using tables that give each name a type, an offset and a
 * number of pointers to follow. Set finds the entry with Lookup and hands it to SetFromText, while
 * WriteXml walks a table and descends into nested ones; both reach the field through
 * NamedParamField. A table does not know its object's class, so the caller must pass an object of
 * the layout the offsets were taken from.
 */
#include "inspection/params/named_param.h"

#include "foundation/base/zor_string.h"
#include "foundation/stream/number_text.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/image/imaging_params.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

int CompareDescending(const void* a, const void* b) {
    return std::strcmp(static_cast<const CNamedParam*>(b)->name, static_cast<const CNamedParam*>(a)->name);
}

// An entry's type is either one of these small codes or the address of a nested CNamedParamTable,
// and this range test tells them apart. A new plain code has to lie within the range.
bool IsPlainType(intptr_t type) {
    return type >= NP_BOOL && type <= NP_UINT8;
}

void WriteValue(CZorOStream& s, const CNamedParam& e, const void* field) {
    switch (e.type) {
    // The flag is one byte, and any nonzero value is written as true.
    case NP_BOOL:
        s.WriteString(*static_cast<const uint8_t*>(field) ? "true" : "false");
        break;
    case NP_STRING:
        s.WriteString(*static_cast<const CZORString*>(field));
        break;
    case NP_DOUBLE:
        s.WriteDoubleText(*static_cast<const double*>(field));
        break;
    case NP_FLOAT:
        s.WriteFloatText(*static_cast<const float*>(field));
        break;
    case NP_INT32:
        s.WriteIntText(*static_cast<const int32_t*>(field));
        break;
    case NP_INT64:
        s.WriteString(" ");
        s.WriteInt64Text(*static_cast<const int64_t*>(field));
        s.WriteString(" ");
        break;
    case NP_INT16:
        s.WriteIntText(*static_cast<const int16_t*>(field));
        break;
    case NP_INT8:
        s.WriteIntText(*static_cast<const int8_t*>(field));
        break;
    case NP_UINT32:
        s.WriteUIntText(*static_cast<const uint32_t*>(field));
        break;
    case NP_UINT64:
        s.WriteString(" ");
        s.WriteUInt64Text(*static_cast<const uint64_t*>(field));
        s.WriteString(" ");
        break;
    case NP_UINT16:
        s.WriteUIntText(*static_cast<const uint16_t*>(field));
        break;
    case NP_UINT8:
        s.WriteUIntText(*static_cast<const uint8_t*>(field));
        break;
    default:
        break;
    }
}

void WriteTag(CZorOStream& s, const char* name, bool closing) {
    s.WriteString(closing ? "</" : "<");
    s.WriteString(name);
    s.WriteString(">");
}

} // namespace

// Counts up to the entry with a null name, then sorts the caller's array in place. The array must
// therefore be writable and outlive the table, which keeps just the pointer. A null array gives an
// empty table.
CNamedParamTable::CNamedParamTable(CNamedParam* entries) : m_entries(entries) {
    while (entries && entries[m_count].name)
        ++m_count;
    if (m_count > 1)
        std::qsort(m_entries, m_count, sizeof(CNamedParam), CompareDescending);
}

// Binary search that depends on the constructor's sorting. The imaging table is held as
// IlluminationEnabled, Gain, ExposureTime, AutoImage; looking up AutoImage tries index 1, then 2,
// then finds it at 3.
const CNamedParam* CNamedParamTable::Lookup(const char* name) const {
    if (!name)
        return nullptr;
    int lo = 0;
    int hi = m_count - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = std::strcmp(name, m_entries[mid].name);
        if (c == 0)
            return &m_entries[mid];
        // Descending order: a lower name lies further on.
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

bool CNamedParamTable::GetType(const char* name, int& type) const {
    const CNamedParam* e = Lookup(name);
    if (!e)
        return false;
    type = static_cast<int>(e->type);
    return true;
}

// Returns 1 for an unknown name; otherwise the result of SetFromText, which is 2 when the text or
// the field cannot be used.
int CNamedParamTable::Set(const char* name, const char* text, void* object) const {
    const CNamedParam* e = Lookup(name);
    if (!e)
        return 1;
    return SetFromText(*e, text, object);
}

// With 0 hops the field lies in the object itself at the offset. Each hop replaces the address by
// the pointer stored there, with no further offset, so a pointed-to field must start where its
// pointer leads. A null pointer on the way gives null.
void* NamedParamField(const CNamedParam& entry, void* object) {
    if (!object)
        return nullptr;
    void* p = static_cast<char*>(object) + entry.offset;
    for (int i = 0; i < entry.hops; ++i) {
        p = *static_cast<void**>(p);
        if (!p)
            return nullptr;
    }
    return p;
}

int SetFromText(const CNamedParam& entry, const char* text, void* object) {
    // Entries that name a nested table are turned away here, so they cannot be set as a whole,
    // just through their own table.
    if (!text || !IsPlainType(entry.type))
        return 2;
    void* field = NamedParamField(entry, object);
    if (!field)
        return 2;
    char* end = nullptr;
    switch (entry.type) {
    case NP_BOOL:
        if (std::strcmp(text, "true") == 0)
            *static_cast<uint8_t*>(field) = 1;
        else if (std::strcmp(text, "false") == 0)
            *static_cast<uint8_t*>(field) = 0;
        else
            return 2;
        return 0;
    case NP_STRING:
        *static_cast<CZORString*>(field) = text;
        return 0;
    case NP_DOUBLE:
    case NP_FLOAT: {
        const double v = std::strtod(text, &end);
        // The number parsers leave end at text when they found no digits, which is how empty or
        // wordy text is refused without touching the field. Text after a valid number is ignored:
        // "12ab" gives 12.
        if (end == text)
            return 2;
        if (entry.type == NP_DOUBLE)
            *static_cast<double*>(field) = v;
        else
            *static_cast<float*>(field) = static_cast<float>(v);
        return 0;
    }
    case NP_INT64:
    case NP_UINT64: {
        if (entry.type == NP_INT64) {
            int64_t v = 0;
            StrToInt64(text, &end, 10, &v);
            if (end == text)
                return 2;
            *static_cast<int64_t*>(field) = v;
        } else {
            uint64_t v = 0;
            StrToUInt64(text, &end, 10, &v);
            if (end == text)
                return 2;
            *static_cast<uint64_t*>(field) = v;
        }
        return 0;
    }
    case NP_INT32:
    case NP_INT16:
    case NP_INT8: {
        // Storing "200" in an NP_INT8 field leaves -56, and "70000" in an NP_INT16 field leaves
        // 4464.
        const long v = std::strtol(text, &end, 10);
        if (end == text)
            return 2;
        // Narrow fields keep the low bits, as a C assignment would.
        if (entry.type == NP_INT32)
            *static_cast<int32_t*>(field) = static_cast<int32_t>(v);
        else if (entry.type == NP_INT16)
            *static_cast<int16_t*>(field) = static_cast<int16_t>(v);
        else
            *static_cast<int8_t*>(field) = static_cast<int8_t>(v);
        return 0;
    }
    default: {
        // The unsigned parser also takes a minus sign, so "-1" in an NP_UINT8 field becomes 255,
        // and "300" becomes 44.
        const unsigned long v = std::strtoul(text, &end, 10);
        if (end == text)
            return 2;
        if (entry.type == NP_UINT32)
            *static_cast<uint32_t*>(field) = static_cast<uint32_t>(v);
        else if (entry.type == NP_UINT16)
            *static_cast<uint16_t*>(field) = static_cast<uint16_t>(v);
        else
            *static_cast<uint8_t*>(field) = static_cast<uint8_t>(v);
        return 0;
    }
    }
}

// Elements come out in the table's descending name order, not in the order the entries were
// written down. A field that cannot be reached is left out together with its tags, and the result
// is still 0.
int CNamedParamTable::WriteXml(CZorOStream& s, void* object) const {
    for (int i = 0; i < m_count; ++i) {
        const CNamedParam& e = m_entries[i];
        void* field = NamedParamField(e, object);
        if (!field)
            continue;
        WriteTag(s, e.name, false);
        // Tested before the type, because a selector entry names its content at run time: GetKind
        // supplies the element name, the table and the object to write. The entry's offset must
        // lead to an INamedParamSelector. Without a kind the outer tags stay empty.
        if (e.flags & NP_FLAG_SELECTOR) {
            const CNamedParamTable* table = nullptr;
            void* member = nullptr;
            const char* kind = nullptr;
            if (static_cast<INamedParamSelector*>(field)->GetKind(&table, &member, &kind) && kind) {
                WriteTag(s, kind, false);
                if (table)
                    table->WriteXml(s, member);
                WriteTag(s, kind, true);
            }
        } else if (IsPlainType(e.type)) {
            WriteValue(s, e, field);
        } else if (e.type) {
            // The field's address becomes the object of the nested table, so the nested offsets
            // count from there.
            reinterpret_cast<const CNamedParamTable*>(e.type)->WriteXml(s, field);
        }
        WriteTag(s, e.name, true);
    }
    return 0;
}

const CNamedParamTable& GetSystemParamTable() {
    // Holds just the end marker, so lookups in this table fail and WriteXml writes nothing.
    static CNamedParam entries[] = {{nullptr, 0, 0, 0, 0}};
    static const CNamedParamTable table(entries);
    return table;
}

const CNamedParamTable& GetImagingParamTable() {
    // Static because the table keeps a pointer to it, and not const because the constructor sorts
    // it. Each type code must match the width of its field, since SetFromText writes through a
    // pointer of that type. AutoImage adds two offsets to reach the mode inside the embedded
    // CBrightnessControl.
    static CNamedParam entries[] = {
        {"ExposureTime", NP_UINT32, offsetof(CImagingParams, ExposureTime), 0, 0},
        {"Gain", NP_UINT16, offsetof(CImagingParams, Gain), 0, 0},
        {"AutoImage", NP_INT32,
         static_cast<int32_t>(offsetof(CImagingParams, AutoImage) + offsetof(CBrightnessControl, mode)), 0,
         0},
        {"IlluminationEnabled", NP_UINT8, offsetof(CImagingParams, IlluminationEnabled), 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    static const CNamedParamTable table(entries);
    return table;
}
