/*
 * Decides when alarms run out, measured in the run time of the calling thread, in system ticks or
 * in encoder counts, and combines several alarms in a list. Callers ask IsExpired, which stores
 * its answer; GetRemainingMs reads that stored answer and does not test again. A list expires with
 * the first member found expired and polls its members at most once per tick. Pausing a list and
 * resuming it moves its members' deadlines by the run time spent in between. The list holds plain
 * pointers, so an alarm must stay alive while it is a member.
 */
#include "foundation/alarm/alarm.h"
#include "foundation/hooks/program_links.h"

#include "foundation/os/ks_os.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

// Null until a reader is registered; the encoder count then reads as 0.
std::atomic<EncoderCountReader> g_encoderReader{nullptr};

// Microseconds of the calling thread's own run time, so a deadline means something only on the
// thread whose time it was set from.
int64_t ThreadNow() {
    return static_cast<int64_t>(KSGetThreadRunTime());
}

// The monotonic wall clock, read without a system call.
int64_t WallNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Each running thread has its own copy of mark, so its address identifies the thread without a
// system call.
const void* ThisThread() {
    thread_local char mark;
    return &mark;
}

// Microseconds to milliseconds, rounded toward zero: 5500 left gives 5. The result is negative
// once the deadline is more than a millisecond past.
int32_t RemainingFromUs(int64_t deadline) {
    return static_cast<int32_t>((deadline - ThreadNow()) / 1000);
}

} // namespace

void RegisterAlarmEncoderReader(EncoderCountReader reader) {
    g_encoderReader.store(reader);
}

PROGRAM_LINK("RegisterAlarmEncoderReader", g_encoderReader.load());

uint32_t ReadAlarmEncoderCount() {
    // Loaded once, so the pointer tested is the one called even if another is registered
    // meanwhile.
    EncoderCountReader reader = g_encoderReader.load();
    return reader ? reader() : 0;
}

bool CSensorAlarm::IsExpired() {
    if (!armed)
        return expired = false;
    // A thread's CPU time grows no faster than the wall clock. While less wall time has passed since
    // the last reading than the deadline was away then (less the microsecond the reading truncates,
    // and a margin for the two clocks' rates), a new reading would still fall short of it.
    const int64_t wall = WallNs();
    const int64_t elapsed = wall - readWallNs;
    // 0 when the last reading had already reached the deadline, which forces a new reading. The
    // cap keeps away * 1000 within 64 bits.
    const int64_t away = deadline > readCpuUs ? std::min<int64_t>(deadline - readCpuUs, int64_t(1) << 40) : 0;
    // With 10000 microseconds to go, 9000000 ns of wall time count as 9564500, below 10000000, and
    // need no reading; 9500000 count as 10095750 and do. Another thread's reading is of no use, as
    // run time is counted per thread.
    if (readThread == ThisThread() && elapsed >= 0 && elapsed + elapsed / 16 + 2000 < away * 1000)
        return expired = false;
    readThread = ThisThread();
    // The wall time was taken before the run time, so the time elapsed since this reading is never
    // underestimated.
    readWallNs = wall;
    readCpuUs = ThreadNow();
    expired = readCpuUs >= deadline;
    return expired;
}

int32_t CSensorAlarm::GetRemainingMs() {
    return expired ? 0 : RemainingFromUs(deadline);
}

// Once expired it stays so. The signed difference works while value and deadline are less than
// 2^31 apart: with deadline 5 and value 0xFFFFFFFE it is -7, so not yet expired, where a plain
// comparison would say expired.
bool CProductAlarm::IsExpired() {
    if (expired)
        return true;
    uint32_t value;
    if (mode == kTicks || mode == kTicksFromNow)
        value = static_cast<uint32_t>(KSGetTicks());
    else if (mode == kEncoder)
        value = ReadAlarmEncoderCount();
    else
        return false;
    // A signed difference keeps the comparison right across the counter's wrap.
    expired = static_cast<int32_t>(value - static_cast<uint32_t>(deadline)) >= 0;
    return expired;
}

int32_t CProductAlarm::GetRemainingMs() {
    if (expired)
        return 0;
    if (mode == kTicks || mode == kTicksFromNow)
        return static_cast<int32_t>(static_cast<uint32_t>(deadline) - static_cast<uint32_t>(KSGetTicks()));
    // A distance in encoder counts cannot be given as a time.
    return kAlarmNoLimit;
}

