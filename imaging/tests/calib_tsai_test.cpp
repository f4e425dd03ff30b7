/*
 * Checks the matrix helpers and the Tsai calibration against answers known beforehand or
 * recomputed in Python. Synthetic views start from a Camera: Project builds its rotation and turns
 * a flat grid of target points into image points, and Solve hands the arrays to TsaiCalibrate,
 * whose model, focal length and distortion are then compared with the camera. The peer tests pass
 * their input to a script through a scratch folder or arguments and parse the printed numbers.
 * Matrices are stored row by row; status 0 means success and -2 a singular system.
 */
#include "imaging/calib_solver/matrix.h"
#include "imaging/calib_solver/tsai_calibration.h"
#include "imaging/tests/python_oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

namespace {

// A planar target seen by a pinhole camera with its rotation built from three angles.
struct Camera {
    Camera() = default;
    Camera(double b0, double b1, double b2, double x, double y, double z, double focal)
        : a0(b0), a1(b1), a2(b2), t{x, y, z}, f(focal) {}
    double a0 = 0, a1 = 0, a2 = 0;
    double t[3] = {};
    double f = 1;
    double cx = 319.5, cy = 239.5;
    // World-to-camera rotation, row by row. It is zero until Build runs, and a later change of an
    // angle needs another Build.
    double r[9] = {};
    void Build() {
        const double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
        const double c2 = std::cos(a2), s2 = std::sin(a2);
        // A turn by a0 about z, then by a1 about x, then by a2 about z again. With the three
        // angles at 0 this is the identity.
        const double m[9] = {c2 * c0 - c1 * s2 * s0,
                             c2 * s0 + c1 * s2 * c0,
                             s2 * s1,
                             -s2 * c0 - c1 * c2 * s0,
                             c1 * c2 * c0 - s2 * s0,
                             c2 * s1,
                             s1 * s0,
                             -s1 * c0,
                             c1};
        for (int i = 0; i < 9; ++i)
            r[i] = m[i];
    }
};

// Parallel arrays: index i is the same point in all five, the layout TsaiCalibrate is given.
struct Pairs {
    std::vector<double> X, Y, Z, x, y;
};

// Takes the camera by reference because it fills cam.r, which the tests compare with the solved
// model. The grid has 9 x 9 = 81 points, from -0.08 to 0.08 on both axes.
Pairs Project(Camera& cam, double noise = 0.0, unsigned seed = 1) {
    cam.Build();
    std::mt19937 rng(seed);
    // A normal distribution needs a deviation above 0, so a noise-free run gets 1.0 as a filler
    // and never draws from it.
    std::normal_distribution<double> jitter(0.0, noise > 0 ? noise : 1.0);
    Pairs p;
    for (int i = -4; i <= 4; ++i)
        for (int j = -4; j <= 4; ++j) {
            const double X = 0.02 * i, Y = 0.02 * j;
            // Z is 0 on the whole target, so the third column of the rotation drops out.
            const double c[3] = {cam.r[0] * X + cam.r[1] * Y + cam.t[0],
                                 cam.r[3] * X + cam.r[4] * Y + cam.t[1],
                                 cam.r[6] * X + cam.r[7] * Y + cam.t[2]};
            p.X.push_back(X);
            p.Y.push_back(Y);
            p.Z.push_back(0);
            // For the target's centre c equals t: with tx 0.01, tz 0.6 and f 1200, x is 319.5 +
            // 1200 * 0.01 / 0.6 = 339.5.
            p.x.push_back(cam.cx + cam.f * c[0] / c[2] + (noise > 0 ? jitter(rng) : 0));
            p.y.push_back(cam.cy + cam.f * c[1] / c[2] + (noise > 0 ? jitter(rng) : 0));
        }
    return p;
}

// Returns the solver's status. The centre goes in as local copies, so the camera's own cx and cy
// stay as they are; f and k1 get neutral starting values here, whatever the caller left in them.
int Solve(const Pairs& p, Camera& cam, double* model, double& f, double& k1,
          int flags = tsai_flags::kFocalK1Tz) {
    double cx = cam.cx, cy = cam.cy;
    f = 1.0;
    k1 = 0.0;
    return TsaiCalibrate(static_cast<int>(p.X.size()), p.X.data(), p.Y.data(), p.Z.data(), p.x.data(),
                         p.y.data(), 1.0, 1.0, cx, cy, f, k1, model, flags);
}

} // namespace

