#include "codes/linear/line_cache.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

void* AllocateLargePages(size_t count, size_t size) {
    constexpr size_t kPage = size_t(2) << 20;
    if (size == 0 || count > (SIZE_MAX - kPage) / size)
        throw std::bad_alloc();
    const size_t bytes = (count * size + kPage - 1) / kPage * kPage;
    void* p = std::aligned_alloc(kPage, bytes);
    if (!p)
        throw std::bad_alloc();
    // A hint: refused, the storage is what it would be without it.
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void FreeLargePages(void* p) noexcept {
    std::free(p);
}

void CSampledLineCache::Begin() {
    if (m_slots.empty()) {
        m_slots.resize(kSlots);
        // Room for a full run at once: grown by doubling, the storage was copied over and over
        // and each larger block's pages faulted in anew.
        m_profiles.reserve(kProfileBytes);
        m_crossings.reserve(kCrossings);
    }
    // Slots of earlier runs read as empty; after 2^32 runs they are cleared once.
    if (++m_run == 0) {
        for (Slot& s : m_slots)
            s.run = 0;
        m_run = 1;
    }
    m_profiles.clear();
    m_crossings.clear();
    m_used = 0;
    m_active = true;
}

namespace {
uint64_t LineKey(CPackedPoint a, CPackedPoint b) {
    return (uint64_t(uint16_t(a.x)) << 48) | (uint64_t(uint16_t(a.y)) << 32) |
           (uint64_t(uint16_t(b.x)) << 16) | uint64_t(uint16_t(b.y));
}

// The first slot to try for a key: the product's top bits, as many as index slots slots.
template <int slots> int FirstSlot(uint64_t key) {
    constexpr int kBits = __builtin_ctz(unsigned(slots));
    static_assert((1 << kBits) == slots, "a power of two of slots");
    return static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
}
} // namespace

uint64_t CSampledLineCache::Key(CPackedPoint a, CPackedPoint b) {
    return LineKey(a, b);
}

int CSampledLineCache::SlotOf(uint64_t key) const {
    int i = FirstSlot<kSlots>(key);
    // Half the slots at most are used, so a free one is always met.
    while (m_slots[static_cast<size_t>(i)].run == m_run && m_slots[static_cast<size_t>(i)].key != key)
        i = (i + 1) & (kSlots - 1);
    return i;
}

bool CSampledLineCache::Find(const void* origin, CPackedPoint a, CPackedPoint b, Line& line) const {
    if (!m_active || m_slots.empty())
        return false;
    const Slot& s = m_slots[static_cast<size_t>(SlotOf(Key(a, b)))];
    if (s.run != m_run || s.origin != origin)
        return false;
    line.profile = m_profiles.data() + s.profileAt;
    line.size = s.size;
    line.crossings = m_crossings.data() + s.crossingsAt;
    line.count = s.count;
    line.level = s.level;
    line.byEdges = s.byEdges != 0;
    line.fractionBits = s.fractionBits;
    return true;
}

void CSampledLineCache::Add(const void* origin, CPackedPoint a, CPackedPoint b, const Line& line) {
    if (!m_active || m_slots.empty() || m_used >= kSlots / 2 || line.size <= 0 || line.count < 0 ||
        m_profiles.size() + size_t(line.size) > kProfileBytes ||
        m_crossings.size() + size_t(line.count) > kCrossings)
        return;
    const uint64_t key = Key(a, b);
    Slot& s = m_slots[static_cast<size_t>(SlotOf(key))];
    if (s.run == m_run)
        return; // kept already
    s.key = key;
    s.origin = origin;
    s.run = m_run;
    s.profileAt = static_cast<uint32_t>(m_profiles.size());
    s.crossingsAt = static_cast<uint32_t>(m_crossings.size());
    s.size = line.size;
    s.count = line.count;
    s.level = line.level;
    s.byEdges = line.byEdges ? 1 : 0;
    s.fractionBits = static_cast<uint8_t>(line.fractionBits);
    m_profiles.insert(m_profiles.end(), line.profile, line.profile + line.size);
    m_crossings.insert(m_crossings.end(), line.crossings, line.crossings + line.count);
    ++m_used;
}

uint32_t CUnreadLineSet::Begin() {
    if (m_slots.empty()) {
        m_slots.resize(kSlots);
        m_held.reserve(kSlots / 2);
    }
    // Slots of earlier searches read as empty; after 2^32 searches they are cleared once.
    if (++m_search == 0) {
        for (Slot& s : m_slots)
            s.search = 0;
        m_search = 1;
    }
    m_held.clear();
    m_next = 0;
    return m_search;
}

int CUnreadLineSet::SlotOf(uint64_t key) const {
    int i = FirstSlot<kSlots>(key);
    while (m_slots[static_cast<size_t>(i)].search == m_search && m_slots[static_cast<size_t>(i)].key != key)
        i = (i + 1) & (kSlots - 1);
    return i;
}

bool CUnreadLineSet::Find(uint32_t search, CPackedPoint a, CPackedPoint b, int& status) const {
    if (m_slots.empty() || search != m_search)
        return false;
    const uint64_t key = LineKey(a, b);
    // Each key is held once, so a match here is the table's answer. Two places: a line of the
    // first pass that read is not held, and the later pass meets the one after it next.
    for (size_t i = m_next, end = std::min(m_next + 2, m_held.size()); i < end; ++i)
        if (m_held[i].key == key) {
            m_next = i + 1;
            status = m_held[i].status;
            return true;
        }
    const Slot& s = m_slots[static_cast<size_t>(SlotOf(key))];
    if (s.search != m_search)
        return false;
    m_next = static_cast<size_t>(s.at) + 1;
    status = m_held[static_cast<size_t>(s.at)].status;
    return true;
}

void CUnreadLineSet::Add(uint32_t search, CPackedPoint a, CPackedPoint b, int status) {
    if (m_slots.empty() || search != m_search || m_held.size() >= size_t(kSlots / 2))
        return;
    const uint64_t key = LineKey(a, b);
    Slot& s = m_slots[static_cast<size_t>(SlotOf(key))];
    if (s.search == m_search)
        return; // held already
    s.key = key;
    s.search = m_search;
    s.at = static_cast<int32_t>(m_held.size());
    m_held.push_back({key, status});
}

void CUnreadLineSet::Prefetch(CPackedPoint a, CPackedPoint b) const {
    if (!m_slots.empty())
        __builtin_prefetch(&m_slots[static_cast<size_t>(FirstSlot<kSlots>(LineKey(a, b)))], 1);
}

CUnreadLineSet& SearchUnreadLines() {
    thread_local CUnreadLineSet lines;
    return lines;
}

CSampledLineCache& RunLineCache() {
    thread_local CSampledLineCache cache;
    return cache;
}
