// What the One-D Barcode benchmarks (bench_barcode, bench_pdf417) share: PGM scenes with the text
// each reader is expected to report, our tool in a product over the whole image, a timed pass over
// a corpus that counts every scene (read or not), and the TABLE rows that compare two passes.
#pragma once

#include "codes/linear/bc_sensor.h"
#include "codes/linear/two_d_scanner.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/upright_plane.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <time.h>

namespace linear_bench {

constexpr int kWidth = 640, kHeight = 480;

// A scene and the text our tool, zxing-cpp and zbar report for it (the peers' forms differ for
// some symbologies: Codabar's start and stop, UPC-E's expansion, DataBar's AIs).
struct Scene {
    std::string file, truth[3];
    std::vector<uint8_t> pixels;
};

enum Who { kOurs = 0, kZXing = 1, kZBar = 2 };

inline bool ReadPgm(const std::string& path, std::vector<uint8_t>& pixels) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    if (!(f >> magic >> w >> h >> max) || magic != "P5" || w != kWidth || h != kHeight || max != 255)
        return false;
    f.get();
    pixels.resize(size_t(w) * h);
    return bool(f.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size())));
}

// truth.txt of a folder: the file, then one text for all readers or one for each.
inline std::vector<Scene> LoadCorpus(const std::string& folder) {
    std::vector<Scene> out;
    std::ifstream truth(folder + "/truth.txt");
    std::string line;
    while (std::getline(truth, line)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t'))
            fields.push_back(field);
        if (fields.size() < 2)
            continue;
        Scene s;
        s.file = fields[0];
        for (int i = 0; i < 3; ++i)
            s.truth[i] = fields.size() == 2              ? fields[1]
                         : size_t(i + 1) < fields.size() ? fields[size_t(i + 1)]
                                                         : "";
        if (ReadPgm(folder + "/" + s.file, s.pixels))
            out.push_back(std::move(s));
    }
    return out;
}

// The one scene without a code; its truth is empty for every reader.
inline std::vector<Scene> LoadNoCode(const std::string& folder) {
    Scene s;
    s.file = "nocode.pgm";
    if (!ReadPgm(folder + "/" + s.file, s.pixels))
        return {};
    return {std::move(s)};
}

// Our tool in a product over a rectangle of the whole image, reading (learning off), auto over
// the symbologies of `enabledSymbologies` (its default set unless a pass gives others).
struct OurReader {
    OurReader() {
        RegisterBarcodeSensorModules();
        InstallFakeCamera(kWidth, kHeight, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        draw.AttachImage(&image, false);
        tool = static_cast<CBCSensor*>(CreateSensor(kBarcodeSensorType));
        AddSensorToProduct(&product, tool);
        tool->m_region.Create(7);
        static_cast<CShapeOPPpointsRECT&>(*tool->GetRegion()->shape).SetFromRect(CIntRect(2, 2, 637, 477));
        tool->learnPending = 0;
        defaults = tool->enabledSymbologies;
    }
    std::string Read(const std::vector<uint8_t>& pixels) {
        for (int y = 0; y < kHeight; ++y)
            std::copy_n(pixels.data() + size_t(y) * kWidth, kWidth, image.GetRows()[y]);
        uint32_t bits[2] = {0, 0};
        RunSensor(&draw, tool, 0, bits, &product, nullptr, 0);
        CResultValue v;
        tool->GetOutput(0, 0)->GetResult(v, 128, -1);
        return std::string(static_cast<const char*>(v.string));
    }
    CProduct product{false};
    CImage image;
    CImageDraw draw;
    CBCSensor* tool = nullptr;
    uint32_t defaults = 0;
};

inline OurReader& Ours() {
    static OurReader ours;
    return ours;
}

// A reader with the symbologies of our tool set to `mask` for each of its reads.
inline std::function<std::string(const std::vector<uint8_t>&)> OurTool(uint32_t mask) {
    return [mask](const std::vector<uint8_t>& p) {
        Ours().tool->enabledSymbologies = mask;
        return Ours().Read(p);
    };
}

// With MORVANTIS_BARCODE_DUMP naming a folder, a pass writes there what each scene read (file and
// text and milliseconds, one a line) as <benchmark>.txt: two builds' outputs then compare scene by
// scene.
class ReadDump {
public:
    explicit ReadDump(const std::string& name) {
        if (const char* folder = std::getenv("MORVANTIS_BARCODE_DUMP"))
            file_.open(std::string(folder) + "/" + name + ".txt");
    }
    void Add(const std::string& scene, const std::string& text, double seconds) {
        if (file_.is_open() && !done_)
            file_ << scene << '\t' << text << '\t' << 1000 * seconds << '\n';
    }
    void EndRun() { done_ = true; }

private:
    std::ofstream file_;
    bool done_ = false;
};

// CPU seconds of the whole process (all its threads): on a shared machine the wall time of a
// scene moves with the load, its CPU time much less.
inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// One pass's figures: time per scene over every scene of the corpus, read or not.
struct Pass {
    double ms_per_image = 0, cpu_ms_per_image = 0, max_ms = 0, read_rate = 0;
    int images = 0, wrong = 0; // wrong: a text that is not the truth (a peer's "-" is no text)
    // The scenes of the last run whose truth was not read, and the CPU time they took.
    int unread = 0;
    double unread_cpu_ms = 0;
};

// Every run of a pass (one per repetition), by name.
inline std::map<std::string, std::vector<Pass>>& Passes() {
    static std::map<std::string, std::vector<Pass>> passes;
    return passes;
}

// The run of median CPU time (the lower middle one of an even count): a single pass on a shared
// machine moves by several per cent either way, the median of interleaved repetitions much less.
inline Pass MedianPass(std::vector<Pass> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Pass& a, const Pass& b) { return a.cpu_ms_per_image < b.cpu_ms_per_image; });
    return runs[(runs.size() - 1) / 2];
}

