/*
 * Turns base64 text into bytes and single hex digits into numbers. Base64Decode first checks the
 * output space, then takes the text in groups of four characters, looks each one up with
 * Base64Value and writes one to three bytes per group. HexDigitValue stands apart from it. Both
 * lookups answer -1 for a character outside their alphabet.
 */
#include "foundation/stream/text_encoding.h"

#include <cstring>

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

int Base64Decode(const char* text, std::uint8_t* out, unsigned outSize, int* outLength) {
    if (!text)
        return -1;
    const std::size_t n = std::strlen(text);
    const std::size_t needed = 3 * n / 4;
    if (outSize < needed)
        return static_cast<int>(needed);
    if (n == 0)
        return -1;
    int total = 0;
    for (std::size_t pos = 0;; pos += 4) {
        if (n - pos < 4)
            return -1;
        const char* g = text + pos;
        int a = Base64Value(g[0]);
        int b = Base64Value(g[1]);
        int c = Base64Value(g[2]);
        int d = Base64Value(g[3]);
        if (a < 0 || b < 0 || (c < 0 && g[2] != '=') || (d < 0 && g[3] != '='))
            return -1;
        // QUI= looks up as 16, 20 and 8: the bytes are 65 and 66, then the fill ends the text. The
        // size check still asked for 3 bytes.
        out[total++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        if (g[2] != '=') {
            out[total++] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
            if (g[3] != '=')
                out[total++] = static_cast<std::uint8_t>((c << 6) | d);
        }
        if (pos + 4 == n || g[3] == '=') {
            if (outLength)
                *outLength = total;
            return 0;
        }
    }
}

int HexDigitValue(int character) {
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}
