// The background-script operations: call, start, stop, state and list by name.
#include "services/soap/soap_script_hooks.h"
#include "services/soap/soap_support.h"

#include "foundation/hooks/program_links.h"

#include "soapH.h"

#include <mutex>
#include <string>

namespace {

// Guards g_hooks. Each operation takes its own copy of the hooks through GetSoapScriptHooks, tests
// the one member it needs and calls it with the mutex already released, so a long script holds up
// neither the other operations nor SetSoapScriptHooks.
std::mutex g_mutex;
SoapScriptHooks g_hooks;

PROGRAM_LINK_AWAITING("SetSoapScriptHooks", HasSoapScriptHooks(), "background scripts by name");

// A receiver fault, since the request itself may be correct: the hook it needs has not been set.
int Missing(soap* context) {
    return SoapReceiverFault(context, soapfault::kUnknownError, SOAP_SCRIPTS_MISSING);
}

} // namespace

void SetSoapScriptHooks(const SoapScriptHooks& hooks) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hooks = hooks;
}

// Returns by value on purpose: a reference would let the caller read g_hooks after the lock has
// ended.
SoapScriptHooks GetSoapScriptHooks() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_hooks;
}

int SoapScriptOutputFault(soap* context) {
    const std::string detail = "script output over " + std::to_string(SOAP_SCRIPT_OUTPUT_MAX) + " bytes";
    return SoapReceiverFault(context, soapfault::kOutOfMemory, detail.c_str());
}

// True only with all five hooks set. The operations do not call this; with a partial set, those
// whose own hook is present still work.
bool HasSoapScriptHooks() {
    const SoapScriptHooks hooks = GetSoapScriptHooks();
    return hooks.runByName && hooks.start && hooks.stop && hooks.getState && hooks.listNames;
}

int ZOR__ScriptCall(soap* context, char* Script, ZOR__StringArray* parameters, int MaxDuration,
                    ZOR__ScriptCallResponse& response) {
    if (!SoapHasRight(context, SOAP_RIGHT_SCRIPT))
        return SOAP_RESULT_UNAUTHORIZED;
    const SoapScriptHooks hooks = GetSoapScriptHooks();
    if (!hooks.runByName)
        return Missing(context);
    std::vector<std::string> arguments;
    // The script's name is argument 0 and the parameters follow from 1. Script "a" with parameters
    // "x" and null gives {"a", "x", ""}: a null item becomes empty text, so later arguments keep
    // their positions.
    arguments.emplace_back(Script ? Script : "");
    if (parameters) {
        for (int i = 0; i < parameters->__size; ++i)
            arguments.emplace_back(parameters->item && parameters->item[i] ? parameters->item[i] : "");
    }
    std::string output;
    const int result = hooks.runByName(arguments[0].c_str(), arguments, MaxDuration, output);
    // Tested before the general failure, which would otherwise report the overflow as a JVM error.
    // Success is exactly 1; other results go into the fault as its detail.
    if (result == SOAP_SCRIPT_OUTPUT_OVERFLOW)
        return SoapScriptOutputFault(context);
    if (result != 1)
        return SoapReceiverFault(context, soapfault::kJvmError, result);
    response.result = SoapStrDup(context, output.c_str());
    return response.result ? SOAP_OK : SoapReceiverFault(context, soapfault::kOutOfMemory);
}

int ZOR__ScriptStart(soap* context, char* Script, ZOR__StringArray*, ZOR__ScriptStartResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SCRIPT))
        return SOAP_RESULT_UNAUTHORIZED;
    const SoapScriptHooks hooks = GetSoapScriptHooks();
    if (!hooks.start)
        return Missing(context);
    // Three outcomes: -1 blames the client's script name, 0 is success, and other values are a
    // receiver fault.
    const int result = hooks.start(Script ? Script : "");
    if (result == -1)
        return SoapSenderFault(context, soapfault::kNoSuchScript);
    return result == 0 ? SOAP_OK : SoapReceiverFault(context, soapfault::kUnknownError);
}

int ZOR__ScriptStop(soap* context, char* Script, ZOR__ScriptStopResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SCRIPT))
        return SOAP_RESULT_UNAUTHORIZED;
    const SoapScriptHooks hooks = GetSoapScriptHooks();
    if (!hooks.stop)
        return Missing(context);
    // Only -1 counts as a failure here; start also rejects other non-zero results.
    return hooks.stop(Script ? Script : "") == -1 ? SoapSenderFault(context, soapfault::kNoSuchScript)
                                                  : SOAP_OK;
}

int ZOR__ScriptGetState(soap* context, char* ScriptName, ZOR__ScriptGetStateResponse& response) {
    if (!SoapHasRight(context, SOAP_RIGHT_SCRIPT))
        return SOAP_RESULT_UNAUTHORIZED;
    const SoapScriptHooks hooks = GetSoapScriptHooks();
    if (!hooks.getState)
        return Missing(context);
    int32_t state = 0;
    if (hooks.getState(ScriptName ? ScriptName : "", &state) == -1)
        return SoapSenderFault(context, soapfault::kNoSuchScript);
    // The number is passed on unchecked, so the hook's states must use the values of
    // ZOR__ScriptState.
    response.state = static_cast<ZOR__ScriptState>(state);
    return SOAP_OK;
}

int ZOR__ScriptGetList(soap* context, ZOR__ScriptGetListResponse& response) {
    const SoapScriptHooks hooks = GetSoapScriptHooks();
    if (!hooks.listNames)
        return Missing(context);
    std::vector<std::string> names;
    // With no scripts the vector stays empty, and an empty list is converted like a filled one.
    hooks.listNames(names);
    return StringListToSoapArray(context, names, response.ScriptList)
               ? SOAP_OK
               : SoapReceiverFault(context, soapfault::kOutOfMemory);
}
