/*
 * Checks how trigger period, trigger mode, run mode and inspection blocks together decide when an
 * inspection is triggered, and which settings survive a restart. The fixture supplies flash
 * storage, a test board and link functions that record calls in file-wide counters, cleared before
 * each test. Fixture tests call InitSyncController themselves, so stored parameters can be
 * prepared first. Initialisation leaves one inspection block in force: a test that wants triggers
 * releases it and adds it back before ending. The remaining tests call pacing, naming and
 * value-table functions without the fixture.
 */
#include "foundation/params/param_file_stream.h"
#include "foundation/tests/users_test_session.h"
#include "foundation/version/model_identity.h"
#include "inspection/sync/sync_controller.h"
#include "inspection/tests/dio_test_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Atomic, because the controller can trigger by itself while a test is polling the count.
std::atomic<int> g_triggers{0};
std::atomic<int> g_externalTriggers{0}; // through the external-trigger link alone
std::vector<int32_t> g_periods;
int32_t Trigger(int32_t) {
    ++g_triggers;
    return 0;
}
// Counts in both counters, so an external trigger can be told from those the internal mode makes.
int32_t ExternalTrigger(int32_t) {
    ++g_externalTriggers;
    return Trigger(0);
}
int32_t DriverPeriod(int32_t p) {
    g_periods.push_back(p);
    return 0;
}
// Reports that there is an inspection product, with an exposure of 0.
bool Product(uint32_t* exposure) {
    *exposure = 0;
    return true;
}

class SyncControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(flash.ok);
        TestBoard::Install();
        g_triggers = 0;
        g_externalTriggers = 0;
        g_periods.clear();
        // Value-initialised, so links that are not set below are null and not random.
        SyncLinks links{};
        links.triggerInspection = Trigger;
        links.triggerWithDelay = ExternalTrigger;
        links.setDriverSyncSource = DriverPeriod;
        links.inspectionProduct = Product;
        SetSyncLinks(links);
        // The model identity is global and the device-name test changes it; the default name
        // checked below depends on this code.
        GetModelIdentity().modelCode = 0x40;
    }
    void TearDown() override { StopSyncController(); }
    TestFlash flash;
};

TEST_F(SyncControllerTest, PeriodAndModeSurviveTwoRestarts) {
    InitSyncController();
    EXPECT_EQ(GetTriggerPeriod(), 1000);
    EXPECT_EQ(GetTriggerMode(), TriggerInternal);
    SetTriggerPeriod(250);
    EXPECT_TRUE(SetTriggerMode(TriggerExternal));
    ASSERT_EQ(SetSensorName("Line 4"), 0);
    // The second round shows that starting up from stored values leaves them intact for the next
    // start.
    for (int restart = 0; restart < 2; ++restart) {
        StopSyncController();
        InitSyncController();
        EXPECT_EQ(GetTriggerPeriod(), 250) << restart;
        EXPECT_EQ(GetTriggerMode(), TriggerExternal) << restart;
        char name[32];
        GetSensorName(name, sizeof name);
        EXPECT_STREQ(name, "Line 4");
        EXPECT_TRUE(GetOutputFunctionState() & OutExternalTrigger);
    }
    // The driver, too, was last told the restored period and not the default of 1000.
    EXPECT_EQ(g_periods.back(), 250);
}

TEST_F(SyncControllerTest, ForeignFileKeepsDefaults) {
    CParamFileStream file;
    ASSERT_EQ(file.Open(kSystemParamsFile, CParamFileStream::Writing), 0);
    // The file does not begin with the word the controller expects, so the 77 after it must not be
    // taken for a setting. It is written before initialisation, which reads it.
    file.WriteUInt(0x1234);
    file.WriteInt(77);
    ASSERT_EQ(file.Close(), 0);
    InitSyncController();
    EXPECT_EQ(GetTriggerPeriod(), 1000);
    char name[64];
    GetSensorName(name, sizeof name);
    EXPECT_STREQ(name, "ZOR Dezire Zizava");
}

TEST_F(SyncControllerTest, PeriodBelowMinus2BecomesAutomatic) {
    InitSyncController();
    SetTriggerPeriod(-5);
    EXPECT_EQ(GetTriggerPeriod(), PeriodAutomatic);
    // -2 is the lowest value with a meaning of its own; -5 above fell back to automatic.
    SetTriggerPeriod(-2);
    EXPECT_EQ(GetTriggerPeriod(), PeriodFastest);
}

TEST_F(SyncControllerTest, BlockKeepsInspectionsOffAndExternalTriggersOut) {
    InitSyncController();
    SetTriggerModeNoSave(TriggerExternal);
    SetRunMode(true);
    // Run mode alone is not enough: the block left by initialisation still holds.
    EXPECT_FALSE(IsInspectionEnabled());
    OnExternalTrigger();
    EXPECT_EQ(g_triggers, 0);
    ReleaseInspectionBlock();
    EXPECT_TRUE(IsInspectionEnabled());
    EXPECT_TRUE(GetOutputFunctionState() & OutRunMode);
    OnExternalTrigger();
    EXPECT_EQ(g_externalTriggers, 1);
    // Internal mode triggers by itself at once; an external trigger no longer reaches the link.
    SetTriggerModeNoSave(TriggerInternal);
    OnExternalTrigger();
    EXPECT_EQ(g_externalTriggers, 1);
    AddInspectionBlock();
    EXPECT_FALSE(IsInspectionEnabled());
    ReleaseInspectionBlock();
    SetRunMode(false);
    EXPECT_FALSE(IsInspectionEnabled());
    // Blocks are counted. The release just above undid the add before it; this one makes up for
    // the first release.
    AddInspectionBlock();
}

