#include "codes/linear/one_d_reader.h"

#include "codes/linear/quiet_zone_search.h"
#include "imaging/profile/line_walk.h"

#include <algorithm>
#include <immintrin.h>
#include <climits>
#include <cstdlib>

int PatternKey(int widths, int base) {
    int w[6];
    for (int i = 5; i >= 0; --i, widths /= 10)
        w[i] = widths % 10;
    int key = 0;
    for (int k = 3; k >= 0; --k) {
        const int t = w[k] + w[k + 1] - 2;
        if (t < 0 || t >= base)
            return -1;
        key = key * base + t;
    }
    return key;
}

int COneDReader::Configure(const CReaderSettings& s) {
    m_identifierFlag = s.identifierFlag;
    m_flag2 = s.flag2;
    m_transmitCheck = s.transmitCheck;
    m_polarity = s.polarity;
    m_strict = s.strictQuietZone;
    m_step = s.polarity != 0 ? 2 : 1;
    return 0;
}

int COneDReader::FirstStart(const CCrossPtList& list, bool) const {
    if (m_polarity == 0 || list.m_count == 0)
        return 0;
    // Polarity 2 starts a forward list on a falling edge (dark bars on a light ground).
    const bool wantNegative = (m_polarity == 2) == (list.m_forward != 0);
    return (list[0] < 0) == wantNegative ? 0 : 1;
}

void COneDReader::LearnPolarity(const CCrossPtList& list, int flag) {
    if (m_polarity != 0 || list.m_count == 0)
        return;
    const bool negative = list[list.m_start] < 0;
    m_polarity = negative != (flag == 0) ? 2 : 1;
}

namespace {
// Positions in 64 bits: a list read from outside may hold any 32-bit value.
int64_t Position(int32_t c) {
    return c < 0 ? -int64_t(c) : int64_t(c);
}
int64_t Distance(int32_t a, int32_t b) {
    const int64_t d = Position(a) - Position(b);
    return d < 0 ? -d : d;
}
} // namespace

namespace {
// CharValue for a symbology's modules per character, base and table.
int CharValueAt(const int32_t* e, int m, int base, const uint8_t* table, int32_t& charWidth) {
    const int64_t w = Distance(e[6], e[0]);
    charWidth = static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX));
    if (w <= 0 || !table)
        return -1;
    int index = 0;
    for (int i = 3; i >= 0; --i) {
        // Rounded to whole modules: half a character width added before the division.
        const int64_t t = (w / 2 + Distance(e[i + 2], e[i]) * m) / w - 2;
        if (t < 0 || t >= base)
            return -1;
        index = index * base + static_cast<int>(t);
    }
    const int v = table[index];
    return v == 0xFF ? -1 : v;
}
} // namespace

int CBarcode1D_F4L::CharValue(const int32_t* e) {
    return CharValueAt(e, ModulesPerChar(), m_base, m_table, m_charWidth);
}

CBarcode1D_F4L::StartKeys CBarcode1D_F4L::FindStartKeys(const uint8_t* table, int base,
                                                        bool (*isStart)(int)) {
    StartKeys keys;
    keys.table = table;
    keys.base = base;
    const int size = base * base * base * base;
    for (int index = 0; index < size; ++index) {
        if (table[index] == 0xFF || !isStart(table[index]))
            continue;
        if (keys.count == 4) {
            keys.table = nullptr; // too many to be worth it: the plain value is taken
            return keys;
        }
        for (int d = 3, rest = index; d >= 0; --d, rest /= base)
            keys.digits[keys.count][d] = static_cast<uint8_t>(rest % base);
        keys.index[keys.count++] = index;
    }
    int next = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int d = 0; d < 4; ++d) {
            bool same = keys.count > 0;
            for (int k = 1; k < keys.count; ++k)
                same = same && keys.digits[k][d] == keys.digits[0][d];
            if (same == (pass == 0))
                keys.order[next++] = static_cast<uint8_t>(d);
            if (same && pass == 0)
                ++keys.shared;
        }
    return keys;
}

