// CStopWatch: accumulates running time on the microsecond tick (1024 units
// per millisecond), across any number of start/stop cycles.
#pragma once

#include <cstdint>

class CStopWatch {
public:
    enum : int { RESET = 0, RUNNING = 1, STOPPED = 2 };

    CStopWatch() = default;
    virtual ~CStopWatch() = default;

    virtual uint32_t Start();
    virtual uint32_t Stop();
    virtual void GetSecondsAndMicroseconds(uint32_t* seconds, uint32_t* micros);
    virtual uint64_t GetElapsedUs();
    virtual int Reset();

    uint32_t Accumulate();
    uint32_t GetElapsedUs32() { return static_cast<uint32_t>(GetElapsedUs()); }
    int GetState() const { return m_state; }

protected:
    uint64_t m_elapsed = 0;
    uint32_t m_stamp = 0;
    int m_state = RESET;
};
