/*
 * Checks integer geometry: points, lines, fixed-point maths, pixel chains, ellipse outlines and
 * the shapes that store them. Small cases are worked out by hand, while larger ones run over fixed
 * random seeds and compare with a second method, such as another routine, the analytic ellipse or
 * floating-point roots. Two helpers replay address steps and direction codes as pixels, so
 * outlines are judged by the pixels they visit. The ellipse tests follow one path: trace a chain,
 * find its extremes, then build a region by rows or by columns from those extremes.
 */
#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/arc_chain.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/chain_code.h"
#include "imaging/geometry/line_math.h"
#include "imaging/geometry/run_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace {

// Replays steps between pixel addresses (y * stride + x) as points. The last of the n entries is
// the closing 0, so n - 1 steps are followed and n points come back.
std::vector<CPackedPoint> PixelsOfSteps(CPackedPoint start, const int* steps, int n, int stride) {
    std::vector<CPackedPoint> out{start};
    int addr = start.y * stride + start.x;
    for (int i = 0; i + 1 < n; ++i) {
        addr += steps[i];
        // Adding half a stride before the floor lets x be negative, from -stride / 2 up to stride
        // / 2. With stride 1000, address -998 gives y = -1 and x = 2, where plain division would
        // give row 0. Lines must stay within that half width.
        const int y = static_cast<int>(std::floor((addr + stride / 2.0) / stride));
        out.push_back(CPackedPoint(addr - y * stride, y));
    }
    return out;
}

std::vector<CPackedPoint> PixelsOfChain(CPackedPoint start, const uint8_t* chain, int length) {
    std::vector<CPackedPoint> out{start};
    int x = start.x, y = start.y;
    // length counts pixels, so there is one code fewer than that. For a closed outline the
    // starting pixel is counted again at the end.
    for (int i = 0; i + 1 < length; ++i) {
        x += kChainDx[chain[i]];
        y += kChainDy[chain[i]];
        out.push_back(CPackedPoint(x, y));
    }
    return out;
}

} // namespace

TEST(LineMath, WorkedExamples) {
    // The halves of -3 are rounded down to -2, not towards zero.
    EXPECT_EQ(MidpointOfPointPair({{0, 0}, {-3, -3}}), CPackedPoint(-2, -2));
    EXPECT_EQ(StepAlongDirection({0, 0}, {-1, -1}, 3), CPackedPoint(-1, -1));
    EXPECT_EQ(AddPackedPoints({32767, 0}, {1, 0}), CPackedPoint(-32768, 0)); // wraps
    // y sits in the upper 16 bits and x in the lower: 0xFFFE is -2 and 0x0003 is 3.
    EXPECT_EQ(CPackedPoint::FromWord(0xFFFE0003u), CPackedPoint(3, -2));
    EXPECT_EQ(CPackedPoint(3, -2).ToWord(), 0xFFFE0003u);
    EXPECT_EQ(OrientPackedPoints({0, 0}, {2, 2}, {5, 5}), 0);

    CPackedPoint out;
    EXPECT_EQ(IntersectSegmentLines({{0, 0}, {10, 0}}, {{0, 5}, {10, 5}}, out), -1);
    // Parallel lines leave a fixed marker point in the output, so a caller that ignores the -1
    // still gets defined values.
    EXPECT_EQ(out, CPackedPoint(-10000, -10000));
    EXPECT_EQ(IntersectSegmentLines({{0, 0}, {10, 10}}, {{0, 10}, {10, 0}}, out), 0);
    EXPECT_EQ(out, CPackedPoint(5, 5));
    // Crossing outside the first pair but inside the second.
    EXPECT_EQ(IntersectSegmentLines({{0, 0}, {2, 0}}, {{5, -5}, {5, 5}}, out), 1);
    EXPECT_EQ(out, CPackedPoint(5, 0));

    const CIntRect rect(0, 0, 20, 10);
    _POINTPAIR inside{{2, 2}, {8, 9}};
    EXPECT_EQ(ClipSegmentToRect(inside, rect), 0);
    EXPECT_EQ(inside.first, CPackedPoint(2, 2));
    EXPECT_EQ(inside.second, CPackedPoint(8, 9));
    _POINTPAIR miss{{30, 30}, {40, 35}};
    EXPECT_EQ(ClipSegmentToRect(miss, rect), -1);
    _POINTPAIR across{{-10, 5}, {30, 5}};
    // The segment crosses the whole rectangle at y = 5, so both ends move, to x = 0 and x = 20,
    // and keep their order.
    EXPECT_EQ(ClipSegmentToRect(across, rect), 0);
    EXPECT_EQ(across.first, CPackedPoint(0, 5));
    EXPECT_EQ(across.second, CPackedPoint(20, 5));

    // Moving right and up the screen, where y gets smaller, counts as a positive angle. The
    // tolerance is tighter than the 0.000038 excess, so an exact 45 would fail here.
    EXPECT_NEAR(GetLineAngleDegrees({0, 0}, {10, -10}), 45.000038, 1e-6);
    EXPECT_NEAR(GetLineAngleDegrees({0, 0}, {-10, -10}), -45.000038, 1e-6);
    EXPECT_EQ(GetLineAngleDegrees({3, 0}, {3, 9}), 90.0);
    // Line angles repeat after 180 degrees: -80 is the same line as 100, and the mean of 80 and
    // 100 is 90, not 0.
    EXPECT_DOUBLE_EQ(AverageLineAngles(80, -80), 90.0);
    int A, B, C;
    GetLineCoefficients(45, {10, 20}, A, B, C);
    // The coefficients satisfy A*x + B*y = C at a scale of 10000: -10000 * 10 + 10000 * 20 =
    // 100000.
    EXPECT_EQ(A, -10000);
    EXPECT_EQ(B, 10000);
    EXPECT_EQ(C, 100000);

    CIntRect r(0, 0, 10, 10);
    // The second rectangle is changed in place to the common part; here just the bottom edge has
    // to come in, from 20 to 10.
    EXPECT_TRUE(ClipRectToRect(CIntRect(2, 2, 8, 20), r));
    EXPECT_EQ(r, CIntRect(2, 2, 8, 10));
    // Touching the edge doesn't count as exceeding; x = 11 against a right edge of 10 does.
    EXPECT_FALSE(RectExceedsRect(CIntRect(0, 0, 10, 10), CIntRect(0, 3, 10, 4)));
    EXPECT_TRUE(RectExceedsRect(CIntRect(0, 0, 10, 10), CIntRect(0, 3, 11, 4)));
    float d = 0;
    EXPECT_EQ(GetPointLineDistance({{0, 0}, {10, 0}}, {4, -3}, d), 0);
    EXPECT_FLOAT_EQ(d, 3.0f);
    // Two equal points define no line, so the distance is refused with -1.
    EXPECT_EQ(GetPointLineDistance({{1, 1}, {1, 1}}, {4, -3}, d), -1);
}

