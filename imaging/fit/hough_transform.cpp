#include "imaging/fit/hough_transform.h"

#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNormalisedRange = 16384.0;
// Accumulators beyond this many cells count as out of memory.
constexpr size_t kMaxCells = size_t{1} << 26;

bool SizeAccumulator(std::unique_ptr<int32_t[]>& accumulator, size_t& count, size_t cells) {
    accumulator.reset();
    count = 0;
    if (cells == 0 || cells > kMaxCells)
        return false;
    accumulator.reset(new (std::nothrow) int32_t[cells]());
    if (!accumulator)
        return false;
    count = cells;
    return true;
}

CShapePoint ToShapePoint(const FPOINT& p) {
    return CShapePoint(static_cast<float>(p.x), static_cast<float>(p.y));
}

float ToSegment(const CHoughLine& line, float tolerance, CShapeOPPpointsLS& segment) {
    if (tolerance >= 0) {
        segment.point1 = ToShapePoint(line.p1);
        segment.point2 = ToShapePoint(line.p2);
        segment.UpdateBoundingBox();
    }
    return tolerance;
}

} // namespace

CHoughTransform::CHoughTransform(CPackedPoint corner0, CPackedPoint corner1, int normalise) {
    const double x0 = std::min(corner0.x, corner1.x), x1 = std::max(corner0.x, corner1.x);
    const double y0 = std::min(corner0.y, corner1.y), y1 = std::max(corner0.y, corner1.y);
    centreX = (x0 + x1) * 0.5;
    centreY = (y0 + y1) * 0.5;
    const double width = x1 - x0 + 1.0, height = y1 - y0 + 1.0;
    if (normalise) {
        scale = kNormalisedRange / std::max(width, height);
        halfWidth = halfHeight = kNormalisedRange * 0.5;
    } else {
        halfWidth = width * 0.5;
        halfHeight = height * 0.5;
    }
}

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
    if (normalise)
        distanceStep *= 64;
    angleCells = 180 / angleStep + 1;
    halfCells = static_cast<int>(std::hypot(halfWidth, halfHeight) / distanceStep) + 1;
    distanceCells = 2 * halfCells + 1;
}

bool CHoughTransformLine::Vote() {
    if (!SizeAccumulator(accumulator, cellCount, static_cast<size_t>(angleCells) * distanceCells))
        return false;
    for (int a = 0; a < angleCells; ++a) {
        const double theta = a * angleStep * kPi / 180.0;
        const double ct = std::cos(theta), st = std::sin(theta);
        int32_t* row = &accumulator[static_cast<size_t>(a) * distanceCells];
        for (int i = 0; i < pointCount; ++i) {
            const FPOINT& p = relative[i];
            const int cell = static_cast<int>(std::lround((p.x * ct + p.y * st) / distanceStep)) + halfCells;
            if (cell >= 0 && cell < distanceCells)
                ++row[cell];
        }
    }
    return true;
}

CHoughLine CHoughTransform::LineAcrossRegion(double theta, double rho, double* extent) const {
    const double nx = std::cos(theta), ny = std::sin(theta);
    const double fx = rho * nx, fy = rho * ny;
    // Clip the line foot + t (-ny, nx) to the region rectangle.
    double tLow = -1e300, tHigh = 1e300;
    auto clip = [&](double origin, double direction, double half) {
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
    if (tLow > tHigh) { // the line misses the region: a short piece at the foot
        tLow = -1.0;
        tHigh = 1.0;
    }
    CHoughLine line;
    line.p1 = ToImage(fx - ny * tLow, fy + nx * tLow);
    line.p2 = ToImage(fx - ny * tHigh, fy + nx * tHigh);
    if (extent)
        *extent = std::max(std::fabs(tLow), std::fabs(tHigh)) / scale;
    return line;
}

CHoughLine CHoughTransformLine::CellLine(int angleCell, int distanceCell, double* extent) const {
    CHoughLine line = LineAcrossRegion(angleCell * angleStep * kPi / 180.0,
                                       (distanceCell - halfCells) * distanceStep, extent);
    line.votes = Votes(angleCell, distanceCell);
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
    return static_cast<float>(distanceStep / scale + angleStep * kPi / 180.0 * extent);
}

float CHoughTransformLine::FindStrongestLine(CShapeOPPpointsLS& segment) const {
    CHoughLine line;
    return ToSegment(line, FindStrongestLine(line), segment);
}

CZorArray<CHoughLine>& CHoughTransformLine::FindStrongLines(CZorArray<CHoughLine>& lines, int percent,
                                                            int maxCount) const {
    if (!accumulator || maxCount <= 0)
        return lines;
    const int reference = pointCount;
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
    columns = static_cast<int>(2.0 * halfWidth / centreStep) + 1;
    rowsOfCells = static_cast<int>(2.0 * halfHeight / centreStep) + 1;
    radii = static_cast<int>(std::hypot(halfWidth, halfHeight) / radiusStep) + 1;
}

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
    const int r = static_cast<int>(best % radii);
    const int column = static_cast<int>(best / radii % columns);
    const int row = static_cast<int>(best / radii / columns);
    circle.centre = ToImage(-halfWidth + (column + 0.5) * centreStep, -halfHeight + (row + 0.5) * centreStep);
    circle.radius = (r + 0.5) * radiusStep / scale;
    return static_cast<float>((radiusStep + 2.0 * centreStep) / scale);
}