bool CProductReinspectAlarm::IsExpired() {
    if (expired)
        return true;
    if (!IsTimed())
        return false;
    expired = ThreadNow() >= deadline;
    return expired;
}

int32_t CProductReinspectAlarm::GetRemainingMs() {
    if (expired)
        return 0;
    return IsTimed() ? RemainingFromUs(deadline) : kAlarmNoLimit;
}

CAlarmList::CAlarmList() = default;

// The marks of the last poll are not taken over, since they tell when the other list asked its
// members.
CAlarmList::CAlarmList(const CAlarmList& other)
    : CAlarm(other), members(other.members), pauseDepth(other.pauseDepth), pauseStart(other.pauseStart) {}

CAlarmList& CAlarmList::operator=(const CAlarmList& other) {
    if (this != &other) {
        expired = other.expired;
        members = other.members;
        pauseDepth = other.pauseDepth;
        pauseStart = other.pauseStart;
    }
    return *this;
}

bool CAlarmList::IsExpired() {
    const int32_t tick = KSGetTicks();
    // The checked flag is needed because the first tick could equal the initial lastCheckedTick.
    if ((!checked || tick != lastCheckedTick) && !expired) {
        checked = true;
        lastCheckedTick = tick;
        for (int i = members.GetSize() - 1; i >= 0; --i) {
            if (members[i]->IsExpired()) {
                expired = true;
                break;
            }
        }
    }
    return expired;
}

// The smallest time left among the timed members, with overdue ones counted as 0. Without a timed
// member the result is kAlarmNoLimit.
int32_t CAlarmList::GetRemainingMs() {
    if (expired)
        return 0;
    if (members.GetSize() == 0)
        return kAlarmNoLimit;
    int32_t least = kAlarmNoLimit;
    for (int i = 0; i < members.GetSize(); ++i) {
        CAlarm* member = members[i];
        if (member->IsTimed()) {
            const int32_t remaining = member->GetRemainingMs();
            if (remaining < least)
                least = remaining;
        }
    }
    return least < 0 ? 0 : least;
}

bool CAlarmList::IsTimed() {
    bool timed = false;
    for (int i = 0; i < members.GetSize(); ++i)
        timed = members[i]->IsTimed() || timed;
    return timed;
}

void CAlarmList::SubtractTime(uint64_t amount) {
    for (int i = 0; i < members.GetSize(); ++i)
        members[i]->SubtractTime(amount);
}

// Duplicates are not looked for: an alarm added twice has two entries, and Remove takes out the
// first.
bool CAlarmList::Add(CAlarm* alarm) {
    const int n = members.GetSize();
    if (!members.Resize(n + 1, false))
        return false;
    members[n] = alarm;
    return true;
}

bool CAlarmList::Remove(CAlarm* alarm) {
    // Cleared even if the alarm is not found; a later poll decides again from the members that
    // remain.
    expired = false;
    const int n = members.GetSize();
    for (int i = 0; i < n; ++i) {
        if (members[i] != alarm)
            continue;
        // Write through a private block: copies of this list share the old one.
        if (!members.Resize(n, false))
            return false;
        // Closes the gap in order: removing A from A, B, C gives B, C, C, and the Resize cuts the
        // last.
        for (int j = i; j + 1 < n; ++j)
            members[j] = members[j + 1];
        members.Resize(n - 1, false);
        return true;
    }
    return false;
}

// Pauses nest. Only the outermost one notes the time, and it must be resumed on the same thread,
// as the time is that thread's own.
int32_t CAlarmList::Pause() {
    if (pauseDepth++ == 0)
        pauseStart = ThreadNow();
    return pauseDepth;
}

int32_t CAlarmList::Resume() {
    if (pauseDepth <= 0)
        return 0; // an unmatched resume moves nothing
    // Paused at 1000 and again inside, the first resume only lowers the depth to 1. The second, at
    // 4000, moves the deadlines by 3000. An expired list is left as it is.
    if (--pauseDepth == 0 && !expired) {
        const int64_t spent = ThreadNow() - pauseStart;
        if (spent > 0) {
            for (int i = members.GetSize() - 1; i >= 0; --i)
                members[i]->AddTime(static_cast<uint64_t>(spent));
        }
    }
    return pauseDepth;
}
