/*
 * Registers save hooks and checks that record each call in globals, then compares those records
 * with what the save calls answer. The fixture prepares the flash, registers on first use and
 * clears the records before each test. Saves run on the test's own thread except in the last test,
 * where a helper thread runs the hooks and the test waits for the product marks to be cleared.
 */
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/tests/params_test_flash.h"

namespace {

// The registry only grows, so one set of hooks serves every test of this file.
struct Seen {
    int hook;
    int32_t state;
    double progress;
};
std::vector<Seen> g_seen;
std::vector<int> g_checksCalled;
bool g_hookTwoFails = false;
bool g_checkTwoRefuses = false;
// Atomic because the save thread raises it while the test polls. It is never reset, so a test
// compares with the value it read first.
std::atomic<int> g_productsCleared{0};
std::string g_threadName;

// N is a template argument so that each registered plain function knows its own number.
template <int N> int Hook() {
    Seen seen{N, -1, -1};
    GetSaveProgress(&seen.state, &seen.progress);
    g_seen.push_back(seen);
    if (N == 4) {
        KSThreadInfo info{};
        const int32_t slot = KSGetThreadId();
        g_threadName = slot >= 0 && KSGetThreadInfo(slot, info) == 0 ? info.name : "";
    }
    // Only this hook writes to flash, so a full flash fails the save here. Close's result is
    // passed on because data held by the compressor leaves only then.
    if (N == 1) {
        CParamFileStream file;
        if (file.Open("SYSTEM_PARAMS.def", 2) != 0)
            return -8;
        file.WriteUInt(0x20040625);
        return file.Close();
    }
    return N == 2 && g_hookTwoFails ? -8 : 0;
}

template <int N> bool Check() {
    g_checksCalled.push_back(N);
    return !(N == 2 && g_checkTwoRefuses);
}

void RegisterOnce() {
    static bool done = false;
    if (done)
        return;
    // Set before the assertions: a failed one returns early, and the next test must not register
    // the same hooks twice.
    done = true;
    EXPECT_TRUE(MaySaveSettings()); // no checks yet
    ASSERT_EQ(RegisterSaveHook(Hook<1>), 0);
    ASSERT_EQ(RegisterSaveHook(Hook<2>), 0);
    ASSERT_EQ(RegisterSaveHook(Hook<3>), 0);
    ASSERT_EQ(RegisterSaveHook(Hook<4>), 0);
    ASSERT_EQ(RegisterSaveCheck(Check<1>), 0);
    ASSERT_EQ(RegisterSaveCheck(Check<2>), 0);
    ASSERT_EQ(RegisterSaveCheck(Check<3>), 0);
    SetClearStoredProductsHook([] { ++g_productsCleared; });
}

class SaveSequence : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        RegisterOnce();
        g_seen.clear();
        g_checksCalled.clear();
        g_hookTwoFails = false;
        g_checkTwoRefuses = false;
    }
};

} // namespace

TEST_F(SaveSequence, HooksRunNewestFirstWithProgress) {
    ASSERT_EQ(SaveApplication(), 0);
    ASSERT_EQ(g_seen.size(), 4u);
    const int order[] = {4, 3, 2, 1};
    // Progress is the share of hooks already done: 0, 0.25, 0.5 and 0.75 for hooks 4, 3, 2 and 1.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g_seen[i].hook, order[i]);
        EXPECT_EQ(g_seen[i].state, SaveRunningHooks);
        EXPECT_DOUBLE_EQ(g_seen[i].progress, i / 4.0);
    }
    int32_t state = -1;
    double progress = -1;
    GetSaveProgress(&state, nullptr);
    GetSaveProgress(nullptr, &progress);
    EXPECT_EQ(state, SaveFinished);
    EXPECT_EQ(progress, 0.0);
    CParamFileStream file;
    ASSERT_EQ(file.Open("SYSTEM_PARAMS.def", 1), 0); // the hook's file was written
    uint32_t stamp = 0;
    EXPECT_EQ(file.ReadUInt(&stamp), 0);
    EXPECT_EQ(stamp, 0x20040625u);
}

TEST_F(SaveSequence, FailedHookIsNotAFinishedSave) {
    g_hookTwoFails = true;
    EXPECT_EQ(SaveApplication(), -8);
    EXPECT_EQ(g_seen.size(), 4u); // the other hooks still ran
    int32_t state = -1;
    GetSaveProgress(&state, nullptr);
    EXPECT_EQ(state, SaveFailed);

    // A full flash makes the hook writing a file fail, and so the save.
    g_hookTwoFails = false;
    FillFlashLeaving(0);
    EXPECT_NE(SaveApplication(), 0);
    GetSaveProgress(&state, nullptr);
    EXPECT_EQ(state, SaveFailed);
}

TEST_F(SaveSequence, ChecksAreAllAsked) {
    EXPECT_TRUE(MaySaveSettings());
    EXPECT_EQ(g_checksCalled, (std::vector<int>{3, 2, 1}));
    g_checksCalled.clear();
    // Check 2 refuses, yet check 1 is still asked after it.
    g_checkTwoRefuses = true;
    EXPECT_FALSE(MaySaveSettings());
    EXPECT_EQ(g_checksCalled, (std::vector<int>{3, 2, 1}));
}

TEST_F(SaveSequence, SaveThreadRunsTheSequenceAndClearsProductMarks) {
    const int cleared = g_productsCleared.load();
    ASSERT_EQ(StartApplicationSave(), 0);
    // Waits at most 500 x 10 ms = 5 s. Reading g_seen afterwards relies on the marks being cleared
    // after the last hook.
    for (int i = 0; i < 500 && g_productsCleared.load() == cleared; ++i)
        KSSleep(10);
    EXPECT_EQ(g_productsCleared.load(), cleared + 1);
    int32_t state = -1;
    GetSaveProgress(&state, nullptr);
    EXPECT_EQ(state, SaveFinished);
    EXPECT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_threadName, "Save Application Helper");
}
