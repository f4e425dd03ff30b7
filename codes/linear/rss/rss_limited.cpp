#include "codes/linear/rss/rss_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Check characters by value 0..88: the widths of their first twelve elements (the last two are
// 1 and 1).
const char* const kCheckPatterns[89] = {
    "111111111133", "111111111232", "111111111331", "111111121132", "111111121231", "111111131131",
    "111112111132", "111112111231", "111112121131", "111113111131", "111211111132", "111211111231",
    "111211121131", "111212111131", "111311111131", "121111111132", "121111111231", "121111121131",
    "121112111131", "121211111131", "131111111131", "111111112123", "111111112222", "111111112321",
    "111111122122", "111111122221", "111111132121", "111112112122", "111112112221", "111112122121",
    "111113112121", "111211112122", "111211112221", "111211122121", "111212112121", "111311112121",
    "121111112122", "121111112221", "121111122121", "121112112121", "121211112121", "131111112121",
    "111111113113", "111111113212", "111111123112", "111211113112", "121111113112", "111111211123",
    "111111211222", "111111211321", "111111221122", "111211211122", "111211211221", "111211221121",
    "111212211121", "111311211121", "121111211122", "121111211221", "121211211121", "111121111123",
    "111121111222", "111121111321", "111121121122", "111121121221", "111122111122", "121121111122",
    "121121111221", "121121121121", "121122111121", "121221111121", "131121111121", "112111111123",
    "112111111222", "112111111321", "112111121122", "112111121221", "112111131121", "112112111122",
    "112112111221", "112211111122", "211111111222", "211111111321", "211111121122", "211111121221",
    "211111131121", "211112111221", "211112121121", "211211111221", "211111112212",
};

struct LtdGroup {
    int oddTotal, oddWidest, evenWidest, t, sum;
};
const LtdGroup kGroups[7] = {{17, 6, 3, 28, 0},        {13, 5, 4, 728, 183064},   {9, 3, 6, 6454, 820064},
                             {15, 5, 4, 203, 1000776}, {11, 4, 5, 2408, 1491021}, {19, 8, 1, 1, 1979845},
                             {7, 1, 8, 16632, 1996939}};

int Whole(double x, double u) {
    return static_cast<int>(std::floor(x / u + 0.5));
}

// Value of a 26-module data character's modules m[0..13]; -1 when none.
int CharValue(const int* m) {
    int odd[7], even[7], oddSum = 0, evenSum = 0;
    for (int i = 0; i < 7; ++i) {
        odd[i] = m[2 * i];
        even[i] = m[2 * i + 1];
        oddSum += odd[i];
        evenSum += even[i];
    }
    if (oddSum + evenSum != 26)
        return -1;
    for (const LtdGroup& g : kGroups) {
        if (g.oddTotal != oddSum)
            continue;
        if (*std::max_element(odd, odd + 7) > g.oddWidest ||
            *std::max_element(even, even + 7) > g.evenWidest || *std::min_element(even, even + 7) != 1)
            return -1;
        return RssValue(odd, 7, g.oddWidest, true) * g.t + g.sum + RssValue(even, 7, g.evenWidest, false);
    }
    return -1;
}

// The widths of the left, check and right character (a, c, b) hold a symbol: the check character
// measured with the module size interpolated between the data characters, which keeps a tilted or
// perspective view in, spans 18 modules.
bool CharacterWidthsFit(int64_t a, int64_t c, int64_t b) {
    if (a <= 0 || b <= 0 || c <= 0)
        return false;
    const double cl = a / 2.0, cr = double(a + c) + b / 2.0, cc = double(a) + c / 2.0;
    const double perModule = 26.0 / a + (26.0 / b - 26.0 / a) * (cc - cl) / (cr - cl);
    const double checkModules = double(c) * perModule;
    return checkModules > 16.5 && checkModules < 19.5;
}
} // namespace

