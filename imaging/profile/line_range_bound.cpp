/*
 * Bounds how far the grey values along a line can spread without sampling it, and finds the exact
 * extremes of samples already taken. Build reduces the window to tiles and merges them into two
 * tables of long blocks, one for mostly level lines and one for mostly upright ones. Bound then
 * walks the blocks a line passes through and joins their ranges. Since blocks also hold pixels off
 * the line, its answer can be too large. Build has to succeed first; until then Bound answers 255.
 */
#include "imaging/profile/line_range_bound.h"

#include "imaging/geometry/line_math.h"
#include "imaging/pixel/byte_lanes.h"
#include "imaging/profile/sample_image.h"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Must equal 1 << kAcross, because Bound finds a tile row by shifting with kAcross.
constexpr int kTile = 16;

// Least and greatest value of one tile of at most 16 x 16 pixels.
void TileRange(const CSampleImage& image, int x0, int y0, int x1, int y1, uint8_t& least, uint8_t& greatest) {
#if defined(__SSE2__)
    // Only tiles of full width use the 16-byte load; a narrower one at the right edge would be
    // read past the window.
    if (x1 - x0 + 1 == kTile) {
        __m128i lo = _mm_set1_epi8(-1), hi = _mm_setzero_si128();
        for (int y = y0; y <= y1; ++y) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image.rows[y] + x0));
            lo = _mm_min_epu8(lo, v);
            hi = _mm_max_epu8(hi, v);
        }
        least = static_cast<uint8_t>(HorizontalMin(lo));
        greatest = static_cast<uint8_t>(HorizontalMax(hi));
        return;
    }
#endif
    int lo = 255, hi = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            lo = std::min<int>(lo, image.rows[y][x]);
            hi = std::max<int>(hi, image.rows[y][x]);
        }
    least = static_cast<uint8_t>(lo);
    greatest = static_cast<uint8_t>(hi);
}

#if defined(__x86_64__)
// Two lanes of 32 at a time, then the last 32 again: a sample taken twice moves neither end.
[[gnu::target("avx2")]] void SampleExtremes32(const uint8_t* samples, int count, int& least, int& greatest) {
    // Needs at least 32 samples, as the final load starts at count - 32. For 100 samples the loads
    // cover 0 to 63, 64 to 95 and 68 to 99.
    __m256i lo0 = _mm256_set1_epi8(-1), hi0 = _mm256_setzero_si256(), lo1 = lo0, hi1 = hi0;
    int i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i + 32));
        lo0 = _mm256_min_epu8(lo0, a);
        hi0 = _mm256_max_epu8(hi0, a);
        lo1 = _mm256_min_epu8(lo1, b);
        hi1 = _mm256_max_epu8(hi1, b);
    }
    if (i + 32 <= count) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
        lo0 = _mm256_min_epu8(lo0, a);
        hi0 = _mm256_max_epu8(hi0, a);
    }
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + count - 32));
    lo0 = _mm256_min_epu8(_mm256_min_epu8(lo0, lo1), a);
    hi0 = _mm256_max_epu8(_mm256_max_epu8(hi0, hi1), a);
    const __m128i lo = _mm_min_epu8(_mm256_castsi256_si128(lo0), _mm256_extracti128_si256(lo0, 1));
    const __m128i hi = _mm_max_epu8(_mm256_castsi256_si128(hi0), _mm256_extracti128_si256(hi0, 1));
    least = HorizontalMin(lo);
    greatest = HorizontalMax(hi);
}
#endif

} // namespace

// Picks the widest path the processor and the count allow. No samples give least 255 and greatest
// 0, so the difference is then negative.
void SampleExtremes(const uint8_t* samples, int count, int& least, int& greatest) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    if (avx2 && count >= 32) {
        SampleExtremes32(samples, count, least, greatest);
        return;
    }
#endif
#if defined(__SSE2__)
    if (count >= 16) {
        ByteRange16(samples, count, nullptr, least, greatest);
        return;
    }
#endif
    least = 255;
    greatest = 0;
    for (int i = 0; i < count; ++i) {
        least = std::min<int>(least, samples[i]);
        greatest = std::max<int>(greatest, samples[i]);
    }
}

