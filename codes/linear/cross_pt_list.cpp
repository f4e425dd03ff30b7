#include "codes/linear/cross_pt_list.h"

#include "imaging/draw/image_draw.h"
#include "imaging/pixel/byte_lanes.h"
#include "imaging/profile/line_walk.h"
#include "imaging/profile/smooth_line.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace {
constexpr int kHysteresis = 4;

// ceil(2^32 / d) for d in 1..255: n / d is (n * kReciprocal[d]) >> 32 exactly for 0 <= n < 2^24,
// since the rounding error n * (d * r - 2^32) / 2^32 stays below 1 / d.
constexpr std::array<uint64_t, 256> kReciprocal = [] {
    std::array<uint64_t, 256> r{};
    for (uint64_t d = 1; d < 256; ++d)
        r[d] = ((uint64_t(1) << 32) + d - 1) / d;
    return r;
}();

// n / d as C++ divides (d in 1..255); a multiply in place of a divide where it is exact.
int Quotient(int n, int d) {
    if (n >= 0 && n < (1 << 24) && d > 0 && d < 256)
        return static_cast<int>((uint64_t(n) * kReciprocal[static_cast<size_t>(d)]) >> 32);
    return n / d;
}
} // namespace

namespace {
// The walks' record of each crossing: its first extreme kept in the entry until its position is
// taken, the last crossing's second in last. A walk works on its own copy, in registers, and
// hands it back at its end: stores to the entries then need no reload of the count.
struct Kept {
    int32_t* out;
    int capacity;
    int count;
    int last;
    [[gnu::always_inline]] int operator()(int from, int to) {
        if (count >= capacity)
            return -64;
        out[count++] = from;
        last = to;
        return 0;
    }
};
} // namespace

int CCrossPtList::Reserve(int n) {
    if (n <= m_capacity)
        return 0;
    std::unique_ptr<int32_t[]> grown(new (std::nothrow) int32_t[static_cast<size_t>(n)]);
    if (!grown)
        return -64;
    for (int i = 0; i < m_count; ++i)
        grown[i] = m_crossings[i];
    m_crossings = std::move(grown);
    m_capacity = n;
    return 0;
}

void CCrossPtList::Reset(int fractionBits, int profileLength) {
    m_start = m_end = m_count = 0;
    m_length = profileLength;
    m_forward = 1;
    m_fractionBits = static_cast<uint8_t>(fractionBits);
}

int CCrossPtList::Add(int32_t crossing) {
    if (m_count >= m_capacity)
        return -64;
    m_crossings[m_count++] = crossing;
    return 0;
}

int CCrossPtList::Keep(int from, int to, int& last) {
    if (m_count >= m_capacity)
        return -64;
    m_crossings[m_count++] = from;
    last = to;
    return 0;
}

namespace {
// The first index in [j, k) whose sample is at least (rising) or at most (falling) v, else k:
// sixteen samples at a time while a whole block lies before k.
template <bool kRising, bool kBlocks> int FirstReaching(const unsigned char* p, int j, int k, int v) {
#if defined(__SSE2__)
    const __m128i level = _mm_set1_epi8(static_cast<char>(v));
    for (; kBlocks && j + 16 <= k; j += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i reached =
            kRising ? _mm_cmpeq_epi8(_mm_max_epu8(x, level), x) : _mm_cmpeq_epi8(_mm_min_epu8(x, level), x);
        if (const int mask = _mm_movemask_epi8(reached))
            return j + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (j < k && (kRising ? p[j] < v : p[j] > v))
        ++j;
    return j;
}

// The same for a span of at most 16 samples with 16 readable from j: one compare, no loop.
template <bool kRising> int FirstReachingShort(const unsigned char* p, int j, int k, int v) {
#if defined(__SSE2__)
    const __m128i level = _mm_set1_epi8(static_cast<char>(v));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i reached =
        kRising ? _mm_cmpeq_epi8(_mm_max_epu8(x, level), x) : _mm_cmpeq_epi8(_mm_min_epu8(x, level), x);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(reached)) | (1u << (k - j));
    return j + __builtin_ctz(mask);
#else
    return FirstReaching<kRising, false>(p, j, k, v);
#endif
}
} // namespace

namespace {
// The crossing between the extreme at i and the later one at k, at their midpoint level,
// interpolated between the two samples around it; negative when falling. s the fraction bits,
// length the profile's. The spans and the quotients are never negative (the sample at j is the
// first to reach the level, the one before it short of it or the extreme itself): halves are
// shifts, and with s at most 15 each quotient's dividend lies below 2^24, the reciprocal exact.
template <bool kBlocks, bool kSmall>
[[gnu::always_inline]] inline int32_t CrossingBetween(const unsigned char* p, int i, int k, int s, int length) {
    const auto quotient = [](int n, int d) {
        return kSmall ? static_cast<int>((uint64_t(unsigned(n)) * kReciprocal[static_cast<size_t>(d)]) >> 32)
                      : Quotient(n, d);
    };
    const int b = p[i], a = p[k];
    // Extremes of a bar's edge lie a few samples apart: their span is searched in one block.
    const bool shortSpan = kBlocks && k - i <= 17 && i + 17 <= length;
    if (b < a) {
        const int m = (b << s) + (((a - b) << s) >> 1);
        const int j = shortSpan ? FirstReachingShort<true>(p, i + 1, k, m >> s)
                                : FirstReaching<true, kBlocks>(p, i + 1, k, m >> s);
        const int g = p[j - 1], h = p[j];
        return h == g ? (j << s) : quotient(((h - g + 1) >> 1) + m - (g << s), h - g) + ((j - 1) << s);
    }
    const int m = (a << s) + (((b - a) << s) >> 1);
    const int j = shortSpan ? FirstReachingShort<false>(p, i + 1, k, m >> s)
                            : FirstReaching<false, kBlocks>(p, i + 1, k, m >> s);
    const int g = p[j - 1], h = p[j];
    return -(g == h ? (j << s) : quotient((g << s) + ((g - h + 1) >> 1) - m, g - h) + ((j - 1) << s));
}

// Entry c holds its crossing's first extreme, the next entry (last after the last) its second.
template <bool kBlocks>
[[gnu::always_inline]] inline void PlaceAll(const unsigned char* p, int32_t* c, int count, int last, int s,
                                            int length) {
    if (count <= 0)
        return;
    // kBits: the fraction bits when fixed (4, as every reader takes them), else -1.
    const auto place = [&]<bool kSmall, int kBits>() __attribute__((always_inline)) {
        const int bits = kBits >= 0 ? kBits : s;
        int from = c[0];
        for (int x = 0; x + 1 < count; ++x) {
            const int to = c[x + 1];
            c[x] = CrossingBetween<kBlocks, kSmall>(p, from, to, bits, length);
            from = to;
        }
        c[count - 1] = CrossingBetween<kBlocks, kSmall>(p, from, last, bits, length);
    };
    if (s == 4)
        place.template operator()<true, 4>();
    else if (s <= 15)
        place.template operator()<true, -1>();
    else
        place.template operator()<false, -1>();
}

#if defined(__SSE2__)
[[gnu::target("avx2")]] void PlaceAllAvx2(const unsigned char* p, int32_t* c, int count, int last, int s,
                                          int length) {
    PlaceAll<true>(p, c, count, last, s, length);
}
#endif
} // namespace

