/*
 * Checks line, circle and polyline fitting against three kinds of reference: numpy scripts run on
 * the same points, cases solved by hand, and fits to clean points before outliers were added. The
 * helpers build noisy point sets from a repeatable generator, pass them to Python through
 * temporary files and read the printed coefficients back. Line results are compared up to sign,
 * because (a, b, c) and (-a, -b, -c) describe the same line. The robust tests also bound the
 * number of points kept, so a fit that throws away good points fails even when its coefficients
 * are close.
 */
#include "imaging/geometry/line_math.h"
#include "imaging/fit/robust_circle_fit.h"
#include "imaging/fit/robust_line_fit.h"
#include "imaging/fit/simplify_polyline.h"
#include "imaging/geometry/line_math.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Deterministic noise in [-1, 1].
struct CNoise {
    // The seed is fixed, so a new CNoise repeats the same sequence. Within a test the sequence
    // runs on from one point set to the next, so adding a call to Next changes the data that
    // follow it.
    uint32_t state = 12345;
    double Next() {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 give [0, 1), which is stretched to [-1, 1).
        return (state >> 8) / double(1 << 24) * 2.0 - 1.0;
    }
};

CZorArray<FPOINT> ToArray(const std::vector<FPOINT>& v) {
    CZorArray<FPOINT> a;
    a.SetSize(static_cast<int>(v.size()), true);
    for (size_t i = 0; i < v.size(); ++i)
        a[static_cast<int>(i)] = v[i];
    return a;
}

bool HaveNumpy() {
    return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

// Runs a numpy script on the points (x y per line in the file named by argv[1]) and reads the
// numbers it prints.
std::vector<double> Numpy(const std::vector<FPOINT>& points, const char* script) {
    char path[] = "/tmp/fit_points_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    FILE* f = fdopen(fd, "w");
    // 17 significant digits bring a double back unchanged, so numpy fits exactly the same points.
    for (const FPOINT& p : points)
        std::fprintf(f, "%.17g %.17g\n", p.x, p.y);
    // Closing flushes the points to disk before Python opens the file.
    std::fclose(f);
    char scriptPath[] = "/tmp/fit_script_XXXXXX";
    const int sfd = mkstemp(scriptPath);
    FILE* s = fdopen(sfd, "w");
    // ndmin=2 keeps a single point a one-row matrix, so the column indexing below still works.
    std::fprintf(s,
                 "import sys\nimport numpy as np\nP = np.loadtxt(sys.argv[1], ndmin=2)\nx = P[:, 0]\n"
                 "y = P[:, 1]\n%s\n",
                 script);
    std::fclose(s);
    const std::string command = std::string("/usr/bin/python3 ") + scriptPath + " " + path;
    std::vector<double> out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        double v;
        // Reading stops at the first thing that isn't a number. A failing script therefore gives a
        // short or empty vector, and callers check for three values before using it.
        while (std::fscanf(pipe, "%lf", &v) == 1)
            out.push_back(v);
        pclose(pipe);
    }
    unlink(path);
    unlink(scriptPath);
    return out;
}

// The line's normal is the direction of least variance. eigh sorts eigenvalues in rising order, so
// that is the first eigenvector; c then puts the line through the centroid.
const char* kNumpyLine = R"(
mx, my = x.mean(), y.mean()
C = np.cov(np.vstack([x - mx, y - my]), bias=True)
w, V = np.linalg.eigh(C)
a, b = V[:, 0]
print(repr(a), repr(b), repr(-(a * mx + b * my))))";

// Uses x^2 + y^2 = 2*cx*x + 2*cy*y + e, which is linear in cx, cy and e. The radius follows from e
// = R^2 - cx^2 - cy^2.
const char* kNumpyCircle = R"(
A = np.column_stack([2 * x, 2 * y, np.ones_like(x)])
cx, cy, e = np.linalg.lstsq(A, x * x + y * y, rcond=None)[0]
print(repr(cx), repr(cy), repr(np.sqrt(e + cx * cx + cy * cy))))";

// Gauss-Newton on the geometric residuals r_i - R.
const char* kNumpyGeometric = R"(
c = np.array([x.mean(), y.mean()])
for _ in range(200):
    d = np.hypot(x - c[0], y - c[1])
    J = np.column_stack([-(x - c[0]) / d, -(y - c[1]) / d])
    J = J - J.mean(axis=0)
    r = d - d.mean()
    step = np.linalg.lstsq(J, -r, rcond=None)[0]
    c = c + step
    if np.abs(step).max() < 1e-12:
        break
