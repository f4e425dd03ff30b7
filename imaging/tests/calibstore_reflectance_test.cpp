/*
 * Checks that the reflectance tables survive both ways in and out of a calibration object: the
 * parameter file in flash and the phased table messages of a session. Entry supplies the test
 * values, and the helpers assemble and take apart the bytes by hand, so that a mistake shared by
 * writer and reader still shows. The last entry of a table is neither saved nor sent, so a
 * complete table counts kN - 1 entries. A transfer takes several calls, and the calibration object
 * keeps the phase it has reached between them.
 */
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/tests/users_test_session.h"
#include "imaging/calib_store/reflectance_cal.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

constexpr int32_t kN = CReflectanceCal::kDefaultTableSize;

// Makes values differ between tables at the same index, so that swapped tables show. The largest,
// 3 x 1000 + 1023 = 4023, needs both bytes, so swapped bytes show too.
uint16_t Entry(int table, int32_t i) {
    return uint16_t(table * 1000 + i);
}

// Entries travel with the high byte first.
uint16_t U16At(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// A stored record: calibrated, enabled, colour, then n - 1 entries per table.
Bytes Record(bool colour, int32_t entries = kN - 1) {
    Bytes b = {1, 1, uint8_t(colour)};
    for (int t = 1; t <= (colour ? 3 : 1); ++t)
        for (int32_t i = 0; i < entries; ++i) {
            b.push_back(uint8_t(Entry(t, i) >> 8));
            b.push_back(uint8_t(Entry(t, i)));
        }
    return b;
}

// Writes the version stamp and then the record, past CReflectanceCal::Save, so that a test can
// store a wrong stamp or a short record. A failed ASSERT leaves only this helper.
void WriteFile(uint32_t version, const Bytes& content) {
    CParamFileStream file;
    ASSERT_EQ(file.Open(CReflectanceCal::kFileName, CParamFileStream::Writing), 0);
    ASSERT_EQ(file.WriteUInt(version), 0);
    ASSERT_EQ(file.Write(content.data(), int(content.size())), 0);
    ASSERT_EQ(file.Close(), 0);
}

// Returns the raw file including the four stamp bytes at its front. A file that can't be opened
// gives an empty result, which differs from every expected content here.
Bytes ReadFile() {
    CParamFileStream file;
    Bytes b;
    if (file.Open(CReflectanceCal::kFileName, CParamFileStream::Reading) != 0)
        return b;
    uint8_t c = 0;
    // The length is not known beforehand, so single bytes are read until Read reports something
    // other than success.
    while (file.Read(&c, 1) == 0)
        b.push_back(c);
    return b;
}

bool TablesAreZero(const CReflectanceCal& cal) {
    for (int t = 1; t <= 3; ++t)
        for (int32_t i = 0; i < kN; ++i)
            if (cal.GetTable(t)[i] != 0)
                return false;
    return true;
}

TEST(ReflectanceFile, RecordRoundTripsWithoutTheLastEntry) {
    TestFlash flash;
    ASSERT_TRUE(flash.ok);
    for (bool colour : {false, true}) {
        WriteFile(CReflectanceCal::kFileVersion, Record(colour));
        CReflectanceCal cal;
        cal.GetTable(1)[kN - 1] = 77; // not stored: Load resets it
        ASSERT_TRUE(cal.Load()) << colour;
        EXPECT_TRUE(cal.IsCalibrated());
        EXPECT_TRUE(cal.IsEnabled());
        EXPECT_EQ(cal.IsColor(), colour);
        // A grey record holds the first table only; the other two must come out as zeros.
        for (int t = 1; t <= 3; ++t) {
            const bool stored = t == 1 || colour;
            EXPECT_EQ(cal.GetTable(t)[0], stored ? Entry(t, 0) : 0) << t;
            EXPECT_EQ(cal.GetTable(t)[kN - 2], stored ? Entry(t, kN - 2) : 0) << t;
            EXPECT_EQ(cal.GetTable(t)[kN - 1], 0) << t;
        }
        // Saving what was loaded must give the same bytes again: the stamp with its high byte
        // first, then the record as it was written.
        ASSERT_TRUE(cal.Save());
        Bytes expected = {0x20, 0x04, 0x06, 0x25};
        Bytes record = Record(colour);
        expected.insert(expected.end(), record.begin(), record.end());
        EXPECT_EQ(ReadFile(), expected) << colour;
    }

    // Uncalibrated: the one byte, whatever the tables hold.
    CReflectanceCal blank;
    blank.GetTable(1)[3] = 9;
    ASSERT_TRUE(blank.Save());
    EXPECT_EQ(ReadFile(), (Bytes{0x20, 0x04, 0x06, 0x25, 0}));
}

TEST(ReflectanceFile, MissingForeignOrDamagedFileLeavesItReset) {
    TestFlash flash;
    ASSERT_TRUE(flash.ok);
    CReflectanceCal cal;
    EXPECT_FALSE(cal.Load()); // no file yet
    struct Case {
        const char* what;
        uint32_t version;
        Bytes content;
    } cases[] = {
        {"foreign stamp", 0x20040626, Record(false)},
        {"truncated table", CReflectanceCal::kFileVersion, Record(true, 700)},
        {"no flags", CReflectanceCal::kFileVersion, Bytes{1}},
    };
    // The truncated record has 3 x 700 = 2100 entries where 3 x 1023 are due. Two tables are read
    // in full and the third ends after 54 entries, so the failure comes when flags and tables are
    // already filled and must be cleared again.
    for (const Case& c : cases) {
        // Start from a loaded calibration so that a reset shows.
        WriteFile(CReflectanceCal::kFileVersion, Record(true));
        ASSERT_TRUE(cal.Load());
        WriteFile(c.version, c.content);
        EXPECT_FALSE(cal.Load()) << c.what;
        EXPECT_FALSE(cal.IsCalibrated()) << c.what;
        EXPECT_FALSE(cal.IsEnabled()) << c.what;
        EXPECT_TRUE(TablesAreZero(cal)) << c.what;
    }
}

// The reply of SendTables: size, phase, position and the entries.
struct Part {
    // The full table length kN, one more than the number of entries that are sent.
    int32_t size = 0;
    int phase = 0;
    // Index in the table of the part's first entry, not a byte offset.
    int32_t position = 0;
    std::vector<uint16_t> entries;
};

// Layout of a reply: size in bytes 0 to 3, phase in byte 4, position in bytes 5 to 8, then two
// bytes per entry. The header is read without a length check, so the reply must hold at least nine
// bytes.
Part Parse(const CMsgStream& reply) {
    const uint8_t* m = reply.Message();
    Part p;
    p.size = int32_t(U32At(Bytes(m, m + 4), 0));
    p.phase = m[4];
    p.position = int32_t(U32At(Bytes(m + 5, m + 9), 0));
    // The test on at + 1 keeps a lone last byte from being read as half an entry.
    for (int at = 9; at + 1 < reply.Length(); at += 2)
        p.entries.push_back(U16At(m + at));
    return p;
}

class ReflectanceTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        request.Allocate(CMsgStream::MAX_CAPACITY, 2);
        // Too small for a whole table on purpose of the resume test: 9 header bytes and 1023 x 2
        // bytes of entries make 2055.
        reply.Allocate(2048, 2);
        state.request = &request;
        state.reply = &reply;
    }
    // The whole transfer, one SendTables call per reply, until the phase is back at 0.
    std::vector<Part> SendAll(CReflectanceCal& cal) {
        std::vector<Part> parts;
        // The phase is tested after the call, since it is 0 both before the first part and after
        // the last. The limit of 100 parts ends the loop if a transfer never finishes.
        do {
            reply.Reset();
            EXPECT_EQ(cal.SendTables(&state), 1);
            parts.push_back(Parse(reply));
        } while (cal.GetTransferPhase() != 0 && parts.size() < 100);
        return parts;
    }
    bool Receive(CReflectanceCal& cal, const Bytes& body) {
        request.Reset();
        request.Write(body.data(), int(body.size()));
        request.Write("\r", 1); // the frame's end byte stays in a received request
        return cal.ReceiveTables(&state);
    }
    // Builds a request body. The position says where the entries are to be stored and from says
    // which Entry values are sent, so a test can make the two differ.
    static Bytes Phase(int phase, int32_t position, int32_t from, int32_t count, bool colour = false) {
        Bytes b;
        b.push_back(uint8_t(phase));
        // Phase 1 carries the three flags, calibrated, enabled and colour, in place of a position;
        // its entries start at index 0 and the position argument is ignored.
        if (phase == 1) {
            for (uint8_t v : {uint8_t(1), uint8_t(1), uint8_t(colour)})
                b.push_back(v);
        } else {
            AppendU32(b, uint32_t(position));
        }
        for (int32_t i = from; i < from + count; ++i) {
            b.push_back(uint8_t(Entry(phase, i) >> 8));
            b.push_back(uint8_t(Entry(phase, i)));
        }
        return b;
    }

    CMsgStream request, reply;
    TMState state;
};