// The upright intersection gives what the general one gives, over random upright segments and
// lines: box sides and scan lines of every slope, ends far outside (negative ones too), and
// nearly parallel or parallel lines.
TEST(LineMath, UprightIntersectionAgreesWithTheGeneralOne) {
    std::mt19937 random(12);
    const auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    for (int k = 0; k < 200000; ++k) {
        // The three ranges alternate: the full 16-bit span tests the width of the intermediate
        // products, the smaller ones hit more crossings inside the segments.
        const int span = k % 3 == 0 ? 32767 : k % 3 == 1 ? 2000 : 700;
        const int x = in(-span, span), y0 = in(-span, span), y1 = in(-span, span);
        _POINTPAIR q{CPackedPoint(in(-span, span), in(-span, span)),
                     CPackedPoint(in(-span, span), in(-span, span))};
        if (k % 7 == 0) // upright or nearly so
            q.second.x = static_cast<int16_t>(q.first.x + in(-1, 1));
        const _POINTPAIR p{CPackedPoint(x, y0), CPackedPoint(x, y1)};
        CPackedPoint general, upright;
        const int expected = IntersectSegmentLines(p, q, general);
        ASSERT_EQ(expected, IntersectUprightSegmentLine(p, q, upright))
            << x << " " << y0 << " " << y1 << " | " << q.first.x << "," << q.first.y << " " << q.second.x
            << "," << q.second.y;
        // The points are compared for each return code, so the marker left for parallel lines has
        // to agree as well.
        ASSERT_EQ(general, upright) << x << " " << y0 << " " << y1 << " | " << q.first.x << "," << q.first.y
                                    << " " << q.second.x << "," << q.second.y;
    }
}

