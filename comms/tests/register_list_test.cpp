/*
 * Exercises the register lists: writing constants and fetched results into register and Modbus
 * memory, saving and loading the lists, and sending their contents as binary records. Tests build
 * tokens with Add, run an update or a dump, and then check through the space's own accessors or
 * the bytes at the far end of a socket. The result fetch and the area readers and writers are set
 * for the whole program, so SetUp clears them before each test. The file tests work on the global
 * manager, because the save and load calls take no manager; the others use a local one.
 */
#include "comms/eip/eip_data_areas.h"
#include "comms/eip/ethernet_ip.h"
#include "comms/modbus/modbus_image.h"
#include "comms/qnt/qnt_data.h"
#include "comms/register/register_list_manager.h"
#include "comms/register/register_memory.h"
#include "comms/tests/register_test_hooks.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/params_test_flash.h"
#include "foundation/tests/socket_test_util.h"

#include <cmath>
#include <cstring>

namespace {

class RegisterListTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        RecordedInputs::Install();
        // The size -1 selects the default of 16384 bytes, on which the limits in these tests rest.
        InitRegisterMemory(-1);
        InitModbusMaps();
        SetRegisterResultFetch(nullptr);
        // The area owners (EtherNet/IP, QNT) install their readers and writers for the whole
        // program: each test here starts without any and installs those it needs.
        SetRegisterAreaWriter(nullptr);
        // Clears every kind in turn, which relies on the list kinds being consecutive numbers from
        // LIST_ZOR to LIST_QNT_IMPORT.
        for (int kind = LIST_ZOR; kind <= LIST_QNT_IMPORT; ++kind) {
            SetRegisterAreaWriterFor(kind, nullptr);
            SetRegisterAreaReaderFor(kind, nullptr);
        }
    }
    // The list takes ownership of the token. The raw pointer is fetched before the move and serves
    // to fill in further fields; it must not be used once the list has dropped the token. Address
    // and count are narrowed to 16 bits, so larger values do not arrive as given.
    static CRegisterToken* Add(CRegisterList* list, int kind, int type, int address, int count) {
        auto t = CRegisterList::NewToken(kind);
        t->registerType = type;
        t->address = static_cast<int16_t>(address);
        t->count = static_cast<int16_t>(count);
        CRegisterToken* raw = t.get();
        list->AddToken(std::move(t));
        return raw;
    }
};

TEST_F(RegisterListTest, ConstantsAreWrittenIntoTheirSpaces) {
    CRegisterListManager m;
    ASSERT_EQ(m.CreateRegisterLists(nullptr), 0);
    // The count of a string token includes the closing zero: 5 leaves room for four characters, so
    // "ABCDEFG" arrives as "ABCD".
    CRegisterToken* s = Add(m.List(LIST_ZOR), TOKEN_CONSTANT, REG_STRING, 100, 5);
    s->constantString = "ABCDEFG";
    CRegisterToken* w = Add(m.List(LIST_ZOR), TOKEN_CONSTANT, REG_I16, 200, 1);
    w->constant.integer = -2;
    CRegisterToken* r = Add(m.List(LIST_MODBUS), TOKEN_CONSTANT, REG_DOUBLE, 40, 1);
    r->constant.real = 2.5;
    EXPECT_EQ(m.UpdateAll(nullptr, nullptr), 0);
    CZORString text;
    ASSERT_EQ(RegMemReadString(100, &text), 0);
    EXPECT_STREQ(text, "ABCD");
    int16_t v = 0;
    RegMemReadS16(200, &v);
    EXPECT_EQ(v, -2);
    double d = 0;
    ModbusReadDouble(40, &d);
    EXPECT_EQ(d, 2.5);
    // An 8-bit register has no place in the Modbus space; it stops the following lists.
    Add(m.List(LIST_MODBUS), TOKEN_CONSTANT, REG_U8, 50, 1);
    EXPECT_EQ(m.UpdateAll(nullptr, nullptr), -7);
    // Read-only bytes of register memory refuse the write.
    Add(m.List(LIST_ZOR), TOKEN_CONSTANT, REG_U8, 4, 1);
    // Updates this list on its own, because UpdateAll would return -7 for the Modbus token anyway
    // and prove nothing about the read-only bytes.
    EXPECT_EQ(m.List(LIST_ZOR)->UpdateTokens(nullptr, nullptr), -7);
}

