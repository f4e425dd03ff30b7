/*
 * Checks compression through CGZStream against devices held in memory. Data written goes through
 * zlib into a MemoryOut, whose bytes are then read back by stock zlib or, through a MemoryIn, by a
 * second stream. The devices log the size of each transfer and can run short, which exposes the
 * stream's buffering and its error reports. Compressed bytes are complete only after Finish or the
 * destructor, so the tests look at them no earlier.
 */
#include "foundation/filestream/gz_stream.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Output device that keeps what it is given, records each write's size and, like a
// full flash, takes only up to a capacity (failure bit, last error -8).
class MemoryOut : public CZorOStream {
public:
    explicit MemoryOut(size_t capacity = SIZE_MAX) : CZorOStream(ModeBinary), m_capacity(capacity) {}
    int Write(const void* buffer, int n) override {
        if (n <= 0) {
            m_lastCount = 0;
            return ErrBadArgument;
        }
        m_lastError = 0;
        // bytes never grows past m_capacity, so this cannot wrap. With a capacity of 5000 and 4096
        // bytes kept, room is 904, and a write of 2048 keeps 904 and fails.
        size_t room = m_capacity - bytes.size();
        size_t k = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
        bytes.append(static_cast<const char*>(buffer), k);
        // Logs the size asked for, not the size kept, so a cut-off write still appears at its full
        // length.
        writes.push_back(n);
        m_lastCount = static_cast<int>(k);
        if (k < static_cast<size_t>(n)) {
            m_state |= StateFailed;
            m_lastError = -8;
            return 1;
        }
        return 0;
    }
    std::string bytes;
    std::vector<int> writes;

private:
    size_t m_capacity;
};

class MemoryIn : public CZorIStream {
public:
    explicit MemoryIn(std::string data) : CZorIStream(ModeBinary), m_data(std::move(data)) {}
    int ReadBlock(void* buffer, int n) override {
        m_lastError = 0;
        size_t k = m_data.size() - m_pos;
        if (k > static_cast<size_t>(n))
            k = static_cast<size_t>(n);
        std::memcpy(buffer, m_data.data() + m_pos, k);
        m_pos += k;
        m_lastCount = static_cast<int>(k);
        reads.push_back(n);
        if (k < static_cast<size_t>(n)) {
            m_state |= StateEnd;
            return 1;
        }
        return 0;
    }
    std::vector<int> reads;

private:
    std::string m_data;
    size_t m_pos = 0;
};

// Bytes zlib cannot shrink, so the compressed size is predictable.
std::string Noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run. The top
        // byte varies best in this kind of generator.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string Compress(const std::string& plain) {
    MemoryOut out;
    CGZStream gz;
    EXPECT_EQ(gz.AttachOutput(&out, -1), 0);
    EXPECT_EQ(gz.Write(plain.data(), static_cast<int>(plain.size())), 0);
    EXPECT_EQ(gz.Finish(), 0);
    return out.bytes;
}

} // namespace

// The input is 13000 bytes, so thirteen writes of 1000 use it up exactly; a total that is not a
// multiple of 1000 would make the last write read past the end. The noise alone fills four pieces
// of 2048 (8192 bytes) and starts a fifth.
TEST(GZStream, WritesZlibFormatInWholeBufferPieces) {
    const std::string plain = Noise(10000) + std::string(3000, 'a');
    MemoryOut out;
    CGZStream gz;
    ASSERT_EQ(gz.AttachOutput(&out, Z_DEFAULT_COMPRESSION), 0);
    EXPECT_EQ(gz.GetGzMode(), CGZStream::Compressing);
    for (size_t at = 0; at < plain.size(); at += 1000)
        ASSERT_EQ(gz.Write(plain.data() + at, 1000), 0);
    EXPECT_EQ(gz.CZorOStream::GetLastCount(), 1000);
    EXPECT_EQ(gz.Finish(), 0);
    EXPECT_EQ(gz.GetGzMode(), CGZStream::Idle);

    ASSERT_GE(out.writes.size(), 5u);
    for (size_t i = 0; i + 1 < out.writes.size(); ++i)
        EXPECT_EQ(out.writes[i], 2048) << i;
    EXPECT_LE(out.writes.back(), 2048);

    // Stock zlib reads it back: a zlib header (not gzip) and the original bytes.
    ASSERT_GE(out.bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(out.bytes[0]), 0x78);
    // The spare bytes let slightly overlong output decompress and then fail the comparison. length
    // goes in as the buffer size and comes back as the decompressed size.
    std::vector<Bytef> plainBack(plain.size() + 16);
    uLongf length = plainBack.size();
    ASSERT_EQ(uncompress(plainBack.data(), &length, reinterpret_cast<const Bytef*>(out.bytes.data()),
                         out.bytes.size()),
              Z_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plainBack.data()), length), plain);
}

