/*
 * Runs a camera calibration from one grey image and records the outcome in the transform.
 * Calibrate tries a range of threshold levels, repeats the detection at the chosen one, converts
 * the points to sensor coordinates and hands them to the solver for the mode. For each level
 * FindDots, SelectDots and FindGrid must run in that order, because they pass the dot table and
 * the point lists on through work and camera. Dots stay in pixels until ToSensorCoordinates, and
 * everything after it expects sensor units.
 */
#include "vision/calibration/image_calibration.h"

#include "imaging/calib/transform.h"
#include "imaging/fit/robust_circle_fit.h"
#include "imaging/image/base_image_data.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "vision/blob/blob_extract_params.h"
#include "vision/blob/blob_feature_extractor.h"
#include "vision/blob/blob_features.h"
#include "vision/calibration/grid_lines.h"
#include "vision/threshold/threshold_mgr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Levels 1000 to 9000 in steps of 500. Counts are stored at level / 500, so indices 2 to 18 are
// used and the arrays need kLevels + 2 entries.
constexpr int kLevels = 17;

// Puts x in the low and y in the high 16 bits: (3, 2) gives 0x00020003. The casts through uint16_t
// stop the sign bits of a negative x from spilling into y.
uint32_t Pack(int x, int y) {
    return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16;
}

// Bilinear grey value; the caller keeps (x, y) inside the window.
double Sample(const CalibrationImage& image, double x, double y) {
    const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    // On the last column or row the neighbour is the pixel itself, so nothing beyond the window is
    // read.
    const int jx = std::min<int>(ix + 1, image.x1), jy = std::min<int>(iy + 1, image.y1);
    const double fx = x - ix, fy = y - iy;
    const uint8_t* r0 = image.rows[iy];
    const uint8_t* r1 = image.rows[jy];
    return (1 - fy) * ((1 - fx) * r0[ix] + fx * r0[jx]) + fy * ((1 - fx) * r1[ix] + fx * r1[jx]);
}

bool Finite(double v) {
    return std::isfinite(v);
}

} // namespace

// ---- point list ----

bool PointList::Add(double x, double y) {
    // A full list refuses the point and stays as it was; callers that need matching indices in two
    // lists must keep within the capacity.
    if (count >= kCapacity)
        return false;
    points[count].x = static_cast<float>(x);
    points[count].y = static_cast<float>(y);
    ++count;
    return true;
}

void PointList::Clear() {
    count = 0;
    for (CShapePoint& p : points)
        p.x = p.y = 0;
}

// Linear search; on equal distances the lower index wins. An empty list leaves index and distance
// untouched, while a list whose points are all 1000000 or more away gives false with index -1.
bool PointList::FindNearest(double x, double y, int& index, double& distance) const {
    if (count <= 0)
        return false;
    double best = 1000000.0;
    index = -1;
    for (int i = 0; i < count; ++i) {
        const double d = std::hypot(points[i].x - x, points[i].y - y);
        if (d < best) {
            best = d;
            index = i;
        }
    }
    distance = best;
    return index >= 0;
}

// Looks only at the x gaps between neighbouring entries, so the list must be in order along x. For
// x = 0, 10, 20, 32 the gaps 10, 10, 12 have the mean 10.67 and the variance 0.89.
int PointList::SpacingStatistics(double& variance, CTransform* transform, double pixel) const {
    if (count < 4)
        return -2;
    double mean = 0;
    // Running mean: each gap moves it by its deviation divided by the number of gaps so far.
    for (int i = 0; i + 1 < count; ++i)
        mean += (std::fabs(double(points[i + 1].x) - points[i].x) - mean) / (i + 1);
    // The transform is optional. Dividing the mean by the pixel pitch turns it into pixels, so the
    // ratio is line pitch per pixel of measured gap.
    if (transform && mean > 0 && transform->linePitch > 0 && pixel > 0) {
        transform->scaleRatio = transform->linePitch / (mean / pixel);
        if (transform->scaleRatioYFollows)
            transform->scaleRatioY = transform->scaleRatio;
    }
    double sum = 0;
    for (int i = 0; i + 1 < count; ++i) {
        const double d = std::fabs(double(points[i + 1].x) - points[i].x) - mean;
        sum += d * d;
    }
    variance = sum / (count - 1);
    return 0;
}

// -1 marks a cell without a dot; 0 would be a valid dot index, and DecodeTargetCode tests for
// negative values.
CalibrationWork::CalibrationWork() {
    for (auto& row : cells)
        for (int& c : row)
            c = -1;
}