d = np.hypot(x - c[0], y - c[1])
print(repr(c[0]), repr(c[1]), repr(d.mean())))";

void ExpectSameLine(const CRobustLineFitFloat64& fit, const std::vector<double>& ref, double tol) {
    ASSERT_EQ(ref.size(), 3u);
    // A negative dot product of the two normals means the reference points the other way, so its
    // three numbers are negated together.
    const double sign = fit.a * ref[0] + fit.b * ref[1] < 0 ? -1.0 : 1.0;
    EXPECT_NEAR(fit.a, sign * ref[0], tol);
    EXPECT_NEAR(fit.b, sign * ref[1], tol);
    EXPECT_NEAR(fit.c, sign * ref[2], tol);
}

std::vector<FPOINT> NoisyLine(int n, double noise, CNoise& rng) {
    std::vector<FPOINT> v;
    for (int i = 0; i < n; ++i) {
        // Points lie 1.7 apart along the direction, starting 20 before (50, 40).
        const double t = i * 1.7 - 20.0;
        // Direction (0.8, 0.6) through (50, 40), pushed off along the normal by the noise.
        v.push_back({50 + 0.8 * t - 0.6 * noise * rng.Next(), 40 + 0.6 * t + 0.8 * noise * rng.Next()});
    }
    return v;
}

std::vector<FPOINT> NoisyCircle(int n, double cx, double cy, double r, double noise, double sweep,
                                CNoise& rng) {
    std::vector<FPOINT> v;
    for (int i = 0; i < n; ++i) {
        // Dividing by n leaves out the end angle, so a full sweep doesn't hit the starting point
        // twice.
        const double t = sweep * i / n;
        const double rr = r + noise * rng.Next();
        v.push_back({cx + rr * std::cos(t), cy + rr * std::sin(t)});
    }
    return v;
}

} // namespace

// Without noise the spread must vanish; with noise of 0.7 it must be clearly above zero. Both runs
// also compare all three coefficients with numpy.
TEST(FitLine, OrthogonalFitMatchesNumpy) {
    REQUIRE_PEER(HaveNumpy(), "python3-numpy missing");
    CNoise rng;
    for (double noise : {0.0, 0.7}) {
        const std::vector<FPOINT> pts = NoisyLine(40, noise, rng);
        CRobustLineFitFloat64 fit({0, 0}, {199, 199}, 0, ToArray(pts));
        ASSERT_TRUE(fit.Fit(1.0));
        ExpectSameLine(fit, Numpy(pts, kNumpyLine), 1e-6);
        EXPECT_EQ(fit.GetPointCount(), 40);
        if (noise == 0.0)
            EXPECT_NEAR(fit.spread, 0.0, 1e-9);
        else
            EXPECT_GT(fit.spread, 0.1);
    }
}

