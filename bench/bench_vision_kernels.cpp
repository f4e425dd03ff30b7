// Further vision kernels beside their OpenCV counterparts, single thread, in one run: edge
// detection (Canny), the fast line Hough (HoughLines), line correlation (matchTemplate on one
// row), the similarity warp and the rotation (warpAffine, nearest neighbour), point filters (LUT,
// equalizeHist), the contour tracer (findContours), colour clustering (kmeans) and the robust
// line and circle fits (fitLine with Huber weights, fitEllipse) and the fixed-point Fourier
// transform (dft). Grey-level reconstruction has no OpenCV counterpart and runs alone. Images are
// 640 x 480 (argument 0) or 1280 x 1024 (1). Prints the bench table's rows for the pairs that ran.
#include "bench/bench_scenes.h"
#include "bench/table_rows.h"
#include "imaging/fit/robust_circle_fit.h"
#include "imaging/fit/robust_line_fit.h"
#include "imaging/geometry/similarity_pose.h"
#include "imaging/hough/fast_hough_transform_line.h"
#include "imaging/image/image_buffer.h"
#include "imaging/profile/smooth_line.h"
#include "imaging/shape/straight_shapes.h"
#include "vision/color/color_lists.h"
#include "vision/color/signature/color_clusterer.h"
#include "vision/contour/contour_tracer.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/point_filters.h"
#include "vision/filters/reconstruct_filter.h"
#include "vision/filters/warp_filters.h"
#include "vision/search/line_correlation.h"
#include "vision/tables/filter_tables.h"
#include "vision/transform/fast_transform.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Bright and dark discs and bars on a mid-grey field with noise: edges, holes and contours.
BenchImage& TheImage(benchmark::State& state) {
    // The comma expression runs InitFilterTables once, on the first call, before a benchmark that
    // takes its image from here gets to run a filter.
    static const bool tables = (InitFilterTables(), true);
    (void)tables;
    // The generator lives inside the lambda, so each call of TheImage begins again at seed 11. The
    // lambda must be mutable because drawing a number changes the generator.
    return BenchImageBySize(state, [rng = std::mt19937(11)](int x, int y) mutable {
        int v = 110;
        // The pattern repeats in 160-pixel tiles with a disc at each tile's centre: x = 240 gives
        // 240 % 160 - 80 = 0. Tiles alternate, so the disc at (80, 80) is dark (30) and the one at
        // (240, 80) bright (210).
        const int cx = (x % 160) - 80, cy = (y % 160) - 80;
        if (cx * cx + cy * cy < 40 * 40)
            v = (x / 160 + y / 160) % 2 ? 210 : 30;
        // Bars fill rows 141 to 159 of a tile and are 20 pixels wide with gaps of 20. The disc
        // ends at row 119, so the two do not touch.
        if ((y % 160) > 140 && (x % 40) < 20)
            v = 230;
        // The noise runs from -5 to 5. The cast to int comes first because the generator returns
        // an unsigned type, and std::clamp needs its three arguments to have one type.
        return static_cast<uint8_t>(std::clamp(v + static_cast<int>(rng() % 11) - 5, 0, 255));
    });
}

// ---- Edge detection: Sobel gradient, suppression along the gradient, hysteresis ----

void BM_EdgeDetection_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CImageBuffer magnitude, direction;
    CEdgeDetection edges;
    edges.SetImages(&img.buffer, &magnitude);
    for (auto _ : state) {
        // Detect fills the direction image that Hysteresis reads, so the order is fixed; the ||
        // also leaves Hysteresis out when Detect has failed.
        if (!edges.Detect(&direction, img.First(), img.Last(), nullptr, 1, 20, 0, true) ||
            !edges.Hysteresis(&direction, 40))
            state.SkipWithError("edge detection failed");
        benchmark::DoNotOptimize(edges.GetEdgeCount());
    }
}
BENCHMARK(BM_EdgeDetection_Ours)->Arg(0)->Arg(1);

void BM_Canny_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    for (auto _ : state) {
        // The two levels apply to OpenCV's default gradient measure, |dx| + |dy| of an unscaled 3
        // x 3 Sobel: edges start above 80 and are followed down to 40.
        cv::Canny(img.mat, out, 40, 80);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Canny_OpenCV)->Arg(0)->Arg(1);

// ---- Fast line Hough: the strongest line of the edge points of three lines and clutter ----

