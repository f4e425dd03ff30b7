/*
 * Measures intervals on the microsecond tick and converts durations between a measured and the
 * nominal clock rate. CTimeAccumulator pairs Start with Stop or StopAndAdd, which sums the
 * intervals for Average; its Stop reads the overhead that CalibrateTickOverhead stored. The
 * scaling functions return their input unchanged until SetClockCorrection switches them on.
 */
#include "foundation/thread/timing_utils.h"

#include "foundation/os/ks_os.h"

#include <atomic>

namespace {

std::atomic<uint32_t> g_tickOverhead{0};
std::atomic<bool> g_correctionOn{false};
std::atomic<int> g_correctionPerMille{0};

} // namespace

void CTimeAccumulator::Start() {
    m_start = KSGetMicroTicks();
    m_stopped = false;
    m_currentInterval = 0;
    m_lastInterval = 0;
}

void CTimeAccumulator::Stop() {
    if (m_stopped)
        return;
    uint32_t now = KSGetMicroTicks();
    if (now >= m_start)
        m_currentInterval += now - m_start - g_tickOverhead.load();
    else
        m_currentInterval += now - m_start - 1;
    m_stopped = true;
}

void CTimeAccumulator::StopAndAdd() {
    Stop();
    if (!m_overflow) {
        // An unsigned sum smaller than the old total has wrapped; total and count then keep their
        // last values until Reset.
        if (m_total + m_currentInterval < m_total) {
            m_overflow = true;
        } else {
            m_total += m_currentInterval;
            ++m_count;
        }
    }
    m_lastInterval = m_currentInterval;
}

double CTimeAccumulator::Average() const {
    return m_count == 0 ? 0.0 : static_cast<double>(m_total) / static_cast<double>(m_count);
}

void CTimeAccumulator::Reset() {
    m_total = 0;
    m_count = 0;
    m_currentInterval = 0;
    m_overflow = false;
}

uint32_t CalibrateTickOverhead() {
    uint32_t best = 268435455;
    // The smallest of 1000 differences is kept, since an interruption between the two reads can
    // only lengthen one.
    for (int i = 0; i < 1000; ++i) {
        uint32_t a = KSGetMicroTicks();
        uint32_t b = KSGetMicroTicks();
        if (b - a < best)
            best = b - a;
    }
    g_tickOverhead.store(best);
    return best;
}

uint32_t GetTickOverhead() {
    return g_tickOverhead.load();
}

bool IsClockCorrectionOn() {
    return g_correctionOn.load();
}

uint32_t ScaleToNominalClock(uint32_t d) {
    if (!g_correctionOn.load())
        return d;
    // With a correction of 250, a measured 1250 becomes a nominal 1000.
    return d * 1000u / (1000u + static_cast<uint32_t>(g_correctionPerMille.load()));
}

uint32_t ScaleFromNominalClock(uint32_t d) {
    if (!g_correctionOn.load())
        return d;
    return d * (1000u + static_cast<uint32_t>(g_correctionPerMille.load())) / 1000u;
}

void SetClockCorrection(int perMille) {
    // The rate is stored before the switch, so a reader that sees the correction turned on finds
    // its rate in place.
    g_correctionPerMille.store(perMille);
    g_correctionOn.store(true);
}

void ResetClockCorrection() {
    g_correctionPerMille.store(0);
    g_correctionOn.store(false);
}

int DebugPrintf(const char*, ...) {
    return 0;
}
void SensorTraceHook(int, int, int) {}
void ClockCorrectionHook() {}
int ImageBufferSyncHook() {
    return 0;
}
int DecodeRejectHook() {
    return 0;
}

int LockedNoOpHook(int, int) {
    KSLock();
    KSUnlock();
    return 0;
}
