// The plugin "AUTH-1.0": every connection's rights, from the default rights of the user list until
// an Authorization header is accepted, then the rights of that user. It takes over the runtime's
// Authorization-header hook and the hook that writes the 401 challenge (a Digest challenge here),
// and wraps the HTTP head parser so that an empty POST without credentials is challenged at once.
#pragma once

#include <cstdint>

struct soap;
struct soap_plugin;

constexpr const char* SOAP_AUTH_PLUGIN_ID = "AUTH-1.0";

struct SoapAuthData {
    int (*savedParseHeader)(soap*, const char*, const char*) = nullptr;
    int (*savedPostHeader)(soap*, const char*, const char*) = nullptr;
    int (*savedParse)(soap*) = nullptr;
    int32_t challengeKind = 1; // Digest
    uint32_t rights = 0;
    bool authenticated = false;
    bool lengthGiven = false; // the request being read named its Content-Length

    bool HasRight(uint32_t mask) const { return (rights & mask) != 0; }
};

// Registration routine for soap_register_plugin.
int SoapAuthPluginCreate(soap* context, soap_plugin* plugin, void* argument);
SoapAuthData* FindSoapAuthData(soap* context);

// The default rights of the user list: all of them while it holds no user besides the first.
uint32_t SoapDefaultRights();

// The hooks themselves (the fuzz entry drives the header hook directly).
int SoapAuthCheckAuthorization(soap* context, const char* key, const char* value);
int SoapAuthSendChallenge(soap* context);
