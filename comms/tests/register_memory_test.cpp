/*
 * Tests the register memory on two levels: its typed accessors, with their limits, byte order and
 * triggers, and the 'R' command that reaches the same memory over a socket. RegisterCommandTest
 * builds on the accessor fixture, so its tests too begin with freshly initialised memory of the
 * default size. There a request passes from the peer socket through the port and the request
 * stream to the handler, and the reply comes back the same way. RecordedInputs notes the triggers
 * caused by writes and holds the listener through which output states enter the memory.
 */
#include "comms/register/register_memory.h"

#include "comms/register/input_flag_source.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/base/zor_string.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class RegisterMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        RecordedInputs::Install();
        InitRegisterMemory(-1);
    }
};

TEST_F(RegisterMemoryTest, SizesAtStartUp) {
    EXPECT_EQ(RegMemGetSize(), 16384);
    // One byte above the limit of 0x200000 falls back to the default of 16384 instead of being cut
    // to the limit, while the limit itself is accepted.
    InitRegisterMemory(0x200001);
    EXPECT_EQ(RegMemGetSize(), 16384);
    InitRegisterMemory(0x200000);
    EXPECT_EQ(RegMemGetSize(), 0x200000);
    EXPECT_EQ(RegMemGetConfiguredSize(), 0x200000);
    // 0x3FFF is one below the minimum of 0x4000, which is also the default size.
    EXPECT_FALSE(RegMemSetConfiguredSize(0x3FFF));
    EXPECT_TRUE(RegMemSetConfiguredSize(0x8000));
    EXPECT_EQ(RegMemGetSize(), 0x200000); // the current size stays until the next start
}

TEST_F(RegisterMemoryTest, BoundsOfTypedAccess) {
    uint8_t b = 0x55;
    // Bytes 0 to 15 are read-only for these accessors, so 16 is the first address that can be
    // written.
    EXPECT_EQ(RegMemWriteU8(15, 1), -1);
    EXPECT_EQ(RegMemWriteU8(16, 1), 0);
    EXPECT_EQ(RegMemReadU8(-1, &b), -1);
    EXPECT_EQ(b, 0x55);
    uint32_t v = 0;
    // The whole value must fit: four bytes from 16380 end at 16383, the last address, and from
    // 16381 they would run over. For eight bytes the last start is 16376.
    EXPECT_EQ(RegMemReadU32(16380, &v), 0);
    EXPECT_EQ(RegMemReadU32(16381, &v), -1);
    uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_EQ(RegMemWriteBytes(16380, 4, four), 0);
    EXPECT_EQ(RegMemWriteBytes(16381, 4, four), -1);
    EXPECT_EQ(RegMemWriteBytes(100, -1, four), -1);
    EXPECT_EQ(RegMemWriteU64(16376, 1), 0);
    EXPECT_EQ(RegMemWriteU64(16377, 1), -1);
    EXPECT_EQ(RegMemWriteU16(-2, 1), -1);
}

TEST_F(RegisterMemoryTest, BigEndianValuesAndFloats) {
    ASSERT_EQ(RegMemWriteU32(100, 0x01020304u), 0);
    uint8_t raw[4];
    ASSERT_EQ(RegMemReadBytes(100, 4, raw), 0);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[3], 4);
    // The high byte lies at the lowest address, so the 16-bit value at 102 is the low half of the
    // word written at 100.
    int16_t s = 0;
    ASSERT_EQ(RegMemReadS16(102, &s), 0);
    EXPECT_EQ(s, 0x0304);
    ASSERT_EQ(RegMemWriteDouble(200, -2.5), 0);
    double d = 0;
    ASSERT_EQ(RegMemReadDouble(200, &d), 0);
    EXPECT_EQ(d, -2.5);
    ASSERT_EQ(RegMemWriteFloat(300, 1.0f), 0);
    ASSERT_EQ(RegMemReadBytes(300, 4, raw), 0);
    EXPECT_EQ(raw[0], 0x3F);
    EXPECT_EQ(raw[1], 0x80);
    int64_t l = 0;
    ASSERT_EQ(RegMemWriteS64(400, -2), 0);
    ASSERT_EQ(RegMemReadS64(400, &l), 0);
    EXPECT_EQ(l, -2);
}

