/*
 * Checks the message builders and parsers of four robot drivers byte by byte, then runs whole
 * drivers against local sockets. Values are first written through the drivers' own write functions
 * or into register memory, and the messages made from them are compared with literal bytes. The
 * socket tests play the controller and give the driver a TMState whose port is the other end. For
 * such a session the order is fixed: initialise the state, attach the port, run the driver until
 * it returns, then clean up and free. Drivers drop input that arrived before they started, so
 * tests that need an answer repeat their request until one comes.
 */
#include "comms/register/register_memory.h"
#include "comms/robot/abb_driver.h"
#include "comms/robot/brackwell_driver.h"
#include "comms/robot/fanuc_driver.h"
#include "comms/robot/motoman_driver.h"
#include "comms/robot/robot_link.h"
#include "comms/terminal/terminal_session.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/socket_port.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace {

class RobotMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        RecordedInputs::Install();
        // The ABB and Brackwell tests write to fixed register addresses and read them back, so
        // register memory has to be set up before any test body runs.
        InitRegisterMemory(-1);
    }
};

// Copies n bytes into a vector so that a whole message, its length included, is compared in one
// step.
std::vector<uint8_t> Bytes(const uint8_t* p, int n) {
    return std::vector<uint8_t>(p, p + n);
}

// A message is 0x5A, the count 4, the register number, three value bytes with the high one first,
// and a check byte. The check is the XOR of everything after the 0x5A: for register 1 it is 04 ^
// 01 ^ 7F ^ FF ^ FF = 7A.
TEST_F(RobotMessageTest, FanucIntegerMessagesCarry24BitValues) {
    ASSERT_EQ(FanucWriteReg(1, 8388607), 0);
    ASSERT_EQ(FanucWriteReg(258, -1), 0); // the number is taken modulo 256: register 2
    // Three signed bytes reach from -8388608 to 8388607. These are the first values beyond either
    // end, and they are refused rather than cut to 24 bits.
    EXPECT_EQ(FanucWriteReg(3, 8388608), -2);
    EXPECT_EQ(FanucWriteReg(3, -8388609), -2);
    uint8_t m[FANUC_MAX_MESSAGE];
    int n = FanucIntegerMessage(1, m);
    EXPECT_EQ(Bytes(m, n),
              (std::vector<uint8_t>{0x5A, 0x04, 1, 0x7F, 0xFF, 0xFF, 0x04 ^ 1 ^ 0x7F ^ 0xFF ^ 0xFF}));
    // Reads register 2, which was written as 258, and shows -1 as three bytes of 0xFF.
    n = FanucIntegerMessage(2, m);
    EXPECT_EQ(Bytes(m, 6), (std::vector<uint8_t>{0x5A, 0x04, 2, 0xFF, 0xFF, 0xFF}));
    // The final message has the same layout, with its code where the register number stands and
    // the fixed value 1.
    n = FanucFinalMessage(0x33, m);
    EXPECT_EQ(Bytes(m, n), (std::vector<uint8_t>{0x5A, 0x04, 0x33, 0, 0, 1, 0x04 ^ 0x33 ^ 1}));
}