// The walk keeps each crossing's first extreme in its entry and the last one's second in last;
// the positions follow in one pass, and only for a list of at least minimumCount.
template <bool kBlocks>
void CCrossPtList::PlaceCrossings(const unsigned char* p, int last, int minimumCount) {
    if (m_count < minimumCount)
        return;
#if defined(__SSE2__)
    if (kBlocks && LineWalkHasAvx2()) {
        PlaceAllAvx2(p, m_crossings.get(), m_count, last, m_fractionBits, m_length);
        return;
    }
#endif
    PlaceAll<kBlocks>(p, m_crossings.get(), m_count, last, m_fractionBits, m_length);
}

namespace {
// Sixteen samples at a time where the state cannot change: a light state stays while every
// sample is at least its bound below the running maximum, a dark one while every sample is below
// its bound above the running minimum. Bounds are grey values; a block is judged against the
// extreme it reaches itself, which is never less strict than the sample-by-sample walk. A floor
// gives the smallest sample that keeps the light state at a maximum, a ceiling the smallest that
// leaves the dark state at a minimum.

#if defined(__SSE2__)
bool AllAtLeast(__m128i v, int floor) {
    if (floor <= 0)
        return true;
    if (floor > 255)
        return false;
    const __m128i f = _mm_set1_epi8(static_cast<char>(floor));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, f), v)) == 0xFFFF;
}

bool AllBelow(__m128i v, int ceiling) {
    if (ceiling > 255)
        return true;
    if (ceiling <= 0)
        return false;
    const __m128i c = _mm_set1_epi8(static_cast<char>(ceiling - 1));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, c), v)) == 0xFFFF;
}

// The block at p[i..i+15] in the light state (value the running maximum at extreme): true with
// value and extreme as the walk would leave them when no sample leaves the state.
template <class Floor>
bool LightBlockStays(const unsigned char* p, int i, int& value, int& extreme, Floor floor) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i top = _mm_set1_epi8(static_cast<char>(value));
    const bool noNewMaximum = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v)) == 0xFFFF;
    if (noNewMaximum)
        return AllAtLeast(v, floor(value));
    const int highest = HorizontalMax(v);
    if (!AllAtLeast(v, floor(highest)))
        return false;
    // The walk takes the first sample of a new maximum.
    const int first = __builtin_ctz(static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(highest))))));
    value = highest;
    extreme = i + first;
    return true;
}

template <class Ceiling>
bool DarkBlockStays(const unsigned char* p, int i, int& value, int& extreme, Ceiling ceiling) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i bottom = _mm_set1_epi8(static_cast<char>(value));
    const bool noNewMinimum = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, bottom), v)) == 0xFFFF;
    if (noNewMinimum)
        return AllBelow(v, ceiling(value));
    const int lowest = HorizontalMin(v);
    if (!AllBelow(v, ceiling(lowest)))
        return false;
    const int first = __builtin_ctz(static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(lowest))))));
    value = lowest;
    extreme = i + first;
    return true;
}
#endif

// Walks the profile from its first sample, following the running extreme of the current state
// (light: the maximum, dark: the minimum) until a sample leaves it, then calls record with the
// previous and the current extreme and switches. Each state runs its own loop: the extreme's update
// is a select and the only branch taken rarely is the state change. With blocks, runs of samples
// that cannot change the state are passed sixteen at a time; the result is the same.
template <bool kBlocks, class LeavesLight, class LeavesDark, class Record, class Floor, class Ceiling>
int WalkExtremes(const unsigned char* p, int n, bool light, LeavesLight leavesLight, LeavesDark leavesDark,
                 Record record, Floor floor, Ceiling ceiling) {
    constexpr int kBlock = 16;
    int extreme = 0, previous = -1, value = p[0];
    for (int i = 1; i < n; ++i) {
        if (light) {
            while (i < n) {
#if defined(__SSE2__)
                if (kBlocks && i + kBlock <= n && LightBlockStays(p, i, value, extreme, floor)) {
                    i += kBlock;
                    continue;
                }
#endif
                const int stop = kBlocks ? std::min(n, i + kBlock) : n;
                bool left = false;
                for (; i < stop; ++i) {
                    const int v = p[i];
                    // A new maximum never leaves the light state, so the update may come first.
                    const bool higher = v > value;
                    value = higher ? v : value;
                    extreme = higher ? i : extreme;
                    if (leavesLight(v, value)) {
                        left = true;
                        break;
                    }
                }
                if (left)
                    break;
            }
        } else {
            while (i < n) {
#if defined(__SSE2__)
                if (kBlocks && i + kBlock <= n && DarkBlockStays(p, i, value, extreme, ceiling)) {
                    i += kBlock;
                    continue;
                }
#endif
                const int stop = kBlocks ? std::min(n, i + kBlock) : n;
                bool left = false;
                for (; i < stop; ++i) {
                    const int v = p[i];
                    const bool lower = v < value;
                    value = lower ? v : value;
                    extreme = lower ? i : extreme;
                    if (leavesDark(v, value)) {
                        left = true;
                        break;
                    }
                }
                if (left)
                    break;
            }
        }
        if (i >= n)
            break;
        if (previous >= 0)
            if (const int r = record(previous, extreme); r != 0)
                return r;
        previous = extreme;
        extreme = i;
        value = p[i];
        light = !light;
    }
    if (previous >= 0)
        return record(previous, extreme);
    return 0;
}

