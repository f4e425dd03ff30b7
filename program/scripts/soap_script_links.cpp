#include "program/scripts/soap_script_links.h"

#include "foundation/stream/zor_stream.h"
#include "script/background/background_script.h"
#include "services/soap/soap_script_hooks.h"

#include <string>
#include <vector>

namespace {

// What a script prints, collected for the SOAP answer.
class CStringOStream : public CZorOStream {
public:
    explicit CStringOStream(std::string& text) : CZorOStream(ModeBinary), m_text(text) {}
    int Write(const void* buffer, int n) override {
        if (n < 0)
            return -1;
        m_text.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
        m_lastCount = n;
        return 0;
    }

private:
    std::string& m_text;
};

int RunByName(const char* name, const std::vector<std::string>& arguments, int32_t timeLimitMs,
              std::string& output) {
    std::vector<const char*> values;
    for (const std::string& a : arguments)
        values.push_back(a.c_str());
    CStringOStream stream(output);
    return RunBackgroundScriptByName(&stream, name, values.data(), static_cast<int>(values.size()),
                                     timeLimitMs);
}

int Start(const char* name) {
    CBackgroundScript* slot = FindBackgroundScriptByName(name);
    if (!slot)
        return -1;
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
