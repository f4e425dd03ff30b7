/*
 * Fits a pinhole camera with one radial distortion term to target points on the plane z = 0.
 * AcceptAndRefine packs an estimate into an eight-element pose vector, runs MinimisePose on it
 * repeatedly, measures the result with ReprojectionError and WorldError, and writes the transform
 * once the checks pass. MinimisePose takes its directions from PoseGradient and moves along them
 * with LineMinimise, which brackets a minimum of PoseCost and then narrows it. Cost and gradient
 * both rest on PointResidual, so a change to the projection there reaches both. The vector holds
 * scaled focal length and distortion, and code reading it must undo that scaling.
 */
#include "vision/calibration/camera_model.h"

#include "imaging/calib/transform.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Residual {
    double x, y;
};

// The offset runs from target to camera, so the projection comes out with the opposite sign to the
// sensor position; hence u and v are negated. Distortion is applied to the measured side, which
// needs no inversion inside the minimiser: with p[7] = 0.01 (k = 100) and a point 0.003 m off
// centre, grow is 1 + 100 * 9e-6 = 1.0009.
Residual PointResidual(const double p[8], const double r[3][3], const TargetPoint& t) {
    const double d[3] = {p[0] - t.X, p[1] - t.Y, p[2]};
    double e[3];
    for (int i = 0; i < 3; ++i)
        e[i] = r[i][0] * d[0] + r[i][1] * d[1] + r[i][2] * d[2];
    const double f = 0.01 * p[6];
    const double u = -t.xs, v = -t.ys;
    const double grow = 1 + 10000 * p[7] * (u * u + v * v);
    return {f * e[0] / e[2] - grow * u, f * e[1] / e[2] - grow * v};
}

// Half the gradient of the cost by central differences of the residuals, flagged parameters only.
void PoseGradient(const double p[8], const std::vector<TargetPoint>& points, const bool mask[8], double g[8]) {
    double r[3][3];
    RotationFromAngles(p + 3, r);
    for (int j = 0; j < 8; ++j) {
        g[j] = 0.0;
        // The zero keeps the search direction zero for this parameter, so an unflagged parameter
        // holds its starting value.
        if (!mask[j])
            continue;
        // The step grows with the parameter above magnitude 1 and stays at 1e-7 below it, so a
        // parameter at zero still gets a usable difference.
        const double h = 1e-7 * std::fmax(1.0, std::fabs(p[j]));
        double plus[8], minus[8];
        for (int i = 0; i < 8; ++i)
            plus[i] = minus[i] = p[i];
        plus[j] += h;
        minus[j] -= h;
        double rp[3][3], rm[3][3];
        RotationFromAngles(plus + 3, rp);
        RotationFromAngles(minus + 3, rm);
        for (const TargetPoint& t : points) {
            const Residual a = PointResidual(p, r, t);
            const Residual hi = PointResidual(plus, rp, t), lo = PointResidual(minus, rm, t);
            g[j] += a.x * (hi.x - lo.x) / (2 * h) + a.y * (hi.y - lo.y) / (2 * h);
        }
    }
}

struct Line {
    const double* p;
    const double* d;
    const std::vector<TargetPoint>& points;
    const bool* mask;
    double Cost(double t) const {
        double q[8];
        for (int i = 0; i < 8; ++i)
            q[i] = p[i] + t * d[i];
        return PoseCost(q, points);
    }
    double Slope(double t) const {
        double q[8], g[8];
        for (int i = 0; i < 8; ++i)
            q[i] = p[i] + t * d[i];
        PoseGradient(q, points, mask, g);
        double s = 0.0;
        // PoseGradient leaves out the factor 2 of the squared residuals; it is restored here so
        // that Slope is the true derivative of Cost.
        for (int i = 0; i < 8; ++i)
            s += 2 * g[i] * d[i];
        return s;
    }
};

