/*
 * Splits URL-encoded text on its raw bytes first and decodes each name and value afterwards, so an
 * escaped '&' (%26) or '=' (%3D) stays data instead of ending a piece.
 */
#include "web/cgi/url_query_table.h"

#include <cstring>
#include <string>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A '%' not followed by two hexadecimal digits stays as it is.
std::string Decode(const char* text, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The bound keeps both digits inside this piece, so a final "%4" is copied as it is. "%2B"
        // gives 2 * 16 + 11 = 43, a '+' that is not turned into a space.
        if (text[i] == '%' && i + 2 < n && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

int CUrlQueryTable::Parse(const char* text, int length) {
    if (!text)
        return 0;
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    if (n == 0)
        return 0;
    size_t start = 0;
    // Equality allows one more round after a trailing '&': "a=1&" also hands AddPair an empty name
    // and value.
    while (start <= n) {
        size_t end = start;
        while (end < n && text[end] != '&')
            ++end;
        size_t eq = start;
        while (eq < end && text[eq] != '=')
            ++eq;
        const std::string name = Decode(text + start, eq - start);
        const std::string value = eq < end ? Decode(text + eq + 1, end - eq - 1) : std::string();
        if (!AddPair(CZORString(name.c_str()), CZORString(value.c_str())))
            return -1;
        start = end + 1;
    }
    return 0;
}
