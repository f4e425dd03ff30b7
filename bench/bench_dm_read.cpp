// DataMatrix reading through the 2D Reader tool at its default settings, beside libdmtx on the same
// pixels. 500 scenes of 640 x 480: symbols made by zint and by dmtxwrite (every other scene) from
// mixed texts (digits, lower case, upper case with spaces, punctuation, byte data; dmtxwrite with its
// ASCII, C40, Text, Base 256 and optimised encodations), each checked by libdmtx on a clean drawing
// first; drawn 2 to 6 pixels a module, any rotation, corners moved by up to 5 % of the side, Gaussian
// blur of sigma 0 to 1.5, noise, both polarities, one in five seen in a mirror. The tool's region is
// 400 x 300 about the symbol; libdmtx reads that region's pixels.
// Every scene is timed and counted; read rates also over the comparable scenes: those neither mirrored
// (libdmtx reads none) nor skewed beyond the tool's default maximum skew of 5 degrees, which the tool
// refuses by design.
// - fresh: a new tool, so the run is the learning run;
// - learned: a tool that learned on an earlier view of the same symbol (another angle, slant, blur
//   and noise), as a camera learns on its first trigger; that learning is not timed, and where it
//   failed the tool is still fresh and the timed run is a learning run again.
// Also the time to give up on a scene without a symbol. TABLE rows at the end (bench/README.md).
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/dm_scene_util.h"
#include "codes/tests/dm_scene_warp.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "vision/tables/filter_tables.h"

#include "bench/table_rows.h"

#include <benchmark/benchmark.h>
#include <dmtx.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// DM_READ_BENCH_SCENES: fewer scenes while looking into a result (under callgrind, which collects
// the timed runs only when started with --collect-atstart=no).
const int kScenes = [] {
    const char* n = std::getenv("DM_READ_BENCH_SCENES");
    return n ? std::clamp(std::atoi(n), 1, 500) : 500;
}();
constexpr int16_t kWidth = 640, kHeight = 480;
// The tool's region: 400 x 300 about the image centre.
constexpr int kX0 = 120, kY0 = 90, kX1 = 519, kY1 = 389;

struct Symbol {
    std::vector<uint8_t> modules; // side x side, 1 dark
    int side = 0;
};

struct Case {
    std::vector<uint8_t> image; // kWidth x kHeight
    std::string text;
    std::vector<uint8_t> learnImage; // an earlier view of the same symbol
    bool mirrored = false, lightOnDark = false;
    int maker = 0; // 0 zint, 1 dmtxwrite
    int side = 0;
    double module = 0;
    int skew = 0; // of the timed view's corners, degrees
    // Neither mirrored nor skewed beyond the tool's default maximum: what both readers may read.
    bool Comparable() const { return !mirrored && skew <= DataMatrixReaderParams{}.MaxSkew; }
};

std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// zint's --dump: one line a row, the modules as hex digits (groups of 8 split by spaces).
Symbol ZintSymbol(const std::string& text) {
    std::string escaped;
    char hex[8];
    for (unsigned char ch : text) {
        std::snprintf(hex, sizeof hex, "\\x%02X", ch);
        escaped += hex;
    }
    Symbol s;
    const std::vector<std::string> rows =
        Lines(CommandOutput("zint -b 71 --square --binary --esc --dump -d '" + escaped + "' 2>/dev/null"));
    const int side = static_cast<int>(rows.size());
    for (const std::string& row : rows) {
        std::vector<uint8_t> bits;
        for (char c : row) {
            if (c == ' ')
                continue;
            const int v = c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10;
            if (v < 0 || v > 15)
                return {};
            for (int b = 3; b >= 0; --b)
                bits.push_back(static_cast<uint8_t>((v >> b) & 1));
        }
        if (static_cast<int>(bits.size()) < side)
            return {};
        s.modules.insert(s.modules.end(), bits.begin(), bits.begin() + side);
    }
    s.side = side;
    return s;
}