TEST(LineMath, Q14) {
    // Angles are degrees times 16384 and results are scaled by 16384 too, so the sine of 90
    // degrees is 16384 and that of -30 is -8192.
    EXPECT_EQ(SinQ14(90 * 16384), 16384);
    EXPECT_EQ(SinQ14(-30 * 16384), -8192);
    EXPECT_EQ(SinQ14(45 * 16384), 11585);
    // 390 degrees wraps round to 30.
    EXPECT_EQ(SinQ14(390 * 16384), 8192);
    EXPECT_EQ(CosQ14(0), 16384);
    // Adding 5000 gives a fraction of about 0.305 degree, so values between whole degrees are
    // tested, on both sides of zero and over several turns.
    for (int deg = -720; deg <= 720; deg += 17)
        EXPECT_NEAR(SinQ14(deg * 16384 + 5000) / 16384.0, std::sin((deg + 5000 / 16384.0) * M_PI / 180),
                    2e-4);

    // A quarter turn about (10, 10), then moved to (100, 50).
    CPackedPoint p;
    // The fifth and sixth arguments are sine and cosine. The offset (3, 0) from the centre turns
    // into (0, -3) and is added to (100, 50).
    TransformPackedPointQ14({13, 10}, p, {100, 50}, {10, 10}, 16384, 0, 1, 1);
    EXPECT_EQ(p, CPackedPoint(100, 47)); // counter-clockwise on the screen
    TransformPackedPointQ14({13, 12}, p, {10, 10}, {10, 10}, 0, 16384, 1, 1);
    EXPECT_EQ(p, CPackedPoint(13, 12));
    // Pixels twice as tall as wide: the rotation is exact in physical units.
    TransformPackedPointQ14({10, 12}, p, {0, 0}, {10, 10}, 16384, 0, 1, 2);
    // The offset is 2 rows, or 4 physical units. The quarter turn lays it along x, where a pixel
    // is one unit wide, so x becomes 4.
    EXPECT_EQ(p, CPackedPoint(4, 0));
}

TEST(LineMath, FixedPointSquareRoots) {
    // The result has 16 fraction bits in 32, so inputs must lie from 0 up to 2^32 - 1; others
    // return -1.
    EXPECT_EQ(SqrtFixed16(-1), -1);
    EXPECT_EQ(SqrtFixed16(int64_t{1} << 32), -1);
    EXPECT_EQ(SqrtFixed16(0), 0);
    EXPECT_EQ(SqrtFixed16(1), 65536);
    EXPECT_EQ(SqrtFixed16(4), 2 * 65536);
    EXPECT_EQ(SqrtFixed16(2), 92681);                    // 1.41421
    EXPECT_EQ(SqrtFixed16(0xFFFE0001LL), 65535LL << 16); // 65535 squared
    EXPECT_EQ(SqrtFixed16Wide(-5), -1);
    EXPECT_EQ(SqrtFixed16Wide(1), int64_t{1} << 32);
    // The root of 2^60 is 2^30, and 32 fraction bits make it 2^62, still inside a signed 64-bit
    // value.
    EXPECT_EQ(SqrtFixed16Wide(int64_t{1} << 60), int64_t{1} << 62);
    EXPECT_EQ(SqrtFixed16Wide(INT64_MAX), INT64_MAX); // beyond the 32.32 range: saturated
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // The first thousand rounds cover 0 to 999 in turn, where the fraction bits matter most;
        // the rest are random 32-bit values.
        const int64_t n = i < 1000 ? i : static_cast<int64_t>(rng() % 0xFFFFFFFFull);
        const long double root = std::sqrt(static_cast<long double>(n));
        EXPECT_NEAR(static_cast<long double>(SqrtFixed16(n)), root * 65536.0L, 2.0L) << n;
        // Below 2^61 the root stays under about 2^30.5, so the scaled result stays under 2^62.5
        // and saturation doesn't come into play.
        const int64_t wide = static_cast<int64_t>(rng() >> 3); // below 2^61
        const long double wideRoot = std::sqrt(static_cast<long double>(wide)) * 4294967296.0L;
        EXPECT_LE(std::fabs(static_cast<long double>(SqrtFixed16Wide(wide)) - wideRoot),
                  2.0L + wideRoot * 1e-15L)
            << wide;
    }
}

