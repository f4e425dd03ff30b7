// The counting searches along a profile: level crossings with a run length, gradient peaks,
// pattern matches, and features between paired crossings with taught size limits.
#include "foundation/alarm/alarm.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/profile/sample_image.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/line/counting_line_sensor.h"
#include "sensors/line/line_pattern.h"
#include "vision/profile/profile_edges.h"

#include <algorithm>
#include <cmath>

namespace {

// An output without a first deadline never expires.
bool Expired(const CSensorOutput& out) {
    return out.m_deadlines[0] && out.m_deadlines[0]->IsExpired();
}

// Where the profile crosses the level between sample k - 1 and k (the sample before 0 is the
// last one, for the seam of a closed path).
CShapePoint CrossingPoint(const CSmoothLine& profile, int k, int level) {
    const int n = profile.GetSampleCount();
    // Adding n before the modulo makes sample 0 look back to sample n - 1. The profile must not be
    // empty, since n is the divisor.
    const int a = (k - 1 + n) % n;
    const int va = profile[a], vb = profile[k];
    // The fraction runs from sample a towards k: with 40 at a, 120 at k and level 100 it is 60 /
    // 80 = 0.75. Equal values would divide by zero, so they give sample a itself.
    const float f = va == vb ? 0.0f : std::fabs(float(va - level)) / std::fabs(float(va - vb));
    CShapePoint pa, pb;
    profile.GetSampleShapePoint(a, pa);
    profile.GetSampleShapePoint(k, pb);
    return pa.Sum(pb.Difference(pa).Scaled(f));
}

// The double modulo folds negative indices too: with n = 100, k = -1 becomes 99. An empty profile
// gives the default point.
CShapePoint SamplePoint(const CSmoothLine& profile, int k) {
    CShapePoint p;
    const int n = profile.GetSampleCount();
    if (n > 0)
        profile.GetSampleShapePoint(((k % n) + n) % n, p);
    return p;
}

} // namespace

// Reports the first sample on the new side of each accepted edge; a sample equal to the level
// counts as bright. Polarity 1 takes rising edges, 2 falling ones, 0 alternates. With level 100,
// run 2, polarity 0 and samples 20 20 150 150 20 20, the result is 2 and 4.
void CCountingLineSensor::FindLevelCrossings(int level, int polarity, int run, const unsigned char* p, int n,
                                             std::vector<int>& out) {
    out.clear();
    if (n <= 0 || !p || run < 1 || polarity < 0 || polarity > 2)
        return;
    // A candidate needs run samples from itself on: with n = 100 and run = 5 the bound is 96, and
    // the last candidate, 95, reads up to sample 99.
    const int bound = n + 1 - run; // candidates lie below
    // One search from a position: the edge, or the position at which the scan goes on.
    const auto search = [&](bool rising, int from, int& at) {
        const auto onNewSide = [&](int k) { return (p[k] >= level) == rising; };
        int i = from;
        // Samples already on the new side are skipped first, so an edge needs an old-side sample
        // before it and is never reported at the starting position.
        while (i < bound && onNewSide(i))
            ++i;
        while (i < bound && !onNewSide(i))
            ++i;
        if (i >= bound) {
            at = bound;
            return false;
        }
        for (int j = i + 1; j < i + run; ++j) {
            if (!onNewSide(j)) {
                // The last sample of the run that was too short. It lies beyond the position the
                // search started from, so the caller's loop cannot stall.
                at = j - 1;
                return false;
            }
        }
        at = i;
        return true;
    };
    int position = 0;
    while (position < n) {
        const bool rising = polarity == 1 || (polarity == 0 && p[position] < level);
        int at = 0;
        if (search(rising, position, at)) {
            out.push_back(at);
            // When alternating, the scan resumes on the edge itself: that sample is on the new
            // side, so the next search takes the opposite direction.
            position = polarity == 0 ? at : at + 1;
        } else {
            // Beyond n - run no complete run fits any more, whether the scan ran out or a short
            // run ended there.
            if (at > n - run)
                break;
            position = at;
        }
    }
}

