// What the SOAP script operations need of the background scripts, filled by that module when the
// program is composed. While it is empty, the script operations answer the receiver fault
// "Unknown error" with the detail SOAP_SCRIPTS_MISSING.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct soap;

constexpr const char* SOAP_SCRIPTS_MISSING = "background scripts are not available";
// The most a script called by name may print into its answer; a run that prints more is stopped
// and the call answers the receiver fault "Out of memory".
constexpr size_t SOAP_SCRIPT_OUTPUT_MAX = 1u << 20;
// What runByName answers for such a run (no run's result: those are 1 or negative).
constexpr int SOAP_SCRIPT_OUTPUT_OVERFLOW = 2;

struct SoapScriptHooks {
    // Runs the background script's main method to its end with the arguments; its printed text
    // goes to output. 1 when the run finished, -1 when no background script has the name,
    // SOAP_SCRIPT_OUTPUT_OVERFLOW when it printed more than SOAP_SCRIPT_OUTPUT_MAX bytes, else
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

// The fault of a call whose script printed more than SOAP_SCRIPT_OUTPUT_MAX bytes.
int SoapScriptOutputFault(soap* context);

void SetSoapScriptHooks(const SoapScriptHooks& hooks);
SoapScriptHooks GetSoapScriptHooks();
// True when the background-script module filled the hooks.
bool HasSoapScriptHooks();