#if defined(__SSE2__)
// The walk of the edges mode (amplitude at most 254) sixteen samples at a time throughout: a dark
// state is walked on the inverted samples, so both states follow a running maximum, and leave at
// the first sample at least t below it (t the amplitude plus one in the light state, the amplitude
// in the dark one). A block's running maxima are its prefix maxima raised to the state's; the first
// sample that leaves ends the state there, its extreme the first sample of the maximum before it.
// One state of that walk over whole blocks from i: the index of the first block it did not pass,
// with leave the sample that leaves the state (-1 when none did), top and extreme as the walk
// leaves them. u are the samples of the state (inverted when dark), t the drop that leaves it.
struct EdgeState {
    int top;
    int extreme;
    int leave;
};

// The block's running maxima in m (raised to the state's): on the first sample that leaves, the
// state ends there with its extreme at the first sample of the maximum before it.
inline bool EdgeBlockLeaves(const __m128i& x, const __m128i& m, int leaving, int i, EdgeState& s) {
    if (!leaving)
        return false;
    alignas(16) unsigned char maxima[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(maxima), m);
    const int last = __builtin_ctz(static_cast<unsigned>(leaving));
    const int reached = maxima[last];
    if (reached > s.top) {
        const int first = _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(reached))));
        s.extreme = i + __builtin_ctz(static_cast<unsigned>(first));
        s.top = reached;
    }
    s.leave = i + last;
    return true;
}

int EdgeBlocks16(const unsigned char* p, int i, int n, int flip, int t, EdgeState& s) {
    // A state's constants stay in registers across its blocks; the running maximum is kept
    // broadcast and taken from a block's last prefix maximum while no sample leaves.
    const __m128i flipped = _mm_set1_epi8(static_cast<char>(flip));
    const __m128i bound = _mm_set1_epi8(static_cast<char>(t));
    __m128i tops = _mm_set1_epi8(static_cast<char>(s.top));
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), flipped);
        __m128i m = _mm_max_epu8(x, _mm_slli_si128(x, 1));
        m = _mm_max_epu8(m, _mm_slli_si128(m, 2));
        m = _mm_max_epu8(m, _mm_slli_si128(m, 4));
        m = _mm_max_epu8(m, _mm_slli_si128(m, 8));
        m = _mm_max_epu8(m, tops);
        const __m128i drop = _mm_subs_epu8(m, x);
        const int leaving = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(drop, bound), drop));
        if (EdgeBlockLeaves(x, m, leaving, i, s))
            return i;
        // The last prefix maximum in every byte: the block's maximum raised to the state's.
        __m128i highest = _mm_unpackhi_epi8(m, m);
        highest = _mm_shufflehi_epi16(highest, _MM_SHUFFLE(3, 3, 3, 3));
        highest = _mm_shuffle_epi32(highest, _MM_SHUFFLE(3, 3, 3, 3));
        const int reached = _mm_cvtsi128_si32(highest) & 0xFF;
        if (reached > s.top) {
            const int first = _mm_movemask_epi8(_mm_cmpeq_epi8(x, highest));
            s.extreme = i + __builtin_ctz(static_cast<unsigned>(first));
            s.top = reached;
            tops = highest;
        }
    }
    return i;
}

// Byte k of v in every byte.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i ByteEverywhere(__m256i v, int k) {
    const __m256i word = _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(k >> 2));
    return _mm256_shuffle_epi8(word, _mm256_set1_epi8(static_cast<char>(k & 3)));
}

// The greater (light) or the lesser (dark) of v and w in each byte.
template <bool kLight>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Beyond(__m256i v, __m256i w) {
    return kLight ? _mm256_max_epu8(v, w) : _mm256_min_epu8(v, w);
}

// v shifted up by k bytes within each half, the state's neutral value (zero light, 255 dark)
// shifted in.
template <bool kLight, int k> [[gnu::target("avx2"), gnu::always_inline]] inline __m256i Shifted(__m256i v) {
    if constexpr (kLight)
        return _mm256_slli_si256(v, k);
    else
        return _mm256_alignr_epi8(v, _mm256_set1_epi8(-1), 16 - k);
}

// Each state of the walk thirty-two samples at a time, for profiles of at least 32 samples. Each
// step loads the block from the next sample to walk, and ends at the first sample that leaves the
// state or passes the whole block. Near the end the block is the last 32 samples, those already
// walked masked to the state's neutral value (zero for a maximum, 255 for a minimum): never an
// extreme that matters, never a sample that leaves. The light state follows a running maximum, the
// dark one a running minimum, on the samples as they are.
struct EdgeSteps {
    // A light state leaves at the first sample more than the amplitude below its maximum, a dark
    // one at the first at least the amplitude above its minimum: at a maximum above the sample
    // plus the amplitude, at a minimum below the sample less one less than the amplitude (either
    // saturated, where no extreme can lie beyond).
    __m256i lightBound, darkBound;
};