// The input holds lengths first and angles in radians last. Both formats carry lengths as
// hundredths cut toward zero: 123.456 becomes 12345 (0x003039) and -0.019 becomes -1, not -2.
TEST_F(RobotMessageTest, FanucPositionsInBothFormats) {
    const double p[6] = {123.456, -0.019, 0, 7, 8, M_PI / 2};
    ASSERT_EQ(FanucWritePReg(2, p), 0);
    EXPECT_EQ(FanucWritePReg(10, p), -1);
    EXPECT_EQ(FanucSetup(2, 10, 0), -2);
    EXPECT_EQ(FanucSetup(256, 0, 0), -2);
    uint8_t m[FANUC_MAX_MESSAGE];
    // The short format has 15 bytes: a start byte, the count 0x0C for the twelve bytes 2 to 13,
    // and the check. The last angle is sent in two bytes, at 12 and 13.
    ASSERT_EQ(FanucPositionMessage(2, true, m), 15);
    EXPECT_EQ(Bytes(m, 12),
              (std::vector<uint8_t>{0x36, 0x0C, 2, 0x00, 0x30, 0x39, 0xFF, 0xFF, 0xFF, 0, 0, 0}));
    // 90 degrees by the controller's 180 / 3.14159: 9000.0076 hundredths, truncated.
    EXPECT_EQ(m[12] << 8 | m[13], 9000);
    uint8_t check = 0;
    for (int i = 1; i < 14; ++i)
        check ^= m[i];
    EXPECT_EQ(m[14], check);
    // The long format replaces the angle by a rotation matrix. Its count 0x24 covers the 36 bytes
    // 2 to 37, twelve values of three bytes, and the check follows at 38.
    ASSERT_EQ(FanucPositionMessage(2, false, m), 39);
    EXPECT_EQ(m[0], 0x6C);
    EXPECT_EQ(m[1], 0x24);
    auto at24 = [&](int i) {
        // Places the three bytes at the top of a 32-bit word and shifts back down, which copies
        // the sign bit: FF FF FF comes out as -1 instead of 16777215.
        return int32_t(uint32_t(m[i]) << 24 | uint32_t(m[i + 1]) << 16 | uint32_t(m[i + 2]) << 8) >> 8;
    };
    // Matrix entries are scaled by 10000. The tolerance of 1 allows for rounding, since the sine
    // and cosine of the converted angle are not exact.
    EXPECT_NEAR(at24(2), 0, 1);       // cos
    EXPECT_NEAR(at24(5), 10000, 1);   // sin
    EXPECT_NEAR(at24(11), -10000, 1); // -sin
    EXPECT_EQ(m[25], 1);
    EXPECT_EQ(m[28], 1);
    EXPECT_EQ(at24(29), 12345);
    EXPECT_EQ(at24(32), -1);
}

TEST_F(RobotMessageTest, FanucRequestNeedsLengthThreeAndItsCheck) {
    const uint8_t good[5] = {3, 1, 2, 9, 3 ^ 1 ^ 2 ^ 9};
    // Its check byte is correct, so only the length 4 can cause the refusal. The other bad request
    // keeps the right length and spoils the check instead.
    const uint8_t longer[5] = {4, 1, 2, 9, 4 ^ 1 ^ 2 ^ 9};
    const uint8_t badCheck[5] = {3, 1, 2, 9, 0};
    EXPECT_EQ(FanucParseRequest(good), 9);
    EXPECT_EQ(FanucParseRequest(longer), -1);
    EXPECT_EQ(FanucParseRequest(badCheck), -1);
}

// Builds header, 02, body, 03 and then a 16-bit sum of all those bytes, low byte first. For "3,1"
// and "17\r" the sum is 144 + 2 + 117 + 3 = 266, stored as 0A 01. A checkDelta other than 0 gives
// a request that is wrong in its sum only.
std::vector<uint8_t> MotoRequestBytes(const std::string& header, const std::string& body,
                                      int checkDelta = 0) {
    std::vector<uint8_t> b(header.begin(), header.end());
    b.push_back(2);
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(3);
    uint16_t sum = 0;
    for (uint8_t c : b)
        sum = uint16_t(sum + c);
    sum = uint16_t(sum + checkDelta);
    b.push_back(uint8_t(sum));
    b.push_back(uint8_t(sum >> 8));
    return b;
}

