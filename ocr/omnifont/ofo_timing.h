#pragma once
// Every named step of the omni-font reader adds the thread CPU time it used to a timing
// statistic named after it, registered on the step's first use.

#include "foundation/stats/timing_statistic.h"

#define OFO_TIMED(name)                                                                                      \
    static CTimingStatistic* const ofoStatistic = RegisterTimingStatistic(name);                             \
    CCpuTimingScope ofoTiming(ofoStatistic)
