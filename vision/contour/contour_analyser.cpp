// Shape analysis of one contour. Directions are in 2-degree units, so a full turn is 180; the
// raw directions of a contour are first made continuous along it (a closed contour then turns
// by about 180 from its first point to its last), and every later step works on those.
#include "vision/contour/contour_analyser.h"

#include "foundation/alarm/alarm.h"
#include "vision/contour/model_contour_list.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Start value for the minimum search in MergeB. It survives when an open contour has only two
// runs, since neither end run is looked at; both then count as small and no merged segments
// result.
constexpr int32_t kNoTurning = 999998;

// Brings a direction difference into -90 < v <= 90 by at most one full turn: 170 becomes -10 and
// -90 becomes 90. The input must already lie within -270 < v <= 270.
int Fold(int v) {
    if (v > 90)
        return v - 180;
    if (v <= -90)
        return v + 180;
    return v;
}

// True for the same point and for the eight around it.
bool Touches(const CContourPoint& a, const CContourPoint& b) {
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1;
}

// Maps a curvature to -89..90, so adding 89 gives a bin from 0 to 179. Division truncates towards
// zero: -1, 0 and 1 share the value 0, while 7 gives 3 and -7 gives -3.
int HistogramValue(int c) {
    return std::clamp(c / 2, -89, 90);
}

} // namespace

// Clears only the analyser's own working state; results already written to a contour stay there.
void CContourAnalyser::Reset() {
    closed = false;
    firstLap = total = 0;
    meanX = meanY = 0;
    totalTurning = 0;
    smoothed.Free();
    rawCurvature.Free();
    std::fill(std::begin(histogram), std::end(histogram), int16_t(0));
    peak = lobeStart = lobeEnd = lowest = highest = 0;
    mean = meanAbsDeviation = variance = 0;
    marks.Free();
    runSegments.Reset();
    mergeA.Reset();
    mergeB.Reset();
    maxSegmentBend = bendThreshold = cornerThreshold = 0;
}

// Unwraps the point directions into one continuous sequence, then takes a weighted mean over five
// points. The results stay on the continuous scale, so they may run beyond a single turn;
// Curvature and Resample rely on that when they subtract neighbours or add a lap.
bool CContourAnalyser::Smooth(const CModelContour& c) {
    const int32_t n = c.points.GetCount();
    if (n == 0) {
        smoothed.Free();
        return true;
    }
    if (!smoothed.SetCount(n))
        return false;
    // Continuous directions: each step along the contour is the short way round.
    CGrowArray<int32_t> unwrapped(kStepInt32);
    if (!unwrapped.SetCount(n))
        return false;
    int32_t* d = unwrapped.Data();
    d[0] = c.points[0].direction;
    // A step from 178 to 2 differs by -176, which folds to 4, so the sequence goes on with 182.
    for (int32_t i = 1; i < n; ++i)
        d[i] = d[i - 1] + Fold(c.points[i].direction - c.points[i - 1].direction);
    // Too few points for the five-point window: each gets the first direction, which makes the
    // contour look straight.
    if (n < 5) {
        for (int32_t i = 0; i < n; ++i)
            smoothed[i] = static_cast<int16_t>(d[0]);
        return true;
    }
    // The weights 19, 20, 22, 20, 19 add up to 100, so a constant direction passes through
    // unchanged.
    const auto kernel = [](int a2, int a1, int a0, int b1, int b2) {
        return (19 * (a2 + b2) + 20 * (a1 + b1) + 22 * a0) / 100;
    };
    for (int32_t i = 2; i <= n - 3; ++i)
        smoothed[i] = static_cast<int16_t>(kernel(d[i - 2], d[i - 1], d[i], d[i + 1], d[i + 2]));
    // The window does not fit at the ends of an open contour, so the two points at either end keep
    // their unwrapped directions.
    if (!closed) {
        smoothed[0] = static_cast<int16_t>(d[0]);
        smoothed[1] = static_cast<int16_t>(d[1]);
        smoothed[n - 2] = static_cast<int16_t>(d[n - 2]);
        smoothed[n - 1] = static_cast<int16_t>(d[n - 1]);
        return true;
    }
    // Across the seam the directions differ by a full turn.
    const int w = d[n - 1] - d[0] >= 0 ? -180 : 180;
    // w moves values from the end of the contour onto the scale of its start, and -w does the
    // reverse. If d runs from 0 to 176, w is -180: seen from the first point the last one is -4,
    // and seen from the last point the first one is 180.
    smoothed[0] =
        static_cast<int16_t>((19 * (d[n - 2] + w + d[2]) + 20 * (d[n - 1] + w + d[1]) + 22 * d[0]) / 100);
    smoothed[1] = static_cast<int16_t>((19 * (d[n - 1] + w + d[3]) + 20 * (d[0] + d[2]) + 22 * d[1]) / 100);
    smoothed[n - 2] =
        static_cast<int16_t>((19 * (d[n - 4] + d[0] - w) + 20 * (d[n - 3] + d[n - 1]) + 22 * d[n - 2]) / 100);
    smoothed[n - 1] =
        static_cast<int16_t>((19 * (d[n - 3] + d[1] - w) + 20 * (d[n - 2] + d[0] - w) + 22 * d[n - 1]) / 100);
    return true;
}