TEST_F(RegisterListTest, RangesOfTheSpaces) {
    CRegisterListManager m;
    ASSERT_EQ(m.CreateRegisterLists(nullptr), 0);
    // This list refuses even a single element at address 0.
    EXPECT_EQ(m.List(LIST_FANUC)->CheckRange(0, 1), -4);
    EXPECT_EQ(m.List(LIST_MODBUS)->CheckRange(8191, 1), 0);
    // The range is judged by its last element: start 8191 with count 2 would end at register 8192,
    // one past the image.
    EXPECT_EQ(m.List(LIST_MODBUS)->CheckRange(8191, 2), -4);
    EXPECT_EQ(m.List(LIST_QNT_IMPORT)->CheckRange(-1, 1), -4);
    EXPECT_EQ(m.List(LIST_ZOR)->CheckRange(16383, 1), 0);
}

TEST_F(RegisterListTest, ResultConversions) {
    // The signature decides which field is converted: "F" and "D" use real, "B", "S" and "[I" use
    // integer, and the string signature uses text. Reals are cut towards zero, so -3.9 gives -3,
    // and 1e30 stops at the largest 64-bit value. A 16-bit register keeps the low half of
    // 0x12345678, which is 0x5678.
    struct Case {
        const char* signature;
        int64_t integer;
        double real;
        const char* text;
        int type;
        int64_t expected;
    } cases[] = {
        {"F", 0, 3.9, "", REG_I16, 3},
        {"D", 0, -3.9, "", REG_I16, -3},
        {"D", 0, NAN, "", REG_I32, 0}, // a percentage of no inspections
        {"D", 0, 1e30, "", REG_I64, INT64_MAX},
        {"B", 0xFF, 0, "", REG_I32, 255},
        {"S", -1, 0, "", REG_I32, -1},
        {"[I", 0x12345678, 0, "", REG_I16, 0x5678},
        {"LZOR/String;", 0, 0, "42", REG_U8, 42},
    };
    for (const Case& c : cases) {
        CRegisterToken t(TOKEN_RESULT);
        t.registerType = c.type;
        RegisterResultValue v;
        v.signature = c.signature;
        v.integer = c.integer;
        v.real = c.real;
        v.text = c.text;
        ASSERT_EQ(ConvertRegisterValue(&t, v), 0) << c.signature;
        // Whatever the register's width, an integer result is left in current.integer; for a
        // string register the text goes to currentString, as checked below.
        EXPECT_EQ(t.current.integer, c.expected) << c.signature;
    }
    CRegisterToken t(TOKEN_RESULT);
    t.registerType = REG_STRING;
    RegisterResultValue v;
    v.signature = "I";
    v.integer = -7;
    ASSERT_EQ(ConvertRegisterValue(&t, v), 0);
    EXPECT_STREQ(t.currentString, "-7");
    v.signature = "Z";
    // The signature "Z" is refused with -8.
    EXPECT_EQ(ConvertRegisterValue(&t, v), -8);
}

TEST_F(RegisterListTest, MissingSensorWritesNothing) {
    CRegisterListManager m;
    ASSERT_EQ(m.CreateRegisterLists(nullptr), 0);
    // Source 5 plays the missing sensor and fails with -3; any other source delivers the integer
    // 77. The first two arguments go unused, so product below only supplies an address to pass
    // along.
    SetRegisterResultFetch([](void*, void*, const CRegisterToken& t, RegisterResultValue* v) {
        if (t.source == 5)
            return -3;
        v->signature = "I";
        v->integer = 77;
        return 0;
    });
    // A known old value: finding 11 after the update shows that the failed fetch left the register
    // alone and did not write a zero.
    RegMemWriteS32(300, 11);
    CRegisterToken* gone = Add(m.List(LIST_ZOR), TOKEN_RESULT, REG_I32, 300, 1);
    gone->source = 5;
    CRegisterToken* there = Add(m.List(LIST_ZOR), TOKEN_RESULT, REG_I32, 304, 1);
    there->source = 6;
    int product = 0;
    // Evaluated alone, the token reports -3. UpdateAll passes over the same failure, returns 0 and
    // still writes the token at 304.
    EXPECT_EQ(EvaluateRegisterToken(gone, &product, nullptr), -3);
    EXPECT_EQ(m.UpdateAll(&product, nullptr), 0);
    int32_t v = 0;
    RegMemReadS32(300, &v);
    EXPECT_EQ(v, 11);
    RegMemReadS32(304, &v);
    EXPECT_EQ(v, 77);
    SetRegisterResultFetch(nullptr);
}

