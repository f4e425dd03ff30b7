/*
 * Exercises the EtherNet/IP engine in memory, with no sockets and no real clock: requests are
 * built byte by byte, fed to EnipStack, and the reply bytes checked. The builders nest, Cip inside
 * RRData inside Encap, and ParseReply and CipAnswer peel a reply in reverse. The StackTest fixture
 * registers a session first, because Request needs its handle. The callbacks and the I/O sender
 * write into an App, where the tests see what the stack delivered. Time passes through the numbers
 * given to Tick and SessionExpired.
 */
#include "platform/enip/cip_codec.h"
#include "platform/enip/enip_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct App {
    int consumedCalls = 0;
    uint8_t consumed[16] = {};
    uint8_t produced[16] = {};
    uint8_t blocks[10][256] = {};
    std::vector<Bytes> sent;
    uint16_t sentPort = 0;
    uint32_t sentAddress = 0;
};

// The lambdas capture nothing, so they convert to plain function pointers and get the App through
// the context pointer. The returned config refers to app, which must outlive a stack built from
// it.
EnipConfig Config(App& app) {
    EnipConfig c;
    c.identity.vendorId = 0xFFF3;
    c.identity.productCode = 1;
    c.identity.status = 0x4070;
    std::strcpy(c.identity.productName, "ZOR Emulator");
    c.application.context = &app;
    c.application.consumed = [](void* x, const uint8_t* d, size_t n) {
        auto* a = static_cast<App*>(x);
        ++a->consumedCalls;
        std::memcpy(a->consumed, d, n);
    };
    c.application.produce = [](void* x, uint8_t* d, size_t n) {
        std::memcpy(d, static_cast<App*>(x)->produced, n);
        return n;
    };
    // Odd blocks are readable and come from the array slot one below, while writeBlock stores even
    // blocks in their own slot. Blocks 4 and 5 thus share blocks[4].
    c.application.readBlock = [](void* x, int block, uint8_t* d, size_t) {
        if (block % 2 == 0)
            return -1;
        std::memcpy(d, static_cast<App*>(x)->blocks[block - 1], 256);
        return 256;
    };
    c.application.writeBlock = [](void* x, int block, const uint8_t* d, size_t n) {
        if (block % 2 != 0 || n > 256)
            return -1;
        std::memcpy(static_cast<App*>(x)->blocks[block], d, n);
        return 0;
    };
    return c;
}

// Writes the 24-byte little-endian header, then the data. The length field follows data.size(), so
// a test that wants a false length patches bytes 2 and 3 afterwards.
Bytes Encap(uint16_t command, uint32_t handle, const Bytes& data, uint32_t options = 0) {
    Bytes out;
    LeWriter w(out);
    w.U16(command);
    w.U16(static_cast<uint16_t>(data.size()));
    w.U32(handle);
    w.U32(0);
    w.Bytes("context!", 8);
    w.U32(options);
    w.Bytes(data.data(), data.size());
    return out;
}

// The defaults double as the sign for no answer: Send returns an untouched Reply when the stack
// wrote nothing, so command 0 means silence.
struct Reply {
    uint16_t command = 0;
    uint32_t handle = 0;
    uint32_t status = 0;
    Bytes data;
};

Reply ParseReply(const Bytes& b) {
    Reply r;
    LeReader in(b.data(), b.size());
    r.command = in.U16();
    uint16_t n = in.U16();
    r.handle = in.U32();
    r.status = in.U32();
    in.Skip(12);
    const uint8_t* d = in.Bytes(n);
    EXPECT_TRUE(in.Ok());
    EXPECT_EQ(in.Left(), 0u) << "exactly one message";
    if (d)
        r.data.assign(d, d + n);
    return r;
}

