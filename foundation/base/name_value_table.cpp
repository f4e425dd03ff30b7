/*
 * Answers name lookups with a linear scan from the oldest pair, in which a null name is looked up
 * as the empty name.
 */
#include "foundation/base/name_value_table.h"

#include <strings.h>

const char* CNameValueTable::GetValue(const char* name, bool ignoreCase) const {
    const char* wanted = name ? name : "";
    for (const auto* node = m_pairs.GetHead(); node; node = node->next) {
        const char* candidate = node->value.name;
        if ((ignoreCase ? strcasecmp(candidate, wanted) : CompareStrings(candidate, wanted)) == 0)
            return node->value.value;
    }
    return nullptr;
}
