/*
 * Builds and measures lines of grid points, held as indices into a PointList that the line points
 * to. Trace grows a line from two neighbouring points and sorts it; FitPose, Bending and
 * AssignWorld then depend on that order. GridLineSet collects lines, points them at one list and
 * combines their bending. Failures come back as negative codes, with -3 meaning that a line or set
 * is full.
 */
#include "vision/calibration/grid_lines.h"

#include <cmath>
#include <utility>

namespace {

double Px(const PointList& l, int i) {
    return l.points[i].x;
}
double Py(const PointList& l, int i) {
    return l.points[i].y;
}

} // namespace

int GridLine::Add(int index) {
    if (index < 0 || index >= PointList::kCapacity)
        return -2;
    if (count >= kCapacity)
        return -3;
    indices[count++] = index;
    return 0;
}

int GridLine::IndexOf(int index) const {
    for (int i = 0; i < count; ++i)
        if (indices[i] == index)
            return i;
    return -1;
}

int GridLine::Trace(int a, int b, int width, int height) {
    if (!list)
        return -2;
    const PointList& l = *list;
    count = 0;
    if (int r = Add(a); r != 0)
        return r;
    if (int r = Add(b); r != 0)
        return r;
    double lastDx = 0, lastDy = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass walks from a through b and onwards, the second from b back through a.
        const int from = pass == 0 ? a : b, to = pass == 0 ? b : a;
        double dx = Px(l, to) - Px(l, from), dy = Py(l, to) - Py(l, from);
        double cx = Px(l, to), cy = Py(l, to);
        double qx = cx + dx, qy = cy + dy;
        while (qx > 0 && qx < width && qy > 0 && qy < height) {
            int nearest;
            double distance;
            if (!l.FindNearest(qx, qy, nearest, distance))
                break;
            // A point is taken if it lies within a quarter step of the predicted place: for a step
            // of 20 pixels, closer than 5. The step is then remeasured from it, so the trace can
            // follow a curved line.
            if (distance < 0.25 * std::hypot(dx, dy) && IndexOf(nearest) < 0) {
                if (int r = Add(nearest); r != 0)
                    return r;
                dx = Px(l, nearest) - cx;
                dy = Py(l, nearest) - cy;
                cx = Px(l, nearest);
                cy = Py(l, nearest);
            } else {
                // With no suitable point the walk moves on by the same step, which bridges a
                // missing point.
                cx += dx;
                cy += dy;
            }
            qx = cx + dx;
            qy = cy + dy;
        }
        // The second pass runs the opposite way, so the forward direction must be saved now.
        if (pass == 0) {
            lastDx = dx;
            lastDy = dy;
        }
    }
    // Order along the forward direction.
    const double n = std::hypot(lastDx, lastDy);
    const double ux = n > 0 ? lastDx / n : 1, uy = n > 0 ? lastDy / n : 0;
    const double fx = Px(l, indices[0]), fy = Py(l, indices[0]);
    // Distance along the forward direction from the first traced point, whose coordinates were
    // copied above because the swaps may move it.
    auto key = [&](int i) { return (Px(l, i) - fx) * ux + (Py(l, i) - fy) * uy; };
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            if (key(indices[j]) < key(indices[i]))
                std::swap(indices[i], indices[j]);
    return 0;
}

int GridLine::FitPose(double origin[2], double direction[2]) const {
    if (!list || count < 3)
        return -2;
    const PointList& l = *list;
    const double x0 = Px(l, indices[0]), y0 = Py(l, indices[0]);
    // The chord from first to last point serves as the x axis, so steep and vertical lines fit as
    // well as level ones.
    double cx = Px(l, indices[count - 1]) - x0, cy = Py(l, indices[count - 1]) - y0;
    const double n = std::hypot(cx, cy);
    if (n <= 0)
        return -2;
    cx /= n;
    cy /= n;
    // In the chord's frame the line is nearly y = 0: fit y = a + b x there.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < count; ++i) {
        const double px = Px(l, indices[i]) - x0, py = Py(l, indices[i]) - y0;
        const double u = px * cx + py * cy, v = -px * cy + py * cx;
        sx += u;
        sy += v;
        sxx += u * u;
        sxy += u * v;
    }
    // Zero when the points do not spread along the chord, which leaves no slope to solve for.
    const double det = count * sxx - sx * sx;
    if (det == 0)
        return -2;
    const double b = (count * sxy - sx * sy) / det, a = (sy - b * sx) / count;
    const double m = std::hypot(1.0, b);
    const double du = 1 / m, dv = b / m;
    // Turns the fitted point (0, a) and the unit direction back into list coordinates. Points
    // (0,0), (10,1) and (20,0) give b = 0 and a = 1/3, so the origin is (0, 0.333) and the
    // direction (1, 0).
    origin[0] = x0 + (0 * cx - a * cy);
    origin[1] = y0 + (0 * cy + a * cx);
    direction[0] = du * cx - dv * cy;
    direction[1] = du * cy + dv * cx;
    return 0;
}

int GridLine::Bending(double& bending) const {
    if (!list || count < 4)
        return -2;
    const PointList& l = *list;
    bending = 0;
    for (int i = 0; i + 2 < count; ++i) {
        double ax = Px(l, indices[i + 1]) - Px(l, indices[i]), ay = Py(l, indices[i + 1]) - Py(l, indices[i]);
        double bx = Px(l, indices[i + 2]) - Px(l, indices[i + 1]),
               by = Py(l, indices[i + 2]) - Py(l, indices[i + 1]);
        const double na = std::hypot(ax, ay), nb = std::hypot(bx, by);
        if (na <= 0 || nb <= 0)
            continue;
        // Adds the sine of the signed turn between successive segments, so opposite turns cancel.
        // The points (0,0), (10,0), (20,1) contribute 10 / (10 * 10.05), about 0.0995.
        bending += (ax * by - ay * bx) / (na * nb);
    }
    return 0;
}

void GridLine::AssignWorld(int originIndex, const double step[2], const double offset[2], PointList& world,
                           bool* placed) const {
    for (int i = 0; i < count; ++i) {
        const int k = indices[i];
        // The first line to place a point decides its world position. The array is indexed by list
        // index, not by position in the line.
        if (placed[k])
            continue;
        // Positions count from originIndex: with originIndex 2, step 0.02 and offset 0, the entry
        // at i = 4 gets 0.04.
        world.points[k].x = static_cast<float>(step[0] * (i - originIndex) + offset[0]);
        world.points[k].y = static_cast<float>(step[1] * (i - originIndex) + offset[1]);
        placed[k] = true;
    }
}

int GridLineSet::Add(const GridLine& line) {
    if (count >= kCapacity)
        return -3;
    lines[count++] = line;
    return 0;
}

void GridLineSet::SetList(const PointList* list) {
    // Covers unused slots too, not just the first count lines.
    for (GridLine& line : lines)
        line.list = list;
}

int GridLineSet::BendingSum(double& sum) const {
    sum = 0;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        double b;
        if (lines[i].Bending(b) == 0) {
            // Squaring keeps lines that bend in opposite ways from cancelling. Lines too short to
            // measure are skipped, and -2 results when none could be measured.
            sum += b * b;
            any = true;
        }
    }
    return any ? 0 : -2;
}
