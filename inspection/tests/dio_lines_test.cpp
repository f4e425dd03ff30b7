/*
 * Checks the path from raw input levels to accepted line states and flag words, and from output
 * functions to the channels on the board. Levels go in through SampleInputs with ticks the test
 * chooses, so edge filters run without waiting. Line functions, forced channels, remote flag
 * sources, change listeners, product selection and the I/O log are tested on top of that.
 * Selection is the exception on timing: its answers are waited for.
 */
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"
#include "inspection/tests/dio_test_board.h"

#include <gtest/gtest.h>

namespace {

class DigitalIoLines : public ::testing::Test {
protected:
    void SetUp() override {
        TestBoard::Install();
        base = KSGetTicks();
    }
    // Samples the board at base + t and fires what is due then.
    void At(int32_t t, uint32_t levels) {
        // Due events come first, so a filter that ends at t is closed before the level of t is
        // sampled. At 10 in the first test the fall is therefore taken from the raw level seen
        // earlier.
        RunDueEvents(GetTimeQueue(), base + t);
        SampleInputs(levels, base + t);
    }
    int32_t base = 0;
};

TEST_F(DigitalIoLines, ShortPulseTriggersOnceAndFallWaitsForTheRiseFilter) {
    At(0, 1);
    EXPECT_EQ(GetInputLineStates() & 1, 1u);
    EXPECT_EQ(GetDigitalInputFlags() & InTrigger, InTrigger);
    EXPECT_TRUE(GetOutputFunctionState() & OutTriggerLine);
    EXPECT_EQ(TestBoard::triggerState & 1, 1u);
    At(3, 0); // inside the 10 ms rise filter: not accepted yet
    EXPECT_EQ(GetInputLineStates() & 1, 1u);
    EXPECT_EQ(GetRawInputs() & 1, 0u);
    At(9, 0);
    EXPECT_EQ(GetInputLineStates() & 1, 1u);
    At(10, 0); // the filter ends and the fall is taken from the raw level
    EXPECT_EQ(GetInputLineStates() & 1, 0u);
    EXPECT_FALSE(GetOutputFunctionState() & OutTriggerLine);
    // The fall starts its own 10 ms filter; a new rise inside it waits for it.
    At(12, 1);
    EXPECT_EQ(GetInputLineStates() & 1, 0u);
    // The fall was accepted at 10, so its filter ends at 20 and the rise waiting since 12 is taken
    // then.
    At(20, 1);
    EXPECT_EQ(GetInputLineStates() & 1, 1u);
}

TEST_F(DigitalIoLines, ZeroEdgeTimeMeansNoFilter) {
    // Rise time 0, fall time 20: the fall accepted at 1 blocks the next rise until 1 + 20 = 21.
    ASSERT_EQ(SetLineEdgeTimes(3, 0, 20), 0);
    At(0, 1u << 3);
    At(1, 0);
    EXPECT_EQ(GetInputLineStates() & (1u << 3), 0u); // fall accepted: the rise had no filter
    At(2, 1u << 3);
    EXPECT_EQ(GetInputLineStates() & (1u << 3), 0u); // inside the 20 ms fall filter
    At(21, 1u << 3);
    EXPECT_NE(GetInputLineStates() & (1u << 3), 0u);
}

TEST_F(DigitalIoLines, FallOfTriggerLineClearsTheInhibitBit) {
    At(0, 1);
    At(10, 0);
    EXPECT_EQ(TestBoard::triggerState & 1, 1u); // fall accepted, its filter runs
    // The bit goes only when the filter of the fall ends, at 10 + 10 = 20, and not when the fall
    // is accepted.
    At(20, 0);
    EXPECT_EQ(TestBoard::triggerState & 1, 0u);
}

TEST_F(DigitalIoLines, LineFunctionsFeedTheFlagWord) {
    ASSERT_EQ(SetInputLineFunction(4, 40), 0);
    At(0, (1u << 2) | (1u << 4));
    uint64_t flags = GetDigitalInputFlags();
    EXPECT_TRUE(flags & (uint64_t{1} << 16)); // line 2 default function 16
    EXPECT_TRUE(flags & (uint64_t{1} << 40));
    EXPECT_EQ(GetInputLineFunctionMask(4), uint64_t{1} << 40);
    EXPECT_EQ(GetTriggerLineMask(0), 1u);
    EXPECT_EQ(GetTriggerLineMask(64), 0u);
    EXPECT_EQ(SetInputLineFunction(8, 0), -2); // the board has 8 lines
    EXPECT_EQ(SetOutputLineFunction(8, 3), -2);
    EXPECT_EQ(SetInputLineFunctionMask(5, 0), 0);
    EXPECT_EQ(GetInputLineFunction(5), -1);
    // 0x30 holds functions 4 and 5; asked for a single function, the line answers with the lowest.
    // An empty mask gives -1.
    EXPECT_EQ(SetInputLineFunctionMask(5, 0x30), 0);
    EXPECT_EQ(GetInputLineFunction(5), 4);
}

TEST_F(DigitalIoLines, BitInSetAndClearKeepsItsValue) {
    SetOutputFunctions(OutPass, 0, 0, 0);
    // Pass is on and fail is off beforehand. With both bits in both masks neither changes, so set
    // does not win over clear or the reverse.
    SetOutputFunctions(OutPass | OutFail, 0, OutPass | OutFail, 0);
    uint64_t f = GetOutputFunctionState();
    EXPECT_TRUE(f & OutPass);
    EXPECT_FALSE(f & OutFail);
    // Channels 4 and 5 follow pass and fail.
    EXPECT_EQ(GetOutputLineStates() & 0x30, 0x10u);
    EXPECT_EQ(TestBoard::written & 0x30, 0x10u);
}

TEST_F(DigitalIoLines, ForcedChannelHoldsUntilReleased) {
    ForceOutput(4, true, true);
    // The function is cleared underneath, but the forced level stays on the board; the line state
    // already shows 0, and release lets the channel follow it.
    SetOutputFunctions(0, 0, OutPass, 0);
    EXPECT_EQ(GetPhysicalOutputs() & 0x10, 0x10u);
    EXPECT_EQ(GetOutputLineStates() & 0x10, 0u);
    ForceOutput(4, false, false);
    EXPECT_EQ(GetPhysicalOutputs() & 0x10, 0u);

    ForceOutput(-1, true, true); // every channel
    EXPECT_EQ(GetPhysicalOutputs(), 0xFFu);
    EXPECT_EQ(TestBoard::written, 0xFFu);
    ForceOutput(8, true, false); // past the channels: ignored
    EXPECT_EQ(GetOutputForceMask(), 0xFFu);
    ForceOutput(-1, false, false);
    EXPECT_EQ(GetOutputForceMask(), 0u);
}

TEST_F(DigitalIoLines, ProductOutputLinesLeaveOutForcedChannels) {
    EXPECT_EQ(GetProductOutputLines(0), 1u << 7);
    ASSERT_EQ(SetOutputLineFunction(2, 17), 0);
    EXPECT_EQ(GetProductOutputLines(1), 1u << 2);
    // A forced channel no longer follows its product function, so it is not counted among the
    // product's lines.
    ForceOutput(7, true, false);
    EXPECT_EQ(GetProductOutputLines(0), 0u);
}

TEST_F(DigitalIoLines, RemoteSourcesTriggerAndCombine) {
    int32_t remote = RegisterInputFlagSource(nullptr);
    ASSERT_GT(remote, 0);
    At(0, 1); // the local trigger line held high
    ASSERT_EQ(SetInputFlags(remote, InTrigger | (1u << 12), 0x5), 0);
    ASSERT_EQ(TestBoard::triggers.size(), 1u);
    EXPECT_EQ(TestBoard::triggers[0], 1);
    uint64_t local = GetInputFlags(0);
    EXPECT_TRUE(local & (1u << 12));                   // the combined low word
    EXPECT_TRUE(local & (uint64_t{5} << 32));          // and high word
    EXPECT_EQ(GetInputFlags(remote) & 0x3, InTrigger); // own bit 0, not the local one
    EXPECT_EQ(SetInputFlags(0, 0, 0), -1);             // source 0 is fed by the lines only

    // Starts at 2 for source 0, fed by the lines, and the remote registered above.
    int32_t registered = 2;
    while (RegisterInputFlagSource(nullptr) >= 0)
        ++registered;
    EXPECT_EQ(registered, kMaxInputFlagSources);
}

TEST_F(DigitalIoLines, ListenersSeeOutputChangesOnce) {
    // Static, so that a listener without captures can reach them; the count is reset because it
    // outlives one run.
    static int calls = 0;
    static OutputStateRecord seen{};
    calls = 0;
    RegisterInputFlagSource([](const OutputStateRecord& r) {
        ++calls;
        seen = r;
    });
    SetOutputFunctions(OutFail, 0, 0, 0);
    SetOutputFunctions(OutFail, 0, 0, 0); // no change: nobody is called
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.functions, uint64_t{OutFail});
}

