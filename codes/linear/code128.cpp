/*
 * Reads Code 128 and Code 93 on a shared base reader, with width patterns turned into lookup
 * tables that map a measured character to its value. Constructors build the tables and hand them
 * to the base, and Setup adds the quiet zone settings. DecodeData then works on the character
 * values in m_values: it verifies the check characters first and only then interprets code sets,
 * shifts and function codes into text. A Code 128 symbol that signals a 2-D component also needs
 * the edge list, which is reachable only while Decode runs. CharMargin rates how clearly one
 * character's edges fit its pattern.
 */
#include "codes/linear/code128.h"

#include "foundation/os/ks_os.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Each entry holds six element widths as decimal digits, bar first, adding up to 11 modules; the
// index is the character value. 103-105 are the starts A, B and C. 106 is the stop without its
// seventh element, a final 2-module bar.
constexpr int kCode128[107] = {
    212222, 222122, 222221, 121223, 121322, 131222, 122213, 122312, 132212, 221213, 221312, 231212,
    112232, 122132, 122231, 113222, 123122, 123221, 223211, 221132, 221231, 213212, 223112, 312131,
    311222, 321122, 321221, 312212, 322112, 322211, 212123, 212321, 232121, 111323, 131123, 131321,
    112313, 132113, 132311, 211313, 231113, 231311, 112133, 112331, 132131, 113123, 113321, 133121,
    313121, 211331, 231131, 213113, 213311, 213131, 311123, 311321, 331121, 312113, 312311, 332111,
    314111, 221411, 431111, 111224, 111422, 121124, 121421, 141122, 141221, 112214, 112412, 122114,
    122411, 142112, 142211, 241211, 221114, 413111, 241112, 134111, 111242, 121142, 121241, 114212,
    124112, 124211, 411212, 421112, 421211, 212141, 214121, 412121, 111143, 111341, 131141, 114113,
    114311, 411113, 411311, 113141, 114131, 311141, 411131, 211412, 211214, 211232, 233111};

// Values 0-42 are "0"-"9", "A"-"Z", "-. $/+%"; 43-46 the shifts ($) (%) (/) (+); 47 start/stop.
constexpr int kCode93[48] = {131112, 111213, 111312, 111411, 121113, 121212, 121311, 111114, 131211, 141111,
                             211113, 211212, 211311, 221112, 221211, 231111, 112113, 112212, 112311, 122112,
                             132111, 111123, 111222, 111321, 121122, 131121, 212112, 212211, 211122, 211221,
                             221121, 222111, 112122, 112221, 122121, 123111, 121131, 311112, 311211, 321111,
                             112131, 113121, 211131, 121221, 312111, 311121, 122211, 111141};

constexpr char kCode93Chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

// Function codes of the interpretation tables, above the byte range.
enum : int { FNC1 = 0x101, FNC2, FNC3, FNC4, SHIFT, CODE_A, CODE_B, CODE_C, INVALID = 0xF7 };

// Sized for four-digit keys: 6^4 = 1296 in base 6, and 4^4 = 256 in base 4 for the table below. An
// entry left at 0xFF matches no character.
uint8_t g_table128[1296];
uint8_t g_table93[256];
std::atomic<bool> g_tablesBuilt{false};

// Both tables are built once, on the first reader, under the global lock.
void BuildTables() {
    // The acquire pairs with the release store below: a thread that sees true also sees both
    // tables filled, and skips the lock.
    if (g_tablesBuilt.load(std::memory_order_acquire))
        return;
    KSLock();
    // Checked again under the lock, as another thread may have built the tables while this one
    // waited.
    if (!g_tablesBuilt.load(std::memory_order_relaxed)) {
        std::memset(g_table128, 0xFF, sizeof g_table128);
        std::memset(g_table93, 0xFF, sizeof g_table93);
        for (int v = 0; v < 107; ++v)
            g_table128[PatternKey(kCode128[v], 6)] = static_cast<uint8_t>(v);
        for (int v = 0; v < 48; ++v)
            g_table93[PatternKey(kCode93[v], 4)] = static_cast<uint8_t>(v);
        // Must stay after both fill loops, or another thread could read half-built tables without
        // taking the lock.
        g_tablesBuilt.store(true, std::memory_order_release);
    }
    KSUnlock();
}

// Values 0-63 give characters 32-95, and 64-95 the control characters 0-31. 103-105 map to the
// code sets they start, so a start character decodes like an ordinary code change. The function
// table ends at value 106.
int SetA(int v) {
    if (v < 64)
        return v + 32;
    if (v < 96)
        return v - 64;
    static constexpr int kFunctions[] = {FNC3, FNC2,   SHIFT,  CODE_C, CODE_B, FNC4,
                                         FNC1, CODE_A, CODE_B, CODE_C, INVALID};
    return kFunctions[v - 96];
}