// Takes the difference between the smoothed directions on either side of each point, that is, the
// turning over two steps. totalTurning therefore comes to twice the net turning: about 360 in size
// for a closed contour that goes round once, and 2 * (last - first) for an open one.
void CContourAnalyser::Curvature(const CModelContour& c) {
    const int32_t n = c.points.GetCount();
    totalTurning = 0;
    if (n == 0 || !rawCurvature.SetCount(n))
        return;
    if (n < 6) {
        std::fill_n(rawCurvature.Data(), n, int16_t(0));
        return;
    }
    for (int32_t i = 1; i <= n - 2; ++i)
        rawCurvature[i] = static_cast<int16_t>(smoothed[i + 1] - smoothed[i - 1]);
    if (closed) {
        // The neighbours lie on opposite sides of the seam, a full turn apart on the continuous
        // scale, so the difference is folded: 2 - 178 = -176 becomes 4.
        rawCurvature[0] = static_cast<int16_t>(Fold(smoothed[1] - smoothed[n - 1]));
        rawCurvature[n - 1] = static_cast<int16_t>(Fold(smoothed[0] - smoothed[n - 2]));
    } else {
        rawCurvature[0] = static_cast<int16_t>(smoothed[1] - smoothed[0]);
        rawCurvature[n - 1] = static_cast<int16_t>(smoothed[n - 1] - smoothed[n - 2]);
    }
    for (int32_t i = 0; i < n; ++i)
        totalTurning += rawCurvature[i];
}

// Keeps roughly every second point with its smoothed direction. firstLap counts the samples of one
// pass, total includes the second lap a closed contour gets. Later steps treat samples
// 0..firstLap-1 as the contour and use the rest only as neighbours.
bool CContourAnalyser::Resample(CModelContour& c) {
    const int32_t n = c.points.GetCount();
    c.resampled.Free();
    firstLap = total = 0;
    meanX = meanY = 0;
    if (n == 0)
        return true;
    // Two laps of about n / 2 samples need room for n.
    if (!c.resampled.Grow(closed ? n : std::max(1, n / 2)))
        return false;
    const auto take = [&](int32_t index, int direction) {
        CContourPoint* r = c.resampled.Append();
        if (!r)
            return false;
        *r = c.points[index];
        r->direction = static_cast<int16_t>(direction);
        return true;
    };
    const auto last = [&]() -> const CContourPoint& { return c.resampled[c.resampled.GetCount() - 1]; };
    if (!take(0, smoothed[0]))
        return false;
    int32_t k = 2;
    const auto walk = [&](int offset) {
        // Normally steps two points on. At a corner such as (0,0), (1,0), (1,1) the third point
        // still touches the last sample, so the fourth is taken. Stopping before n - 1 keeps the
        // extra step inside the array.
        while (k < n - 1) {
            if (Touches(c.points[k], last()))
                ++k;
            if (!take(k, smoothed[k] + offset))
                return false;
            k += 2;
        }
        return true;
    };
    if (!walk(0))
        return false;
    // The centre is averaged before the second lap is appended, otherwise points would count
    // twice. Point 0 has been taken, so firstLap is at least 1 and the division is defined.
    firstLap = c.resampled.GetCount();
    for (int32_t i = 0; i < firstLap; ++i) {
        meanX += c.resampled[i].x;
        meanY += c.resampled[i].y;
    }
    meanX /= firstLap;
    meanY /= firstLap;
    if (closed) {
        // A second lap, one full turn on, so that the curvature can be read across the seam.
        const int t = last().direction >= smoothed[0] ? 180 : -180;
        // walk stops before the last point. If that point touches the last sample, point 0 follows
        // instead, already one turn on; if not, it is taken without the turn, because it still
        // lies on the first lap's scale.
        if (k == n - 1) {
            const bool ok =
                Touches(c.points[n - 1], last()) ? take(0, smoothed[0] + t) : take(n - 1, smoothed[n - 1]);
            if (!ok)
                return false;
            k += 2;
        }
        // Carries the sampling step over the seam: k = n continues at point 0 and k = n + 1 at
        // point 1.
        k = std::max(0, k - n);
        if (!walk(t))
            return false;
    }
    total = c.resampled.GetCount();
    return true;
}

