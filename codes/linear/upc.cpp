/*
 * Finds and reads EAN-13, EAN-8 and UPC-E symbols, with an optional two- or five-digit add-on, in
 * the edge crossings of one scan line. Decode runs the whole path: Locate searches the list
 * forwards, then reversed, and sets m_list, m_variant and the symbol's first and last crossing,
 * from which the digit methods count their edges. Widths are judged against a neighbouring
 * seven-module digit, so no absolute module size is needed. DecodeDigit shifts parities into
 * m_parity, which is cleared before a group of digits and must be used before the next group.
 * MeasureQuality relies on the variant and start left by Locate.
 */
#include "codes/linear/upc.h"

#include "codes/linear/quiet_zone_search.h"

#include <algorithm>
#include <climits>

namespace {

// Indexed by the two similar-edge distances in modules, plus 16 where the bars settle the pair.
constexpr int8_t kDigit[32] = {6, 0, 4, 3, 9, 2, 1, 5, 9, 2, 1, 5, 6, 0, 4, 3,
                               6, 0, 4, 3, 9, 8, 7, 5, 9, 8, 7, 5, 6, 0, 4, 3};
constexpr int8_t kEvenParity[32] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1,
                                    1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1};

// EAN-13's first digit from the left half's parities; -1 for none.
int FirstDigit(int parity) {
    // A set bit is an even-parity digit, the leftmost digit in the highest bit, the order in which
    // DecodeDigit shifts them in.
    static constexpr int kPatterns[10] = {0b000000, 0b001011, 0b001101, 0b001110, 0b010011,
                                          0b011001, 0b011100, 0b010101, 0b010110, 0b011010};
    for (int d = 0; d < 10; ++d)
        if (kPatterns[d] == parity)
            return d;
    return -1;
}

// UPC-E's check digit from its six parities, and the five-digit add-on's from its five plus 32.
int ParityCheck(int pattern) {
    static constexpr int kPatterns[10] = {0b111000, 0b110100, 0b110010, 0b110001, 0b101100,
                                          0b100110, 0b100011, 0b101010, 0b101001, 0b100101};
    for (int d = 0; d < 10; ++d)
        if (kPatterns[d] == pattern)
            return d;
    return -1;
}

// A width in whole modules, nearest, against a seven-module character of width d.
constexpr int64_t M7(int64_t x, int64_t d) {
    // Adding d before dividing by 2d rounds 7x/d to nearest: x = 30 in a digit of 70 gives 490 /
    // 140 = 3. A digit without width gives -1, which matches no module count.
    return d <= 0 ? -1 : (14 * x + d) / (2 * d);
}

// M7(x, d) == k for a width x >= 0 and k >= 0, by the bounds of the quotient: no division where
// every crossing of a line is tried as a guard.
constexpr bool M7Is(int64_t x, int64_t d, int64_t k) {
    return d > 0 && 2 * d * k <= 14 * x + d && 14 * x + d < 2 * d * (k + 1);
}

constexpr bool M7IsAgreesWithM7() {
    // Starting at -1 covers the widths without a quotient, where M7 gives -1 and M7Is must be
    // false.
    for (int64_t d = -1; d < 40; ++d)
        for (int64_t x = 0; x < 100; ++x)
            for (int64_t k = 0; k < 4; ++k)
                if (M7Is(x, d, k) != (M7(x, d) == k))
                    return false;
    return true;
}
static_assert(M7IsAgreesWithM7());

int64_t Position(int32_t c) {
    // The sign is no part of the place along the line. Widening before negating keeps even the
    // lowest 32-bit value from overflowing.
    return c < 0 ? -int64_t(c) : int64_t(c);
}

} // namespace

namespace {

// The same test as the quiet zone part of IsLeftGuard, on the raw array; the two must agree or
// Locate would skip guards it should try. With a first digit 70 wide and a factor of 5, the gap
// before the guard must be at least 50. Reads e[i - 1] to e[i + 7].
bool HoldsGuardQuiet(const int32_t* e, int i, const QuietZoneRule& rule) {
    const auto distance = [e](int a, int b) {
        const int64_t d = Position(e[a]) - Position(e[b]);
        return d < 0 ? -d : d;
    };
    return 7 * distance(i, i - 1) >= distance(i + 7, i + 3) * rule.widthFactor;
}

} // namespace