TEST(FitLine, IntegerPointFitsMatchNumpy) {
    REQUIRE_PEER(HaveNumpy(), "python3-numpy missing");
    CNoise rng;
    // angle turns the line, offset is its distance from the origin and noise moves points along
    // the normal. The cases run from the minimum of two points to 400, and up to 12000 from the
    // origin, which still fits 16-bit coordinates.
    struct Case {
        double angle, offset, noise;
        int count;
    } cases[] = {{0.0, 30, 0.0, 2},       {90.0, -40, 0.0, 5},    {33.0, 100, 2.0, 60},
                 {-71.0, 3000, 1.0, 200}, {135.0, -500, 3.0, 31}, {1.0, 12000, 0.5, 400}};
    for (const Case& k : cases) {
        const double t = k.angle * M_PI / 180.0;
        std::vector<CPackedPoint> pts;
        std::vector<FPOINT> asDouble;
        for (int i = 0; i < k.count; ++i) {
            // u runs along the line in steps of 7, roughly centred on zero; v is the position
            // across it. The next step rotates both by the angle.
            const double u = (i - k.count / 2) * 7.0;
            const double v = k.offset + k.noise * rng.Next();
            const CPackedPoint p(static_cast<int>(std::lround(u * std::cos(t) - v * std::sin(t))),
                                 static_cast<int>(std::lround(u * std::sin(t) + v * std::cos(t))));
            pts.push_back(p);
            // The reference gets the rounded coordinates, so rounding to whole pixels doesn't
            // count as an error of the fit.
            asDouble.push_back({double(p.x), double(p.y)});
        }
        const std::vector<double> ref = Numpy(asDouble, kNumpyLine);
        ASSERT_EQ(ref.size(), 3u);
        int32_t a, b, c;
        int64_t wa, wb, wc;
        ASSERT_TRUE(FitLinePoints(pts.data(), k.count, a, b, c)) << k.angle;
        ASSERT_TRUE(FitLinePointsWide(pts.data(), k.count, wa, wb, wc)) << k.angle;
        // The larger of |a| and |b| lies in [2^14, 2^15), or [2^30, 2^31) for the wide form. The
        // lower bound shows that no precision is given away by shifting too far.
        EXPECT_LT(std::max(std::abs(a), std::abs(b)), 1 << 15);
        EXPECT_GE(std::max(std::abs(a), std::abs(b)), 1 << 14); // one common shift, no more
        EXPECT_GE(std::max(std::llabs(wa), std::llabs(wb)), int64_t{1} << 30);
        EXPECT_LT(std::max(std::llabs(wa), std::llabs(wb)), int64_t{1} << 31);
        struct Line {
            double a, b, c;
        };
        // The integer coefficients share an unknown scale, so dividing by the length of (a, b)
        // comes before comparing with numpy's unit normal.
        for (const auto& [line, angleTol, distTol] :
             {std::tuple{Line{double(a), double(b), double(c)}, 1e-4, 0.05},
              std::tuple{Line{double(wa), double(wb), double(wc)}, 1e-8, 1e-6}}) {
            const double len = std::hypot(line.a, line.b);
            const double sign = (line.a * ref[0] + line.b * ref[1]) < 0 ? -1.0 : 1.0;
            EXPECT_NEAR(sign * line.a / len, ref[0], angleTol) << k.angle;
            EXPECT_NEAR(sign * line.b / len, ref[1], angleTol) << k.angle;
            // An error in the angle shifts c in proportion to the distance from the origin. At
            // 12000 the narrow form is allowed 0.05 + 12000 * 1e-4 = 1.25, but near the origin
            // just about 0.05.
            EXPECT_NEAR(sign * line.c / len, ref[2], distTol + std::abs(ref[2]) * angleTol) << k.angle;
        }
    }
    int32_t a, b, c;
    const CPackedPoint same[3] = {{5, 5}, {5, 5}, {5, 5}};
    EXPECT_FALSE(FitLinePoints(same, 3, a, b, c)); // no normal
    EXPECT_FALSE(FitLinePoints(same, 1, a, b, c));
    EXPECT_FALSE(FitLinePoints(nullptr, 4, a, b, c));
}

TEST(FitLine, WeightedPassesMatchNumpyReweighting) {
    REQUIRE_PEER(HaveNumpy(), "python3-numpy missing");
    CNoise rng;
    std::vector<FPOINT> pts = NoisyLine(30, 0.3, rng);
    // The two strays are pushed off by 12 in y and 9 in x. Against the normal (-0.6, 0.8) that is
    // about 9.6 and 5.4 pixels.
    pts[5].y += 12.0;
    pts[17].x -= 9.0;
    CRobustLineFitFloat64 fit({0, 0}, {199, 199}, 0, ToArray(pts));
    // Three reweighting passes and no removal of points, matching the loop of three in the script.
    fit.SetIterations(3, 0.0);
    ASSERT_TRUE(fit.Fit(2.0));
    // The weight is s^2 / (s^2 + d^2) with s = 2, the value given to Fit. A point on the line
    // weighs 1, one at distance 2 weighs 0.5 and one at distance 6 weighs 0.1. The first pass is
    // unweighted.
    const std::vector<double> ref = Numpy(pts, R"(
def line(w):
    W = w.sum(); mx = (w * x).sum() / W; my = (w * y).sum() / W
    C = np.cov(np.vstack([x - mx, y - my]), aweights=w, bias=True)
    a, b = np.linalg.eigh(C)[1][:, 0]
    return a, b, -(a * mx + b * my)
a, b, c = line(np.ones_like(x))
for _ in range(3):
    d = a * x + b * y + c
    a, b, c = line(4.0 / (4.0 + d * d))
print(repr(a), repr(b), repr(c)))");
    ExpectSameLine(fit, ref, 1e-6);
}

