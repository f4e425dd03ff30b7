// The searches of the line tools along their profile: threshold crossings with a run length,
// gradient peaks placed by a parabola, the caliper pair and the taught pattern.
#include "foundation/alarm/alarm.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/profile/sample_image.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/line/line_pattern.h"
#include "sensors/line/position_sensor.h"
#include "vision/profile/profile_edges.h"

#include <algorithm>
#include <vector>

namespace {

bool Expired(const CSensorOutput& out) {
    return out.m_deadlines[0] && out.m_deadlines[0]->IsExpired();
}

// The profile with its first n samples repeated at its end, for a closed arc.
void Wrapped(const CSmoothLine& profile, int n, CSmoothLine& out) {
    out.Assign(profile);
    out.CopyProfileWrapped(profile, n);
}

} // namespace

// Finds edge number edge, counted from 0, and returns the first sample on its new side. An edge
// counts only if n samples in a row lie on that side. The index is 0 when nothing is found, so
// callers must check the result.
bool CPositionSensor::FindEdge(int t, int polarity, int n, int edge, const CZorArray<unsigned char>& profile,
                               int& index) const {
    index = 0;
    const int length = profile.GetSize();
    // Exclusive bound of the candidates: from the last one, n samples still fit in the profile.
    const int last = length - n + 1;
    if (last <= 0 || n < 1)
        return false;
    const unsigned char* p = profile.GetData();
    int i = fromCentre ? last / 2 : 0;
    if (polarity == 0) {
        // Alternating edges: the first goes away from the starting sample's side.
        const bool darkStart = p[i] < t;
        // From a dark start, edges 0, 2, 4 rise and 1, 3, 5 fall. Edge 3 therefore becomes
        // polarity 2 with edge 1, the second falling edge; a bright start swaps the directions.
        const bool even = edge % 2 == 0;
        polarity = darkStart == even ? 1 : 2;
        edge /= 2;
    }
    const bool wantBright = polarity == 1;
    const auto onNewSide = [&](int k) { return (p[k] >= t) == wantBright; };
    int found = 0;
    while (i < last) {
        // Leaving the new side first ensures that each edge has an old-side sample before it.
        // After an accepted edge this also skips the rest of its run.
        while (i < last && onNewSide(i))
            ++i;
        while (i < last && !onNewSide(i))
            ++i;
        if (i >= last)
            break;
        const int s = i;
        int j = 1;
        while (j < n && onNewSide(s + j))
            ++j;
        if (j == n) {
            if (found == edge) {
                index = s;
                return true;
            }
            ++found;
            i = s + 1;
        } else {
            // Sample s + j is the one that broke the run and is back on the old side, so nothing
            // between is missed.
            i = s + j;
        }
    }
    return false;
}

// Searches a reversed copy, so polarity is meant as seen from the end. The result is the last
// sample on the new side in forward order: with samples 10 to 19 bright out of 30, polarity 1
// finds 10 in the copy and returns 29 - 10 = 19.
bool CPositionSensor::FindEdgeFromEnd(int t, int polarity, int n, const CZorArray<unsigned char>& profile,
                                      int& index) const {
    const int length = profile.GetSize();
    CZorArray<unsigned char> reversed;
    if (length == 0 || !reversed.SetSize(length, false)) {
        index = 0;
        return false;
    }
    for (int k = 0; k < length; ++k)
        reversed[k] = profile[length - 1 - k];
    if (!FindEdge(t, polarity, n, 0, reversed, index))
        return false;
    index = length - 1 - index;
    return true;
}

// False covers both a profile too short for the width and an array that cannot be sized; the
// contents of g must not be searched then.
bool CPositionSensor::ComputeGradient(const CZorArray<unsigned char>& profile, int w, CZorArray<int16_t>& g) {
    const int length = profile.GetSize();
    if (length <= 1 || (w > 4 && length < w))
        return false;
    if (!g.SetSize(length, false))
        return false;
    FillGradientProfile(profile.GetData(), length, w, g.GetData());
    return true;
}

// The search includes position itself, so a caller that wants the next peak must pass the last one
// plus 1. If none is found, position is unchanged. A flat top counts once, at its first sample.
bool CPositionSensor::NextPositivePeak(int t, const int16_t* g, int count, int& position) {
    for (int i = std::max(position, 1); i + 1 < count; ++i) {
        if (g[i] >= t && g[i] > g[i - 1] && g[i] >= g[i + 1]) {
            position = i;
            return true;
        }
    }
    return false;
}