// Returns false only when the array cannot be sized. A profile too short for the width returns
// true and leaves out as it was.
bool CCountingLineSensor::BuildGradientProfile(const CZorArray<unsigned char>& profile, CZorArray<int16_t>& out,
                                               int width) {
    const int n = profile.GetSize();
    if (n <= 1 || (width > 4 && n < width))
        return true;
    if (!out.SetSize(n, false))
        return false;
    FillGradientProfile(profile.GetData(), n, width, out.GetData());
    return true;
}

int CCountingLineSensor::InterpolatePeak(const int16_t* v, int i, int width, int* height) {
    int peak = 0;
    // The leading :: picks the shared function; without it the name would find this class's own
    // member.
    const int at = ::InterpolatePeak(v, i, width, peak);
    if (height)
        *height = peak;
    return at;
}

void CCountingLineSensor::FindGradientPeaks(int level, int polarity, int width, const CZorArray<int16_t>& g,
                                            std::vector<float>& out) {
    out.clear();
    const int n = g.GetSize();
    if (n < 2 || polarity < 0 || polarity > 2)
        return;
    // The end samples are left out because both the test and the parabola read a neighbour on each
    // side.
    for (int i = 1; i < n - 1; ++i) {
        const int v = g[i], before = g[i - 1], after = g[i + 1];
        // Strict on the left and loose on the right, so a flat top counts once, at its first
        // sample: 0 50 50 0 with level 40 gives a peak at index 1 only.
        const bool positive = v >= level && v > before && v >= after;
        const bool negative = -v >= level && v < before && v <= after;
        const bool peak = polarity == 1 ? positive : polarity == 2 ? negative : v >= level ? positive : negative;
        if (peak)
            out.push_back(static_cast<float>(InterpolatePeak(g.GetData(), i, width)) / 1024.0f);
    }
}

// Turns crossings of alternating direction into start and end pairs, joining features whose
// separation is at most gap samples. With skipFirst the first crossing ends a feature already
// under way at sample 0, so pairing begins at the second.
void CCountingLineSensor::PairCrossings(const std::vector<int>& x, std::vector<CCountingFeature>& features,
                                        bool skipFirst, bool closed, int gap, int last) {
    features.clear();
    const int m = static_cast<int>(x.size());
    const int k0 = skipFirst ? 1 : 0;
    if (!closed) {
        if (m < (skipFirst ? 3 : 2))
            return;
        int k = k0;
        // Crossings 10, 20, 23, 40 with gap 5 give one feature, 10 to 40, because 23 - 20 is
        // within the gap; with gap 2 they give 10 to 20 and 23 to 40.
        while (k + 1 < m) {
            const int start = x[k];
            int end = x[k + 1];
            k += 2;
            // A start within the gap of the end continues the feature to the crossing after it; a
            // trailing start without an end is dropped.
            while (k < m && x[k] - end <= gap) {
                if (k + 1 >= m) {
                    k = m;
                    break;
                }
                end = x[k + 1];
                k += 2;
            }
            features.push_back({start, end, 0.0f});
        }
        return;
    }
    if (m < 2)
        return;
    // Once round the ring: each crossing is used at most once.
    const auto gapBetween = [last](int end, int start) { return start >= end ? start - end : start - end + last; };
    // Indices run past m and are folded by the modulo. With crossings 10, 30, 60, 80 and skipFirst
    // they go from 1 to 4, giving 30 to 60 and 80 to 10 across the seam.
    const int limit = k0 + m - 1;
    int k = k0;
    while (k + 1 <= limit) {
        const int s = k;
        int e = k + 1;
        while (e + 2 <= limit && gapBetween(x[e % m], x[(e + 1) % m]) <= gap)
            e += 2;
        features.push_back({x[s % m], x[e % m], 0.0f});
        k = e + 1;
    }
    // The last feature and the first meet across the seam.
    if (features.size() >= 2 && gapBetween(features.back().last, features.front().first) <= gap) {
        // The first feature takes over the start of the last one: 2 to 20 and 60 to 99, with last
        // = 100 and gap 5, are 3 apart and become 60 to 20.
        features.front().first = features.back().first;
        features.pop_back();
    }
}