TEST_F(RobotMessageTest, MotoRequestsAndReplies) {
    MotoRequest r;
    auto first = MotoRequestBytes("3,1", "17\r");
    EXPECT_EQ(MotoParseRequest(first.data(), int(first.size()), true, r), MOTO_REQUEST_OK);
    EXPECT_EQ(r.first, 3);
    EXPECT_EQ(r.second, 1);
    EXPECT_EQ(r.body, 17);
    // With the flag false an empty body is accepted, as in this second kind of request.
    auto second = MotoRequestBytes("3,55", "");
    EXPECT_EQ(MotoParseRequest(second.data(), int(second.size()), false, r), MOTO_REQUEST_OK);
    EXPECT_EQ(r.second, 55);
    auto wrong = MotoRequestBytes("3,1", "17\r", 1);
    EXPECT_EQ(MotoParseRequest(wrong.data(), int(wrong.size()), true, r), MOTO_REQUEST_CHECKSUM);
    // The sum is right here, so it is the ';' in place of the comma that makes the request
    // unreadable.
    auto junk = MotoRequestBytes("3;1", "17\r");
    EXPECT_EQ(MotoParseRequest(junk.data(), int(junk.size()), true, r), MOTO_REQUEST_UNREADABLE);
    // Leaving off the two sum bytes is reported as a bad trailer, distinct from a sum that is
    // present but wrong.
    EXPECT_EQ(MotoParseRequest(first.data(), int(first.size()) - 2, true, r), MOTO_REQUEST_TRAILER);

    ASSERT_EQ(MotoWriteDouble(5, -123), 0);
    ASSERT_EQ(MotoWriteByte(39, 200), 0);
    // Byte number 39 is the last one accepted, and position number 127 likewise below. The table
    // of cases then asks for number 40 and gets the code of its type with empty text.
    EXPECT_EQ(MotoWriteByte(40, 1), -1);
    const float pos[6] = {1.5f, 2, 3, 4, 5, 6};
    ASSERT_EQ(MotoWritePVar(127, pos), 0);
    EXPECT_EQ(MotoWritePVar(128, pos), -1);
    struct Case {
        int type, number;
        const char* code;
        const char* text;
    } cases[] = {
        {'5', 5, "003", "-123\r"},
        {'3', 39, "001", "200\r"},
        {'3', 40, "001", ""},
        {'7', 5, "005", ""},
        {'8', 127, "006", "1.500,2.000,3.000,4.000,5.000,6.000,0\r"},
        {'A', 5, "000", ""},
        {256 + '5', 5, "003", "-123\r"},
    };
    for (const Case& c : cases) {
        char code[4];
        char text[160];
        // Only the low eight bits of the type count: 256 + '5' is 309 and gives the same reply as
        // '5'. A type that is not known, such as 'A', gives code "000" and no text.
        MotoReplyFields(c.type, c.number, code, text, sizeof text);
        EXPECT_STREQ(code, c.code) << c.type;
        EXPECT_STREQ(text, c.text) << c.type;
    }
    uint8_t msg[MOTOMAN_MAX_REPLY];
    int n = MotoBuildMessage("03,003", "7\r", msg, sizeof msg);
    auto expected = MotoRequestBytes("03,003", "7\r");
    // The leading 01 is inserted after the sum has been computed, because the sum of a reply does
    // not include it.
    expected.insert(expected.begin(), 1);
    EXPECT_EQ(Bytes(msg, n), expected);
}

TEST_F(RobotMessageTest, AbbFramesAndCommands) {
    // The parser gets the frame without its leading 02: code, text, 03 and a check. The check is
    // the XOR of code and text only, here 12 ^ '1' = 0x3D as the two zeros cancel.
    const uint8_t read100[] = {12, '1', '0', '0', 3, 12 ^ '1' ^ '0' ^ '0'};
    AbbFrame f;
    ASSERT_EQ(AbbParseFrame(read100, sizeof read100, f), 0);
    EXPECT_EQ(f.code, 12);
    EXPECT_STREQ(f.text, "100");
    uint8_t bad[sizeof read100];
    std::memcpy(bad, read100, sizeof bad);
    // Byte 5 is the check byte, so this frame fails on the check alone. The next one has a valid
    // check and fails on its code.
    bad[5] ^= 1;
    EXPECT_EQ(AbbParseFrame(bad, sizeof bad, f), -1);
    const uint8_t unknownCode[] = {16, '1', 3, 16 ^ '1'};
    EXPECT_EQ(AbbParseFrame(unknownCode, sizeof unknownCode, f), -1);

    struct Case {
        uint8_t code;
        const char* text;
        uint8_t replyCode;
        const char* reply;
    } cases[] = {
        {13, "200,-5", 23, ""},        {12, "200", 22, "-5"},
        {11, "300,2.5", 21, ""},       {10, "300", 20, "2.500"},
        {15, "400,abc", 25, ""},       {14, "400", 24, "abc"},
        {12, "-1", ABB_REJECT, ""},    {12, "x", ABB_REJECT, ""},
        {13, "4,1", ABB_REJECT, ""}, // read-only area
        {12, "99999", ABB_REJECT, ""}, {0, "", ABB_REJECT, ""},
    };
    // The order of the cases matters: each write to an address comes before the read that expects
    // its value. A granted command is answered with its code plus 10, so write 13 gives 23 and
    // read 12 gives 22.
    for (const Case& c : cases) {
        AbbFrame r;
        r.code = c.code;
        r.textLength = int(std::strlen(c.text));
        std::strcpy(r.text, c.text);
        char text[ABB_MAX_TEXT + 1];
        EXPECT_EQ(AbbRunCommand(r, text, sizeof text), c.replyCode) << int(c.code) << c.text;
        // The reply text is compared only for commands that were carried out; after a refusal just
        // the code counts.
        if (c.replyCode != ABB_REJECT) {
            EXPECT_STREQ(text, c.reply) << int(c.code) << c.text;
        }
    }
    uint8_t out[16];
    // A built frame does include the leading 02. The check leaves out both 02 and 03: 0x16 ^ 0x30
    // = 0x26.
    int n = AbbBuildFrame(22, "0", out, sizeof out);
    EXPECT_EQ(Bytes(out, n), (std::vector<uint8_t>{2, 0x16, 0x30, 3, 0x26}));
}

