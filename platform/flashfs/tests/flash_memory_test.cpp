/*
 * Checks a FlashMemory backed by a host file: its geometry, the padding of short files, its lock
 * and what reaches the disk. The fixture gives each test a directory of its own, and the tests
 * open the file there, change the memory directly or through drive 0, then compare it with the
 * host file or open it again. Two tests fork a child that dies by SIGKILL, so that no destructor
 * or exit handler can tidy up before the parent looks at the file. A memory has to outlive its use
 * as a mounted drive, since Mount takes its address.
 */
#include "platform/flashfs/tests/flash_fs_test_util.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace flashfs {
namespace {

class FlashMemoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes running side by side out of each
        // other's files.
        dir = std::filesystem::temp_directory_path() /
              ("flashmem-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "camera.flash").string();
        Init();
    }
    void TearDown() override {
        Init();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(FlashMemoryFile, RealGeometryFileStaysTheRawImage) {
    {
        FlashMemory mem;
        ASSERT_EQ(mem.OpenFile(path), kFlashMemOk);
        EXPECT_EQ(mem.Size(), 10485760u);
        EXPECT_EQ(mem.UnitCount(), 80u);
        EXPECT_EQ(mem.UnitSize(), 0x20000u);
        EXPECT_EQ(std::filesystem::file_size(path), 10485760u);
        // The step is 4096 + 3, so the samples shift by three bytes from one 4 KiB stretch to the
        // next instead of hitting the same offset.
        for (size_t i = 0; i < mem.Size(); i += 4099)
            ASSERT_EQ(mem.Data()[i], 0xFF);
        // The erased memory has no file system yet, but Format(0) on the next line needs the drive
        // attached, so Mount must keep the memory even when it returns this error.
        EXPECT_EQ(Mount(0, &mem), kFsErrNotFormatted);
        ASSERT_EQ(Format(0), kFsOk);
        FsSpace sp;
        ASSERT_EQ(GetSpace(0, &sp), kFsOk);
        // A 0x20000-byte unit holds 64 blocks of 2048 bytes. The expected total counts 63 of them
        // in 78 of the 80 units: 10063872 bytes.
        EXPECT_EQ(sp.total, 78 * 63 * 2048);
        ASSERT_EQ(MakeDir("/product"), kFsOk);
        ASSERT_TRUE(test::WriteFile("/product/p_1.prd", std::string(300000, 'p')));
        // A second emulator on the same file is refused.
        FlashMemory other;
        // Both objects live in one process, so the lock must also conflict between two opens of
        // the same process, which a classic fcntl record lock would not do.
        EXPECT_EQ(other.OpenFile(path, FlashMemory::kDefaultUnitSize, FlashMemory::kDefaultUnitCount, 50),
                  kFlashMemLocked);
        // Called while mem still exists, because drive 0 was mounted with a pointer to it.
        Init();
    }
    EXPECT_EQ(std::filesystem::file_size(path), 10485760u);
    FlashMemory mem;
    ASSERT_EQ(mem.OpenFile(path), kFlashMemOk);
    ASSERT_EQ(Mount(0, &mem), kFsOk);
    EXPECT_EQ(FileLength("/product/p_1.prd"), 300000);
}

TEST_F(FlashMemoryFile, ShortFileIsPaddedErased) {
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("abc", f);
        std::fclose(f);
    }
    FlashMemory mem;
    ASSERT_EQ(mem.OpenFile(path, 8192, 16), kFlashMemOk);
    EXPECT_EQ(mem.Data()[0], 'a');
    // The three bytes already in the file stay at offsets 0 to 2; erased bytes start right behind
    // them and fill the file to 131072 bytes.
    EXPECT_EQ(mem.Data()[3], 0xFF);
    EXPECT_EQ(std::filesystem::file_size(path), 8192u * 16);
    FlashMemory none;
    EXPECT_EQ(none.OpenFile((dir / "no" / "such" / "x.flash").string()), kFlashMemFileError);
}

// A restart right after a crash: the old process still holds the lock for a
// moment; the new one waits for it instead of refusing.
TEST_F(FlashMemoryFile, LockHeldBrieflyIsWaitedFor) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves through _exit or a signal, never by returning, or it would run the rest
        // of the test program a second time.
        FlashMemory mem;
        if (mem.OpenFile(path, 8192, 16) != kFlashMemOk)
            _exit(2);
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        usleep(300000);
        std::raise(SIGKILL);
        _exit(4);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // below return 0 instead of blocking forever.
    close(ready[1]);
    char c = 0;
    // The byte arrives only after the child has opened the file, so the parent's OpenFile meets a
    // lock that is held for about another 300 ms.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    FlashMemory mem;
    EXPECT_EQ(mem.OpenFile(path, 8192, 16), kFlashMemOk);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
}

