// Line-array calibration: a row of equally spaced bars gives the distortion along the line and the
// scale from the bar pitch.
#include "imaging/calib/transform.h"
#include "vision/calibration/image_calibration.h"

#include <cmath>
#include <vector>

namespace {

void Correct1D(const PointList& from, PointList& to, double k) {
    to.count = from.count;
    for (int i = 0; i < from.count; ++i) {
        double u = from.points[i].x;
        CTransform::RadialForward1D(k, u);
        to.points[i].x = static_cast<float>(u);
        to.points[i].y = from.points[i].y;
    }
}

double Spacing(const PointList& l, int i) {
    return std::fabs(double(l.points[i + 1].x) - l.points[i].x);
}

} // namespace

bool CalibrationSolver::FindLineArray() {
    const int n = camera.dotCount;
    if (n <= 4)
        return false;
    double s[CalibrationWork::kDots];
    for (int i = 0; i + 1 < n; ++i)
        s[i] = std::fabs(work.dots[i + 1][0] - work.dots[i][0]);
    int lo = (n - 1) / 2, hi = lo;
    while (lo > 0 && std::fabs(s[lo - 1] - s[lo]) < 0.7 * s[lo])
        --lo;
    while (hi + 1 < n - 1 && std::fabs(s[hi + 1] - s[hi]) < 0.7 * s[hi])
        ++hi;
    // Spacings lo..hi join the bars lo..hi + 1.
    if (hi + 2 - lo < 5)
        return false;
    work.image.Clear();
    work.world.Clear();
    for (int i = lo; i <= hi + 1; ++i)
        work.image.Add(work.dots[i][0], work.dots[i][1]);
    return true;
}

int CalibrationSolver::SearchLineArrayDistortion(PointList& points) {
    if (points.count < 4)
        return -1;
    const PointList original = points;
    PointList trial;
    // The bar nearest the principal point and how many spacings to compare at the middle and ends.
    int centre = 0;
    for (int i = 1; i < original.count; ++i)
        if (std::fabs(original.points[i].x) < std::fabs(original.points[centre].x))
            centre = i;
    const int m = centre / 16;
    double best = 1000000, bestK = 0, k = 0, step = 1000;
    int direction = 1;
    for (int n = 0; n < 500 && step >= 0.00000000001; ++n) {
        Correct1D(original, trial, k);
        double variance;
        if (trial.SpacingStatistics(variance, nullptr, 0) != 0)
            return -1;
        if (variance < best) {
            best = variance;
            bestK = k;
            step *= 1.6;
            const int spacings = trial.count - 1;
            if (m > 0 && centre - m >= 0 && centre + m < spacings && 2 * m <= spacings) {
                double middle = 0, ends = 0;
                for (int i = 0; i < m; ++i) {
                    middle +=
                        Spacing(trial, centre - 1 - i >= 0 ? centre - 1 - i : 0) + Spacing(trial, centre + i);
                    ends += Spacing(trial, i) + Spacing(trial, spacings - 1 - i);
                }
                if (ends < middle)
                    direction = 1;
                else if (ends > middle)
                    direction = -1;
            }
        } else {
            step *= 0.77;
            direction = -direction;
        }
        k = bestK + direction * step;
    }
    Correct1D(original, points, bestK);
    camera.k = bestK;
    return 0;
}

void CalibrationSolver::SolveLineArray() {
    PointList points = work.image;
    if (SearchLineArrayDistortion(points) != 0)
        return;
    CTransform& t = transform;
    PointList check = points;
    double variance = 0;
    CTransform* scaled = t.scaleModeX == 3 ? &t : nullptr;
    const CTransform before(t);
    if (check.SpacingStatistics(variance, scaled, camera.pixel) != 0)
        return;
    const double rms = std::sqrt(variance) / camera.pixel;
    // A non-finite result never reaches the transform.
    if (!std::isfinite(camera.k) || !std::isfinite(rms) || !std::isfinite(t.scaleRatio) ||
        !std::isfinite(t.scaleRatioY)) {
        t = before;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        t.cameraAngles[i] = 0;
        t.cameraPosition[i] = 1;
        for (int j = 0; j < 3; ++j)
            t.rotation[i][j] = i == j ? 1 : 0;
    }
    t.distortionK = camera.k;
    t.imageCentre[0] = camera.centre[0];
    t.imageCentre[1] = camera.centre[1];
    t.pixelSize = camera.pixel;
    t.perspectiveOn = false;
    t.calibrated = true;
    t.worldErrorBase = 0;
    t.rmsError = rms;
    t.maxError = rms;
}