// Golden-ratio bracketing of a minimum along the line, from t = 0 and t = 1.
void BracketMinimum(const Line& line, double& a, double& b, double& c) {
    constexpr double kGold = 1.618034, kLimit = 100.0, kTiny = 1e-20;
    a = 0.0;
    b = 1.0;
    double fa = line.Cost(a), fb = line.Cost(b);
    // After the swap, going from a to b is downhill and c continues that way, so the bracket may
    // run towards negative t.
    if (fb > fa) {
        std::swap(a, b);
        std::swap(fa, fb);
    }
    c = b + kGold * (b - a);
    double fc = line.Cost(c);
    // The loop ends once b is no higher than c. The guard bounds a cost that keeps falling along
    // the line.
    for (int guard = 0; fb > fc && guard < 200; ++guard) {
        const double r = (b - a) * (fb - fc), q = (b - c) * (fb - fa);
        const double diff = q - r;
        // Vertex of the parabola through a, b and c; kTiny keeps the divisor from zero without
        // changing its sign. For a cost of (t - 5)^2 the points 0, 1 and 2.618 give r = 10.326 and
        // q = 14.562, so u = 5. That lies beyond c and lowers the cost, so the next branch steps
        // on to 8.854, and the final shift leaves the bracket 2.618, 5, 8.854.
        double u = b - ((b - c) * q - (b - a) * r) / (2.0 * std::copysign(std::fmax(std::fabs(diff), kTiny), diff));
        const double ulim = b + kLimit * (c - b);
        double fu;
        // The vertex lies between b and c. Lower than c, it is the middle of a bracket; higher
        // than b, it is the far end of one. Otherwise the parabola told nothing and the search
        // takes a golden step past c.
        if ((b - u) * (u - c) > 0.0) {
            fu = line.Cost(u);
            if (fu < fc) {
                a = b;
                b = u;
                return;
            }
            if (fu > fb) {
                c = u;
                return;
            }
            u = c + kGold * (c - b);
            fu = line.Cost(u);
        } else if ((c - u) * (u - ulim) > 0.0) {
            fu = line.Cost(u);
            if (fu < fc) {
                b = c;
                c = u;
                u = c + kGold * (c - b);
                fb = fc;
                fc = fu;
                fu = line.Cost(u);
            }
        } else if ((u - ulim) * (ulim - c) >= 0.0) {
            // Caps the extrapolation at 100 times the last interval, since a nearly flat parabola
            // can put its vertex extremely far away.
            u = ulim;
            fu = line.Cost(u);
        } else {
            u = c + kGold * (c - b);
            fu = line.Cost(u);
        }
        a = b;
        b = c;
        c = u;
        fa = fb;
        fb = fc;
        fc = fu;
    }
}

