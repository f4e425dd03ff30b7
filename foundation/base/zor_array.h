// Copy-on-write dynamic array: a small handle on a reference-counted element block.
//
// Copies share the block (one atomic increment, no element copies). Reference counts are atomic and
// take no lock, so arrays may be copied and destroyed under any lock. SetSize and Resize give a handle whose
// block is shared a block of its own first, so shared blocks are only ever read. Storage is sized exactly;
// there is no growth reserve.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

template <class T> struct CZorArrayBlock {
    T* data = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    std::atomic<int32_t> refs{1};
    uint8_t ownsData = 1;

    CZorArrayBlock() = default;
    CZorArrayBlock(const CZorArrayBlock&) = delete;
    CZorArrayBlock& operator=(const CZorArrayBlock&) = delete;
    ~CZorArrayBlock() { FreeStorage(); }

    void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }

    // One reference less; the last one destroys the elements and the block.
    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) <= 1)
            delete this;
    }

    // A count of 1 can only be raised by the one handle that holds it.
    bool IsShared() const { return refs.load(std::memory_order_acquire) > 1; }

    // n elements, contents not kept; returns the storage (null when there is none).
    T* SetSize(int n, bool shrink) {
        if (n < 0)
            n = 0;
        if (NeedsNewStorage(n, shrink)) {
            FreeStorage();
            data = AllocStorage(n);
            ownsData = 1;
            capacity = data ? n : 0;
        }
        count = data ? n : 0;
        return data;
    }

    // n elements keeping the first min(count, n); on allocation failure the old storage stays.
    // Returns the new count.
    int Resize(int n, bool shrink) {
        if (n < 0)
            n = 0;
        if (NeedsNewStorage(n, shrink)) {
            T* fresh = AllocStorage(n);
            if (fresh || n == 0) {
                if (fresh)
                    CopyElements(fresh, data, count < n ? count : n);
                FreeStorage();
                data = fresh;
                ownsData = 1;
                capacity = n;
            }
        }
        count = capacity < n ? capacity : n;
        return count;
    }

    // A new unshared block of exactly n elements holding a copy of the first min(src.count, n)
    // elements of src; null when memory is exhausted.
    static CZorArrayBlock* CopyOf(const CZorArrayBlock& src, int n) {
        auto* block = new (std::nothrow) CZorArrayBlock;
        if (!block || n <= 0)
            return block;
        block->data = AllocStorage(n);
        if (!block->data) {
            delete block;
            return nullptr;
        }
        block->capacity = block->count = n;
        CopyElements(block->data, src.data, src.count < n ? src.count : n);
        return block;
    }

private:
    // Numbers, points and plain records live in raw memory and are copied byte-wise; anything
    // with a constructor is constructed, assigned and destroyed as objects.
    static constexpr bool kPlain =
        std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>;

    bool NeedsNewStorage(int n, bool shrink) const {
        return capacity < n || (shrink && static_cast<int64_t>(capacity - n) * int64_t(sizeof(T)) > 64);
    }

    static T* AllocStorage(int n) {
        const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(T);
        if (n <= 0 || bytes > UINT32_MAX)
            return nullptr;
        void* raw = ::operator new(bytes, std::align_val_t(alignof(T)), std::nothrow);
        if (!raw)
            return nullptr;
        T* elements = static_cast<T*>(raw);
        if constexpr (!kPlain)
            std::uninitialized_default_construct_n(elements, n);
        return elements;
    }

    static void CopyElements(T* to, const T* from, int n) {
        if (n <= 0)
            return;
        if constexpr (kPlain) {
            std::memcpy(static_cast<void*>(to), from, static_cast<size_t>(n) * sizeof(T));
        } else {
            for (int i = 0; i < n; ++i)
                to[i] = from[i];
        }
    }

    // Elements attached from the caller are left alone.
    void FreeStorage() {
        if (data && ownsData) {
            if constexpr (!kPlain)
                std::destroy_n(data, capacity);
            ::operator delete(static_cast<void*>(data), std::align_val_t(alignof(T)));
        }
        data = nullptr;
        capacity = 0;
    }
};

template <class T> class CZorArray {
public:
    CZorArray() = default;

    explicit CZorArray(int n) {
        if (n == 0)
            return;
        m_pBlock = new (std::nothrow) CZorArrayBlock<T>;
        if (m_pBlock)
            m_pBlock->SetSize(n, true);
        Refresh();
    }

    CZorArray(const CZorArray& other) { CopyConstruct(other); }

    CZorArray& operator=(const CZorArray& other) {
        if (other.m_pBlock != m_pBlock) {
            CZorArrayBlock<T>* block = other.m_pBlock;
            if (block)
                block->AddRef();
            Release();
            m_pBlock = block;
            Refresh();
        }
        return *this;
    }

    ~CZorArray() { Release(); }

    // Shares other's block; this handle must be empty.
    void CopyConstruct(const CZorArray& other) {
        m_pBlock = other.m_pBlock;
        if (m_pBlock)
            m_pBlock->AddRef();
        Refresh();
    }

    void Release() {
        if (m_pBlock)
            m_pBlock->Release();
        m_pBlock = nullptr;
        m_data = nullptr;
        m_count = 0;
    }

    // n elements, contents not kept. True when there is storage or n is 0.
    bool SetSize(int n, bool shrink) {
        if (n < 0) {
            SetSize(0, shrink);
            return false;
        }
        if (m_pBlock && m_pBlock->IsShared()) {
            m_pBlock->Release();
            m_pBlock = new (std::nothrow) CZorArrayBlock<T>;
            m_data = nullptr;
            m_count = 0;
        } else if (!m_pBlock && n != 0) {
            m_pBlock = new (std::nothrow) CZorArrayBlock<T>;
        }
        if (m_pBlock) {
            m_data = m_pBlock->SetSize(n, shrink);
            m_count = m_pBlock->count;
        }
        return m_data != nullptr || n == 0;
    }

    // n elements keeping the first min(count, n). True when the count is n.
    bool Resize(int n, bool shrink) {
        if (n < 0) {
            Resize(0, shrink);
            return false;
        }
        if (!m_pBlock) {
            if (n != 0)
                m_pBlock = new (std::nothrow) CZorArrayBlock<T>;
            if (!m_pBlock)
                return n == 0;
        } else if (m_pBlock->IsShared()) {
            // Other handles cache this block's storage and count: resize a private copy instead.
            CZorArrayBlock<T>* own = CZorArrayBlock<T>::CopyOf(*m_pBlock, n);
            if (!own)
                return false;
            m_pBlock->Release();
            m_pBlock = own;
        }
        m_pBlock->Resize(n, shrink);
        Refresh();
        return m_count == n;
    }

    // Wraps the caller's n elements in a block that never frees them.
    void Attach(T* elements, int n) {
        Release();
        m_pBlock = new (std::nothrow) CZorArrayBlock<T>;
        if (m_pBlock && elements && n > 0) {
            m_pBlock->data = elements;
            m_pBlock->count = m_pBlock->capacity = n;
            m_pBlock->ownsData = 0;
        }
        Refresh();
    }

    int GetSize() const { return m_count; }
    T* GetData() { return m_data; }
    const T* GetData() const { return m_data; }
    T& operator[](int index) { return m_data[index]; }
    const T& operator[](int index) const { return m_data[index]; }

protected:
    void Refresh() {
        m_data = m_pBlock ? m_pBlock->data : nullptr;
        m_count = m_pBlock ? m_pBlock->count : 0;
    }

    CZorArrayBlock<T>* m_pBlock = nullptr;
    T* m_data = nullptr;
    int m_count = 0;
};