// CIP request: service, padded path of 8-bit logical segments, data.
Bytes Cip(uint8_t service, std::vector<uint8_t> path, const Bytes& data = {}) {
    // The path length is sent in 16-bit words, so path must have an even number of bytes: 20 01 24
    // 01 30 07 gives 3.
    Bytes out{service, static_cast<uint8_t>(path.size() / 2)};
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Wraps an unconnected request in an item list: interface handle, time-out, count, an empty
// address item and the 0xB2 data item. extraItem must bring its own type and length, since its
// bytes are appended as they are.
Bytes RRData(const Bytes& cip, const Bytes& extraItem = {}) {
    Bytes out;
    LeWriter w(out);
    w.U32(0);
    w.U16(5);
    w.U16(extraItem.empty() ? 2 : 3);
    w.U16(0);
    w.U16(0);
    w.U16(0xB2);
    w.U16(static_cast<uint16_t>(cip.size()));
    w.Bytes(cip.data(), cip.size());
    w.Bytes(extraItem.data(), extraItem.size());
    return out;
}

// The CIP answer inside a SendRRData reply.
Bytes CipAnswer(const Reply& r) {
    // The bytes returned begin with the reply service, so index 2 is the general status and index
    // 4 starts the data or the extended status.
    LeReader in(r.data.data(), r.data.size());
    in.Skip(6);
    EXPECT_EQ(in.U16(), 2);
    in.Skip(4);
    EXPECT_EQ(in.U16(), 0xB2);
    uint16_t n = in.U16();
    const uint8_t* d = in.Bytes(n);
    EXPECT_TRUE(in.Ok());
    return d ? Bytes(d, d + n) : Bytes{};
}

// The defaults describe a class 1 open that the stack accepts, and each refusal case changes one
// field. 0x4000 marks a point-to-point connection, with the size in the low bits: 22 bytes towards
// the device, 18 back. The path order matters: configuration 151, consumed 150, produced 100.
struct ForwardOpenArgs {
    uint8_t transport = 0x01; // class 1 cyclic
    uint16_t otParams = 0x4000 | kEnipOtConnectionSize;
    uint16_t toParams = 0x4000 | kEnipToConnectionSize;
    uint32_t rpiUs = 20000;
    uint16_t serial = 7;
    std::vector<uint8_t> path{0x20, 0x04, 0x24, 151, 0x2C, 150, 0x2C, 100};
};

// The serial, 0x1234 and 0x55667788 together identify the connection, so a Forward_Close has to
// repeat all three. An interval of 20000 microseconds with multiplier x4 gives an 80 ms time-out.
Bytes ForwardOpen(const ForwardOpenArgs& a) {
    Bytes d;
    LeWriter w(d);
    w.U8(10);
    w.U8(5);
    w.U32(0);          // O->T id: the target's choice
    w.U32(0xABCD0001); // T->O id
    w.U16(a.serial);
    w.U16(0x1234);
    w.U32(0x55667788);
    w.U8(0); // multiplier: x4
    w.Zeros(3);
    w.U32(a.rpiUs);
    w.U16(a.otParams);
    w.U32(a.rpiUs);
    w.U16(a.toParams);
    w.U8(a.transport);
    w.U8(static_cast<uint8_t>(a.path.size() / 2));
    w.Bytes(a.path.data(), a.path.size());
    return Cip(0x54, {0x20, 0x06, 0x24, 0x01}, d);
}

class StackTest : public ::testing::Test {
protected:
    StackTest() : stack(Config(app)) {
        stack.SetIoSender(
            [](void* x, uint32_t address, uint16_t port, const uint8_t* d, size_t n) {
                auto* a = static_cast<App*>(x);
                a->sent.emplace_back(d, d + n);
                a->sentPort = port;
                a->sentAddress = address;
            },
            &app);
        slot = stack.OpenSession(0x7F000002, 0x7F000001);
        Bytes out;
        // 28 is the 24-byte header plus 4 bytes of registration data. The temporary vector lives
        // until the full expression ends, so its pointer stays valid during the call.
        EXPECT_TRUE(stack.SessionData(slot, Encap(0x65, 0, {1, 0, 0, 0}).data(), 28, out));
        handle = ParseReply(out).handle;
    }
    Reply Send(const Bytes& message, bool* keep = nullptr) {
        Bytes out;
        bool k = stack.SessionData(slot, message.data(), message.size(), out);
        if (keep)
            *keep = k;
        return out.empty() ? Reply{} : ParseReply(out);
    }
    Bytes Request(const Bytes& cip, const Bytes& extra = {}) {
        return CipAnswer(Send(Encap(0x6F, handle, RRData(cip, extra))));
    }
    // Builds a class 1 datagram: an address item with connection id and encapsulation sequence,
    // then 22 bytes of data, made of a 2-byte CIP count, the 4-byte run/idle header and 16 output
    // bytes. The two sequence numbers are separate so each can be made stale alone.
    Bytes IoPacket(uint32_t id, uint32_t encapSeq, uint16_t cipSeq, bool run, uint8_t first) {
        Bytes p;
        LeWriter w(p);
        w.U16(2);
        w.U16(0x8002);
        w.U16(8);
        w.U32(id);
        w.U32(encapSeq);
        w.U16(0xB1);
        w.U16(kEnipOtConnectionSize);
        w.U16(cipSeq);
        w.U32(run ? 1 : 0);
        w.U8(first);
        w.Zeros(15);
        return p;
    }
    // Must stay declared before stack: members are built in this order and destroyed in reverse,
    // and the stack's config points into app.
    App app;
    EnipStack stack;
    int slot = -1;
    uint32_t handle = 0;
};

TEST_F(StackTest, SessionAndIdentity) {
    ASSERT_NE(handle, 0u);
    Bytes name = Request(Cip(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x07}));
    // 0x8E is service 0x0E with the reply bit 0x80 set, followed by a reserved byte, status 0 and
    // no extended status. The name starts with its length, 12.
    EXPECT_EQ(name, (Bytes{0x8E, 0, 0, 0, 12, 'Z', 'O', 'R', ' ', 'E', 'm', 'u', 'l', 'a', 't', 'o', 'r'}));
    Bytes status = Request(Cip(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x05}));
    EXPECT_EQ(status, (Bytes{0x8E, 0, 0, 0, 0x70, 0x40}));
    Bytes all = Request(Cip(0x01, {0x20, 0x01, 0x24, 0x01}));
    ASSERT_EQ(all.size(), 4u + 2 + 2 + 2 + 2 + 2 + 4 + 13);
    EXPECT_EQ(all[4], 0xF3);
    // Errors: unknown class, instance, attribute, service.
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0x77, 0x24, 0x01, 0x30, 0x01}))[2], 0x05);
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0x01, 0x24, 0x02, 0x30, 0x01}))[2], 0x16);
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x63}))[2], 0x14);
    EXPECT_EQ(Request(Cip(0x4B, {0x20, 0x01, 0x24, 0x01}))[2], 0x08);
    EXPECT_EQ(Request(Cip(0x10, {0x20, 0x01, 0x24, 0x01, 0x30, 0x07}, {1, 'x'}))[2], 0x0E);
    // Link facts.
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0xF6, 0x24, 0x01, 0x30, 0x01})), (Bytes{0x8E, 0, 0, 0, 100, 0, 0, 0}));
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0xF6, 0x24, 0x01, 0x30, 0x03})), (Bytes{0x8E, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(StackTest, EncapsulationErrors) {
    // Wrong session handle.
    EXPECT_EQ(Send(Encap(0x6F, handle + 1, RRData(Cip(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x01})))).status,
              0x64u);
    // Unknown command.
    EXPECT_EQ(Send(Encap(0x99, handle, {})).status, 0x01u);
    // A CPF list that claims more than the message holds.
    EXPECT_EQ(Send(Encap(0x6F, handle, {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 9, 0})).status, 0x03u);
    // A second registration on one connection.
    EXPECT_EQ(Send(Encap(0x65, 0, {1, 0, 0, 0})).status, 0x01u);
    // Options set: discarded without a reply.
    EXPECT_EQ(Send(Encap(0x04, handle, {}, 1)).command, 0);
    // A message arriving in pieces is answered once complete.
    Bytes list = Encap(0x04, 0, {});
    EXPECT_EQ(Send(Bytes(list.begin(), list.begin() + 10)).command, 0);
    Reply services = Send(Bytes(list.begin() + 10, list.end()));
    EXPECT_EQ(services.command, 0x04);
    EXPECT_EQ(services.data.size(), 26u);
    // A length beyond what is accepted: answered with the error, then closed.
    Bytes huge = Encap(0x6F, handle, {});
    // Bytes 2 and 3 are the length field. 65535 exceeds kEnipMaxData, and no data follows, so the
    // stack has to answer from the header alone.
    huge[2] = 0xFF;
    huge[3] = 0xFF;
    bool keep = true;
    EXPECT_EQ(Send(huge, &keep).status, 0x65u);
    EXPECT_FALSE(keep);
}

TEST(EnipStackUdp, ListIdentityLayout) {
    App app;
    EnipStack stack(Config(app));
    Bytes out;
    Bytes req = Encap(0x63, 0, {});
    stack.EncapsulationDatagram(req.data(), req.size(), 0x0A000001, out);
    Reply r = ParseReply(out);
    ASSERT_EQ(r.command, 0x63);
    LeReader in(r.data.data(), r.data.size());
    EXPECT_EQ(in.U16(), 1);
    EXPECT_EQ(in.U16(), 0x0C);
    EXPECT_EQ(in.U16(), r.data.size() - 6);
    EXPECT_EQ(in.U16(), 1);
    const uint8_t* sa = in.Bytes(16);
    // Unlike the fields around it, the socket address is big-endian: family 2, port 0xAF12
    // (44818), then the local address passed in.
    EXPECT_EQ(Bytes(sa, sa + 8), (Bytes{0, 2, 0xAF, 0x12, 10, 0, 0, 1}));
    EXPECT_EQ(in.U16(), 0xFFF3);
    EXPECT_EQ(in.U16(), 0);
    EXPECT_EQ(in.U16(), 1);
    EXPECT_EQ(in.U8(), 1);
    EXPECT_EQ(in.U8(), 0);
    EXPECT_EQ(in.U16(), 0x4070);
    EXPECT_EQ(in.U32(), 0u);
    EXPECT_EQ(in.U8(), 12);
    in.Skip(12);
    EXPECT_EQ(in.U8(), 3);
    EXPECT_TRUE(in.Ok());
    EXPECT_EQ(in.Left(), 0u);
    // Session commands are not served over UDP; a short datagram is dropped.
    out.clear();
    Bytes reg = Encap(0x65, 0, {1, 0, 0, 0});
    stack.EncapsulationDatagram(reg.data(), reg.size(), 0, out);
    stack.EncapsulationDatagram(req.data(), 20, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(StackTest, Class1ConnectionConsumesAndProduces) {
    Bytes sockaddr{0x01, 0x80, 16, 0, 0, 2, 0x9C, 0x40}; // T->O to port 40000
    sockaddr.resize(4 + 16);
    // Sets the clock 1 ms before the next tick, so the production at 1000 shows that the first one
    // does not wait a whole interval.
    stack.Tick(999);
    Bytes reply = Request(ForwardOpen({}), sockaddr);
    ASSERT_EQ(reply.size(), 4u + 26);
    ASSERT_EQ(reply[2], 0);
    LeReader in(reply.data() + 4, 26);
    uint32_t otId = in.U32();
    EXPECT_EQ(in.U32(), 0xABCD0001u);
    EXPECT_EQ(stack.Class1Count(), 1);

    // Production: at the first tick, then each RPI, and at once when marked.
    app.produced[0] = 0x42;
    stack.Tick(1000);
    ASSERT_EQ(app.sent.size(), 1u);
    EXPECT_EQ(app.sentPort, 40000);
    EXPECT_EQ(app.sentAddress, 0x7F000002u);
    Bytes& p = app.sent[0];
    // Item count 2, address header 4, id and sequence 8, data header 4, data 18. The id therefore
    // starts at byte 6 and the produced data at 18 + 2 = 20, after the sequence count.
    ASSERT_EQ(p.size(), 2u + 4 + 8 + 4 + 18);
    EXPECT_EQ(p[6], 0x01); // T->O id low byte
    EXPECT_EQ(p[20], 0x42);
    stack.Tick(1010);
    EXPECT_EQ(app.sent.size(), 1u);
    stack.MarkProduceDue();
    stack.Tick(1011);
    EXPECT_EQ(app.sent.size(), 2u);

    // Consumption: new data once; a repeat, an old packet, another peer, idle: ignored.
    Bytes packet = IoPacket(otId, 1, 1, true, 1);
    stack.IoDatagram(packet.data(), packet.size(), 0x7F000002);
    EXPECT_EQ(app.consumedCalls, 1);
    EXPECT_EQ(app.consumed[0], 1);
    // Each packet breaks one rule, in order: repeated CIP count, encapsulation sequence that does
    // not advance, foreign peer, unknown id, idle header. Each is also sent one byte short. An
    // accepted one would raise consumedCalls above 1.
    for (const auto& [bytes, peer] :
         std::vector<std::pair<Bytes, uint32_t>>{{IoPacket(otId, 2, 1, true, 5), 0x7F000002},
                                                 {IoPacket(otId, 1, 2, true, 5), 0x7F000002},
                                                 {IoPacket(otId, 3, 3, true, 5), 0x7F000009},
                                                 {IoPacket(otId + 1, 4, 4, true, 5), 0x7F000002},
                                                 {IoPacket(otId, 5, 5, false, 5), 0x7F000002}}) {
        stack.IoDatagram(bytes.data(), bytes.size(), peer);
        stack.IoDatagram(bytes.data(), bytes.size() - 1, peer);
    }
    EXPECT_EQ(app.consumedCalls, 1);

    // The watchdog: 4 x RPI without data drops the connection.
    stack.Tick(1011 + 81);
    // The data packet came in while the clock stood at 1011, so 81 ms have passed, one more than
    // the time-out allows.
    EXPECT_EQ(stack.Class1Count(), 0);
}

TEST_F(StackTest, ForwardOpenRefusals) {
    struct Case {
        const char* what;
        ForwardOpenArgs args;
        uint16_t extended;
    };
    ForwardOpenArgs badPoint;
    badPoint.path = {0x20, 0x04, 0x24, 151, 0x2C, 151, 0x2C, 100};
    ForwardOpenArgs badSize;
    badSize.otParams = 0x4000 | 18;
    ForwardOpenArgs multicast;
    multicast.toParams = 0x2000 | kEnipToConnectionSize;
    ForwardOpenArgs slowRpi;
    slowRpi.rpiUs = 500;
    ForwardOpenArgs class2;
    class2.transport = 0x02;
    ForwardOpenArgs badKey;
    // Puts an electronic key before the usual path. Its vendor id is 1 while the device has
    // 0xFFF3, hence the mismatch code 0x0114.
    badKey.path = {0x34, 0x04, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x20, 0x04, 0x24, 151, 0x2C, 150, 0x2C, 100};
    ForwardOpenArgs badSegment;
    badSegment.path = {0x20, 0x04, 0x24, 151, 0x2C, 150, 0xE0, 100};
    for (const Case& c : {Case{"point", badPoint, 0x0117}, Case{"size", badSize, 0x0109},
                          Case{"multicast", multicast, 0x0108}, Case{"rpi", slowRpi, 0x0111},
                          Case{"class", class2, 0x0103}, Case{"key", badKey, 0x0114},
                          Case{"segment", badSegment, 0x0315}}) {
        Bytes reply = Request(ForwardOpen(c.args));
        ASSERT_GE(reply.size(), 6u) << c.what;
        EXPECT_EQ(reply[2], 0x01) << c.what;
        EXPECT_EQ(reply[4] | reply[5] << 8, c.extended) << c.what;
    }
    // A valid open must still succeed after the refusals, which shows that a refused one does not
    // occupy the class 1 connection.
    EXPECT_EQ(Request(ForwardOpen({}))[2], 0);
    ForwardOpenArgs second;
    second.serial = 8;
    Bytes owner = Request(ForwardOpen(second));
    // Serial 8 wants the output assembly that connection 7 owns, giving 0x0106. The next open
    // repeats connection 7's own triad and gets 0x0100, so the duplicate has to be recognised
    // before ownership is judged.
    EXPECT_EQ(owner[4] | owner[5] << 8, 0x0106);
    Bytes again = Request(ForwardOpen({}));
    EXPECT_EQ(again[4] | again[5] << 8, 0x0100);
    // Forward_Close by the triad, then it is gone.
    Bytes close;
    LeWriter w(close);
    w.U8(10);
    w.U8(5);
    w.U16(7);
    w.U16(0x1234);
    w.U32(0x55667788);
    w.U8(0);
    w.U8(0);
    EXPECT_EQ(Request(Cip(0x4E, {0x20, 0x06, 0x24, 0x01}, close))[2], 0);
    EXPECT_EQ(stack.Class1Count(), 0);
    Bytes missing = Request(Cip(0x4E, {0x20, 0x06, 0x24, 0x01}, close));
    EXPECT_EQ(missing[4] | missing[5] << 8, 0x0107);
}

TEST_F(StackTest, DataBlocksThroughAssemblies) {
    Bytes data(256);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Request(Cip(0x10, {0x20, 0x04, 0x24, 114, 0x30, 0x03}, data))[2], 0);
    EXPECT_EQ(0, std::memcmp(app.blocks[4], data.data(), 256));
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0x04, 0x24, 114, 0x30, 0x03}))[2], 0x2C);
    std::memcpy(app.blocks[4], data.data(), 256); // the glue reads block 5 from the same area
    Bytes read = Request(Cip(0x0E, {0x20, 0x04, 0x24, 115, 0x30, 0x03}));
    ASSERT_EQ(read.size(), 4u + 256);
    EXPECT_EQ(read[4 + 255], 255);
    Bytes tooLong(257);
    // One byte over kEnipBlockBytes gives 0x15. The next two requests write to read-only block 5
    // (0x0E) and read instance 120, which would be block 10, outside 2 to 9 (0x16).
    EXPECT_EQ(Request(Cip(0x10, {0x20, 0x04, 0x24, 114, 0x30, 0x03}, tooLong))[2], 0x15);
    EXPECT_EQ(Request(Cip(0x10, {0x20, 0x04, 0x24, 115, 0x30, 0x03}, {1}))[2], 0x0E);
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0x04, 0x24, 120, 0x30, 0x03}))[2], 0x16);
    EXPECT_EQ(Request(Cip(0x0E, {0x20, 0x04, 0x24, 100, 0x30, 0x04})), (Bytes{0x8E, 0, 0, 0, 16, 0}));
}

