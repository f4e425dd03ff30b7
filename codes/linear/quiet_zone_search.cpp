#include "codes/linear/quiet_zone_search.h"

#include "imaging/profile/line_walk.h"

#include <immintrin.h>

namespace {

bool InBlockRange(int factor) {
    return factor >= 0 && factor < 16;
}

[[gnu::target("avx2")]] __m256i Magnitudes(const int32_t* p) {
    return _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Eight crossings at once where the block's positions are below 2^26: a span (two spans summed)
// times a factor under 16 then fits 32 bits. A block with a wider position is tested one by one.
[[gnu::target("avx2")]] int NextQuietZoneAvx2(const int32_t* e, int from, int last, const QuietZoneRule& r) {
    const __m256i wide = _mm256_set1_epi32(-(1 << 26));
    const __m256i spaceFactor = _mm256_set1_epi32(r.spaceFactor),
                  widthFactor = _mm256_set1_epi32(r.widthFactor);
    // a >= b as a > b - 1: b is never negative here.
    const __m256i slack = _mm256_set1_epi32(r.strict ? 0 : 1);
    const bool extra = r.extra0 != r.extra1;
    int i = from;
    for (; i + 7 <= last; i += 8) {
        const __m256i s0 = Magnitudes(e + i + r.space0), s1 = Magnitudes(e + i + r.space1);
        const __m256i w0 = Magnitudes(e + i + r.width0), w1 = Magnitudes(e + i + r.width1);
        __m256i any = _mm256_or_si256(_mm256_or_si256(s0, s1), _mm256_or_si256(w0, w1));
        __m256i width = _mm256_abs_epi32(_mm256_sub_epi32(w1, w0));
        if (extra) {
            const __m256i x0 = Magnitudes(e + i + r.extra0), x1 = Magnitudes(e + i + r.extra1);
            any = _mm256_or_si256(any, _mm256_or_si256(x0, x1));
            width = _mm256_add_epi32(width, _mm256_abs_epi32(_mm256_sub_epi32(x1, x0)));
        }
        // The magnitude of INT32_MIN stays negative and so counts as wide.
        if (!_mm256_testz_si256(any, wide)) {
            for (int k = i; k < i + 8; ++k)
                if (r.holds(e, k, r))
                    return k;
            continue;
        }
        const __m256i space = _mm256_mullo_epi32(_mm256_abs_epi32(_mm256_sub_epi32(s1, s0)), spaceFactor);
        const __m256i need = _mm256_sub_epi32(_mm256_mullo_epi32(width, widthFactor), slack);
        const unsigned mask =
            unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(space, need))));
        if (mask)
            return i + __builtin_ctz(mask);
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
