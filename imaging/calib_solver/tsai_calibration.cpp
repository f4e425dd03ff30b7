/*
 * Recovers a camera's pose and lens values from point pairs by two linear least-squares stages,
 * and maps single image points with a finished record. TsaiCalibrate turns pixels into centred,
 * scaled u and v, optionally after fitting a better centre, then solves the alignment system for
 * the first two rotation rows, Tx and Ty. The third row is their cross product. The second stage
 * reuses these values to find Tz, with or without focal length and distortion, so the stages
 * cannot change places. Results are written stage by stage.
 */
#include "imaging/calib_solver/tsai_calibration.h"

#include "imaging/calib_solver/matrix.h"

#include <cmath>
#include <vector>

namespace {

// Least squares x = pinv(A)·b for A of rows × cols; false (x untouched) when it cannot be solved.
int SolveLeastSquares(int rows, int cols, const double* a, const double* b, double* x) {
    int status = 0;
    CMatrixHolder pinv(MatPseudoInverse(rows, cols, a, &status));
    // A null result with status still 0 means the last product inside MatPseudoInverse found no
    // memory.
    if (!pinv)
        return status ? status : matrix_status::kMemoryShort;
    CMatrixHolder solution(MatMultiply(cols, rows, 1, pinv.get(), b));
    if (!solution)
        return matrix_status::kMemoryShort;
    // All values are checked before the first is copied, which keeps x untouched on failure.
    for (int i = 0; i < cols; ++i)
        if (!std::isfinite(solution[i]))
            return matrix_status::kSingular;
    for (int i = 0; i < cols; ++i)
        x[i] = solution[i];
    return 0;
}

bool AllFinite(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// The radial alignment design matrix, one row per point.
int AlignmentColumns(bool nonCoplanar) { return nonCoplanar ? 7 : 5; }

void AlignmentRow(double* row, double X, double Y, double Z, double u, double v, bool nonCoplanar) {
    // From u·(r4X + r5Y + r6Z + Ty) = v·(r1X + r2Y + r3Z + Tx), divided by Ty. The unknowns are
    // therefore r1, r2, r3, Tx, r4, r5, r6, each over Ty, and the right-hand side is u. On a plane
    // with Z = 0 the r3 and r6 columns would be all zero and make the system singular, so they are
    // left out.
    if (nonCoplanar) {
        const double r[7] = {v * X, v * Y, v * Z, v, -u * X, -u * Y, -u * Z};
        for (int i = 0; i < 7; ++i)
            row[i] = r[i];
    } else {
        const double r[5] = {v * X, v * Y, v, -u * X, -u * Y};
        for (int i = 0; i < 5; ++i)
            row[i] = r[i];
    }
}

int SolveAlignment(int n, const double* X, const double* Y, const double* Z, const double* u, const double* v,
                   bool nonCoplanar, double* l) {
    const int cols = AlignmentColumns(nonCoplanar);
    CMatrixHolder design(MatAlloc(n, cols));
    if (!design)
        return matrix_status::kMemoryShort;
    for (int i = 0; i < n; ++i)
        AlignmentRow(design.get() + static_cast<size_t>(i) * cols, X[i], Y[i], Z ? Z[i] : 0.0, u[i], v[i],
                     nonCoplanar);
    return SolveLeastSquares(n, cols, design.get(), u, l);
}

// Parabola c0 + c1 d + c2 d² through the (d, cost) pairs; its vertex, or the old value when the
// fit fails or has no vertex.
double ParabolaVertex(const std::vector<double>& d, const std::vector<double>& cost, double fallback) {
    const int n = static_cast<int>(d.size());
    CMatrixHolder design(MatAlloc(n, 3));
    if (!design)
        return fallback;
    for (int i = 0; i < n; ++i) {
        design[3 * i] = 1.0;
        design[3 * i + 1] = d[i];
        design[3 * i + 2] = d[i] * d[i];
    }
    double c[3];
    if (SolveLeastSquares(n, 3, design.get(), cost.data(), c) != 0 || c[2] == 0.0)
        return fallback;
    // For cost = d² - 200d + 10000 the fit gives c1 = -200 and c2 = 1, so the vertex is 200 / 2 =
    // 100.
    const double vertex = -c[1] / (2 * c[2]);
    return std::isfinite(vertex) ? vertex : fallback;
}

} // namespace

double TsaiAlignmentCost(int n, const double* X, const double* Y, const double* Z, const double* u, const double* v,
                         bool nonCoplanar) {
    double l[7];
    if (SolveAlignment(n, X, Y, Z, u, v, nonCoplanar, l) != 0)
        return 1000000.0;
    const int cols = AlignmentColumns(nonCoplanar);
    double cost = 0.0;
    for (int i = 0; i < n; ++i) {
        double row[7];
        AlignmentRow(row, X[i], Y[i], Z ? Z[i] : 0.0, u[i], v[i], nonCoplanar);
        double fit = 0.0;
        for (int k = 0; k < cols; ++k)
            fit += row[k] * l[k];
        cost += (u[i] - fit) * (u[i] - fit);
    }
    return cost;
}

int TsaiCalibrate(int n, const double* X, const double* Y, const double* Z, const double* x, const double* y,
                  double scaleX, double scaleY, double& centreX, double& centreY, double& focal, double& k1,
                  double* model, int flags) {
    if (n <= 0 || !X || !Y || !x || !y || !model)
        return matrix_status::kSingular;
    const bool nonCoplanar = (flags & tsai_flags::kNonCoplanar) != 0;
    std::vector<double> zeros;
    // Later formulas read Z[i] without a test, so a flat target gets real zeros. With kNonCoplanar
    // set but no Z, the zero columns make the first stage answer kSingular.
    if (!Z || !nonCoplanar) {
        zeros.assign(n, 0.0);
        Z = zeros.data();
    }
    std::vector<double> u(n), v(n);
    auto normalise = [&](double cx, double cy) {
        for (int i = 0; i < n; ++i) {
            u[i] = (x[i] - cx) * scaleX;
            v[i] = (y[i] - cy) * scaleY;
        }
    };
    double cx = centreX, cy = centreY;
    // Tries cy at 0, 20 to 200 with the given cx, then cx at 0, 16 to 160 with the cy just found.
    // The fitted vertex need not be one of the tried values.
    if (flags & tsai_flags::kSearchCentre) {
        std::vector<double> d, cost;
        for (int i = 0; i <= 10; ++i) {
            d.push_back(20.0 * i);
            normalise(cx, d.back());
            cost.push_back(TsaiAlignmentCost(n, X, Y, Z, u.data(), v.data(), nonCoplanar));
        }
        cy = ParabolaVertex(d, cost, cy);
        d.clear();
        cost.clear();
        for (int i = 0; i <= 10; ++i) {
            d.push_back(16.0 * i);
            normalise(d.back(), cy);
            cost.push_back(TsaiAlignmentCost(n, X, Y, Z, u.data(), v.data(), nonCoplanar));
        }
        cx = ParabolaVertex(d, cost, cx);
    }
    // Needed after a search too, because u and v still hold the last candidate centre.
    normalise(cx, cy);

    // First stage: rotation rows 1 and 2, Tx and Ty.
    double l[7];
    if (int e = SolveAlignment(n, X, Y, Z, u.data(), v.data(), nonCoplanar, l); e != 0)
        return e;
    double r[9], tx, ty;
    if (!nonCoplanar) {
        // Both rotation rows have length 1 and are orthogonal, which fixes Ty² from the four
        // scaled entries. With no rotation and Ty = 2, l[0] = l[4] = 0.5, so c = 0.25, s = 0.5 and
        // ty = sqrt(0.25) / 0.25 = 2. As c nears 0 the general form becomes 0 / 0, and its limit 1
        // / s takes over.
        const double c = std::fabs(l[4] * l[0] - l[3] * l[1]);
        const double s = l[0] * l[0] + l[1] * l[1] + l[3] * l[3] + l[4] * l[4];
        ty = c <= 0.00001 ? std::sqrt(1.0 / s) : std::sqrt((s - std::sqrt(s * s - 4 * c * c)) / 2) / c;
        r[0] = l[0] * ty;
        r[1] = l[1] * ty;
        tx = l[2] * ty;
        r[3] = l[3] * ty;
        r[4] = l[4] * ty;
        // Completes each row to length 1; fabs absorbs a slightly negative remainder from
        // rounding. Orthogonal rows need r[2]·r[5] = -(r[0]·r[3] + r[1]·r[4]), which sets the sign
        // of r[5] relative to r[2].
        r[2] = std::sqrt(std::fabs(1 - r[0] * r[0] - r[1] * r[1]));
        const double sign = r[0] * r[3] + r[1] * r[4] >= 0 ? 1.0 : -1.0;
        r[5] = -sign * std::sqrt(std::fabs(1 - r[3] * r[3] - r[4] * r[4]));
    } else {
        // The first rotation row has length 1, so the length of its scaled copy is 1 / |Ty|. The
        // sign of Ty is still open.
        ty = 1.0 / std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
        r[0] = l[0] * ty;
        r[1] = l[1] * ty;
        r[2] = l[2] * ty;
        tx = l[3] * ty;
        r[3] = l[4] * ty;
        r[4] = l[5] * ty;
        r[5] = l[6] * ty;
    }
    // Only the magnitude of Ty is known so far. A point in front of the camera has camera x and y
    // with the signs of u and v, and the points farthest out on each axis are least disturbed by
    // noise. A mismatch negates both rows, Tx and Ty together.
    int far_u = 0, far_v = 0;
    for (int i = 1; i < n; ++i) {
        if (std::fabs(u[i]) > std::fabs(u[far_u]))
            far_u = i;
        if (std::fabs(v[i]) > std::fabs(v[far_v]))
            far_v = i;
    }
    auto positive = [](double value) { return value >= 0; };
    const double a = r[0] * X[far_u] + r[1] * Y[far_u] + r[2] * Z[far_u] + tx;
    const double b = r[3] * X[far_v] + r[4] * Y[far_v] + r[5] * Z[far_v] + ty;
    if (positive(a) != positive(u[far_u]) || positive(b) != positive(v[far_v])) {
        for (int i = 0; i < 6; ++i)
            r[i] = -r[i];
        tx = -tx;
        ty = -ty;
    }
    // Row 3 is row 1 × row 2, giving a right-handed rotation. Negating both rows above does not
    // change it.
    r[6] = r[1] * r[5] - r[2] * r[4];
    r[7] = r[2] * r[3] - r[0] * r[5];
    r[8] = r[0] * r[4] - r[1] * r[3];
    double tz = 0.0;
    if (!AllFinite(r, 9) || !std::isfinite(tx) || !std::isfinite(ty))
        return matrix_status::kSingular; // degenerate points: nothing written

    auto writeModel = [&] {
        const double record[12] = {r[0], r[1], r[2], tx, r[3], r[4], r[5], ty, r[6], r[7], r[8], tz};
        for (int i = 0; i < 12; ++i)
            model[i] = record[i];
    };
    // The first stage's results go out now, with Tz still 0, so they stand even if the second
    // stage fails.
    writeModel();
    centreX = cx;
    centreY = cy;

    // Second stage: focal length, distortion and depth from two equations per point.
    const bool withK1 = (flags & tsai_flags::kFocalK1Tz) != 0;
    const bool withFocal = withK1 || (flags & tsai_flags::kFocalTz) != 0;
    std::vector<double> pa(n), pb(n), pw(n), rho2(n);
    auto project = [&] {
        for (int i = 0; i < n; ++i) {
            pa[i] = r[0] * X[i] + r[1] * Y[i] + r[2] * Z[i] + tx;
            pb[i] = r[3] * X[i] + r[4] * Y[i] + r[5] * Z[i] + ty;
            pw[i] = r[6] * X[i] + r[7] * Y[i] + r[8] * Z[i];
            rho2[i] = u[i] * u[i] + v[i] * v[i];
        }
    };
    project();
    const int rows = 2 * n;
    std::vector<double> rhs(rows);
    if (withFocal) {
        const int cols = withK1 ? 3 : 2;
        CMatrixHolder design(MatAlloc(rows, cols));
        if (!design)
            return matrix_status::kMemoryShort;
        // Each point gives u·(pw + Tz) = f·pa·(1 + k1·rho²) and the same for v with pb. With k1
        // unknown, f·k1 is taken as an unknown of its own to keep the system linear.
        for (int i = 0; i < n; ++i) {
            double* ra = design.get() + static_cast<size_t>(2 * i) * cols;
            double* rb = ra + cols;
            if (withK1) {
                ra[0] = pa[i], ra[1] = rho2[i] * pa[i], ra[2] = -u[i];
                rb[0] = pb[i], rb[1] = rho2[i] * pb[i], rb[2] = -v[i];
            } else {
                ra[0] = pa[i] * (1 + k1 * rho2[i]), ra[1] = -u[i];
                rb[0] = pb[i] * (1 + k1 * rho2[i]), rb[1] = -v[i];
            }
            rhs[2 * i] = u[i] * pw[i];
            rhs[2 * i + 1] = v[i] * pw[i];
        }
        double solution[3];
        if (int e = SolveLeastSquares(rows, cols, design.get(), rhs.data(), solution); e != 0)
            return e;
        double f = solution[0];
        double newK1 = k1;
        if (withK1) {
            // The second unknown is f·k1: with f = 16 and 0.32 solved, k1 is 0.02. A zero f gives
            // a non-finite k1, which the test below turns away.
            newK1 = solution[1] / f;
            tz = solution[2];
        } else {
            tz = solution[1];
        }
        if (!std::isfinite(f) || !std::isfinite(newK1) || !std::isfinite(tz))
            return matrix_status::kSingular;
        // On a plane, Z = 0 leaves the signs of r3 and r6 undecided. A negative f shows the other
        // choice holds: pw, f and Tz change sign together and the equations still balance, while
        // k1 stays, being a ratio.
        if (f < 0) {
            r[2] = -r[2], r[5] = -r[5], r[6] = -r[6], r[7] = -r[7];
            f = -f;
            tz = -tz;
        }
        focal = f;
        k1 = newK1;
        writeModel();
        return 0;
    }
    // Tz alone, with the signs as they are and with the third column and row flipped; the
    // variant with the smaller residual wins.
    double bestTz = 0.0, bestResidual = -1.0;
    bool bestFlipped = false;
    for (int flipped = 0; flipped < 2; ++flipped) {
        if (flipped) {
            // Project must run again because pw depends on the flipped r[6] and r[7].
            r[2] = -r[2], r[5] = -r[5], r[6] = -r[6], r[7] = -r[7];
            project();
        }
        CMatrixHolder design(MatAlloc(rows, 1));
        if (!design)
            return matrix_status::kMemoryShort;
        for (int i = 0; i < n; ++i) {
            design[2 * i] = u[i];
            design[2 * i + 1] = v[i];
            rhs[2 * i] = pa[i] * (1 + k1 * rho2[i]) * focal - u[i] * pw[i];
            rhs[2 * i + 1] = pb[i] * (1 + k1 * rho2[i]) * focal - v[i] * pw[i];
        }
        double t;
        if (int e = SolveLeastSquares(rows, 1, design.get(), rhs.data(), &t); e != 0)
            return e;
        double residual = 0.0;
        for (int i = 0; i < rows; ++i)
            residual += (rhs[i] - design[i] * t) * (rhs[i] - design[i] * t);
        if (bestResidual < 0 || residual < bestResidual) {
            bestResidual = residual;
            bestTz = t;
            bestFlipped = flipped != 0;
        }
    }
    // The loop ends with r flipped, so the unflipped winner has to be restored before the model is
    // written.
    if (!bestFlipped) {
        r[2] = -r[2], r[5] = -r[5], r[6] = -r[6], r[7] = -r[7];
    }
    tz = bestTz;
    writeModel();
    return 0;
}

int RadialUndistortPoint(const double* d, double& x, double& y) {
    const double dx = x - d[12], dy = y - d[13];
    // With centre (100, 100), coefficient 0.001 and the point (110, 100), q is 1.1 and x becomes
    // about 109.09.
    const double q = 1 + d[14] * (dx * dx + dy * dy);
    x = d[12] + dx / q;
    y = d[13] + dy / q;
    return 0;
}

int BackProjectToPlane(const double* d, bool flag, double& x, double& y) {
    // The affine form uses the slots differently: d4 and d5 are the image origin, d0 to d3 the 2 ×
    // 2 matrix and d6, d7 the offset on the plane.
    if (flag && d[11] == 0.0) {
        const double dx = x - d[4], dy = y - d[5];
        x = d[6] + d[0] * dx + d[1] * dy;
        y = d[7] + d[2] * dx + d[3] * dy;
        return 0;
    }
    const double dx = x - d[12], dy = y - d[13], f = d[15];
    // Scales the viewing ray (dx / f, dy / f, 1) to where its world Z is 0. With no rotation,
    // translation (0, 0, 100), f = 10 and dx = 5, lambda is 100 and x becomes 50. There is no d14
    // term, so a distorted point needs RadialUndistortPoint first.
    const double lambda = (d[2] * d[3] + d[6] * d[7] + d[10] * d[11]) / (d[10] + (d[2] * dx + d[6] * dy) / f);
    const double ox = lambda * ((d[0] * dx + d[4] * dy) / f + d[8]) - (d[0] * d[3] + d[4] * d[7] + d[8] * d[11]);
    const double oy = lambda * ((d[1] * dx + d[5] * dy) / f + d[9]) - (d[1] * d[3] + d[5] * d[7] + d[9] * d[11]);
    x = ox;
    y = oy;
    return 0;
}
