/*
 * Tests the CSNTP service with no network and no real clock. The fixture joins it to a transport
 * that records what is sent, to clock functions that read two globals, and to a clock setter that
 * notes the times it is given. Most checks call SendRequest, HandleDatagram and Tick straight from
 * the test thread and then look at those records. Tests that call Start also have the service's
 * own thread using the transport, so they wait for IsRunning to turn false before they read or
 * clear the records without the lock.
 */
#include "services/sntp/sntp.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/time/zor_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Sent {
    std::vector<uint8_t> data;
    uint32_t address;
    uint16_t port;
};

class FakeTransport : public ISntpTransport {
public:
    bool Open(int32_t* lastResult) override {
        *lastResult = opens ? 0 : -405;
        // Failed attempts count too: one refused Open and one good one make 2.
        ++openCount;
        return opens;
    }
    void Close() override { ++closeCount; }
    int Send(const uint8_t* data, int size, uint32_t address, uint16_t port) override {
        std::lock_guard<std::mutex> hold(lock);
        // Copies the bytes, as the caller's buffer need only last for the call.
        sent.push_back({std::vector<uint8_t>(data, data + size), address, port});
        return size;
    }
    // Waits briefly for a queued datagram; the service's receive time-out otherwise.
    int Receive(uint8_t*, int, uint32_t*, uint16_t*) override {
        std::unique_lock<std::mutex> hold(lock);
        ++receives;
        receiving.notify_all();
        // Nothing notifies this condition, so the wait just paces the service's loop at about 5 ms
        // a turn. It also gives up the lock meanwhile, which lets a test read the counters.
        // Messages reach the service through Deliver instead.
        waiting.wait_for(hold, std::chrono::milliseconds(5));
        return KS_SOCK_TIMEOUT;
    }

    std::mutex lock;
    std::condition_variable waiting;
    std::condition_variable receiving;
    std::vector<Sent> sent;
    bool opens = true;
    int openCount = 0;
    int receives = 0;
    int closeCount = 0;
};

// The two clocks move independently. The repeat of requests is tested by moving only the
// milliseconds, the broadcasts by moving only the seconds.
uint32_t g_now = 0;
int32_t g_nowMs = 0;
uint32_t NowSeconds() {
    return g_now;
}
int32_t NowMilliseconds() {
    return g_nowMs;
}

std::vector<time_t> g_clockSets;
void RecordRtc(const struct tm* record) {
    // mktime may normalise the record it is given, so it works on a copy. Turning local time back
    // into seconds since 1970 lets tests compare plain numbers.
    struct tm copy = *record;
    g_clockSets.push_back(mktime(&copy)); // the setter gets local time
}

struct Listener : CSNTPEventListener {
    void OnTimeSynchronised() override { ++calls; }
    int calls = 0;
};

// A server (4) or broadcast (5) message with its stratum and transmit time.
std::vector<uint8_t> ServerMessage(int mode, int stratum, uint32_t seconds, uint32_t fraction = 0x12345678) {
    std::vector<uint8_t> m(kSntpPacketSize, 0);
    // Version 4 sits above the three mode bits: mode 4 gives 0x24, mode 5 gives 0x25.
    m[0] = static_cast<uint8_t>((4 << 3) | mode);
    m[1] = static_cast<uint8_t>(stratum);
    // Both halves of the transmit time go out most significant byte first: seconds in bytes 40 to
    // 43, fraction in 44 to 47.
    for (int i = 0; i < 4; ++i) {
        m[40 + i] = static_cast<uint8_t>(seconds >> (24 - 8 * i));
        m[44 + i] = static_cast<uint8_t>(fraction >> (24 - 8 * i));
    }
    return m;
}

constexpr uint32_t kServer = 0x0A000002; // 10.0.0.2
constexpr uint32_t kT0 = 1800000000;     // seconds since 1970

class SntpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KSInit(), 0);
        // The globals outlive a test, unlike the fixture's members, so each test starts by
        // resetting them.
        g_now = kT0;
        g_nowMs = 0;
        g_clockSets.clear();
        SetRtcSetter(RecordRtc);
        sntp.SetClocks(NowSeconds, NowMilliseconds);
        sntp.AddListener(&listener);
    }
    void TearDown() override { SetRtcSetter(nullptr); }

    void Deliver(const std::vector<uint8_t>& m, uint32_t from = kServer) {
        sntp.HandleDatagram(m.data(), static_cast<int>(m.size()), from, 123);
    }

    // Declared before sntp, which keeps a pointer to it, so that it is built first and destroyed
    // last.
    FakeTransport transport;
    CSNTP sntp{&transport};
    Listener listener;
};

} // namespace

