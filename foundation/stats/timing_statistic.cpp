#include "foundation/stats/timing_statistic.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"

#include <climits>
#include <ctime>
#include <new>

namespace {

CTimingStatistic* g_head = nullptr;

constexpr int kListSendTimeoutMs = 10000;

void ClearValues(CTimingStatistic* s) {
    s->last = 0;
    s->minimum = 0;
    s->maximum = 0;
    s->count = 0;
    s->total = 0;
}

} // namespace

CTimingStatistic::CTimingStatistic(const char* text) : name(text) {
    KSLock();
    next = g_head;
    g_head = this;
    KSUnlock();
}

CTimingStatistic* RegisterTimingStatistic(const char* name) {
    // Statistics live until exit and stay reachable from the list.
    return new (std::nothrow) CTimingStatistic(name);
}

void AddTimingSample(CTimingStatistic* s, int32_t value) {
    if (!s)
        return;
    KSLock();
    if (s->count == 0) {
        s->minimum = value;
        s->maximum = value;
    } else {
        if (value < s->minimum)
            s->minimum = value;
        if (value > s->maximum)
            s->maximum = value;
    }
    s->total = static_cast<int32_t>(static_cast<uint32_t>(s->total) + static_cast<uint32_t>(value));
    s->count = static_cast<int32_t>(static_cast<uint32_t>(s->count) + 1u);
    s->last = value;
    KSUnlock();
}

void ResetTimingStatistic(CTimingStatistic* s) {
    if (!s)
        return;
    KSLock();
    ClearValues(s);
    KSUnlock();
}

namespace {

// A count of 0 (or one that wrapped below 0) divides by 1.
int32_t Average(int32_t total, int32_t count) {
    return total / (count <= 0 ? 1 : count);
}

} // namespace

int32_t GetTimingAverage(CTimingStatistic* s) {
    if (!s)
        return 0;
    KSLock();
    int32_t avg = Average(s->total, s->count);
    KSUnlock();
    return avg;
}

TimingValues GetTimingValues(CTimingStatistic* s) {
    KSLock();
    TimingValues v{s->last, s->minimum, Average(s->total, s->count), s->maximum, s->count, s->total};
    KSUnlock();
    return v;
}

CTimingStatistic* FirstTimingStatistic() {
    KSLock();
    CTimingStatistic* head = g_head;
    KSUnlock();
    return head;
}

bool ListTimingStatistics(TMState* session) {
    if (!session || !session->reply)
        return true;
    CPort* port = session->peer ? session->peer : session->port;
    for (CTimingStatistic* s = FirstTimingStatistic(); s; s = s->next) {
        // Each record is copied under the lock so that it never mixes values
        // from before and after a concurrent sample.
        TimingValues v = GetTimingValues(s);
        CMsgStream* out = session->reply;
        StreamWriteString(out, s->name);
        StreamWriteInt(out, v.last);
        StreamWriteInt(out, v.minimum);
        StreamWriteInt(out, v.average);
        StreamWriteInt(out, v.maximum);
        StreamWriteInt(out, v.count);
        StreamWriteInt(out, v.total);
        if (MsgStreamSendReply(out, port, kListSendTimeoutMs) < 0)
            break; // the connection is gone: every further send would fail too
    }
    return true;
}

bool ResetTimingStatistics() {
    KSLock();
    for (CTimingStatistic* s = g_head; s; s = s->next)
        ClearValues(s);
    KSUnlock();
    return true;
}

int TimingStatisticsCommand(TMState* session) {
    if (!session)
        return 0;
    switch (StreamReadByte(session->request)) {
    case 'Q':
        ListTimingStatistics(session);
        break;
    case 'R':
        ResetTimingStatistics();
        break;
    default:
        break;
    }
    return 0;
}

CTimingScope::CTimingScope(CTimingStatistic* statistic)
    : m_statistic(statistic), m_start(KSGetMicroTicks()) {}

CTimingScope::~CTimingScope() {
    AddTimingSample(m_statistic, static_cast<int32_t>(KSGetMicroTicks() - m_start));
}

namespace {

// A thread CPU-time reading is a system call (1.7 us on a virtual machine here, longer than many a
// step it times), and a scope often begins or ends within a fraction of a microsecond of another
// scope's edge. A reading taken less than kReuseNs of wall time ago serves that edge again: the
// thread's CPU time cannot have moved further than the wall time, so the reading is behind by less
// than the statistics' unit of one microsecond. The wall clock is read without a system call.
constexpr int64_t kReuseNs = 500;

struct CpuReading {
    uint64_t micros = 0;
    int64_t takenNs = INT64_MIN / 2;
};
thread_local CpuReading t_lastReading;

int64_t WallNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t ScopeCpuMicros() {
    if (WallNs() - t_lastReading.takenNs < kReuseNs)
        return static_cast<uint32_t>(t_lastReading.micros);
    const uint64_t micros = KSGetThreadRunTime();
    // Stamped once the reading is in, so that the next edge's gap is measured from it.
    t_lastReading = CpuReading{micros, WallNs()};
    return static_cast<uint32_t>(micros);
}

} // namespace

CCpuTimingScope::CCpuTimingScope(CTimingStatistic* statistic)
    : m_statistic(statistic), m_start(ScopeCpuMicros()) {}

CCpuTimingScope::~CCpuTimingScope() {
    AddTimingSample(m_statistic, static_cast<int32_t>(ScopeCpuMicros() - m_start));
}
