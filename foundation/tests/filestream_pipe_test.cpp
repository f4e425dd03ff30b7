/*
 * Exercises a blocking ring buffer and two streams, one over that buffer and one over a TCP
 * socket. Bytes written on one side must come out in order on the other, in several tests with a
 * second thread as writer or reader, and closing must release a side that waits. The raw pipe
 * returns byte counts or negative codes, while the streams return 0 for a complete transfer and
 * keep the count and error of a partial one.
 */
#include "foundation/filestream/fifo_stream.h"
#include "foundation/filestream/pipe_buffer.h"
#include "foundation/filestream/sock_stream.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// KSInit runs again before each test, so it must return 0 on repeated calls too.
class Pipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KSInit(), 0); }
};

} // namespace

TEST_F(Pipe, CreateRules) {
    CPipeBuffer pipe;
    EXPECT_EQ(pipe.Create(0), -2);
    EXPECT_EQ(pipe.Create(64), 0);
    EXPECT_EQ(pipe.Create(64), -2);
    pipe.Close();
    char byte = 0;
    EXPECT_EQ(pipe.Write(&byte, 1, 0), -2);
    EXPECT_EQ(pipe.Read(&byte, 1, 0), -2);
    EXPECT_EQ(pipe.Create(8), 0); // usable again after closing
}

TEST_F(Pipe, HoldsSizeLessOneAndWrapsAround) {
    CPipeBuffer pipe;
    ASSERT_EQ(pipe.Create(4096), 0);
    std::vector<char> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(pipe.Write(data.data(), 5000, 0), 4095);
    EXPECT_EQ(pipe.GetUsed(), 4095);
    EXPECT_EQ(pipe.GetFreeSpace(), 0);

    std::vector<char> out(5000);
    // After 4000 of the 4095 bytes leave, 95 remain and 4000 places are free. The 905 bytes
    // written next join them, so the second read returns 95 + 905 = 1000.
    EXPECT_EQ(pipe.Read(out.data(), 4000, 0), 4000);
    EXPECT_EQ(pipe.Write(data.data() + 4095, 905, 0), 905); // crosses the end of the ring
    EXPECT_EQ(pipe.Read(out.data() + 4000, 1000, 0), 1000);
    EXPECT_EQ(out, data);
    EXPECT_EQ(pipe.Read(out.data(), 1, 0), 0); // empty, no wait
}

TEST_F(Pipe, TimeOutBoundsTheWholeWrite) {
    CPipeBuffer pipe;
    ASSERT_EQ(pipe.Create(16), 0);
    char block[15] = {};
    ASSERT_EQ(pipe.Write(block, 15, 0), 15);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pipe.Write(block, 1, 100), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(90));

    // WaitForSpace changes the variable passed to it: the 50 ms are used up, so it ends at 0.
    int32_t timeout = 50;
    EXPECT_EQ(pipe.WaitForSpace(timeout), KS_ERR_TIMEOUT);
    EXPECT_EQ(timeout, 0);
}