void BM_FastLineHough_Ours(benchmark::State& state) {
    const LineScene& s = TheLines();
    for (auto _ : state) {
        // The transform is constructed inside the loop, so its set-up is timed and nothing carries
        // over from one pass to the next. The corners are inclusive, for a 640 x 480 area.
        CFastHoughTransformLine hough({0, 0}, {639, 479}, false, 50, 1);
        hough.SetPoints(s.points);
        CShapeOPPpointsLS segment;
        // A negative result means that no line was found.
        if (hough.FindStrongestLine(segment) < 0)
            state.SkipWithError("no line found");
    }
    state.counters["points"] = s.points.GetSize();
}
BENCHMARK(BM_FastLineHough_Ours);

void BM_HoughLines_OpenCV(benchmark::State& state) {
    const LineScene& s = TheLines();
    for (auto _ : state) {
        std::vector<cv::Vec2f> lines;
        // Cells are 1 pixel by 1 degree, and a line needs more than 300 votes. OpenCV scans the
        // whole image for set pixels and returns all lines above that count, whereas our side gets
        // a ready list of points and is asked for the strongest line only.
        cv::HoughLines(s.image, lines, 1, CV_PI / 180, 300);
        if (lines.empty())
            state.SkipWithError("no line found");
    }
}
BENCHMARK(BM_HoughLines_OpenCV);

// ---- Line correlation: a 64-sample template along a 4096-sample profile ----

struct Profiles {
    CZorArray<unsigned char> live;
    std::vector<unsigned char> templ;
    cv::Mat liveMat, templMat;
    Profiles() {
        std::mt19937 rng(8);
        live.SetSize(4096, true);
        // The values stay within 128 - 100 - 10 = 18 and 128 + 100 + 10 = 238, so they fit an
        // unsigned char without clamping. A larger amplitude or more noise would need a clamp.
        for (int i = 0; i < 4096; ++i)
            live[i] = static_cast<unsigned char>(128 + 100 * std::sin(i * 0.05) +
                                                 static_cast<int>(rng() % 21) - 10);
        // The template is cut from the profile itself at sample 1000, so an exact match exists
        // there; BM_LineCorrelation_Ours checks for it.
        for (int i = 0; i < 64; ++i)
            templ.push_back(live[1000 + i]);
        // The Mat built on GetData() only borrows the memory; clone gives liveMat and templMat
        // storage of their own.
        liveMat = cv::Mat(1, 4096, CV_8UC1, live.GetData()).clone();
        templMat = cv::Mat(1, 64, CV_8UC1, templ.data()).clone();
    }
};

const Profiles& TheProfiles() {
    static Profiles p;
    return p;
}

void BM_LineCorrelation_Ours(benchmark::State& state) {
    const Profiles& p = TheProfiles();
    CLineCorrelationAlgorithm c(CLineCorrelationAlgorithm::kNormalised);
    CZorArray<unsigned char>& t = c.GreyTemplate();
    t.SetSize(64, true);
    for (int i = 0; i < 64; ++i)
        t[i] = p.templ[i];
    // The template must be filled before it is prepared, and prepared before the first
    // correlation. Both happen outside the timing.
    c.PrepareTemplate();
    CZorArray<short> scores;
    for (auto _ : state) {
        c.ComputeCorrelation(scores, p.live);
        // A 64-sample template fits 4096 - 64 + 1 = 4033 positions, and the index into scores is
        // the offset. The copy at offset 1000 must score exactly 30000.
        if (scores.GetSize() != 4096 - 64 + 1 || scores[1000] != 30000)
            state.SkipWithError("template not found");
    }
}
BENCHMARK(BM_LineCorrelation_Ours);

void BM_LineMatchTemplate_OpenCV(benchmark::State& state) {
    const Profiles& p = TheProfiles();
    cv::Mat result;
    for (auto _ : state) {
        // This also gives 4033 scores, here as floats with a perfect match at 1.0.
        cv::matchTemplate(p.liveMat, p.templMat, result, cv::TM_CCOEFF_NORMED);
        benchmark::DoNotOptimize(result.data);
    }
}
BENCHMARK(BM_LineMatchTemplate_OpenCV);

// ---- Warps: the whole image turned by 10 degrees about its centre, nearest neighbour ----

