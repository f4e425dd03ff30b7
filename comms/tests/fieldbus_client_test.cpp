// The Modbus TCP client against a scripted server, the QNT blocks and
// command handling, and the Ethernet I/O couplers' bit handling.
#include "comms/coupler/enet_io.h"
#include "comms/coupler/enet_io_device.h"
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_tcp_client.h"
#include "comms/qnt/qnt_client.h"
#include "comms/qnt/qnt_data.h"
#include "comms/register/register_list.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// A server that answers each request with the next scripted response (MBAP header and body as given).
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::vector<uint8_t>> answers) : m_answers(std::move(answers)) {
        m_listener = LoopbackListener(&m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        m_thread.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    std::vector<std::vector<uint8_t>> requests;

private:
    void Serve() {
        int s = accept(m_listener, nullptr, nullptr);
        if (s < 0)
            return;
        for (const auto& answer : m_answers) {
            uint8_t head[6];
            if (recv(s, head, 6, MSG_WAITALL) != 6)
                break;
            int n = head[4] << 8 | head[5];
            std::vector<uint8_t> body(static_cast<size_t>(n));
            if (recv(s, body.data(), n, MSG_WAITALL) != n)
                break;
            requests.push_back(body);
            send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(s);
    }
    std::vector<std::vector<uint8_t>> m_answers;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

std::vector<uint8_t> Mbap(std::vector<uint8_t> pdu, uint16_t protocol = 0) {
    std::vector<uint8_t> out(7 + pdu.size(), 0);
    out[2] = uint8_t(protocol >> 8);
    out[3] = uint8_t(protocol);
    out[5] = uint8_t(pdu.size() + 1);
    for (size_t i = 0; i < pdu.size(); ++i)
        out[7 + i] = pdu[i];
    return out;
}

// An answer announcing (and carrying) 256 bytes.
std::vector<uint8_t> LengthTooLarge() {
    std::vector<uint8_t> out = {0, 0, 0, 0, 1, 0};
    out.resize(6 + 256, 0);
    return out;
}

class FieldbusClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        RecordedInputs::Install();
        InitModbusMaps();
    }
    static void Connect(CModbusTcpClient& c, uint16_t port) {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        c.SetAddress(loopback);
        c.SetPort(port);
        ASSERT_EQ(c.Connect(), 0);
    }
};

TEST_F(FieldbusClientTest, ModbusClientChecksEveryResponse) {
    ScriptedServer server({
        Mbap({3, 4, 0x12, 0x34, 0xAB, 0xCD}), // two registers into the image
        Mbap({0x83, 2}),                      // exception
        Mbap({3, 2, 0, 1}),                   // byte count for one register, two asked
        Mbap({3, 4, 0, 1, 0, 2}, 1),          // protocol id 1: its body is drained, the stream stays in step
        Mbap({16, 0, 9, 0, 2}),               // echo of the write
        Mbap({16, 0, 9, 0, 3}),               // wrong echoed count
        LengthTooLarge(),
    });
    CModbusTcpClient c;
    Connect(c, server.Port());
    EXPECT_EQ(c.Connect(), MBC_FAILED); // already connected
    EXPECT_EQ(c.ReadHoldingRegisters(100, 0, 2), MBC_OK);
    uint16_t v = 0;
    ModbusReadRegister(100, &v);
    EXPECT_EQ(v, 0x1234);
    ModbusReadRegister(101, &v);
    EXPECT_EQ(v, 0xABCD);
    EXPECT_EQ(c.ReadHoldingRegisters(100, 0, 2), MBC_EXCEPTION);
    EXPECT_EQ(c.ReadHoldingRegisters(100, 0, 2), MBC_MISMATCH);
    EXPECT_EQ(c.ReadHoldingRegisters(100, 0, 2), MBC_BAD_PROTOCOL);
    // Image-sourced writes are range-checked before anything is sent.
    EXPECT_EQ(c.WriteMultipleRegisters(0, 9, 121), MBC_RANGE);
    EXPECT_EQ(c.WriteMultipleRegisters(8190, 9, 3), MBC_RANGE);
    EXPECT_EQ(c.ReadHoldingRegisters(8190, 0, 3), MBC_RANGE);
    const uint16_t values[2] = {0x0102, 0x0304};
    EXPECT_EQ(c.WriteMultipleRegisters(0, 9, 2, values), MBC_OK);
    EXPECT_EQ(c.WriteMultipleRegisters(0, 9, 2, values), MBC_MISMATCH);
    uint16_t read[2];
    EXPECT_EQ(c.ReadInputRegisters(0, 0, 2, read), MBC_BAD_LENGTH);
    c.Close();
    ASSERT_EQ(server.requests.size(), 7u);
    EXPECT_EQ(server.requests[0], (std::vector<uint8_t>{0, 3, 0, 0, 0, 2}));
    EXPECT_EQ(server.requests[4], (std::vector<uint8_t>{0, 16, 0, 9, 0, 2, 4, 1, 2, 3, 4}));
    EXPECT_EQ(c.ReadHoldingRegisters(0, 0, 1), MBC_FAILED); // not connected
}

TEST_F(FieldbusClientTest, ModbusClientLosesItsServer) {
    CModbusTcpClient c;
    {
        ScriptedServer server({});
        Connect(c, server.Port());
    }
    EXPECT_EQ(c.ReadHoldingRegisters(0, 0, 1), MBC_FAILED);
}

TEST_F(FieldbusClientTest, QntBlockBounds) {
    CQNTData& out = GetQntOutputData();
    out.Clear();
    EXPECT_EQ(out.SetInt(57, 1), QNT_REFUSED);
    EXPECT_EQ(out.SetInt(56, 0x01020304), 0);
    EXPECT_EQ(out.bytes[56], 1);
    EXPECT_EQ(out.bytes[59], 4);
    EXPECT_EQ(out.SetInt(256 + 56, 7), 0); // the index is taken modulo 256
    EXPECT_EQ(out.SetString(50, "123456789"), QNT_REFUSED);
    EXPECT_EQ(out.SetString(50, "12345678"), 0);
    char text[16];
    EXPECT_EQ(out.GetString(50, text, 10), 0);
    EXPECT_STREQ(text, "12345678");
    EXPECT_EQ(out.GetString(55, text, 6), QNT_REFUSED);
    EXPECT_EQ(out.SetByte(60, 1), QNT_REFUSED);
    float f = 0;
    EXPECT_EQ(out.SetFloat(0, 2.5f), 0);
    EXPECT_EQ(out.GetFloat(0, &f), 0);
    EXPECT_EQ(f, 2.5f);
    out.Clear();
}

TEST_F(FieldbusClientTest, QntStatusCarriesResultCounterAndData) {
    QntLinkState link;
    QntResetLink(link);
    link.heartbeatTime = KSGetTicks() - 1000;
    GetQntOutputData().SetByte(0, 0x5A);
    uint8_t block[64];
    QntBuildStatus(link, block, 64);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[4], 0x5A);
    // The heartbeat is due: it flips after this status; the byte carries the old value.
    EXPECT_EQ(block[0] & 0x80, 0);
    QntBuildStatus(link, block, 64);
    EXPECT_EQ(block[0] & 0x80, 0x80);
    // Reset (bit 4 rising) clears both blocks and toggles the acknowledge.
    uint8_t command[64] = {};
    command[0] = 0x10 | (link.previousCommand & 0x60);
    command[4] = 0x77;
    QntProcessCommand(link, command, 64);
    EXPECT_EQ(GetQntImportData().bytes[0], 0x77); // the data bytes arrive after the reset
    EXPECT_EQ(GetQntOutputData().bytes[0], 0);
    QntBuildStatus(link, block, 64);
    EXPECT_EQ(block[0] & 0x40, 0x40);
    // Short blocks are ignored; the header alone is written into a short status.
    uint8_t small[3] = {9, 9, 9};
    QntBuildStatus(link, small, 3);
    EXPECT_EQ(small[1], 0);
}

