#pragma once
// Row lines the PDF417 geometry samples beside a scan line, kept for one run of the tool over one
// image: the tool's scan lines cross a symbol again and again and each candidate traces the same
// sides, and within one image a line's profile and crossings come out the same every time. (A
// stacked reader's moved lines are short: it samples them afresh.) The run's number also names the
// run for the other per-run memos. The storage is kept from run to run; full, it keeps what it
// holds and adds nothing.

#include "imaging/geometry/packed_point.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The run's storage in whole 2 MB pages where the system lends them: a first run fills megabytes
// of it, and a fault on each 4 kB page of that cost more than the lines it keeps save.
void* AllocateLargePages(size_t count, size_t size);
void FreeLargePages(void* p) noexcept;

template <class T> struct CLargePageAllocator {
    using value_type = T;
    CLargePageAllocator() = default;
    template <class U> CLargePageAllocator(const CLargePageAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(AllocateLargePages(n, sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { FreeLargePages(p); }
    template <class U> bool operator==(const CLargePageAllocator<U>&) const { return true; }
};

class CSampledLineCache {
public:
    // Lines are added and found only between Begin and End; Begin forgets the previous run's.
    void Begin();
    void End() { m_active = false; }
    bool IsActive() const { return m_active; }
    // The run's number on this thread: others' stores made during a run keep it as their own.
    uint32_t Run() const { return m_run; }

    struct Line {
        const uint8_t* profile = nullptr;
        int size = 0;
        const int32_t* crossings = nullptr;
        int count = 0;
        // What the crossings were found with.
        int level = 0;
        bool byEdges = false;
        int fractionBits = 0;
    };
    // The line sampled from a to b on the image whose pixel (0, 0) is at origin, in this run.
    bool Find(const void* origin, CPackedPoint a, CPackedPoint b, Line& line) const;
    void Add(const void* origin, CPackedPoint a, CPackedPoint b, const Line& line);

    static constexpr int kSlots = 32768;              // at most half of them used
    static constexpr size_t kProfileBytes = 16 << 20; // samples kept per run, reserved once
    static constexpr size_t kCrossings = 2 << 20;

private:
    struct Slot {
        uint64_t key = 0;
        const void* origin = nullptr;
        uint32_t run = 0; // the run that filled the slot; 0 never
        uint32_t profileAt = 0, crossingsAt = 0;
        int32_t size = 0, count = 0, level = 0;
        uint8_t byEdges = 0, fractionBits = 0;
    };
    static uint64_t Key(CPackedPoint a, CPackedPoint b);
    int SlotOf(uint64_t key) const; // the slot holding key, or the empty one where it would go

    std::vector<Slot, CLargePageAllocator<Slot>> m_slots;
    std::vector<uint8_t, CLargePageAllocator<uint8_t>> m_profiles;
    std::vector<int32_t, CLargePageAllocator<int32_t>> m_crossings;
    uint32_t m_run = 0;
    int m_used = 0;
    bool m_active = false;
};

// The main scan lines of one search that read nothing: the search pattern's last pass repeats its
// first one shifted by a whole spacing, and such a line reads the same again. A set of line ends
// (in their order) with the status each read; full, it keeps what it holds and adds nothing.
class CUnreadLineSet {
public:
    // Forgets the lines of the previous search; the search's token. A search begun inside another
    // leaves the outer one's token stale: it then finds and adds nothing.
    uint32_t Begin();
    // The status the line from a to b read with in the search: false when it is not held.
    bool Find(uint32_t search, CPackedPoint a, CPackedPoint b, int& status) const;
    void Add(uint32_t search, CPackedPoint a, CPackedPoint b, int status);
    // Brings in the slot the line would be added to: a line is added after its reading, which
    // leaves little of the table in the cache.
    void Prefetch(CPackedPoint a, CPackedPoint b) const;

    static constexpr int kSlots = 16384; // at most half of them used

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t search = 0; // the search that filled the slot; 0 never
        int32_t at = 0;      // the line's place in m_held
    };
    struct Held {
        uint64_t key;
        int32_t status;
    };
    int SlotOf(uint64_t key) const;

    std::vector<Slot> m_slots;
    // The lines held, in the order they were added: a later pass asks for them in that order, so
    // the line after the last one found is looked at before the table.
    std::vector<Held> m_held;
    mutable size_t m_next = 0;
    uint32_t m_search = 0;
};

// The set of the searches on this thread.
CUnreadLineSet& SearchUnreadLines();

// The cache of the runs on this thread: a run nested in another starts afresh and leaves the outer
// one without it, which then samples every line as it would without a cache.
CSampledLineCache& RunLineCache();