void BM_SimilarityWarp_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CIPAffineTransform warp;
    CImageBuffer target;
    warp.SetImages(&img.buffer, &target);
    CSimilarityPose pose;
    // Angle and centre are fixed-point numbers with 14 fraction bits: 10 degrees is 163840, and
    // column 320 is 5242880. The halving of the width is an integer division done before the
    // scaling, so the centre is a whole pixel.
    pose.angle = 10 * 16384;
    pose.cx = img.width / 2 * 16384;
    pose.cy = img.height / 2 * 16384;
    for (auto _ : state)
        if (!warp.Apply(CIntRect(0, 0, img.width - 1, img.height - 1), pose, nullptr, nullptr))
            state.SkipWithError("warp failed");
}
BENCHMARK(BM_SimilarityWarp_Ours)->Arg(0)->Arg(1);

void BM_Rotate_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CIPRotate rotate;
    CImageBuffer target;
    rotate.SetImages(&img.buffer, &target);
    CRotationRecord turn;
    // The same scale of 16384 applies to the cosine and sine here: for 10 degrees they are 16135
    // and 2845. Rounding with lround avoids the bias that truncation by the cast alone would give.
    turn.c = static_cast<int>(std::lround(16384 * std::cos(10 * M_PI / 180)));
    turn.s = static_cast<int>(std::lround(16384 * std::sin(10 * M_PI / 180)));
    const CPackedPoint centre(static_cast<int16_t>(img.width / 2), static_cast<int16_t>(img.height / 2));
    // Zero means success here, whereas the Apply in BM_SimilarityWarp_Ours returns true for
    // success.
    for (auto _ : state)
        if (rotate.Apply(CIntRect(0, 0, img.width - 1, img.height - 1), turn, centre, nullptr, nullptr) != 0)
            state.SkipWithError("rotation failed");
}
BENCHMARK(BM_Rotate_Ours)->Arg(0)->Arg(1);

void BM_WarpAffine_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(img.width / 2.0f, img.height / 2.0f), 10, 1);
    cv::Mat out;
    for (auto _ : state) {
        // The output keeps the source's size, so the turned corners are cut off, and pixels whose
        // source lies outside the image get the default border value 0.
        cv::warpAffine(img.mat, out, m, img.mat.size(), cv::INTER_NEAREST);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_WarpAffine_OpenCV)->Arg(0)->Arg(1);

// ---- Grey-level reconstruction from the border (fills the dark discs) ----

void BM_Reconstruct_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CReconstructFilter filter;
    CImageBuffer target;
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        if (filter.ReconstructAscending(img.First(), img.Last(), 4, nullptr) != 0)
            state.SkipWithError("reconstruction failed");
}
BENCHMARK(BM_Reconstruct_Ours)->Arg(0)->Arg(1);

// ---- Point filters: linear stretch and inverse logarithm (tables: LUT), equalisation ----

void BM_LinearStretch_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CLinearStretchFilter filter;
    CImageBuffer target;
    filter.SetImages(&img.buffer, &target);
    // The first pair, 50 and 200, must stay the same as the arguments of BuildTable in
    // BM_Lut_OpenCV, or the two benchmarks would no longer apply the same stretch.
    const uint8_t ranges[6] = {50, 200, 0, 0, 0, 0};
    for (auto _ : state)
        if (filter.Apply(img.First(), img.Last(), ranges, nullptr, false) != 0)
            state.SkipWithError("stretch failed");
}
BENCHMARK(BM_LinearStretch_Ours)->Arg(0)->Arg(1);

void BM_InverseLog_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CInverseLogFilter filter;
    CImageBuffer target;
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        if (filter.Apply(img.First(), img.Last(), nullptr) != 0)
            state.SkipWithError("inverse logarithm failed");
}
BENCHMARK(BM_InverseLog_Ours)->Arg(0)->Arg(1);

void BM_Lut_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat table(1, 256, CV_8UC1), out;
    // Our own table builder fills OpenCV's table, so both sides map grey levels alike. The table
    // is built once before the loop, so the figure covers the look-up alone.
    CLinearStretchFilter::BuildTable(table.data, 50, 200);
    for (auto _ : state) {
        cv::LUT(img.mat, table, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Lut_OpenCV)->Arg(0)->Arg(1);

void BM_HistEqualize_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    CHistEqualizeFilter filter;
    CImageBuffer target;
    filter.SetImages(&img.buffer, &target);
    for (auto _ : state)
        if (filter.Apply(img.First(), img.Last(), nullptr) != 0)
            state.SkipWithError("equalisation failed");
}
BENCHMARK(BM_HistEqualize_Ours)->Arg(0)->Arg(1);