// dmtxwrite's preview: two characters a module ("XX" dark), after a margin of light modules.
Symbol DmtxwriteSymbol(const std::string& text, char encodation, const std::string& folder) {
    const std::string path = folder + "/text.bin";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::vector<std::string> rows;
    for (const std::string& line :
         Lines(CommandOutput(std::string("dmtxwrite -e ") + encodation + " -p -d 1 -m 1 -o /dev/null '" +
                             path + "' 2>/dev/null")))
        if (line.find('X') != std::string::npos)
            rows.push_back(line);
    const int side = static_cast<int>(rows.size());
    if (side < 10)
        return {};
    // The left finder column is dark in every row: the first such column starts the symbol.
    size_t first = std::string::npos;
    for (size_t c = 0; c + 1 < rows[0].size() && first == std::string::npos; c += 2) {
        bool all = true;
        for (const std::string& r : rows)
            all = all && c + 1 < r.size() && r[c] == 'X';
        if (all)
            first = c;
    }
    if (first == std::string::npos)
        return {};
    Symbol s;
    s.side = side;
    for (const std::string& r : rows)
        for (int k = 0; k < side; ++k) {
            const size_t c = first + 2 * static_cast<size_t>(k);
            s.modules.push_back(c < r.size() && r[c] == 'X' ? 1 : 0);
        }
    return s;
}

// libdmtx's text of a grey image (width bytes a row), empty when it reads none.
std::string DmtxRead(const uint8_t* pixels, int width, int height) {
    std::vector<uint8_t> copy(pixels, pixels + static_cast<size_t>(width) * height);
    std::string text;
    DmtxImage* img = dmtxImageCreate(copy.data(), width, height, DmtxPack8bppK);
    DmtxDecode* dec = img ? dmtxDecodeCreate(img, 1) : nullptr;
    if (dec) {
        DmtxTime timeout = dmtxTimeAdd(dmtxTimeNow(), 2000);
        if (DmtxRegion* reg = dmtxRegionFindNext(dec, &timeout)) {
            if (DmtxMessage* msg = dmtxDecodeMatrixRegion(dec, reg, DmtxUndefined)) {
                text.assign(reinterpret_cast<const char*>(msg->output), msg->outputIdx);
                dmtxMessageDestroy(&msg);
            }
            dmtxRegionDestroy(&reg);
        }
        dmtxDecodeDestroy(&dec);
    }
    if (img)
        dmtxImageDestroy(&img);
    return text;
}

// The peer's check of a made symbol: libdmtx reads it drawn square, 4 pixels a module.
bool PeerReadsClean(const Symbol& s, const std::string& text) {
    const int module = 4, size = (s.side + 4) * module;
    std::vector<uint8_t> image(static_cast<size_t>(size) * size, 230);
    for (int y = 0; y < s.side * module; ++y)
        for (int x = 0; x < s.side * module; ++x)
            if (s.modules[static_cast<size_t>(y / module) * s.side + x / module])
                image[static_cast<size_t>(y + 2 * module) * size + x + 2 * module] = 30;
    return DmtxRead(image.data(), size, size) == text;
}

std::string RandomText(int kind, std::mt19937& rng) {
    auto pick = [&](const char* set) { return set[rng() % std::strlen(set)]; };
    auto length = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
    std::string t;
    switch (kind) {
    case 0: // serial numbers
        for (int n = length(4, 40); n-- > 0;)
            t += pick("0123456789");
        break;
    case 1:
        for (int n = length(3, 24); n-- > 0;)
            t += pick("abcdefghijklmnopqrstuvwxyz0123456789");
        break;
    case 2:
        for (int n = length(3, 24); n-- > 0;)
            t += pick("ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789");
        break;
    case 3:
        for (int n = length(3, 20); n-- > 0;)
            t += pick("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 "
                      "!\"#$%&'()*+,-./:;<=>?@[]_{}");
        break;
    default: // byte data: control and 8-bit bytes among printable ones (no NUL: the tool's text is C text)
        for (int n = length(3, 14); n-- > 0;)
            t += static_cast<char>(rng() % 3 == 0 ? 32 + rng() % 95 : 1 + rng() % 255);
        break;
    }
    return t;
}