TEST(ChainCode, BresenhamAndRectangles) {
    int steps[8];
    // The result counts the moves, and a closing 0 is written after them, so the buffer needs one
    // more entry than the result. At stride 100, 1 is a step right and 101 a step right and down:
    // the sum is 204, four columns and two rows.
    ASSERT_EQ(BresenhamSteps(-1, 4, 2, steps, 100), 4);
    EXPECT_EQ(std::vector<int>(steps, steps + 5), (std::vector<int>{1, 101, 1, 101, 0}));
    // The first argument caps the number of steps; -1 means the whole line. The closing 0 then
    // follows the second step.
    EXPECT_EQ(BresenhamSteps(2, 4, 2, steps, 100), 2);
    EXPECT_EQ(steps[2], 0);
    EXPECT_EQ(BresenhamSteps(-1, 0, 0, steps, 100), 0);
    EXPECT_EQ(steps[0], 0);

    // A line and its reverse cover the same pixels, for every direction and slope.
    for (int dx = -7; dx <= 7; ++dx)
        for (int dy = -7; dy <= 7; ++dy) {
            std::unique_ptr<int[]> f, b;
            // Here the count includes the closing entry, so it equals the number of pixels, which
            // is what PixelsOfSteps expects.
            const int n = LineStepsAlloc({{0, 0}, {dx, dy}}, f, 1000);
            ASSERT_EQ(LineStepsAlloc({{dx, dy}, {0, 0}}, b, 1000), n);
            const auto pf = PixelsOfSteps({0, 0}, f.get(), n, 1000),
                       pb = PixelsOfSteps({dx, dy}, b.get(), n, 1000);
            // The two directions visit the pixels in opposite order, so they are compared as sets.
            std::set<std::pair<int, int>> a, c;
            for (auto p : pf)
                a.insert({p.x, p.y});
            for (auto p : pb)
                c.insert({p.x, p.y});
            EXPECT_EQ(a, c) << dx << "," << dy;
            EXPECT_EQ(pf.back(), CPackedPoint(dx, dy));
        }

    CZorArray<int> arr;
    ASSERT_TRUE(SetFromRect(arr, CIntRect(0, 0, 2, 1), 50));
    // The border of a 3 x 2 rectangle has six pixels: down, right twice, up, left twice. The steps
    // add up to 0, which closes the loop.
    EXPECT_EQ(std::vector<int>(arr.GetData(), arr.GetData() + arr.GetSize()),
              (std::vector<int>{50, 1, 1, -50, -1, -1, 0}));
    ASSERT_TRUE(SetFromLine(arr, {{3, 3}, {3, 3}}, 50, -1));
    // A line of one point has no moves and consists of the closing 0 alone.
    EXPECT_EQ(arr.GetSize(), 1);
    EXPECT_EQ(arr[0], 0);
}

TEST(ChainCode, Resample) {
    CZorArray<int> arr, out;
    ASSERT_TRUE(SetFromLine(arr, {{0, 0}, {20, 7}}, 100, -1));
    // The fraction is in parts of 10000; anything above the whole is refused. Source and target
    // may be the same array.
    EXPECT_FALSE(ResampleStepsFraction(arr, arr, 10001));
    EXPECT_TRUE(ResampleStepsFraction(arr, arr, 10000));
    EXPECT_EQ(arr.GetSize(), 21);
    ASSERT_TRUE(ResampleSteps(out, arr, 6));
    // Five merged steps and the closing 0. Asking for 22 entries out of 21 fails below, because
    // steps can be merged but not split.
    ASSERT_EQ(out.GetSize(), 6);
    int sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += out[i];
    EXPECT_EQ(sum, 7 * 100 + 20); // the merged steps still reach the last pixel
    EXPECT_EQ(out[5], 0);
    EXPECT_FALSE(ResampleSteps(out, arr, 22));
}

