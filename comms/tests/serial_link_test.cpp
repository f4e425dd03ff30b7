// Serial ports without devices, and the multiplexed link over a pair of
// in-process pipes that lose and corrupt what is written on them.
#include "comms/serial/chan.h"
#include "comms/serial/mux_link.h"
#include "comms/serial/serial_ports.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// One end of a byte pipe; what it writes arrives at its peer, unless the
// write is lost or one of its bytes corrupted.
class PipeDevice : public CPortDevice {
public:
    // The seed fixes the sequence of loss and corruption draws, though thread timing still decides
    // which write meets which draw.
    explicit PipeDevice(unsigned seed) : m_random(seed) {}
    void Connect(PipeDevice* peer) { m_peer = peer; }
    void Inject(double loss, double corruption) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loss = loss;
        m_corruption = corruption;
    }
    // Runs on the thread of the peer's Write and takes this end's lock, not the writer's.
    void Feed(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        m_ready.notify_all();
    }
    // Counted by the link's send thread, which keeps running while the test reads them.
    std::atomic<int> lost{0};
    std::atomic<int> corrupted{0};

    int Open(int, int) override { return 0; }
    int Close() override { return 0; }
    int Status() override { return 0; }
    int Configure(const PortDeviceSettings& s) override {
        m_settings = s;
        return 0;
    }
    int ReadSettings(PortDeviceSettings* s) override {
        *s = m_settings;
        return 0;
    }
    // Waits for the first byte only, then hands over what is there up to length, so a short count
    // is normal and 0 means the wait ran out. A negative timeout becomes 60 seconds, which lets a
    // stuck test end.
    int Read(void* buffer, int length, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 60000 : timeoutMs),
                         [&] { return !m_bytes.empty(); });
        int n = std::min<int>(length, static_cast<int>(m_bytes.size()));
        for (int i = 0; i < n; ++i) {
            static_cast<uint8_t*>(buffer)[i] = m_bytes.front();
            m_bytes.pop_front();
        }
        return n;
    }
    // A lost write still reports its full length, so the caller cannot tell it from one that
    // arrived.
    int Write(const void* buffer, int length, int) override {
        std::vector<uint8_t> bytes(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::uniform_real_distribution<double> p(0, 1);
            // The draws lie in [0, 1), so with both rates at their initial 0 neither branch is
            // taken and the pipe delivers everything.
            if (p(m_random) < m_loss) {
                ++lost;
                return length;
            }
            if (p(m_random) < m_corruption && length > 0) {
                ++corrupted;
                // One flipped bit leaves the length alone, and a CRC-16 detects any single-bit
                // error in the bytes it covers.
                bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(m_random)] ^= 0x10;
            }
        }
        // This end's lock is released by now. Holding it while Feed takes the peer's could
        // deadlock two ends that write to each other.
        m_peer->Feed(bytes);
        return length;
    }
    int TxFree() override { return 4096; }
    int TxHeld() override { return 0; }
    int Available() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_bytes.size());
    }
    int WaitTxSpace(int, int) override { return 0; }
    // Takes nothing out of the queue: 0 means that count bytes are waiting, 2 that the time ran
    // out first.
    int WaitRxBytes(int count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return static_cast<int>(m_bytes.size()) >= count; })
                   ? 0
                   : 2;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<uint8_t> m_bytes;
    // Not owned. Connect must set it before the first write that gets through.
    PipeDevice* m_peer = nullptr;
    PortDeviceSettings m_settings;
    std::mt19937 m_random;
    double m_loss = 0;
    double m_corruption = 0;
};

TEST(SerialPorts, NoDevicesOnTheBoard) {
    InitSerialPorts();
    EXPECT_EQ(SetPortSettings(2, 921601, 8, 0, 0, 2, 1), -2);
    EXPECT_EQ(SetPortSettings(2, 9600, 9, 0, 0, 2, 1), -2);
    EXPECT_EQ(SetPortSettings(8, 9600, 8, 0, 0, 2, 1), -100);
    PortDeviceSettings s;
    // The refused calls must leave no trace: port 2 still has 38400 baud, neither 921601 nor 9600.
    ASSERT_EQ(GetPortSettings(2, &s), 0);
    EXPECT_EQ(s.baud, 38400);
    EXPECT_EQ(s.flow, 2);
    // Valid settings are kept for a port even while no device stands behind it.
    EXPECT_EQ(SetPortSettings(2, 9600, 7, 1, 1, 0, 0), 0);
    GetPortSettings(2, &s);
    EXPECT_EQ(s.baud, 9600);
    EXPECT_EQ(OpenPort(0, 3, 1024, 1024), -2);
    EXPECT_EQ(OpenPort(1, 3, 1024, 1024), -2);
    EXPECT_EQ(SetPortFlag(3, 0), -100);
    EXPECT_EQ(ClosePort(3), -100);
    for (int index : {0, 9, 10})
        EXPECT_EQ(OpenPortDevice(index, 128, 128), -100) << index;
    EXPECT_EQ(OpenPortChannel(3, 0, 0, 1080, 1080), nullptr);
}

