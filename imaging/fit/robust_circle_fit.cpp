/*
 * Fits a circle to points and leaves it in centreX, centreY and radius, which the weighting and
 * point-removal methods then read. Fit picks either a closed-form solution from coordinate sums or
 * an iterative descent on the true distances. RobustFit is a chain: a Hough peak sets a rough
 * circle, points outside a ring around it are dropped, and Fit works on the rest. ComputeWeights
 * and KeepPointsNearCircle need a circle in place before they are called.
 */
#include "imaging/fit/robust_circle_fit.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/fit/point_moments.h"
#include "imaging/hough/hough_transform_circle.h"
#include "imaging/shape/arc_shapes.h"

#include <cmath>

namespace {

// Objective of the geometric fit: the root of the summed squared deviations of the distances
// from their mean, and the gradient factors gx, gy that go with it.
struct CGeometricState {
    double f = 0.0, gx = 0.0, gy = 0.0, meanRadius = 0.0;
};

// Needs n above 0. The squared objective is sumR2 - mean * sumR, equal to the sum of (r - mean)^2:
// radii 1 and 3 give 10 - 2 * 4 = 2. ux and uy are the derivatives of sumR with respect to the
// centre.
CGeometricState Evaluate(const FPOINT* p, int n, double cx, double cy) {
    double sumR = 0.0, sumR2 = 0.0, ux = 0.0, uy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double dx = p[i].x - cx, dy = p[i].y - cy;
        const double r2 = dx * dx + dy * dy;
        const double r = std::sqrt(r2);
        sumR += r;
        sumR2 += r2;
        if (r > 0.0) { // a point on the centre has no direction
            ux -= dx / r;
            uy -= dy / r;
        }
    }
    CGeometricState s;
    s.meanRadius = sumR / n;
    // Rounding can push the difference slightly below 0 for a near-perfect circle; the clamp keeps
    // the root real.
    s.f = std::sqrt(std::fmax(0.0, sumR2 - s.meanRadius * sumR));
    s.gx = s.meanRadius * ux;
    s.gy = s.meanRadius * uy;
    return s;
}

} // namespace

bool CRobustCircleFitFloat64::Fit(const FPOINT* points, int n, int mode) {
    return mode == kGeometric ? GeometricFit(points, n) : AlgebraicFit(points, n);
}

// WeightedAlgebraicFit rejects just an exactly zero determinant or weight sum, so the result is
// also tested for being finite here. A failure zeroes the circle.
bool CRobustCircleFitFloat64::AlgebraicFit(const FPOINT* points, int n) {
    if (n > 0 && WeightedAlgebraicFit(points, nullptr, n) && std::isfinite(centreX) &&
        std::isfinite(centreY) && std::isfinite(radius))
        return true;
    centreX = centreY = radius = 0.0;
    return false;
}

// Minimises the weighted squares of x^2 + y^2 minus a linear function of x and y, which gives two
// linear equations for the centre. Null weights count as 1. The points (0,0), (2,0), (0,2) and
// (2,2) give g = h = 8, l = 0 and r = t = 8, so the centre is (1, 1) and the radius sqrt(2).
bool CRobustCircleFitFloat64::WeightedAlgebraicFit(const FPOINT* points, const double* weights, int n) {
    CPointMoments sums;
    double sxxx = 0, syyy = 0, sxyy = 0, sxxy = 0;
    for (int i = 0; i < n; ++i) {
        const double wi = weights ? weights[i] : 1.0;
        const double x = points[i].x, y = points[i].y;
        sums.Add(wi, x, y);
        sxxx += wi * x * x * x;
        syyy += wi * y * y * y;
        sxyy += wi * x * y * y;
        sxxy += wi * x * x * y;
    }
    const auto& [w, sx, sy, sxx, syy, sxy] = sums;
    if (w == 0.0) {
        centreX = centreY = radius = 0.0;
        return false;
    }
    const double g = 2.0 * (syy - sy * sy / w);
    const double h = 2.0 * (sxx - sx * sx / w);
    const double l = 2.0 * (sxy - sx * sy / w);
    const double det = g * h - l * l;
    // Zero for points on one line or all in one place, where no single circle fits.
    if (det == 0.0) {
        centreX = centreY = radius = 0.0;
        return false;
    }
    const double s = sxx + syy;
    const double r = syyy + sxxy - sy * s / w;
    const double t = sxxx + sxyy - sx * s / w;
    centreX = (g * t - l * r) / det;
    centreY = (h * r - l * t) / det;
    // The root of the weighted mean squared distance from the new centre.
    radius = std::sqrt((s - 2.0 * (sy * centreY + sx * centreX)) / w + centreX * centreX + centreY * centreY);
    return true;
}