// One view of the symbol: turned by a random angle about a point near the centre, corners moved by up
// to 5 % of the side each way, blurred with a random sigma in [0, 1.5] and noised by +-8 grey levels.
std::vector<uint8_t> View(const Symbol& s, double module, bool lightOnDark, std::mt19937& rng,
                          int* skew = nullptr) {
    const double degrees = std::uniform_real_distribution<double>(0, 360)(rng);
    const double cx = kWidth / 2.0 + static_cast<int>(rng() % 21) - 10;
    const double cy = kHeight / 2.0 + static_cast<int>(rng() % 21) - 10;
    const CDMQuad q = dm_scene::SlantedQuad(s.side, s.side, module, degrees, cx, cy, 0.05, rng);
    if (skew)
        *skew = q.GetSkewDegrees();
    std::vector<uint8_t> image =
        dm_scene::RenderQuad(s.modules, s.side, s.side, q, lightOnDark, kWidth, kHeight);
    dm_scene::GaussianBlur(image, kWidth, kHeight, std::uniform_real_distribution<double>(0, 1.5)(rng));
    dm_scene::AddNoise(image, 8, rng);
    return image;
}

const std::vector<Case>& Scenes() {
    static const std::vector<Case> scenes = [] {
        std::vector<Case> out;
        char dir[] = "/tmp/bench_dm_read_XXXXXX";
        if (!mkdtemp(dir))
            return out;
        std::mt19937 rng(2024);
        const char encodations[] = {'a', 'c', 't', '8', 'b'};
        int rejected = 0;
        while (static_cast<int>(out.size()) < kScenes && rejected < 5 * kScenes) {
            const int n = static_cast<int>(out.size());
            Case c;
            c.maker = n % 2;
            c.text = RandomText((n / 2) % 5, rng);
            Symbol s =
                c.maker == 0 ? ZintSymbol(c.text) : DmtxwriteSymbol(c.text, encodations[rng() % 5], dir);
            // Up to 26 x 26 modules: at 6 pixels a module and slanted it still fits the region.
            if (s.side < 10 || s.side > 26 || s.modules.size() != static_cast<size_t>(s.side) * s.side ||
                !PeerReadsClean(s, c.text)) {
                ++rejected;
                continue;
            }
            if (rng() % 5 == 0) { // seen in a mirror: reflected across the anti-diagonal
                std::vector<uint8_t> m(s.modules.size());
                for (int r = 0; r < s.side; ++r)
                    for (int k = 0; k < s.side; ++k)
                        m[r * s.side + k] = s.modules[(s.side - 1 - k) * s.side + (s.side - 1 - r)];
                s.modules = m;
                c.mirrored = true;
            }
            const double module = std::uniform_real_distribution<double>(2, 6)(rng);
            const bool lightOnDark = rng() % 2 == 0;
            c.side = s.side;
            c.module = module;
            c.lightOnDark = lightOnDark;
            std::mt19937 other(7000 + n);
            c.learnImage = View(s, module, lightOnDark, other);
            c.image = View(s, module, lightOnDark, rng, &c.skew);
            out.push_back(std::move(c));
        }
        std::system((std::string("rm -rf '") + dir + "'").c_str());
        if (rejected > 0)
            std::fprintf(stderr, "bench_dm_read: %d made symbols failed the peer's clean read\n", rejected);
        return out;
    }();
    return scenes;
}

