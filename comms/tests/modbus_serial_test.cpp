/*
 * Checks the serial Modbus framing and drivers on two levels. The frame readers first run over
 * bytes held in memory, where a bad checksum, a short frame or the sequence back to command mode
 * can be fed in exactly. The drivers then run in a thread of their own on one end of a loopback
 * connection, while the test sends requests and reads answers at the other end. Register values
 * pass between them through the Modbus image. The session state is shared with that thread, so the
 * tests look at its final run state only after joining it.
 */
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_serial.h"
#include "comms/terminal/terminal_driver.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds a reader from a string and returns -1 once it is used up. The source from Source() points
// back at this object, which must therefore outlive the read.
struct MemorySource {
    std::string bytes;
    size_t at = 0;
    static int Get(void* c) {
        auto* m = static_cast<MemorySource*>(c);
        // The cast keeps bytes from 0x80 up positive; a signed 0xFF would look like the -1 that
        // marks the end.
        return m->at < m->bytes.size() ? static_cast<uint8_t>(m->bytes[m->at++]) : -1;
    }
    ModbusByteSource Source() {
        ModbusByteSource s;
        s.context = this;
        s.getByte = Get;
        return s;
    }
};

TEST(ModbusSerialFraming, ChecksumsOfKnownFrames) {
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(ModbusCrc16(request, 6), 0xCDC5); // sent as C5 CD
    // The bytes add up to 6, and the LRC is the two's complement of the sum: 0x100 - 6 = 0xFA.
    const uint8_t ascii[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(ModbusLrc(ascii, 6), 0xFA);
}

TEST(ModbusSerialFraming, AsciiReaderCases) {
    // The length counts the decoded bytes with the LRC, so six data bytes give 7. It is compared
    // only for good frames.
    struct Case {
        const char* text;
        int result;
        int length;
    } cases[] = {
        {":010300000002FA\r\n", MODBUS_FRAME_OK, 7},
        {":010300000002fa\r\n", MODBUS_FRAME_OK, 7},
        {":010300000002FB\r\n", MODBUS_FRAME_FAILED, 7}, // wrong LRC
        {":01FF\r\n", MODBUS_FRAME_FAILED, 2},           // too short
        {":0103G0\r\n", MODBUS_FRAME_FAILED, 2},
        {":010300000002FA\r", MODBUS_FRAME_FAILED, 7}, // no line feed
        {"\r*T-\r", MODBUS_FRAME_COMMAND_MODE, 0},
        {"\r*X-\r", MODBUS_FRAME_FAILED, 0},
        {"x", MODBUS_FRAME_FAILED, 0},
    };
    for (const Case& c : cases) {
        MemorySource m{c.text};
        ModbusSerialFrame frame;
        EXPECT_EQ(ReadModbusAsciiFrame(m.Source(), frame), c.result) << c.text;
        if (c.result == MODBUS_FRAME_OK) {
            EXPECT_EQ(frame.length, c.length);
        }
    }
    // 2002 digits decode to 1001 zero bytes, whose LRC is also 0. Checksum and line end are
    // therefore right, and only the length can make this fail.
    MemorySource longFrame{":" + std::string(2002, '0') + "\r\n"};
    ModbusSerialFrame frame;
    EXPECT_EQ(ReadModbusAsciiFrame(longFrame.Source(), frame), MODBUS_FRAME_FAILED);
}

TEST(ModbusSerialFraming, RtuReaderCases) {
    ModbusSerialFrame frame;
    // Silence is reported as no frame, which is distinct from a damaged one.
    MemorySource none{""};
    EXPECT_EQ(ReadModbusRtuFrame(none.Source(), frame), MODBUS_FRAME_NONE);
    // The explicit length is needed because the frame contains zero bytes, at which a plain
    // literal would end.
    MemorySource good{std::string("\x01\x03\x00\x00\x00\x0A\xC5\xCD", 8)};
    EXPECT_EQ(ReadModbusRtuFrame(good.Source(), frame), MODBUS_FRAME_OK);
    EXPECT_EQ(frame.length, 8);
    MemorySource bad{std::string("\x01\x03\x00\x00\x00\x0A\xC5\xCE", 8)};
    EXPECT_EQ(ReadModbusRtuFrame(bad.Source(), frame), MODBUS_FRAME_FAILED);
    MemorySource shortOne{std::string("\x01\x03\x00", 3)};
    EXPECT_EQ(ReadModbusRtuFrame(shortOne.Source(), frame), MODBUS_FRAME_FAILED);
    MemorySource back{"\r*T-\r"};
    EXPECT_EQ(ReadModbusRtuFrame(back.Source(), frame), MODBUS_FRAME_COMMAND_MODE);
    // Static, so that the lambda can count without capturing anything.
    static int flushes = 0;
    MemorySource flood{std::string(1500, 'a')};
    ModbusByteSource s = flood.Source();
    s.flush = [](void*) { ++flushes; };
    EXPECT_EQ(ReadModbusRtuFrame(s, frame), MODBUS_FRAME_FAILED);
    EXPECT_EQ(flushes, 1);
}

// A driver running on a terminal session over a loopback connection.
class ModbusDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        RecordedInputs::Install();
        InitModbusMaps();
        int local = -1;
        ASSERT_TRUE(LoopbackPair(&local, &peer));
        state.port = CreateSocketPort(0, local, 1);
        state.portIndex = 99;
        state.runState = TM_RUNNING;
    }
    // The driver must have ended before its port is deleted. A test that has already joined the
    // thread, or closed its end and set peer to -1, skips that step here.
    void TearDown() override {
        if (driver.joinable()) {
            state.runState = TM_END;
            driver.join();
        }
        PortDelete(state.port);
        if (peer >= 0)
            close(peer);
    }
    void Start(int16_t id) {
        // The table as the program's composition fills it for these two.
        if (FindTerminalDriver(MODBUS_ASCII_DRIVER_ID) < 0) {
            RegisterTerminalDriver(MODBUS_ASCII_DRIVER_ID, "ModBus Driver", ModbusAsciiDriver);
            RegisterTerminalDriver(MODBUS_RTU_DRIVER_ID, "ModBus RTU Driver", ModbusRtuDriver);
        }
        int at = FindTerminalDriver(id);
        ASSERT_GE(at, 0);
        TerminalSessionFunction fn = GetTerminalDriver(at)->sessionFunction;
        driver = std::thread([this, fn] { fn(&state); });
        // The driver flushes its input once at start, whenever its thread gets to run: ask until
        // one request is answered, so the test's own requests come after the flush.
        const bool ascii = id == MODBUS_ASCII_DRIVER_ID;
        const std::string probe = ascii ? std::string(":010300000001fb\r\n") : RtuRequest();
        // Both answers carry one register. ASCII takes a colon, seven bytes as 14 digits less the
        // two saved by its one-byte LRC, and CR LF: 1 + 12 + 2 = 15. RTU takes 3 + 2 + 2 = 7.
        const size_t answer = ascii ? 15 : 7;
        for (int attempt = 0; attempt < 20; ++attempt) {
            Send(probe);
            pollfd p{peer, POLLIN, 0};
            // A probe lost to the flush gets no answer, so the wait runs out and the next attempt
            // sends it again.
            if (poll(&p, 1, 3000) == 1) {
                ASSERT_EQ(Receive(static_cast<int>(answer)).size(), answer);
                return;
            }
        }
        FAIL() << "the driver never answered";
    }
    static std::string RtuRequest() {
        const std::string request("\x11\x03\x00\x00\x00\x01", 6);
        const uint16_t crc = ModbusCrc16(reinterpret_cast<const uint8_t*>(request.data()), 6);
        // The CRC goes out low byte first, the reverse of the register values.
        return request + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    std::string Receive(int n) {
        std::string b(static_cast<size_t>(n), '\0');
        // Shrinks the string to what really arrived, and to nothing on an error, so missing bytes
        // show up as a wrong size and not as zeros.
        b.resize(static_cast<size_t>(std::max(0, ReadExactly(peer, b.data(), n))));
        return b;
    }

    TMState state;
    int peer = -1;
    std::thread driver;
};

