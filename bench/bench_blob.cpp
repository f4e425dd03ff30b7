// Blob extraction and features of a 640 x 480 binary image with about 500 blobs, beside OpenCV's
// connectedComponentsWithStats on the same image.

#include "vision/blob/blob_extract_params.h"
#include "vision/blob/blob_feature_extractor.h"
#include "vision/blob/blob_features.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef MORVANTIS_HAVE_OPENCV
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kW = 640, kH = 480;

// About 640 discs of radius 2..6 at random places (some overlap and merge).
const std::vector<uint8_t>& Scene() {
    static const std::vector<uint8_t> scene = [] {
        std::vector<uint8_t> px(size_t(kW) * kH, 0);
        std::mt19937 rng(500);
        std::uniform_int_distribution<int> ux(0, kW - 1), uy(0, kH - 1), ur(2, 6);
        for (int i = 0; i < 640; ++i) {
            const int cx = ux(rng), cy = uy(rng), r = ur(rng);
            for (int y = std::max(0, cy - r); y <= std::min(kH - 1, cy + r); ++y)
                for (int x = std::max(0, cx - r); x <= std::min(kW - 1, cx + r); ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                        px[size_t(y) * kW + x] = 1;
        }
        return px;
    }();
    return scene;
}

void LoadWorkImage(CBlobFeatureExtractor& x) {
    const std::vector<uint8_t>& s = Scene();
    x.work.SetWindow(0, uint32_t(kW - 1) | uint32_t(kH - 1) << 16);
    for (int r = 0; r < x.work.height; ++r) {
        uint8_t* row = x.work.Row(r);
        row[0] = row[x.work.width - 1] = 0;
        if (r == 0 || r == x.work.height - 1)
            std::fill(row, row + x.work.width, uint8_t(0));
        else
            std::copy(&s[size_t(r - 1) * kW], &s[size_t(r - 1) * kW] + kW, row + 1);
    }
    x.SetRegionRect(CIntRect(0, 0, kW - 1, kH - 1));
}

// The whole per-inspection path: fill the work image, extract, area/centroid/box features.
void BM_BlobExtractAndFeatures(benchmark::State& state) {
    CBlobFeatureExtractor x;
    CBlobExtractParams p;
    p.minimumArea = 0;
    p.keepEdgeBlobs = 1;
    for (auto _ : state) {
        x.FreeTables();
        LoadWorkImage(x);
        if (p.ExtractBlobs(x, nullptr) != 0 || ComputeBlobFeatures(0xd, x, nullptr, nullptr) != 0)
            state.SkipWithError("extraction failed");
        benchmark::DoNotOptimize(x.centroidX.get());
    }
    state.counters["blobs"] = x.BlobCount();
}
BENCHMARK(BM_BlobExtractAndFeatures)->Unit(benchmark::kMicrosecond);

#ifdef MORVANTIS_HAVE_OPENCV
void BM_OpenCvConnectedComponentsWithStats(benchmark::State& state) {
    cv::Mat image(kH, kW, CV_8UC1, const_cast<uint8_t*>(Scene().data()));
    cv::Mat labels, stats, centroids;
    // One thread (as the blob engine runs on the inspection thread alone), and OpenCV's default.
    cv::setNumThreads(static_cast<int>(state.range(0)));
    int n = 0;
    for (auto _ : state) {
        n = cv::connectedComponentsWithStats(image, labels, stats, centroids, 8, CV_32S);
        benchmark::DoNotOptimize(centroids.data);
    }
    state.counters["blobs"] = n - 1;
}
BENCHMARK(BM_OpenCvConnectedComponentsWithStats)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
