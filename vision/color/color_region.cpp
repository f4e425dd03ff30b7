/*
 * Fills a 65536-entry table with a flag for each 5-6-5 colour cell that belongs to a taught
 * colour. Init comes first, as it resets every setting, then SetBox and the public tolerance
 * fields, then Build, which runs Classify on the cells outside the box. Classify gates the
 * cylinder and cone tests by brightness relative to the seed. The cone's geometry is worked out on
 * the first cone test and shared by the later ones.
 */
#include "vision/color/color_region.h"

#include "imaging/pixel/pixel_math.h"

#include <cstring>
#include <initializer_list>

namespace {

// Top levels of the 5-6-5 cells: red and blue step by 8, green by 4.
constexpr int32_t kTop[3] = {248, 252, 248};

int32_t LengthOf(const int64_t v[3]) {
    const int64_t sq = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    return IntSqrt(static_cast<int>(sq > 0x7FFFFFFF ? 0x7FFFFFFF : sq));
}

// Squared length of (a x b) / divisor, each component truncated.
int64_t CrossSquared(const int32_t a[3], const int64_t b[3], int64_t divisor) {
    const int64_t c0 = (a[1] * b[2] - a[2] * b[1]) / divisor;
    const int64_t c1 = (a[2] * b[0] - a[0] * b[2]) / divisor;
    const int64_t c2 = (a[0] * b[1] - a[1] * b[0]) / divisor;
    return c0 * c0 + c1 * c1 + c2 * c2;
}

} // namespace

void CColorRegion::Init(uint8_t* t, int length) {
    *this = CColorRegion();
    table = t;
    tableLength = length;
}

void CColorRegion::SetBox(int redMin, int redMax, int greenMin, int greenMax, int blueMin, int blueMax) {
    boxMin[0] = static_cast<int16_t>(redMin);
    boxMax[0] = static_cast<int16_t>(redMax);
    boxMin[1] = static_cast<int16_t>(greenMin);
    boxMax[1] = static_cast<int16_t>(greenMax);
    boxMin[2] = static_cast<int16_t>(blueMin);
    boxMax[2] = static_cast<int16_t>(blueMax);
}

void CColorRegion::Build(int seedRed, int seedGreen, int seedBlue) {
    seed[0] = seedRed;
    seed[1] = seedGreen;
    seed[2] = seedBlue;
    const int64_t s[3] = {seedRed, seedGreen, seedBlue};
    seedLength = LengthOf(s);
    radiusSquared = 0;
    // Half the box diagonal becomes the radius for the tests: widths of 40, 20 and 30 give halves
    // of 20, 10 and 15, so 400 + 100 + 225 = 725.
    for (int c = 0; c < 3; ++c) {
        const int32_t half = (boxMax[c] - boxMin[c]) / 2;
        radiusSquared += half * half;
    }
    if (!table || tableLength < 65536)
        return;
    std::memset(table, 0, static_cast<size_t>(tableLength));
    for (int c = 0; c < 3; ++c)
        saturation1[c] = saturation2[c] = -1;
    coneReady = false;
    for (int r5 = 0; r5 < 32; ++r5) {
        for (int g6 = 0; g6 < 64; ++g6) {
            for (int b5 = 0; b5 < 32; ++b5) {
                // Each cell is judged by its lowest levels: indices 2, 3 and 4 stand for 16, 12
                // and 32 and land in entry 4096 + 96 + 4 = 4196.
                const int r = 8 * r5, g = 4 * g6, b = 8 * b5;
                const bool inBox = r >= boxMin[0] && r <= boxMax[0] && g >= boxMin[1] && g <= boxMax[1] &&
                                   b >= boxMin[2] && b <= boxMax[2];
                table[r5 << 11 | g6 << 5 | b5] = inBox || Classify(r, g, b) ? 1 : 0;
            }
        }
    }
}

// The colour's length is compared with the seed's as a truncated percentage: 150 against 200 gives
// -25, which passes a lower tolerance of 30 but not one of 25. A tolerance of 100 or more switches
// off its side. The cone needs a colour at least 1 % brighter than the seed, and below coneLimit
// when that is under 100.
bool CColorRegion::Classify(int r, int g, int b) {
    if ((!useCylinder && !useCone) || seedLength == 0)
        return false;
    bool intensityOk = true, brighter = true;
    if (!(lowerTolerance >= 100 && upperTolerance >= 100 && !useCone)) {
        const int m = IntSqrt(r * r + g * g + b * b);
        if (m <= 1)
            return false;
        const int p = (m - seedLength) * 100 / seedLength;
        if (p < 0 && lowerTolerance < 100)
            intensityOk = -p < lowerTolerance;
        else if (p > 0 && upperTolerance < 100)
            intensityOk = p < upperTolerance;
        brighter = p > 0;
        if (useCone && coneLimit < 100)
            brighter = p > 0 && p < coneLimit;
    }
    if (useCylinder && intensityOk && CylinderTest(r, g, b))
        return true;
    return useCone && brighter && ConeTest(r, g, b);
}