void CContourAnalyser::ResampledCurvature(CModelContour& c) {
    const int32_t m = total;
    c.curvature.Free();
    if (m == 0 || !c.curvature.SetCount(m))
        return;
    if (m <= 2) {
        std::fill_n(c.curvature.Data(), m, int16_t(0));
        return;
    }
    const auto dir = [&](int32_t i) { return int(c.resampled[i].direction); };
    // On a closed contour, sample firstLap - 1 finds its successor in the second lap on the same
    // continuous scale, so no folding is needed there.
    for (int32_t i = 1; i <= m - 2; ++i)
        c.curvature[i] = static_cast<int16_t>(dir(i + 1) - dir(i - 1));
    if (closed) {
        // Sample 0 has its predecessor at the end of the first lap, not at the end of the array.
        c.curvature[0] = static_cast<int16_t>(Fold(dir(1) - dir(firstLap - 1)));
        c.curvature[m - 1] = static_cast<int16_t>(Fold(dir(0) - dir(m - 2)));
    } else {
        // An open end lacks a neighbour on one side and copies the curvature next to it.
        c.curvature[0] = c.curvature[1];
        c.curvature[m - 1] = c.curvature[m - 2];
    }
}

// Builds the curvature histogram from the first lap, finds its peak and the lobe around it, and
// copies the measurements to the contour. PeakRuns later uses peak, lobeStart and lobeEnd to
// decide which samples form the commonest kind of run.
void CContourAnalyser::HistogramAndMoments(CModelContour& c) {
    std::fill(std::begin(histogram), std::end(histogram), int16_t(0));
    const int32_t m = firstLap;
    for (int32_t i = 0; i < m; ++i)
        ++histogram[HistogramValue(c.curvature[i]) + 89];
    lowest = highest = peak = 0;
    mean = meanAbsDeviation = variance = 0;
    if (m > 0) {
        int lo = -1, hi = -1, best = 0;
        for (int b = 0; b < 180; ++b) {
            if (histogram[b] == 0)
                continue;
            if (lo < 0)
                lo = b;
            hi = b;
            // The strict comparison leaves the peak at the lowest bin among equals.
            if (histogram[b] > histogram[best])
                best = b;
        }
        lowest = lo - 89;
        highest = hi - 89;
        peak = best - 89;
        // The lobe around the peak: counts falling away from it, one empty bin included.
        int stop = best;
        // stop is the first bin outside the lobe. Counts 0, 2, 5, 3, 4 in bins 100 to 104 peak at
        // 102: to the left the lobe takes in the empty bin 100, to the right it ends at 103
        // because 104 rises again. Less 89, that gives peak 13 and a lobe from 11 to 14.
        for (int pos = best;;) {
            const int next = pos - 1;
            if (next < 0 || histogram[next] > histogram[pos]) {
                stop = next;
                break;
            }
            if (histogram[next] == 0) {
                stop = next - 1;
                break;
            }
            pos = next;
        }
        lobeStart = stop + 1 - 89;
        for (int pos = best;;) {
            const int next = pos + 1;
            if (next > 179 || histogram[next] > histogram[pos]) {
                stop = next;
                break;
            }
            if (histogram[next] == 0) {
                stop = std::min(next + 1, 180);
                break;
            }
            pos = next;
        }
        lobeEnd = stop - 1 - 89;
        // The moments are computed for closed contours only; open ones keep zeros. They are summed
        // over bin numbers, and only the mean needs the offset of 89 taken off, since deviations
        // do not depend on it.
        if (closed) {
            double sum = 0;
            for (int b = lo; b <= hi; ++b)
                sum += double(b) * histogram[b];
            const double shifted = sum / m;
            double mad = 0, var = 0;
            for (int b = lo; b <= hi; ++b) {
                mad += std::fabs(b - shifted) * histogram[b];
                var += (b - shifted) * (b - shifted) * histogram[b];
            }
            mean = shifted - 89;
            meanAbsDeviation = mad / m;
            variance = var / m;
        }
    }
    c.sampleCount = firstLap;
    c.resampleCount = total;
    c.centreX = meanX;
    c.centreY = meanY;
    c.totalTurning = totalTurning;
    c.meanDirection = mean;
    c.meanAbsDeviation = meanAbsDeviation;
    c.stdDeviation = std::sqrt(variance);
}

// The order is fixed: smoothing gives the directions that resampling copies, the resampled
// directions give the curvature, and that fills the histogram. closed must be set first, because
// the steps branch on it.
bool CContourAnalyser::MeasureShape(CModelContour& c) {
    closed = c.closed;
    c.ResetShape();
    std::fill(std::begin(histogram), std::end(histogram), int16_t(0));
    if (!Smooth(c))
        return false;
    Curvature(c);
    if (!Resample(c))
        return false;
    ResampledCurvature(c);
    HistogramAndMoments(c);
    return true;
}

