// Fixed-size byte array whose accessors ignore indices outside it.
#pragma once

#include <cstdlib>
#include <cstring>

class CFlagArray {
public:
    // n bytes set to 0; empty for n <= 0 or when memory is exhausted.
    explicit CFlagArray(int n)
        : m_pData(n > 0 ? static_cast<char*>(std::calloc(static_cast<size_t>(n), 1)) : nullptr),
          m_nLength(m_pData ? n : 0) {}
    ~CFlagArray() { std::free(m_pData); }
    CFlagArray(const CFlagArray&) = delete;
    CFlagArray& operator=(const CFlagArray&) = delete;

    void Clear() {
        if (m_pData)
            std::memset(m_pData, 0, static_cast<size_t>(m_nLength));
    }
    void Set(int index, char value) {
        if (index >= 0 && index < m_nLength)
            m_pData[index] = value;
    }
    char Get(int index) const { return index >= 0 && index < m_nLength ? m_pData[index] : 0; }
    int GetSize() const { return m_nLength; }

private:
    char* m_pData;
    int m_nLength;
};
