// Periodic timer service: up to 32 one-shot or periodic callbacks driven by a
// worker thread that steps every 10 ms. Callbacks run on the worker without
// the table lock, so they may add and remove timers.
#pragma once

#include <cstdint>

using TimerCallback = void (*)(int zero, void* argument);

constexpr int TIMER_COUNT = 32;
constexpr int TIMER_PERIOD_MS = 10;

// Index 0..31 of the new timer; -6 when all are in use (or the layer's code
// when the service cannot be started). A delay below 10 ms fires after 10.
int AddTimer(TimerCallback callback, void* argument, int delayMs, bool periodic);
// 0; -2 when the service never started, the index is out of range or free.
int RemoveTimer(int index);
int TimerWorkerThread(void* unused);