// Brent's minimisation along the line using the slope; returns the minimising t.
double BrentWithDerivative(const Line& line, double ax, double bx, double cx, double tolerance, double& fmin) {
    constexpr double kEps = 1e-10;
    double a = std::fmin(ax, cx), b = std::fmax(ax, cx);
    // x is the best point so far, w the second best and v the previous w; the minimum stays
    // between a and b. Their slopes are kept as well, because the secant steps below need them.
    double x = bx, w = bx, v = bx;
    double fx = line.Cost(x), fw = fx, fv = fx;
    double dx = line.Slope(x), dw = dx, dv = dx;
    double d = 0.0, e = 0.0;
    for (int iteration = 0; iteration < 200; ++iteration) {
        const double xm = 0.5 * (a + b);
        // kEps keeps the tolerance above zero when the minimum lies at t = 0.
        const double tol1 = tolerance * std::fabs(x) + kEps, tol2 = 2.0 * tol1;
        // Equivalent to both ends of the interval being within tol2 of x.
        if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a))
            break;
        if (std::fabs(e) > tol1) {
            // Secant estimates of where the slope reaches zero. With equal slopes the initial
            // value of twice the interval stays, which lands outside the bracket and is rejected
            // below.
            double d1 = 2.0 * (b - a), d2 = d1;
            if (dw != dx)
                d1 = (w - x) * dx / (dx - dw);
            if (dv != dx)
                d2 = (v - x) * dx / (dx - dv);
            const double u1 = x + d1, u2 = x + d2;
            // A secant step counts only if it stays strictly inside the bracket and does not point
            // uphill.
            const bool ok1 = (a - u1) * (u1 - b) > 0.0 && dx * d1 <= 0.0;
            const bool ok2 = (a - u2) * (u2 - b) > 0.0 && dx * d2 <= 0.0;
            const double olde = e;
            e = d;
            if (ok1 || ok2) {
                d = ok1 && ok2 ? (std::fabs(d1) < std::fabs(d2) ? d1 : d2) : (ok1 ? d1 : d2);
                // Requiring at most half the step before last forces the steps to shrink;
                // otherwise the interval is bisected on its downhill side, towards a when the
                // slope is positive.
                if (std::fabs(d) <= std::fabs(0.5 * olde)) {
                    const double u = x + d;
                    if (u - a < tol2 || b - u < tol2)
                        d = std::copysign(tol1, xm - x);
                } else {
                    e = dx >= 0.0 ? a - x : b - x;
                    d = 0.5 * e;
                }
            } else {
                e = dx >= 0.0 ? a - x : b - x;
                d = 0.5 * e;
            }
        } else {
            e = dx >= 0.0 ? a - x : b - x;
            d = 0.5 * e;
        }
        double u, fu;
        if (std::fabs(d) >= tol1) {
            u = x + d;
            fu = line.Cost(u);
        } else {
            u = x + std::copysign(tol1, d);
            fu = line.Cost(u);
            // If even the smallest permitted step raises the cost, x is the minimum to within the
            // tolerance.
            if (fu > fx)
                break;
        }
        const double du = line.Slope(u);
        // A better point takes over as x and the old x becomes an end of the interval; a worse one
        // becomes an end itself and may still replace w or v.
        if (fu <= fx) {
            if (u >= x)
                a = x;
            else
                b = x;
            v = w, fv = fw, dv = dw;
            w = x, fw = fx, dw = dx;
            x = u, fx = fu, dx = du;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w, fv = fw, dv = dw;
                w = u, fw = fu, dw = du;
            } else if (fu < fv || v == x || v == w) {
                v = u, fv = fu, dv = du;
            }
        }
    }
    fmin = fx;
    return x;
}

double LineMinimise(double p[8], double d[8], const std::vector<TargetPoint>& points, const bool mask[8]) {
    const Line line{p, d, points, mask};
    double a, b, c;
    BracketMinimum(line, a, b, c);
    double cost;
    const double t = BrentWithDerivative(line, a, b, c, 1e-10, cost);
    // The line refers to p and d themselves, so they may change only after both searches have
    // finished. On return p is the minimum and d the step actually taken.
    for (int i = 0; i < 8; ++i) {
        d[i] *= t;
        p[i] += d[i];
    }
    return cost;
}

bool Finite(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

} // namespace

