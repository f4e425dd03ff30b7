// The float samplers against the scalar loop they replace, on random images and runs: positions
// anywhere in the image (exact pixels, fractions, both directions, runs of every length), so that
// the four-at-a-time blocks and the scalar tail give the same bytes.
#include "imaging/profile/bilinear_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

void OldSteps(uint8_t* out, float x, float y, float dx, float dy, int n, const uint8_t* base, int pitch) {
    for (int i = 0; i < n; ++i) {
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        const float fx = x - ix, fy = y - iy;
        const uint8_t* p = base + ix + static_cast<intptr_t>(pitch) * iy;
        const float v = (1 - fx) * (1 - fy) * p[0] + fx * (1 - fy) * p[1] + (1 - fx) * fy * p[pitch] +
                        fx * fy * p[pitch + 1] + 0.5f;
        out[i] = static_cast<uint8_t>(static_cast<int>(v));
        x += dx;
        y += dy;
    }
}

TEST(BilinearSampler, FloatRunsMatchTheScalarLoop) {
    std::mt19937 rng(3);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    for (int trial = 0; trial < 20000; ++trial) {
        const int w = 3 + static_cast<int>(rng() % 80), h = 3 + static_cast<int>(rng() % 80);
        const int pitch = w + static_cast<int>(rng() % 4);
        std::vector<uint8_t> image(static_cast<size_t>(pitch) * h);
        for (auto& v : image)
            v = static_cast<uint8_t>(rng());
        // Both ends keep the right and lower neighbours inside.
        const float maxX = static_cast<float>(w - 2), maxY = static_cast<float>(h - 2);
        float x0 = uniform(0.0f, maxX), y0 = uniform(0.0f, maxY), x1 = uniform(0.0f, maxX),
              y1 = uniform(0.0f, maxY);
        if (rng() % 4 == 0) { // whole pixels
            x0 = std::floor(x0), y0 = std::floor(y0), x1 = std::floor(x1), y1 = std::floor(y1);
        }
        const int n = 1 + static_cast<int>(rng() % 40);
        std::vector<uint8_t> want(n + 1, 0xA5), got(n + 1, 0xA5);
        const int k = n - 1 < 1 ? 1 : n - 1;
        OldSteps(want.data(), x0, y0, (x1 - x0) / k, (y1 - y0) / k, n, image.data(), pitch);
        SampleBilinearSegment(got.data(), x0, y0, x1, y1, n, image.data(), pitch);
        ASSERT_EQ(want, got) << trial;
        OldSteps(want.data(), x0, y0, (x1 - x0) / k, (y1 - y0) / k, n, image.data(), pitch);
        SampleBilinearSteps(got.data(), x0, y0, (x1 - x0) / k, (y1 - y0) / k, n, image.data(), pitch);
        ASSERT_EQ(want, got) << trial;
    }
}

} // namespace
