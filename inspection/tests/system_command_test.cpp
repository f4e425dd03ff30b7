/*
 * Runs the system command handler, and at the end the benchmark handler, through a test session
 * and checks status codes, replies and side effects. A test builds a body from a command letter
 * and its arguments, passes it to the fixture's Run, then looks at the returned status, at replies
 * and at the controllers' own getters. Run mode, trigger settings, holds and codes live outside
 * the fixture, so SetUp and TearDown or the test itself must put back what was changed. In these
 * tests 0 means done, 1 a refused command or argument, 2 a missing right and 4 not now.
 */
#include "foundation/tests/users_test_session.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/sync/sync_controller.h"
#include "inspection/system/system_command.h"
#include "inspection/tests/dio_test_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Kept at namespace scope so that the lambda in SetUp can reach it without a capture. SetUp zeroes
// it, so a count of 1 means one close within the current test.
int g_closed = 0;

class SystemCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the framework skip the test body, but TearDown still runs.
        ASSERT_TRUE(flash.ok);
        ASSERT_TRUE(session.ok);
        TestBoard::Install();
        SetSyncLinks(SyncLinks{});
        SystemCommandLinks links;
        links.closeApplication = [] { ++g_closed; };
        SetSystemCommandLinks(links);
        g_closed = 0;
        InitSyncController();
        // All rights are granted by default, so a test that expects status 2 has to take rights
        // away first.
        session.state.rights = 0xFFFFFFFF;
    }
    void TearDown() override {
        StopSyncController();
        // The hold count is not a fixture member, so a hold left by a failed test would otherwise
        // reach the next one.
        while (GetInspectionHoldCount() > 0)
            ReleaseInspectionHold();
    }
    int Run(const Bytes& body) {
        int status = session.Run(SystemCommand, 'Y', body);
        // Replies are fetched after each command. Tests rely on seeing just the latest ones: 'Q'
        // straight after 'N' expects one reply, not two.
        replies = session.Replies();
        return status;
    }
    // Declared before the session, so it is built first and destroyed last.
    TestFlash flash;
    TestSession session;
    std::vector<Bytes> replies;
};

TEST_F(SystemCommands, RunModeWantsItsCrAndItsRight) {
    EXPECT_EQ(Run({'+'}), 0);
    EXPECT_EQ(GetRunMode(), 1);
    // A surplus byte after '-' refuses the command, and the mode stays at 1.
    EXPECT_EQ(Run({'-', 'x'}), 1);
    EXPECT_EQ(GetRunMode(), 1);
    session.state.rights = 0;
    EXPECT_EQ(Run({'-'}), 2);
    EXPECT_EQ(GetRunMode(), 1);
}

TEST_F(SystemCommands, TriggerPeriodAndMode) {
    Bytes body = {'P'};
    // The period travels as 32 raw bits: -2 is sent as 0xFFFFFFFE and must be read back as signed.
    // The next value down, -3, is refused and leaves -2 in place.
    AppendU32(body, static_cast<uint32_t>(-2));
    EXPECT_EQ(Run(body), 0);
    EXPECT_EQ(GetTriggerPeriod(), -2);
    body = {'P'};
    AppendU32(body, static_cast<uint32_t>(-3));
    EXPECT_EQ(Run(body), 1);
    EXPECT_EQ(GetTriggerPeriod(), -2);
    EXPECT_EQ(Run({'p', '-'}), 0);
    EXPECT_EQ(GetTriggerMode(), TriggerExternal);
    EXPECT_EQ(Run({'p', '?'}), 1);
    EXPECT_EQ(Run({'C'}), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Bytes{1}); // the settings changed
}

TEST_F(SystemCommands, RefusedSoftwareTriggerAnswersNotNowAndCountsLost) {
    InitAcquisitionController();
    ASSERT_TRUE(SetTriggerMode(TriggerExternal));
    EXPECT_EQ(Run({'I'}), 1); // nothing to trigger: no inspection and no play request
    ChangePlayRequests(true);
    ASSERT_EQ(HoldAcquisition(1000), 0);
    // The counter may already hold losses, so the test compares with a value taken just before the
    // trigger.
    const uint32_t lost = GetInspectionStatistics().c;
    EXPECT_EQ(Run({'I'}), 4);
    EXPECT_EQ(GetInspectionStatistics().c, lost + 1);
    EXPECT_EQ(ReleaseAcquisitionHold(), 0);
    ChangePlayRequests(false);
    SetTriggerMode(TriggerInternal);
}

TEST_F(SystemCommands, OneHoldPerSession) {
    int32_t before = GetInspectionHoldCount();
    Bytes hold = {'L'};
    AppendU32(hold, 1);
    EXPECT_EQ(Run(hold), 0);
    // Repeating the command succeeds without adding a hold, and a repeated release does not go
    // below the start. From 0 the count runs 1, 1, 0, 0.
    EXPECT_EQ(Run(hold), 0);
    EXPECT_EQ(GetInspectionHoldCount(), before + 1);
    Bytes release = {'L'};
    AppendU32(release, 0);
    EXPECT_EQ(Run(release), 0);
    EXPECT_EQ(Run(release), 0);
    EXPECT_EQ(GetInspectionHoldCount(), before);
}