TEST(ArcChain, WholeEllipsesClose) {
    CArcPoints radius1{{10, 10}, {11, 10}, {10, 11}, {0, 0}, {0, 0}};
    std::unique_ptr<uint8_t[]> chain;
    CPackedPoint start;
    // Both axis ends are one pixel from the centre, which is too small to trace, so the length is
    // 0.
    EXPECT_EQ(TraceArc(radius1, chain, 0, start), 0);

    std::mt19937 rng(5);
    std::uniform_int_distribution<int> c(-60, 60);
    int traced = 0;
    for (int trial = 0; trial < 300; ++trial) {
        // The last two points are the start and end of the arc. Being equal, they ask for the
        // whole ellipse.
        CArcPoints a{{100, 100}, {100 + c(rng), 100 + c(rng)}, {100 + c(rng), 100 + c(rng)}, {0, 0}, {0, 0}};
        if (trial == 0)
            a = {{20, 20}, {22, 20}, {20, 22}, {0, 0}, {0, 0}}; // radius 2
        const int ux = a.axisEnd1.x - a.centre.x, uy = a.axisEnd1.y - a.centre.y,
                  vx = a.axisEnd2.x - a.centre.x, vy = a.axisEnd2.y - a.centre.y;
        // The cross product of the half-axes is zero when they lie on one line and enclose no
        // area.
        const int64_t m = int64_t(ux) * vy - int64_t(uy) * vx;
        if (std::max(std::abs(ux), std::abs(uy)) <= 1 || std::max(std::abs(vx), std::abs(vy)) <= 1 ||
            m == 0) {
            EXPECT_EQ(TraceArc(a, chain, 0, start), 0);
            continue;
        }
        // Ellipses thinner than about two pixels may be refused (nothing made); wider ones must
        // close on their first pixel.
        const double longest = std::max(std::hypot(ux, uy), std::hypot(vx, vy));
        // The area |m| divided by the longer half-axis estimates the half-width across it: 100 by
        // 3 at right angles gives 3.
        if (std::fabs(double(m)) / longest < 2.0)
            continue;
        const int length = TraceArc(a, chain, 1, start);
        ASSERT_GT(length, 0) << "trial " << trial;
        ++traced;
        EXPECT_EQ(start, a.axisEnd1);
        const auto px = PixelsOfChain(start, chain.get(), length);
        EXPECT_EQ(px.back(), a.axisEnd1) << "trial " << trial;
        std::set<std::pair<int, int>> seen;
        // The points u cos t + v sin t satisfy A x^2 + B x y + C y^2 = m^2. At the end of u the
        // left side reduces to (ux * vy - uy * vx)^2, which is m^2. Below, f is zero on the curve
        // and negative inside.
        const double A = double(uy) * uy + double(vy) * vy, B = -2.0 * (ux * uy + vx * vy),
                     C = double(ux) * ux + double(vx) * vx, F = -double(m) * m;
        // The last pixel repeats the first to close the chain, so it is left out of the search for
        // repeats.
        for (size_t i = 0; i + 1 < px.size(); ++i) {
            EXPECT_TRUE(seen.insert({px[i].x, px[i].y}).second) << "trial " << trial << " repeats a pixel";
            const double x = px[i].x - a.centre.x, y = px[i].y - a.centre.y;
            const double f = A * x * x + B * x * y + C * y * y + F;
            const double g = std::hypot(2 * A * x + B * y, B * x + 2 * C * y);
            // Dividing the value by the length of its gradient estimates the distance to the curve
            // in pixels.
            EXPECT_LT(std::fabs(f) / g, 1.5) << "trial " << trial << " pixel " << x << "," << y;
        }

        // The region of the whole ellipse holds every pixel of its outline.
        CIntRect box;
        int rowIndex = 0, colIndex = 0;
        CPackedPoint ext;
        ASSERT_EQ(GetChainExtremes(a, length, chain.get(), box, rowIndex, ext, colIndex), 0);
        for (bool byRows : {true, false}) {
            CRunRegion region;
            // ext combines two extremes: its x belongs to the top row and its y to the leftmost
            // column. The region is built from the matching chain index and pixel, so the two must
            // be chosen together.
            const CPackedPoint from = byRows ? CPackedPoint(ext.x, box.y0) : CPackedPoint(box.x0, ext.y);
            const int n = region.FromSymmetricChain(byRows, a, chain.get(), length, {box.x0, box.y0},
                                                    {box.x1, box.y1}, byRows ? rowIndex : colIndex, from);
            ASSERT_EQ(n, byRows ? box.y1 - box.y0 + 1 : box.x1 - box.x0 + 1);
            // A region of columns stores its runs with x and y swapped, so the Contains calls
            // below would not fit it.
            if (!byRows)
                continue;
            for (const CPackedPoint& p : px)
                ASSERT_TRUE(region.Contains(p.x, p.y))
                    << "trial " << trial << " " << p.x << "," << p.y << " u " << ux << "," << uy << " v "
                    << vx << "," << vy << " run " << region.rows[p.y - region.bounds.y0].runs[0].x0 << ","
                    << region.rows[p.y - region.bounds.y0].runs[0].x1 << " box " << box.x0 << "," << box.y0
                    << "," << box.x1 << "," << box.y1;
            ASSERT_TRUE(region.Contains(a.centre.x, a.centre.y))
                << "trial " << trial << " u " << ux << "," << uy << " v " << vx << "," << vy;
        }
    }
    // Guards against a test that passes because nearly all trials were skipped.
    EXPECT_GT(traced, 250);
}

