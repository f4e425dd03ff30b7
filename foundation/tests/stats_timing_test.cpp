/*
 * Checks timing statistics as plain arithmetic, through scope objects that record a sample when
 * they end, and through the 'p' command over a loopback connection. Registered statistics go to
 * the front of one list shared by the whole process, so a test sees the entries that earlier tests
 * left. For that reason the command test counts the list at run time and checks only its newest
 * entry in detail.
 */
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(TimingStatistic, SamplesMinimumMaximumAverage) {
    static CTimingStatistic stat("CTest::Samples");
    // The static object keeps its samples if the test is repeated in one process, so it is cleared
    // first.
    ResetTimingStatistic(&stat);
    TimingValues v = GetTimingValues(&stat);
    EXPECT_EQ(v.last, 0);
    EXPECT_EQ(v.minimum, 0);
    EXPECT_EQ(v.average, 0);
    EXPECT_EQ(v.maximum, 0);
    EXPECT_EQ(v.count, 0);
    for (int s : {5, 3, 10})
        AddTimingSample(&stat, s);
    v = GetTimingValues(&stat);
    EXPECT_EQ(v.last, 10);
    EXPECT_EQ(v.minimum, 3);
    EXPECT_EQ(v.maximum, 10);
    EXPECT_EQ(v.count, 3);
    EXPECT_EQ(v.total, 18);
    EXPECT_EQ(GetTimingAverage(&stat), 6);

    ResetTimingStatistic(&stat);
    // A negative first sample must become the maximum too; comparing with the 0 reported while
    // empty would leave the maximum at 0.
    AddTimingSample(&stat, -4);
    v = GetTimingValues(&stat);
    EXPECT_EQ(v.minimum, -4);
    EXPECT_EQ(v.maximum, -4);
    EXPECT_EQ(v.average, -4);
}

TEST(TimingStatistic, NewestFirstAndScopes) {
    CTimingStatistic* older = RegisterTimingStatistic("CTest::Older");
    CTimingStatistic* newer = RegisterTimingStatistic("CTest::Newer");
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(FirstTimingStatistic(), newer);
    EXPECT_EQ(newer->next, older);
    { CTimingScope scope(newer); }
    { CCpuTimingScope scope(newer); }
    EXPECT_EQ(GetTimingValues(newer).count, 2);
    EXPECT_GE(GetTimingValues(newer).minimum, 0);
}

// Spends about the given thread CPU time.
void BurnCpu(uint64_t micros) {
    const uint64_t start = KSGetThreadRunTime();
    // Volatile keeps the compiler from dropping the loop, whose work is what uses up CPU time.
    volatile uint64_t sink = 0;
    while (KSGetThreadRunTime() - start < micros)
        for (int i = 0; i < 1000; ++i)
            sink = sink + uint64_t(i);
}

// A CPU-time scope counts the CPU time spent within it and none spent before it began: edges close
// together may share a reading, edges a burst of work apart may not.
TEST(TimingStatistic, CpuScopeCountsOnlyItsOwnTime) {
    CTimingStatistic* before = RegisterTimingStatistic("CTest::Before");
    CTimingStatistic* idle = RegisterTimingStatistic("CTest::Idle");
    CTimingStatistic* busy = RegisterTimingStatistic("CTest::Busy");
    for (int round = 0; round < 3; ++round) {
        { CCpuTimingScope scope(before); }
        // This burst lies between two scopes. If the idle scope reused the reading from before it,
        // about 20000 would be charged to idle.
        BurnCpu(20000);
        { CCpuTimingScope scope(idle); }
        {
            CCpuTimingScope scope(busy);
            BurnCpu(20000);
        }
        EXPECT_LT(GetTimingValues(idle).last, 1000) << round;
        EXPECT_GE(GetTimingValues(busy).last, 19999) << round;
        // Charging the earlier burst as well would give about 40000, above this limit.
        EXPECT_LT(GetTimingValues(busy).last, 30000) << round;
    }
}

