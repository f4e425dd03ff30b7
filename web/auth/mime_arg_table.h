// Name/value pairs of an HTTP header argument list, as a Digest Authorization value holds them.
#pragma once

#include "foundation/base/name_value_table.h"

class CMIMEArgTable : public CNameValueTable {
public:
    // 0, or -1 at the first character that cannot stand where it is (parsing stops there).
    // A pair whose value the text does not finish is dropped.
    int Parse(const char* text, int length) override;
};
