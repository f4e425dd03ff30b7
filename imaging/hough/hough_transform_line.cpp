/*
 * Counts votes in a table of normal angles by signed distances from the frame's centre, then reads
 * lines or one prevailing angle back from it. Voting comes first: it allocates the table, and
 * later votes add to the counts already there. Few points vote by pairs, many vote one by one, and
 * that mode also sets the threshold when several lines are wanted. A chosen cell becomes a line
 * equation that the base class clips, so scale and origin must still be those of the vote.
 */
#include "imaging/hough/hough_transform_line.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/pixel/pixel_math.h"
#include "imaging/shape/straight_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Point differences of the float instance are taken as whole numbers.
template <class T> int Whole(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<int>(std::trunc(v));
    else
        return static_cast<int>(v);
}

} // namespace

template <class P, class S>
CHoughTransformLine<P, S>::CHoughTransformLine(CPackedPoint corner1, CPackedPoint corner2, bool normalised,
                                               int distanceStepArg, int angleStepArg)
    : Base(corner1, corner2, normalised) {
    distanceStep = distanceStepArg > 0 ? distanceStepArg : 2;
    angleStep = angleStepArg > 0 ? angleStepArg : 2;
    int w, h;
    if (normalised) {
        // A record may ask for any step: one beyond 32 bits in 1/64 units is held there.
        distanceStep = static_cast<int>(std::min<int64_t>(int64_t{distanceStep} * 64, INT32_MAX));
        w = h = 16384;
    } else {
        w = this->x1 - this->x0;
        h = this->y1 - this->y0;
    }
    // The diagonal in 64 bits: a region from a tool record may be as wide as a 16-bit image.
    nd = static_cast<int>((IntSqrt64(int64_t{w} * w + int64_t{h} * h) / distanceStep) >> 1);
    // The extra row holds 180 degrees when the step divides it: step 2 gives 91 rows.
    na = 180 / angleStep + 1;
}

template <class P, class S> bool CHoughTransformLine<P, S>::PrepareAccumulator() {
    // Zeroed only when newly allocated, so repeated votes add up. A failed allocation leaves rows
    // at 0, and the searches then read no cell.
    if (rows < na) {
        accumulator.reset(new (std::nothrow) int[static_cast<size_t>(na) * Columns()]());
        rows = accumulator ? na : 0;
        if (!accumulator)
            return false;
    }
    return true;
}

template <class P, class S> void CHoughTransformLine<P, S>::AddVote(int row, int k, int weight) {
    // Distances beyond nd are dropped; a k below -nd would index the row before.
    if (k >= -nd && k <= nd)
        accumulator[static_cast<size_t>(row) * Columns() + (k + nd)] += weight;
}

template <class P, class S> void CHoughTransformLine<P, S>::VotePoints() {
    std::vector<double> sines(na), cosines(na);
    for (int j = 0; j < na; ++j) {
        sines[j] = IntSinDeg(j * angleStep) / 1000.0;
        cosines[j] = IntCosDeg(j * angleStep) / 1000.0;
    }
    const int n = this->points.GetSize();
    for (int i = 0; i < n; ++i) {
        const double x = this->points[i].x, y = this->points[i].y;
        for (int j = 0; j < na; ++j) {
            const double rho = x * cosines[j] + y * sines[j];
            // Truncation puts (-step, step) into cell 0; positive cells move one up.
            int k = static_cast<int>(rho / distanceStep);
            // With step 2, rho 5 gives 2 and moves to 3, while rho -5 stays at -2. LineOfCell
            // reads both as the upper end of their range, 6 and -4.
            if (k > 0)
                ++k;
            AddVote(j, k, 1);
        }
    }
}

template <class P, class S> void CHoughTransformLine<P, S>::VotePairs() {
    const int n = this->points.GetSize();
    for (int i = 0; i < n; ++i) {
        const P& pi = this->points[i];
        for (int j = i + 1; j < n; ++j) {
            const P& pj = this->points[j];
            int a = Whole(pj.y - pi.y);
            int b = Whole(pi.x - pj.x);
            // (a, b) is a normal of the line through both points; a b of at least 0 keeps its
            // angle between 0 and 180 degrees.
            if (b < 0) {
                a = -a;
                b = -b;
            }
            const int e = IntSqrt(a * a + b * b);
            if (e == 0)
                continue; // coincident points have no line
            const int row = IntLineAngleDeg(b, a) / angleStep;
            if (row >= na)
                continue;
            // Points (0, 10) and (20, 10) give a = 0, b = 20, e = 20 and distance 10; with step 2
            // that is 5, moved up to 6.
            int k;
            if constexpr (std::is_floating_point_v<decltype(pi.x)>)
                k = static_cast<int>((b * pi.y + a * pi.x) / (static_cast<double>(e) * distanceStep));
            else
                k = (b * pi.y + a * pi.x) / (e * distanceStep);
            if (k > 0)
                ++k;
            AddVote(row, k, 1);
        }
    }
}

