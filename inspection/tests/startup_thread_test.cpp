#include "inspection/startup/startup_thread.h"

#include "foundation/os/ks_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace {

std::vector<int> g_order;
std::atomic<int> g_closeCalls{0};
std::atomic<uint8_t> g_startedSeenByLastStep{2};

template <int N> void Step() {
    g_order.push_back(N);
}

void LastStep() {
    g_order.push_back(99);
    g_startedSeenByLastStep = GetSystemStartedFlag();
}

int Entry(void*) {
    StartupThread();
    return 0;
}

// The whole life of the task: steps, the started flag, then the shutdown.
void StartupLife() {
    ASSERT_EQ(KSInit(), 0);
    // Set out of order: the sequence, not the registration, fixes the order.
    SetStartupStep(StartupStep::InspectionBlock, LastStep);
    SetStartupStep(StartupStep::Terminals, Step<22>);
    SetStartupStep(StartupStep::InputFlags, Step<1>);
    SetStartupStep(StartupStep::FlashStore, Step<4>);
    SetStartupStep(StartupStep::Count, Step<1000>); // out of range: ignored
    SetStartupCloseFunction([] { ++g_closeCalls; });

    EXPECT_EQ(GetSystemStartedFlag(), 0);
    ASSERT_GT(KSCreateThread(Entry, nullptr, 4096, 3), 0);
    int32_t start = KSGetTicks();
    while (!GetSystemStartedFlag() && KSGetTicks() - start < 5000)
        KSSleep(5);
    ASSERT_EQ(GetSystemStartedFlag(), 1);
    EXPECT_EQ(g_order, (std::vector<int>{1, 4, 22, 99}));
    EXPECT_EQ(g_startedSeenByLastStep, 0); // raised only after the last step

    KSSleep(300);
    EXPECT_FALSE(IsStartupThreadFinished());
    EXPECT_EQ(g_closeCalls, 0);

    int32_t requested = KSGetTicks();
    KSRequestShutdown();
    while (!IsStartupThreadFinished() && KSGetTicks() - requested < 5000)
        KSSleep(5);
    ASSERT_TRUE(IsStartupThreadFinished());
    int32_t took = KSGetTicks() - requested;
    EXPECT_GE(took, 500); // the grace period for the other tasks
    EXPECT_LT(took, 2000);
    EXPECT_EQ(g_closeCalls, 1);
}

} // namespace

// The shutdown flag never clears, so the whole life of the task is one test, run in a process of
// its own: the tests after it in the same program need a layer that is not shutting down.
TEST(StartupThread, RunsStepsInOrderThenWatchesShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StartupLife();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A chosen few steps run at once in the sequence's order, whatever the order of the list; the
// others, and the self-check, stay out.
bool RunsListedSteps() {
    g_order.clear();
    SetStartupStep(StartupStep::InputFlags, Step<1>);
    SetStartupStep(StartupStep::FlashStore, Step<4>);
    SetStartupStep(StartupStep::Terminals, Step<22>);
    SetStartupStep(StartupStep::RegisterLists, Step<33>);
    SetStartupSelfCheck(LastStep);
    RunStartupSteps(
        {StartupStep::RegisterLists, StartupStep::InputFlags, StartupStep::FlashStore, StartupStep::Camera});
    return g_order == std::vector<int>{1, 4, 33} && GetSystemStartedFlag() == 0;
}

// In a process of its own: the step table is the program's.
TEST(StartupThread, RunsOnlyTheListedStepsInSequenceOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(RunsListedSteps() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