TEST_F(RegisterListTest, FileRoundTripAndForeignStamp) {
    CRegisterListManager& g = GlobalRegisterLists();
    ASSERT_EQ(g.CreateRegisterLists(nullptr), 0);
    CRegisterToken* a = Add(g.List(LIST_ZOR), TOKEN_CONSTANT, REG_STRING, 100, 8);
    // The comma and the quotes in the name must survive saving and loading without ending the
    // field early.
    a->name = "Part, \"A\"";
    a->constantString = "xyz";
    CRegisterToken* b = Add(g.List(LIST_QNT_IMPORT), TOKEN_RESULT, REG_FLOAT, 3, 1);
    b->source = -1;
    b->resultId = 100;
    b->outputNumber = 2;
    ASSERT_EQ(SaveRegisterListFile(), 0);
    g.CreateRegisterLists(nullptr); // fresh, empty lists
    ASSERT_EQ(LoadRegisterListFile(), 0);
    ASSERT_EQ(g.List(LIST_ZOR)->Count(), 1);
    EXPECT_STREQ(g.List(LIST_ZOR)->Token(0)->name, "Part, \"A\"");
    EXPECT_STREQ(g.List(LIST_ZOR)->Token(0)->constantString, "xyz");
    ASSERT_EQ(g.List(LIST_QNT_IMPORT)->Count(), 1);
    EXPECT_EQ(g.List(LIST_QNT_IMPORT)->Token(0)->resultId, 100);
    EXPECT_EQ(g.List(LIST_QNT_IMPORT)->Token(0)->outputNumber, 2);

    // An older product reference, kind 31, and then a file with another stamp.
    CParamFileStream f;
    // Writes the file by hand in the order the loader reads it: the stamp, then for each list slot
    // a token count followed by its tokens.
    ASSERT_EQ(f.Open("RLM_MANAGER.def", CParamFileStream::Writing), 0);
    f.WriteUInt(RLM_MANAGER_STAMP);
    f.WriteShort(1);
    f.WriteUChar(31);
    f.WriteString("\"old\"");
    f.WriteUChar(REG_I32);
    f.WriteUChar(1);
    // The 100 comes back as resultId and the last short, 2, as elementIndex. Source and
    // outputNumber come back as -1, which stands nowhere in this record, so the loader supplies it
    // while turning kind 31 into TOKEN_RESULT.
    for (int16_t x : {20, 0, 1, 9, 100, 0, 2})
        f.WriteShort(x);
    // Slot 0 is already written. Each remaining slot still needs its count, even when it is zero.
    for (int i = 1; i < REGISTER_LIST_SLOTS; ++i)
        f.WriteShort(0);
    ASSERT_EQ(f.Close(), 0);
    g.CreateRegisterLists(nullptr);
    ASSERT_EQ(LoadRegisterListFile(), 0);
    CRegisterToken* old = g.List(LIST_ZOR)->Token(0);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->kind, TOKEN_RESULT);
    EXPECT_EQ(old->source, -1);
    EXPECT_EQ(old->resultId, 100);
    EXPECT_EQ(old->secondId, 0);
    EXPECT_EQ(old->elementIndex, 2);
    EXPECT_EQ(old->outputNumber, -1);

    ASSERT_EQ(f.Open("RLM_MANAGER.def", CParamFileStream::Writing), 0);
    f.WriteUInt(RLM_MANAGER_STAMP + 1);
    ASSERT_EQ(f.Close(), 0);
    g.CreateRegisterLists(nullptr);
    // A foreign stamp gives 1 instead of 0, and the lists stay empty.
    EXPECT_EQ(LoadRegisterListFile(), 1);
    EXPECT_EQ(g.List(LIST_ZOR)->Count(), 0);
}

// A list record read past its end yields no token of zeros: a count with nothing behind it loads
// nothing, and a record cut anywhere keeps only the tokens that were whole.
TEST_F(RegisterListTest, ListCutShortKeepsOnlyWholeTokens) {
    CRegisterListManager& g = GlobalRegisterLists();
    ASSERT_EQ(g.CreateRegisterLists(nullptr), 0);
    CRegisterList* list = g.List(LIST_ZOR);
    // The values 7 and 8 tell the tokens apart, so a token loaded from a cut record can be
    // recognised as the first one.
    Add(list, TOKEN_CONSTANT, REG_I32, 100, 1)->constant.integer = 7;
    Add(list, TOKEN_CONSTANT, REG_I32, 104, 1)->constant.integer = 8;
    uint8_t block[1024];
    CZorRawOutStream out(block, sizeof block);
    ASSERT_EQ(list->Save(out), 0);
    const int whole = out.GetLength();
    // Every cut lacks at least the final byte, so the second token is never whole and at most one
    // may load. The lists are created anew for each length so that counts do not add up.
    for (int length = 0; length < whole; ++length) {
        g.CreateRegisterLists(nullptr);
        CZorRawInStream in(block, length);
        g.List(LIST_ZOR)->Load(in);
        EXPECT_LE(g.List(LIST_ZOR)->Count(), 1) << length;
        for (int i = 0; i < g.List(LIST_ZOR)->Count(); ++i)
            EXPECT_EQ(g.List(LIST_ZOR)->Token(i)->constant.integer, 7) << length;
    }
    // A count of 0x7FFF, or 32767 tokens, with no bytes behind it.
    const uint8_t claims[] = {0x7F, 0xFF};
    g.CreateRegisterLists(nullptr);
    CZorRawInStream in(claims, sizeof claims);
    g.List(LIST_ZOR)->Load(in);
    EXPECT_EQ(g.List(LIST_ZOR)->Count(), 0);
}

