/*
 * Builds run-length regions from rectangles, polygon outlines and hand-laid rows, then checks
 * containment, clipping, set operations and reduction. Small examples pin the exact runs, while
 * random polygons from fixed seeds are compared with slower references: an even-odd test and a set
 * of pixels. Two readings of a run meet here: containment counts both ends, so [2,5] holds column
 * 5, but the set operations leave x1 out. In the row form, row y sits at rows[y - bounds.y0], and
 * the bounds include their last row.
 */
#include "imaging/geometry/chain_code.h"
#include "imaging/geometry/line_math.h"
#include "imaging/geometry/run_region.h"
#include "tests/gcc_false_positive.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

using Pixel = std::pair<int, int>;
using Mask = std::set<Pixel>;

// Copies the runs of row y. A region without a row table, or a y outside the bounds, gives an
// empty list, so callers may ask for any row.
std::vector<CRun> RowRuns(const CRunRegion& r, int y) {
    std::vector<CRun> out;
    if (!r.rows || y < r.bounds.y0 || y > r.bounds.y1)
        return out;
    const CRunRow& row = r.rows[y - r.bounds.y0];
    out.assign(row.runs, row.runs + row.count);
    return out;
}

GCC_FALSE_POSITIVE_BEGIN("-Wrestrict") // GCC bug 105651: "text" + std::string&& copies no overlap
std::string RunsText(const CRunRegion& r, int y) {
    std::string s;
    for (const CRun& run : RowRuns(r, y))
        s += "[" + std::to_string(run.x0) + "," + std::to_string(run.x1) + "]";
    return s;
}
GCC_FALSE_POSITIVE_END

// The set operations read a run as x0 <= x < x1.
Mask HalfOpen(const CRunRegion& r) {
    // x1 is left out, so [0,5] gives pixels 0 to 4 and a single-pixel run such as [3,3] gives
    // none.
    Mask m;
    if (!r.rows)
        return m;
    for (int y = r.bounds.y0; y <= r.bounds.y1; ++y)
        for (const CRun& run : RowRuns(r, y))
            for (int x = run.x0; x < run.x1; ++x)
                m.insert({x, y});
    return m;
}

// A region from explicit rows, laid out in the region's own storage contract (one row table,
// one run block that row 0 points at) so that any run, even a single pixel, can be placed.
void FromRows(CRunRegion& r, int y0, const std::vector<std::vector<CRun>>& rows) {
    // The old storage is released before its pointers are overwritten. The caller must pass at
    // least one row, because table[0] is written below.
    r.Free();
    size_t total = 0;
    int x0 = 32767, x1 = -32768;
    for (const auto& row : rows)
        for (const CRun& run : row) {
            ++total;
            x0 = std::min<int>(x0, run.x0);
            x1 = std::max<int>(x1, run.x1);
        }
    CRunRow* table = new CRunRow[rows.size()];
    CRun* block = new CRun[std::max<size_t>(total, 1)];
    CRun* at = block;
    for (size_t i = 0; i < rows.size(); ++i) {
        table[i] = {at, static_cast<int16_t>(rows[i].size())};
        for (const CRun& run : rows[i])
            *at++ = run;
    }
    table[0].runs = block;
    r.rows = table;
    r.bounds = CIntRect(x0, y0, x1, y0 + int(rows.size()) - 1);
}

std::vector<CPackedPoint> RandomPolygon(std::mt19937& rng) {
    // Vertices are drawn independently, so an outline may cross itself or repeat a point, and the
    // reference functions below must cope with both.
    std::uniform_int_distribution<int> n(3, 7), c(-20, 40);
    std::vector<CPackedPoint> pts(n(rng));
    for (auto& p : pts)
        p = CPackedPoint(c(rng), c(rng));
    return pts;
}

double SegmentDistance(double px, double py, CPackedPoint a, CPackedPoint b) {
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    // t is the projection onto the edge as a fraction of its length, held to 0..1 so that a point
    // beyond an end measures to that end. For (5,0) and the edge (0,0)-(4,0), 20 / 16 = 1.25
    // becomes 1 and the distance is 1. Coincident ends take t = 0, which avoids dividing by zero.
    double t = len2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len2 : 0;
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return std::hypot(px - (a.x + t * dx), py - (a.y + t * dy));
}

