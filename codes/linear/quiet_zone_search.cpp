#include "codes/linear/quiet_zone_search.h"

#include "imaging/profile/line_walk.h"

#include <immintrin.h>

namespace {

bool InBlockRange(int factor) {
    return factor >= 0 && factor < 16;
}

struct Factors {
    __m256i space, width, slack;
};

// The magnitudes at p, only in the lanes set in live when masked (the others read as 0 and load
// nothing: a block past the list's end never touches it).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Magnitudes(const int32_t* p, bool masked,
                                                                      __m256i live) {
    const __m256i v =
        masked ? _mm256_maskload_epi32(p, live) : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_abs_epi32(v);
}

// The lanes of the block at i whose rule holds, or -1 when a position is too wide to test here.
[[gnu::target("avx2"), gnu::always_inline]] inline int
BlockHolds(const int32_t* e, int i, const QuietZoneRule& r, const Factors& f, bool masked, __m256i live) {
    const __m256i wide = _mm256_set1_epi32(-(1 << 26));
    const __m256i s0 = Magnitudes(e + i + r.space0, masked, live),
                  s1 = Magnitudes(e + i + r.space1, masked, live);
    const __m256i w0 = Magnitudes(e + i + r.width0, masked, live),
                  w1 = Magnitudes(e + i + r.width1, masked, live);
    __m256i any = _mm256_or_si256(_mm256_or_si256(s0, s1), _mm256_or_si256(w0, w1));
    __m256i width = _mm256_abs_epi32(_mm256_sub_epi32(w1, w0));
    if (r.extra0 != r.extra1) {
        const __m256i x0 = Magnitudes(e + i + r.extra0, masked, live);
        const __m256i x1 = Magnitudes(e + i + r.extra1, masked, live);
        any = _mm256_or_si256(any, _mm256_or_si256(x0, x1));
        width = _mm256_add_epi32(width, _mm256_abs_epi32(_mm256_sub_epi32(x1, x0)));
    }
    // The magnitude of INT32_MIN stays negative and so counts as wide.
    if (!_mm256_testz_si256(any, wide))
        return -1;
    const __m256i space = _mm256_mullo_epi32(_mm256_abs_epi32(_mm256_sub_epi32(s1, s0)), f.space);
    const __m256i need = _mm256_sub_epi32(_mm256_mullo_epi32(width, f.width), f.slack);
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(space, need)));
}

// Eight crossings at once where the block's positions are below 2^26: a span (two spans summed)
// times a factor under 16 then fits 32 bits. A block with a wider position is tested one by one;
// the last partial block in masked lanes.
[[gnu::target("avx2")]] int NextQuietZoneAvx2(const int32_t* e, int from, int last, const QuietZoneRule& r) {
    // a >= b as a > b - 1: b is never negative here.
    const Factors f{_mm256_set1_epi32(r.spaceFactor), _mm256_set1_epi32(r.widthFactor),
                    _mm256_set1_epi32(r.strict ? 0 : 1)};
    const __m256i all = _mm256_set1_epi32(-1);
    int i = from;
    for (; i + 7 <= last; i += 8) {
        const int holds = BlockHolds(e, i, r, f, false, all);
        if (holds < 0) {
            for (int k = i; k < i + 8; ++k)
                if (r.holds(e, k, r))
                    return k;
        } else if (holds != 0) {
            return i + __builtin_ctz(unsigned(holds));
        }
    }
    if (i > last)
        return last + 1;
    const int n = last - i + 1;
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const int holds = BlockHolds(e, i, r, f, true, live);
    if (holds >= 0) {
        const unsigned inList = unsigned(holds) & ((1u << n) - 1);
        return inList ? i + __builtin_ctz(inList) : last + 1;
    }
    for (; i <= last; ++i)
        if (r.holds(e, i, r))
            return i;
    return last + 1;
}

} // namespace

int NextQuietZone(const int32_t* e, int from, int last, const QuietZoneRule& rule) {
    if (InBlockRange(rule.spaceFactor) && InBlockRange(rule.widthFactor) && LineWalkHasAvx2())
        return NextQuietZoneAvx2(e, from, last, rule);
    for (int i = from; i <= last; ++i)
        if (rule.holds(e, i, rule))
            return i;
    return last + 1;
}