// Reads every scene of the corpus once an iteration with `read`, timing each; the figures go to
// the benchmark's counters and to Passes() under `name`.
inline void RunPass(benchmark::State& state, const std::string& name, const std::vector<Scene>& corpus,
                    Who who, const std::function<std::string(const std::vector<uint8_t>&)>& read,
                    const char* missing) {
    if (corpus.empty()) {
        state.SkipWithError(missing);
        return;
    }
    int correct = 0, wrong = 0, runs = 0, unread = 0;
    double seconds = 0, cpu = 0, longest = 0, unreadCpu = 0;
    ReadDump dump(name);
    for (auto _ : state) {
        correct = wrong = unread = 0;
        unreadCpu = 0;
        const double cpu_start = ProcessCpuSeconds();
        for (const Scene& s : corpus) {
            const auto begin = std::chrono::steady_clock::now();
            const double sceneCpu = ProcessCpuSeconds();
            const std::string text = read(s.pixels);
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            seconds += t;
            longest = std::max(longest, t);
            correct += text == s.truth[who];
            wrong += text != s.truth[who] && !text.empty() && text != "-";
            if (text != s.truth[who]) {
                ++unread;
                unreadCpu += ProcessCpuSeconds() - sceneCpu;
            }
            dump.Add(s.file, text, t);
        }
        cpu += ProcessCpuSeconds() - cpu_start;
        dump.EndRun();
        ++runs;
    }
    Pass p;
    p.images = int(corpus.size());
    p.ms_per_image = 1000.0 * seconds / (double(corpus.size()) * runs);
    p.cpu_ms_per_image = 1000.0 * cpu / (double(corpus.size()) * runs);
    p.max_ms = 1000.0 * longest;
    p.read_rate = double(correct) / double(corpus.size());
    p.wrong = wrong;
    p.unread = unread;
    p.unread_cpu_ms = 1000.0 * unreadCpu;
    Passes()[name].push_back(p);
    state.counters["read_rate"] = p.read_rate;
    state.counters["ms_per_image"] = p.ms_per_image;
    state.counters["cpu_ms_per_image"] = p.cpu_ms_per_image;
    state.counters["max_ms"] = p.max_ms;
    state.counters["wrong"] = wrong;
}

// The floor of a search that gives up: the lines of the area search's whole pattern over the
// tool's rectangle (spacing 10 and 5 degree steps over +-90 degrees while no code size is known;
// the last pass, the first shifted by a whole spacing, is not sampled again), each only sampled
// as the search samples it: no threshold, crossings or reader.
struct Floor {
    double cpu_ms = 0;
    int lines = 0;
};
inline Floor& PatternFloor() {
    static Floor floor;
    return floor;
}

// What a floor pass does with each line of the pattern: sample it only, or also walk its edges
// at the tool's amplitude (counting the crossings, none placed), or also place them at sub-pixel
// positions as the tool does for a line long enough for a reader (18 crossings).
enum class PatternWork { kSample, kEdgeWalk, kCrossings };