TEST(FitLine, ClosedFormCases) {
    // Three collinear points on y = 2x + 1.
    CZorArray<FPOINT> pts = ToArray({{0, 1}, {1, 3}, {2, 5}});
    CRobustLineFitFloat64 fit({0, 0}, {99, 99}, 0, pts);
    ASSERT_TRUE(fit.Fit(1.0));
    EXPECT_NEAR(fit.a * -1 - fit.b * 2, 0.0, 1e-12); // (a, b) parallel to (2, -1)
    EXPECT_NEAR(fit.Distance({0, 1}), 0.0, 1e-12);
    EXPECT_NEAR(fit.spread, 0.0, 1e-9);

    // A vertical line has no finite slope; its normal is (1, 0) or (-1, 0), hence the fabs.
    CRobustLineFitFloat64 vertical({0, 0}, {99, 99}, 0, ToArray({{3, 0}, {3, 4}, {3, 9}}));
    ASSERT_TRUE(vertical.Fit(1.0));
    EXPECT_NEAR(std::fabs(vertical.a), 1.0, 1e-12);
    EXPECT_NEAR(vertical.b, 0.0, 1e-12);

    // Coinciding points give no direction and a single point doesn't either, so both fits are
    // refused.
    CRobustLineFitFloat64 same({0, 0}, {99, 99}, 0, ToArray({{2, 2}, {2, 2}}));
    EXPECT_FALSE(same.Fit(1.0));
    CRobustLineFitFloat64 one({0, 0}, {99, 99}, 0, ToArray({{2, 2}}));
    EXPECT_FALSE(one.Fit(1.0));
}

TEST(FitLine, OutlierRemovalKeepsTheLine) {
    std::vector<FPOINT> v;
    for (int i = 0; i < 10; ++i)
        v.push_back({double(i), 0.0});
    v.push_back({4.5, 5.0});
    CRobustLineFitFloat64 fit({0, 0}, {99, 99}, 0, ToArray(v));
    fit.SetIterations(0, 1.0);
    // The first fit's residuals.
    ASSERT_TRUE(fit.FitOrthogonal(nullptr));
    // The outlier sits above the middle of the row, so the first line stays level at y = 5 / 11 =
    // 0.4545. The row is then 0.4545 away and the outlier 4.545.
    EXPECT_NEAR(std::fabs(fit.Distance({0, 0})), 0.4545, 1e-3);
    EXPECT_NEAR(std::fabs(fit.Distance({4.5, 5})), 4.545, 1e-3);
    ASSERT_TRUE(fit.Fit(1.0));
    // With a limit of 1.0 the outlier alone is dropped, and the refit lands exactly on y = 0.
    EXPECT_EQ(fit.GetPointCount(), 10);
    EXPECT_NEAR(std::fabs(fit.b), 1.0, 1e-12);
    EXPECT_NEAR(fit.c, 0.0, 1e-12);

    // Removal never goes below n / 2 points.
    std::vector<FPOINT> scattered;
    for (int i = 0; i < 12; ++i)
        scattered.push_back({double(i), (i % 2) ? 10.0 * i : -10.0 * i});
    CRobustLineFitFloat64 wide({0, 0}, {99, 99}, 0, ToArray(scattered));
    // Hardly a point lies within 0.001 of the line, so the floor of 12 / 2 = 6 is what stops the
    // removal.
    wide.SetIterations(0, 0.001);
    ASSERT_TRUE(wide.Fit(1.0));
    EXPECT_EQ(wide.GetPointCount(), 6);
}

