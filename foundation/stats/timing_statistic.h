// Timing statistics: one named record per profiled method (last, minimum,
// maximum, count and total of its samples), linked into one process-wide
// list that the terminal command 'p' lists or resets.
#pragma once

#include <cstdint>

struct TMState;

class CTimingStatistic {
public:
    // Links the statistic at the head of the list; name must outlive it.
    explicit CTimingStatistic(const char* name);
    CTimingStatistic(const CTimingStatistic&) = delete;
    CTimingStatistic& operator=(const CTimingStatistic&) = delete;

    const char* name;
    int32_t last = 0;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t count = 0;
    int32_t total = 0; // wraps on overflow
    CTimingStatistic* next = nullptr;
};

// Snapshot of a statistic's values, taken under the global lock.
struct TimingValues {
    int32_t last, minimum, average, maximum, count, total;
};

CTimingStatistic* RegisterTimingStatistic(const char* name);
void AddTimingSample(CTimingStatistic* statistic, int32_t value);
void ResetTimingStatistic(CTimingStatistic* statistic);
int32_t GetTimingAverage(CTimingStatistic* statistic);
TimingValues GetTimingValues(CTimingStatistic* statistic);
CTimingStatistic* FirstTimingStatistic();

bool ListTimingStatistics(TMState* session);
bool ResetTimingStatistics();
// Handler of command letter 'p': 'Q' lists, 'R' resets; always 0.
int TimingStatisticsCommand(TMState* session);

// Adds the microsecond ticks from construction to destruction as one sample.
class CTimingScope {
public:
    explicit CTimingScope(CTimingStatistic* statistic);
    ~CTimingScope();
    CTimingScope(const CTimingScope&) = delete;
    CTimingScope& operator=(const CTimingScope&) = delete;

private:
    CTimingStatistic* m_statistic;
    uint32_t m_start;
};

// Adds the calling thread's CPU microseconds over its lifetime as one sample.
class CCpuTimingScope {
public:
    explicit CCpuTimingScope(CTimingStatistic* statistic);
    ~CCpuTimingScope();
    CCpuTimingScope(const CCpuTimingScope&) = delete;
    CCpuTimingScope& operator=(const CCpuTimingScope&) = delete;

private:
    CTimingStatistic* m_statistic;
    uint32_t m_start;
};