TEST_F(ReflectanceTransfer, TablesGoOutInResumablePartsThroughEveryPhase) {
    for (bool colour : {false, true}) {
        CReflectanceCal cal;
        cal.SetColor(colour);
        for (int t = 1; t <= 3; ++t)
            for (int32_t i = 0; i < kN; ++i)
                cal.GetTable(t)[i] = Entry(t, i);
        const std::vector<Part> parts = SendAll(cal);
        EXPECT_EQ(cal.GetTransferPhase(), 0);
        std::vector<uint16_t> got[4];
        int lastPhase = 1;
        for (const Part& p : parts) {
            EXPECT_EQ(p.size, kN);
            EXPECT_GE(p.phase, lastPhase);
            lastPhase = p.phase;
            // What has been collected for a phase is also the index at which its next part must
            // start, so a gap or an overlap fails here.
            EXPECT_EQ(p.position, int32_t(got[p.phase].size())) << "parts continue where the last ended";
            got[p.phase].insert(got[p.phase].end(), p.entries.begin(), p.entries.end());
        }
        EXPECT_GT(parts.size(), 1u) << "1023 entries do not fit one reply";
        EXPECT_EQ(lastPhase, colour ? 3 : 1);
        for (int t = 1; t <= 3; ++t) {
            if (t > 1 && !colour) {
                EXPECT_TRUE(got[t].empty());
                continue;
            }
            ASSERT_EQ(got[t].size(), size_t(kN - 1)) << t;
            EXPECT_EQ(got[t].front(), Entry(t, 0));
            EXPECT_EQ(got[t].back(), Entry(t, kN - 2));
        }
        // A new transfer starts over.
        reply.Reset();
        cal.SendTables(&state);
        EXPECT_EQ(Parse(reply).phase, 1);
        EXPECT_EQ(Parse(reply).position, 0);
    }
}