// Ellipses of every elongation, down to the thinnest that may be traced: the chain closes, turns
// clockwise once without stepping back, stays on the curve, and the full-ellipse region built
// from it matches the analytic mask up to the boundary pixels.
TEST(ArcChain, ElongatedEllipsesMatchAnalyticMask) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(0, 2 * M_PI), len(2, 90), ratio(0.003, 0.3), skew(0.6, 2.5);
    // Hand-picked slivers, tilted and upright, plus small circles; the loop below adds random ones
    // up to 250.
    std::vector<std::pair<CPackedPoint, CPackedPoint>> cases = {
        {{40, 3}, {0, 4}}, {{60, 1}, {59, 2}},  {{100, 51}, {98, 50}}, {{2, 0}, {0, 2}},
        {{80, 0}, {0, 2}}, {{0, -70}, {3, 0}},  {{17, 16}, {-2, 2}},   {{300, 200}, {-4, 6}},
        {{2, 2}, {-2, 2}}, {{130, 5}, {-10, 4}}};
    while (cases.size() < 250) {
        const double a = angle(rng), r = len(rng), q = ratio(rng) * r, s = skew(rng);
        const CPackedPoint u(int(std::lround(r * std::cos(a))), int(std::lround(r * std::sin(a))));
        // v is mainly perpendicular to u, with length q * s, and gets an extra part in x. The two
        // half-axes are therefore usually not at right angles, which makes the outline a skewed
        // view of the ellipse.
        const CPackedPoint v(int(std::lround(-q * s * std::sin(a) + 0.3 * q * std::cos(a))),
                             int(std::lround(q * s * std::cos(a))));
        cases.push_back({u, v});
    }
    int traced = 0;
    for (size_t trial = 0; trial < cases.size(); ++trial) {
        // Named copies, not structured bindings: lambdas below capture them.
        const auto u = cases[trial].first, v = cases[trial].second;
        const int64_t m = int64_t(u.x) * v.y - int64_t(u.y) * v.x;
        // The same sizes that the previous test expects TraceArc to refuse.
        if (std::max(std::abs(u.x), std::abs(u.y)) <= 1 || std::max(std::abs(v.x), std::abs(v.y)) <= 1 ||
            m == 0)
            continue;
        const CArcPoints a{{200, 200}, {200 + u.x, 200 + u.y}, {200 + v.x, 200 + v.y}, {0, 0}, {0, 0}};
        std::unique_ptr<uint8_t[]> chain;
        CPackedPoint start;
        const int length = TraceArc(a, chain, 1, start);
        // Unlike the previous test, thin ellipses aren't excused: whatever passes the size check
        // must be traced.
        ASSERT_GT(length, 1) << "trial " << trial;
        ++traced;
        const auto px = PixelsOfChain(start, chain.get(), length);
        ASSERT_EQ(px.back(), a.axisEnd1) << "trial " << trial;

        // Ellipse u cos t + v sin t; its semi-axes from the singular values of [u v].
        const double A = double(u.y) * u.y + double(v.y) * v.y,
                     B = -2.0 * (double(u.x) * u.y + double(v.x) * v.y),
                     C = double(u.x) * u.x + double(v.x) * v.x, F = -double(m) * m;
        const double tr = A + C, det = double(m) * m;
        // The squared semi-axes have the sum tr and the product m^2, so the smaller is the lower
        // root of a quadratic. For u = (2, 0) and v = (0, 2), tr is 8 and det 16, giving 2. The
        // max with 0 absorbs rounding when both axes are equal.
        const double minor = std::sqrt((tr - std::sqrt(std::max(0.0, tr * tr - 4 * det))) / 2);
        auto inside = [&](double x, double y) { return A * x * x + B * x * y + C * y * y + F <= 0; };
        // Distance to the curve by dense sampling, used only where the first-order estimate is poor.
        auto distance = [&](double x, double y) {
            const double f = A * x * x + B * x * y + C * y * y + F;
            const double g = std::hypot(2 * A * x + B * y, B * x + 2 * C * y);
            // At the centre the gradient is zero, so the division is guarded. Beyond 0.4 pixel the
            // estimate is unreliable on thin shapes, and the nearest of 4096 curve points is used.
            if (g > 0 && std::fabs(f) / g < 0.4)
                return std::fabs(f) / g;
            double best = 1e9;
            for (int k = 0; k < 4096; ++k) {
                const double t = k * 2 * M_PI / 4096;
                best = std::min(best, std::hypot(u.x * std::cos(t) + v.x * std::sin(t) - x,
                                                 u.y * std::cos(t) + v.y * std::sin(t) - y));
            }
            return best;
        };

        // Turning: one clockwise turn; an ellipse at least a pixel wide never steps straight back.
        int turn = 0;
        const int codes = length - 1;
        for (int i = 0; i < codes; ++i) {
            // The change of direction in eighths of a turn, from 0 to 7, where rising codes turn
            // clockwise. The index wraps, so the corner between the last code and the first is
            // tested too.
            const int d = (chain[(i + 1) % codes] - chain[i] + 8) % 8;
            EXPECT_NE(d, 4) << "trial " << trial << " steps back at " << i;
            EXPECT_NE(d, 6) << "trial " << trial << " turns anticlockwise at " << i;
            // Values above 4 are left turns: 7 counts as -1. Small wobbles cancel, and one full
            // clockwise turn adds up to 8.
            turn += d > 4 ? d - 8 : d;
        }
        EXPECT_EQ(turn, 8) << "trial " << trial << " minor semi-axis " << minor;
        for (const CPackedPoint& p : px)
            ASSERT_LT(distance(p.x - 200, p.y - 200), 1.0)
                << "trial " << trial << " at " << p.x << "," << p.y;

        CIntRect box;
        int rowIndex = 0, colIndex = 0;
        CPackedPoint ext;
        ASSERT_EQ(GetChainExtremes(a, length, chain.get(), box, rowIndex, ext, colIndex), 0)
            << "trial " << trial;
        for (bool byRows : {true, false}) {
            CRunRegion region;
            const CPackedPoint from = byRows ? CPackedPoint(ext.x, box.y0) : CPackedPoint(box.x0, ext.y);
            // A region of columns keeps one run of rows per column of the box.
            auto has = [&](int x, int y) {
                if (byRows)
                    return region.Contains(x, y);
                if (x < box.x0 || x > box.x1)
                    return false;
                // The row index stands for the column here, and the run's x0 and x1 hold the first
                // and last y.
                const CRun& r = region.rows[x - box.x0].runs[0];
                return r.x0 <= y && y <= r.x1;
            };
            ASSERT_GT(region.FromSymmetricChain(byRows, a, chain.get(), length, {box.x0, box.y0},
                                                {box.x1, box.y1}, byRows ? rowIndex : colIndex, from),
                      0);
            for (const CPackedPoint& p : px)
                ASSERT_TRUE(has(p.x, p.y))
                    << "trial " << trial << (byRows ? " rows " : " columns ") << p.x << "," << p.y;
            // Away from the boundary the region is the analytic mask.
            for (int y = box.y0 - 2; y <= box.y1 + 2; ++y)
                for (int x = box.x0 - 2; x <= box.x1 + 2; ++x) {
                    // The scan goes two pixels beyond the box, so a region that spills over its
                    // bounds is noticed.
                    const bool in = has(x, y);
                    if (in != inside(x - 200, y - 200)) {
                        // Pixels on which the region and the formula disagree are accepted within
                        // one pixel of the curve, where rounding decides.
                        ASSERT_LT(distance(x - 200, y - 200), 1.0)
                            << "trial " << trial << (byRows ? " rows " : " columns ") << x << "," << y
                            << (in ? " in region, outside the ellipse" : " inside, missing");
                    }
                }
        }
    }
    EXPECT_GT(traced, 200);
}