bool CPositionSensor::NextNegativePeak(int t, const int16_t* g, int count, int& position) {
    for (int i = std::max(position, 1); i + 1 < count; ++i) {
        // The mirror of the positive test: strict on the left and loose on the right.
        if (g[i] <= -t && g[i] < g[i - 1] && g[i] <= g[i + 1]) {
            position = i;
            return true;
        }
    }
    return false;
}

// Takes peaks of either sign in the order they occur, so with polarity 0 the edge number counts
// rising and falling ones together.
bool CPositionSensor::NextPeak(int t, const int16_t* g, int count, int& position) {
    for (int i = std::max(position, 1); i + 1 < count; ++i) {
        const int c = g[i - 1], d = g[i], e = g[i + 1];
        if ((d >= t && d > c && d >= e) || (d <= -t && d < c && d <= e)) {
            position = i;
            return true;
        }
    }
    return false;
}

bool CPositionSensor::FindGradientPeak(int t, int polarity, int edge, const int16_t* g, int count,
                                       float& position) const {
    if (count < 2 || !g)
        return false;
    // Index 0 has no left neighbour, so it can never be a peak.
    int i = fromCentre ? count / 2 : 1;
    int peakAt = -1;
    // Edge counts from 0, so edge + 1 peaks are visited; i carries the position into and out of
    // the helpers.
    for (int k = 0; k <= edge; ++k) {
        const bool ok = polarity == 1   ? NextPositivePeak(t, g, count, i)
                        : polarity == 2 ? NextNegativePeak(t, g, count, i)
                                        : NextPeak(t, g, count, i);
        if (!ok)
            return false;
        peakAt = i;
        i = peakAt + 1;
    }
    int peak = 0;
    // The edge width tells the parabola which kind of difference the gradient holds and so whether
    // to add the half sample.
    position = static_cast<float>(InterpolatePeak(g, peakAt, edgeWidth, peak)) / 1024.0f;
    return true;
}

bool CPositionSensor::FindGradientPeakFromEnd(int t, int polarity, const int16_t* g, int count,
                                              float& position) const {
    if (count < 2 || !g)
        return false;
    // The gradient of the reversed profile.
    std::vector<int16_t> reversed(static_cast<size_t>(count));
    // Read backwards, a rising step falls, so the values change sign as well as order. Polarity
    // then means the direction seen from the end.
    for (int k = 0; k < count; ++k)
        reversed[k] = static_cast<int16_t>(-g[count - 1 - k]);
    if (!FindGradientPeak(t, polarity, 0, reversed.data(), count, position))
        return false;
    // With narrow widths the parabola adds its half sample towards the start here, so a whole
    // sample is put back. For a symmetric peak at 40 of 100, the copy gives 59.5, then 99 - 59.5 +
    // 1 = 40.5, as a forward search would.
    position = static_cast<float>(count - 1) - position + (edgeWidth <= 4 ? 1.0f : 0.0f);
    return true;
}

int CPositionSensor::InspectEdge(CInspectionContext&, CPositionOutput& out, bool closed) {
    const int t = out.m_thresholdLevel;
    if (t < 0)
        return -78;
    const int length = out.profile.GetSize();
    // Deliberately permanent, as the camera does it: one short profile lowers the tool's edge
    // width for good (and it is saved so), even when later profiles are long again.
    if (!closed && edgeWidth > length)
        edgeWidth = static_cast<uint16_t>(length);
    const bool arc = out.m_regionShape.GetShape() && out.m_regionShape.GetShape()->GetType() == kShapeArc;
    if (UsesGradient()) {
        if (!ComputeGradient(out.profile, edgeWidth, out.gradient))
            out.gradient.Release();
        float position = 0;
        if (out.gradient.GetSize() == 0 ||
            !FindGradientPeak(t, edgePolarity, edgeNumber, out.gradient.GetData(), out.gradient.GetSize(), position))
            return -8;
        out.foundIndex = static_cast<int>(position + 0.5f);
        out.profile.GetShapePointAt(position, out.imagePoint);
        return 0;
    }
    int index = 0;
    bool found;
    if (closed) {
        CSmoothLine wrapped;
        // The repeated start lets a run of edgeWidth samples cross the seam of a closed path.
        Wrapped(out.profile, edgeWidth, wrapped);
        found = FindEdge(t, edgePolarity, edgeWidth, edgeNumber, wrapped, index);
    } else {
        found = FindEdge(t, edgePolarity, edgeWidth, edgeNumber, out.profile, index);
    }
    if (!found)
        return -8;
    // On a closed path this can be one past the last sample, for an edge at the seam; only the
    // point lookup below folds it back.
    out.foundIndex = index;
    const int n = out.profile.GetSampleCount();
    if (arc && n > 0) {
        double x = 0, y = 0;
        const int k = index % n;
        // Sample 0 has no earlier sample within the profile, so it takes its own point, as does a
        // crossing that cannot be computed.
        if (k >= 1 && out.profile.GetCrossingPoint(k, out.profile.GetData(), t, x, y))
            out.imagePoint.Set(static_cast<float>(x), static_cast<float>(y));
        else
            out.profile.GetSampleShapePoint(k, out.imagePoint);
    } else {
        out.profile.GetSampleShapePoint(index, out.imagePoint);
    }
    return 0;
}

