// Inspections per second of a product whose Script tool runs about 1,000 instructions and reads one
// result of another tool, beside the same product without the Script tool. bench/bench_script.py
// compiles the two scripts and runs this; by hand:
// SCRIPT_BENCH_SOURCE=Source.class SCRIPT_BENCH_READER=Reader.class bench_script_tool
#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "script/sensor/script_sensor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Both benchmarks go through Inspections, which loads two class files, builds a product around a
// small flat image and runs the product's tools in order, once per iteration. The source script is
// in the product either way; the flag adds the reader script, so the difference between the two
// figures is the reader's cost. An unset variable or a file that can't be opened gives an empty
// vector here, which Inspections turns into a skipped benchmark.
std::vector<uint8_t> ReadFile(const char* variable) {
    const char* path = std::getenv(variable);
    if (!path)
        return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program goes in through a stream, as a byte count followed by the class file. The cast is
// unchecked, so the number given to CreateSensor must be that of a CScriptSensor.
CScriptSensor* AddScript(CProduct& product, const char* name, const std::vector<uint8_t>& bytes) {
    auto* tool = static_cast<CScriptSensor*>(CreateSensor(9));
    if (!tool)
        return nullptr;
    tool->m_name = name;
    AddSensorToProduct(&product, tool);
    CPieceTableStream s;
    s.WriteUInt(static_cast<uint32_t>(bytes.size()));
    s.Write(bytes.data(), static_cast<int>(bytes.size()));
    tool->m_program.Load(s);
    return tool;
}

void Inspections(benchmark::State& state, bool withScript) {
    KSInit();
    ComposeProgram();
    const std::vector<uint8_t> source = ReadFile("SCRIPT_BENCH_SOURCE");
    const std::vector<uint8_t> reader = ReadFile("SCRIPT_BENCH_READER");
    // Both files are required even when the reader is not run, and the check comes before anything
    // is built that would need taking down.
    if (source.empty() || reader.empty()) {
        state.SkipWithError("SCRIPT_BENCH_SOURCE and SCRIPT_BENCH_READER name no class files");
        return;
    }
    InstallFakeCamera(64, 48, false);
    CImage image;
    image.SetWindow(CPackedPoint(0, 0), CPackedPoint(63, 47), 1);
    image.Fill(100);
    CImageDraw draw;
    draw.AttachImage(&image, false);
    CProduct product(false);
    std::vector<CSensor*> tools{AddScript(product, "Src", source)};
    // The reader comes second, so in each iteration it runs after the source tool.
    if (withScript)
        tools.push_back(AddScript(product, "Me", reader));
    for (auto _ : state) {
        for (CSensor* tool : tools) {
            uint32_t bits[2] = {0, 0};
            if (RunSensor(&draw, tool, RUN_LIVE, bits, &product, nullptr, 0) != 0) {
                state.SkipWithError("a tool failed");
                return;
            }
        }
    }
    // One item is one inspection, however many tools it ran: 1000 iterations with two tools count
    // as 1000.
    state.SetItemsProcessed(state.iterations());
    // Each tool is unlinked before it is deleted, so the product keeps no pointer to it and
    // FirstSensor moves on to the next one until none is left.
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
}

void BM_InspectionWithoutScript(benchmark::State& state) {
    Inspections(state, false);
}
BENCHMARK(BM_InspectionWithoutScript);

void BM_InspectionWithScript(benchmark::State& state) {
    Inspections(state, true);
}
BENCHMARK(BM_InspectionWithScript);

} // namespace
