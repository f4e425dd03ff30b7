#include "services/soap/soap_auth_plugin.h"

#include "foundation/users/access_list.h"
#include "web/auth/web_auth.h"

#include "soapH.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace {

int ParseHeader(soap* context, const char* key, const char* value) {
    if (key && strcasecmp(key, "Authorization") == 0)
        return SoapAuthCheckAuthorization(context, key, value);
    SoapAuthData* data = FindSoapAuthData(context);
    if (data && key && strcasecmp(key, "Content-Length") == 0)
        data->lengthGiven = true;
    return data && data->savedParseHeader ? data->savedParseHeader(context, key, value) : SOAP_OK;
}

int PostHeader(soap* context, const char* key, const char* value) {
    if (key && strcasecmp(key, "WWW-Authenticate") == 0)
        return SoapAuthSendChallenge(context);
    SoapAuthData* data = FindSoapAuthData(context);
    return data && data->savedPostHeader ? data->savedPostHeader(context, key, value) : SOAP_OK;
}

// A Digest client (curl --digest) first posts without credentials and without the body, and
// authenticates only when that post is challenged. An empty envelope names no operation, so while
// the connection lacks any right it is challenged in place of the parse fault.
int Parse(soap* context) {
    SoapAuthData* data = FindSoapAuthData(context);
    if (data)
        data->lengthGiven = false;
    const int r = data && data->savedParse ? data->savedParse(context) : SOAP_OK;
    if (r != SOAP_OK || !data || data->authenticated || data->rights == uint32_t(ALL_RIGHTS))
        return r;
    if (context->status == SOAP_POST && data->lengthGiven && context->length == 0 &&
        (context->imode & SOAP_IO) != SOAP_IO_CHUNK)
        return 401;
    return r;
}

void Delete(soap* context, soap_plugin* plugin) {
    auto* data = static_cast<SoapAuthData*>(plugin->data);
    if (!data)
        return;
    context->fparsehdr = data->savedParseHeader;
    context->fposthdr = data->savedPostHeader;
    context->fparse = data->savedParse;
    delete data;
    plugin->data = nullptr;
}

// Every connection starts unauthenticated with the default rights of the list as it is now.
int Copy(soap*, soap_plugin* to, soap_plugin* from) {
    const auto* source = static_cast<const SoapAuthData*>(from->data);
    auto* data = new (std::nothrow) SoapAuthData;
    if (!data)
        return SOAP_EOM;
    data->savedParseHeader = source ? source->savedParseHeader : nullptr;
    data->savedPostHeader = source ? source->savedPostHeader : nullptr;
    data->savedParse = source ? source->savedParse : nullptr;
    data->rights = SoapDefaultRights();
    to->data = data;
    return SOAP_OK;
}

// The request target of the request line ("POST /path HTTP/1.1"), which the runtime keeps in its
// message buffer while it reads the header lines.
std::string RequestTarget(const soap* context) {
    const char* line = context->msgbuf;
    const char* start = std::strchr(line, ' ');
    if (!start)
        return "/";
    ++start;
    const char* end = std::strchr(start, ' ');
    std::string target = end ? std::string(start, end) : std::string(start);
    return target.empty() ? "/" : target;
}

} // namespace

uint32_t SoapDefaultRights() {
    CZorArray<UserRecord> list = GetUserList();
    return list.GetSize() < 2 ? uint32_t(ALL_RIGHTS) : list[1].rights;
}

int SoapAuthPluginCreate(soap* context, soap_plugin* plugin, void*) {
    auto* data = new (std::nothrow) SoapAuthData;
    if (!data)
        return SOAP_EOM;
    data->savedParseHeader = context->fparsehdr;
    data->savedPostHeader = context->fposthdr;
    data->savedParse = context->fparse;
    data->rights = SoapDefaultRights();
    context->fparsehdr = ParseHeader;
    context->fposthdr = PostHeader;
    context->fparse = Parse;
    plugin->id = SOAP_AUTH_PLUGIN_ID;
    plugin->data = data;
    plugin->fcopy = Copy;
    plugin->fdelete = Delete;
    return SOAP_OK;
}

SoapAuthData* FindSoapAuthData(soap* context) {
    return context ? static_cast<SoapAuthData*>(soap_lookup_plugin(context, SOAP_AUTH_PLUGIN_ID)) : nullptr;
}

int SoapAuthCheckAuthorization(soap* context, const char*, const char* value) {
    SoapAuthData* data = FindSoapAuthData(context);
    if (!data || data->authenticated || !value)
        return SOAP_OK;
    uint32_t rights = 0;
    const std::string target = RequestTarget(context);
    // The runtime keeps the peer's address in host order.
    const uint32_t source = htonl(static_cast<uint32_t>(context->ip));
    if (CheckAuthorization(value, static_cast<int>(std::strlen(value)), "POST", target.c_str(), &rights, nullptr,
                           source)) {
        data->rights = rights;
        data->authenticated = true;
    }
    // A rejected header leaves the default rights; the operations that need more answer 401.
    return SOAP_OK;
}

int SoapAuthSendChallenge(soap* context) {
    const std::string line = BuildDigestChallenge("", "");
    if (line.empty())
        return SOAP_EOM;
    return soap_send(context, line.c_str());
}
