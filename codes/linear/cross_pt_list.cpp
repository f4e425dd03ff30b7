#include "codes/linear/cross_pt_list.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <new>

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

// The crossing between the extreme at i and the later one at k, at their midpoint level,
// interpolated between the two samples around it.
int CCrossPtList::Record(const unsigned char* p, int i, int k) {
    const int s = m_fractionBits;
    const int b = p[i], a = p[k];
    if (b < a) {
        const int m = (b << s) + ((a - b) << s) / 2;
        int j = i + 1;
        while (j < k && p[j] < (m >> s))
            ++j;
        const int g = p[j - 1], h = p[j];
        const int pos = h == g ? (j << s) : Quotient((h - g + 1) / 2 + m - (g << s), h - g) + ((j - 1) << s);
        return Add(pos);
    }
    const int m = (a << s) + ((b - a) << s) / 2;
    int j = i + 1;
    while (j < k && p[j] > (m >> s))
        ++j;
    const int g = p[j - 1], h = p[j];
    const int pos = g == h ? (j << s) : Quotient((g << s) + (g - h + 1) / 2 - m, g - h) + ((j - 1) << s);
    return Add(-pos);
}

namespace {
// Walks the profile from its first sample, following the running extreme of the current state
// (light: the maximum, dark: the minimum) until a sample leaves it, then calls record with the
// previous and the current extreme and switches. Each state runs its own loop: the extreme's update
// is a select and the only branch taken rarely is the state change.
template <class LeavesLight, class LeavesDark, class Record>
int WalkExtremes(const unsigned char* p, int n, bool light, LeavesLight leavesLight, LeavesDark leavesDark,
                 Record record) {
    int extreme = 0, previous = -1, value = p[0];
    for (int i = 1; i < n; ++i) {
        if (light) {
            for (; i < n; ++i) {
                const int v = p[i];
                // A new maximum never leaves the light state, so the update may come first.
                const bool higher = v > value;
                value = higher ? v : value;
                extreme = higher ? i : extreme;
                if (leavesLight(v, value))
                    break;
            }
        } else {
            for (; i < n; ++i) {
                const int v = p[i];
                const bool lower = v < value;
                value = lower ? v : value;
                extreme = lower ? i : extreme;
                if (leavesDark(v, value))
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
} // namespace

int CCrossPtList::FindByLevel(const unsigned char* p, int n, int level, int fractionBits) {
    if (!p || n < 2)
        return -75;
    Reset(fractionBits, n);
    // The light state starts at or above the level and only rises, the dark one below it and only
    // falls, so a sample beyond the hysteresis is never a new extreme.
    return WalkExtremes(
        p, n, p[0] >= level, [&](int v, int) { return v < level - kHysteresis; },
        [&](int v, int) { return v >= level + kHysteresis; },
        [&](int from, int to) { return Record(p, from, to); });
}

int CCrossPtList::FindByEdges(const unsigned char* p, int n, int amplitude, int fractionBits) {
    if (!p || n < 2 || amplitude < 2)
        return -75;
    Reset(fractionBits, n);
    const int c = p[0];
    bool light;
    if (c + amplitude >= 255) {
        light = true;
    } else if (c - amplitude < 0) {
        light = false;
    } else {
        int i = 1;
        while (i < n && p[i] < c + amplitude && p[i] >= c - amplitude)
            ++i;
        if (i == n)
            return 0; // never leaves the band: nothing crosses
        light = p[i] < c - amplitude;
    }
    return WalkExtremes(
        p, n, light, [&](int v, int extreme) { return v < extreme - amplitude; },
        [&](int v, int extreme) { return v >= extreme + amplitude; },
        [&](int from, int to) { return Record(p, from, to); });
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
    // A list from outside may hold any value: the mirror is taken in 64 bits and kept in range.
    const int64_t full = int64_t(m_length) * (int64_t(1) << m_fractionBits);
    const auto mirror = [full](int32_t c) {
        return Saturated(c < 0 ? full - Magnitude(c) : -(full - Magnitude(c)));
    };
    for (int i = 0, j = m_count - 1; i <= j; ++i, --j) {
        const int32_t a = m_crossings[i], b = m_crossings[j];
        m_crossings[i] = mirror(b);
        m_crossings[j] = mirror(a);
    }
    m_forward ^= 1;
    return 0;
}
