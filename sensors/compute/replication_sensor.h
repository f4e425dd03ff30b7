#pragma once
// The Replication tool: runs its member tools once per position in one image (the positions that
// another tool found, or the poses of its own region) and passes or fails by the counts of passed
// and failed positions.

#include "foundation/alarm/alarm.h"
#include "inspection/grouping/sensor_grouping.h"
#include "inspection/sensor/sensor.h"

#include <vector>

// A deadline on the thread run time that never expires a deadline list: the replication loop
// asks it directly, and pauses of the list it is in move it later.
class CReplicationTimer : public CAlarm {
public:
    void Arm(int32_t ms);
    bool IsDue() const;
    bool IsExpired() override { return false; }
    int32_t GetRemainingMs() override;
    bool IsTimed() override { return m_armed; }
    bool AddTime(uint64_t amount) override {
        m_deadline += amount;
        return true;
    }

private:
    uint64_t m_deadline = 0;
    bool m_armed = false;
};

class CReplicationSensorOutput : public CSensorOutput {
public:
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;
    CShapeOffset* GetFrame(int n) override;

    std::vector<CShapeOffset> m_positions; // world poses
    std::vector<int32_t> m_results;        // 0 passed, -1 failed, 100 not inspected
    int32_t m_memberTime = 0;
    uint32_t m_positionCount = 0;
    uint32_t m_inspectedCount = 0;
    uint32_t m_passedCount = 0;
    uint32_t m_failedCount = 0;
};

class CReplicationSensor : public CSensor, public CReplicationMembers {
public:
    static constexpr int32_t kDefaultTimeLimit = 10000;

    explicit CReplicationSensor(CSensorModule* module) : CSensor(module) {}

    CSensorOutput* CreateOutput() override;
    bool NeedsRegion() override { return false; }
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    void OnInspectFailed(CInspectionContext& ctx, int status) override;
    int SendData(CImageDraw* imageManager, CSensorOutput* output, int kind, TMState* session,
                 CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool CollectReferences(CSensorIdList& list) override;
    void DescribeResults(CResultDescList& list) override;
    // Under the clock-rate correction the run's start moves back by what the members' time loses
    // when scaled to the nominal clock.
    void AfterInspect(CInspectionContext& ctx, uint64_t& start, int& status, CSensorOutput* output) override;

    void ResetMembers() override { m_members.clear(); }
    bool AddMember(CSensor* sensor) override;

    int PrepareForInspection(CInspectionContext& ctx, CReplicationSensorOutput& output);
    int SnapShape(CInspectionContext& ctx, CReplicationSensorOutput& output);
    const std::vector<CSensor*>& GetMembers() const { return m_members; }

    int16_t m_referenceId = -1;
    int32_t m_timeLimit = kDefaultTimeLimit;
    uint32_t m_minPassed = 0;
    uint32_t m_maxFailed = 999;
    uint32_t m_passRule = 0;

private:
    int RunMembers(CInspectionContext& ctx, CReplicationSensorOutput& output);

    std::vector<CSensor*> m_members;
};