int CUPC::NextGuardQuiet(const int32_t* e, int from, int last, int quiet) {
    const QuietZoneRule rule{-1, 0, 7, 3, 7, 0, 0, quiet, false, HoldsGuardQuiet};
    return NextQuietZone(e, from, last, rule);
}

int64_t CUPC::Dist(int a, int b) const {
    const int64_t d = Position((*m_list)[a]) - Position((*m_list)[b]);
    return d < 0 ? -d : d;
}

int64_t CUPC::W(int k) const {
    return Dist(k + 1, k);
}

// m_strictFlag is not reset here, so the choice made by Setup outlives an Init.
void CUPC::Init() {
    m_variant = UNKNOWN;
    m_searchQuiet[0] = m_searchQuiet[1] = 5;
    m_short = 0;
    m_addOn = 1;
    if (!m_strictFlag)
        SetShortQuietZone();
}

int CUPC::Setup(const CReaderSettings& settings) {
    if (const int r = COneDReader::Configure(settings); r != 0)
        return r;
    m_strictFlag = settings.strictQuietZone;
    if (!m_strictFlag)
        SetShortQuietZone();
    return 0;
}

// Widths are in modules. The full zones (7 for EAN-8, else 9) apply only once a variant is set and
// the short zone is not asked; they are also kept in m_measureQuiet. While the variant is UNKNOWN
// the search widths are returned whatever shortFlag says.
int CUPC::QuietZones(bool shortFlag, int32_t& left, int32_t& right) {
    if (m_variant != EAN13 && m_variant != UPCE && m_variant != EAN8 && m_variant != UNKNOWN)
        return -2;
    if (!shortFlag && m_variant != UNKNOWN) {
        left = right = m_variant == EAN8 ? 7 : 9;
        m_measureQuiet[0] = left;
        m_measureQuiet[1] = right;
        return 0;
    }
    left = m_searchQuiet[0];
    right = m_searchQuiet[1];
    return 0;
}

int CUPC::DecodeDigit(int i) {
    const int64_t d = Dist(i + 4, i);
    const int64_t t1 = M7(Dist(i + 3, i + 1), d), t2 = M7(Dist(i + 4, i + 2), d);
    // The mask keeps the index inside the tables for whatever widths come in, so a distorted digit
    // is not reported here; the parity patterns and check digits have to catch it.
    int index = static_cast<int>(((4 * t2 - 8) | (t1 - 2)) & 31);
    const int64_t bars = M7(W(i + 1), d) + M7(W(i + 3), d);
    // Widths 2-2-2-1 and 1-3-1-2 both give t1 = 4, t2 = 3 and index 6. The second and fourth
    // elements add up to 3 in the first, read as 1, and to 5 in the other, which moves to index 22
    // and is read as 7.
    if (bars == 2 || bars == 5)
        index = (index + 16) & 31;
    m_parity = (m_parity << 1) | static_cast<uint32_t>(kEvenParity[index]);
    return kDigit[index];
}

// Sums the digit's two bars: a left digit begins with a space, so its bars are elements 1 and 3, a
// right digit's 0 and 2. A bar that rounds to no module gives -1, neither odd nor even.
int CUPC::DigitParity(int i, bool right) const {
    const int64_t d = Dist(i + 4, i);
    const int64_t a = M7(W(i + (right ? 0 : 3)), d), b = M7(W(i + (right ? 2 : 1)), d);
    if (a <= 0 || b <= 0)
        return -1;
    return static_cast<int>((a + b) & 1);
}

bool CUPC::IsLeftGuard(int i) {
    if (i < 0 || i + 7 >= m_list->m_count)
        return false;
    const int64_t d = Dist(i + 7, i + 3);
    // At crossing 0 nothing lies before the guard to measure, so the quiet zone is taken as given.
    if (m_leftQuietCheck && i > 0) {
        int32_t left = 0, right = 0;
        if (QuietZones(m_short, left, right) != 0 || 7 * W(i - 1) < d * left)
            return false;
    }
    return M7Is(Dist(i + 2, i), d, 2) && M7Is(Dist(i + 3, i + 1), d, 2) && M7Is(W(i), d, 1) &&
           M7Is(W(i + 2), d, 1);
}

