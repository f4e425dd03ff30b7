// Small timing helpers: an interval accumulator on the microsecond tick, the
// clock-rate correction of the replication tool, and the firmware's fixed
// hook points that do nothing in this build.
#pragma once

#include <cstdint>

class CTimeAccumulator {
public:
    void Start();
    void Stop();
    void StopAndAdd();
    double Average() const;
    void Reset();

    uint64_t GetTotal() const { return m_total; }
    uint32_t GetCount() const { return m_count; }
    uint32_t GetLastInterval() const { return m_lastInterval; }
    bool HasOverflowed() const { return m_overflow; }

private:
    uint64_t m_total = 0;
    uint32_t m_count = 0;
    uint32_t m_start = 0;
    uint32_t m_lastInterval = 0;
    uint32_t m_currentInterval = 0;
    bool m_overflow = false;
    bool m_stopped = false;
};

// Smallest difference of two back-to-back microsecond-tick reads; kept as the
// overhead the accumulator subtracts.
uint32_t CalibrateTickOverhead();
uint32_t GetTickOverhead();

bool IsClockCorrectionOn();
uint32_t ScaleToNominalClock(uint32_t d);
uint32_t ScaleFromNominalClock(uint32_t d);
void ResetClockCorrection();
// Turns the correction on with the measured clock running perMille faster than nominal (tests).
void SetClockCorrection(int perMille);

int DebugPrintf(const char* format, ...);
void SensorTraceHook(int a, int b, int c);
void ClockCorrectionHook();
int ImageBufferSyncHook();
int DecodeRejectHook();
int LockedNoOpHook(int a, int b);
