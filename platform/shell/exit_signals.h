// SIGTERM and SIGINT as an exit request: they are blocked in every thread and
// taken by one thread of their own, which calls the handler on each arrival.
#pragma once

// Call before any other thread is created, so that every thread inherits the
// blocked mask. Returns 0, or -1 when the thread cannot be started.
int ShellInstallExitSignals(void (*onExitRequest)());
// Ends the signal thread.
void ShellRemoveExitSignals();