bool EvenOddInside(double px, double py, const std::vector<CPackedPoint>& v) {
    bool in = false;
    // Each edge crossed to the right of the point flips the answer; j trails i by one, so the
    // closing edge is included. Both ends are compared with py in the same way, so horizontal
    // edges drop out before the division by the edge's height.
    for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++)
        if ((v[i].y > py) != (v[j].y > py) &&
            px < (v[j].x - v[i].x) * (py - v[i].y) / double(v[j].y - v[i].y) + v[i].x)
            in = !in;
    return in;
}

} // namespace

TEST(RunRegion, FromRectAndContains) {
    CRunRegion r;
    ASSERT_TRUE(r.FromRect(CIntRect(2, 3, 5, 4), true));
    EXPECT_EQ(r.RowCount(), 2);
    EXPECT_EQ(RunsText(r, 3), "[2,5]");
    EXPECT_EQ(RunsText(r, 4), "[2,5]");
    EXPECT_TRUE(r.Contains(5, 4));
    EXPECT_FALSE(r.Contains(6, 4));
    EXPECT_FALSE(r.Contains(2, 5));

    CRunRegion c;
    ASSERT_TRUE(c.FromRect(CIntRect(2, 3, 5, 4), false));
    ASSERT_NE(c.rows, nullptr);
    // Passing false stores the rectangle by columns: index 3 is column 2 + 3 = 5, and its run
    // spans y from 3 to 4.
    EXPECT_EQ(c.rows[3].count, 1);
    EXPECT_EQ(c.rows[3].runs[0].x0, 3);
    EXPECT_EQ(c.rows[3].runs[0].x1, 4);
}

TEST(RunRegion, PolygonTriangle) {
    const CPackedPoint tri[] = {{0, 0}, {4, 4}, {-4, 4}};
    CRunRegion r;
    ASSERT_TRUE(r.FromPoints(tri, 3, true));
    EXPECT_EQ(r.bounds, CIntRect(-4, 0, 4, 4));
    EXPECT_EQ(RunsText(r, 0), "[0,0]");
    EXPECT_EQ(RunsText(r, 2), "[-2,2]");
    EXPECT_EQ(RunsText(r, 4), "[-4,4]");
}

TEST(RunRegion, PolygonFillProperties) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const auto v = RandomPolygon(rng);
        CRunRegion r;
        ASSERT_TRUE(r.FromPoints(v.data(), int(v.size()), true));
        CRunRegion cols;
        ASSERT_TRUE(cols.FromPoints(v.data(), int(v.size()), false));
        // Every outline pixel belongs to the region.
        for (size_t i = 0; i < v.size(); ++i) {
            const CPackedPoint p = v[i], q = v[(i + 1) % v.size()];
            // A line takes max(|dx|, |dy|) steps; the extra element keeps the buffer non-empty
            // when two vertices coincide.
            std::vector<int> steps(1 + std::max(std::abs(q.x - p.x), std::abs(q.y - p.y)));
            const int n = BresenhamSteps(-1, q.x - p.x, q.y - p.y, steps.data(), 1000);
            int x = p.x, y = p.y;
            // n steps join n + 1 pixels, so the last pass checks the end vertex and takes no step.
            for (int k = 0; k <= n; ++k) {
                ASSERT_TRUE(r.Contains(x, y))
                    << "trial " << trial << " edge " << i << " at " << x << "," << y;
                if (k < n) {
                    // A step is dx + 1000 * dy. Adding 4000 keeps s positive, and the shifted
                    // remainder recovers a negative dx: step -1001 gives s = 2999 and dx = -1,
                    // then 3000 / 1000 - 4 gives dy = -1.
                    const int s = steps[k] + 1000 * 4; // decode the step for stride 1000
                    x += (s % 1000 + 500) % 1000 - 500 - 0;
                    y += (s - ((s % 1000 + 500) % 1000 - 500)) / 1000 - 4;
                }
            }
        }
        // Pixels clearly inside are in, pixels clearly outside are out; the column form agrees.
        for (int y = -22; y <= 42; ++y)
            for (int x = -22; x <= 42; ++x) {
                double d = 1e9;
                for (size_t i = 0; i < v.size(); ++i)
                    d = std::min(d, SegmentDistance(x, y, v[i], v[(i + 1) % v.size()]));
                // Within one pixel of the outline the drawn edge and the exact geometry may
                // disagree, so only pixels farther off are compared.
                if (d > 1.0) {
                    ASSERT_EQ(r.Contains(x, y), EvenOddInside(x, y, v))
                        << "trial " << trial << " " << x << "," << y;
                }
                // The column table is indexed by x, and its runs span y with both ends included.
                if (cols.rows && x >= cols.bounds.x0 && x <= cols.bounds.x1) {
                    const CRunRow& col = cols.rows[x - cols.bounds.x0];
                    bool in = false;
                    for (int k = 0; k < col.count; ++k)
                        in |= col.runs[k].x0 <= y && y <= col.runs[k].x1;
                    if (d > 1.0) {
                        ASSERT_EQ(in, EvenOddInside(x, y, v));
                    }
                }
            }
    }
}