// Defined here because deleting work.lines needs the complete GridLines type, which the header
// can't have: grid_lines.h itself includes it.
CalibrationWork::~CalibrationWork() = default;

// ---- the run ----

CalibrationSolver::CalibrationSolver(CTransform& t, const CameraParams& c) : transform(t), camera(c) {}

CalibrationSolver::~CalibrationSolver() = default;

int LoadCamera(CameraParams& camera) {
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (!driver)
        return 1;
    camera.width = driver->m_width;
    camera.height = driver->m_height;
    // Pixel centres lie on whole numbers, so a width of 640 has its centre at 319.5.
    camera.centre[0] = (camera.width - 1) / 2.0;
    camera.centre[1] = (camera.height - 1) / 2.0;
    // After a successful return the caller has to give the slot back with ReleaseImageSlotUse, as
    // CalibrateFromImage does on both of its paths.
    camera.imageSlot = FindNewestImageWithResult(-3, 63);
    if (camera.imageSlot < 0)
        return 1;
    float w = 0, h = 0;
    driver->GetPixelPitch(&w, &h);
    // One pitch serves both axes: the mean of pixel width and height.
    camera.pixel = (static_cast<double>(w) + h) / 2;
    return 0;
}

int ChooseThresholdLevel(const int counts[19], int best) {
    int sum = 0, n = 0;
    for (int i = 2; i <= kLevels + 1; ++i)
        if (counts[i] == best) {
            // Sums the indices that reached the best count. With the best at 4, 5 and 9 the mean
            // is 6, so the level starts at 3000; index 6 isn't among them, and the walk down ends
            // at 2500.
            sum += i;
            ++n;
        }
    if (n == 0)
        return 1000;
    // The highest level with the best count at or below the mean of the best levels.
    int level = sum / n * 500;
    // The lowest best index can't exceed the rounded-down mean, so the walk always meets a best
    // level before it runs out.
    while (level > 1000 && counts[level / 500] != best)
        level -= 500;
    return level;
}

int ImageCalibrationSolve(CTransform& transform) {
    if (transform.id == -1)
        return 6;
    CalibrationSolver solver(transform, CameraParams());
    return solver.CalibrateFromImage();
}

int CalibrationSolver::CalibrateFromImage() {
    if (transform.id == -1)
        return 6;
    const int mode = transform.calibrationMode;
    if (mode == 0 || mode == CTransform::ModePointPairs)
        return 5;
    // Cleared before the camera is read, so a run that fails early doesn't leave the result of an
    // earlier calibration marked as valid.
    transform.calibrated = false;
    camera.spacing = transform.gridSpacingBase;
    if (LoadCamera(camera) != 0)
        return 1;
    CalibrationImage image;
    int16_t window[4];
    const uint8_t* const* rows = GetImageSlotRows(camera.imageSlot, PLANE_GREY);
    if (!rows || GetImageSlotWindow(camera.imageSlot, window) != 0) {
        ReleaseImageSlotUse(camera.imageSlot);
        return 1;
    }
    // Only the row pointers are taken over, not the pixels, so the slot must stay in use until
    // Calibrate has returned.
    image.rows = rows;
    image.x0 = window[0];
    image.y0 = window[1];
    image.x1 = window[2];
    image.y1 = window[3];
    const int result = Calibrate(image);
    ReleaseImageSlotUse(camera.imageSlot);
    return result;
}

