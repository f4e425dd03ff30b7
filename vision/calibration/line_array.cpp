// Line-array calibration: a row of equally spaced bars gives the distortion along the line and the
// scale from the bar pitch.
#include "imaging/calib/transform.h"
#include "vision/calibration/image_calibration.h"

#include <cmath>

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

double Spacing(const PointList& l, int i) { return std::fabs(double(l.points[i + 1].x) - l.points[i].x); }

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
                    middle += Spacing(trial, centre - 1 - i >= 0 ? centre - 1 - i : 0) + Spacing(trial, centre + i);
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
