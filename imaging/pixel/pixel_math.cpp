/*
 * Provides integer square roots and degree-based angle functions that read small tables instead of
 * calling the maths library each time. The tables are filled together on the first GetTables call
 * and are constant afterwards. The whole-degree functions fold their angle into the range of a
 * table, while the float ones normalise it and interpolate between neighbouring entries.
 */
#include "imaging/pixel/pixel_math.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Tables {
    uint8_t arctan[101];
    int16_t intSin[91];
    // Runs to 450 because a cosine reads 90 entries further on and interpolation needs one more:
    // 359 + 90 + 1.
    int16_t sinQ15[451];
    uint8_t bits[256];

    Tables() {
        for (int i = 0; i <= 100; ++i)
            arctan[i] = static_cast<uint8_t>(std::lround(std::atan(i / 100.0) * 180.0 / kPi));
        for (int i = 0; i <= 90; ++i)
            intSin[i] = static_cast<int16_t>(std::lround(1000.0 * std::sin(i * kPi / 180.0)));
        for (int i = 0; i <= 450; ++i)
            sinQ15[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(i * kPi / 180.0)));
        for (int i = 0; i < 256; ++i) {
            int n = 0;
            for (int v = i; v; v >>= 1)
                n += v & 1;
            bits[i] = static_cast<uint8_t>(n);
        }
    }
};

const Tables& GetTables() {
    static const Tables tables;
    return tables;
}

// Brings a float angle into [0, 360); huge values go through fmod so the loop stays short.
float NormaliseDegrees(float angle) {
    // NaN and infinities become 0, as no loop below could bring an infinity into range.
    if (!std::isfinite(angle))
        return 0.0f;
    if (angle >= 3600.0f || angle <= -3600.0f)
        angle = static_cast<float>(std::fmod(static_cast<double>(angle), 360.0));
    // A tiny negative angle plus 360 can round to exactly 360, which the second loop then turns
    // into 0.
    while (angle < 0.0f)
        angle += 360.0f;
    while (angle >= 360.0f)
        angle -= 360.0f;
    return angle;
}

int InterpolateQ15(float angle, int offset) {
    const int16_t* q = GetTables().sinQ15;
    angle = NormaliseDegrees(angle);
    int i = static_cast<int>(angle);
    if (i >= 360) // float rounding of a value just below 360
        i -= 360;
    // The fraction in Q15: an angle of 0.5 gives m = 16383, and between the entries 0 and 572 the
    // result is 285.
    const int16_t m = static_cast<int16_t>((angle - static_cast<float>(i)) * 32767.0f);
    const int a = q[i + offset];
    const int b = q[i + offset + 1];
    return a + (((b - a) * m) >> 15);
}

} // namespace

const uint8_t* ArctanDegTable() {
    return GetTables().arctan;
}
const int16_t* IntSinTable() {
    return GetTables().intSin;
}
const int16_t* SinQ15Table() {
    return GetTables().sinQ15;
}
const uint8_t* BitCountTable() {
    return GetTables().bits;
}

int64_t IntSqrt64(int64_t a) {
    if (a < 0)
        return -1;
    // The bisection stays below the root of the int64 range, so its squares never overflow.
    constexpr int64_t kRootLimit = 3037000500; // floor(sqrt(2^63 - 1)) + 1
    // Keeps lo * lo <= a < hi * hi until r meets lo. For a = 10, r runs 5, 2, 3, 4, 3 and 3 is
    // returned.
    int64_t lo = 0;
    int64_t hi = a < kRootLimit ? a + 1 : kRootLimit;
    int64_t r = hi / 2;
    while (r != lo && r * r != a) {
        if (r * r < a)
            lo = r;
        else
            hi = r;
        r = (lo + hi) / 2;
    }
    return r;
}

int IntSqrt(int a) {
    return static_cast<int>(IntSqrt64(a));
}

// The smaller magnitude is divided by the larger, so the index stays within 0..100, and the octant
// is restored from the signs. For y = 2, x = -1 the index is 50, a is 27 and the result 117. The
// 64-bit magnitudes allow for INT_MIN and the factor 100.
int IntAtan2Deg(int y, int x) {
    const uint8_t* t = ArctanDegTable();
    const int64_t ax = std::llabs(static_cast<int64_t>(x));
    const int64_t ay = std::llabs(static_cast<int64_t>(y));
    if (ay > ax) {
        const int a = t[ax * 100 / ay];
        if (y < 0)
            return x < 0 ? 270 - a : 270 + a;
        return x < 0 ? 90 + a : 90 - a;
    }
    // Here ay <= ax, so x == 0 means the origin, which would divide by zero below.
    if (x == 0)
        return 0;
    const int a = t[ay * 100 / ax];
    if (x < 0)
        return y < 0 ? 180 + a : 180 - a;
    // With a == 0 the subtraction would give 360, outside the promised range.
    return (y < 0 && a > 0) ? 360 - a : a;
}

int IntLineAngleDeg(int y, int x) {
    const uint8_t* t = ArctanDegTable();
    const int64_t ay = std::llabs(static_cast<int64_t>(y));
    const int64_t ax = std::llabs(static_cast<int64_t>(x));
    // Also catches the origin, which would otherwise divide by zero.
    if (x == 0)
        return 90;
    if (ax < ay)
        return x < 0 ? 90 + t[ax * 100 / ay] : 90 - t[ax * 100 / ay];
    return x < 0 ? 180 - t[ay * 100 / ax] : t[ay * 100 / ax];
}

int IntSinDeg(int angle) {
    // Negative angles are folded into a full turn rather than indexing before the table.
    int a = angle >= 0 ? angle % 360 : ((angle % 360) + 360) % 360;
    int sign = 1;
    // The second half turn mirrors the first with the sign reversed: 270 becomes 90 and gives
    // -1000.
    if (a > 180) {
        sign = -1;
        a -= 180;
    }
    if (a > 90)
        a = 180 - a;
    return sign * IntSinTable()[a];
}

int IntCosDeg(int angle) {
    // Reducing the angle before adding 90 keeps the sum from overflowing near INT_MAX.
    return IntSinDeg(angle % 360 + 90);
}
int IntSinDegSigned(int angle) {
    return IntSinDeg(angle < 0 ? angle % 360 + 360 : angle);
}
int IntCosDegSigned(int angle) {
    return IntCosDeg(angle < 0 ? angle % 360 + 360 : angle);
}

int SinDegInterpolated(float angle) {
    return InterpolateQ15(angle, 0);
}
int CosDegInterpolated(float angle) {
    return InterpolateQ15(angle, 90);
}

void SinCosDegInterpolated(float angle, int16_t* sine, int16_t* cosine) {
    if (sine)
        *sine = static_cast<int16_t>(InterpolateQ15(angle, 0));
    if (cosine)
        *cosine = static_cast<int16_t>(InterpolateQ15(angle, 90));
}
