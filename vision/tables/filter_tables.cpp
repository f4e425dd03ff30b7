/*
 * Fills seven lookup tables in static storage once per process and hands out a struct of pointers
 * into them. InitFilterTables and GetFilterTables share one once flag, so whichever is called
 * first runs Fill and concurrent callers wait until it has finished. The tables with signed
 * arguments are published through a pointer to their middle element, so callers index them
 * directly with negative values.
 */
#include "vision/tables/filter_tables.h"

#include "imaging/pixel/pixel_math.h"

#include <cmath>
#include <mutex>

namespace {

uint8_t g_absolute[511];
uint8_t g_clip[511];
uint8_t g_squareRoot[kSquareRootTableSize];
uint8_t g_sector[kSectorTableSize];
uint8_t g_inverseLog[256];
double g_sine[201];
double g_cosine[201];
FilterTables g_tables{};
std::once_flag g_once;
bool g_ready = false;

void Fill() {
    g_tables = {g_absolute + 255, g_clip + 255, g_squareRoot, g_sector, g_inverseLog, g_sine + 100, g_cosine + 100};
    double* sine = g_sine + 100;
    double* cosine = g_cosine + 100;
    // 3.1415927 / 18000 radians: a hundredth of a degree in single-precision pi.
    for (int k = -100; k <= -1; ++k) {
        const double angle = k * 0.00017453292777777776;
        sine[k] = std::sin(angle);
        cosine[k] = std::cos(angle);
        // The angle is negative here, so the negated sine is the positive half's value.
        sine[-k] = -std::sin(angle);
        cosine[-k] = std::cos(angle);
    }
    sine[0] = 0.0;
    cosine[0] = 1.0;
    for (int v = 0; v <= 255; ++v) {
        g_absolute[255 + v] = g_absolute[255 - v] = static_cast<uint8_t>(v);
        g_clip[255 + v] = static_cast<uint8_t>(v);
        g_clip[255 - v] = 0;
    }
    for (int n = 0; n < kSquareRootTableSize; ++n)
        g_squareRoot[n] = static_cast<uint8_t>(IntSqrt(n));
    const struct {
        int last, sector;
    } sectors[] = {{11, 0}, {34, 1}, {56, 2}, {79, 3}, {101, 4}, {124, 5}, {146, 6}, {169, 7}, {179, 0}};
    // The last range wraps round to sector 0: a = 169 still gives 7, while a = 170 moves on to the
    // entry ending at 179.
    for (int a = 0, s = 0; a < kSectorTableSize; ++a) {
        while (a > sectors[s].last)
            ++s;
        g_sector[a] = static_cast<uint8_t>(sectors[s].sector);
    }
    // 100 log10(255) is 240.65, so top is 240; v = 255 then gives 0 and no entry goes negative.
    const int top = static_cast<int>(100.0 * static_cast<double>(std::log10(255.0f)));
    g_inverseLog[0] = g_inverseLog[1] = static_cast<uint8_t>(top);
    for (int v = 2; v <= 255; ++v)
        g_inverseLog[v] = static_cast<uint8_t>(top - static_cast<int>(100.0 * static_cast<double>(std::log10(static_cast<float>(v)))));
    g_ready = true;
}

} // namespace

void InitFilterTables() {
    std::call_once(g_once, Fill);
}

// Only reports the state; unlike GetFilterTables it does not start the fill.
bool AreFilterTablesReady() {
    return g_ready;
}

const FilterTables& GetFilterTables() {
    std::call_once(g_once, Fill);
    return g_tables;
}