// The program as the camera composes it, and a camera of the scene's size.
struct Harness {
    CImage image;
    CImageDraw draw;
    CProduct product{false};
    Harness() {
        ComposeProgram();
        InitFilterTables();
        KSInit();
        SetFlashFileName(nullptr);
        InitFlashStore();
        ImageServices s;
        s.getImageSize = [](CCcdDriver*) { return kWidth * kHeight; };
        s.getSensorSize = [](const CCcdDriver*, int16_t* w, int16_t* h) {
            *w = kWidth;
            *h = kHeight;
            return true;
        };
        static int camera = 0;
        s.getCurrentDriver = []() { return reinterpret_cast<CCcdDriver*>(&camera); };
        s.getMaxImageBufferSize = []() { return kWidth * kHeight; };
        s.isColorCcdKind = [](const ModelIdentity&) { return false; };
        RegisterImageServices(s);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        image.m_slotState = 1;
        draw.AttachImage(&image, false);
        product.m_transformId = -1;
    }
    void Show(const std::vector<uint8_t>& pixels) {
        uint8_t** rows = image.GetRows();
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(rows[y], pixels.data() + static_cast<size_t>(y) * kWidth, kWidth);
    }
    // A new 2D Reader with its default settings and the bench's region.
    CReader2DSensor* NewTool() {
        CSensor* sensor = CreateSensor(kReader2DType);
        if (!sensor)
            return nullptr;
        AddSensorToProduct(&product, sensor);
        if (sensor->m_region.Create(7) == 0) {
            CPolymorph* region = sensor->GetRegion();
            region->ownerId = static_cast<int16_t>(sensor->m_id);
            region->transformId = -1;
            ++region->changeCounter;
            auto& rect = static_cast<CShapeOPPpointsRECT&>(*region->shape);
            rect.corners[0] = CShapePoint(kX0, kY0);
            rect.corners[1] = CShapePoint(kX1, kY0);
            rect.corners[2] = CShapePoint(kX1, kY1);
            rect.corners[3] = CShapePoint(kX0, kY1);
            rect.UpdateBoundingBox();
        }
        return static_cast<CReader2DSensor*>(sensor);
    }
    void Drop(CSensor* sensor) {
        UnlinkSensor(&product, sensor);
        delete sensor;
    }
    // One live run; the text read (empty when none).
    std::string Run(CSensor* sensor) {
        uint32_t bits[2] = {0, 0};
        RunSensor(&draw, sensor, RUN_LIVE, bits, &product, nullptr, 0);
        auto* out = static_cast<CReader2DOutput*>(sensor->GetOutput(0, 0));
        auto* record = out ? static_cast<CReader2DOutput::CDMOutput*>(out->GetReaderRecord()) : nullptr;
        return record ? std::string(static_cast<const char*>(record->Text)) : std::string();
    }
};

Harness& TheHarness() {
    static Harness h;
    return h;
}

// The region's pixels, for libdmtx.
std::vector<uint8_t> Region(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out;
    for (int y = kY0; y <= kY1; ++y)
        out.insert(out.end(), image.begin() + y * kWidth + kX0, image.begin() + y * kWidth + kX1 + 1);
    return out;
}

// Figures for the TABLE rows, by benchmark.
struct Figure {
    double rate = 0, comparable = 0, extra = 0;
};

// Read counts over all scenes and over the comparable ones.
struct Counts {
    int runs = 0, read = 0, comparable = 0, readComparable = 0;
    void Add(const Case& c, bool ok) {
        ++runs;
        read += ok;
        comparable += c.Comparable();
        readComparable += ok && c.Comparable();
    }
    double Rate() const { return static_cast<double>(read) / std::max(1, runs); }
    double ComparableRate() const { return static_cast<double>(readComparable) / std::max(1, comparable); }
};
std::map<std::string, Figure>& Figures() {
    static std::map<std::string, Figure> f;
    return f;
}

