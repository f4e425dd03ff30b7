// The Statistics tool sampling another tool's result: window and population statistics, limits,
// resets, the refused window size and a restart when the window is resized.
#include "foundation/stream/piece_table_stream.h"
#include "imaging/tests/python_oracle.h"
#include "sensors/compute/statistics_sensor.h"
#include "sensors/tests/compute_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace computetest;

constexpr int kStatisticsType = 65;

struct StatBench : Bench {
    StatBench() {
        marker = AddMarker(0, 0);
        stats = Add<CStatisticsSensor>(kStatisticsType);
        stats->m_value1.sensorId = marker->m_id;
        stats->m_value1.resultId = 1701; // the frame's x
    }
    // Samples x and returns the tool's status.
    int Sample(double x) {
        marker->frame.origin.x = static_cast<float>(x);
        return RunAll();
    }
    const CStatisticsSensor::Record& R() const { return stats->GetRecord(); }

    MarkerSensor* marker;
    CStatisticsSensor* stats;
};

TEST(StatisticsTool, WindowAndPopulation) {
    StatBench b;
    b.stats->m_windowSize = 3;
    for (double x : {1, 2, 3, 4})
        ASSERT_EQ(0, b.Sample(x));
    EXPECT_DOUBLE_EQ(3, b.R().windowMean1);
    EXPECT_DOUBLE_EQ(1, b.R().windowStDev1);
    EXPECT_DOUBLE_EQ(2.5, b.R().mean1);
    EXPECT_EQ(4u, b.R().count);
    EXPECT_DOUBLE_EQ(1, b.R().min1);
    EXPECT_DOUBLE_EQ(4, b.R().max1);
    // The results clients read.
    EXPECT_DOUBLE_EQ(3, b.Number(b.stats, 186));
    CResultValue v;
    ASSERT_TRUE(b.stats->GetOutput(0, 0)->GetResult(v, 194, -1));
    EXPECT_EQ(4, v.number.i32);
}