bool CUPC::IsCentreGuard(int c) const {
    if (c <= 6 || c + 6 >= m_list->m_count)
        return false;
    // Each side of the centre guard is scaled by the digit next to it, so a module width that
    // drifts along the line does not upset the test. For EAN-13, c is crossing 30 of the symbol:
    // the guard runs from 27 to 32.
    const int64_t a = Dist(c - 3, c - 7), b = Dist(c + 6, c + 2);
    return M7(Dist(c - 1, c - 3), a) == 2 && M7(Dist(c, c - 2), a) == 2 && M7(Dist(c + 1, c - 1), b) == 2 &&
           M7(Dist(c + 2, c), b) == 2;
}

// k is the symbol's last crossing. A right digit has an even bar sum; an odd one means that the
// last digit seen is really the first left digit read backwards, hence -200.
int CUPC::IsEndGuard(int k) {
    if (k <= 6 || k >= m_list->m_count)
        return -2;
    const int64_t d = Dist(k - 3, k - 7);
    if (m_leftQuietCheck && k <= m_list->m_count - 2) {
        int32_t left = 0, right = 0;
        if (QuietZones(m_short, left, right) != 0 || 7 * W(k) < d * right)
            return -2;
    }
    if (M7(Dist(k - 1, k - 3), d) != 2 || M7(Dist(k, k - 2), d) != 2 || M7(W(k - 1), d) != 1 ||
        M7(W(k - 3), d) != 1)
        return -2;
    const int p = DigitParity(k - 7, true);
    return p == 0 ? 0 : p == 1 ? -200 : -2;
}

bool CUPC::IsUpcEEndGuard(int k) {
    if (k <= 9 || k >= m_list->m_count)
        return false;
    const int64_t d = Dist(k - 6, k - 10);
    if (m_leftQuietCheck && k <= m_list->m_count - 2) {
        int32_t left = 0, right = 0;
        if (QuietZones(m_short, left, right) != 0 || 7 * W(k) < d * right)
            return false;
    }
    // Six single-module elements end a UPC-E symbol, so the five overlapping pairs must each
    // measure two modules.
    return M7(Dist(k - 4, k - 6), d) == 2 && M7(Dist(k - 2, k - 4), d) == 2 &&
           M7(Dist(k - 3, k - 5), d) == 2 && M7(Dist(k - 1, k - 3), d) == 2 && M7(Dist(k, k - 2), d) == 2;
}

bool CUPC::IsAddOnGuard(int i) const {
    if (i < 0 || i + 8 >= m_list->m_count)
        return false;
    // The add-on opens with bar 1, space 1, bar 2, which gives the pair sums 2 and 3. The scale
    // comes from its first digit.
    const int64_t d = Dist(i + 7, i + 3);
    return M7(Dist(i + 2, i), d) == 2 && M7(Dist(i + 3, i + 1), d) == 3 && M7(W(i), d) == 1 &&
           M7(W(i + 2), d) == 2;
}

// 0 for a symbol at i, -200 for one lying backwards (its start then in the reversed list), -2.
int CUPC::TryVariant(int variant, int i) {
    const int n = m_list->m_count;
    if (variant == UPCE) {
        // UPC-E's parity patterns here all begin with an even digit, so an odd first digit rules
        // the variant out.
        if (n - i > 33 && IsUpcEEndGuard(i + 33) && DigitParity(i + 3, false) != 1)
            return 0;
        return -2;
    }
    // Guards of 3, 5 and 3 elements and four per digit: 11 + 48 = 59 elements, so 60 crossings,
    // for EAN-13, and 11 + 32 = 43, so 44, for EAN-8.
    const int edges = variant == EAN13 ? 60 : 44;
    if (n - i < edges || !IsCentreGuard(i + (variant == EAN13 ? 30 : 22)))
        return -2;
    const int r = IsEndGuard(i + edges - 1);
    if (r == -2)
        return -2;
    // Both ends must tell the same direction: odd first and even last digit forwards, the opposite
    // backwards. Any other mix is rejected.
    const int p = DigitParity(i + 3, false);
    if (p == 1 && r == 0)
        return 0;
    if (p == 0 && r == -200)
        return -200;
    return -2;
}