TEST(FitLine, HoughStartRejectsOutliers) {
    CNoise rng;
    std::vector<FPOINT> pts = NoisyLine(40, 0.2, rng);
    std::vector<FPOINT> clean = pts;
    // A third of the points far off the line.
    for (int i = 0; i < 15; ++i)
        pts.push_back({20 + 60 * (rng.Next() + 1), 10 + 60 * (rng.Next() + 1)});
    CRobustLineFitFloat64 fit({0, 0}, {127, 127}, 0, ToArray(pts));
    fit.SetIterations(2, 1.0);
    ASSERT_TRUE(fit.RobustFitWithHough(1, 1, 1.0));
    CRobustLineFitFloat64 reference({0, 0}, {127, 127}, 0, ToArray(clean));
    // The yardstick is a plain fit to the 40 good points, not the ideal line, because their own
    // noise shifts it slightly.
    ASSERT_TRUE(reference.Fit(1.0));
    const double sign = fit.a * reference.a + fit.b * reference.b < 0 ? -1 : 1;
    EXPECT_NEAR(sign * fit.a, reference.a, 0.01);
    EXPECT_NEAR(sign * fit.b, reference.b, 0.01);
    EXPECT_NEAR(sign * fit.c, reference.c, 0.5);
    // 40 good points plus at most two outliers that happen to lie close to the line; losing up to
    // ten good ones is tolerated.
    EXPECT_LE(fit.GetPointCount(), 42);
    EXPECT_GE(fit.GetPointCount(), 30);

    // The candidate lines (in scan order, not by strength) include the true one.
    CZorArray<CShapeOPPpointsLS> lines;
    // The robust fit has cut down the stored points, so the full set is put back before the
    // candidates are computed.
    fit.SetPoints(ToArray(pts));
    fit.ComputeLines(lines, 100, 1, 1);
    ASSERT_GE(lines.GetSize(), 1);
    bool onLine = false;
    // Both ends must lie within 3 pixels of the reference; a line that merely crosses it has one
    // end near at best.
    for (int i = 0; i < lines.GetSize(); ++i)
        onLine = onLine || (std::fabs(reference.Distance({lines[i].point1.x, lines[i].point1.y})) < 3 &&
                            std::fabs(reference.Distance({lines[i].point2.x, lines[i].point2.y})) < 3);
    EXPECT_TRUE(onLine);
}

TEST(FitLine, FastHoughStartRejectsOutliers) {
    CNoise rng;
    std::vector<FPOINT> pts = NoisyLine(40, 0.2, rng);
    std::vector<FPOINT> clean = pts;
    for (int i = 0; i < 15; ++i)
        pts.push_back({20 + 60 * (rng.Next() + 1), 10 + 60 * (rng.Next() + 1)});
    CRobustLineFitFloat64 reference({0, 0}, {127, 127}, 0, ToArray(clean));
    ASSERT_TRUE(reference.Fit(1.0));
    // Both settings of the constructor's third argument must meet the same limits.
    for (int normalise : {0, 1}) {
        CRobustLineFitFloat64 fit({0, 0}, {127, 127}, normalise, ToArray(pts));
        fit.SetIterations(2, 1.0);
        ASSERT_TRUE(fit.RobustFitWithFastHough(1, 1.0)) << normalise;
        const double sign = fit.a * reference.a + fit.b * reference.b < 0 ? -1 : 1;
        EXPECT_NEAR(sign * fit.a, reference.a, 0.01) << normalise;
        EXPECT_NEAR(sign * fit.b, reference.b, 0.01) << normalise;
        EXPECT_NEAR(sign * fit.c, reference.c, 0.5) << normalise;
        EXPECT_LE(fit.GetPointCount(), 42) << normalise;
        EXPECT_GE(fit.GetPointCount(), 30) << normalise;
    }
}

TEST(FitCircle, AlgebraicAndGeometricMatchNumpy) {
    REQUIRE_PEER(HaveNumpy(), "python3-numpy missing");
    CNoise rng;
    for (double noise : {0.0, 0.8}) {
        // The sweep of 4.5 radians covers about 260 degrees, so the circle is open and its
        // centroid is not its centre.
        const std::vector<FPOINT> pts = NoisyCircle(60, 70.5, 60.25, 33.0, noise, 4.5, rng);
        CRobustCircleFitFloat64 fit({0, 0}, {199, 199}, 0);
        ASSERT_TRUE(fit.Fit(pts.data(), 60, CRobustCircleFitFloat64::kAlgebraic));
        std::vector<double> ref = Numpy(pts, kNumpyCircle);
        ASSERT_EQ(ref.size(), 3u);
        EXPECT_NEAR(fit.centreX, ref[0], 1e-6);
        EXPECT_NEAR(fit.centreY, ref[1], 1e-6);
        EXPECT_NEAR(fit.radius, ref[2], 1e-6);

        // The same object is fitted again with the geometric method, which minimises true
        // distances; its reference is the iterated script rather than the closed form.
        ASSERT_TRUE(fit.Fit(pts.data(), 60, CRobustCircleFitFloat64::kGeometric));
        ref = Numpy(pts, kNumpyGeometric);
        ASSERT_EQ(ref.size(), 3u);
        // The descent stops once a step is below 0.001 pixel.
        const double tol = 1e-3;
        EXPECT_NEAR(fit.centreX, ref[0], tol);
        EXPECT_NEAR(fit.centreY, ref[1], tol);
        EXPECT_NEAR(fit.radius, ref[2], tol);
    }
}

