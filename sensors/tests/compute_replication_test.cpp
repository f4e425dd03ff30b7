// The Replication tool: members run once per position that another tool found, counted by the
// pass rule and judged by the limits; the snap of the tool's point to the nearest position; the
// time limit; and its records.
#include "foundation/base/zor_array.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/thread/timing_utils.h"
#include "sensors/compute/replication_sensor.h"
#include "sensors/tests/compute_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace computetest;

constexpr int kReplicationType = 83;
constexpr int kFinderType = 932;
constexpr int kMemberType = 933;

// Publishes the positions it is given as its frame array.
class FinderSensor : public CSensor {
public:
    // Holds its own copy of the frames, so a published result reflects the last run and not later
    // changes to the tool.
    class Output : public CSensorOutput {
    public:
        bool GetResult(CResultValue& v, int id, int index) override {
            // With publish off, the request falls through to the base class, which gives the tests
            // a finder that has no positions result at all, as opposed to an empty one.
            if (id != 1932 || !publish)
                return CSensorOutput::GetResult(v, id, index);
            // Hands out a pointer to the output's array and its count, not a copy, so the output
            // must outlive the use of the result.
            v.data = &poses;
            v.number.i32 = poses.GetSize();
            return true;
        }
        CZorArray<CShapeOffset> poses;
        bool publish = true;
    };
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new Output; }
    int Inspect(CInspectionContext&, CSensorOutput* output) override {
        auto& out = *static_cast<Output*>(output);
        out.poses.SetSize(static_cast<int>(poses.size()), true);
        for (size_t i = 0; i < poses.size(); ++i)
            out.poses[static_cast<int>(i)] = poses[i];
        out.publish = publish;
        return 0;
    }
    std::vector<CShapeOffset> poses;
    bool publish = true;
};

// Passes or fails by a script of statuses, one per run.
class MemberSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override {
        // Runs beyond the end of the script pass with 0.
        const int r = runs < static_cast<int>(script.size()) ? script[runs] : 0;
        ++runs;
        return r;
    }
    // Records the status when the tool is told of a failure without being inspected; runs stays
    // unchanged then.
    void OnInspectFailed(CInspectionContext&, int status) override { failedWith = status; }
    std::vector<int> script;
    int runs = 0;
    int failedWith = 0;
};

template <class S, int Type> class Module : public CSensorModule {
public:
    Module() : CSensorModule(Type, 1, "Test", 0) {}
    // Withdraws the module when the bench goes, so that the next bench can bring its own module of
    // the same type.
    ~Module() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new S(this); }
};

// The ASSERT leaves only this helper, not the calling test. Shape number 7 must match the
// rectangle cast, which is unchecked.
void GiveRect(CSensor* s) {
    ASSERT_EQ(0, s->m_region.Create(7));
    static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(CIntRect(0, 0, 9, 9));
}

CShapeOffset At(float x, float y) {
    return CShapeOffset(CShapePoint(x, y), CShapePoint(1, 0));
}

struct ReplicationBench : Bench {
    // The tool's own region is a point at (300, 200), from which the distance to each position is
    // measured when it snaps to the nearest.
    explicit ReplicationBench(std::vector<CShapeOffset> positions) {
        finder = Add<FinderSensor>(kFinderType);
        GiveRect(finder);
        finder->poses = std::move(positions);
        replication = Add<CReplicationSensor>(kReplicationType);
        EXPECT_EQ(0, replication->m_region.Create(2));
        auto& point = static_cast<CShapeOPPpointsPT&>(*replication->GetRegion()->shape);
        point.position = CShapePoint(300, 200);
        point.UpdateBoundingBox();
        replication->m_referenceId = static_cast<int16_t>(finder->m_id);
    }
    // A member needs both the group id on its own side and the AddMember call on the replication
    // tool.
    MemberSensor* AddMember(std::vector<int> script) {
        auto* m = Add<MemberSensor>(kMemberType);
        GiveRect(m);
        m->script = std::move(script);
        m->m_replicationGroup = static_cast<int16_t>(replication->m_id);
        EXPECT_TRUE(replication->AddMember(m));
        return m;
    }
    // The finder and the replication tool; members run inside the replication.
    int Inspect() {
        // The finder goes first because the replication reads the frames of its output; its own
        // status is dropped, and only the replication's is returned.
        Run(finder);
        return Run(replication);
    }
    CReplicationSensorOutput& Out() {
        return *static_cast<CReplicationSensorOutput*>(replication->GetOutput(0, 0));
    }
    int Int(int id, int index = -1) {
        CResultValue v;
        Out().GetResult(v, id, index);
        return v.number.i32;
    }

