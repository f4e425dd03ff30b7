/*
 * Copies text byte by byte and swaps markup characters for entities; the public functions differ
 * in the apostrophe entity alone.
 */
#include "web/http/markup_escape.h"

namespace {

std::string EscapeMarkup(std::string_view text, const char* apostrophe) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        // Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += apostrophe;
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string HtmlEscape(std::string_view text) {
    return EscapeMarkup(text, "&#39;");
}

std::string XmlEscape(std::string_view text) {
    return EscapeMarkup(text, "&apos;");
}