TEST(StatisticsTool, AgreesWithPythonStatistics) {
    StatBench b;
    b.stats->m_windowSize = 25;
    b.stats->m_valueCheck = 1;
    b.stats->m_valueMinimum = -10;
    b.stats->m_valueMaximum = 30;
    std::mt19937 rng(11);
    std::normal_distribution<double> value(10, 4);
    std::ostringstream list;
    list.precision(17);
    for (int i = 0; i < 100; ++i) {
        const double x = value(rng);
        b.Sample(x);
        // Samples travel as the float the frame holds.
        list << (i ? "," : "") << static_cast<double>(static_cast<float>(x));
    }
    CScratchFolder folder;
    const std::string out = RunPythonScript(folder, R"(
import statistics, sys
x = [float(v) for v in sys.argv[2].split(',')]
w = x[-25:]
s = statistics.stdev(x)
m = statistics.mean(x)
print(*['%.17g' % v for v in (statistics.mean(w), statistics.stdev(w), m, s, (30 - -10) / (6 * s), min(30 - m, m + 10) / (3 * s))])
)", list.str());
    double wm = 0, ws = 0, pm = 0, ps = 0, cp = 0, cpk = 0;
    ASSERT_EQ(6, std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf", &wm, &ws, &pm, &ps, &cp, &cpk)) << out;
    EXPECT_NEAR(wm, b.R().windowMean1, 1e-9);
    EXPECT_NEAR(ws, b.R().windowStDev1, 1e-9);
    EXPECT_NEAR(pm, b.R().mean1, 1e-9);
    EXPECT_NEAR(ps, b.R().stDev1, 1e-9);
    EXPECT_NEAR(cp, b.R().cp, 1e-9);
    EXPECT_NEAR(cpk, b.R().cpk, 1e-9);
}

TEST(StatisticsTool, Violations) {
    {
        SCOPED_TRACE("a value on the maximum is no violation; consecutive limit 0 fails at once");
        StatBench b;
        b.stats->m_valueCheck = 1;
        b.stats->m_maxConsecutive = 0;
        EXPECT_EQ(0, b.Sample(100));
        EXPECT_EQ(-2, b.Sample(100.5));
        EXPECT_EQ(1u, b.R().valueAbove);
    }
    {
        SCOPED_TRACE("the third violation fails and keeps failing until a reset");
        StatBench b;
        b.stats->m_valueCheck = 1;
        b.stats->m_maxTotal = 2;
        EXPECT_EQ(0, b.Sample(-1));
        EXPECT_EQ(0, b.Sample(101));
        EXPECT_EQ(-1, b.Sample(-5));
        EXPECT_EQ(-1, b.Sample(50));
        b.stats->m_resetRequested = true;
        EXPECT_EQ(0, b.Sample(50));
        EXPECT_EQ(1u, b.R().count);
    }
    {
        SCOPED_TRACE("constant samples: deviations and correlations 0");
        StatBench b;
        b.stats->m_useValue2 = 1;
        b.stats->m_value2 = b.stats->m_value1;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(0, b.Sample(7));
        EXPECT_EQ(0, b.R().stDev1);
        EXPECT_EQ(0, b.R().windowCorrelation);
        EXPECT_EQ(0, b.R().correlation);
    }
}

TEST(StatisticsTool, FailedSourcesAndMissingOperands) {
    StatBench b;
    // A Math tool failing on its limit (-2) still gives its value when failures are accepted.
    b.marker->status = -2;
    EXPECT_EQ(-75, b.Sample(3)); // markers are no type with out-of-limit codes
    b.stats->m_value1.resultId = 999;
    b.marker->status = 0;
    EXPECT_EQ(-75, b.Sample(3));
    EXPECT_EQ(0u, b.R().count);
}

TEST(StatisticsTool, WindowSizeZeroIsRefusedAndResizingRestarts) {
    StatBench b;
    b.stats->m_windowSize = 3;
    for (double x : {10, 20, 30})
        b.Sample(x);
    // Resizing starts the window again: its mean is of the new samples only.
    b.stats->m_windowSize = 5;
    b.Sample(1);
    b.Sample(3);
    EXPECT_DOUBLE_EQ(2, b.R().windowMean1);
    EXPECT_EQ(5u, b.R().count);

    CPieceTableStream record;
    b.stats->m_windowSize = 0;
    b.stats->Save(record, 1);
    b.stats->m_windowSize = 7;
    EXPECT_EQ(-75, b.stats->Load(record, 1));
    EXPECT_EQ(7u, b.stats->m_windowSize);
}

// A display re-runs the tool on its own image while the inspection samples: every re-run output is
// one state of the record, never a half-updated one (ThreadSanitizer shows a shared record).
TEST(StatisticsTool, RerunWhileInspectingSeesWholeRecords) {
    StatBench b;
    b.stats->m_windowSize = 4;
    constexpr int kSamples = 400;
    std::atomic<bool> sampling{true};
    std::thread live([&] {
        for (int i = 1; i <= kSamples; ++i)
            b.Sample(i);
        sampling = false;
    });
    CImageDraw draw;
    draw.AttachImage(&b.image, false);
    draw.m_sensorTiming = RUN_RERUN;
    bool whole = true;
    do {
        CInspectionContext ctx;
        ctx.imageManager = &draw;
        ctx.runKind = RUN_RERUN;
        ctx.outputBuffer = 1;
        b.stats->RunInspection(ctx, 0);
        CResultValue count, mean, maximum;
        CSensorOutput* out = b.stats->GetOutput(1, 0);
        ASSERT_NE(nullptr, out);
        if (out->GetResult(count, 194, -1) && out->GetResult(mean, 181, -1) &&
            out->GetResult(maximum, 192, -1)) {
            // Samples 1..n: the mean is (n + 1) / 2 and the maximum n (nothing yet: both 0).
            const double n = count.number.i32;
            const double expectedMean = n == 0 ? 0 : (n + 1) / 2;
            whole = whole && mean.number.d == expectedMean && maximum.number.d == n;
        }
    } while (sampling);
    live.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(uint32_t(kSamples), b.R().count);
}

} // namespace
