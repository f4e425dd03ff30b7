/*
 * Serves the SOAP script operations from the background-script slots, which are looked up by name.
 * Start, Stop and GetState each find the slot, act on it and release it, returning -1 when no slot
 * has that name; RunByName instead runs a script with arguments and gathers its output.
 */
#include "program/scripts/soap_script_links.h"

#include "script/background/background_script.h"
#include "services/soap/soap_script_hooks.h"

#include <string>
#include <vector>

namespace {

int RunByName(const char* name, const std::vector<std::string>& arguments, int32_t timeLimitMs,
              std::string& output) {
    std::vector<const char*> values;
    // The pointers borrow from arguments, which must stay unchanged until the run returns.
    for (const std::string& a : arguments)
        values.push_back(a.c_str());
    CGatheredScriptOutput stream(SOAP_SCRIPT_OUTPUT_MAX);
    const int result =
        RunBackgroundScriptByName(&stream, name, values.data(), static_cast<int>(values.size()), timeLimitMs);
    // On overflow the script's own result is dropped and output is left as it was, so no truncated
    // text is delivered.
    if (stream.Overflowed())
        return SOAP_SCRIPT_OUTPUT_OVERFLOW;
    output = stream.Text();
    return result;
}

int Start(const char* name) {
    CBackgroundScript* slot = FindBackgroundScriptByName(name);
    if (!slot)
        return -1;
    // The result is kept in rc so that the slot is not touched after Release. Any start failure is
    // reported as -2, distinct from -1 for an unknown name.
    const int rc = slot->Start();
    slot->Release();
    return rc == 0 ? 0 : -2;
}

int Stop(const char* name) {
    CBackgroundScript* slot = FindBackgroundScriptByName(name);
    if (!slot)
        return -1;
    slot->Stop();
    slot->Release();
    return 0;
}

int GetState(const char* name, int32_t* state) {
    CBackgroundScript* slot = FindBackgroundScriptByName(name);
    if (!slot)
        return -1;
    *state = slot->GetState();
    slot->Release();
    return 0;
}

void ListNames(std::vector<std::string>& names) {
    // Names are appended as copies; entries already in the vector stay.
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true))
        names.emplace_back(static_cast<const char*>(s->GetName()));
}

} // namespace

void InstallSoapScriptLinks() {
    SoapScriptHooks hooks;
    hooks.runByName = RunByName;
    hooks.start = Start;
    hooks.stop = Stop;
    hooks.getState = GetState;
    hooks.listNames = ListNames;
    SetSoapScriptHooks(hooks);
}