TEST(ArcChain, CutArcs) {
    // Circle of radius 10; axisEnd1 east, axisEnd2 south: clockwise on the screen from east.
    CArcPoints a{{50, 50}, {60, 50}, {50, 60}, {60, 50}, {50, 60}};
    std::unique_ptr<uint8_t[]> full, quarter, rest;
    CPackedPoint s0, s1, s2;
    CArcPoints whole = a;
    // Equal start and end ask for the whole outline instead of a quarter.
    whole.end = whole.start;
    const int nFull = TraceArc(whole, full, 0, s0);
    const int nQuarter = TraceArc(a, quarter, 0, s1);
    // With -1 the trace runs the other way from the same start to the same end, so it covers the
    // remaining three quarters.
    const int nRest = TraceArc(a, rest, -1, s2);
    ASSERT_GT(nQuarter, 0);
    // Lengths include one closing pixel, hence the - 1. The cut may miss an ideal quarter by up to
    // two pixels.
    EXPECT_NEAR(nQuarter - 1, (nFull - 1) / 4.0, 2);
    EXPECT_NEAR(nRest - 1, 3 * (nFull - 1) / 4.0, 2);
    // The quarter from east to south lies right of and below the centre (50, 50); one pixel of
    // slack is allowed.
    for (const CPackedPoint& p : PixelsOfChain(s1, quarter.get(), nQuarter)) {
        EXPECT_GE(p.x, 49);
        EXPECT_GE(p.y, 49);
    }
    EXPECT_NEAR(s1.x, 60, 1);
    EXPECT_NEAR(s1.y, 50, 1);

    // Step array and bounding rectangle of the whole circle.
    CZorArray<int> steps;
    CIntRect box;
    CPackedPoint first;
    // The same outline as steps at stride 1000, so it must have as many entries as the chain,
    // closing 0 included.
    ASSERT_EQ(ArcStepArray(whole, 0, first, steps, 1000, box), nFull);
    EXPECT_EQ(box, CIntRect(40, 40, 60, 60));
    EXPECT_EQ(steps[nFull - 1], 0);

    std::unique_ptr<uint8_t[]> rotated;
    CPackedPoint pixel = whole.axisEnd1;
    CArcPoints north = whole;
    // The start point need not lie on the outline: (50, 0) is far above the circle, and the pixel
    // chosen is the one towards it, near (50, 40).
    north.start = north.end = CPackedPoint(50, 0);
    EXPECT_FALSE(RotateChainToStart(a, nFull, full.get(), rotated, pixel, false)); // not a whole ellipse
    ASSERT_TRUE(RotateChainToStart(north, nFull, full.get(), rotated, pixel, false));
    EXPECT_NEAR(pixel.x, 50, 1);
    EXPECT_NEAR(pixel.y, 40, 1);
    // Rotating moves the first pixel but must keep the chain closed, so replaying it has to come
    // back to the new start.
    EXPECT_EQ(PixelsOfChain(pixel, rotated.get(), nFull).back(), pixel);
}