namespace {
// StartCharValue with the modules per character given: the start search asks once a line.
inline int StartValueAt(const int32_t* e, const CBarcode1D_F4L::StartKeys& keys, int m, const uint8_t* table,
                        int32_t& charWidth) {
    const int64_t w = Distance(e[6], e[0]);
    charWidth = static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX));
    if (w <= 0 || !table)
        return -1;
    // Each start key still matching the digits so far, one bit each. A digit d is what CharValue
    // divides out: (w / 2 + distance * m) / w - 2, here compared against each key's digit's range.
    // The result does not depend on the order of the digits: the shared ones go first.
    for (int j = 0; j < keys.shared; ++j) {
        const int digit = keys.order[j], i = 3 - digit;
        const int64_t q = w / 2 + Distance(e[i + 2], e[i]) * m;
        const int64_t low = (keys.digits[0][digit] + 2) * w;
        if (q < low || q >= low + w)
            return -1;
    }
    unsigned matching = (1u << keys.count) - 1;
    for (int j = keys.shared; j < 4; ++j) {
        const int digit = keys.order[j], i = 3 - digit;
        const int64_t q = w / 2 + Distance(e[i + 2], e[i]) * m;
        for (int k = 0; k < keys.count; ++k) {
            const int64_t low = (keys.digits[k][digit] + 2) * w;
            if (q < low || q >= low + w)
                matching &= ~(1u << k);
        }
        if (!matching)
            return -1;
    }
    const int v = table[keys.index[__builtin_ctz(matching)]];
    return v == 0xFF ? -1 : v;
}
} // namespace

int CBarcode1D_F4L::StartCharValue(const int32_t* e, const StartKeys& keys) {
    return StartValueAt(e, keys, ModulesPerChar(), m_table, m_charWidth);
}

namespace {
// Width of the element between crossings i - 1 and i.
int64_t Gap(const CCrossPtList& list, int i) {
    return Distance(list[i], list[i - 1]);
}

// The space before a against its character: Gap(a) * m >= (its character's width) * q.
bool HoldsQuietBefore(const int32_t* e, int a, const QuietZoneRule& rule) {
    const int64_t width = std::min<int64_t>(Distance(e[a + 6], e[a]), INT32_MAX);
    return Distance(e[a], e[a - 1]) * rule.spaceFactor >= width * rule.widthFactor;
}
} // namespace

int CBarcode1D_F4L::FindStart(CCrossPtList& list) {
    const int m = ModulesPerChar();
    int a = FirstStart(list, false);
    while (a <= list.m_count - MinStartElements()) {
        if (list.m_count - a - 1 > 6) {
            const int v = CharValue(list.GetData() + a);
            if (v >= 0 && IsStartValue(v) &&
                (a == 0 || Gap(list, a) * m >= int64_t(m_charWidth) * m_searchQuiet[0])) {
                list.m_start = a;
                return 0;
            }
        }
        a += m_step;
    }
    return -11;
}

int CBarcode1D_F4L::FindStop(CCrossPtList& list) {
    const int m = ModulesPerChar();
    if (list.m_count - list.m_start < MinStartElements())
        return -2;
    m_values.clear();
    for (int i = list.m_start + m_startOffset; list.m_count - i > 6; i += 6) {
        const int v = CharValue(list.GetData() + i);
        if (v < 0)
            return -2;
        if (v == StopValue() && m_values.size() >= 2) {
            const int64_t w = m_charWidth;
            if (i + 8 < list.m_count && Gap(list, i + 8) * m < w * m_searchQuiet[1])
                return -2;
            if (i + 7 >= list.m_count)
                return -2; // the stop's final bar is missing
            list.m_end = i + 7;
            const int e = list.m_fractionBits;
            const int q = m_measureQuiet[0] > m_measureQuiet[1] ? m_measureQuiet[0] : m_measureQuiet[1];
            const int64_t margin = (((e == 0 ? 1 : 1 << (e - 1)) + (q * w + m / 2) / m) >> e) + 1;
            SetMargin(static_cast<int>(std::min<int64_t>(margin, INT32_MAX)));
            return 0;
        }
        m_values.push_back(static_cast<uint8_t>(v));
    }
    return -2;
}