TEST_F(StackTest, Class3ExplicitConnection) {
    ForwardOpenArgs a;
    // 0xA3 combines the server bit 0x80, trigger 2 (application) and transport class 3. Its path
    // names the message router, class 2, with no connection points.
    a.transport = 0xA3;
    a.otParams = 0x4000 | 500;
    a.toParams = 0x4000 | 500;
    a.path = {0x20, 0x02, 0x24, 0x01};
    Bytes reply = Request(ForwardOpen(a));
    ASSERT_EQ(reply[2], 0);
    LeReader in(reply.data() + 4, 8);
    uint32_t otId = in.U32();
    EXPECT_EQ(stack.Class3Count(), 1);

    Bytes cip = Cip(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x03});
    Bytes unit;
    LeWriter w(unit);
    w.U32(0);
    w.U16(0);
    w.U16(2);
    w.U16(0xA1);
    w.U16(4);
    w.U32(otId);
    w.U16(0xB1);
    w.U16(static_cast<uint16_t>(cip.size() + 2));
    w.U16(77);
    w.Bytes(cip.data(), cip.size());
    Reply r = Send(Encap(0x70, handle, unit));
    ASSERT_EQ(r.status, 0u);
    // The answer carries the originator's id 0xABCD0001, not otId, and repeats sequence count 77.
    // Item length 8 is that count plus 6 bytes of CIP reply.
    EXPECT_EQ(r.data, (Bytes{0, 0, 0, 0, 0, 0, 2, 0, 0xA1, 0, 4, 0, 0x01, 0, 0xCD, 0xAB, 0xB1, 0, 8, 0, 77, 0,
                             0x8E, 0, 0, 0, 1, 0}));
    // An unknown connection id is dropped silently.
    unit[12] ^= 0xFF;
    // Byte 12 is the low byte of the connection id, after 8 bytes before the items and 4 of item
    // header.
    EXPECT_EQ(Send(Encap(0x70, handle, unit)).command, 0);
    // Closing the session closes its class 3 connections.
    stack.CloseSession(slot);
    EXPECT_EQ(stack.Class3Count(), 0);
}

