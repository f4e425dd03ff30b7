#pragma once
// Robust straight-line fit of edge points: orthogonal least squares, Cauchy-reweighted passes,
// removal of far points and a refit, and a start from a Hough line.

#include "foundation/base/zor_array.h"
#include "imaging/hough/hough_transform.h"
#include "imaging/shape/straight_shapes.h"

class CAlarm;

class CRobustLineFitFloat64 {
public:
    CRobustLineFitFloat64(CPackedPoint corner0, CPackedPoint corner1, int normalise);
    CRobustLineFitFloat64(CPackedPoint corner0, CPackedPoint corner1, int normalise,
                          const CZorArray<FPOINT>& source);

    void Reset();
    bool SetIterations(int passes, double outlierLimit) {
        iterations = passes;
        outlierDistance = outlierLimit;
        return true;
    }
    // A deadline asked before every reweighting pass: the count of passes comes from a client.
    void SetCancel(CAlarm* alarm) { cancel = alarm; }
    // Works on the caller's points in place, without owning them.
    bool UsePoints(FPOINT* memory, int n) {
        points.Attach(memory, n);
        return true;
    }
    bool SetPoints(const CZorArray<FPOINT>& source);
    int GetPointCount() const { return points.GetSize(); }

    bool Fit(double k);
    bool RobustFitWithHough(int distanceStep, int angleStep, double k);
    // The same from the fast line transform with the given minimum cell size in pixels.
    bool RobustFitWithFastHough(int cellSize, double k);
    CZorArray<CShapeOPPpointsLS>& ComputeLines(CZorArray<CShapeOPPpointsLS>& lines, int n, int distanceStep, int angleStep);

    // Orthogonal line through the points, weighted when weights are given (one per point).
    bool FitOrthogonal(const double* weights);
    // Removes the farthest points while they lie beyond the outlier distance, keeping at least
    // minimum points (n / 2 or 3 when minimum is below 3).
    void RemoveOutliers(int minimum);
    double Distance(const FPOINT& p) const { return a * p.x + b * p.y + c; }

    CZorArray<FPOINT> points;
    int32_t iterations = 0;
    double a = 0.0, b = 0.0, c = 0.0;
    double spread = 0.0;
    double outlierDistance = 0.0;
    CPackedPoint regionCorner0, regionCorner1;
    int32_t regionNormalise = 0;
    CAlarm* cancel = nullptr;

private:
    // Starts from a transform's line: removes the points beyond its tolerance (at least the
    // configured outlier distance), then fits. False for a negative tolerance (no line).
    bool FitFromStartLine(const CShapeOPPpointsLS& line, float tolerance, double k);
};