// Joins ports 4 and 5 through two pipes and sends text across. The devices have to be set before
// the ports are opened, because an open without one fails.
TEST(SerialPorts, OpenTwiceAndPlainStream) {
    EnsureKSInit();
    InitSerialPorts();
    PipeDevice a(1), b(2);
    a.Connect(&b);
    b.Connect(&a);
    SetPortDevice(4, &a);
    SetPortDevice(5, &b);
    ASSERT_EQ(OpenPort(0, 4, 1024, 1024), 0);
    EXPECT_EQ(OpenPort(0, 4, 1024, 1024), -101);
    ASSERT_EQ(OpenPort(0, 5, 1024, 1024), 0);
    CSerialStream* sa = OpenPortChannel(4, -1, 7, 0, 0);
    CSerialStream* sb = OpenPortChannel(5, -1, 7, 0, 0);
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(OpenPortChannel(4, -1, 7, 0, 0), nullptr); // the plain port has one stream
    // The line feedless text starts with the terminator, yet the line expected is "hello" and not
    // an empty one. The "x" after the second "\r" is not part of it.
    EXPECT_EQ(sa->Write("\rhello\rx", 8), 0);
    char line[16];
    EXPECT_EQ(sb->ReadLine(line, sizeof line, "\r"), 0);
    EXPECT_STREQ(line, "hello");
    EXPECT_EQ(ClosePort(4), 0);
    EXPECT_EQ(ClosePort(5), 0);
    // The devices are locals of this test, so the ports must let go of them before it returns.
    SetPortDevice(4, nullptr);
    SetPortDevice(5, nullptr);
}

TEST(LinkFrame, CrcAndLayout) {
    // CRC-16 with polynomial 0x1021 and initial value 0 (the XMODEM check).
    EXPECT_EQ(LinkCrc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
    // 13 header bytes, 3 of payload and 2 for the payload's check make the 18 that the encoder
    // returns.
    uint8_t frame[13 + 3 + 2];
    const uint8_t payload[] = {1, 2, 3};
    ASSERT_EQ(EncodeLinkFrame(4, 5, 4095, 0x1234, 0xABCD, payload, 3, frame), 18);
    EXPECT_EQ(frame[0], 0x09);
    EXPECT_EQ(frame[3], 0);
    // Fields of two bytes stand high byte first: the length 3 is 0, 3 and 4095 is 0x0F, 0xFF.
    EXPECT_EQ(frame[4], 3);
    EXPECT_EQ(frame[5] << 8 | frame[6], 4095);
    EXPECT_EQ(frame[7] << 8 | frame[8], 0x1234);
    // The header check covers bytes 1 to 10. The leading 0x09 is left out, and the check itself
    // follows in bytes 11 and 12.
    uint16_t header = LinkCrc16(frame + 1, 10);
    EXPECT_EQ(frame[11] << 8 | frame[12], header);
    EXPECT_EQ(frame[16] << 8 | frame[17], LinkCrc16(payload, 3, header)); // seeded by the header check
    // Shows that the seed matters: a payload check computed without this header would not match.
    EXPECT_NE(LinkCrc16(payload, 3, header), LinkCrc16(payload, 3));
}

// Two links, one on port 0 and one on port 1, whose devices feed each other. The pipes start
// without faults; a test that wants them calls Inject.
class LinkTest : public ::testing::Test {
protected:
    // The pipes are joined and attached before the links open, as an open link may use its device
    // at once.
    void SetUp() override {
        EnsureKSInit();
        a.Connect(&b);
        b.Connect(&a);
        SetPortDevice(0, &a);
        SetPortDevice(1, &b);
        ASSERT_EQ(left.Open(2048, 2048), 0);
        ASSERT_EQ(right.Open(2048, 2048), 0);
    }
    // The links close first, so that neither is still using a device when it is taken from its
    // port.
    void TearDown() override {
        left.Close();
        right.Close();
        SetPortDevice(0, nullptr);
        SetPortDevice(1, nullptr);
    }
    // Opens the same channel number on both links and connects the two ends to each other. It
    // reports with EXPECT because the ASSERT macros need a function that returns void.
    std::pair<CLinkChannel*, CLinkChannel*> Pair(int number) {
        CLinkChannel* l = left.OpenChannel(number, 4096, 4096);
        CLinkChannel* r = right.OpenChannel(number, 4096, 4096);
        EXPECT_NE(l, nullptr);
        EXPECT_NE(r, nullptr);
        l->Reset();
        r->Reset();
        EXPECT_EQ(left.Connect(l, 0, number), 0);
        EXPECT_EQ(right.Connect(r, 1, number), 0);
        // Long timeouts, so that a delay caused by lost frames does not count as a failed read or
        // write.
        l->SetTimeouts(60000, 60000);
        r->SetTimeouts(60000, 60000);
        return {l, r};
    }
    // Declared before the links: members are destroyed in reverse order, so the devices outlive
    // the links that use them.
    PipeDevice a{11}, b{12};
    CMuxLink left{0}, right{1};
};

// Sends numbered payloads of varying size one way and reads them on the other.
void Exchange(CLinkChannel* from, CLinkChannel* to, int count, unsigned seed, std::vector<std::string>* errors) {
    std::mt19937 random(seed);
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < count; ++i) {
        // At most 150 bytes, so the size fits its single byte, and at least 1, so that p[0] below
        // exists.
        std::vector<uint8_t> p(std::uniform_int_distribution<int>(1, 150)(random));
        for (auto& byte : p)
            byte = static_cast<uint8_t>(random());
        // Numbers the payloads, so two of them differ even if their random bytes agree; this holds
        // for counts up to 256.
        p[0] = static_cast<uint8_t>(i);
        payloads.push_back(p);
    }
    std::thread writer([&] {
        for (auto& p : payloads) {
            uint8_t size = static_cast<uint8_t>(p.size());
            if (from->Write(&size, 1) != 0 || from->Write(p.data(), static_cast<int>(p.size())) != 0)
                errors->push_back("write failed");
        }
    });
    for (int i = 0; i < count; ++i) {
        uint8_t size = 0;
        // After a failed read the position in the stream is unknown and later comparisons would
        // mean nothing, so the loop ends.
        if (to->Read(&size, 1) != 0) {
            errors->push_back("size " + std::to_string(i) + " missing");
            break;
        }
        std::vector<uint8_t> got(size);
        if (to->Read(got.data(), size) != 0 || got != payloads[i]) {
            errors->push_back("payload " + std::to_string(i) + " wrong");
            break;
        }
    }
    // The writer uses payloads by reference, so it must end before this function returns, also
    // after an early break.
    writer.join();
}