int SetB(int v) {
    if (v < 96)
        return v + 32;
    static constexpr int kFunctions[] = {FNC3, FNC2,    SHIFT,   CODE_C,  FNC4,   CODE_A,
                                         FNC1, INVALID, INVALID, INVALID, INVALID};
    return kFunctions[v - 96];
}

// Values below 100 come back unchanged as a digit pair, so the caller must test for set C before
// reading the result as a character.
int SetC(int v) {
    if (v < 100)
        return v;
    static constexpr int kFunctions[] = {CODE_B, CODE_A, FNC1, INVALID, INVALID, INVALID, INVALID};
    return kFunctions[v - 100];
}

// Code 93 full-ASCII pairs: the shift's value (43-46) and the next character's value (10-35 for
// "A"-"Z"); -1 for an invalid pair, 0 for a character that adds nothing.
int Code93Shifted(int shift, int v) {
    if (v < 10 || v > 35)
        return -1;
    const int letter = v - 10; // A = 0
    // Examples with the letter Z (25): ($) gives 26, (/) gives 58, a colon, and (+) gives a small
    // z.
    switch (shift) {
    case 43: // ($)
        return letter + 1;
    case 44: { // (%)
        static constexpr int kPercent[26] = {27,  28,  29,   30,  31,  ';', '<', '=', '>',
                                             '?', '[', '\\', ']', '^', '_', '{', '|', '}',
                                             '~', 127, 0,    '@', '`', 127, 127, 127};
        return kPercent[letter];
    }
    case 45: // (/)
        return letter <= 25 ? 33 + letter : -1;
    case 46: // (+)
        return 'a' + letter;
    default:
        return -1;
    }
}

} // namespace

const int* Code128Patterns() {
    return kCode128;
}
const int* Code93Patterns() {
    return kCode93;
}

const CBarcode1D_F4L::StartKeys* CCode128::GetStartKeys() const {
    // Computed once, on the first call, from the filled table; the constructor has built it by
    // then.
    static const StartKeys keys = FindStartKeys(g_table128, 6, [](int v) { return v >= 103 && v <= 105; });
    return &keys;
}

const CBarcode1D_F4L::StartKeys* CCode93::GetStartKeys() const {
    static const StartKeys keys = FindStartKeys(g_table93, 4, [](int v) { return v == 47; });
    return &keys;
}

CCode128::CCode128() {
    BuildTables();
    m_modulesPerChar = 11;
    m_base = 6;
    m_table = g_table128;
}

// The list is kept only for the length of the base decode, so that ReadComposite can reach the
// edges. It stays the caller's, and clearing the pointer prevents later use of a list that may be
// gone.
int CCode128::Decode(CCrossPtList& list, CZORString& out) {
    m_list = &list;
    const int r = CBarcode1D_F4L::Decode(list, out);
    m_list = nullptr;
    return r;
}

int CCode128::ReadComposite() {
    if (!m_list)
        return -11;
    const CCrossPtList& list = *m_list;
    const int span = list.m_end - list.m_start;
    // A valid span is six edges per character plus seven for the stop, so at least 13. With 25,
    // (25 - 7) / 6 = 3 characters precede the stop, giving 11 * 3 + 11 = 44 modules.
    if (list.m_start < 0 || list.m_end >= list.m_count || span < 13 || (span - 7) % 6 != 0)
        return -11;
    // Characters of six elements and eleven modules, the stop's seven of thirteen: from the first
    // edge to the edge before the last, the stop's 2-module bar left out.
    const int modules = 11 * ((span - 7) / 6) + 11;
    m_typeCode = 19;
    return PlaceComponent(list, list.m_start, list.m_end - 1, modules, m_linkType == 1 ? 11 : 10, 20,
                          modules + 12);
}

int CCode128::Setup(const CReaderSettings& settings) {
    // A failed configuration returns before any quiet zone is changed.
    if (const int r = COneDReader::Configure(settings); r != 0)
        return r;
    m_startOffset = 0;
    m_measureQuiet[0] = m_measureQuiet[1] = 10;
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    else
        SetShortQuietZone();
    return 0;
}