int CCountingLineSensor::CountEdges(CInspectionContext&, CCountingOutput& out, bool closed) {
    const int n = out.profile.GetSize();
    const int t = out.m_thresholdLevel;
    if (t < 0)
        return -78;
    // Deliberately permanent, as the camera does it: one short profile lowers the tool's edge
    // width for good (and it is saved so), even when later profiles are long again.
    if (!closed && edgeWidth > n)
        edgeWidth = static_cast<uint16_t>(n);
    const int kind = out.m_regionShape.GetShape() ? out.m_regionShape.GetShape()->GetType() : 0;
    out.indices.clear();
    out.pixelPositions.clear();
    if (!UsesGradient()) {
        std::vector<int> edges;
        if (closed) {
            // Repeating the first edgeWidth samples lets a run cross the seam. With n = 200 and
            // width 5 the copy has 205 samples and candidates end at 200, so an edge at sample 0
            // is found once, as 200, and folded back below.
            CSmoothLine wrapped;
            wrapped.Assign(out.profile);
            wrapped.CopyProfileWrapped(out.profile, edgeWidth);
            FindLevelCrossings(t, edgePolarity, edgeWidth, wrapped.GetData(), wrapped.GetSize(), edges);
        } else {
            FindLevelCrossings(t, edgePolarity, edgeWidth, out.profile.GetData(), n, edges);
        }
        for (int e : edges) {
            const int k = n > 0 ? e % n : 0;
            out.indices.push_back(k);
            // An arc gets the interpolated crossing between two samples; other shapes get the
            // sample's own point.
            out.pixelPositions.push_back(kind == kShapeArc ? CrossingPoint(out.profile, k, t)
                                                           : SamplePoint(out.profile, k));
        }
    } else {
        if (!BuildGradientProfile(out.profile, out.gradient, edgeWidth))
            return -64;
        std::vector<float> peaks;
        FindGradientPeaks(t, edgePolarity, edgeWidth, out.gradient, peaks);
        for (float q : peaks) {
            // The index is rounded while the point below keeps the fraction on a line or an arc: a
            // peak at 41.6 has index 42 but is placed at 41.6.
            const int k = static_cast<int>(q + 0.5f);
            out.indices.push_back(k);
            CShapePoint p;
            if (kind == kShapeLine || kind == kShapeArc)
                out.profile.GetShapePointAt(q, p);
            else
                p = SamplePoint(out.profile, k);
            out.pixelPositions.push_back(p);
        }
    }
    out.count = static_cast<int32_t>(out.indices.size());
    return 0;
}

