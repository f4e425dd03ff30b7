// Spokes and edge scanning of the edge line tools: spokes laid across the placed rectangle or arc
// band (pixel coordinates of the run's image), the run's threshold over all of them, and edges
// found on each spoke as threshold crossings or gradient peaks, singly or in pairs.
#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/thread/timing_utils.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/zor_image.h"
#include "imaging/pixel/pixel_math.h"
#include "imaging/profile/sample_image.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/edge/edge_line_find_sensor.h"
#include "vision/profile/profile_edges.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Callers keep the result in a function static, so the lookup by name happens once per method and
// not on each run.
CTimingStatistic* Statistic(const char* name) {
    return RegisterTimingStatistic(name);
}

// A null alarm means no time limit.
bool Expired(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// Single-precision point arithmetic, as the spokes are placed.
CShapePoint Mix(const CShapePoint& a, const CShapePoint& b, float t) {
    // Gives a at t = 0 and b at t = 1; values between move evenly along the segment.
    return CShapePoint(a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t);
}

// The region's ranges, or the one range (0, 1) when it has none.
int Ranges(const CPolymorph& region, float (*out)[2]) {
    // The count comes from the region's settings and is clamped so that the copy stays inside both
    // arrays; out needs room for kMaxRanges rows.
    const int n = std::clamp<int>(region.rangeCount, 0, CPolymorph::kMaxRanges);
    if (n == 0) {
        out[0][0] = 0.0f;
        out[0][1] = 1.0f;
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        out[i][0] = region.ranges[i][0];
        out[i][1] = region.ranges[i][1];
    }
    return n;
}

// Spokes a run may make; far beyond any image, so only absurd densities meet it.
constexpr double kMaxSpokes = 100000;

// A count from client-given densities and ranges: truncated, -1 when it is not a number or
// beyond kMaxSpokes (the region's settings are then refused).
int SpokeCount(double v) {
    // Written as a negated comparison so that NaN lands here too and gives -1. Examples: 12.7
    // gives 12, -0.4 gives 0, -3 gives 0, 200000 gives -1.
    if (!(v > -1.0) || v > kMaxSpokes)
        return v <= -1.0 ? 0 : -1;
    return static_cast<int>(v);
}

// NaN fails the first comparison and becomes 1, as does any width below 1, so the conversion to
// int sees values from 1 to 4096.
int SamplingWidth(const CPolymorph& region) {
    const float w = region.param;
    // A width beyond any image is as good as the largest the sampler takes.
    return !(w >= 1.0f) ? 1 : w > 4096.0f ? 4096 : static_cast<int>(w);
}

// Appends a point while the list has room; n counts what was written.
void Append(CZorArray<FPOINT>& list, int& n, double x, double y) {
    if (n >= list.GetSize())
        return;
    list[n].x = x;
    list[n].y = y;
    ++n;
}

// An index for which the spoke yields no point is skipped without an error, and n stays as it was.
void AppendSample(CZorArray<FPOINT>& list, int& n, const CSmoothLine& spoke, int index) {
    double x = 0.0, y = 0.0;
    if (spoke.GetSamplePointD(index, x, y))
        Append(list, n, x, y);
}

void AppendSubPixel(CZorArray<FPOINT>& list, int& n, const CSmoothLine& spoke, float index) {
    double x = 0.0, y = 0.0;
    if (spoke.GetSubPixelPoint(index, x, y))
        Append(list, n, x, y);
}

int Shrink(CZorArray<FPOINT>& list, int n) {
    // An empty result is a success whatever Resize answers; the memory error is kept for lists
    // that still hold points.
    return list.Resize(n, true) || n == 0 ? 0 : int(SENSOR_ERR_MEMORY);
}

} // namespace

// Must run before edges are sized, gradients built or spokes scanned, since those steps read the
// working members and not the record. It is needed again for each run, because the pair scans
// overwrite m_polarity and the selection may have been lowered here.
void CEdgeLineFindSensor::PrepareWorkingSettings(int regionKind) {
    const CEdgeScanParams& p = ScanParams(regionKind);
    m_polarity = p.polarity;
    m_edgeWidth = p.edgeWidth;
    m_selection = p.selection;
    // Strongest edges exist only on gradient profiles.
    if (!IsGradient() && m_selection == 1)
        m_selection = 0;
}