TEST_F(SystemCommands, CloseAndSaveCodes) {
    // Four characters and the terminating zero.
    char closeCode[5], saveCode[5];
    GetSystemCommandCodes(closeCode, saveCode);
    Bytes body = {'R'};
    AppendText(body, closeCode);
    EXPECT_EQ(Run(body), 1); // answered 1 even when the code is right
    EXPECT_EQ(g_closed, 1);
    body = {'R'};
    // Five characters cannot match a four-character code, so the close count stays at 1.
    AppendText(body, "ABCDE");
    EXPECT_EQ(Run(body), 1);
    EXPECT_EQ(g_closed, 1);
    body = {'S'};
    AppendText(body, "WRNG");
    EXPECT_EQ(Run(body), 1);

    // The codes are settings that survive in their own file.
    ASSERT_TRUE(SetSystemCommandCodes("AB12", "CD34"));
    // A code of three characters refuses the whole pair. The load below still finds both earlier
    // codes.
    EXPECT_FALSE(SetSystemCommandCodes("AB1", "CD34"));
    ASSERT_TRUE(SaveSystemCommandCodes());
    // Memory is set back to the defaults before loading, so finding AB12 and CD34 afterwards
    // proves that they came from the saved file.
    ASSERT_TRUE(SetSystemCommandCodes(kDefaultCloseCode, kDefaultSaveCode));
    ASSERT_TRUE(LoadSystemCommandCodes());
    GetSystemCommandCodes(closeCode, saveCode);
    EXPECT_STREQ(closeCode, "AB12");
    EXPECT_STREQ(saveCode, "CD34");
    SetSystemCommandCodes(kDefaultCloseCode, kDefaultSaveCode);
}

TEST_F(SystemCommands, DeviceNameAndStatusReplies) {
    Bytes body = {'N'};
    AppendText(body, "Cell 7");
    EXPECT_EQ(Run(body), 0);
    // With no text after the letter, the command returns the name instead of setting it.
    EXPECT_EQ(Run({'N'}), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(std::string(replies[0].begin(), replies[0].end()), "Cell 7");

    EXPECT_EQ(Run({'Q'}), 0);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 3u + 4 + 1 + 4 + 4 + 2 + 2);
    EXPECT_EQ(replies[0][0], '-'); // run mode off
    EXPECT_EQ(replies[0][1], '+'); // internal triggers
    EXPECT_EQ(U32At(replies[0], 3), 1000u);

    EXPECT_EQ(Run({'V'}), 0);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 4u + 2 + 4 + 1 + 4 + 4);
    // The offset is 4 + 2 + 4 + 1 + 4 = 15, which makes this the last four bytes of the 19-byte
    // reply.
    EXPECT_EQ(U32At(replies[0], 15), 1u); // the sync controller is up

    EXPECT_EQ(Run({'t'}), 0);
    ASSERT_GE(replies.size(), 4u);
    EXPECT_EQ(std::string(replies[0].begin(), replies[0].begin() + 4), "CPU:");
    EXPECT_EQ(Run({'?'}), 1);
}

TEST_F(SystemCommands, ThreadTrailOfTheCallingThreadLeavesItRunning) {
    const int32_t self = KSGetThreadId();
    ASSERT_GE(self, 0);
    // Should the command park this thread, the watchdog resumes it and the test fails.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers both a spurious wake-up and a notification sent before the wait
        // began. The result is false only if 20 seconds pass with done still unset.
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
            rescued = true;
            KSResumeThread(self);
        }
    });
    Bytes body = {'t'};
    AppendU32(body, uint32_t(self));
    // This must not be a fatal assertion: leaving the test here would destroy a joinable thread
    // and terminate the process.
    EXPECT_EQ(Run(body), 0);
    {
        // Setting the flag under the mutex keeps the watchdog from missing it between its check
        // and its sleep.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(rescued.load());

    // Suspending a thread wants the system's close right; the table alone does not.
    session.state.rights = 0xFFFFFFFF & ~uint32_t(kRightClose);
    EXPECT_EQ(Run(body), 2);
    EXPECT_EQ(Run({'t'}), 0);
    EXPECT_FALSE(replies.empty());
}

TEST_F(SystemCommands, BenchmarksClampTheBlockSize) {
    struct Case {
        uint32_t size;
        // The first reply names the size really used, which shows 0 raised to 1 and 20000 lowered
        // to 10000.
        const char* first;
    } cases[] = {{0, "Malloc and Free of size 1"}, {20000, "Malloc and Free of size 10000"}};
    for (const Case& c : cases) {
        Bytes body = {'3'};
        AppendU32(body, c.size);
        EXPECT_EQ(session.Run(BenchmarkCommand, 'd', body), 0);
        replies = session.Replies();
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(std::string(replies[0].begin(), replies[0].end()), c.first);
    }
    EXPECT_EQ(session.Run(BenchmarkCommand, 'd', {'9'}), 1);
    session.Replies();
}

} // namespace
