// What the SOAP script operations need of the background scripts, filled by that module when the
// program is composed. While it is empty, the script operations answer the receiver fault
// "Unknown error" with the detail SOAP_SCRIPTS_MISSING.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* SOAP_SCRIPTS_MISSING = "background scripts are not available";

struct SoapScriptHooks {
    // Runs the background script's main method to its end with the arguments; its printed text
    // goes to output. 1 when the run finished, -1 when no background script has the name, else
    // the run's result. timeLimitMs 0: no limit.
    int (*runByName)(const char* name, const std::vector<std::string>& arguments, int32_t timeLimitMs,
                     std::string& output) = nullptr;
    // 0 started, -1 no such script, any other value the start's failure.
    int (*start)(const char* name) = nullptr;
    // 0 asked to stop (or already stopped), -1 no such script.
    int (*stop)(const char* name) = nullptr;
    // 0 with the state (0 stopped, 1 stopping, 2 running, a failed run's negative result), -1 no
    // such script.
    int (*getState)(const char* name, int32_t* state) = nullptr;
    // The names of the live background scripts in list order.
    void (*listNames)(std::vector<std::string>& names) = nullptr;
};

void SetSoapScriptHooks(const SoapScriptHooks& hooks);
SoapScriptHooks GetSoapScriptHooks();
// True when the background-script module filled the hooks.
bool HasSoapScriptHooks();