TEST(RunRegion, ClipToRect) {
    CRunRegion r;
    ASSERT_TRUE(r.FromRect(CIntRect(0, 0, 10, 10), true));
    EXPECT_EQ(r.ClipToRect(CIntRect(5, 2, 20, 6)), 0);
    EXPECT_EQ(r.bounds, CIntRect(5, 2, 10, 6));
    EXPECT_EQ(RunsText(r, 2), "[5,10]");
    EXPECT_EQ(RunsText(r, 6), "[5,10]");

    // Overlap of a single column empties the region.
    ASSERT_TRUE(r.FromRect(CIntRect(0, 0, 10, 10), true));
    EXPECT_EQ(r.ClipToRect(CIntRect(10, 0, 20, 10)), 0);
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(r.bounds, CIntRect());

    // A one-row region inside the rectangle is emptied: its bounds overlap in one row only.
    ASSERT_TRUE(r.FromRect(CIntRect(2, 3, 5, 3), true));
    EXPECT_EQ(r.ClipToRect(CIntRect(0, 0, 20, 20)), 0);
    EXPECT_TRUE(r.IsEmpty());
    // With y1 below y0, a loop over the rows of the emptied region runs zero times.
    EXPECT_EQ(r.bounds, CIntRect(0, 0, -1, -1));

    // A single-pixel run survives a rectangle reaching past it on both sides.
    FromRows(r, 0, {{{0, 9}}, {{3, 3}}, {{0, 9}}});
    EXPECT_EQ(r.ClipToRect(CIntRect(1, 0, 8, 2)), 0);
    EXPECT_EQ(RunsText(r, 1), "[3,3]");
    EXPECT_EQ(RunsText(r, 0), "[1,8]");
}

