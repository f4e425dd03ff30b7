/*
 * Adds up running time by folding the ticks since the last stamp into a 64-bit total whenever the
 * time is read or the watch stops, then moving the stamp forward so that no tick counts twice.
 */
#include "foundation/thread/stop_watch.h"

#include "foundation/os/ks_os.h"

uint32_t CStopWatch::Start() {
    // A second Start must not move the stamp, or the ticks since the first would be lost.
    if (m_state == RUNNING)
        return 0;
    m_stamp = KSGetMicroTicks();
    m_state = RUNNING;
    return m_stamp;
}

uint32_t CStopWatch::Accumulate() {
    if (m_state != RUNNING)
        return 0;
    uint32_t now = KSGetMicroTicks();
    m_elapsed += static_cast<uint32_t>(now - m_stamp); // the tick wraps; the difference does not
    m_stamp = now;
    return now;
}

uint32_t CStopWatch::Stop() {
    uint32_t now = Accumulate();
    // Set after Accumulate, which adds nothing unless the state is RUNNING.
    m_state = STOPPED;
    return now;
}

uint64_t CStopWatch::GetElapsedUs() {
    Accumulate();
    return m_elapsed;
}

void CStopWatch::GetSecondsAndMicroseconds(uint32_t* seconds, uint32_t* micros) {
    Accumulate();
    if (seconds)
        *seconds = static_cast<uint32_t>(m_elapsed / 1000000);
    if (micros)
        *micros = static_cast<uint32_t>(m_elapsed % 1000000);
}

int CStopWatch::Reset() {
    m_elapsed = 0;
    m_stamp = 0;
    m_state = RESET;
    return 0;
}