namespace {

// Least-squares line x = a + b y through edge points (bars stand across the rows); false for
// fewer than 2 points or points on one row.
bool FitEdgeLine(const std::vector<double>& xs, const std::vector<double>& ys, double& a, double& b) {
    const size_t n = xs.size();
    if (n < 2)
        return false;
    double sy = 0, sx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        sy += ys[i];
        sx += xs[i];
        syy += ys[i] * ys[i];
        sxy += xs[i] * ys[i];
    }
    const double det = n * syy - sy * sy;
    if (!(std::fabs(det) > 1e-12)) {
        // All on one row: a vertical line through the mean.
        b = 0;
        a = sx / n;
        return std::isfinite(a);
    }
    b = (n * sxy - sx * sy) / det;
    a = (sx - b * sy) / n;
    return std::isfinite(a) && std::isfinite(b);
}

} // namespace

int CalibrationSolver::RefineLineMarks(const CalibrationImage& image) {
    const int n = camera.dotCount;
    if (n <= 4)
        return 0;
    // Bar pitch near the middle of a line sensor gives the width of the measuring rectangle.
    int m = 0;
    double bestDistance = 10000;
    for (int i = 0; i < n; ++i)
        if (std::fabs(work.dots[i][0] - 1024) < bestDistance) {
            bestDistance = std::fabs(work.dots[i][0] - 1024);
            m = i;
        }
    const int w = static_cast<int>(std::floor(std::fabs(work.dots[m][0] - work.dots[m > 0 ? m - 1 : 1][0])));
    if (w >= 201 || w < 4)
        return 0;
    const int h = std::min<int>(image.y1, 100);
    if (h < 1)
        return 0;
    const double level = 500 * 255 / 10000; // a fixed window threshold of 5 %
    const int rows = static_cast<int>(std::floor(h / 2.0 + 0.5));
    std::vector<double> profile, g;
    for (int d = 0; d < n; ++d) {
        const int x0 = static_cast<int>(work.dots[d][0]) - w / 2,
                  x1 = static_cast<int>(work.dots[d][0]) + w / 2;
        if (x0 - 2 < image.x0 || x1 + 2 > image.x1) {
            work.dots[d][1] = 0;
            continue;
        }
        std::vector<double> leftX, leftY, rightX, rightY;
        for (int r = 0; r < rows; ++r) {
            const double y = static_cast<double>(r) * h / rows;
            // Every profile value averages the rectangle's height around its row.
            const int ya = std::max<int>(image.y0, static_cast<int>(y - h / 2.0)),
                      yb = std::min<int>(image.y1, static_cast<int>(y + h / 2.0));
            const int len = x1 - x0 + 1;
            profile.assign(len, 0.0);
            for (int i = 0; i < len; ++i) {
                double sum = 0;
                for (int yy = ya; yy <= yb; ++yy)
                    sum += image.rows[yy][x0 + i];
                profile[i] = sum / (yb - ya + 1);
            }
            // Gradient of width 5.
            g.assign(len, 0.0);
            for (int i = 2; i + 2 < len; ++i)
                g[i] = (profile[i + 2] + profile[i + 1] - profile[i - 1] - profile[i - 2]) / 4;
            const int centre = len / 2;
            // Dark bars fall into the bar on the left and rise out of it on the right.
            const double sign = settings.reversePolarity ? -1 : 1;
            auto edge = [&](int from, int to, int step, double polarity, double& at) {
                for (int i = from; i != to; i += step) {
                    const double v = polarity * g[i];
                    if (v < level || v < polarity * g[i - 1] || v < polarity * g[i + 1])
                        continue;
                    const double c = 2 * g[i] - g[i - 1] - g[i + 1];
                    at = i + (c != 0 ? (g[i + 1] - g[i - 1]) / (2 * c) : 0);
                    return true;
                }
                return false;
            };
            double left, right;
            if (edge(centre, 2, -1, -sign, left) && edge(centre, len - 3, 1, sign, right)) {
                leftX.push_back(x0 + left);
                leftY.push_back(y);
                rightX.push_back(x0 + right);
                rightY.push_back(y);
            }
        }
        double la, lb, ra, rb;
        if (!FitEdgeLine(leftX, leftY, la, lb) || !FitEdgeLine(rightX, rightY, ra, rb)) {
            work.dots[d][1] = 0;
            continue;
        }
        // Both edge lines cross the top row at their a; the bisector passes through the midpoint.
        work.dots[d][0] = (la + ra) / 2;
        work.dots[d][1] = 0;
    }
    return 0;
}