int CEdgeLineFindSensor::GetSpokes(CInspectionContext& ctx, CEdgeLineFindOutput& out, SpokeSet& set) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::GetSpokes");
    CCpuTimingScope timing(statistic);
    const CShapeOPPpoints* shape = ctx.pixelRegion.get();
    // Stays in force when there is no placed shape or it is neither an arc band nor a rectangle.
    int status = SENSOR_ERR_STREAM;
    if (shape && shape->GetType() == kShapeArcBand)
        status = GetCircleSpokes(ctx, static_cast<const CShapeOPPpointsTA&>(*shape), set);
    else if (shape && shape->GetType() == kShapeRect)
        status = GetLineSpokes(ctx, static_cast<const CShapeOPPpointsRECT&>(*shape), set);
    // Asked before the status, so a run out of time is reported as a timeout even if the spokes
    // failed for another reason.
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (status != 0)
        return status;
    if (!set.spokes.empty())
        out.m_profile.AssignSamples(set.spokes[0]);
    // EdgeCapacity sizes the lists from this total when all edges are wanted.
    set.totalSamples = 0;
    for (const CSmoothLine& spoke : set.spokes)
        set.totalSamples += spoke.GetSize();

    CThresholdMgr* manager = out.GetThresholdMgr();
    if (!manager)
        return SENSOR_ERR_STREAM;
    // The threshold computation shares the run's deadline; its cancelled answer is turned into a
    // timeout below.
    manager->SetCancel(&ctx.deadlines1);
    std::vector<const ISmoothLine*> profiles;
    // These pointers refer to elements of set.spokes, so that vector must not grow or move until
    // the threshold is computed.
    profiles.reserve(set.spokes.size());
    for (const CSmoothLine& spoke : set.spokes)
        profiles.push_back(&spoke);
    const int r = manager->ComputeThresholdOverShapeSet(*ctx.imageManager, profiles.data(),
                                                        static_cast<int>(profiles.size()));
    if (ctx.deadlines1.IsExpired() || r == THR_ERR_CANCELLED)
        return SENSOR_ERR_TIMEOUT;
    if (r != 0)
        return SENSOR_ERR_STREAM;
    // Comes after the threshold has succeeded, so a failed run leaves the statistics without this
    // update.
    out.UpdateStatistics();
    return 0;
}

// Spreads spokes along the side from corner 0 to corner 3, each running across to the side from
// corner 1 to corner 2. The direction matters later: polarity and first or last edge are judged
// along it.
int CEdgeLineFindSensor::GetLineSpokes(CInspectionContext& ctx, const CShapeOPPpointsRECT& rect, SpokeSet& set) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::GetLineSpokes");
    CCpuTimingScope timing(statistic);
    const CPolymorph* region = GetRegion();
    if (!region || !ctx.imageManager || !ctx.imageManager->GetCurrentImage())
        return SENSOR_ERR_STREAM;
    const CShapePoint* c = rect.corners;
    const float length = c[3].Difference(c[0]).Length();
    float ranges[CPolymorph::kMaxRanges][2];
    const int rangeCount = Ranges(*region, ranges);
    const float density = region->param2;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // The density counts spokes per 100 pixels of that side. Density 10 on 250 pixels gives 25.5,
    // truncated to 25.
    const int spokes = SpokeCount(double(density) * length / 100 + 0.5);
    if (spokes < 0)
        return SENSOR_ERR_INVALID;
    // Each range makes one spoke more than its share of the density, hence the extra rangeCount. A
    // zero density thus still gives one spoke per range.
    const int count = spokes + rangeCount;
    if (count <= 0)
        return SENSOR_ERR_INVALID;
    set.spokes.clear();
    set.spokes.reserve(size_t(count));
    const CSampleImage image = MakeSampleImage(*ctx.imageManager->GetCurrentImage());
    const int width = SamplingWidth(*region);
    // Spokes beyond the allocation (ranges that overlap or leave [0, 1]) are not made.
    for (int r = 0; r < rangeCount && int(set.spokes.size()) < count; ++r) {
        const float s0 = ranges[r][0], s1 = ranges[r][1];
        // Never below 1. For the full range (0, 1) in the example above this is 26, equal to
        // count.
        const int n = 1 + std::max(0, SpokeCount(double(density) * (s1 - s0) * length / 100));
        // p runs along the side where spokes start and q along the side where they end; the same t
        // on both keeps a spoke's two ends matched.
        const CShapePoint p0 = Mix(c[0], c[3], s0), p1 = Mix(c[0], c[3], s1);
        const CShapePoint q0 = Mix(c[1], c[2], s0), q1 = Mix(c[1], c[2], s1);
        float t = 0.0f;
        // t starts at the range's beginning and grows by 1/n, so the last spoke lies one step
        // before the range's end: at 25/26 for 26 spokes.
        for (int j = 0; j < n && int(set.spokes.size()) < count; ++j, t += 1.0f / float(n)) {
            if (ctx.deadlines1.IsExpired())
                return SENSOR_ERR_TIMEOUT;
            set.spokes.emplace_back(width);
            if (!set.spokes.back().SampleSegment(Mix(p0, p1, t), Mix(q0, q1, t), image, width)) {
                DebugPrintf("Memory allocation for spokes\n");
                return SENSOR_ERR_MEMORY;
            }
        }
    }
    return 0;
}

