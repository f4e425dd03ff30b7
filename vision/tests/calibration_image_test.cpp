#include "imaging/calib/transform.h"
#include "imaging/tests/python_oracle.h"
#include "vision/calibration/camera_model.h"
#include "vision/calibration/image_calibration.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <vector>

namespace {

// A dot target on the plane z = 0 seen by a known tilted camera with radial distortion, rendered
// at 16x16 samples per pixel and box-averaged so every dot has sub-pixel truth.
struct DotTarget {
    CameraParams truth;
    double spacing = 0.01, radius = 0.0015;
    TestImage image{640, 480, 210};

    // scale: the world scale of the scene (target and distance together).
    explicit DotTarget(double scale = 1.0) {
        spacing *= scale;
        radius *= scale;
        const double a[3] = {0.2, 0.3, 0.4};
        for (int i = 0; i < 3; ++i)
            truth.angles[i] = a[i];
        RotationFromAngles(truth.angles, truth.rotation);
        truth.focal = 0.012;
        truth.k = 1500;
        // Looking at a point near the target's origin from 0.45 m along the optical axis.
        const double D = 0.45 * scale;
        truth.position[0] = D * truth.rotation[2][0] + 0.004 * scale;
        truth.position[1] = D * truth.rotation[2][1] - 0.003 * scale;
        truth.position[2] = D * truth.rotation[2][2];
    }

    // The pixel where the world point (X, Y) is seen.
    void Project(double X, double Y, double& x, double& y) const {
        const double d[3] = {truth.position[0] - X, truth.position[1] - Y, truth.position[2]};
        double c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = truth.rotation[k][0] * d[0] + truth.rotation[k][1] * d[1] + truth.rotation[k][2] * d[2];
        double u = truth.focal * c[0] / c[2], v = truth.focal * c[1] / c[2];
        CTransform::RadialInverse2D(truth.k, u, v); // the lens pulls the ideal point in
        x = truth.centre[0] - u / truth.pixel;
        y = truth.centre[1] + v / truth.pixel;
    }

    // Dots of a regular 9 x 9 grid, (i, j) in -4..4 spacings, that the filter keeps.
    void Render(const std::function<bool(int, int)>& keep = [](int, int) { return true; }) {
        RenderHalfSteps([&](int i2, int j2) { return i2 % 2 == 0 && j2 % 2 == 0 && keep(i2 / 2, j2 / 2); });
    }

    // The maker's target: the grid, half-spaced dots along the centre row and column with one left
    // out on each (at +3 half steps in x, +1 in y), and marker dots for the size code.
    void RenderMakerTarget(int code) {
        static const int kMarkers[4][2] = {{3, 3}, {-3, 3}, {-3, -3}, {3, -3}};
        RenderHalfSteps([&](int i2, int j2) {
            if (i2 % 2 == 0 && j2 % 2 == 0)
                return true;
            if (j2 == 0)
                return i2 != 3;
            if (i2 == 0)
                return j2 != 1;
            for (int k = 0; k < 4; ++k)
                if ((code >> k & 1) && i2 == kMarkers[k][0] && j2 == kMarkers[k][1])
                    return true;
            return false;
        });
    }