bool CLineRangeBound::Build(const CSampleImage& image) {
    // Clearing both tables first means that a failed Build leaves Bound answering 255, not ranges
    // of an earlier image.
    m_level = {};
    m_upright = {};
    const CIntRect& w = image.window;
    if (!image.rows || w.x1 < w.x0 || w.y1 < w.y0)
        return false;
    m_window = w;
    const int width = w.x1 - w.x0 + 1, height = w.y1 - w.y0 + 1;
    // Square tiles first; a block is the range of the tiles it spans.
    const int tx = (width + kTile - 1) / kTile, ty = (height + kTile - 1) / kTile;
    std::vector<uint8_t> least(size_t(tx) * ty), greatest(size_t(tx) * ty);
    for (int j = 0; j < ty; ++j)
        for (int i = 0; i < tx; ++i) {
            const int x0 = w.x0 + i * kTile, y0 = w.y0 + j * kTile;
            // Window edges are inclusive, and the last tile may be cut short: a width of 100 gives
            // 7 tiles, the last 4 pixels wide.
            TileRange(image, x0, y0, std::min<int>(w.x1, x0 + kTile - 1), std::min<int>(w.y1, y0 + kTile - 1),
                      least[size_t(j) * tx + i], greatest[size_t(j) * tx + i]);
        }
    constexpr int kPerBlock = 1 << (kAlong - kAcross);
    // Each entry packs the least value in its low byte and the greatest in its high byte. Level
    // tables run along x and upright ones along y, so the same merge serves both with the tile
    // indices swapped.
    const auto merge = [&](Blocks& b, bool levelBlocks) {
        const int tilesAlong = levelBlocks ? tx : ty;
        b.across = levelBlocks ? ty : tx;
        b.along = (tilesAlong + kPerBlock - 1) / kPerBlock;
        const size_t plane = size_t(b.along) * b.across;
        // Finds the largest power of two that fits across: 5 rows give 3 levels, whose entries
        // span 1, 2 and 4 rows.
        b.levels = 1;
        while ((2 << (b.levels - 1)) <= b.across)
            ++b.levels;
        // Least 255 with greatest 0 is the neutral range, which any tile merged into it replaces.
        b.ranges.assign(plane * b.levels, 0x00FF);
        for (int c = 0; c < b.across; ++c)
            for (int t = 0; t < tilesAlong; ++t) {
                const size_t tile = levelBlocks ? size_t(c) * tx + t : size_t(t) * tx + c;
                uint16_t& at = b.ranges[size_t(c) * b.along + t / kPerBlock];
                at = static_cast<uint16_t>(std::min<int>(at & 0xFF, least[tile]) |
                                           std::max<int>(at >> 8, greatest[tile]) << 8);
            }
        // An entry joins two from the level below, set half its span apart. Two overlapping
        // entries of one level can then cover any run across: rows 0 to 4 are the 4-row entries at
        // 0 and 1.
        for (int level = 1; level < b.levels; ++level)
            for (int c = 0; c + (1 << level) <= b.across; ++c)
                for (int t = 0; t < b.along; ++t) {
                    const uint16_t u = b.ranges[plane * (level - 1) + size_t(c) * b.along + t];
                    const uint16_t v =
                        b.ranges[plane * (level - 1) + size_t(c + (1 << (level - 1))) * b.along + t];
                    b.ranges[plane * level + size_t(c) * b.along + t] =
                        static_cast<uint16_t>(std::min(u & 0xFF, v & 0xFF) | std::max(u >> 8, v >> 8) << 8);
                }
    };
    merge(m_level, true);
    merge(m_upright, false);
    return true;
}