// Lays radial spokes from the axis1 circle to the bandAxis1 circle, which is inward when the first
// is the larger. Angles are measured from the band's own axis and turned into image angles by
// adding base.
int CEdgeLineFindSensor::GetCircleSpokes(CInspectionContext& ctx, const CShapeOPPpointsTA& band, SpokeSet& set) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::GetCircleSpokes");
    CCpuTimingScope timing(statistic);
    const CPolymorph* region = GetRegion();
    if (!region || !ctx.imageManager || !ctx.imageManager->GetCurrentImage())
        return SENSOR_ERR_STREAM;
    const CShapePoint centre = band.centre;
    const float r1 = band.axis1.Difference(centre).Length();
    const float r2 = band.bandAxis1.Difference(centre).Length();
    const float dir = band.forward ? 1.0f : -1.0f;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // The longer axis serves as the zero direction. A band with no extent falls back to the x
    // axis, which avoids dividing by zero.
    CShapePoint u = (r2 > r1 ? band.bandAxis1 : band.axis1).Difference(centre);
    u = u.Length() < 1e-6f ? CShapePoint(1.0f, 0.0f) : u.Scaled(1.0f / u.Length());
    const float rMax = std::max(r1, r2);
    const float density = region->param2;
    // The density holds on the outer circle, and spokes lie closer together further in. With
    // radius 100 and density 20 this is 0.349 spokes per degree, so the step below is 0.05
    // radians, or 5 pixels on the outer circle.
    const double q = rMax * kPi * density / 100 / 180; // spokes per degree
    // At one spoke per full turn or fewer the division could blow up, so a fixed step of more than
    // a turn is used.
    const double step = q > 1.0 / 360 ? (kPi / 180) / q : 9.424778;
    // Signed angle in degrees from u to the point, within -180 to 180. A point on the centre has
    // no direction and counts as 0.
    auto angleTo = [&](const CShapePoint& p) {
        const CShapePoint v = p.Difference(centre);
        if (v.Length() < 1e-6f)
            return 0.0;
        return std::atan2(double(u.Cross(v)), double(u.Dot(v))) * 180 / kPi;
    };
    double as = angleTo(band.start);
    const double ae = angleTo(band.end);
    // Moves the start by a full turn where needed, so that going from as to ae follows dir.
    // Forward from 170 to -170, the start becomes -190 and the sweep 20. Equal angles give a sweep
    // of 360, a whole ring.
    if (dir > 0 && ae - 0.00001 < as)
        as -= 360;
    else if (dir < 0 && as < ae + 0.00001)
        as += 360;
    const double sweep = std::fabs(ae - as);
    float ranges[CPolymorph::kMaxRanges][2];
    const int rangeCount = Ranges(*region, ranges);
    const int spokes = SpokeCount(sweep * q + 0.5);
    if (spokes < 0)
        return SENSOR_ERR_INVALID;
    const int count = spokes + rangeCount;
    // Refuses an empty set before the vector is sized; negative counts from SpokeCount have
    // already been refused above.
    if (count <= 0)
        return SENSOR_ERR_INVALID;
    set.spokes.clear();
    set.spokes.reserve(size_t(count));
    const CSampleImage image = MakeSampleImage(*ctx.imageManager->GetCurrentImage());
    const int width = SamplingWidth(*region);
    const double base = std::atan2(double(u.y), double(u.x));
    for (int r = 0; r < rangeCount && int(set.spokes.size()) < count; ++r) {
        const double s0 = ranges[r][0], s1 = ranges[r][1];
        // Unlike on the rectangle, the step stays fixed and is not stretched to the range. A sweep
        // of 90 at 0.349 spokes per degree gives 31.4, so 32 spokes with the last near 88.8
        // degrees.
        const int n = std::max(0, SpokeCount((s1 - s0) * sweep * q)) + 1;
        // Goes s0 of the sweep from the start in the drawing direction, then converts to radians
        // and adds the axis angle.
        double theta = (s0 * sweep * dir + as) * kPi / 180 + base;
        for (int j = 0; j < n && int(set.spokes.size()) < count; ++j, theta += dir * step) {
            if (ctx.deadlines1.IsExpired())
                return SENSOR_ERR_TIMEOUT;
            const float degrees = static_cast<float>(theta * 180 / kPi);
            // The helpers take degrees and return values scaled by 32767, so the division brings
            // them back to -1 to 1.
            const float s = SinDegInterpolated(degrees) / 32767.0f;
            const float c = CosDegInterpolated(degrees) / 32767.0f;
            const CShapePoint from(centre.x + r1 * c, centre.y + r1 * s);
            const CShapePoint to(centre.x + r2 * c, centre.y + r2 * s);
            set.spokes.emplace_back(width);
            if (!set.spokes.back().SampleSegment(from, to, image, width)) {
                DebugPrintf("Memory allocation for spokes\n");
                return SENSOR_ERR_MEMORY;
            }
        }
    }
    return 0;
}