// Measures the shape, then divides the first lap into segments and picks the features. marks
// records the owner of each sample: 0 is free, a negative id belongs to extremumSegments and a
// positive one to runSegments. A negative a asks for automatic thresholds.
bool CContourAnalyser::Analyse(CModelContour& c, int32_t a, int32_t b) {
    runSegments.Reset();
    mergeA.Reset();
    mergeB.Reset();
    if (!MeasureShape(c))
        return false;
    c.analysedClosed = closed;
    c.analysedCount = c.points.GetCount();
    if (!marks.SetCount(firstLap) && firstLap > 0)
        return false;
    if (firstLap > 0)
        std::fill_n(marks.Data(), firstLap, 0);
    // Below ten points only the shape is measured; the call succeeds without segments or features.
    if (c.points.GetCount() < 10)
        return true;
    // Sharp bends claim their samples first, peak runs take from what is free, and the remaining
    // runs take the rest. The chain stops at the first step that fails, since each one reads the
    // lists built before it.
    if (!ExtremumSegments(c) || !PeakRuns(c) || !RemainingRuns(c) || !CollectCurveSegments(c) || !MergeA(c) ||
        !MergeB(c) || !Junctions(c))
        return false;
    Thresholds(c, a, b);
    if (!Features(c))
        return false;
    return FeatureStatistics(c);
}

// Claims a segment around each local extremum of curvature that is strong enough, growing it
// outwards while the curvature keeps its sign and does not gain in size.
bool CContourAnalyser::ExtremumSegments(CModelContour& c) {
    const int32_t m = firstLap;
    if (m < 3)
        return true;
    const int16_t* C = c.curvature.Data();
    const int e = std::max(std::abs(lowest), highest);
    // e is in histogram units, half a curvature, while t is compared with the curvature itself. e
    // = 30 gives 10 and e = 12 gives 6. Below 6 no curvature exceeds 11, so a threshold of 180
    // switches these segments off.
    const int t = e >= 20 ? 10 : e < 6 ? 180 : e / 2;
    // Returns -1 beyond the end of an open contour, and wraps within the first lap on a closed
    // one.
    const auto step = [&](int32_t i, int dir) -> int32_t {
        const int32_t j = i + dir;
        if (closed)
            return (j + m) % m;
        return j < 0 || j >= m ? -1 : j;
    };
    const auto tryAt = [&](int32_t i) -> bool {
        const int32_t l = step(i, -1), r = step(i, 1);
        // Both neighbours must be free too, so a new extremum does not start right beside a
        // claimed segment.
        if (l < 0 || r < 0 || marks[i] != 0 || marks[l] != 0 || marks[r] != 0)
            return true;
        const int v = C[i];
        const bool extremum = (v >= t && v >= C[l] && v >= C[r]) || (v <= -t && v <= C[l] && v <= C[r]);
        if (!extremum)
            return true;
        // The id follows from the list position: the first entry is -1, the second -2. An attempt
        // given up below appends nothing, so its id is used again.
        const int32_t id = -(c.extremumSegments.GetCount() + 1);
        marks[i] = id;
        int32_t size = 1, turning = v, strength = c.resampled[i].strength;
        int32_t ends[2] = {i, i};
        // Curvatures 0, 4, 12, 9, -3 with the extremum at 12 take in 4 on one side and 9 on the
        // other. That gives size 3, turning 25, ratio 833 and magnitude 83.
        for (int side = 0; side < 2; ++side) {
            const int dir = side == 0 ? -1 : 1;
            int prev = v;
            for (int32_t j = i;;) {
                const int32_t nj = step(j, dir);
                if (nj < 0 || marks[nj] != 0)
                    break;
                const int w = C[nj];
                if (w == 0 || (w > 0) != (v > 0) || std::abs(w) > std::abs(prev))
                    break;
                marks[nj] = id;
                ++size;
                turning += w;
                strength += c.resampled[nj].strength;
                prev = w;
                j = nj;
                ends[side] = j;
            }
        }
        // A lone extremum is no segment; its sample is freed for the run steps.
        if (size == 1) {
            marks[i] = 0;
            return true;
        }
        CCurveSegment* s = c.extremumSegments.Append();
        if (!s)
            return false;
        s->anchorX = c.resampled[i].x;
        s->anchorY = c.resampled[i].y;
        s->anchorIndex = i;
        s->meanStrength = static_cast<uint8_t>(strength / size);
        s->size = size;
        s->turning = turning;
        // A hundred times the mean curvature per sample, so segments of different lengths can be
        // compared.
        s->ratio = turning * 100 / size;
        s->magnitude = std::abs(s->ratio) / 10;
        s->sign = turning >= 0 ? 1 : -1;
        s->firstX = c.resampled[ends[0]].x;
        s->firstY = c.resampled[ends[0]].y;
        s->lastX = c.resampled[ends[1]].x;
        s->lastY = c.resampled[ends[1]].y;
        // In this list the positions are sample indices; MergeA and MergeB later store list
        // positions in the same fields of their own copies.
        s->firstIndex = s->firstPosition = ends[0];
        s->lastPosition = ends[1];
        s->id = id;
        c.extremumSegments.maxRatio = std::max(c.extremumSegments.maxRatio, std::abs(s->ratio));
        c.extremumSegments.maxMagnitude = std::max(c.extremumSegments.maxMagnitude, s->magnitude);
        return true;
    };
    if (closed) {
        // The samples at the seam are tried first, and since step wraps, a bend found there can
        // grow across it.
        if (!tryAt(0) || !tryAt(m - 1))
            return false;
        for (int32_t i = 1; i <= m - 2; ++i)
            if (!tryAt(i))
                return false;
    } else {
        // The end curvatures of an open contour are copies of their neighbours, so extrema are
        // sought only from the third sample to the third from the end.
        for (int32_t i = 2; i <= m - 3; ++i)
            if (!tryAt(i))
                return false;
    }
    return true;
}

