#pragma once
// Calibration from point pairs a caller supplies: image positions with their known world
// positions on the plane z = 0. Tsai's method gives the first camera estimate, which is then
// checked and refined as for a dot target.

class CShapePoint;
class CTransform;
struct CameraParams;

// The camera values of the newest image's driver (size, principal point, pixel size); 0, or 1
// when there is no driver or no image with a result.
int LoadCameraForPoints(CameraParams& camera);

// 0 calibrated; -1 no transform or the identity; -2 fewer than 5 pairs, or pairs from which no
// camera follows (then the transform is left as it was); 1 no camera; 6 implausible or a residual
// of 10 pixels or more.
int CalibrateFromPointPairs(CTransform* transform, int count, const CShapePoint* world, const CShapePoint* image,
                            const CameraParams& camera);

// The solver the transform calls: the camera from the newest image, then the pairs.
int PointCalibrationSolve(CTransform& transform, int count, const CShapePoint* world, const CShapePoint* image);