float CHoughTransformCircle::GetStrongestCircle(CShapeOPPpointsEA& arc) const {
    CHoughCircle circle;
    const float tolerance = GetStrongestCircle(circle);
    if (tolerance < 0)
        return tolerance;
    const double cx = circle.centre.x, cy = circle.centre.y, r = circle.radius;
    arc.centre = ToShapePoint(circle.centre);
    arc.axis1 = ToShapePoint({cx + r, cy});
    arc.axis2 = ToShapePoint({cx, cy + r});
    arc.start = arc.axis1;
    arc.end = arc.axis1;
    arc.forward = 1;
    arc.UpdateBoundingBox();
    return tolerance;
}

CFastHoughTransformLine::CFastHoughTransformLine(CPackedPoint corner0, CPackedPoint corner1, int normalise,
                                                 int votes, int minimumCell)
    : CHoughTransform(corner0, corner1, normalise), minimumVotes(std::max(votes, 2)) {
    cellDistance = minimumCell > 0 ? minimumCell : 2;
    if (normalise)
        cellDistance *= 64;
    // The finest angle moves a line by at most one cell at the region's corners.
    cellAngle = std::min(kPi, cellDistance / std::max(std::hypot(halfWidth, halfHeight), 1.0));
}

namespace {

struct FastCell {
    double theta0, theta1, rho0, rho1;
};

// Branch and bound over the quartered (angle, distance) plane: a cell's votes bound those of every
// cell inside it, so a cell holding no more than the best finest cell found is not split.
class FastLineSearch {
public:
    FastLineSearch(const FPOINT* p, int minimum, double angle, double distance)
        : points(p), minimumVotes(minimum), finestAngle(angle), finestDistance(distance) {}

    void Search(const FastCell& cell, const std::vector<int>& voters, int depth) {
        const bool splitAngle = cell.theta1 - cell.theta0 > finestAngle * 1.000001;
        const bool splitDistance = cell.rho1 - cell.rho0 > finestDistance * 1.000001;
        if ((!splitAngle && !splitDistance) || depth >= kMaxDepth) {
            best = cell;
            bestVotes = static_cast<int>(voters.size());
            found = true;
            return;
        }
        const double tm = splitAngle ? (cell.theta0 + cell.theta1) * 0.5 : cell.theta1;
        const double rm = splitDistance ? (cell.rho0 + cell.rho1) * 0.5 : cell.rho1;
        FastCell children[4];
        int count = 0;
        for (int a = 0; a < (splitAngle ? 2 : 1); ++a)
            for (int d = 0; d < (splitDistance ? 2 : 1); ++d)
                children[count++] = {a ? tm : cell.theta0, a ? cell.theta1 : tm, d ? rm : cell.rho0,
                                     d ? cell.rho1 : rm};
        std::vector<int> childVoters[4];
        for (int k = 0; k < count; ++k)
            for (int i : voters)
                if (Crosses(points[i], children[k]))
                    childVoters[k].push_back(i);
        int order[4] = {0, 1, 2, 3};
        std::stable_sort(order, order + count,
                         [&](int l, int r) { return childVoters[l].size() > childVoters[r].size(); });
        for (int k = 0; k < count; ++k) {
            const int votes = static_cast<int>(childVoters[order[k]].size());
            if (votes < minimumVotes || votes <= bestVotes)
                break;
            Search(children[order[k]], childVoters[order[k]], depth + 1);
        }
    }

    // Whether the point's distance curve x cos t + y sin t meets the cell.
    static bool Crosses(const FPOINT& p, const FastCell& cell) {
        auto at = [&](double t) { return p.x * std::cos(t) + p.y * std::sin(t); };
        double low = at(cell.theta0), high = low;
        const double end = at(cell.theta1);
        low = std::min(low, end);
        high = std::max(high, end);
        // The curve's one turning point within a half turn lies at the point's own angle, mod pi.
        double turn = std::atan2(p.y, p.x);
        if (turn < 0)
            turn += kPi;
        if (turn > cell.theta0 && turn < cell.theta1) {
            const double extreme = at(turn);
            low = std::min(low, extreme);
            high = std::max(high, extreme);
        }
        return high >= cell.rho0 && low <= cell.rho1;
    }

    static constexpr int kMaxDepth = 48;
    const FPOINT* points;
    int minimumVotes;
    double finestAngle, finestDistance;
    FastCell best{};
    int bestVotes = 0;
    bool found = false;
};

} // namespace

float CFastHoughTransformLine::FindStrongestLine(CHoughLine& line) const {
    if (pointCount < minimumVotes)
        return -1.0f;
    const double reach = std::hypot(halfWidth, halfHeight);
    std::vector<int> all(static_cast<size_t>(pointCount));
    for (int i = 0; i < pointCount; ++i)
        all[static_cast<size_t>(i)] = i;
    FastLineSearch search(relative.get(), minimumVotes, cellAngle, cellDistance);
    search.Search({0.0, kPi, -reach, reach}, all, 0);
    if (!search.found)
        return -1.0f;
    const FastCell& cell = search.best;
    double extent = 0.0;
    line = LineAcrossRegion((cell.theta0 + cell.theta1) * 0.5, (cell.rho0 + cell.rho1) * 0.5, &extent);
    line.votes = search.bestVotes;
    return static_cast<float>((cell.rho1 - cell.rho0) / scale + (cell.theta1 - cell.theta0) * extent);
}

float CFastHoughTransformLine::FindStrongestLine(CShapeOPPpointsLS& segment) const {
    CHoughLine line;
    return ToSegment(line, FindStrongestLine(line), segment);
}