// Replaces the temporary marks of a run with its final id, which is its list position plus 1, and
// sums over size samples from first, wrapping at the seam. size must be at least 1, as it is a
// divisor.
bool CContourAnalyser::AddRunSegment(CModelContour& c, int32_t first, int32_t last, int32_t size, bool) {
    const int32_t m = firstLap;
    const int32_t id = runSegments.GetCount() + 1;
    int32_t turning = 0, strength = 0;
    for (int32_t k = 0, i = first; k < size; ++k, i = (i + 1) % m) {
        marks[i] = id;
        turning += c.curvature[i];
        strength += c.resampled[i].strength;
    }
    CCurveSegment* s = runSegments.Append();
    if (!s)
        return false;
    // Halves the distance along the contour, not the indices: with m = 20, a run from 18 to 3
    // spans 5 steps, so its middle is sample 0.
    const int32_t middle = (first + ((last - first + m) % m) / 2) % m;
    s->anchorX = c.resampled[middle].x;
    s->anchorY = c.resampled[middle].y;
    s->anchorIndex = middle;
    s->meanStrength = static_cast<uint8_t>(strength / size);
    s->size = size;
    s->turning = turning;
    s->ratio = turning * 100 / size;
    s->magnitude = std::abs(s->ratio) / 10;
    s->sign = turning >= 0 ? 1 : -1;
    s->firstX = c.resampled[first].x;
    s->firstY = c.resampled[first].y;
    s->lastX = c.resampled[last].x;
    s->lastY = c.resampled[last].y;
    s->firstIndex = s->firstPosition = first;
    s->lastPosition = last;
    s->id = id;
    runSegments.maxRatio = std::max(runSegments.maxRatio, std::abs(s->ratio));
    runSegments.maxMagnitude = std::max(runSegments.maxMagnitude, s->magnitude);
    return true;
}

// Starts at free samples whose value is the histogram peak and grows both ways through the lobe,
// which yields the stretches bent at about the most frequent rate.
bool CContourAnalyser::PeakRuns(CModelContour& c) {
    const int32_t m = firstLap;
    const int16_t* C = c.curvature.Data();
    const auto inLobe = [&](int32_t i) {
        const int v = HistogramValue(C[i]);
        return v >= lobeStart && v <= lobeEnd;
    };
    for (int32_t i = 0; i < m; ++i) {
        if (marks[i] != 0 || HistogramValue(C[i]) != peak)
            continue;
        // Grow over free points in the lobe; a temporary mark keeps the walk from re-visiting.
        marks[i] = INT32_MAX;
        int32_t first = i, last = i, size = 1;
        for (int32_t j = i;;) {
            const int32_t nj = closed ? (j - 1 + m) % m : j - 1;
            // The range test has to come first, because on an open contour nj can be -1 here.
            if (nj < 0 || marks[nj] != 0 || !inLobe(nj))
                break;
            marks[nj] = INT32_MAX;
            first = j = nj;
            ++size;
        }
        for (int32_t j = i;;) {
            const int32_t nj = closed ? (j + 1) % m : j + 1;
            if (nj >= m || marks[nj] != 0 || !inLobe(nj))
                break;
            marks[nj] = INT32_MAX;
            last = j = nj;
            ++size;
        }
        // A single sample is released again and left to RemainingRuns.
        if (size == 1) {
            marks[i] = 0;
            continue;
        }
        if (!AddRunSegment(c, first, last, size, true))
            return false;
    }
    return true;
}

