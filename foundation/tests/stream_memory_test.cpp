/*
 * Exercises the streams that keep their bytes in memory: one that queues written bytes for later
 * reading, a pair over a caller's fixed block, and one that merely counts. The queue tests write
 * generated bytes, take them back by reading or moving, and check after the steps that the held
 * length equals what went in minus what came out. The fixed-block tests pin the result codes for
 * data that does not fit or is not there, and that a refused call changes nothing. The counting
 * test ties these together: its count sizes the block that the raw output fills and the raw input
 * then reads to the last byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/stream_test_devices.h"

namespace {

// Successive bytes differ by 7 modulo 256, so the sequence passes through 256 distinct values
// before it repeats, and a lost or doubled byte shifts what follows. With seed 0, index 40 gives
// 280 & 0xFF = 24.
std::string Pattern(int n, int seed = 0) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 7 + seed) & 0xFF));
    return s;
}

TEST(StreamPieceTable, ChunksAreFreedAsTheyAreRead) {
    CPieceTableStream s;
    const std::string data = Pattern(3000);
    EXPECT_EQ(s.Write(data.data(), 3000), 0);
    // The stream has an input and an output side, so the call names the side whose last count is
    // wanted.
    EXPECT_EQ(s.CZorOStream::GetLastCount(), 3000);
    EXPECT_EQ(s.GetLength(), 3000u);

    std::string got(1500, '\0');
    EXPECT_EQ(s.Read(got.data(), 1500), 0);
    EXPECT_EQ(got, data.substr(0, 1500));
    EXPECT_EQ(s.GetLength(), 1500u);

    // Asks for 100 bytes more than the 1500 still held. The read hands over what there is, returns
    // 1, and leaves the real amount in the input side's last count.
    got.assign(1600, '\0');
    EXPECT_EQ(s.Read(got.data(), 1600), 1); // short read
    EXPECT_EQ(s.CZorIStream::GetLastCount(), 1500);
    EXPECT_EQ(got.substr(0, 1500), data.substr(1500));
    EXPECT_TRUE(s.CZorIStream::IsGood()); // an empty table sets no state bit
    EXPECT_EQ(s.GetLength(), 0u);
}

TEST(StreamPieceTable, ReadFromEmptyAndInterleavedUse) {
    CPieceTableStream s;
    char buf[16];
    EXPECT_EQ(s.ReadBlock(buf, 4), 1);
    EXPECT_EQ(s.CZorIStream::GetLastCount(), 0);
    EXPECT_TRUE(s.CZorIStream::IsGood());

    s.Write("0123456789", 10);
    s.Read(buf, 4);
    s.Write("abcde", 5);
    // 10 written, 4 read, 5 written leaves 11, and the next read has to cross the seam between the
    // two writes.
    EXPECT_EQ(s.GetLength(), 11u);
    EXPECT_EQ(s.Read(buf, 11), 0);
    EXPECT_EQ(std::string(buf, 11), "456789abcde");
}

TEST(StreamPieceTable, RandomInterleavingKeepsOrder) {
    // The fixed seed makes a failure repeat with the same sequence of sizes.
    std::mt19937 rng(9);
    CPieceTableStream s;
    std::string expected, got;
    int written = 0;
    for (int i = 0; i < 2000; ++i) {
        if (rng() % 2) {
            // Sizes run from 0 to 2999, so empty writes occur too. Seeding with the running total
            // makes the chunks start at different byte values.
            std::string chunk = Pattern(rng() % 3000, written);
            written += static_cast<int>(chunk.size());
            ASSERT_EQ(s.Write(chunk.data(), static_cast<int>(chunk.size())), 0);
            expected += chunk;
        } else {
            std::string buf(rng() % 3000, '\0');
            // The result is ignored because a short read is normal here; only the last count tells
            // how much of the buffer is real data.
            s.Read(buf.data(), static_cast<int>(buf.size()));
            got.append(buf.data(), s.CZorIStream::GetLastCount());
        }
        // Holds after every step, whichever branch ran: the stream contains exactly the bytes
        // written and not yet read.
        ASSERT_EQ(s.GetLength(), expected.size() - got.size());
    }
    std::string rest(s.GetLength(), '\0');
    s.Read(rest.data(), static_cast<int>(rest.size()));
    EXPECT_EQ(got + rest, expected);
}

TEST(StreamPieceTable, CopyMoveAndAppendBetweenStreams) {
    CPieceTableStream source;
    const std::string data = Pattern(2500);
    source.Write(data.data(), 2500);

    TestOutStream copy(2);
    copy << source;
    EXPECT_EQ(copy.bytes, data);
    EXPECT_EQ(source.GetLength(), 2500u); // not consumed

    TestOutStream moved(2);
    // MoveTo returns false when the full amount went across and true when it stopped early. Of
    // 2500 bytes 2000 leave, so the next call for 1000 can move only 500 and returns true.
    EXPECT_FALSE(source.MoveTo(moved, 2000));
    EXPECT_EQ(moved.bytes, data.substr(0, 2000));
    EXPECT_EQ(source.GetLength(), 500u);
    EXPECT_TRUE(source.MoveTo(moved, 1000)); // only 500 were held
    EXPECT_EQ(moved.bytes, data);

    CPieceTableStream target;
    TestInStream in(2, data);
    // AppendFrom follows the same convention: 2100 of the 2500 source bytes arrive in full, then a
    // request for 1000 finds just 400.
    EXPECT_FALSE(target.AppendFrom(in, 2100));
    EXPECT_EQ(target.GetLength(), 2100u);
    EXPECT_TRUE(target.AppendFrom(in, 1000)); // the source ends first
    EXPECT_EQ(target.GetLength(), 2500u);
    std::string all(2500, '\0');
    target.Read(all.data(), 2500);
    EXPECT_EQ(all, data);
}

// Output device that fails after taking a given number of bytes.
class FailingOut : public CZorOStream {
public:
    explicit FailingOut(int room) : CZorOStream(2), m_room(room) {}
    // Takes a block whole or not at all. A block larger than the remaining room leaves both the
    // collected bytes and the room as they were, and marks the stream failed.
    int Write(const void* buffer, int n) override {
        if (n > m_room) {
            m_lastError = -100;
            m_lastCount = 0;
            SetState(StateFailed);
            return -100;
        }
        m_room -= n;
        bytes.append(static_cast<const char*>(buffer), n);
        m_lastCount = n;
        return 0;
    }
    std::string bytes;

private:
    int m_room;
};

TEST(StreamPieceTable, FailedTargetKeepsTheUnsentBytes) {
    CPieceTableStream source;
    const std::string data = Pattern(3000);
    source.Write(data.data(), 3000);
    FailingOut out(1500);
    EXPECT_TRUE(source.MoveTo(out, 3000));
    // The data is offered in pieces: the first 1024 bytes fit and leave room for 476, so the next
    // piece is refused whole. The refused bytes must stay in the source, 3000 - 1024 = 1976 of
    // them.
    EXPECT_EQ(out.bytes, data.substr(0, 1024));
    EXPECT_EQ(source.GetLength(), 3000u - 1024u);

    CPieceTable table;
    TestInStream failing(2, "abc");
    // The test device's ReadBlock does not look at the state and still delivers 2 bytes, so the -1
    // below stems from the failed bit alone.
    failing.SetState(CZorStream::StateFailed);
    EXPECT_EQ(table.ReadFrom(failing, 2), -1);
    EXPECT_EQ(table.GetLength(), 2u); // what arrived stays
}

TEST(StreamPieceTable, TypedValuesAndNegativeSizes) {
    CPieceTableStream s;
    s.WriteInt(-7);
    s.WriteDouble(0.5);
    // 4 bytes for the int and 8 for the double. The negative sizes below must leave this length
    // alone, and the values must still read back afterwards.
    EXPECT_EQ(s.GetLength(), 12u);
    EXPECT_EQ(s.Write("x", -1), -2);
    EXPECT_EQ(s.CZorOStream::GetLastError(), -2);
    char buf[4];
    EXPECT_EQ(s.ReadBlock(buf, -1), -2);
    EXPECT_EQ(s.CZorIStream::GetLastError(), -2);
    EXPECT_EQ(s.GetLength(), 12u);
    std::int32_t i = 0;
    double d = 0;
    EXPECT_EQ(s.ReadInt(&i), 0);
    EXPECT_EQ(s.ReadDouble(&d), 0);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(d, 0.5);
}

TEST(StreamRawMemory, OutputRefusesWhatDoesNotFit) {
    unsigned char block[8] = {};
    CZorRawOutStream out(block, sizeof block);
    EXPECT_EQ(out.WriteInt(0x01020304), 0);
    EXPECT_EQ(out.WriteInt(0x05060708), 0);
    // The block is full after two 4-byte values. The refusal shows in the result, last error and
    // count, while the stream stays good and its length stays 8.
    EXPECT_EQ(out.WriteInt(9), -5);
    EXPECT_EQ(out.GetLastError(), -5);
    EXPECT_EQ(out.GetLastCount(), 0);
    EXPECT_TRUE(out.IsGood());
    EXPECT_EQ(out.GetLength(), 8);
    // In this mode the most significant byte goes first: 0x01020304 is stored as 1, 2, 3, 4.
    const unsigned char expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(block, expected, 8), 0);
    EXPECT_EQ(out.Write(block, -1), -2);

    // A null block is refused with -2 even though the stated size would leave room.
    CZorRawOutStream none(nullptr, 10);
    EXPECT_EQ(none.PutChar('a'), -2);
    EXPECT_EQ(none.GetLastError(), -2);
}

TEST(StreamRawMemory, InputRefusesAShortBlockWithoutConsumingIt) {
    const char block[6] = {1, 2, 3, 4, 5, 6};
    CZorRawInStream in(block, sizeof block);
    std::int32_t v = 0;
    EXPECT_EQ(in.ReadInt(&v), 0);
    EXPECT_EQ(v, 0x01020304);
    EXPECT_FALSE(in.AtEnd());
    // Needs 4 bytes with 2 left. Nothing is consumed and v keeps its old value, so the 2-byte read
    // further down still succeeds, even though AtEnd already reports true.
    EXPECT_EQ(in.ReadInt(&v), -3);
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(in.GetLastError(), -3);
    EXPECT_EQ(in.GetLastCount(), 0);
    EXPECT_EQ(v, 0x01020304);
    EXPECT_EQ(in.GetRemaining(), 2);
    std::int16_t s = 0;
    EXPECT_EQ(in.ReadShort(&s), 0);
    EXPECT_EQ(s, 0x0506);
    EXPECT_EQ(in.ReadBlock(&s, -1), -2);
    // The short read is remembered as the end of the data, not as a failure.
    EXPECT_EQ(in.GetState(), int(CZorStream::StateEnd));
}

TEST(StreamRawMemory, CountingStreamSizesARecordForTheRawStreams) {
    auto writeRecord = [](CZorOStream& s) {
        s.WriteInt(123);
        s.WriteDouble(-1.25);
        s.WriteString("name");
        s.WriteInt64(-1);
    };
    CZorCountingStream counter;
    writeRecord(counter);
    // The string adds 4, its characters alone, with neither a terminator nor a length. A reader
    // therefore has to know the size, as the Read of 4 below does.
    EXPECT_EQ(counter.GetCount(), 4 + 8 + 4 + 8);
    EXPECT_EQ(counter.Write("x", -1), -2);
    EXPECT_EQ(counter.GetCount(), 24);

    std::vector<char> block(counter.GetCount());
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    writeRecord(out);
    EXPECT_EQ(out.GetLength(), counter.GetCount());
    EXPECT_TRUE(out.IsGood());

    CZorRawInStream in(block.data(), static_cast<int>(block.size()));
    std::int32_t i = 0;
    double d = 0;
    // Zeroed and one byte longer than the text, so the 4 characters read are followed by a
    // terminator for the comparison.
    char name[5] = {};
    std::int64_t l = 0;
    EXPECT_EQ(in.ReadInt(&i), 0);
    EXPECT_EQ(in.ReadDouble(&d), 0);
    EXPECT_EQ(in.Read(name, 4), 0);
    EXPECT_EQ(in.ReadInt64(&l), 0);
    EXPECT_EQ(i, 123);
    EXPECT_EQ(d, -1.25);
    EXPECT_STREQ(name, "name");
    EXPECT_EQ(l, -1);
    EXPECT_EQ(in.GetRemaining(), 0);
}

} // namespace