// For all edges the bound assumes that each one takes up its edge width plus one sample. With 1000
// samples and width 4 that is 201 for single edges and 112 for each list of a pair. The added 1
// keeps the lists from being sized to zero.
int CEdgeLineFindSensor::EdgeCapacity(const SpokeSet& set, bool pair) const {
    if (m_selection == 2)
        return set.totalSamples / ((pair ? 2 : 1) * m_edgeWidth + 1) + 1;
    return static_cast<int>(set.spokes.size()) + 1;
}

int CEdgeLineFindSensor::BuildGradients(CInspectionContext& ctx, const SpokeSet& set,
                                        std::vector<CZorArray<short>>& gradients) {
    gradients.clear();
    gradients.resize(set.spokes.size());
    for (size_t i = 0; i < set.spokes.size(); ++i) {
        // gradients[i] belongs to spokes[i], and the gradient scans rely on that match. A failure
        // counts as a timeout if the deadline has passed, otherwise as a stream error.
        if (!ComputeGradientProfile(set.spokes[i], gradients[i], m_edgeWidth))
            return ctx.deadlines1.IsExpired() ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_STREAM);
    }
    return 0;
}

// Finds threshold crossings at whole samples. Selection 1 has no branch, since
// PrepareWorkingSettings turns it into 0 for intensity profiles. After an error the list still has
// its full size with just a part written, so its contents count only when 0 is returned.
int CEdgeLineFindSensor::ScanSpokesInSmoothLine(int threshold, CZorArray<FPOINT>& edges, const SpokeSet& set,
                                                CAlarm* cancel) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::ScanSpokesInSmoothLine");
    CCpuTimingScope timing(statistic);
    int n = 0;
    CZorArray<short> indices;
    for (const CSmoothLine& spoke : set.spokes) {
        if (spoke.GetSize() == 0)
            continue;
        if (Expired(cancel))
            return SENSOR_ERR_TIMEOUT;
        if (m_selection == 0) {
            short first = 0;
            // The null asks for no last edge; the pair scan passes both pointers.
            if (FindFirstAndLastTransitions(threshold, m_polarity, m_edgeWidth, spoke, &first, nullptr))
                AppendSample(edges, n, spoke, first);
        } else if (m_selection == 2) {
            // Sized anew for each spoke, because the loop below takes the list's size after the
            // search as the number of edges found.
            if (!indices.SetSize(spoke.GetSize(), false)) {
                DebugPrintf("Memory allocation for edgeindex\n");
                return SENSOR_ERR_MEMORY;
            }
            if (FindAllTransitions(threshold, m_polarity, m_edgeWidth, indices, spoke)) {
                for (int k = 0; k < indices.GetSize(); ++k)
                    AppendSample(edges, n, spoke, indices[k]);
            }
        }
    }
    return Shrink(edges, n);
}

