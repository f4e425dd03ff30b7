#pragma once
// A camera's pose, focal length and radial distortion from pairs of world and image points by
// Tsai's two stages: the radial alignment constraint gives the rotation and Tx, Ty; a linear solve
// then gives the focal length, the distortion and the depth Tz.

namespace tsai_flags {
constexpr int kNonCoplanar = 1;  // use the world Z
constexpr int kSearchCentre = 2; // search the image centre first
constexpr int kFocalTz = 4;      // solve f and Tz with k1 given (without kFocalK1Tz)
constexpr int kFocalK1Tz = 8;    // solve f, k1 and Tz
} // namespace tsai_flags

// Model record: r1 r2 r3 Tx r4 r5 r6 Ty r7 r8 r9 Tz, so that camera coordinates are
// (r1 X + r2 Y + r3 Z + Tx, r4 X + r5 Y + r6 Z + Ty, r7 X + r8 Y + r9 Z + Tz).
//
// Returns 0 with the outputs written; -1 on no memory, -2 when a stage's system is singular or
// yields a value that is not a finite number (the outputs of that stage stay unwritten, and
// nothing is written when the first stage fails).
int TsaiCalibrate(int n, const double* worldX, const double* worldY, const double* worldZ, const double* imageX,
                  const double* imageY, double scaleX, double scaleY, double& centreX, double& centreY,
                  double& focal, double& k1, double* model, int flags);

// The residual cost of the radial alignment for normalised points; 1000000 when the system
// cannot be solved.
double TsaiAlignmentCost(int n, const double* worldX, const double* worldY, const double* worldZ, const double* u,
                         const double* v, bool nonCoplanar);

// Point maps of the older 16-value camera-model record (d12, d13 principal point, d14 radial
// coefficient, d15 focal length; rows (d0 d1 d2), (d4 d5 d6), (d8 d9 d10) rotation and (d3, d7, d11)
// translation; flag with d11 = 0: affine form). Both return 0.
int RadialUndistortPoint(const double* record, double& x, double& y);
int BackProjectToPlane(const double* record, bool flag, double& x, double& y);
