/*
 * Keeps the sensor sets of a product in one of its extension slots, converts them to and from
 * streams, and serves the terminal command that lists and changes them. SensorSetCommand fetches
 * the list through GetProductSensorSets, reads a letter and passes the rest of the request to the
 * list. The list owns its sets through raw pointers; a deletion leaves a null entry that AddSet
 * fills again, so code that walks the entries has to skip nulls.
 */
#include "inspection/grouping/sensor_sets.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"

#include <algorithm>
#include <new>

namespace {

constexpr int kReplyTimeoutMs = 2000;
constexpr uint32_t kRightProduct = 8;
// Stored strings carry no limit of their own; this only bounds what a damaged file can ask for.
constexpr int kMaxStoredText = 0x10000;
// More ids than a set can hold are a damaged count, not a set.
constexpr int32_t kMaxSetIds = 0x8000;

struct SensorSetsExtension : CProductExtension {
    CProductItemList list;
};

} // namespace

void CProductItem::Save(CZorOStream& s) const {
    s.WriteShort(id);
    s.WriteString(QuoteString(name));
    s.WriteString(QuoteString(description));
    s.WriteInt(static_cast<int32_t>(sensorIds.size()));
    // The cast keeps the bit pattern and Load reverses it: sensor id 40000 is stored as -25536 and
    // read back as 40000.
    for (uint16_t sensor : sensorIds)
        s.WriteShort(static_cast<int16_t>(sensor));
}

// A failure can leave the item partly filled, so callers discard it. The string reads are not
// tested one by one; the final HasFailed covers them.
bool CProductItem::Load(CZorIStream& s) {
    if (s.ReadShort(&id) != 0)
        return false;
    name = ReadQuotedString(s, kMaxStoredText);
    description = ReadQuotedString(s, kMaxStoredText);
    int32_t count = 0;
    if (s.ReadInt(&count) != 0 || count < 0 || count > kMaxSetIds)
        return false;
    sensorIds.clear();
    for (int32_t i = 0; i < count; ++i) {
        int16_t sensor = 0;
        if (s.ReadShort(&sensor) != 0)
            return false;
        sensorIds.push_back(static_cast<uint16_t>(sensor));
    }
    return !s.HasFailed();
}

CProductItemList::~CProductItemList() {
    Clear();
}

void CProductItemList::Clear() {
    for (CProductItem* set : m_sets)
        delete set;
    m_sets.clear();
}

// Selections below kFirstSetId do not filter by set, so they accept the sensor. A selection whose
// set no longer exists accepts none.
bool CProductItemList::HasKey(int selection, int sensorId) const {
    if (selection < kFirstSetId)
        return true;
    const CProductItem* set = FindSet(selection);
    return set && std::find(set->sensorIds.begin(), set->sensorIds.end(), static_cast<uint16_t>(sensorId)) !=
                      set->sensorIds.end();
}

CProductItem* CProductItemList::FindSet(int id) const {
    for (CProductItem* set : m_sets) {
        if (set && set->id == id)
            return set;
    }
    return nullptr;
}

// Searches 7 to 0x7FFF from the last id given out, wrapping once round to its start. Going onward
// delays reuse: after 7 and 8 are given and 8 is deleted, the next id is 9. Sets that came in
// through Load are skipped by the FindSet test.
uint16_t CProductItemList::AllocateSetId() {
    const uint16_t start = m_nextId < kFirstSetId || m_nextId > 0x7FFF ? kFirstSetId : m_nextId;
    uint16_t id = start;
    while (FindSet(id)) {
        id = id >= 0x7FFF ? kFirstSetId : static_cast<uint16_t>(id + 1);
        if (id == start)
            return 0x8000;
    }
    m_nextId = static_cast<uint16_t>(id + 1);
    return id;
}

int CProductItemList::AddSet(CProductItem* set) {
    if (!set)
        return 1;
    const uint16_t id = AllocateSetId();
    if (id & 0x8000)
        return 1;
    // Overwrites the id the set was loaded with, so a client cannot choose the id of a new set.
    set->id = static_cast<int16_t>(id);
    auto empty = std::find(m_sets.begin(), m_sets.end(), nullptr);
    if (empty != m_sets.end()) {
        *empty = set;
        return 0;
    }
    m_sets.push_back(set);
    return 0;
}

