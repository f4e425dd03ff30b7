/*
 * Tests how messages are framed on a socket, in two text modes (0 and 1) and a binary one (2). In
 * the fixture, one end of a loopback connection belongs to a port used with an input and an output
 * stream, and the other is a bare socket for raw bytes. Sending wraps the payload in a frame,
 * while receiving drops the length bytes and the line feed but keeps the type byte and CR. A
 * receive that returns 3 can be continued, provided the stream is not reset in between.
 */
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

Bytes Cat(Bytes a, const std::string& s, const Bytes& tail) {
    a.insert(a.end(), s.begin(), s.end());
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

class MsgFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        int local = -1;
        ASSERT_TRUE(LoopbackPair(&local, &peer));
        port = CreateSocketPort(1, local, 1);
        ASSERT_NE(port, nullptr);
        in = MsgStreamCreate(2048, 2);
        out = MsgStreamCreate(2048, 2);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        MsgStreamDelete(in);
        MsgStreamDelete(out);
        PortDelete(port);
        if (peer >= 0)
            close(peer);
    }
    void PeerSend(const Bytes& b) {
        ASSERT_EQ(send(peer, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    Bytes PeerRead(int n) {
        Bytes b(static_cast<size_t>(n));
        // Shrinks to what arrived, so a short frame compares unequal instead of being padded with
        // zeros.
        b.resize(static_cast<size_t>(ReadExactly(peer, b.data(), n)));
        return b;
    }
    std::string Held(CMsgStream* s) {
        return std::string(reinterpret_cast<const char*>(s->Message()), static_cast<size_t>(s->Length()));
    }

    CSocketPort* port = nullptr;
    CMsgStream* in = nullptr;
    CMsgStream* out = nullptr;
    int peer = -1;
};

TEST_F(MsgFrameTest, FramesOnTheWireInEveryMode) {
    // The binary length is two bytes, high byte first, and counts the payload and CR but not the
    // type byte: "AB" gives 2 + 1 = 3. Type 15 frames carry no type byte.
    struct Case {
        int mode, type;
        Bytes frame;
    };
    const Bytes crlf = B({0x0D, 0x0A});
    const Case cases[] = {
        {0, 16, Cat(B({'('}), "AB", crlf)},
        {0, 17, Cat(B({')'}), "AB", crlf)},
        {0, 18, Cat(B({'*'}), "AB", crlf)},
        {1, 16, Cat(B({'$'}), "AB", crlf)},
        {1, 17, Cat(B({'%'}), "AB", crlf)},
        {1, 18, Cat(B({'#'}), "AB", crlf)},
        {1, 15, Cat({}, "AB", crlf)},
        {2, 16, Cat(B({0xA8, 0x00, 0x03}), "AB", B({0x0D}))},
        {2, 17, Cat(B({0xA9, 0x00, 0x03}), "AB", B({0x0D}))},
        {2, 18, Cat(B({0xAA, 0x00, 0x03}), "AB", B({0x0D}))},
        {2, 15, Cat(B({0x00, 0x03}), "AB", B({0x0D}))},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(MsgStreamSetFraming(out, c.mode), 0);
        StreamWriteString(out, "AB");
        ASSERT_EQ(MsgStreamSend(out, port, 2000, c.type), 0) << c.mode << "/" << c.type;
        EXPECT_EQ(PeerRead(static_cast<int>(c.frame.size())), c.frame) << c.mode << "/" << c.type;
        EXPECT_EQ(out->Length(), 0); // a sent message is consumed
    }
}

TEST_F(MsgFrameTest, TypedPayloadFollowsTheFramingMode) {
    // The mode decides how values look as well as the frame: raw bytes with the high one first in
    // 2, decimal between spaces in 1, hexadecimal digits in 0. It is therefore set before the
    // value is written.
    MsgStreamSetFraming(out, 2);
    StreamWriteInt(out, 0x01020304);
    ASSERT_EQ(MsgStreamSendReply(out, port, 2000), 0);
    EXPECT_EQ(PeerRead(8), B({0xA8, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x0D}));
    MsgStreamSetFraming(out, 1);
    StreamWriteInt(out, 7);
    ASSERT_EQ(MsgStreamSendStatus(out, port, 2000), 0);
    EXPECT_EQ(PeerRead(6), Cat(B({'%'}), " 7 ", B({0x0D, 0x0A})));
    MsgStreamSetFraming(out, 0);
    StreamWriteUShort(out, 0x12AB);
    ASSERT_EQ(MsgStreamSendAsync(out, port, 2000), 0);
    EXPECT_EQ(PeerRead(7), Cat(B({'*'}), "12AB", B({0x0D, 0x0A})));
}

TEST_F(MsgFrameTest, ReceiveSkipsLineEndsAndAcknowledgements) {
    PeerSend(Cat(B({0x0A, '?', '!', '$'}), " 7  -3 ", B({0x0D})));
    ASSERT_EQ(MsgStreamReceive(in, port, 2000), 0);
    EXPECT_EQ(MsgStreamGetType(in), 16);
    EXPECT_EQ(in->GetFraming(), 1);
    EXPECT_EQ(StreamReadByte(in), '$');
    EXPECT_EQ(StreamReadInt(in), 7);
    EXPECT_EQ(StreamReadInt(in), -3);
    EXPECT_EQ(MsgStreamAvailable(in), 1); // the CR
    EXPECT_EQ(StreamPeekByte(in), 0x0D);
    EXPECT_EQ(MsgStreamAvailable(in), 1);
    EXPECT_EQ(StreamReadByte(in), 0x0D);
    // 3 comes back in place of a byte, so a real byte of value 3 looks the same;
    // MsgStreamAvailable tells them apart.
    EXPECT_EQ(StreamPeekByte(in), 3); // nothing left
    EXPECT_EQ(StreamReadInt(in), 0);
    EXPECT_EQ(MsgStreamReset(in), 0);
    EXPECT_EQ(MsgStreamGetType(in), 1);

    PeerSend(B({0x0D}));
    ASSERT_EQ(MsgStreamReceive(in, port, 2000), 0);
    EXPECT_EQ(MsgStreamGetType(in), 15);
    MsgStreamReset(in);
    PeerSend(Cat({}, "cmd", B({0x0D, 0x0A})));
    ASSERT_EQ(MsgStreamReceive(in, port, 2000), 0);
    EXPECT_EQ(MsgStreamGetType(in), 15);
    // The LF is not part of the message. If it is still waiting, the next receive skips it like
    // the leading one above.
    EXPECT_EQ(Held(in), "cmd\r");
}

TEST_F(MsgFrameTest, BinaryFramesAndTheirFaults) {
    PeerSend(Cat(B({0xA8, 0x00, 0x03}), "hi", B({0x0D})));
    ASSERT_EQ(MsgStreamReceive(in, port, 2000), 0);
    EXPECT_EQ(MsgStreamGetType(in), 16);
    EXPECT_EQ(in->GetFraming(), 2);
    // The two length bytes are gone, the type byte and CR are kept. In such literals the character
    // after \xA8 must not be a hexadecimal digit, or it would join the escape.
    EXPECT_EQ(Held(in), "\xA8hi\r");
    MsgStreamReset(in);

    // Announcing the capacity leaves no room for the type byte: refused and dropped.
    PeerSend(B({0xA9, 0x08, 0x00}));
    EXPECT_EQ(MsgStreamReceive(in, port, 2000), -1);
    EXPECT_EQ(in->Length(), 0);
    PeerSend(Cat(B({0xAA, 0x00, 0x02}), "z", B({0x0D})));
    ASSERT_EQ(MsgStreamReceive(in, port, 2000), 0);
    EXPECT_EQ(MsgStreamGetType(in), 18);
    MsgStreamReset(in);

    PeerSend(Cat(B({0xA8, 0x00, 0x03}), "hi", B({'X'})));
    EXPECT_EQ(MsgStreamReceive(in, port, 2000), -6);
    EXPECT_EQ(in->Length(), 0);
}

TEST_F(MsgFrameTest, CapacityLimits) {
    // Five of the 2048 bytes are held back for framing. The binary frame uses four of them, for
    // type, length and CR, which makes 2043 + 4 = 2047 on the wire.
    EXPECT_EQ(MsgStreamFreeSpace(out), 2043);
    std::string big(2043, 'p');
    EXPECT_EQ(StreamWriteString(out, big.c_str()), 0);
    EXPECT_EQ(MsgStreamFreeSpace(out), 0);
    // Filling the stream exactly is no error; the end state appears with the first byte refused.
    EXPECT_EQ(static_cast<CZorOStream*>(out)->GetState() & CZorStream::StateEnd, 0);
    EXPECT_EQ(StreamPutByte(out, 'q'), 2);
    EXPECT_NE(static_cast<CZorOStream*>(out)->GetState() & CZorStream::StateEnd, 0);
    ASSERT_EQ(MsgStreamSendReply(out, port, 2000), 0);
    Bytes frame = PeerRead(2047);
    ASSERT_EQ(frame.size(), 2047u);
    EXPECT_EQ(frame[1], 0x07);
    EXPECT_EQ(frame[2], 0xFC); // 2043 + 1
    EXPECT_EQ(frame.back(), 0x0D);

    // A text frame: type byte, 2044 characters and CR fit; 2045 do not.
    PeerSend(Cat(B({'$'}), std::string(2044, 'a'), B({0x0D, 0x0A})));
    ASSERT_EQ(MsgStreamReceive(in, port, 2000), 0);
    EXPECT_EQ(in->Length(), 2046);
    MsgStreamReset(in);
    PeerSend(Cat(B({'$'}), std::string(2045, 'a'), B({0x0D, 0x0A})));
    // Unlike the oversized binary frame, this fault sticks to the port, so later receives fail as
    // well.
    EXPECT_EQ(MsgStreamReceive(in, port, 2000), -2);
    EXPECT_EQ(MsgStreamReceive(in, port, 2000), -6); // until the port's status is reset
    EXPECT_EQ(PortResetStatus(port), 0);
}

TEST_F(MsgFrameTest, ArgumentsAndEmptyStream) {
    EXPECT_EQ(MsgStreamSetFraming(out, 3), -3);
    EXPECT_EQ(out->GetFraming(), 2);
    EXPECT_EQ(MsgStreamGetType(in), 1);
    CMsgStream s;
    EXPECT_EQ(s.Allocate(0, 2), -6);
    EXPECT_EQ(s.Allocate(2049, 2), -6);
    EXPECT_EQ(s.Allocate(2048, 1), 0);
    EXPECT_EQ(s.GetFraming(), 1);
    EXPECT_EQ(MsgStreamCreate(4096, 2), nullptr);
    StreamWriteString(out, "keep");
    EXPECT_EQ(MsgStreamSend(out, port, 2000, 19), -6);
    EXPECT_EQ(out->Length(), 4); // refused before framing: the payload stays
}

TEST_F(MsgFrameTest, StalledPeerTimesOut) {
    int32_t start = KSGetTicks();
    EXPECT_EQ(MsgStreamReceive(in, port, 0), 3);
    EXPECT_LT(KSGetTicks() - start, 1000);
    PeerSend(B({0xA8, 0x00})); // a frame that stops after its first length byte
    start = KSGetTicks();
    // 3 means that time ran out with the partial frame kept. No reset may come before the rest
    // arrives, or the first two bytes would be lost.
    EXPECT_EQ(MsgStreamReceive(in, port, 200), 3);
    int32_t took = KSGetTicks() - start;
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 3000);
    PeerSend(Cat(B({0x03}), "ok", B({0x0D}))); // the rest completes the held frame
    ASSERT_EQ(MsgStreamReceive(in, port, 2000), 0);
    EXPECT_EQ(Held(in), "\xA8ok\r");
}

TEST_F(MsgFrameTest, TricklingPeerIsReceivedPieceByPiece) {
    Bytes frame = Cat(B({0xA8, 0x00, 0x06}), "slow!", B({0x0D}));
    // Nine bytes sent 15 ms apart take far longer than the 10 ms allowed per receive, so several
    // calls return 3 before the frame is whole.
    std::thread trickle([&] {
        for (uint8_t b : frame) {
            send(peer, &b, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    int r = 3;
    int tries = 0;
    for (; tries < 200 && r == 3; ++tries)
        r = MsgStreamReceive(in, port, 10);
    // Joins before the assertions, because ASSERT_EQ returns on failure, and destroying a thread
    // object that is still joinable ends the program.
    trickle.join();
    ASSERT_EQ(r, 0);
    EXPECT_GT(tries, 1);
    EXPECT_EQ(Held(in), "\xA8slow!\r");
}

TEST_F(MsgFrameTest, PeerClosingMidFrame) {
    PeerSend(Cat(B({0xA8, 0x00, 0x09}), "par", {}));
    close(peer);
    // Keeps TearDown from closing the descriptor a second time.
    peer = -1;
    EXPECT_EQ(MsgStreamReceive(in, port, 2000), -6);
    EXPECT_EQ(MsgStreamReceive(in, port, 2000), -6);
    StreamWriteString(out, "x");
    EXPECT_EQ(MsgStreamSendReply(out, port, 2000), -6);
}

// The acceptance run: a Python client on loopback talks to a small server
// built on these classes in all three framing modes.
const char* kClient = R"PY(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
def expect(data):
    got = b""
    while len(got) < len(data):
        chunk = s.recv(len(data) - len(got))
        if not chunk:
            break
        got += chunk
    if got != data:
        print("expected", data, "got", got)
        sys.exit(1)
s.sendall(b"(eHI\r\n")
expect(b"(HI\r\n" + b")00\r\n")
s.sendall(b"!$eHI\r\n")
expect(b"$HI\r\n" + b"% 0 \r\n")
s.sendall(b"\xa8\x00\x04eHI\r")
expect(b"\xa8\x00\x03HI\r" + b"\xa9\x00\x02\x00\r")
# An over-long frame is refused; the connection goes on.
s.sendall(b"\xa8\xff\xff" + b"\xa8\x00\x03e!\r")
expect(b"\xa8\x00\x02!\r" + b"\xa9\x00\x02\x00\r")
s.close()
)PY";

// Serves one client until a receive gives -6, as on a disconnect, or 50 messages are handled. For
// the request (eHI the type byte and the e are read first, then HI goes back as a reply, followed
// by a status message with the value 0: )00 in mode 0, % 0 in mode 1 and a zero byte in mode 2.
void ServeEcho(int listener) {
    int fd = accept(listener, nullptr, nullptr);
    CSocketPort* port = CreateSocketPort(0, fd, 1);
    CMsgStream* in = MsgStreamCreate(2048, 2);
    CMsgStream* out = MsgStreamCreate(2048, 2);
    for (int handled = 0; handled < 50;) {
        int r = MsgStreamReceive(in, port, 3000);
        if (r == -6)
            break;
        if (r == 0) {
            // The dispatcher's cycle: reply in the request's framing.
            MsgStreamSetFraming(out, in->GetFraming());
            MsgStreamReset(out);
            StreamReadByte(in);
            if (StreamReadByte(in) == 'e') {
                // Stops with one byte left, the CR, because sending adds its own terminator.
                while (MsgStreamAvailable(in) > 1)
                    StreamPutByte(out, StreamReadByte(in));
                MsgStreamSendReply(out, port, 2000);
                StreamWriteUChar(out, 0);
                MsgStreamSendStatus(out, port, 2000);
            }
            ++handled;
        }
        // After a timeout the partial frame must stay for the next call; after a handled message
        // or a refused frame the stream is emptied.
        if (r != 3)
            MsgStreamReset(in);
    }
    MsgStreamDelete(in);
    MsgStreamDelete(out);
    PortDelete(port);
}

TEST(MsgFrameAcceptance, PythonClientExchangesFrames) {
    EnsureKSInit();
    char path[] = "/tmp/msg_client_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_GT(write(fd, kClient, std::strlen(kClient)), 0);
    close(fd);
    uint16_t portNumber = 0;
    // Listening starts before the client runs, so its connection waits in the queue even if the
    // server thread is slow to accept.
    int listener = LoopbackListener(&portNumber);
    ASSERT_GE(listener, 0);
    std::thread server(ServeEcho, listener);
    std::string cmd = std::string("/usr/bin/python3 ") + path + " " + std::to_string(portNumber);
    int status = std::system(cmd.c_str());
    // The client's exit closes the connection, which makes the server's receive return -6 and ends
    // its loop, so the join can return.
    server.join();
    close(listener);
    // Removed before the assertions, so that a failing one does not leave the file behind.
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
