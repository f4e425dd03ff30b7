// The recognition engine's hot set-up and inner loop: OCRAlloc of the built-in "SEMI" font (it
// runs once per calibration step) at font scales 1.0 and 1.5 on a 640 x 480 image, and the
// candidate filters on one fixed job (20 000 origins, 12 ink against 12 ground probes of a glyph
// drawn on a noisy image), the pairwise forms beside the histogram forms.
#include "ocr/engine/engine_numeric.h"
#include "ocr/engine/ocr_alloc.h"
#include "ocr/engine/semi_font.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_OcrAllocSemi(benchmark::State& state) {
    const float scale = float(state.range(0)) / 10.0f;
    for (auto _ : state) {
        OcrAllocParams params;
        params.rows = 480;
        params.cols = 640;
        params.rowScale = params.colScale = scale;
        params.lPP7 = 1;
        params.trace.flags = kTraceFontInMemory;
        params.trace.fontData = kSemiFontImage;
        params.trace.fontSize = int64_t(kSemiFontImageSize);
        if (OCRAlloc(&params, nullptr) != 0) {
            state.SkipWithError("OCRAlloc failed");
            break;
        }
        OCRFree(&params.reader);
    }
}
BENCHMARK(BM_OcrAllocSemi)->Arg(10)->Arg(15)->Unit(benchmark::kMicrosecond);

struct FixedJob {
    std::vector<uint8_t> image;
    std::vector<std::vector<uint8_t>> tests, refs;
    std::vector<const uint8_t*> testPointers, refPointers;
    std::vector<intptr_t> origins, candidates;
    std::vector<int32_t> counts, histogram = std::vector<int32_t>(256);
    std::vector<uint8_t> gather = std::vector<uint8_t>(12);

    FixedJob() {
        // Values gathered per probe and origin, as the walk hands them over: ink mostly dark,
        // ground mostly light, with noise so that some origins fail early and some late.
        std::mt19937 random(5);
        const int n = 20000;
        for (int l = 0; l < 12; ++l) {
            tests.emplace_back();
            for (int c = 0; c < n; ++c)
                tests.back().push_back(uint8_t(random() % 140 + (c % 7 == 0 ? 100 : 0)));
        }
        for (int j = 0; j < 12; ++j) {
            refs.emplace_back();
            for (int c = 0; c < n; ++c)
                refs.back().push_back(uint8_t(70 + random() % 186));
        }
        for (auto& t : tests)
            testPointers.push_back(t.data());
        for (auto& r : refs)
            refPointers.push_back(r.data());
        for (int c = 0; c < n; ++c)
            origins.push_back(c);
        counts.resize(size_t(n));
    }
    FilterJob Job() {
        candidates = origins;
        FilterJob job;
        job.testCount = 12;
        job.testTables = testPointers.data();
        job.refCount = 12;
        job.refTables = refPointers.data();
        job.candidates = candidates.data();
        job.candidateCount = int32_t(candidates.size());
        job.threshold = 8;
        job.counts = counts.data();
        job.histogram = histogram.data();
        job.gather = gather.data();
        return job;
    }
};

template <void (*Filter)(FilterJob*)> void BM_Filter(benchmark::State& state) {
    FixedJob fixed;
    int32_t kept = 0;
    for (auto _ : state) {
        FilterJob job = fixed.Job();
        Filter(&job);
        kept = job.candidateCount;
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = kept;
    state.SetItemsProcessed(int64_t(state.iterations()) * 20000);
}
BENCHMARK(BM_Filter<FilterCandidates>)->Name("BM_Filter/A_pairwise")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter<FilterCandidatesCounted>)
    ->Name("BM_Filter/B_pairwise_counted")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter<FilterCandidatesHistogram>)->Name("BM_Filter/C_histogram")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Filter<FilterCandidatesHistogramCounted>)
    ->Name("BM_Filter/D_histogram_counted")
    ->Unit(benchmark::kMicrosecond);

} // namespace