// Runs three streams at once over one faulty line: both directions of channel 5, and channel 20
// beside them. Different seeds give them different contents, so data that strayed into another
// stream would be noticed.
TEST_F(LinkTest, EveryPayloadOnceAndInOrderUnderLossAndCorruption) {
    auto [l, r] = Pair(5);
    auto [l2, r2] = Pair(20);
    // Faults start only after both pairs are connected, so the setup runs over a faultless line.
    a.Inject(0.10, 0.03);
    b.Inject(0.10, 0.03);
    std::vector<std::string> e1, e2, e3;
    // Structured bindings are named through init-captures (C++20 lambdas cannot capture them).
    std::thread one([&, &l = l, &r = r] { Exchange(l, r, 40, 1, &e1); });
    std::thread two([&, &l = l, &r = r] { Exchange(r, l, 40, 2, &e2); });
    std::thread three([&, &l2 = l2, &r2 = r2] { Exchange(l2, r2, 20, 3, &e3); });
    one.join();
    two.join();
    three.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(e1.empty()) << e1.front();
    EXPECT_TRUE(e2.empty()) << e2.front();
    EXPECT_TRUE(e3.empty()) << e3.front();
    // Without these checks the test would also pass on a line where no fault ever happened.
    EXPECT_GT(a.lost + b.lost, 0);
    EXPECT_GT(a.corrupted + b.corrupted, 0);
    EXPECT_GT(left.RejectedFrames() + right.RejectedFrames(), 0);
    // Nothing more than was sent arrives later.
    EXPECT_EQ(r->Peek(), -5);
    EXPECT_EQ(l->Peek(), -5);
}

