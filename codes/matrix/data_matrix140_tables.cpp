/*
 * Wraps the generated module orders and random bytes in one Ecc140Tables, built on the first
 * GetEcc140Tables call and shared by its callers.
 */
#include "codes/matrix/data_matrix140_tables.h"

namespace {
#include "codes/matrix/ecc140_tables.inc"
} // namespace

const Ecc140Tables& GetEcc140Tables() {
    static const Ecc140Tables tables = [] {
        Ecc140Tables t;
        for (int i = 0; i < 21; ++i)
            t.order[i] = kOrders[i];
        t.random = kRandom;
        t.randomBytes = static_cast<int>(sizeof kRandom);
        return t;
    }();
    return tables;
}