inline void PatternSamplingPass(benchmark::State& state, const std::vector<Scene>& scenes, const char* missing,
                                PatternWork work = PatternWork::kSample) {
    if (scenes.empty()) {
        state.SkipWithError(missing);
        return;
    }
    OurReader& ours = Ours();
    int amplitude = 0;
    if (work != PatternWork::kSample) {
        // The amplitude the tool's own lines took on this scene (its threshold is one level).
        ours.Read(scenes[0].pixels);
        const auto* out = dynamic_cast<const CThresholdingSensorOutput*>(ours.tool->GetOutput(0, 0));
        if (!out) {
            state.SkipWithError("no threshold output");
            return;
        }
        amplitude = std::max(out->m_thresholdLevel, 3);
    }
    for (int y = 0; y < kHeight; ++y)
        std::copy_n(scenes[0].pixels.data() + size_t(y) * kWidth, kWidth, ours.image.GetRows()[y]);
    const CSampleImage view = MakeSampleImage(ours.image);
    const int fractionBits = ours.tool->fractionBits;
    double cpu = 0;
    int runs = 0, lines = 0;
    int64_t crossings = 0;
    CCrossPtList list;
    list.Reserve(4096);
    for (auto _ : state) {
        const double start = ProcessCpuSeconds();
        CUprightPlane upright;
        CAntialiasLine profile;
        CTwoDScanner scanner;
        scanner.Init(0, 10, 5, CPackedPoint(2, 2), CPackedPoint(637, 477), 90, 0);
        _POINTPAIR line;
        lines = 0;
        crossings = 0;
        while (scanner.NextLine(line) == 0) {
            if (scanner.m_pass == scanner.m_spacing ||
                (line.first.x == line.second.x && line.first.y == line.second.y))
                continue;
            if (!profile.SampleLineWith(CLine(line.first, line.second), view, &upright))
                continue;
            ++lines;
            if (work == PatternWork::kSample)
                continue;
            const int minimum = work == PatternWork::kEdgeWalk ? INT_MAX : 18;
            if (profile.GetSize() >= 2 &&
                list.FindByEdges(profile.GetData(), profile.GetSize(), amplitude, fractionBits, minimum) == 0)
                crossings += list.m_count;
        }
        benchmark::DoNotOptimize(profile.GetData());
        benchmark::DoNotOptimize(list.GetData());
        cpu += ProcessCpuSeconds() - start;
        ++runs;
    }
    state.counters["cpu_ms"] = 1000 * cpu / runs;
    state.counters["lines"] = lines;
    if (work == PatternWork::kSample) {
        PatternFloor() = {1000 * cpu / runs, lines};
    } else {
        state.counters["crossings"] = double(crossings);
        state.counters["amplitude"] = amplitude;
    }
}

// The note of a give-up row: the search ends at its first accepted read, right or wrong, and one
// that gives up reads the whole pattern, of which the sampling alone costs what the floor took.
inline std::string PatternFloorNote() {
    char note[300];
    std::snprintf(
        note, sizeof note,
        "a search ends at its first accepted read, right or wrong; one that gives up reads the whole "
        "scan pattern, whose %d lines sampled alone (no threshold, crossings or reader) take %.2f ms "
        "(BM_OurPatternSamplingNoCode)",
        PatternFloor().lines, PatternFloor().cpu_ms);
    return note;
}

// A TABLE row comparing two passes by CPU time per image (ratio = ours/peer CPU time), the wall
// time and the read rates beside; nothing when a pass did not run (filtered out or skipped).
inline void TableRow(const std::string& work, const std::string& ours, const std::string& peer,
                     const std::string& how, bool rates = true) {
    const auto& passes = Passes();
    const auto o = passes.find(ours), p = passes.find(peer);
    if (o == passes.end() || p == passes.end())
        return;
    const Pass x = MedianPass(o->second), y = MedianPass(p->second);
    auto cell = [rates](const Pass& pass) {
        char buf[96];
        if (rates)
            std::snprintf(buf, sizeof buf, "%.2f ms (%.2f wall), %.1f%% read", pass.cpu_ms_per_image,
                          pass.ms_per_image, 100 * pass.read_rate);
        else
            std::snprintf(buf, sizeof buf, "%.2f ms (%.2f wall)", pass.cpu_ms_per_image, pass.ms_per_image);
        std::string s = buf;
        if (pass.wrong)
            s += ", " + std::to_string(pass.wrong) + " wrong";
        return s;
    };
    // Where our time goes: a scene we do not read runs the whole scan pattern (or to the time limit).
    std::string unread;
    if (rates && x.unread > 0 && x.cpu_ms_per_image > 0) {
        char buf[200];
        std::snprintf(
            buf, sizeof buf,
            "; our %d scenes not read take %.0f%% of our CPU time, %.1f ms each (a search that reads "
            "nothing runs the whole scan pattern)",
            x.unread, 100 * x.unread_cpu_ms / (x.cpu_ms_per_image * x.images), x.unread_cpu_ms / x.unread);
        unread = buf;
    }
    std::string repeated;
    if (o->second.size() > 1 || p->second.size() > 1)
        repeated =
            "; median of " + std::to_string(std::min(o->second.size(), p->second.size())) + " passes each";
    std::printf(
        "TABLE\t%s\t%s\t%s\t%.2f\t%s%s%s; ms = process CPU time, wall time in brackets; ratio = ours/peer "
        "CPU time\n",
        work.c_str(), cell(x).c_str(), cell(y).c_str(), x.cpu_ms_per_image / y.cpu_ms_per_image, how.c_str(),
        repeated.c_str(), unread.c_str());
}

// main() of the benchmarks: the passes they register, then their TABLE rows.
inline int RunAndTabulate(int argc, char** argv, const std::function<void()>& tabulate) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::fflush(stdout);
    tabulate();
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

} // namespace linear_bench