TEST_F(SntpTest, RequestsGoToTheServerOrToTheGroupAndTheBroadcastAddress) {
    sntp.SendRequest();
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(transport.sent[0].address, 0xE0000101u);
    EXPECT_EQ(transport.sent[1].address, 0xFFFFFFFFu);
    for (const Sent& s : transport.sent) {
        EXPECT_EQ(s.port, 123);
        std::vector<uint8_t> request(kSntpPacketSize, 0);
        // 35 is version 4 (4 << 3 = 32) plus mode 3, client; the rest of a request is zero.
        request[0] = 35;
        EXPECT_EQ(s.data, request);
    }
    transport.sent.clear();
    sntp.SetServerAddress(kServer);
    sntp.SendRequest();
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].address, kServer);
    // Requests repeat every 16 s until an answer comes, then stop.
    transport.sent.clear();
    // Exactly one request over these three ticks pins the limit as more than 16000 ms. At 16000 it
    // is not yet due, at 16001 it is sent, and 32001 is again only 16000 later. A limit of "16000
    // or more" would send two.
    g_nowMs = 16000;
    sntp.Tick();
    g_nowMs = 16001;
    sntp.Tick();
    g_nowMs = 32001;
    sntp.Tick();
    EXPECT_EQ(transport.sent.size(), 1u);
    Deliver(ServerMessage(4, 2, kT0 + kNtpEpochOffset));
    g_nowMs = 64000;
    sntp.Tick();
    EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(SntpTest, ServerTimeSetsTheClockAtMostEvery1024Seconds) {
    sntp.SetServerAddress(kServer);
    const uint32_t announced = kT0 + 7200; // the server is two hours ahead
    Deliver(ServerMessage(4, 3, announced + kNtpEpochOffset));
    EXPECT_TRUE(sntp.IsSynchronised());
    ASSERT_EQ(g_clockSets, std::vector<time_t>{announced});
    EXPECT_EQ(listener.calls, 1);

    // Our clock now reads the announced time; 500 s later nothing is taken, 1100 s later it is.
    g_now = announced + 500;
    Deliver(ServerMessage(5, 3, announced + 500 + kNtpEpochOffset));
    EXPECT_EQ(g_clockSets.size(), 1u);
    g_now = announced + 1100;
    // The message is one second ahead of our clock, so the recorded value can only have come from
    // the message.
    Deliver(ServerMessage(5, 3, announced + 1101 + kNtpEpochOffset));
    EXPECT_EQ(g_clockSets, (std::vector<time_t>{announced, announced + 1101}));
    EXPECT_EQ(listener.calls, 2);
}

