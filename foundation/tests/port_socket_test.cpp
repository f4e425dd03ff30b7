/*
 * Drives a socket port over a loopback connection, with the test playing the remote side through a
 * raw socket. The fixture hands one end to the port and keeps the other as peer, so bytes sent on
 * peer are what the port reads, and port writes are read back from peer. Most tests go through the
 * Port entries and check both the returned code and the status that stays behind: a time-out gives
 * 2 with the partial data kept, while errors are negative and some persist until reset.
 */
#include "foundation/net/ks_socket.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

class SocketPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        int local = -1;
        ASSERT_TRUE(LoopbackPair(&local, &peer));
        port = CreateSocketPort(7, local, 3);
        ASSERT_NE(port, nullptr);
    }
    // Also runs when SetUp failed halfway: PortDelete accepts a null port, and ClosePeer skips a
    // negative descriptor.
    void TearDown() override {
        PortDelete(port);
        ClosePeer();
    }
    void ClosePeer() {
        if (peer >= 0)
            close(peer);
        // Keeps TearDown from closing the descriptor again after a test has closed it; the number
        // could belong to another file by then.
        peer = -1;
    }
    void PeerSend(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    CSocketPort* port = nullptr;
    int peer = -1;
};

TEST_F(SocketPortTest, CreatedFromAnAcceptedConnection) {
    EXPECT_EQ(PortGetKind(port), 2);
    EXPECT_EQ(PortGetId(port), 7);
    EXPECT_EQ(PortGetSessionNumber(port), 3);
    EXPECT_TRUE(PortIsConnected(port));
    EXPECT_EQ(ntohl(port->GetPeerAddress()), 0x7F000001u);
    int32_t ms = 0, written = -1, read = -1;
    ASSERT_EQ(PortGetThroughput(port, &ms, &written, &read), 0);
    // The + 1 makes the interval 1 even when both readings fall in the same tick, so it is not
    // zero right after creation.
    EXPECT_GE(ms, 1); // now - reset + 1
    EXPECT_LE(ms, 50);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(PortGetThroughput(port, nullptr, &written, &read), -2);
}

TEST_F(SocketPortTest, TimeoutRange) {
    // Both ends of the accepted range and their neighbours: -1 and 300000 pass, -2 and 300001 are
    // refused.
    const std::pair<int, int> cases[] = {{300000, 0}, {300001, -2}, {-1, 0}, {-2, -2}, {0, 0}};
    for (auto [ms, result] : cases) {
        EXPECT_EQ(PortSetReadTimeout(port, ms), result) << ms;
        EXPECT_EQ(PortSetWriteTimeout(port, ms), result) << ms;
    }
}

TEST_F(SocketPortTest, LineReads) {
    // Room for 9 characters and the terminating zero, which the overlong line below depends on.
    char line[10];
    PortSetReadTimeout(port, 2000);
    PeerSend("AB\r");
    EXPECT_EQ(PortReadLine(port, line, sizeof line, "\r"), 0);
    // The count includes the line end that the returned text leaves out: 'A', 'B' and CR make 3.
    EXPECT_EQ(PortGetLastCount(port), 3);
    EXPECT_STREQ(line, "AB");

    PeerSend("\nCD\n"); // a leading LF is the tail of the previous line
    EXPECT_EQ(PortReadLine(port, line, sizeof line, "\r\n"), 0);
    EXPECT_STREQ(line, "CD");

    PeerSend("0123456789");
    // Ten characters without a line end: nine fill the buffer and "9" stays unread for the read
    // after the reset.
    EXPECT_EQ(PortReadLine(port, line, sizeof line, "\r"), -4);
    EXPECT_EQ(PortGetLastCount(port), 9);
    EXPECT_STREQ(line, "012345678");
    EXPECT_EQ(PortReadLine(port, line, sizeof line, "\r"), -4); // sticky
    EXPECT_EQ(PortResetStatus(port), 0);

    PortSetReadTimeout(port, 100);
    EXPECT_EQ(PortReadLine(port, line, sizeof line, "\r"), 2); // "9" and then nothing
    EXPECT_STREQ(line, "9");
    EXPECT_EQ(PortReadLine(port, line, 1, "\r"), -2);
}