    // Dots wherever the filter says, at (i2, j2) half spacings, both in -8..8.
    void RenderHalfSteps(const std::function<bool(int, int)>& dotAt) {
        bool table[17][17];
        for (int j2 = -8; j2 <= 8; ++j2)
            for (int i2 = -8; i2 <= 8; ++i2)
                table[j2 + 8][i2 + 8] = dotAt(i2, j2);
        const uint8_t light = 210, dark = 40;
        const double half = spacing / 2;
        auto inDot = [&](double x, double y) {
            double X, Y;
            ImageToWorld(truth, x, y, 0, X, Y);
            const int i = static_cast<int>(std::lround(X / half)),
                      j = static_cast<int>(std::lround(Y / half));
            if (std::abs(i) > 8 || std::abs(j) > 8 || !table[j + 8][i + 8])
                return 1e9;
            return std::hypot(X - i * half, Y - j * half);
        };
        const double margin = radius * 0.55; // about three pixels
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                // Pixels clear of every dot edge need no samples.
                if (inDot(x, y) > radius + margin) {
                    image.at(x, y) = light;
                    continue;
                }
                int inside = 0;
                for (int sy = 0; sy < 16; ++sy)
                    for (int sx = 0; sx < 16; ++sx)
                        inside += inDot(x - 0.5 + (sx + 0.5) / 16, y - 0.5 + (sy + 0.5) / 16) <= radius;
                image.at(x, y) = static_cast<uint8_t>(std::lround(light - (light - dark) * inside / 256.0));
            }
    }

    CalibrationImage View() const {
        CalibrationImage v;
        v.rows = image.rows.data();
        v.x1 = int16_t(image.width - 1);
        v.y1 = int16_t(image.height - 1);
        return v;
    }

    CTransform GridTransform() const {
        CTransform t;
        t.id = 3;
        t.units = 2; // millimetres
        t.transformLevel = 3;
        t.ApplyTransformLevel();
        t.scaleActive = false;
        t.UpdateScaledValues();
        t.calibrationMode = CTransform::ModeRegularGrid;
        t.gridSpacingBase = spacing;
        const double world[3][2] = {{0, 0}, {spacing, 0}, {0, spacing}};
        for (int i = 0; i < 3; ++i)
            Project(world[i][0], world[i][1], t.referencePoints[2 * i], t.referencePoints[2 * i + 1]);
        return t;
    }

    CameraParams Camera() const {
        CameraParams c;
        c.width = image.width;
        c.height = image.height;
        c.pixel = truth.pixel;
        c.centre[0] = truth.centre[0];
        c.centre[1] = truth.centre[1];
        return c;
    }
};

const DotTarget& FullTarget() {
    static DotTarget* target = [] {
        auto* t = new DotTarget;
        t->Render();
        return t;
    }();
    return *target;
}

} // namespace

// Every dot centre of the grid maps back to its world position within a tenth of a pixel.
void ExpectEveryDotMapsBack(const DotTarget& target, const CTransform& t) {
    EXPECT_TRUE(t.calibrated);
    EXPECT_EQ(t.pointCount, 81);
    EXPECT_LT(t.maxError, 0.2);
    EXPECT_NEAR(t.focalLength, target.truth.focal, 0.01 * target.truth.focal);
    EXPECT_NEAR(t.distortionK, target.truth.k, 0.1 * target.truth.k);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(t.cameraPosition[i], target.truth.position[i], 0.01 * target.truth.position[2]) << i;
    for (int j = -4; j <= 4; ++j)
        for (int i = -4; i <= 4; ++i) {
            const double X = i * target.spacing, Y = j * target.spacing;
            double x, y, xn, yn, wx, wy;
            target.Project(X, Y, x, y);
            target.Project(X + target.spacing, Y, xn, yn);
            // World millimetres per pixel here, to state the error in pixels.
            const double mmPerPixel = target.spacing * 1000 / std::hypot(xn - x, yn - y);
            ASSERT_TRUE(t.PixelToWorld(x, y, &wx, &wy));
            EXPECT_LT(std::hypot(wx - X * 1000, wy - Y * 1000) / mmPerPixel, 0.1) << i << "," << j;
        }
}

TEST(CalibrationImage, RegularGridCalibratesAndMapsEveryDotBack) {
    const DotTarget& target = FullTarget();
    CTransform t = target.GridTransform();
    CalibrationSolver solver(t, target.Camera());
    ASSERT_EQ(solver.Calibrate(target.View()), 0);
    ExpectEveryDotMapsBack(target, t);
}

