#include "foundation/alarm/alarm.h"
#include "foundation/os/ks_os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace {

// Spins until the calling thread has used the given CPU microseconds.
void BurnCpu(int64_t us) {
    const uint64_t until = KSGetThreadRunTime() + static_cast<uint64_t>(us);
    volatile uint64_t sink = 0;
    while (KSGetThreadRunTime() < until)
        sink = sink + 1;
}

void WaitNextTick() {
    const int32_t t = KSGetTicks();
    while (KSGetTicks() == t) {
    }
}

// Counts how often the list asks it.
class CCountingAlarm : public CAlarm {
public:
    bool IsExpired() override {
        ++asked;
        return expired = answer;
    }
    int32_t GetRemainingMs() override { return remaining; }
    bool IsTimed() override { return timed; }
    bool answer = false;
    bool timed = true;
    int32_t remaining = 0;
    int asked = 0;
};

std::atomic<uint32_t> g_encoder{0};
uint32_t FakeEncoder() {
    return g_encoder.load();
}

} // namespace

TEST(AlarmDeadline, SensorAlarmOnThreadCpuTime) {
    CSensorAlarm unarmed;
    EXPECT_FALSE(unarmed.IsExpired());
    EXPECT_FALSE(unarmed.IsTimed());

    CSensorAlarm now;
    now.Arm(static_cast<int64_t>(KSGetThreadRunTime()));
    EXPECT_TRUE(now.IsExpired());
    EXPECT_EQ(now.GetRemainingMs(), 0);

    CSensorAlarm later;
    later.Arm(static_cast<int64_t>(KSGetThreadRunTime()) + 1'000'000);
    EXPECT_TRUE(later.IsTimed());
    EXPECT_FALSE(later.IsExpired());
    const int32_t left = later.GetRemainingMs();
    EXPECT_LE(left, 1000);
    EXPECT_GT(left, 500);
    // Moving the deadline into the past makes the next check report it.
    later.SubtractTime(2'000'000);
    EXPECT_TRUE(later.IsExpired());
}

// Checked often while the CPU time runs past the deadline, the alarm answers as a reading of the
// CPU time at that moment would: never expired before it, always after, also when the deadline is
// moved or the alarm is asked on another thread.
TEST(AlarmDeadline, SensorAlarmAnswersAsTheCpuTimeAtEachCheck) {
    struct Case {
        int64_t away, moveAt, moveBy; // microseconds
    };
    for (const Case c : {Case{0, 0, 0}, Case{40, 0, 0}, Case{700, 0, 0}, Case{3000, 0, 0},
                         Case{5000, 400, 4500}, Case{2000, 300, -3000}}) {
        CSensorAlarm alarm;
        const int64_t start = static_cast<int64_t>(KSGetThreadRunTime());
        alarm.Arm(start + c.away);
        bool moved = false;
        for (;;) {
            const int64_t before = static_cast<int64_t>(KSGetThreadRunTime());
            if (!moved && c.moveBy != 0 && before >= start + c.moveAt) {
                if (c.moveBy > 0)
                    alarm.SubtractTime(static_cast<uint64_t>(c.moveBy));
                else
                    alarm.deadline -= c.moveBy; // later
                moved = true;
            }
            const bool expired = alarm.IsExpired();
            const int64_t after = static_cast<int64_t>(KSGetThreadRunTime());
            if (before >= alarm.deadline) {
                ASSERT_TRUE(expired) << c.away << " at " << before - start;
            }
            if (after < alarm.deadline) {
                ASSERT_FALSE(expired) << c.away << " at " << after - start;
            }
            if (before > alarm.deadline + 300)
                break;
            BurnCpu(5);
        }
    }
    // Read on a fresh thread that has used little CPU time, then asked on this one, whose CPU time
    // is past the deadline.
    BurnCpu(25000 - std::min<int64_t>(static_cast<int64_t>(KSGetThreadRunTime()), 25000));
    CSensorAlarm alarm;
    std::thread([&] {
        alarm.Arm(std::min<int64_t>(static_cast<int64_t>(KSGetThreadRunTime()) + 20000, 24000));
        EXPECT_FALSE(alarm.IsExpired());
    }).join();
    ASSERT_GE(static_cast<int64_t>(KSGetThreadRunTime()), alarm.deadline);
    EXPECT_TRUE(alarm.IsExpired());
}

TEST(AlarmDeadline, SensorRemainingTruncatesTowardZero) {
    CSensorAlarm alarm;
    alarm.Arm(static_cast<int64_t>(KSGetThreadRunTime()) + 1500 + 400);
    // At most 1.9 ms remain: truncation gives 1, rounding would give 2. CPU time spent before the
    // read (long under a sanitizer on a loaded machine) only lowers it.
    const int32_t left = alarm.GetRemainingMs();
    EXPECT_GT(left, -1000);
    EXPECT_LE(left, 1);
}

TEST(AlarmDeadline, ProductAlarmTicksLatchAndReportNegativeBeforeCheck) {
    CProductAlarm alarm;
    EXPECT_FALSE(alarm.IsExpired());
    EXPECT_EQ(alarm.GetRemainingMs(), kAlarmNoLimit);

    alarm.Arm(CProductAlarm::kTicks, KSGetTicks() - 5);
    EXPECT_TRUE(alarm.IsTimed());
    const int32_t before = alarm.GetRemainingMs();
    EXPECT_LE(before, -5);
    EXPECT_GT(before, -1000);
    EXPECT_TRUE(alarm.IsExpired());
    EXPECT_EQ(alarm.GetRemainingMs(), 0);
    EXPECT_TRUE(alarm.HasExpired());

    alarm.Arm(CProductAlarm::kTicksFromNow, KSGetTicks() + 100000);
    EXPECT_FALSE(alarm.IsExpired());
    EXPECT_GT(alarm.GetRemainingMs(), 90000);
}