// Steepest descent from the centroid, over the centre alone: the mean distance is the best radius
// for a given centre, so it needs no search. Unlike AlgebraicFit, a false return leaves the
// earlier circle in place.
bool CRobustCircleFitFloat64::GeometricFit(const FPOINT* points, int n) {
    if (n < 3)
        return false;
    double sx = 0.0, sy = 0.0;
    for (int i = 0; i < n; ++i) {
        sx += points[i].x;
        sy += points[i].y;
    }
    double cx = sx / n, cy = sy / n;
    CGeometricState at = Evaluate(points, n, cx, cy);
    auto fAt = [&](double ox, double oy) { return Evaluate(points, n, cx + ox, cy + oy).f; };
    // Bounded line searches: a flat or non-finite objective must not spin forever.
    constexpr int kMaxScalings = 60;
    for (int iteration = 0; iteration < 100; ++iteration) {
        // Gradient of f squared: the first part comes from the sum of squared distances, at.gx
        // from the mean-radius term.
        const double gX = -2.0 * (sx - n * cx + at.gx);
        const double gY = -2.0 * (sy - n * cy + at.gy);
        // The 0.25 keeps the division defined where the gradient vanishes.
        const double scale = at.f / (gX * gX + gY * gY + 0.25);
        double stepX = -gX * scale, stepY = -gY * scale;
        double a;
        if (fAt(stepX, stepY) > at.f) {
            for (int k = 0; k < kMaxScalings && fAt(stepX, stepY) > at.f; ++k) {
                stepX *= 0.5;
                stepY *= 0.5;
            }
        } else {
            double previous = fAt(stepX, stepY);
            for (int k = 0; k < kMaxScalings; ++k) {
                const double next = fAt(2.0 * stepX, 2.0 * stepY);
                if (!(next < previous))
                    break;
                previous = next;
                stepX *= 2.0;
                stepY *= 2.0;
            }
            // Doubling ended with the best sample at the full step. Halving puts that sample at 2
            // steps and a new one midway, as the parabola below expects.
            stepX *= 0.5;
            stepY *= 0.5;
        }
        a = fAt(stepX, stepY);
        const double bValue = fAt(2.0 * stepX, 2.0 * stepY);
        const double curvature = bValue + at.f - 2.0 * a;
        // Vertex of the parabola through the values at 0, 1 and 2 steps: 2.25, 0.25 and 0.25 give
        // curvature 2 and d = 6 / 4 = 1.5. Zero curvature has no vertex, so one step is taken.
        double d = curvature == 0.0 ? 1.0 : (3.0 * at.f - 4.0 * a + bValue) / (2.0 * curvature);
        // Near a clean fit the objective is a cone, not a parabola, and the vertex can land far
        // off; then the better of the two probed steps is taken.
        if (!(fAt(d * stepX, d * stepY) <= std::fmin(a, bValue)))
            d = a <= bValue ? 1.0 : 2.0;
        const double moveX = d * stepX, moveY = d * stepY;
        cx += moveX;
        cy += moveY;
        at = Evaluate(points, n, cx, cy);
        // Negated comparisons, so that a NaN move also ends the loop.
        if (!(std::fabs(moveX) >= 0.001) && !(std::fabs(moveY) >= 0.001))
            break;
    }
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(at.meanRadius))
        return false;
    centreX = cx;
    centreY = cy;
    radius = at.meanRadius;
    return true;
}

// Cauchy weights from the distance to the current circle: a deviation of 0 weighs 1, of k 0.5, of
// 3k 0.1. k must not be 0, or a point exactly on the circle gives 0 / 0.
bool CRobustCircleFitFloat64::ComputeWeights(const FPOINT* points, double* weights, int n, double k) const {
    const double k2 = k * k;
    for (int i = 0; i < n; ++i) {
        const double d = std::hypot(points[i].x - centreX, points[i].y - centreY);
        const double e = radius - d;
        weights[i] = k2 / (k2 + e * e);
    }
    return true;
}

bool CRobustCircleFitFloat64::KeepPointsNearCircle(double tolerance, FPOINT* points, int& n) const {
    // Without the clamp, a tolerance above the radius would cut a hole: radius 2 and tolerance 5
    // give -3, whose square would reject points within 3 of the centre.
    const double inner = std::fmax(radius - tolerance, 0.0);
    const double outer = radius + tolerance;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const double dx = points[i].x - centreX, dy = points[i].y - centreY;
        const double d2 = dx * dx + dy * dy;
        // kept never passes i, so this overwrites just points already tested and preserves their
        // order.
        if (inner * inner <= d2 && d2 <= outer * outer)
            points[kept++] = points[i];
    }
    n = kept;
    return true;
}

bool CRobustCircleFitFloat64::RobustFit(CZorArray<FPOINT>& points, int centreStep, int radiusStep, int mode) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CRobustCircleFitFloat64::RobustFit");
    CTimingScope scope(statistic);
    CHoughTransformCircle hough(regionCorner0, regionCorner1, regionNormalise != 0, centreStep, radiusStep);
    if (!hough.SetPoints(points) || !hough.Vote())
        return false;
    CShapeOPPpointsEA circle;
    const float tolerance = hough.GetStrongestCircle(circle);
    if (tolerance < 0)
        return false;
    centreX = circle.centre.x;
    centreY = circle.centre.y;
    radius = circle.axis1.x - circle.centre.x;
    int n = points.GetSize();
    // Compact a private copy: other handles may share the caller's block.
    if (!points.Resize(n, false))
        return false;
    KeepPointsNearCircle(tolerance, points.GetData(), n);
    points.Resize(n, false);
    // The array is already shortened, so a failed fit does not bring the dropped points back. With
    // kGeometric and fewer than 3 points left, the Hough circle stays in the members.
    return Fit(points.GetData(), n, mode);
}

// Compares squared distances and takes roots just for the two winners. Ties keep the earlier
// point; when all are equally far, both outputs are the first point and the result is 0.
double CircleRadiusRange(const FPOINT* points, int n, double cx, double cy, double& largest, double& smallest,
                         FPOINT& nearest, FPOINT& farthest) {
    if (n < 2)
        return 0.0;
    auto dist2 = [&](const FPOINT& p) { return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy); };
    int near = 0, far = 0;
    double low = dist2(points[0]), high = low;
    for (int i = 1; i < n; ++i) {
        const double d = dist2(points[i]);
        if (d < low) {
            low = d;
            near = i;
        } else if (d > high) {
            high = d;
            far = i;
        }
    }
    nearest = points[near];
    farthest = points[far];
    smallest = std::sqrt(low);
    largest = std::sqrt(high);
    return largest - smallest;
}
