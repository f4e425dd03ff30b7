#include "codes/linear/one_d_reader.h"

#include "codes/linear/quiet_zone_search.h"
#include "imaging/profile/line_walk.h"

#include <algorithm>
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

int CBarcode1D_F4L::CharValue(const int32_t* e) {
    const int64_t w = Distance(e[6], e[0]);
    m_charWidth = static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX));
    if (w <= 0 || !m_table)
        return -1;
    const int m = ModulesPerChar();
    int index = 0;
    for (int i = 3; i >= 0; --i) {
        // Rounded to whole modules: half a character width added before the division.
        const int64_t t = (w / 2 + Distance(e[i + 2], e[i]) * m) / w - 2;
        if (t < 0 || t >= m_base)
            return -1;
        index = index * m_base + static_cast<int>(t);
    }
    const int v = m_table[index];
    return v == 0xFF ? -1 : v;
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
