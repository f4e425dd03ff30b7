// The TABLE rows of bench/README.md's table. Besides its console output, a bench prints one line
// per row,
//   TABLE<TAB>work<TAB>ours<TAB>peer<TAB>ratio<TAB>how
// with times in milliseconds and ratio = ours / peer (below 1: ours is faster). It runs its
// benchmarks through RunWithTable, which keeps each run's times by name and then prints the rows:
// either from a callback (CPU time: the machine is shared, wall time counts the others' load) or
// from pairs of benchmarks, ours and a peer on the same input (the least real time per iteration
// over the repetitions, the estimate that other work disturbs least; `how` carries the load).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace table_rows {

// CPU time per iteration in ms of every run that ended without an error, by the run's name.
using Times = std::map<std::string, double>;

class TimesReporter : public benchmark::ConsoleReporter {
public:
    struct Least {
        double ms = 0; // real time per iteration
        int count = 0; // runs
    };
    Times times;
    std::map<std::string, Least> least;

    explicit TimesReporter(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const double toMs = 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            times[r.benchmark_name()] = r.GetAdjustedCPUTime() * toMs;
            if (r.run_type != Run::RT_Iteration || r.iterations <= 0)
                continue;
            Least& l = least[r.benchmark_name()];
            const double ms = r.GetAdjustedRealTime() * toMs;
            l.ms = l.count ? std::min(l.ms, ms) : ms;
            ++l.count;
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

inline int RunWithTable(int argc, char** argv, TimesReporter& reporter, const std::function<void()>& rows) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    rows();
    std::fflush(stdout);
    return 0;
}

inline int RunWithTable(int argc, char** argv, const std::function<void(const Times&)>& rows) {
    TimesReporter reporter;
    return RunWithTable(argc, argv, reporter, [&] { rows(reporter.times); });
}

struct Pair {
    std::string work; // what is computed, as the table shows it
    std::string ours; // benchmark names, as the console shows them
    std::string peer;
    std::string how; // the conditions beyond time and load
};

// Rows of pairs, each from the least real time of its two benchmarks, with the run's load.
inline int RunWithTable(int argc, char** argv, const std::vector<Pair>& pairs) {
    TimesReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    return RunWithTable(argc, argv, reporter, [&] {
        std::string load = "?";
        std::ifstream("/proc/loadavg") >> load;
        for (const Pair& p : pairs) {
            const auto ours = reporter.least.find(p.ours), peer = reporter.least.find(p.peer);
            if (ours == reporter.least.end() || peer == reporter.least.end() || peer->second.ms <= 0)
                continue;
            std::printf("TABLE\t%s\t%.4g ms\t%.4g ms\t%.2f\t%s; least of %d runs; load %s\n", p.work.c_str(),
                        ours->second.ms, peer->second.ms, ours->second.ms / peer->second.ms, p.how.c_str(),
                        std::min(ours->second.count, peer->second.count), load.c_str());
        }
    });
}

} // namespace table_rows