// Repeats the checks of CalibrateFromImage because it can also be called directly with an image.
// Results: 0 done, 1 no usable image, 2 the chosen level failed on repetition, 3 no valid target
// code or spacing, 5 unsuitable mode, 6 no transform, 7 no level found a grid, 8 not accepted.
int CalibrationSolver::Calibrate(const CalibrationImage& image) {
    if (transform.id == -1)
        return 6;
    const int mode = transform.calibrationMode;
    if (mode == 0 || mode == CTransform::ModePointPairs)
        return 5;
    if (!image.rows || image.x1 < image.x0 || image.y1 < image.y0)
        return 1;
    transform.calibrated = false;
    camera.spacing = transform.gridSpacingBase;

    // Seventeen levels in each polarity; the level is chosen among those that identified the most.
    int counts[kLevels + 2] = {};
    int best = 0;
    // The reversed polarity is tried only when the normal one found no grid at any level. The
    // setting left by the last pass also holds for the repeated detection below.
    for (int pass = 0; pass < 2 && best == 0; ++pass) {
        settings.reversePolarity = pass == 1;
        for (int level = 1000; level <= 9000; level += 500) {
            settings.thresholdPercent = level;
            // Drops the lines of the previous level, whose indices refer to dots that FindDots is
            // about to replace.
            work.lines.reset();
            if (FindDots(image) != 0 || camera.dotCount <= 15)
                continue;
            SelectDots(image);
            if (!FindGrid())
                continue;
            counts[level / 500] = work.image.count;
            best = std::max(best, work.image.count);
        }
    }
    work.lines.reset();
    if (best == 0)
        return 7;
    // Work still holds the dots of the last level tried, not of the chosen one, so the detection
    // is run again in full.
    settings.thresholdPercent = ChooseThresholdLevel(counts, best);
    if (FindDots(image) != 0)
        return 2;
    SelectDots(image);
    if (!FindGrid())
        return 2;

    // Must follow FindGrid, which works in pixels with the reference points and image size, and
    // precede the decoding, whose tolerance is in sensor units.
    ToSensorCoordinates();
    if (!DecodeTargetCode())
        return 3;
    if (mode == CTransform::ModeLineArray) {
        SolveLineArray();
    } else {
        SolveGridPose();
        std::vector<TargetPoint> points(work.image.count);
        // Entry i of the world and image lists describes the same dot, which makes this pairing
        // possible.
        for (int i = 0; i < work.image.count; ++i)
            points[i] = {work.world.points[i].x, work.world.points[i].y, work.image.points[i].x,
                         work.image.points[i].y};
        AcceptAndRefine(camera, points, transform);
    }
    // The flag was cleared at the start, so finding it set means that this run reached an accepted
    // solution.
    if (!transform.calibrated)
        return 8;
    transform.pointCount = work.image.count;
    // DecodeTargetCode may have replaced the spacing with the one read from the target, so it is
    // written back.
    transform.gridSpacingBase = camera.spacing;
    transform.worldError = transform.unitFactor * transform.worldErrorBase *
                           (transform.scaleActive ? transform.scaleRatio : 1.0);
    return 0;
}

// Thresholds the window into a two-valued image, extracts blobs and stores their centroids,
// rounded to whole pixels, in work.dots. Returns 0 on success, -64 when the threshold setup,
// extraction or moments fail, and -78 when no attempt gave a usable blob count.
int CalibrationSolver::FindDots(const CalibrationImage& image) {
    const bool lineArray = transform.calibrationMode == CTransform::ModeLineArray;
    for (auto& d : work.dots)
        d[0] = d[1] = 0;
    camera.dotCount = 0;
    int x0 = image.x0, y0 = image.y0, x1 = image.x1, y1 = image.y1;
    // Bars are looked for in the top rows only, down to row 100.
    if (lineArray && y1 > 100)
        y1 = 100;
    CThresholdMgr manager;
    if (!manager.IsValid() || manager.UsePercentContrast(0) != 0 ||
        manager.SetPercent(settings.thresholdPercent) != 0)
        return -64;
    int margin = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int rx0 = x0, ry0 = y0, rx1 = x1, ry1 = y1;
        if (2 * margin >= x1 - x0 + 1 || (!lineArray && 2 * margin >= y1 - y0 + 1))
            return -78;
        x0 += margin;
        x1 -= margin;
        if (!lineArray) {
            y0 += margin;
            y1 -= margin;
        }
        CBlobFeatureExtractor extractor;
        if (!extractor.work.SetWindow(Pack(rx0, ry0), Pack(rx1, ry1)))
            continue;
        for (int r = 0; r < extractor.work.height; ++r)
            std::memset(extractor.work.Row(r), 0, size_t(extractor.work.width));
        const CIntRect rect{int16_t(rx0), int16_t(ry0), int16_t(rx1), int16_t(ry1)};
        manager.Reset();
        manager.UsePercentContrast(0);
        manager.SetPercent(settings.thresholdPercent);
        uint8_t table[256];
        if (manager.ComputeThresholdOverRows(image.rows, rect) != 0 ||
            manager.BuildLookupTable(table, settings.reversePolarity ? 0 : 1,
                                     settings.reversePolarity ? 1 : 0) != 0)
            continue;
        for (int y = ry0; y <= ry1; ++y) {
            // Writing starts one row down and one column in, which leaves the zeros from the
            // memset as a border before the image.
            uint8_t* out = extractor.work.Row(y - ry0 + 1) + 1;
            const uint8_t* in = image.rows[y];
            for (int x = rx0; x <= rx1; ++x)
                out[x - rx0] = table[in[x]];
        }
        extractor.SetRegionRect(rect);
        CBlobExtractParams params;
        params.stepKind[0] = 1;
        params.stepSizeX[0] = 1;
        params.stepSizeY[0] = 1;
        params.maximumBlobCount = 500;
        // A bar must cover about three pixels per row of the window: rows 0 to 100 ask for an area
        // of 300. Dots must lie between 35 and 1600 pixels.
        params.minimumArea = lineArray ? 3 * (y1 - y0) : 35;
        params.maximumArea = lineArray ? -1 : 1600;
        // Bars run on below the window's cut at row 100: they touch its edge by design.
        params.keepEdgeBlobs = lineArray ? 1 : 0;
        const int r = params.ExtractBlobs(extractor, nullptr);
        if (r == -64)
            return -64;
        if (r != 0 && r != -4)
            continue;
        // A hundred blobs or more are not accepted as a dot pattern; the attempt counts as failed
        // and the loop goes on.
        if (r == 0 && extractor.BlobCount() < 100) {
            if (!extractor.ComputeMoments(BLOB_FEATURE_AREA | BLOB_FEATURE_CENTROID, 1))
                return -64;
            const int n = std::min(extractor.BlobCount(), int(CalibrationWork::kDots));
            for (int i = 0; i < n; ++i) {
                const int l = CBlobFeatureExtractor::kFirstBlob + i;
                // The centroids carry four fractional bits; adding 8 before the shift rounds to
                // the nearest pixel, so 1000 (62.5) becomes 63. SelectDots refines them
                // afterwards.
                work.dots[i][0] = (extractor.centroidX16[l] + 8) >> 4;
                work.dots[i][1] = (extractor.centroidY16[l] + 8) >> 4;
            }
            camera.dotCount = n;
            return 0;
        }
        margin += 10;
    }
    return -78;
}

