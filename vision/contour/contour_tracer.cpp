/*
 * Follows ridges of non-zero edge strength pixel by pixel and records them as ordered chains.
 * Trace scans the strength image row by row and hands each strong enough pixel to TraceChain,
 * which walks forward from it, then backward if the walk did not close, moving to the neighbour
 * whose direction best continues the current one. Visited pixels are set to 0, so the scan never
 * starts a second chain on them and every walk ends. Points go into one shared array and a chain
 * holds only indices into it, so the two must be read together.
 */
#include "vision/contour/contour_tracer.h"

#include "foundation/alarm/alarm.h"
#include "imaging/image/zor_image.h"
#include "vision/tables/filter_tables.h"

#include <cstdlib>

namespace {

constexpr int kInitialChains = 100;
// The seed is marked with this strength while its chain is walked forward, so that returning
// to it closes the chain. Edge magnitudes stay below it.
constexpr uint8_t kSeedMark = 255;

struct Step {
    int8_t dx, dy;
};

// For each direction code the five neighbours examined, in priority order (y grows downwards):
// straight on along the edge first, then the two diagonals, then the two sides.
constexpr Step kNeighbours[8][5] = {
    {{1, 0}, {1, -1}, {1, 1}, {0, -1}, {0, 1}},    {{0, -1}, {1, 0}, {1, -1}, {-1, -1}, {1, 1}},
    {{0, -1}, {-1, -1}, {1, -1}, {-1, 0}, {1, 0}}, {{-1, 0}, {0, -1}, {-1, -1}, {-1, 1}, {1, -1}},
    {{-1, 0}, {-1, 1}, {-1, -1}, {0, 1}, {0, -1}}, {{0, 1}, {-1, 0}, {-1, 1}, {1, 1}, {-1, -1}},
    {{0, 1}, {1, 1}, {-1, 1}, {1, 0}, {-1, 0}},    {{1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 1}},
};

// Turns a code by 180 degrees, wrapping at 8: 6 becomes 10 & 7 = 2.
int Reverse(int code) {
    return (code + 4) & 7;
}

// Distance on the circle of eight codes, 0 to 4: codes 7 and 1 differ by 6, which folds to 2.
int CodeDifference(int a, int b) {
    const int d = std::abs(a - b);
    return d > 4 ? 8 - d : d;
}

} // namespace

int DirectionCode(int direction) {
    if (direction < 0 || direction >= kSectorTableSize)
        return 0;
    return GetFilterTables().sector[direction];
}

void CContourTracer::Reset() {
    tracedCount = 0;
    strengthImage = nullptr;
    directionImage = nullptr;
    points.Free();
    chains.Free();
}

bool CContourTracer::Trace(int32_t threshold, int32_t capacity, CZORImage* strength, CZORImage* direction,
                           CAlarm* cancel) {
    Reset();
    if (capacity <= 0 || !strength || !direction || !strength->GetRows() || !direction->GetRows())
        return false;
    // The capacity is a reservation, not a limit: Append still grows the array once it is full.
    if (!points.Grow(capacity) || !chains.Grow(kInitialChains))
        return false;
    strengthImage = strength;
    directionImage = direction;
    uint8_t** rows = strength->GetRows();
    for (int y = strength->y0; y <= strength->y1; ++y) {
        if (cancel && cancel->IsExpired())
            return false;
        for (int x = strength->x0; x <= strength->x1; ++x) {
            // The threshold applies to seeds alone; TraceChain follows any non-zero neighbour, so
            // weak pixels can extend a strong chain. The test against 0 keeps used pixels from
            // seeding when the threshold is 0 or less.
            if (rows[y][x] >= threshold && rows[y][x] != 0 && !TraceChain(x, y))
                return false;
        }
    }
    return true;
}

