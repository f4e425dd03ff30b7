/*
 * Runs the KS socket wrappers against loopback TCP sockets and fixed tables of address text and
 * errno values. Parsing, formatting and error mapping need no connection; tests that exchange data
 * derive from a fixture that opens a connected pair and closes the ends still open. Failures are
 * expected as negative codes returned by the call itself. Several tests mix the wrappers with raw
 * send, close or getsockopt, so that one side of the exchange does not depend on the wrappers.
 */
#include "foundation/net/ks_socket.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>

namespace {

struct AtonCase {
    const char* text;
    int ok;
    const char* dotted; // expected address when ok
};

TEST(KSInetAton, ClassicParsingRules) {
    // The last part fills the bytes that remain: in "1.2.65535" it covers 16 bits and gives
    // 255.255, so 65536 is refused, as is 16777216 (2^24) for the three bytes after "1.". A
    // leading 0 means octal, so 012 is 10.
    const AtonCase cases[] = {
        {"10.1", 1, "10.0.0.1"},
        {"0x7f.1", 1, "127.0.0.1"},
        {"012.1.1.1", 1, "10.1.1.1"},
        {"1.2.3.4 ", 1, "1.2.3.4"},
        {"192.168.0.1", 1, "192.168.0.1"},
        {"3232235521", 1, "192.168.0.1"},
        {"1.2.65535", 1, "1.2.255.255"},
        {"09", 1, "0.0.0.9"}, // 8 and 9 pass in an octal part with their decimal value
        {"1.2.3.256", 0, nullptr},
        {"1.2.3.4.5", 0, nullptr},
        {"1.2.3.4x", 0, nullptr},
        {"", 0, nullptr},
        {"a.b.c.d", 0, nullptr},
        {"1..2", 0, nullptr},
        {"1.2.65536", 0, nullptr},
        {"1.16777216", 0, nullptr},
    };
    for (const AtonCase& c : cases) {
        uint32_t addr = 0xDEADBEEF;
        EXPECT_EQ(KSInetAton(c.text, &addr), c.ok) << c.text;
        if (c.ok) {
            char text[16];
            ASSERT_NE(KSInetNtoa(addr, text, sizeof text), nullptr);
            EXPECT_STREQ(text, c.dotted) << c.text;
        }
    }
    EXPECT_EQ(KSInetAton("1.2.3.4", nullptr), 1); // the output may be omitted
    EXPECT_EQ(KSInetAton(nullptr, nullptr), 0);
}

TEST(KSInetNtoa, NeedsRoomForTextAndTerminator) {
    uint32_t addr = htonl(0xC0A80001); // 192.168.0.1
    char buf[16];
    ASSERT_NE(KSInetNtoa(addr, buf, 12), nullptr);
    EXPECT_STREQ(buf, "192.168.0.1");
    EXPECT_EQ(KSInetNtoa(addr, buf, 11), nullptr);
    EXPECT_EQ(KSInetNtoa(htonl(0x01020304), buf, 7), nullptr); // below 8 always fails
    ASSERT_NE(KSInetNtoa(htonl(0x01020304), buf, 8), nullptr);
    EXPECT_STREQ(buf, "1.2.3.4");
}

TEST(SplitNextToken, EmptyTokensAndEnd) {
    char text[] = "a,,b";
    char* cursor = text;
    EXPECT_STREQ(SplitNextToken(&cursor, ","), "a");
    EXPECT_STREQ(SplitNextToken(&cursor, ","), "");
    EXPECT_STREQ(SplitNextToken(&cursor, ","), "b");
    // The last token sets the cursor to null, which tells the end of the text from an empty token.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(SplitNextToken(&cursor, ","), nullptr);
}

TEST(KSMapSocketError, PassesResultsAndMapsErrors) {
    // Here -1 makes the mapper consult errno; a code mapped earlier, such as -412, passes through
    // a second time unchanged.
    EXPECT_EQ(KSMapSocketError(0), 0);
    EXPECT_EQ(KSMapSocketError(17), 17);
    EXPECT_EQ(KSMapSocketError(-412), -412);
    const std::pair<int, int> table[] = {
        {EMSGSIZE, -402},    {ENOBUFS, -403},   {EADDRINUSE, -405},   {ENOTCONN, -407},
        {EISCONN, -408},     {EALREADY, -409},  {EOPNOTSUPP, -410},   {ECONNREFUSED, -411},
        {EWOULDBLOCK, -412}, {ETIMEDOUT, -412}, {ECONNRESET, -413},   {ECONNABORTED, -415},
        {ESHUTDOWN, -416},   {EPIPE, -416},     {EHOSTUNREACH, -418}, {ENETUNREACH, -419},
        {ENOPROTOOPT, -421}, {ENOTSOCK, -422},  {EBADF, -422},        {EFAULT, -423},
        {EACCES, -500},
    };
    for (auto [err, code] : table) {
        errno = err;
        EXPECT_EQ(KSMapSocketError(-1), code) << std::strerror(err);
    }
}

TEST(KSIoctl, CommandsBesideTheKernelOnes) {
    int s = KSSocket(AF_INET, SOCK_STREAM);
    ASSERT_GE(s, 0);
    uint32_t v = 99;
    EXPECT_EQ(KSIoctl(s, 9, &v), -406);
    EXPECT_EQ(KSIoctl(s, 3, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(KSIoctl(s, 4, &v), 0);
    EXPECT_EQ(v, 4000u);
    int readable = -1;
    EXPECT_EQ(KSIoctl(s, FIONREAD, &readable), 0);
    EXPECT_EQ(readable, 0);

    // The interface list: the address, mask and broadcast of one IPv4 interface.
    if (KSIoctl(s, 5, nullptr) == 0) {
        KSIfReq addr{}, mask{}, bcast{};
        std::memset(&addr, 0xEE, sizeof addr);
        ASSERT_EQ(KSIoctl(s, 6, &addr), 0);
        ASSERT_EQ(KSIoctl(s, 7, &mask), 0);
        ASSERT_EQ(KSIoctl(s, 8, &bcast), 0);
        EXPECT_EQ(static_cast<uint8_t>(addr.name[0]), 0xEE); // only the address word is written
        EXPECT_NE(addr.addr, 0u);
        // Address and broadcast differ only in bits the mask clears, so masking both leaves the
        // same network part.
        EXPECT_EQ(bcast.addr & mask.addr, addr.addr & mask.addr);
    }
    KSCloseSocket(s);
    EXPECT_EQ(KSIoctl(s, FIONREAD, &readable), -422); // closed descriptor
}

TEST(KSSockOpt, ReceiveTimeoutTravelsAsMillisecondsAndTimeval) {
    int s = KSSocket(AF_INET, SOCK_STREAM);
    ASSERT_GE(s, 0);
    int ms = 1500;
    ASSERT_EQ(KSSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms), 0);
    timeval tv{};
    socklen_t len = sizeof tv;
    // Read with the raw call: a wrapper round trip alone would miss two conversions that are wrong
    // in opposite ways. 1500 ms must be stored as 1 s and 500000 us.
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    int back = 0;
    int blen = sizeof back;
    ASSERT_EQ(KSGetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &back, &blen), 0);
    EXPECT_EQ(back, 1500);
    EXPECT_EQ(KSGetSockOpt(s, SOL_SOCKET, 0x7777, &back, &blen), -421);
    KSCloseSocket(s);
}

TEST(KSGetHostByName, ResolvesNumericAndLocalNames) {
    hostent h{};
    int err = -1;
    ASSERT_EQ(KSGetHostByName("127.0.0.1", &h, nullptr, 0, &err), &h);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(h.h_addrtype, AF_INET);
    EXPECT_EQ(h.h_length, 4);
    ASSERT_NE(h.h_addr_list[0], nullptr);
    uint32_t a;
    std::memcpy(&a, h.h_addr_list[0], 4);
    EXPECT_EQ(ntohl(a), 0x7F000001u);
    EXPECT_EQ(KSGetHostByName("", &h, nullptr, 0, &err), nullptr);
    EXPECT_NE(err, 0);
}

// Gives each test a connected pair. A test that closes an end sets its descriptor to -1, because
// TearDown would otherwise close the number again, by then possibly belonging to another file.
class KSSocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        ASSERT_TRUE(LoopbackPair(&local, &peer));
    }
    void TearDown() override {
        // Runs even if SetUp failed halfway, with one end open and the other still -1.
        if (local >= 0)
            close(local);
        if (peer >= 0)
            close(peer);
    }
    int local = -1;
    int peer = -1;
};

