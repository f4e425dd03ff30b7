// First estimate of the camera from an identified dot grid in sensor coordinates: the radial
// distortion that straightens the grid lines, the tilt from the vanishing points of the two line
// families, the rotation in the target plane, then scale and position.
#include "imaging/calib/transform.h"
#include "vision/calibration/grid_lines.h"
#include "vision/calibration/image_calibration.h"

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Turns the list about the coordinate origin, from x towards y for a positive angle: with pi/2 the
// point (1, 0) becomes (0, 1). Both old coordinates are read before either is written, because
// each result needs both.
void Rotate(PointList& points, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < points.count; ++i) {
        const double x = points.points[i].x, y = points.points[i].y;
        points.points[i].x = static_cast<float>(c * x - s * y);
        points.points[i].y = static_cast<float>(s * x + c * y);
    }
}

// Fills a second list instead of changing the first, so that one source list can be corrected
// again with another k without the corrections adding up.
void Correct(const PointList& from, PointList& to, double k) {
    to.count = from.count;
    for (int i = 0; i < from.count; ++i) {
        double u = from.points[i].x, v = from.points[i].y;
        CTransform::RadialForward2D(k, u, v);
        to.points[i].x = static_cast<float>(u);
        to.points[i].y = static_cast<float>(v);
    }
}

// The family's lines measured on another point list.
struct FamilyView {
    GridLineSet set;
    // The set is copied and only the copy is pointed at the other list, so work.lines keeps its
    // own list. The indices are shared, so that list must use the same numbering and outlive the
    // view.
    FamilyView(const GridLineSet& s, const PointList* list) : set(s) { set.SetList(list); }
};

} // namespace

// Each step works on what the one before left in points: straight lines are needed for the
// vanishing points, and a level plane for the row direction and the mean spacing.
int CalibrationSolver::SolveGridPose() {
    if (!work.lines)
        return -1;
    // A working copy: work.image keeps the measured coordinates, which Calibrate later pairs with
    // the world points for the refinement.
    PointList points = work.image;
    if (int r = SearchGridDistortion(points); r != 0)
        return r;
    EstimateTilt(points);
    CorrectTilt(points);
    if (int r = EstimateRotation(points); r != 0)
        return r;
    InitScaleAndPosition(points);
    // Brings the angles into (-pi, pi]; 3.5 becomes about -2.78. Values above 9.9 are left as they
    // are, since EstimateTilt and CorrectTilt read a large tilt angle as "not determined".
    for (double& a : camera.angles) {
        if (a > 9.9)
            continue;
        if (a > kPi)
            a -= 2 * kPi;
        else if (a <= -kPi)
            a += 2 * kPi;
    }
    return 0;
}

// One-dimensional search for the k that bends the grid lines least. Both views read trial, so
// refilling trial with Correct is enough to measure the next candidate.
int CalibrationSolver::SearchGridDistortion(PointList& points) {
    const PointList original = points;
    PointList trial;
    FamilyView rows(work.lines->rows, &trial), columns(work.lines->columns, &trial);
    auto error = [&](double& e) {
        double a = 0, b = 0;
        const int ra = rows.set.BendingSum(a), rb = columns.set.BendingSum(b);
        // One family with measurable lines is enough; the search gives up only when both fail.
        if (ra != 0 && rb != 0)
            return ra;
        e = a + b;
        return 0;
    };
    double best = 1000000, bestK = 0, k = 0, step = 1000;
    int direction = 1;
    for (int n = 0; n < 500 && step >= 1; ++n) {
        Correct(original, trial, k);
        double e;
        if (int r = error(e); r != 0)
            return r;
        if (e < best) {
            best = e;
            bestK = k;
            // A success lengthens the step and a failure shortens and reverses it. After k = 0 is
            // accepted the step is 1600; if that trial is worse, the next one lies 1232 to the
            // other side of the best k. The search ends when the step drops below 1.
            step *= 1.6;
            // Lines bowing apart at the two ends of the grid tell the sign of the distortion.
            const GridLineSet& s = rows.set;
            // Compares the first and last row, so it relies on the rows being sorted across the
            // grid, as FindRegularGrid leaves them.
            double first = 0, last = 0;
            if (s.count > 1 && s.lines[0].Bending(first) == 0 && s.lines[s.count - 1].Bending(last) == 0) {
                if (first > 0 && last < 0)
                    direction = 1;
                else if (first < 0 && last > 0)
                    direction = -1;
            }
        } else {
            step *= 0.77;
            direction = -direction;
        }
        k = bestK + direction * step;
    }
    // Trial holds the last candidate, which need not be the best, so the result is computed afresh
    // from the original points.
    Correct(original, points, bestK);
    camera.k = bestK;
    return 0;
}