// The result is orthonormal, so its transpose undoes it, as ImageToWorld relies on. With angles[1]
// = 0 the matrix depends only on angles[0] + angles[2], so the two cannot be told apart.
void RotationFromAngles(const double angles[3], double r[3][3]) {
    const double c0 = std::cos(angles[0]), s0 = std::sin(angles[0]);
    const double c1 = std::cos(angles[1]), s1 = std::sin(angles[1]);
    const double c2 = std::cos(angles[2]), s2 = std::sin(angles[2]);
    const double m[3][3] = {{c2 * c0 - c1 * s2 * s0, c2 * s0 + c1 * s2 * c0, s2 * s1},
                            {-s2 * c0 - c1 * c2 * s0, c1 * c2 * c0 - s2 * s0, c2 * s1},
                            {s1 * s0, -s1 * c0, c1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = m[i][j];
}

void ToSensorCoordinates(const CameraParams& camera, double x, double y, double& xs, double& ys) {
    xs = camera.pixel * (x - camera.centre[0]);
    ys = -camera.pixel * (y - camera.centre[1]);
}

double PoseCost(const double p[8], const std::vector<TargetPoint>& points) {
    double r[3][3];
    RotationFromAngles(p + 3, r);
    double cost = 0.0;
    for (const TargetPoint& t : points) {
        const Residual e = PointResidual(p, r, t);
        cost += e.x * e.x + e.y * e.y;
    }
    return cost;
}

int MinimisePose(double tolerance, double p[8], const std::vector<TargetPoint>& points, const bool mask[8],
                 double* finalCost) {
    double g[8], h[8], xi[8];
    double f = PoseCost(p, points);
    PoseGradient(p, points, mask, xi);
    // The first direction is steepest descent. From here g holds the negative gradient, h the
    // conjugate direction and xi the direction handed to the line search.
    for (int i = 0; i < 8; ++i)
        g[i] = h[i] = xi[i] = -xi[i];
    int iteration = 0;
    for (int it = 0; it < 200; ++it) {
        iteration = it;
        const double fNew = LineMinimise(p, xi, points, mask);
        if (finalCost)
            *finalCost = fNew;
        // The test is relative to the cost; the small constant lets it succeed when both costs are
        // zero. A cost that is not finite also ends the loop, leaving the caller to check p.
        if (!std::isfinite(fNew) || 2 * std::fabs(fNew - f) <= tolerance * (std::fabs(fNew) + std::fabs(f) + 1e-10))
            break;
        f = PoseCost(p, points);
        PoseGradient(p, points, mask, xi);
        double gg = 0.0, dgg = 0.0;
        for (int i = 0; i < 8; ++i) {
            gg += g[i] * g[i];
            // At this point xi is the new gradient and g the old one negated, so their sum is the
            // change in gradient.
            dgg += (xi[i] + g[i]) * xi[i];
        }
        // A zero old gradient means a stationary point, and dividing by gg would fail.
        if (gg == 0.0)
            break;
        for (int i = 0; i < 8; ++i) {
            g[i] = -xi[i];
            h[i] = g[i] + dgg / gg * h[i];
            xi[i] = h[i];
        }
    }
    return iteration;
}

double ReprojectionError(const double p[8], const std::vector<TargetPoint>& points, double pixel, double& rms,
                         double& largest) {
    double r[3][3];
    RotationFromAngles(p + 3, r);
    const double k = p[7] * 10000;
    double sum = 0.0, worst = 0.0;
    for (const TargetPoint& t : points) {
        const double d[3] = {p[0] - t.X, p[1] - t.Y, p[2]};
        double c[3];
        for (int i = 0; i < 3; ++i)
            c[i] = r[i][0] * d[0] + r[i][1] * d[1] + r[i][2] * d[2];
        double sx = c[0] * p[6] * 0.01 / c[2], sy = c[1] * p[6] * 0.01 / c[2];
        // Here the projected point is passed through the radial mapping, where PointResidual
        // scales the measured one, so the error is taken at the observed sensor position. The
        // measured coordinates are added because the projection has the opposite sign.
        CTransform::RadialInverse2D(k, sx, sy);
        const double ex = sx + t.xs, ey = sy + t.ys;
        const double e = ex * ex + ey * ey;
        sum += e;
        // NaN compares false: a NaN residual must still count as the worst.
        if (!(e <= worst))
            worst = e;
    }
    // Without points the divisor is 1, giving errors of 0 instead of a division by zero.
    const double n = points.empty() ? 1.0 : static_cast<double>(points.size());
    rms = std::sqrt(sum / n) / pixel;
    largest = std::sqrt(worst) / pixel;
    return sum;
}

void ImageToWorld(const CameraParams& camera, double x, double y, double z, double& X, double& Y) {
    // The signs are opposite to ToSensorCoordinates, matching the projection in PointResidual. The
    // transposed rotation turns the ray into world axes, and it is then scaled to reach height z.
    // With an identity rotation, no distortion, focal 0.016 and the camera 0.5 above the plane, a
    // pixel 100 columns right of centre gives u = -0.00074 and X = position[0] + 0.5 * 0.04625,
    // about 0.0231 further on.
    double u = -(x - camera.centre[0]) * camera.pixel;
    double v = (y - camera.centre[1]) * camera.pixel;
    CTransform::RadialForward2D(camera.k, u, v);
    const double a[3] = {u, v, camera.focal};
    double b[3];
    for (int i = 0; i < 3; ++i)
        b[i] = camera.rotation[0][i] * a[0] + camera.rotation[1][i] * a[1] + camera.rotation[2][i] * a[2];
    X = camera.position[0] - (camera.position[2] - z) * b[0] / b[2];
    Y = camera.position[1] - (camera.position[2] - z) * b[1] / b[2];
}

double WorldError(const CameraParams& camera, const std::vector<TargetPoint>& points) {
    double worst = 0.0;
    for (const TargetPoint& t : points) {
        // Inverts ToSensorCoordinates to get the pixel back.
        const double x = camera.centre[0] + t.xs / camera.pixel, y = camera.centre[1] - t.ys / camera.pixel;
        double X, Y;
        ImageToWorld(camera, x, y, 0.0, X, Y);
        const double d = std::hypot(X - t.X, Y - t.Y);
        if (!(d <= worst))
            worst = d;
    }
    return worst;
}

bool AcceptAndRefine(CameraParams& camera, const std::vector<TargetPoint>& points, CTransform& transform) {
    const double* a = camera.angles;
    // Angles left at their default of 10 lie outside the range of pi, so an estimate that never
    // set them is rejected. NaN fails these comparisons too.
    const bool plausible = std::fabs(camera.position[0]) < 20 && std::fabs(camera.position[1]) < 20 &&
                           std::fabs(camera.position[2]) < 30 && a[0] > -kPi && a[0] < kPi && a[1] > -kPi &&
                           a[1] < kPi && a[2] > -kPi && a[2] < kPi && std::fabs(camera.k) < 20000 &&
                           camera.focal > 0 && camera.focal < 1;
    if (!plausible)
        return false;
    // The scaling brings the parameters to similar magnitudes for the minimiser: a focal length of
    // 0.016 becomes 1.6.
    double p[8] = {camera.position[0], camera.position[1], camera.position[2], a[0], a[1], a[2],
                   camera.focal / 0.01, camera.k / 10000};
    if (p[7] > 1)
        p[6] = 0.5;
    else if (camera.spacing < 0.005)
        p[6] = 0.2;
    const bool tilted = std::fabs(a[1]) > 0.1;
    // Viewed straight on, angles[0] and angles[2] have the same effect, and so do focal length and
    // camera height. Below a tilt of 0.1 radians one of each pair is therefore held fixed.
    // Distortion is never refined here.
    const bool mask[8] = {true, true, true, tilted, true, true, tilted, false};
    int idle = 0;
    // Each run restarts from steepest descent. Seven runs in a row that stop in their first
    // iteration count as converged.
    for (int run = 0; run < 50 && idle < 7; ++run) {
        double cost;
        const int iterations = MinimisePose(1e-8, p, points, mask, &cost);
        idle = iterations == 0 ? idle + 1 : 0;
        if (!Finite(p, 8))
            return false; // a diverged refinement never reaches the transform
    }
    double rms, largest;
    ReprojectionError(p, points, camera.pixel, rms, largest);
    CameraParams refined = camera;
    for (int i = 0; i < 3; ++i) {
        refined.position[i] = p[i];
        refined.angles[i] = p[3 + i];
    }
    refined.focal = p[6] * 0.01;
    refined.k = p[7] * 10000;
    RotationFromAngles(refined.angles, refined.rotation);
    const double world = WorldError(refined, points);
    // The caller's camera receives the refined values even when the checks below reject them.
    camera = refined;
    // Written as a negation so that a NaN error is refused as well.
    if (!(largest < 10.0) || !std::isfinite(rms) || !std::isfinite(world))
        return false;
    // Reached only after the checks, so a rejected fit leaves the transform's previous calibration
    // as it was.
    for (int i = 0; i < 3; ++i) {
        transform.cameraAngles[i] = refined.angles[i];
        transform.cameraPosition[i] = refined.position[i];
        for (int j = 0; j < 3; ++j)
            transform.rotation[i][j] = refined.rotation[i][j];
    }
    transform.focalLength = refined.focal;
    transform.distortionK = refined.k;
    transform.imageCentre[0] = refined.centre[0];
    transform.imageCentre[1] = refined.centre[1];
    transform.pixelSize = refined.pixel;
    transform.rmsError = rms;
    transform.maxError = largest;
    transform.worldErrorBase = world;
    transform.calibrated = true;
    return true;
}
