#include "codes/linear/code39.h"

#include "codes/linear/quiet_zone_search.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace {

// Positions in 64 bits: a list read from outside may hold any 32-bit value.
int64_t Position(int32_t c) {
    return c < 0 ? -int64_t(c) : int64_t(c);
}
int64_t Distance(int32_t a, int32_t b) {
    const int64_t d = Position(a) - Position(b);
    return d < 0 ? -d : d;
}
// Width of element k of the edges from e.
int64_t Width(const int32_t* e, int k) {
    return Distance(e[k + 1], e[k]);
}

// Indexed by the five bars' wide/narrow pattern, one table per wide space.
constexpr const char* kCode39BySpace[4] = {
    "!!!-!X*!!V !Z!!!!U.!Y!!!W!!!!!!!", // first space wide
    "!!!7!40!!29!6!!!!18!5!!!3!!!!!!!",
    "!!!G!DJ!!BI!F!!!!AH!E!!!C!!!!!!!",
    "!!!Q!NT!!LS!P!!!!KR!O!!!M!!!!!!!",
};
// No wide bar, three wide spaces: the shift characters, indexed by the space pattern.
constexpr char kCode39Shifts[] = "!!!!!!!%!!!+!/$!";
constexpr char kCode39Values[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

// Seven elements' wide/narrow pattern, first most significant, reduced to its low six bits.
constexpr char kCodabar[] = "!!50!!1!92bC-!D!!!4!!!!!$!A!!!!!36!!7!!!cB!!a!!:8!!!!!!!d!!/!!.+";

int Code39Value(char c) {
    const char* p = std::strchr(kCode39Values, c);
    return c != 0 && p ? static_cast<int>(p - kCode39Values) : -1;
}

bool IsCodabarStartStop(char c) {
    return c >= 'A' && c <= 'D';
}

int32_t ClampMargin(int64_t v) {
    return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

} // namespace

int Code39FullAscii(char shift, char letter) {
    if (letter < 'A' || letter > 'Z')
        return -1;
    const int k = letter - 'A';
    switch (shift) {
    case '$':
        return k + 1;
    case '%': {
        static constexpr int kPercent[26] = {27,  28,  29,   30,  31,  ';', '<', '=', '>',
                                             '?', '[', '\\', ']', '^', '_', '{', '|', '}',
                                             '~', 127, 0,    '@', '`', 127, 127, 127};
        return kPercent[k];
    }
    case '+':
        return 'a' + k;
    case '/':
        if (k <= 11)
            return '!' + k;
        if (letter == 'O')
            return '/';
        if (letter == 'Z')
            return ':';
        return -1;
    default:
        return -1;
    }
}

bool CBarcode1D_VCG::LeadingQuietZone(const CCrossPtList& list, int i) const {
    if (i == 0)
        return true;
    const int32_t* e = list.GetData() + i;
    return Distance(e[1], e[-1]) >= Width(e, 0) * m_searchQuiet[0];
}

namespace {

bool HoldsQuiet(const int32_t* e, int i, const QuietZoneRule& rule) {
    return Distance(e[i + 1], e[i - 1]) >= Width(e + i, 0) * rule.widthFactor;
}

} // namespace

int CBarcode1D_VCG::NextLeadingQuiet(const int32_t* e, int from, int last, int quiet) {
    // The space before i against its bar: |e[i+1] - e[i-1]| >= quiet * |e[i+1] - e[i]|.
    const QuietZoneRule rule{-1, 1, 1, 0, 1, 0, 0, quiet, false, HoldsQuiet};
    return NextQuietZone(e, from, last, rule);
}

int CBarcode1D_VCG::FindStart(CCrossPtList& list) {
    for (int direction = 0; direction < 2; ++direction) {
        if (direction == 1 && list.Reverse() != 0)
            return -64;
        for (int b = FirstStart(list, false); b <= list.m_count - MinElements(); b += m_step) {
            if (IsStartAt(list, b)) {
                list.m_start = b;
                return 0;
            }
        }
    }
    return -11;
}

// Every start candidate is tried in each direction, so that a false start in the clutter before
// a symbol does not hide the symbol after it.
template <class R> int CBarcode1D_VCG::DecodeAs(R& reader, CCrossPtList& list, CZORString& out) {
    out = "";
    if (!list.GetData())
        return -64;
    int last = -11;
    for (int direction = 0; direction < 2; ++direction) {
        if (direction == 1 && list.Reverse() != 0)
            return last == -11 ? -64 : last;
        const int lastStart = list.m_count - reader.MinElements();
        // Single steps pass the crossings without a quiet zone before them in blocks.
        const bool blocks =
            reader.m_step == 1 && reader.m_searchQuiet[0] >= 0 && reader.m_searchQuiet[0] < 16;
        for (int b = reader.FirstStart(list, false); b <= lastStart; b += reader.m_step) {
            if (b != 0 && blocks) {
                b = NextLeadingQuiet(list.GetData(), b, lastStart, reader.m_searchQuiet[0]);
                if (b > lastStart)
                    break;
            }
            if (!reader.IsStartAt(list, b))
                continue;
            list.m_start = b;
            last = reader.DecodeData(list, out);
            if (last == 0) {
                reader.LearnPolarity(list, list.m_forward);
                return 0;
            }
            // A wrong check character is the symbol's own verdict, not clutter.
            if (last == -4)
                break;
        }
        if (last == -4)
            break;
    }
    out = "";
    return last;
}

int CBarcode1D_VCG::Decode(CCrossPtList& list, CZORString& out) {
    return DecodeAs(*this, list, out);
}

int CCode39::Decode(CCrossPtList& list, CZORString& out) {
    return DecodeAs(*this, list, out);
}

int CCodabar::Decode(CCrossPtList& list, CZORString& out) {
    return DecodeAs(*this, list, out);
}

int CBarcode1D_VCG::Locate(CCrossPtList& list) {
    if (const int r = FindStart(list); r != 0)
        return r;
    CZORString scratch;
    return DecodeData(list, scratch);
}

int CCode39::Setup(const CReaderSettings& settings, int fullAscii, int checkRequired) {
    m_fullAscii = fullAscii ? 1 : 0;
    m_measureQuiet[0] = m_measureQuiet[1] = 10;
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    else
        SetShortQuietZone();
    m_checkRequired = checkRequired ? 1 : 0;
    return Configure(settings);
}

int CCode39::DecodeChar(const int32_t* e, char& c) {
    c = '!';
    const int64_t a = Distance(e[9], e[0]);
    int s = 0, p = 0;
    for (int k = 0; k < 9; ++k) {
        const int wide = 8 * Width(e, k) > a ? 1 : 0;
        if (k % 2 == 0)
            p = p * 2 + wide;
        else
            s = s * 2 + wide;
    }
    if (p == 0) {
        c = kCode39Shifts[s];
        m_pendingShift = static_cast<uint8_t>(c);
        return c == '!' ? -2 : 0;
    }
    int table;
    switch (s) {
    case 8:
        table = 0;
        break;
    case 4:
        table = 1;
        break;
    case 2:
        table = 2;
        break;
    case 1:
        table = 3;
        break;
    default:
        return -2;
    }
    c = kCode39BySpace[table][p];
    return c == '!' ? -2 : 0;
}

namespace {
// The elements' wide flags DecodeChar reads as '*', the only entry of its tables: bars 00110,
// the first space wide.
constexpr bool kCode39Star[9] = {false, true, false, false, true, false, true, false, false};
} // namespace

// The quiet zone before it, then DecodeChar's flags for the start character, element by element:
// most crossings fail at the first test.
bool CCode39::IsStartAt(const CCrossPtList& list, int i) {
    if (i < 0 || i + 9 >= list.m_count || !LeadingQuietZone(list, i))
        return false;
    const int32_t* e = list.GetData() + i;
    const int64_t a = Distance(e[9], e[0]);
    for (int k = 0; k < 9; ++k)
        if ((8 * Width(e, k) > a) != kCode39Star[k])
            return false;
    return true;
}

int CCode39::DecodeData(CCrossPtList& list, CZORString& out) {
    out = "";
    if (!list.GetData())
        return -64;
    int i = list.m_start;
    if (list.m_count < i + 30)
        return -2;
    const int32_t* e = list.GetData();
    int sum = 0, lastValue = 0;
    bool stop = false;
    m_pendingShift = 0;
    while (i + 9 < list.m_count) {
        const char before = static_cast<char>(m_pendingShift);
        char c;
        if (DecodeChar(e + i, c) != 0)
            return -2;
        const int next = i + 10;
        if (c == '*') {
            if (i != list.m_start) {
                const int64_t f = Distance(e[i + 7], e[i + 9]);
                if (i + 10 < list.m_count && Distance(e[i + 8], e[i + 10]) < ((f + 1) / 2) * m_searchQuiet[1])
                    break;
                const int q = std::max(m_measureQuiet[0], m_measureQuiet[1]);
                SetMargin(ClampMargin((((q * f + 1) / 2) >> list.m_fractionBits) + 1));
                if (m_fullAscii && before != 0)
                    out += before;
                stop = true;
                list.m_end = i + 9;
                break;
            }
            i = next;
            continue;
        }
        const int value = Code39Value(c);
        if (value < 0)
            return -2;
        sum += value;
        lastValue = value;
        const bool shift = c == '$' || c == '%' || c == '+' || c == '/';
        if (m_fullAscii && before != 0) {
            if (c >= 'A' && c <= 'Z') {
                const int byte = Code39FullAscii(before, c);
                if (byte < 0)
                    return -2;
                m_pendingShift = 0;
                if (byte != 0) // a NUL adds nothing to a text string
                    out += static_cast<char>(byte);
            } else if (!shift) {
                return -2;
            }
        } else if (!(m_fullAscii && shift)) {
            out += c;
            if (!m_fullAscii)
                m_pendingShift = 0;
        }
        i = next;
    }
    if (m_checkRequired && (sum - lastValue) % 43 != lastValue)
        return -4;
    if (!stop)
        return -2;
    if (m_identifierFlag) {
        int digit = m_checkRequired ? (m_transmitCheck ? 1 : 3) : 0;
        if (m_fullAscii)
            digit += 4;
        char id[4] = {']', 'A', static_cast<char>('0' + digit), 0};
        CZORString prefixed(id);
        prefixed += out;
        out = prefixed;
    }
    if (m_checkRequired && !m_transmitCheck) {
        const int n = out.GetLength();
        if (n > 0)
            out = out.Left(n - 1);
    }
    return 0;
}

int CCodabar::Setup(const CReaderSettings& settings) {
    m_measureQuiet[0] = m_measureQuiet[1] = 10;
    const int r = Configure(settings);
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    else
        SetShortQuietZone();
    return r;
}

namespace {
// A Codabar character's seven element widths and its wide thresholds for bars and spaces: five
// eighths of the widest of each.
struct CodabarWidths {
    int64_t w[7];
    int64_t lb, ls;
    explicit CodabarWidths(const int32_t* e) {
        int64_t widestBar = 0, widestSpace = 0;
        for (int k = 0; k < 7; ++k) {
            w[k] = Width(e, k);
            int64_t& widest = k % 2 == 0 ? widestBar : widestSpace;
            widest = std::max(widest, w[k]);
        }
        lb = (5 * widestBar + 7) / 8;
        ls = (5 * widestSpace + 7) / 8;
    }
    // Bar and space thresholds too far apart for one print: no character. Bar thresholds up to
    // about four times the space threshold pass, so that the three-wide-bar characters of a
    // symbol printed at any wide-to-narrow ratio from 2 to 3 are read.
    bool OnePrint() const {
        const double o = double(lb) * double(ls), r = double(lb - ls) * double(lb - ls);
        return 2 * r <= 5 * o;
    }
};
} // namespace

int CCodabar::DecodeChar(const int32_t* e, char& c) {
    c = '!';
    const CodabarWidths cw(e);
    const int64_t* w = cw.w;
    const int64_t lb = cw.lb, ls = cw.ls;
    if (!cw.OnePrint())
        return -2;
    int pattern = 0, nb = 0, ns = 0;
    for (int k = 0; k < 7; ++k) {
        const bool bar = k % 2 == 0;
        const bool wide = w[k] >= (bar ? lb : ls);
        if (wide)
            ++(bar ? nb : ns);
        pattern = pattern * 2 + (wide ? 1 : 0);
    }
    const bool valid = (nb == 1 && (ns == 1 || ns == 2)) || (nb == 3 && (ns == 0 || ns == 3));
    if (!valid)
        return -2;
    c = kCodabar[pattern & 63];
    return c == '!' ? -2 : 0;
}

namespace {
// DecodeChar's count of wide bars and spaces that make a character.
constexpr bool CodabarCounts(int pattern) {
    int nb = 0, ns = 0;
    for (int k = 0; k < 7; ++k)
        if ((pattern >> (6 - k)) & 1)
            ++(k % 2 == 0 ? nb : ns);
    return (nb == 1 && (ns == 1 || ns == 2)) || (nb == 3 && (ns == 0 || ns == 3));
}

// The seven-element patterns DecodeChar reads as a start or stop character, one bit each.
constexpr std::array<uint64_t, 2> kCodabarStarts = [] {
    std::array<uint64_t, 2> bits{};
    for (int pattern = 0; pattern < 128; ++pattern) {
        const char c = kCodabar[pattern & 63];
        if (CodabarCounts(pattern) && c >= 'A' && c <= 'D')
            bits[size_t(pattern >> 6)] |= uint64_t(1) << (pattern & 63);
    }
    return bits;
}();

// The wide/narrow patterns of the three spaces (first most significant) that some start has,
// one bit each.
constexpr uint8_t kCodabarStartSpaces = [] {
    uint8_t bits = 0;
    for (int pattern = 0; pattern < 128; ++pattern)
        if ((kCodabarStarts[size_t(pattern >> 6)] >> (pattern & 63)) & 1)
            bits |= uint8_t(1u << (((pattern >> 3) & 4) | ((pattern >> 2) & 2) | ((pattern >> 1) & 1)));
    return bits;
}();
} // namespace

// DecodeChar for a start: the same widths and thresholds, the pattern asked first, since at most
// crossings none of the four start characters begins.
bool CCodabar::IsStartAt(const CCrossPtList& list, int i) {
    if (i < 0 || i + 7 >= list.m_count)
        return false;
    // The quiet zone before it first: two widths, and few elements of a line follow a wide space.
    if (!LeadingQuietZone(list, i))
        return false;
    {
        // The spaces' part of the pattern first, against the same threshold as below.
        const int32_t* e = list.GetData() + i;
        const int64_t s1 = Width(e, 1), s3 = Width(e, 3), s5 = Width(e, 5);
        const int64_t ls = (5 * std::max({s1, s3, s5}) + 7) / 8;
        const int spaces = (s1 >= ls ? 4 : 0) | (s3 >= ls ? 2 : 0) | (s5 >= ls ? 1 : 0);
        if (!((kCodabarStartSpaces >> spaces) & 1))
            return false;
    }
    const CodabarWidths cw(list.GetData() + i);
    int pattern = 0;
    for (int k = 0; k < 7; ++k)
        pattern = pattern * 2 + (cw.w[k] >= (k % 2 == 0 ? cw.lb : cw.ls) ? 1 : 0);
    if (!((kCodabarStarts[size_t(pattern >> 6)] >> (pattern & 63)) & 1))
        return false;
    return cw.OnePrint();
}

int CCodabar::DecodeData(CCrossPtList& list, CZORString& out) {
    out = "";
    if (!list.GetData())
        return -64;
    if (list.m_count < list.m_start + 24)
        return -2;
    const int32_t* e = list.GetData();
    for (int i = list.m_start; i + 7 < list.m_count; i += 8) {
        char c;
        if (DecodeChar(e + i, c) != 0) {
            out += "!";
            return -2;
        }
        out += c;
        if (i == list.m_start || !IsCodabarStartStop(c))
            continue;
        const int64_t ref = c == 'B' ? Distance(e[i + 6], e[i + 4]) : Distance(e[i + 2], e[i]);
        if (i + 8 < list.m_count && Distance(e[i + 8], e[i + 6]) < ((ref + 1) / 2) * m_searchQuiet[1])
            return -2;
        const int q = std::max(m_measureQuiet[0], m_measureQuiet[1]);
        SetMargin(ClampMargin((((q * ref + 1) / 2) >> list.m_fractionBits) + 1));
        list.m_end = i + 7;
        if (m_identifierFlag) {
            CZORString prefixed("]F0");
            prefixed += out;
            out = prefixed;
        }
        return 0;
    }
    return -2;
}

namespace {
// A margin term n / d; a term whose elements are absent (d = 0) does not constrain the margin.
float Term(double n, double d) {
    return d == 0 ? 1.0f : static_cast<float>(n / d);
}
} // namespace

int CBarcode1D_VCG::MeasureQuality(CCrossPtList& list) {
    const int stride = 2 * m_elementsPerHalfChar;
    if (!list.GetData() || list.m_start < 0 || list.m_end >= list.m_count ||
        list.m_end - list.m_start < stride - 1)
        return -2;
    CNarrowStats stats;
    float smallest = 1.0f;
    for (int i = list.m_start; i + stride - 1 <= list.m_end; i += stride) {
        if (const int r = CharStats(list.GetData() + i, stats); r != 0)
            return r;
        smallest = std::min(smallest, m_charMargin);
    }
    m_decodability = smallest;
    double unit = 0;
    int kinds = 0;
    for (int k = 0; k < 2; ++k)
        if (stats.count[k] > 0) {
            unit += double(stats.sum[k]) / double(stats.count[k]);
            ++kinds;
        }
    SetQuietRatios(list, kinds ? unit / kinds : 0.0);
    return 0;
}

int CCode39::CharStats(const int32_t* e, CNarrowStats& stats) {
    const int64_t a = Distance(e[9], e[0]);
    int64_t wideCount = 0, wideSum = 0, wideSmallest = INT64_MAX;
    int64_t narrowCount = 0, narrowSum = 0, narrowLargest = 0;
    for (int k = 0; k < 9; ++k) {
        const int64_t w = Width(e, k);
        if (8 * w > a) {
            ++wideCount;
            wideSum += w;
            wideSmallest = std::min(wideSmallest, w);
        } else {
            ++narrowCount;
            narrowSum += w;
            narrowLargest = std::max(narrowLargest, w);
            const int kind = e[k] < 0 ? 0 : 1;
            ++stats.count[kind];
            stats.sum[kind] += w;
        }
    }
    const float wide = wideCount ? Term(double(8 * wideSmallest - a) * double(wideCount),
                                        double(8 * wideSum - a * wideCount))
                                 : 1.0f;
    const float narrow =
        Term(double(narrowCount) * double(a - 8 * narrowLargest), double(a * narrowCount - 8 * narrowSum));
    m_charMargin = std::min(wide, narrow);
    return 0;
}

int CCodabar::CharStats(const int32_t* e, CNarrowStats& stats) {
    int64_t w[7], widestBar = 0, widestSpace = 0;
    for (int k = 0; k < 7; ++k) {
        w[k] = Width(e, k);
        int64_t& widest = k % 2 == 0 ? widestBar : widestSpace;
        widest = std::max(widest, w[k]);
    }
    // Bars against five eighths of the widest.
    const int64_t t = 5 * widestBar;
    int64_t u = 0, b = 0, i = 0, sumWide = 0, v = INT64_MAX;
    for (int k = 0; k < 7; k += 2) {
        if (8 * w[k] <= t) {
            u += w[k];
            b = std::max(b, w[k]);
        } else {
            ++i;
            sumWide += w[k];
            v = std::min(v, w[k]);
        }
    }
    if (i != 1 && i != 3)
        return -2;
    const float f = Term(double(i) * double(8 * v - t), double(8 * sumWide - i * t));
    const float g = Term(double(4 - i) * double(t - 8 * b), double((4 - i) * t - 8 * u));
    // Spaces against five or three eighths of the widest, by the character's kind.
    const int64_t ts = (i == 1 ? 5 : 3) * widestSpace;
    int64_t j = 0, m = 0, wideSpaces = 0, k2 = 0, n = INT64_MAX;
    for (int k = 1; k < 7; k += 2) {
        if (8 * w[k] <= ts) {
            j += w[k];
            m = std::max(m, w[k]);
        } else {
            ++wideSpaces;
            k2 += w[k];
            n = std::min(n, w[k]);
        }
    }
    float q, r;
    if (i == 1) {
        q = wideSpaces ? Term(double(wideSpaces) * double(8 * n - ts), double(8 * k2 - wideSpaces * ts))
                       : 1.0f;
        r = Term(double(3 - wideSpaces) * double(ts - 8 * m), double((3 - wideSpaces) * ts - 8 * j));
    } else {
        q = 1.0f;
        r = wideSpaces ? Term(double(wideSpaces) * double(8 * n - ts), double(ts * (wideSpaces - 3) + 8 * j))
                       : 1.0f;
    }
    m_charMargin = std::min({g, f, r, q});
    stats.count[0] += 4 - i;
    stats.sum[0] += u;
    stats.count[1] += 3 - wideSpaces;
    stats.sum[1] += j;
    return 0;
}
