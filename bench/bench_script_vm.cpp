// The script machine's speed: loop iterations per second of a converted program (integer
// arithmetic, array access, calls of its own methods), and the transfer, parse and preparation of a
// large class. bench/bench_script.py compiles the programs, runs this beside OpenJDK and prints
// the figures; by hand: SCRIPT_BENCH_LOOP=Loop.class SCRIPT_BENCH_LARGE=Large.class bench_script_vm
// (SCRIPT_BENCH_PROGRAMS="Sieve:Sieve.class:1000000;Fib:Fib.class:24" adds one run of main(n) each)
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "program/compose_program.h"
#include "script/vm/jvm_program.h"
#include "script/vm/jvm_runtime.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Two kinds of measurement share this program. The run benchmarks prepare a class once, outside
// the timed loop, and time only a new runtime and its run; the transfer benchmark times a whole
// new CJVM fed from a prepared block of records. Programs named in the environment are registered
// at start-up, beside the ones the macros register. A file that can't be opened gives an empty
// vector.
std::vector<uint8_t> ReadPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> ReadFile(const char* variable) {
    const char* path = std::getenv(variable);
    return path ? ReadPath(path) : std::vector<uint8_t>{};
}

// The order matters: Parse works on the bytes assigned just before it, and PreProcess on what
// Parse made of them.
void Prepare(CJVM& program, const std::vector<uint8_t>& bytes) {
    program.m_bytes.Assign(bytes.data(), bytes.size());
    program.Parse();
    program.PreProcess();
}

void BM_ScriptLoop(benchmark::State& state) {
    KSInit();
    ComposeProgram();
    const std::vector<uint8_t> bytes = ReadFile("SCRIPT_BENCH_LOOP");
    if (bytes.empty()) {
        state.SkipWithError("SCRIPT_BENCH_LOOP names no class file");
        return;
    }
    CJVM program;
    Prepare(program, bytes);
    const std::string n = std::to_string(state.range(0));
    // The script gets its count as text, like a command line. The pointer leads into `n`, which
    // must therefore outlive the runs.
    const char* arguments[] = {n.c_str()};
    for (auto _ : state) {
        // A new runtime for each run, so nothing carries over from the last one; its set-up is
        // part of the time.
        CJVMRunTime run;
        run.PrepareBackground(&program, 0, 0, nullptr);
        int32_t line = 0;
        if (run.RunScript(&line, arguments, 1) != 1) {
            state.SkipWithError("the loop program did not end normally");
            return;
        }
    }
    // Counts the script's own loop turns: 10 runs with an argument of 1000000 make 10,000,000
    // items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScriptLoop)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One run of main(n) of a program named in SCRIPT_BENCH_PROGRAMS ("Name:class file:n;...").
void BM_ScriptProgram(benchmark::State& state, const std::string& path, const std::string& n) {
    KSInit();
    ComposeProgram();
    const std::vector<uint8_t> bytes = ReadPath(path);
    CJVM program;
    Prepare(program, bytes);
    const char* arguments[] = {n.c_str()};
    for (auto _ : state) {
        CJVMRunTime run;
        run.PrepareBackground(&program, 0, 0, nullptr);
        int32_t line = 0;
        if (run.RunScript(&line, arguments, 1) != 1) {
            state.SkipWithError("the program did not end normally");
            return;
        }
    }
}

// Cuts the list at each semicolon and registers one benchmark per item; an unset variable
// registers none.
void RegisterPrograms() {
    const char* list = std::getenv("SCRIPT_BENCH_PROGRAMS");
    std::string rest = list ? list : "";
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string item = rest.substr(0, end);
        // The last item has no semicolon after it. Without this case npos + 1 would wrap to 0,
        // `rest` would stay whole and the loop would never end.
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
        // The first and last colons are the separators, so the path between them may hold colons
        // itself. In "Sieve:Sieve.class:1000000" they are at 5 and 17, which leaves 11 characters
        // of path. An item with fewer than two colons is passed over.
        const size_t a = item.find(':'), b = item.rfind(':');
        if (a == std::string::npos || a == b)
            continue;
        // RegisterBenchmark keeps copies of the extra arguments, so these temporary strings may go
        // before the benchmark runs.
        benchmark::RegisterBenchmark(("BM_ScriptProgram/" + item.substr(0, a)).c_str(), BM_ScriptProgram,
                                     item.substr(a + 1, b - a - 1), item.substr(b + 1))
            ->Unit(benchmark::kMillisecond);
    }
}

void BM_TransferParseAndPrepare(benchmark::State& state) {
    KSInit();
    ComposeProgram();
    const std::vector<uint8_t> bytes = ReadFile("SCRIPT_BENCH_LARGE");
    if (bytes.empty()) {
        state.SkipWithError("SCRIPT_BENCH_LARGE names no class file");
        return;
    }
    // The records a client sends: a header and data chunks of 250 bytes, ids already read.
    std::vector<uint8_t> block(bytes.size() * 2 + 64);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    out.WriteUChar(0);
    out.WriteUInt(static_cast<uint32_t>(bytes.size()));
    out.WriteUChar(0);
    // Starts at 1 for the header. A class of 600 bytes adds chunks of 250, 250 and 100, which
    // makes 4 records.
    int records = 1;
    for (size_t at = 0; at < bytes.size(); at += 250, ++records) {
        const size_t n = std::min<size_t>(250, bytes.size() - at);
        out.WriteUChar(4);
        out.WriteUShort(static_cast<uint16_t>(n));
        out.Write(bytes.data() + at, static_cast<int>(n));
    }
    size_t instructions = 0;
    for (auto _ : state) {
        CJVM program;
        // A new stream over the same block starts each pass at the header again, and the length
        // stops it at the end of what was written.
        CZorRawInStream in(block.data(), out.GetLength());
        for (int r = 0; r < records; ++r)
            program.SetParam(in);
        // Reset in each pass, so the counter shows the size of one class and not a sum over the
        // passes.
        instructions = 0;
        for (const CJavaMethod& m : program.m_methods)
            instructions += m.code.size();
        benchmark::DoNotOptimize(instructions);
    }
    state.counters["instructions"] = static_cast<double>(instructions);
}
BENCHMARK(BM_TransferParseAndPrepare)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    RegisterPrograms();
    // Initialize takes the flags it knows out of argv, so whatever is left is reported as
    // unrecognized and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
