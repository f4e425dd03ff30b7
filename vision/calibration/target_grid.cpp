// Identification of the maker's target: its two axes are the lines of half-spaced dots through the
// centre, each with one dot left out; where the gap lies says which axis is x, which y, and which
// way they point. The quadrants are then filled outward from the axes by predicting each dot from
// its filled neighbours.
#include "imaging/calib/transform.h"
#include "vision/calibration/grid_lines.h"
#include "vision/calibration/image_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {

// ClosestPairs fills up to this many rows of its caller's array, so FindTarget sizes that array
// with the same constant.
constexpr int kMaxPairs = 75;
// WalkDotLine gives up before a 22nd entry, so a list holds at most 21 dots. Axis arrays have one
// more place than this, which leaves room for the entry PlaceCentreLines inserts.
constexpr int kLineRoom = 22;
// Each line owns one bit of a 32-bit mask in FindTarget, so this must stay below 33.
constexpr int kMaxLines = 31;

// Index contained in both lists when exactly one pair of entries matches, else -1.
int FindSingleCommonIndex(const int* a, int na, const int* b, int nb) {
    // Matches are counted over all entry pairs, so two lines that share two dots are rejected just
    // like lines that share none; axes must cross in one dot.
    int matches = 0, common = -1;
    for (int i = 0; i < na; ++i)
        for (int j = 0; j < nb; ++j)
            if (a[i] == b[j]) {
                ++matches;
                common = a[i];
            }
    return matches == 1 ? common : -1;
}

// Moves entries position..count-1 one place up; the entry at position then stands twice.
void InsertListSlot(int position, int* list, int count) {
    // Copying runs from the top down so that no entry is overwritten before it has moved. It
    // writes list[count], so the array needs room for one entry beyond count.
    for (int i = count; i > position; --i)
        list[i] = list[i - 1];
}

} // namespace

