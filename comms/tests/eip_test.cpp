// The EtherNet/IP data areas and the glue's start: typed accessors with their
// bounds, data blocks, the implicit exchange and the status after a start.
#include "comms/eip/eip_data_areas.h"
#include "comms/eip/ethernet_ip.h"
#include "comms/register/register_list.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/base/zor_string.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/socket_test_util.h"
#include "platform/enip/enip_adapter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Empties the shared areas before each test: the accessors take only an offset, so a byte left by
// one test would be read by the next. The writers installed here let register lists reach the
// areas.
class EipAreasTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        EipClearDataAreas();
        InstallEtherNetIpAreaWriters();
    }
};

TEST_F(EipAreasTest, TypedAccessorBounds) {
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    double d = 0;
    // The accessors run while this table is built, top to bottom, so the loop only compares stored
    // results. An access must end within its 256 bytes: a 16-bit value at 254 fills bytes 254 and
    // 255, at 255 it would need byte 256. INT, DINT and REAL offsets count elements, hence the
    // last valid 127 and 63. Implicit writes are accepted from 32 to 255. The huge offset plus
    // four wraps to 3 in 32 bits, so a plain sum check would let it through. "hello" with its NUL
    // exactly fills 250 to 255.
    const Case cases[] = {
        {"sint8 255", EipWriteSint8(255, 7), 0},   {"sint8 256", EipWriteSint8(256, 7), -1},
        {"sint16 254", EipWriteSint16(254, 7), 0}, {"sint16 255", EipWriteSint16(255, 7), -1},
        {"sint32 252", EipWriteSint32(252, 7), 0}, {"sint32 253", EipWriteSint32(253, 7), -1},
        {"sint64 248", EipWriteSint64(248, 7), 0}, {"sint64 249", EipWriteSint64(249, 7), -1},
        {"double 249", EipWriteSintDouble(249, 1), -1}, {"read16 255", EipReadSint16(255, &i16), -1},
        {"read64 248", EipReadSint64(248, &i64), 0}, {"readd 249", EipReadSintDouble(249, &d), -1},
        {"int 127", EipWriteInt(127, -5), 0},      {"int 128", EipWriteInt(128, -5), -1},
        {"dint 63", EipWriteDint(63, -6), 0},      {"dint 64", EipWriteDint(64, -6), -1},
        {"real 63", EipWriteReal(63, 1.5f), 0},    {"real 64", EipWriteReal(64, 1.5f), -1},
        {"implicit 31", EipWriteImplicit(31, 1), -1}, {"implicit 32", EipWriteImplicit(32, 1), 0},
        {"implicit 255", EipWriteImplicit(255, 1), 0}, {"implicit 256", EipWriteImplicit(256, 1), -1},
        {"huge offset", EipWriteSint32(0xFFFFFFFFu, 1), -1},
        {"string fits", EipWriteSintString(250, "hello", 5), 0},
        {"string no NUL room", EipWriteSintString(251, "hello", 5), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    // The last INT is still -5 after the last DINT and REAL were written, so these types do not
    // overlay one another.
    EXPECT_EQ(EipReadInt(127, &i16), 0);
    EXPECT_EQ(i16, -5);
    EXPECT_EQ(EipReadDint(63, &i32), 0);
    EXPECT_EQ(i32, -6);
    uint8_t b = 0;
    EXPECT_EQ(EipReadImplicit(32, &b), 0);
    EXPECT_EQ(b, 1);
    // Least significant byte first.
    ASSERT_EQ(EipWriteSint32(0, 0x11223344), 0);
    uint8_t first = 0;
    EipReadSint8(0, &first);
    EXPECT_EQ(first, 0x44);
}

TEST_F(EipAreasTest, SintStrings) {
    ASSERT_EQ(EipWriteSintString(10, "abc", 3), 0);
    CZORString s;
    EXPECT_EQ(EipReadSintString(10, &s), 0);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(EipReadSintString(10, &s, 3), -1); // not below the maximum
    EXPECT_EQ(EipReadSintString(10, &s, 4), 0);
    char buffer[3];
    // Unlike the string object, a plain buffer that is too small still gives 0: three bytes hold
    // two characters and the NUL.
    EXPECT_EQ(EipReadSintString(10, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "ab");
    // No NUL before the area's end: refused as a string object, cut in a buffer.
    for (uint32_t i = 250; i < 256; ++i)
        EipWriteSint8(i, 'x');
    EXPECT_EQ(EipReadSintString(250, &s), -1);
    char tail[16];
    EXPECT_EQ(EipReadSintString(250, tail, sizeof tail), 0);
    EXPECT_STREQ(tail, "xxxxxx");
}

TEST_F(EipAreasTest, DataBlocks) {
    uint8_t data[256];
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<uint8_t>(255 - i);
    // Number 4 writes the INT area and 5 reads the same bytes back; swapping the two numbers is
    // refused with -1. The first bytes are 255 and 254, so INT 0 reads as 0xFEFF, low byte first.
    EXPECT_EQ(EipWriteDataBlock(4, data, sizeof data), 0);
    int16_t word = 0;
    EipReadInt(0, &word);
    EXPECT_EQ(word, static_cast<int16_t>(0xFEFF));
    uint8_t out[256] = {};
    EXPECT_EQ(EipReadDataBlock(4, out, sizeof out), -1);
    EXPECT_EQ(EipReadDataBlock(5, out, sizeof out), 256);
    EXPECT_EQ(0, std::memcmp(out, data, sizeof data));
    EXPECT_EQ(EipWriteDataBlock(5, data, 4), -1);
    EXPECT_EQ(EipWriteDataBlock(10, data, 4), -1);
    EXPECT_EQ(EipReadDataBlock(1, out, 4), -1);
    // One byte more than an area holds is refused outright, not cut to 256.
    EXPECT_EQ(EipWriteDataBlock(8, data, 257), -1);
}

TEST_F(EipAreasTest, ImplicitExchange) {
    RecordedInputs::Install();
    int source = RegisterRemoteInputFlagSource(EtherNetIpOutputStateListener);
    ASSERT_GE(source, 0);
    // Bytes 0 to 3 form the low flag word and 4 to 7 the high one, both low byte first: 03 00 05
    // 00 gives 0x00050003. Byte 8 is then found at implicit offset 24.
    uint8_t io[16] = {0x03, 0, 0x05, 0, 0, 0, 0, 0x80, 0xAA};
    EipConsumeImplicit(source, io, sizeof io);
    EXPECT_EQ(RecordedInputs::lastLow[source], 0x00050003u);
    EXPECT_EQ(RecordedInputs::lastHigh[source], 0x80000000u);
    EXPECT_EQ(RecordedInputs::triggers.load(), 1);
    uint8_t b = 0;
    EipReadImplicit(24, &b);
    EXPECT_EQ(b, 0xAA);
    OutputStateRecord record{0x01020304, 5, 0x00070009, 0};
    // Calling the recorded listener plays the part of an output change. The record's first three
    // words must then appear low byte first at produced bytes 0, 4 and 8.
    RecordedInputs::listeners[0](&record);
    uint8_t produced[16] = {};
    EXPECT_EQ(EipProduceImplicit(produced, sizeof produced), 16u);
    EXPECT_EQ(produced[0], 0x04);
    EXPECT_EQ(produced[4], 5);
    EXPECT_EQ(produced[8], 0x09);
}

TEST_F(EipAreasTest, RegisterListsWriteTheAreas) {
    CAreaRegisterList ints(LIST_EIP_INTS, nullptr, 128, 1u << REG_I16, 0);
    auto token = CRegisterList::NewToken(TOKEN_CONSTANT);
    token->registerType = REG_I16;
    token->address = 3;
    token->current.integer = -77;
    token->valid = 1;
    EXPECT_EQ(ints.WriteToken(token.get()), 0);
    int16_t word = 0;
    EipReadInt(3, &word);
    EXPECT_EQ(word, -77);
    // One past the last of the 128 INTs. The list reports this as -7, where the accessor itself
    // returns -1.
    token->address = 128;
    EXPECT_EQ(ints.WriteToken(token.get()), -7);
}

// Returns the second status byte after checking that the first is 1. Both start as 9, so a byte
// that was never written cannot pass for a 0.
int Status() {
    uint8_t bytes[2] = {9, 9};
    CZorRawOutStream out(bytes, sizeof bytes);
    EXPECT_EQ(WriteEtherNetIpStatus(&out), 0);
    EXPECT_EQ(bytes[0], 1);
    return bytes[1];
}

TEST(EipStart, FailedStartReportsNotRunning) {
    EnsureKSInit();
    // The encapsulation port is taken: the start fails and says so.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname below
    // reads it back for the adapter to collide with.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t n = sizeof a;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &n);
    SetEtherNetIpPorts(ntohs(a.sin_port), 0);
    SetEtherNetIpEnabled(1);
    // Gives no result to check, so the failure is read from the running flag, the status byte and
    // the adapter itself.
    InitEtherNetIp();
    EXPECT_FALSE(IsEtherNetIpRunning());
    EXPECT_EQ(Status(), 0);
    EXPECT_FALSE(EnipIsRunning());
    close(blocker);

    // On free ports the adapter starts, and stops again.
    SetEtherNetIpPorts(0, 0);
    // With port 0 the system chooses, which is why the encapsulation port is only checked to be
    // non-zero.
    ASSERT_EQ(StartEtherNetIpAdapter(), 0);
    EXPECT_TRUE(EnipIsRunning());
    EXPECT_NE(EnipEncapsulationPort(), 0);
    StopEtherNetIpAdapter();
    EXPECT_FALSE(EnipIsRunning());
    // The enabled setting outlives this test, so it is switched off again for whatever runs next.
    SetEtherNetIpEnabled(0);
}

} // namespace
