// The adapter on sockets: TCP and UDP on the encapsulation port, class 1 I/O
// on its UDP port, served by one passive-wait task. One adapter per process.
#pragma once

#include "platform/enip/enip_config.h"

#include <cstdint>

// The two initialisation steps: set up the engine, then bind the sockets.
// Each returns 0, or -1 (the adapter stays down).
int EnipInitialize(const EnipConfig& config);
int EnipOpenSockets();
// Starts the passive-wait task "PsvWait"; 0, or -1.
int EnipStart();
// The clock tick, every millisecond: productions and watchdogs.
void EnipClockTick(uint32_t nowMs);
// New produced data: sent on the class 1 connection at the next tick.
void EnipMarkProduceDue();
// Ends the task, closes the sockets and drops the engine (tests, program end).
void EnipShutdown();

bool EnipIsRunning();
// Ports actually bound (useful when the configuration asked for 0).
uint16_t EnipEncapsulationPort();
uint16_t EnipIoPort();
int EnipClass1Count();