TEST(RunRegion, SetOperationExamples) {
    // Each case: this row, other row, operation, expected row; the regions share rows 0..2 and
    // the runs sit in row 1 between full-width rows that give both at least two overlap columns.
    struct Case {
        // Under the half-open reading, [0,20] minus [5,8] leaves runs that end at 5 and start at
        // 8, and [0,5] and [5,9] share no pixel yet join into [0,9]. [0,4] and [5,9] stay apart
        // because neither covers column 4. The run [3,3] vanishes in a union but survives an
        // intersection with a run around it.
        std::vector<CRun> a, b;
        char op;
        const char* expected;
    } cases[] = {
        {{{0, 10}}, {{5, 20}}, '&', "[5,10]"},
        {{{0, 5}}, {{5, 9}}, '&', ""},
        {{{0, 20}}, {{5, 8}}, '-', "[0,5][8,20]"},
        {{{0, 20}}, {{2, 5}, {8, 10}}, '-', "[0,2][5,8][10,20]"},
        {{{0, 4}}, {{5, 9}}, '|', "[0,4][5,9]"},
        {{{0, 5}}, {{5, 9}}, '|', "[0,9]"},
        {{{0, 5}}, {{2, 5}}, '^', "[0,2]"},
        {{{3, 3}}, {{7, 9}}, '|', "[7,9]"},
        {{{3, 3}}, {{0, 9}}, '&', "[3,3]"},
        {{{2, 4}}, {{0, 10}}, '^', "[0,2][4,10]"},
        {{{0, 10}, {11, 20}}, {{2, 12}}, '^', "[0,2][10,11][12,20]"},
    };
    for (const Case& c : cases) {
        CRunRegion a, b;
        // The outer rows make the bounds overlap in rows 0 to 2, so the runs in row 1 decide the
        // result. With row 1 alone the bounds would share a single row, and Intersect would empty
        // the region.
        FromRows(a, 0, {{{-30, -28}}, c.a, {{-30, -28}}});
        FromRows(b, 0, {{{-30, -28}}, c.b, {{-30, -28}}});
        int rc = 0;
        switch (c.op) {
        case '&':
            rc = a.Intersect(b);
            break;
        case '-':
            rc = a.Subtract(b);
            break;
        case '|':
            rc = a.Unite(b);
            break;
        default:
            rc = a.Xor(b);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(RunsText(a, 1), c.expected) << c.op << " " << RunsText(b, 1);
    }
}

TEST(RunRegion, RowRangesAndEmptyCases) {
    CRunRegion a, b;
    ASSERT_TRUE(a.FromRect(CIntRect(0, 0, 5, 2), true));
    ASSERT_TRUE(b.FromRect(CIntRect(3, 2, 9, 4), true));
    EXPECT_EQ(a.Unite(b), 0);
    EXPECT_EQ(a.bounds, CIntRect(0, 0, 9, 4));
    EXPECT_EQ(RunsText(a, 2), "[0,9]");
    EXPECT_EQ(RunsText(a, 4), "[3,9]");

    ASSERT_TRUE(a.FromRect(CIntRect(0, 0, 5, 2), true));
    ASSERT_TRUE(b.FromRect(CIntRect(3, 4, 9, 5), true));
    EXPECT_EQ(a.Unite(b), 0);
    // Rows 0 to 2 and 4 to 5 leave a gap, yet the result is one table of 6 rows in which row 3 has
    // no runs.
    EXPECT_EQ(a.RowCount(), 6);
    EXPECT_EQ(RunsText(a, 3), "");
    EXPECT_EQ(RunsText(a, 5), "[3,9]");

    // Two one-row regions in the same row are merged run by run.
    ASSERT_TRUE(a.FromRect(CIntRect(0, 7, 3, 7), true));
    ASSERT_TRUE(b.FromRect(CIntRect(6, 7, 9, 7), true));
    EXPECT_EQ(a.Unite(b), 0);
    EXPECT_EQ(a.bounds, CIntRect(0, 7, 9, 7));
    EXPECT_EQ(RunsText(a, 7), "[0,3][6,9]");

    // Bounds sharing one row only: Intersect empties, Subtract changes nothing.
    ASSERT_TRUE(a.FromRect(CIntRect(0, 0, 9, 2), true));
    ASSERT_TRUE(b.FromRect(CIntRect(0, 2, 9, 4), true));
    EXPECT_EQ(a.Subtract(b), 0);
    EXPECT_EQ(RunsText(a, 2), "[0,9]");
    EXPECT_EQ(a.Intersect(b), 0);
    EXPECT_TRUE(a.IsEmpty());

    CRunRegion empty;
    ASSERT_TRUE(b.FromRect(CIntRect(0, 2, 9, 4), true));
    // Subtracting from an empty region returns the error -75, but subtracting an empty region
    // changes nothing and returns 0.
    EXPECT_EQ(empty.Subtract(b), -75);
    EXPECT_EQ(b.Subtract(empty), 0);
    EXPECT_EQ(RunsText(b, 3), "[0,9]");
    // Copying a region onto itself succeeds even when it is empty; copying an empty region into
    // another one returns -64.
    EXPECT_EQ(empty.CopyFrom(empty), 0);
    CRunRegion other;
    EXPECT_EQ(other.CopyFrom(empty), -64);
    EXPECT_EQ(empty.Unite(b), 0); // an empty region becomes a copy
    EXPECT_EQ(RunsText(empty, 4), "[0,9]");
}

TEST(RunRegion, AssignReduced) {
    const CPackedPoint tri[] = {{1, 1}, {4, 4}, {1, 4}};
    CRunRegion src, r;
    ASSERT_TRUE(src.FromPoints(tri, 3, true));
    ASSERT_EQ(src.bounds, CIntRect(1, 1, 4, 4));
    ASSERT_EQ(RunsText(src, 3), "[1,3]");
    // Level 1 halves the coordinates, so bounds 1..4 become 0..2. Source rows count from the top
    // of the bounds: row 0 is y = 1, whose [1,1] becomes [0,0], and the last, y = 4, turns [1,4]
    // into [0,2].
    EXPECT_EQ(r.AssignReduced(src, 1), 0);
    EXPECT_EQ(r.bounds, CIntRect(0, 0, 2, 2));
    EXPECT_EQ(RunsText(r, 0), "[0,0]"); // source row 0
    EXPECT_EQ(RunsText(r, 1), "[0,1]"); // source row 2
    EXPECT_EQ(RunsText(r, 2), "[0,2]"); // the last source row
    EXPECT_EQ(r.AssignReduced(src, 0), 0);
    EXPECT_EQ(RunsText(r, 3), "[1,3]");

    // Level 2 divides by 4, which turns [0,1] into [0,0] and [5,9] into [1,2].
    FromRows(src, 0, {{{0, 1}, {5, 9}}, {{0, 0}}});
    EXPECT_EQ(r.AssignReduced(src, 2), 0); // runs are shifted, not merged
    EXPECT_EQ(RunsText(r, 0), "[0,0][1,2]");
}

// Set operations agree pixel for pixel with a mask reference under their half-open reading.
TEST(RunRegion, SetOperationsMatchMaskReference) {
    std::mt19937 rng(2024);
    int compared = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const auto pa = RandomPolygon(rng), pb = RandomPolygon(rng);
        for (char op : {'&', '-', '|', '^'}) {
            CRunRegion a, b;
            ASSERT_TRUE(a.FromPoints(pa.data(), int(pa.size()), true));
            ASSERT_TRUE(b.FromPoints(pb.data(), int(pb.size()), true));
            // The masks and bounds must be taken before the operation, because it changes a.
            const Mask ma = HalfOpen(a), mb = HalfOpen(b);
            const CIntRect ab = a.bounds, bb = b.bounds;
            // The strict comparisons ask for at least two shared columns and two shared rows. With
            // less, Intersect empties a and Subtract leaves it alone, even where a single shared
            // row holds common pixels, so the reference follows the same rule. Unite and Xor have
            // no such condition.
            const bool overlap = std::max(ab.x0, bb.x0) < std::min(ab.x1, bb.x1) &&
                                 std::max(ab.y0, bb.y0) < std::min(ab.y1, bb.y1);
            Mask expected;
            int rc = 0;
            switch (op) {
            case '&':
                rc = a.Intersect(b);
                if (overlap)
                    for (const Pixel& p : ma)
                        if (mb.count(p))
                            expected.insert(p);
                break;
            case '-':
                rc = a.Subtract(b);
                expected = ma;
                if (overlap)
                    for (const Pixel& p : mb)
                        expected.erase(p);
                break;
            case '|':
                rc = a.Unite(b);
                expected = ma;
                expected.insert(mb.begin(), mb.end());
                break;
            default:
                rc = a.Xor(b);
                for (const Pixel& p : ma)
                    if (!mb.count(p))
                        expected.insert(p);
                for (const Pixel& p : mb)
                    if (!ma.count(p))
                        expected.insert(p);
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(HalfOpen(a), expected) << "trial " << trial << " op " << op;
            // Runs of every row stay ordered.
            for (int y = a.bounds.y0; a.rows && y <= a.bounds.y1; ++y) {
                const auto runs = RowRuns(a, y);
                // Neighbouring runs may share an end, since x1 lies outside its run, so equality
                // is allowed.
                for (size_t k = 1; k < runs.size(); ++k)
                    ASSERT_LE(runs[k - 1].x1, runs[k].x0)
                        << "trial " << trial << " op " << op << " row " << y;
            }
            ++compared;
        }
    }
    EXPECT_EQ(compared, 1600);
}
