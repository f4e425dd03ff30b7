/*
 * Fits the line a * x + b * y + c = 0 with a unit normal, so that Distance is a signed distance.
 * Fit runs a plain least-squares pass, reweighted passes if iterations is positive, outlier
 * removal with a refit if outlierDistance is positive, and then measures spread. The Hough entries
 * first set a, b and c from a detected line and thin out the points before calling Fit. Removed
 * points are gone from the object, so a second fit starts from the reduced set.
 */
#include "imaging/fit/robust_line_fit.h"

#include "foundation/alarm/alarm.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/fit/point_moments.h"
#include "imaging/hough/fast_hough_transform_line.h"
#include "imaging/hough/hough_transform_line.h"

#include <cmath>
#include <memory>
#include <new>

CRobustLineFitFloat64::CRobustLineFitFloat64(CPackedPoint corner0, CPackedPoint corner1, int normalise)
    : regionCorner0(corner0), regionCorner1(corner1), regionNormalise(normalise) {
    Reset();
}

CRobustLineFitFloat64::CRobustLineFitFloat64(CPackedPoint corner0, CPackedPoint corner1, int normalise,
                                             const CZorArray<FPOINT>& source)
    : CRobustLineFitFloat64(corner0, corner1, normalise) {
    SetPoints(source);
}

// Clears points, settings and results, but keeps the region and the cancel alarm.
void CRobustLineFitFloat64::Reset() {
    points.Release();
    iterations = 0;
    a = b = c = 0.0;
    spread = 0.0;
    outlierDistance = 0.0;
}

bool CRobustLineFitFloat64::SetPoints(const CZorArray<FPOINT>& source) {
    const int n = source.GetSize();
    if (!points.SetSize(n, true))
        return false;
    for (int i = 0; i < n; ++i)
        points[i] = source[i];
    return true;
}

// The normal is the direction in which the points spread least. (0,1) and (2,1) give h = 4, l = 0
// and m = 4, so the normal is (0, -1) and c = 1. On false, a, b and c keep their old values.
bool CRobustLineFitFloat64::FitOrthogonal(const double* weights) {
    const int n = points.GetSize();
    if (n < 2)
        return false;
    CPointMoments sums;
    for (int i = 0; i < n; ++i)
        sums.Add(weights ? weights[i] : 1.0, points[i].x, points[i].y);
    const auto& [w, sx, sy, sxx, syy, sxy] = sums;
    const double h = w * (sxx - syy) - (sx * sx - sy * sy);
    const double l = 2.0 * (w * sxy - sx * sy);
    const double m = std::sqrt(h * h + l * l);
    double na, nb;
    // Both forms give the same direction up to sign. Choosing by the sign of h adds terms of equal
    // sign; the other form could subtract nearly equal numbers and lose digits.
    if (h < 0) {
        na = h - m;
        nb = l;
    } else {
        na = l;
        nb = -h - m;
    }
    const double norm = std::sqrt(na * na + nb * nb);
    // The norm is also 0 when the spread is equal in all directions, as for the four corners of a
    // square: no line is preferred.
    if (norm == 0.0 || w == 0.0)
        return false; // all points coincide
    a = na / norm;
    b = nb / norm;
    c = -(a * sx + b * sy) / w;
    return true;
}

// Measures against the current line without refitting between removals, so a, b and c must be set
// beforehand. Each round drops one point and keeps the order of the rest. The minimum of 2 that
// Fit passes keeps at least 10 of 20 points, or 3 of 5.
void CRobustLineFitFloat64::RemoveOutliers(int minimum) {
    int n = points.GetSize();
    if (minimum < 3)
        minimum = n > 5 ? n / 2 : 3;
    while (n > minimum) {
        int most = -1, least = -1;
        double high = 0.0, low = 0.0;
        for (int i = 0; i < n; ++i) {
            const double d = Distance(points[i]);
            if (most < 0 || d > high) {
                high = d;
                most = i;
            }
            if (least < 0 || d < low) {
                low = d;
                least = i;
            }
        }
        // Distances are signed, so the extreme on the negative side is negated before the two
        // sides are compared.
        const int pick = -low > high ? least : most;
        const double far = -low > high ? -low : high;
        if (far <= outlierDistance)
            break;
        for (int i = pick; i + 1 < n; ++i)
            points[i] = points[i + 1];
        --n;
    }
    points.Resize(n, false);
}

