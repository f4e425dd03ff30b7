#pragma once
// Test scenes of a symbol seen at a slant: the module grid mapped onto any convex quadrilateral by
// the plane projective map through its four corners (8 x 8 supersampled inside the quadrilateral's
// bounds), and the blur and noise a lens and sensor add. The quadrilateral given is the exact truth.

#include "codes/tests/dm_scene_util.h"

#include <array>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace dm_scene {

// The projective map taking the unit square's corners (0,0), (1,0), (1,1), (0,1) to q0..q3.
struct Homography {
    double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    static Homography SquareTo(const CDMQuad& q) {
        const double x0 = q.corners[0].x, y0 = q.corners[0].y, x1 = q.corners[1].x, y1 = q.corners[1].y;
        const double x2 = q.corners[2].x, y2 = q.corners[2].y, x3 = q.corners[3].x, y3 = q.corners[3].y;
        const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
        const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
        const double den = dx1 * dy2 - dx2 * dy1;
        const double g = (sx * dy2 - dx2 * sy) / den, k = (dx1 * sy - sx * dy1) / den;
        Homography m;
        m.h[0] = x1 - x0 + g * x1;
        m.h[1] = x3 - x0 + k * x3;
        m.h[2] = x0;
        m.h[3] = y1 - y0 + g * y1;
        m.h[4] = y3 - y0 + k * y3;
        m.h[5] = y0;
        m.h[6] = g;
        m.h[7] = k;
        m.h[8] = 1;
        return m;
    }
    Homography Inverse() const {
        const double* a = h;
        Homography m;
        m.h[0] = a[4] * a[8] - a[5] * a[7];
        m.h[1] = a[2] * a[7] - a[1] * a[8];
        m.h[2] = a[1] * a[5] - a[2] * a[4];
        m.h[3] = a[5] * a[6] - a[3] * a[8];
        m.h[4] = a[0] * a[8] - a[2] * a[6];
        m.h[5] = a[2] * a[3] - a[0] * a[5];
        m.h[6] = a[3] * a[7] - a[4] * a[6];
        m.h[7] = a[1] * a[6] - a[0] * a[7];
        m.h[8] = a[0] * a[4] - a[1] * a[3];
        return m;
    }
    std::pair<double, double> Map(double x, double y) const {
        const double w = h[6] * x + h[7] * y + h[8];
        return {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
    }
};

// The rows x columns modules (1 dark) drawn with the top-left module corner at quad P0, top-right at
// P1, bottom-right at P2 and bottom-left at P3, in a width x height image of grey 210 (light) and 40
// (dark), or the reverse for light on dark.
inline std::vector<uint8_t> RenderQuad(const std::vector<uint8_t>& modules, int rows, int columns,
                                       const CDMQuad& quad, bool lightOnDark, int width, int height) {
    const double light = lightOnDark ? 40 : 210, dark = lightOnDark ? 210 : 40;
    std::vector<uint8_t> image(static_cast<size_t>(width) * height, static_cast<uint8_t>(light));
    const Homography toImage = Homography::SquareTo(quad), toSquare = toImage.Inverse();
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const ProbePoint& p : quad.corners) {
        x0 = std::min<double>(x0, p.x);
        y0 = std::min<double>(y0, p.y);
        x1 = std::max<double>(x1, p.x);
        y1 = std::max<double>(y1, p.y);
    }
    const int xa = std::max(0, static_cast<int>(x0) - 1), ya = std::max(0, static_cast<int>(y0) - 1);
    const int xb = std::min(width - 1, static_cast<int>(x1) + 1),
              yb = std::min(height - 1, static_cast<int>(y1) + 1);
    constexpr int kSub = 8;
    for (int y = ya; y <= yb; ++y)
        for (int x = xa; x <= xb; ++x) {
            int hits = 0;
            for (int j = 0; j < kSub; ++j)
                for (int i = 0; i < kSub; ++i) {
                    // Pixel (x, y) covers [x - 0.5, x + 0.5): its centre is the integer position.
                    const auto [u, v] = toSquare.Map(x - 0.5 + (i + 0.5) / kSub, y - 0.5 + (j + 0.5) / kSub);
                    if (u < 0 || v < 0 || u >= 1 || v >= 1)
                        continue;
                    hits +=
                        modules[static_cast<size_t>(v * rows) * columns + static_cast<size_t>(u * columns)];
                }
            image[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(std::lround(light + (dark - light) * hits / (kSub * kSub)));
        }
    return image;
}

// Gaussian blur of standard deviation sigma (none below 0.1), edges clamped.
inline void GaussianBlur(std::vector<uint8_t>& image, int width, int height, double sigma) {
    if (sigma < 0.1)
        return;
    const int r = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> k(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i)
        sum += k[i + r] = std::exp(-i * i / (2 * sigma * sigma));
    for (double& w : k)
        w /= sum;
    std::vector<double> rowPass(image.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double s = 0;
            for (int i = -r; i <= r; ++i)
                s += k[i + r] * image[static_cast<size_t>(y) * width + std::clamp(x + i, 0, width - 1)];
            rowPass[static_cast<size_t>(y) * width + x] = s;
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double s = 0;
            for (int i = -r; i <= r; ++i)
                s += k[i + r] * rowPass[static_cast<size_t>(std::clamp(y + i, 0, height - 1)) * width + x];
            image[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(std::lround(std::clamp(s, 0.0, 255.0)));
        }
}

// Uniform noise of +-amplitude grey levels.
inline void AddNoise(std::vector<uint8_t>& image, int amplitude, std::mt19937& rng) {
    for (auto& p : image)
        p = static_cast<uint8_t>(std::clamp(
            static_cast<int>(p) + static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude, 0, 255));
}

// A columns x rows symbol of the given module size turned by degrees about (cx, cy), each corner then
// moved by up to slant x the longer side in x and in y: opposite sides differ by up to 2 slant.
inline CDMQuad SlantedQuad(int rows, int columns, double module, double degrees, double cx, double cy,
                           double slant, std::mt19937& rng) {
    const double a = degrees * kPi / 180, ca = std::cos(a), sa = std::sin(a);
    const double W = columns * module, H = rows * module, reach = slant * std::max(W, H);
    std::uniform_real_distribution<double> jitter(-reach, reach);
    const double corners[4][2] = {{0, 0}, {W, 0}, {W, H}, {0, H}};
    CDMQuad q;
    for (int k = 0; k < 4; ++k) {
        const double u = corners[k][0] - W / 2, v = corners[k][1] - H / 2;
        const double jx = jitter(rng), jy = jitter(rng);
        q.corners[k] = {static_cast<float>(cx + ca * u - sa * v + jx),
                        static_cast<float>(cy + sa * u + ca * v + jy)};
    }
    return q;
}

} // namespace dm_scene