// An answer within limit is a true upper bound for the whole line. One above limit may come from
// an early stop and says only that the limit is exceeded by the blocks seen so far. Ends outside
// the window give 255, the widest range bytes can have.
int CLineRangeBound::Bound(CPackedPoint a, CPackedPoint b, int limit) const {
    if (m_level.along == 0 || !IsPackedPointInRect(a, m_window) || !IsPackedPointInRect(b, m_window))
        return 255;
    const int dx = b.x - a.x, dy = b.y - a.y;
    const bool xMajor = std::abs(dx) >= std::abs(dy);
    const int major = xMajor ? std::abs(dx) : std::abs(dy), minor = xMajor ? std::abs(dy) : std::abs(dx);
    // A window's lines are far shorter; beyond 2^15 the steps across would not fit an int.
    if (major > 32767)
        return 255;
    const Blocks& blocks = xMajor ? m_level : m_upright;
    // Along the major axis and across it, from the window's corner.
    const int m0 = xMajor ? a.x - m_window.x0 : a.y - m_window.y0;
    const int n0 = xMajor ? a.y - m_window.y0 : a.x - m_window.x0;
    const int sm = (xMajor ? dx : dy) < 0 ? -1 : 1, sn = (xMajor ? dy : dx) < 0 ? -1 : 1;
    const int along = blocks.along;
    const uint16_t* ranges = blocks.ranges.data();
    int lo = 255, hi = 0;
    // If a block were 64 long, a start at 70 would leave it after sample 57 going up (pixel 127)
    // and after sample 6 going down (pixel 64).
    int block = m0 >> kAlong;
    // The last sample in the first block; every further block holds 1 << kAlong more.
    int last = std::min(major, sm > 0 ? ((block + 1) << kAlong) - 1 - m0 : m0 - (block << kAlong));
    // This also takes a line of a single point, so major is above zero in the divisions further
    // down.
    if (minor == 0) {
        // One row of blocks.
        const uint16_t* row = ranges + size_t(n0 >> kAcross) * along;
        for (;;) {
            lo = std::min<int>(lo, row[block] & 0xFF);
            hi = std::max<int>(hi, row[block] >> 8);
            if (hi - lo > limit || last >= major)
                break;
            block += sm;
            last = std::min(major, last + (1 << kAlong));
        }
        return std::max(hi - lo, 0);
    }
    // Sample i > 0 reads the pixel across(i) = (i * minor - 1) / major steps across and its
    // neighbour one step further; sample 0 reads the start pixel. The samples in one block along
    // read across from their first one's step to one past their last one's. across(last) is
    // carried from block to block as quotient and remainder, without a division per block.
    const auto floorDiv = [major](int64_t v, int& q, int& r) {
        q = static_cast<int>(v >= 0 ? v / major : -((-v + major - 1) / major));
        r = static_cast<int>(v - int64_t(q) * major);
    };
    int q, r;
    floorDiv(int64_t(last) * minor - 1, q, r);
    // A full block adds 1 << kAlong samples, which raises the numerator by minor << kAlong; this
    // is that rise split into quotient and remainder.
    const int stepQ = (minor << kAlong) / major, stepR = (minor << kAlong) % major;
    int k0 = 0;
    for (;;) {
        // With major 10 and minor 4, sample 5 has 19 / 10 = 1 and reads steps 1 and 2. The step
        // stays at or below minor, so the rows lie between those of the two ends.
        const int k1 = last == 0 ? 0 : q + 1;
        int c0 = (n0 + sn * k0) >> kAcross, c1 = (n0 + sn * k1) >> kAcross;
        // Going toward smaller coordinates the first step has the larger row, and the run is
        // looked up in rising order.
        if (c0 > c1)
            std::swap(c0, c1);
        const uint16_t run = blocks.Run(block, c0, c1);
        lo = std::min<int>(lo, run & 0xFF);
        hi = std::max<int>(hi, run >> 8);
        if (hi - lo > limit || last >= major)
            break;
        // across(last + 1): minor <= major, so at most one more step.
        k0 = q + (r + minor >= major ? 1 : 0);
        // The next block begins with sample last + 1, so k0 had to be taken from the old quotient
        // and remainder before they change here.
        block += sm;
        if (last + (1 << kAlong) >= major) {
            // across(major) is minor - 1 with remainder major - 1.
            last = major;
            q = minor - 1;
            r = major - 1;
        } else {
            last += 1 << kAlong;
            q += stepQ;
            r += stepR;
            // Both remainders are below major, so their sum holds at most one extra whole step.
            if (r >= major) {
                r -= major;
                ++q;
            }
        }
    }
    return std::max(hi - lo, 0);
}
