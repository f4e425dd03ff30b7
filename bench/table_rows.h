// Rows for the bench table: besides its console output, a program that runs pairs of benchmarks
// (ours and a peer on the same input) prints one line per pair that ran,
//   TABLE<TAB>work<TAB>ours<TAB>peer<TAB>ratio<TAB>how
// with times in milliseconds and ratio = ours / peer (below 1: ours is faster). Each time is the
// least real time per iteration over the repetitions (--benchmark_repetitions), the estimate that
// other work on a shared machine disturbs least; `how` carries the load average of the run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct TablePair {
    std::string work; // what is computed, as the table shows it
    std::string ours; // benchmark names, as the console shows them
    std::string peer;
    std::string how; // the conditions beyond time and load
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    explicit TableReporter(std::vector<TablePair> pairs)
        : ConsoleReporter(OO_Tabular), m_pairs(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0)
                continue;
            const double ms = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
            Best& b = m_best[r.benchmark_name()];
            b.ms = b.count ? std::min(b.ms, ms) : ms;
            ++b.count;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::string load = "?";
        std::ifstream("/proc/loadavg") >> load;
        for (const TablePair& p : m_pairs) {
            const auto ours = m_best.find(p.ours), peer = m_best.find(p.peer);
            if (ours == m_best.end() || peer == m_best.end() || peer->second.ms <= 0)
                continue;
            std::printf("TABLE\t%s\t%.4g ms\t%.4g ms\t%.2f\t%s; least of %d runs; load %s\n", p.work.c_str(),
                        ours->second.ms, peer->second.ms, ours->second.ms / peer->second.ms, p.how.c_str(),
                        std::min(ours->second.count, peer->second.count), load.c_str());
        }
        std::fflush(stdout);
    }

private:
    struct Best {
        double ms = 0;
        int count = 0;
    };
    std::vector<TablePair> m_pairs;
    std::map<std::string, Best> m_best;
};

// The benchmark program's main with the table rows.
inline int RunBenchmarksWithTable(int argc, char** argv, std::vector<TablePair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TableReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
