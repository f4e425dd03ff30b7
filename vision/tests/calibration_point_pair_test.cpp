/*
 * Synthetic camera views test the point-pair calibration from end to end. A known camera projects
 * a flat grid of world points into pixels, the solver gets the matching lists, and the transform
 * it fills must give back the camera and map the pixels to their world points. Further cases pin
 * the result codes for refused input and what each refusal leaves in the transform. The last two
 * cover the route through the registered solver hook and the minimiser called directly. Camera
 * positions are in metres while world points and transform results are in millimetres, hence the
 * factors of 1000.
 */
#include "imaging/calib/transform.h"
#include "vision/calibration/camera_model.h"
#include "vision/calibration/point_pair_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A camera seen through the transform's own pinhole model, and the pairs it makes of a grid of
// world points given in millimetres.
struct Scene {
    CameraParams camera;
    // Parallel lists: entry i of one belongs to entry i of the other, so both must be filled in
    // the same loop pass.
    std::vector<CShapePoint> world, image;

    // Projects (2 * half + 1) squared points, so the default half of 3 gives 7 x 7 = 49 pairs.
    // Only the pose is set here; focal length, pixel size and centre keep the CameraParams
    // defaults.
    Scene(double a0, double a1, double a2, double px, double py, double pz, double spacingMm, int half = 3) {
        camera.angles[0] = a0;
        camera.angles[1] = a1;
        camera.angles[2] = a2;
        camera.position[0] = px;
        camera.position[1] = py;
        camera.position[2] = pz;
        RotationFromAngles(camera.angles, camera.rotation);
        for (int i = -half; i <= half; ++i)
            for (int j = -half; j <= half; ++j) {
                const double X = spacingMm * i / 1000, Y = spacingMm * j / 1000;
                // Vector from the world point to the camera, in metres; the target lies in the
                // plane z = 0, so its third part is simply pz.
                const double d[3] = {px - X, py - Y, pz};
                double c[3];
                for (int k = 0; k < 3; ++k)
                    c[k] = camera.rotation[k][0] * d[0] + camera.rotation[k][1] * d[1] + camera.rotation[k][2] * d[2];
                // Because d points towards the camera, the projection carries a minus sign on both
                // axes.
                const double xs = -c[0] * camera.focal / c[2], ys = -c[1] * camera.focal / c[2];
                world.emplace_back(static_cast<float>(X * 1000), static_cast<float>(Y * 1000));
                // Sensor y runs upwards and image rows run downwards, so ys is subtracted where xs
                // is added.
                image.emplace_back(static_cast<float>(camera.centre[0] + xs / camera.pixel),
                                   static_cast<float>(camera.centre[1] - ys / camera.pixel));
            }
    }
};

// Millimetre units let PixelToWorld results be compared directly with the scene's world points.
// The id must not be negative, or the solver refuses the transform with -1.
CTransform PerspectiveTransform() {
    CTransform t;
    t.id = 3;
    t.units = 2; // millimetres
    t.transformLevel = 3;
    t.ApplyTransformLevel();
    t.scaleActive = false;
    t.UpdateScaledValues();
    return t;
}

} // namespace

TEST(CalibrationPointPairs, RecoversTheCameraAndMapsPixelsToWorld) {
    struct Case {
        double a0, a1, a2, px, py, pz;
    } cases[] = {{0.3, 0.35, 1.0, 0.05, -0.03, 0.4}, {-1.0, 0.5, -0.4, -0.02, 0.04, 0.6}, {0.2, 0.05, 0.7, 0.01, 0.0, 0.5}};
    for (const Case& c : cases) {
        const Scene scene(c.a0, c.a1, c.a2, c.px, c.py, c.pz, 10.0);
        CTransform t = PerspectiveTransform();
        ASSERT_EQ(CalibrateFromPointPairs(&t, static_cast<int>(scene.world.size()), scene.world.data(),
                                          scene.image.data(), scene.camera),
                  0)
            << c.a0;
        EXPECT_TRUE(t.calibrated);
        EXPECT_EQ(t.calibrationMode, CTransform::ModePointPairs);
        EXPECT_EQ(t.pointCount, 49);
        EXPECT_LT(t.maxError, 0.2) << c.a0;
        // A target seen nearly straight on fixes only focal length over distance (the refinement
        // then holds the focal length); a tilted one fixes both.
        if (c.a1 > 0.1) {
            // These tolerances are in metres: 1 mm for the position and 0.1 mm for the focal
            // length.
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(t.cameraPosition[i], scene.camera.position[i], 1e-3) << c.a0;
            EXPECT_NEAR(t.focalLength, scene.camera.focal, 1e-4) << c.a0;
        }
        for (size_t i = 0; i < scene.world.size(); i += 5) {
            double wx, wy;
            ASSERT_TRUE(t.PixelToWorld(scene.image[i].x, scene.image[i].y, &wx, &wy));
            EXPECT_NEAR(wx, scene.world[i].x, 0.05) << c.a0 << " point " << i;
            EXPECT_NEAR(wy, scene.world[i].y, 0.05) << c.a0 << " point " << i;
        }
    }
}

