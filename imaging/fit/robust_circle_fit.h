#pragma once
// Circle fits of edge points: algebraic (also weighted), geometric, reweighting and removal of
// points far from the circle, and a start from a circle Hough transform.

#include "foundation/base/zor_array.h"
#include "imaging/hough/hough_transform.h"

class CRobustCircleFitFloat64 {
public:
    CRobustCircleFitFloat64(CPackedPoint corner0, CPackedPoint corner1, int normalise) {
        SetHoughRegion(corner0, corner1, normalise);
    }
    void SetHoughRegion(CPackedPoint corner0, CPackedPoint corner1, int normalise) {
        regionCorner0 = corner0;
        regionCorner1 = corner1;
        regionNormalise = normalise;
    }

    enum { kAlgebraic = 0, kGeometric = 1 };
    bool Fit(const FPOINT* points, int n, int mode);
    bool ComputeWeights(const FPOINT* points, double* weights, int n, double k) const;
    bool WeightedAlgebraicFit(const FPOINT* points, const double* weights, int n);
    bool KeepPointsNearCircle(double tolerance, FPOINT* points, int& n) const;
    bool RobustFit(CZorArray<FPOINT>& points, int centreStep, int radiusStep, int mode);

    double centreX = 0.0, centreY = 0.0, radius = 0.0;
    CPackedPoint regionCorner0, regionCorner1;
    int32_t regionNormalise = 0;

private:
    bool AlgebraicFit(const FPOINT* points, int n);
    bool GeometricFit(const FPOINT* points, int n);
};

// Nearest and farthest point from a centre; returns largest minus smallest distance, 0 (and
// nothing written) for fewer than 2 points.
double CircleRadiusRange(const FPOINT* points, int n, double cx, double cy, double& largest, double& smallest,
                         FPOINT& nearest, FPOINT& farthest);