// The state whose extreme is at extreme (its value the state's running one) walked from sample i:
// the sample that leaves it, n when none does, with extreme where the walk leaves it.
template <bool kLight>
[[gnu::target("avx2")]] int StateEnd32(const unsigned char* p, int n, const EdgeSteps& bounds, int& extreme,
                                       int i) {
    const __m256i lastByte = _mm256_set1_epi8(15);
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    // The state's extreme in every byte.
    __m256i top = _mm256_set1_epi8(static_cast<char>(p[extreme]));
    // The block at b with its first o samples walked: the sample that leaves, or -1 with i after
    // the block.
    const auto step = [&](int b, int o) __attribute__((target("avx2"), always_inline)) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b));
        __m256i u = x;
        if (o) {
            const __m256i walked = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(o)), index);
            u = kLight ? _mm256_andnot_si256(walked, x) : _mm256_or_si256(walked, x);
        }
        const __m256i bound =
            kLight ? _mm256_adds_epu8(x, bounds.lightBound) : _mm256_subs_epu8(x, bounds.darkBound);
        __m256i m = Beyond<kLight>(u, Shifted<kLight, 1>(u));
        m = Beyond<kLight>(m, Shifted<kLight, 2>(m));
        m = Beyond<kLight>(m, Shifted<kLight, 4>(m));
        m = Beyond<kLight>(m, Shifted<kLight, 8>(m));
        const auto leavingWith = [&](__m256i running) __attribute__((target("avx2"), always_inline)) {
            return ~static_cast<unsigned>(
                       _mm256_movemask_epi8(_mm256_cmpeq_epi8(Beyond<kLight>(running, bound), bound))) &
                   (~0u << o);
        };
        // The samples beyond the state's extreme.
        const unsigned above =
            ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Beyond<kLight>(u, top), top)));
        // The extremes within each half are the running ones of the first half already: a state
        // that ends there (most do: edges lie a few samples apart) waits for no step across halves.
        __m256i running = Beyond<kLight>(m, top);
        unsigned leaving = leavingWith(running) & 0xFFFF;
        if (!leaving) {
            const __m256i low =
                kLight ? _mm256_permute2x128_si256(m, m, 0x08) : _mm256_permute2x128_si256(m, ones, 0x02);
            m = Beyond<kLight>(m, _mm256_shuffle_epi8(low, lastByte));
            running = Beyond<kLight>(m, top);
            leaving = leavingWith(running);
        }
        if (!leaving) {
            // The block's own extreme: a new one at its first sample where it goes beyond the
            // state's.
            const __m256i highest =
                _mm256_shuffle_epi8(_mm256_permute4x64_epi64(m, 0xFF), _mm256_set1_epi8(7));
            const unsigned rise =
                static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(u, highest))) & above;
            extreme = rise ? b + __builtin_ctz(rise) : extreme;
            top = Beyond<kLight>(top, highest);
            i = b + 32;
            return -1;
        }
        const int end = __builtin_ctz(leaving);
        // The extreme before the sample that leaves; a new one where it was first reached when it
        // went beyond the state's.
        const unsigned rise =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(u, ByteEverywhere(running, end)))) &
            above & ((2u << end) - 1);
        extreme = rise ? b + __builtin_ctz(rise) : extreme;
        return b + end;
    };
    while (i + 32 <= n)
        if (const int e = step(i, 0); e >= 0)
            return e;
    while (i < n)
        if (const int e = step(n - 32, i - (n - 32)); e >= 0)
            return e;
    return n;
}

// Where states are short (edges a few samples apart, or noise) a step per state costs more than
// the state's samples: the states that may start at each of 64 samples are then walked all at
// once, 32 at a time, each as far as kReach samples, both kinds. For each start and kind the table holds
// the offset of the sample that leaves (kNoEnd when none within reach) and that of the extreme,
// the first sample of the running maximum (light) or minimum (dark) before it or within reach.
// The walk then goes from the start of one state to that of the next by the tables.
constexpr int kReach = 8;
constexpr uint8_t kNoEnd = 0xFF;
struct alignas(32) StateTables {
    uint8_t end[2][64];     // [dark, light]
    uint8_t extreme[2][64];
};

// The tables of the 32 starts from c (from entry half on), with c + 32 + kReach <= n.
[[gnu::target("avx2")]] void FillStateTables(const unsigned char* p, int c, int amplitude, StateTables& t, int half) {
    const __m256i lightDrop = _mm256_set1_epi8(static_cast<char>(amplitude + 1));
    const __m256i darkRise = _mm256_set1_epi8(static_cast<char>(amplitude));
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c));
    __m256i highest = x0, lowest = x0;
    __m256i lightEnd = _mm256_set1_epi8(static_cast<char>(kNoEnd)), darkEnd = lightEnd;
    __m256i lightExtreme = _mm256_setzero_si256(), darkExtreme = lightExtreme;
    __m256i lightDone = _mm256_setzero_si256(), darkDone = lightDone;
    for (int k = 1; k <= kReach; ++k) {
        const __m256i kv = _mm256_set1_epi8(static_cast<char>(k));
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c + k));
        // Light: a new maximum moves the extreme while the state lasts; a sample the drop below
        // the maximum ends it.
        const __m256i h = _mm256_max_epu8(highest, x);
        lightExtreme =
            _mm256_blendv_epi8(kv, lightExtreme, _mm256_or_si256(_mm256_cmpeq_epi8(h, highest), lightDone));
        highest = h;
        const __m256i drop = _mm256_subs_epu8(highest, x);
        const __m256i lightLeaves = _mm256_cmpeq_epi8(_mm256_max_epu8(drop, lightDrop), drop);
        lightEnd = _mm256_blendv_epi8(lightEnd, kv, _mm256_andnot_si256(lightDone, lightLeaves));
        lightDone = _mm256_or_si256(lightDone, lightLeaves);
        // Dark: the same about the minimum.
        const __m256i l = _mm256_min_epu8(lowest, x);
        darkExtreme =
            _mm256_blendv_epi8(kv, darkExtreme, _mm256_or_si256(_mm256_cmpeq_epi8(l, lowest), darkDone));
        lowest = l;
        const __m256i rise = _mm256_subs_epu8(x, lowest);
        const __m256i darkLeaves = _mm256_cmpeq_epi8(_mm256_max_epu8(rise, darkRise), rise);
        darkEnd = _mm256_blendv_epi8(darkEnd, kv, _mm256_andnot_si256(darkDone, darkLeaves));
        darkDone = _mm256_or_si256(darkDone, darkLeaves);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(t.end[0] + half), darkEnd);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t.end[1] + half), lightEnd);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t.extreme[0] + half), darkExtreme);
    _mm256_store_si256(reinterpret_cast<__m256i*>(t.extreme[1] + half), lightExtreme);
}

