/*
 * Checks the Modbus register image through its direct accessors and through request PDUs given
 * straight to the slave's dispatcher, with no socket between. Ask turns a byte vector into a
 * request and hands back the answer's bytes, so a test can state both sides of an exchange
 * literally. Register writes may reach the recorded inputs as triggers, and an output record
 * passed to the recorded listener travels the other way into the first registers. The fixture
 * repeats the set-up before each test, and the expectations of zero registers rest on it.
 */
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_slave.h"
#include "comms/register/input_flag_source.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/base/zor_string.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class ModbusImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        RecordedInputs::Install();
        InitModbusMaps();
    }
    // The response PDU to a request PDU.
    static std::vector<uint8_t> Ask(const std::vector<uint8_t>& pdu) {
        ModbusPdu request;
        ModbusPdu response;
        request.length = static_cast<int32_t>(pdu.size());
        std::copy(pdu.begin(), pdu.end(), request.data);
        // The status is 0 for exception answers as well, such as {0x81, 3}, so a refusal shows
        // only in the returned bytes.
        EXPECT_EQ(ModbusSlaveDispatch(request, response), 0);
        return std::vector<uint8_t>(response.data, response.data + response.length);
    }
};

TEST_F(ModbusImageTest, CoilsAreBitsOfTheRegisters) {
    uint16_t r = 0;
    // Coils are counted in wire order: coil 0 is the lowest bit of the register's high byte,
    // giving 0x0100, and coil 8 the lowest bit of the low byte, giving 0x0001.
    ASSERT_EQ(ModbusWriteCoil(0, 1, 0), 0);
    ModbusReadRegister(0, &r);
    EXPECT_EQ(r, 0x0100);
    ASSERT_EQ(ModbusWriteCoil(8, 1, 0), 0);
    ModbusReadRegister(0, &r);
    EXPECT_EQ(r, 0x0101);
    // A negative coil number is answered with 0, unlike a negative register number, which gives -1
    // in the next test.
    EXPECT_EQ(ModbusWriteCoil(-1, 1, 0), 0);
    uint8_t bits[2] = {0xFF, 0xFF};
    ASSERT_EQ(ModbusReadBits(7, 3, bits), 0);
    EXPECT_EQ(bits[0], 0x02); // coil 8 only; the unused high bits are cleared
}

TEST_F(ModbusImageTest, TypedAccessorsAndBounds) {
    // A marker value: it must survive the refused reads, which shows that they leave the caller's
    // variable alone.
    uint16_t r = 0x5555;
    EXPECT_EQ(ModbusReadRegister(-1, &r), -1); // negative numbers never reach the image
    EXPECT_EQ(ModbusWriteRegister(-5, 1, 0), -1);
    EXPECT_EQ(ModbusReadRegister(8192, &r), -1);
    EXPECT_EQ(r, 0x5555);
    // A 32-bit value takes two registers, so 8190 is the last start that fits below 8192; a double
    // takes four, which makes 8188 its last start.
    EXPECT_EQ(ModbusWriteInt(8190, -2, 1), 0);
    EXPECT_EQ(ModbusWriteInt(8191, 1, 1), -1);
    int32_t i = 0;
    ASSERT_EQ(ModbusReadInt(8190, &i), 0);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(ModbusWriteDouble(8188, 1.5, 1), 0);
    EXPECT_EQ(ModbusWriteDouble(8189, 1.5, 1), -1);
    // 1.0f is 0x3F800000, and the high word goes to the lower register.
    ASSERT_EQ(ModbusWriteFloat(100, 1.0f, 1), 0);
    ModbusReadRegister(100, &r);
    EXPECT_EQ(r, 0x3F80);
    // The closing zero needs room too: "A" fills the two bytes of the last register, while "AB"
    // needs three bytes and so a second register.
    EXPECT_EQ(ModbusWriteString(8191, "A", 1), 0);
    EXPECT_EQ(ModbusWriteString(8191, "AB", 1), -1);
    EXPECT_EQ(ModbusWriteString(10, nullptr, 1), -1);
    CZORString text;
    ASSERT_EQ(ModbusWriteString(200, "hello", 1), 0);
    ASSERT_EQ(ModbusReadString(200, &text, -1), 0);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(ModbusReadString(200, &text, 5), -1);
}

TEST_F(ModbusImageTest, RemoteInputWordTriggersOnRisingBit) {
    // Function 6 writes 1 to register 11 and echoes the request. Repeating it finds the bit
    // already set, so the trigger count stays at 1.
    EXPECT_EQ(Ask({6, 0, 11, 0, 1}), (std::vector<uint8_t>{6, 0, 11, 0, 1}));
    EXPECT_EQ(RecordedInputs::triggers, 1);
    Ask({6, 0, 11, 0, 1});
    EXPECT_EQ(RecordedInputs::triggers, 1);
    // Function 16 writes registers 8 and 9, four bytes in all; together they form the 32-bit word
    // 7 that the inputs receive as their high word.
    Ask({16, 0, 8, 0, 2, 4, 0, 0, 0, 7});
    EXPECT_EQ(RecordedInputs::lastHigh[0], 7u);
}