TEST_F(DigitalIoLines, UnknownProductStrobeShowsMissingUntilStrobeFalls) {
    ASSERT_EQ(StartDigitalSelection(), 0);
    int32_t remote = RegisterInputFlagSource(nullptr);
    // The product number sits from bit 16 up. Number 9 is not found, while 5 further down is.
    SetInputFlags(remote, InProductStrobe | (9u << 16), 0);
    EXPECT_TRUE(WaitUntil([] { return (GetOutputFunctionState() & OutProductMissing) != 0; }));
    EXPECT_FALSE(GetOutputFunctionState() & OutProductSelected);
    // The strobe has to fall before it can rise again for the next number.
    SetInputFlags(remote, 0, 0);
    EXPECT_TRUE(WaitUntil([] { return (GetOutputFunctionState() & OutProductMissing) == 0; }));
    SetInputFlags(remote, InProductStrobe | (5u << 16), 0);
    EXPECT_TRUE(WaitUntil([] { return (GetOutputFunctionState() & OutProductSelected) != 0; }));
}

TEST_F(DigitalIoLines, LogKeepsChangesAndFindsBySequence) {
    At(0, 1u << 5);
    SetOutputFunctions(OutPass, 0, 0, 0);
    IoLogRecord records[8];
    int32_t n = CopyIoLogSince(IoLogMicroseconds() - 1000000, 8, records);
    ASSERT_GE(n, 2);
    EXPECT_EQ(records[0].outputFunctions & OutPass, uint64_t{OutPass}); // newest first
    EXPECT_EQ(records[0].inputs & (1u << 5), 1u << 5);
    EXPECT_GT(records[0].sequence, records[1].sequence);
    int32_t copied = 0;
    // The search copies from the newest record back to the one asked for, so the second newest
    // gives 2.
    EXPECT_TRUE(FindIoLogRecord(records[1].sequence, 8, records, &copied));
    EXPECT_EQ(copied, 2);
    // An unknown sequence gives false, yet records are still copied up to the limit of 3.
    EXPECT_FALSE(FindIoLogRecord(0xFFFFFF, 3, records, &copied));
    EXPECT_EQ(copied, 3);
}

} // namespace