TEST(CalibMatrix, InverseAndPseudoInverse) {
    // The zero on the diagonal rules out elimination without a row exchange. A swap is its own
    // inverse, hence the exact comparison.
    const double swap[4] = {0, 1, 1, 0};
    int status = 0;
    CMatrixHolder inv(MatInverse(2, swap, &status));
    ASSERT_TRUE(inv);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(inv[i], swap[i]);
    EXPECT_EQ(status, 0);
    // The second row is twice the first: 1 * 4 - 2 * 2 = 0.
    const double singular[4] = {1, 2, 2, 4};
    EXPECT_EQ(MatInverse(2, singular, &status), nullptr);
    EXPECT_EQ(status, -2);
    // Reset because -2 is still there from the singular case; a null matrix must give null without
    // an error code.
    status = 0;
    EXPECT_EQ(MatInverse(2, nullptr, &status), nullptr);
    EXPECT_EQ(status, 0);

    const double a[6] = {1, 2, 3, 4, 5, 7};
    CMatrixHolder pinv(MatPseudoInverse(3, 2, a, &status));
    ASSERT_TRUE(pinv);
    // With independent columns the pseudo-inverse is a left inverse: 2 x 3 times 3 x 2 gives the 2
    // x 2 identity. The opposite order would not.
    CMatrixHolder identity(MatMultiply(2, 3, 2, pinv.get(), a));
    ASSERT_TRUE(identity);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR(identity[2 * i + j], i == j ? 1.0 : 0.0, 1e-12);
    // The second column is twice the first, so no left inverse exists.
    const double dependent[6] = {1, 2, 2, 4, 3, 6};
    EXPECT_EQ(MatPseudoInverse(3, 2, dependent, &status), nullptr);
    EXPECT_EQ(status, -2);

    CMatrixHolder t(MatTranspose(3, 2, a)), d(MatSubtract(3, 2, a, a));
    // Transposed, the matrix reads 1 3 5, then 2 4 7, which puts 3 at index 1 and 2 at index 3.
    EXPECT_EQ(t[1], 3);
    EXPECT_EQ(t[3], 2);
    EXPECT_EQ(d[5], 0);
}

TEST(CalibMatrix, PseudoInverseMatchesNumpy) {
    REQUIRE_PEER(HavePythonModule("numpy"), "python3-numpy missing");
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> value(-10, 10);
    const int rows = 23, cols = 7;
    std::vector<double> a(rows * cols);
    for (double& v : a)
        v = value(rng);
    CScratchFolder folder;
    if (FILE* f = std::fopen(folder.File("a.txt").c_str(), "w")) {
        for (int i = 0; i < rows; ++i) {
            // 17 significant digits bring a double back exactly, so numpy works on the same
            // matrix.
            for (int j = 0; j < cols; ++j)
                std::fprintf(f, "%.17g ", a[i * cols + j]);
            std::fprintf(f, "\n");
        }
        std::fclose(f);
    }
    std::istringstream in(RunPythonScript(folder,
                                          "import sys\nimport numpy as np\n"
                                          "p = np.linalg.pinv(np.loadtxt(sys.argv[1] + '/a.txt'))\n"
                                          "print(' '.join(repr(float(v)) for v in p.ravel()))\n",
                                          ""));
    int status = 0;
    CMatrixHolder pinv(MatPseudoInverse(rows, cols, a.data(), &status));
    ASSERT_TRUE(pinv);
    int count = 0;
    double reference;
    while (in >> reference) {
        // Keeps pinv from being read past its 7 * 23 = 161 entries if the script prints too much;
        // the count after the loop catches too little, including no output.
        ASSERT_LT(count, rows * cols);
        // The absolute part carries entries near zero, where the relative part vanishes.
        EXPECT_NEAR(pinv[count], reference, 1e-12 + 1e-9 * std::fabs(reference)) << count;
        ++count;
    }
    EXPECT_EQ(count, rows * cols);
}