bool CContourTracer::TraceChain(int sx, int sy) {
    uint8_t** strength = strengthImage->GetRows();
    uint8_t** direction = directionImage->GetRows();
    const auto directionAt = [&](int x, int y) -> int {
        return directionImage->ContainsPoint(x, y) ? direction[y][x] : 255;
    };
    const auto append = [&](int x, int y, uint8_t s) {
        CContourPoint* p = points.Append();
        if (!p)
            return false;
        p->x = static_cast<int16_t>(x);
        p->y = static_cast<int16_t>(y);
        p->direction = static_cast<int16_t>(directionAt(x, y));
        p->strength = s;
        ++tracedCount;
        return true;
    };

    const int32_t first = points.GetCount();
    const uint8_t seedStrength = strength[sy][sx];
    if (!append(sx, sy, seedStrength))
        return false;
    int prev = seedStrength;
    int64_t sum = seedStrength;
    strength[sy][sx] = kSeedMark;
    const int seedCode = DirectionCode(directionAt(sx, sy));
    int code = seedCode;
    int cx = sx, cy = sy;
    bool backward = false;
    int32_t forwardEnd = -1;

    for (;;) {
        struct Candidate {
            int x, y;
        } candidates[3];
        int found = 0;
        bool metSeed = false;
        for (int k = 0; k < 5; ++k) {
            const int nx = cx + kNeighbours[code][k].dx, ny = cy + kNeighbours[code][k].dy;
            if (!strengthImage->ContainsPoint(nx, ny) || strength[ny][nx] == 0)
                continue;
            if (strength[ny][nx] == kSeedMark) {
                metSeed = true;
                break;
            }
            // Three slots suffice: neighbours 0 and 1 may both be kept, and the first hit from
            // neighbour 2 on ends the search.
            candidates[found++] = {nx, ny};
            if (k >= 2)
                break;
        }
        if (found > 0 && metSeed) {
            forwardEnd = points.GetCount() - 1; // closed on its seed
            break;
        }
        if (found > 0) {
            int best = 0;
            int bestCode = DirectionCode(directionAt(candidates[0].x, candidates[0].y));
            // Pixel directions keep the forward sense, so on the backward walk they are turned
            // round before being compared.
            if (backward)
                bestCode = Reverse(bestCode);
            for (int i = 1; i < found; ++i) {
                int c = DirectionCode(directionAt(candidates[i].x, candidates[i].y));
                if (backward)
                    c = Reverse(c);
                // The nearer direction wins and strength decides ties. With code 0, candidates of
                // codes 1 and 7 both differ by 1, so the one closer in strength to the previous
                // point is taken; on a full tie the earlier neighbour stays.
                const int d = CodeDifference(c, code), bestD = CodeDifference(bestCode, code);
                const int closeness = std::abs(strength[candidates[i].y][candidates[i].x] - prev);
                const int bestCloseness = std::abs(strength[candidates[best].y][candidates[best].x] - prev);
                if (d < bestD || (d == bestD && closeness < bestCloseness)) {
                    best = i;
                    bestCode = c;
                }
            }
            cx = candidates[best].x;
            cy = candidates[best].y;
            const uint8_t s = strength[cy][cx];
            if (!append(cx, cy, s))
                return false;
            sum += s;
            prev = s;
            strength[cy][cx] = 0;
            code = bestCode;
            continue;
        }
        if (backward)
            break;
        // The forward walk ran out: walk the other way from the seed.
        forwardEnd = points.GetCount() - 1;
        // With the seed cleared, the backward walk cannot take it for a closure.
        strength[sy][sx] = 0;
        code = Reverse(seedCode);
        cx = sx;
        cy = sy;
        backward = true;
    }

    strength[sy][sx] = 0;
    const int32_t last = points.GetCount() - 1;
    const int32_t length = last - first + 1;
    // A short chain gets no record, but its points stay in the array and its pixels stay consumed.
    if (length < minLength)
        return true;
    CTracedChain* chain = chains.Append();
    if (!chain)
        return false;
    chain->first = first;
    chain->forwardEnd = forwardEnd;
    chain->last = last;
    chain->meanStrength = static_cast<uint8_t>(sum / length);
    return true;
}