int CCode128::DecodeData(CZORString& out) {
    out = "";
    const int n = static_cast<int>(m_values.size());
    if (n < 2)
        return -2;
    // The start character has weight 1, like the first character after it. Start B (104) then
    // value 33 gives 104 + 33 = 137, and 137 % 103 = 34 must be the last value.
    int sum = m_values[0];
    for (int i = 1; i <= n - 2; ++i)
        sum += i * m_values[i];
    if (sum % 103 != m_values[n - 1])
        return -2;

    enum { A, B, C };
    // "locked" is the lasting code set, "current" the one for the next character; likewise
    // "extended" and "offset" for the upper 128 characters. Starting in A lets the start character
    // at p = 0 select the real set.
    int current = A, locked = A, offset = 0, extended = 0;
    bool fnc4Pending = false, fnc1First = false, fnc1Second = false, fnc2 = false;
    m_linkType = 0;
    m_linked = 0;
    // Runs after each character sent to the text, ending a one-character SHIFT or single FNC4 by
    // returning to the lasting state.
    const auto endChar = [&] {
        current = locked;
        offset = extended;
        fnc4Pending = false;
    };
    for (int p = 0; p <= n - 2; ++p) {
        const int v = m_values[p];
        const bool last = p == n - 2;
        const int code = current == C ? SetC(v) : current == A ? SetA(v) : SetB(v);
        if (current == C && code < 100) {
            // Both digits are written, so value 7 becomes "07".
            char digits[3] = {char('0' + code / 10), char('0' + code % 10), 0};
            out += digits;
            endChar();
            continue;
        }
        switch (code) {
        case FNC1:
            // Right after the start, or one place later, FNC1 adds no text and only selects the
            // identifier. Further on it becomes the separator character 29.
            if (p == 1) {
                fnc1First = true;
            } else if (p == 2) {
                fnc1Second = true;
            } else {
                out += static_cast<char>((29 + offset) & 0xFF);
                endChar();
            }
            break;
        case FNC2:
            fnc2 = true;
            break;
        case FNC3:
            break;
        case FNC4:
            // One FNC4 switches the next character to the other half; a second in a row makes that
            // lasting. From 0, the first sets offset 128 and the second sets extended to 128. A
            // later single FNC4 then gives 128 - 128 = 0 for one character.
            offset = 128 - extended;
            if (fnc4Pending) {
                extended = offset;
                fnc4Pending = false;
            } else {
                fnc4Pending = true;
            }
            break;
        case SHIFT:
            // Only "current" changes, so endChar can return to the locked set.
            current = current == A ? B : A;
            break;
        case CODE_A:
        case CODE_B:
        case CODE_C: {
            const int next = code == CODE_A ? A : code == CODE_B ? B : C;
            if (next == locked)
                break;
            // A code change just before the check character has no text to act on; it marks a
            // linked 2-D component. The direction tells the type: B to A, C to B or A to C is type
            // 1, the reverse type 0. This must be worked out before "locked" is overwritten.
            if (last) {
                m_linked = 1;
                const bool type1 =
                    (locked == B && next == A) || (locked == C && next == B) || (locked == A && next == C);
                m_linkType = type1 ? 1 : 0;
            }
            current = locked = next;
            break;
        }
        default:
            out += static_cast<char>((code + offset) & 0xFF);
            endChar();
            break;
        }
    }
    // A linked symbol reads only with its 2-D component placed.
    const int result = m_linked && ReadComposite() != 0 ? -11 : 0;
    // Linkage outranks FNC1, and FNC1 outranks FNC2. The text is still completed when the result
    // is -11.
    if (m_identifierFlag) {
        char id[4] = "]C0";
        if (m_linked)
            std::strcpy(id, "]e0");
        else if (fnc1First)
            id[2] = '1';
        else if (fnc1Second)
            id[2] = '2';
        else if (fnc2)
            id[2] = '4';
        CZORString prefixed(id);
        prefixed += out;
        out = prefixed;
    }
    if (m_transmitCheck) {
        char check[8];
        std::snprintf(check, sizeof check, "~%03d", m_values[n - 1]);
        out += check;
    }
    return result;
}

CCode93::CCode93() {
    BuildTables();
    m_searchQuiet[0] = m_searchQuiet[1] = 10;
    m_modulesPerChar = 9;
    m_base = 4;
    m_startOffset = 6;
    m_table = g_table93;
}

int CCode93::Setup(const CReaderSettings& settings) {
    m_startOffset = 0;
    m_measureQuiet[0] = m_measureQuiet[1] = 10;
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    else
        SetShortQuietZone();
    // The Code 93 character layout is set again after Configure, so it holds whatever Configure
    // leaves there, even when it fails.
    const int r = Configure(settings);
    m_modulesPerChar = 9;
    m_base = 4;
    m_startOffset = 6;
    return r;
}