int CBarcode1D_F4L::ReadFromStart(CCrossPtList& list, CZORString* out) {
    if (const int r = FindStop(list); r != 0)
        return r;
    if (!out)
        return 0;
    return DecodeData(*out);
}

// Every start candidate is tried in each direction, so that a false start in the clutter before
// a symbol does not hide the symbol after it.
int CBarcode1D_F4L::Decode(CCrossPtList& list, CZORString& out) {
    int last = -11;
    for (int direction = 0; direction < 2; ++direction) {
        if (direction == 1 && list.Reverse() != 0)
            return last == -11 ? -64 : last;
        const int m = ModulesPerChar();
        // Most positions begin no start character: their value is left at the first digit that
        // says so.
        const StartKeys* keys = GetStartKeys();
        if (keys && (keys->table != m_table || keys->base != m_base))
            keys = nullptr;
        const int minElements = MinStartElements();
        // Single steps over narrow positions skip the spaces too short for a quiet zone in blocks.
        const int lastStart = std::min(list.m_count - minElements, list.m_count - 8);
        const int q = m_searchQuiet[0];
        const bool blocks = m_step == 1 && m >= 0 && m < 16 && q >= 0 && q < 16 && LineWalkHasAvx2();
        const QuietZoneRule quietBefore{-1, 0, m, 0, 6, 0, 0, q, false, HoldsQuietBefore};
        for (int a = FirstStart(list, false); a <= lastStart; a += m_step) {
            if (a != 0 && blocks) {
                const int quiet = NextQuietZone(list.GetData(), a, lastStart, quietBefore);
                if (quiet != a) {
                    // As the plain walk leaves it: the width of the last character passed over.
                    m_charWidth = static_cast<int32_t>(
                        std::min<int64_t>(Distance(list[quiet + 5], list[quiet - 1]), INT32_MAX));
                    a = quiet;
                    if (a > lastStart)
                        break;
                }
            } else if (a != 0) {
                // The quiet zone before it first: a space as wide as the character's ten modules (five
                // short) is rare on a line, and its test needs only the width the value takes.
                const int64_t width = std::min<int64_t>(Distance(list[a + 6], list[a]), INT32_MAX);
                if (Gap(list, a) * m < width * m_searchQuiet[0]) {
                    m_charWidth = static_cast<int32_t>(width);
                    continue;
                }
            }
            const int v = keys ? StartValueAt(list.GetData() + a, *keys, m, m_table, m_charWidth)
                               : CharValue(list.GetData() + a);
            if (v < 0 || !IsStartValue(v))
                continue;
            list.m_start = a;
            last = ReadFromStart(list, &out);
            if (last == 0) {
                LearnPolarity(list, list.m_forward);
                return 0;
            }
        }
    }
    out = "";
    return last;
}

int CBarcode1D_F4L::Locate(CCrossPtList& list) {
    if (const int r = FindStart(list); r != 0) {
        if (list.Reverse() != 0)
            return -64;
        if (const int r2 = FindStart(list); r2 != 0)
            return r2;
        (void)r;
    }
    return FindStop(list);
}

CBarcode1D_F4L::StartRule CBarcode1D_F4L::GetStartRule() const {
    StartRule rule;
    rule.modules = ModulesPerChar();
    rule.quiet = m_searchQuiet[0];
    rule.minElements = MinStartElements();
    rule.base = m_base;
    rule.table = m_table;
    const StartKeys* keys = GetStartKeys();
    rule.keys = keys && keys->table == m_table && keys->base == m_base ? keys : nullptr;
    for (int v = 0; v < 256; ++v)
        rule.isStart[v] = IsStartValue(v);
    return rule;
}

