/*
 * Converts 64-bit integers to and from text. Both parsers share ParseInteger, which gathers an
 * unsigned magnitude against a limit chosen by sign, and then apply the sign or clamp the result
 * themselves. Both formatters end in UInt64ToStr, which writes the digits backwards and reverses
 * them in place.
 */
#include "foundation/stream/number_text.h"

#include <cctype>

namespace {

int DigitValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Above every base up to 36, so a non-digit ends the scan through the same test as a digit too
    // large for the base.
    return 99;
}

// Shared by the signed and unsigned forms: returns the magnitude, whether it
// overflowed the limit for its sign, the sign and the end position.
struct Parsed {
    std::uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
    const char* end = nullptr;
};

Parsed ParseInteger(const char* text, int base, std::uint64_t positiveLimit, std::uint64_t negativeLimit) {
    Parsed p;
    p.end = text;
    // Null text yields value 0, a null end pointer and status 0.
    if (!text)
        return p;
    const char* s = text;
    while (std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    if (*s == '+' || *s == '-') {
        p.negative = *s == '-';
        ++s;
    }
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    } else if (base == 0) {
        // The leading 0 is not skipped, so a lone "0" still counts as a digit and "017" gives 15.
        base = *s == '0' ? 8 : 10;
    }
    const std::uint64_t limit = p.negative ? negativeLimit : positiveLimit;
    bool any = false;
    for (;; ++s) {
        int digit = DigitValue(static_cast<unsigned char>(*s));
        if (digit >= base)
            break;
        any = true;
        // Digits are still consumed after an overflow, so that the end position lands behind the
        // whole number.
        if (p.overflow)
            continue;
        std::uint64_t next;
        // The built-ins catch a wrap of 64 bits, the limit catches the signed range:
        // 9223372036854775808 overflows for StrToInt64, but fits with a minus.
        if (__builtin_mul_overflow(p.magnitude, static_cast<std::uint64_t>(base), &next) ||
            __builtin_add_overflow(next, static_cast<std::uint64_t>(digit), &next) || next > limit) {
            p.overflow = true;
            continue;
        }
        p.magnitude = next;
    }
    p.end = any ? s : text;
    return p;
}

} // namespace

int StrToInt64(const char* text, char** end, int base, std::int64_t* out) {
    const std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
    Parsed p = ParseInteger(text, base, max, max + 1);
    if (end)
        *end = const_cast<char*>(p.end);
    // Negating as unsigned avoids signed overflow; magnitude 2^63 becomes INT64_MIN.
    std::int64_t value;
    if (p.overflow)
        value = p.negative ? INT64_MIN : INT64_MAX;
    else
        value = static_cast<std::int64_t>(p.negative ? 0 - p.magnitude : p.magnitude);
    if (out)
        *out = value;
    return p.overflow ? NumberTextRange : 0;
}

int StrToUInt64(const char* text, char** end, int base, std::uint64_t* out) {
    Parsed p = ParseInteger(text, base, UINT64_MAX, UINT64_MAX);
    if (end)
        *end = const_cast<char*>(p.end);
    // A minus wraps modulo 2^64, so "-1" gives UINT64_MAX with status 0.
    std::uint64_t value = p.overflow ? UINT64_MAX : (p.negative ? 0 - p.magnitude : p.magnitude);
    if (out)
        *out = value;
    return p.overflow ? NumberTextRange : 0;
}

int UInt64ToStr(int radix, char* buffer, std::uint64_t value, int size, bool negative) {
    if (radix < 2 || radix > 36 || !buffer)
        return NumberTextInvalid;
    if (size < 2)
        return NumberTextRange;
    char* digits = buffer;
    // One byte is kept for the terminator, and a minus takes another.
    int room = size - 1;
    if (negative) {
        *digits++ = '-';
        --room;
    }
    int count = 0;
    do {
        // The buffer then holds unterminated, reversed digits, so its content must not be used.
        if (count >= room)
            return NumberTextRange;
        int d = static_cast<int>(value % static_cast<unsigned>(radix));
        digits[count++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= static_cast<unsigned>(radix);
    } while (value != 0);
    // 26 in radix 16 arrives as "a1" and becomes "1a"; the sign lies before digits and stays put.
    for (int i = 0, j = count - 1; i < j; ++i, --j) {
        char t = digits[i];
        digits[i] = digits[j];
        digits[j] = t;
    }
    digits[count] = '\0';
    return 0;
}

int Int64ToStr(std::int64_t value, char* buffer, int size, int radix) {
    // Subtracting from an unsigned 0 also gives the right magnitude for INT64_MIN.
    if (radix == 10 && value < 0)
        return UInt64ToStr(10, buffer, 0 - static_cast<std::uint64_t>(value), size, true);
    return UInt64ToStr(radix, buffer, static_cast<std::uint64_t>(value), size, false);
}