template <class P, class S> bool CHoughTransformLine<P, S>::Vote() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CHoughTransformLine::Vote");
    CTimingScope scope(statistic);
    if (!PrepareAccumulator())
        return false;
    // Pairs cost n(n - 1) / 2 votes, single points n * na. With 91 rows, up to 45 points go by
    // pairs: 990 votes instead of 4095. A line through m points can then collect m(m - 1) / 2
    // votes rather than m.
    this->votingMode = na >= 2 * this->points.GetSize() ? 1 : 0;
    if (this->votingMode)
        VotePairs();
    else
        VotePoints();
    return true;
}

template <class P, class S>
bool CHoughTransformLine<P, S>::VoteWithDirections(CZorArray<int> weights, CZorArray<int> directions) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CHoughTransformLine::Vote");
    CTimingScope scope(statistic);
    if (!PrepareAccumulator())
        return false;
    const int n = this->points.GetSize();
    this->votingMode = na >= 2 * n ? 1 : 0;
    // Pair voting uses neither weights nor directions.
    if (this->votingMode) {
        VotePairs();
        return true;
    }
    std::vector<int> sines(na), cosines(na);
    for (int j = 0; j < na; ++j) {
        sines[j] = IntSinDeg(j * angleStep);
        cosines[j] = IntCosDeg(j * angleStep);
    }
    // A point lacking a weight or a direction casts no vote.
    const int count = std::min(n, std::min(weights.GetSize(), directions.GetSize()));
    for (int i = 0; i < count; ++i) {
        // Adding 90 turns a direction into the angle of its normal: 100 becomes 190, then 10, and
        // with step 2 lands in row 5.
        int theta = directions[i] + 90;
        if (theta > 179)
            theta %= 180;
        const int row = (theta + 1) / angleStep;
        if (row < 0 || row >= na)
            continue;
        const double x = this->points[i].x, y = this->points[i].y;
        const int k = static_cast<int>(std::trunc((y * sines[row] + x * cosines[row])) /
                                       (static_cast<int64_t>(distanceStep) * 1000));
        AddVote(row, k, weights[i]);
    }
    return true;
}

template <class P, class S> void CHoughTransformLine<P, S>::FindAccumulatorPeak(int& angleCell, int& column) const {
    angleCell = column = 0;
    int best = 0;
    // The first of equal cells wins, by lowest angle and then lowest column; without votes the
    // result stays (0, 0).
    for (int i = 0; i < rows; ++i)
        for (int k = 0; k < Columns(); ++k)
            if (Count(i, k) > best) {
                best = Count(i, k);
                angleCell = i;
                column = k;
            }
}

template <class P, class S>
bool CHoughTransformLine<P, S>::LineOfCell(int row, int column, CShapeOPPpointsLS& segment, float* band) const {
    const int theta = angleStep * row;
    const double s = IntSinDeg(theta) / 1000.0, c = IntCosDeg(theta) / 1000.0;
    // column - nd is the voted k, so the line is x·cos + y·sin = k * distanceStep.
    if (!this->ClipLineToRegion(segment, c, s, static_cast<double>(distanceStep) * (nd - column)))
        return false;
    // The band is one distance step plus what one angle step sweeps at the farther end, measured
    // along the line from image point (0, 0). Step 128 at scale 32 gives 4; 2 degrees at 100 add
    // about 3.5.
    if (band) {
        const CShapePoint& p = segment.point1;
        const CShapePoint& q = segment.point2;
        const double along = std::max(std::fabs(p.x * s - p.y * c), std::fabs(q.x * s - q.y * c));
        *band = static_cast<float>(distanceStep / static_cast<double>(this->scale) + angleStep * kPi / 180 * along);
    }
    return true;
}

