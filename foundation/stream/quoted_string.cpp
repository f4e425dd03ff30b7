/*
 * Turns text into a quoted, escaped form and back, reads that form from a stream, and checks
 * identifiers. QuoteString leaves no raw quote between the delimiters, which lets ReadQuotedString
 * collect bytes up to the next quote without following escapes and hand them to UnquoteString.
 * Zero bytes survive in neither direction: quoting ends at the first one and decoding drops them.
 */
#include "foundation/stream/quoted_string.h"

#include <cctype>
#include <cstring>
#include <string>

#include "foundation/stream/zor_stream.h"

namespace {

CZORString ToZorString(const std::string& text) {
    return CZORString(text.data(), static_cast<int>(text.size()));
}

} // namespace

CZORString QuoteString(const char* text) {
    std::string quoted = "\"";
    // Null is treated like empty text and gives just the two quotes.
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\t':
            quoted += "\\t";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '"':
            // Written with a letter, because a backslash before a real quote would end the
            // collecting in ReadQuotedString too early.
            quoted += "\\q";
            break;
        case '\'':
            quoted += "\\'";
            break;
        case ',':
            quoted += "\\c";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        default:
            // A fixed range, unlike isprint, does not depend on the locale.
            if (c >= 0x20 && c <= 0x7E) {
                quoted += static_cast<char>(c);
            } else {
                // Byte 0xE9 becomes \351. The width is always three digits, so a digit that
                // follows in the text is not taken for part of the escape.
                quoted += '\\';
                quoted += static_cast<char>('0' + (c >> 6));
                quoted += static_cast<char>('0' + ((c >> 3) & 7));
                quoted += static_cast<char>('0' + (c & 7));
            }
            break;
        }
    }
    quoted += '"';
    return ToZorString(quoted);
}

CZORString UnquoteString(const char* text) {
    const int n = text ? static_cast<int>(std::strlen(text)) : 0;
    // Fewer than three bytes leave nothing between the first and the last.
    if (n - 1 <= 1)
        return CZORString();
    const int last = n - 1; // index of the closing byte, never decoded
    std::string out;
    bool escape = false;
    for (int i = 1; i < last; ++i) {
        const char c = text[i];
        if (!escape) {
            if (c == '\\')
                escape = true;
            else if (c != '\0')
                out += c;
            continue;
        }
        // A backslash right before the closing byte has nothing to decode and is dropped when the
        // loop ends.
        escape = false;
        char decoded;
        switch (c) {
        case 'c':
            decoded = ',';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'q':
            decoded = '"';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        default:
            // All three digits must lie before the closing byte; otherwise the digit stands for
            // itself.
            if (c >= '0' && c <= '9' && i + 2 < last) {
                // Three octal digits; the last two are taken as they are.
                unsigned char d1 = static_cast<unsigned char>(c - '0');
                unsigned char d2 = static_cast<unsigned char>(text[i + 1] - '0');
                unsigned char d3 = static_cast<unsigned char>(text[i + 2] - '0');
                decoded = static_cast<char>((d1 << 6) | (d2 << 3) | d3);
                // The loop's own increment steps over the third digit.
                i += 2;
            } else {
                // This also decodes the escaped backslash and apostrophe, which stand for
                // themselves.
                decoded = c;
            }
            break;
        }
        if (decoded != '\0')
            out += decoded;
    }
    return ToZorString(out);
}

CZORString ReadQuotedString(CZorIStream& stream, int maxLength) {
    if (!stream.IsGood())
        return CZORString();
    // Skip to the opening quote; end of data, failure or a short read ends the search.
    for (;;) {
        char c;
        if (stream.ReadByte(&c) != 0 || stream.GetLastCount() != 1 || !stream.IsGood())
            return CZORString();
        if (c == '"')
            break;
    }
    // No escape handling is needed while collecting: the quoted form holds no raw quote inside.
    std::string collected = "\"";
    // Dropped zero bytes count towards the limit as well. When the limit or the end of the data
    // comes before a closing quote, UnquoteString still removes the last byte: with maxLength 4,
    // the stream "abcd" gives ab, and its d and closing quote stay unread.
    for (int count = 0; maxLength < 0 || count < maxLength - 1; ++count) {
        char c;
        if (stream.ReadByte(&c) != 0 || stream.GetLastCount() != 1 || !stream.IsGood())
            break;
        if (c != '\0')
            collected += c;
        if (c == '"')
            break;
    }
    return UnquoteString(collected.c_str());
}

bool IsIdentifier(const char* text) {
    if (!text || !*text)
        return false;
    // The cast is needed because isalpha is undefined for negative char values.
    if (!std::isalpha(static_cast<unsigned char>(*text)) && *text != '_')
        return false;
    for (const char* p = text + 1; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_')
            return false;
    return true;
}