TEST(FitCircle, WeightsKeepAndSingularCases) {
    // Three collinear points fix no circle: both calls must return false, and the first leaves a
    // radius of 0.
    const FPOINT line[3] = {{0, 0}, {1, 1}, {2, 2}};
    CRobustCircleFitFloat64 fit({0, 0}, {99, 99}, 0);
    EXPECT_FALSE(fit.Fit(line, 3, 0));
    EXPECT_EQ(fit.radius, 0.0);
    EXPECT_FALSE(fit.WeightedAlgebraicFit(line, nullptr, 3));

    // The circle is set by hand, so the weights and the selection below are tested without a fit
    // before them.
    fit.centreX = 10;
    fit.centreY = 10;
    fit.radius = 5;
    FPOINT pts[5] = {{15, 10}, {10, 16}, {10, 10}, {17.5, 10}, {10, 7.5}};
    double w[5];
    fit.ComputeWeights(pts, w, 5, 1.0);
    // The weight is 1 / (1 + d^2) at scale 1: the first point is on the circle, the second lies 6
    // from the centre and so 1 off it.
    EXPECT_DOUBLE_EQ(w[0], 1.0);
    EXPECT_DOUBLE_EQ(w[1], 0.5);
    int n = 5;
    fit.KeepPointsNearCircle(2.5, pts, n); // radii 5, 6, 0, 7.5, 2.5 against [2.5, 7.5]
    // Both ends of the range count as inside, so 7.5 and 2.5 stay and just the centre point goes.
    // The rest close the gap in their old order, which puts x = 17.5 at index 2.
    ASSERT_EQ(n, 4);
    EXPECT_EQ(pts[2].x, 17.5);
    EXPECT_EQ(pts[3].y, 7.5);

    // Weighted fit with zero weight on a stray point ignores it.
    FPOINT ring[5] = {{15, 10}, {10, 15}, {5, 10}, {10, 5}, {40, 40}};
    const double weights[5] = {1, 1, 1, 1, 0};
    ASSERT_TRUE(fit.WeightedAlgebraicFit(ring, weights, 5));
    EXPECT_NEAR(fit.centreX, 10, 1e-9);
    EXPECT_NEAR(fit.radius, 5, 1e-9);
}

TEST(FitCircle, HoughStartRejectsOutliers) {
    CNoise rng;
    std::vector<FPOINT> pts = NoisyCircle(80, 60, 55, 25, 0.3, 6.2831853, rng);
    for (int i = 0; i < 20; ++i)
        pts.push_back({60 + 50 * rng.Next(), 55 + 50 * rng.Next()});
    CZorArray<FPOINT> arr = ToArray(pts);
    CRobustCircleFitFloat64 fit({0, 0}, {127, 127}, 0);
    // Equal steps: the radius axis counts centre cells.
    ASSERT_TRUE(fit.RobustFit(arr, 2, 2, CRobustCircleFitFloat64::kGeometric));
    // The centre and radius come from the final geometric fit, so they can be much finer than the
    // Hough cells of size 2.
    EXPECT_NEAR(fit.centreX, 60, 0.2);
    EXPECT_NEAR(fit.centreY, 55, 0.2);
    EXPECT_NEAR(fit.radius, 25, 0.2);
    // The array passed in is itself reduced: at least one outlier must go, and 80 points or more
    // must stay.
    EXPECT_LT(arr.GetSize(), 100);
    EXPECT_GE(arr.GetSize(), 80);
}