// Record 15 and record 16 as the background terminal sends them: one asynchronous binary frame each.
TEST_F(RegisterListTest, ListAndSpaceDumps) {
    EnsureKSInit();
    int local = -1, peer = -1;
    ASSERT_TRUE(LoopbackPair(&local, &peer));
    // The port is given the local socket and is deleted at the end; the test itself closes only
    // the peer.
    CSocketPort* port = CreateSocketPort(7, local, 3);
    ASSERT_NE(port, nullptr);
    CMsgStream out;
    ASSERT_EQ(out.Allocate(CMsgStream::MAX_CAPACITY, CZorStream::ModeBinary), 0);
    // The frame's payload after its type byte and two length bytes (the closing CR dropped).
    auto frame = [&]() {
        uint8_t head[3];
        EXPECT_EQ(ReadExactly(peer, head, 3), 3);
        // The length counts the closing CR, so a payload of 17 bytes is announced as 18. Each call
        // takes one frame off the socket, so calls must follow the successful sends one for one.
        const int length = head[1] << 8 | head[2];
        std::string payload(length, '\0');
        EXPECT_EQ(ReadExactly(peer, payload.data(), length), length);
        return payload.substr(0, length - 1);
    };
    // Dumps send what the space holds, not the constants stored in the tokens, so the spaces are
    // filled first.
    ASSERT_EQ(RegMemWriteS32(100, -2), 0);
    ASSERT_EQ(RegMemWriteString(120, "ABCDEF"), 0);
    ASSERT_EQ(ModbusWriteRegister(30, 0xBEEF, 0), 0);

    CRegisterListManager m;
    ASSERT_EQ(m.CreateRegisterLists(nullptr), 0);
    Add(m.List(LIST_ZOR), TOKEN_CONSTANT, REG_I32, 100, 1);
    Add(m.List(LIST_ZOR), TOKEN_CONSTANT, REG_STRING, 120, 3);
    ASSERT_EQ(m.List(LIST_ZOR)->SendDump(&out, port), 0);
    // The payload is '0', the record number 0x0F, two 0xFF bytes, the list kind and the token
    // count in two bytes each, then the values. Here -2 takes four bytes, and the string is cut to
    // its count of 3 and quoted. The explicit length 17 is needed because the text contains zero
    // bytes.
    EXPECT_EQ(frame(), std::string("0\x0F\xFF\xFF\0\0\0\x02\xFF\xFF\xFF\xFE\"ABC\"", 17));

    Add(m.List(LIST_MODBUS), TOKEN_CONSTANT, REG_I16, 30, 1);
    ASSERT_EQ(m.List(LIST_MODBUS)->SendDump(&out, port), 0);
    EXPECT_EQ(frame(), std::string("0\x0F\xFF\xFF\0\x01\0\x01\xBE\xEF", 10));
    // A type the list does not send ends the record unsent.
    Add(m.List(LIST_MODBUS), TOKEN_CONSTANT, REG_U8, 31, 1);
    EXPECT_EQ(m.List(LIST_MODBUS)->SendDump(&out, port), -4);
    // The part already written is dropped, so it cannot run into the next record.
    EXPECT_EQ(out.Length(), 0);
    EXPECT_EQ(m.List(LIST_ZOR)->SendDump(nullptr, port), -4);

    // The areas of other modules are read through their owners' readers.
    EXPECT_EQ(m.List(LIST_EIP_SINTS)->SendDump(&out, port), 0); // no token yet
    EXPECT_EQ(frame(), std::string("0\x0F\xFF\xFF\0\x02\0\0", 8));
    Add(m.List(LIST_EIP_SINTS), TOKEN_CONSTANT, REG_I32, 8, 1);
    EXPECT_EQ(m.List(LIST_EIP_SINTS)->SendDump(&out, port), -4); // no reader installed
    // This call provides the readers of the EtherNet/IP areas as well as the writers, as the next
    // dump shows. The two QNT lists get their reader separately.
    InstallEtherNetIpAreaWriters();
    SetRegisterAreaReaderFor(LIST_QNT_OUTPUT, QntReadRegisterToken);
    SetRegisterAreaReaderFor(LIST_QNT_IMPORT, QntReadRegisterToken);
    ASSERT_EQ(EipWriteSint32(8, -3), 0);
    // The token added before the refused dump is still in the list, so the next record announces
    // two tokens.
    Add(m.List(LIST_EIP_SINTS), TOKEN_CONSTANT, REG_STRING, 12, 2);
    ASSERT_EQ(EipWriteSintString(12, "XYZ", 3), 0);
    ASSERT_EQ(m.List(LIST_EIP_SINTS)->SendDump(&out, port), 0);
    EXPECT_EQ(frame(), std::string("0\x0F\xFF\xFF\0\x02\0\x02\xFF\xFF\xFF\xFD\"XY\"", 16));
    // As a double, 2.5 is 40 04 and six zero bytes; with the eight header bytes that makes 16.
    ASSERT_EQ(EipWriteReal(3, 2.5f), 0);
    Add(m.List(LIST_EIP_REALS), TOKEN_CONSTANT, REG_FLOAT, 3, 1);
    ASSERT_EQ(m.List(LIST_EIP_REALS)->SendDump(&out, port), 0);
    // The stream's binary encoding carries a float as a double.
    EXPECT_EQ(frame(), std::string("0\x0F\xFF\xFF\0\x05\0\x01\x40\x04\0\0\0\0\0\0", 16));
    Add(m.List(LIST_EIP_INTS), TOKEN_CONSTANT, REG_I32, 0, 1);
    EXPECT_EQ(m.List(LIST_EIP_INTS)->SendDump(&out, port), -4); // the INT list sends only 16-bit values
    // QNT: a constant token reads the output block, a named one the import block; 16-bit is refused.
    ASSERT_EQ(GetQntOutputData().SetInt(4, 77), 0);
    ASSERT_EQ(GetQntImportData().SetByte(9, 5), 0);
    Add(m.List(LIST_QNT_OUTPUT), TOKEN_CONSTANT, REG_I32, 4, 1);
    Add(m.List(LIST_QNT_OUTPUT), TOKEN_NAMED, REG_U8, 9, 1);
    ASSERT_EQ(m.List(LIST_QNT_OUTPUT)->SendDump(&out, port), 0);
    EXPECT_EQ(frame(), std::string("0\x0F\xFF\xFF\0\x07\0\x02\0\0\0\x4D\x05", 13));
    Add(m.List(LIST_QNT_OUTPUT), TOKEN_CONSTANT, REG_I16, 20, 1);
    EXPECT_EQ(m.List(LIST_QNT_OUTPUT)->SendDump(&out, port), -7);
    EXPECT_EQ(out.Length(), 0);

    // Space dumps are cut to the space.
    ASSERT_EQ(SendZorRegisterDump(&out, port, 16380, 10), 0);
    std::string dump = frame();
    ASSERT_EQ(dump.size(), 8u + 4u);
    EXPECT_EQ(dump.substr(0, 8), std::string("0\x10\0\0\x3F\xFC\0\x04", 8));
    // A start past the end is sent back unchanged, 0x4E20 for 20000, with a count of 0.
    ASSERT_EQ(SendZorRegisterDump(&out, port, 20000, 5), 0);
    EXPECT_EQ(frame(), std::string("0\x10\0\0\x4E\x20\0\0", 8));
    // The start -3 is raised to 0 while the count stays 31, so registers 0 to 30 are sent.
    // Register 30 fills the last two of the 62 data bytes, which is where 0xBEEF must appear.
    ASSERT_EQ(SendModbusRegisterDump(&out, port, -3, 31), 0);
    dump = frame();
    ASSERT_EQ(dump.size(), 8u + 62u);
    EXPECT_EQ(dump.substr(0, 8), std::string("0\x10\0\x01\0\0\0\x1F", 8));
    EXPECT_EQ(dump.substr(8 + 60), "\xBE\xEF");
    EXPECT_EQ(SendModbusRegisterDump(nullptr, port, 0, 1), -4);
    PortDelete(port);
    close(peer);
}

} // namespace
