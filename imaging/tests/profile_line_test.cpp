#include "foundation/alarm/alarm.h"
#include "foundation/os/ks_os.h"
#include "imaging/image/image.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/line_range_bound.h"
#include "imaging/profile/line_walk.h"
#include "imaging/profile/smooth_line.h"
#include "imaging/profile/upright_plane.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "imaging/tests/profile_test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Grey 2x + y; red x, green y, blue 200 - x.
int Ramp(int plane, int x, int y) {
    switch (plane) {
    case 1:
        return x;
    case 2:
        return y;
    case 3:
        return 200 - x;
    default:
        return 2 * x + y;
    }
}

} // namespace

TEST(ProfileLine, BilinearIsExactOnARamp) {
    CTestImage img(64, 64, Ramp);
    const uint8_t* base = img.view.GreyBase();
    // (10.25, 20.5): 2 * 10.25 + 20.5 = 41 exactly; (10.5, 20.25) = 41.25 rounds to 41; .75 up.
    EXPECT_EQ(SampleBilinear(10 * 2048 + 512, 20 * 2048 + 1024, img.pitch, base), 41);
    EXPECT_EQ(SampleBilinear(10 * 2048 + 1024, 20 * 2048 + 512, img.pitch, base), 41);
    EXPECT_EQ(SampleBilinear(10 * 2048 + 1024, 20 * 2048 + 1536, img.pitch, base), 42);

    uint8_t out[4];
    SampleBilinearSegment(out, 10.5f, 20.25f, 30.0f, 20.0f, 1, base, img.pitch);
    EXPECT_EQ(out[0], 41); // n = 1 samples the start only
    SampleBilinearSegmentD(out, 10.0, 20.0, 13.0, 20.0, 4, base, img.pitch);
    EXPECT_EQ(out[0], 40);
    EXPECT_EQ(out[3], 46);
    SampleBilinearStepsD(out, 10.0, 20.0, 0.5, 0.0, 3, base, img.pitch);
    EXPECT_EQ(out[1], 41);
}