// Finds one edge from each end, or two outwards from the middle, and measures the distance between
// them. The polarity is applied in each search's own direction, so polarity 1 brackets a bright
// section when searching from the ends.
int CPositionSensor::InspectCaliper(CInspectionContext& ctx, CPositionOutput& out, bool closed) {
    const int t = out.m_thresholdLevel;
    if (t < 0)
        return -78;
    const int length = out.profile.GetSize();
    if (!closed && edgeWidth > length)
        edgeWidth = static_cast<uint16_t>(length); // the permanent lowering, as in InspectEdge
    int first = 0, second = 0;
    bool found1 = false, found2 = false;
    float f1 = 0, f2 = 0;
    const bool gradient = UsesGradient();
    if (gradient) {
        if (!ComputeGradient(out.profile, edgeWidth, out.gradient))
            out.gradient.Release();
        const int count = out.gradient.GetSize();
        found1 = count > 0 && FindGradientPeak(t, edgePolarity, 0, out.gradient.GetData(), count, f1);
        if (found1)
            found2 = FindGradientPeakFromEnd(t, edgePolarity, out.gradient.GetData(), count, f2);
        first = static_cast<int>(f1 + 0.5f);
        second = static_cast<int>(f2 + 0.5f);
    } else {
        CSmoothLine copy;
        // On an open path nothing is repeated and the copy equals the profile.
        Wrapped(out.profile, closed ? edgeWidth : 0, copy);
        found1 = FindEdge(t, edgePolarity, edgeWidth, 0, copy, first);
        if (found1) {
            found2 = FindEdgeFromEnd(t, edgePolarity, edgeWidth, copy, second);
            ++second; // the first sample past the far edge
        }
    }
    if (fromCentre) {
        // From the centre, the forward search finds the far edge and the reversed one the near
        // edge. For a dark gap at 10 to 19 with polarity 1 they give 20 and 10, and the swap
        // restores the order.
        std::swap(first, second);
        std::swap(f1, f2);
    }
    // Compared as whole indices, so two edges that round to the same sample are a failure too.
    if (!(found1 && found2 && first < second)) {
        out.firstEdge = out.secondEdge = -1;
        return -8;
    }
    out.firstEdge = first;
    out.secondEdge = second;
    const CShapeOPPpoints* shape = out.m_regionShape.GetShape();
    if (!shape)
        return -78;
    // For an arc only the two edge indices are set here; the points and the measurement are left
    // alone.
    if (shape->GetType() == kShapeArc)
        return 0;
    if (shape->GetType() != kShapeLine)
        return -78;
    if (!ctx.transform)
        return -78;
    CShapePoint a, b;
    if (gradient) {
        out.profile.GetShapePointAt(f1, a);
        out.profile.GetShapePointAt(f2, b);
    } else {
        out.profile.GetSampleShapePoint(first, a);
        // The sample past the far edge may lie one past the profile: extend the last step.
        if (!out.profile.GetSampleShapePoint(second, b)) {
            CShapePoint p, q;
            out.profile.GetSampleShapePoint(second - 1, p);
            out.profile.GetSampleShapePoint(second - 2, q);
            // With the last two samples at x = 98 and 99, this gives x = 100.
            b = p.Sum(p.Difference(q));
        }
    }
    // Both ends are converted before measuring, so the distance is in world units and follows the
    // transform at each end.
    ctx.transform->PixelToWorldPoint(a, out.firstPoint);
    ctx.transform->PixelToWorldPoint(b, out.secondPoint);
    out.measurement = out.firstPoint.Distance(out.secondPoint);
    out.worldPoint = out.firstPoint.Sum(out.secondPoint).Scaled(0.5f);
    out.imagePoint = a.Sum(b).Scaled(0.5f);
    return 0;
}