    // Members are constructed before the constructor body runs, so both modules exist by the time
    // it adds tools of their types.
    Module<FinderSensor, kFinderType> finderModule;
    Module<MemberSensor, kMemberType> memberModule;
    FinderSensor* finder;
    CReplicationSensor* replication;
};

TEST(ReplicationTool, ClockCorrectionMovesTheRunStartBackByTheMembersLoss) {
    ReplicationBench b({At(100, 100)});
    b.AddMember({0});
    ASSERT_EQ(0, b.Inspect());
    // The member time is set by hand, so the result does not depend on how long the run really
    // took.
    b.Out().m_memberTime = 4000;
    CInspectionContext ctx;
    int status = -3;
    uint64_t start = 1000000;
    b.replication->AfterInspect(ctx, start, status, &b.Out());
    EXPECT_EQ(start, 1000000u) << "correction off";
    // Measured 25 % fast: the members' 4000 us are 3200 us nominal.
    SetClockCorrection(250);
    b.replication->AfterInspect(ctx, start, status, &b.Out());
    // The correction is a setting outside this bench and is reset before the checks, so it does
    // not carry over into other tests.
    ResetClockCorrection();
    // 4000 / 1.25 = 3200, so 800 us are lost, and the start moves back by that much.
    EXPECT_EQ(start, 1000000u - 800);
    EXPECT_EQ(status, -3) << "the status stays";
}