TEST_F(KSSocketPair, ReceiveTimesOutAfterTheSocketTimeout) {
    int ms = 150;
    ASSERT_EQ(KSSetSockOpt(local, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms), 0);
    for (auto receive : {KSRecv, KSRecvBounded}) {
        char buf[8];
        int32_t start = KSGetTicks();
        EXPECT_EQ(receive(local, buf, sizeof buf, 0), -412);
        int32_t took = KSGetTicks() - start;
        // The bounds are loose around 150 ms to allow for coarse ticks and a busy machine, yet an
        // immediate return still fails the lower one.
        EXPECT_GE(took, 100);
        EXPECT_LT(took, 5000);
    }
}

TEST_F(KSSocketPair, BoundedReceiveTakesDataThenSeesThePeerClose) {
    int ms = 2000;
    ASSERT_EQ(KSSetSockOpt(local, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms), 0);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    char buf[8] = {};
    EXPECT_EQ(KSRecvBounded(local, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    close(peer);
    peer = -1;
    EXPECT_EQ(KSRecvBounded(local, buf, sizeof buf, 0), 0);
}

TEST_F(KSSocketPair, SendReceiveAndPeerClose) {
    KSBuffer parts[] = {{3, "abc"}, {0, nullptr}, {2, "de"}};
    EXPECT_EQ(KSSendVector(peer, parts, 3), 5);
    char buf[16] = {};
    // TCP may deliver the parts separately, so the test waits for 5 bytes (3 + 0 + 2) before
    // expecting them from one receive.
    ASSERT_EQ(KSWaitReadable(local, 5, 2000), 0);
    sockaddr_in from{};
    int len = sizeof from;
    EXPECT_EQ(KSRecvFrom(local, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    close(peer);
    peer = -1;
    EXPECT_EQ(KSRecv(local, buf, sizeof buf, 0), 0); // a closed peer is 0, not a code
}

TEST_F(KSSocketPair, SendToAGonePeerReportsACodeWithoutASignal) {
    close(peer);
    peer = -1;
    char big[65536] = {};
    int r = 0;
    // The first sends can succeed into the local buffers, since the error shows only after the
    // peer's reset arrives; hence up to 50 blocks. A SIGPIPE with its default action would end the
    // test process here.
    for (int i = 0; i < 50 && r >= 0; ++i)
        r = KSSend(local, big, sizeof big, 0);
    EXPECT_TRUE(r == -413 || r == -416) << r; // reset by the peer, or broken pipe
}

TEST_F(KSSocketPair, WaitReadableTimesOutAndSeesAClosedPeer) {
    int32_t start = KSGetTicks();
    EXPECT_EQ(KSWaitReadable(local, 1, 50), -412);
    EXPECT_LT(KSGetTicks() - start, 5000);
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    EXPECT_EQ(KSWaitReadable(local, 1, 2000), 0);
    close(peer);
    peer = -1;
    // Two bytes will never come from a closed peer: no need to wait forever.
    EXPECT_EQ(KSWaitReadable(local, 2, -1), -416);
}

TEST_F(KSSocketPair, SelectCountsDescriptorsItself) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(local, &rd);
    timeval tv{0, 0};
    // A plain select would need local + 1 as its first argument and with 1 looks at descriptor 0
    // alone; the wrapper must take the range from the sets.
    EXPECT_EQ(KSSelect(1, &rd, nullptr, nullptr, &tv), 0);
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    // Select overwrites the set and may change the timeout, so both are filled again.
    FD_ZERO(&rd);
    FD_SET(local, &rd);
    tv = {2, 0};
    EXPECT_EQ(KSSelect(1, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(local, &rd));
}

TEST(KSConnect, RefusedOnAClosedLoopbackPort) {
    uint16_t port = 0;
    int l = LoopbackListener(&port);
    ASSERT_GE(l, 0);
    // Closing the listener leaves a port number that was just free to bind and now has no
    // listener. The refusal relies on no other process taking it first.
    close(l);
    int s = KSSocket(AF_INET, SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(KSConnect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), -411);
    KSCloseSocket(s);
}

} // namespace
