/*
 * Builds what operations hand back: faults, copied texts and name lists. Copies go into the
 * context's message memory, so callers free nothing and pointers last until soap_end. Both
 * receiver faults meet in the text overload, which escapes the detail first. The rights test reads
 * what the authentication plugin keeps for the context.
 */
#include "services/soap/soap_support.h"

#include "services/soap/soap_auth_plugin.h"

#include "soapH.h"

#include <cstdio>
#include <cstring>

namespace {

// The runtime takes the detail as XML: a text that holds markup characters is escaped.
const char* DetailXml(soap* context, const char* detail) {
    // Null stays null, so the fault carries no detail.
    if (!detail)
        return nullptr;
    std::string escaped;
    for (const char* c = detail; *c; ++c) {
        switch (*c) {
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '&':
            escaped += "&amp;";
            break;
        default:
            escaped += *c;
        }
    }
    return soap_strdup(context, escaped.c_str());
}

} // namespace

int SoapSenderFault(soap* context, const char* text) {
    return soap_sender_fault(context, text, nullptr);
}

int SoapReceiverFault(soap* context, const char* text, const char* detail) {
    return soap_receiver_fault(context, text, DetailXml(context, detail));
}

int SoapReceiverFault(soap* context, const char* text, int detailNumber) {
    // The longest int, -2147483648, needs 11 characters and the ending zero, so 16 bytes are
    // enough.
    char number[16];
    std::snprintf(number, sizeof number, "%d", detailNumber);
    return SoapReceiverFault(context, text, number);
}

bool SoapHasRight(soap* context, uint32_t mask) {
    const SoapAuthData* data = FindSoapAuthData(context);
    // Without plugin data for the context, no right is granted.
    return data && data->HasRight(mask);
}

char* SoapStrDup(soap* context, const char* text) {
    return soap_strdup(context, text ? text : "");
}

bool StringListToSoapArray(soap* context, const std::vector<std::string>& names, ZOR__StringArray& out) {
    out.__size = 0;
    out.item = nullptr;
    if (names.empty())
        return true;
    auto** items = static_cast<char**>(soap_malloc(context, names.size() * sizeof(char*)));
    if (!items)
        return false;
    for (size_t i = 0; i < names.size(); ++i) {
        items[i] = SoapStrDup(context, names[i].c_str());
        if (!items[i])
            return false;
    }
    // Set only after every copy succeeded, so a caller that gets false still holds an empty list.
    out.item = items;
    out.__size = static_cast<int>(names.size());
    return true;
}