int CCountingLineSensor::CountPatterns(CInspectionContext& ctx, CCountingOutput& out, bool closed) {
    // A run that arrives during teaching leaves at once with its output untouched, instead of
    // waiting for the lock.
    if (teaching.load())
        return 0;
    // The taught pattern is the tool's one: the live inspection and a display's re-run would both
    // teach it or read it while the other teaches, so a run holds the tool alone.
    LockExclusive(-1);
    // Releases the lock on each of the returns below.
    struct Hold {
        CSensor* sensor;
        ~Hold() { sensor->Unlock(); }
    } hold{this};
    if (ctx.runKind != RUN_TEST && teachInputBit >= 0 && IsTrainingRequested(ctx.imageManager, teachInputBit)) {
        SetProductModified(1);
        reteach = 1;
    }
    CSmoothLine& grey = pattern.GreyTemplate();
    const CShapeOPPpoints* shape = out.m_regionShape.GetShape();
    if (reteach || grey.GetSize() == 0) {
        teaching = true;
        // Cleared before the attempt. If teaching fails, the request is not lost: TeachLinePattern
        // has already emptied the template, and an empty template starts teaching again on the
        // next run.
        reteach = 0;
        const int r = TeachLinePattern(pattern, correlationMethod, shape, ctx.imageManager->GetCurrentImage(),
                                       RegionProfileWidth(*GetRegion()), templateStart, templateEnd, out.profile,
                                       out.colourProfile, out.m_deadlines[0]);
        teaching = false;
        if (r != 0)
            return r;
    }
    if (Expired(out))
        return -70;
    // TeachLinePattern also returns 0 when the section could not be sized, so the template length
    // has to be checked here, after teaching.
    if (grey.GetSize() < 5)
        return -6;
    CorrelateLineProfile(pattern, colourMatching != 0, closed, out.profile, out.colourProfile, out.scores);
    if (Expired(out))
        return -70;
    const int count = out.scores.GetSize();
    if (count == 0) {
        out.count = 0;
        return -4;
    }
    CZorArray<short> matches;
    // Matches are spaced by the template length plus extraSpacing.
    if (!CLineCorrelationAlgorithm::FindMatches(static_cast<float>(minScore), matches, out.scores, closed,
                                                extraSpacing + grey.GetSize())) {
        out.count = 0;
        return 0;
    }
    const bool segment = shape && shape->GetType() == kShapeLine;
    out.indices.clear();
    out.pixelPositions.clear();
    out.itemScores.clear();
    for (int i = 0; i < matches.GetSize(); ++i) {
        const int k = matches[i];
        out.indices.push_back(k);
        // The parabola reads both neighbours, so the first and last score keep their sample
        // position, as do the matches on an arc.
        if (segment && k > 0 && k < count - 1) {
            int height = 0;
            // A width above 4 selects the centred parabola, which suits scores; the half-sample
            // shift for narrow gradients would misplace them.
            const float q = static_cast<float>(InterpolatePeak(out.scores.GetData(), k, 10, &height)) / 1024.0f;
            CShapePoint p;
            out.profile.GetShapePointAt(q, p);
            out.pixelPositions.push_back(p);
            // The parabola can rise above the highest sample, hence the cap; a height of 28500
            // gives 0.95.
            out.itemScores.push_back(std::min(height / 30000.0f, 1.0f));
        } else {
            out.pixelPositions.push_back(SamplePoint(out.profile, k));
            const float score = out.scores[k] / 30000.0f;
            out.itemScores.push_back(segment ? std::min(score, 1.0f) : score);
        }
    }
    out.count = static_cast<int32_t>(out.indices.size());
    return 0;
}

