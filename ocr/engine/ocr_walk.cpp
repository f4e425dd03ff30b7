// The recognition tree walk and the competition between candidates.

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/ocr_read.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

bool Stopped(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// Sixteen grey values compared at once (the compiler's generic vectors: SSE2 on x86-64).
typedef uint8_t Grey16 __attribute__((vector_size(16)));
constexpr int32_t kLanes = 16;
constexpr int32_t kLaneBlocks = 4; // tests of up to 64 probes a list take the lane path

// Lanes of a compare mask (0 or 0xff each) that are set.
inline int32_t SetLanes(Grey16 m) {
    uint64_t half[2];
    std::memcpy(half, &m, sizeof half);
    // 0xff lanes become 1; the multiply sums the eight bytes of a word into its top byte.
    const uint64_t ones = 0x0101010101010101ull;
    return int32_t((((half[0] & ones) * ones) >> 56) + (((half[1] & ones) * ones) >> 56));
}

// The number of pairs (a in A, b in B) with pixel(o + a) >= pixel(o + b), counted until it passes
// limit (then any value above limit is returned).
int32_t CountPairs(const uint8_t* origin, const int32_t* a, int32_t na, const int32_t* b, int32_t nb,
                   int32_t limit, uint8_t* gather, int32_t gatherSize, int32_t* histogram) {
    int32_t v = 0;
    if (na <= kLanes) {
        // The A values in lanes; lanes past the list are kept out by the mask.
        alignas(16) uint8_t gathered[kLanes] = {};
        for (int32_t i = 0; i < na; ++i)
            gathered[i] = origin[a[i]];
        Grey16 values;
        std::memcpy(&values, gathered, sizeof values);
        const Grey16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const Grey16 used = Grey16(lane < uint8_t(na));
        for (int32_t j = 0; j < nb && v <= limit; ++j)
            v += SetLanes(Grey16(values >= origin[b[j]]) & used);
        return v;
    }
    if (na <= kLanes * kLaneBlocks) {
        alignas(16) uint8_t gathered[kLanes * kLaneBlocks] = {};
        for (int32_t i = 0; i < na; ++i)
            gathered[i] = origin[a[i]];
        const int32_t blocks = (na + kLanes - 1) / kLanes;
        Grey16 values[kLaneBlocks];
        std::memcpy(values, gathered, sizeof values);
        const Grey16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const Grey16 last = Grey16(lane < uint8_t(na - (blocks - 1) * kLanes));
        for (int32_t j = 0; j < nb && v <= limit; ++j) {
            const uint8_t ref = origin[b[j]];
            for (int32_t k = 0; k + 1 < blocks; ++k)
                v += SetLanes(Grey16(values[k] >= ref));
            v += SetLanes(Grey16(values[blocks - 1] >= ref) & last);
        }
        return v;
    }
    if (na <= gatherSize) {
        for (int32_t i = 0; i < na; ++i)
            gather[i] = origin[a[i]];
        for (int32_t j = 0; j < nb && v <= limit; ++j) {
            const uint8_t ref = origin[b[j]];
            for (int32_t i = 0; i < na; ++i)
                v += gather[i] >= ref;
        }
        return v;
    }
    // Larger tests: how many A values are not below each grey level.
    std::memset(histogram, 0, 256 * sizeof(int32_t));
    for (int32_t i = 0; i < na; ++i)
        ++histogram[origin[a[i]]];
    for (int v2 = 254; v2 >= 0; --v2)
        histogram[v2] += histogram[v2 + 1];
    for (int32_t j = 0; j < nb && v <= limit; ++j)
        v += histogram[origin[b[j]]];
    return v;
}

typedef int8_t Signed16 __attribute__((vector_size(16)));
typedef uint8_t Grey32 __attribute__((vector_size(32)));
typedef int8_t Signed32 __attribute__((vector_size(32)));

// Bit k set when lane k of a compare mask (0 or 0xff each) is set.
#if defined(__x86_64__)
[[gnu::always_inline]] inline uint32_t LaneBits(const Grey16& m) {
    __m128i v;
    std::memcpy(&v, &m, sizeof v);
    return uint32_t(_mm_movemask_epi8(v));
}

// By halves, so that no wider instruction set is needed where it is not enabled.
[[gnu::always_inline]] inline uint32_t LaneBits(const Grey32& m) {
    __m128i v[2];
    std::memcpy(v, &m, sizeof v);
    return uint32_t(_mm_movemask_epi8(v[0])) | uint32_t(_mm_movemask_epi8(v[1])) << 16;
}
#else
template <typename G> inline uint64_t LaneBits(const G& m) {
    // The multiply gathers the low bits of a word's eight bytes into its top byte.
    uint64_t word[sizeof(G) / 8];
    std::memcpy(word, &m, sizeof word);
    uint64_t bits = 0;
    for (size_t w = 0; w < sizeof(G) / 8; ++w)
        bits |= (((word[w] & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56) << (8 * w);
    return bits;
}
#endif

// True when no lane of a compare mask is set: the halves are folded down to one compare's width.
[[gnu::always_inline]] inline bool NoLane(const Grey16& m) {
    return LaneBits(m) == 0;
}

[[gnu::always_inline]] inline bool NoLane(const Grey32& m) {
    Grey16 half[2];
    std::memcpy(half, &m, sizeof half);
    return NoLane(Grey16(half[0] | half[1]));
}

// Eight lanes of 0 or 0xff from eight bits, lane k from bit k.
constexpr auto kByteMasks = [] {
    std::array<uint64_t, 256> masks{};
    for (uint32_t bits = 0; bits < 256; ++bits)
        for (uint32_t k = 0; k < 8; ++k)
            if (bits & (1u << k))
                masks[bits] |= uint64_t(0xff) << (8 * k);
    return masks;
}();

// The N lanes of a test (N the lanes of G) read their pixels from N neighbouring origins, one
// vector load a probe...
struct RunLoad {
    const uint8_t* first;
    template <typename G> [[gnu::always_inline]] void Load(int32_t probe, G& g) const {
        std::memcpy(&g, first + probe, sizeof g);
    }
};

// ... or from up to N origins anywhere (a thinned list), one pixel a lane; lanes past count read 0.
struct GatherLoad {
    const uint8_t* const* origins;
    int32_t count;
    template <typename G> [[gnu::always_inline]] void Load(int32_t probe, G& g) const {
        alignas(64) uint8_t pixels[sizeof(G)] = {};
        for (int32_t k = 0; k < count; ++k)
            pixels[k] = origins[k][probe];
        std::memcpy(&g, pixels, sizeof g);
    }
};

// The test at the N origins of the load: bit k set when origin k passes (at most limit violated
// pairs). Lanes of `skip` (bit k) are not tested and never pass. When some pass, violated[k] is the
// count of lane k (meaningful for passing lanes). Needs na x nb below 255 and limit in [0, 254). The
// ink probe count is fixed per instance, so that the loop over a ground probe's pairs is straight
// code.
template <typename G, typename S, int32_t na, typename Load>
[[gnu::always_inline]] inline uint64_t PassingRunOf(const Load& load, const int32_t* a, const int32_t* b,
                                                    int32_t nb, int32_t limit, uint64_t skip,
                                                    uint8_t* violated) {
    constexpr int32_t n = int32_t(sizeof(G));
    // Grey values moved to signed bytes keep their order, so one signed compare decides a pair: the
    // pair holds (is not violated) when the ground probe is brighter than the ink probe.
    const G bias = G{} + uint8_t(0x80);
    S values[na];
    for (int32_t i = 0; i < na; ++i) {
        G g;
        load.Load(a[i], g);
        values[i] = S(g ^ bias);
    }
    G skipped = {};
    if (skip != 0) {
        uint64_t word[n / 8];
        for (int32_t w = 0; w < n / 8; ++w)
            word[w] = kByteMasks[(skip >> (8 * w)) & 0xffu];
        std::memcpy(&skipped, word, sizeof skipped);
    }
    G held = {}; // pairs that hold, per lane
    G alive = ~skipped;
    for (int32_t j = 0; j < nb; ++j) {
        G g;
        load.Load(b[j], g);
        const S ref = S(g ^ bias);
        for (int32_t i = 0; i < na; ++i)
            held -= G(ref > values[i]); // a true lane is 0xff: subtracting it adds one
        // Violated so far: na (j + 1) - held; a lane fails once that passes limit.
        const int32_t need = na * (j + 1) - limit;
        if (need <= 0)
            continue;
        alive = G(held >= uint8_t(need)) & ~skipped;
        if (NoLane(alive))
            return 0;
    }
    const uint64_t pass = LaneBits(alive);
    const G out = (G{} + uint8_t(na * nb)) - held;
    std::memcpy(violated, &out, sizeof out);
    return pass;
}

// PassingRunOf for 1 to 16 ink probes.
template <typename G, typename S, typename Load>
[[gnu::always_inline]] inline uint64_t PassingRunAny(const Load& load, const int32_t* a, int32_t na,
                                                     const int32_t* b, int32_t nb, int32_t limit,
                                                     uint64_t skip, uint8_t* violated) {
#define MORVANTIS_RUN_CASE(k)                                                                                \
    case k:                                                                                                  \
        return PassingRunOf<G, S, k>(load, a, b, nb, limit, skip, violated);
    switch (na) {
        MORVANTIS_RUN_CASE(1)
        MORVANTIS_RUN_CASE(2)
        MORVANTIS_RUN_CASE(3)
        MORVANTIS_RUN_CASE(4)
        MORVANTIS_RUN_CASE(5)
        MORVANTIS_RUN_CASE(6)
        MORVANTIS_RUN_CASE(7)
        MORVANTIS_RUN_CASE(8)
        MORVANTIS_RUN_CASE(9)
        MORVANTIS_RUN_CASE(10)
        MORVANTIS_RUN_CASE(11)
        MORVANTIS_RUN_CASE(12)
        MORVANTIS_RUN_CASE(13)
        MORVANTIS_RUN_CASE(14)
        MORVANTIS_RUN_CASE(15)
        MORVANTIS_RUN_CASE(16)
    }
#undef MORVANTIS_RUN_CASE
    return 0;
}

uint32_t PassingRun16(const uint8_t* first, const int32_t* a, int32_t na, const int32_t* b, int32_t nb,
                      int32_t limit, uint32_t skip, uint8_t* violated) {
    return uint32_t(PassingRunAny<Grey16, Signed16>(RunLoad{first}, a, na, b, nb, limit, skip, violated));
}

// The test at count (at most 16) origins of a list.
uint32_t GatheredRun16(const uint8_t* const* origins, int32_t count, const int32_t* a, int32_t na,
                       const int32_t* b, int32_t nb, int32_t limit, uint8_t* violated) {
    const uint32_t skip = ~((uint32_t(1) << count) - 1) & 0xffffu;
    return uint32_t(
        PassingRunAny<Grey16, Signed16>(GatherLoad{origins, count}, a, na, b, nb, limit, skip, violated));
}

#if defined(__x86_64__)
// Thirty-two origins at a time where the processor has the wider registers.
[[gnu::target("avx2")]] uint32_t PassingRun32(const uint8_t* first, const int32_t* a, int32_t na,
                                              const int32_t* b, int32_t nb, int32_t limit, uint32_t skip,
                                              uint8_t* violated) {
    return uint32_t(PassingRunAny<Grey32, Signed32>(RunLoad{first}, a, na, b, nb, limit, skip, violated));
}

[[gnu::target("avx2")]] uint32_t GatheredRun32(const uint8_t* const* origins, int32_t count, const int32_t* a,
                                               int32_t na, const int32_t* b, int32_t nb, int32_t limit,
                                               uint8_t* violated) {
    const uint32_t skip = count >= 32 ? 0 : ~((uint32_t(1) << count) - 1);
    return uint32_t(
        PassingRunAny<Grey32, Signed32>(GatherLoad{origins, count}, a, na, b, nb, limit, skip, violated));
}

[[gnu::target("avx512bw"), gnu::always_inline]] inline __m512i Load64(const RunLoad& load, int32_t probe) {
    return _mm512_loadu_si512(load.first + probe);
}

[[gnu::target("avx512bw"), gnu::always_inline]] inline __m512i Load64(const GatherLoad& load, int32_t probe) {
    alignas(64) uint8_t pixels[64] = {};
    for (int32_t k = 0; k < load.count; ++k)
        pixels[k] = load.origins[k][probe];
    return _mm512_load_si512(pixels);
}

// Adds one to the lanes of count that mask sets, in place. Written with the masked-add intrinsic, the
// compiler gives the add's merge source and its result different registers and copies the sum before
// nearly every pair, a third instruction a pair in the test's inner loop.
[[gnu::target("avx512bw"), gnu::always_inline]] inline void CountIn(__m512i& count, __mmask64 mask,
                                                                    __m512i one) {
    asm("vpaddb %2, %0, %0%{%1%}" : "+v"(count) : "Yk"(mask), "v"(one));
}

// PassingRunOf for 64 origins written for the mask registers: a compare's lanes land in a mask that a
// masked add counts, two instructions a pair where the generic vectors take three (the mask is first
// widened to a vector), and two sums keep the adds of one ground probe from waiting on each other.
// The violated pairs are counted rather than those that hold, so that a lane's end is one compare
// with the limit, the same at every step. The compares are unsigned, so the grey values need no bias.
template <int32_t na, typename Load>
[[gnu::target("avx512bw"), gnu::always_inline]] inline uint64_t
PassingRun64Of(const Load& load, const int32_t* a, const int32_t* b, int32_t nb, int32_t limit, uint64_t skip,
               uint8_t* violated) {
    const __m512i one = _mm512_set1_epi8(1);
    const __m512i most = _mm512_set1_epi8(char(limit));
    __m512i values[na];
    for (int32_t i = 0; i < na; ++i)
        values[i] = Load64(load, a[i]);
    __m512i count0 = _mm512_setzero_si512(), count1 = _mm512_setzero_si512();
    const __mmask64 tested = ~skip;
    __mmask64 alive = tested;
    // No lane can pass the limit before this many ground probes.
    const int32_t quiet = limit / na;
    for (int32_t j = 0; j < nb; ++j) {
        const __m512i ref = Load64(load, b[j]);
        int32_t i = 0;
        for (; i + 1 < na; i += 2) {
            CountIn(count0, _mm512_cmpge_epu8_mask(values[i], ref), one);
            CountIn(count1, _mm512_cmpge_epu8_mask(values[i + 1], ref), one);
        }
        if (i < na)
            CountIn(count0, _mm512_cmpge_epu8_mask(values[i], ref), one);
        if (j < quiet)
            continue;
        alive = _mm512_mask_cmple_epu8_mask(tested, _mm512_add_epi8(count0, count1), most);
        if (alive == 0)
            return 0;
    }
    _mm512_storeu_si512(violated, _mm512_add_epi8(count0, count1));
    return alive;
}

template <typename Load>
[[gnu::target("avx512bw"), gnu::always_inline]] inline uint64_t
PassingRun64Any(const Load& load, const int32_t* a, int32_t na, const int32_t* b, int32_t nb, int32_t limit,
                uint64_t skip, uint8_t* violated) {
#define MORVANTIS_RUN_CASE(k)                                                                                \
    case k:                                                                                                  \
        return PassingRun64Of<k>(load, a, b, nb, limit, skip, violated);
    switch (na) {
        MORVANTIS_RUN_CASE(1)
        MORVANTIS_RUN_CASE(2)
        MORVANTIS_RUN_CASE(3)
        MORVANTIS_RUN_CASE(4)
        MORVANTIS_RUN_CASE(5)
        MORVANTIS_RUN_CASE(6)
        MORVANTIS_RUN_CASE(7)
        MORVANTIS_RUN_CASE(8)
        MORVANTIS_RUN_CASE(9)
        MORVANTIS_RUN_CASE(10)
        MORVANTIS_RUN_CASE(11)
        MORVANTIS_RUN_CASE(12)
        MORVANTIS_RUN_CASE(13)
        MORVANTIS_RUN_CASE(14)
        MORVANTIS_RUN_CASE(15)
        MORVANTIS_RUN_CASE(16)
    }
#undef MORVANTIS_RUN_CASE
    return 0;
}

// Sixty-four neighbouring origins at a time where the processor has the widest registers.
[[gnu::target("avx512bw")]] uint64_t PassingRun64(const uint8_t* first, const int32_t* a, int32_t na,
                                                  const int32_t* b, int32_t nb, int32_t limit, uint64_t skip,
                                                  uint8_t* violated) {
    return PassingRun64Any(RunLoad{first}, a, na, b, nb, limit, skip, violated);
}

[[gnu::target("avx512bw")]] uint64_t GatheredRun64(const uint8_t* const* origins, int32_t count,
                                                   const int32_t* a, int32_t na, const int32_t* b, int32_t nb,
                                                   int32_t limit, uint8_t* violated) {
    const uint64_t skip = count >= 64 ? 0 : ~((uint64_t(1) << count) - 1);
    return PassingRun64Any(GatherLoad{origins, count}, a, na, b, nb, limit, skip, violated);
}

// The test at one origin (na at most 16): the ink values sit in one vector and each ground probe
// counts the ink values not below it, so that an origin alone costs one compare a ground probe
// rather than a run's na. True when it passes; violated is then its count.
[[gnu::target("avx512bw,avx512vl")]] bool PassingOne(const uint8_t* origin, const int32_t* a, int32_t na,
                                                     const int32_t* b, int32_t nb, int32_t limit,
                                                     int32_t& violated) {
    alignas(16) uint8_t ink[16] = {};
    for (int32_t i = 0; i < na; ++i)
        ink[i] = origin[a[i]];
    const __m128i values = _mm_load_si128(reinterpret_cast<const __m128i*>(ink));
    const __mmask16 used = __mmask16((uint32_t(1) << na) - 1);
    int32_t count = 0;
    for (int32_t j = 0; j < nb; ++j) {
        count += __builtin_popcount(
            uint32_t(_mm_mask_cmpge_epu8_mask(used, values, _mm_set1_epi8(char(origin[b[j]])))));
        if (count > limit)
            return false;
    }
    violated = count;
    return true;
}

// The entries of a strictly rising list (1 to 64 of them, from first) that lie within 64 bytes of
// the first: returns their count and sets bit d of listed for each at distance d. Eight entries a
// step, so that the end of the run costs no mispredicted branch per entry.
[[gnu::target("avx512bw")]] int32_t RisingRun64(const uint8_t* const* first, int32_t entries,
                                                uint64_t& listed) {
    const __m512i start = _mm512_set1_epi64(int64_t(intptr_t(first[0])));
    const __m512i width = _mm512_set1_epi64(64);
    const __m512i one = _mm512_set1_epi64(1);
    __m512i bits = _mm512_setzero_si512(); // eight words, folded at the end
    int32_t m = 0;
    for (int32_t t = 0; t < entries; t += 8) {
        const __mmask8 loaded = entries - t >= 8 ? __mmask8(0xff) : __mmask8((1u << (entries - t)) - 1);
        const __m512i distance = _mm512_sub_epi64(_mm512_maskz_loadu_epi64(loaded, first + t), start);
        const __mmask8 near = _mm512_mask_cmplt_epu64_mask(loaded, distance, width);
        bits = _mm512_or_si512(bits, _mm512_maskz_sllv_epi64(near, one, distance));
        m += __builtin_popcount(near);
        if (near != loaded)
            break;
    }
    alignas(64) uint64_t words[8];
    _mm512_store_si512(words, bits);
    listed = 0;
    for (const uint64_t word : words)
        listed |= word;
    return m;
}

bool WidestLanes() {
    return __builtin_cpu_supports("avx512bw");
}

// The vote's nine pixel kinds summed over rows of n pixels (rows apart by their strides), 64 pixels
// a step: each kind's pixels are picked by a compare mask and summed by absolute differences from
// zero, in one accumulator a kind until the end.
[[gnu::target("avx512bw")]] void VoteRows64(const uint8_t* rowW, int32_t strideW, const uint8_t* rowC,
                                            int32_t strideC, const uint8_t* pixels, size_t stride,
                                            int32_t rows, int32_t n, int64_t* binSum, int32_t* binCount) {
    const __m512i two = _mm512_set1_epi8(2);
    __m512i sums[9];
    for (__m512i& sum : sums)
        sum = _mm512_setzero_si512();
    for (int32_t r = 0; r < rows; ++r, rowW += strideW, rowC += strideC, pixels += stride)
        for (int32_t k = 0; k < n; k += 64) {
            const __mmask64 loaded = n - k >= 64 ? ~__mmask64(0) : (__mmask64(1) << (n - k)) - 1;
            const __m512i mw = _mm512_min_epu8(_mm512_maskz_loadu_epi8(loaded, rowW + k), two);
            const __m512i mc = _mm512_min_epu8(_mm512_maskz_loadu_epi8(loaded, rowC + k), two);
            const __m512i bin = _mm512_add_epi8(_mm512_add_epi8(mw, _mm512_add_epi8(mw, mw)), mc);
            const __m512i grey = _mm512_maskz_loadu_epi8(loaded, pixels + k);
            for (int32_t b = 0; b < 9; ++b) {
                const __mmask64 kind = _mm512_mask_cmpeq_epi8_mask(loaded, bin, _mm512_set1_epi8(char(b)));
                sums[b] = _mm512_add_epi64(
                    sums[b], _mm512_sad_epu8(_mm512_maskz_mov_epi8(kind, grey), _mm512_setzero_si512()));
                binCount[b] += int32_t(__builtin_popcountll(kind));
            }
        }
    for (int32_t b = 0; b < 9; ++b) {
        alignas(64) uint64_t words[8];
        _mm512_store_si512(words, sums[b]);
        uint64_t total = 0;
        for (const uint64_t word : words)
            total += word;
        binSum[b] += int64_t(total);
    }
}

bool WideLanes() {
    return __builtin_cpu_supports("avx2");
}
#else
uint32_t PassingRun32(const uint8_t*, const int32_t*, int32_t, const int32_t*, int32_t, int32_t, uint32_t,
                      uint8_t*) {
    return 0;
}

uint32_t GatheredRun32(const uint8_t* const*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t,
                       int32_t, uint8_t*) {
    return 0;
}

uint64_t PassingRun64(const uint8_t*, const int32_t*, int32_t, const int32_t*, int32_t, int32_t, uint64_t,
                      uint8_t*) {
    return 0;
}

uint64_t GatheredRun64(const uint8_t* const*, int32_t, const int32_t*, int32_t, const int32_t*, int32_t,
                       int32_t, uint8_t*) {
    return 0;
}

int32_t RisingRun64(const uint8_t* const*, int32_t, uint64_t&) {
    return 0;
}

bool PassingOne(const uint8_t*, const int32_t*, int32_t, const int32_t*, int32_t, int32_t, int32_t&) {
    return false;
}

void VoteRows64(const uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, size_t, int32_t, int32_t,
                int64_t*, int32_t*) {}

bool WidestLanes() {
    return false;
}

bool WideLanes() {
    return false;
}
#endif

// Listed origins a run must hold before it is tested as one: fewer are cheaper alone.
constexpr int32_t kLeastInRun = 3;
// Origins gathered into shared lanes: fewer are tested one by one (where the widest lanes are).
constexpr int32_t kLeastGathered = 9;

// A font's tree may share nodes between parents or chain deeply; these bounds keep a hostile font
// from exhausting the stack or walking for ever (the walk fails as an evaluator failure).
constexpr int32_t kMaxWalkDepth = 2048;
constexpr int64_t kMaxNodeVisits = int64_t(1) << 20;

struct Walker {
    OcrReader* rd;
    CAlarm* cancel;
    const uint8_t* imageStart;
    int32_t runLanes; // 16 or 32 origins a run
    int32_t runWidth; // neighbouring origins a run of one test spans: 64 where the processor can
    int32_t depth = 0;
    int64_t visits = 0;

    bool PositionAccepted(int32_t node, int32_t flags, int32_t row, int32_t col) const {
        const OcrFontNode& n = rd->nodes[node];
        if (flags & kPassAcceptAll)
            return true;
        if (flags & kPassCheckLine) {
            if (rd->pitchMode == 1) {
                for (int32_t k = 0; k < rd->lineLength; ++k)
                    if (rd->lineAssign[k] == -1 && AbsInt(rd->lineRows[k] - row) <= rd->lPP4 &&
                        AbsInt(rd->lineCols[k] - col) <= rd->lPP5)
                        return true;
                return false;
            }
            const double d = double(rd->slope) * col + rd->intercept - row;
            if (d < -rd->lPP4 || d > rd->lPP4)
                return false;
            const int32_t start = col - n.cell[1];
            if (start < 0 || start >= rd->stride || rd->columnFlags[start] == 0)
                return false;
            const int32_t right = col + n.cell[3];
            for (int32_t k = rd->passStart; k < rd->acceptedCount; ++k) {
                const OcrCandidate& other = rd->candidates[rd->accepted[k]];
                if (other.node < 0)
                    continue;
                const OcrFontNode& on = rd->nodes[other.node];
                if (right >= other.col - on.cell[1] && right <= other.col + on.cell[3])
                    return false;
            }
            return true;
        }
        return row >= n.window[0] && row <= n.window[2] && col >= n.window[1] && col <= n.window[3];
    }

    static int32_t AbsInt(int32_t x) { return x < 0 ? -x : x; }

    // Origins given as row spans: entries begin, begin + 1, ... of the spans' origins taken in order.
    struct SpanList {
        const OcrOriginSpan* spans;
        int32_t spanCount;
        int32_t begin;
    };

    // The span that holds entry e (e below the spans' total).
    static int32_t SpanOf(const SpanList& r, int32_t e) {
        const OcrOriginSpan* at = std::upper_bound(
            r.spans, r.spans + r.spanCount, e, [](int32_t x, const OcrOriginSpan& y) { return x < y.index; });
        return int32_t(at - r.spans) - 1;
    }
    static intptr_t EntryOf(const OcrOriginSpan& s, int32_t e) { return intptr_t(s.first) + (e - s.index); }

    // rising: the parent list is in strictly rising order (its sublists, moved by an offset, are too).
    // The node's origins are parent[i] + offset for the parent's origins that its window takes in;
    // with spanned set, the parent's origins are parentCount entries of those spans (parent unused).
    int Walk(int32_t node, intptr_t offset, int32_t flags, uint8_t* const* parent, int32_t parentCount,
             bool rising, const SpanList* spanned = nullptr) {
        if (rd->walkError)
            return rd->walkError;
        if (Stopped(cancel))
            return rd->walkError = kEngineStopped;
        if (parentCount <= 0)
            return 0;
        if (depth >= kMaxWalkDepth || ++visits > kMaxNodeVisits)
            return rd->walkError = -1;
        const OcrFontNode& n = rd->nodes[node];
        const OcrNodeTest& test = rd->tests[node];
        // Filter by the node's window; pointers are compared as addresses and may lie outside the
        // image until the window has taken them in.
        const intptr_t low = intptr_t(imageStart) + n.windowStart - offset;
        const intptr_t high = intptr_t(imageStart) + n.windowEnd - offset;
        // The node's origins are src[i] + shift for i in [0, count): a range of the parent's list
        // serves without a copy, and only origins that pass an inner node's test are written out.
        int32_t count = 0;
        uint8_t* const* src = parent;
        intptr_t shift = offset;
        // Spans are read as spans until a test writes the origins that pass into a list.
        SpanList range = spanned ? *spanned : SpanList{nullptr, 0, 0};
        bool bySpans = spanned != nullptr;
        // Calls each(origin) for entries from .. from + total - 1 of the spans, in order.
        auto forEachSpanned = [&](int32_t from, int32_t total, auto each) {
            for (int32_t s = SpanOf(range, from), e = from, end = from + total; e < end; ++s) {
                const OcrOriginSpan& span = range.spans[s];
                const int32_t stop = std::min(end, span.index + span.count);
                for (; e < stop; ++e)
                    if (!each(EntryOf(span, e)))
                        return false;
            }
            return true;
        };
        uint8_t** list = nullptr;
        uint8_t** owned = nullptr;
        auto takeList = [&]() -> int {
            // The first depths take the reader's kept list of their depth (a node's list never
            // holds more than its parent's); deeper, each node has its own.
            if (depth >= OcrReader::kWalkKeptLists) {
                if (const int rc = EngineAllocOf(&owned, size_t(parentCount), rd->byteCounter, 0))
                    return rc;
                list = owned;
                return 0;
            }
            if (rd->walkListCapacity[depth] < parentCount) {
                EngineFreeOf(&rd->walkLists[depth]);
                rd->walkListCapacity[depth] = 0;
                if (const int rc =
                        EngineAllocOf(&rd->walkLists[depth], size_t(parentCount), rd->byteCounter, 0))
                    return rc;
                rd->walkListCapacity[depth] = parentCount;
            }
            list = rd->walkLists[depth];
            return 0;
        };
        if (test.count[0] == 0) {
            count = parentCount;
        } else if (flags & kPassUnsorted) {
            if (const int rc = takeList())
                return rd->walkError = rc;
            auto keep = [&](intptr_t o) {
                if (o >= low && o <= high)
                    list[count++] = reinterpret_cast<uint8_t*>(o + offset);
                return true;
            };
            if (bySpans)
                forEachSpanned(range.begin, parentCount, keep);
            else
                for (int32_t i = 0; i < parentCount; ++i)
                    keep(intptr_t(parent[i]));
            src = list;
            shift = 0;
            bySpans = false;
        } else if (bySpans) {
            // As the loops below, a span at a time: a span's entries rise one by one, so those below
            // low are a leading part of it and those above high a trailing part.
            int32_t first = range.begin, last = range.begin + parentCount - 1;
            for (int32_t s = SpanOf(range, first); first <= last; ++s) {
                const OcrOriginSpan& span = range.spans[s];
                const intptr_t v = EntryOf(span, first);
                if (v >= low)
                    break;
                const int32_t spanLast = std::min(last, span.index + span.count - 1);
                if (low - v <= intptr_t(spanLast - first)) {
                    first += int32_t(low - v);
                    break;
                }
                first = spanLast + 1;
            }
            for (int32_t s = first <= last ? SpanOf(range, last) : 0; last >= first; --s) {
                const OcrOriginSpan& span = range.spans[s];
                const intptr_t v = EntryOf(span, last);
                if (v <= high)
                    break;
                const int32_t spanFirst = std::max(first, span.index);
                if (v - high <= intptr_t(last - spanFirst)) {
                    last -= int32_t(v - high);
                    break;
                }
                last = spanFirst - 1;
            }
            range.begin = first;
            count = last - first + 1;
        } else {
            int32_t first = 0, last = parentCount - 1;
            while (first <= last && intptr_t(parent[first]) < low)
                ++first;
            while (last >= first && intptr_t(parent[last]) > high)
                --last;
            src = parent + first;
            count = last - first + 1;
        }
        const int slot = (flags & kPassSlotMask) ? 1 : 0;
        const bool dark = rd->contrast != 2;
        const int32_t* a = test.offsets[dark ? 0 : 1];
        const int32_t* b = test.offsets[dark ? 1 : 0];
        const int32_t na = test.count[dark ? 0 : 1], nb = test.count[dark ? 1 : 0];
        const int32_t threshold = (flags & kPassNoThreshold) ? INT32_MAX - 1 : test.threshold[slot];
        uint8_t* gather = rd->pairScratch;
        const int32_t gatherSize = gather ? rd->lPP1 : 0;
        // An origin whose probes would leave the padded image fails its test: a font's window and
        // child offsets need not keep every probe inside (a fuzzed font read past the image).
        int32_t lowest = 0, highest = 0;
        for (const int32_t* probes : {a, b})
            for (int32_t i = 0, k = probes == a ? na : nb; i < k; ++i) {
                lowest = probes[i] < lowest ? probes[i] : lowest;
                highest = probes[i] > highest ? probes[i] : highest;
            }
        const intptr_t imageLow = intptr_t(rd->image);
        const intptr_t imageHigh = imageLow + intptr_t(rd->paddedRows) * intptr_t(rd->stride);
        // A rising list whose first origin and whose last origin's widest run keep their probes in
        // the image has every origin and run in between inside too.
        auto entry = [&](int32_t i) {
            return bySpans ? EntryOf(range.spans[SpanOf(range, range.begin + i)], range.begin + i)
                           : intptr_t(src[i]);
        };
        const bool allInside = rising && count > 0 && entry(0) + shift + lowest >= imageLow &&
                               entry(count - 1) + shift + (runWidth - 1) + highest < imageHigh;
        auto inside = [&](const uint8_t* o) {
            return allInside || (intptr_t(o) + lowest >= imageLow && intptr_t(o) + highest < imageHigh);
        };

        // testList calls take(origin, value) for every one of count origins of a list (in list order)
        // that passes the test, until take returns false (then it returns false). Origins that lie
        // close together in a row (the root's rows, and the clusters around ink that pass a parent)
        // are tested as runs of neighbours.
        const bool lanes =
            na > 0 && na <= kLanes && nb > 0 && na * nb <= 254 && threshold >= 0 && threshold < 254;
        // Listed entries j .. j + kLeastInRun - 1 rise and lie within one run's width.
        auto startsRun = [&](uint8_t* const* src, int32_t count, int32_t j) {
            if (j + kLeastInRun > count)
                return false;
            for (int32_t t = j + 1; t < j + kLeastInRun; ++t)
                if (intptr_t(src[t]) <= intptr_t(src[t - 1]))
                    return false;
            return intptr_t(src[j + kLeastInRun - 1]) - intptr_t(src[j]) < runWidth;
        };
        // The test at the run of neighbouring origins from at whose lanes are set in listed.
        auto runTest = [&](const uint8_t* at, uint64_t listed, uint8_t* violated) -> uint64_t {
            return runWidth == 64 ? PassingRun64(at, a, na, b, nb, threshold, ~listed, violated)
                   : runWidth == 32
                       ? PassingRun32(at, a, na, b, nb, threshold, uint32_t(~listed), violated)
                       : PassingRun16(at, a, na, b, nb, threshold, uint32_t(~listed) & 0xffffu, violated);
        };
        auto testList = [&](uint8_t* const* src, int32_t count, auto take) {
            alignas(64) uint8_t violated[64];
            const uint8_t* batch[64];
            const int32_t width = runWidth;
            for (int32_t i = 0; i < count;) {
                if (lanes) {
                    const intptr_t base = intptr_t(src[i]) + shift;
                    uint64_t listed = 1;
                    int32_t m = 1;
                    // The list is read a run at a time: the entries of runs ahead are asked for early.
                    if (i + 16 * width < count)
                        __builtin_prefetch(src + i + 16 * width);
                    if (rising && i + width <= count &&
                        intptr_t(src[i + width - 1]) + shift - base == width - 1) {
                        m = width;
                        listed = ~uint64_t(0);
                    } else if (rising && width == 64) {
                        m = RisingRun64(src + i, std::min(count - i, width), listed);
                    } else {
                        while (i + m < count && intptr_t(src[i + m]) + shift - base < width &&
                               intptr_t(src[i + m]) > intptr_t(src[i + m - 1])) {
                            listed |= uint64_t(1) << (intptr_t(src[i + m]) + shift - base);
                            ++m;
                        }
                    }
                    const uint8_t* const at = reinterpret_cast<const uint8_t*>(base);
                    if (m >= kLeastInRun && inside(at) &&
                        inside(reinterpret_cast<const uint8_t*>(base + width - 1))) {
                        const uint64_t pass = runTest(at, listed, violated);
                        // Lane k is the origin k past the first; the run's entries rise, so lane order
                        // is list order. Only the passing lanes are visited, and the list is not read
                        // again.
                        for (uint64_t rest = pass & listed; rest != 0; rest &= rest - 1) {
                            const int32_t k = __builtin_ctzll(rest);
                            if (!take(base + k, int32_t(violated[k])))
                                return false;
                        }
                        i += m;
                        continue;
                    }
                    // Origins too far apart for a run share the lanes one pixel at a time, up to the
                    // next origin that starts a run; those whose probes would leave the image fail.
                    int32_t taken = 0, j = i;
                    for (; j < count && taken < runWidth && (j == i || !startsRun(src, count, j)); ++j) {
                        const uint8_t* const o = reinterpret_cast<const uint8_t*>(intptr_t(src[j]) + shift);
                        if (inside(o)) {
                            batch[taken++] = o;
                        }
                    }
                    if (runWidth == 64 && taken < kLeastGathered) {
                        for (int32_t t = 0; t < taken; ++t) {
                            int32_t v = 0;
                            if (PassingOne(batch[t], a, na, b, nb, threshold, v) &&
                                !take(intptr_t(batch[t]), v))
                                return false;
                        }
                        i = j;
                        continue;
                    }
                    const uint64_t pass =
                        taken == 0       ? 0
                        : runWidth == 64 ? GatheredRun64(batch, taken, a, na, b, nb, threshold, violated)
                        : runLanes == 32 ? GatheredRun32(batch, taken, a, na, b, nb, threshold, violated)
                                         : GatheredRun16(batch, taken, a, na, b, nb, threshold, violated);
                    for (int32_t t = 0; t < taken && pass != 0; ++t)
                        if ((pass & (uint64_t(1) << t)) && !take(intptr_t(batch[t]), int32_t(violated[t])))
                            return false;
                    i = j;
                    continue;
                }
                const uint8_t* const at = reinterpret_cast<const uint8_t*>(intptr_t(src[i]) + shift);
                if (inside(at)) {
                    const int32_t v =
                        CountPairs(at, a, na, b, nb, threshold, gather, gatherSize, rd->histogram);
                    if (v <= threshold && !take(intptr_t(at), v))
                        return false;
                }
                ++i;
            }
            return true;
        };
        // Calls take(origin, value) for every origin of the node (in list order) that passes the
        // test, until take returns false.
        auto testAll = [&](auto take) {
            if (!bySpans) {
                testList(src, count, take);
                return;
            }
            // A span is tested a run's width at a time; a piece too short for a run, or whose run
            // would read outside the image, is listed and tested as a list.
            alignas(64) uint8_t violated[64];
            uint8_t* piece[64];
            const int32_t width = runWidth;
            for (int32_t s = SpanOf(range, range.begin), e = range.begin, end = range.begin + count; e < end;
                 ++s) {
                const OcrOriginSpan& span = range.spans[s];
                const int32_t stop = std::min(end, span.index + span.count);
                for (; e < stop;) {
                    const int32_t m = std::min(width, stop - e);
                    const intptr_t base = EntryOf(span, e) + shift;
                    const uint8_t* const at = reinterpret_cast<const uint8_t*>(base);
                    if (lanes && m >= kLeastInRun && inside(at) &&
                        inside(reinterpret_cast<const uint8_t*>(base + width - 1))) {
                        const uint64_t listed = m == 64 ? ~uint64_t(0) : (uint64_t(1) << m) - 1;
                        const uint64_t pass = runTest(at, listed, violated);
                        for (uint64_t rest = pass & listed; rest != 0; rest &= rest - 1) {
                            const int32_t k = __builtin_ctzll(rest);
                            if (!take(base + k, int32_t(violated[k])))
                                return;
                        }
                    } else {
                        for (int32_t k = 0; k < m; ++k)
                            piece[k] = reinterpret_cast<uint8_t*>(EntryOf(span, e + k));
                        if (!testList(piece, m, take))
                            return;
                    }
                    e += m;
                }
            }
        };

        int rc = 0;
        if (node < rd->charCount) {
            if (na == 0 || nb == 0) {
                rc = -1;
            } else {
                testAll([&](intptr_t origin, int32_t v) {
                    const intptr_t off = origin - intptr_t(imageStart);
                    int32_t row = int32_t(off / rd->stride), col = int32_t(off % rd->stride);
                    if (off < 0 && col < n.window[1]) {
                        row -= 1;
                        col += rd->stride;
                    }
                    if (!PositionAccepted(node, flags, row, col))
                        return true;
                    if (rd->candidateCount >= kOcrCandidateCapacity) {
                        rc = kOcrTableFull;
                        return false;
                    }
                    OcrCandidate& cand = rd->candidates[rd->candidateCount++];
                    cand.row = row;
                    cand.col = col;
                    cand.node = node;
                    cand.value = v;
                    cand.status = kCandActive;
                    const float dv = float(v) - test.centre;
                    cand.score = test.a[slot] * float(v) + test.b[slot] + test.quadratic * dv * dv;
                    cand.normalised = test.centre > 0 ? float(v) / (2 * test.centre) : 0;
                    cand.unused = 0;
                    return true;
                });
            }
        } else {
            if (na > 0 && nb > 0) {
                if (!list)
                    if (const int taken = takeList())
                        return rd->walkError = taken;
                // Passing origins are moved down the list in place: take is called in list order.
                int32_t kept = 0;
                testAll([&](intptr_t origin, int32_t) {
                    // src may be list itself (then shift is 0): kept never passes the entry tested
                    list[kept++] = reinterpret_cast<uint8_t*>(origin);
                    return true;
                });
                count = kept;
                src = list;
                shift = 0;
                bySpans = false;
            }
            for (int32_t j = 0; j < n.childCount && rc == 0; ++j) {
                const int32_t child = n.children[j];
                if (child < 0 || child >= node)
                    continue; // the font reader keeps children below their parent
                ++depth;
                rc = Walk(child, intptr_t(n.childOffsets[j]) + shift, flags, src, count, rising,
                          bySpans ? &range : nullptr);
                --depth;
            }
        }
        EngineFreeOf(&owned);
        if (rc != 0 && rd->walkError == 0)
            rd->walkError = rc;
        if (rd->walkError == 0 && Stopped(cancel))
            rd->walkError = kEngineStopped;
        return rd->walkError;
    }
};

// Means of the vote's pixel classes: 128 for an empty class, mirrored for light print.
double ClassMean(int64_t sum, int32_t count, bool light) {
    const double m = count ? double(sum) / count : 128.0;
    return light ? 255.0 - m : m;
}

bool OverlapBoxesMeet(const OcrReader* rd, const OcrCandidate& x, const OcrCandidate& y) {
    const int32_t* ox = rd->nodes[x.node].overlap;
    const int32_t* oy = rd->nodes[y.node].overlap;
    return x.row + ox[0] <= y.row + oy[2] && y.row + oy[0] <= x.row + ox[2] &&
           x.col + ox[1] <= y.col + oy[3] && y.col + oy[1] <= x.col + ox[3];
}

} // namespace

// True when W keeps the win against C. Pixels are summed by their kind under W's mask and under
// C's (0 ground, 1 ink, 2 neither), and the six classes are put together from those nine sums: ink
// under W and ground under C is class 1 alone, the reverse class 2 alone; any other pixel joins 3 or
// 4 by W's mask and 5 or 6 by C's.
bool VoteForWinner(const OcrReader* rd, const OcrCandidate& w, const OcrCandidate& c) {
    const int32_t h = rd->cellHeight + 1, wd = rd->cellWidth + 1;
    const uint8_t* maskW = rd->masks[w.node];
    const uint8_t* maskC = rd->masks[c.node];
    int64_t binSum[9] = {};
    int32_t binCount[9] = {};
    const int32_t top = MaxInt(MaxInt(w.row, c.row), 0);
    const int32_t bottom = MinInt(MinInt(w.row, c.row) + h - 1, rd->paddedRows - 1);
    const int32_t left = MaxInt(MaxInt(w.col, c.col), 0);
    const int32_t right = MinInt(MinInt(w.col, c.col) + wd - 1, rd->stride - 1);
    if (WidestLanes() && top <= bottom && left <= right)
        VoteRows64(maskW + (top - w.row) * wd + (left - w.col), wd,
                   maskC + (top - c.row) * wd + (left - c.col), wd,
                   rd->image + size_t(top) * size_t(rd->stride) + size_t(left), size_t(rd->stride),
                   bottom - top + 1, right - left + 1, binSum, binCount);
    else
        for (int32_t r = top; r <= bottom; ++r) {
            const uint8_t* rowW = maskW + (r - w.row) * wd + (left - w.col);
            const uint8_t* rowC = maskC + (r - c.row) * wd + (left - c.col);
            const uint8_t* pixels = rd->image + size_t(r) * size_t(rd->stride) + size_t(left);
            for (int32_t k = 0; k <= right - left; ++k) {
                const uint8_t mw = rowW[k], mc = rowC[k];
                const int32_t bin = 3 * (mw < 2 ? mw : 2) + (mc < 2 ? mc : 2);
                binSum[bin] += pixels[k];
                ++binCount[bin];
            }
        }
    // Class members as bins (W kind, C kind); -1 ends a list.
    static constexpr int8_t kClassBins[7][2] = {
        {-1, -1},
        {3 * 1 + 0, -1},
        {3 * 0 + 1, -1},
        {3 * 1 + 1, 3 * 1 + 2},
        {3 * 0 + 0, 3 * 0 + 2},
        {3 * 1 + 1, 3 * 2 + 1},
        {3 * 0 + 0, 3 * 2 + 0},
    };
    const bool light = rd->contrast == 2;
    double m[7], n[7];
    for (int i = 1; i <= 6; ++i) {
        int64_t sum = 0;
        int32_t count = 0;
        for (const int8_t bin : kClassBins[i])
            if (bin >= 0) {
                sum += binSum[bin];
                count += binCount[bin];
            }
        m[i] = ClassMean(sum, count, light);
        n[i] = count;
    }
    auto mn = [&](int i, int j) { return n[i] < n[j] ? n[i] : n[j]; };
    const double sW = mn(1, 4) * (m[4] - m[1]) + mn(1, 6) * (m[6] - m[1]) + mn(2, 3) * (m[2] - m[3]) +
                      mn(2, 5) * (m[2] - m[5]);
    const double sC = mn(1, 3) * (m[1] - m[3]) + mn(1, 5) * (m[1] - m[5]) + mn(2, 4) * (m[4] - m[2]) +
                      mn(2, 6) * (m[6] - m[2]);
    return !(sC > sW);
}

int ProcessTree(OcrReader* rd, CAlarm* cancel) {
    static CTimingStatistic* const statistic =
        RegisterTimingStatistic("OCRRead::ReadAtSettings::ProcessTree");
    CCpuTimingScope timing(statistic);
    if (rd->walkError)
        return rd->walkError;
    if (Stopped(cancel))
        return rd->walkError = kEngineStopped;
    if (rd->walkNode < 0 || rd->walkNode >= rd->nodeCount)
        return rd->walkError = -1;
    const bool widest = rd->walkLanes == 0 && WideLanes() && WidestLanes();
    const int32_t lanes = rd->walkLanes == 0 && WideLanes() ? 32 : kLanes;
    Walker walker{rd, cancel, rd->image, lanes, widest ? 64 : lanes};
    bool rising = true;
    if (rd->activeSpans) {
        // A span's origins rise; each span must start past the one before ends.
        const Walker::SpanList spans{rd->activeSpans, rd->activeSpanCount, 0};
        int32_t total = 0;
        for (int32_t s = 0; s < spans.spanCount; ++s) {
            const OcrOriginSpan& span = spans.spans[s];
            if (span.index != total || span.count <= 0)
                return rd->walkError = -1;
            total += span.count;
            if (s > 0)
                rising &= intptr_t(span.first) > Walker::EntryOf(spans.spans[s - 1], span.index - 1);
        }
        return walker.Walk(rd->walkNode, rd->walkOffset, rd->walkFlags, nullptr, total, rising, &spans);
    }
    for (int32_t i = 1; i < rd->activeCount; ++i)
        rising &= intptr_t(rd->activeList[i]) > intptr_t(rd->activeList[i - 1]);
    return walker.Walk(rd->walkNode, rd->walkOffset, rd->walkFlags, rd->activeList, rd->activeCount, rising);
}

// The competition as it is defined: each selection looks at every candidate of the walk in table
// order. Kept for tables the ordered form below cannot take (a score that is not a number, a blank
// that is still active).
int CompetitionInTableOrder(OcrReader* rd) {
    OcrCandidate* cands = rd->candidates;
    const int32_t first = rd->candidateStart, end = rd->candidateCount;
    for (;;) {
        int32_t best = -1;
        for (int32_t i = first; i < end; ++i)
            if (cands[i].status == kCandActive && (best < 0 || cands[i].score > cands[best].score))
                best = i;
        if (best < 0)
            return 0;
        if (const int rc = BudgetCheck(&rd->context->budget))
            return rc;
        OcrCandidate& w = cands[best];
        bool rejected = false;
        for (int32_t i = first; i < end && !rejected; ++i) {
            OcrCandidate& c = cands[i];
            if (i == best || c.status != kCandActive || c.node < 0 || !OverlapBoxesMeet(rd, c, w))
                continue;
            if (c.node == w.node || c.score < rd->fPP4 * w.score) {
                c.status = kCandInSelection | kCandSuppressed;
            } else if (VoteForWinner(rd, w, c)) {
                c.status = kCandInSelection | kCandBeaten;
            } else {
                for (int32_t j = first; j < end; ++j)
                    if (cands[j].status & kCandInSelection)
                        cands[j].status = kCandActive;
                w.status = kCandRejected;
                rejected = true;
            }
        }
        if (rejected)
            continue;
        w.status = kCandAccepted;
        if (rd->acceptedCount >= kOcrMaxResults)
            return kOcrTooManyCharacters;
        rd->accepted[rd->acceptedCount++] = best;
        for (int32_t j = first; j < end; ++j)
            cands[j].status &= ~kCandInSelection;
    }
}

namespace {

// Sorts words whose bits below `from` already rise in list order: a stable sort by the bits above,
// a byte at a time from the lowest (a byte all words share is passed over), which orders them as a
// sort of the whole words would.
void SortWordsAbove(std::vector<uint64_t>& words, int from, std::vector<uint64_t>& scratch) {
    if (words.size() < 2)
        return;
    scratch.resize(words.size());
    for (int shift = from; shift < 64; shift += 8) {
        size_t start[256] = {};
        for (const uint64_t w : words)
            ++start[(w >> shift) & 0xff];
        if (start[(words[0] >> shift) & 0xff] == words.size())
            continue;
        size_t at = 0;
        for (size_t& s : start) {
            const size_t n = s;
            s = at;
            at += n;
        }
        for (const uint64_t w : words)
            scratch[start[(w >> shift) & 0xff]++] = w;
        words.swap(scratch);
    }
}

} // namespace

// The same selections without looking at every candidate each time. The winner is the first active
// candidate in the order of falling score (table order among equals): a candidate that is not
// active when a selection starts never becomes active again, and those a failed selection makes
// active again scored no more than its winner and lie after it, so one pass down that order finds
// every winner. A selection's outcome does not depend on the order it meets its rivals in (one
// rival winning the vote undoes the whole selection), so only candidates whose overlap columns can
// meet the winner's are looked at, found through the candidates ordered by their overlap's left
// column.
int Competition(OcrReader* rd) {
    static CTimingStatistic* const statistic =
        RegisterTimingStatistic("OCRRead::ReadAtSettings::Competition");
    CCpuTimingScope timing(statistic);
    OcrCandidate* cands = rd->candidates;
    const int32_t first = rd->candidateStart, end = rd->candidateCount;
    // Both orders sort single words: a candidate's index (below 2^24) in the low bits breaks ties
    // by table order. By falling score: the score's bits made to rise with it, then inverted (the
    // two zeros made one, as they compare equal). By the overlap's left column: the column moved to
    // be positive (a column and a font offset stay within 2^33 of zero).
    static_assert(kOcrCandidateCapacity < (1 << 24));
    constexpr int64_t kLeftBias = int64_t(1) << 39;
    auto leftKey = [](int64_t left, uint64_t low) { return uint64_t(left + kLeftBias) << 24 | low; };
    std::vector<uint64_t> order;
    std::vector<uint64_t> byLeft;
    order.reserve(size_t(end > first ? end - first : 0));
    byLeft.reserve(order.capacity());
    int64_t widest = INT64_MIN; // overlap right less left, over the candidates
    for (int32_t i = first; i < end; ++i) {
        const OcrCandidate& c = cands[i];
        if (c.status != kCandActive)
            continue;
        if (c.node < 0 || c.score != c.score)
            return CompetitionInTableOrder(rd);
        uint32_t bits;
        const float score = c.score == 0 ? 0.0f : c.score;
        std::memcpy(&bits, &score, sizeof bits);
        bits = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
        order.push_back(uint64_t(~bits) << 32 | uint32_t(i));
        const int32_t* o = rd->nodes[c.node].overlap;
        byLeft.push_back(leftKey(int64_t(c.col) + o[1], uint64_t(i)));
        widest = std::max(widest, int64_t(o[3]) - int64_t(o[1]));
    }
    std::vector<uint64_t> scratch;
    SortWordsAbove(order, 32, scratch);
    SortWordsAbove(byLeft, 24, scratch);
    std::vector<int32_t> marked; // candidates of the current selection
    size_t next = 0;
    for (;;) {
        while (next < order.size() && cands[int32_t(uint32_t(order[next]))].status != kCandActive)
            ++next;
        if (next == order.size())
            return 0;
        const int32_t best = int32_t(uint32_t(order[next]));
        if (const int rc = BudgetCheck(&rd->context->budget))
            return rc;
        OcrCandidate& w = cands[best];
        const int32_t* ow = rd->nodes[w.node].overlap;
        // A rival's overlap meets the winner's columns only when its left column lies in
        // [winner's left - widest, winner's right].
        const int64_t from = int64_t(w.col) + ow[1] - widest, to = int64_t(w.col) + ow[3];
        auto at = std::lower_bound(byLeft.begin(), byLeft.end(), leftKey(from, 0));
        const uint64_t past = leftKey(to + 1, 0);
        bool rejected = false;
        marked.clear();
        for (; at != byLeft.end() && *at < past && !rejected; ++at) {
            const int32_t i = int32_t(*at & 0xffffffu);
            OcrCandidate& c = cands[i];
            if (i == best || c.status != kCandActive || !OverlapBoxesMeet(rd, c, w))
                continue;
            if (c.node == w.node || c.score < rd->fPP4 * w.score) {
                c.status = kCandInSelection | kCandSuppressed;
                marked.push_back(i);
            } else if (VoteForWinner(rd, w, c)) {
                c.status = kCandInSelection | kCandBeaten;
                marked.push_back(i);
            } else {
                for (const int32_t j : marked)
                    cands[j].status = kCandActive;
                w.status = kCandRejected;
                rejected = true;
            }
        }
        if (rejected)
            continue;
        w.status = kCandAccepted;
        if (rd->acceptedCount >= kOcrMaxResults)
            return kOcrTooManyCharacters;
        rd->accepted[rd->acceptedCount++] = best;
        for (const int32_t j : marked)
            cands[j].status &= ~kCandInSelection;
    }
}

int AddBlankCandidate(OcrReader* rd, int32_t row, int32_t col, int32_t status, int32_t* index) {
    if (rd->candidateCount >= kOcrCandidateCapacity)
        return kOcrTableFull;
    OcrCandidate& cand = rd->candidates[rd->candidateCount];
    cand = OcrCandidate{row, col, -1, 0, status, 0, 0, 0};
    *index = rd->candidateCount++;
    return 0;
}