bool CalibrationSolver::SelectDots(const CalibrationImage& image) {
    const bool lineArray = transform.calibrationMode == CTransform::ModeLineArray;
    // Keeps dots far enough from the border that the search radius of RefineDots, which is
    // dotMargin, fits inside the image with 10 pixels to spare.
    const int c = (lineArray ? settings.lineMargin : settings.dotMargin) + 10;
    int kept = 0;
    // For a line array the first and the last blob are left out.
    const int first = lineArray ? 1 : 0, last = lineArray ? camera.dotCount - 1 : camera.dotCount;
    for (int i = first; i < last; ++i) {
        const double x = work.dots[i][0], y = work.dots[i][1];
        // Marks must come in rising x; the first one that steps back ends the list.
        if (lineArray && i > first && x < work.dots[i - 1][0])
            break;
        if (c < x && x < camera.width - 1 - c && (lineArray || (c < y && y < camera.height - 1 - c))) {
            // Compacts the table in place. Kept never overtakes i, so no dot is overwritten before
            // it has been read, including the predecessor compared above.
            work.dots[kept][0] = x;
            work.dots[kept][1] = y;
            ++kept;
        }
    }
    for (int i = kept; i < CalibrationWork::kDots; ++i)
        work.dots[i][0] = work.dots[i][1] = 0;
    camera.dotCount = kept;
    if (lineArray)
        RefineLineMarks(image);
    else
        RefineDots(image);
    return true;
}

