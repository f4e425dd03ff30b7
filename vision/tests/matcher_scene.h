#pragma once
// A test scene for the shape matchers: an L-shaped plate with a round hole (about 100 x 100
// pixels, asymmetric so that its pose is unique), placed at a sub-pixel position, angle and scale
// on a flat background. Edge pixels are rendered at 16 x 16 samples and box-averaged.

#include <cmath>
#include <cstdint>
#include <vector>

struct MatcherScene {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;

    // Shape frame: the plate spans -50..50 in x and y around its centre.
    static bool Inside(double x, double y) {
        if (x < -50 || x > 50 || y < -50 || y > 50)
            return false;
        if (x > 10 && y > -10)
            return false; // the cut-out that makes the L
        const double hx = x + 20, hy = y + 20;
        return hx * hx + hy * hy > 15 * 15;
    }

    // The plate's centre at (cx, cy), turned by angle degrees (y down, so positive turns clockwise
    // on screen, as the matcher's poses do) and scaled.
    void Render(int w, int h, double cx, double cy, double angleDeg, double scale, uint8_t background = 40,
                uint8_t plate = 190) {
        width = w;
        height = h;
        pixels.assign(size_t(w) * h, background);
        const double a = angleDeg * M_PI / 180, c = std::cos(a), s = std::sin(a);
        auto inside = [&](double px, double py) {
            const double dx = px - cx, dy = py - cy;
            return Inside((c * dx + s * dy) / scale, (-s * dx + c * dy) / scale);
        };
        const int r = static_cast<int>(75 * scale) + 2;
        for (int y = std::max(0, int(cy) - r); y < std::min(h, int(cy) + r); ++y)
            for (int x = std::max(0, int(cx) - r); x < std::min(w, int(cx) + r); ++x) {
                // Pixel (x, y) covers [x, x + 1) x [y, y + 1).
                const bool c00 = inside(x, y), c10 = inside(x + 1, y), c01 = inside(x, y + 1),
                           c11 = inside(x + 1, y + 1), mid = inside(x + 0.5, y + 0.5);
                int covered;
                if (c00 == c10 && c00 == c01 && c00 == c11 && c00 == mid) {
                    covered = c00 ? 256 : 0;
                } else {
                    covered = 0;
                    for (int sy = 0; sy < 16; ++sy)
                        for (int sx = 0; sx < 16; ++sx)
                            covered += inside(x + (sx + 0.5) / 16, y + (sy + 0.5) / 16);
                }
                pixels[size_t(y) * w + x] =
                    static_cast<uint8_t>(background + (plate - background) * covered / 256);
            }
    }
};