// Averages the crossings of each family's lines to a vanishing point, or calls the family parallel
// when they don't agree. The line through both vanishing points is the horizon; its direction
// gives the turn p and its distance D from the origin the tilt.
int CalibrationSolver::EstimateTilt(PointList& points) {
    const GridLineSet* families[2] = {&work.lines->rows, &work.lines->columns};
    if (families[0]->count < 1 || families[1]->count < 1 || families[1]->lines[0].count < 2)
        return -2;
    bool parallel[2];
    bool side[2] = {true, true};
    double direction[2] = {0, 0}, V[2][2] = {};
    for (int f = 0; f < 2; ++f) {
        FamilyView view(*families[f], &points);
        const GridLineSet& set = view.set;
        double origin[GridLineSet::kCapacity][2], dir[GridLineSet::kCapacity][2];
        bool fitted[GridLineSet::kCapacity];
        for (int l = 0; l < set.count; ++l)
            fitted[l] = set.lines[l].FitPose(origin[l], dir[l]) == 0;
        struct Crossing {
            double x, y, w;
        };
        // Ten lines give at most 45 pairs, so the array can't overflow.
        Crossing crossings[GridLineSet::kCapacity * GridLineSet::kCapacity];
        int n = 0;
        for (int a = 0; a < set.count; ++a)
            for (int b = a + 1; b < set.count; ++b) {
                if (!fitted[a] || !fitted[b])
                    continue;
                // For unit directions this is the sine of the angle between the lines; near zero
                // there is no usable crossing.
                const double det = dir[a][0] * dir[b][1] - dir[a][1] * dir[b][0];
                if (std::fabs(det) < 1e-12)
                    continue;
                const double dx = origin[b][0] - origin[a][0], dy = origin[b][1] - origin[a][1];
                const double t = (dx * dir[b][1] - dy * dir[b][0]) / det;
                crossings[n++] = {origin[a][0] + t * dir[a][0], origin[a][1] + t * dir[a][1],
                                  double(set.lines[a].count + set.lines[b].count)};
            }
        bool isParallel = n == 0;
        for (int a = 0; a < n && !isParallel; ++a)
            for (int b = a + 1; b < n && !isParallel; ++b) {
                if (std::hypot(crossings[a].x, crossings[a].y) <= 0.2 ||
                    std::hypot(crossings[b].x, crossings[b].y) <= 0.2)
                    continue;
                // Nearly parallel lines cross far out on changing sides, so crossings seen in
                // clearly different directions mean a parallel family. The bound of 6 allows for
                // the jump at pi: 3.1 and -3.1 differ by 6.2 but point almost the same way.
                const double d = std::fabs(std::atan2(crossings[a].y, crossings[a].x) -
                                           std::atan2(crossings[b].y, crossings[b].x));
                isParallel = d > 0.2 && d < 6;
            }
        if (!isParallel) {
            double sw = 0, sx = 0, sy = 0, sxx = 0, syy = 0;
            for (int a = 0; a < n; ++a) {
                const Crossing& c = crossings[a];
                sw += c.w;
                sx += c.w * c.x;
                sy += c.w * c.y;
                sxx += c.w * c.x * c.x;
                syy += c.w * c.y * c.y;
            }
            // Mean weighted by the dots on both lines, so long lines count more. With no crossings
            // the family is already parallel, which keeps sw above zero here.
            V[f][0] = sx / sw;
            V[f][1] = sy / sw;
            const double vx = sxx / sw - V[f][0] * V[f][0], vy = syy / sw - V[f][1] * V[f][1];
            isParallel = std::hypot(vx, vy) > 0.2 && std::hypot(V[f][0], V[f][1]) > 0.2;
        }
        parallel[f] = isParallel;
        const GridLine& first = set.lines[0];
        if (fitted[0])
            direction[f] = std::atan2(dir[0][1], dir[0][0]);
        if (first.count >= 2) {
            const CShapePoint& p0 = points.points[first.indices[0]];
            const CShapePoint& p1 = points.points[first.indices[1]];
            // Negative when the line's dots run away from the vanishing point. The cases below use
            // this to choose between two turns that differ by pi.
            if ((V[f][0] - p0.x) * (p1.x - p0.x) + (V[f][1] - p0.y) * (p1.y - p0.y) < 0)
                side[f] = false;
        }
    }
    double p, D;
    if (parallel[0] && parallel[1]) {
        p = -direction[0];
        camera.angles[1] = 0;
        D = 1e20;
    } else if (parallel[0]) {
        p = -direction[0] + (side[1] ? 0 : kPi);
        D = std::hypot(V[1][0], V[1][1]);
    } else if (parallel[1]) {
        p = -direction[1] + (side[0] ? kPi : 0);
        D = std::hypot(V[0][0], V[0][1]);
    } else {
        double ux = V[1][0] - V[0][0], uy = V[1][1] - V[0][1];
        const double length = std::hypot(ux, uy);
        if (length > 0) {
            ux /= length;
            uy /= length;
        }
        p = -std::atan2(uy, ux) + (side[0] == side[1] ? kPi : 0);
        // Distance of the origin from the line through both vanishing points, as the cross product
        // with its unit direction.
        D = std::fabs(ux * V[1][1] - uy * V[1][0]);
    }
    camera.angles[2] = p;
    // After this turn the horizon runs along x, which CorrectTilt relies on when it changes the
    // viewing angle in y alone.
    Rotate(points, p);
    // A tilt that is already known, or was set to 0 above for two parallel families, is kept.
    // Otherwise its tangent is focal / D: focal 10 and D 100 give about 0.1 rad.
    if (camera.angles[1] > 9.5)
        camera.angles[1] = std::atan2(camera.focal, D);
    return 0;
}