TEST(CalibrationImage, MakerTargetReadsItsSpacingAndAxes) {
    // Code 3 (markers on the first two diagonals) is a 5 mm target; the scene is scaled to it.
    DotTarget target(0.5);
    target.RenderMakerTarget(3);
    CTransform t = target.GridTransform();
    t.calibrationMode = CTransform::ModeZorTarget;
    t.gridSpacingBase = 0.02; // read from the target instead
    CalibrationSolver solver(t, target.Camera());
    ASSERT_EQ(solver.Calibrate(target.View()), 0);
    EXPECT_EQ(t.targetCode, 3);
    EXPECT_DOUBLE_EQ(t.gridSpacingBase, 0.005);
    EXPECT_EQ(solver.camera.cellCount, 81);
    ExpectEveryDotMapsBack(target, t);

    // Without markers the size is unknown.
    DotTarget blank(0.5);
    blank.RenderMakerTarget(0);
    CTransform u = t;
    u.calibrated = false;
    CalibrationSolver again(u, blank.Camera());
    EXPECT_EQ(again.Calibrate(blank.View()), 3);
    EXPECT_FALSE(u.calibrated);
}

TEST(CalibrationImage, LightDotsOnDarkAreFoundInTheSecondPass) {
    DotTarget target;
    target.image.pixels = FullTarget().image.pixels; // same size: the row table stays valid
    for (uint8_t& p : target.image.pixels)
        p = static_cast<uint8_t>(255 - p);
    CTransform t = target.GridTransform();
    CalibrationSolver solver(t, target.Camera());
    ASSERT_EQ(solver.Calibrate(target.View()), 0);
    EXPECT_TRUE(solver.settings.reversePolarity);
    EXPECT_EQ(t.pointCount, 81);
    EXPECT_LT(t.maxError, 0.2);
}

TEST(CalibrationImage, LevelChoiceAndDotHelpers) {
    // Best counts at 2000, 2500 and 5000: mean index 6 (level 3000), highest best level below: 2500.
    int counts[19] = {};
    counts[4] = counts[5] = counts[10] = 60;
    counts[6] = 40;
    EXPECT_EQ(ChooseThresholdLevel(counts, 60), 2500);
    int single[19] = {};
    single[18] = 30;
    EXPECT_EQ(ChooseThresholdLevel(single, 30), 9000);

    CTransform t;
    CalibrationSolver solver(t, CameraParams());
    const double dots[3][2] = {{50, 50}, {10, 10}, {90, 90}};
    for (int i = 0; i < 3; ++i) {
        solver.work.dots[i][0] = dots[i][0];
        solver.work.dots[i][1] = dots[i][1];
    }
    EXPECT_EQ(solver.FindNearestDot(0, 0), -1); // no dots yet
    solver.camera.dotCount = 3;
    int list[3] = {0, 1, 2};
    solver.SortDotsAlongLine(list, 3);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 0);
    EXPECT_EQ(list[2], 2);
    EXPECT_EQ(solver.FindNearestDot(30, 30), 0); // equally near 0 and 1: the first in the table wins
    EXPECT_EQ(solver.FindNearestDot(30, 30, 0), 1);
}

TEST(CalibrationImage, TooFewDotsOrNoGridGive7) {
    DotTarget few;
    few.Render([](int i, int j) { return i >= -2 && i <= 2 && j >= -1 && j <= 1; }); // 15 dots
    CTransform t = few.GridTransform();
    const CTransform before(t);
    CalibrationSolver solver(t, few.Camera());
    EXPECT_EQ(solver.Calibrate(few.View()), 7);
    EXPECT_FALSE(t.calibrated);
    EXPECT_EQ(t.distortionK, before.distortionK);

    // Reference points that fall on one dot identify no grid.
    const DotTarget& target = FullTarget();
    CTransform same = target.GridTransform();
    for (int i = 2; i < 6; ++i)
        same.referencePoints[i] = same.referencePoints[i % 2];
    CalibrationSolver again(same, target.Camera());
    EXPECT_EQ(again.Calibrate(target.View()), 7);
}