TEST(GZStream, ReadsBackTypedValuesAndStopsAtTheEnd) {
    MemoryOut out;
    {
        CGZStream gz;
        ASSERT_EQ(gz.AttachOutput(&out, 9), 0);
        gz.WriteUInt(0x20050614u);
        gz.WriteDouble(-1.25);
        gz.WriteString("tail");
    } // the destructor finishes the stream
    MemoryIn in(out.bytes);
    CGZStream gz;
    ASSERT_EQ(gz.AttachInput(&in), 0);
    EXPECT_EQ(gz.AttachOutput(&out, 1), -1); // busy decompressing
    uint32_t stamp = 0;
    double d = 0;
    EXPECT_EQ(gz.ReadUInt(&stamp), 0);
    EXPECT_EQ(gz.ReadDouble(&d), 0);
    EXPECT_EQ(stamp, 0x20050614u);
    EXPECT_EQ(d, -1.25);
    // Zero-filled, so the four bytes read form a terminated string. Of the 4 + 8 + 4 bytes
    // written, twelve are already consumed, which shows that WriteString stored neither a length
    // nor a terminator.
    char text[16] = {};
    EXPECT_NE(gz.ReadBlock(text, 16), 0); // short read is never complete
    EXPECT_EQ(gz.CZorIStream::GetLastCount(), 4);
    EXPECT_TRUE(gz.CZorIStream::AtEnd());
    EXPECT_FALSE(gz.CZorIStream::HasFailed());
    EXPECT_TRUE(gz.HasReachedEnd());
    EXPECT_STREQ(text, "tail");
    for (int n : in.reads)
        EXPECT_EQ(n, 2048);
    EXPECT_EQ(gz.Finish(), 0);
    EXPECT_EQ(gz.AttachInput(&in), 0); // attachable again after finishing
}

TEST(GZStream, ModeAndArgumentRules) {
    MemoryOut out; // outlives the stream, whose destructor still finishes into it
    CGZStream gz;
    char c = 0;
    EXPECT_EQ(gz.ReadBlock(&c, 1), -1);
    EXPECT_EQ(gz.Write(&c, 1), -1);
    EXPECT_EQ(gz.AttachInput(nullptr), -1);
    EXPECT_EQ(gz.AttachOutput(nullptr, 6), -1);
    EXPECT_EQ(gz.AttachOutput(&out, 42), Z_STREAM_ERROR); // bad level: zlib's own code
    EXPECT_EQ(gz.GetGzMode(), CGZStream::Idle);
    ASSERT_EQ(gz.AttachOutput(&out, 6), 0);
    MemoryIn in("");
    EXPECT_EQ(gz.AttachInput(&in), -1);
    EXPECT_EQ(gz.Write(&c, 0), 0);
    EXPECT_EQ(gz.ReadBlock(&c, 1), -1);
}

TEST(GZStream, TruncatedAndDamagedInput) {
    const std::string plain = Noise(6000);
    const std::string packed = Compress(plain);
    std::string buffer(plain.size(), '\0');
    {
        // AtEnd tells that the device ran dry, while HasReachedEnd stays false because the
        // compressed data stopped before its own end.
        MemoryIn in(packed.substr(0, packed.size() / 2));
        CGZStream gz;
        ASSERT_EQ(gz.AttachInput(&in), 0);
        EXPECT_NE(gz.ReadBlock(buffer.data(), static_cast<int>(plain.size())), 0);
        EXPECT_LT(gz.CZorIStream::GetLastCount(), static_cast<int>(plain.size()));
        EXPECT_TRUE(gz.CZorIStream::AtEnd()); // the file's own end of data
        EXPECT_FALSE(gz.HasReachedEnd());
    }
    {
        std::string damaged = packed;
        // A zlib header is valid when its two bytes, taken as a big-endian number, divide by 31.
        // The default level's 0x789C is 31 * 996; this turns it into 0x78C6, which leaves 11.
        damaged[1] ^= 0x5A; // header check fails
        MemoryIn in(damaged);
        CGZStream gz;
        ASSERT_EQ(gz.AttachInput(&in), 0);
        EXPECT_EQ(gz.ReadBlock(buffer.data(), 100), Z_DATA_ERROR);
        EXPECT_TRUE(gz.CZorIStream::HasFailed());
        EXPECT_EQ(gz.CZorIStream::GetLastError(), Z_DATA_ERROR);
    }
}

TEST(GZStream, FullOutputIsReportedNotSwallowed) {
    const std::string plain = Noise(100000);
    // Two pieces of 2048 fit, then 904 bytes of the third, so the device fails long before the
    // input is used up. Finish must repeat the error.
    MemoryOut out(5000);
    CGZStream gz;
    ASSERT_EQ(gz.AttachOutput(&out, -1), 0);
    EXPECT_EQ(gz.Write(plain.data(), static_cast<int>(plain.size())), -8);
    EXPECT_LT(gz.CZorOStream::GetLastCount(), static_cast<int>(plain.size()));
    EXPECT_TRUE(gz.CZorOStream::HasFailed());
    EXPECT_EQ(gz.Finish(), -8);

    // A failure in the very last piece, written only at the finish, is reported too.
    const std::string small = Noise(1000);
    // The compressed noise stays below one piece of 2048, so Write succeeds without touching the
    // device, and the limit of 500 is first met in Finish.
    MemoryOut tight(500);
    CGZStream last;
    ASSERT_EQ(last.AttachOutput(&tight, -1), 0);
    EXPECT_EQ(last.Write(small.data(), static_cast<int>(small.size())), 0);
    EXPECT_TRUE(tight.writes.empty());
    EXPECT_EQ(last.Finish(), -8);
}
