// A stand-in for the digital I/O in the register and Modbus tests: records
// every flag word applied and counts rising trigger bits the way a remote
// input-flag source does.
#pragma once

#include "comms/register/input_flag_source.h"

#include <atomic>
#include <vector>

struct RecordedInputs {
    static inline std::atomic<int> triggers{0};
    static inline std::atomic<int> sources{0};
    static inline std::vector<InputFlagListener> listeners;
    static inline uint32_t lastLow[10] = {};
    static inline uint32_t lastHigh[10] = {};

    static int Register(InputFlagListener listener) {
        if (listeners.size() >= 10)
            return -1;
        listeners.push_back(listener);
        return sources++;
    }
    // Called under the global lock by the writers.
    static void Set(int source, uint32_t low, uint32_t high) {
        if (source < 0 || source >= 10)
            return;
        if ((low & 1) && !(lastLow[source] & 1))
            ++triggers;
        lastLow[source] = low;
        lastHigh[source] = high;
    }
    static void Install() {
        listeners.clear();
        sources = 0;
        triggers = 0;
        for (int i = 0; i < 10; ++i)
            lastLow[i] = lastHigh[i] = 0;
        InputFlagSourceHooks hooks;
        hooks.registerSource = Register;
        hooks.setFlags = Set;
        SetInputFlagSourceHooks(hooks);
    }
};