// The whole walk from a state whose extreme is at first (previous the extreme before it, -1 for
// none), for profiles of at least 32 samples. A state that ended within reach of its start is
// followed by the tables, from a start with 64 + kReach samples to the profile's end; the others
// by steps.
template <class Record>
[[gnu::target("avx2"), gnu::always_inline]] inline int WalkEdges32Body(const unsigned char* p, int n, bool light,
                                                                     int amplitude, Record& record, int first,
                                                                     int previous) {
    EdgeSteps bounds;
    bounds.lightBound = _mm256_set1_epi8(static_cast<char>(amplitude));
    bounds.darkBound = _mm256_set1_epi8(static_cast<char>(amplitude - 1));
    StateTables tables;
    // The tables' first start; they cover none before the first fill.
    int c = INT_MIN / 2;
    int s = first; // the state's start: its first extreme
    int kind = light ? 1 : 0;
    bool dense = false;
    int extreme;
    for (;;) {
        // The state at s walked from sample i, its extreme so far at extreme.
        extreme = s;
        int i = s + 1;
        // From state to state by the tables while each ends within reach.
        while (dense) {
            if (s - c >= 64) {
                if (s + 64 + kReach > n)
                    break;
                c = s;
                FillStateTables(p, c, amplitude, tables, 0);
                FillStateTables(p, c + 32, amplitude, tables, 32);
            }
            const int lane = s - c;
            const int d = tables.end[kind][lane];
            const int e = s + tables.extreme[kind][lane];
            if (d == kNoEnd) {
                extreme = e;
                i = s + kReach + 1;
                break;
            }
            if (previous >= 0)
                if (const int r = record(previous, e); r != 0)
                    return r;
            previous = e;
            s += d;
            kind ^= 1;
            extreme = s;
            i = s + 1;
        }
        const int leave =
            kind ? StateEnd32<true>(p, n, bounds, extreme, i) : StateEnd32<false>(p, n, bounds, extreme, i);
        if (leave >= n)
            break;
        dense = leave - s <= kReach;
        if (previous >= 0)
            if (const int r = record(previous, extreme); r != 0)
                return r;
        previous = extreme;
        s = leave;
        kind ^= 1;
    }
    // The last state runs to the profile's end.
    if (previous >= 0)
        return record(previous, extreme);
    return 0;
}

[[gnu::target("avx2")]] int WalkEdges32(const unsigned char* p, int n, bool light, int amplitude, Kept& kept,
                                        int first, int previous) {
    Kept record = kept;
    const int r = WalkEdges32Body(p, n, light, amplitude, record, first, previous);
    kept = record;
    return r;
}

template <class Record>
[[gnu::always_inline]] inline int WalkEdgeBlocksBody(const unsigned char* p, int n, bool light, int amplitude,
                                                     Record& record) {
    int previous = -1;
    // top: the running maximum, inverted in the dark state
    EdgeState s{light ? p[0] : 255 - p[0], 0, -1};
    int i = 1;
    while (i < n) {
        const int flip = light ? 0 : 255;
        const int t = light ? amplitude + 1 : amplitude;
        s.leave = -1;
        i = EdgeBlocks16(p, i, n, flip, t, s);
        if (s.leave < 0) {
            for (; i < n; ++i) {
                const int u = p[i] ^ flip;
                const bool higher = u > s.top;
                s.top = higher ? u : s.top;
                s.extreme = higher ? i : s.extreme;
                if (s.top - u >= t) {
                    s.leave = i;
                    break;
                }
            }
            if (s.leave < 0)
                break;
        }
        if (previous >= 0)
            if (const int r = record(previous, s.extreme); r != 0)
                return r;
        previous = s.extreme;
        s.extreme = s.leave;
        light = !light;
        s.top = light ? p[s.leave] : 255 - p[s.leave];
        i = s.leave + 1;
    }
    if (previous >= 0)
        return record(previous, s.extreme);
    return 0;
}

int WalkEdgeBlocks(const unsigned char* p, int n, bool light, int amplitude, Kept& kept) {
    Kept record = kept;
    const int r = WalkEdgeBlocksBody(p, n, light, amplitude, record);
    kept = record;
    return r;
}

// The first index from 1 whose sample lies outside [c - amplitude, c + amplitude) (n when none),
// with the least and the greatest sample before it; 32 at a time, n >= 32, the band within 0..254.
// The last block overlaps samples already passed: they lie in the band and move neither extreme.
[[gnu::target("avx2")]] int BandExit32(const unsigned char* p, int n, int c, int amplitude, int& highest,
                                       int& lowest) {
    const __m256i lo = _mm256_set1_epi8(static_cast<char>(c - amplitude));
    const __m256i width = _mm256_set1_epi8(static_cast<char>(2 * amplitude - 1));
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i top = _mm256_set1_epi8(static_cast<char>(c)), bottom = top;
    int i = 1, exit = n;
    for (;;) {
        const bool last = i + 32 > n;
        const int b = last ? n - 32 : i;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b));
        const __m256i d = _mm256_sub_epi8(v, lo);
        const unsigned in =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, width), d)));
        if (in != ~0u) {
            const int k = __builtin_ctz(~in);
            const __m256i before = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(k)), index);
            top = _mm256_max_epu8(top, _mm256_and_si256(v, before));
            bottom = _mm256_min_epu8(bottom,
                                     _mm256_or_si256(v, _mm256_andnot_si256(before, _mm256_set1_epi8(-1))));
            exit = b + k;
            break;
        }
        top = _mm256_max_epu8(top, v);
        bottom = _mm256_min_epu8(bottom, v);
        if (last)
            break;
        i += 32;
    }
    const __m128i t = _mm_max_epu8(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    const __m128i u = _mm_min_epu8(_mm256_castsi256_si128(bottom), _mm256_extracti128_si256(bottom, 1));
    highest = HorizontalMax(t);
    lowest = HorizontalMin(u);
    return exit;
}