TEST_F(SocketPortTest, ReadTimesOutKeepingPartialData) {
    PortSetReadTimeout(port, 150);
    char buf[8];
    int32_t start = KSGetTicks();
    EXPECT_EQ(PortGetByte(port), -5);
    EXPECT_GE(KSGetTicks() - start, 100);
    PeerSend("xyz");
    // The earlier time-out does not block this read. Three of the five bytes arrive, so it ends
    // with 2 and a count of 3.
    EXPECT_EQ(PortRead(port, buf, 5), 2);
    EXPECT_EQ(PortGetLastCount(port), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(PortGetStatus(port), 2);
    PortStatistics st{};
    ASSERT_EQ(PortGetStatistics(port, &st), 0);
    EXPECT_EQ(st.bytesRead, 3);
    EXPECT_EQ(PortWaitReadable(port, 1), 2);
}

// The time-out covers the whole read, not the gap between bytes. Bytes come every 25 ms for about
// 500 ms, so a limit per gap would let all 20 through, while 200 ms in total allows roughly 8.
TEST_F(SocketPortTest, TricklingPeerIsTimedOut) {
    std::thread trickle([this] {
        for (int i = 0; i < 20; ++i) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test program.
            if (send(peer, "t", 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    PortSetReadTimeout(port, 200);
    char buf[64];
    int32_t start = KSGetTicks();
    int r = PortRead(port, buf, sizeof buf);
    int32_t took = KSGetTicks() - start;
    trickle.join();
    EXPECT_EQ(r, 2);
    EXPECT_GE(PortGetLastCount(port), 1);
    EXPECT_LT(PortGetLastCount(port), 20);
    EXPECT_LT(took, 2000);
}

TEST_F(SocketPortTest, BrokenConnectionIsSticky) {
    PortSetReadTimeout(port, 2000);
    PeerSend("ab");
    ClosePeer();
    char buf[4];
    // What came before the close is delivered first.
    EXPECT_EQ(PortRead(port, buf, 4), 2);
    EXPECT_EQ(PortGetLastCount(port), 2);
    EXPECT_EQ(PortGetByte(port), -102);
    EXPECT_FALSE(PortIsConnected(port));
    EXPECT_EQ(PortResetStatus(port), -102);
    EXPECT_EQ(PortRead(port, buf, 1), -102);
    EXPECT_EQ(PortWrite(port, "x", 1), -102);
    EXPECT_EQ(PortFlush(port), -102);
    // ClearStatus answers 0 for a broken connection where PortResetStatus keeps -102. After
    // PortClose it is the other way round: ClearStatus keeps -100 and PortResetStatus answers 0.
    EXPECT_EQ(port->ClearStatus(), 0);
}

TEST_F(SocketPortTest, CloseIsStickyUntilReset) {
    EXPECT_EQ(PortClose(port), -100);
    EXPECT_EQ(port->IsClosed(), -100);
    EXPECT_EQ(PortWrite(port, "x", 1), -100);
    EXPECT_EQ(port->ClearStatus(), -100);
    EXPECT_EQ(PortResetStatus(port), 0);
    EXPECT_EQ(PortWrite(port, "x", 1), 0);
}

TEST_F(SocketPortTest, WritesEchoAndStatistics) {
    EXPECT_EQ(PortWriteString(port, "hello"), 0);
    EXPECT_EQ(PortPutByte(port, '!'), 0);
    char buf[8] = {};
    ASSERT_EQ(ReadExactly(peer, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "hello!");
    EXPECT_EQ(PortWrite(port, nullptr, 1), -2);

    uint8_t echo = 9;
    PortSetEcho(port, 1);
    PortGetEcho(port, &echo);
    EXPECT_EQ(echo, 1);
    PortSetReadTimeout(port, 2000);
    PeerSend("xyz");
    ASSERT_EQ(PortRead(port, buf, 3), 0);
    char back[4] = {};
    ASSERT_EQ(ReadExactly(peer, back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "xyz");

    PortStatistics st{};
    PortGetStatistics(port, &st);
    // Only "hello" and '!' are counted, 5 + 1 = 6; the three echoed bytes are not.
    EXPECT_EQ(st.bytesWritten, 6);
    EXPECT_EQ(st.bytesRead, 3);
    PortResetStatistics(port);
    PortGetStatistics(port, &st);
    EXPECT_EQ(st.bytesWritten, 0);
}

TEST_F(SocketPortTest, ModesSelectTheStreamEncoding) {
    EXPECT_EQ(PortSetMode(port, 3), -2);
    ASSERT_EQ(PortSetMode(port, 1), 0); // binary
    PortSetReadTimeout(port, 2000);
    PeerSend(std::string("\x01\x02", 2));
    EXPECT_EQ(PortReadBinUShort(port), 0x0102);
    ASSERT_EQ(PortSetMode(port, 2), 0); // decimal text
    EXPECT_EQ(port->WriteInt(-3), 0);
    ASSERT_EQ(PortSetMode(port, 0), 0); // hex
    EXPECT_EQ(port->WriteUShort(0x12AB), 0);
    char buf[8] = {};
    ASSERT_EQ(ReadExactly(peer, buf, 8), 8);
    // Decimal text puts a space on each side, " -3 ", and hex gives four digits without any, so 4
    // + 4 = 8 characters.
    EXPECT_EQ(std::string(buf, 8), " -3 12AB");
}

TEST_F(SocketPortTest, FlushDropsWaitingInput) {
    PeerSend(std::string(250, 'q'));
    // Waits for all 250 bytes first; otherwise some could arrive after the flush and make the
    // readable count nonzero.
    ASSERT_EQ(KSWaitReadable(port->GetHandle(), 250, 2000), 0);
    EXPECT_EQ(PortPeekByte(port), 'q');
    EXPECT_EQ(PortFlushInput(port), 0);
    EXPECT_EQ(port->GetReadable(), 0);
}

TEST_F(SocketPortTest, TypedEntriesInBothEncodings) {
    ASSERT_EQ(PortSetMode(port, 0), 0); // hex halves
    EXPECT_EQ(PortWriteShort(port, -2), 0);
    EXPECT_EQ(PortWriteBinShort(port, 0x0102), 0);
    EXPECT_EQ(PortWriteBinUInt64(port, 0x1122334455667788ull), 0);
    EXPECT_EQ(PortWriteBinDouble(port, 1.5), 0);
    char buf[24] = {};
    // Only PortWriteShort follows the hex mode, as 4 digits; the Bin entries send raw bytes, most
    // significant first, whatever the mode.
    ASSERT_EQ(ReadExactly(peer, buf, 4 + 2 + 8 + 8), 22);
    EXPECT_EQ(std::string(buf, 4), "FFFE");
    EXPECT_EQ(std::string(buf + 4, 2), std::string("\x01\x02", 2));
    EXPECT_EQ(std::string(buf + 6, 8), std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8));
    // The explicit length matters: without it the string would stop at the first zero byte of 1.5.
    EXPECT_EQ(std::string(buf + 14, 8), std::string("\x3F\xF8\0\0\0\0\0\0", 8));

    PortSetReadTimeout(port, 2000);
    // Floats travel as doubles.
    PeerSend(std::string("\xFF\xFE", 2) + std::string("\x40\x09\x21\xFB\x54\x44\x2D\x18", 8));
    EXPECT_EQ(PortReadBinShort(port), -2);
    EXPECT_FLOAT_EQ(PortReadBinFloat(port), 3.14159274f);
    PeerSend("7FFFFFFF");
    EXPECT_EQ(PortReadInt(port), 0x7FFFFFFF);
    PortSetReadTimeout(port, 0);
    // Entries that return the value itself have no room for an error code, so this 0 looks the
    // same as a received 0.
    EXPECT_EQ(PortReadBinInt(port), 0); // nothing came: 0
}

TEST_F(SocketPortTest, WaitForOneOfSomeCharacters) {
    PortSetReadTimeout(port, 3000);
    PeerSend("abcXdef");
    EXPECT_EQ(PortWaitForChars(port, "XY"), 0);
    EXPECT_EQ(port->GetReadTimeout(), 3000); // restored
    char rest[3];
    // Exactly three bytes remain only if the wait consumed "abcX", the matching character
    // included.
    ASSERT_EQ(PortRead(port, rest, 3), 0);
    EXPECT_EQ(std::string(rest, 3), "def"); // everything up to the character was dropped
    PortSetReadTimeout(port, 150);
    PeerSend("aaaa");
    EXPECT_EQ(PortWaitForChars(port, "XY"), 2); // the wait's own time-out
    EXPECT_EQ(port->GetReadTimeout(), 150);
    EXPECT_EQ(PortResetStatus(port), 0);
    ClosePeer();
    EXPECT_LT(PortWaitForChars(port, "XY"), 0); // a broken connection ends the wait with its status
}

// With no port, entries that return a code answer -200, those that return a value answer 0, and
// PortDelete counts as done.
TEST(PortEntries, NullPort) {
    EXPECT_EQ(PortWaitForChars(nullptr, "x"), -200);
    EXPECT_EQ(PortWriteBinInt(nullptr, 1), -200);
    EXPECT_EQ(PortReadDouble(nullptr), 0.0);
    char buf[4];
    EXPECT_EQ(PortRead(nullptr, buf, 1), -200);
    EXPECT_EQ(PortWrite(nullptr, buf, 1), -200);
    EXPECT_EQ(PortGetByte(nullptr), -200);
    EXPECT_EQ(PortResetStatus(nullptr), -200);
    EXPECT_EQ(PortReadBinUShort(nullptr), 0);
    EXPECT_FALSE(PortIsConnected(nullptr));
    EXPECT_EQ(PortDelete(nullptr), 0);
}

} // namespace
