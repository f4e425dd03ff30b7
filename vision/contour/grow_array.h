#pragma once
// CGrowArray: the growable element store of the contour engines. Elements are plain records kept
// in one C-heap block; new elements are always zeroed, and running out of memory is reported
// (false or null) with the array left as it was.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

template <class T> class CGrowArray {
    static_assert(std::is_trivially_copyable_v<T>, "grow arrays move their elements as bytes");

public:
    explicit CGrowArray(int32_t step) : m_step(step > 0 ? step : 1) {}
    ~CGrowArray() { std::free(m_data); }
    CGrowArray(const CGrowArray&) = delete;
    CGrowArray& operator=(const CGrowArray&) = delete;

    void Free() {
        std::free(m_data);
        m_data = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    bool Grow(int32_t n) {
        if (n <= 0)
            return n == 0;
        const int64_t capacity = int64_t(m_capacity) + n;
        if (capacity > INT32_MAX / int64_t(sizeof(T)))
            return false;
        T* block = static_cast<T*>(std::realloc(m_data, size_t(capacity) * sizeof(T)));
        if (!block)
            return false;
        std::memset(static_cast<void*>(block + m_capacity), 0, size_t(n) * sizeof(T));
        m_data = block;
        m_capacity = static_cast<int32_t>(capacity);
        return true;
    }

    T* Append() {
        if (m_count >= m_capacity && !Grow(m_step))
            return nullptr;
        return &m_data[m_count++];
    }

    bool SetCountZeroed(int32_t n) {
        if (n <= 0) {
            Free();
            return false;
        }
        m_count = 0;
        if (m_capacity < n) {
            T* block = static_cast<T*>(std::calloc(size_t(n), sizeof(T)));
            if (!block)
                return false;
            std::free(m_data);
            m_data = block;
            m_capacity = n;
        } else {
            std::memset(static_cast<void*>(m_data), 0, size_t(m_capacity) * sizeof(T));
        }
        m_count = n;
        return true;
    }

    // No elements; the block stays for reuse.
    void Clear() { m_count = 0; }

    // Exchanges the elements (and growth steps) of two arrays without copying them.
    void Swap(CGrowArray& other) {
        std::swap(m_data, other.m_data);
        std::swap(m_count, other.m_count);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_step, other.m_step);
    }

    bool SetCount(int32_t n) {
        if (n < 0)
            return false;
        if (n > m_capacity && !Grow(n - m_capacity))
            return false;
        if (n > m_count)
            std::memset(static_cast<void*>(m_data + m_count), 0, size_t(n - m_count) * sizeof(T));
        m_count = n;
        return true;
    }

    // Re-allocates the block to exactly the count; no block for an empty array.
    void ShrinkToFit() {
        if (m_count == 0) {
            Free();
            return;
        }
        if (m_count == m_capacity)
            return;
        if (T* block = static_cast<T*>(std::realloc(m_data, size_t(m_count) * sizeof(T)))) {
            m_data = block;
            m_capacity = m_count;
        }
    }

    T* At(int32_t i) { return m_data + i; }
    const T* At(int32_t i) const { return m_data + i; }
    T& operator[](int32_t i) { return m_data[i]; }
    const T& operator[](int32_t i) const { return m_data[i]; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    int32_t GetCount() const { return m_count; }
    int32_t GetCapacity() const { return m_capacity; }
    int32_t GetStep() const { return m_step; }

private:
    int32_t m_count = 0;
    int32_t m_capacity = 0;
    int32_t m_step;
    T* m_data = nullptr;
};
