#pragma once
// The pinhole camera being fitted to target points, its plausibility test and its refinement by
// minimising the reprojection error, and the acceptance that writes it into a transform.

#include <vector>

class CTransform;

// The camera model and the run's settings, with their defaults for every run.
struct CameraParams {
    int imageSlot = -1;
    double angles[3] = {10, 10, 10}; // radians; above 9.5: not estimated
    double position[3] = {10, 10, 10};
    double rotation[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double k = 0.0;
    double focal = 0.016; // metres
    int dotCount = 0;
    int cellCount = 0;
    double centre[2] = {319.5, 239.5};
    int height = 480, width = 640;
    double pixel = 7.4e-6;
    double spacing = 0.02;
    double magnification = 1.0;
};

// A target point: world X, Y on the plane z = 0 and its sensor position (metres from the
// principal point, y upward).
struct TargetPoint {
    double X, Y;
    double xs, ys;
};

// R = Rz(a2) · Rx(a1) · Rz(a0).
void RotationFromAngles(const double angles[3], double r[3][3]);
// Sensor coordinates of a pixel for the camera's principal point and pixel size.
void ToSensorCoordinates(const CameraParams& camera, double x, double y, double& xs, double& ys);

// Pose vector: position (3), angles (3), focal / 0.01, k / 10000.
double PoseCost(const double p[8], const std::vector<TargetPoint>& points);
// Polak-Ribière conjugate gradients on the flagged parameters; returns the number of the last
// iteration started (0 when the first line minimisation already meets the tolerance).
int MinimisePose(double tolerance, double p[8], const std::vector<TargetPoint>& points, const bool mask[8],
                 double* finalCost);
// Sum of squared residuals (sensor metres), and the rms and largest residual in pixels.
double ReprojectionError(const double p[8], const std::vector<TargetPoint>& points, double pixel, double& rms,
                         double& largest);
// A pixel through the camera to the plane at height z.
void ImageToWorld(const CameraParams& camera, double x, double y, double z, double& X, double& Y);
// Largest world distance (metres) between the target points and their pixels mapped back.
double WorldError(const CameraParams& camera, const std::vector<TargetPoint>& points);

// Refines a plausible estimate; when every point reprojects within 10 pixels the model goes into
// the transform and it is marked calibrated. True when that happened.
bool AcceptAndRefine(CameraParams& camera, const std::vector<TargetPoint>& points, CTransform& transform);
