/*
 * Blocks SIGTERM and SIGINT in the calling thread, then starts one that collects them with sigwait
 * and calls the handler there, outside signal context. Removal wakes that wait with a SIGTERM and
 * joins.
 */
#include "platform/shell/exit_signals.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

std::thread g_thread;
std::atomic<bool> g_stopping{false};
void (*g_handler)() = nullptr;

sigset_t ExitSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

int ShellInstallExitSignals(void (*onExitRequest)()) {
    if (g_thread.joinable())
        return 0;
    sigset_t set = ExitSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    g_handler = onExitRequest;
    g_stopping = false;
    g_thread = std::thread([] {
        sigset_t waitSet = ExitSet();
        for (;;) {
            int sig = 0;
            if (sigwait(&waitSet, &sig) != 0 || g_stopping)
                return;
            if (g_handler)
                g_handler();
        }
    });
    return 0;
}

void ShellRemoveExitSignals() {
    if (!g_thread.joinable())
        return;
    // Set before the signal is sent, so the woken thread returns instead of calling the handler.
    g_stopping = true;
    pthread_kill(g_thread.native_handle(), SIGTERM);
    g_thread.join();
}