TEST(AlarmDeadline, ProductAlarmEncoderAcrossWrap) {
    RegisterAlarmEncoderReader(FakeEncoder);
    CProductAlarm alarm;
    g_encoder = 0x7FFFFFF0u;
    alarm.Arm(CProductAlarm::kEncoder, static_cast<int32_t>(0x80000010u)); // past the wrap
    EXPECT_FALSE(alarm.IsTimed());
    EXPECT_EQ(alarm.GetRemainingMs(), kAlarmNoLimit);
    EXPECT_FALSE(alarm.IsExpired());
    g_encoder = 0x8000000Fu;
    EXPECT_FALSE(alarm.IsExpired());
    g_encoder = 0x80000010u;
    EXPECT_TRUE(alarm.IsExpired());
    g_encoder = 0; // latched
    EXPECT_TRUE(alarm.IsExpired());
    RegisterAlarmEncoderReader(nullptr);
}

TEST(AlarmDeadline, ReinspectAlarmModes) {
    CProductReinspectAlarm alarm;
    EXPECT_FALSE(alarm.IsTimed());
    EXPECT_EQ(alarm.GetRemainingMs(), kAlarmNoLimit);
    EXPECT_FALSE(alarm.IsExpired());
    alarm.Arm(3, static_cast<int64_t>(KSGetThreadRunTime()) + 5'000'000);
    EXPECT_FALSE(alarm.IsExpired());
    EXPECT_TRUE(alarm.AddTime(1000));
    alarm.SubtractTime(10'000'000);
    EXPECT_TRUE(alarm.IsExpired());
    alarm.AddTime(100'000'000); // latched until armed again
    EXPECT_TRUE(alarm.IsExpired());
}

TEST(AlarmDeadline, ListRemainingAndExpiry) {
    CAlarmList list;
    EXPECT_EQ(list.GetRemainingMs(), kAlarmNoLimit);
    EXPECT_FALSE(list.IsExpired());
    EXPECT_FALSE(list.IsTimed());

    CCountingAlarm timed, untimed;
    timed.remaining = 40;
    untimed.timed = false;
    untimed.remaining = 3; // ignored: untimed
    ASSERT_TRUE(list.Add(&timed));
    ASSERT_TRUE(list.Add(&untimed));
    EXPECT_TRUE(list.IsTimed());
    EXPECT_EQ(list.GetRemainingMs(), 40);
    timed.remaining = -7;
    EXPECT_EQ(list.GetRemainingMs(), 0);

    // Members are asked last to first; the first expired one ends the round.
    WaitNextTick();
    untimed.answer = true;
    EXPECT_TRUE(list.IsExpired());
    EXPECT_EQ(untimed.asked, 1);
    EXPECT_EQ(timed.asked, 0);
    EXPECT_EQ(list.GetRemainingMs(), 0);

    // Removing a member clears the flag so the rest are asked again.
    EXPECT_TRUE(list.Remove(&untimed));
    EXPECT_FALSE(list.Remove(&untimed));
    EXPECT_EQ(list.GetCount(), 1);
    WaitNextTick();
    EXPECT_FALSE(list.IsExpired());
    EXPECT_EQ(timed.asked, 1);
}

TEST(AlarmDeadline, ListAsksMembersOncePerTick) {
    CAlarmList list;
    CCountingAlarm member;
    list.Add(&member);
    // Retry until both calls land in one tick; a slow machine may cross a tick boundary.
    bool measured = false;
    for (int attempt = 0; attempt < 20 && !measured; ++attempt) {
        WaitNextTick();
        const int before = member.asked;
        const int32_t tick = KSGetTicks();
        list.IsExpired();
        list.IsExpired();
        if (KSGetTicks() == tick) {
            EXPECT_EQ(member.asked, before + 1);
            measured = true;
        }
    }
    EXPECT_TRUE(measured);
    const int before = member.asked;
    WaitNextTick();
    list.IsExpired();
    EXPECT_EQ(member.asked, before + 1);
}

TEST(AlarmDeadline, ListCopySharesMembers) {
    CAlarmList list;
    CCountingAlarm a, b;
    list.Add(&a);
    CAlarmList copy(list);
    copy.Add(&b); // the copy's change leaves the original alone
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(copy.GetCount(), 2);
    a.answer = true;
    EXPECT_TRUE(copy.IsExpired()); // a copy asks at its first check
    CAlarmList assigned;
    assigned = copy;
    EXPECT_TRUE(assigned.HasExpired());
    EXPECT_EQ(assigned.GetCount(), 2);
}

TEST(AlarmDeadline, PauseMovesOnlyMovableDeadlinesAtOuterResume) {
    CAlarmList list;
    CProductReinspectAlarm reinspect;
    CSensorAlarm sensor;
    const int64_t start = static_cast<int64_t>(KSGetThreadRunTime());
    reinspect.Arm(1, start + 10'000'000);
    sensor.Arm(start + 10'000'000);
    list.Add(&reinspect);
    list.Add(&sensor);

    EXPECT_EQ(list.Pause(), 1);
    EXPECT_EQ(list.Pause(), 2);
    BurnCpu(20'000);
    EXPECT_EQ(list.Resume(), 1);
    EXPECT_EQ(reinspect.deadline, start + 10'000'000); // inner resume moves nothing
    EXPECT_EQ(list.Resume(), 0);
    const int64_t moved = reinspect.deadline - (start + 10'000'000);
    EXPECT_GE(moved, 20'000);
    EXPECT_LT(moved, 5'000'000);
    EXPECT_EQ(sensor.deadline, start + 10'000'000);
    EXPECT_EQ(list.Resume(), 0); // unmatched resume is harmless
}
