// The TABLE rows of bench/README.md's table: a bench runs its benchmarks through RunWithTable, which
// keeps each run's real time per iteration by name, then prints its rows from those times.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace table_rows {

// CPU time per iteration in ms (the machine is shared: wall time counts the others' load) of every run that
// ended without an error, by the run's name.
using Times = std::map<std::string, double>;

class TimesReporter : public benchmark::ConsoleReporter {
public:
    Times times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const double unit = r.time_unit == benchmark::kSecond        ? 1e3
                                : r.time_unit == benchmark::kMillisecond ? 1.0
                                : r.time_unit == benchmark::kMicrosecond ? 1e-3
                                                                         : 1e-6;
            times[r.benchmark_name()] = r.GetAdjustedCPUTime() * unit;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The time of the run whose name starts with prefix, 0 when there is none.
inline double Ms(const Times& times, const std::string& prefix) {
    for (const auto& [name, ms] : times)
        if (name.rfind(prefix, 0) == 0)
            return ms;
    return 0;
}

// One row: ours against the peer (ratio ours/peer); without a peer time, "-" for peer and ratio.
inline void Row(const std::string& work, double oursMs, double peerMs, const std::string& how) {
    if (oursMs <= 0)
        return;
    if (peerMs > 0)
        std::printf("TABLE\t%s\t%.3g ms\t%.3g ms\t%.3f\t%s\n", work.c_str(), oursMs, peerMs, oursMs / peerMs,
                    how.c_str());
    else
        std::printf("TABLE\t%s\t%.3g ms\t-\t-\t%s\n", work.c_str(), oursMs, how.c_str());
}

inline int RunWithTable(int argc, char** argv, const std::function<void(const Times&)>& rows) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    rows(reporter.times);
    return 0;
}

} // namespace table_rows
