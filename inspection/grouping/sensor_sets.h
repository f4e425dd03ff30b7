#pragma once
// Named sets of a product's sensors: a background-terminal client picks one by id to choose whose
// markings are drawn. Ids below 7 are the marking selector's own choices.

#include "foundation/base/zor_string.h"

#include <cstdint>
#include <vector>

class CProduct;
class CZorIStream;
class CZorOStream;
struct TMState;

struct CProductItem {
    int16_t id = -1;
    CZORString name;
    CZORString description;
    std::vector<uint16_t> sensorIds;

    // Stream form: id, quoted name, quoted description, count (i32), the ids (i16 each).
    void Save(CZorOStream& stream) const;
    // False when the stream ran short or the count is impossible.
    bool Load(CZorIStream& stream);
};

class CProductItemList {
public:
    static constexpr uint16_t kFirstSetId = 7;

    CProductItemList() = default;
    ~CProductItemList();
    CProductItemList(const CProductItemList&) = delete;
    CProductItemList& operator=(const CProductItemList&) = delete;

    bool HasKey(int selection, int sensorId) const;
    CProductItem* FindSet(int id) const;
    // A free id (bit 15 set when none is left).
    uint16_t AllocateSetId();
    // Takes the set: 0, or 1 when no id or entry could be had (the set is then not taken).
    int AddSet(CProductItem* set);
    // 0, or 6 when no set has the id.
    int ReplaceSet(const CProductItem& set);
    // Id -2 deletes every set. 0, or 6 when no set has the id.
    int DeleteSet(int id);
    int Save(CZorOStream& stream) const;
    // 0; -1 when the stream ran short (the sets read so far are kept).
    int Load(CZorIStream& stream);
    int Send(TMState* session) const;
    int GetCount() const;

private:
    void Clear();

    uint16_t m_nextId = kFirstSetId;
    std::vector<CProductItem*> m_sets; // null entries after deletions
};

// The product's list, created on first use; null without product or memory.
CProductItemList* GetProductSensorSets(CProduct* product);

// 'P' 'Y' after the product handle has been read; the status byte.
int SensorSetCommand(TMState* session, CProduct* product);
