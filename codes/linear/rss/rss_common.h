#pragma once
// Arithmetic the DataBar readers share.

#include "imaging/geometry/packed_point.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>

// 3^k mod a modulus: the checksum weight of element k of a character sequence (79 for RSS-14,
// 211 for Expanded). The table is filled at compile time; 256 entries cover the element counts of
// both readers, so the stepped fallback is only for a caller's out-of-range k (k < 0 gives 1).
class CRssPowers3 {
public:
    constexpr explicit CRssPowers3(int modulus) : m_modulus(modulus) {
        int w = 1;
        for (int16_t& v : m_table) {
            v = static_cast<int16_t>(w);
            w = w * 3 % modulus;
        }
    }
    constexpr int operator()(int k) const {
        if (k >= 0 && k < static_cast<int>(m_table.size()))
            return m_table[static_cast<size_t>(k)];
        int w = 1;
        for (int i = 0; i < k; ++i)
            w = w * 3 % m_modulus;
        return w;
    }

private:
    int m_modulus;
    std::array<int16_t, 256> m_table{};
};

// What a DataBar reader read on the further lines sampled in one run of the tool, by the line's
// ends and what its crossings were found with: within a run a line's profile, and so its crossings
// at the same level, come out the same every time (the premise of the run's line cache). Full, it
// keeps what it holds and adds nothing.
template <class Read, class Summary> class CRssRowMemo {
public:
    struct Key {
        uint32_t run;
        const void* origin;
        CPackedPoint a, b;
        int level;
        bool byEdges;
        int fractionBits;
        bool operator==(const Key&) const = default;
    };
    // The line's characters (count of them at reads) and what else its reader kept of it; false
    // when it is not held. elements: the line had elements to read.
    bool Find(const Key& key, const Read*& reads, int& count, Summary& summary, bool& elements) const {
        if (!m_slots || key.run != m_run)
            return false;
        const Slot& s = m_slots[SlotOf(key)];
        if (s.key.run != m_run || !(s.key == key))
            return false;
        reads = m_reads.get() + s.first;
        count = s.count;
        summary = s.summary;
        elements = s.elements;
        return true;
    }
    void Add(const Key& key, const Read* reads, int count, const Summary& summary, bool elements) {
        if (!m_slots) {
            // Only the run stamps need a value: a slot of no run is empty whatever else it holds.
            m_slots.reset(new (std::nothrow) Slot[kSlots]);
            m_reads.reset(static_cast<Read*>(::operator new(sizeof(Read) * kReads, std::nothrow)));
            if (!m_slots || !m_reads) {
                m_slots.reset();
                m_reads.reset();
                return;
            }
            for (int i = 0; i < kSlots; ++i)
                m_slots[i].key.run = 0;
            m_run = 0;
        }
        if (key.run != m_run) {
            // Slots of earlier runs read as empty; once the run numbers wrap they are cleared.
            if (key.run < m_run)
                for (int i = 0; i < kSlots; ++i)
                    m_slots[i].key.run = 0;
            m_run = key.run;
            m_used = 0;
            m_readsUsed = 0;
        }
        if (m_used >= kSlots / 2 || m_readsUsed + count > kReads)
            return;
        Slot& s = m_slots[SlotOf(key)];
        if (s.key.run == m_run)
            return;
        s = {key, static_cast<uint32_t>(m_readsUsed), count, summary, elements};
        std::copy(reads, reads + count, m_reads.get() + m_readsUsed);
        m_readsUsed += count;
        ++m_used;
    }

private:
    static constexpr int kSlots = 8192; // at most half of them used
    static constexpr int kReads = 16384;
    struct Slot {
        Key key;
        uint32_t first;
        int count;
        Summary summary;
        bool elements;
    };
    struct Release {
        void operator()(Read* reads) const { ::operator delete(reads); }
    };
    size_t SlotOf(const Key& key) const {
        const uint64_t h = ((uint64_t(uint16_t(key.a.x)) << 48) | (uint64_t(uint16_t(key.a.y)) << 32) |
                            (uint64_t(uint16_t(key.b.x)) << 16) | uint64_t(uint16_t(key.b.y))) *
                           0x9E3779B97F4A7C15ull;
        size_t i = static_cast<size_t>(h >> 51); // 13 bits: kSlots
        while (m_slots[i].key.run == m_run && !(m_slots[i].key == key))
            i = (i + 1) & (kSlots - 1);
        return i;
    }
    std::unique_ptr<Slot[]> m_slots;
    std::unique_ptr<Read, Release> m_reads; // room for kReads, filled by copies
    uint32_t m_run = 0;
    int m_used = 0, m_readsUsed = 0;
};
