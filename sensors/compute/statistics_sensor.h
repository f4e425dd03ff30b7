#pragma once
// The Statistics tool: a moving window of the last N samples of another tool's result (and
// optionally a second one) and running population statistics since the last reset, with Cp and
// Cpk against the tolerance limits of the value and counts of limit violations.

#include "inspection/sensor/sensor.h"

#include <atomic>
#include <mutex>
#include <vector>

class CStatisticsSensor : public CSensor {
public:
    static constexpr uint32_t kMaxWindow = 1000;

    struct Operand {
        uint16_t sensorId = 0xFFFF;
        int16_t resultId = -1;
        int32_t secondId = -1;
        int32_t index = 0;
    };

    struct Record {
        double windowSumX = 0, windowSumY = 0, windowSumXX = 0, windowSumYY = 0, windowSumXY = 0;
        double windowMean1 = 0, windowMean2 = 0, windowStDev1 = 0, windowStDev2 = 0, windowCorrelation = 0;
        uint32_t count = 0;
        double sumX = 0, sumY = 0, sumXX = 0, sumYY = 0, sumXY = 0;
        double mean1 = 0, mean2 = 0, stDev1 = 0, stDev2 = 0;
        double min1 = 0, max1 = 0, min2 = 0, max2 = 0;
        double correlation = 0;
        uint32_t valueBelow = 0, valueAbove = 0, meanBelow = 0, meanAbove = 0, total = 0;
        double cp = 0, cpk = 0;
        uint32_t windowSize = 0;
    };

    class CStatisticsOutput : public CSensorOutput {
    public:
        int Save(CZorOStream& stream) override;
        bool GetResult(CResultValue& value, int resultId, int secondId) override;
        // The sensor's record as the run left it: a copy, as the inspection goes on adding to
        // the record while a display or a client reads a re-run's output.
        Record m_record;
        bool m_bound = false;
    };

    explicit CStatisticsSensor(CSensorModule* module) : CSensor(module) {}

    CSensorOutput* CreateOutput() override;
    bool NeedsRegion() override { return false; }
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    bool CollectReferences(CSensorIdList& list) override;
    void DescribeResults(CResultDescList& list) override;

    const Record& GetRecord() const { return m_record; }

    Operand m_value1;
    Operand m_value2;
    int32_t m_useValue2 = 0;
    int32_t m_acceptFailed = 1;
    uint32_t m_windowSize = 10;
    double m_meanMinimum = 0.0;
    double m_meanMaximum = 100.0;
    double m_valueMinimum = 0.0;
    double m_valueMaximum = 100.0;
    int32_t m_maxTotal = -1;
    int32_t m_maxConsecutive = -1;
    int32_t m_meanCheck = 0;
    int32_t m_valueCheck = 0;
    int8_t m_resetBit = -1;
    // Set by a client (tag 45) on a command thread, taken by the next inspection.
    std::atomic<bool> m_resetRequested{true};

private:
    bool Fetch(const Operand& operand, int runKind, double& value);
    void ClearStatistics();
    // The run proper, with m_recordLock held.
    int Sample(CInspectionContext& ctx);

    // The live inspection and a display's re-run both run the tool.
    std::mutex m_recordLock;
    Record m_record;
    std::vector<double> m_windowX;
    std::vector<double> m_windowY;
    uint32_t m_position = 0;
    bool m_windowFull = false;
    int32_t m_consecutive = 0;
    int32_t m_lastStatus = 0;
};
