/*
 * Checks the virtual file system: which paths resolve, how equal names shadow one another, who
 * frees an entry, how a pipe ends, and what the handle table and temporary names do at their
 * limits. CHoldingEntry lets a test stop a run midway through its two flags, and its destructor
 * adds to g_destroyed. The fixture rebuilds the tree before each test and clears it afterwards,
 * because tree, handle table and counters are shared by the whole process.
 */
#include "web/vfs/vfs.h"
#include "web/vfs/vfs_stream.h"

#include "foundation/os/ks_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<int> g_destroyed{0};

// Runs until released; counts its own destruction so a test sees when it is freed.
class CHoldingEntry : public CVfsExecDirEntry {
public:
    ~CHoldingEntry() override { ++g_destroyed; }
    // Stays here until a test sets release, so a test that starts a run has to set it before it
    // calls VfsWaitExecute, or both wait for ever.
    int Execute(CZorIStream*, CZorOStream* output, const char* const* arguments, int count,
                int32_t) override {
        started.store(true);
        while (!release.load())
            KSSleep(1);
        if (output && count > 0)
            output->WriteString(arguments[0]);
        return 7;
    }
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
};

class VfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KSInit(), 0);
        ResetVfs();
        ASSERT_EQ(InitVfs(), 0);
        // Zeroed last, because ResetVfs above can free entries and count them.
        g_destroyed = 0;
    }
    void TearDown() override { ResetVfs(); }
};

TEST_F(VfsTest, LookupsFollowTheTreeAndItsSlashRules) {
    auto* entry = new CHoldingEntry();
    ASSERT_EQ(AddVfsExecEntry("/cgi_bin/image.cgi", entry), 0);
    // isVirtual asks only for a parent directory other than the root, while found needs the entry
    // itself: /cgi_bin/other.cgi gives 1 and false, and /cgi_bin gives 0 and true because its
    // parent is the root.
    struct Case {
        const char* path;
        int isVirtual;
        bool found;
    } cases[] = {
        {"/cgi_bin", 0, true},
        {"/cgi_bin/", 1, true},
        {"/cgi_bin/image.cgi", 1, true},
        {"//cgi_bin//image.cgi", 1, true},
        {"/cgi_bin/image.cgi/", 0, false}, // an executable entry is no directory
        {"/cgi_bin/other.cgi", 1, false},
        {"/webs/index.html", 0, false},
        {"/", 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VfsIsVirtualPath(c.path), c.isVirtual) << c.path;
        EXPECT_EQ(VfsFindEntry(c.path) != nullptr, c.found) << c.path;
    }
    EXPECT_EQ(VfsFindEntry("//cgi_bin//image.cgi"), entry);

    WebFileInfo info;
    ASSERT_EQ(VfsGetInfo("/cgi_bin/image.cgi", &info), 0);
    EXPECT_EQ(info.length, -1);
    EXPECT_TRUE(info.executable);
    EXPECT_TRUE(info.parsedOrVirtual);
    EXPECT_FALSE(info.directory);
    EXPECT_EQ(VfsGetInfo("/cgi_bin/none", &info), HTTP_ERR_FILE_MISSING);
    EXPECT_EQ(VfsGetInfo(nullptr, &info), HTTP_ERR_BAD_ARGUMENT);
}

TEST_F(VfsTest, DirectoriesAddShadowAndRemove) {
    EXPECT_EQ(VfsAddDirectory("/missing/sub"), -4);
    EXPECT_EQ(VfsAddDirectory("/cgi_bin/"), -1); // empty name
    ASSERT_EQ(VfsAddDirectory("/d"), 0);
    CVfsDirEntry* first = VfsFindEntry("/d");
    ASSERT_EQ(VfsAddDirectory("/d"), 0);
    CVfsDirEntry* second = VfsFindEntry("/d");
    EXPECT_NE(first, second);
    ASSERT_EQ(VfsAddDirectory("/d/e"), 0);
    EXPECT_EQ(VfsRemoveEntry("/d"), -4); // still has an entry
    EXPECT_EQ(VfsRemoveEntry("/d/e"), 0);
    EXPECT_EQ(VfsRemoveEntry("/d"), 0);
    EXPECT_EQ(VfsFindEntry("/d"), first);
    EXPECT_EQ(VfsRemoveEntry(""), -4);
    EXPECT_EQ(VfsRemoveEntry("/nothing"), -4);
}