int CalibrationSolver::FindNearestDot(double x, double y, int except) const {
    int best = -1;
    // This is a squared distance: dots farther than about 1732 pixels are not found. The
    // comparison is strict, so of two equally near dots the lower index wins.
    double bestD = 3000000;
    for (int i = 0; i < camera.dotCount; ++i) {
        if (i == except)
            continue;
        const double dx = work.dots[i][0] - x, dy = work.dots[i][1] - y, d = dx * dx + dy * dy;
        if (d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return best;
}

// Orders dots by their projection onto the direction from the first entry to the second. Those two
// must therefore be distinct dots of the line on entry, which WalkDotLine ensures by storing its
// starting pair first.
void CalibrationSolver::SortDotsAlongLine(int* list, int count) const {
    count = std::min(count, 25);
    if (count < 2)
        return;
    const double ux = work.dots[list[1]][0] - work.dots[list[0]][0];
    const double uy = work.dots[list[1]][1] - work.dots[list[0]][1];
    auto key = [&](int k) { return work.dots[k][0] * ux + work.dots[k][1] * uy; };
    for (int i = 0; i < count; ++i) {
        int m = i;
        for (int j = i + 1; j < count; ++j)
            if (key(list[j]) < key(list[m]))
                m = j;
        std::swap(list[i], list[m]);
    }
    // The starting pair may point either way, so the list is turned to begin at the end with the
    // smaller x, or the smaller y when x is equal. The result then does not depend on which pair
    // started the walk.
    const double* first = work.dots[list[0]];
    const double* last = work.dots[list[count - 1]];
    if (last[0] < first[0] || (last[0] == first[0] && last[1] < first[1]))
        std::reverse(list, list + count);
}

// Extends the line both ways from the starting pair: each step predicts the next dot one spacing
// on and takes the nearest dot if it is close enough. The spacing is renewed from every dot taken,
// so the walk follows slow changes caused by perspective or distortion.
int CalibrationSolver::WalkDotLine(int* list, int first, int second, bool& gap) const {
    const double cxLimit = 2 * camera.centre[0], cyLimit = 2 * camera.centre[1];
    int count = 0;
    list[count++] = first;
    list[count++] = second;
    gap = false;
    auto P = [&](int k, int axis) { return work.dots[k][axis]; };
    const double firstTolerance = 0.7 * std::hypot(P(second, 0) - P(first, 0), P(second, 1) - P(first, 1));
    for (int direction = 0; direction < 2; ++direction) {
        // The first pass goes on beyond `second`, the next one beyond `first`; both start with the
        // spacing of the pair.
        const int from = direction == 0 ? first : second, to = direction == 0 ? second : first;
        double sx = P(to, 0) - P(from, 0), sy = P(to, 1) - P(from, 1);
        double lastX = P(to, 0), lastY = P(to, 1);
        double qx = lastX + sx, qy = lastY + sy;
        double tolerance = firstTolerance;
        int end = to, skipped = 0;
        while (0 < qx && qx < cxLimit && 0 < qy && qy < cyLimit) {
            // The dot just reached is excluded, or it could be taken as its own successor.
            const int c = FindNearestDot(qx, qy, end);
            const double d = c >= 0 ? std::hypot(P(c, 0) - qx, P(c, 1) - qy) : 1e300;
            if (c >= 0 && d < tolerance && d > 0.000001) {
                if (count + 1 >= kLineRoom)
                    return -1;
                list[count++] = c;
                // The skip count runs on for the whole direction, so a gap is noted only for a dot
                // found after exactly one miss. With dots at 100, 120 and 161, the prediction 140
                // misses by 21 against a tolerance of 14; the next, 160, finds 161 with one skip,
                // and gap becomes true.
                if (skipped == 1)
                    gap = true;
                tolerance = 0.7 * std::hypot(P(c, 0) - lastX, P(c, 1) - lastY);
                sx = P(c, 0) - lastX;
                sy = P(c, 1) - lastY;
                lastX = P(c, 0);
                lastY = P(c, 1);
                qx = lastX + sx;
                qy = lastY + sy;
                end = c;
            } else {
                // After a miss the predicted place stands in for the dot, so step and tolerance
                // still describe one spacing when the line resumes. The walk ends when the
                // prediction leaves the image.
                qx += sx;
                qy += sy;
                lastX += sx;
                lastY += sy;
                ++skipped;
            }
        }
    }
    SortDotsAlongLine(list, count);
    return count;
}

// Keeps the 75 shortest distances seen so far without sorting all pairs. Until the table is full
// the bound is 3000 pixels; after that it is the largest held distance, and a pair must beat it to
// get in.
int CalibrationSolver::ClosestPairs(int pairs[][2]) const {
    double distance[kMaxPairs];
    int held = 0;
    double bound = 3000;
    auto largest = [&] {
        double m = 0;
        for (int i = 0; i < held; ++i)
            m = std::max(m, distance[i]);
        return m;
    };
    for (int i = 0; i < camera.dotCount; ++i)
        for (int j = i + 1; j < camera.dotCount; ++j) {
            const double d = std::hypot(work.dots[j][0] - work.dots[i][0], work.dots[j][1] - work.dots[i][1]);
            if (!(d < bound))
                continue;
            if (held < kMaxPairs) {
                pairs[held][0] = i;
                pairs[held][1] = j;
                distance[held++] = d;
                if (held == kMaxPairs)
                    bound = largest();
                continue;
            }
            // Replace the first held pair with the largest distance.
            for (int k = 0; k < held; ++k)
                if (distance[k] == bound) {
                    pairs[k][0] = i;
                    pairs[k][1] = j;
                    distance[k] = d;
                    break;
                }
            // The bound is an exact copy of a held distance, which is why the equality test above
            // can find the entry to replace. It must be renewed after each replacement.
            bound = largest();
        }
    // FindTarget relies on ascending order: the half-spaced dots of the axes give short pairs, so
    // the axes come up early.
    for (int i = 0; i < held; ++i)
        for (int j = i + 1; j < held; ++j)
            if (distance[j] < distance[i]) {
                std::swap(distance[i], distance[j]);
                std::swap(pairs[i], pairs[j]);
            }
    return held;
}

// Runs the steps in the order they depend on each other: neighbour pairs, lines, the two axes, the
// quadrants, then the point lists. The cells are cleared first because later steps read -1 as no
// dot.
bool CalibrationSolver::FindTarget() {
    if (camera.dotCount < 10)
        return false;
    camera.dotCount = std::min(camera.dotCount, CalibrationWork::kDots);
    for (auto& row : work.cells)
        for (int& c : row)
            c = -1;
    int pairs[kMaxPairs][2];
    const int pairCount = ClosestPairs(pairs);
    uint32_t bits[CalibrationWork::kDots] = {};
    int lineCount = 0;
    int axes[2][kLineRoom + 1], axisCount[2] = {0, 0}, found = 0;
    for (int p = 0; p < pairCount && found < 2; ++p) {
        const int a = pairs[p][0], b = pairs[p][1];
        // A shared bit means both dots already lie on one recorded line, so walking from this pair
        // would find that line again.
        if (bits[a] & bits[b])
            continue;
        int list[kLineRoom + 1];
        bool gap = false;
        const int n = WalkDotLine(list, a, b, gap);
        if (n < 0)
            return false;
        // Short runs get no bit, so their dots remain free to start other lines.
        if (n < 5)
            continue;
        if (lineCount == kMaxLines)
            return false;
        const uint32_t bit = 1u << lineCount++;
        for (int i = 0; i < n; ++i)
            bits[list[i]] |= bit;
        // Only a line of at least 8 dots with a single gap counts as an axis. The order of finding
        // says nothing about x or y; PlaceCentreLines decides that.
        if (n > 7 && gap) {
            std::copy(list, list + n, axes[found]);
            axisCount[found++] = n;
        }
    }
    if (found < 2)
        return false;
    if (!PlaceCentreLines(axes[0], axisCount[0], axes[1], axisCount[1]))
        return false;
    for (int q = 1; q <= 4; ++q)
        FillGridQuadrant(q);
    camera.cellCount = 0;
    for (auto& row : work.cells)
        for (int c : row)
            camera.cellCount += c >= 0;
    BuildTargetLists();
    return work.lines && work.lines->rows.count > 0 && work.lines->columns.count > 0;
}

// The parameter names do not fix the roles: either list may turn out to be the row. Both lists are
// changed in place and need room for one more entry.
bool CalibrationSolver::PlaceCentreLines(int* rowList, int rowCount, int* columnList, int columnCount) {
    const int reference = FindSingleCommonIndex(rowList, rowCount, columnList, columnCount);
    if (reference < 0)
        return false;
    int* lists[2] = {rowList, columnList};
    int counts[2] = {rowCount, columnCount};
    for (int l = 0; l < 2; ++l) {
        int* list = lists[l];
        int n = counts[l];
        if (n < 4)
            return false;
        int ref = 0;
        while (list[ref] != reference)
            ++ref;
        double d[kLineRoom], mean = 0;
        for (int i = 0; i + 1 < n; ++i) {
            d[i] = std::hypot(work.dots[list[i + 1]][0] - work.dots[list[i]][0],
                              work.dots[list[i + 1]][1] - work.dots[list[i]][1]);
            mean += d[i];
        }
        mean /= n - 1;
        int kind = 0, slot = -1;
        // The one missing dot: a spacing as long as its two neighbours together.
        for (int i = 1; i <= n - 3; ++i) {
            if (std::fabs(d[i] - d[i - 1] - d[i + 1]) >= mean / 2)
                continue;
            // The kind tells where the missing dot lies from the centre: three half steps after it
            // (1), one after (2), one before (3) or three before (4). For 16 dots with the centre
            // at entry 8 and the long spacing at i = 10, ref == i - 2 gives kind 1.
            kind = ref == i - 2 ? 1 : ref == i ? 2 : ref == i + 1 ? 3 : ref == i + 3 ? 4 : 0;
            slot = i;
            break;
        }
        // An end spacing has only one neighbour, so it is compared with twice that neighbour,
        // within 20 pixels. The kinds keep their meaning.
        if (kind == 0) {
            // The gap at either end of the list.
            if (std::fabs(d[0] - 2 * d[1]) < 20) {
                kind = ref == 0 ? 2 : ref == 1 ? 3 : ref == 3 ? 4 : 0;
                slot = 0;
            }
            if (kind == 0 && std::fabs(d[n - 2] - 2 * d[n - 3]) < 20) {
                kind = ref == n - 4 ? 1 : ref == n - 2 ? 2 : ref == n - 1 ? 3 : 0;
                slot = n - 2;
            }
        }
        if (kind == 0)
            return false;
        // The duplicated entry fills the missing dot's place, so that entries are again one half
        // step apart. It lies an odd number of entries from the centre, so the loop below never
        // reads it as a grid dot.
        InsertListSlot(slot, list, n);
        ++n;
        if (ref > slot)
            ++ref;
        // Grid dots stand every second entry; the axis and the side the entries after the
        // reference go to follow from where the gap was.
        const bool row = kind == 1 || kind == 4;
        // The gap lies on the positive side of its axis, so entries after the centre count upward
        // when the gap follows it and downward when it precedes it.
        const int afterSign = kind == 1 || kind == 2 ? 1 : -1;
        work.cells[4][4] = reference;
        for (int k = 1; k <= 4; ++k) {
            const int entries[2] = {ref - 2 * k, ref + 2 * k};
            const int sides[2] = {-afterSign * k, afterSign * k};
            for (int e = 0; e < 2; ++e) {
                if (entries[e] < 0 || entries[e] >= n)
                    continue;
                if (row)
                    work.cells[4][4 + sides[e]] = list[entries[e]];
                else
                    work.cells[4 + sides[e]][4] = list[entries[e]];
            }
        }
    }
    return true;
}

// Works in local coordinates a and b that grow outward from the centre, with the signs mirroring
// them into the quadrant. xs[a][b] is the step that leads to cell (a, b) from (a - 1, b), and
// ys[a][b] the one from (a, b - 1).
void CalibrationSolver::FillGridQuadrant(int quadrant) {
    const int sx = quadrant == 1 || quadrant == 4 ? 1 : -1, sy = quadrant == 1 || quadrant == 2 ? 1 : -1;
    auto cell = [&](int a, int b) -> int& { return work.cells[4 + sy * b][4 + sx * a]; };
    auto P = [&](int a, int b, int axis) { return work.dots[cell(a, b)][axis]; };
    double xs[5][5][2] = {}, ys[5][5][2] = {};
    // Steps along the centre row and column from their filled neighbours, carried over gaps.
    auto firstStep = [&](bool along) {
        for (int i = 1; i <= 4; ++i) {
            const int a = along ? i : 0, b = along ? 0 : i, pa = along ? i - 1 : 0, pb = along ? 0 : i - 1;
            if (cell(a, b) >= 0 && cell(pa, pb) >= 0)
                return std::pair<double, double>(P(a, b, 0) - P(pa, pb, 0), P(a, b, 1) - P(pa, pb, 1));
        }
        // With no two adjacent filled cells on this half axis the step is zero.
        return std::pair<double, double>(0, 0);
    };
    const auto x0 = firstStep(true), y0 = firstStep(false);
    xs[0][0][0] = x0.first;
    xs[0][0][1] = x0.second;
    ys[0][0][0] = y0.first;
    ys[0][0][1] = y0.second;
    for (int i = 1; i <= 4; ++i) {
        for (int axis = 0; axis < 2; ++axis) {
            xs[i][0][axis] = cell(i, 0) >= 0 && cell(i - 1, 0) >= 0 ? P(i, 0, axis) - P(i - 1, 0, axis)
                                                                    : xs[i - 1][0][axis];
            ys[0][i][axis] = cell(0, i) >= 0 && cell(0, i - 1) >= 0 ? P(0, i, axis) - P(0, i - 1, axis)
                                                                    : ys[0][i - 1][axis];
            // The centre row's y steps and the centre column's x steps: the axes' own.
            ys[i][0][axis] = ys[0][0][axis];
            xs[0][i][axis] = xs[0][0][axis];
        }
    }
    // Each pass fills (a + 1, b + 1) from cells and steps set by the axes or by earlier passes, so
    // the order of the loops matters. With (0, 0) at (500, 400), x step (50, 2) and y step (-2,
    // 50), cell (1, 1) is expected at (548, 452).
    for (int b = 0; b <= 3; ++b)
        for (int a = 0; a <= 3; ++a) {
            double q[2];
            bool predicted = true;
            for (int axis = 0; axis < 2; ++axis) {
                if (cell(a, b) >= 0)
                    q[axis] = P(a, b, axis) + xs[a + 1][b][axis] + ys[a][b + 1][axis];
                else if (cell(a + 1, b) >= 0)
                    q[axis] = P(a + 1, b, axis) + ys[a][b + 1][axis];
                else if (cell(a, b + 1) >= 0)
                    q[axis] = P(a, b + 1, axis) + xs[a + 1][b][axis];
                else
                    predicted = false;
            }
            // The cell stays empty if no neighbour is filled, the prediction is within about 10
            // pixels of the image border, or the nearest dot is more than 20 pixels away.
            int dot = -1;
            if (predicted && 10 < q[0] && q[0] < camera.width - 11 && 10 < q[1] &&
                q[1] < camera.height - 11) {
                dot = FindNearestDot(q[0], q[1]);
                if (dot >= 0 && std::hypot(work.dots[dot][0] - q[0], work.dots[dot][1] - q[1]) > 20)
                    dot = -1;
            }
            cell(a + 1, b + 1) = dot;
            for (int axis = 0; axis < 2; ++axis) {
                const bool left = dot >= 0 && cell(a, b + 1) >= 0, below = dot >= 0 && cell(a + 1, b) >= 0;
                // Where a dot or its neighbour is missing, the step of the previous cell is
                // carried on, so prediction can bridge holes.
                xs[a + 1][b + 1][axis] =
                    left ? P(a + 1, b + 1, axis) - P(a, b + 1, axis) : xs[a][b + 1][axis];
                ys[a + 1][b + 1][axis] =
                    below ? P(a + 1, b + 1, axis) - P(a + 1, b, axis) : ys[a + 1][b][axis];
            }
        }
}

void CalibrationSolver::BuildTargetLists() {
    work.image.Clear();
    work.world.Clear();
    int index[9][9];
    for (int c = 0; c < 9; ++c)
        for (int r = 0; r < 9; ++r) {
            index[r][c] = -1;
            const int dot = work.cells[r][c];
            if (dot < 0)
                continue;
            // The count before Add is the index the new point gets. Image and world points are
            // added together, which keeps their entries paired; at most 81 cells fit within the
            // lists' 100 entries.
            index[r][c] = work.image.count;
            work.image.Add(work.dots[dot][0], work.dots[dot][1]);
            // World positions are in grid steps from the centre dot, so cell [4][5] becomes (1,
            // 0).
            work.world.Add(c - 4, r - 4);
        }
    work.originIndex = index[4][4];
    // Either neighbour is -1 when its cell is empty.
    work.xNeighbour = index[4][5];
    work.yNeighbour = index[5][4];
    work.lines = std::make_unique<GridLines>();
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < 9; ++i) {
            GridLine line;
            for (int j = 0; j < 9; ++j)
                if (const int k = f == 0 ? index[i][j] : index[j][i]; k >= 0)
                    line.Add(k);
            // Rows and columns with fewer than 4 dots are left out as lines, though their points
            // stay in the lists. FindTarget fails if no row or no column remains.
            if (line.count >= 4)
                (f == 0 ? work.lines->rows : work.lines->columns).Add(line);
        }
    work.lines->SetList(&work.image);
}