// Silent or slow peers cannot keep a session slot: unregistered connections and half-sent messages
// get a few seconds, a registered session the inactivity time-out unless a connection runs on it.
TEST_F(StackTest, IdleAndHalfSentSessionsExpire) {
    const int fresh = stack.OpenSession(0x7F000003, 0x7F000001);
    ASSERT_GE(fresh, 0);
    struct Case {
        int session;
        uint32_t idleMs, partialMs;
        bool expired;
    } cases[] = {
        {fresh, kEnipUnregisteredTimeoutMs - 1, 0, false}, {fresh, kEnipUnregisteredTimeoutMs, 0, true},
        {slot, kEnipUnregisteredTimeoutMs, 0, false},      {slot, kEnipInactivityTimeoutMs - 1, 0, false},
        {slot, kEnipInactivityTimeoutMs, 0, true},
    };
    // Both limits are tried one millisecond below and at the value, so expiry must begin exactly
    // there. The row at 5000 ms for slot shows that registration lifts the shorter limit.
    for (const Case& c : cases)
        EXPECT_EQ(stack.SessionExpired(c.session, c.idleMs, c.partialMs), c.expired)
            << c.session << " " << c.idleMs;

    // Half a header: a registered session's message must still complete in time.
    const Bytes half = Encap(0x6F, handle, RRData(Cip(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x01})));
    Bytes out;
    ASSERT_TRUE(stack.SessionData(slot, half.data(), 10, out));
    EXPECT_TRUE(stack.SessionHasPartialMessage(slot));
    EXPECT_FALSE(stack.SessionExpired(slot, 0, kEnipFrameTimeoutMs - 1));
    EXPECT_TRUE(stack.SessionExpired(slot, 0, kEnipFrameTimeoutMs));
    ASSERT_TRUE(stack.SessionData(slot, half.data() + 10, half.size() - 10, out));
    EXPECT_FALSE(stack.SessionHasPartialMessage(slot));

    // An explicit connection keeps its session past the inactivity time-out.
    ForwardOpenArgs a;
    a.transport = 0xA3;
    a.otParams = 0x4000 | 500;
    a.toParams = 0x4000 | 500;
    a.path = {0x20, 0x02, 0x24, 0x01};
    ASSERT_EQ(Request(ForwardOpen(a))[2], 0);
    EXPECT_FALSE(stack.SessionExpired(slot, kEnipInactivityTimeoutMs, 0));
    // A full table refuses the next session.
    while (stack.OpenSession(0x7F000004, 0x7F000001) >= 0) {
    }
    EXPECT_EQ(stack.OpenSession(0x7F000005, 0x7F000001), -1);
}

TEST(CipPath, DecodesSegments) {
    CipPath p;
    // A port segment, then class and instance in 16-bit form, each with a pad byte before a
    // low-first value: 04 01 is 0x104 and 96 00 is 150. The attribute uses the 8-bit form.
    const uint8_t path[] = {0x01, 0x00, 0x21, 0x00, 0x04, 0x01, 0x25, 0x00, 0x96, 0x00, 0x30, 0x03};
    ASSERT_TRUE(DecodeCipPath(path, sizeof path, p));
    EXPECT_TRUE(p.hasPort);
    EXPECT_EQ(p.classId, 0x104u);
    EXPECT_EQ(p.instance, 150u);
    EXPECT_EQ(p.attribute, 3u);
    const uint8_t cut[] = {0x21, 0x00, 0x04};
    CipPath q;
    EXPECT_FALSE(DecodeCipPath(cut, sizeof cut, q));
    // The segment announces two words, four bytes, but three follow.
    const uint8_t data[] = {0x80, 0x02, 1, 2, 3};
    EXPECT_FALSE(DecodeCipPath(data, sizeof data, q));
}

} // namespace