// FirstReaching for n >= 32, 32 samples at a time from j = 0.
template <bool kRising> [[gnu::target("avx2")]] int FirstReaching32(const unsigned char* p, int k, int v) {
    const __m256i level = _mm256_set1_epi8(static_cast<char>(v));
    int j = 0;
    for (; j + 32 <= k; j += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
        const __m256i reached = kRising ? _mm256_cmpeq_epi8(_mm256_max_epu8(x, level), x)
                                        : _mm256_cmpeq_epi8(_mm256_min_epu8(x, level), x);
        if (const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(reached)))
            return j + __builtin_ctz(mask);
    }
    return FirstReaching<kRising, true>(p, j, k, v);
}
#endif

#if defined(__SSE2__)
// The level walk on bit masks: a light state ends at the first sample below the level less the
// hysteresis, a dark one at the first at or above the level plus it, whatever the extremes, so
// both ends of every state are the set bits of two masks of the whole profile, taken one after
// the other; each state's extreme, the first sample of its maximum (light) or minimum (dark), is
// then looked up between its ends. The same crossings as the walk sample by sample.
constexpr int kLevelMaskSamples = 8192;
constexpr int kLevelMaskWords = kLevelMaskSamples / 64;

// Bit i of out set where p[i] < below (leaves light) when kBelow, else where p[i] >= from; the
// bits from n on clear.
template <bool kBelow> void LevelMask(const unsigned char* p, int n, int bound, uint64_t* out) {
    const int words = (n + 63) / 64;
    // Bounds beyond the grey range: every sample or none.
    const bool none = kBelow ? bound <= 0 : bound > 255;
    const bool all = kBelow ? bound > 255 : bound <= 0;
    if (none || all) {
        for (int w = 0; w < words; ++w)
            out[w] = all ? ~uint64_t(0) : 0;
    } else {
        const __m128i b = _mm_set1_epi8(static_cast<char>(kBelow ? bound - 1 : bound));
        const auto bits = [&](int at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
            const __m128i in = kBelow ? _mm_cmpeq_epi8(_mm_min_epu8(v, b), v) : _mm_cmpeq_epi8(_mm_max_epu8(v, b), v);
            return uint64_t(static_cast<unsigned>(_mm_movemask_epi8(in)));
        };
        int w = 0;
        for (; 64 * w + 64 <= n; ++w) {
            const int at = 64 * w;
            out[w] = bits(at) | bits(at + 16) << 16 | bits(at + 32) << 32 | bits(at + 48) << 48;
        }
        if (w < words) {
            uint64_t last = 0;
            int at = 64 * w;
            for (; at + 16 <= n; at += 16)
                last |= bits(at) << (at - 64 * w);
            for (; at < n; ++at)
                if (kBelow ? p[at] < bound : p[at] >= bound)
                    last |= uint64_t(1) << (at - 64 * w);
            out[w] = last;
        }
    }
    if (const int tail = n & 63; tail && words > 0)
        out[words - 1] &= (uint64_t(1) << tail) - 1;
}

// The first set bit at from or after, n when none.
inline int NextBit(const uint64_t* mask, int from, int n) {
    if (from >= n)
        return n;
    int w = from >> 6;
    uint64_t bits = mask[w] & (~uint64_t(0) << (from & 63));
    const int words = (n + 63) >> 6;
    while (!bits) {
        if (++w >= words)
            return n;
        bits = mask[w];
    }
    return (w << 6) + __builtin_ctzll(bits);
}

// The first index of the greatest (kMax) or least sample in [s, e), e > s.
template <bool kMax> int FirstExtreme(const unsigned char* p, int s, int e, int n) {
    const int len = e - s;
    if (len <= 16 && s + 16 <= n) {
        const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(len)), index);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s));
        // Lanes beyond the span neutral: a tie with them falls to lane 0 first.
        const __m128i x = kMax ? _mm_and_si128(v, keep) : _mm_or_si128(v, _mm_andnot_si128(keep, _mm_set1_epi8(-1)));
        const int m = kMax ? HorizontalMax(x) : HorizontalMin(x);
        const unsigned eq =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(m)))));
        return s + __builtin_ctz(eq);
    }
    int best = s, value = p[s];
    for (int j = s + 1; j < e; ++j) {
        const int v = p[j];
        const bool beyond = kMax ? v > value : v < value;
        value = beyond ? v : value;
        best = beyond ? j : best;
    }
    return best;
}

int WalkLevelMasks(const unsigned char* p, int n, int level, Kept& kept) {
    Kept record = kept;
    uint64_t below[kLevelMaskWords], above[kLevelMaskWords];
    LevelMask<true>(p, n, level - kHysteresis, below);
    LevelMask<false>(p, n, level + kHysteresis, above);
    bool light = p[0] >= level;
    int s = 0, previous = -1;
    for (;;) {
        const int e = NextBit(light ? below : above, s + 1, n);
        const int extreme = light ? FirstExtreme<true>(p, s, e, n) : FirstExtreme<false>(p, s, e, n);
        if (e >= n) {
            const int r = previous >= 0 ? record(previous, extreme) : 0;
            kept = record;
            return r;
        }
        if (previous >= 0)
            if (const int r = record(previous, extreme); r != 0) {
                kept = record;
                return r;
            }
        previous = extreme;
        s = e;
        light = !light;
    }
}
#endif

} // namespace