// Arg 0: 0 fresh tools (the run learns), 1 learned tools, 2 tools that learned on the very image
// they read (what the reading run refuses of what the learning run read). Arg 1: the maximum skew,
// the default 5 degrees, or 10 as a user sets it for views up to 10 % off square.
void BM_ToolReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    Harness& h = TheHarness();
    const bool learned = state.range(0) != 0, sameView = state.range(0) == 2;
    const int maxSkew = static_cast<int>(state.range(1));
    const bool show = std::getenv("DM_READ_BENCH_SHOW") != nullptr;
    size_t next = 0;
    int learnedOk = 0;
    Counts counts;
    for (auto _ : state) {
        state.PauseTiming();
        const Case& c = scenes[next++ % scenes.size()];
        CReader2DSensor* tool = h.NewTool();
        tool->DataMatrix.MaxSkew = static_cast<uint8_t>(maxSkew);
        if (learned) {
            h.Show(sameView ? c.image : c.learnImage);
            h.Run(tool);
            learnedOk += tool->DataMatrix.LearnPending == 0;
        }
        const DataMatrixReaderParams settings = tool->DataMatrix;
        h.Show(c.image);
        state.ResumeTiming();
        CALLGRIND_TOGGLE_COLLECT;
        const std::string text = h.Run(tool);
        CALLGRIND_TOGGLE_COLLECT;
        state.PauseTiming();
        if (show && text != c.text)
            std::fprintf(stderr,
                         "scene %zu maker %d side %d module %.2f skew %d %s%s: learned %d module %.2f sides "
                         "%d..%d read %zu bytes\n",
                         (next - 1) % scenes.size(), c.maker, c.side, c.module, c.skew,
                         c.lightOnDark ? "light" : "dark", c.mirrored ? " mirrored" : "",
                         settings.LearnPending == 0, settings.ModuleSize, settings.MinSideLength,
                         settings.MaxSideLength, text.size());
        counts.Add(c, text == c.text);
        h.Drop(tool);
        state.ResumeTiming();
    }
    state.counters["read_rate"] = counts.Rate();
    state.counters["read_rate_comparable"] = counts.ComparableRate();
    if (learned)
        state.counters["learned"] = static_cast<double>(learnedOk) / counts.runs;
    state.counters["ms_per_image"] = benchmark::Counter(
        static_cast<double>(counts.runs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const std::string key = std::string(sameView  ? "same_view"
                                        : learned ? "learned"
                                                  : "fresh") +
                            (maxSkew == DataMatrixReaderParams{}.MaxSkew ? "" : "_skew");
    Figures()[key] = {counts.Rate(), counts.ComparableRate(), static_cast<double>(learnedOk) / counts.runs};
}

void BM_LibdmtxReads(benchmark::State& state) {
    const auto& scenes = Scenes();
    std::vector<std::vector<uint8_t>> regions;
    for (const Case& c : scenes)
        regions.push_back(Region(c.image));
    size_t next = 0;
    Counts counts;
    for (auto _ : state) {
        const size_t i = next++ % scenes.size();
        counts.Add(scenes[i], DmtxRead(regions[i].data(), kX1 - kX0 + 1, kY1 - kY0 + 1) == scenes[i].text);
    }
    int comparable = 0;
    for (const Case& c : scenes)
        comparable += c.Comparable();
    state.counters["read_rate"] = counts.Rate();
    state.counters["read_rate_comparable"] = counts.ComparableRate();
    state.counters["comparable_scenes"] =
        static_cast<double>(comparable) / static_cast<double>(scenes.size());
    state.counters["ms_per_image"] = benchmark::Counter(
        static_cast<double>(counts.runs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    Figures()["libdmtx"] = {counts.Rate(), counts.ComparableRate(),
                            static_cast<double>(comparable) / static_cast<double>(scenes.size())};
}

// A scene without a symbol: noise and a few dark blocks that give edges but no border.
const std::vector<uint8_t>& NoSymbolImage() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> im(static_cast<size_t>(kWidth) * kHeight);
        std::mt19937 rng(7);
        for (auto& p : im)
            p = static_cast<uint8_t>(150 + rng() % 40);
        for (int b = 0; b < 6; ++b) {
            const int x0 = kX0 + static_cast<int>(rng() % 340), y0 = kY0 + static_cast<int>(rng() % 240);
            for (int y = y0; y < y0 + 20 + static_cast<int>(rng() % 40); ++y)
                for (int x = x0; x < x0 + 20 + static_cast<int>(rng() % 40); ++x)
                    im[static_cast<size_t>(y) * kWidth + x] = 40;
        }
        return im;
    }();
    return image;
}

// Arg 0: 0 a fresh tool (the learning run, limit 5000 ms), 1 a tool that learned the first scene's
// symbol; each run a new tool, set up untimed.
void BM_ToolGiveUp(benchmark::State& state) {
    Harness& h = TheHarness();
    const bool learned = state.range(0) != 0;
    int found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CReader2DSensor* tool = h.NewTool();
        if (learned) {
            h.Show(Scenes().front().learnImage);
            h.Run(tool);
            if (tool->DataMatrix.LearnPending != 0)
                state.SkipWithError("the first scene's learning failed");
        }
        h.Show(NoSymbolImage());
        state.ResumeTiming();
        found += !h.Run(tool).empty();
        state.PauseTiming();
        h.Drop(tool);
        state.ResumeTiming();
    }
    if (found)
        state.SkipWithError("found a symbol in noise");
}