int CUPC::Locate(CCrossPtList& list) {
    if (!list.GetData() || list.m_capacity < list.m_count)
        return -64;
    m_list = &list;
    // Variant, index of the last bar's leading edge counted from the first edge, and the modules
    // between those two edges.
    static constexpr int kVariants[3][3] = {{UPCE, 32, 50}, {EAN13, 58, 94}, {EAN8, 42, 66}};
    // A guard opens a symbol only with UPC-E's 34 crossings, the fewest, from it on: the search
    // ends there, since a guard found later tries every variant in vain and leaves nothing behind.
    // Not so with a variant kept from an earlier line, which sets the quiet zone each guard is
    // measured with until some guard is found.
    const int ends = m_boundedSearch && m_variant == UNKNOWN ? 33 : 0;
    int found = -1, reference = 0, modules = 1;
    for (int pass = 0; pass < 2 && found < 0; ++pass) {
        // The second pass works on the reversed list, and a search that fails leaves it reversed.
        if (pass == 1 && list.Reverse() != 0)
            return -64;
        // Single steps pass the crossings without a guard's quiet zone before them in blocks; the
        // quiet zone asked stays as it is until a guard is tried.
        const int lastGuard = std::min(list.m_count - ends - 1, list.m_count - 8);
        for (int i = FirstStart(list, false); i < list.m_count - ends && found < 0; i += m_step) {
            int32_t left = 0, right = 0;
            if (m_step == 1 && i > 0 && i <= lastGuard && m_leftQuietCheck &&
                QuietZones(m_short, left, right) == 0 && left >= 0 && left < 16) {
                i = NextGuardQuiet(list.GetData(), i, lastGuard, left);
                if (i > lastGuard)
                    break;
            }
            if (!IsLeftGuard(i))
                continue;
            for (const auto& v : kVariants) {
                m_variant = v[0];
                const int r = TryVariant(v[0], i);
                if (r == -2)
                    continue;
                const int edges = v[1] + 2;
                if (r == -200) {
                    if (list.Reverse() != 0)
                        return -64;
                    // Reversing turns the symbol's last crossing into its first: with 70 crossings
                    // and an EAN-13 found at 4, it now starts at 70 - 4 - 60 = 6.
                    found = list.m_count - i - edges;
                } else {
                    found = i;
                }
                reference = v[1];
                modules = v[2];
                break;
            }
            // Back to the search quiet zone, or the next guard would be measured with that of the
            // last variant tried.
            if (found < 0)
                m_variant = UNKNOWN;
        }
    }
    if (found < 0)
        return -11;
    list.m_start = found;
    list.m_end = found + reference + 1;
    int32_t left = 0, right = 0;
    if (QuietZones(false, left, right) != 0)
        return -2;
    const int64_t s = Dist(found, found + reference);
    // The wider quiet zone in whole pixels, plus one. For EAN-13 with modules of 2 pixels and 4
    // fraction bits, s is 3008, 9 modules come to 288, and 288 >> 4 plus 1 gives 19.
    const int64_t margin = ((std::max(left, right) * s + modules / 2) / modules >> list.m_fractionBits) + 1;
    SetMargin(static_cast<int32_t>(std::min<int64_t>(margin, INT32_MAX)));
    if (m_leftQuietCheck && found > 0) {
        if (QuietZones(m_short, left, right) != 0)
            return -2;
        // The guard may have passed on the search width alone, or the list been turned since, so
        // the left zone is measured again for the variant found, with 5% leniency.
        if ((W(found - 1) * 21 / 20) * 7 < left * Dist(found + 7, found + 3))
            return -2;
    }
    return 0;
}