// Writes and erases all over the memory, some adjoining, some near, some far, and more apart than
// are gathered at once: after each flush the host file holds exactly what the memory holds.
TEST_F(FlashMemoryFile, FlushLeavesTheFileEqualToTheMemory) {
    const uint32_t unit = 8192, units = 16;
    FlashMemory mem;
    ASSERT_EQ(mem.OpenFile(path, unit, units), kFlashMemOk);
    // Reads through a separate open of the path, so it sees the host file and not the object's
    // memory. A missing or short file gives a shorter string, which fails the comparison.
    const auto fileBytes = [&] {
        std::string bytes(size_t(unit) * units, '\0');
        FILE* f = std::fopen(path.c_str(), "rb");
        const size_t got = f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
        if (f)
            std::fclose(f);
        bytes.resize(got);
        return bytes;
    };
    // The fixed seed repeats the same operations in each run, so a reported op number can be
    // reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> block(3000);
    size_t last = 0;
    for (int op = 0; op < 3000 && !HasFailure(); ++op) {
        const uint32_t kind = rng() % 8;
        if (kind == 0) {
            ASSERT_EQ(mem.Erase(rng() % units), kFlashMemOk);
        } else {
            // Next to the last write, a little past it, or anywhere.
            const size_t n = 1 + rng() % block.size();
            // Of the eight kinds, 0 erases, 1 and 2 adjoin the last write, 3 and 4 start up to
            // 5999 bytes past it, and 5 to 7 land anywhere.
            size_t at = kind < 3 ? last : kind < 5 ? last + rng() % 6000 : rng() % mem.Size();
            at = std::min(at, mem.Size() - n);
            for (uint8_t& b : block)
                b = uint8_t(rng());
            ASSERT_EQ(mem.WriteAt(at, block.data(), n), kFlashMemOk);
            last = at + n;
        }
        if (rng() % 25 == 0) {
            ASSERT_EQ(rng() % 2 ? mem.Flush() : mem.Sync(), kFlashMemOk);
            ASSERT_TRUE(fileBytes() == std::string(reinterpret_cast<const char*>(mem.Data()), mem.Size()))
                << "after op " << op;
        }
    }
    // Copied before Close, which must itself write out whatever the last operations left pending.
    const std::string memory(reinterpret_cast<const char*>(mem.Data()), mem.Size());
    mem.Close();
    EXPECT_TRUE(fileBytes() == memory);
}

TEST_F(FlashMemoryFile, ClosedFileSurvivesKill9) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FlashMemory mem;
        if (mem.OpenFile(path, 8192, 16) != kFlashMemOk)
            _exit(2);
        Mount(0, &mem);
        // WriteFile closes its file, so this one has to survive without any further flush; the one
        // opened next is never closed and must leave no entry behind.
        if (Format(0) != kFsOk || !test::WriteFile("/saved.def", "settings v1"))
            _exit(3);
        File* open = Open("/unsaved.def", "w"); // still open when the process dies
        Write("partial", 1, 7, open);
        std::raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    FlashMemory mem;
    ASSERT_EQ(mem.OpenFile(path, 8192, 16), kFlashMemOk); // the lock died with the process
    ASSERT_EQ(Mount(0, &mem), kFsOk);
    std::string s;
    ASSERT_TRUE(test::ReadFile("/saved.def", &s));
    EXPECT_EQ(s, "settings v1");
    FsStat st;
    EXPECT_EQ(Stat("/unsaved.def", &st), kFsErrNotFound);
}

} // namespace
} // namespace flashfs