TEST_F(FieldbusClientTest, QntRegisterListsWriteTheOutputBlock) {
    SetRegisterAreaWriterFor(LIST_QNT_IMPORT, QntWriteRegisterToken);
    CAreaRegisterList list(LIST_QNT_IMPORT, nullptr, 60,
                           (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 7), (1u << 4) | (1u << 6));
    CQNTData& out = GetQntOutputData();
    out.Clear();
    CRegisterToken t(30);
    t.valid = 1;
    t.registerType = REG_I16;
    t.address = 256 + 4; // the low 8 bits of the address
    t.current.integer = -2;
    EXPECT_EQ(list.WriteToken(&t), 0);
    int32_t v = 0;
    out.GetInt(4, &v);
    EXPECT_EQ(v, -2);
    t.registerType = REG_STRING;
    t.address = 50;
    t.count = 20;
    t.currentString = "123456789"; // its NUL would reach byte 59
    EXPECT_EQ(list.WriteToken(&t), -7);
    t.registerType = 4; // refused by the space
    EXPECT_EQ(list.WriteToken(&t), -7);
    out.Clear();
}

TEST_F(FieldbusClientTest, QntGatewayRegisterLayout) {
    const uint8_t block[4] = {0x01, 0x02, 0x03, 0x04};
    uint16_t registers[2];
    QntBlockToRegisters(block, registers, 2);
    EXPECT_EQ(registers[0], 0x0201);
    EXPECT_EQ(registers[1], 0x0403);
    uint8_t back[4];
    QntRegistersToBlock(registers, back, 2);
    EXPECT_EQ(std::memcmp(back, block, 4), 0);
}

