#pragma once
// Integer square root and table-driven angle functions for inner loops.

#include <cstdint>

// Constant tables, built once on first use.
const uint8_t* ArctanDegTable(); // 101 entries: atan(i/100) in whole degrees
const int16_t* IntSinTable();    // 91 entries: 1000 * sin(i deg)
const int16_t* SinQ15Table();    // 451 entries: 32767 * sin(i deg); entries from 90 on serve as cosines
const uint8_t* BitCountTable();  // 256 entries: set bits of i

// Floor of the square root by bisection; -1 for a negative argument.
int IntSqrt(int a);
int64_t IntSqrt64(int64_t a);

// Direction of (x, y) in whole degrees 0..359, counter-clockwise from +x.
int IntAtan2Deg(int y, int x);
// Angle of the undirected line through (x, y), whole degrees 0..180.
int IntLineAngleDeg(int y, int x);

// 1000 * sine / cosine of whole degrees.
int IntSinDeg(int angle);
int IntCosDeg(int angle);
int IntSinDegSigned(int angle);
int IntCosDegSigned(int angle);

// Q15 sine / cosine (32767 = 1.0), interpolated linearly in the Q15 table.
int SinDegInterpolated(float angle);
int CosDegInterpolated(float angle);
void SinCosDegInterpolated(float angle, int16_t* sine, int16_t* cosine);
