/*
 * Decides whether the check characters of a printed identifier hold. OcrBuiltInChecksum turns an
 * identifier into a function pointer; the function behind it copies the read characters into a
 * string and passes it to OcrChecksumOnString, which picks the arithmetic for the same identifier.
 * The two switches must therefore list the same identifiers. No state is kept between calls.
 */
#include "ocr/engine/ocr_checksum.h"

#include <cstring>

namespace {

constexpr int32_t kMaxText = 150;

// A character's value is its place in the string, so order and omissions matter. The 35-character
// set has no O and the 34-character set has neither B nor N; P is therefore 24 in the first and 25
// in the full set.
constexpr const char* kAlphabet35 = "0123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
constexpr const char* kAlphabet34 = "0123456789ACDEFGHIJKLMOPQRSTUVWXYZ";
constexpr const char* kAlphabet36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Values of the 35-character alphabet's characters, in its order, for identifier 3.
constexpr int32_t kTable3[35] = {0,  15, 17, 29, 11, 33, 19, 21, 8, 2,  7,  25, 20, 22, 9,  30, 3, 6,
                                 27, 16, 24, 4,  34, 12, 32, 18, 1, 14, 13, 26, 5,  31, 28, 23, 10};

int32_t PlaceIn(const char* alphabet, char c) {
    // strchr also finds the terminator, which would otherwise get a place just past the alphabet.
    if (c == '\0')
        return -1;
    const char* at = std::strchr(alphabet, c);
    return at ? int32_t(at - alphabet) : -1;
}

// (E + 2 O) mod 35 over the 35-character alphabet; table null: the place is the value.
int WeightedSum35(const char* text, const int32_t* table) {
    const int32_t n = int32_t(std::strlen(text));
    if (n < 2)
        return -1;
    int32_t even = 0, odd = 0;
    // Positions count from 0 at the left. Without a table "1H" gives 1 + 2 * 17 = 35, residue 0.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t place = PlaceIn(kAlphabet35, text[i]);
        if (place < 0)
            return -1;
        const int32_t value = table ? table[place] : place;
        (i % 2 == 0 ? even : odd) += value;
    }
    return (even + 2 * odd) % 35;
}

int DoublingSum(const char* text, const char* alphabet, int32_t modulus) {
    const int32_t n = int32_t(std::strlen(text));
    if (n < 2)
        return -1;
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t value = PlaceIn(alphabet, text[i]);
        if (value < 0)
            return -1;
        if (i % 2 == 0) {
            sum += value;
        } else {
            const int32_t twice = 2 * value;
            sum += twice >= modulus ? twice + 1 : twice;
        }
    }
    return sum % modulus;
}

int AdditiveCheck(const char* text) {
    const int32_t n = int32_t(std::strlen(text));
    if (n < 2)
        return 1;
    uint8_t sum = 0;
    for (int32_t i = 0; i < n - 2; ++i) {
        const uint8_t c = uint8_t(text[i]);
        // Capital letters count 1 to 26, other characters their code, and the sum wraps at 256.
        sum = uint8_t(sum + (c >= 'A' && c <= 'Z' ? c - 'A' + 1 : c));
    }
    const uint8_t low = uint8_t(text[n - 2]), high = uint8_t(text[n - 1]);
    if (low < 'A' || low > 'P' || high < 'A' || high > 'P')
        return 1;
    // The last two characters carry the sum, low half first, with A to O for 1 to 15 and P for 0.
    // "ABCP" passes: 1 + 2 = 3 is C, and the high half 0 is P.
    return ((low & 0x0f) == (sum & 0x0f) && (high & 0x0f) == (sum >> 4)) ? 0 : 1;
}

// The identifier is a template argument because the function pointer type has no parameter for it.
// Symbol sets are ignored.
template <int32_t kIdentifier> int BuiltIn(int32_t count, const OcrCheckPair* pairs) {
    char text[kMaxText + 1];
    int32_t n = 0;
    for (int32_t i = 0; i < count && n < kMaxText; ++i)
        text[n++] = char(pairs[i].character);
    text[n] = '\0';
    return OcrChecksumOnString(kIdentifier, text);
}

} // namespace

// The residue stays below 59 only for codes ' ' to 'Z' (values 0 to 58): each step subtracts at most
// once, so a larger value would grow without bound. Any other character is outside the alphabet.
int32_t OcrMod59Residue(const char* text) {
    if (text[0] == '\0')
        return -1; // an empty read never passes
    int32_t n = 0;
    for (const char* p = text; *p; ++p) {
        const int32_t value = int32_t(uint8_t(*p)) - 32;
        if (value < 0 || value > 58)
            return -1;
        if (p != text) {
            // Three doublings multiply by 8 modulo 59: "!!" gives 1, then 8 + 1 = 9.
            for (int k = 0; k < 3; ++k) {
                n *= 2;
                if (n >= 59)
                    n -= 59;
            }
        }
        n += value;
        if (n > 58)
            n -= 59;
    }
    return n;
}

int OcrChecksumOnString(int32_t identifier, const char* text) {
    const size_t length = std::strlen(text);
    switch (identifier) {
    case 1:
        return length == 12 ? OcrMod59Residue(text) : -1;
    case 2:
        return length == 18 ? OcrMod59Residue(text) : -1;
    case 3:
        return WeightedSum35(text, kTable3);
    case 4:
        return OcrMod59Residue(text);
    case 5:
        return AdditiveCheck(text);
    case 426:
        return DoublingSum(text, kAlphabet34, 34);
    case 2583:
        return WeightedSum35(text, nullptr);
    case 26436:
        return DoublingSum(text, kAlphabet36, 36);
    default:
        return -1;
    }
}

OcrChecksumFunction OcrBuiltInChecksum(int32_t identifier) {
    switch (identifier) {
    case 1:
        return BuiltIn<1>;
    case 2:
        return BuiltIn<2>;
    case 3:
        return BuiltIn<3>;
    case 4:
        return BuiltIn<4>;
    case 5:
        return BuiltIn<5>;
    case 426:
        return BuiltIn<426>;
    case 2583:
        return BuiltIn<2583>;
    case 26436:
        return BuiltIn<26436>;
    default:
        return nullptr;
    }
}