TEST(CalibTsai, RecoversPlanarCamera) {
    struct Case {
        double a0, a1, a2, tx, ty, tz, f;
    } cases[] = {
        {0.3, 0.25, 1.1, 0.01, -0.02, 0.6, 1200},
        {-1.2, 0.4, -0.5, -0.03, 0.015, 0.45, 800},
        {2.5, 0.15, 0.2, 0.005, 0.01, 0.8, 2000}, // (Ty = 0 is outside the method: it divides by Ty)
        {0.4, 2.9, 0.7, 0.02, 0.01, 0.5, 1000},   // the target turned upside down
    };
    for (const Case& c : cases) {
        Camera cam(c.a0, c.a1, c.a2, c.tx, c.ty, c.tz, c.f);
        const Pairs p = Project(cam);
        double model[12], f, k1;
        ASSERT_EQ(Solve(p, cam, model, f, k1), 0) << c.a0;
        EXPECT_NEAR(f, c.f, 1e-6 * c.f) << c.a0;
        EXPECT_NEAR(k1, 0.0, 1e-9) << c.a0;
        // The model is 3 x 4: rotation in the first three columns, translation in the fourth.
        // Indices 3, 7 and 11 are therefore skipped here and checked on their own.
        const int rIndex[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(model[rIndex[i]], cam.r[i], 1e-7) << c.a0 << " r" << i;
        EXPECT_NEAR(model[3], c.tx, 1e-9) << c.a0;
        EXPECT_NEAR(model[7], c.ty, 1e-9) << c.a0;
        EXPECT_NEAR(model[11], c.tz, 1e-7) << c.a0;

        // Tz alone from the known focal length picks the right sign variant.
        double modelTz[12], cx = cam.cx, cy = cam.cy, fixedF = c.f, fixedK = 0;
        ASSERT_EQ(TsaiCalibrate(static_cast<int>(p.X.size()), p.X.data(), p.Y.data(), p.Z.data(), p.x.data(),
                                p.y.data(), 1.0, 1.0, cx, cy, fixedF, fixedK, modelTz, 0),
                  0);
        EXPECT_NEAR(modelTz[11], c.tz, 1e-7) << c.a0;
        // On a flat target r[2] enters no image point, so its sign has to follow from the other
        // entries and shows which variant was taken.
        EXPECT_NEAR(modelTz[2], cam.r[2], 1e-7) << c.a0;
    }
}

TEST(CalibTsai, DegeneratePointsWriteNothing) {
    // All points on one world line: the alignment system is singular.
    Pairs p;
    // Y stays 0 while X runs from 0 to 0.09, so a regressor multiplied by Y is a column of zeros.
    for (int i = 0; i < 10; ++i) {
        p.X.push_back(0.01 * i);
        p.Y.push_back(0.0);
        p.Z.push_back(0.0);
        p.x.push_back(300 + 10 * i);
        p.y.push_back(240);
    }
    Camera cam;
    double model[12];
    // 42 marks untouched entries, so even a partial write before the failure would show.
    for (double& m : model)
        m = 42;
    double f, k1;
    EXPECT_EQ(Solve(p, cam, model, f, k1), -2);
    for (double m : model)
        EXPECT_EQ(m, 42);
    // 1.0 is the starting value Solve assigned, not a result.
    EXPECT_EQ(f, 1.0);
}

TEST(CalibTsai, AgreesWithOpenCvCalibrateCamera) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    Camera cam(0.35, 0.3, -0.8, 0.012, -0.008, 0.55, 1100);
    // Both solvers get this one noisy set, so the comparison does not depend on separate noise
    // draws.
    const Pairs p = Project(cam, 0.05, 11);
    double model[12], f, k1;
    ASSERT_EQ(Solve(p, cam, model, f, k1), 0);

    CScratchFolder folder;
    if (FILE* out = std::fopen(folder.File("pairs.txt").c_str(), "w")) {
        for (size_t i = 0; i < p.X.size(); ++i)
            std::fprintf(out, "%.17g %.17g %.17g %.17g\n", p.X[i], p.Y[i], p.x[i], p.y[i]);
        std::fclose(out);
    }
    // One view, principal point fixed, square pixels, no distortion: f, R and t.
    std::istringstream in(RunPythonScript(folder, R"(
import sys
import numpy as np
import cv2
d = np.loadtxt(sys.argv[1] + '/pairs.txt')
obj = np.column_stack([d[:, 0], d[:, 1], np.zeros(len(d))]).astype(np.float32)
img = d[:, 2:4].astype(np.float32)
K = np.array([[1000, 0, 319.5], [0, 1000, 239.5], [0, 0, 1]], np.float64)
flags = (cv2.CALIB_USE_INTRINSIC_GUESS | cv2.CALIB_FIX_PRINCIPAL_POINT | cv2.CALIB_FIX_ASPECT_RATIO |
         cv2.CALIB_ZERO_TANGENT_DIST | cv2.CALIB_FIX_K1 | cv2.CALIB_FIX_K2 | cv2.CALIB_FIX_K3)
rms, K, dist, rv, tv = cv2.calibrateCamera([obj], [img], (640, 480), K, np.zeros(5), flags=flags)
R, _ = cv2.Rodrigues(rv[0])
print(' '.join(repr(float(v)) for v in [K[0, 0]] + list(R.ravel()) + list(tv[0].ravel())))
)",
                                          ""));
    // Index 0 is the focal length, 1 to 9 the rotation row by row, 10 to 12 the translation. A
    // script that fails prints fewer numbers, and the read then ends the test.
    double reference[13];
    for (double& v : reference)
        ASSERT_TRUE(in >> v);
    // Tsai's linear solution against the reference's non-linear one on points with 0.05 px noise.
    EXPECT_NEAR(f, reference[0], 0.01 * reference[0]);
    const int rIndex[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(model[rIndex[i]], reference[1 + i], 0.01) << i;
    EXPECT_NEAR(model[3], reference[10], 0.0005);
    EXPECT_NEAR(model[7], reference[11], 0.0005);
    EXPECT_NEAR(model[11], reference[12], 0.01 * reference[12]);
}

