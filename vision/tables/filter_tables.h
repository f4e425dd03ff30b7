#pragma once
// Lookup tables shared by the filters and edge operators, so their inner loops look values up
// instead of computing them. Filled once at start-up (InitFilterTables), read-only afterwards.

#include <cstdint>

struct FilterTables {
    const uint8_t* absolute; // |v| for v = -255..255; points at v = 0
    const uint8_t* clip;     // max(v, 0) for v = -255..255; points at v = 0
    const uint8_t* squareRoot; // IntSqrt(n) for n = 0..39999
    // Sector 0..7 of a direction byte 0..179 (half a full-circle angle): sectors of 22.5 index
    // steps (45 degrees of direction), sector 0 centred on 0.
    const uint8_t* sector;
    const uint8_t* inverseLog; // 240 - trunc(100 log10 v), 240 for 0 and 1
    const double* sine;        // sin(k x 0.01 degree), k = -100..100; points at k = 0
    const double* cosine;
};

constexpr int kSquareRootTableSize = 40000;
constexpr int kSectorTableSize = 180;

void InitFilterTables();
bool AreFilterTablesReady();
// The tables; filled on first use when start-up has not filled them yet.
const FilterTables& GetFilterTables();