// Sessions run side by side: a block written in one request is never seen half written, and
// every rising trigger bit of the command word reaches the inputs exactly once.
TEST_F(ModbusImageTest, ParallelSessionsSeeWholeWritesAndEveryTrigger) {
    constexpr int kRounds = 3000;
    constexpr int kRegisters = 40;
    std::atomic<int> torn{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([w] {
            for (int k = 0; k < kRounds; ++k) {
                // Start 0x03E8 is register 1000, far from the command word in register 11. One
                // request fills all 40 registers with the same byte pair, so a mix of two writes
                // would show as a register that differs from the first.
                std::vector<uint8_t> pdu{16, 0x03, 0xE8, 0, kRegisters, 2 * kRegisters};
                for (int i = 0; i < kRegisters; ++i) {
                    pdu.push_back(static_cast<uint8_t>(w + 1));
                    pdu.push_back(static_cast<uint8_t>(k));
                }
                Ask(pdu);
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            while (writing.load()) {
                std::vector<uint8_t> answer = Ask({3, 0x03, 0xE8, 0, kRegisters});
                // A whole answer is the function code, the byte count and 80 data bytes. The first
                // register sits at indexes 2 and 3, so the comparison starts with the second at
                // index 4.
                if (answer.size() != 2 + 2 * kRegisters)
                    ++torn;
                for (size_t i = 4; i < answer.size(); i += 2)
                    if (answer[i] != answer[2] || answer[i + 1] != answer[3])
                        ++torn;
            }
        });
    // Each round raises the trigger bit and drops it again, which makes 3000 rising edges while
    // the other sessions keep writing and reading.
    for (int k = 0; k < kRounds; ++k) {
        Ask({6, 0, 11, 0, 1});
        Ask({6, 0, 11, 0, 0});
    }
    for (int w = 0; w < 3; ++w)
        threads[w].join();
    // The readers loop until this flag falls, so it must be cleared before they are joined, or the
    // join would never return. The writers are joined first to keep the readers busy for as long
    // as blocks are being written.
    writing = false;
    for (size_t t = 3; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(RecordedInputs::triggers.load(), kRounds);
}

TEST_F(ModbusImageTest, OutputStateFillsTheFirstRegisters) {
    OutputStateRecord record{0x11112222u, 0x33334444u, 0x00050009u, 0u};
    int32_t e = GetModbusImageEvent();
    int32_t seen = 0;
    // Brings seen level with earlier events, so that the 0 from the second wait reports the event
    // raised by the record.
    KSWaitEventCounter(e, seen, 0);
    RecordedInputs::listeners[0](&record);
    // The record's second field lands in registers 0 and 1, its first in 2 and 3, its fourth in 4
    // and 5 and its third in 6 and 7.
    EXPECT_EQ(Ask({3, 0, 0, 0, 8}), (std::vector<uint8_t>{3, 16, 0x33, 0x33, 0x44, 0x44, 0x11, 0x11, 0x22,
                                                          0x22, 0, 0, 0, 0, 0, 5, 0, 9}));
    EXPECT_EQ(KSWaitEventCounter(e, seen, 0), 0);
}

TEST_F(ModbusImageTest, FunctionsAndExceptions) {
    // An exception answer is the function code with 0x80 added, then the exception code. The cases
    // run in order on one image, and the last two leave register 8191 at 0x1234 and coil 0x1234
    // set for the checks after the loop.
    struct Case {
        std::vector<uint8_t> request;
        std::vector<uint8_t> response;
    } cases[] = {
        {{1, 0, 0, 0x07, 0xD1}, {0x81, 3}},      // 2001 coils
        {{2, 0, 0, 0, 0}, {0x82, 3}},            // 0 inputs
        {{3, 0x1F, 0xFE, 0, 3}, {0x83, 2}},      // past register 8191
        {{3, 0, 0, 0, 126}, {0x83, 3}},          // more than 125
        {{4, 0x1F, 0xFE, 0, 0}, {4, 0}},         // count 0 passes
        {{6, 0x20, 0x00, 0, 1}, {0x86, 2}},      // register 8192
        {{6, 0x80, 0x00, 0, 1}, {0x86, 2}},      // register 0x8000
        {{16, 0, 20, 0, 1, 3, 0, 1}, {0x90, 3}}, // byte count disagrees
        {{16, 0, 20, 0, 2, 4, 0, 1}, {0x90, 3}}, // fewer values than announced
        {{16, 0x1F, 0xFF, 0, 2, 4, 0, 1, 0, 2}, {0x90, 2}},
        {{7}, {7, 0}},
        {{8, 0, 0, 0, 0}, {0x88, 1}},
        {{15, 0, 0, 0, 1, 1, 1}, {0x8F, 1}},
        {{3, 0}, {0x83, 3}}, // too short to hold its fields
        {{6, 0x1F, 0xFF, 0x12, 0x34}, {6, 0x1F, 0xFF, 0x12, 0x34}},
        {{5, 0x12, 0x34, 0xFF, 0x00}, {5, 0x12, 0x34, 0xFF, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask(c.request), c.response) << int(c.request[0]);
    EXPECT_EQ(Ask({3, 0x1F, 0xFE, 0, 2}), (std::vector<uint8_t>{3, 4, 0, 0, 0x12, 0x34}));
    // 2000 coils, the largest count accepted, pack into 250 bytes, plus function code and byte
    // count.
    EXPECT_EQ(Ask({1, 0, 0, 0x07, 0xD0}).size(), 252u);
    uint8_t bit = 0;
    ModbusReadBits(0x1234, 1, &bit);
    EXPECT_EQ(bit, 1);
    // The value 0x1234 switches off the coil that 0xFF00 had switched on.
    Ask({5, 0x12, 0x34, 0x12, 0x34});
    ModbusReadBits(0x1234, 1, &bit);
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(Ask({16, 0, 50, 0, 2, 4, 0xAB, 0xCD, 0x01, 0x02}), (std::vector<uint8_t>{16, 0, 50, 0, 2}));
    EXPECT_EQ(Ask({3, 0, 50, 0, 2}), (std::vector<uint8_t>{3, 4, 0xAB, 0xCD, 0x01, 0x02}));
}

} // namespace
