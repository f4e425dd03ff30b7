/*
 * Estimates lines and circles by counting, for a grid of candidate shapes, how many points lie on
 * each. The base constructor fixes the region's centre and scale, SetPoints moves the points into
 * that frame, Vote fills the accumulator, and the find methods read its peaks and map them back to
 * image coordinates. The calls must come in that order: SetPoints does not clear old votes, and
 * without an accumulator the find methods report nothing.
 */
#include "imaging/fit/hough_transform.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNormalisedRange = 16384.0;
// Accumulators beyond this many cells count as out of memory.
constexpr size_t kMaxCells = size_t{1} << 26;

// Drops the old accumulator before anything can fail, so a false return leaves a null pointer and
// no stale votes. The cell limit also keeps indices within int, which FindStrongestLine relies on.
bool SizeAccumulator(std::unique_ptr<int32_t[]>& accumulator, size_t& count, size_t cells) {
    accumulator.reset();
    count = 0;
    if (cells == 0 || cells > kMaxCells)
        return false;
    // The trailing () zeroes the cells; voting only increments them.
    accumulator.reset(new (std::nothrow) int32_t[cells]());
    if (!accumulator)
        return false;
    count = cells;
    return true;
}

} // namespace

CHoughTransform::CHoughTransform(CPackedPoint corner0, CPackedPoint corner1, int normalise) {
    const double x0 = std::min(corner0.x, corner1.x), x1 = std::max(corner0.x, corner1.x);
    const double y0 = std::min(corner0.y, corner1.y), y1 = std::max(corner0.y, corner1.y);
    centreX = (x0 + x1) * 0.5;
    centreY = (y0 + y1) * 0.5;
    // Corners are inclusive pixels: 0 and 99 give a width of 100, a centre of 49.5 and a half
    // width of 50.
    const double width = x1 - x0 + 1.0, height = y1 - y0 + 1.0;
    if (normalise) {
        // The longer side fills the range, so a 200 x 100 region gets the scale 81.92 and its
        // height spans just 8192 units. Grid sizes and clipping still use the full square.
        scale = kNormalisedRange / std::max(width, height);
        halfWidth = halfHeight = kNormalisedRange * 0.5;
    } else {
        halfWidth = width * 0.5;
        halfHeight = height * 0.5;
    }
}

// On failure pointCount stays 0, so a later Vote gives an empty accumulator instead of reading a
// null array. An empty input succeeds.
bool CHoughTransform::SetPoints(const CZorArray<FPOINT>& points) {
    const int n = points.GetSize();
    relative.reset();
    pointCount = 0;
    if (n > 0) {
        relative.reset(new (std::nothrow) FPOINT[n]);
        if (!relative)
            return false;
    }
    for (int i = 0; i < n; ++i)
        relative[i] = {(points[i].x - centreX) * scale, (points[i].y - centreY) * scale};
    pointCount = n;
    return true;
}

CHoughTransformLine::CHoughTransformLine(CPackedPoint corner0, CPackedPoint corner1, int normalise,
                                         int distanceStepArg, int angleStepArg)
    : CHoughTransform(corner0, corner1, normalise) {
    distanceStep = distanceStepArg > 0 ? distanceStepArg : 2;
    angleStep = angleStepArg > 0 ? angleStepArg : 2;
    // The default step of 2 becomes 128 scaled units, so the grid has the same number of cells
    // whatever the region's pixel size.
    if (normalise)
        distanceStep *= 64;
    angleCells = 180 / angleStep + 1;
    // No point of the region projects farther than the half diagonal, on either side of 0. Half
    // sizes of 50 and a step of 2 give 70.7 / 2, cut to 35, plus 1 = 36, hence 73 distance cells.
    halfCells = static_cast<int>(std::hypot(halfWidth, halfHeight) / distanceStep) + 1;
    distanceCells = 2 * halfCells + 1;
}