TEST_F(FieldbusClientTest, CouplerModuleLists) {
    struct Case {
        uint16_t module;
        std::vector<uint8_t> outputs, inputs;
    } cases[] = {
        {0x41BD, {4}, {}},      // one nibble
        {0xC3BE, {}, {3}},      // three bits
        {0x02BD, {16, 16}, {}}, // two words
        {0x81BE, {}, {8}},      // one byte
        {0x03BD, {16}, {}},     // three words: one entry of 16
        {0x01BC, {}, {}},       // neither input nor output
    };
    for (const Case& c : cases) {
        uint16_t list[64] = {1, c.module};
        uint8_t ow[8], iw[8];
        int oc = 8, ic = 8;
        ParseCouplerModuleList(list, 64, ow, &oc, iw, &ic);
        EXPECT_EQ(std::vector<uint8_t>(ow, ow + oc), c.outputs) << std::hex << c.module;
        EXPECT_EQ(std::vector<uint8_t>(iw, iw + ic), c.inputs) << std::hex << c.module;
    }
    uint16_t tooMany[64] = {64, 0x81BD};
    uint8_t ow[8], iw[8];
    int oc = 8, ic = 8;
    ParseCouplerModuleList(tooMany, 64, ow, &oc, iw, &ic);
    EXPECT_EQ(oc + ic, 0);
    oc = 8;
    SplitBitCount(40, ow, &oc);
    EXPECT_EQ(std::vector<uint8_t>(ow, ow + oc), (std::vector<uint8_t>{16, 16, 8}));
}

TEST_F(FieldbusClientTest, CouplerOutputAndInputBits) {
    const int8_t outputMap[8] = {6, 7, 1, 2, 11, 5, 9, 10};
    // Channel 2 follows output function 1 and channel 4 output function 11.
    EXPECT_EQ(EnetIoOutputBits(1u << 1, outputMap, 8, 0, 0), 1u << 2);
    EXPECT_EQ(EnetIoOutputBits(1u << 11, outputMap, 8, 0, 0), 1u << 4);
    // Forcing channel 3 on with function 2 off; cleared forcing follows the function again.
    EXPECT_EQ(EnetIoOutputBits(0, outputMap, 8, 1u << 3, 1u << 3), 1u << 3);
    EXPECT_EQ(EnetIoOutputBits(0, outputMap, 8, 0, 1u << 3), 0u);
    const uint8_t widths[3] = {4, 8, 3};
    uint16_t words[3];
    EXPECT_EQ(EnetIoSplitOutputs(0x7ABC, widths, 3, words), 3);
    EXPECT_EQ(words[0], 0xC);
    EXPECT_EQ(words[1], 0xAB);
    EXPECT_EQ(words[2], 0x7);
    EXPECT_EQ(EnetIoPackInputs(words, widths, 3), 0x7ABCu);
    const int8_t inputMap[8] = {6, 7, 8, 1, 16, 17, 18, -1};
    EXPECT_EQ(EnetIoInputFlags(0xFF, inputMap, 8),
              (1u << 6) | (1u << 7) | (1u << 8) | (1u << 1) | (0x7u << 16));
    EXPECT_EQ(EnetIoInputFlags(0x80, inputMap, 8), 0u);
}

} // namespace