TEST(FitCircle, RadiusRange) {
    const FPOINT pts[4] = {{3, 0}, {0, 5}, {-3, 0}, {0, -5}};
    double largest = -1, smallest = -1;
    FPOINT nearest{}, farthest{};
    // The distances are 3, 5, 3 and 5, so the range is 5 - 3 = 2.
    EXPECT_DOUBLE_EQ(CircleRadiusRange(pts, 4, 0, 0, largest, smallest, nearest, farthest), 2.0);
    EXPECT_EQ(nearest.x, 3); // ties keep the earlier point
    EXPECT_EQ(farthest.y, 5);
    largest = -1;
    // One point is too few: the result is 0 and the output arguments keep what they held.
    EXPECT_EQ(CircleRadiusRange(pts, 1, 0, 0, largest, smallest, nearest, farthest), 0.0);
    EXPECT_EQ(largest, -1);
}

TEST(FitPolyline, SimplifyKeepsCornersWithinTolerance) {
    // An L with a little noise on its arms, and a closed square.
    std::vector<CShapePoint> l;
    for (int i = 0; i <= 10; ++i)
        l.push_back({float(i), (i % 2) ? 0.3f : 0.0f});
    for (int i = 1; i <= 10; ++i)
        l.push_back({10.0f, float(i)});
    CZorArray<CShapePoint> out;
    // The tolerance is in tenths of a pixel, so 10 is one pixel and absorbs the 0.3 zig-zag. The
    // largest int as the run length turns subdivision off, leaving both ends and the corner at
    // index 10.
    ASSERT_TRUE(SimplifyPolyline(l.data(), int(l.size()), 10, out, 0x7FFFFFFF));
    ASSERT_EQ(out.GetSize(), 3);
    EXPECT_EQ(out[1].x, 10.0f);
    EXPECT_EQ(out[1].y, 0.0f);
    // Half a pixel of tolerance: the rounded zig-zag is within it too (0.3 rounds to 0).
    ASSERT_TRUE(SimplifyPolyline(l.data(), int(l.size()), 5, out, 0x7FFFFFFF));
    EXPECT_EQ(out.GetSize(), 3);
    // Subdivision by the longest run.
    ASSERT_TRUE(SimplifyPolyline(l.data(), int(l.size()), 10, out, 4));
    // Indices 0, 2, 4, 6, 10 on the first arm, then 12, 14, 16, 20: steps of run / 2 while the
    // rest of a chord is longer than the run.
    const float expectX[] = {0, 2, 4, 6, 10, 10, 10, 10, 10};
    const float expectY[] = {0, 0, 0, 0, 0, 2, 4, 6, 10};
    ASSERT_EQ(out.GetSize(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out[i].x, expectX[i]) << i;
        EXPECT_EQ(out[i].y, expectY[i]) << i;
    }

    const CShapePoint square[5] = {{0, 0}, {8, 0}, {8, 8}, {0, 8}, {0, 0}};
    ASSERT_TRUE(SimplifyPolyline(square, 5, 10, out, 0x7FFFFFFF));
    // The closing point equals the first but is still listed, so a closed square keeps five
    // points.
    EXPECT_EQ(out.GetSize(), 5);

    // An empty input and a run length of 1 are refused; two points pass through unchanged.
    EXPECT_FALSE(SimplifyPolyline(square, 0, 10, out, 0x7FFFFFFF));
    EXPECT_FALSE(SimplifyPolyline(square, 5, 10, out, 1));
    ASSERT_TRUE(SimplifyPolyline(square, 2, 10, out, 0x7FFFFFFF));
    EXPECT_EQ(out.GetSize(), 2);
}

TEST(FitPolyline, SimplifyBetweenPointListShapes) {
    CShapeOPPpointsPL input, output;
    // The input list must be allocated before its points are set; the output is sized by the call
    // itself.
    ASSERT_TRUE(input.AllocatePoints(5));
    const CShapePoint pts[5] = {{0, 0}, {5, 0.2f}, {10, 0}, {10, 5}, {10, 10}};
    for (int i = 0; i < 5; ++i)
        input.points[i] = pts[i];
    ASSERT_TRUE(SimplifyPolyline(input, 10, output, 0x7FFFFFFF));
    ASSERT_EQ(output.count, 3);
    EXPECT_EQ(output.points[1].x, 10.0f);
    EXPECT_EQ(output.points[2].y, 10.0f);
}
