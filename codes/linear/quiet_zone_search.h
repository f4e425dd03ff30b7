#pragma once

#include <cstdint>

// A quiet-zone test on a crossing list e (signed positions, magnitude = position): crossing i
// holds when
//   spaceFactor * |e[i + space1] - e[i + space0]|  >= (or >, when strict)
//   widthFactor * (|e[i + width1] - e[i + width0]| + |e[i + extra1] - e[i + extra0]|)
// (extra0 == extra1: no second span). holds is the reader's own exact test of one crossing; it
// decides wherever the blocks cannot (wide positions, factors of 16 or more, the tail, no AVX2).
struct QuietZoneRule {
    int space0, space1, spaceFactor;
    int width0, width1, extra0, extra1, widthFactor;
    bool strict;
    bool (*holds)(const int32_t* e, int i, const QuietZoneRule& rule);
};

// The first i in [from, last] whose rule holds, last + 1 when none does. The caller makes every
// offset of the rule, added to any i in [from, last], index a crossing of e.
int NextQuietZone(const int32_t* e, int from, int last, const QuietZoneRule& rule);