TEST_F(ReflectanceTransfer, ColourCompletesAfterTheThirdTable) {
    // A grey table completes only in one phase-1 request of 1023 entries, more than a request
    // of a session holds: what fits is stored, and the transfer is not complete.
    CReflectanceCal cal;
    // Four bytes go to the phase and the three flags and one to the end byte; each entry takes
    // two.
    constexpr int32_t kFits = (CMsgStream::MAX_CAPACITY - 5 - 4 - 1) / 2;
    EXPECT_FALSE(Receive(cal, Phase(1, 0, 0, kFits)));
    // The flags take effect with the first request, although the transfer is incomplete.
    EXPECT_TRUE(cal.IsCalibrated());
    EXPECT_TRUE(cal.IsEnabled());
    EXPECT_EQ(cal.GetTable(1)[kFits - 1], Entry(1, kFits - 1));
    EXPECT_EQ(cal.GetTable(1)[kFits], 0);
    // Colour tables are not taken for a grey calibration.
    EXPECT_FALSE(Receive(cal, Phase(2, 0, 0, 10)));
    EXPECT_EQ(cal.GetTable(2)[0], 0);

    CReflectanceCal colour;
    // Only 100 entries of the first table are sent: with colour set, completion hangs on the end
    // of the third table. The second table ends exactly at 600 + 423 = 1023 entries and still
    // returns false.
    EXPECT_FALSE(Receive(colour, Phase(1, 0, 0, 100, true)));
    EXPECT_FALSE(Receive(colour, Phase(2, 0, 0, 600)));
    EXPECT_FALSE(Receive(colour, Phase(2, 600, 600, kN - 1 - 600)));
    EXPECT_FALSE(Receive(colour, Phase(3, 0, 0, 500)));
    EXPECT_TRUE(Receive(colour, Phase(3, 500, 500, kN - 1 - 500)));
    EXPECT_EQ(colour.GetTable(2)[kN - 2], Entry(2, kN - 2));
    EXPECT_EQ(colour.GetTable(3)[499], Entry(3, 499));
    EXPECT_EQ(colour.GetTable(3)[500], Entry(3, 500));
    // One entry too many runs to the end of the table: no longer "entries up to n - 2".
    EXPECT_FALSE(Receive(colour, Phase(3, 1000, 1000, 24)));
    EXPECT_EQ(colour.GetTable(3)[kN - 1], Entry(3, kN - 1));
}

TEST_F(ReflectanceTransfer, PositionsOutsideTheTableAreRefused) {
    CReflectanceCal cal;
    // A first request with flags and no entries opens phases 2 and 3 for colour and leaves all
    // tables at zero, so a stray write shows below.
    ASSERT_FALSE(Receive(cal, Phase(1, 0, 0, 0, true)));
    // Covers both sides of the range and the extremes, where adding an entry index to the position
    // would overflow.
    for (int32_t position : {-1, kN, INT_MAX, INT_MIN}) {
        EXPECT_FALSE(Receive(cal, Phase(2, position, 0, 20))) << position;
        EXPECT_FALSE(Receive(cal, Phase(3, position, 0, 20))) << position;
    }
    EXPECT_TRUE(TablesAreZero(cal));
    // Entries past the end of the table are dropped, not stored.
    EXPECT_FALSE(Receive(cal, Phase(2, kN - 2, 0, 50)));
    EXPECT_EQ(cal.GetTable(2)[kN - 1], Entry(2, 1));
    // Unknown phases store nothing.
    EXPECT_FALSE(Receive(cal, Phase(4, 0, 0, 5)));
    EXPECT_FALSE(Receive(cal, Phase(0, 0, 0, 5)));
    // The request then holds nothing but the end byte.
    EXPECT_FALSE(Receive(cal, Bytes{}));
}

TEST(ReflectanceFile, ApplicationSaveWritesTheCameraCalibration) {
    TestFlash flash;
    ASSERT_TRUE(flash.ok);
    // This object is shared by the whole program. Loading from a flash without a file fails and
    // leaves it uncalibrated, so the save hook is expected to write the one-byte record.
    EXPECT_FALSE(GetReflectanceCal().Load());
    ASSERT_EQ(RunSaveHooks(), 0);
    EXPECT_EQ(ReadFile(), (Bytes{0x20, 0x04, 0x06, 0x25, 0}));
}

} // namespace