template <class P, class S> float CHoughTransformLine<P, S>::FindStrongestLine(CShapeOPPpointsLS& segment) const {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CHoughTransformLine::FindStrongestLine");
    CTimingScope scope(statistic);
    int row, column;
    FindAccumulatorPeak(row, column);
    float band = -1;
    if (!LineOfCell(row, column, segment, &band))
        return -1;
    return band;
}

template <class P, class S>
CZorArray<CShapeOPPpointsLS>& CHoughTransformLine<P, S>::FindStrongLines(CZorArray<CShapeOPPpointsLS>& lines,
                                                                          int percent, int maxCount) const {
    // At 50 percent, 40 points voting by pairs give 10, and 91 rows give 45 otherwise. A cell must
    // exceed t, so it needs at least 5 votes.
    int t = this->votingMode ? this->points.GetSize() * percent / 200 : na * percent / 100;
    if (t <= 4)
        t = 4;
    const int columns = Columns();
    auto clampedCount = [&](int i, int k) {
        i = std::clamp(i, 0, rows - 1);
        k = std::clamp(k, 0, columns - 1);
        return Count(i, k);
    };
    for (int k = 0; k < columns && rows > 0; ++k) {
        for (int i = 0; i < rows; ++i) {
            const int v = Count(i, k);
            if (v <= t)
                continue;
            bool peak = true;
            for (int di = -1; di <= 1 && peak; ++di)
                for (int dk = -1; dk <= 1 && peak; ++dk)
                    peak = v >= clampedCount(i + di, k + dk);
            if (!peak)
                continue;
            CShapeOPPpointsLS segment;
            if (!LineOfCell(i, k, segment, nullptr))
                continue;
            const int n = lines.GetSize();
            if (!lines.Resize(n + 1, false))
                return lines;
            lines[n] = segment;
            // The scan goes by column, then angle, so this limit cuts by position, not by
            // strength. It counts entries the caller passed in and follows the append, so a
            // maxCount of 0 still lets one line in.
            if (lines.GetSize() >= maxCount)
                return lines;
            ++i; // the neighbouring angle of the same line
        }
    }
    return lines;
}

template <class P, class S> float CHoughTransformLine<P, S>::FindDominantAngle() const {
    if (rows == 0)
        return static_cast<float>(-angleStep);
    std::vector<int64_t> score(rows, 0);
    std::vector<int> used(rows, 0);
    int most = 0;
    for (int i = 0; i < rows; ++i) {
        int64_t sum = 0;
        int top[4] = {0, 0, 0, 0};
        int n = 0;
        for (int k = 1; k < Columns(); ++k) {
            int v = Count(i, k);
            sum += v;
            if (v > 0)
                ++n;
            // Keeps the four largest counts in descending order, each swap passing the displaced
            // value down: 9, 3, 5 leave 9, 5, 3, 0.
            for (int& t : top)
                if (v > t)
                    std::swap(v, t);
        }
        // Only votes outside the row's four fullest cells count towards its score.
        score[i] = n > 0 ? sum - (int64_t{top[0]} + top[1] + top[2] + top[3]) : 0;
        used[i] = n;
        most = std::max(most, n);
    }
    // Weights each score by the squared share of used cells, in whole percent: 30 of 60 cells give
    // 25, so 500 becomes 125. Below a tenth of the most, the score drops to 0.
    if (most > 0)
        for (int i = 0; i < rows; ++i)
            score[i] = int64_t{used[i]} * used[i] * 100 / (int64_t{most} * most) * score[i] / 100;
    auto smoothed = [&](int j) {
        // Rows wrap, since normals at 0 and 180 degrees belong to the same line direction.
        const int before = j == 0 ? rows - 1 : j - 1;
        const int after = j == rows - 1 ? 0 : j + 1;
        return score[before] + 2 * score[j] + score[after];
    };
    int64_t best = 0;
    int index = -1;
    auto consider = [&](int j) {
        if (j >= 0 && j < rows && smoothed(j) > best) {
            best = smoothed(j);
            index = j;
        }
    };
    for (int j = 1; j <= rows - 2; ++j)
        consider(j);
    consider(0);
    if (rows > 1)
        consider(rows - 1);
    // index stays -1 when every score is 0, which gives -angleStep, the same answer as for an
    // empty table.
    return static_cast<float>(index * angleStep);
}

template class CHoughTransformLine<FPOINT, float>;
template class CHoughTransformLine<_IPOINT, int>;