TEST(CalibrationImage, RefusedModesAndTransforms) {
    const DotTarget& target = FullTarget();
    struct Case {
        int mode, id, result;
    } cases[] = {{0, 3, 5}, {CTransform::ModePointPairs, 3, 5}, {CTransform::ModeRegularGrid, -1, 6}};
    for (const Case& c : cases) {
        CTransform t = target.GridTransform();
        t.calibrationMode = c.mode;
        t.id = static_cast<int16_t>(c.id);
        CalibrationSolver solver(t, target.Camera());
        EXPECT_EQ(solver.Calibrate(target.View()), c.result) << c.mode;
    }
    // A dot spacing outside 1 µm .. 1000 km, or not a number, fails the spacing check; reference
    // points that are not numbers find no grid. Nothing of the model is written either way.
    const double nan = std::nan("");
    struct Bad {
        double spacing, reference;
        int result;
    } bad[] = {{0.0000001, 0, 3}, {nan, 0, 3}, {0.01, nan, 7}};
    for (const Bad& b : bad) {
        CTransform t = target.GridTransform();
        t.gridSpacingBase = b.spacing;
        if (std::isnan(b.reference))
            t.referencePoints[0] = t.referencePoints[3] = b.reference;
        const CTransform before(t);
        CalibrationSolver solver(t, target.Camera());
        EXPECT_EQ(solver.Calibrate(target.View()), b.result) << b.spacing;
        EXPECT_FALSE(t.calibrated);
        EXPECT_EQ(t.focalLength, before.focalLength);
        EXPECT_EQ(t.distortionK, before.distortionK);
        EXPECT_EQ(t.cameraPosition[2], before.cameraPosition[2]);
    }
}

TEST(CalibrationImage, AgreesWithOpenCvCalibrateCamera) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    const DotTarget& target = FullTarget();
    CTransform t = target.GridTransform();
    CalibrationSolver solver(t, target.Camera());
    ASSERT_EQ(solver.Calibrate(target.View()), 0);

    // The same identified dots: pixel positions back from sensor coordinates, world in metres.
    CScratchFolder folder;
    if (FILE* out = std::fopen(folder.File("points.txt").c_str(), "w")) {
        const CameraParams c = target.Camera();
        for (int i = 0; i < solver.work.image.count; ++i)
            std::fprintf(out, "%.17g %.17g %.17g %.17g\n", double(solver.work.world.points[i].x),
                         double(solver.work.world.points[i].y),
                         c.centre[0] + solver.work.image.points[i].x / c.pixel,
                         c.centre[1] - solver.work.image.points[i].y / c.pixel);
        std::fclose(out);
    }
    std::istringstream in(RunPythonScript(folder, R"(
import sys
import numpy as np
import cv2
d = np.loadtxt(sys.argv[1] + '/points.txt')
obj = np.column_stack([d[:, 0], d[:, 1], np.zeros(len(d))]).astype(np.float32)
img = d[:, 2:4].astype(np.float32)
K = np.array([[1600, 0, 319.5], [0, 1600, 239.5], [0, 0, 1]], np.float64)
flags = (cv2.CALIB_USE_INTRINSIC_GUESS | cv2.CALIB_FIX_PRINCIPAL_POINT | cv2.CALIB_FIX_ASPECT_RATIO |
         cv2.CALIB_ZERO_TANGENT_DIST | cv2.CALIB_FIX_K2 | cv2.CALIB_FIX_K3)
rms, K, dist, rv, tv = cv2.calibrateCamera([obj], [img], (640, 480), K, np.zeros(5), flags=flags)
R, _ = cv2.Rodrigues(rv[0])
centre = -R.T @ tv[0].ravel()
H, _ = cv2.findHomography(obj[:, :2], img)
print(' '.join(repr(float(v)) for v in [K[0, 0], dist.ravel()[0]] + list(R.ravel()) + list(centre) +
      list((H / H[2, 2]).ravel())))
)",
                                          ""));
    double ref[2 + 9 + 3 + 9];
    for (double& v : ref)
        ASSERT_TRUE(in >> v);
    const double pixel = target.truth.pixel;
    // Focal length in pixels within 1 %; our distortion undoes the lens on the observed point,
    // OpenCV's applies it to the ideal one: to first order k1 = -k f².
    EXPECT_NEAR(t.focalLength / pixel, ref[0], 0.01 * ref[0]);
    const double k1 = -t.distortionK * t.focalLength * t.focalLength;
    EXPECT_NEAR(k1, ref[1], 0.1 * std::fabs(ref[1]));
    // OpenCV's camera axes are ours with y and z turned round.
    const double sign[3] = {1, -1, -1};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(sign[r] * t.rotation[r][c], ref[2 + 3 * r + c], 0.01) << r << c;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(t.cameraPosition[i], ref[11 + i], 0.001) << i;
    // The homography of the plane: every world point maps to the pixel our transform gives it,
    // within the distortion that the homography leaves out.
    for (int i = 0; i < solver.work.image.count; i += 7) {
        const double X = solver.work.world.points[i].x, Y = solver.work.world.points[i].y;
        const double* H = ref + 14;
        const double w = H[6] * X + H[7] * Y + H[8];
        const double hx = (H[0] * X + H[1] * Y + H[2]) / w, hy = (H[3] * X + H[4] * Y + H[5]) / w;
        double x, y;
        ASSERT_TRUE(t.WorldToPixel(X * 1000, Y * 1000, &x, &y));
        EXPECT_LT(std::hypot(hx - x, hy - y), 3.0) << i;
    }
}