bool CColorRegion::CylinderTest(int r, int g, int b) const {
    // Distance from the line through black and the seed, in tenths of a level.
    const int64_t L = seedLength;
    // The factor 10 keeps one decimal through the integer division. For seed (100, 0, 0) and
    // colour (50, 10, 0) the components are 0, 0 and 100, so 10000 / 100 = 100 is the square of
    // the distance 10.
    const int64_t c1 = (static_cast<int64_t>(b) * seed[1] - static_cast<int64_t>(g) * seed[2]) * 10 / L;
    const int64_t c2 = (static_cast<int64_t>(r) * seed[2] - static_cast<int64_t>(b) * seed[0]) * 10 / L;
    const int64_t c3 = (static_cast<int64_t>(g) * seed[0] - static_cast<int64_t>(r) * seed[1]) * 10 / L;
    return (c1 * c1 + c2 * c2 + c3 * c3) / 100 <= radiusSquared;
}

void CColorRegion::ComputeCone() {
    coneReady = true;
    if (seedLength == 0)
        return;
    bool isMax[3];
    for (int c = 0; c < 3; ++c)
        isMax[c] = seed[c] >= seed[(c + 1) % 3] && seed[c] >= seed[(c + 2) % 3];
    // The added 30 gives even an empty channel some slope, so the cone bends towards white: seed
    // (200, 0, 0) gets direction (100, 30, 30).
    for (int c = 0; c < 3; ++c)
        direction[c] = seed[c] * 70 / seedLength + 30;
    const int64_t d[3] = {direction[0], direction[1], direction[2]};
    directionLength = LengthOf(d);
    int32_t h = 0, room = 0, maxCount = 0, maxChannel = 0;
    for (int c = 0; c < 3; ++c) {
        if (!isMax[c])
            continue;
        h += direction[c];
        room += kTop[c] - seed[c];
        ++maxCount;
        maxChannel = c;
    }
    if (h == 0) {
        for (int c = 0; c < 3; ++c)
            saturation1[c] = kTop[c];
        return;
    }
    // Steps until the strongest channels reach their top: 48 / 100 moves the seed (200, 0, 0) to
    // (248, 14, 14).
    const float k = static_cast<float>(room) / static_cast<float>(h);
    for (int c = 0; c < 3; ++c)
        saturation1[c] = seed[c] + static_cast<int32_t>(static_cast<float>(direction[c]) * k + 0.5f);
    // With tied strongest channels there is no second point, and its -1 ends the search in
    // ConeTest.
    if (maxCount > 1)
        return;
    // Past the first point the saturated channel stands still; in the example the others climb by
    // 234 / 30 per unit to (248, 248, 248).
    int32_t reduced[3] = {direction[0], direction[1], direction[2]};
    reduced[maxChannel] = 0;
    // The next channel to saturate: the larger of the other two at the first point.
    const int a = (maxChannel + 1) % 3 < (maxChannel + 2) % 3 ? (maxChannel + 1) % 3 : (maxChannel + 2) % 3;
    const int b = 3 - maxChannel - a;
    const int next = saturation1[a] > saturation1[b] ? a : b;
    const int32_t h2 = reduced[next];
    if (h2 == 0)
        return;
    const float k2 = static_cast<float>(kTop[next] - saturation1[next]) / static_cast<float>(h2);
    for (int c = 0; c < 3; ++c)
        saturation2[c] = saturation1[c] + static_cast<int32_t>(static_cast<float>(reduced[c]) * k2 + 0.5f);
}

bool CColorRegion::ConeTest(int r, int g, int b) {
    if (!coneReady)
        ComputeCone();
    if (directionLength == 0)
        return false;
    const int32_t p[3] = {r, g, b};
    // No channel is at its top yet, so the colour is measured against the line from the seed, and
    // one darker than the seed in any channel is out.
    if (r < kTop[0] && g < kTop[1] && b < kTop[2]) {
        int64_t d[3];
        for (int c = 0; c < 3; ++c) {
            d[c] = p[c] - seed[c];
            if (d[c] < 0)
                return false;
        }
        return CrossSquared(direction, d, directionLength) <= radiusSquared;
    }
    int32_t dir[3] = {direction[0], direction[1], direction[2]};
    int32_t half[3];
    for (int c = 0; c < 3; ++c)
        half[c] = (boxMax[c] - boxMin[c]) / 2;
    for (const int32_t* point : {saturation1, saturation2}) {
        if (point[0] < 0)
            return false;
        for (int c = 0; c < 3; ++c) {
            // dir and half carry over to the second point, so a saturated channel stays out of
            // direction and radius. With half at 0, the colour must reach the point's level there.
            if (point[c] >= kTop[c]) {
                dir[c] = 0;
                half[c] = 0;
            }
        }
        const int64_t reduced[3] = {dir[0], dir[1], dir[2]};
        const int32_t L = LengthOf(reduced);
        if (L == 0)
            continue;
        int64_t d[3];
        bool behind = false;
        for (int c = 0; c < 3; ++c) {
            d[c] = p[c] - point[c];
            behind = behind || d[c] < -half[c];
        }
        if (behind)
            continue;
        if (CrossSquared(dir, d, L) <= static_cast<int64_t>(half[0]) * half[0] + half[1] * half[1] + half[2] * half[2])
            return true;
    }
    return false;
}
