// Helpers shared by the KS layer tests.
#pragma once

#include "foundation/os/ks_os.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// Polls until done() holds or about two seconds pass.
inline bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

inline int32_t SlotState(int32_t slot) {
    KSThreadInfo info{};
    int32_t r = KSGetThreadInfo(slot, info);
    return r < 0 ? r : info.state;
}

// Whether the kernel has the thread asleep (blocked in a system call), not merely about to block.
inline bool KernelHasItAsleep(uint32_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 3, ") S") == 0;
}