template <bool kBlocks>
int CCrossPtList::ByLevel(const unsigned char* p, int n, int level, int fractionBits) {
    if (!p || n < 2)
        return -75;
    Reset(fractionBits, n);
    // The light state starts at or above the level and only rises, the dark one below it and only
    // falls, so a sample beyond the hysteresis is never a new extreme.
    int last = 0;
#if defined(__SSE2__)
    if (kBlocks && n <= kLevelMaskSamples) {
        Kept kept{m_crossings.get(), m_capacity, m_count, 0};
        const int r = WalkLevelMasks(p, n, level, kept);
        m_count = kept.count;
        PlaceCrossings<kBlocks>(p, kept.last, 0);
        return r;
    }
#endif
    const int r = WalkExtremes<kBlocks>(
        p, n, p[0] >= level, [&](int v, int) { return v < level - kHysteresis; },
        [&](int v, int) { return v >= level + kHysteresis; },
        [&](int from, int to) { return Keep(from, to, last); }, [&](int) { return level - kHysteresis; },
        [&](int) { return level + kHysteresis; });
    PlaceCrossings<kBlocks>(p, last, 0);
    return r;
}

template <bool kBlocks>
int CCrossPtList::ByEdges(const unsigned char* p, int n, int amplitude, int fractionBits, int minimumCount) {
    if (!p || n < 2 || amplitude < 2)
        return -75;
    Reset(fractionBits, n);
    const int c = p[0];
    bool light;
    [[maybe_unused]] int start = 0, before = -1; // where the walk starts, and the extreme before it
    if (c + amplitude >= 255) {
        light = true;
    } else if (c - amplitude < 0) {
        light = false;
    } else {
        int i = 1, highest = c, lowest = c;
#if defined(__SSE2__)
        const bool wide = kBlocks && n >= 32 && LineWalkHasAvx2();
        if (wide) {
            i = BandExit32(p, n, c, amplitude, highest, lowest);
        } else if (kBlocks) {
            // Sixteen at a time to the block holding the first sample out of the band, with the
            // extremes of the samples before it.
            const __m128i lo = _mm_set1_epi8(static_cast<char>(c - amplitude));
            const __m128i hi = _mm_set1_epi8(static_cast<char>(c + amplitude - 1));
            const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            __m128i top = _mm_set1_epi8(static_cast<char>(c)), bottom = top;
            for (; i + 16 <= n; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                const __m128i in = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, lo), v),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(v, hi), v));
                if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(in)); mask != 0xFFFF) {
                    const int k = __builtin_ctz(~mask);
                    const __m128i inside = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(k)), index);
                    top = _mm_max_epu8(top, _mm_and_si128(v, inside));
                    bottom =
                        _mm_min_epu8(bottom, _mm_or_si128(v, _mm_andnot_si128(inside, _mm_set1_epi8(-1))));
                    i += k;
                    break;
                }
                top = _mm_max_epu8(top, v);
                bottom = _mm_min_epu8(bottom, v);
            }
            highest = HorizontalMax(top);
            lowest = HorizontalMin(bottom);
        }
#endif
        for (; i < n && p[i] < c + amplitude && p[i] >= c - amplitude; ++i) {
            highest = std::max(highest, int(p[i]));
            lowest = std::min(lowest, int(p[i]));
        }
        if (i == n)
            return 0; // never leaves the band: nothing crosses
        light = p[i] < c - amplitude;
#if defined(__SSE2__)
        // With the samples before i spread over at most the amplitude, the walk from the first
        // sample is at i in the state i starts: a light state cannot end inside the band, and a
        // dark one that does ends in a light one that cannot, whose maximum i raises. The walk
        // starts there, after the crossing from the first sample of the extreme before it.
        if (wide && highest - lowest <= amplitude) {
            before = light ? FirstReaching32<true>(p, i, highest) : FirstReaching32<false>(p, i, lowest);
            start = i;
            light = !light;
        }
#endif
    }
    int last = 0;
#if defined(__SSE2__)
    if (kBlocks && amplitude <= 254) {
        Kept kept{m_crossings.get(), m_capacity, m_count, 0};
        const int r = n >= 32 && LineWalkHasAvx2() ? WalkEdges32(p, n, light, amplitude, kept, start, before)
                                                   : WalkEdgeBlocks(p, n, light, amplitude, kept);
        m_count = kept.count;
        PlaceCrossings<kBlocks>(p, kept.last, minimumCount);
        return r;
    }
#endif
    const int r = WalkExtremes<kBlocks>(
        p, n, light, [&](int v, int extreme) { return v < extreme - amplitude; },
        [&](int v, int extreme) { return v >= extreme + amplitude; },
        [&](int from, int to) { return Keep(from, to, last); },
        [&](int maximum) { return maximum - amplitude; }, [&](int minimum) { return minimum + amplitude; });
    PlaceCrossings<kBlocks>(p, last, minimumCount);
    return r;
}

int CCrossPtList::FindByLevel(const unsigned char* p, int n, int level, int fractionBits) {
    return ByLevel<true>(p, n, level, fractionBits);
}

int CCrossPtList::FindByEdges(const unsigned char* p, int n, int amplitude, int fractionBits,
                              int minimumCount) {
    return ByEdges<true>(p, n, amplitude, fractionBits, minimumCount);
}

int CCrossPtList::FindByLevelPlain(const unsigned char* p, int n, int level, int fractionBits) {
    return ByLevel<false>(p, n, level, fractionBits);
}

int CCrossPtList::FindByEdgesPlain(const unsigned char* p, int n, int amplitude, int fractionBits) {
    return ByEdges<false>(p, n, amplitude, fractionBits, 0);
}

namespace {
int64_t Magnitude(int32_t c) {
    return c < 0 ? -int64_t(c) : int64_t(c);
}
int32_t Saturated(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN + 1, INT32_MAX));
}
} // namespace

int CCrossPtList::GetPosition(int index) const {
    const int s = m_fractionBits;
    const int64_t c = Magnitude(m_crossings[index]);
    const int64_t v = s == 0 ? c : (c + (1 << (s - 1))) >> s;
    return Saturated(m_forward ? v : m_length - v);
}

float CCrossPtList::GetPositionF(int index) const {
    const int s = m_fractionBits;
    const int64_t c = Magnitude(m_crossings[index]);
    const double v = s == 0 ? double(c) : double(c + (1 << (s - 1))) / double(1 << s);
    return static_cast<float>(m_forward ? v : double(m_length) - v);
}