int CPositionSensor::InspectPattern(CInspectionContext& ctx, CPositionOutput& out, bool closed) {
    // Tested before the lock, so a run that arrives during teaching returns at once with its
    // output untouched.
    if (teaching.load())
        return 0;
    // The taught pattern is the tool's one: the live inspection and a display's re-run would both
    // teach it or read it while the other teaches, so a run holds the tool alone.
    LockExclusive(-1);
    // Unlocks on each of the returns below.
    struct Hold {
        CSensor* sensor;
        ~Hold() { sensor->Unlock(); }
    } hold{this};
    if (ctx.runKind != RUN_TEST && teachInputBit >= 0 && IsTrainingRequested(ctx.imageManager, teachInputBit)) {
        SetProductModified(1);
        teachRequest = 1;
    }
    const CShapeOPPpoints* shape = out.m_regionShape.GetShape();
    CSmoothLine& grey = pattern.GreyTemplate();
    if (teachRequest || grey.GetSize() == 0) {
        out.m_deadlines[1] = out.m_deadlines[1] ? out.m_deadlines[1] : out.m_deadlines[0];
        teaching = true;
        // Cleared before teaching. A failed attempt leaves the template empty, which starts
        // another on the next run.
        teachRequest = 0;
        patternChanged = 1;
        if (CPolymorph* region = GetRegion()) {
            ++region->changeCounter;
            // The output takes the new counter value so that it agrees with the region it was made
            // from.
            out.m_regionRevision = region->changeCounter;
        }
        const int r = TeachLinePattern(pattern, correlationMethod, shape, ctx.imageManager->GetCurrentImage(),
                                       RegionProfileWidth(*GetRegion()), patternStart, patternEnd, out.profile,
                                       out.colourProfile, out.m_deadlines[0]);
        teaching = false;
        if (r != 0)
            return r;
    }
    if (Expired(out))
        return -70;
    // Also catches a section that could not be sized, for which TeachLinePattern still returns 0.
    if (grey.GetSize() < 5)
        return -6;

    CorrelateLineProfile(pattern, colourPattern != 0, closed, out.profile, out.colourProfile, out.scores);
    if (Expired(out))
        return -70;
    const int count = out.scores.GetSize();
    if (count == 0) {
        out.score = 0;
        return -4;
    }
    // Only scores above 0 can win. If there are none, the index stays at count, one past the
    // scores, and the code below must not read a score there.
    int best = 0, bestIndex = count;
    for (int k = 0; k < count; ++k) {
        if (out.scores[k] > best) {
            best = out.scores[k];
            bestIndex = k;
        }
    }
    out.foundIndex = bestIndex;
    out.score = static_cast<float>(best / 30000.0);
    int result = 0;
    float u = static_cast<float>(bestIndex);
    const int16_t* s = out.scores.GetData();
    const auto interpolateAt = [&](int k) {
        int peak = 0;
        u = static_cast<float>(InterpolatePeak(s, k, 10, peak)) / 1024.0f;
        out.score = std::min(static_cast<float>(peak / 30000.0), 1.0f);
    };
    // The limit is a percentage of 30000 and must be exceeded: with minScore 90, a best score of
    // 27000 fails and 27001 passes.
    if (best > minScore * 30000 / 100) {
        if (matchSelection == 1) {
            CZorArray<short> matches;
            CLineCorrelationAlgorithm::SelectCorrelationMatches(static_cast<float>(minScore), matches, out.scores,
                                                                closed);
            // Selection 1 takes the first match listed instead of the highest; an empty list
            // becomes count and so fails the next test.
            const int i = matches.GetSize() > 0 ? matches[0] : count;
            if (i >= count)
                return -5;
            out.foundIndex = i;
            out.score = static_cast<float>(out.scores[i] / 30000.0);
            u = static_cast<float>(i);
        }
    } else {
        result = -5;
    }
    if (!ctx.transform)
        return -78;
    const bool arc = shape && shape->GetType() == kShapeArc;
    const int k = out.foundIndex;
    if (arc) {
        // Wrapped scores can lie past the seam, hence the modulo; the lower bound of 1 avoids
        // dividing by zero on an empty profile.
        out.profile.GetSampleShapePoint(k % std::max(out.profile.GetSampleCount(), 1), out.imagePoint);
    } else if (k > 0 && k < count - 1 && !(result != 0 && matchSelection == 0)) {
        // Besides the position, this replaces the score with the parabola's height, capped at 1.
        interpolateAt(k);
        out.profile.GetShapePointAt(u, out.imagePoint);
    } else {
        out.profile.GetSampleShapePoint(std::min(k, out.profile.GetSampleCount() - 1), out.imagePoint);
    }
    // With -5 from too low a best score, the index, score and image point of that best candidate
    // are still filled in.
    return result;
}