// Gives each sample that is still free to a run, even a run of one, so no mark is 0 afterwards.
// Runs grow forwards only. Sample 0 is settled first, so a later run stops at the seam, and MergeA
// may join the two parts.
bool CContourAnalyser::RemainingRuns(CModelContour& c) {
    const int32_t m = firstLap;
    const int16_t* C = c.curvature.Data();
    for (int32_t i = 0; i < m; ++i) {
        if (marks[i] != 0)
            continue;
        marks[i] = INT32_MAX;
        int32_t turning = C[i], last = i, size = 1;
        for (int32_t j = i;;) {
            const int32_t nj = closed ? (j + 1) % m : j + 1;
            if (nj >= m || marks[nj] != 0)
                break;
            // Curvatures 1, -1, 2, 3, -4 add up to 1, 0, 2, 5; only then is the turning above 2,
            // so the early -1 is accepted and the -4 ends the run.
            const int v = C[nj];
            // A run keeps one turning sense once it has turned a little.
            if ((turning > 2 && v < 0) || (turning < -2 && v > 0))
                break;
            marks[nj] = INT32_MAX;
            turning += v;
            last = j = nj;
            ++size;
        }
        if (!AddRunSegment(c, i, last, size, false))
            return false;
    }
    return true;
}

// Walks the marks and copies a segment whenever the owner changes, which puts segments from both
// lists into contour order.
bool CContourAnalyser::CollectCurveSegments(CModelContour& c) {
    const int32_t m = firstLap;
    int32_t previous = 0;
    for (int32_t i = 0; i < m; ++i) {
        const int32_t mark = marks[i];
        if (mark == previous)
            continue;
        // A segment that spans the seam owns sample 0 and turns up again at the end of the lap;
        // stopping here keeps it from being copied twice.
        if (mark == marks[0] && c.curveSegments.GetCount() > 0)
            break;
        previous = mark;
        const CSegmentList& from = mark < 0 ? c.extremumSegments : runSegments;
        // Turns an id back into a list position: -3 and 3 both mean entry 2 of their own list.
        const int32_t k = mark < 0 ? -mark - 1 : mark - 1;
        if (k < 0 || k >= from.GetCount())
            continue;
        CCurveSegment* s = c.curveSegments.Append();
        if (!s)
            return false;
        *s = from[k];
        c.curveSegments.maxRatio = std::max(c.curveSegments.maxRatio, std::abs(s->ratio));
        c.curveSegments.maxMagnitude = std::max(c.curveSegments.maxMagnitude, s->magnitude);
    }
    c.curveSegments.ShrinkToFit();
    return true;
}

namespace {

// Extends p to the end of q. Only size, turning, sign and the last point are updated; ratio,
// magnitude, meanStrength, id and the anchor remain those of p's first part.
void MergeInto(CCurveSegment& p, const CCurveSegment& q, int32_t position) {
    p.size += q.size;
    p.turning += q.turning;
    p.lastX = q.lastX;
    p.lastY = q.lastY;
    p.lastPosition = position;
    p.sign = p.turning >= 0 ? 1 : -1;
}

// The last entry of a closed contour continues into the first.
void WrapMerge(CSegmentList& list) {
    // Needs at least two entries, which both callers check. The last one is dropped only after its
    // values have been copied.
    const int32_t n = list.GetCount();
    CCurveSegment& first = list[0];
    const CCurveSegment& last = list[n - 1];
    first.size += last.size;
    first.turning += last.turning;
    first.firstX = last.firstX;
    first.firstY = last.firstY;
    first.firstPosition = last.firstPosition;
    first.firstIndex = last.firstIndex;
    first.sign = first.turning >= 0 ? 1 : -1;
    list.SetCount(n - 1);
}

} // namespace

// Joins neighbouring segments when one of them is a single sample, or when both are runs with the
// same sense. Two runs of +5 and +3 samples become one of 8, while an extremum segment after them
// starts a new entry because its id is negative.
bool CContourAnalyser::MergeA(CModelContour& c) {
    const CSegmentList& segments = c.curveSegments;
    if (segments.GetCount() == 0)
        return true;
    CCurveSegment* p = mergeA.Append();
    if (!p)
        return false;
    *p = segments[0];
    // From here on the positions in the copies are indices into curveSegments; firstIndex still
    // names the sample.
    p->firstPosition = 0;
    p->lastPosition = 0;
    for (int32_t k = 1; k < segments.GetCount(); ++k) {
        const CCurveSegment& q = segments[k];
        CCurveSegment& cur = mergeA[mergeA.GetCount() - 1];
        const bool merge = q.size < 2 || cur.size < 2 || (q.sign == cur.sign && q.id > 0 && cur.id > 0);
        if (merge) {
            MergeInto(cur, q, k);
            continue;
        }
        CCurveSegment* next = mergeA.Append();
        if (!next)
            return false;
        *next = q;
        next->firstPosition = next->lastPosition = k;
    }
    const int32_t n = mergeA.GetCount();
    if (closed && n >= 2 && mergeA[0].id > 0 && mergeA[n - 1].id > 0 && mergeA[0].sign == mergeA[n - 1].sign)
        WrapMerge(mergeA);
    return true;
}