// Feeds hand-made bytes to the right link: a damaged frame, the header of an oversized one and an
// intact frame. Only the last may reach the channel.
TEST_F(LinkTest, BadFramesAreSkippedAndTheReceiverResynchronises) {
    auto [l, r] = Pair(6);
    (void)l;
    r->SetTimeouts(10000, 10000);
    const uint8_t hello[] = {'h', 'i'};
    uint8_t good[20];
    int n = EncodeLinkFrame(6, 6, 4095, 0, 0, hello, 2, good);
    // A header with a broken check, then a frame of 600 bytes whose checks are right.
    std::vector<uint8_t> stream(good, good + n);
    // Byte 5 is the high half of 4095, so the field now reads 0x0EFF, and the header check no
    // longer fits.
    stream[5] ^= 1;
    std::vector<uint8_t> big(13 + 600 + 2);
    std::vector<uint8_t> zeros(600, 0x55);
    big[0] = 0x09;
    big[1] = 6;
    big[2] = 6;
    // 600 is 2 * 256 + 88, so these two bytes are 2 and 88.
    big[3] = 600 >> 8;
    big[4] = 600 & 0xFF;
    uint16_t check = LinkCrc16(big.data() + 1, 10);
    big[11] = static_cast<uint8_t>(check >> 8);
    big[12] = static_cast<uint8_t>(check);
    std::copy(zeros.begin(), zeros.end(), big.begin() + 13);
    uint16_t payloadCheck = LinkCrc16(zeros.data(), 600, check);
    big[613] = static_cast<uint8_t>(payloadCheck >> 8);
    big[614] = static_cast<uint8_t>(payloadCheck);
    // A receiver that trusted this length would wait for 602 more bytes and swallow the good frame
    // behind it. The good frame arrives only if the header is refused for its length.
    stream.insert(stream.end(), big.begin(), big.begin() + 13); // its header alone
    stream.insert(stream.end(), good, good + n);
    // Goes straight into the right link's input, past the left link and the fault injection in
    // Write.
    b.Feed(stream);
    // Three zeroed bytes for two characters leave the terminator that EXPECT_STREQ needs.
    char got[3] = {};
    ASSERT_EQ(r->Read(got, 2), 0);
    EXPECT_STREQ(got, "hi");
    EXPECT_EQ(r->Available(), 0); // the damaged copy and the 600-byte frame delivered nothing
    // At least one rejection for the damaged header and one for the oversized length.
    EXPECT_GE(right.RejectedFrames(), 2);
}

TEST_F(LinkTest, ChannelNumbers) {
    EXPECT_EQ(left.OpenChannel(32, 1080, 1080), nullptr);
    EXPECT_EQ(left.OpenChannel(-2, 1080, 1080), nullptr);
    std::vector<CLinkChannel*> opened;
    // Number -1 asks for a free channel. They are given out from 31 down to 8, which makes 24
    // before the next request fails.
    for (int expected = 31; expected >= 8; --expected) {
        CLinkChannel* c = left.OpenChannel(-1, 1080, 1080);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Number(), expected);
        opened.push_back(c);
    }
    EXPECT_EQ(left.OpenChannel(-1, 1080, 1080), nullptr); // 0..7 only by number
    CLinkChannel* zero = left.OpenChannel(0, 1080, 1080);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(left.OpenChannel(0, 1080, 1080), nullptr);
    // Connect refuses 8 as its second argument and 32 as its third, and has a separate code for a
    // null channel.
    EXPECT_EQ(left.Connect(zero, 8, 1), -2);
    EXPECT_EQ(left.Connect(zero, 0, 32), -2);
    EXPECT_EQ(left.Connect(nullptr, 0, 1), -200);
    // Deleting the channel frees its number, which was refused as taken just above.
    left.DeleteChannel(zero);
    EXPECT_NE(left.OpenChannel(0, 1080, 1080), nullptr);
}

// A channel that reads from a fixed text.
class TextChan : public CChan {
public:
    explicit TextChan(const char* text) : m_text(text) {}
    // Returns fewer bytes than asked at the end of the text, and 0 once it is used up.
    int Read(void* buffer, int length, int) override {
        int n = 0;
        while (n < length && *m_text)
            static_cast<char*>(buffer)[n++] = *m_text++;
        return n;
    }
    int Write(const void* buffer, int length, int) override {
        written.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
        return length;
    }
    std::string written;

private:
    // Borrowed, and moved forward by Read, so the text must outlive the channel.
    const char* m_text;
};

// "G" is no hex digit and counts as 0, so "G7" reads as 0x07, while "aF" shows that both cases are
// taken. The text is then used up, so the next read fails and sets the error.
TEST(Chan, HexHelpers) {
    TextChan in("G7aF");
    EXPECT_EQ(ReadHex8(in), 0x07u);
    EXPECT_EQ(ReadHex8(in), 0xAFu);
    EXPECT_EQ(ReadByte(in, 10), -1);
    EXPECT_EQ(in.error, -1);
    TextChan out("");
    // Output is lower case with a fixed width: eight digits, then one, then four, so 0x5 becomes
    // "0005".
    WriteHex32(out, 0x0123ABCD);
    WriteHex4(out, 0xE);
    WriteHex16(out, 0x5);
    EXPECT_EQ(out.written, "0123abcde0005");
}

} // namespace