TEST(ProfileLine, SegmentSamplesOnePixelApart) {
    CTestImage img(64, 64, Ramp);
    CSmoothLine line(0);
    ASSERT_TRUE(line.SampleSegment({10.0f, 20.0f}, {13.7f, 20.0f}, img.view, 0));
    EXPECT_EQ(line.width, 1); // raised and stored
    ASSERT_EQ(line.GetSampleCount(), 4);
    ASSERT_EQ(line.GetSize(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(line[i], 40 + 2 * i);
        EXPECT_EQ(line.GetPosition(i)->x, (10 + i) * 2048);
        EXPECT_EQ(line.GetPosition(i)->y, 20 * 2048);
    }
    ASSERT_TRUE(line.SampleSegment({10.0f, 20.0f}, {10.5f, 20.0f}, img.view, 1));
    EXPECT_EQ(line.GetSampleCount(), 1);
    // A diagonal: samples at distance k along (0.6, 0.8).
    ASSERT_TRUE(line.SampleSegment({5.0f, 5.0f}, {11.0f, 13.0f}, img.view, 1));
    ASSERT_EQ(line.GetSampleCount(), 11);
    EXPECT_NEAR(line[10], 2 * 11.0 + 13.0, 1.0);
    // A path that leaves the image reads the nearest pixels instead of beyond it.
    ASSERT_TRUE(line.SampleSegment({60.0f, 10.0f}, {70.0f, 10.0f}, img.view, 1));
    EXPECT_EQ(line.GetSampleCount(), 11);
    EXPECT_EQ(line[10], 2 * 63 + 10);
    // No length: one sample.
    ASSERT_TRUE(line.SampleSegment({7.0f, 7.0f}, {7.0f, 7.0f}, img.view, 3));
    EXPECT_EQ(line.GetSampleCount(), 1);
    EXPECT_EQ(line[0], 21);
}

TEST(ProfileLine, SegmentsOfDamagedRecordsAreRefused) {
    CTestImage img(64, 64, Ramp);
    CSmoothLine line(0);
    const float nan = std::nanf("");
    // Far ends would leave the sampler's fixed-point positions; a short segment far away too.
    const CShapePoint cases[][2] = {
        {{nan, 5.0f}, {10.0f, 5.0f}},       {{5.0f, 5.0f}, {5.0f, INFINITY}},
        {{3.5e24f, 5.0f}, {3.5e24f, 6.0f}}, {{2e5f, 5.0f}, {2e5f + 1.0f, 5.0f}},
        {{0.0f, 0.0f}, {1e6f, 0.0f}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(line.SampleSegment(c[0], c[1], img.view, 1)) << c[0].x << " " << c[1].x << " " << c[1].y;
    // Ends beyond the image but within its extent are sampled at the nearest pixels.
    EXPECT_TRUE(line.SampleSegment({-1000.0f, 10.0f}, {-990.0f, 10.0f}, img.view, 1));
}

TEST(ProfileLine, WidthAveragesAcrossAndDropsBorderSamples) {
    CTestImage step(64, 64, [](int, int, int y) { return y >= 21 ? 90 : 0; });
    CSmoothLine line;
    ASSERT_TRUE(line.SampleSegment({10.0f, 20.0f}, {14.0f, 20.0f}, step.view, 3));
    ASSERT_EQ(line.GetSampleCount(), 5);
    EXPECT_EQ(line[0], 30);                       // rows 19, 20, 21 -> (0 + 0 + 90) / 3
    EXPECT_EQ(line.GetPosition(0)->y, 20 * 2048); // the path point, not the used positions

    // Within two pixels of the window border nothing is used: samples at x = 0, 1, 2 drop.
    CTestImage img(64, 64, Ramp);
    ASSERT_TRUE(line.SampleSegment({0.0f, 30.0f}, {5.0f, 30.0f}, img.view, 3));
    ASSERT_EQ(line.GetSampleCount(), 3);
    ASSERT_EQ(line.GetSize(), 3);
    EXPECT_EQ(line.GetPosition(0)->x, 3 * 2048);
    EXPECT_EQ(line[0], 36);

    ASSERT_TRUE(line.SampleSegmentColor({0.0f, 30.0f}, {5.0f, 30.0f}, img.view, 3));
    ASSERT_EQ(line.GetSampleCount(), 3);
    ASSERT_EQ(line.GetSize(), 9);
    EXPECT_EQ(line[0], 3);   // red
    EXPECT_EQ(line[1], 30);  // green
    EXPECT_EQ(line[2], 197); // blue
    EXPECT_EQ(line[8], 195);
}

TEST(ProfileLine, PolylineCarriesDistanceAcrossVertices) {
    CTestImage img(64, 64, Ramp);
    const CShapePoint path[3] = {{10.0f, 10.0f}, {12.5f, 10.0f}, {12.5f, 12.5f}};
    CSmoothLine line;
    ASSERT_TRUE(line.SamplePolyline(path, 3, img.view, 1, nullptr));
    ASSERT_EQ(line.GetSampleCount(), 6);
    const float expectX[6] = {10, 11, 12, 12.5f, 12.5f, 12.5f};
    const float expectY[6] = {10, 10, 10, 10.5f, 11.5f, 12.5f};
    for (int i = 0; i < 6; ++i) {
        double x, y;
        ASSERT_TRUE(line.GetSamplePointD(i, x, y));
        EXPECT_NEAR(x, expectX[i], 1e-3) << i;
        EXPECT_NEAR(y, expectY[i], 1e-3) << i;
        EXPECT_EQ(line[i], static_cast<int>(2 * expectX[i] + expectY[i] + 0.5)) << i;
    }
    // It appends; callers clear first.
    ASSERT_TRUE(line.SamplePolyline(path, 3, img.view, 1, nullptr));
    EXPECT_EQ(line.GetSampleCount(), 12);
    line.Clear();
    ASSERT_TRUE(line.SamplePolyline(path, 1, img.view, 1, nullptr));
    EXPECT_EQ(line.GetSampleCount(), 0);
    EXPECT_FALSE(line.SamplePolyline(path, 0, img.view, 1, nullptr));

    CProductAlarm expired;
    expired.Arm(CProductAlarm::kTicks, KSGetTicks() - 1);
    EXPECT_FALSE(line.SamplePolyline(path, 3, img.view, 1, &expired));
}

TEST(ProfileLine, SamplePositionsAndParts) {
    CTestImage img(64, 64, Ramp);
    CSmoothLine line;
    ASSERT_TRUE(line.SampleSegment({10.0f, 20.0f}, {14.0f, 20.0f}, img.view, 1));
    const int n = line.GetSampleCount();
    CPackedPoint p;
    ASSERT_TRUE(line.GetSamplePoint(n + 2, p));
    EXPECT_EQ(p, CPackedPoint(12, 20));
    EXPECT_FALSE(line.GetSamplePoint(-1, p));
    EXPECT_EQ(p, CPackedPoint(0, 0));
    double x, y;
    ASSERT_TRUE(line.GetSubPixelPoint(n - 0.5f, x, y));
    EXPECT_DOUBLE_EQ(x, 14.0);
    EXPECT_FALSE(line.GetSubPixelPoint(static_cast<float>(n), x, y));
    ASSERT_TRUE(line.GetSubPixelPoint(1.25f, x, y));
    EXPECT_NEAR(x, 11.25, 1e-6);
    CShapePoint sp;
    ASSERT_TRUE(line.GetShapePointAt(2.5f, sp));
    EXPECT_NEAR(sp.x, 12.5f, 1e-5);

    // Crossing of level 43 between samples 1 (42) and 2 (44): halfway.
    ASSERT_TRUE(line.GetCrossingPoint(2, line.GetData(), 43, x, y));
    EXPECT_NEAR(x, 11.5, 1e-6);
    EXPECT_FALSE(line.GetCrossingPoint(0, line.GetData(), 43, x, y));

    CSmoothLine whole, part;
    ASSERT_TRUE(whole.SampleSegment({0.0f, 20.0f}, {10.0f, 20.0f}, img.view, 1));
    int first = -1;
    ASSERT_TRUE(part.ResizeForSegmentPart({0.0f, 20.0f}, {10.0f, 20.0f}, first, 0.25f, 0.75f, false));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(part.GetSize(), 6);
    part.CopySamples(whole, first);
    EXPECT_EQ(part[0], whole[3]);
    // A part up to the end asks for one sample beyond the source: the copy stays inside.
    ASSERT_TRUE(part.ResizeForSegmentPart({0.0f, 20.0f}, {10.0f, 20.0f}, first, 0.0f, 1.0f, false));
    part.CopySamples(whole, first);
    EXPECT_EQ(part.GetSize(), 11);
    EXPECT_EQ(part[9], whole[10]);
    EXPECT_EQ(part[10], whole[10]);

    CSmoothLine wrapped;
    wrapped.CopyProfileWrapped(whole, 2);
    ASSERT_EQ(wrapped.GetSize(), 13);
    EXPECT_EQ(wrapped[11], whole[0]);
    EXPECT_EQ(wrapped[12], whole[1]);

    // Shared copies: resampling one leaves the other alone.
    CSmoothLine shared;
    shared.Assign(whole);
    ASSERT_TRUE(whole.SampleSegment({0.0f, 0.0f}, {2.0f, 0.0f}, img.view, 1));
    EXPECT_EQ(shared.GetSampleCount(), 11);
    EXPECT_EQ(shared[10], 40);
}

TEST(ProfileLine, AntialiasLineInterpolatesAcrossTheMinorAxis) {
    CTestImage img(32, 32, [](int, int x, int y) { return 10 * x + 7 * y; });
    CAntialiasLine line;
    ASSERT_TRUE(line.SampleLine(CLine({10, 10}, {14, 12}), img.view));
    ASSERT_EQ(line.GetSize(), 5);
    const int expect[5] = {170, (180 + 187) / 2, 197, (207 + 214) / 2, 224};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(line[i], expect[i]) << i;

    // Horizontal and exact diagonal lines read plain pixels.
    ASSERT_TRUE(line.SampleLine(CLine({3, 4}, {8, 4}), img.view));
    EXPECT_EQ(line.GetSize(), 6);
    EXPECT_EQ(line[5], 80 + 28);
    ASSERT_TRUE(line.SampleLine(CLine({8, 8}, {5, 5}), img.view));
    EXPECT_EQ(line[1], 70 + 49);
    ASSERT_TRUE(line.SampleLine(CLine({2, 2}, {4, 9}), img.view)); // y-major
    EXPECT_EQ(line.GetSize(), 8);
    EXPECT_EQ(line[7], 40 + 63);

    EXPECT_FALSE(line.SampleLine(CLine({5, 5}, {5, 5}), img.view));
    EXPECT_FALSE(line.SampleLine(CLine({5, 5}, {40, 5}), img.view)); // leaves the image

    CPackedPoint p;
    // Positions of the segment (0, 0) -> (4, -3), addressed from pixel (0, 3) of the image.
    ASSERT_TRUE(line.SampleSegment(0, 3, 4, 0, img.pitch, img.view.rows[3]));
    line.sy0 = 0;
    line.sy1 = -3;
    ASSERT_TRUE(line.GetSamplePoint(1, p));
    EXPECT_EQ(p, CPackedPoint(1, -1));
    double x, y;
    line.GetSubPixelPoint(2.0f, x, y);
    EXPECT_DOUBLE_EQ(x, 2.0);
    EXPECT_DOUBLE_EQ(y, -1.5);
}

// Every sample of an integer line from its closed form: sample i lies i minor-axis steps times
// minor / major along, rounded up, its weight split between that pixel and the next across.
TEST(ProfileLine, AntialiasLineMatchesItsClosedFormInEveryDirection) {
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<uint8_t> noise(97 * 83);
    for (uint8_t& v : noise)
        v = static_cast<uint8_t>(next());
    CTestImage img(
        97, 83, [&](int, int x, int y) { return noise[size_t(y) * 97 + x]; }, 0);
    const auto pixel = [&](int x, int y) { return int(img.view.rows[y][x]); };
    CAntialiasLine line;
    for (int k = 0; k < 20000; ++k) {
        CPackedPoint a(next() % 97, next() % 83);
        // Every fourth line axis-parallel or diagonal, the rest anywhere.
        CPackedPoint b(next() % 97, next() % 83);
        if (k % 4 == 0) {
            const int d = 1 + int(next() % 40), kind = int(next() % 4);
            b = CPackedPoint(std::clamp(a.x + (kind == 1 ? 0 : d), 0, 96), std::clamp(a.y + (kind == 0   ? 0
                                                                                             : kind == 3 ? -d
                                                                                                         : d),
                                                                                      0, 82));
            if (next() % 2) // and as often the other way
                std::swap(a, b);
        }
        const int dx = b.x - a.x, dy = b.y - a.y, major = std::max(std::abs(dx), std::abs(dy));
        if (major == 0)
            continue;
        ASSERT_TRUE(line.SampleLine(CLine(a, b), img.view));
        ASSERT_EQ(line.GetSize(), major + 1);
        const bool xMajor = std::abs(dx) >= std::abs(dy);
        const int minor = std::min(std::abs(dx), std::abs(dy));
        const int sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
        for (int i = 0; i <= major; ++i) {
            int expect;
            if (minor == 0 || minor == major || i == 0) {
                expect = pixel(a.x + i * sx * (xMajor || minor == major),
                               a.y + i * sy * (!xMajor || minor == major));
            } else {
                const int across = (i * minor + major - 1) / major - 1, t = i * minor - across * major;
                const int x = xMajor ? a.x + i * sx : a.x + across * sx,
                          y = xMajor ? a.y + across * sy : a.y + i * sy;
                const int nx = xMajor ? x : x + sx, ny = xMajor ? y + sy : y;
                expect = (pixel(x, y) * (major - t) + pixel(nx, ny) * t) / major;
            }
            ASSERT_EQ(line[i], expect) << a.x << "," << a.y << " -> " << b.x << "," << b.y << " at " << i;
        }
    }
}

namespace {

// The walk of the integer line (x0, y0) -> (x1, y1) in an image of the given pitch.
CLineWalk WalkOf(const uint8_t* image, int pitch, int x0, int y0, int x1, int y1) {
    const int dx = x1 - x0, dy = y1 - y0;
    const int major = std::max(std::abs(dx), std::abs(dy)), minor = std::min(std::abs(dx), std::abs(dy));
    const bool xMajor = std::abs(dx) >= std::abs(dy);
    const intptr_t sx = (dx > 0) - (dx < 0), sy = ((dy > 0) - (dy < 0)) * intptr_t(pitch);
    return CLineWalk(image + size_t(y0) * pitch + x0, xMajor ? sx : sy, xMajor ? sy : sx, major, minor);
}

// Each vector walk of a line against the scalar walk: the same bytes, the scalar walk finishing
// what the blocks leave; the row walk takes exactly the level lines of its slopes and lengths.
void ExpectWalksAgree(const CLineWalk& walk, bool roomy, const std::string& where) {
    std::vector<uint8_t> scalar(size_t(walk.major) + 1, 0), vector(size_t(walk.major) + 1, 0);
    WalkLineScalar(walk, 1, scalar.data());
    // The gather walks: eight samples a block, or sixteen up to 8192 samples.
    struct Gathers {
        const char* name;
        bool here;
        int (*walk)(const CLineWalk&, uint8_t*);
        int block, longest;
    };
    const Gathers gathers[] = {{"gathers of eight", LineWalkHasAvx2(), WalkLineAvx2, 8, 32767},
                               {"gathers of sixteen", LineWalkHasAvx512(), WalkLineAvx512, 16, 8192}};
    for (const Gathers& g : gathers) {
        if (!roomy || !g.here)
            continue;
        std::fill(vector.begin(), vector.end(), 0);
        const int from = g.walk(walk, vector.data());
        ASSERT_GE(from, 1) << g.name << " " << where;
        ASSERT_LE(from, walk.major + 1) << g.name << " " << where;
        if (walk.major > g.block && walk.major <= g.longest) {
            ASSERT_GT(from, walk.major - g.block) << g.name << " stop early: " << where;
        }
        WalkLineScalar(walk, from, vector.data());
        ASSERT_EQ(scalar, vector) << g.name << " " << where;
    }
    if (LineWalkHasAvx2()) {
        std::fill(vector.begin(), vector.end(), 0);
        const bool level = walk.majorStep == 1 || walk.majorStep == -1;
        const bool taken = level && 8 * walk.minor <= 5 * walk.major && walk.major > 64 && walk.major <= 8192;
        ASSERT_EQ(WalkLineRows(walk, vector.data()), taken) << where;
        if (taken) {
            ASSERT_EQ(scalar, vector) << "rows " << where;
        }
    }
}

std::string LineText(int x0, int y0, int x1, int y1) {
    return std::to_string(x0) + "," + std::to_string(y0) + " -> " + std::to_string(x1) + "," +
           std::to_string(y1);
}

} // namespace

// The vector walks against the scalar one: random lines of every slope and direction with a pitch
// wider than the rows; lines along the edges of an image with no byte to spare around it, where a
// read off the line's box shows under the sanitizer; and long lines, up to the longest the
// single-precision walks take, at slopes at and past the row walk's limit; and upright lines read
// from the transposed copy, up and down, along the window's edges and columns, in windows off the
// origin whose sizes are no multiple of the copy's blocks and whose copy has no byte to spare;
// and level lines too steep for the row walk, or too short, gathered from the copy, from the
// windows' corners along their edges and anywhere.
TEST(ProfileLine, VectorLineWalksEqualTheScalarWalk) {
    uint32_t seed = 777;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    {
        constexpr int kWidth = 700, kHeight = 520, kPitch = 736;
        std::vector<uint8_t> image(size_t(kPitch) * kHeight);
        for (uint8_t& v : image)
            v = static_cast<uint8_t>(next());
        for (int k = 0; k < 5000; ++k) {
            // Ends a pixel inside the image, so that every read of the gathers stays on it.
            const int x0 = 1 + int(next() % (kWidth - 3)), y0 = 1 + int(next() % (kHeight - 3));
            int x1 = 1 + int(next() % (kWidth - 3)), y1 = 1 + int(next() % (kHeight - 3));
            if (k % 4 == 1) // shallow level lines, most of which the row walk takes
                y1 = std::clamp(y0 + (y1 - y0) / 4, 1, kHeight - 3);
            const int dx = x1 - x0, dy = y1 - y0;
            if (dx == 0 || dy == 0 || std::abs(dx) == std::abs(dy))
                continue;
            ASSERT_NO_FATAL_FAILURE(ExpectWalksAgree(WalkOf(image.data(), kPitch, x0, y0, x1, y1), true,
                                                     LineText(x0, y0, x1, y1)));
        }
    }
    {
        constexpr int kWidth = 300, kHeight = 200;
        std::vector<uint8_t> image(size_t(kWidth) * kHeight);
        for (uint8_t& v : image)
            v = static_cast<uint8_t>(next());
        const int w = kWidth - 1, h = kHeight - 1;
        for (int d = 1; d <= h; d += 3) {
            // From the corners to the far side and back: the first and last rows and columns.
            const int lines[][4] = {{0, 0, w, d}, {w, d, 0, 0}, {0, h, w, h - d}, {w, h - d, 0, h},
                                    {w, 0, 0, d}, {0, d, w, 0}, {w, h, 0, h - d}, {0, h - d, w, h},
                                    {0, 0, d, h}, {d, h, 0, 0}, {w, h, w - d, 0}, {w - d, 0, w, h}};
            for (const auto& l : lines)
                ASSERT_NO_FATAL_FAILURE(ExpectWalksAgree(WalkOf(image.data(), kWidth, l[0], l[1], l[2], l[3]),
                                                         false, LineText(l[0], l[1], l[2], l[3])));
        }
    }
    {
        constexpr int kWidth = 8200, kHeight = 80;
        std::vector<uint8_t> image(size_t(kWidth) * kHeight);
        for (uint8_t& v : image)
            v = static_cast<uint8_t>(next());
        struct Long {
            int major, minor;
        };
        const Long longs[] = {{8192, 11}, {8193, 5}, {5000, 7}, {65, 1},
                              {64, 40},   {120, 75}, {121, 76}, {72, 45}};
        for (const Long& l : longs) {
            const int x0 = 3, x1 = x0 + l.major;
            for (const int y0 : {0, kHeight - 1}) {
                const int y1 = y0 == 0 ? l.minor : y0 - l.minor;
                if (y1 < 0 || y1 >= kHeight)
                    continue;
                ASSERT_NO_FATAL_FAILURE(ExpectWalksAgree(WalkOf(image.data(), kWidth, x0, y0, x1, y1), true,
                                                         LineText(x0, y0, x1, y1)));
                ASSERT_NO_FATAL_FAILURE(ExpectWalksAgree(WalkOf(image.data(), kWidth, x1, y1, x0, y0), true,
                                                         LineText(x1, y1, x0, y0)));
            }
        }
    }
    struct Window {
        int width, height;
        CIntRect window;
    };
    const Window windows[] = {{203, 157, CIntRect(0, 0, 202, 156)},
                              {150, 301, CIntRect(7, 5, 149, 300)},
                              {96, 130, CIntRect(0, 2, 95, 129)}};
    for (const Window& c : windows) {
        std::vector<uint8_t> image(size_t(c.width) * c.height);
        for (uint8_t& v : image)
            v = static_cast<uint8_t>(next());
        std::vector<uint8_t*> rows(c.height);
        for (int y = 0; y < c.height; ++y)
            rows[y] = image.data() + size_t(y) * c.width;
        CSampleImage view;
        view.window = c.window;
        view.pitch = c.width;
        view.rows = rows.data();
        CUprightPlane plane(0); // copied at the first upright line
        const struct { int x0, y0, x1, y1; } w{c.window.x0, c.window.y0, c.window.x1, c.window.y1};
        std::vector<std::array<int, 4>> lines;
        const int tall = w.y1 - w.y0;
        for (int d = 0; 8 * d <= 5 * tall + 8; d += 3)
            for (const int x : {w.x0, w.x1}) {
                const int far = x == w.x0 ? std::min(x + d, w.x1) : std::max(x - d, w.x0);
                lines.push_back({x, w.y0, far, w.y1});
                lines.push_back({far, w.y1, x, w.y0});
                lines.push_back({x, w.y1, far, w.y0});
                lines.push_back({far, w.y0, x, w.y1});
            }
        // From each corner to every third pixel of the far edges and back: lines of every slope
        // along the window's edges, where the copy has no byte to spare for the gathers.
        for (const int cx : {w.x0, w.x1})
            for (const int cy : {w.y0, w.y1}) {
                const int fx = w.x0 + w.x1 - cx, fy = w.y0 + w.y1 - cy;
                for (int x = w.x0; x <= w.x1; x += 3) {
                    lines.push_back({cx, cy, x, fy});
                    lines.push_back({x, fy, cx, cy});
                }
                for (int y = w.y0; y <= w.y1; y += 3) {
                    lines.push_back({cx, cy, fx, y});
                    lines.push_back({fx, y, cx, cy});
                }
            }
        // Steep level lines of whole blocks of gathers into the window's first and last pixels,
        // the first and last bytes of the copy.
        for (int d = 32; d <= std::min(w.x1 - w.x0, tall); d += 16)
            for (const int e : {3 * d / 4, d - 1}) {
                lines.push_back({w.x1 - d, w.y1 - e, w.x1, w.y1});
                lines.push_back({w.x0 + d, w.y0 + e, w.x0, w.y0});
            }
        for (int k = 0; k < 800; ++k) {
            const int x0 = w.x0 + int(next() % (w.x1 - w.x0 + 1)), y0 = w.y0 + int(next() % (tall + 1));
            if (k % 2) { // level lines steeper than the row walk takes, and short ones, either way
                const int d = 17 + int(next() % 120), e = int(next() % (3 * d / 8 + 1));
                lines.push_back({x0, y0, std::clamp(x0 + (next() % 2 ? d : -d), w.x0, w.x1),
                                 std::clamp(y0 + (next() % 2 ? d - e : e - d), w.y0, w.y1)});
                continue;
            }
            const int x1 = std::clamp(x0 + int(next() % 129) - 64, w.x0, w.x1);
            lines.push_back({x0, y0, x1, w.y0 + int(next() % (tall + 1))});
        }
        for (const auto& l : lines) {
            const CLine line(CPackedPoint(l[0], l[1]), CPackedPoint(l[2], l[3]));
            CAntialiasLine plain, copied;
            const bool sampled = plain.SampleLine(line, view);
            ASSERT_EQ(copied.SampleLineWith(line, view, &plane), sampled) << LineText(l[0], l[1], l[2], l[3]);
            if (!sampled)
                continue;
            ASSERT_EQ(copied.GetSize(), plain.GetSize());
            ASSERT_TRUE(std::equal(plain.GetData(), plain.GetData() + plain.GetSize(), copied.GetData()))
                << "copy " << LineText(l[0], l[1], l[2], l[3]);
        }
        if (LineWalkHasAvx2()) {
            ASSERT_TRUE(plane.Take(view, 0));
            for (int y = w.y0; y <= w.y1; ++y)
                for (int x = w.x0; x <= w.x1; ++x)
                    ASSERT_EQ(*plane.Address(x, y), rows[y][x]) << x << "," << y;
        }
    }
}

TEST(ProfileLine, SamplesCameraImagesAndShapes) {
    InstallFakeCamera(48, 32, false);
    CImage image;
    image.imageType = IMAGE_TYPE_CAMERA_GREY;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(47, 31), 1));
    uint8_t** rows = image.GetRows();
    ASSERT_NE(rows, nullptr);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            rows[y][x] = static_cast<uint8_t>(2 * x + y);
    const CSampleImage view = MakeSampleImage(image);
    CSmoothLine line;
    ASSERT_TRUE(line.SampleSegment(CShapeOPPpointsLS({5.0f, 7.0f}, {25.0f, 7.0f}), view, 3));
    ASSERT_EQ(line.GetSampleCount(), 21);
    for (int i = 0; i < 21; ++i)
        ASSERT_EQ(line[i], 2 * (5 + i) + 7) << i;

    CShapeOPPpointsPL path;
    ASSERT_TRUE(path.AllocatePoints(3));
    path.points[0] = {5.0f, 5.0f};
    path.points[1] = {10.0f, 5.0f};
    path.points[2] = {10.0f, 15.0f};
    line.Clear();
    ASSERT_TRUE(line.SamplePolyline(path, view, 1, nullptr));
    EXPECT_EQ(line.GetSampleCount(), 16);
    EXPECT_EQ(line[15], 2 * 10 + 15);
}

namespace {

// The least and greatest of a run of samples, against those found one by one: every length
// up to a few vector widths (the tail past the last whole one), and long runs whose extremes sit
// anywhere.
TEST(ProfileLine, SampleExtremesAreTheLeastAndTheGreatest) {
    uint32_t seed = 7u;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<uint8_t> samples;
    for (int k = 0; k < 600; ++k) {
        const int n = k < 70 ? k + 1 : 1 + int(next() % 900);
        const int base = int(next() % 200), spread = 1 + int(next() % 50);
        samples.resize(size_t(n));
        for (uint8_t& v : samples)
            v = uint8_t(base + int(next() % unsigned(spread)));
        // One extreme alone, often in the tail.
        samples[size_t(n - 1 - int(next() % unsigned(std::min(n, 20))))] = next() % 2 ? 0 : 255;
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        int least = -1, greatest = -1;
        SampleExtremes(samples.data(), n, least, greatest);
        ASSERT_EQ(std::make_pair(int(*lo), int(*hi)), std::make_pair(least, greatest)) << "length " << n;
    }
}

// The range of the blocks (128 pixels along the line's major axis, 16 across, from the window's
// corner) holding the pixels the antialiased samples of a line read, found sample by sample.
class BlockReference {
public:
    BlockReference(const CTestImage& img, const CIntRect& window) : m_img(img), m_window(window) {}

    int Range(CPackedPoint a, CPackedPoint z) {
        const int dx = z.x - a.x, dy = z.y - a.y;
        const bool level = std::abs(dx) >= std::abs(dy);
        const int major = std::max(std::abs(dx), std::abs(dy)), minor = std::min(std::abs(dx), std::abs(dy));
        const int m0 = level ? a.x - m_window.x0 : a.y - m_window.y0;
        const int n0 = level ? a.y - m_window.y0 : a.x - m_window.x0;
        const int sm = (level ? dx : dy) < 0 ? -1 : 1, sn = (level ? dy : dx) < 0 ? -1 : 1;
        std::set<std::pair<int, int>> blocks;
        for (int i = 0; i <= major; ++i) {
            // Sample i > 0 reads (i * minor - 1) / major steps across and one step further.
            const int k = i == 0 || minor == 0 ? 0 : (i * minor - 1) / major;
            const int to = i == 0 || minor == 0 ? k : k + 1;
            for (int j = k; j <= to; ++j)
                blocks.insert({(m0 + sm * i) >> 7, (n0 + sn * j) >> 4});
        }
        int lo = 255, hi = 0;
        for (const auto& [along, across] : blocks) {
            const auto [least, greatest] = Block(level, along, across);
            lo = std::min(lo, least);
            hi = std::max(hi, greatest);
        }
        return hi - lo;
    }

private:
    std::pair<int, int> Block(bool level, int along, int across) {
        auto [at, added] = m_known.insert({{level, along, across}, {255, 0}});
        auto& [least, greatest] = at->second;
        if (added) {
            const int w = m_window.x1 - m_window.x0 + 1, h = m_window.y1 - m_window.y0 + 1;
            const int bx = level ? along << 7 : across << 4, by = level ? across << 4 : along << 7;
            const int ex = std::min(w, bx + (level ? 128 : 16)), ey = std::min(h, by + (level ? 16 : 128));
            for (int y = by; y < ey; ++y)
                for (int x = bx; x < ex; ++x) {
                    const int v = m_img.rows[0][m_window.y0 + y][m_window.x0 + x];
                    least = std::min(least, v);
                    greatest = std::max(greatest, v);
                }
        }
        return at->second;
    }

    const CTestImage& m_img;
    CIntRect m_window;
    std::map<std::tuple<bool, int, int>, std::pair<int, int>> m_known;
};

// The block ranges bound the range of the antialiased samples of any line in the window, on images
// whose 16 x 16 blocks are alike but for a few far darker or lighter (a block the bound leaves out
// shows), with windows that start off the origin and end inside a block; and they are tight where
// the image is flat. The bound is the range of the blocks (128 along the line's major axis, 16
// across) holding the pixels its samples read, found here sample by sample.
TEST(ProfileLine, BlockRangesBoundEveryAntialiasedLine) {
    struct Case {
        int width, height;
        CIntRect window;
        uint32_t seed;
    };
    const Case cases[] = {
        {300, 260, CIntRect(0, 0, 299, 259), 11u},
        {333, 257, CIntRect(3, 5, 330, 256), 23u},
        {140, 420, CIntRect(9, 1, 131, 410), 37u},
        {40, 40, CIntRect(17, 17, 39, 39), 51u},
    };
    for (const Case& c : cases) {
        uint32_t seed = c.seed;
        const auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        std::vector<int> base(32 * 32);
        // Mostly alike, a few far darker or lighter: a line's bound misses such a block visibly.
        for (int& v : base)
            v = next() % 8 != 0 ? 100 + int(next() % 20) : next() % 2 ? 5 : 245;
        CTestImage img(c.width, c.height,
                       [&](int, int x, int y) { return base[(y / 16) * 32 + x / 16] + int(next() % 6); });
        img.view.window = c.window;
        CLineRangeBound bound;
        ASSERT_TRUE(bound.Build(img.view));
        CAntialiasLine line;
        const int w = c.window.x1 - c.window.x0 + 1, h = c.window.y1 - c.window.y0 + 1;
        BlockReference reference(img, c.window);
        for (int k = 0; k < 4000; ++k) {
            CPackedPoint a(c.window.x0 + int(next() % w), c.window.y0 + int(next() % h));
            CPackedPoint z(c.window.x0 + int(next() % w), c.window.y0 + int(next() % h));
            if (k % 4 == 1) // level, upright or diagonal lines too
                z.y = a.y;
            else if (k % 4 == 2)
                z.x = a.x;
            else if (k % 4 == 3) {
                const int d =
                    std::min({z.x - c.window.x0, z.y - c.window.y0, a.x - c.window.x0, a.y - c.window.y0});
                z = CPackedPoint(a.x - d, a.y - d);
            }
            if (a.x == z.x && a.y == z.y)
                continue;
            ASSERT_TRUE(line.SampleLine(CLine(a, z), img.view));
            const uint8_t* s = line.GetData();
            const auto [lo, hi] = std::minmax_element(s, s + line.GetSize());
            const int range = *hi - *lo;
            const std::string where = std::to_string(a.x) + "," + std::to_string(a.y) + " -> " +
                                      std::to_string(z.x) + "," + std::to_string(z.y);
            ASSERT_GE(bound.Bound(a, z, 255), range) << where;
            ASSERT_EQ(reference.Range(a, z), bound.Bound(a, z, 255)) << where;
            // A small limit may stop the bound early, but only above the limit.
            const int limit = int(next() % 40);
            const int early = bound.Bound(a, z, limit);
            ASSERT_TRUE(early > limit || early >= range) << where << " limit " << limit;
        }
    }
    // Tiles of any grey and short lines, which span few blocks: a block too many or too few shows.
    uint32_t seed = 71u;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<int> tiles(40 * 30);
    for (int& v : tiles)
        v = int(next() % 256);
    CTestImage tiled(620, 470, [&](int, int x, int y) { return tiles[(y / 16) * 40 + x / 16]; });
    tiled.view.window = CIntRect(2, 3, 617, 466);
    CLineRangeBound tiledBound;
    ASSERT_TRUE(tiledBound.Build(tiled.view));
    BlockReference tiledReference(tiled, tiled.view.window);
    for (int k = 0; k < 20000; ++k) {
        const CPackedPoint a(2 + int(next() % 616), 3 + int(next() % 464));
        const CPackedPoint z(std::clamp(a.x + int(next() % 321) - 160, 2, 617),
                             std::clamp(a.y + int(next() % 321) - 160, 3, 466));
        ASSERT_EQ(tiledReference.Range(a, z), tiledBound.Bound(a, z, 255))
            << a.x << "," << a.y << " -> " << z.x << "," << z.y;
    }
    // Flat but for one bright pixel: lines whose blocks miss it are bounded by the flat noise.
    CTestImage flat(128, 96,
                    [](int, int x, int y) { return x == 100 && y == 20 ? 250 : 40 + (x * 7 + y * 3) % 4; });
    CLineRangeBound bound;
    ASSERT_TRUE(bound.Build(flat.view));
    EXPECT_LE(bound.Bound(CPackedPoint(1, 90), CPackedPoint(126, 50), 255), 3);
    EXPECT_LE(bound.Bound(CPackedPoint(30, 1), CPackedPoint(60, 94), 255), 3);
    EXPECT_GE(bound.Bound(CPackedPoint(1, 30), CPackedPoint(126, 10), 255), 200);
    // Ends outside the window are not bounded.
    EXPECT_EQ(255, bound.Bound(CPackedPoint(-1, 5), CPackedPoint(20, 5), 255));
}

} // namespace