bool CRobustLineFitFloat64::Fit(double k) {
    if (!FitOrthogonal(nullptr))
        return false;
    if (iterations > 0) {
        const int n = points.GetSize();
        std::unique_ptr<double[]> weights(new (std::nothrow) double[n]);
        if (!weights)
            return false;
        const double k2 = k * k;
        for (int pass = 0; pass < iterations; ++pass) {
            // Stopping here leaves the line of the last finished pass in a, b and c.
            if (cancel && cancel->IsExpired())
                return false;
            for (int i = 0; i < n; ++i) {
                const double d = Distance(points[i]);
                // The distance is to the previous pass's line: with k = 2, a point 4 away weighs 4
                // / (4 + 16) = 0.2.
                weights[i] = k2 / (k2 + d * d);
            }
            if (!FitOrthogonal(weights.get()))
                return false;
        }
    }
    if (outlierDistance > 0.0) {
        RemoveOutliers(2);
        // Unweighted again: the reweighted line decided which points stay, and those now count
        // equally.
        if (!FitOrthogonal(nullptr))
            return false;
    }
    // Stays 0 below 3 points, as two points lie on their own line. Otherwise signed distances from
    // -1 to 2 give 3.
    spread = 0.0;
    if (points.GetSize() >= 3) {
        double high = 0.0, low = 0.0;
        for (int i = 0; i < points.GetSize(); ++i) {
            const double d = Distance(points[i]);
            high = std::fmax(high, d);
            low = std::fmin(low, d);
        }
        spread = high - low;
    }
    return true;
}

bool CRobustLineFitFloat64::RobustFitWithHough(int distanceStep, int angleStep, double k) {
    CHoughTransformLine<FPOINT, float> hough(regionCorner0, regionCorner1, regionNormalise != 0, distanceStep,
                                             angleStep);
    if (!hough.SetPoints(points) || !hough.Vote())
        return false;
    CShapeOPPpointsLS line;
    const float tolerance = hough.FindStrongestLine(line);
    return FitFromStartLine(line, tolerance, k);
}

bool CRobustLineFitFloat64::RobustFitWithFastHough(int cellSize, double k) {
    // A tenth of the point count, cut to a whole number: 87 points give 8, fewer than ten give 0.
    CFastHoughTransformLine hough(regionCorner0, regionCorner1, regionNormalise != 0, points.GetSize() / 10,
                                  cellSize);
    if (!hough.SetPoints(points))
        return false;
    CShapeOPPpointsLS line;
    const float tolerance = hough.FindStrongestLine(line);
    return FitFromStartLine(line, tolerance, k);
}

bool CRobustLineFitFloat64::FitFromStartLine(const CShapeOPPpointsLS& line, float tolerance, double k) {
    if (tolerance < 0)
        return false;
    const double x1 = line.point1.x, y1 = line.point1.y;
    // The normal is the segment turned by a right angle: (0,1) to (4,4) gives (3, -4) / 5 and c =
    // 0.8.
    double na = line.point2.y - y1;
    double nb = x1 - line.point2.x;
    const double norm = std::sqrt(na * na + nb * nb);
    if (norm == 0.0)
        return false;
    a = na / norm;
    b = nb / norm;
    c = -(na * x1 + nb * y1) / norm;
    const double configured = outlierDistance;
    // Widened just for this removal, because the start line is no more exact than its tolerance.
    // The configured value must be back before Fit, which uses it for its own removal and skips
    // that step at 0.
    if (outlierDistance < tolerance)
        outlierDistance = tolerance;
    // A minimum of 3, not half the points, lets a line held by a small minority survive.
    RemoveOutliers(3);
    outlierDistance = configured;
    return Fit(k);
}

CZorArray<CShapeOPPpointsLS>& CRobustLineFitFloat64::ComputeLines(CZorArray<CShapeOPPpointsLS>& lines, int n,
                                                                  int distanceStep, int angleStep) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CRobustLineFitFloat64::ComputeLines");
    CTimingScope scope(statistic);
    CHoughTransformLine<FPOINT, float> hough(regionCorner0, regionCorner1, regionNormalise != 0, distanceStep,
                                             angleStep);
    // When either step fails, lines goes back as it came in. The fitted line and the points are
    // not changed here.
    if (hough.SetPoints(points) && hough.Vote())
        hough.FindStrongLines(lines, 5, n);
    return lines;
}
