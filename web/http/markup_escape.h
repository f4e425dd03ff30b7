#pragma once
// Escaping of text placed into HTML pages and XML answers, so that outside text never opens markup.

#include <string>
#include <string_view>

// The five markup characters as entities, the apostrophe as "&#39;" (understood by every browser).
std::string HtmlEscape(std::string_view text);

// The same, with the apostrophe as XML's "&apos;".
std::string XmlEscape(std::string_view text);
