#pragma once

// Fixed ring of slots over storage the owner provides. One slot always stays
// empty so that equal indices mean "empty" without a separate count.
template <typename T> class CCircularBuffer {
public:
    CCircularBuffer(T* storage, int size) : m_storage(storage), m_size(size), m_write(0), m_read(0) {}
    virtual ~CCircularBuffer() = default;

    CCircularBuffer(const CCircularBuffer&) = delete;
    CCircularBuffer& operator=(const CCircularBuffer&) = delete;

    int GetCount() const { return (m_write - m_read + m_size) % m_size; }
    int GetFree() const { return m_size - 1 - GetCount(); }

    bool Put(const T& item) {
        if ((m_write + 1) % m_size == m_read) {
            Overflow();
            if ((m_write + 1) % m_size == m_read)
                return false;
        }
        m_storage[m_write] = item;
        m_write = (m_write + 1) % m_size;
        return true;
    }

    bool Get(T* item) {
        if (m_write == m_read) {
            Underflow();
            if (m_write == m_read)
                return false;
        }
        *item = m_storage[m_read];
        m_read = (m_read + 1) % m_size;
        return true;
    }

    // Gives an item back ahead of everything held, so that it is the next one
    // read; this keeps given-back bytes in stream order.
    bool PutBack(const T& item) {
        if (GetFree() == 0)
            return false;
        m_read = (m_read - 1 + m_size) % m_size;
        m_storage[m_read] = item;
        return true;
    }

    // The next item without taking it.
    bool Front(T* item) const {
        if (m_write == m_read)
            return false;
        *item = m_storage[m_read];
        return true;
    }

    int Write(const T* items, int n) {
        if (n <= 0)
            return 0;
        if (GetFree() < n)
            Overflow();
        int count = n < GetFree() ? n : GetFree();
        for (int i = 0; i < count; ++i) {
            m_storage[m_write] = items[i];
            m_write = (m_write + 1) % m_size;
        }
        return count;
    }

    int Read(T* items, int n) {
        if (m_write == m_read)
            Underflow();
        if (n <= 0)
            return 0;
        int count = n < GetCount() ? n : GetCount();
        for (int i = 0; i < count; ++i) {
            items[i] = m_storage[m_read];
            m_read = (m_read + 1) % m_size;
        }
        return count;
    }

protected:
    virtual void Overflow() {}
    virtual void Underflow() {}

private:
    T* m_storage;
    int m_size;
    int m_write;
    int m_read;
};
