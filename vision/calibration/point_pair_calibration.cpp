#include "vision/calibration/point_pair_calibration.h"

#include "imaging/calib/transform.h"
#include "imaging/calib_solver/tsai_calibration.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "vision/calibration/camera_model.h"

#include <cmath>
#include <vector>

namespace {
constexpr int kMaxPairs = 100;
} // namespace

int LoadCameraForPoints(CameraParams& camera) {
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (!driver)
        return 1;
    camera.width = driver->m_width;
    camera.height = driver->m_height;
    camera.centre[0] = (camera.width - 1) / 2.0;
    camera.centre[1] = (camera.height - 1) / 2.0;
    const int slot = FindNewestImageWithResult(-3, 63);
    if (slot < 0)
        return 1;
    // Only the camera values are needed: the image's use ends at once.
    ReleaseImageSlotUse(slot);
    float w = 0, h = 0;
    driver->GetPixelPitch(&w, &h);
    camera.pixel = (static_cast<double>(w) + h) / 2;
    return 0;
}

int CalibrateFromPointPairs(CTransform* transform, int count, const CShapePoint* world, const CShapePoint* image,
                            const CameraParams& cameraIn) {
    if (!transform || transform->id == -1)
        return -1;
    const CTransform entry(*transform);
    transform->calibrationMode = CTransform::ModePointPairs;
    transform->calibrated = false;
    CameraParams camera = cameraIn;
    camera.spacing = transform->gridSpacingBase;
    // More pairs than the work lists hold are left out, as the lists would.
    const int n = count < 0 ? 0 : (count > kMaxPairs ? kMaxPairs : count);
    camera.dotCount = n;
    if (n < 5 || !world || !image)
        return -2;

    // World units to metres; the caller's points stay as they are.
    const double divisor = transform->unitFactor * (transform->scaleActive ? transform->scaleRatio : 1.0);
    std::vector<double> X(n), Y(n), Z(n, 0.0), u(n), v(n);
    std::vector<TargetPoint> points(n);
    for (int i = 0; i < n; ++i) {
        X[i] = world[i].x / divisor;
        Y[i] = world[i].y / divisor;
        u[i] = image[i].x;
        v[i] = image[i].y;
        points[i].X = X[i];
        points[i].Y = Y[i];
        ToSensorCoordinates(camera, u[i], v[i], points[i].xs, points[i].ys);
    }

    double cx = camera.centre[0], cy = camera.centre[1], focal = 1.0, k1 = 0.0, model[12];
    if (TsaiCalibrate(n, X.data(), Y.data(), Z.data(), u.data(), v.data(), 1.0, 1.0, cx, cy, focal, k1, model,
                      tsai_flags::kFocalK1Tz) != 0) {
        // No camera follows from these pairs: the transform stays as it was.
        *transform = entry;
        return -2;
    }
    double r[3][3], t[3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            r[i][j] = model[4 * i + j];
        t[i] = model[4 * i + 3];
    }
    // Camera axes of the model differ from the image solver's in the sign of the two last rows.
    for (int j = 0; j < 3; ++j) {
        r[1][j] = -r[1][j];
        r[2][j] = -r[2][j];
    }
    camera.angles[0] = std::atan2(r[2][0], -r[2][1]);
    camera.angles[1] = std::atan2(std::sqrt(r[0][2] * r[0][2] + r[1][2] * r[1][2]), r[2][2]);
    camera.angles[2] = std::atan2(r[0][2], r[1][2]);
    RotationFromAngles(camera.angles, camera.rotation);
    // The camera centre in world coordinates, -Rᵀt of the fitted model.
    for (int i = 0; i < 3; ++i)
        camera.position[i] = -(model[i] * t[0] + model[4 + i] * t[1] + model[8 + i] * t[2]);
    camera.focal = camera.pixel * focal;
    camera.k = -(k1 / camera.pixel) / camera.pixel;

    AcceptAndRefine(camera, points, *transform);
    transform->pointCount = n;
    if (!transform->calibrated)
        return 6;
    transform->worldError = divisor * transform->worldErrorBase;
    return 0;
}

int PointCalibrationSolve(CTransform& transform, int count, const CShapePoint* world, const CShapePoint* image) {
    if (transform.id == -1)
        return -1;
    CameraParams camera;
    transform.calibrationMode = CTransform::ModePointPairs;
    transform.calibrated = false;
    if (LoadCameraForPoints(camera) != 0)
        return 1;
    return CalibrateFromPointPairs(&transform, count, world, image, camera);
}
