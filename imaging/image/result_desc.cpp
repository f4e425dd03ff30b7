/*
 * Looks up result descriptors in registered tables and uses them to fetch scalar values. The list
 * keeps pointers to the tables, so a table must outlive it, and both finders return the first
 * match in the order of adding. CResultRef carries a sensor and result number pair through a
 * stream.
 */
#include "imaging/image/result_desc.h"

#include "foundation/stream/zor_stream.h"

#include <cstring>

CZORString CResultDesc::GetElementType() const {
    if (!type)
        return CZORString();
    // Skipping the bracket takes off one array level: "[I" gives "I".
    return CZORString(IsArray() ? type + 1 : type);
}

int CResultDescList::AddTable(const CResultDesc* table, int count) {
    // A negative count is stored as zero, so the searches pass over that table.
    m_tables.push_back({table, count < 0 ? 0 : count});
    return static_cast<int>(m_tables.size()) - 1;
}

const CResultDesc* CResultDescList::GetTable(int i, int* count) const {
    if (i < 0 || i >= GetTableCount()) {
        if (count)
            *count = 0;
        return nullptr;
    }
    if (count)
        *count = m_tables[i].count;
    return m_tables[i].table;
}

const CResultDesc* CResultDescList::GetAt(int n) const {
    if (n < 0)
        return nullptr;
    for (const Entry& e : m_tables) {
        if (n < e.count)
            return e.table + n;
        // With tables of 3 and 5 entries, n = 4 becomes 1 in the second table.
        n -= e.count;
    }
    return nullptr;
}

const CResultDesc* CResultDescList::FindById(int resultId, int secondId) const {
    for (const Entry& e : m_tables) {
        for (int i = 0; i < e.count; ++i) {
            if (e.table[i].resultId == resultId && e.table[i].secondId == secondId)
                return e.table + i;
        }
    }
    return nullptr;
}

const CResultDesc* CResultDescList::FindByName(const char* name) const {
    if (!name)
        return nullptr;
    for (const Entry& e : m_tables) {
        for (int i = 0; i < e.count; ++i) {
            if (e.table[i].name && std::strcmp(e.table[i].name, name) == 0)
                return e.table + i;
        }
    }
    return nullptr;
}

bool LoadResultScalar(CResultValue& value, const CResultDesc& desc) {
    int width = 0;
    switch (desc.type ? desc.type[0] : 0) {
    case 'B':
        width = 1;
        break;
    case 'C':
    case 'S':
        width = 2;
        break;
    case 'I':
    case 'F':
        width = 4;
        break;
    case 'D':
    case 'J':
        width = 8;
        break;
    default:
        return false;
    }
    // True here says only that the type is a scalar; the slot keeps its old content.
    if (desc.offset < 0 || !value.data)
        return true;
    // Bytes beyond the width are not cleared, so read the slot through the matching member. The
    // offset need not be aligned.
    std::memcpy(value.number.bytes, static_cast<const uint8_t*>(value.data) + desc.offset, width);
    return true;
}

bool CResultRef::Load(CZorIStream& stream) {
    int16_t id = -1;
    int16_t result = -1;
    stream.ReadShort(&id);
    stream.ReadShort(&result);
    sensorId = static_cast<uint16_t>(id);
    // 0xFFFF marks an unset sensor, so its result number becomes -1 too. Both shorts are read
    // first, which keeps the stream in step.
    resultId = sensorId == 0xFFFF ? int16_t(-1) : result;
    return true;
}

bool CResultRef::Save(CZorOStream& stream) const {
    stream.WriteShort(static_cast<int16_t>(sensorId));
    stream.WriteShort(resultId);
    return true;
}