// The ABB driver's session on one end of a socket pair; the test is the controller on the other.
class AbbSession {
public:
    AbbSession() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        EXPECT_TRUE(InitTerminalSession(&state_, 0, 0, 1));
        state_.networkSession = 1;
        state_.port = state_.peer = CreateSocketPort(1, pair_[0], 2);
        // The thread starts last because the driver uses the state and the port from its first
        // step.
        thread_ = std::thread([this] { AbbDriver(&state_); });
    }
    ~AbbSession() {
        // Asks the driver to stop and shuts down this end so that a read waiting for input
        // returns. The thread must be joined before the state it uses is cleaned up and freed.
        state_.runState = TM_END;
        shutdown(pair_[1], SHUT_RDWR);
        thread_.join();
        CleanupTerminalSession(&state_);
        FreeTerminalSessionResources(&state_);
        close(pair_[1]);
    }
    // Returns once the driver reads frames (it drops what came before its start): stray bytes are
    // sent until one is refused, then a read request whose answer follows every earlier refusal.
    void Sync() {
        // A short wait keeps the retries quick while the driver is still starting. The longer wait
        // set afterwards is for replies that are sure to be due.
        SetReplyTimeout(200);
        for (int tries = 0; tries < 100; ++tries) {
            Send({'x'});
            if (!Reply().empty())
                break;
        }
        SetReplyTimeout(10000);
        Send(ReadFrame("400"));
        // Skips refusals still under way from the stray bytes until the answer with code 22
        // arrives. An empty reply also ends the loop, so a silent driver cannot hold it forever.
        for (std::vector<uint8_t> r = Reply(); !r.empty() && r[1] != 22; r = Reply()) {
        }
    }
    // Wraps an address as a read command, code 12. For "400" the bytes are 02 0C 34 30 30 03 38,
    // the check being 0C ^ 34 ^ 30 ^ 30.
    static std::vector<uint8_t> ReadFrame(const std::string& address) {
        std::vector<uint8_t> frame = {2, 12};
        uint8_t check = 12;
        for (char c : address) {
            frame.push_back(uint8_t(c));
            check ^= uint8_t(c);
        }
        frame.push_back(3);
        frame.push_back(check);
        return frame;
    }
    void SetReplyTimeout(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(pair_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void Send(const std::vector<uint8_t>& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a
        // SIGPIPE that would end the whole test program.
        ASSERT_EQ(send(pair_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // The next reply frame (STX to check byte), empty when none came.
    std::vector<uint8_t> Reply() {
        std::vector<uint8_t> got;
        uint8_t b = 0;
        while (recv(pair_[1], &b, 1, 0) == 1) {
            got.push_back(b);
            // A frame is complete one byte after its 03, since the check follows it. Four bytes
            // are the shortest frame, one without text.
            if (got.size() >= 4 && got[got.size() - 2] == 3)
                return got;
        }
        return {};
    }

private:
    int pair_[2] = {-1, -1};
    TMState state_;
    std::thread thread_;
};

TEST_F(RobotMessageTest, AbbFrameThatNeverEndsIsCutAtTheBufferAndRefused) {
    const std::vector<uint8_t> refused = {2, ABB_REJECT, 3, ABB_REJECT};
    AbbSession session;
    session.Sync();
    // After the 02 the driver takes at most code, text, 03 and check, which is ABB_MAX_TEXT + 3
    // bytes. The first length fills that exactly and gets one refusal; one byte more gets a second
    // refusal for the byte left over.
    for (int length : {ABB_MAX_TEXT + 3, ABB_MAX_TEXT + 4, 600}) {
        std::vector<uint8_t> frame(size_t(length) + 1, 'A');
        frame[0] = 2;
        session.Send(frame);
        EXPECT_EQ(session.Reply(), refused) << length;
        // What follows the cut is read as bytes outside a frame, each refused.
        for (int rest = length - (ABB_MAX_TEXT + 3); rest > 0; --rest)
            ASSERT_EQ(session.Reply(), refused) << length;
    }
    // The longest frame still passes: a read of address 400 written with leading zeros.
    session.Send(AbbSession::ReadFrame(std::string(ABB_MAX_TEXT - 3, '0') + "400"));
    const std::vector<uint8_t> reply = session.Reply();
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[1], 22);
}

TEST_F(RobotMessageTest, BrackwellResultFromRegisterMemory) {
    char out[300];
    int n = 0;
    ASSERT_EQ(RegMemWriteS8(BRACKWELL_STATUS_ADDRESS, -2), 0);
    // A negative status gives code 42 and no output. Status 0 before any length and text are
    // written gives 35, so the status alone is not enough for a result.
    EXPECT_EQ(BrackwellReadResult(-1, out, sizeof out, &n), 42);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(RegMemWriteS8(BRACKWELL_STATUS_ADDRESS, 0), 0);
    EXPECT_EQ(BrackwellReadResult(-1, out, sizeof out, &n), 35);
    ASSERT_EQ(RegMemWriteU8(BRACKWELL_LENGTH_ADDRESS, 5), 0);
    ASSERT_EQ(RegMemWriteString(BRACKWELL_TEXT_ADDRESS, "PART1"), 0);
    EXPECT_EQ(BrackwellReadResult(-1, out, sizeof out, &n), 0);
    // The text follows ESC, "YD" and its length as three digits, 11 bytes in all here.
    EXPECT_EQ(std::string(out, n), "\033YD005PART1");
    // A product result outside -1..15 still sends the text, with code 42.
    EXPECT_EQ(BrackwellReadResult(16 + 1, out, sizeof out, &n), 42);
    EXPECT_EQ(std::string(out, n), "\033YD005PART1");
}

} // namespace

// Carriage returns that do not lead back to command mode are bytes read: the driver reads on
// instead of pausing as it does when nothing came. The channel keeps its input across the
// driver's flushes, as when each byte arrives just after the last; a pause is a voluntary
// context switch of the driver's thread.
TEST_F(RobotMessageTest, FanucReadsOnAfterACarriageReturn) {
    struct KeepInputPort : CSocketPort {
        using CSocketPort::CSocketPort;
        // Without this the driver's own flushes would throw away the carriage returns queued
        // before it starts, and the test would measure nothing.
        int FlushInput() override { return 0; }
    };
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string input(100, '\r');
    ASSERT_EQ(send(pair[1], input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
    // Closing the sending side lets the driver meet the end of input after the 100 bytes. That is
    // what makes FanucDriver return, as it runs on the test's own thread.
    shutdown(pair[1], SHUT_WR);
    TMState state;
    ASSERT_TRUE(InitTerminalSession(&state, 0, 0, 1));
    state.networkSession = 1;
    state.port = state.peer = new KeepInputPort(pair[0], 1, 2);
    rusage before = {}, after = {};
    // RUSAGE_THREAD counts the calling thread only, so the driver is called directly and not on a
    // thread of its own.
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    FanucDriver(&state);
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_EQ(state.runState, TM_END); // the peer's end, once its bytes are read
    // A pause for each of the 100 carriage returns would give about 100 switches; the limit of 20
    // leaves room for the few that are due.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 20);
    CleanupTerminalSession(&state);
    FreeTerminalSessionResources(&state);
    close(pair[1]);
}

// A controller that sends requests but never reads the replies: once they fill the socket buffer
// the driver's write times out, the session ends, and the driver serves the next connection.
TEST_F(RobotMessageTest, PeerThatNeverReadsEndsTheSessionAndTheNextConnectionIsServed) {
    struct Case {
        const char* name;
        void (*driver)(TMState*);
        std::string request;
        std::string reply;
    };
    // Pairs each driver with a short request that it answers at once, needing no registers. The
    // Motoman reply is split into two literals because "\x100" would be read as one hex escape.
    const Case cases[] = {
        {"abb", AbbDriver, "x", std::string("\x02\x1e\x03\x1e", 4)},
        {"brackwell", BrackwellDriver, "\033RS", "\033!!00"},
        {"fanuc", FanucDriver, "\x05", "\x06"},
        {"motoman", MotoManDriver, "\x05",
         "\x10"
         "0"},
    };
    const auto bound = std::chrono::seconds(60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A local stream listener: its send buffers fill after a few replies, which TCP over
        // loopback does not promise for a peer that stops reading.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "morvantis-robot-" + std::to_string(getpid()) + "-" + c.name;
        // The first byte of sun_path stays zero, which on Linux selects the abstract namespace, so
        // no socket file is left behind. The length passed to bind must then end exactly with the
        // name.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const socklen_t addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), addressLength), 0);
        ASSERT_EQ(listen(listener, 2), 0);
        int endStates[2] = {TM_RUNNING, TM_RUNNING};
        // Tells the test thread that the first session is over. Its end state is stored before the
        // promise is set, so it can be read once the future is ready.
        std::promise<void> firstEnded;
        std::future<void> ended = firstEnded.get_future();
        // Serves two connections one after the other, as a port's owner would: the second is
        // accepted only when the first driver has returned and its state is freed.
        std::thread service([&] {
            for (int session = 0; session < 2; ++session) {
                int s = accept(listener, nullptr, nullptr);
                if (s < 0)
                    return;
                int small = 4096;
                // A small send buffer makes the unread replies block the driver's write sooner.
                setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                TMState state;
                if (!InitTerminalSession(&state, 0, 0, 1)) {
                    close(s);
                    return;
                }
                state.networkSession = 1;
                state.port = state.peer = CreateSocketPort(1, s, 2);
                c.driver(&state);
                endStates[session] = state.runState;
                CleanupTerminalSession(&state);
                FreeTerminalSessionResources(&state);
                if (session == 0)
                    firstEnded.set_value();
            }
        });
        auto connectPeer = [&] {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), addressLength), 0);
            return s;
        };

        int flooder = connectPeer();
        std::string burst;
        while (burst.size() < 1024)
            burst += c.request;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            // MSG_DONTWAIT keeps the test thread from blocking when the driver stops reading. A
            // full buffer only means waiting 20 ms and trying again; another error means the
            // connection is gone and ends the flood.
            ssize_t n = send(flooder, burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (n < 0)
                ended.wait_for(std::chrono::milliseconds(20));
        }
        // The loop may stop on a send error slightly before the service thread reports the end, so
        // the remaining time is still granted here.
        const bool endedInTime = ended.wait_until(deadline) == std::future_status::ready;
        EXPECT_TRUE(endedInTime) << "the session still waits on a peer that never reads";
        close(flooder); // frees a driver still blocked in its write
        if (endedInTime) {
            EXPECT_EQ(endStates[0], TM_END);
            // A new connection is served: the request is repeated until the driver, which drops
            // what came before it started, answers it.
            int client = connectPeer();
            timeval tv{1, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string got;
            for (int tries = 0; tries < 30 && got.size() < c.reply.size(); ++tries) {
                ASSERT_EQ(send(client, c.request.data(), c.request.size(), MSG_NOSIGNAL),
                          ssize_t(c.request.size()));
                char b[64];
                // Asks for no more than is missing, so a reply may arrive in pieces and a second
                // reply to a repeated request is not mixed into the comparison.
                ssize_t n = recv(client, b, c.reply.size() - got.size(), 0);
                if (n > 0)
                    got.append(b, size_t(n));
            }
            EXPECT_EQ(got, c.reply);
            close(client);
        }
        // Wakes the service thread if it still waits in accept, as it does when no second client
        // connected. The descriptor is closed only after the join, while nothing uses it any more.
        shutdown(listener, SHUT_RDWR);
        service.join();
        close(listener);
    }
}

// The drivers bound a connection's writes unless its owner set a send time-out of its own.
TEST_F(RobotMessageTest, WriteBoundKeepsTheConnectionsOwnSendTimeout) {
    // A send time-out of 0 means none is set, so the driver's bound must be applied; 700 ms is the
    // owner's choice and must survive.
    for (int own : {0, 700}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        timeval tv{0, own * 1000};
        setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        CSocketPort* port = CreateSocketPort(1, pair[0], 2);
        RobotBoundWrites(port);
        timeval now{};
        socklen_t length = sizeof now;
        ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &now, &length), 0);
        // Converts the time read back to milliseconds: 0 s and 700000 microseconds give 700.
        EXPECT_EQ(now.tv_sec * 1000 + now.tv_usec / 1000, own ? own : ROBOT_WRITE_TIMEOUT_MS) << own;
        delete port; // closes pair[0]
        close(pair[1]);
    }
}