// Reduces the runs to the main changes of turning sense by absorbing the weakest ones. On a closed
// contour, turnings 40, -3, 25, -30 have a smallest size of 3: the -3 goes into the 40, the 25
// joins them to make 62, and -30 stays on its own.
bool CContourAnalyser::MergeB(CModelContour& c) {
    c.mergedSegments.Reset();
    const int32_t n = mergeA.GetCount();
    if (n < 2)
        return true;
    int32_t smallest = kNoTurning;
    // The end runs of an open contour do not set the minimum, though isSmall still applies to
    // them.
    for (int32_t k = closed ? 0 : 1; k < (closed ? n : n - 1); ++k)
        smallest = std::min(smallest, std::abs(mergeA[k].turning));
    const auto isSmall = [&](int32_t k) { return std::abs(mergeA[k].turning) <= smallest; };
    int32_t firstLarge = -1;
    for (int32_t k = 0; k < n && firstLarge < 0; ++k)
        if (!isSmall(k))
            firstLarge = k;
    // With nothing above the minimum there is no main sense to follow; mergeB stays empty and
    // Junctions finds no pairs.
    if (firstLarge < 0)
        return true;
    CCurveSegment* p = mergeB.Append();
    if (!p)
        return false;
    *p = mergeA[0];
    // The first run may itself be small, so it starts with the sense of the first large run, not
    // its own.
    p->sign = mergeA[firstLarge].sign;
    p->firstPosition = p->lastPosition = 0;
    for (int32_t k = 1; k < n; ++k) {
        CCurveSegment& cur = mergeB[mergeB.GetCount() - 1];
        if (isSmall(k) || mergeA[k].sign == cur.sign) {
            MergeInto(cur, mergeA[k], k);
            continue;
        }
        CCurveSegment* next = mergeB.Append();
        if (!next)
            return false;
        *next = mergeA[k];
        next->firstPosition = next->lastPosition = k;
    }
    const int32_t m = mergeB.GetCount();
    if (closed && m >= 2 && mergeB[0].sign == mergeB[m - 1].sign)
        WrapMerge(mergeB);
    for (int32_t k = 0; k < mergeB.GetCount(); ++k) {
        CCurveSegment* s = c.mergedSegments.Append();
        if (!s)
            return false;
        *s = mergeB[k];
    }
    return true;
}

bool CContourAnalyser::Junctions(CModelContour& c) {
    const int32_t n = mergeB.GetCount();
    // A closed contour also pairs the last entry with the first. An open one has n - 1 pairs, and
    // an empty list gives -1, which skips the loop.
    const int32_t pairs = closed ? (n >= 2 ? n : 0) : n - 1;
    for (int32_t k = 0; k < pairs; ++k) {
        const CCurveSegment& before = mergeB[k];
        const CCurveSegment& after = mergeB[(k + 1) % n];
        // Merging recomputes signs from the summed turning, so neighbours need not alternate; only
        // a real change of sense makes a junction.
        if ((before.sign < 0) == (after.sign < 0))
            continue;
        CJunction* j = c.corners.Append();
        if (!j)
            return false;
        j->x = before.lastX;
        j->y = before.lastY;
        j->index = after.firstIndex;
        j->meanStrength = after.meanStrength;
        // The weaker side decides: turnings of 62 and -30 give 30, so a strong junction needs
        // strong turning on both sides.
        j->strength = std::min(std::abs(before.turning), std::abs(after.turning));
        j->type = static_cast<int8_t>(before.sign >= 0 ? 2 : -2);
        j->turningBefore = before.turning;
        j->turningAfter = after.turning;
        c.corners.maxStrength = std::max(c.corners.maxStrength, j->strength);
    }
    c.corners.ShrinkToFit();
    return true;
}

// Uses a and b as given when a is not negative, and otherwise derives both from the segments.
// Features depends on the result, so this has to run first.
void CContourAnalyser::Thresholds(CModelContour& c, int32_t a, int32_t b) {
    const CSegmentList& segments = c.curveSegments;
    maxSegmentBend = 0;
    for (int32_t k = 0; k < segments.GetCount(); ++k)
        maxSegmentBend = std::max(maxSegmentBend, std::abs(segments[k].ratio));
    if (a >= 0) {
        bendThreshold = a;
        cornerThreshold = b;
    } else {
        int32_t largestTurning = 0;
        int32_t counts[91] = {};
        for (int32_t k = 0; k < segments.GetCount(); ++k) {
            if (segments[k].magnitude < 20)
                continue;
            largestTurning = std::max(largestTurning, std::abs(segments[k].turning));
            ++counts[std::min(segments[k].magnitude / 10, 90)];
        }
        // A junction must exceed this to count, so in automatic mode it needs more turning on both
        // sides than any single strong segment has, and more than 20.
        cornerThreshold = std::max(20, largestTurning);
        const int32_t limit = std::min(segments.GetCount() / 2, 20);
        int32_t value = 2;
        // Looks from the top for the bin where more than limit segments have been passed. Eight
        // segments with magnitudes 95, 82, 61, 60, 47, 33, 25 and 10 give a limit of 4; the fifth
        // is reached in bin 4, so the threshold is 40. If no bin qualifies it is 20.
        for (int32_t v = 90, sum = 0; v >= 3; --v) {
            sum += counts[v];
            if (sum > limit) {
                value = v;
                break;
            }
        }
        bendThreshold = 10 * value;
    }
    c.maxSegmentBend = maxSegmentBend;
    c.bendThreshold = bendThreshold;
    c.cornerThreshold = cornerThreshold;
}