TEST(CalibrationLineArray, RegularRunAroundTheMiddle) {
    CTransform t;
    t.id = 2;
    t.calibrationMode = CTransform::ModeLineArray;
    CalibrationSolver solver(t, CameraParams());
    const double spacings[6] = {50, 50, 51, 49, 90, 50};
    double x = 100;
    solver.work.dots[0][0] = x;
    for (int i = 0; i < 6; ++i)
        solver.work.dots[i + 1][0] = x += spacings[i];
    solver.camera.dotCount = 7;
    ASSERT_TRUE(solver.FindLineArray());
    ASSERT_EQ(solver.work.image.count, 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(solver.work.image.points[i].x, float(solver.work.dots[i][0]));
    EXPECT_EQ(solver.work.world.count, 0);

    // Four bars are not a line array.
    solver.camera.dotCount = 4;
    EXPECT_FALSE(solver.FindLineArray());
}

TEST(CalibrationLineArray, SpacingGivesTheScale) {
    const double pixel = 7.4e-6;
    PointList bars;
    for (int i = 0; i < 6; ++i)
        bars.Add(50 * i * pixel, 0);
    struct Case {
        int scaleMode;
        double ratio;
    } cases[] = {{3, 0.1}, {1, 1.0}};
    for (const Case& c : cases) {
        CTransform t;
        t.scaleModeX = c.scaleMode;
        t.linePitch = 5;
        t.scaleRatio = 1.0;
        t.scaleRatioYFollows = true;
        double variance = -1;
        ASSERT_EQ(bars.SpacingStatistics(variance, c.scaleMode == 3 ? &t : nullptr, pixel), 0);
        EXPECT_NEAR(variance, 0, 1e-20);
        EXPECT_NEAR(t.scaleRatio, c.ratio, 1e-6) << c.scaleMode;
    }
    PointList three;
    for (int i = 0; i < 3; ++i)
        three.Add(i, 0);
    double variance = 42;
    EXPECT_EQ(three.SpacingStatistics(variance, nullptr, pixel), -2);
    EXPECT_EQ(variance, 42);
}

TEST(CalibrationLineArray, DistortionAlongTheLineIsRecovered) {
    // Bars equally spaced in the world, seen through a distortion along x only.
    const double pixel = 7.4e-6, k = 3000;
    CTransform t;
    t.id = 2;
    t.calibrationMode = CTransform::ModeLineArray;
    t.scaleModeX = 3;
    t.linePitch = 5;
    CalibrationSolver solver(t, CameraParams());
    solver.camera.pixel = pixel;
    for (int i = -20; i <= 20; ++i) {
        double u = 40 * i * pixel;
        CTransform::RadialInverse1D(k, u);
        solver.work.image.Add(u, 0);
    }
    solver.SolveLineArray();
    EXPECT_TRUE(t.calibrated);
    EXPECT_FALSE(t.perspectiveOn);
    EXPECT_NEAR(t.distortionK, k, 0.01 * k);
    EXPECT_NEAR(t.scaleRatio, 5.0 / 40, 1e-4);
    EXPECT_LT(t.rmsError, 0.01);
}

TEST(CalibrationLineArray, BarImageCalibratesDistortionAndScale) {
    // A line sensor 1024 pixels wide looking at bars 5 mm apart, 40 pixels apart at the centre,
    // through a lens that distorts along the line.
    const int width = 1024, height = 120;
    const double pixel = 7.4e-6, k = 400, pitchPixels = 40, barPixels = 12;
    const double centre = (width - 1) / 2.0;
    TestImage image(width, height, 200);
    // Ideal (undistorted) offset from the centre of a pixel position.
    auto ideal = [&](double x) {
        double u = (x - centre) * pixel;
        CTransform::RadialForward1D(k, u);
        return u / pixel;
    };
    for (int x = 0; x < width; ++x) {
        int inside = 0;
        for (int s = 0; s < 16; ++s) {
            const double u = ideal(x - 0.5 + (s + 0.5) / 16) + 3.0; // bars off the centre by 3 px
            const double phase = u / pitchPixels - std::floor(u / pitchPixels + 0.5);
            inside += std::fabs(phase * pitchPixels) <= barPixels / 2;
        }
        const uint8_t grey = static_cast<uint8_t>(std::lround(200 - 160 * inside / 16.0));
        for (int y = 0; y < height; ++y)
            image.at(x, y) = grey;
    }
    CTransform t;
    t.id = 2;
    t.calibrationMode = CTransform::ModeLineArray;
    t.transformLevel = 2;
    t.ApplyTransformLevel();
    t.scaleActive = true;
    t.scaleModeX = 3;
    t.linePitch = 5;
    CameraParams camera;
    camera.width = width;
    camera.height = height;
    camera.centre[0] = centre;
    camera.centre[1] = (height - 1) / 2.0;
    camera.pixel = pixel;
    CalibrationSolver solver(t, camera);
    CalibrationImage view;
    view.rows = image.rows.data();
    view.x1 = width - 1;
    view.y1 = height - 1;
    ASSERT_EQ(solver.Calibrate(view), 0);
    EXPECT_TRUE(t.calibrated);
    EXPECT_FALSE(t.perspectiveOn);
    EXPECT_GE(t.pointCount, 20);
    EXPECT_NEAR(t.distortionK, k, 0.05 * k);
    EXPECT_NEAR(t.scaleRatio, 5.0 / pitchPixels, 0.002 * 5.0 / pitchPixels);
    EXPECT_LT(t.rmsError, 0.1);
    // Bar centres, distorted into the image, map to world positions one pitch apart.
    double previous = 0;
    for (int i = -10; i <= 10; ++i) {
        double u = (i * pitchPixels - 3.0) * pixel;
        CTransform::RadialInverse1D(k, u);
        double wx, wy;
        ASSERT_TRUE(t.PixelToWorld(centre + u / pixel, 50, &wx, &wy));
        if (i > -10) {
            EXPECT_NEAR(wx - previous, 5.0, 0.0125) << i; // a tenth of a pixel
        }
        previous = wx;
    }
}