int CProductItemList::ReplaceSet(const CProductItem& set) {
    CProductItem* target = FindSet(set.id);
    if (!target)
        return 6;
    target->name = set.name;
    target->description = set.description;
    target->sensorIds = set.sensorIds;
    return 0;
}

int CProductItemList::DeleteSet(int id) {
    if (id == -2) {
        Clear();
        return 0;
    }
    for (CProductItem*& set : m_sets) {
        if (set && set->id == id) {
            delete set;
            // The entry stays as a null; its neighbours keep their positions.
            set = nullptr;
            return 0;
        }
    }
    return 6;
}

int CProductItemList::GetCount() const {
    return static_cast<int>(
        std::count_if(m_sets.begin(), m_sets.end(), [](auto* s) { return s != nullptr; }));
}

int CProductItemList::Save(CZorOStream& s) const {
    // Must be the count without null entries, since Load reads exactly that many sets.
    s.WriteInt(GetCount());
    for (const CProductItem* set : m_sets) {
        if (set)
            set->Save(s);
    }
    return s.HasFailed() ? -1 : 0;
}

int CProductItemList::Load(CZorIStream& s) {
    int32_t count = 0;
    if (s.ReadInt(&count) != 0 || count < 0 || count > 0x8000)
        return -1;
    // Reached after the count was accepted, so a bad count leaves the present sets in place.
    Clear();
    for (int32_t i = 0; i < count; ++i) {
        auto* set = new (std::nothrow) CProductItem;
        if (!set)
            return -1;
        if (!set->Load(s)) {
            delete set;
            return -1;
        }
        m_sets.push_back(set);
    }
    return 0;
}

// Sends one reply message per set, in the form CProductItem::Save writes and with no count ahead.
// An empty list sends nothing.
int CProductItemList::Send(TMState* session) const {
    CPort* peer = session->peer ? session->peer : session->port;
    for (const CProductItem* set : m_sets) {
        if (!set)
            continue;
        set->Save(*session->reply);
        MsgStreamSendReply(session->reply, peer, kReplyTimeoutMs);
    }
    return 0;
}

CProductItemList* GetProductSensorSets(CProduct* product) {
    if (!product)
        return nullptr;
    CProductExtension*& slot = product->m_extensions[PRODUCT_EXT_SENSOR_SETS];
    if (!slot)
        slot = new (std::nothrow) SensorSetsExtension;
    // The cast is unchecked and relies on this slot holding nothing but a SensorSetsExtension.
    auto* ext = static_cast<SensorSetsExtension*>(slot);
    return ext ? &ext->list : nullptr;
}

int SensorSetCommand(TMState* session, CProduct* product) {
    CProductItemList* list = GetProductSensorSets(product);
    if (!list)
        return 1;
    const int letter = StreamReadByte(session->request);
    if (letter != 'A' && letter != 'D' && letter != 'Q' && letter != 'S')
        return 6;
    if (letter == 'Q')
        return list->Send(session);
    if (!HasAccessRights(session, kRightProduct))
        return 2;
    // Set before the change is tried, so a request that fails later also marks the product.
    SetProductModified(product, 1);
    switch (letter) {
    case 'A': {
        auto* set = new (std::nothrow) CProductItem;
        // Ownership passes to the list when AddSet returns 0; until then the set belongs to this
        // function, which deletes it on failure.
        if (!set || !set->Load(*session->request) || list->AddSet(set) != 0) {
            delete set;
            return 1;
        }
        StreamWriteShort(session->reply, set->id);
        MsgStreamSendReply(session->reply, session->peer ? session->peer : session->port, kReplyTimeoutMs);
        return 0;
    }
    case 'D':
        return list->DeleteSet(StreamReadShort(session->request));
    default: {
        // Stays local, because ReplaceSet copies the fields into the stored set that has the same
        // id.
        CProductItem set;
        if (!set.Load(*session->request))
            return 1;
        return list->ReplaceSet(set);
    }
    }
}
