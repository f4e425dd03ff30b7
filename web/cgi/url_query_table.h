// Decoded name/value pairs of URL-encoded parameter text (a query or a form body).
#pragma once

#include "foundation/base/name_value_table.h"

class CUrlQueryTable : public CNameValueTable {
public:
    // Splits at '&', each piece at its first '=', and decodes "%xx" and '+'; 0, or -1 without memory.
    int Parse(const char* text, int length) override;
    int Parse(const char* text) { return Parse(text, -1); }
};