double CRSSLimitedReader::DecodeSymbol(const int64_t* raw) {
    int64_t a = 0, c = 0, b = 0;
    for (int i = 0; i < 14; ++i) {
        a += raw[i];
        c += raw[14 + i];
        b += raw[28 + i];
    }
    if (!CharacterWidthsFit(a, c, b))
        return -1;
    const double cl = a / 2.0, cr = double(a + c) + b / 2.0, cc = double(a) + c / 2.0;
    // Each element in hundredths of a module at its own centre: the module size runs linearly from
    // the left character's centre to the check character's and on to the right character's, so
    // that a view in perspective rounds every pair as a square one would.
    // The check character's elements first: its pattern refuses most places, before the data
    // characters' are scaled. The positions are sums of whole widths, exact in any order.
    double w[42];
    const auto scaled = [&](int from, int to, double at) {
        for (int i = from; i < to; ++i) {
            const double x = at + raw[i] / 2.0;
            at += double(raw[i]);
            const double scale = i < 14 ? 26.0 / a + (18.0 / c - 26.0 / a) * (x - cl) / (cc - cl)
                                        : 18.0 / c + (26.0 / b - 18.0 / c) * (x - cc) / (cr - cc);
            w[i] = 100.0 * double(raw[i]) * scale;
        }
    };
    scaled(14, 28, double(a));
    double sc = 0;
    for (int i = 0; i < 14; ++i)
        sc += w[14 + i];
    const double uc = sc / 18.0;
    if (w[26] + w[27] < 1.5 * uc || w[26] + w[27] > 2.5 * uc || w[24] + w[25] < 2.5 * uc)
        return -1;
    int check[14], left[14], right[14];
    check[13] = 1;
    for (int j = 12; j >= 0; --j)
        if ((check[j] = Whole(w[14 + j] + w[15 + j], uc) - check[j + 1]) < 1)
            return -1;
    scaled(0, 14, 0);
    scaled(28, 42, double(a + c));
    double sl = 0, sr = 0;
    for (int i = 0; i < 14; ++i) {
        sl += w[i];
        sr += w[28 + i];
    }
    const double ul = sl / 26.0, ur = sr / 26.0;
    left[13] = Whole(w[13] + w[14], ul) - check[0];
    if (left[13] < 1)
        return -1;
    for (int j = 12; j >= 0; --j)
        if ((left[j] = Whole(w[j] + w[j + 1], ul) - left[j + 1]) < 1)
            return -1;
    right[0] = Whole(w[27] + w[28], ur) - 1;
    if (right[0] < 1)
        return -1;
    for (int j = 1; j < 14; ++j)
        if ((right[j] = Whole(w[27 + j] + w[28 + j], ur) - right[j - 1]) < 1)
            return -1;
    char pattern[13];
    for (int j = 0; j < 12; ++j) {
        if (check[j] > 9)
            return -1;
        pattern[j] = static_cast<char>('0' + check[j]);
    }
    pattern[12] = 0;
    int checkValue = -1;
    for (int v = 0; v < 89 && checkValue < 0; ++v)
        if (std::strcmp(pattern, kCheckPatterns[v]) == 0)
            checkValue = v;
    const int lv = CharValue(left), rv = CharValue(right);
    if (checkValue < 0 || lv < 0 || rv < 0)
        return -1;
    int weight = 1, sum = 0;
    for (int j = 0; j < 14; ++j, weight = weight * 3 % 89)
        sum += left[j] * weight;
    for (int j = 0; j < 14; ++j, weight = weight * 3 % 89)
        sum += right[j] * weight;
    if (sum % 89 != checkValue)
        return -1;
    return lv * 2013571.0 + rv;
}

int CRSSLimitedReader::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    // A shorter line (most of a scan's) is not taken apart into elements at all.
    if (list.m_count < kMinCrossings)
        return -11;
    static thread_local CRssLine line;
    if (line.From(list) != 0)
        return -11;
    int64_t reversed[42];
    // The widths of the 14 elements from each element on, slid along the line: a place whose three
    // characters' widths cannot hold a symbol either way is passed without decoding (the sums are
    // exact, so the test is the decoder's own first one).
    int64_t span[3] = {0, 0, 0};
    if (line.count >= 42)
        for (int j = 0; j < 14; ++j) {
            span[0] += line.width[j];
            span[1] += line.width[14 + j];
            span[2] += line.width[28 + j];
        }
    for (int i = 0; i + 42 <= line.count; ++i) {
        if (i > 0)
            for (int k = 0; k < 3; ++k)
                span[k] += line.width[i + 14 * k + 13] - line.width[i + 14 * k - 1];
        const bool fits[2] = {CharacterWidthsFit(span[0], span[1], span[2]),
                              CharacterWidthsFit(span[2], span[1], span[0])};
        for (int dir = 0; dir < 2; ++dir) {
            if (!fits[dir])
                continue;
            const int64_t* w = line.width + i;
            if (dir == 1) {
                for (int j = 0; j < 42; ++j)
                    reversed[j] = line.width[i + 41 - j];
                w = reversed;
            }
            double value = DecodeSymbol(w);
            if (value < 0)
                continue;
            m_typeCode = dir == 0 ? 11 : 12;
            if (value >= 2015133531096.0) {
                m_linked = 1;
                value -= 2015133531096.0;
            }
            list.m_start = i;
            list.m_end = i + 42;
            int64_t width = 0;
            for (int j = 0; j < 42; ++j)
                width += line.width[i + j];
            m_module = double(width) / 70.0;
            RssItemText(value, m_identifierFlag, m_flag2, m_transmitCheck, out);
            if (m_linked) {
                // From the guard bar's outer edge (1 module before the characters; the
                // characters' own first edge when the line holds no more) over the 70 modules of
                // the characters.
                const bool forward = dir == 0;
                int guard = forward ? i - 1 : i + 43;
                int modules = 71;
                if (guard < 0 || guard >= list.m_count) {
                    guard = forward ? i : i + 42;
                    modules = 70;
                }
                if (PlaceComponent(list, guard, forward ? i + 42 : i, modules, 6, 5, 74) != 0)
                    return -11; // linked, but its component not placed: the text stays
            }
            return 0;
        }
    }
    return -11;
}

int CRSSLimitedReader::MeasureQuality(CCrossPtList& list) {
    if (!list.GetData() || list.m_start < 0 || list.m_end - list.m_start != 42 || list.m_end >= list.m_count)
        return -2;
    auto at = [&list](int i) { return std::fabs(double(list[i])); };
    static const int kModules[3] = {26, 18, 26};
    double smallest = 1.0, total = 0;
    for (int c = 0; c < 3; ++c) {
        const int e = list.m_start + 14 * c;
        const double width = std::fabs(at(e + 14) - at(e));
        if (width <= 0)
            return -2;
        total += width;
        const double half = width / (2.0 * kModules[c]);
        for (int j = 0; j + 2 <= 14; ++j) {
            const double d = std::fabs(at(e + j + 2) - at(e + j));
            double nearest = 1e30;
            for (int k = 3; k <= 17; k += 2)
                nearest = std::min(nearest, std::fabs(d - k * half));
            smallest = std::min(smallest, nearest / half);
        }
    }
    m_decodability = static_cast<float>(smallest);
    SetQuietRatios(list, total / 70.0);
    return 0;
}