TEST(CalibTsai, PointMapsOfTheOlderRecord) {
    // Slots 12 and 13 hold the point 320, 240. With slot 14 at 0 a point away from it must come
    // back unchanged.
    double d[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 320, 240, 0, 1};
    double x = 100, y = 50;
    RadialUndistortPoint(d, x, y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    // Now slot 14 is not 0, but the point 320, 240 has radius 0 and must still stay put.
    d[14] = 1e-6;
    x = 320, y = 240;
    RadialUndistortPoint(d, x, y);
    EXPECT_EQ(x, 320);
    EXPECT_EQ(y, 240);
    // Subtract slots 4 and 5, scale by slots 0 and 3, add slots 6 and 7: (11 - 10) * 2 + 5 = 7 and
    // (22 - 20) * 3 + 6 = 12.
    double affine[16] = {2, 0, 0, 3, 10, 20, 5, 6, 0, 0, 0, 0, 0, 0, 0, 1};
    x = 11, y = 22;
    BackProjectToPlane(affine, true, x, y);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 12);
}

// The centre search against cameras OpenCV projects (a 9 x 9 dot target, strong barrel distortion:
// without distortion the alignment fits every centre exactly and nothing can be searched). numpy
// repeats the search step by step (the same costs, least-squares parabolas and vertices), and on a
// well-conditioned view the found centre is the camera's principal point. The search is one pass
// per axis: the y pass runs with the starting x, and its cost is far from a parabola in y (v enters
// the regressors, not the target), so on other views y can miss by tens of pixels.
TEST(CalibTsai, CentreSearchAgainstKnownCameras) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    struct Case {
        double cx, cy, f, rx, ry, rz, tx, ty, tz, startX;
        // Set for the view whose result is also held against the real camera; the other two are
        // compared with numpy alone.
        bool conditioned;
    } cases[] = {
        {61.5, 131.0, 250, -0.45, 0.25, -1.1, -0.008, 0.015, 0.5, 66.5, true},
        {82.0, 97.0, 300, 0.35, -0.3, 0.4, 0.01, -0.012, 0.6, 80, false},
        {100.0, 70.0, 320, 0.3, 0.4, 2.2, 0.012, 0.01, 0.7, 80, false},
    };
    for (const Case& c : cases) {
        CScratchFolder folder;
        // Ten numbers of at most 24 characters, nine spaces and the terminator need 250 bytes.
        char args[256];
        std::snprintf(args, sizeof args, "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", c.cx,
                      c.cy, c.f, c.rx, c.ry, c.rz, c.tx, c.ty, c.tz, c.startX);
        std::istringstream in(RunPythonScript(folder, R"(
import sys
import numpy as np
import cv2
cx, cy, f, rx, ry, rz, tx, ty, tz, sx = map(float, sys.argv[2:12])
g = np.mgrid[-4:5, -4:5].reshape(2, -1).T * 0.03
obj = np.column_stack([g, np.zeros(len(g))])
K = np.array([[f, 0, cx], [0, f, cy], [0, 0, 1]])
img, _ = cv2.projectPoints(obj, np.array([rx, ry, rz]), np.array([tx, ty, tz]), K,
                           np.array([-0.3, 0, 0, 0, 0.0]))
img = img.reshape(-1, 2)
X, Y = obj[:, 0], obj[:, 1]
def cost(ccx, ccy):
    u = img[:, 0] - ccx
    v = img[:, 1] - ccy
    A = np.column_stack([v * X, v * Y, v, -u * X, -u * Y])
    return float(np.sum((u - A @ (np.linalg.pinv(A) @ u)) ** 2))
def vertex(d, c):
    p = np.polyfit(d, c, 2)
    return -p[1] / (2 * p[0])
d = np.arange(0, 201, 20.0)
fy = vertex(d, [cost(sx, e) for e in d])
d = np.arange(0, 161, 16.0)
fx = vertex(d, [cost(e, fy) for e in d])
print(repr(float(fx)), repr(float(fy)))
for (X, Y, _), (x, y) in zip(obj, img):
    print(repr(float(X)), repr(float(Y)), repr(float(x)), repr(float(y)))
)",
                                              args));
        // The first output line is the script's centre; the rest are the projected points, so both
        // searches run on the same data.
        double refX, refY;
        ASSERT_TRUE(in >> refX >> refY) << c.cx;
        Pairs p;
        double X, Y, x, y;
        while (in >> X >> Y >> x >> y) {
            p.X.push_back(X);
            p.Y.push_back(Y);
            p.Z.push_back(0);
            p.x.push_back(x);
            p.y.push_back(y);
        }
        ASSERT_EQ(p.X.size(), 81u) << c.cx;
        // cx must start at the value the script got as sx, because the y pass depends on it.
        double cx = c.startX, cy = 100, f = 1, k1 = 0, model[12];
        ASSERT_EQ(TsaiCalibrate(81, p.X.data(), p.Y.data(), p.Z.data(), p.x.data(), p.y.data(), 1.0, 1.0, cx,
                                cy, f, k1, model, tsai_flags::kSearchCentre | tsai_flags::kFocalK1Tz),
                  0);
        // The floor of 1.0 keeps the tolerance from shrinking to nothing near coordinate 0: it is
        // 1.31e-4 at 131 but 1e-6 at 0.2.
        EXPECT_NEAR(cx, refX, 1e-6 * std::max(1.0, std::fabs(refX))) << c.cx;
        EXPECT_NEAR(cy, refY, 1e-6 * std::max(1.0, std::fabs(refY))) << c.cx;
        if (c.conditioned) {
            // Looser than the numpy check, since a parabola through samples 16 or 20 pixels apart
            // only approximates the true centre.
            EXPECT_NEAR(cx, c.cx, 1.5);
            EXPECT_NEAR(cy, c.cy, 1.5);
            EXPECT_NEAR(f, c.f, 0.05 * c.f);
            EXPECT_LT(k1, 0.0); // barrel
            std::printf("centre (%.3f, %.3f) f %.2f k1 %.3g T (%.4f %.4f %.4f)\n", cx, cy, f, k1, model[3],
                        model[7], model[11]);
            EXPECT_NEAR(model[3], c.tx, 0.003);
            EXPECT_NEAR(model[7], c.ty, 0.003);
            EXPECT_NEAR(model[11], c.tz, 0.05 * c.tz);
        }
    }
}
