// The Modbus TCP slave on an ephemeral loopback port, driven by raw sockets
// and by a real Modbus client (pymodbus under /usr/bin/python3).
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polls about every 10 ms and looks once more after the last sleep, so a condition that turns true
// during that sleep still counts. It takes a plain function pointer, so the lambdas passed to it
// can capture nothing.
bool WaitFor(bool (*condition)(), int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// One slave serves the whole suite, so sessions, register contents and the trigger count carry
// over from test to test. A test therefore sets the registers it reads, and compares triggers with
// an earlier count instead of with zero.
class ModbusTcpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EnsureKSInit();
        RecordedInputs::Install();
        InitModbusMaps();
        // Port 0 lets the system pick a free port. The bound port reads as 0 until the listener
        // has it, and Connect needs the real number, hence the wait before the first test.
        SetModbusTcpListenPort(0);
        ASSERT_EQ(StartModbusTcpSlave(), 0);
        ASSERT_TRUE(WaitFor([] { return GetModbusTcpBoundPort() != 0; }, 3000));
    }
    static void TearDownTestSuite() {
        StopModbusTcpSlave();
        // Waits until the listener and the sessions are gone, but for 5 s at most, and the result
        // does not fail the suite.
        WaitFor([] { return !IsModbusTcpListenerRunning() && GetModbusTcpSessionCount() == 0; }, 5000);
    }
    static int Connect() { return ConnectLoopback(GetModbusTcpBoundPort()); }
    // True when the peer closed the connection: an orderly end, or a reset
    // when unread bytes were still queued at the slave.
    // Waits for the server's close, generously: under ThreadSanitizer on a busy machine it has
    // taken more than 2 s.
    static bool Closed(int s) {
        uint8_t b;
        // If the slave keeps the connection open and silent, recv gives up after 20 s with EAGAIN
        // or EWOULDBLOCK, which counts as not closed. So does a byte that arrives.
        timeval tv{20, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t r = recv(s, &b, 1, 0);
        return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
};

TEST_F(ModbusTcpTest, AnswerEchoesTransactionAndUnitIds) {
    int s = Connect();
    ASSERT_GE(s, 0);
    ModbusWriteRegister(5, 0x0102, 0);
    // The header holds transaction id 0xBEEF, protocol id 0, length 6 and unit id 0x2A. The length
    // counts the unit id and the five PDU bytes; in the answer it is 5, for unit id, function,
    // byte count and two data bytes.
    const uint8_t request[] = {0xBE, 0xEF, 0, 0, 0, 6, 0x2A, 3, 0, 5, 0, 1};
    ASSERT_EQ(send(s, request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
    uint8_t answer[11];
    ASSERT_EQ(ReadExactly(s, answer, 11), 11);
    const uint8_t expected[11] = {0xBE, 0xEF, 0, 0, 0, 5, 0x2A, 3, 2, 0x01, 0x02};
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 11), std::vector<uint8_t>(expected, expected + 11));
    // An unknown function is answered with exception 1.
    const uint8_t unknown[] = {0, 1, 0, 0, 0, 2, 1, 0x41};
    ASSERT_EQ(send(s, unknown, sizeof unknown, 0), static_cast<ssize_t>(sizeof unknown));
    uint8_t ex[9];
    ASSERT_EQ(ReadExactly(s, ex, 9), 9);
    // 0x41 with 0x80 added gives 0xC1. The request went over the same socket as the first one, so
    // both exchanges are served by one connection.
    EXPECT_EQ(ex[7], 0xC1);
    EXPECT_EQ(ex[8], 1);
    close(s);
}

TEST_F(ModbusTcpTest, BrokenHeadersCloseTheConnection) {
    const std::vector<std::vector<uint8_t>> headers = {
        {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, // protocol id 1
        {0, 1, 0, 0, 1, 0},                   // length 256
        {0, 1, 0, 0, 0, 0},                   // length 0: no unit id
        {0, 1, 0, 0, 0, 1, 1},                // length 1: no function code
    };
    for (const auto& h : headers) {
        // Each header gets a connection of its own, because the slave is expected to close it. The
        // second and third cases send just the six bytes up to the length field, so the close must
        // follow without waiting for a body.
        int s = Connect();
        ASSERT_GE(s, 0);
        ASSERT_EQ(send(s, h.data(), h.size(), 0), static_cast<ssize_t>(h.size()));
        EXPECT_TRUE(Closed(s)) << h.size();
        close(s);
    }
}

TEST_F(ModbusTcpTest, ThirtyThirdConnectionIsClosed) {
    // A full table lets a session idle for 5 s go for a newcomer: every session asks as it opens and
    // once more just before the newcomer comes, however slowly the threads start, so none is idle.
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 5, 0, 1};
    uint8_t answer[11];
    std::vector<int> open;
    for (int i = 0; i < MODBUS_TCP_MAX_SESSIONS; ++i) {
        open.push_back(Connect());
        ASSERT_EQ(send(open.back(), request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
        // Reading the answer proves that this session is being served before the next one is
        // opened.
        ASSERT_EQ(ReadExactly(open.back(), answer, 11), 11);
    }
    ASSERT_TRUE(WaitFor([] { return GetModbusTcpSessionCount() == MODBUS_TCP_MAX_SESSIONS; }, 5000));
    // All requests go out before any answer is read, so one slow answer does not hold back the
    // refresh of the sessions behind it.
    for (int s : open)
        ASSERT_EQ(send(s, request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
    for (int s : open)
        ASSERT_EQ(ReadExactly(s, answer, 11), 11);
    int extra = Connect();
    // The connect itself can succeed before the slave turns the newcomer away, so the refusal is
    // looked for as a close on the socket.
    EXPECT_TRUE(Closed(extra));
    close(extra);
    for (int s : open)
        close(s);
    // The suite shares the slave, so the table must be empty again before another test connects.
    EXPECT_TRUE(WaitFor([] { return GetModbusTcpSessionCount() == 0; }, 5000));
}

// Runs as a separate process, where a failed assert ends the script with a nonzero exit code. It
// expects registers 20 and 21 to be filled beforehand and checks them again after the random
// frames. Some of those frames carry writing functions and can change registers, so the fixed seed
// matters: other frames could hit the very registers that are checked. Only kind 3, a well-formed
// frame, waits for an answer; the other kinds may get none.
const char kClientScript[] = R"PY(
import random, socket, struct, sys
from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

port = int(sys.argv[1])
c = ModbusTcpClient("127.0.0.1", port=port)
assert c.connect()
r = c.read_holding_registers(20, 2, slave=1)
assert not r.isError() and r.registers == [0x1234, 0x5678], r
w = c.write_register(11, 1, slave=1)
assert not w.isError(), w
r = c.read_holding_registers(8190, 3, slave=1)
assert isinstance(r, ExceptionResponse) and r.exception_code == 2, r
r = c.read_holding_registers(0, 126, slave=1)
assert isinstance(r, ExceptionResponse) and r.exception_code == 3, r
r = c.read_coils(0, 2001, slave=1)
assert isinstance(r, ExceptionResponse) and r.exception_code == 3, r
w = c.write_registers(30, [7, 8, 9], slave=1)
assert not w.isError(), w
r = c.read_input_registers(30, 3, slave=1)
assert r.registers == [7, 8, 9], r
c.close()

# Malformed frames: random headers and bodies, each on a connection that the
# slave may close; afterwards it must still serve.
rng = random.Random(7)
s = None
for i in range(3000):
    if s is None:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
    kind = rng.randrange(4)
    if kind == 0:
        frame = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 20)))
    elif kind == 1:
        length = rng.randrange(2, 12)
        frame = struct.pack(">HHH", i & 0xFFFF, 0, length) + bytes(rng.randrange(256) for _ in range(length))
    elif kind == 2:
        frame = struct.pack(">HHH", i & 0xFFFF, 0, rng.choice([0, 1, 256, 65535]))
    else:
        body = bytes([1, rng.choice([1, 2, 3, 4, 5, 6, 7, 15, 16, 43, 0, 255])]) + bytes(
            rng.randrange(256) for _ in range(rng.randrange(0, 8)))
        frame = struct.pack(">HHH", i & 0xFFFF, 0, len(body)) + body
    try:
        s.sendall(frame)
        if kind == 3:
            head = s.recv(7)
            if not head:
                raise ConnectionError()
    except (OSError, ConnectionError):
        s.close()
        s = None
    if kind != 3 and s is not None and rng.randrange(8) == 0:
        s.close()
        s = None
if s is not None:
    s.close()

c = ModbusTcpClient("127.0.0.1", port=port)
assert c.connect()
r = c.read_holding_registers(20, 2, slave=1)
assert not r.isError() and r.registers == [0x1234, 0x5678], r
c.close()
print("client done")
)PY";

TEST_F(ModbusTcpTest, RealClientReadsWritesTriggersAndSurvivesMalformedFrames) {
    ModbusWriteRegister(20, 0x1234, 0);
    ModbusWriteRegister(21, 0x5678, 0);
    // Register 11 must hold 0 first, or the script's write of 1 would be no rising edge and would
    // trigger nothing.
    ModbusWriteRegister(11, 0, 0);
    int before = RecordedInputs::triggers;
    const std::string script = ::testing::TempDir() + "modbus_client_check.py";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(script) << kClientScript;
    // Standard error is joined to the output, so the traceback of a failed assert appears in the
    // test's message.
    const std::string command =
        "/usr/bin/python3 " + script + " " + std::to_string(GetModbusTcpBoundPort()) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char line[512];
    // Reads until the script closes its end; a script facing a full, unread pipe would block and
    // never exit.
    while (fgets(line, sizeof line, pipe))
        output += line;
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_NE(output.find("client done"), std::string::npos) << output;
    // Exactly one more trigger: the write to register 11 counts, and none of the random frames may
    // add another.
    EXPECT_EQ(RecordedInputs::triggers, before + 1);
}

} // namespace
