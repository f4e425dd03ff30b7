/*
 * Drives the path-based file calls end to end on a small flash held in memory and compares result
 * codes, file contents, free space and erase counts with expected values. The drive table behind
 * the calls is global, so tests call Init() at the start to begin clean and again at the end to
 * let go of their memory. What must survive is checked after a remount of the same memory, when
 * the tree has to come from the flash and not from the old state in RAM. Within a test the steps
 * build on each other, so their order matters.
 */
#include "platform/flashfs/tests/flash_fs_test_util.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace flashfs {
namespace {

using test::ReadFile;
using test::WriteFile;

// gtest builds a new fixture for each test, so each one starts from its own formatted, empty
// flash.
class FlashFsOps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mem.Create(test::kSmallUnit, test::kSmallUnits), kFlashMemOk);
        Init();
        // The failed Mount is a needed step: it ties the memory to drive 0, and Format takes only
        // the drive number.
        ASSERT_EQ(Mount(0, &mem), kFsErrNotFormatted);
        ASSERT_EQ(Format(0), kFsOk);
    }
    // Runs before mem is destroyed, so the drive does not keep a pointer to a dead device.
    void TearDown() override { Init(); }
    // Open files do not stop the unmount; some tests rely on that to drop a handle without closing
    // it.
    void Remount() {
        ASSERT_EQ(Unmount(0), kFsOk);
        ASSERT_EQ(Mount(0, &mem), kFsOk);
    }
    FlashMemory mem;
};

TEST(FlashFsMount, BlankAndJunkMemoryNeedFormat) {
    FlashMemory mem;
    ASSERT_EQ(mem.Create(test::kSmallUnit, test::kSmallUnits), kFlashMemOk);
    Init();
    // Before any Mount the drive has no device, which is a different answer from a device without
    // a file system.
    EXPECT_EQ(DriveState(0), kFsErrDrive);
    EXPECT_EQ(Mount(0, &mem), kFsErrNotFormatted);
    EXPECT_EQ(DriveState(0), kFsErrNotFormatted);
    EXPECT_EQ(MakeDir("/x"), kFsErrNotFormatted);
    // Overwrites each seventh byte with the low byte of its index, giving memory that is neither
    // erased nor a valid volume.
    for (size_t i = 0; i < mem.Size(); i += 7)
        mem.Data()[i] = uint8_t(i);
    // Drops the first mount attempt so that the next Mount looks at the junk afresh.
    Init();
    EXPECT_EQ(Mount(0, &mem), kFsErrNotFormatted);
    EXPECT_EQ(Format(0), kFsOk);
    EXPECT_EQ(DriveState(0), kFsOk);
    EXPECT_EQ(Mount(0, &mem), kFsErrMounted);
    Init();
}