void CalibrationSolver::CorrectTilt(PointList& points) const {
    const double f = camera.focal, a = camera.angles[1];
    if (a > 9.5)
        return;
    for (int i = 0; i < points.count; ++i) {
        const double x = points.points[i].x, y = points.points[i].y;
        // Turns the ray through y by the tilt and meets the image plane again; x grows with the
        // ray's length. With f = 10, a = 0.1 and y = 0, y2 is about 1.003 and x is scaled by about
        // 1.005.
        const double y2 = f * std::tan(std::atan2(y, f) + a);
        points.points[i].x = static_cast<float>(x * std::sqrt(y2 * y2 + f * f) / std::sqrt(f * f + y * y));
        points.points[i].y = static_cast<float>(y2);
    }
}

int CalibrationSolver::EstimateRotation(PointList& points) {
    FamilyView rows(work.lines->rows, &points);
    double sx = 0, sy = 0;
    int used = 0;
    for (int l = 0; l < rows.set.count; ++l) {
        double origin[2], dir[2];
        if (rows.set.lines[l].FitPose(origin, dir) != 0)
            continue;
        // Summing unit vectors instead of angles avoids the jump at pi: directions of 3.1 and -3.1
        // rad average to pi, not to 0.
        sx += dir[0];
        sy += dir[1];
        ++used;
    }
    if (used == 0)
        return 7;
    const double angle = std::atan2(sy, sx);
    camera.angles[0] = -angle;
    Rotate(points, -angle);
    // Without tilt the first and last rotation share one axis and can't be told apart, so the
    // whole turn goes into angles[2].
    if (camera.angles[1] == 0) {
        camera.angles[2] += camera.angles[0];
        camera.angles[0] = 0;
    }
    return 0;
}

void CalibrationSolver::InitScaleAndPosition(const PointList& points) {
    const GridLineSet& rows = work.lines->rows;
    double sum = 0;
    int n = 0;
    for (int l = 0; l < rows.count; ++l)
        for (int i = 0; i + 1 < rows.lines[l].count; ++i) {
            const CShapePoint& a = points.points[rows.lines[l].indices[i]];
            const CShapePoint& b = points.points[rows.lines[l].indices[i + 1]];
            sum += std::hypot(double(b.x) - a.x, double(b.y) - a.y);
            ++n;
        }
    if (n == 0 || sum <= 0 || work.originIndex < 0)
        return;
    // World units per sensor unit: a spacing of 1 over a mean gap of 0.05 gives 20, and a focal
    // length of 10 then puts the camera at 200. The x and y offsets bring the origin dot to world
    // zero.
    const double m = camera.spacing / (sum / n);
    camera.magnification = m;
    const CShapePoint& o = points.points[work.originIndex];
    camera.position[0] = -o.x * m;
    camera.position[1] = -o.y * m;
    camera.position[2] = camera.focal * m;
}