int CUPC::ReadDigits(int left, int right) {
    const int start = m_list->m_start;
    if (m_list->m_count < start + 4 * (left + right) + 12)
        return -2;
    m_parity = 0;
    m_sum = 0;
    int n = 0;
    for (int k = 0; k < left + right; ++k) {
        // Three guard elements come before the first digit, and the five of the centre guard
        // before the right half: EAN-13's seventh digit starts at crossing 3 + 24 + 5 = 32.
        const int edge = start + 3 + 4 * k + (k >= left ? 5 : 0);
        m_digits[n] = DecodeDigit(edge);
        // Weights start at 3 because EAN-13's first digit, of weight 1, has no bars of its own;
        // Decode adds it afterwards.
        m_sum += m_digits[n] * (n % 2 == 0 ? 3 : 1);
        ++n;
    }
    return 0;
}

// -11 means no add-on and leaves the main symbol valid, while -4 makes Decode drop the whole read.
// The text is only extended once the check has passed.
int CUPC::ReadAddOn(CZORString& out) {
    const int end = m_list->m_end;
    if (end + 1 >= m_list->m_count || !IsAddOnGuard(end + 1))
        return -11;
    int count;
    // The length is chosen by the number of crossings left alone: the fifth digit would end at end
    // + 32, the second at end + 14.
    if (end + 32 < m_list->m_count)
        count = 5;
    else if (end + 14 < m_list->m_count)
        count = 2;
    else
        return -11;
    m_parity = 0;
    int d[5];
    for (int k = 0; k < count; ++k)
        d[k] = DecodeDigit(end + 4 + 6 * k);
    if (count == 2) {
        // The parities hold the number modulo 4; d[1] - 2 * d[0] equals 10 * d[0] + d[1] there.
        // For 53: 3 - 10 = -7, and -7 & 3 = 1, as 53 % 4.
        if (static_cast<uint32_t>((d[1] - 2 * d[0]) & 3) != (m_parity & 3))
            return -4;
    } else if (ParityCheck(static_cast<int>(m_parity & 31) + 32) !=
               (3 * (3 * (d[1] + d[3]) + d[0] + d[2] + d[4])) % 10) {
        return -4;
    }
    for (int k = 0; k < count; ++k)
        out += static_cast<char>('0' + d[k]);
    return 0;
}