void BM_EqualizeHist_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    cv::Mat out;
    for (auto _ : state) {
        // OpenCV goes over the image twice, once to count the histogram and once to map the pixels
        // through the table derived from it.
        cv::equalizeHist(img.mat, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_EqualizeHist_OpenCV)->Arg(0)->Arg(1);

// ---- Contour tracing of the thinned edges (the traced copy is refreshed outside the timing) ----

struct Edges {
    CImageBuffer magnitude, direction;
    cv::Mat binary;
    int count = 0;
    explicit Edges(BenchImage& img) {
        CEdgeDetection edges;
        edges.SetImages(&img.buffer, &magnitude);
        // Hysteresis is not run here, so edges from level 20 up all remain. The count taken next
        // belongs to exactly this magnitude image, and the tracer is given both.
        edges.Detect(&direction, img.First(), img.Last(), nullptr, 1, 20, 0, true);
        count = edges.GetEdgeCount();
        binary.create(img.height, img.width, CV_8UC1);
        // ContainsPoint is asked before the row is read, because the magnitude image's window need
        // not cover the whole frame; pixels outside it become 0. The level 20 must match the one
        // passed to Detect and to Trace.
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                binary.at<uint8_t>(y, x) =
                    magnitude.ContainsPoint(x, y) && magnitude.GetRows()[y][x] >= 20 ? 255 : 0;
    }
};

void BM_ContourTrace_Ours(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    // Edge detection runs here, before the loop, so it is not part of the tracing time.
    Edges e(img);
    CImageBuffer work;
    for (auto _ : state) {
        state.PauseTiming();
        // The tracer gets a fresh copy in each pass, so that it starts from the same edges
        // whatever the previous trace did to its input. The direction image is passed without a
        // copy.
        work.CopyFrom(&e.magnitude, false);
        state.ResumeTiming();
        CContourTracer tracer;
        tracer.minLength = 1;
        if (!tracer.Trace(20, e.count, &work, &e.direction, nullptr))
            state.SkipWithError("trace failed");
        benchmark::DoNotOptimize(tracer.tracedCount);
    }
}
BENCHMARK(BM_ContourTrace_Ours)->Arg(0)->Arg(1);

void BM_FindContours_OpenCV(benchmark::State& state) {
    BenchImage& img = TheImage(state);
    Edges e(img);
    cv::Mat work;
    for (auto _ : state) {
        state.PauseTiming();
        e.binary.copyTo(work);
        state.ResumeTiming();
        std::vector<std::vector<cv::Point>> contours;
        // CHAIN_APPROX_NONE stores each contour point instead of only the corners, and RETR_LIST
        // builds no nesting. OpenCV follows the borders of regions, so a line one pixel wide is
        // walked along both of its sides.
        cv::findContours(work, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        benchmark::DoNotOptimize(contours.size());
    }
}
BENCHMARK(BM_FindContours_OpenCV)->Arg(0)->Arg(1);

// ---- Colour clustering of a 320 x 240 colour region of three colour patches and noise ----

struct ColourScene {
    static constexpr int kW = 320, kH = 240;
    std::vector<uint8_t> planes[3];
    // These row pointers point into planes, so a plane must not be resized once its rows are
    // taken, and a copied scene would still point into the original. TheColours therefore hands
    // out a reference.
    std::vector<const uint8_t*> rows[3];
    cv::Mat samples;
    ColourScene() {
        std::mt19937 rng(2);
        const int colours[3][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}};
        // kmeans expects one float row per sample: 320 * 240 = 76800 rows with the three colour
        // values as columns.
        samples.create(kW * kH, 3, CV_32F);
        for (int c = 0; c < 3; ++c) {
            planes[c].resize(size_t(kW) * kH);
            for (int y = 0; y < kH; ++y)
                rows[c].push_back(planes[c].data() + size_t(y) * kW);
        }
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // The patches are 150, 100 and 70 columns wide, which is about 47, 31 and 22 % of
                // the pixels.
                const int k = x < 150 ? 0 : x < 250 ? 1 : 2;
                for (int c = 0; c < 3; ++c) {
                    const uint8_t v = static_cast<uint8_t>(
                        std::clamp(colours[k][c] + static_cast<int>(rng() % 17) - 8, 0, 255));
                    planes[c][size_t(y) * kW + x] = v;
                    // The sample row uses the same index as the planes: pixel (10, 2) is at 2 *
                    // 320 + 10 = 650 in both, so both sides cluster the same pixels.
                    samples.at<float>(y * kW + x, c) = v;
                }
            }
    }
};

const ColourScene& TheColours() {
    static ColourScene scene;
    return scene;
}

