// Name/value pairs in insertion order; the first pair of a name wins. Derived tables parse their
// own text formats into it.
#pragma once

#include "foundation/base/dllist.h"
#include "foundation/base/zor_string.h"

class CNameValueTable {
public:
    struct StPair {
        CZORString name;
        CZORString value;
    };

    CNameValueTable() = default;
    CNameValueTable(const CNameValueTable&) = delete;
    CNameValueTable& operator=(const CNameValueTable&) = delete;
    virtual ~CNameValueTable() = default;

    // Fills the table from a text; a negative length reads up to the terminating NUL. 0 or -1.
    virtual int Parse(const char* text, int length) = 0;

    // The value of the first pair with this name (case-insensitive when asked), null when none.
    const char* GetValue(const char* name, bool ignoreCase) const;
    bool HasName(const char* name, bool ignoreCase) const { return GetValue(name, ignoreCase) != nullptr; }

protected:
    // False when no node can be allocated.
    bool AddPair(const CZORString& name, const CZORString& value) {
        return m_pairs.AddTail(StPair{name, value});
    }

    DLList<StPair> m_pairs;
};
