// Scenes the OpenCV comparison benchmarks share: one picture held both as our image buffer and as
// an OpenCV matrix, so that both sides read the same pixels, and a cloud of line edge points.
#pragma once

#include "foundation/base/zor_array.h"
#include "imaging/hough/hough_transform.h"
#include "imaging/image/image_buffer.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

// A grey picture in both forms; `pixel(x, y)` is asked row by row, left to right.
struct BenchImage {
    int width, height;
    CImageBuffer buffer;
    cv::Mat mat;

    template <class Pixel> BenchImage(int w, int h, Pixel pixel) : width(w), height(h) {
        buffer.SetWindow(CPackedPoint(0, 0),
                         CPackedPoint(static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)), 1);
        mat.create(h, w, CV_8UC1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t p = pixel(x, y);
                buffer.GetRows()[y][x] = p;
                mat.at<uint8_t>(y, x) = p;
            }
    }
    CPackedPoint First() const { return CPackedPoint(0, 0); }
    CPackedPoint Last() const {
        return CPackedPoint(static_cast<int16_t>(width - 1), static_cast<int16_t>(height - 1));
    }
};

// The picture of `pixel` at 640 x 480 (argument 0) or 1280 x 1024 (argument 1), made once; each
// size starts from its own copy of `pixel` (and of the generator it holds). A call site names
// one scene: its lambda's type keeps the pictures apart from other call sites'.
template <class Pixel> BenchImage& BenchImageBySize(benchmark::State& state, Pixel pixel) {
    static BenchImage small(640, 480, pixel), large(1280, 1024, pixel);
    return state.range(0) ? large : small;
}

// Benchmarks compare single-threaded code: OpenCV is kept to the calling thread from the start.
struct OpenCvOnOneThread {
    OpenCvOnOneThread() { cv::setNumThreads(0); }
};
inline const OpenCvOnOneThread kOpenCvOnOneThread;

// The edge points of three lines and clutter on a 640 x 480 field, for the line Hough transforms.
struct LineScene {
    cv::Mat image;
    CZorArray<FPOINT> points;
    LineScene() : image(480, 640, CV_8UC1, cv::Scalar(0)) {
        cv::line(image, {20, 30}, {600, 400}, 255, 1);
        cv::line(image, {100, 470}, {500, 10}, 255, 1);
        cv::line(image, {0, 240}, {639, 250}, 255, 1);
        std::mt19937 rng(3);
        for (int i = 0; i < 300; ++i)
            image.at<uint8_t>(static_cast<int>(rng() % 480), static_cast<int>(rng() % 640)) = 255;
        std::vector<cv::Point> nz;
        cv::findNonZero(image, nz);
        points.SetSize(static_cast<int>(nz.size()), true);
        for (size_t i = 0; i < nz.size(); ++i)
            points[static_cast<int>(i)] = {static_cast<double>(nz[i].x), static_cast<double>(nz[i].y)};
    }
};

inline const LineScene& TheLines() {
    static LineScene scene;
    return scene;
}
