/*
 * Runs the flash store on a host file that stands for the flash chip, from formatting and mounting
 * up to file calls and block access. SetUp gives each test its own file and names it before
 * InitFlashStore opens it. The store is process-wide state, so TearDown shuts it down before the
 * directory goes. The tests check return codes, free space and what survives a shutdown and a new
 * start.
 */
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "platform/flashfs/flash_memory.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

class FlashStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("flashstore-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir / "Emulator Flash Files");
        path = (dir / "Emulator Flash Files" / "model-1.flash").string();
        SetFlashFileName(path.c_str());
    }
    void TearDown() override {
        ShutdownFlashStore();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(FlashStore, FreshStartFormatsAndKeepsFilesAcrossRestarts) {
    ASSERT_EQ(InitFlashStore(), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 10485760u);
    EXPECT_EQ(IsFlashReady(), 0);
    EXPECT_EQ(GetFlashSize(), 10485760);
    char full[256];
    for (const char* d : {"/product", "/bgscripts", "/webs", "/webs/secure"}) {
        ASSERT_NE(FsGetFullPath(d, full), nullptr) << d;
        EXPECT_STREQ(full, d);
    }
    EXPECT_EQ(FsGetFullPath("/missing", full), nullptr);
    EXPECT_STREQ(full, "");

    FlashStatus st;
    GetFlashStatus(&st);
    GetFlashStatus(nullptr);
    EXPECT_EQ(st.drive, 0);
    EXPECT_EQ(st.mountResult, 0);
    EXPECT_EQ(st.descriptorBytes, 384 * 1024);
    EXPECT_EQ(st.free + st.used, st.total);
    EXPECT_STREQ(st.version, FsVersion());

    // The baseline for the whole test: free space drops while the file exists and must return to
    // this value once it is deleted after the restart.
    int32_t freeBefore = SumFlashFreeSpace();
    EXPECT_EQ(freeBefore, st.free);
    FsFile* f = FsOpen("/product/p_1.prd", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FsWrite("first\nsecond\nthird", 1, 18, f), 18);
    EXPECT_EQ(FsPutChar('!', f), 1);
    FsFile* found = nullptr;
    EXPECT_EQ(FsFindOpenFile("/product/p_1.prd", &found), 1);
    EXPECT_EQ(found, f);
    EXPECT_EQ(FsClose(f), 0);
    EXPECT_EQ(FsFindOpenFile("/product/p_1.prd", &found), 0);
    EXPECT_LT(SumFlashFreeSpace(), freeBefore);
    EXPECT_EQ(FsFileLength("/product/p_1.prd"), 19);
    EXPECT_EQ(FsFileLength("/product"), 0);
    EXPECT_TRUE(FsIsFile("/product/p_1.prd"));
    EXPECT_FALSE(FsIsFile("/product"));
    FsFileInfo info;
    EXPECT_EQ(FsGetFileInfo("/product/p_1.prd", &info), 0);
    EXPECT_EQ(info.size, 19);
    EXPECT_EQ(info.isDirectory, 0);
    EXPECT_EQ(info.readable, 1);
    EXPECT_EQ(FsGetFileInfo("/product/nothing", &info), -1);

    f = FsOpen("/product/p_1.prd", "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(FsGetLine(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "first\n");
    // A limit of 4 means three characters and the terminator, so the position becomes 6 + 3 = 9.
    ASSERT_NE(FsGetLine(line, 4, f), nullptr);
    EXPECT_STREQ(line, "sec");
    EXPECT_EQ(FsTell(f), 9);
    EXPECT_EQ(FsSeek(f, -1, 2), 0);
    EXPECT_EQ(FsGetChar(f), '!');
    // The end of the file gives 0xFF, which a data byte could also be, so FsEof has to tell the
    // two apart.
    EXPECT_EQ(FsGetChar(f), 0xFF);
    EXPECT_EQ(FsEof(f), 1);
    EXPECT_EQ(FsRewind(f), 0);
    EXPECT_EQ(FsEof(f), 0);
    char buf[32] = {};
    // The result counts bytes, not items: 2 * 20 = 40 are asked for, and the 19 in the file are
    // returned.
    EXPECT_EQ(FsRead(buf, 2, 20, f), 19);
    EXPECT_EQ(FsClose(f), 0);
    EXPECT_EQ(FsEof(f), 1);
    EXPECT_EQ(FsClose(f), 11);

    EXPECT_EQ(FsMakeDir("/webs"), 6);
    EXPECT_EQ(FsSetFileWord("/product/p_1.prd", 77), 0);
    // The new name has no directory part, and the file stays in /product. Its word, 77, must
    // follow it through the rename and the restart.
    EXPECT_EQ(FsRename("/product/p_1.prd", "p_2.prd"), 0);
    EXPECT_EQ(FsGetDrive(), 0);

    ShutdownFlashStore();
    ASSERT_EQ(InitFlashStore(), 0);
    uint32_t word = 0;
    EXPECT_EQ(FsGetFileWord("/product/p_2.prd", &word), 0);
    EXPECT_EQ(word, 77u);
    EXPECT_EQ(FsFileLength("/product/p_2.prd"), 19);
    EXPECT_EQ(FsDelete("/product/p_2.prd"), 0);
    EXPECT_EQ(SumFlashFreeSpace(), freeBefore);
}

TEST_F(FlashStore, SecondEmulatorOnTheSameFileRunsWithoutFlash) {
    // Holds the file open for the whole test body, so the store cannot take it. It is destroyed
    // when the body ends, before TearDown removes the directory.
    flashfs::FlashMemory other;
    ASSERT_EQ(other.OpenFile(path), flashfs::kFlashMemOk);
    EXPECT_EQ(InitFlashStore(), -6);
    EXPECT_EQ(GetFlashSize(), 0);
    EXPECT_EQ(SumFlashFreeSpace(), -1);
}

TEST_F(FlashStore, RegionTableAndDeviceOperations) {
    EXPECT_EQ(SumFlashFreeSpace(), -1);
    EXPECT_EQ(ReadFlashRegions(0, nullptr, 1), -1);
    EXPECT_EQ(EraseFlashRegions(4), -1);
    ASSERT_EQ(InitFlashStore(), 0);
    FlashRegion* r = GetFlashRegion(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetFlashRegion(1), nullptr);
    EXPECT_EQ(RegisterFlashRegion(r, nullptr), -3);
    EXPECT_EQ(GetFlashRegion(1), nullptr);
    // end is the region's last address, not one past it.
    EXPECT_EQ(FindFlashRegionByAddress(r->end), r);
    EXPECT_EQ(FindFlashRegionByAddress(r->end + 1), nullptr);

    uint8_t b[8];
    EXPECT_EQ(ReadFlashRegions(r->size, b, 1), -3);
    EXPECT_EQ(ReadFlashRegions(0, b, 0), 0);
    EXPECT_EQ(WriteFlashRegions(r->size, b, 1), -3);

    // Valid blocks are 0 to 79: 80 * 0x20000 is the full size of 10485760 bytes.
    EXPECT_EQ(FlashBlockAddress(80, 0), -1);
    // A block has 256 units of 512 bytes, so (3, 5) gives 773 * 512 = 395776. For block 79 the
    // second argument adds nothing.
    EXPECT_EQ(FlashBlockOffset(3, 5), (3 * 256 + 5) * 512);
    EXPECT_EQ(FlashBlockOffset(79, 9), 79 * 0x20000);
    EXPECT_EQ(FlashBlockIndex(r->start, r->start + 0x20000 * 5 + 7), 5);
    EXPECT_EQ(FlashBlockIndex(r->start + 1, r->start), -1);

    // Verify compares whole 16-bit words: the fifth byte is not looked at.
    uint8_t data[5];
    ASSERT_EQ(FlashDevRead(data, 79, 0x100, 5), 0);
    data[4] ^= 0xFF;
    EXPECT_EQ(FlashDevVerify(data, 79, 0, 5, 0x100), 0);
    data[3] ^= 0xFF;
    EXPECT_EQ(FlashDevVerify(data, 79, 0, 5, 0x100), 1);

    EXPECT_EQ(EraseFlashRegions(0), 0);
    EXPECT_EQ(GetFlashStoreState().progress, 1.0);
    EXPECT_EQ(FsGetLine(nullptr, 4, nullptr), nullptr);
}

TEST_F(FlashStore, NeedsFormatWithoutPermissionLeavesMountResultOne) {
    ASSERT_EQ(InitFlashStore(), 0);
    // Unmounts first, so that no mounted drive works on the bytes wiped below. Free space is then
    // 0, whereas it is -1 before the store has started.
    ASSERT_EQ(UnmountFlashDriveLocked('A'), 0);
    EXPECT_EQ(GetFlashStoreState().mounted, 0);
    EXPECT_EQ(SumFlashFreeSpace(), 0);
    std::memset(GetEmulatedFlashMemory()->Data(), 0xFF, 10485760); // a blank flash
    EXPECT_EQ(MountFlashDrivesLocked(), 0);
    EXPECT_EQ(GetFlashStoreState().mountResult, 1);
    // With formatting allowed the drive mounts: the return value goes from 0 to 1, mountResult
    // from 1 to 0, and the directories exist again.
    EXPECT_EQ(MountFlashDrives(true, false), 1);
    EXPECT_EQ(GetFlashStoreState().mountResult, 0);
    char full[256];
    EXPECT_NE(FsGetFullPath("/webs/secure", full), nullptr);
}

TEST_F(FlashStore, WrappersGiveTheirFixedAnswersWhileTheLockIsHeld) {
    ASSERT_EQ(InitFlashStore(), 0);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        FlashLock(-1);
        held = true;
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        FlashUnlock();
    });
    while (!held)
        std::this_thread::yield();
    int32_t mk = 0;
    // Both results start at values the calls must overwrite: 0 would mean success, and a non-null
    // pointer cannot pass for the expected null.
    FsFile* opened = reinterpret_cast<FsFile*>(1);
    std::thread a([&] { mk = FsMakeDir("/x"); });
    std::thread b([&] { opened = FsOpen("/y", "w"); });
    a.join();
    b.join();
    // Set only after both calls have returned, so neither can have got the lock.
    done = true;
    holder.join();
    EXPECT_EQ(mk, 12);
    EXPECT_EQ(opened, nullptr);
    // 0 rather than 6, the code for an existing directory, shows that the refused call created
    // nothing.
    EXPECT_EQ(FsMakeDir("/x"), 0);
}

} // namespace
