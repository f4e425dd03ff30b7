#pragma once
// Time-out deadlines of an inspection. Two time bases: the millisecond tick (wall time) and
// the calling thread's CPU time in microseconds, so that a sensor's limit counts only the
// processing time of the inspection thread. Deadlines are used by one thread only.

#include "foundation/base/zor_array.h"

#include <cstdint>

// Remaining time of a deadline that has no limit.
inline constexpr int32_t kAlarmNoLimit = 99999999;

// Encoder count used by product deadlines in encoder mode. Registering the image services
// installs their encoder reader here; until then the count reads 0.
using EncoderCountReader = uint32_t (*)();
void RegisterAlarmEncoderReader(EncoderCountReader reader);
uint32_t ReadAlarmEncoderCount();

class CAlarm {
public:
    virtual ~CAlarm() = default;
    virtual bool IsExpired() = 0;
    virtual int32_t GetRemainingMs() = 0;
    // Whether the deadline runs on a clock, so that its remaining time means something.
    virtual bool IsTimed() = 0;
    // Moves the deadline later; deadlines that cannot move ignore it.
    virtual bool AddTime(uint64_t) { return false; }
    virtual void SubtractTime(uint64_t) {}
    bool HasExpired() const { return expired; }

protected:
    bool expired = false;
};

// Deadline on the calling thread's CPU time; recomputed at every check.
class CSensorAlarm : public CAlarm {
public:
    bool Arm(int64_t deadlineUs) {
        deadline = deadlineUs;
        armed = true;
        return true;
    }
    bool IsExpired() override;
    int32_t GetRemainingMs() override;
    bool IsTimed() override { return armed; }
    void SubtractTime(uint64_t amount) override { deadline -= static_cast<int64_t>(amount); }

    bool armed = false;
    int64_t deadline = 0;

private:
    // The last reading of the thread's CPU time (a system call): the thread it was taken on, the
    // time and the wall clock just before it.
    const void* readThread = nullptr;
    int64_t readCpuUs = 0;
    int64_t readWallNs = 0;
};

// Whole-product deadline measured from the trigger: mode 1 and 3 on the millisecond tick,
// mode 2 on the encoder count, any other mode never expires. The expired flag latches.
class CProductAlarm : public CAlarm {
public:
    enum { kUntimed = 0, kTicks = 1, kEncoder = 2, kTicksFromNow = 3 };

    void Arm(int32_t newMode, int32_t newDeadline) {
        mode = newMode;
        deadline = newDeadline;
        expired = false;
    }
    bool IsExpired() override;
    int32_t GetRemainingMs() override;
    bool IsTimed() override { return mode == kTicks || mode == kTicksFromNow; }

    int32_t mode = kUntimed;
    int32_t deadline = 0;
};

// Reinspection deadline on the calling thread's CPU time (modes 1 and 3); it moves with
// the list's pauses. The expired flag latches.
class CProductReinspectAlarm : public CAlarm {
public:
    void Arm(int32_t newMode, int64_t newDeadline) {
        mode = newMode;
        deadline = newDeadline;
        expired = false;
    }
    bool IsExpired() override;
    int32_t GetRemainingMs() override;
    bool IsTimed() override { return mode == 1 || mode == 3; }
    bool AddTime(uint64_t amount) override {
        deadline += static_cast<int64_t>(amount);
        return true;
    }
    void SubtractTime(uint64_t amount) override { deadline -= static_cast<int64_t>(amount); }

    int32_t mode = 0;
    int64_t deadline = 0;
};

// The deadlines of one inspection together: expired as soon as one member is. Members are
// borrowed; their owners remove them before they go out of scope.
class CAlarmList : public CAlarm {
public:
    CAlarmList();
    CAlarmList(const CAlarmList& other);
    CAlarmList& operator=(const CAlarmList& other);
    ~CAlarmList() override { RemoveAll(); }

    bool IsExpired() override;
    int32_t GetRemainingMs() override;
    bool IsTimed() override;
    void SubtractTime(uint64_t amount) override;

    bool Add(CAlarm* alarm);
    bool Remove(CAlarm* alarm);
    void RemoveAll() { members.Release(); }
    int GetCount() const { return members.GetSize(); }
    // Time spent paused does not count against the members that can move.
    int32_t Pause();
    int32_t Resume();

private:
    CZorArray<CAlarm*> members;
    int32_t pauseDepth = 0;
    int64_t pauseStart = 0;
    // The members are asked at most once a tick; a new list (or a copy) asks on its first check.
    // A flag rather than a clock read at construction: readers build lists by the line.
    int32_t lastCheckedTick = 0;
    bool checked = false;
};