// Finds the rim of each dot along 32 spokes, fits a circle to the rim points and takes its centre.
// A dot for which any stage fails keeps its whole-pixel position, so the dot count doesn't change.
int CalibrationSolver::RefineDots(const CalibrationImage& image) {
    // Edge size of a fixed window threshold of 5 %.
    const double level = 500 * 255 / 10000;
    const int radius = settings.dotMargin;
    constexpr int kSpokes = 32;
    std::vector<double> profile(radius + 1), g(radius + 1);
    for (int d = 0; d < camera.dotCount; ++d) {
        const double cx = std::floor(work.dots[d][0]), cy = std::floor(work.dots[d][1]);
        std::vector<FPOINT> edges;
        for (int s = 0; s < kSpokes; ++s) {
            const double angle = 2 * kPi * s / kSpokes;
            // From the outer end to the centre: a dark dot on a light ground gives a falling edge.
            const double sx = cx + radius * std::cos(angle), sy = cy + radius * std::sin(angle);
            // A spoke that would leave the window is skipped; the remaining ones can still carry
            // the fit.
            if (sx < image.x0 || sy < image.y0 || sx > image.x1 - 1 || sy > image.y1 - 1 || cx < image.x0 ||
                cy < image.y0 || cx > image.x1 - 1 || cy > image.y1 - 1)
                continue;
            const int n = radius + 1;
            for (int i = 0; i < n; ++i) {
                const double t = double(i) / radius;
                profile[i] = Sample(image, sx + (cx - sx) * t, sy + (cy - sy) * t);
            }
            for (int i = 0; i + 1 < n; ++i)
                g[i] = profile[i + 1] - profile[i];
            // The last sample has no successor, so the final difference is repeated to give the
            // loop below a right-hand neighbour.
            g[n - 1] = g[n - 2];
            for (int i = 1; i + 1 < n; ++i) {
                const double curvature = 2 * g[i] - g[i - 1] - g[i + 1];
                // An edge is a local extreme of the grey step that is strong enough and has the
                // sign expected for the polarity. The curvature test rules out flat runs and with
                // them a division by zero.
                const bool edge =
                    settings.reversePolarity
                        ? g[i] >= level && g[i] >= g[i - 1] && g[i] >= g[i + 1] && curvature > 0
                        : g[i] <= -level && g[i] <= g[i - 1] && g[i] <= g[i + 1] && curvature < 0;
                if (!edge)
                    continue;
                const double offset = std::round((g[i] - g[i - 1]) / curvature * 1024) / 1024;
                // The difference g[i] lies halfway between samples i and i + 1.
                const double t = (i + 0.5 + offset) / radius;
                edges.push_back(FPOINT{sx + (cx - sx) * t, sy + (cy - sy) * t});
                // Only the outermost edge of a spoke counts, so structure inside the dot can't add
                // rim points.
                break;
            }
        }
        int n = static_cast<int>(edges.size());
        if (n < 3)
            continue;
        CRobustCircleFitFloat64 fit(CPackedPoint(0, 0), CPackedPoint(0, 0), 0);
        if (!fit.Fit(edges.data(), n, CRobustCircleFitFloat64::kAlgebraic))
            continue;
        std::vector<double> weights(n);
        bool ok = true;
        // Each pass weights the points by the current circle and fits again, which reduces the
        // pull of stray edges before the points far from the circle are dropped.
        for (int pass = 0; pass < 3 && ok; ++pass)
            ok = fit.ComputeWeights(edges.data(), weights.data(), n, 1.0) &&
                 fit.WeightedAlgebraicFit(edges.data(), weights.data(), n);
        if (!ok)
            continue;
        fit.KeepPointsNearCircle(5.0, edges.data(), n);
        // The count is tested again because the selection above may have left too few points for a
        // circle.
        if (n < 3 || !fit.Fit(edges.data(), n, CRobustCircleFitFloat64::kAlgebraic))
            continue;
        if (!Finite(fit.centreX) || !Finite(fit.centreY))
            continue;
        // A centre more than 3 pixels away from the blob's centroid in x or y is taken for a bad
        // fit and ignored.
        if (std::fabs(fit.centreX - work.dots[d][0]) <= 3 && std::fabs(fit.centreY - work.dots[d][1]) <= 3) {
            work.dots[d][0] = fit.centreX;
            work.dots[d][1] = fit.centreY;
        }
    }
    return 0;
}

bool CalibrationSolver::FindGrid() {
    // Both lists are emptied first, so a failed search can't leave points of an earlier level
    // behind.
    work.image.Clear();
    work.world.Clear();
    if (camera.dotCount < 20 && transform.calibrationMode != CTransform::ModeLineArray)
        return false;
    switch (transform.calibrationMode) {
    case CTransform::ModeZorTarget:
        return FindTarget();
    case CTransform::ModeRegularGrid:
        return FindRegularGrid();
    case CTransform::ModeLineArray:
        return FindLineArray();
    default:
        return false;
    }
}

// ---- regular grid ----