TEST_F(ModbusDriverTest, AsciiAnswersInLowerCaseAndReturnsToCommandMode) {
    Start(MODBUS_ASCII_DRIVER_ID);
    ModbusWriteRegister(0, 0xABCD, 0);
    Send(":010300000002FB\r\n"); // bad LRC: dropped
    Send(":010300000001fb\r\n");
    // The first answer to arrive belongs to the second request, which shows that the bad one got
    // none. Its LRC: 01+03+02+AB+CD = 0x17E, and 0x100 - 0x7E = 0x82.
    EXPECT_EQ(Receive(15), ":010302abcd82\r\n");
    ModbusWriteRegister(0, 0, 0);
    Send(":010300000002FA\r\n");
    EXPECT_EQ(Receive(21), ":01030400000000f8\r\n");
    Send("\r*T-\r");
    // Returns only because the sequence above makes the driver leave by itself; the test does not
    // change the run state.
    driver.join();
    EXPECT_EQ(state.runState, TM_RESTART);
    EXPECT_EQ(state.systemDriverOverride, 1);
}

TEST_F(ModbusDriverTest, RtuFramesEndAtSilenceAndGapsSplitThem) {
    Start(MODBUS_RTU_DRIVER_ID);
    const std::string framed = RtuRequest();
    Send(framed.substr(0, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Send(framed.substr(4));
    // Without this second pause the leftover half and the whole request would run together into
    // one frame with a wrong CRC, and no answer would come.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Send(framed);
    std::string answer = Receive(7);
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_EQ(answer.substr(0, 5), std::string("\x11\x03\x02\x00\x00", 5));
    // Running the CRC over a frame including its own CRC, low byte first, leaves 0 when the frame
    // is intact.
    EXPECT_EQ(ModbusCrc16(reinterpret_cast<const uint8_t*>(answer.data()), 7), 0);
    close(peer);
    peer = -1;
    driver.join(); // a closed channel ends the session
    EXPECT_EQ(state.runState, TM_END);
}

} // namespace