// Each point votes at most once per angle, for the line through it with that normal direction. No
// cell can exceed pointCount, and points on one line pile up in one cell.
bool CHoughTransformLine::Vote() {
    if (!SizeAccumulator(accumulator, cellCount, static_cast<size_t>(angleCells) * distanceCells))
        return false;
    for (int a = 0; a < angleCells; ++a) {
        const double theta = a * angleStep * kPi / 180.0;
        const double ct = std::cos(theta), st = std::sin(theta);
        int32_t* row = &accumulator[static_cast<size_t>(a) * distanceCells];
        for (int i = 0; i < pointCount; ++i) {
            const FPOINT& p = relative[i];
            // The projection onto the normal is signed; halfCells shifts it to a valid column.
            // With step 2 and halfCells 36, a distance of -7.2 rounds to -4 and lands in cell 32.
            // Points outside the region may fall off either end and lose that vote.
            const int cell = static_cast<int>(std::lround((p.x * ct + p.y * st) / distanceStep)) + halfCells;
            if (cell >= 0 && cell < distanceCells)
                ++row[cell];
        }
    }
    return true;
}

// Turns a cell back into a line. The foot is the line's nearest point to the region centre, and
// the unit direction makes t a length in scaled units. extent, when wanted, receives the pixel
// distance from the foot to the farther end.
CHoughLine CHoughTransformLine::CellLine(int angleCell, int distanceCell, double* extent) const {
    const double theta = angleCell * angleStep * kPi / 180.0;
    const double nx = std::cos(theta), ny = std::sin(theta);
    const double rho = (distanceCell - halfCells) * distanceStep;
    const double fx = rho * nx, fy = rho * ny;
    // Clip the line foot + t (-ny, nx) to the region rectangle.
    double tLow = -1e300, tHigh = 1e300;
    auto clip = [&](double origin, double direction, double half) {
        // A line parallel to this pair of sides does not cross them. The other axis then sets the
        // limits, since a unit direction cannot be near zero in both.
        if (std::fabs(direction) < 1e-12)
            return;
        double t0 = (-half - origin) / direction, t1 = (half - origin) / direction;
        if (t0 > t1)
            std::swap(t0, t1);
        tLow = std::max(tLow, t0);
        tHigh = std::min(tHigh, t1);
    };
    clip(fx, -ny, halfWidth);
    clip(fy, nx, halfHeight);
    if (tLow > tHigh) { // the cell's line misses the region: a short piece at the foot
        tLow = -1.0;
        tHigh = 1.0;
    }
    CHoughLine line;
    line.p1 = ToImage(fx - ny * tLow, fy + nx * tLow);
    line.p2 = ToImage(fx - ny * tHigh, fy + nx * tHigh);
    line.votes = Votes(angleCell, distanceCell);
    if (extent)
        *extent = std::max(std::fabs(tLow), std::fabs(tHigh)) / scale;
    return line;
}

float CHoughTransformLine::FindStrongestLine(CHoughLine& line) const {
    if (!accumulator)
        return -1.0f;
    int best = -1, bestVotes = 1; // a line needs two points
    for (int i = 0; i < static_cast<int>(cellCount); ++i) {
        if (accumulator[i] > bestVotes) {
            bestVotes = accumulator[i];
            best = i;
        }
    }
    if (best < 0)
        return -1.0f;
    double extent = 0.0;
    line = CellLine(best / distanceCells, best % distanceCells, &extent);
    // Adds the width of a distance cell to the sideways swing of one angle step at the far end:
    // steps of 2 and 2 with an extent of 50 give 2 + 0.035 * 50, about 3.7 pixels.
    return static_cast<float>(distanceStep / scale + angleStep * kPi / 180.0 * extent);
}