bool CalibrationSolver::ExtendLines(int family, int lineIndex, int a, int c, int b, const double along[2],
                                    const double across[2], PointList& pixels, PointList& worldList,
                                    bool* placed) {
    // Walks across the grid from a known line. Dots a and c are neighbours on that line, and b is
    // the dot opposite a on the next one; each round traces the line through b, gives it world
    // positions and moves the three roles one line further.
    GridLineSet& set = family == 0 ? work.lines->rows : work.lines->columns;
    // A copy, since L is replaced by the newly traced line at the end of each round.
    GridLine L = set.lines[lineIndex];
    auto P = [&](int k, int axis) { return double(axis == 0 ? pixels.points[k].x : pixels.points[k].y); };
    auto nearestWithin = [&](double x, double y, double limit) {
        int index;
        double distance;
        return pixels.FindNearest(x, y, index, distance) && distance <= limit ? index : -1;
    };
    for (int guard = 0; a != b && guard < PointList::kCapacity; ++guard) {
        int i = L.IndexOf(a);
        if (i < 0)
            return false;
        // The step from a to c predicts the dot beside b. A quarter of that step is the tolerance:
        // 10 pixels for dots 40 pixels apart.
        const double alongX = P(c, 0) - P(a, 0), alongY = P(c, 1) - P(a, 1);
        const double alongLength = std::hypot(alongX, alongY);
        GridLine N;
        N.list = &pixels;
        if (int d = nearestWithin(P(b, 0) + alongX, P(b, 1) + alongY, 0.25 * alongLength); d >= 0 && d != b) {
            N.Trace(b, d, camera.width, camera.height);
        } else if (d = nearestWithin(P(b, 0) - alongX, P(b, 1) - alongY, 0.25 * alongLength);
                   d >= 0 && d != b) {
            // The dot was found on the other side of b, so the pair is passed as (d, b) to keep
            // the same sense along the line as a to c.
            N.Trace(d, b, camera.width, camera.height);
        } else {
            return true;
        }
        int j = N.IndexOf(b);
        if (j < 0 || set.Add(N) != 0)
            return true;
        // When b is the last dot of its line nothing follows it to serve as the next c, so both
        // lines step back by one. That fails if the old line is already at its first dot.
        if (j == N.count - 1) {
            if (i == 0)
                return true;
            --i;
            --j;
            b = N.indices[j];
        }
        // The dot of the next line across, from this pair or the nearest pair that sees one.
        auto crossFind = [&](int li, int nj) {
            // Continues the step from the old line's dot to the new line's dot by the same amount,
            // again within a quarter of its length.
            const int lb = N.indices[nj], la = L.indices[li];
            const double dx = P(lb, 0) - P(la, 0), dy = P(lb, 1) - P(la, 1);
            return nearestWithin(P(lb, 0) + dx, P(lb, 1) + dy, 0.25 * std::hypot(dx, dy));
        };
        int found = crossFind(i, j);
        if (found < 0) {
            // Indices i and j move together, so the pairs stay opposite each other. The search
            // goes forwards first and then backwards, and the forward limit leaves a following dot
            // for the next c.
            for (int k = 1; found < 0 && i + k < L.count && j + k < N.count - 1; ++k)
                if ((found = crossFind(i + k, j + k)) >= 0) {
                    i += k;
                    j += k;
                }
            for (int k = 1; found < 0 && i - k >= 0 && j - k >= 0; ++k)
                if ((found = crossFind(i - k, j - k)) >= 0) {
                    i -= k;
                    j -= k;
                }
        }
        const int li = L.indices[i];
        // The new line's dot lies one step across from its partner, whose world position must
        // already be set.
        const double offset[2] = {worldList.points[li].x + across[0], worldList.points[li].y + across[1]};
        // Done before the test for the end, so the outermost line gets its world positions even
        // when nothing lies beyond it.
        N.AssignWorld(j, along, offset, worldList, placed);
        if (found < 0 || found == N.indices[j] || j + 1 >= N.count)
            return true;
        a = N.indices[j];
        b = found;
        c = N.indices[j + 1];
        // The traced line becomes the known one. This needs the new a to be on it, which holds
        // because a was taken from N.
        L = N;
    }
    return true;
}

