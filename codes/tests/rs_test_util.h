#pragma once
// A test-only Reed-Solomon encoder over the codec's field: the check symbols of a block whose
// generator has the roots alpha^1 .. alpha^check, so that tests can build valid blocks themselves.

#include "codes/common/reed_solomon.h"

#include <cstddef>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> AppendCheck(const CReedSolomonCodec& f, std::vector<uint8_t> data, int check) {
    std::vector<int> g{1}; // coefficients, highest degree first
    for (int i = 1; i <= check; ++i) {
        std::vector<int> next(g.size() + 1, 0);
        for (size_t j = 0; j < g.size(); ++j) {
            next[j] ^= g[j];
            next[j + 1] ^= f.Mul(g[j], f.Exp(i));
        }
        g = next;
    }
    std::vector<int> rem(check, 0);
    for (uint8_t d : data) {
        const int factor = d ^ rem[0];
        for (int j = 0; j < check - 1; ++j)
            rem[j] = rem[j + 1] ^ f.Mul(factor, g[j + 1]);
        rem[check - 1] = f.Mul(factor, g[check]);
    }
    for (int r : rem)
        data.push_back(static_cast<uint8_t>(r));
    return data;
}
