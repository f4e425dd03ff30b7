/*
 * Checks when queued output and trigger events take effect, by handing the queues ticks and
 * encoder counts of the test's own choosing instead of waiting for them. An event is taken from a
 * limited stock, given a due time or count and queued; one already due is applied at once, and the
 * others fire when RunDueEvents or ProcessEncoderQueue reaches their due value. The results are
 * read back from the output function word or from the triggers the test board records.
 * TestBoard::Install comes before the body of every test.
 */
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"
#include "inspection/run/inspection_outputs.h"
#include "inspection/tests/dio_test_board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records its firing order; never pooled.
class CMarkEvent : public CEventNode {
public:
    CMarkEvent(int32_t d, int id, std::vector<int>* log) : id(id), log(log) { due = d; }
    int32_t Fire(int32_t) override {
        log->push_back(id);
        return 0;
    }
    void Discard() override {}
    int id;
    std::vector<int>* log;
};

class DigitalIoEvents : public ::testing::Test {
protected:
    void SetUp() override { TestBoard::Install(); }
};

TEST_F(DigitalIoEvents, QueueOrdersByDueAndKeepsInsertionOrderForEqualDues) {
    std::vector<int> fired;
    CEventQueue q;
    struct Case {
        int32_t due;
        int id;
    };
    // Around the wrap of the tick: INT32_MAX comes before INT32_MIN + 1; equal
    // dues appended at the tail keep their order; 0 becomes the head, 6 goes between.
    const Case cases[] = {{INT32_MAX - 1, 1}, {INT32_MAX, 2},     {INT32_MAX, 3},    {INT32_MIN + 1, 4},
                          {INT32_MIN + 1, 5}, {INT32_MAX - 5, 0}, {INT32_MAX - 3, 6}};
    std::vector<CMarkEvent> nodes;
    nodes.reserve(7);
    for (const Case& c : cases)
        nodes.emplace_back(c.due, c.id, &fired);
    // Queued only once the vector is complete, because the queue is given the nodes' addresses and
    // a growing vector could move them.
    for (CMarkEvent& n : nodes)
        q.Insert(&n);
    // Dues are compared across the wrap: INT32_MIN + 1 is two ticks after INT32_MAX, so nodes 4
    // and 5 have to stay queued here although their dues are the smallest numbers.
    q.RunDue(INT32_MAX);
    EXPECT_EQ(fired, (std::vector<int>{0, 6, 1, 2, 3}));
    q.RunDue(INT32_MIN + 1);
    EXPECT_EQ(fired, (std::vector<int>{0, 6, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(q.IsEmpty());
}

TEST_F(DigitalIoEvents, ClockHookSleepsUntilItIsDueAndIsWokenByWhatMayMakeItDueSooner) {
    const int32_t event = GetDigitalIoClockEvent();
    ASSERT_GE(event, 0);
    EXPECT_EQ(PollDigitalIo(KSGetTicks()), 1000); // polling off: the longest idle sleep
    StartDigitalIo();
    const int32_t tick = KSGetTicks();
    // Idle: nothing before the I/O log's periodic record, at most a second away.
    const int32_t idle = PollDigitalIo(tick);
    EXPECT_GT(idle, 900);
    EXPECT_LE(idle, 1000);

    int32_t seen = 0;
    // Brings seen up to the counter's present value, and the result does not matter. From then on
    // a wait that returns 0 means a wake-up has come since, and any other result means none has.
    KSWaitEventCounter(event, seen, 0);
    ASSERT_EQ(SetOutputFunctionsAt(OutPass, 0, 0, 0, tick + 50), 0);
    EXPECT_EQ(KSWaitEventCounter(event, seen, 0), 0); // a timed event queued
    EXPECT_EQ(PollDigitalIo(tick), 50);
    EXPECT_EQ(PollDigitalIo(tick + 49), 1);
    const uint64_t before = GetOutputFunctionState();
    const int32_t after = PollDigitalIo(tick + 50); // fires, and the queue is empty again
    EXPECT_NE(GetOutputFunctionState(), before);
    EXPECT_GT(after, 900);

    PollDigitalIo(tick + 51); // the hook ran: a change from now on wakes it again
    KSWaitEventCounter(event, seen, 0);
    EXPECT_NE(KSWaitEventCounter(event, seen, 0), 0);
    SetInputPolarity(0);
    EXPECT_EQ(KSWaitEventCounter(event, seen, 0), 0); // the inputs may read differently
    SetOutputPolarity(0);
    EXPECT_NE(KSWaitEventCounter(event, seen, 0), 0); // rides on the wake-up not yet polled
    // The poll uses up the pending wake-up. Without it the next change would ride on the old one
    // and the counter would not move.
    PollDigitalIo(tick + 52);
    SetOutputPolarity(0);
    EXPECT_EQ(KSWaitEventCounter(event, seen, 0), 0); // outputs written, looped back on a board
    StopDigitalIo();
}

TEST_F(DigitalIoEvents, OutputDelaysAreLimitedTo10000Ms) {
    int32_t now = KSGetTicks();
    // The extra 50 covers ticks that pass between reading now and the call's own look at the
    // clock, so the delay is still above 10000.
    EXPECT_EQ(SetOutputFunctionsAt(OutPass, 0, 0, 0, now + 10001 + 50), -2);
    int32_t free = GetFreeOutputEvents();
    EXPECT_EQ(SetOutputFunctionsAt(OutPass, 0, 0, 0, now + 9000), 0);
    // A delayed change takes one event from the stock until it fires, and RunDueEvents below has
    // to bring the number back.
    EXPECT_EQ(GetFreeOutputEvents(), free - 1);
    EXPECT_FALSE(GetOutputFunctionState() & OutPass);
    RunDueEvents(GetTimeQueue(), now + 9000);
    EXPECT_TRUE(GetOutputFunctionState() & OutPass);
    EXPECT_EQ(GetFreeOutputEvents(), free);
    // Already due: applied at once.
    EXPECT_EQ(SetOutputFunctionsAt(0, 0, OutPass, 0, now - 5), 0);
    EXPECT_FALSE(GetOutputFunctionState() & OutPass);
}

TEST_F(DigitalIoEvents, PulseByTimeSetsThenClears) {
    CDigitalOutputEvent* e = TakeOutputEvent();
    ASSERT_NE(e, nullptr);
    int32_t now = KSGetTicks();
    e->kind = CDigitalOutputEvent::PulseByTime;
    e->delay = 100;
    e->setMask = OutFail;
    e->secondClearMask = OutFail;
    e->counted = 1;
    // Due now, so the first half is applied while the event is being queued. The clearing half
    // follows 100 ms later: still set at now + 99, gone by now + 200.
    e->due = now;
    uint16_t counter = GetOutputEventCounter();
    QueueOutputEventByTime(e);
    EXPECT_TRUE(GetOutputFunctionState() & OutFail);
    EXPECT_TRUE(GetOutputFunctionState() & OutResultToggle);
    // The cast keeps the comparison in 16 bits: after 65535 the counter goes to 0, while counter +
    // 1 as an int would be 65536.
    EXPECT_EQ(GetOutputEventCounter(), static_cast<uint16_t>(counter + 1));
    EXPECT_EQ(GetOutputStateRecord().productAndCounter >> 16, uint32_t{GetOutputEventCounter()});
    RunDueEvents(GetTimeQueue(), now + 99);
    EXPECT_TRUE(GetOutputFunctionState() & OutFail);
    RunDueEvents(GetTimeQueue(), now + 200);
    EXPECT_FALSE(GetOutputFunctionState() & OutFail);
}

TEST_F(DigitalIoEvents, PulseWithoutFreeEventAppliesFirstHalfAndReportsMinus2) {
    std::vector<CDigitalOutputEvent*> held;
    // Empties the stock, so that the pulse finds no event to carry its clearing half.
    while (CDigitalOutputEvent* e = TakeOutputEvent())
        held.push_back(e);
    ASSERT_GE(held.size(), 2u);
    CDigitalOutputEvent* pulse = held.back();
    // Removed from held, or the loop at the end would recycle it a second time.
    held.pop_back();
    pulse->kind = CDigitalOutputEvent::PulseByTime;
    pulse->delay = 50;
    pulse->setMask = OutPass;
    pulse->secondClearMask = OutPass;
    EXPECT_EQ(pulse->Fire(KSGetTicks()), -2);
    EXPECT_TRUE(GetOutputFunctionState() & OutPass);
    // Fire was called directly and not through a queue, so the test gives the event back itself.
    pulse->Recycle();
    for (CDigitalOutputEvent* e : held)
        e->Recycle();
}

TEST_F(DigitalIoEvents, SoftwareEncoderRunsCountEvents) {
    ASSERT_EQ(SetEncoderMode(EncoderSoftware), 0);
    ASSERT_EQ(SetInputLineFunction(4, 4), 0); // line 4 ticks the encoder
    int32_t start = ReadEncoderCounter();
    ASSERT_EQ(SetOutputFunctionsAtCount(OutPass, 0, 0, 0, start + 2), 0);
    int32_t base = KSGetTicks();
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(GetOutputFunctionState() & OutPass);
        // Each round is one rise and one fall, 20 ticks apart, with a run of the time queue after
        // each so that the edge filter can end before the next edge. The first rise gives start +
        // 1, which is too early; the second gives start + 2 and fires the event.
        SampleInputs(1u << 4, base + 40 * i);
        RunDueEvents(GetTimeQueue(), base + 40 * i + 20);
        SampleInputs(0, base + 40 * i + 20);
        RunDueEvents(GetTimeQueue(), base + 40 * i + 39);
    }
    EXPECT_EQ(ReadEncoderCounter(), start + 2);
    EXPECT_TRUE(GetOutputFunctionState() & OutPass);
}

TEST_F(DigitalIoEvents, DueCountFiresAtOnceWithoutQueueing) {
    ASSERT_EQ(SetEncoderMode(EncoderLine0), 0);
    EXPECT_EQ(GetInputLineFunction(0), 4);
    EXPECT_EQ(GetInputLineMask() & 1, 0u); // line 0 feeds the encoder
    TestBoard::encoder = 700;
    CTriggerEvent* t = TakeTriggerEvent();
    ASSERT_NE(t, nullptr);
    t->due = ReadEncoderCounter(); // a delay of 0 counts
    QueueOutputEventByCount(t);
    EXPECT_EQ(TestBoard::triggers.size(), 1u);
    EXPECT_TRUE(GetEncoderQueue().IsEmpty());
    // A later count waits for the board's counter.
    t = TakeTriggerEvent();
    t->due = 705;
    QueueOutputEventByCount(t);
    EXPECT_EQ(TestBoard::triggers.size(), 1u);
    TestBoard::encoder = 705;
    // The queue looks at the board's counter only when it is processed, so moving the counter to
    // 705 is not enough to fire the trigger.
    ProcessEncoderQueue();
    EXPECT_EQ(TestBoard::triggers.size(), 2u);
    ASSERT_EQ(SetEncoderMode(EncoderSoftware), 0);
    EXPECT_EQ(GetInputLineMask() & 1, 1u);
}

TEST_F(DigitalIoEvents, TimeoutPulseIsExtendedNeverShortened) {
    int32_t now = KSGetTicks();
    PulseTimeoutOutput(100);
    EXPECT_TRUE(GetOutputFunctionState() & OutTimeout);
    PulseTimeoutOutput(10); // shorter: no effect
    // Had the 10 ms pulse replaced the 100 ms one, the output would have dropped by now.
    RunDueEvents(GetTimeQueue(), now + 50);
    EXPECT_TRUE(GetOutputFunctionState() & OutTimeout);
    PulseTimeoutOutput(300);
    RunDueEvents(GetTimeQueue(), now + 150);
    EXPECT_TRUE(GetOutputFunctionState() & OutTimeout);
    // The 300 ms run from the last call and not from now, so the end is measured from a fresh
    // tick.
    RunDueEvents(GetTimeQueue(), KSGetTicks() + 400);
    EXPECT_FALSE(GetOutputFunctionState() & OutTimeout);
}

TEST_F(DigitalIoEvents, HeldResultsClearOnTheirOwnSignal) {
    OutputDrive drive;
    drive.mode = OutputModeHeldToAck;
    ChangePendingInspections(+1);
    EXPECT_TRUE(GetOutputFunctionState() & OutBusy);
    // Delivering the result also ends the pending inspection counted above, which is why busy
    // drops while pass stays held.
    EXPECT_TRUE(DriveOutputs(drive, OutPass, 0, OutFail, 0, 0));
    EXPECT_TRUE(GetOutputFunctionState() & OutPass);
    EXPECT_FALSE(GetOutputFunctionState() & OutBusy);
    ClearHeldResultOutputs(true); // a trigger does not clear an acknowledged hold
    EXPECT_TRUE(GetOutputFunctionState() & OutPass);
    int32_t remote = RegisterInputFlagSource(nullptr);
    SetInputFlags(remote, InResultAck, 0);
    EXPECT_FALSE(GetOutputFunctionState() & OutPass);
}

TEST_F(DigitalIoEvents, OutputDelayByTimeCountsFromAcquisition) {
    OutputDrive drive;
    drive.delayType = OutputDelayByTime;
    drive.delayMs = 50;
    drive.acquisitionTick = KSGetTicks() + 1000; // far enough ahead not to be due
    EXPECT_TRUE(DriveOutputs(drive, OutFail, 0, OutPass, 0, 1));
    EXPECT_FALSE(GetOutputFunctionState() & OutFail);
    // The delay counts from the acquisition tick: the output is still off at 49 ms after it and on
    // at 50, whenever DriveOutputs was called.
    RunDueEvents(GetTimeQueue(), drive.acquisitionTick + 49);
    EXPECT_FALSE(GetOutputFunctionState() & OutFail);
    RunDueEvents(GetTimeQueue(), drive.acquisitionTick + 50);
    EXPECT_TRUE(GetOutputFunctionState() & OutFail);
    drive.delayType = 7; // drives nothing and takes no event
    int32_t free = GetFreeOutputEvents();
    EXPECT_FALSE(DriveOutputs(drive, OutPass, 0, 0, 0, 1));
    EXPECT_EQ(GetFreeOutputEvents(), free);
}

} // namespace