TEST(ReplicationTool, CountsPositionsByThePassRule) {
    struct Case {
        const char* what;
        uint32_t passRule, minPassed, maxFailed;
        int status, passed, failed;
    };
    // The first member passes at positions 0 and 2, the second nowhere. Pass rule 0 therefore
    // counts 2 passed and 1 failed, rule 1 counts 0 and 3. In the third case 2 < 3 passed and 1 >
    // 0 failed both break a limit, and -2 is reported.
    const Case cases[] = {
        {"any member passes", 0, 0, 999, 0, 2, 1},
        {"too many failed", 0, 0, 0, -1, 2, 1},
        {"too few passed wins", 0, 3, 0, -2, 2, 1},
        {"every member must pass", 1, 0, 999, 0, 0, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ReplicationBench b({At(100, 100), At(200, 100), At(300, 100)});
        b.replication->m_passRule = k.passRule;
        b.replication->m_minPassed = k.minPassed;
        b.replication->m_maxFailed = k.maxFailed;
        MemberSensor* first = b.AddMember({0, -3, 0});
        b.AddMember({-3, -3, -3});
        EXPECT_EQ(k.status, b.Inspect());
        EXPECT_EQ(3, first->runs);
        EXPECT_EQ(k.passed, b.Int(1934));
        EXPECT_EQ(k.failed, b.Int(1935));
        EXPECT_EQ(3, b.Int(1933));
        EXPECT_EQ(3, b.Int(1940));
        // One output per position for each member.
        EXPECT_EQ(3, first->GetOutputCount(0));
    }
}

TEST(ReplicationTool, SnapsToTheNearestPositionAndPublishesPositions) {
    ReplicationBench b({At(100, 100), At(310, 190), At(500, 100)});
    b.AddMember({0, 0, 0});
    ASSERT_EQ(0, b.Inspect());
    // (310, 190) is nearest the tool's point (300, 200): it becomes the frame and index 0.
    EXPECT_NEAR(310, b.Number(b.replication, 1937, 0), 1e-4);
    EXPECT_NEAR(190, b.Number(b.replication, 1938, 0), 1e-4);
    // The other two positions are equally far from the tool's point; (100, 100) now follows the
    // snapped one.
    EXPECT_NEAR(100, b.Number(b.replication, 1937, 1), 1e-4);
    EXPECT_NEAR(310, b.Number(b.replication, 1701), 1e-4);
    CResultValue v;
    // Three positions have indices 0 to 2, so index 3 is refused and the number reads 0.
    EXPECT_FALSE(b.Out().GetResult(v, 1937, 3));
    EXPECT_EQ(0, v.number.d);
    EXPECT_EQ(0, b.Int(1939, 2));
}

TEST(ReplicationTool, NoPositionsAndMissingPositions) {
    {
        SCOPED_TRACE("no positions: members record -66, the tool passes unless passes are required");
        ReplicationBench b({});
        MemberSensor* m = b.AddMember({0});
        EXPECT_EQ(0, b.Inspect());
        EXPECT_EQ(-66, m->failedWith);
        EXPECT_EQ(0, m->runs);
        b.replication->m_minPassed = 1;
        // 0 passed is below the required 1, hence -2.
        EXPECT_EQ(-2, b.Inspect());
    }
    {
        SCOPED_TRACE("a reference without positions");
        ReplicationBench b({At(1, 1)});
        b.finder->publish = false;
        MemberSensor* m = b.AddMember({0});
        // Unlike an empty list, a missing positions result fails the tool itself with -66.
        EXPECT_EQ(-66, b.Inspect());
        EXPECT_EQ(-66, m->failedWith);
    }
}

TEST(ReplicationTool, TimeLimitLeavesTheRestUninspected) {
    ReplicationBench b({At(100, 100), At(200, 100), At(300, 100)});
    // Even with a limit of 0 the first position is inspected; the other two keep the status 100.
    b.replication->m_timeLimit = 0;
    b.AddMember({0, 0, 0});
    EXPECT_EQ(0, b.Inspect());
    EXPECT_EQ(1, b.Int(1933));
    EXPECT_EQ(0, b.Int(1939, 0));
    EXPECT_EQ(100, b.Int(1939, 1));
    EXPECT_EQ(100, b.Int(1939, 2));
}

TEST(ReplicationTool, RecordsAndTheClampedTimeLimit) {
    ReplicationBench b({});
    struct Case {
        int32_t written, read;
    };
    // Values are clamped to 10000 at the top, and negative ones become -1. The last case has to
    // stay 250, because the round trip below expects that limit in the copy.
    for (const Case& k : {Case{20000, 10000}, Case{-5, -1}, Case{250, 250}}) {
        CPieceTableStream s;
        s.WriteInt(k.written);
        ASSERT_EQ(0, b.replication->Load(s, 3));
        EXPECT_EQ(k.read, b.replication->m_timeLimit);
    }
    b.replication->m_minPassed = 4;
    b.replication->m_passRule = 1;
    CPieceTableStream all;
    ASSERT_EQ(0, b.replication->SaveAll(all));
    auto* copy = b.Add<CReplicationSensor>(kReplicationType);
    int16_t type = 0;
    all.ReadShort(&type);
    ASSERT_EQ(0, copy->LoadAll(all));
    EXPECT_EQ(b.replication->m_referenceId, copy->m_referenceId);
    EXPECT_EQ(250, copy->m_timeLimit);
    EXPECT_EQ(4u, copy->m_minPassed);
    EXPECT_EQ(1u, copy->m_passRule);
    // The copy was never given a region, so its point shape can only come from the record.
    EXPECT_EQ(kShapePointDir, copy->GetRegion()->shape->GetType());
}

} // namespace