int CCountingLineSensor::CountFeatures(CInspectionContext& ctx, CCountingOutput& out, bool closed) {
    const int n = out.profile.GetSize();
    if (n < 2)
        return 0;
    const int t = out.m_thresholdLevel;
    if (t < 0)
        return -78;
    std::vector<int> crossings;
    // A run of 1 with both polarities records each change of side, so crossings strictly alternate
    // in direction, as PairCrossings needs.
    FindLevelCrossings(t, 0, 1, out.profile.GetData(), n, crossings);
    const unsigned char* p = out.profile.GetData();
    const bool firstAbove = p[0] >= t, lastAbove = p[n - 1] >= t;
    // Round a ring the changes of side must be even in number. If samples 60 to 99 of 100 are
    // bright, the only crossing found is 60; adding 0 closes the feature at the seam.
    if (closed && crossings.size() % 2 == 1 && firstAbove != lastAbove)
        crossings.push_back(0);
    // Kind 1 starts at a rising crossing and kind 2 at a falling one. If sample 0 is already
    // inside a feature, the first crossing is an end, not a start.
    const bool skipFirst = (firstAbove && featureKind == 1) || (!firstAbove && featureKind == 2);

    const CShapeOPPpoints* shape = out.m_regionShape.GetShape();
    const CIntRect box = shape ? shape->GetBoundingBox() : CIntRect();
    const CShapePoint centre((box.x0 + box.x1) / 2.0f, (box.y0 + box.y1) / 2.0f);
    // One scale, taken at the centre of the shape's box, serves the whole path. Without a
    // transform sizes and limits are in pixels.
    const float pixel = ctx.transform ? ctx.transform->GetLocalPixelSize(centre) : 1.0f;
    if (!crossings.empty()) {
        // The gap is rounded to whole samples: maxGap 1.5 with a pixel size of 0.5 gives 3.
        PairCrossings(crossings, out.features, skipFirst, closed, static_cast<int>(maxGap / pixel + 0.5), n - 1);
    } else {
        out.features.clear();
        // A ring wholly on the feature's side has no crossings and is one feature. An open path in
        // that state has no visible ends and counts none.
        if (closed && skipFirst)
            out.features.push_back({0, n - 1, 0.0f});
    }

    const bool arc = shape && shape->GetType() == kShapeArc;
    std::vector<float> sizes;
    for (CCountingFeature& f : out.features) {
        float size;
        if (arc) {
            CPackedPoint a, b;
            out.profile.GetSamplePoint(f.first % n, a);
            out.profile.GetSamplePoint(f.last % n, b);
            size = GetEllipticalArcLength(static_cast<const CShapeOPPpointsEA&>(*shape), a, b);
        } else {
            size = static_cast<float>(f.last - f.first);
            // A feature across the seam has its end before its start: 60 to 0 with n = 100 gives
            // -60 + 100 = 40.
            if (size < 0)
                size += static_cast<float>(n);
        }
        sizes.push_back(size);
    }

    const bool teachInput = ctx.runKind != RUN_TEST && teachInputBit >= 0 &&
                            IsTrainingRequested(ctx.imageManager, teachInputBit);
    if (teachInput)
        SetProductModified(1);
    // Nothing to learn from a profile without features: the request waits for one.
    if ((teachInput || teachOnNextRun) && !sizes.empty()) {
        const float largest = *std::max_element(sizes.begin(), sizes.end());
        // With sizes 50, 45 and 10, n = 200 and pixel size 1, the top is 60. Only sizes above 40
        // can set the lower limit, so 45 does, giving 36; the 10 is ignored as clutter.
        const float top = std::min(1.2f * largest, static_cast<float>(n - 1));
        float smallest = top;
        bool any = false;
        for (float s : sizes) {
            if (s > 0.8f * largest && s < top && (!any || s < smallest)) {
                smallest = s;
                any = true;
            }
        }
        const double newMax = static_cast<double>(top) * pixel;
        const double newMin = static_cast<double>(0.8f * smallest) * pixel;
        // The sign is kept, so a limit that is switched off stays off while its magnitude is
        // updated.
        maxSize = maxSize < 0 ? -newMax : newMax;
        minSize = minSize < 0 ? -newMin : newMin;
        out.taughtMax = maxSize;
        out.taughtMin = minSize;
        teachOnNextRun = 0;
        out.limitsUpdated = 1;
        limitsUpdated = 1;
    }

    std::vector<CCountingFeature> kept;
    // Teaching comes first, so the run that learns the limits is already judged by them. The
    // entries of sizes match features by index, so nothing may be removed from features before
    // this loop.
    for (size_t i = 0; i < out.features.size(); ++i) {
        const double world = static_cast<double>(sizes[i]) * pixel;
        if ((minSize < 0 || world >= minSize) && (maxSize < 0 || world <= maxSize)) {
            CCountingFeature f = out.features[i];
            f.size = static_cast<float>(world);
            kept.push_back(f);
        }
    }
    out.features = kept;
    out.pixelPositions.clear();
    out.indices.clear();
    for (const CCountingFeature& f : kept) {
        const int k = f.first % n;
        out.indices.push_back(k);
        out.pixelPositions.push_back(arc ? CrossingPoint(out.profile, k, t) : SamplePoint(out.profile, k));
    }
    out.count = static_cast<int32_t>(kept.size());
    return 0;
}
