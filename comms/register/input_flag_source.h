// The digital I/O's remote input-flag sources as register memory and the
// Modbus image use them. The digital I/O lives in the inspection layer; it
// installs its two entry points here at start-up, so that these modules can
// be brought up (and tested) before and without it.
#pragma once

#include <cstdint>

// Output-state record as the digital I/O publishes it: the low and high
// halves of the output-function word, the product id (low 16 bits) with the
// output-event counter (high 16 bits), and the last word.
struct OutputStateRecord {
    uint32_t outputFunctionsLow;
    uint32_t outputFunctionsHigh;
    uint32_t productAndCounter;
    uint32_t lastWord;
};

using InputFlagListener = void (*)(const OutputStateRecord* record);

struct InputFlagSourceHooks {
    // A source index for the listener, -1 when the table is full.
    int (*registerSource)(InputFlagListener listener) = nullptr;
    // Applies a source's flag words; unknown sources are ignored.
    void (*setFlags)(int source, uint32_t low, uint32_t high) = nullptr;
};

void SetInputFlagSourceHooks(const InputFlagSourceHooks& hooks);
// -1 while the digital I/O has not installed its hooks.
int RegisterRemoteInputFlagSource(InputFlagListener listener);
void SetRemoteInputFlags(int source, uint32_t low, uint32_t high);