TEST_F(RegisterMemoryTest, Strings) {
    // "abcd" needs five bytes with its closing zero, so 16379 is the last address that can take
    // it.
    EXPECT_EQ(RegMemWriteString(16384 - 4, "abcd"), -1); // no room for the zero
    EXPECT_EQ(RegMemWriteString(16384 - 5, "abcd"), 0);
    CZORString text("old");
    ASSERT_EQ(RegMemReadString(16384 - 5, &text), 0);
    EXPECT_STREQ(text, "abcd");
    ASSERT_EQ(RegMemReadString(50, &text), 0);
    EXPECT_STREQ(text, "");
    // Overwrites the zero that closed "abcd" in the last byte. RegMemReadString needs a zero and
    // fails, whereas RegMemReadCString stops at the end of memory and closes the text in the
    // caller's buffer.
    ASSERT_EQ(RegMemWriteU8(16383, 'x'), 0); // no zero before the end
    EXPECT_EQ(RegMemReadString(16383, &text), -1);
    char buf[3];
    // A buffer of three holds two characters and the zero, so the text is cut to "ab" and the call
    // still succeeds.
    ASSERT_EQ(RegMemReadCString(16384 - 5, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ab");
    char tail[8];
    ASSERT_EQ(RegMemReadCString(16383, tail, sizeof tail), 0);
    EXPECT_STREQ(tail, "x");
}

TEST_F(RegisterMemoryTest, CommandWordTriggersOnRisingBitOnly) {
    // Initialising the memory must leave exactly one listener; the output status test calls it by
    // index 0.
    ASSERT_EQ(RecordedInputs::listeners.size(), 1u);
    ASSERT_EQ(RegMemWriteU32(20, 1), 0);
    EXPECT_EQ(RecordedInputs::triggers, 1);
    ASSERT_EQ(RegMemWriteU32(20, 1), 0);
    ASSERT_EQ(RegMemWriteU8(500, 7), 0); // any write re-applies the same word
    EXPECT_EQ(RecordedInputs::triggers, 1);
    // One write covers both words: 5 goes to bytes 16 to 19 and arrives as the high word, 2 goes
    // to bytes 20 to 23 and arrives as the low word.
    ASSERT_EQ(RegMemWriteU64(16, 0x0000000500000002ull), 0);
    EXPECT_EQ(RecordedInputs::lastHigh[0], 5u);
    EXPECT_EQ(RecordedInputs::lastLow[0], 2u);
}

TEST_F(RegisterMemoryTest, OutputStatusFillsTheReadOnlyBytes) {
    OutputStateRecord record{0x11223344u, 0x55667788u, 0x00090007u, 0xFFFFFFFFu};
    // Feeds the record through the listener, the way into bytes that the typed writes refuse. The
    // second field goes to byte 0, the first to 4, the fourth to 8 and the third to 12.
    RecordedInputs::listeners[0](&record);
    uint8_t raw[16];
    ASSERT_EQ(RegMemReadBytes(0, 16, raw), 0);
    const uint8_t expected[16] = {0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x09, 0x00, 0x07};
    EXPECT_EQ(std::memcmp(raw, expected, 16), 0);
    EXPECT_EQ(RecordedInputs::triggers, 0);
}

// 'R' over a real connection with binary framing, as the dispatcher runs it.
class RegisterCommandTest : public RegisterMemoryTest {
protected:
    void SetUp() override {
        RegisterMemoryTest::SetUp();
        int local = -1;
        ASSERT_TRUE(LoopbackPair(&local, &peer));
        // The port is given the local socket, while the peer stays with the test as the client's
        // end. All right bits are set and no parameter writer is installed, so a test that needs
        // other conditions changes them itself.
        session.port = CreateSocketPort(0, local, 1);
        session.request = MsgStreamCreate(2048, 2);
        session.reply = MsgStreamCreate(2048, 2);
        session.rights = 0xFFFFFFFFu;
        SetSystemParamsWriter(nullptr);
    }
    void TearDown() override {
        MsgStreamDelete(session.request);
        MsgStreamDelete(session.reply);
        PortDelete(session.port);
        close(peer);
    }
    // Sends 'R' and the body; the handler's status.
    int Command(const std::vector<uint8_t>& body) {
        // The length counts 'R', the body and the closing CR, hence size plus 2: a body of five
        // bytes gives 7. Its high byte is fixed at 0, so a body may have 253 bytes at most.
        std::vector<uint8_t> frame = {0xA8, 0, static_cast<uint8_t>(body.size() + 2), 'R'};
        frame.insert(frame.end(), body.begin(), body.end());
        frame.push_back(0x0D);
        // The codes -100 to -102 mark a failure before the handler ran and cannot be confused with
        // the 0, 1 and 2 expected from it.
        if (send(peer, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
            return -100;
        if (MsgStreamReceive(session.request, session.port, 2000) != 0)
            return -101;
        // The reply takes over the framing in which the request arrived; ReplyPayload relies on
        // that when it reads a binary header.
        MsgStreamSetFraming(session.reply, session.request->GetFraming());
        MsgStreamReset(session.reply);
        // One byte comes before the command letter and is skipped. The handler then starts reading
        // at the subcommand.
        StreamReadByte(session.request);
        if (StreamReadByte(session.request) != 'R')
            return -102;
        int status = RegisterMemoryCommand(&session);
        // Clears whatever a refused request left unread, so the next command starts on an empty
        // stream.
        MsgStreamReset(session.request);
        return status;
    }
    std::vector<uint8_t> ReplyPayload() {
        uint8_t head[3];
        if (ReadExactly(peer, head, 3) != 3)
            return {};
        // The length includes the closing CR, which is taken off again below: the two bytes DE AD
        // arrive with length 3.
        std::vector<uint8_t> b(static_cast<size_t>(head[1] << 8 | head[2]));
        ReadExactly(peer, b.data(), static_cast<int>(b.size()));
        b.pop_back(); // CR
        return b;
    }

    TMState session;
    int peer = -1;
};

TEST_F(RegisterCommandTest, QueryAndSetTypedValues) {
    EXPECT_EQ(Command({'s', 0x00, 0x20, 'I', 0xDE, 0xAD, 0xBE, 0xEF}), 0);
    uint32_t v = 0;
    ASSERT_EQ(RegMemReadU32(0x20, &v), 0);
    EXPECT_EQ(v, 0xDEADBEEFu);
    // The blank before the type letter is skipped. 'S' reads 16 bits, so only the first half of
    // 0xDEADBEEF comes back.
    EXPECT_EQ(Command({'q', 0x00, 0x20, ' ', 'S'}), 0);
    EXPECT_EQ(ReplyPayload(), (std::vector<uint8_t>{0xDE, 0xAD}));
    EXPECT_EQ(Command({'s', 0x00, 0x30, 's', 'h', 'i', 0x0D}), 0);
    EXPECT_EQ(Command({'q', 0x00, 0x30, 's'}), 0);
    EXPECT_EQ(ReplyPayload(), (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(Command({'q', 0x00, 0x40, 's'}), 0); // zero byte there: empty string
    EXPECT_EQ(ReplyPayload(), std::vector<uint8_t>{});
    // Type 'k' carries a two-byte count before its raw bytes. Asking for three after setting two
    // also returns the untouched zero behind them.
    EXPECT_EQ(Command({'s', 0x00, 0x50, 'k', 0x00, 0x02, 9, 8}), 0);
    EXPECT_EQ(Command({'q', 0x00, 0x50, 'k', 0x00, 0x03}), 0);
    EXPECT_EQ(ReplyPayload(), (std::vector<uint8_t>{9, 8, 0}));
    EXPECT_EQ(Command({'Q'}), 0);
    // Two sizes of four bytes each, both 0x4000 here because nothing has changed them yet.
    EXPECT_EQ(ReplyPayload(), (std::vector<uint8_t>{0, 0, 0x40, 0, 0, 0, 0x40, 0}));
}

TEST_F(RegisterCommandTest, RefusedRequests) {
    // Status 1 means refused. 'N' takes a four-byte size: 0x4000 succeeds even with no writer
    // installed because nothing has to be stored, whereas the change to 0x8000 needs the writer.
    // All cases share one connection, so a refused request must not disturb the one after it.
    struct Case {
        std::vector<uint8_t> body;
        int status;
    } cases[] = {
        {{'s', 0x00, 0x0A, 'B', 0x01}, 1},       // read-only area: the write is refused
        {{'s', 0x3F, 0xFF, 'I', 0, 0, 0, 1}, 1}, // does not fit before the end
        {{'q', 0x40, 0x00, 'B'}, 1},             // address past the end
        {{'q', 0x00, 0x20, 'Z'}, 1},             // unknown type
        {{'q', 0x00, 0x20}, 1},                  // no type letter
        {{'q', 0x00, 0x20, 'k'}, 1},             // no count
        {{'s', 0x00, 0x20, 'k', 0x40, 0x01}, 1}, // block larger than the space
        {{'x'}, 1},
        {{'N', 0, 0, 0x40, 0}, 0},    // the configured size already
        {{'N', 0, 0, 0x3F, 0xFF}, 1}, // below the minimum
        {{'N', 0, 0, 0x80, 0}, 1},    // no writer for the system parameter file
    };
    for (const Case& c : cases)
        EXPECT_EQ(Command(c.body), c.status) << c.body[0] << " " << c.body.size();
    // Address 10 was the target of the first case; it still holds 0, so the refused write changed
    // nothing.
    uint8_t b = 0xEE;
    ASSERT_EQ(RegMemReadU8(10, &b), 0);
    EXPECT_EQ(b, 0);
    // Without rights a request that is valid in itself gives 2, which keeps it apart from a
    // malformed one.
    session.rights = 0;
    EXPECT_EQ(Command({'s', 0x00, 0x20, 'B', 0x01}), 2);
}

TEST_F(RegisterCommandTest, NewSizeIsStoredThroughTheWriter) {
    // Static, so that the lambda can count without a capture; the separate reset keeps the count
    // right if the test runs more than once in a process.
    static int writes = 0;
    writes = 0;
    SetSystemParamsWriter([] { return ++writes, 0; });
    EXPECT_EQ(Command({'N', 0, 0, 0x80, 0}), 0);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(RegMemGetConfiguredSize(), 0x8000);
    // Only the configured size changes; the memory in use keeps its 0x4000 bytes.
    EXPECT_EQ(RegMemGetSize(), 0x4000);
    // The same size again succeeds without another call of the writer, so the parameter file is
    // not written needlessly.
    EXPECT_EQ(Command({'N', 0, 0, 0x80, 0}), 0);
    EXPECT_EQ(writes, 1);
    SetSystemParamsWriter(nullptr);
}

} // namespace