void BM_LibdmtxGiveUp(benchmark::State& state) {
    const std::vector<uint8_t> region = Region(NoSymbolImage());
    for (auto _ : state)
        benchmark::DoNotOptimize(DmtxRead(region.data(), kX1 - kX0 + 1, kY1 - kY0 + 1));
}

BENCHMARK(BM_ToolReads)
    ->ArgNames({"learned", "max_skew"})
    ->Args({0, 5})
    ->Args({1, 5})
    ->Args({2, 5})
    ->Args({1, 10})
    ->Iterations(kScenes)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibdmtxReads)->Iterations(kScenes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolGiveUp)->ArgName("learned")->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibdmtxGiveUp)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return table_rows::RunWithTable(argc, argv, [](const table_rows::Times& t) {
        const auto& f = Figures();
        auto figure = [&](const char* key) { return f.count(key) ? f.at(key) : Figure{}; };
        const std::string corpus =
            std::to_string(kScenes) +
            " scenes 640x480 (zint and dmtxwrite symbols, mixed text and bytes, 2-6 px a module, any "
            "angle, corners moved up to 5 % of the side, blur, noise, 1 in 5 mirrored), 400x300 region, "
            "every "
            "scene timed, CPU time";
        char comparable[200];
        std::snprintf(
            comparable, sizeof comparable,
            "comparable: the %.2f of scenes neither mirrored (libdmtx reads no mirrored symbol) nor "
            "skewed beyond the default 5 degrees",
            figure("libdmtx").extra);
        char how[900];
        std::snprintf(
            how, sizeof how,
            "2D Reader tool at default settings, learned on another view of the symbol (untimed; %.2f "
            "of tools learned, the others learn in the timed run) vs libdmtx; %s; read rate %.3f vs "
            "%.3f, on comparable scenes %.3f vs %.3f (%s)",
            figure("learned").extra, corpus.c_str(), figure("learned").rate, figure("libdmtx").rate,
            figure("learned").comparable, figure("libdmtx").comparable, comparable);
        const double peer = table_rows::Ms(t, "BM_LibdmtxReads");
        table_rows::Row("DataMatrix read, learned tool (ms/image)",
                        table_rows::Ms(t, "BM_ToolReads/learned:1/max_skew:5"), peer, how);
        std::snprintf(
            how, sizeof how,
            "2D Reader tool with MaxSkew 10, otherwise as the row above; read rate %.3f vs %.3f, on "
            "comparable scenes %.3f vs %.3f",
            figure("learned_skew").rate, figure("libdmtx").rate, figure("learned_skew").comparable,
            figure("libdmtx").comparable);
        table_rows::Row("DataMatrix read, learned tool, MaxSkew 10 (ms/image)",
                        table_rows::Ms(t, "BM_ToolReads/learned:1/max_skew:10"), peer, how);
        std::snprintf(
            how, sizeof how,
            "2D Reader tool at default settings, fresh (the run learns) vs libdmtx; %s; read rate %.3f "
            "vs %.3f, on comparable scenes %.3f vs %.3f",
            corpus.c_str(), figure("fresh").rate, figure("libdmtx").rate, figure("fresh").comparable,
            figure("libdmtx").comparable);
        table_rows::Row("DataMatrix read, fresh tool: learning run (ms/image)",
                        table_rows::Ms(t, "BM_ToolReads/learned:0/max_skew:5"), peer, how);
        const double peerGiveUp = table_rows::Ms(t, "BM_LibdmtxGiveUp");
        table_rows::Row(
            "DataMatrix give-up without a symbol, learned tool (ms/image)",
            table_rows::Ms(t, "BM_ToolGiveUp/learned:1"), peerGiveUp,
            "2D Reader tool learned on a symbol vs libdmtx, 400x300 region of noise and dark blocks, "
            "CPU time");
        table_rows::Row(
            "DataMatrix give-up without a symbol, fresh tool (ms/image)",
            table_rows::Ms(t, "BM_ToolGiveUp/learned:0"), peerGiveUp,
            "2D Reader tool's learning run (limit 5000 ms) vs libdmtx, 400x300 region of noise and "
            "dark blocks, CPU time");
    });
}
