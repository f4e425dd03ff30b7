// The result outputs of the inspection run: held results, the time-out pulse,
// the pending-inspection count and the output event of one inspection.
#pragma once

#include <cstdint>

// Output modes and delay types of a product's output settings.
enum : int32_t {
    OutputModeLatched = 0,
    OutputModeHeldToTrigger = 1, // cleared by the next trigger
    OutputModeHeldToAck = 2,     // cleared by the result-acknowledge input
    OutputModePulseByTime = 3,
    OutputModePulseByCount = 4,
};
enum : int32_t { OutputDelayNone = 0, OutputDelayByTime = 1, OutputDelayByCount = 2 };

struct OutputDrive {
    int32_t mode = OutputModeLatched;
    int32_t pulseMs = 0;     // mode 3
    int32_t pulseCounts = 0; // mode 4
    int32_t delayType = OutputDelayNone;
    int32_t delayMs = 0;
    int32_t delayCounts = 0;
    int32_t acquisitionTick = 0;  // stamp 1 of the image
    int32_t acquisitionCount = 0; // encoder count at stamp 1
};

// With true at each trigger and false when the result-acknowledge input rises:
// clears the held result of output mode 1 or 2 respectively.
void ClearHeldResultOutputs(bool onTrigger);
// Output function 32 on until now + ms; a running pulse is only extended.
void PulseTimeoutOutput(int32_t ms);
// +1 for an accepted product trigger, -1 after an inspection's outputs.
void ChangePendingInspections(int32_t delta);
int32_t GetPendingInspections();

// Queues the counted output event of one inspection; false when no event
// was free or the delay type drives no outputs.
bool DriveOutputs(const OutputDrive& drive, uint32_t set1, uint32_t set2, uint32_t clear1, uint32_t clear2,
                  int32_t noOutputCount);