bool CalibrationSolver::FindRegularGrid() {
    PointList pixels, worldList;
    const int n = std::min(camera.dotCount, PointList::kCapacity);
    for (int i = 0; i < n; ++i) {
        pixels.Add(work.dots[i][0], work.dots[i][1]);
        // Keeps the world list the same length as the pixel list, so one index serves both; placed
        // tells which entries are real.
        worldList.Add(0, 0);
    }
    bool placed[PointList::kCapacity] = {};
    const double s = camera.spacing;
    const double* ref = transform.referencePoints;
    int o, ax, ay, mx, my;
    double distance;
    // The reference points mark the origin, its neighbour in x and its neighbour in y; each is
    // moved to the nearest dot.
    if (!pixels.FindNearest(ref[0], ref[1], o, distance) ||
        !pixels.FindNearest(ref[2], ref[3], ax, distance) ||
        !pixels.FindNearest(ref[4], ref[5], ay, distance))
        return false;
    auto P = [&](int k) { return CShapePoint(pixels.points[k].x, pixels.points[k].y); };
    // Mirrors the neighbours through the origin to find the dots on the opposite sides: origin 100
    // and neighbour 140 look for a dot near 60.
    pixels.FindNearest(2 * P(o).x - P(ax).x, 2 * P(o).y - P(ax).y, mx, distance);
    pixels.FindNearest(2 * P(o).x - P(ay).x, 2 * P(o).y - P(ay).y, my, distance);
    // If the origin itself is nearest, that side has no dot, and the lines couldn't be extended in
    // all four directions.
    if (o == ax || o == mx || o == ay || o == my)
        return false;
    auto place = [&](int k, double x, double y) {
        worldList.points[k].x = float(x);
        worldList.points[k].y = float(y);
        placed[k] = true;
    };
    place(ax, s, 0);
    place(ay, 0, s);
    place(mx, -s, 0);
    place(my, 0, -s);
    place(o, 0, 0);

    work.lines = std::make_unique<GridLines>();
    GridLine row, column;
    row.list = column.list = &pixels;
    row.Trace(o, ax, camera.width, camera.height);
    column.Trace(o, ay, camera.width, camera.height);
    const double alongX[2] = {s, 0}, alongY[2] = {0, s}, zero[2] = {0, 0};
    // The central row gets (spacing * steps from the origin, 0) and the column (0, spacing *
    // steps).
    row.AssignWorld(row.IndexOf(o), alongX, zero, worldList, placed);
    column.AssignWorld(column.IndexOf(o), alongY, zero, worldList, placed);
    work.lines->rows.Add(row);
    work.lines->columns.Add(column);

    const double up[2] = {0, s}, down[2] = {0, -s}, right[2] = {s, 0}, left[2] = {-s, 0};
    // Grows the rows up and down, then the columns right and left; dots already placed keep their
    // world positions.
    ExtendLines(0, 0, o, ax, ay, alongX, up, pixels, worldList, placed);
    ExtendLines(0, 0, o, ax, my, alongX, down, pixels, worldList, placed);
    ExtendLines(1, 0, o, ay, ax, alongY, right, pixels, worldList, placed);
    ExtendLines(1, 0, o, ay, mx, alongY, left, pixels, worldList, placed);

    // Placed dots in table order make the work lists; lines are renumbered to them, dots that no
    // line placed dropped from their lines.
    int renumber[PointList::kCapacity];
    // With dots 0, 2 and 3 placed, renumber becomes 0, -1, 1, 2. Image and world points are added
    // together, so their indices agree.
    for (int k = 0; k < n; ++k) {
        renumber[k] = -1;
        if (placed[k]) {
            renumber[k] = work.image.count;
            work.image.Add(pixels.points[k].x, pixels.points[k].y);
            work.world.Add(worldList.points[k].x, worldList.points[k].y);
        }
    }
    int total = 0;
    for (int f = 0; f < 2; ++f) {
        GridLineSet& set = f == 0 ? work.lines->rows : work.lines->columns;
        GridLineSet kept;
        for (int l = 0; l < set.count; ++l) {
            GridLine line;
            for (int i = 0; i < set.lines[l].count; ++i)
                if (const int k = renumber[set.lines[l].indices[i]]; k >= 0)
                    line.Add(k);
            // Four points are the least for which GridLine::Bending gives a value, so shorter
            // lines are dropped.
            if (line.count >= 4)
                kept.Add(line);
        }
        // Rows are sorted by world y and columns by world x. The first point exists because
        // shorter lines were dropped before.
        auto key = [&](const GridLine& line) {
            const CShapePoint& w = work.world.points[line.indices[0]];
            return f == 0 ? w.y : w.x;
        };
        std::stable_sort(kept.lines, kept.lines + kept.count,
                         [&](const GridLine& x, const GridLine& y) { return key(x) < key(y); });
        set = kept;
        total += set.count;
    }
    // The lines now use the new numbering and must read work.image; the pixel list they were
    // traced on ends with this function.
    work.lines->SetList(&work.image);
    work.originIndex = renumber[o];
    work.xNeighbour = renumber[ax];
    work.yNeighbour = renumber[ay];
    return work.lines->rows.count > 0 && work.lines->columns.count > 0 && total > 3;
}

