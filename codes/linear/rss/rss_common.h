#pragma once
// Arithmetic the DataBar readers share.

#include <array>
#include <cstdint>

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