int CUPC::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    if (const int r = Locate(list); r != 0)
        return r;
    const int start = list.m_start;
    char idDigit = '0';
    int result = 0;
    switch (m_variant) {
    case EAN13: {
        if (ReadDigits(6, 6) != 0)
            return -2;
        // An all-odd left half means a first digit of 0, which is left out: the text then has 12
        // digits, as for UPC-A. Otherwise the low six bits, the right half, must still be clear.
        if (m_parity != 0) {
            if (m_parity & 63)
                return -2;
            const int first = FirstDigit(static_cast<int>(m_parity >> 6) & 63);
            if (first < 0)
                return -2;
            out += static_cast<char>('0' + first);
            m_sum += first;
        }
        if (m_sum % 10 != 0)
            return -4;
        for (int k = 0; k < 12; ++k)
            out += static_cast<char>('0' + m_digits[k]);
        break;
    }
    case EAN8:
        idDigit = '4';
        if (ReadDigits(4, 4) != 0 || m_parity != 0)
            return -2;
        if (m_sum % 10 != 0)
            return -4;
        for (int k = 0; k < 8; ++k)
            out += static_cast<char>('0' + m_digits[k]);
        break;
    case UPCE: {
        out = "0";
        if (list.m_count < start + 34)
            return -2;
        m_parity = 0;
        int d[6];
        for (int k = 0; k < 6; ++k) {
            d[k] = DecodeDigit(start + 3 + 4 * k);
            out += static_cast<char>('0' + d[k]);
        }
        const int check = ParityCheck(static_cast<int>(m_parity & 63));
        if (check < 0) {
            out = "";
            return -2;
        }
        out += static_cast<char>('0' + check);
        int s;
        // Sums the digits with the weights they have in the UPC-A number that the last digit
        // expands them to. For 1 2 3 4 5 6: 1 + 6 + 3 + 12 + 5 + 18 = 45, which needs check digit
        // 5.
        if (d[5] <= 2)
            s = d[0] + 3 * d[1] + d[5] + 3 * d[2] + d[3] + 3 * d[4];
        else if (d[5] == 3)
            s = d[0] + 3 * d[1] + d[2] + d[3] + 3 * d[4];
        else if (d[5] == 4)
            s = d[0] + 3 * d[1] + d[2] + 3 * d[3] + 3 * d[4];
        else
            s = d[0] + 3 * d[1] + d[2] + 3 * d[3] + d[4] + 3 * d[5];
        if ((check + s) % 10 != 0) {
            out = "";
            return -4;
        }
        break;
    }
    default:
        return -2;
    }
    if (m_addOn) {
        const int r = ReadAddOn(out);
        if (r != -11) {
            result = r;
            idDigit = '3';
        }
    }
    if (result != 0) {
        out = "";
        return result;
    }
    if (m_identifierFlag) {
        const char id[4] = {']', 'E', idDigit, 0};
        CZORString prefixed(id);
        prefixed += out;
        out = prefixed;
    }
    if (m_linked) {
        if (m_identifierFlag)
            out += "]e0";
        // From the first edge to the last bar's leading edge: 94, 66 or 50 modules.
        const int edges = m_variant == EAN13 ? 58 : m_variant == EAN8 ? 42 : 32;
        const int modules = m_variant == EAN13 ? 94 : m_variant == EAN8 ? 66 : 50;
        m_typeCode = m_variant == EAN13 ? 13 : m_variant == EAN8 ? 15 : 17;
        const int linear = m_variant == EAN13 ? 7 : m_variant == EAN8 ? 8 : 9;
        const int before = m_variant == EAN13 ? 10 : m_variant == EAN8 ? 24 : 13;
        const int after = m_variant == EAN13 ? 105 : m_variant == EAN8 ? 75 : 61;
        if (start < 0 || start + edges >= list.m_count ||
            PlaceComponent(list, start, start + edges, modules, linear, before, after) != 0) {
            out = "";
            return -11;
        }
    }
    // Reached only by a complete read, so a failed line teaches no polarity.
    LearnPolarity(list, list.m_forward);
    return 0;
}

int CUPC::MeasureQuality(CCrossPtList& list) {
    int left, right;
    switch (m_variant) {
    case EAN13:
        left = right = 6;
        break;
    case UPCE:
        left = 6;
        right = 0;
        break;
    case EAN8:
        left = right = 4;
        break;
    default:
        return -2;
    }
    m_list = &list;
    const int start = list.m_start;
    if (!list.GetData() || start < 0 || list.m_count < start + 4 * (left + right) + 12)
        return -2;
    float margin = 1.0f;
    int64_t total = 0;
    for (int k = 0; k < left + right; ++k) {
        const int i = start + 3 + 4 * k + (k >= left ? 5 : 0);
        const int64_t a = Dist(i + 4, i);
        total += a;
        if (a <= 0) {
            margin = 0;
            continue;
        }
        // Left digits are measured from their last element, as they are read.
        const bool leftHalf = k < left;
        const int64_t sums[2] = {leftHalf ? Dist(i + 4, i + 2) : Dist(i + 2, i), Dist(i + 3, i + 1)};
        int64_t c = INT64_MAX;
        for (const int64_t s : sums)
            for (int j = 0; j < 5; ++j) {
                // Distance to the rounding limits at 1.5 to 5.5 modules, scaled by 14 to stay in
                // integers. Divided by the digit's width it is 1 at a whole module and 0 on a
                // limit: a = 70, s = 32 is 3.2 modules and gives 42 / 70 = 0.6. The worst digit
                // decides.
                const int64_t d = 14 * s - a * (3 + 2 * j);
                c = std::min(c, d < 0 ? -d : d);
            }
        margin = std::min(margin, static_cast<float>(double(c) / double(a)));
    }
    m_decodability = margin;
    // The mean digit width over 7 is the module width against which the quiet zones are rated.
    SetQuietRatios(list, double(total) / (left + right) / 7.0);
    return 0;
}