TEST(CalibrationPointPairs, RefusedInputs) {
    const Scene scene(0.3, 0.35, 1.0, 0.05, -0.03, 0.4, 10.0);
    CTransform t = PerspectiveTransform();
    t.calibrationMode = CTransform::ModeZorTarget;
    // Four pairs are too few, yet the mode has already switched to point pairs when -2 comes back.
    // The collinear case below returns the same code with the mode unchanged.
    EXPECT_EQ(CalibrateFromPointPairs(&t, 4, scene.world.data(), scene.image.data(), scene.camera), -2);
    EXPECT_EQ(t.calibrationMode, CTransform::ModePointPairs);
    EXPECT_EQ(CalibrateFromPointPairs(nullptr, 10, scene.world.data(), scene.image.data(), scene.camera), -1);
    CTransform identity = PerspectiveTransform();
    identity.id = -1;
    EXPECT_EQ(CalibrateFromPointPairs(&identity, 10, scene.world.data(), scene.image.data(), scene.camera), -1);

    // Pairs on one world line: no camera follows, and the transform is left as it was.
    std::vector<CShapePoint> world, image;
    for (int i = 0; i < 10; ++i) {
        world.emplace_back(static_cast<float>(10 * i), 0.0f);
        image.emplace_back(static_cast<float>(100 + 30 * i), 200.0f);
    }
    CTransform before = PerspectiveTransform();
    // Starting from a mode other than point pairs makes an unwanted mode change visible.
    before.calibrationMode = CTransform::ModeZorTarget;
    CTransform line = before;
    EXPECT_EQ(CalibrateFromPointPairs(&line, 10, world.data(), image.data(), scene.camera), -2);
    EXPECT_EQ(line.calibrationMode, before.calibrationMode);
    EXPECT_EQ(line.calibrated, before.calibrated);

    // A target 20 m apart per dot puts the camera hundreds of metres away: implausible.
    const Scene far(0.3, 0.35, 1.0, 0.05, -0.03, 0.4, 10.0);
    // Only the world side is scaled and the pixels stay, so the geometry still fits a camera, but
    // at 0.4 m * 2000 = 800 m.
    std::vector<CShapePoint> huge = far.world;
    for (CShapePoint& p : huge)
        p.Set(p.x * 2000, p.y * 2000);
    CTransform t6 = PerspectiveTransform();
    EXPECT_EQ(CalibrateFromPointPairs(&t6, static_cast<int>(huge.size()), huge.data(), far.image.data(), far.camera),
              6);
    EXPECT_FALSE(t6.calibrated);
}

TEST(CalibrationPointPairs, TheTransformHookRunsTheSolver) {
    // Registered as at start-up; without a camera driver the solver answers 1.
    RegisterPointCalibrationSolver(PointCalibrationSolve);
    const Scene scene(0.3, 0.35, 1.0, 0.05, -0.03, 0.4, 10.0);
    CTransform t = PerspectiveTransform();
    EXPECT_EQ(t.CalibrateFromPoints(static_cast<int>(scene.world.size()), scene.world.data(), scene.image.data()), 1);
    EXPECT_FALSE(t.calibrated);
    // The hook outlives this test, so it is cleared for whatever runs next.
    RegisterPointCalibrationSolver(nullptr);
}

TEST(CalibrationCameraModel, MinimiserHoldsMaskedParameters) {
    const Scene scene(0.3, 0.35, 1.0, 0.05, -0.03, 0.4, 10.0);
    std::vector<TargetPoint> points;
    for (size_t i = 0; i < scene.world.size(); ++i) {
        TargetPoint t{scene.world[i].x / 1000.0, scene.world[i].y / 1000.0, 0, 0};
        ToSensorCoordinates(scene.camera, scene.image[i].x, scene.image[i].y, t.xs, t.ys);
        points.push_back(t);
    }
    // Only the focal length free, started off by 10 %: it comes back, nothing else moves.
    double p[8] = {0.05, -0.03, 0.4, 0.3, 0.35, 1.0, 1.6 * 1.1, 0};
    // The masked entries are compared exactly with this copy, so even a rounding-sized change to
    // one of them fails the test.
    const double start[8] = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
    // True marks a free parameter. The order is position, angles, then focal length at index 6,
    // which starts at 1.76 and must return to 1.6.
    const bool mask[8] = {false, false, false, false, false, false, true, false};
    double cost = -1;
    MinimisePose(1e-12, p, points, mask, &cost);
    for (int i = 0; i < 8; ++i)
        if (i != 6) {
            EXPECT_EQ(p[i], start[i]) << i;
        }
    EXPECT_NEAR(p[6], 1.6, 1e-4);
    EXPECT_LT(cost, 1e-12);
}