void BM_ColourClustering_Ours(benchmark::State& state) {
    const ColourScene& s = TheColours();
    int colours = 0;
    for (auto _ : state) {
        // A new clusterer in each pass starts with no pixels from the one before, and filling its
        // histogram counts towards the time.
        CColorClusterer clusterer(1);
        // The result is dropped: the call is made for what it does to the histogram, and it has to
        // stay ahead of the use of GetColor() below.
        clusterer.Histogram().NeedsUpdate(0x10);
        clusterer.Histogram().GetColor()->AddRect(s.rows[0].data(), s.rows[1].data(), s.rows[2].data(),
                                                  CIntRect(0, 0, ColourScene::kW - 1, ColourScene::kH - 1));
        CColorModel model;
        if (!clusterer.ClusterColor(model, nullptr) || model.GetCount() < 1)
            state.SkipWithError("no colour");
        colours = model.GetCount();
    }
    // Clusters above 5 % of the pixels; the noise splits a patch over neighbouring cells.
    state.counters["colours"] = colours;
}
BENCHMARK(BM_ColourClustering_Ours)->Unit(benchmark::kMillisecond);

void BM_Kmeans_OpenCV(benchmark::State& state) {
    const ColourScene& s = TheColours();
    cv::Mat labels, centres;
    for (auto _ : state) {
        // OpenCV is told to find three clusters, whereas ours decides the number itself. It makes
        // one attempt, with k-means++ seeding, and stops after 10 rounds or once the centres move
        // by no more than 1 level. The seeding is random, so the number of rounds can vary between
        // passes.
        cv::kmeans(s.samples, 3, labels,
                   cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 10, 1.0), 1,
                   cv::KMEANS_PP_CENTERS, centres);
        benchmark::DoNotOptimize(centres.data);
    }
}
BENCHMARK(BM_Kmeans_OpenCV)->Unit(benchmark::kMillisecond);

// ---- Robust fits: 1,000 edge points of a line and of a circle, a tenth of them far off ----

struct FitPoints {
    std::vector<FPOINT> line, circle;
    std::vector<cv::Point2f> lineCv, circleCv;
    FitPoints() {
        std::mt19937 rng(4);
        std::normal_distribution<double> noise(0, 0.5);
        for (int i = 0; i < 1000; ++i) {
            // True for i = 0, 10, 20 and so on: 100 of the 1,000 points.
            const bool far = i % 10 == 0;
            const double t = i * 0.4;
            // The line is y = 0.3 x + 20. Far points lie 15 to 44 pixels off, all on the same
            // side, so they do not cancel out: a plain least-squares fit would be shifted by about
            // 29.5 / 10, nearly 3 pixels.
            const FPOINT p{t, 0.3 * t + 20 + (far ? 15 + rng() % 30 : noise(rng))};
            line.push_back(p);
            // The circle has its centre at (200, 150) and a radius of 80. Its far points lie 10 to
            // 29 pixels outside, at radius 90 to 109, again on one side only.
            const double a = 2 * M_PI * i / 1000, r = 80 + (far ? 10 + rng() % 20 : noise(rng));
            const FPOINT q{200 + r * std::cos(a), 150 + r * std::sin(a)};
            circle.push_back(q);
            // OpenCV's side gets the same points, rounded to single precision.
            lineCv.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
            circleCv.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
        }
    }
};

const FitPoints& TheFitPoints() {
    static FitPoints p;
    return p;
}

void BM_RobustLineFit_Ours(benchmark::State& state) {
    const FitPoints& p = TheFitPoints();
    CZorArray<FPOINT> points;
    points.SetSize(static_cast<int>(p.line.size()), true);
    for (size_t i = 0; i < p.line.size(); ++i)
        points[static_cast<int>(i)] = p.line[i];
    for (auto _ : state) {
        // Five reweighting passes, then the points beyond 3 px dropped and the line fitted again.
        CRobustLineFitFloat64 fit({0, 0}, {399, 299}, 0);
        fit.SetIterations(5, 3.0);
        // The true line passes through (100, 50), since 0.3 * 100 + 20 = 50, so the fitted one
        // must come within 1 pixel of that point. A fit pulled along by the far points would miss
        // it by almost 3. Points must be set before Fit, and a failure of either ends the test
        // there.
        if (!fit.SetPoints(points) || !fit.Fit(1.0) || std::fabs(fit.Distance({100, 50})) > 1.0)
            state.SkipWithError("line not found");
    }
}
BENCHMARK(BM_RobustLineFit_Ours);