namespace {
// Decode's test of the position whose character is w[1..7] and whose space before it ends at w[0]
// (first: the list's start, with no quiet zone asked).
bool TriesStartAt(const int32_t* w, bool first, const CBarcode1D_F4L::StartRule& r) {
    const int32_t* e = w + 1;
    if (!first) {
        const int64_t width = std::min<int64_t>(Distance(e[6], e[0]), INT32_MAX);
        if (Distance(e[0], e[-1]) * r.modules < width * r.quiet)
            return false;
    }
    int32_t charWidth = 0;
    const int v = r.keys ? StartValueAt(e, *r.keys, r.modules, r.table, charWidth)
                         : CharValueAt(e, r.modules, r.base, r.table, charWidth);
    return v >= 0 && r.isStart[v];
}
} // namespace

namespace {
// What every start the rules take asks of a position, tested eight positions at once before the
// rules themselves: the weakest rule's quiet zone, and the first digit each rule's start keys
// share (a rule without one asks nothing more). The character's element j lies at index
// position + step * j, the space before it ends at position - step.
struct StartScan {
    int step;
    int spaceFactor, widthFactor;
    int rules;           // 0: no digit is asked
    int digits[8];       // a rule's shared digits asked, 1 or 2
    int at[8][2];        // a digit's distance spans elements at .. at + 2
    int low[8][2];       // the digit + 2
    int modules[8];
};

inline bool StartCandidateAt(const int32_t* e, int i, const StartScan& r) {
    const int s = r.step;
    const int64_t width = std::min<int64_t>(Distance(e[i + 6 * s], e[i]), INT32_MAX);
    if (Distance(e[i], e[i - s]) * r.spaceFactor < width * r.widthFactor)
        return false;
    if (r.rules == 0)
        return true;
    const int64_t w = Distance(e[i + 6 * s], e[i]);
    for (int k = 0; k < r.rules; ++k) {
        bool all = true;
        for (int d = 0; d < r.digits[k]; ++d) {
            const int64_t q = w / 2 + Distance(e[i + s * (r.at[k][d] + 2)], e[i + s * r.at[k][d]]) * r.modules[k];
            const int64_t low = r.low[k][d] * w;
            all = all && q >= low && q < low + w;
        }
        if (all)
            return true;
    }
    return false;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i MagnitudesAt(const int32_t* p) {
    return _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Blocks whose positions all lie below 2^26 (every product then fits 32 bits: factors and digit
// bounds are kept below 32); a block with a wider one, and the tail, one by one.
[[gnu::target("avx2")]] int NextStartCandidateAvx2(const int32_t* e, int from, int last, const StartScan& r) {
    const int s = r.step;
    const __m256i wide = _mm256_set1_epi32(-(1 << 26));
    const __m256i spaceFactor = _mm256_set1_epi32(r.spaceFactor), widthFactor = _mm256_set1_epi32(r.widthFactor);
    const __m256i one = _mm256_set1_epi32(1);
    int i = from;
    for (; i + 7 <= last; i += 8) {
        const __m256i before = MagnitudesAt(e + i - s), first = MagnitudesAt(e + i),
                      end = MagnitudesAt(e + i + 6 * s);
        __m256i any = _mm256_or_si256(_mm256_or_si256(before, first), end);
        const __m256i w = _mm256_abs_epi32(_mm256_sub_epi32(end, first));
        const __m256i space = _mm256_mullo_epi32(_mm256_abs_epi32(_mm256_sub_epi32(first, before)), spaceFactor);
        // space >= width * factor, as space > width * factor - 1
        __m256i may = _mm256_cmpgt_epi32(space, _mm256_sub_epi32(_mm256_mullo_epi32(w, widthFactor), one));
        if (r.rules > 0 && !_mm256_testz_si256(may, may)) {
            const __m256i half = _mm256_srli_epi32(w, 1);
            __m256i starts = _mm256_setzero_si256();
            for (int k = 0; k < r.rules; ++k) {
                __m256i all = may;
                for (int d = 0; d < r.digits[k]; ++d) {
                    const __m256i a = MagnitudesAt(e + i + s * r.at[k][d]),
                                  b = MagnitudesAt(e + i + s * (r.at[k][d] + 2));
                    any = _mm256_or_si256(any, _mm256_or_si256(a, b));
                    const __m256i q = _mm256_add_epi32(
                        half, _mm256_mullo_epi32(_mm256_abs_epi32(_mm256_sub_epi32(b, a)), _mm256_set1_epi32(r.modules[k])));
                    const __m256i low = _mm256_mullo_epi32(w, _mm256_set1_epi32(r.low[k][d]));
                    all = _mm256_and_si256(all, _mm256_and_si256(_mm256_cmpgt_epi32(q, _mm256_sub_epi32(low, one)),
                                                                 _mm256_cmpgt_epi32(_mm256_add_epi32(low, w), q)));
                }
                starts = _mm256_or_si256(starts, all);
            }
            may = starts;
        }
        // The magnitude of INT32_MIN stays negative and so counts as wide.
        if (!_mm256_testz_si256(any, wide)) {
            for (int k = i; k < i + 8; ++k)
                if (StartCandidateAt(e, k, r))
                    return k;
            continue;
        }
        if (const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(may)))
            return i + __builtin_ctz(unsigned(mask));
    }
    for (; i <= last; ++i)
        if (StartCandidateAt(e, i, r))
            return i;
    return last + 1;
}

// The first position in [from, last] where a start may be tried, last + 1 when none.
int NextStartCandidate(const int32_t* e, int from, int last, const StartScan& r) {
    if (LineWalkHasAvx2())
        return NextStartCandidateAvx2(e, from, last, r);
    for (int i = from; i <= last; ++i)
        if (StartCandidateAt(e, i, r))
            return i;
    return last + 1;
}
} // namespace

unsigned CBarcode1D_F4L::TriedStarts(const CCrossPtList& list, const StartRule* const* rules, int n,
                                     const int32_t* extent) {
    const unsigned all = (1u << n) - 1;
    const int count = list.m_count;
    const int32_t* e = list.GetData();
    int last[8], maxLast = -1, weakest = 0;
    for (int k = 0; k < n; ++k) {
        last[k] = std::min(count - rules[k]->minElements, count - 8);
        maxLast = std::max(maxLast, last[k]);
        // The rule asking the least of a space: a position no quiet zone of it holds at holds none.
        if (int64_t(rules[k]->quiet) * rules[weakest]->modules < int64_t(rules[weakest]->quiet) * rules[k]->modules)
            weakest = k;
    }
    if (maxLast < 0 || !e)
        return 0;
    // Reversed, the list's distances stay as they are when every magnitude lies within the
    // profile: the reversed list is then read here from the forward one.
    const int64_t full = int64_t(list.m_length) << list.m_fractionBits;
    if (full < 1 || full > INT32_MAX)
        return all;
    int32_t least, greatest;
    if (extent) {
        least = extent[0];
        greatest = extent[1];
    } else {
        list.Extent(least, greatest);
    }
    if (least < -full || greatest > full)
        return all;
    unsigned tried = 0;
    // One position in one direction: w[0] the crossing before it, w[1..7] its character.
    const auto judge = [&](const int32_t* w, int a) {
        for (int k = 0; k < n; ++k)
            if (!(tried >> k & 1) && a <= last[k] && TriesStartAt(w, a == 0, *rules[k]))
                tried |= 1u << k;
        return tried == all;
    };
    int32_t w[8];
    // The first position of each direction asks no quiet zone.
    w[0] = 0;
    std::copy(e, e + 7, w + 1);
    if (judge(w, 0))
        return tried;
    for (int k = 0; k < 7; ++k)
        w[k + 1] = e[count - 1 - k];
    if (judge(w, 0))
        return tried;
    if (maxLast < 1)
        return tried;
    StartScan scan;
    scan.spaceFactor = rules[weakest]->modules;
    scan.widthFactor = rules[weakest]->quiet;
    scan.rules = n;
    bool blocks = scan.spaceFactor >= 0 && scan.spaceFactor < 16 && scan.widthFactor >= 0 && scan.widthFactor < 16;
    for (int k = 0; k < n; ++k) {
        const StartKeys* keys = rules[k]->keys;
        // A digit d the start keys share: (w / 2 + distance * modules) / w - 2 == d for every start.
        scan.digits[k] = keys && keys->count > 0 ? std::min(keys->shared, 2) : 0;
        if (scan.digits[k] == 0)
            scan.rules = 0; // a rule that takes any character: no digit is asked of any
        scan.modules[k] = rules[k]->modules;
        blocks = blocks && rules[k]->modules >= 0 && rules[k]->modules < 16;
        for (int d = 0; d < scan.digits[k]; ++d) {
            const int digit = keys->order[d];
            scan.at[k][d] = 3 - digit;
            scan.low[k][d] = keys->digits[0][digit] + 2;
            blocks = blocks && scan.low[k][d] < 30;
        }
    }
    const auto next = [&](int from, int to) {
        return blocks ? NextStartCandidate(e, from, to, scan) : [&] {
            for (int i = from; i <= to; ++i)
                if (StartCandidateAt(e, i, scan))
                    return i;
            return to + 1;
        }();
    };
    // Forward: the space before a against the character from a.
    scan.step = 1;
    for (int a = next(1, maxLast); a <= maxLast; a = next(a + 1, maxLast))
        if (judge(e + a - 1, a))
            return tried;
    // Reversed: position a is the crossing b = count - 1 - a, the space after it against the
    // character before it.
    scan.step = -1;
    const int from = count - 1 - maxLast, to = count - 2;
    for (int b = next(from, to); b <= to; b = next(b + 1, to)) {
        for (int k = 0; k < 8; ++k)
            w[k] = e[b + 1 - k];
        if (judge(w, count - 1 - b))
            return tried;
    }
    return tried;
}

void COneDReader::SetQuietRatios(const CCrossPtList& list, double unit) {
    // The requirement in pixels decides whether the ratios mean anything at this resolution.
    const double pixel = double(1 << list.m_fractionBits);
    const double need1 = unit * m_measureQuiet[0], need2 = unit * m_measureQuiet[1];
    if (!(need1 / pixel >= 1) || !(need2 / pixel >= 1)) {
        m_quietRatio[0] = m_quietRatio[1] = 0;
        return;
    }
    const int s = list.m_start, e = list.m_end;
    m_quietRatio[0] = s <= 0 ? 1.0f : static_cast<float>(double(Distance(list[s], list[s - 1])) / need1);
    m_quietRatio[1] =
        e + 1 >= list.m_count ? 1.0f : static_cast<float>(double(Distance(list[e + 1], list[e])) / need2);
}

int CBarcode1D_F4L::MeasureQuality(CCrossPtList& list) {
    if (!list.GetData() || list.m_start < 0 || list.m_end >= list.m_count || list.m_end - list.m_start < 7)
        return -2;
    int64_t widthSum = 0;
    int characters = 0;
    float smallest = 1.0f;
    for (int i = list.m_start; i + 7 <= list.m_end; i += 6) {
        if (const int r = CharMargin(list.GetData() + i, widthSum); r != 0)
            return r;
        smallest = std::min(smallest, m_charMargin);
        ++characters;
    }
    m_decodability = smallest;
    const double module = double(widthSum) / characters / ModulesPerChar();
    SetQuietRatios(list, module);
    return 0;
}