CZorArray<CHoughLine>& CHoughTransformLine::FindStrongLines(CZorArray<CHoughLine>& lines, int percent,
                                                            int maxCount) const {
    if (!accumulator || maxCount <= 0)
        return lines;
    const int reference = pointCount;
    // Rounds the share up: 5 % of 130 points is 6.5, so 7 votes are needed.
    const int minimum = std::max(2, (reference * percent + 99) / 100);
    struct Peak {
        int votes, a, d;
    };
    std::vector<Peak> peaks;
    for (int a = 0; a < angleCells; ++a) {
        for (int d = 0; d < distanceCells; ++d) {
            const int v = Votes(a, d);
            if (v < minimum)
                continue;
            // A local maximum over its 3x3 neighbours; ties go to the first cell in scan order.
            bool peak = true;
            for (int da = -1; da <= 1 && peak; ++da) {
                for (int dd = -1; dd <= 1 && peak; ++dd) {
                    const int na = a + da, nd = d + dd;
                    if ((da == 0 && dd == 0) || na < 0 || na >= angleCells || nd < 0 || nd >= distanceCells)
                        continue;
                    const int w = Votes(na, nd);
                    if (w > v || (w == v && (na < a || (na == a && nd < d))))
                        peak = false;
                }
            }
            if (peak)
                peaks.push_back({v, a, d});
        }
    }
    // Stability keeps lines with equal votes in scan order, so the cut at maxCount is repeatable.
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const Peak& l, const Peak& r) { return l.votes > r.votes; });
    const int take = std::min(maxCount, static_cast<int>(peaks.size()));
    const int start = lines.GetSize();
    if (!lines.Resize(start + take, false))
        return lines;
    for (int i = 0; i < take; ++i)
        lines[start + i] = CellLine(peaks[i].a, peaks[i].d, nullptr);
    return lines;
}

CHoughTransformCircle::CHoughTransformCircle(CPackedPoint corner0, CPackedPoint corner1, int normalise,
                                             int centreStepArg, int radiusStepArg)
    : CHoughTransform(corner0, corner1, normalise) {
    centreStep = centreStepArg > 0 ? centreStepArg : 2;
    radiusStep = radiusStepArg > 0 ? radiusStepArg : 2;
    if (normalise) {
        centreStep *= 64;
        radiusStep *= 64;
    }
    // Half sizes of 50 and steps of 2 give 51 columns, 51 rows and 36 radii. The radii end within
    // one step past the half diagonal, so larger circles cannot be found.
    columns = static_cast<int>(2.0 * halfWidth / centreStep) + 1;
    rowsOfCells = static_cast<int>(2.0 * halfHeight / centreStep) + 1;
    radii = static_cast<int>(std::hypot(halfWidth, halfHeight) / radiusStep) + 1;
}

// Takes the middle of each grid cell as a centre and counts the points by their distance from it.
// The radii of one centre lie side by side in memory. Work grows with the number of centres times
// the number of points.
bool CHoughTransformCircle::Vote() {
    if (!SizeAccumulator(accumulator, cellCount, static_cast<size_t>(columns) * rowsOfCells * radii))
        return false;
    for (int row = 0; row < rowsOfCells; ++row) {
        const double cy = -halfHeight + (row + 0.5) * centreStep;
        for (int column = 0; column < columns; ++column) {
            const double cx = -halfWidth + (column + 0.5) * centreStep;
            int32_t* cell = &accumulator[(static_cast<size_t>(row) * columns + column) * radii];
            for (int i = 0; i < pointCount; ++i) {
                const FPOINT& p = relative[i];
                // Truncation makes bin r cover distances from r to r + 1 steps, which is why
                // GetStrongestCircle reports r + 0.5.
                const int r = static_cast<int>(std::hypot(p.x - cx, p.y - cy) / radiusStep);
                if (r < radii)
                    ++cell[r];
            }
        }
    }
    return true;
}

float CHoughTransformCircle::GetStrongestCircle(CHoughCircle& circle) const {
    if (!accumulator)
        return -1.0f;
    size_t best = 0;
    int bestVotes = 2; // a circle needs three points
    for (size_t i = 0; i < cellCount; ++i) {
        if (accumulator[i] > bestVotes) {
            bestVotes = accumulator[i];
            best = i;
        }
    }
    if (bestVotes <= 2)
        return -1.0f;
    // Undoes Vote's index (row * columns + column) * radii + r: with 51 columns and 36 radii, 1911
    // gives r 3, column 2 and row 1.
    const int r = static_cast<int>(best % radii);
    const int column = static_cast<int>(best / radii % columns);
    const int row = static_cast<int>(best / radii / columns);
    circle.centre = ToImage(-halfWidth + (column + 0.5) * centreStep, -halfHeight + (row + 0.5) * centreStep);
    circle.radius = (r + 0.5) * radiusStep / scale;
    return static_cast<float>((radiusStep + 2.0 * centreStep) / scale);
}