// The 'p' command over a real connection, dispatched the way the terminal
// session does: framing from the request, type byte and letter read, handler
// called, its result sent as a one-byte status.
class StatsCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        int local = -1;
        ASSERT_TRUE(LoopbackPair(&local, &peer));
        session.port = CreateSocketPort(0, local, 1);
        session.request = MsgStreamCreate(2048, 2);
        session.reply = MsgStreamCreate(2048, 2);
    }
    void TearDown() override {
        MsgStreamDelete(session.request);
        MsgStreamDelete(session.reply);
        PortDelete(session.port);
        close(peer);
    }
    void Command(const std::vector<uint8_t>& frame) {
        ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
        ASSERT_EQ(MsgStreamReceive(session.request, session.port, 2000), 0);
        // The reply takes its framing from the request just received, so this must follow the
        // receive and come before the handler writes.
        MsgStreamSetFraming(session.reply, session.request->GetFraming());
        MsgStreamReset(session.reply);
        StreamReadByte(session.request);
        // The type byte and 'p' are consumed here, which leaves the sub-command letter as the next
        // byte for the handler.
        ASSERT_EQ(StreamReadByte(session.request), 'p');
        int result = TimingStatisticsCommand(&session);
        StreamWriteUChar(session.reply, static_cast<unsigned char>(result));
        ASSERT_EQ(MsgStreamSendStatus(session.reply, session.port, 2000), 0);
        MsgStreamReset(session.request);
    }
    std::vector<uint8_t> Read(int n) {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        // Shrinks to the bytes that arrived, so a short reply compares unequal instead of being
        // padded with zeros.
        b.resize(static_cast<size_t>(ReadExactly(peer, b.data(), n)));
        return b;
    }

    TMState session;
    int peer = -1;
};

TEST_F(StatsCommandTest, ListAndResetReplyBytes) {
    CTimingStatistic* stat = RegisterTimingStatistic("CX::Y");
    AddTimingSample(stat, 5);
    AddTimingSample(stat, 3);
    AddTimingSample(stat, 10);
    int count = 0;
    for (CTimingStatistic* s = FirstTimingStatistic(); s; s = s->next)
        ++count;

    Command({0xA8, 0x00, 0x03, 'p', 'Q', 0x0D});
    // The newest statistic comes first: name, then six 32-bit values.
    const std::vector<uint8_t> first = {0xA8, 0x00, 0x1E, 'C', 'X', ':', ':', 'Y', 0, 0,  0,
                                        10,   0,    0,    0,   3,   0,   0,   0,   6, 0,  0,
                                        0,    10,   0,    0,   0,   3,   0,   0,   0, 18, 0x0D};
    // The length 0x1E is 30: 5 name bytes with no terminator, 24 value bytes and the closing 0x0D.
    // The values, high byte first, are 10, 3, 6, 10, 3 and 18, matching last, minimum, average,
    // maximum, count and total.
    EXPECT_EQ(Read(static_cast<int>(first.size())), first);
    for (int i = 1; i < count; ++i) {
        std::vector<uint8_t> head = Read(3);
        ASSERT_EQ(head.size(), 3u);
        EXPECT_EQ(head[0], 0xA8);
        // The length counts what follows the three head bytes, closing byte included, so this
        // drains one whole entry whose contents depend on other tests.
        Read(head[1] << 8 | head[2]);
    }
    EXPECT_EQ(Read(5), (std::vector<uint8_t>{0xA9, 0x00, 0x02, 0x00, 0x0D}));

    Command({0xA8, 0x00, 0x03, 'p', 'R', 0x0D});
    EXPECT_EQ(Read(5), (std::vector<uint8_t>{0xA9, 0x00, 0x02, 0x00, 0x0D})); // only the status

    // Mode 1: zeros after the reset, the name kept.
    Command({'$', 'p', 'Q', 0x0D, 0x0A});
    const std::string text = "$CX::Y 0  0  0  0  0  0 \r\n";
    std::vector<uint8_t> got = Read(static_cast<int>(text.size()));
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
}

TEST_F(StatsCommandTest, OtherSubCommandsDoNothing) {
    Command({'$', 'p', 'Z', 0x0D, 0x0A});
    std::vector<uint8_t> got = Read(6);
    EXPECT_EQ(std::string(got.begin(), got.end()), "% 0 \r\n");
}

} // namespace