int CCode93::DecodeData(CZORString& out) {
    out = "";
    const int n = static_cast<int>(m_values.size());
    if (n < 2)
        return -2;
    // Weights run from the right, 1 up to the cycle length, then start over. For the single data
    // value 10, the first check is 10 and the second, which also covers the first, is 10 + 2 * 10
    // = 30.
    const auto check = [&](int count, int cycle) {
        int sum = 0;
        for (int i = 0; i < count; ++i)
            sum = (sum + (i % cycle + 1) * m_values[count - 1 - i]) % 47;
        return sum;
    };
    if (check(n - 2, 20) != m_values[n - 2] || check(n - 1, 15) != m_values[n - 1])
        return -2;
    for (int i = 0; i < n - 2; ++i) {
        const int v = m_values[i];
        if (v <= 42) {
            out += kCode93Chars[v];
            continue;
        }
        // A shift needs a partner among the data; without this test the first check character
        // would be taken as one. Start/stop (47) inside the data also fails.
        if (v > 46 || i + 1 >= n - 2)
            return -2;
        const int c = Code93Shifted(v, m_values[++i]);
        if (c < 0)
            return -2;
        out += static_cast<char>(c);
    }
    if (m_identifierFlag) {
        CZORString prefixed("]G0");
        prefixed += out;
        out = prefixed;
    }
    return 0;
}

namespace {
// Compares magnitudes, so an edge's sign has no effect. The 64-bit form keeps negation from
// overflowing.
int64_t EdgeDistance(int32_t a, int32_t b) {
    const int64_t d = (a < 0 ? -int64_t(a) : int64_t(a)) - (b < 0 ? -int64_t(b) : int64_t(b));
    return d < 0 ? -d : d;
}
// Distance of 'units' x each similar-edge distance from the nearest odd multiple 'first' ..
// 'last' of the character width: how far the character is from being misread.
int64_t NearestBoundary(const int32_t* e, int64_t a, int units, int first, int last) {
    // With 22 units and an 11-module width a, each module counts as 2a, so odd multiples of a lie
    // halfway between whole module counts. An exact 2-module distance gives 4a, which is a away
    // from both 3a and 5a: the ideal result.
    int64_t c = INT64_MAX;
    for (int k = 0; k < 4; ++k) {
        const int64_t t = units * EdgeDistance(e[k + 2], e[k]);
        for (int j = first; j <= last; j += 2) {
            const int64_t d = t - a * j;
            c = std::min(c, d < 0 ? -d : d);
        }
    }
    return c;
}
} // namespace

// The margin is the smaller of two scores, each 1 for an ideal character: distance from a misread,
// and bar width error. The width is added to widthSum even when it is zero.
int CCode128::CharMargin(const int32_t* e, int64_t& widthSum) {
    const int64_t a = EdgeDistance(e[6], e[0]);
    widthSum += a;
    if (a <= 0) {
        m_charMargin = 0;
        return 0;
    }
    const int64_t c = NearestBoundary(e, a, 22, 3, 15);
    // The bars must also add up to the module count the character's pattern gives them.
    const int64_t d = EdgeDistance(e[1], e[0]) + EdgeDistance(e[3], e[2]) + EdgeDistance(e[5], e[4]);
    // A character outside the table leaves the expected bar count at 0, which pulls the bar score
    // down.
    const int value = CharValue(e);
    int64_t bars = 0;
    if (value >= 0 && value < 107) {
        const int p = kCode128[value];
        // Takes the first, third and fifth digits, the bars: 212222 gives 2 + 2 + 2 = 6.
        bars = p / 100000 + (p / 1000) % 10 + (p / 10) % 10;
    }
    const int64_t off = 11 * d - a * bars;
    // Falls to 0 when the bars are 1.75 modules off. With a = 110, d = 65 and 6 bar modules, off
    // is 715 - 660 = 55, half a module, and the score is 550 / 770, about 0.71.
    const float f = static_cast<float>(double(7 * a - 4 * (off < 0 ? -off : off)) / double(7 * a));
    const float g = static_cast<float>(double(c) / double(a));
    m_charMargin = std::min(f, g);
    return 0;
}

// Uses 18 units for nine modules, with boundaries at 2.5, 3.5 and 4.5 modules. There is no bar sum
// test here, so the edge distances alone decide the margin.
int CCode93::CharMargin(const int32_t* e, int64_t& widthSum) {
    const int64_t a = EdgeDistance(e[6], e[0]);
    widthSum += a;
    m_charMargin = a <= 0 ? 0.0f : static_cast<float>(double(NearestBoundary(e, a, 18, 5, 9)) / double(a));
    return 0;
}