bool CalibrationSolver::DecodeTargetCode() {
    // A plain grid carries no code, so only the given spacing is checked for a usable range.
    if (transform.calibrationMode == CTransform::ModeRegularGrid)
        return camera.spacing >= 0.000001 && camera.spacing <= 1000000;
    if (transform.calibrationMode != CTransform::ModeZorTarget)
        return true;
    // Marker dots halfway between the diagonal neighbours of the centre and the next ones out.
    static const double kSpacings[16] = {0,      0.02,   0.01,    0.005,    0.002,   0.001,  0.05,   0.1,
                                         0.0254, 0.0127, 0.00635, 0.003175, 0.00254, 0.0508, 0.1016, 0.3048};
    // The order fixes the bit of each marker: (1, 1) is bit 0 and (1, -1) bit 3. Markers at the
    // first and third position give code 5 and a spacing of 0.001.
    static const int kDiagonal[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    // Cells are stored by row and then column with the centre at [4][4]; positions outside the
    // table count as missing.
    auto dot = [&](int dx, int dy) {
        return std::abs(dx) <= 4 && std::abs(dy) <= 4 ? work.cells[4 + dy][4 + dx] : -1;
    };
    auto distance = [&](int a, int b) {
        return std::hypot(work.dots[a][0] - work.dots[b][0], work.dots[a][1] - work.dots[b][1]);
    };
    const int centre = dot(0, 0);
    if (centre < 0)
        return false;
    int code = 0;
    for (int k = 0; k < 4; ++k) {
        const int dx = kDiagonal[k][0], dy = kDiagonal[k][1], diagonal = dot(dx, dy);
        if (diagonal < 0)
            continue;
        // One and a half times the step to the diagonal neighbour: with the centre at (0, 0) and
        // the neighbour at (2, 2), the marker is expected at (3, 3).
        const double mx = work.dots[centre][0] + 1.5 * (work.dots[diagonal][0] - work.dots[centre][0]);
        const double my = work.dots[centre][1] + 1.5 * (work.dots[diagonal][1] - work.dots[centre][1]);
        double tolerance = 20 * camera.pixel, t = 0;
        // These two distances are the diagonals of the cell around the expected marker. The
        // smaller one sets the tolerance when both exist, or the only one available; without
        // either it stays at 20 pixels.
        const int outer = dot(2 * dx, 2 * dy), a = dot(dx, 2 * dy), b = dot(2 * dx, dy);
        const double t1 = outer >= 0 ? distance(diagonal, outer) : 0,
                     t2 = a >= 0 && b >= 0 ? distance(a, b) : 0;
        if (t1 > 0 && t2 > 0)
            t = std::min(t1, t2);
        else
            t = std::max(t1, t2);
        // A quarter of the cell diagonal keeps the cell's own corner dots, half a diagonal away,
        // from passing as the marker.
        if (t > 0)
            tolerance = t / 4;
        int nearest = -1;
        double best = 1e300;
        for (int i = 0; i < camera.dotCount; ++i) {
            const double d = std::hypot(work.dots[i][0] - mx, work.dots[i][1] - my);
            if (d < best) {
                best = d;
                nearest = i;
            }
        }
        if (nearest >= 0 && best < tolerance)
            code |= 1 << k;
    }
    // Without a marker there is no spacing to look up; entry 0 of the table is only a filler.
    if (code == 0)
        return false;
    camera.spacing = kSpacings[code];
    transform.targetCode = code;
    // Scales the world points in place, so it may run only once for each grid found.
    for (int i = 0; i < work.world.count; ++i) {
        work.world.points[i].x = static_cast<float>(work.world.points[i].x * camera.spacing);
        work.world.points[i].y = static_cast<float>(work.world.points[i].y * camera.spacing);
    }
    return true;
}

// Converts the dot table and the image list in place, so a second call would convert values that
// are already in sensor units. Both are needed: the decoding reads the dots, the solvers the list.
void CalibrationSolver::ToSensorCoordinates() {
    for (int i = 0; i < camera.dotCount; ++i) {
        // Input copies are taken because the results go back into the same table entries.
        const double x = work.dots[i][0], y = work.dots[i][1];
        ::ToSensorCoordinates(camera, x, y, work.dots[i][0], work.dots[i][1]);
    }
    for (int i = 0; i < work.image.count; ++i) {
        // The list stores floats, so the results pass through doubles and are narrowed afterwards.
        double xs, ys;
        ::ToSensorCoordinates(camera, work.image.points[i].x, work.image.points[i].y, xs, ys);
        work.image.points[i].x = static_cast<float>(xs);
        work.image.points[i].y = static_cast<float>(ys);
    }
}
