/*
 * Finds the codeword of a bar pattern: the first valid call hashes the three clusters' tables,
 * later ones only search the map of their cluster.
 */
#include "codes/linear/pdf417/pdf417_tables.h"

#include <unordered_map>

namespace {

struct PatternIndex {
    std::unordered_map<uint32_t, int16_t> byCluster[3];
    PatternIndex() {
        for (int c = 0; c < 3; ++c) {
            byCluster[c].reserve(kPdfCodewordCount * 2);
            for (int cw = 0; cw < kPdfCodewordCount; ++cw)
                byCluster[c].emplace(kPdfClusterPatterns[c][cw], static_cast<int16_t>(cw));
        }
    }
};

} // namespace

int PdfCodewordOfPattern(int cluster, uint32_t key) {
    // Clusters 0, 3 and 6 divided by 3 pick map 0, 1 or 2.
    if (cluster != 0 && cluster != 3 && cluster != 6)
        return -24;
    static const PatternIndex index; // built on first use, after the tables are initialised
    const auto& map = index.byCluster[cluster / 3];
    auto it = map.find(key);
    return it == map.end() ? -23 : it->second;
}