void BM_FitLineHuber_OpenCV(benchmark::State& state) {
    const FitPoints& p = TheFitPoints();
    for (auto _ : state) {
        cv::Vec4f line;
        // The 0 lets OpenCV use its own constant for the Huber weights, and the two 0.01 values
        // are the accuracies wanted for position and angle. Huber weights reduce the pull of far
        // points but do not drop them, as our second fit does.
        cv::fitLine(p.lineCv, line, cv::DIST_HUBER, 0, 0.01, 0.01);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FitLineHuber_OpenCV);

// A Hough start (2-px cells), the points near its circle kept, then the geometric fit.
void BM_RobustCircleFit_Ours(benchmark::State& state) {
    const FitPoints& p = TheFitPoints();
    CZorArray<FPOINT> points;
    for (auto _ : state) {
        // The array is refilled inside the loop, unlike in the line fit, so each pass hands
        // RobustFit all 1,000 points whatever the last call did to the array. The copying is part
        // of the time.
        points.SetSize(static_cast<int>(p.circle.size()), true);
        for (size_t i = 0; i < p.circle.size(); ++i)
            points[static_cast<int>(i)] = p.circle[i];
        CRobustCircleFitFloat64 fit({0, 0}, {399, 299}, 0);
        if (!fit.RobustFit(points, 2, 2, CRobustCircleFitFloat64::kGeometric) ||
            std::fabs(fit.radius - 80) > 2)
            state.SkipWithError("circle not found");
    }
}
BENCHMARK(BM_RobustCircleFit_Ours);

void BM_FitEllipse_OpenCV(benchmark::State& state) {
    const FitPoints& p = TheFitPoints();
    for (auto _ : state) {
        // This is a plain least-squares fit of an ellipse to all the points, far ones included,
        // with no robust step. It therefore serves as a reference for time, not for the resulting
        // shape.
        const cv::RotatedRect e = cv::fitEllipse(p.circleCv);
        benchmark::DoNotOptimize(e.center.x);
    }
}
BENCHMARK(BM_FitEllipse_OpenCV);

// ---- Fourier transform of a real signal of 0..255 levels: ours in fixed point (cosines over 256),
// OpenCV's in single precision (its packed real layout, as ours) ----

std::vector<int> TransformSignal(int n) {
    // The fixed seed gives both transforms the same signal for a given length.
    std::mt19937 rng(12);
    std::vector<int> s(static_cast<size_t>(n));
    for (int& v : s)
        v = static_cast<int>(rng() % 256);
    return s;
}

void BM_FastTransform_Ours(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<int> in = TransformSignal(n);
    std::vector<int> out(in.size());
    // The transform object is set up for one length outside the loop, so only Forward is timed.
    // Forward takes the destination first and the source second.
    CFastTransform<int> transform(n);
    for (auto _ : state) {
        transform.Forward(out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
        // DoNotOptimize receives only the pointer; ClobberMemory makes the compiler treat the
        // values written through it as needed.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FastTransform_Ours)->Arg(128)->Arg(1024);

void BM_Dft_OpenCV(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<int> in = TransformSignal(n);
    cv::Mat signal(1, n, CV_32F), out;
    for (int i = 0; i < n; ++i)
        signal.at<float>(0, i) = static_cast<float>(in[static_cast<size_t>(i)]);
    for (auto _ : state) {
        // For a real row without further flags the output is packed into n values: for n = 128 the
        // real part of term 0, then 63 pairs of real and imaginary parts, then the real part of
        // term 64, which is 1 + 126 + 1.
        cv::dft(signal, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Dft_OpenCV)->Arg(128)->Arg(1024);

} // namespace

int main(int argc, char** argv) {
    // The rows compare one thread with one: OpenCV would otherwise spread a call over every core
    // the bench may use.
    cv::setNumThreads(1);
    std::vector<table_rows::Pair> pairs;
    // The lengths must be the ones given to Arg for the two Fourier benchmarks. A pair is named by
    // function and argument, such as BM_FastTransform_Ours/128, so renaming a function or changing
    // an argument means changing this list too.
    for (const int n : {128, 1024}) {
        const std::string arg = "/" + std::to_string(n);
        pairs.push_back({"Fixed-point FFT, " + std::to_string(n) + " real samples",
                         "BM_FastTransform_Ours" + arg, "BM_Dft_OpenCV" + arg,
                         "bench_vision_kernels, one thread, forward transform, vs cv::dft in float"});
    }
    return table_rows::RunWithTable(argc, argv, pairs);
}
