/*
 * Turns distances between full bars into a bit string and looks up its digits five bits at a time.
 * SelectSymbology sets the table and the full bars per digit that ReadDigits relies on; Decode
 * tries each start with the three permitted lengths, and the spacing, table and check digit tests
 * decide whether one fits.
 */
#include "codes/linear/postnet.h"

namespace {

// Five bars a digit weighted 7-4-2-1-0, two of them full; 11000 (7 + 4) is 0.
constexpr int8_t kPostnet[32] = {-1, -1, -1, 1,  -1, 2,  3,  -1, -1, 4,  5,  -1, 6,  -1, -1, -1,
                                 -1, 7,  8,  -1, 9,  -1, -1, -1, 0,  -1, -1, -1, -1, -1, -1, -1};
// The complement: three full bars.
constexpr int8_t kPlanet[32] = {-1, -1, -1, -1, -1, -1, -1, 0,  -1, -1, -1, 9,  -1, 8,  7,  -1,
                                -1, -1, -1, 6,  -1, 5,  4,  -1, -1, 3,  2,  -1, 1,  -1, -1, -1};

int64_t Position(int32_t c) {
    return c < 0 ? -int64_t(c) : int64_t(c);
}
int64_t Distance(int32_t a, int32_t b) {
    const int64_t d = Position(a) - Position(b);
    return d < 0 ? -d : d;
}

} // namespace

void CPostnet::SelectSymbology(bool planet) {
    m_fullBarsPerDigit = planet ? 3 : 2;
    m_table = planet ? kPlanet : kPostnet;
    m_minEdges = planet ? 72 : 28;
}

int CPostnet::Setup(const CReaderSettings& settings, int planet) {
    SelectSymbology(planet != 0);
    m_measureQuiet[0] = m_measureQuiet[1] = 10;
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    return Configure(settings);
}

int CPostnet::ReadDigits(const CCrossPtList& list, int b, int n, CZORString& out) {
    // Each digit has a fixed number of full bars, so the length alone tells where the symbol ends:
    // five POSTNET digits need 6 * 2 + 2 = 14 bars, 28 edges.
    const int full = (n + 1) * m_fullBarsPerDigit + 2;
    const int e = b + 2 * full;
    if (e - 1 >= list.m_count)
        return -1;
    // Runs between the first edges of the outer bars, as the distances below do between
    // neighbours, so evenly thickened bars change nothing.
    const int64_t d = Distance(list[e - 2], list[b]);
    const int64_t s = 5 * n + 7;
    if (d <= 0)
        return -1;
    // About two and a half bar pitches of quiet zone on each side.
    if (b > 0 && 2 * Distance(list[b], list[b - 1]) * s < 5 * d)
        return -1;
    if (e < list.m_count && 2 * Distance(list[e], list[e - 1]) * s < 5 * d)
        return -1;
    uint64_t v = 1;
    int bits = 1;
    for (int k = b; k + 2 <= e - 2; k += 2) {
        // Rounded to the nearest pitch; g - 1 half bars lie between. POSTNET 0 then 1, 11000
        // 00011, has six, hence the limit of 7.
        const int64_t g = (s * Distance(list[k + 2], list[k]) + d / 2) / d;
        if (g < 1 || g > 7)
            return -1;
        v = (v << g) | 1;
        bits += static_cast<int>(g);
        // For 11 digits the limit is 62 bits, so an accepted string fits v.
        if (bits > 5 * n + 7)
            return -1;
    }
    // The pitches must add up to the whole symbol, or the digits would be read out of place.
    if (bits != 5 * n + 7)
        return -1;
    out = "";
    int sum = 0;
    // Bit 0 is the closing frame bar and bits 1 to 5 the check, so the last digit sits at 6; five
    // digits start at 26.
    for (int m = 5 * n + 1; m >= 6; m -= 5) {
        const int digit = m_table[(v >> m) & 31];
        if (digit < 0)
            return -1;
        out += static_cast<char>('0' + digit);
        sum += digit;
    }
    const int check = m_table[(v >> 1) & 31];
    // Digits 1 2 3 4 5 sum to 15 and need check 5.
    if (check < 0 || (sum + check) % 10 != 0)
        return -1;
    if (m_transmitCheck) {
        out += '~';
        out += static_cast<char>('0' + check);
    }
    return 0;
}

int CPostnet::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    if (!list.GetData())
        return -64;
    for (int b = FirstStart(list, false); b <= list.m_count - m_minEdges; b += m_step) {
        for (int n : {11, 9, 5}) {
            if (ReadDigits(list, b, n, out) == 0) {
                list.m_start = b;
                list.m_end = b + 2 * ((n + 1) * m_fullBarsPerDigit + 2) - 1;
                LearnPolarity(list, list.m_forward);
                return 0;
            }
        }
    }
    // A failed attempt may have left some digits in out.
    out = "";
    return -2;
}