TEST_F(SntpTest, MessagesThatCarryNoTrustedTimeAreIgnored) {
    sntp.SetServerAddress(kServer);
    // Each case below spoils one thing in an otherwise acceptable message, so a failure points at
    // the check concerned.
    const uint32_t ntp = kT0 + kNtpEpochOffset;
    std::vector<uint8_t> shortMessage = ServerMessage(4, 2, ntp);
    shortMessage.resize(47);
    const struct {
        const char* what;
        std::vector<uint8_t> message;
        uint32_t from;
    } cases[] = {
        {"another host", ServerMessage(4, 2, ntp), kServer + 1},
        {"shorter than a message", shortMessage, kServer},
        {"transmit time 0", ServerMessage(4, 2, 0, 0), kServer},
        {"stratum 0 (kiss-o'-death)", ServerMessage(4, 0, ntp), kServer},
        {"stratum 16", ServerMessage(5, 16, ntp), kServer},
        {"a client request", ServerMessage(3, 2, ntp), kServer},
        {"symmetric mode", ServerMessage(1, 2, ntp), kServer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Deliver(c.message, c.from);
        EXPECT_FALSE(sntp.IsSynchronised());
        EXPECT_TRUE(g_clockSets.empty());
        EXPECT_TRUE(transport.sent.empty());
    }
    // After a good message, a short datagram whose first byte says "server" sets nothing again.
    Deliver(ServerMessage(4, 2, ntp));
    // More than 1024 s have passed, so the minimum interval cannot be what rejects the short
    // datagram.
    g_now = kT0 + 5000;
    Deliver({0x24});
    EXPECT_EQ(g_clockSets.size(), 1u);
}

TEST_F(SntpTest, ServingAnswersRequestsOnceSynchronisedAndBroadcasts) {
    // This run only switches serving on; the setting stays after the stop. The rest of the test
    // then drives the service from this thread, with no second thread sending or ticking in
    // between.
    ASSERT_EQ(sntp.Start(1, 0), 0);
    ASSERT_EQ(sntp.Stop(), 0);
    // Stop only asks the run to end, so poll for up to about 10 s.
    for (int i = 0; i < 2000 && sntp.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(sntp.IsRunning());
    transport.sent.clear();

    std::vector<uint8_t> request(kSntpPacketSize, 0);
    request[0] = (3 << 3) | 3; // version 3, client
    request[2] = 6;
    // Distinct byte values make a shifted or partial copy in the answer visible.
    for (int i = 24; i < 40; ++i)
        request[i] = static_cast<uint8_t>(i);
    Deliver(request, 0x0A000009);
    EXPECT_TRUE(transport.sent.empty()); // not synchronised yet
    const std::vector<uint8_t> server = ServerMessage(4, 2, kT0 + kNtpEpochOffset, 0x80000000);
    Deliver(server);
    Deliver(request, 0x0A000009);
    ASSERT_EQ(transport.sent.size(), 1u);
    const Sent& answer = transport.sent[0];
    EXPECT_EQ(answer.address, 0x0A000009u);
    // The answer keeps the client's version 3, not our 4, and changes the mode to 4, server.
    EXPECT_EQ(answer.data[0], (3 << 3) | 4);
    EXPECT_EQ(answer.data[1], 1);
    EXPECT_EQ(answer.data[2], 6);
    EXPECT_EQ(answer.data[3], 0xEC);
    EXPECT_EQ(std::memcmp(answer.data.data() + 12, "LOCL", 4), 0);
    // Bytes 16 to 23 repeat the transmit time of the server message that last set the clock,
    // fraction included.
    EXPECT_EQ(std::vector<uint8_t>(answer.data.begin() + 16, answer.data.begin() + 24),
              std::vector<uint8_t>(server.begin() + 40, server.end()));
    EXPECT_EQ(std::vector<uint8_t>(answer.data.begin() + 24, answer.data.begin() + 40),
              std::vector<uint8_t>(request.begin() + 24, request.begin() + 40));
    // The casts matter: a byte of 0x80 or more, promoted to int and shifted by 24, would not fit.
    const uint32_t transmit = (uint32_t(answer.data[40]) << 24) | (uint32_t(answer.data[41]) << 16) |
                              (uint32_t(answer.data[42]) << 8) | answer.data[43];
    EXPECT_EQ(transmit, kT0 + kNtpEpochOffset);

    // Broadcasts every 16 s while serving.
    transport.sent.clear();
    g_now = kT0 + 17;
    sntp.Tick();
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].address, 0xFFFFFFFFu);
    EXPECT_EQ(transport.sent[0].data[0], (4 << 3) | 5);
    // The poll field is a power of two: 2^4 = 16 s, the broadcast interval.
    EXPECT_EQ(transport.sent[0].data[2], 4);
    // The clock has not moved since the last broadcast, so a second tick adds nothing.
    sntp.Tick();
    EXPECT_EQ(transport.sent.size(), 1u);
}

TEST_F(SntpTest, StartStopAndTheStatusRecord) {
    transport.opens = false;
    EXPECT_EQ(sntp.Start(0, 0), SNTP_START_NO_SOCKET);
    EXPECT_FALSE(sntp.IsRunning());
    EXPECT_EQ(sntp.LastSocketResult(), -405);

    transport.opens = true;
    ASSERT_EQ(sntp.Start(0, 0), 0);
    EXPECT_TRUE(sntp.IsRunning());
    // Starting while running succeeds without opening again, hence 2 opens below: the refused one
    // and the good one.
    EXPECT_EQ(sntp.Start(0, 0), 0);
    EXPECT_EQ(transport.openCount, 2);
    char block[8] = {};
    CZorRawOutStream status(block, sizeof block);
    CSNTP::CBGCallback reporter(sntp);
    reporter.WriteStatus(&status);
    // The length is given because the expected bytes include a zero, which would end a plain
    // literal.
    EXPECT_EQ(std::string(block, status.GetLength()), std::string("\x03\x01\x00", 3));

    EXPECT_EQ(sntp.Stop(), 0);
    // The run may end between the two stops, so either outcome is accepted: the result 2, or a
    // service no longer running.
    int second = sntp.Stop();
    EXPECT_TRUE(second == 2 || !sntp.IsRunning());
    for (int i = 0; i < 2000 && sntp.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(sntp.IsRunning());
    // The refused open is not matched by a close.
    EXPECT_EQ(transport.closeCount, 1);
    // A stop asked for while nothing runs does not end the next run at once.
    sntp.Stop();
    int before;
    {
        std::lock_guard<std::mutex> hold(transport.lock);
        before = transport.receives;
    }
    ASSERT_EQ(sntp.Start(0, 0), 0);
    {
        std::unique_lock<std::mutex> hold(transport.lock);
        // More than one further Receive means the new run has gone round its loop at least once,
        // where a left-over stop would have ended it. The wait releases the lock, without which
        // Receive could not count.
        transport.receiving.wait_for(hold, std::chrono::seconds(30),
                                     [&] { return transport.receives > before + 1; });
    }
    EXPECT_TRUE(sntp.IsRunning());
    // The run must be over before the fixture goes, as its thread uses the transport and the
    // service.
    sntp.Stop();
    for (int i = 0; i < 2000 && sntp.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(sntp.IsRunning());
}