// With selection 0 a spoke adds one edge to each list. With selection 2 the lists fill
// independently and may differ in length, so equal positions then do not mean a pair.
int CEdgeLineFindSensor::ScanSpokePairsInSmoothLine(int threshold, CZorArray<FPOINT>& first,
                                                    CZorArray<FPOINT>& second, const SpokeSet& set, CAlarm* cancel) {
    int n1 = 0, n2 = 0;
    CZorArray<short> list1, list2;
    for (const CSmoothLine& spoke : set.spokes) {
        if (spoke.GetSize() == 0)
            continue;
        if (Expired(cancel))
            return SENSOR_ERR_TIMEOUT;
        if (m_selection == 0) {
            short a = 0, b = 0;
            const bool found =
                m_pairFromCentre ? FindTransitionsNearestCenter(threshold, m_polarity, m_edgeWidth, spoke, &a, &b)
                                 : FindFirstAndLastTransitions(threshold, m_polarity, m_edgeWidth, spoke, &a, &b);
            // Room is required in both lists before either is written, so a full list cannot leave
            // half a pair in the other.
            if (found && n1 < first.GetSize() && n2 < second.GetSize()) {
                AppendSample(first, n1, spoke, a);
                // The second edge lies between its run's first sample and the one before it
                // in the scan direction: the sample after it in profile order.
                AppendSample(second, n2, spoke, b + 1);
            }
        } else if (m_selection == 2) {
            if (!list1.SetSize(spoke.GetSize(), false) || !list2.SetSize(spoke.GetSize(), false)) {
                DebugPrintf("Memory allocation for edgeindex\n");
                return SENSOR_ERR_MEMORY;
            }
            bool found1, found2;
            if (m_pairFromCentre) {
                // One call fills both lists, so its single answer stands for both.
                found1 = found2 = FindTransitionsInHalves(threshold, m_polarity, m_edgeWidth, list1, list2, spoke);
            } else {
                // Rising edges first, falling second, whatever the polarity asks.
                m_polarity = 1;
                found1 = FindAllTransitions(threshold, 1, m_edgeWidth, list1, spoke);
                m_polarity = 2;
                found2 = FindAllTransitions(threshold, 2, m_edgeWidth, list2, spoke);
            }
            for (int k = 0; found1 && k < list1.GetSize(); ++k)
                AppendSample(first, n1, spoke, list1[k]);
            for (int k = 0; found2 && k < list2.GetSize(); ++k)
                AppendSample(second, n2, spoke, list2[k]);
        }
    }
    // Both lists must be cut to what was written; the second is left alone if the first fails.
    const int r = Shrink(first, n1);
    return r != 0 ? r : Shrink(second, n2);
}

int CEdgeLineFindSensor::ScanSpokesInGradient(int threshold, CZorArray<FPOINT>& edges, const SpokeSet& set,
                                              const std::vector<CZorArray<short>>& gradients, CAlarm* cancel) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::ScanSpokesInGradient");
    CCpuTimingScope timing(statistic);
    int n = 0;
    CZorArray<float> all;
    // Bounded by both sizes, so a gradient list shorter than the spoke set ends the scan instead
    // of being read past its end.
    for (size_t i = 0; i < set.spokes.size() && i < gradients.size(); ++i) {
        const CSmoothLine& spoke = set.spokes[i];
        if (spoke.GetSize() == 0)
            continue;
        if (Expired(cancel))
            return SENSOR_ERR_TIMEOUT;
        const CZorArray<short>& g = gradients[i];
        float at = 0.0f;
        if (m_selection == 0) {
            // Gradient edges are fractional positions, so they are turned into points by
            // interpolation and not by picking a sample.
            if (FindFirstAndLastGradientEdges(threshold, m_polarity, m_edgeWidth, g, &at, nullptr))
                AppendSubPixel(edges, n, spoke, at);
        } else if (m_selection == 1) {
            // Adds at most one edge per spoke, so the one-per-spoke capacity is enough.
            if (FindStrongestGradientEdge(threshold, m_polarity, m_edgeWidth, &at, g))
                AppendSubPixel(edges, n, spoke, at);
        } else if (m_selection == 2) {
            if (!all.SetSize(spoke.GetSize(), false)) {
                DebugPrintf("Memory allocation for edgesubpixelindex\n");
                return SENSOR_ERR_MEMORY;
            }
            if (FindAllGradientEdges(threshold, m_polarity, m_edgeWidth, all, g)) {
                for (int k = 0; k < all.GetSize(); ++k)
                    AppendSubPixel(edges, n, spoke, all[k]);
            }
        }
    }
    return Shrink(edges, n);
}