// One table covers the error codes. The cases share the drive and run from top to bottom, so a new
// case must fit the state left by those above it.
TEST_F(FlashFsOps, ResultCodes) {
    ASSERT_EQ(MakeDir("/d"), kFsOk);
    ASSERT_TRUE(WriteFile("/d/f.txt", "hello"));
    // Captured by reference: it is null while the table is built and gets its handle only when the
    // "open file busy: delete" case runs. The later seek and close cases use that handle.
    File* held = nullptr;
    struct Case {
        const char* what;
        std::function<int()> call;
        int expect;
    };
    // Some cases set up others: "rename to existing" also creates /e, which "rename bad name"
    // needs. The file holds "hello", 5 bytes, so seeking to 5 would still be the end and 6 is the
    // first offset refused.
    const Case cases[] = {
        {"mkdir existing", [] { return MakeDir("/d"); }, kFsErrExists},
        {"mkdir missing parent", [] { return MakeDir("/no/x"); }, kFsErrNotFound},
        {"mkdir bad name", [] { return MakeDir("/a*b"); }, kFsErrInvalidName},
        {"mkdir on unknown drive", [] { return MakeDir("Q:/x"); }, kFsErrDrive},
        {"chdir to a file", [] { return ChangeDir("/d/f.txt"); }, kFsErrNotFound},
        {"rmdir not empty", [] { return RemoveDir("/d"); }, kFsErrNotEmpty},
        {"rmdir missing", [] { return RemoveDir("/nope"); }, kFsErrNotFound},
        {"delete directory", [] { return Delete("/d"); }, kFsErrIsDir},
        {"delete missing", [] { return Delete("/d/none"); }, kFsErrNotFound},
        {"delete bad name", [] { return Delete("/d/a?"); }, kFsErrInvalidName},
        {"rename to existing", [] { return MakeDir("/e") ? -1 : Rename("/e", "d"); }, kFsErrExists},
        {"rename missing", [] { return Rename("/zz", "y"); }, kFsErrNotFound},
        {"rename bad name", [] { return Rename("/e", "a|b"); }, kFsErrInvalidName},
        {"rename on unknown drive", [] { return Rename("Q:/e", "f"); }, kFsErrDrive},
        {"change to bad drive", [] { return ChangeDrive(3); }, kFsErrDrive},
        {"find nothing",
         [] {
             FsFind f;
             return FindFirst("/d/*.bmp", &f);
         },
         kFsErrNotFound},
        {"open file busy: delete",
         [&] {
             held = Open("/d/f.txt", "r");
             return Delete("/d/f.txt");
         },
         kFsErrBusy},
        {"open file busy: rename", [] { return Rename("/d/f.txt", "g"); }, kFsErrBusy},
        {"open file busy: second writer", [] { return Open("/d/f.txt", "a") ? 0 : LastOpenError(); },
         kFsErrBusy},
        {"format with a file open", [] { return Format(0); }, kFsErrBusy},
        {"seek bad origin", [&] { return Seek(held, 0, 3); }, kFsErrInvalidArg},
        {"seek past end", [&] { return Seek(held, 6, 0); }, kFsErrInvalidArg},
        {"close", [&] { return Close(held); }, kFsOk},
        {"close twice", [&] { return Close(held); }, kFsErrNotOpen},
        {"open missing for read", [] { return Open("/d/x", "r") ? 0 : LastOpenError(); }, kFsErrNotFound},
        {"open directory", [] { return Open("/d", "r") ? 0 : LastOpenError(); }, kFsErrIsDir},
        {"open bad mode", [] { return Open("/d/f.txt", "x") ? 0 : LastOpenError(); }, kFsErrInvalidArg},
        {"path too long", [] { return MakeDir(("/" + std::string(300, 'a')).c_str()); }, kFsErrInvalidName},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the label tells which one failed.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expect) << c.what;

    // Plain "w" gives no read access, and here seeking needs it as well as reading.
    File* w = Open("/d/w.bin", "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Seek(w, 0, 0), kFsErrNotReadable);
    EXPECT_EQ(Read(nullptr, 1, 1, w), 0u);
    EXPECT_EQ(Close(w), kFsOk);
    EXPECT_EQ(Eof(nullptr), 1);
    // The address of a local variable stands for a pointer that is no open handle; it must give -1
    // like any failed read.
    EXPECT_EQ(GetChar(reinterpret_cast<File*>(&held)), -1);
}

TEST_F(FlashFsOps, FileCallsAndModes) {
    File* f = Open("a:\\notes.txt", "w+");
    ASSERT_NE(f, nullptr);
    // Drive letter, backslash and letter case make no difference: both spellings lead to the same
    // open file.
    EXPECT_EQ(FindOpenFile("/NOTES.TXT"), f);
    // Two lines of 8 characters and a newline each make 18 bytes; the '!' below brings the
    // position to 19.
    EXPECT_EQ(Write("line one\nline two\n", 1, 18, f), 18u);
    EXPECT_EQ(PutChar('!', f), '!');
    EXPECT_EQ(Tell(f), 19);
    // Being at the end is enough for Eof; no read has to fail first.
    EXPECT_EQ(Eof(f), 1);
    EXPECT_EQ(Rewind(f), kFsOk);
    EXPECT_EQ(GetChar(f), 'l');
    // Origin 2 counts from the end, so -1 gives 19 - 1 = 18, the offset of the '!'.
    EXPECT_EQ(Seek(f, -1, 2), kFsOk);
    EXPECT_EQ(GetChar(f), '!');
    EXPECT_EQ(GetChar(f), -1);
    // "line " takes offsets 0 to 4, so the write replaces "one" at 5 to 7 and leaves the size at
    // 19.
    EXPECT_EQ(Seek(f, 5, 0), kFsOk);
    EXPECT_EQ(Write("ONE", 1, 3, f), 3u);   // overwrite in the middle
    EXPECT_EQ(FileLength("/notes.txt"), 0); // not closed yet: the stored file is still empty
    EXPECT_EQ(Close(f), kFsOk);
    EXPECT_EQ(FindOpenFile("/notes.txt"), nullptr);
    std::string s;
    ASSERT_TRUE(ReadFile("/notes.txt", &s));
    EXPECT_EQ(s, "line ONE\nline two\n!");
    EXPECT_TRUE(WriteFile("/notes.txt", "+more", "a"));
    ASSERT_TRUE(ReadFile("notes.txt", &s));
    EXPECT_EQ(s, "line ONE\nline two\n!+more");
    // 19 bytes from before plus 5 appended.
    EXPECT_EQ(FileLength("/notes.txt"), 24);

    // Large files across many blocks, read back in odd pieces.
    std::string big(20000, 0);
    // i * 7 alone repeats every 256 bytes, which would make every second 128-byte block identical.
    // The slow i / 300 term changes that, so swapped blocks show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 300);
    ASSERT_TRUE(WriteFile("/big.bin", big, "wb"));
    Remount();
    File* r = Open("/big.bin", "rb");
    ASSERT_NE(r, nullptr);
    std::string back;
    char buf[333];
    size_t n;
    // The result is used as a byte count, not an item count: 60 calls bring 333 bytes each and the
    // next one the remaining 20, which is no multiple of 3.
    while ((n = Read(buf, 3, 111, r)) > 0)
        back.append(buf, n);
    EXPECT_EQ(Eof(r), 1);
    EXPECT_EQ(Close(r), kFsOk);
    EXPECT_EQ(back, big);

    // "w" on an existing file truncates at close.
    EXPECT_TRUE(WriteFile("/big.bin", "x"));
    EXPECT_EQ(FileLength("/big.bin"), 1);

    EXPECT_EQ(SetTimeDate("/big.bin", 0x1234, 0x5678), kFsOk);
    EXPECT_EQ(SetUserWord("/big.bin", 0xCAFEF00D), kFsOk);
    // Time, date and user word are read back from the flash, so setting them must have committed
    // them without any open or close of the file.
    Remount();
    uint16_t t = 0, d = 0;
    uint32_t w = 0;
    EXPECT_EQ(GetTimeDate("/big.bin", &t, &d), kFsOk);
    EXPECT_EQ(GetUserWord("/big.bin", &w), kFsOk);
    EXPECT_EQ(t, 0x1234);
    EXPECT_EQ(d, 0x5678);
    EXPECT_EQ(w, 0xCAFEF00Du);
    EXPECT_EQ(GetTimeDate("/none", &t, &d), kFsErrNotFound);
}

// A new file joins the committed tree at its first close. A commit made for another reason in the
// meantime must leave it out.
TEST_F(FlashFsOps, AFileNeverClosedDoesNotExistAfterRemount) {
    File* f = Open("/new.txt", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(Write("abc", 1, 3, f), 3u);
    EXPECT_EQ(MakeDir("/other"), kFsOk); // commits while the file is still open
    Remount();
    // FileLength gives 0 for a missing file as well as for an empty one, so only the Stat below
    // proves the file is gone.
    EXPECT_EQ(FileLength("/new.txt"), 0);
    FsStat st;
    EXPECT_EQ(Stat("/new.txt", &st), kFsErrNotFound);
    EXPECT_EQ(Stat("/other", &st), kFsOk);
}

TEST_F(FlashFsOps, DirectoriesPathsAndPatterns) {
    ASSERT_EQ(MakeDir("/webs"), kFsOk);
    ASSERT_EQ(MakeDir("/webs/secure"), kFsOk);
    ASSERT_EQ(ChangeDir("webs"), kFsOk);
    char cwd[kFsMaxPath];
    ASSERT_EQ(GetCwd(cwd, sizeof cwd), kFsOk);
    EXPECT_STREQ(cwd, "webs");
    // Each file holds its own name, which the sizes checked further down depend on.
    for (const char* n : {"index.htm", "logo.bmp", "style.css", "a.htm"})
        ASSERT_TRUE(WriteFile(n, n));
    // Relative to /webs: into secure, back up and in again, with backslashes as separators.
    ASSERT_EQ(ChangeDir("secure\\..\\secure"), kFsOk);
    ASSERT_EQ(GetCwd(cwd, sizeof cwd), kFsOk);
    EXPECT_STREQ(cwd, "webs/secure");
    // "webs/secure" needs 11 characters and a terminator; a buffer that is too small is an error,
    // not a cut-off path.
    EXPECT_EQ(GetCwd(cwd, 5), kFsErrInvalidArg);
    EXPECT_EQ(RemoveDir("/webs/secure"), kFsErrBusy); // the current directory
    char full[kFsMaxPath];
    ASSERT_EQ(GetFullPath("../index.htm", full, sizeof full), kFsOk);
    EXPECT_STREQ(full, "/webs/index.htm");
    ASSERT_EQ(GetFullPath("A:/", full, sizeof full), kFsOk);
    EXPECT_STREQ(full, "/");
    EXPECT_EQ(GetFullPath("/webs/nothing", full, sizeof full), kFsErrNotFound);
    ASSERT_EQ(ChangeDir("/"), kFsOk);

    struct Walk {
        const char* pattern;
        std::string names;
    };
    // Matches come in order of creation, so secure stands before the files. "*.*" also matches
    // names without a dot, "?" stands for one character, letter case is ignored, and a pattern
    // naming a directory finds the directory itself, not its contents.
    const Walk walks[] = {
        {"/webs/*.*", "secure index.htm logo.bmp style.css a.htm "},
        {"/webs/*.htm", "index.htm a.htm "},
        {"webs/?.HTM", "a.htm "},
        {"/webs/*o*", "logo.bmp "},
        {"/webs", "webs "},
        {"/*.*", "webs "},
    };
    for (const Walk& w : walks) {
        std::string got;
        FsFind f;
        // FindFirst starts the search and FindNext continues it from the state kept in f, until a
        // call returns something other than kFsOk.
        for (int rc = FindFirst(w.pattern, &f); rc == kFsOk; rc = FindNext(&f))
            got += std::string(f.filename) + " ";
        EXPECT_EQ(got, w.names) << w.pattern;
    }
    FsFind f;
    ASSERT_EQ(FindFirst("/webs/index.htm", &f), kFsOk);
    EXPECT_EQ(f.attr & kFsAttrDir, 0);
    // The length of "index.htm", its own content.
    EXPECT_EQ(f.filesize, 9u);
    ASSERT_EQ(FindFirst("/webs/secure", &f), kFsOk);
    EXPECT_NE(f.attr & kFsAttrDir, 0);

    EXPECT_EQ(Rename("/webs/a.htm", "b.htm"), kFsOk);
    EXPECT_EQ(Rename("/webs/secure", "private"), kFsOk);
    Remount();
    // Still 5 bytes, the text "a.htm": a rename changes the name and not the content.
    EXPECT_EQ(FileLength("/webs/b.htm"), 5);
    EXPECT_EQ(FileLength("/webs/a.htm"), 0);
    FsStat st;
    EXPECT_EQ(Stat("/webs/private", &st), kFsOk);
    EXPECT_TRUE(st.isDir);
    EXPECT_EQ(RemoveDir("/webs/private"), kFsOk);
    EXPECT_EQ(Delete("/webs/b.htm"), kFsOk);
    EXPECT_EQ(Stat("/webs/private", &st), kFsErrNotFound);
    Remount();
    EXPECT_EQ(Stat("/webs/b.htm", &st), kFsErrNotFound);
}

TEST_F(FlashFsOps, FreeSpaceShrinksAndGrowsBack) {
    FsSpace before, during, after;
    ASSERT_EQ(GetSpace(0, &before), kFsOk);
    EXPECT_EQ(before.used, 0);
    EXPECT_EQ(before.total, before.free);
    ASSERT_TRUE(WriteFile("/f", std::string(10000, 'x')));
    ASSERT_EQ(GetSpace(0, &during), kFsOk);
    // Space is taken in whole 128-byte blocks: 10000 bytes need 79 of them, or 10112 bytes, so the
    // drop is at least the data and less than one block more. Metadata must not show up in it.
    EXPECT_GE(before.free - during.free, 10000);
    EXPECT_LT(before.free - during.free, 10000 + 128);
    ASSERT_EQ(Delete("/f"), kFsOk);
    ASSERT_EQ(GetSpace(0, &after), kFsOk);
    EXPECT_EQ(after.free, before.free);
    Remount();
    ASSERT_EQ(GetSpace(0, &after), kFsOk);
    EXPECT_EQ(after.free, before.free);
}

TEST_F(FlashFsOps, FullFlashFailsTheWriteAndKeepsEverythingElse) {
    std::map<std::string, std::string> kept;
    FsSpace sp;
    ASSERT_EQ(GetSpace(0, &sp), kFsOk);
    int i = 0;
    for (;; ++i) {
        std::string name = "/f" + std::to_string(i);
        // Neighbouring files get different letters, so data ending up in the wrong file is
        // noticed.
        std::string data(3000, char('a' + i % 26));
        File* f = Open(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        size_t n = Write(data.data(), 1, data.size(), f);
        ASSERT_EQ(Close(f), kFsOk);
        kept[name] = data.substr(0, n); // a short write keeps what was written
        if (n < data.size())
            break;
        // Stops a drive that never reports being full from looping forever.
        ASSERT_LT(i, 1000);
    }
    ASSERT_EQ(GetSpace(0, &sp), kFsOk);
    EXPECT_EQ(sp.free, 0);
    // /f0 has 3000 - 23 * 128 = 56 bytes in its last block, yet one more byte fails: blocks are
    // not changed in place, so even this append needs a free one. The handle stays open until the
    // remount drops it.
    EXPECT_EQ(PutChar('x', Open("/f0", "a")), -1);
    Remount();
    // Together with the loop below this shows that no file is missing and none is extra.
    EXPECT_EQ(test::Tree().size(), kept.size());
    for (auto& [name, data] : kept) {
        std::string s;
        ASSERT_TRUE(ReadFile(name, &s));
        EXPECT_EQ(s, data) << name;
    }
    // Space comes back after deleting, and overwriting works again.
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(Delete(("/f" + std::to_string(k)).c_str()), kFsOk);
    // The five deletes free 5 * 24 = 120 blocks, while 30 rounds write 30 * 24 = 720, so replaced
    // blocks have to be erased and reused along the way.
    for (int round = 0; round < 30; ++round)
        ASSERT_TRUE(WriteFile("/again", std::string(3000 + round, char('A' + round % 26))));
    std::string s;
    ASSERT_TRUE(ReadFile("/again", &s));
    EXPECT_EQ(s.size(), 3029u);
}

// A handle closed without storing leaves its file as it was last closed, also on the flash (after a
// remount), and the blocks its writes took are free again: the way a writer that could not finish
// keeps the previous file whole.
TEST_F(FlashFsOps, DiscardKeepsTheFileAsLastClosed) {
    const std::string old = "old contents";
    ASSERT_TRUE(WriteFile("/keep", old));
    // Taken with /keep already stored; each later check expects exactly this much free space
    // again.
    FsSpace before;
    ASSERT_EQ(GetSpace(0, &before), kFsOk);
    const std::string more(5000, 'x'); // many 128-byte blocks, most of them flushed before the discard
    const struct {
        const char* path;
        const char* mode;
        bool exists; // afterwards, with the old contents
    } cases[] = {{"/keep", "w", true}, {"/keep", "a", true}, {"/keep", "r+", true}, {"/fresh", "w", false}};
    // A failing ASSERT leaves only this lambda, so the remaining cases still run.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        std::string s;
        ASSERT_TRUE(ReadFile("/keep", &s));
        EXPECT_EQ(s, old);
        FsStat st;
        EXPECT_EQ(Stat("/fresh", &st), kFsErrNotFound);
        FsSpace now;
        ASSERT_EQ(GetSpace(0, &now), kFsOk);
        EXPECT_EQ(now.free, before.free);
    };
    // Covers replacing, appending, overwriting in place and a file that has never been closed. The
    // cases run on one drive, so blocks leaked by one would also fail the checks after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.mode);
        File* f = Open(c.path, c.mode);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(Write(more.data(), 1, more.size(), f), more.size());
        EXPECT_EQ(Discard(f), kFsOk);
        EXPECT_EQ(Discard(f), kFsErrNotOpen);
        check("after the discard");
    }
    Remount();
    check("after a remount");

    // On a full flash the write stops short; the discarded file is still the old one.
    File* filler = Open("/filler", "w");
    ASSERT_NE(filler, nullptr);
    // Writes until one comes up short, which means the flash is full; closing then keeps what
    // fitted.
    while (Write(more.data(), 1, more.size(), filler) == more.size()) {
    }
    ASSERT_EQ(Close(filler), kFsOk);
    File* f = Open("/keep", "w");
    ASSERT_NE(f, nullptr);
    // The old blocks of /keep stay in use until a close replaces them, so they give the new
    // contents no room.
    EXPECT_LT(Write(more.data(), 1, more.size(), f), more.size());
    EXPECT_EQ(Discard(f), kFsOk);
    Remount();
    std::string s;
    ASSERT_TRUE(ReadFile("/keep", &s));
    EXPECT_EQ(s, old);
    // The filler has to go first, because check() compares free space with the figure from before
    // it existed.
    ASSERT_EQ(Delete("/filler"), kFsOk);
    check("with the filler gone");
}

TEST_F(FlashFsOps, WearIsSpreadOverAllUnits) {
    // Cold data fills half the flash; one small file is rewritten again and again.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(WriteFile("/cold" + std::to_string(i), std::string(8000, char('0' + i))));
    // 300 to 349 bytes take 3 blocks, so the rounds write 9000 data blocks, about 140 units of 64,
    // besides a commit for each close.
    for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(WriteFile("/hot", std::string(300 + i % 50, char(i))));
    uint32_t counts[test::kSmallUnits];
    // The result is the number of units, so every element of counts is filled before the minimum
    // and maximum are taken.
    ASSERT_EQ(EraseCounts(0, counts, test::kSmallUnits), int(test::kSmallUnits));
    uint32_t lo = *std::min_element(counts, counts + test::kSmallUnits);
    uint32_t hi = *std::max_element(counts, counts + test::kSmallUnits);
    // Without moving cold data its units would stay near zero erases.
    EXPECT_GE(lo * 2, hi) << "lo " << lo << " hi " << hi;
    std::string s;
    // Levelling wear moves cold blocks to other units; their contents must come through unchanged.
    ASSERT_TRUE(ReadFile("/cold3", &s));
    EXPECT_EQ(s, std::string(8000, '3'));
}

} // namespace
} // namespace flashfs