int CCrossPtList::Reverse() {
    if (!m_crossings)
        return -64;
    if (m_count <= 0 || m_count > m_capacity || m_length == 0)
        return -75;
    const int64_t full = int64_t(m_length) * (int64_t(1) << m_fractionBits);
    if (full >= 1 && full <= INT32_MAX)
        ReverseWithin(static_cast<int32_t>(full));
    else
        ReverseSaturated(full);
    m_forward ^= 1;
    return 0;
}

bool CCrossPtList::CanReverse() const {
    return m_crossings && m_count > 0 && m_count <= m_capacity && m_length != 0;
}

bool CCrossPtList::ReversesBack(const int32_t* extent) const {
    if (!CanReverse())
        return false;
    const int64_t full = int64_t(m_length) * (int64_t(1) << m_fractionBits);
    if (full < 1 || full > INT32_MAX)
        return false;
    // Every crossing in [-full, full) mirrors into that range and back: a rising one at full
    // would mirror to 0, which mirrors back falling, and one beyond either end stays beyond.
    const int32_t f = static_cast<int32_t>(full);
    int32_t least, greatest;
    if (extent) {
        least = extent[0];
        greatest = extent[1];
    } else {
        Extent(least, greatest);
    }
    return least >= -f && greatest < f;
}

#if defined(__SSE2__)
namespace {
[[gnu::target("avx2")]] void ExtentAvx2(const int32_t* c, int n, int32_t& least, int32_t& greatest) {
    __m256i lo = _mm256_set1_epi32(c[0]), hi = lo;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
        lo = _mm256_min_epi32(lo, v);
        hi = _mm256_max_epi32(hi, v);
    }
    alignas(32) int32_t l[8], h[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    least = *std::min_element(l, l + 8);
    greatest = *std::max_element(h, h + 8);
    for (; i < n; ++i) {
        least = std::min(least, c[i]);
        greatest = std::max(greatest, c[i]);
    }
}
} // namespace
#endif

void CCrossPtList::Extent(int32_t& least, int32_t& greatest) const {
    const int32_t* c = m_crossings.get();
#if defined(__SSE2__)
    if (LineWalkHasAvx2()) {
        ExtentAvx2(c, m_count, least, greatest);
        return;
    }
#endif
    least = greatest = c[0];
    for (int i = 1; i < m_count; ++i) {
        least = std::min(least, c[i]);
        greatest = std::max(greatest, c[i]);
    }
}

// A list from outside may hold any value: the mirror is taken in 64 bits and kept in range.
void CCrossPtList::ReverseSaturated(int64_t full) {
    const auto mirror = [full](int32_t c) {
        return Saturated(c < 0 ? full - Magnitude(c) : -(full - Magnitude(c)));
    };
    for (int i = 0, j = m_count - 1; i <= j; ++i, --j) {
        const int32_t a = m_crossings[i], b = m_crossings[j];
        m_crossings[i] = mirror(b);
        m_crossings[j] = mirror(a);
    }
}

// With 1 <= full <= INT32_MAX the mirror of any 32-bit value is c + full (falling) or c - full
// (rising, 0 included) without overflow and never at INT32_MIN: the saturated mirror exactly, in
// 32 bits, four entries at a time from each end.
void CCrossPtList::ReverseWithin(int32_t full) {
    int32_t* c = m_crossings.get();
    int i = 0, j = m_count - 1;
#if defined(__SSE2__)
    const __m128i f = _mm_set1_epi32(full);
    const auto mirror = [f](__m128i v) {
        const __m128i s = _mm_srai_epi32(v, 31);
        // s ? +full : -full, from (full ^ s) - s with s all ones or zero.
        return _mm_sub_epi32(v, _mm_sub_epi32(_mm_xor_si128(f, s), s));
    };
    for (; j - i + 1 >= 8; i += 4, j -= 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j - 3));
        const __m128i ra = _mm_shuffle_epi32(mirror(a), _MM_SHUFFLE(0, 1, 2, 3));
        const __m128i rb = _mm_shuffle_epi32(mirror(b), _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), rb);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(c + j - 3), ra);
    }
#endif
    const auto mirror1 = [full](int32_t v) { return v < 0 ? v + full : v - full; };
    for (; i <= j; ++i, --j) {
        const int32_t a = c[i], b = c[j];
        c[i] = mirror1(b);
        c[j] = mirror1(a);
    }
}

void CCrossPtList::MarkByLevel(const ISmoothLine& profile, int level, CImageDraw& draw) {
    if (draw.GetMarkingLevel() <= 0)
        return;
    const unsigned char* p = profile.GetData();
    const int n = profile.GetSize();
    for (int i = 0; i < n; ++i) {
        const bool dark = p[i] < level;
        uint8_t colour = dark ? 255 : 10;
        if (i > 0 && dark != (p[i - 1] < level))
            colour = dark ? 2 : 4;
        CPackedPoint at;
        if (profile.GetSamplePoint(i, at))
            draw.SetPixelPacked(at, colour);
    }
}

void CCrossPtList::MarkByEdges(const ISmoothLine& profile, int amplitude, CImageDraw& draw) {
    if (draw.GetMarkingLevel() <= 0)
        return;
    const unsigned char* p = profile.GetData();
    const int n = profile.GetSize();
    // The walk's own crossings, whatever count the caller asked its list to stop at.
    CCrossPtList walk;
    if (n < 2 || walk.Reserve(n) != 0 || walk.FindByEdgesPlain(p, n, amplitude, 4) != 0 || walk.m_count == 0)
        return;
    // Before the first crossing the run is the one that crossing leaves.
    bool dark = walk[0] > 0;
    int next = 0;
    for (int i = 0; i < n; ++i) {
        while (next < walk.m_count && std::abs(int64_t(walk[next])) <= int64_t(i) * 16) {
            dark = walk[next] < 0;
            ++next;
        }
        CPackedPoint at;
        if (profile.GetSamplePoint(i, at))
            draw.SetPixelPacked(at, dark ? 255 : 10);
    }
}