// Selections 0 and 1 leave one pair in a and b for the shared append at the end of the loop;
// selection 2 writes its lists directly.
int CEdgeLineFindSensor::ScanSpokesInGradient(int threshold, CZorArray<FPOINT>& first, CZorArray<FPOINT>& second,
                                              const SpokeSet& set, const std::vector<CZorArray<short>>& gradients,
                                              CAlarm* cancel) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::ScanSpokesInGradient (pairs)");
    CCpuTimingScope timing(statistic);
    int n1 = 0, n2 = 0;
    CZorArray<float> list1, list2;
    for (size_t i = 0; i < set.spokes.size() && i < gradients.size(); ++i) {
        const CSmoothLine& spoke = set.spokes[i];
        if (spoke.GetSize() == 0)
            continue;
        if (Expired(cancel))
            return SENSOR_ERR_TIMEOUT;
        const CZorArray<short>& g = gradients[i];
        float a = 0.0f, b = 0.0f;
        bool found = false;
        if (m_selection == 0) {
            found = m_pairFromCentre ? FindGradientEdgesNearestCenter(threshold, m_polarity, m_edgeWidth, g, &a, &b)
                                     : FindFirstAndLastGradientEdges(threshold, m_polarity, m_edgeWidth, g, &a, &b);
        } else if (m_selection == 1) {
            if (m_pairFromCentre) {
                found = FindStrongestGradientEdgesInHalves(threshold, m_polarity, m_edgeWidth, &a, &b, g);
            } else {
                // The strongest rising edge becomes the first and the strongest falling edge the
                // second, whatever polarity was set. Both searches cover the whole profile, so
                // either edge may come first along the spoke, and a spoke lacking one of them adds
                // nothing.
                m_polarity = 1;
                found = FindStrongestGradientEdge(threshold, 1, m_edgeWidth, &a, g);
                m_polarity = 2;
                found = found && FindStrongestGradientEdge(threshold, 2, m_edgeWidth, &b, g);
            }
        } else if (m_selection == 2) {
            if (!list1.SetSize(spoke.GetSize(), false) || !list2.SetSize(spoke.GetSize(), false)) {
                DebugPrintf("Memory allocation for EdgeSubPixelIndex\n");
                return SENSOR_ERR_MEMORY;
            }
            bool found1, found2;
            if (m_pairFromCentre) {
                found1 = found2 = FindGradientEdgesInHalves(threshold, m_polarity, m_edgeWidth, list1, list2, g);
            } else {
                m_polarity = 1;
                found1 = FindAllGradientEdges(threshold, 1, m_edgeWidth, list1, g);
                m_polarity = 2;
                found2 = FindAllGradientEdges(threshold, 2, m_edgeWidth, list2, g);
            }
            for (int k = 0; found1 && k < list1.GetSize(); ++k)
                AppendSubPixel(first, n1, spoke, list1[k]);
            for (int k = 0; found2 && k < list2.GetSize(); ++k)
                AppendSubPixel(second, n2, spoke, list2[k]);
            // The edges are already in the lists; going on would reach the append meant for a
            // single pair.
            continue;
        }
        if (found && n1 < first.GetSize() && n2 < second.GetSize()) {
            AppendSubPixel(first, n1, spoke, a);
            AppendSubPixel(second, n2, spoke, b);
        }
    }
    const int r = Shrink(first, n1);
    return r != 0 ? r : Shrink(second, n2);
}