// Merges the junctions and curve segments that pass their thresholds into one list, advancing
// whichever comes first along the contour.
bool CContourAnalyser::Features(CModelContour& c) {
    c.features.Free();
    c.cornerCount = c.segmentCount = 0;
    const CJunctionList& junctions = c.corners;
    const CSegmentList& segments = c.curveSegments;
    int32_t j = 0, s = 0;
    const auto nextJunction = [&]() {
        // A junction must exceed its threshold, whereas a segment may equal its own.
        while (j < junctions.GetCount() && junctions[j].strength <= cornerThreshold)
            ++j;
        return j < junctions.GetCount();
    };
    const auto nextSegment = [&]() {
        while (s < segments.GetCount() && segments[s].magnitude < bendThreshold)
            ++s;
        return s < segments.GetCount();
    };
    for (;;) {
        const bool hasJ = nextJunction(), hasS = nextSegment();
        if (!hasJ && !hasS)
            break;
        CContourFeature* f = c.features.Append();
        if (!f)
            return false;
        // MergeA changed only its copies, so lastPosition is still a sample index here and can be
        // compared with the junction's index. A junction inside a segment goes before it.
        if (hasJ && (!hasS || junctions[j].index <= segments[s].lastPosition)) {
            const CJunction& k = junctions[j++];
            *f = {k.x, k.y, k.index, k.meanStrength, k.strength, k.type};
            ++c.cornerCount;
        } else {
            const CCurveSegment& k = segments[s++];
            *f = {k.anchorX, k.anchorY, k.anchorIndex, k.meanStrength, k.magnitude, k.sign};
            ++c.segmentCount;
        }
    }
    c.features.ShrinkToFit();
    return true;
}

// Ranks the features by magnitude and summarises the strongest. A contour without features gives
// false, which Analyse passes on.
bool CContourAnalyser::FeatureStatistics(CModelContour& c) {
    const int32_t n = c.features.GetCount();
    c.featureOrder.Free();
    c.strongFeatureCount = 0;
    c.strongSum = c.strongMax = c.strongMin = c.strongMean = 0;
    if (n == 0)
        return false;
    if (!c.featureOrder.SetCount(n))
        return false;
    // Insertion sort of indices, strongest first; features keeps its contour order. The strict
    // comparison leaves equals in that order too: magnitudes 30, 50, 50 give 1, 2, 0.
    for (int32_t i = 0; i < n; ++i) {
        int32_t k = i;
        while (k > 0 && c.features[c.featureOrder[k - 1]].magnitude < c.features[i].magnitude) {
            c.featureOrder[k] = c.featureOrder[k - 1];
            --k;
        }
        c.featureOrder[k] = i;
    }
    // Half the features, but at least 4 and at most 10, and no more than exist: 3 gives 3, 12
    // gives 6 and 50 gives 10.
    const int32_t strong = std::min(n, std::clamp(n / 2, 4, 10));
    c.strongFeatureCount = strong;
    c.strongMax = c.features[c.featureOrder[0]].magnitude;
    c.strongMin = c.strongMax;
    for (int32_t i = 0; i < strong; ++i) {
        const int32_t m = c.features[c.featureOrder[i]].magnitude;
        c.strongSum += m;
        c.strongMin = std::min(c.strongMin, m);
    }
    c.strongMean = c.strongSum / strong;
    return true;
}

// One analyser serves the contours in turn, each overwriting its working state. Cancellation is
// checked between contours, so those done before it keep their results, and false means cancelled;
// a contour whose analysis fails does not stop the others.
bool CModelContourList::AnalyseAll(int32_t bendThreshold, int32_t cornerThreshold, CAlarm* cancel) {
    for (int32_t i = 0; i < count; ++i) {
        if (cancel && cancel->IsExpired())
            return false;
        analyser.Analyse(*Get(i), bendThreshold, cornerThreshold);
    }
    return true;
}

// Runs only the measuring part of Analyse, so it looks for no segments, junctions or features.
bool CModelContourList::ComputeShapes() {
    for (int32_t i = 0; i < count; ++i)
        analyser.MeasureShape(*Get(i));
    return true;
}