TEST(IntegerShapes, StreamsAndRules) {
    char buf[256];
    // A polyline record of one point is refused; repeated points are dropped.
    {
        CZorRawOutStream out(buf, sizeof buf);
        // The first short is the number of points. One point isn't a polyline, so the read fails
        // and the count stays 0.
        out.WriteShort(1);
        out.WriteShort(5);
        out.WriteShort(5);
        CZorRawInStream in(buf, out.GetLength());
        CPolyline pl;
        EXPECT_EQ(pl.Read(in), -75);
        EXPECT_EQ(pl.count, 0);
    }
    {
        CZorRawOutStream out(buf, sizeof buf);
        out.WriteShort(3);
        for (int i = 0; i < 3; ++i) {
            out.WriteShort(7);
            out.WriteShort(-2);
        }
        // A negative count adds points to those already read instead of replacing them, so both
        // reads must use the same object.
        out.WriteShort(-2); // append two more
        out.WriteShort(9);
        out.WriteShort(9);
        out.WriteShort(0);
        out.WriteShort(0);
        CZorRawInStream in(buf, out.GetLength());
        CPolyline pl;
        EXPECT_EQ(pl.Read(in), 0);
        // Three equal points collapse into one; the record is still accepted because it announced
        // three.
        ASSERT_EQ(pl.count, 1);
        EXPECT_EQ(pl.points[0], CPackedPoint(7, -2));
        EXPECT_EQ(pl.Read(in), 0);
        ASSERT_EQ(pl.count, 3);
        EXPECT_EQ(pl.points[2], CPackedPoint(0, 0));
        // Round trip through the stored form.
        CZorRawOutStream again(buf, sizeof buf);
        EXPECT_EQ(pl.Write(again), 0);
        CZorRawInStream back(buf, again.GetLength());
        CPolyline copy;
        EXPECT_EQ(copy.Read(back), 0);
        ASSERT_EQ(copy.count, 3);
        EXPECT_EQ(copy.points[1], CPackedPoint(9, 9));
        CRunRegion region;
        EXPECT_EQ(copy.BuildRegion(region, 1), 0);
        EXPECT_TRUE(region.Contains(9, 9));
        // A polyline without points has no region and reports -64.
        EXPECT_EQ(CPolyline().BuildRegion(region, 1), -64);
    }
    {
        CEllipticalArc arc(CArcPoints{{0, 0}, {5, 0}, {10, 0}, {1, 1}, {1, 1}});
        CZorRawOutStream out(buf, sizeof buf);
        // Writing accepts the flat ellipse; it is refused on reading.
        EXPECT_EQ(arc.Write(out), 0);
        CZorRawInStream in(buf, out.GetLength());
        CEllipticalArc target(CArcPoints{{1, 1}, {9, 1}, {1, 9}, {0, 0}, {0, 0}});
        EXPECT_EQ(target.Read(in), -75); // collinear axes
        // A failed read leaves the target as it was, so its old axis end is still there.
        EXPECT_EQ(target.axisEnd1, CPackedPoint(9, 1));

        CEllipticalArc moved;
        EXPECT_EQ(moved.Transform(target, {0, 0}, {0, 0}, 16384, 0, 1, 1), 0);
        // Only the centre is rotated; every point moves by the same displacement.
        const CPackedPoint shift = SubtractPackedPoints(moved.centre, target.centre);
        EXPECT_EQ(SubtractPackedPoints(moved.axisEnd1, target.axisEnd1), shift);
        EXPECT_EQ(SubtractPackedPoints(moved.end, target.end), shift);
        CRunRegion none;
        EXPECT_EQ(target.BuildRegion(none, 1), -75);
    }
    CLine line({0, 0}, {4, 2});
    CZorArray<int> steps;
    CPackedPoint first;
    EXPECT_EQ(line.GetChainCode(steps, first, 100), 0);
    // Five pixels make four steps and the closing 0. The second step is 101 at stride 100, one
    // right and one down.
    EXPECT_EQ(steps.GetSize(), 5);
    EXPECT_EQ(steps[1], 101);
    // Clone hands over ownership, so the copy goes straight into a unique_ptr. The box is then
    // asked for through the base class.
    std::unique_ptr<CBasicShape> clone(line.Clone());
    CIntRect box;
    EXPECT_EQ(clone->GetBoundingRect(box), 0);
    EXPECT_EQ(box, CIntRect(0, 0, 4, 2));
}