TEST_F(SyncControllerTest, InspectionEnabledIsAnsweredWhileTheGlobalLockIsHeld) {
    // Data-link sessions ask it for every result string, while the inspection that made the
    // string may still hold the global lock.
    InitSyncController();
    SetRunMode(true);
    ReleaseInspectionBlock();
    std::atomic<int> answer{-1};
    // The lock is held here and the question asked from another thread, since a thread that
    // already owns the lock might not be stopped by it.
    KSLock();
    std::thread reader([&] { answer = IsInspectionEnabled() ? 1 : 0; });
    // The wait is bounded and its result only stored, so the lock is released before anything is
    // checked.
    const bool answered = WaitUntil([&] { return answer.load() >= 0; });
    // Must come before the join: a reader blocked on the lock could otherwise never finish.
    KSUnlock();
    reader.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer.load(), 1);
    SetRunMode(false);
    AddInspectionBlock();
}

TEST_F(SyncControllerTest, InternalPeriodPacesTriggers) {
    InitSyncController();
    SetTriggerPeriod(100);
    SetRunMode(true);
    // Taken before the release, because the first trigger may come at once.
    int32_t start = KSGetTicks();
    ReleaseInspectionBlock();
    // The first trigger needs no wait, so four take three periods of 100, or 300 ticks; the check
    // for 280 leaves some room for tick rounding.
    EXPECT_TRUE(WaitUntil([] { return g_triggers >= 4; }));
    int32_t elapsed = KSGetTicks() - start;
    // Four triggers take three periods at least; generous above.
    EXPECT_GE(elapsed, 280);
    SetRunMode(false);
    AddInspectionBlock();
}

TEST_F(SyncControllerTest, RunModeFollowsInputFunction6) {
    InitSyncController();
    SetRunMode(true);
    int32_t remote = RegisterInputFlagSource(nullptr);
    SetInputFlags(remote, InRunModeOff | InExternalTrigger, 0);
    EXPECT_EQ(GetRunMode(), 0);
    EXPECT_EQ(GetTriggerMode(), TriggerExternal);
    // Clearing the flags brings back the run mode and trigger mode set before: the inputs override
    // them without replacing them.
    SetInputFlags(remote, 0, 0);
    EXPECT_EQ(GetRunMode(), 1);
    EXPECT_EQ(GetTriggerMode(), TriggerInternal);
}

TEST(SyncPacing, DelaysFollowTheStatistics) {
    SyncStatistics s;
    s.meanMsX100 = 4000;
    s.lastInspectionMs = 50;
    s.lastAcquisitionMs = 30;
    EXPECT_EQ(AutomaticTriggerDelay(8300, s), 225u);
    // The fastest mode takes its delay from the statistics, while a fixed period of 1000 is
    // returned unchanged.
    EXPECT_EQ(RefusedTriggerDelay(PeriodFastest, s), 225u);
    EXPECT_EQ(RefusedTriggerDelay(1000, s), 1000u);
}

TEST(SyncDeviceName, FollowsTheModelFamily) {
    struct Case {
        int32_t code;
        const char* name;
    } cases[] = {{0x800, "Dezire Zizava"},
                 {0x400, "KELMIRA KY 30x Sensor Dezire Zizava"},
                 {0x200, "Corvane Dezire Zizava"},
                 {0x1000, "Corvane Dezire Zizava"}, // left as it was
                 {0x40, "ZOR Dezire Zizava"}};
    // The order of the rows matters: 0x1000 has no name of its own and keeps the one left by 0x200
    // just before it.
    for (const Case& c : cases) {
        GetModelIdentity().modelCode = c.code;
        FormatDeviceName();
        char name[64];
        GetSensorName(name, sizeof name);
        EXPECT_STREQ(name, c.name) << std::hex << c.code;
    }
}

} // namespace

TEST(SystemValues, DescriptorsFollowTheValueTable) {
    // DescribeSystemValues needs nothing from its argument but AddTable, so a local collector is
    // enough.
    struct List {
        std::vector<CResultDesc> descs;
        void AddTable(const CResultDesc* table, int count) {
            descs.insert(descs.end(), table, table + count);
        }
    } list;
    DescribeSystemValues(list);
    int32_t count = 0;
    const SystemValueInfo* values = GetSystemValueTable(&count);
    // Stops the test on a mismatch, because the loop uses one index for both tables.
    ASSERT_EQ(static_cast<int32_t>(list.descs.size()), count);
    for (int32_t i = 0; i < count; ++i) {
        EXPECT_STREQ(list.descs[i].name, values[i].name);
        EXPECT_STREQ(list.descs[i].type, "I");
        EXPECT_EQ(list.descs[i].resultId, values[i].id);
        // Compares addresses: the lookup must return the entry in the table itself, at the same
        // position as the value.
        EXPECT_EQ(FindSystemValueDesc(values[i].id, -1), GetSystemValueDescTable() + i);
    }
    const CResultDesc* total = FindSystemValueDesc(25, -1);
    ASSERT_NE(total, nullptr);
    EXPECT_STREQ(total->name, "TotalInspections");
    EXPECT_EQ(FindSystemValueDesc(25, 0), nullptr);  // the second id must match as well
    EXPECT_EQ(FindSystemValueDesc(17, -1), nullptr); // no value 17
}