TEST_F(Pipe, WriterBlocksUntilReaderTakes) {
    CPipeBuffer pipe;
    // The ring holds 31 bytes, so the writer has to wait for the reader many times before all
    // 10000 are through. The pattern repeats after 251 bytes, out of step with the ring size, so
    // lost or swapped pieces show up.
    ASSERT_EQ(pipe.Create(32), 0);
    std::vector<char> data(10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    std::atomic<int> written{0};
    std::thread writer([&] { written = pipe.Write(data.data(), 10000, -1); });
    std::vector<char> out(10000);
    int got = 0;
    while (got < 10000) {
        int r = pipe.Read(out.data() + got, 10000 - got, 2000);
        ASSERT_GT(r, 0);
        got += r;
    }
    writer.join();
    EXPECT_EQ(written, 10000);
    EXPECT_EQ(out, data);
}

TEST_F(Pipe, CloseWakesBlockedSides) {
    CPipeBuffer pipe;
    ASSERT_EQ(pipe.Create(8), 0);
    // Starts at a value that Read must replace. The sleep below gives the reader time to block;
    // should it come late, Read on the closed pipe returns -2 as well.
    std::atomic<int> readResult{1};
    std::thread reader([&] {
        char c;
        readResult = pipe.Read(&c, 1, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pipe.Close();
    reader.join();
    EXPECT_EQ(readResult, -2);
    EXPECT_FALSE(pipe.IsOpen());
}

TEST_F(Pipe, FifoStreamCarriesTypedValues) {
    CZorFifoStream fifo;
    char c = 0;
    EXPECT_EQ(fifo.ReadBlock(&c, 1), -2); // not open
    EXPECT_EQ(fifo.CZorIStream::GetLastError(), -2);
    ASSERT_EQ(fifo.Open(), 0);
    std::thread writer([&] {
        for (int32_t i = 0; i < 3000; ++i)
            fifo.WriteInt(i * 100003);
        fifo.WriteDouble(2.5);
    });
    bool ok = true;
    for (int32_t i = 0; i < 3000 && ok; ++i) {
        int32_t v = 0;
        ok = fifo.ReadInt(&v) == 0 && v == i * 100003;
    }
    double d = 0;
    EXPECT_EQ(fifo.ReadDouble(&d), 0);
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(fifo.Write(&c, -1), -2);
    EXPECT_EQ(fifo.Write(&c, 0), 0);
}

TEST_F(Pipe, FifoReadEndsWhenClosed) {
    CZorFifoStream fifo;
    ASSERT_EQ(fifo.Open(), 0);
    std::atomic<int> result{0};
    std::thread reader([&] {
        char buffer[4];
        result = fifo.ReadBlock(buffer, 4);
    });
    ASSERT_EQ(fifo.Write("ab", 2), 0);
    // Close only once the reader holds the two bytes and waits for the rest.
    for (int i = 0; i < 2000 && fifo.GetPipe().GetUsed() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fifo.GetPipe().Close();
    reader.join();
    // A partial read gives 1 and keeps the pipe's -2 as the last error. On a fifo that was not
    // open, with nothing read, ReadBlock returned -2 itself.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(fifo.CZorIStream::GetLastCount(), 2);
    EXPECT_EQ(fifo.CZorIStream::GetLastError(), -2);
    EXPECT_TRUE(fifo.CZorIStream::HasFailed());
}

TEST_F(Pipe, SocketStreamRoundTripAndPeerClose) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, which lets the system choose a free one; getsockname then reads it back
    // for the client.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);

    CZorSockStream client;
    EXPECT_FALSE(client.IsConnected());
    char c = 0;
    EXPECT_EQ(client.Write(&c, 1), -2);
    // Connect can complete before accept is called, because the listening socket queues the
    // connection. One thread can therefore play both sides.
    ASSERT_EQ(client.Connect(reinterpret_cast<sockaddr*>(&address)), 0);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.Connect(reinterpret_cast<sockaddr*>(&address)), -1);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(listener);
    {
        CZorSockStream server(accepted, true);
        EXPECT_EQ(client.WriteUInt(0x20040625u), 0);
        uint32_t stamp = 0;
        EXPECT_EQ(server.ReadUInt(&stamp), 0);
        EXPECT_EQ(stamp, 0x20040625u);
        EXPECT_EQ(server.WriteString("hello"), 0);
    } // the owning stream closes the accepted socket
    char text[8] = {};
    // Eight bytes are asked for and five arrive before the peer closes, so the result is 1, and
    // the zeros already in text end the string.
    EXPECT_EQ(client.ReadBlock(text, 8), 1);
    EXPECT_EQ(client.CZorIStream::GetLastCount(), 5);
    EXPECT_TRUE(client.CZorIStream::AtEnd());
    EXPECT_STREQ(text, "hello");
}