TEST_F(VfsTest, ExecEntryUnderMissingDirectoryIsRefusedAndFreed) {
    EXPECT_EQ(AddVfsExecEntry("/nodir/x.cgi", new CHoldingEntry()), -4);
    EXPECT_EQ(AddVfsExecEntry("/cgi_bin/", new CHoldingEntry()), -1);
    EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_F(VfsTest, EntryRemovedDuringItsRunIsFreedByTheRun) {
    auto* entry = new CHoldingEntry();
    ASSERT_EQ(AddVfsExecEntry("/scr_bin/Counter", entry), 0);
    const char* args[] = {"GET"};
    int32_t wait = 0;
    ASSERT_EQ(VfsStartExecute("/scr_bin/Counter", nullptr, nullptr, args, 1, 0, &wait), 0);
    // The removal below must hit a run in progress, so wait for Execute to begin, for at most
    // 10000 short sleeps.
    for (int i = 0; i < 10000 && !entry->started.load(); ++i)
        KSSleep(1);
    ASSERT_TRUE(entry->started.load());
    EXPECT_EQ(VfsRemoveEntry("/scr_bin/Counter"), 0);
    EXPECT_EQ(VfsFindEntry("/scr_bin/Counter"), nullptr);
    // The run's reference keeps the detached entry alive, so the pointer may still be used to set
    // release; after the wait it may not.
    EXPECT_EQ(g_destroyed.load(), 0);
    entry->release = true;
    VfsWaitExecute(wait);
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(VfsExecute("/scr_bin/Counter", nullptr, nullptr, args, 1, 0), -1);
    EXPECT_EQ(VfsExecute("/scr_bin", nullptr, nullptr, args, 1, 0), -1);
}

TEST_F(VfsTest, PipeCarriesBytesAndGoesWithItsLastFile) {
    ASSERT_EQ(VfsAddPipe("/scr_bin/pipe"), 0);
    EXPECT_EQ(VfsAddPipe("/none/pipe"), -4);
    WebFileInfo info;
    ASSERT_EQ(VfsGetInfo("/scr_bin/pipe", &info), 0);
    EXPECT_TRUE(info.readable);
    {
        CZorVOFStream out;
        CZorVIFStream in;
        ASSERT_TRUE(out.Open("/scr_bin/pipe"));
        ASSERT_TRUE(in.Open("/scr_bin/pipe"));
        EXPECT_FALSE(in.Open("/scr_bin/pipe"));
        ASSERT_EQ(out.Write("hello", 5), 0);
        out.Close(); // the reader sees the end once the pipe is empty
        char buffer[16] = {};
        // Ten bytes are asked for and five arrive before the end, so the call reports a non-zero
        // result and GetLastCount tells how many bytes are valid.
        EXPECT_NE(in.ReadBlock(buffer, 10), 0);
        EXPECT_EQ(in.GetLastCount(), 5);
        EXPECT_EQ(std::string(buffer), "hello");
        EXPECT_TRUE(in.AtEnd());
    }
    // The pipe had two open files; out.Close left one, and the end of the block closed the other,
    // which removes the entry.
    EXPECT_EQ(VfsFindEntry("/scr_bin/pipe"), nullptr);
}

TEST_F(VfsTest, OpenFileTableHoldsSixtyFourFiles) {
    ASSERT_EQ(VfsAddPipe("/scr_bin/p"), 0);
    int handles[VFS_MAX_OPEN_FILES];
    for (int& h : handles) {
        h = VfsOpen("/scr_bin/p", false);
        ASSERT_GT(h, 0);
    }
    // With the table full the open fails with 0. Closing handles[10] then leaves a single empty
    // slot, so the next open gets the same handle back.
    EXPECT_EQ(VfsOpen("/scr_bin/p", false), 0);
    ASSERT_EQ(VfsClose(handles[10]), 0);
    int again = VfsOpen("/scr_bin/p", false);
    EXPECT_EQ(again, handles[10]);
    char c;
    EXPECT_EQ(VfsRead(0, &c, 1), HTTP_ERR_BAD_HANDLE);
    EXPECT_EQ(VfsRead(65, &c, 1), HTTP_ERR_BAD_HANDLE);
    EXPECT_EQ(VfsWrite(again, "x", 1), HTTP_ERR_FILE_READ); // opened for reading
    EXPECT_EQ(VfsSeek(again, 0, 0), HTTP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(VfsClose(0), HTTP_ERR_BAD_HANDLE);
}

TEST_F(VfsTest, TempNamesCountUpAndRefuseSmallBuffers) {
    char name[32];
    ASSERT_EQ(VfsMakeTempName(name, sizeof name), 0);
    EXPECT_STREQ(name, "/tmp/file_1.tmp");
    ASSERT_EQ(VfsMakeTempName(name, sizeof name), 0);
    EXPECT_STREQ(name, "/tmp/file_2.tmp");
    // The name needs 16 bytes with its terminator, so 5 gives -1; a null buffer or a size of 0 is
    // refused earlier with -4.
    EXPECT_EQ(VfsMakeTempName(name, 5), -1);
    EXPECT_EQ(VfsMakeTempName(nullptr, 5), -4);
    EXPECT_EQ(VfsMakeTempName(name, 0), -4);
}

} // namespace
