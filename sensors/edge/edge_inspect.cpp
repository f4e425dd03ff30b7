// The inspection modes of the edge line tools: edge distances, line and circle fits, the caliper's
// thicknesses and two-line / two-circle fits, the output scaling and the pass/fail decision.
// Measurements are made in world units (the run's calibration); the frame handed to the base is
// mapped back to pixels.
#include "foundation/stats/timing_statistic.h"
#include "foundation/thread/timing_utils.h"
#include "imaging/calib/transform.h"
#include "imaging/fit/robust_circle_fit.h"
#include "imaging/fit/robust_line_fit.h"
#include "imaging/geometry/line_math.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/edge/edge_line_find_sensor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace {

constexpr double kDegrees = 57.29577951308232;

// Callers keep the returned pointer in a static local, so each name is registered on the first run
// of its method and not on every inspection.
CTimingStatistic* Statistic(const char* name) {
    return RegisterTimingStatistic(name);
}

const CTransform& TransformOf(const CInspectionContext& ctx) {
    // Needs a transform in the context; the null test is in Calibrated, not here.
    return *ctx.transform;
}

bool Calibrated(const CInspectionContext& ctx) {
    // An id of -1 stands for the identity, under which world units are pixels.
    return ctx.transform && ctx.transform->id != -1;
}

CShapePoint ToWorld(const CInspectionContext& ctx, const CShapePoint& p) {
    CShapePoint w;
    TransformOf(ctx).PixelToWorldPoint(p, w);
    return w;
}

CShapePoint ToPixel(const CInspectionContext& ctx, const CShapePoint& w) {
    CShapePoint p;
    TransformOf(ctx).WorldToPixelPoint(w, p);
    return p;
}

// The frame's origin at a world point; its direction stays.
void SetFrameOrigin(const CInspectionContext& ctx, CSensorOutput& out, const CShapePoint& world) {
    out.m_frame.origin = ToPixel(ctx, world);
}

void SetFrameWorld(const CInspectionContext& ctx, CSensorOutput& out, const CShapeOffset& world) {
    // Replaces origin and direction together, where SetFrameOrigin moves just the origin.
    TransformOf(ctx).WorldToPixelPose(world, out.m_frame);
}

// The placed rectangle's corners in world units.
struct WorldRect {
    // Side 0-1 runs along the spokes and side 0-3 is the near side, from which edge distances are
    // measured. Directions and length are worked out after the corners are mapped, so they hold in
    // world units.
    CShapePoint c[4];
    CShapePoint nearDir;  // unit, corner 0 towards corner 3
    CShapePoint spokeDir; // unit, corner 0 towards corner 1
    float spokeLength = 0.0f;
};

bool GetWorldRect(const CInspectionContext& ctx, WorldRect& w) {
    const CShapeOPPpoints* shape = ctx.pixelRegion.get();
    // The type test must come before the cast below, as the region may also be an arc band.
    if (!shape || shape->GetType() != kShapeRect)
        return false;
    const auto& rect = static_cast<const CShapeOPPpointsRECT&>(*shape);
    for (int i = 0; i < 4; ++i)
        w.c[i] = ToWorld(ctx, rect.corners[i]);
    w.nearDir = w.c[3].Difference(w.c[0]).Normalized();
    w.spokeDir = w.c[1].Difference(w.c[0]).Normalized();
    w.spokeLength = w.c[1].Difference(w.c[0]).Length();
    return true;
}

// Pixel edges mapped to world units (a plain copy under the identity).
int ToWorldList(const CInspectionContext& ctx, const CZorArray<FPOINT>& pixels, CZorArray<FPOINT>& world) {
    if (!world.SetSize(pixels.GetSize(), false)) {
        DebugPrintf("Memory allocation for edge points\n");
        return SENSOR_ERR_MEMORY;
    }
    const CTransform& t = TransformOf(ctx);
    for (int i = 0; i < pixels.GetSize(); ++i) {
        // Entry i of the world list belongs to entry i of the pixel list. The measuring code
        // stores indices into the world lists, and DrawCaliperResults uses them on the pixel
        // lists.
        world[i] = pixels[i];
        if (Calibrated(ctx))
            t.PixelToWorld(pixels[i].x, pixels[i].y, &world[i].x, &world[i].y);
    }
    return 0;
}

// Line a x + b y + c = 0 through two points (unit normal); false when they coincide.
bool LineThrough(const CShapePoint& p, const CShapePoint& q, double& a, double& b, double& c) {
    const double dx = double(q.x) - p.x, dy = double(q.y) - p.y;
    const double n = std::sqrt(dx * dx + dy * dy);
    if (n == 0.0)
        return false;
    // The normal is the direction from p to q turned by a quarter. From (0, 0) to (4, 0) it is (0,
    // 1) with c = 0, so putting the point (2, 3) into the equation gives its signed distance, 3.
    a = -dy / n;
    b = dx / n;
    c = -(a * p.x + b * p.y);
    return true;
}

CShapePoint Point(const FPOINT& p) {
    return CShapePoint(static_cast<float>(p.x), static_cast<float>(p.y));
}

} // namespace

void SortWithIndex(float* values, int* indices, int n) {
    // Selection sort, ascending, moving each index along with its value: 5, 2, 9 with indices 0,
    // 1, 2 becomes 2, 5, 9 with 1, 0, 2. The callers read the median from the middle and use its
    // index to find the original edge. The comparisons grow with the square of n.
    for (int i = 0; i + 1 < n; ++i) {
        int m = i;
        for (int j = i + 1; j < n; ++j) {
            if (values[j] < values[m])
                m = j;
        }
        if (m != i) {
            std::swap(values[i], values[m]);
            std::swap(indices[i], indices[m]);
        }
    }
}

int CEdgeLineFindSensor::SetFrameFromLine(const CShapeOffset& reference, double a, double b, double c,
                                          CShapeOffset& frame) {
    double px, py;
    // Finds a starting point on the line where it cuts an axis, dividing by the larger
    // coefficient. If both coefficients are zero there is no line, and the method fails.
    if (std::fabs(b) > std::fabs(a)) {
        px = 0.0;
        py = -c / b;
    } else {
        if (a == 0.0)
            return SENSOR_ERR_STREAM;
        px = -c / a;
        py = 0.0;
    }
    // The line is walked as (px, py) + f * (dx, dy), with the direction at right angles to the
    // normal. The denominator is the cross product of the reference direction and the line's
    // direction.
    const double dx = -b, dy = a;
    const double ux = reference.direction.x, uy = reference.direction.y;
    const double denominator = ux * dy - uy * dx;
    // A line parallel to the reference never crosses it.
    if (std::fabs(denominator) < 1e-12)
        return SENSOR_ERR_STREAM;
    const double ox = reference.origin.x - px, oy = reference.origin.y - py;
    // Solves for the step f at which the line meets the reference. For the line x = 30 and a
    // reference from (10, 20) along (1, 0), the start is (30, 0) and the direction (0, 1), so f is
    // 20 and the frame's origin becomes (30, 20).
    const double f = (ux * oy - uy * ox) / denominator;
    frame.origin = CShapePoint(static_cast<float>(px + f * dx), static_cast<float>(py + f * dy));
    frame.direction = CShapePoint(static_cast<float>(dx), static_cast<float>(dy));
    return 0;
}

float CEdgeLineFindSensor::FoldAngle(float degrees) const {
    // Lines have no sense of direction, so angles half a turn apart are the same. Range 1 lifts
    // negative angles, -30 to 150; otherwise the result lies within -90 to 90, so 100 becomes -80.
    // One step is enough because the callers pass atan2 results, which stay within -180 to 180.
    if (m_angleRange == 1) {
        if (degrees < 0)
            degrees += 180;
    } else if (degrees < -90) {
        degrees += 180;
    } else if (degrees > 90) {
        degrees -= 180;
    }
    return degrees;
}

int CEdgeLineFindSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::Inspect");
    CCpuTimingScope timing(statistic);
    auto* out = static_cast<CEdgeLineFindOutput*>(output);
    const CPolymorph* region = GetRegion();
    // A missing region gives kind 0, which the test below turns into an error.
    const int kind = region ? region->GetKind() : 0;
    // A region the tool cannot measure in is a failure, not an empty pass.
    if (kind != kEdgeRegionArcBand && kind != kEdgeRegionRect)
        return SENSOR_ERR_STREAM;
    PrepareWorkingSettings(kind);
    out->Prepare(kind);
    // The frame is always valid: a run that finds nothing leaves it where the region put it.
    out->m_frameValid = 1;
    out->m_caliper = m_caliper;
    // The drawing takes the mode from the output, so it matches the run that filled it even if the
    // tool's setting has changed since.
    out->m_mode = static_cast<uint8_t>(m_mode);
    // Mode 6 takes the single edge path even with the caliper switched on.
    const int status = m_caliper && m_mode != 6 ? InspectCaliper(ctx, *out) : InspectPosition(ctx, *out);
    // An expired deadline replaces whatever status the measurement gave, a pass included.
    return ctx.deadlines1.IsExpired() ? int(SENSOR_ERR_TIMEOUT) : status;
}

int CReaderLineFitSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    static CTimingStatistic* statistic = Statistic("CReaderLineFitSensor::Inspect");
    CCpuTimingScope timing(statistic);
    auto* out = static_cast<CEdgeLineFindOutput*>(output);
    const CPolymorph* region = GetRegion();
    // This tool accepts a rectangle and nothing else, so InspectPosition never takes its circle
    // branch from here.
    if (!region || region->GetKind() != kEdgeRegionRect)
        return SENSOR_ERR_STREAM;
    PrepareWorkingSettings(kEdgeRegionRect);
    out->Prepare(kEdgeRegionRect);
    out->m_frameValid = 1;
    // The caliper flag is cleared whatever the tool's own setting, as this run goes straight to
    // the single edge path.
    out->m_caliper = 0;
    out->m_mode = static_cast<uint8_t>(m_mode);
    return InspectPosition(ctx, *out);
}

int CEdgeLineFindSensor::InspectPosition(CInspectionContext& ctx, CEdgeLineFindOutput& out) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::InspectPosition");
    CCpuTimingScope timing(statistic);
    SpokeSet set;
    if (const int r = GetSpokes(ctx, out, set); r != 0)
        return r;
    CZorArray<FPOINT>& pixels = out.m_points[CEdgeLineFindOutput::kSingleImage];
    CZorArray<FPOINT>& world = out.m_points[CEdgeLineFindOutput::kSingleWorld];
    const int threshold = out.m_thresholdLevel;
    // With a negative threshold level no scan is made; the emptied list then ends in the same -9
    // as a scan that found nothing.
    if (threshold >= 0) {
        // The list gets room for the largest number of edges the spokes can give before the scan
        // fills it; its size afterwards is taken as the number found.
        if (!pixels.SetSize(EdgeCapacity(set, false), false)) {
            DebugPrintf("Memory allocation for edges\n");
            return SENSOR_ERR_MEMORY;
        }
        int r;
        if (!IsGradient()) {
            r = ScanSpokesInSmoothLine(threshold, pixels, set, &ctx.deadlines1);
        } else {
            std::vector<CZorArray<short>> gradients;
            r = BuildGradients(ctx, set, gradients);
            if (r == 0)
                r = ScanSpokesInGradient(threshold, pixels, set, gradients, &ctx.deadlines1);
        }
        if (r != 0)
            return r;
    } else {
        pixels.Release();
    }
    // Tested before the empty list, so that a scan cut short by the deadline reports a timeout and
    // not missing edges.
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (pixels.GetSize() == 0)
        return -9;
    if (const int r = ToWorldList(ctx, pixels, world); r != 0)
        return r;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;

    if (out.m_regionKind == kEdgeRegionArcBand) {
        CEdgeLineFindOutput::CCircleFitOutput* circle = out.Circle();
        if (!circle)
            return SENSOR_ERR_MEMORY;
        // The fit may shorten the world list to the points it kept, while the pixel list keeps all
        // edges found. The drawing relies on that difference.
        if (const int r = InspectCircleFit(ctx, world, circle->circle); r != 0)
            return r;
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        SetFrameOrigin(ctx, out, circle->circle.centre);
        circle->value = circle->circle.radius;
        circle->roundness = circle->circle.roundness;
        circle->minRadius = circle->circle.minRadius;
        circle->maxRadius = circle->circle.maxRadius;
        // Scaling comes before the limits are tested, so the limits apply to the scaled values.
        // The circle inside circle->circle stays in plain world units, which the drawing needs.
        ApplyOutputScale(ctx, out);
        // The value is passed as both low and high end. The last argument is true here, where the
        // smallest and largest radius are measured, and false in the caliper calls, which pass 0
        // for both.
        return m_circleLimits.Evaluate(out.LimitContrast(), circle->value, circle->value, circle->roundness,
                                       static_cast<float>(circle->minRadius),
                                       static_cast<float>(circle->maxRadius), true);
    }
    if (out.m_regionKind == kEdgeRegionRect) {
        if (CEdgeLineFindOutput::IsFitMode(m_mode)) {
            // Sets the range FoldAngle works with, so the angle of a single fitted line is
            // reported from 0 to 180 degrees. The member keeps this value after the run.
            m_angleRange = 1;
            return MeasureLine(ctx, out);
        }
        return MeasureEdgeDistances(ctx, out);
    }
    return SENSOR_ERR_STREAM;
}

int CEdgeLineFindSensor::MeasureEdgeDistances(CInspectionContext& ctx, CEdgeLineFindOutput& out) {
    CEdgeLineFindOutput::CLineFitOutput* line = out.Line();
    const CZorArray<FPOINT>& edges = out.m_points[CEdgeLineFindOutput::kSingleWorld];
    const int n = edges.GetSize();
    WorldRect rect;
    if (!line || !GetWorldRect(ctx, rect))
        return SENSOR_ERR_STREAM;
    if (n == 0)
        return -9;
    std::unique_ptr<float[]> distances(new (std::nothrow) float[size_t(n)]);
    std::unique_ptr<int[]> indices(new (std::nothrow) int[size_t(n)]);
    if (!distances || !indices) {
        DebugPrintf(!distances ? "Memory allocation for distance\n" : "Memory allocation for sortedindex\n");
        return SENSOR_ERR_MEMORY;
    }
    // The minimum starts at twice the spoke length, above the distance of any edge inside the
    // rectangle, so the first such edge replaces it.
    float minimum = 2 * rect.spokeLength, maximum = 0.0f;
    double sum = 0.0;
    line->minIndex = line->maxIndex = -1;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    for (int i = 0; i < n; ++i) {
        // The cross product with the unit vector along the near side is the perpendicular distance
        // from that side. With corner 0 at (0, 0) and the side along (0, 1), an edge at (30, 12)
        // is 30 away.
        const float d = std::fabs(rect.nearDir.Cross(Point(edges[i]).Difference(rect.c[0])));
        distances[i] = d;
        indices[i] = i;
        sum += d;
        // Strict comparisons keep the first of several equal edges. If every distance is 0,
        // maxIndex stays -1.
        if (d > maximum) {
            maximum = d;
            line->maxIndex = i;
        }
        if (d < minimum) {
            minimum = d;
            line->minIndex = i;
        }
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    line->minimum = minimum;
    line->maximum = maximum;
    line->average = static_cast<float>(sum / n);
    // Sorting destroys the link between position and edge, so indices carries it; the minimum and
    // maximum indices were taken before. For an even count the median is the upper of the two
    // middle values: with 4 edges, entry 2.
    SortWithIndex(distances.get(), indices.get(), n);
    line->median = distances[n / 2];
    line->medianIndex = indices[n / 2];
    int index = -1;
    switch (m_mode) {
    case 1:
        line->value = minimum;
        index = line->minIndex;
        break;
    case 2:
        line->value = maximum;
        index = line->maxIndex;
        break;
    case 3:
        line->value = line->median;
        index = line->medianIndex;
        break;
    default:
        line->value = 0.0f;
        break;
    }
    // Without a chosen edge the frame stays where the region put it.
    if (index >= 0)
        SetFrameOrigin(ctx, out, Point(edges[index]));
    // Copied before the scaling, as ApplyOutputScale multiplies value and distance separately.
    line->distance = line->value;
    ApplyOutputScale(ctx, out);
    // No line was fitted in these modes, so the flag before the angle is false, while MeasureLine
    // passes true with a measured angle and straightness.
    return m_lineLimits.Evaluate(out.LimitContrast(), line->value, line->value, false, 110.0f, 0.0f);
}

int CEdgeLineFindSensor::MeasureLine(CInspectionContext& ctx, CEdgeLineFindOutput& out) {
    CEdgeLineFindOutput::CLineFitOutput* line = out.Line();
    WorldRect rect;
    if (!line || !GetWorldRect(ctx, rect))
        return SENSOR_ERR_STREAM;
    // Besides filling the line, the fit replaces the world list with the points it kept.
    if (const int r = InspectLineFit(ctx, out.m_points[CEdgeLineFindOutput::kSingleWorld], line->line);
        r != 0)
        return r;
    const double a = line->line[0], b = line->line[1], c = line->line[2];
    CShapeOffset frame;
    // The reference is the rectangle's side from corner 0 along the spokes. The distance is
    // measured on that side, from corner 0 to where the fitted line crosses it, so it is not the
    // perpendicular distance when the line is tilted.
    const CShapeOffset reference(rect.c[0], rect.spokeDir);
    if (const int r = SetFrameFromLine(reference, a, b, c, frame); r != 0)
        return r;
    SetFrameWorld(ctx, out, frame);
    line->value = line->distance = frame.origin.Difference(rect.c[0]).Length();
    const CShapePoint normal(static_cast<float>(a), static_cast<float>(b));
    // Signed angle from the line's normal to the near side. A line parallel to a near side along
    // (0, 1) has the normal (1, 0) or (-1, 0), giving 90 or -90; FoldAngle turns both into 90, so
    // the sign the fit chose for the normal does not matter.
    const float relative = static_cast<float>(
        std::atan2(double(normal.Cross(rect.nearDir)), double(normal.Dot(rect.nearDir))) * kDegrees);
    line->angle = FoldAngle(relative);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    line->straightness = line->line[3];
    ApplyOutputScale(ctx, out);
    return m_lineLimits.Evaluate(out.LimitContrast(), line->distance, line->distance, true, line->angle,
                                 line->straightness);
}

int CEdgeLineFindSensor::InspectLineFit(CInspectionContext& ctx, CZorArray<FPOINT>& points, float line[4]) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::InspectLineFit");
    CCpuTimingScope timing(statistic);
    const CEdgeScanParams& p = m_lineScan;
    const CIntRect box = ctx.pixelRegion->GetBoundingBox();
    const CShapePoint centre(static_cast<float>((box.x0 + box.x1) / 2),
                             static_cast<float>((box.y0 + box.y1) / 2));
    // World size of one pixel at the middle of the region's box. It carries settings given in
    // pixels over to the world units of the points.
    const double pixel = TransformOf(ctx).GetLocalPixelSize(centre);
    CRobustLineFitFloat64 fit(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1),
                              Calibrated(ctx) ? 1 : 0);
    // Two points are the least that determine a line.
    if (points.GetSize() < 2)
        return -9;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // The tolerance is set in hundredths of a pixel: 150 at 0.02 world units per pixel becomes
    // 0.03.
    fit.SetIterations(p.fitIterations, p.fitTolerance * pixel / 100);
    // Lets the fit stop at the deadline. A failed fit is therefore checked against the deadline
    // below, to tell a timeout from points that give no line.
    fit.SetCancel(&ctx.deadlines1);
    if (!fit.SetPoints(points))
        return SENSOR_ERR_MEMORY;
    const bool ok = p.houghStart ? fit.RobustFitWithHough(p.houghStep2, p.houghStep1, pixel) : fit.Fit(pixel);
    if (!ok)
        return ctx.deadlines1.IsExpired() ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_STREAM);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // Hands the kept points back through the caller's list, which the overlay draws in green. On
    // the failing paths above the list is left as it was.
    points = fit.points;
    line[0] = static_cast<float>(fit.a);
    line[1] = static_cast<float>(fit.b);
    line[2] = static_cast<float>(fit.c);
    // The fourth element is not part of the line equation: it holds the spread, which the callers
    // report as straightness.
    line[3] = static_cast<float>(fit.spread);
    return 0;
}

int CEdgeLineFindSensor::InspectCircleFit(CInspectionContext& ctx, CZorArray<FPOINT>& points,
                                          CCircleFitResult& result) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::InspectCircleFit");
    CCpuTimingScope timing(statistic);
    const CEdgeScanParams& p = m_arcScan;
    result.Reset();
    // A fit that fails further down leaves radius 0, which DrawCircle refuses as smaller than a
    // pixel.
    result.radius = 0.0f;
    const CShapeOPPpoints* shape = ctx.pixelRegion.get();
    if (!shape || shape->GetType() != kShapeArcBand)
        return SENSOR_ERR_STREAM;
    const auto& band = static_cast<const CShapeOPPpointsTA&>(*shape);
    float rA = 0.0f, rB = 0.0f;
    band.GetRadii(rA, rB);
    // The box reaches twice the larger radius, cut to a whole number, to each side of the centre:
    // radii of 40.7 and 60.9 give 120.
    const float m = 2.0f * std::trunc(std::max(rA, rB));
    // A band from a client's record may lie far beyond any image: its box stops at the packed range.
    const auto packed = [](float v) {
        // Converting a float outside the range of int16_t is undefined, so it is clamped first.
        // NaN would pass through the clamp and is replaced by 0.
        return static_cast<int16_t>(std::isnan(v) ? 0.0f : std::clamp(v, -32768.0f, 32767.0f));
    };
    const CPackedPoint c0(packed(band.centre.x - m), packed(band.centre.y - m));
    const CPackedPoint c1(packed(band.centre.x + m), packed(band.centre.y + m));
    const CShapePoint boxCentre(static_cast<float>((c0.x + c1.x) / 2), static_cast<float>((c0.y + c1.y) / 2));
    const double pixel = TransformOf(ctx).GetLocalPixelSize(boxCentre);
    CRobustCircleFitFloat64 fit(c0, c1, Calibrated(ctx) ? 1 : 0);
    // Three points are the least that determine a circle.
    if (points.GetSize() < 3)
        return -9;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    const bool ok = p.houghStart ? fit.RobustFit(points, p.houghStep1, p.houghStep2, 0)
                                 : fit.Fit(points.GetData(), points.GetSize(), 0);
    if (!ok)
        return SENSOR_ERR_STREAM;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // The radius is judged in pixels, whatever the calibration: 5 world units at 0.01 per pixel
    // are 500 pixels. This comes before the refinement, so no passes are spent on a circle that is
    // out of range.
    if (fit.radius / pixel > 10000)
        return -7;
    if (fit.radius / pixel < 1)
        return -8;
    if (p.fitIterations > 0) {
        std::unique_ptr<double[]> weights(new (std::nothrow) double[size_t(points.GetSize())]);
        if (!weights)
            return SENSOR_ERR_MEMORY;
        // Each pass weights the points by the circle of the pass before and fits again, so the
        // circle settles step by step. The deadline is tested in every pass.
        for (int i = 0; i < p.fitIterations; ++i) {
            if (ctx.deadlines1.IsExpired())
                return SENSOR_ERR_TIMEOUT;
            fit.ComputeWeights(points.GetData(), weights.get(), points.GetSize(), pixel);
            if (!fit.WeightedAlgebraicFit(points.GetData(), weights.get(), points.GetSize()))
                return SENSOR_ERR_STREAM;
        }
    }
    if (p.fitTolerance > 0) {
        int n = points.GetSize();
        // Drops the points farther from the circle than the tolerance, in hundredths of a pixel as
        // for lines. n comes back as the number kept, and the list is cut to it.
        fit.KeepPointsNearCircle(p.fitTolerance * pixel / 100, points.GetData(), n);
        points.Resize(n, true);
        if (n < 3)
            return -9;
        // The final fit runs without weights on the remaining points and replaces the circle found
        // above, so dropped points no longer pull on it.
        if (!fit.Fit(points.GetData(), n, 0))
            return SENSOR_ERR_STREAM;
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    result.centre = CShapePoint(static_cast<float>(fit.centreX), static_cast<float>(fit.centreY));
    result.radius = static_cast<float>(fit.radius);
    FPOINT nearest, farthest;
    // Measured over the points left after the trimming, so an outlier removed above affects
    // neither the roundness nor the two radii.
    result.roundness =
        static_cast<float>(CircleRadiusRange(points.GetData(), points.GetSize(), fit.centreX, fit.centreY,
                                             result.maxRadius, result.minRadius, nearest, farthest));
    result.minPoint = Point(nearest);
    result.maxPoint = Point(farthest);
    return ctx.deadlines1.IsExpired() ? int(SENSOR_ERR_TIMEOUT) : 0;
}

int CEdgeLineFindSensor::InspectCaliper(CInspectionContext& ctx, CEdgeLineFindOutput& out) {
    static CTimingStatistic* statistic = Statistic("CEdgeLineFindSensor::InspectCaliper");
    CCpuTimingScope timing(statistic);
    SpokeSet set;
    if (const int r = GetSpokes(ctx, out, set); r != 0)
        return r;
    const int threshold = out.m_thresholdLevel;
    // A negative level is an error here, while InspectPosition treats it as no edges found.
    if (threshold < 0)
        return SENSOR_ERR_STREAM;
    const bool fit = CEdgeLineFindOutput::IsFitMode(m_mode);
    // Every pair of a spoke must be one entry of both lists to measure thicknesses; all edges
    // (selection 2) only make sense for the fits.
    const bool allowed = IsGradient() ? m_selection <= 1 || (m_selection == 2 && fit)
                                      : m_selection == 0 || (m_selection == 2 && fit);
    if (!allowed)
        return SENSOR_ERR_STREAM;
    CZorArray<FPOINT>& first = out.m_points[CEdgeLineFindOutput::kFirstImage];
    CZorArray<FPOINT>& second = out.m_points[CEdgeLineFindOutput::kSecondImage];
    const int capacity = EdgeCapacity(set, true);
    // Both lists get the same capacity, as a scan can put one entry of a pair into each.
    if (!first.SetSize(capacity, false) || !second.SetSize(capacity, false)) {
        DebugPrintf("Memory allocation for edges\n");
        return SENSOR_ERR_MEMORY;
    }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    int r;
    if (IsGradient()) {
        std::vector<CZorArray<short>> gradients;
        r = BuildGradients(ctx, set, gradients);
        if (r == 0)
            r = ScanSpokesInGradient(threshold, first, second, set, gradients, &ctx.deadlines1);
    } else {
        r = ScanSpokePairsInSmoothLine(threshold, first, second, set, &ctx.deadlines1);
    }
    if (r != 0)
        return r;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (first.GetSize() == 0)
        return -9;
    CZorArray<FPOINT>& world1 = out.m_points[CEdgeLineFindOutput::kFirstWorld];
    CZorArray<FPOINT>& world2 = out.m_points[CEdgeLineFindOutput::kSecondWorld];
    if (const int e = ToWorldList(ctx, first, world1); e != 0)
        return e;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    if (second.GetSize() == 0)
        return -9;
    if (const int e = ToWorldList(ctx, second, world2); e != 0)
        return e;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;

    if (!fit) {
        // Starting value for the search of the smallest thickness. For a rectangle it is twice the
        // spoke length: spokes of 80 start it at 160, more than a pair on one spoke can measure.
        double startMinimum = 0.0;
        if (out.m_regionKind == kEdgeRegionArcBand) {
            float rA = 0.0f, rB = 0.0f;
            static_cast<const CShapeOPPpointsTA&>(*ctx.pixelRegion).GetRadii(rA, rB);
            startMinimum = 2.0 * std::fabs(rA - rB);
        } else if (WorldRect rect; GetWorldRect(ctx, rect)) {
            startMinimum = 2.0 * rect.spokeLength;
        }
        return MeasureThickness(ctx, out, startMinimum);
    }
    if (out.m_regionKind == kEdgeRegionArcBand) {
        CEdgeLineFindOutput::CCircleFitOutput* circle = out.Circle();
        if (!circle)
            return SENSOR_ERR_MEMORY;
        // Each side of the caliper is fitted on its own list, and an error in either ends the
        // measurement.
        if (const int e = InspectCircleFit(ctx, world1, circle->circle1); e != 0)
            return e;
        if (const int e = InspectCircleFit(ctx, world2, circle->circle2); e != 0)
            return e;
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        // The value is the distance between the two centres, not a difference of radii, so
        // concentric circles give 0. The rougher circle supplies the roundness.
        circle->value = circle->circle1.centre.Distance(circle->circle2.centre);
        circle->roundness = std::max(circle->circle1.roundness, circle->circle2.roundness);
        ApplyOutputScale(ctx, out);
        return m_circleLimits.Evaluate(out.LimitContrast(), circle->value, circle->value, circle->roundness,
                                       0, 0, false);
    }
    if (out.m_regionKind == kEdgeRegionRect) {
        CEdgeLineFindOutput::CLineFitOutput* line = out.Line();
        WorldRect rect;
        if (!line || !GetWorldRect(ctx, rect))
            return SENSOR_ERR_STREAM;
        if (const int e = InspectLineFit(ctx, world1, line->line1); e != 0)
            return e;
        if (const int e = InspectLineFit(ctx, world2, line->line2); e != 0)
            return e;
        // For a normal (a, b) the line runs along (b, -a). Adding two normals that point the same
        // way gives the mean direction, measured against the x axis and not against the rectangle
        // as in MeasureLine: two normals of (0, 1) give 0 degrees.
        line->angle = FoldAngle(static_cast<float>(
            std::atan2(-(double(line->line1[0]) + line->line2[0]), double(line->line1[1]) + line->line2[1]) *
            kDegrees));
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        // Must come before ComputeWidth, which measures at the middle of this centre line.
        ComputeCenterLine(ctx, line->line1, line->line2, line->centreLine);
        line->value = ComputeWidth(ctx, *line);
        line->straightness = std::max(line->line1[3], line->line2[3]);
        ApplyOutputScale(ctx, out);
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        // The status is settled before the frame is computed. If the centre line does not cross
        // the reference side, the frame stays where it was and the measurement still counts,
        // whereas MeasureLine fails in that case.
        const int status = m_lineLimits.Evaluate(out.LimitContrast(), line->value, line->value, true,
                                                 line->angle, line->straightness);
        CShapeOffset frame;
        const CShapeOffset reference(rect.c[0], rect.spokeDir);
        if (SetFrameFromLine(reference, line->centreLine[0], line->centreLine[1], line->centreLine[2],
                             frame) == 0)
            SetFrameWorld(ctx, out, frame);
        return status;
    }
    return SENSOR_ERR_STREAM;
}

int CEdgeLineFindSensor::MeasureThickness(CInspectionContext& ctx, CEdgeLineFindOutput& out,
                                          double startMinimum) {
    CEdgeLineFindOutput::CPositionOutput* values = out.m_nested.get();
    const CZorArray<FPOINT>& a = out.m_points[CEdgeLineFindOutput::kFirstWorld];
    const CZorArray<FPOINT>& b = out.m_points[CEdgeLineFindOutput::kSecondWorld];
    // Entries with the same index form a pair, so the count is limited by the shorter list.
    const int n = std::min(a.GetSize(), b.GetSize());
    if (!values)
        return SENSOR_ERR_STREAM;
    if (n == 0)
        return -9;
    std::unique_ptr<float[]> thickness(new (std::nothrow) float[size_t(n)]);
    std::unique_ptr<int[]> indices(new (std::nothrow) int[size_t(n)]);
    if (!thickness || !indices) {
        DebugPrintf(!thickness ? "Memory allocation for distance\n" : "Memory allocation for sortedindex\n");
        return SENSOR_ERR_MEMORY;
    }
    // Starts from the caller's bound; strict comparisons then keep the first of several equal
    // pairs.
    float minimum = static_cast<float>(startMinimum), maximum = 0.0f;
    double sum = 0.0;
    values->minIndex = values->maxIndex = -1;
    for (int i = 0; i < n; ++i) {
        const float t = Point(a[i]).Distance(Point(b[i]));
        thickness[i] = t;
        indices[i] = i;
        sum += t;
        if (t > maximum) {
            maximum = t;
            values->maxIndex = i;
        }
        if (t < minimum) {
            minimum = t;
            values->minIndex = i;
        }
    }
    values->minimum = minimum;
    values->maximum = maximum;
    values->average = static_cast<float>(sum / n);
    SortWithIndex(thickness.get(), indices.get(), n);
    // For an even count this is the upper middle value, as in MeasureEdgeDistances.
    values->median = thickness[n / 2];
    values->medianIndex = indices[n / 2];
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    int index = -1;
    switch (m_mode) {
    case 1:
        values->value = minimum;
        index = values->minIndex;
        break;
    case 2:
        values->value = maximum;
        index = values->maxIndex;
        break;
    case 3:
        values->value = values->median;
        index = values->medianIndex;
        break;
    default:
        // The average belongs to no single pair, so index stays -1 and the frame is not moved.
        values->value = values->average;
        break;
    }
    if (index >= 0) {
        // The frame goes to the middle of the chosen pair, halfway between its two edges.
        const CShapePoint mid = Point(a[index]).Sum(Point(b[index])).Scaled(0.5f);
        SetFrameOrigin(ctx, out, mid);
    }
    if (CEdgeLineFindOutput::CLineFitOutput* line = out.Line())
        line->distance = line->value;
    ApplyOutputScale(ctx, out);
    // Mode 4 reports the average but hands the smallest and largest thickness to the limits, so
    // the whole spread is judged. Other modes pass their one value twice. Both are read after the
    // scaling.
    const float low = m_mode == 4 ? values->minimum : values->value;
    const float high = m_mode == 4 ? values->maximum : values->value;
    if (out.m_regionKind == kEdgeRegionArcBand)
        return m_circleLimits.Evaluate(out.LimitContrast(), low, high, 0, 0, 0, false);
    if (out.m_regionKind == kEdgeRegionRect)
        return m_lineLimits.Evaluate(out.LimitContrast(), low, high, false, 110.0f, 0.0f);
    return 0;
}

bool CEdgeLineFindSensor::ComputeCenterLine(CInspectionContext& ctx, const float l1[4], const float l2[4],
                                            float centre[4]) {
    WorldRect rect;
    double a0, b0, c0;
    // Both lines are cut with side 0-1 of the rectangle, giving p1 on the first line and p2 on the
    // second. A line parallel to that side has no such point, and the method fails without
    // touching centre.
    if (!GetWorldRect(ctx, rect) || !LineThrough(rect.c[0], rect.c[1], a0, b0, c0))
        return false;
    double p1x, p1y, p2x, p2y;
    if (!IntersectLinesNormalForm(a0, b0, c0, l1[0], l1[1], l1[2], p1x, p1y) ||
        !IntersectLinesNormalForm(a0, b0, c0, l2[0], l2[1], l2[2], p2x, p2y))
        return false;
    const double ax = l1[0], ay = l1[1], bx = l2[0], by = l2[1];
    double nx, ny;
    // The two normals may point in opposite directions. One is then reversed before adding, as
    // they would otherwise cancel out for parallel lines.
    if (ax * bx + ay * by >= 0) {
        nx = ax + bx;
        ny = ay + by;
    } else {
        nx = bx - ax;
        ny = by - ay;
    }
    const double length = std::sqrt(nx * nx + ny * ny);
    if (length == 0.0)
        return false;
    nx /= length;
    ny /= length;
    // Keeps the centre line's normal on the same side as that of the first line, whichever one was
    // reversed above.
    if (nx * ax + ny * ay < 0) {
        nx = -nx;
        ny = -ny;
    }
    const double nb = nx * bx + ny * by;
    if (nb == 0.0)
        return false;
    // The inner sum is the distance from p1 to the second line; half of it, divided by nb, is the
    // way from p1 along the new normal to the centre line. For x = 10 and x = 30 cut at y = 0 this
    // gives -(10 + 20 / 2) = -20, the line x = 20. A reversed second normal changes the sign of
    // both the sum and nb, so the result is the same.
    const double c = -(nx * p1x + ny * p1y + (bx * (p2x - p1x) + by * (p2y - p1y)) / (2 * nb));
    centre[0] = static_cast<float>(nx);
    centre[1] = static_cast<float>(ny);
    centre[2] = static_cast<float>(c);
    return true;
}

float CEdgeLineFindSensor::ComputeWidth(CInspectionContext& ctx, CEdgeLineFindOutput::CLineFitOutput& line) {
    WorldRect rect;
    double a0, b0, c0, a3, b3, c3;
    if (!GetWorldRect(ctx, rect) || !LineThrough(rect.c[0], rect.c[1], a0, b0, c0) ||
        !LineThrough(rect.c[3], rect.c[2], a3, b3, c3))
        return -1.0f;
    const float* m = line.centreLine;
    double q1x, q1y, q2x, q2y;
    if (!IntersectLinesNormalForm(m[0], m[1], m[2], a0, b0, c0, q1x, q1y) ||
        !IntersectLinesNormalForm(m[0], m[1], m[2], a3, b3, c3, q2x, q2y))
        return -1.0f;
    // Midpoint of the centre line between the rectangle's sides 0-1 and 3-2. Lines that are not
    // quite parallel are thus measured halfway across the region.
    const double mx = (q1x + q2x) / 2, my = (q1y + q2y) / 2;
    const float* l1 = line.line1;
    const float* l2 = line.line2;
    // Adds the perpendicular distances from that midpoint to both lines, which relies on unit
    // normals. For x = 10 and x = 30 with the midpoint on x = 20 the width is 10 + 10 = 20.
    return static_cast<float>(std::fabs(l1[0] * mx + l1[1] * my + l1[2]) +
                              std::fabs(l2[0] * mx + l2[1] * my + l2[2]));
}

void CEdgeLineFindSensor::ApplyOutputScale(CInspectionContext& ctx, CEdgeLineFindOutput& out) {
    CEdgeLineFindOutput::CPositionOutput* values = out.m_nested.get();
    if (!values)
        return;
    // Taken before any scaling, so the calibration below compares the known size with the raw
    // measurement.
    const float measured = values->value;
    if (m_scaleCalibration.enabled) {
        out.m_scaleB.value = m_scaleCalibration.scale.value;
        out.m_scaleB.unit = m_scaleCalibration.scale.unit;
        if (m_scaleCalibration.continuous) {
            // In continuous mode the factor is worked out afresh for this output and the stored
            // setting is left alone: a known size of 25 measured as 500 gives 0.05. A measurement
            // of 0 would divide by zero, so the stored factor is reported instead.
            if (measured != 0.0f)
                out.m_scaleB.value = m_scaleCalibration.knownSize / measured;
        } else if (m_scaleCalibration.calibrateNow) {
            // The request serves one run. It is cleared even when the measurement is 0, in which
            // case the stored factor stays as it was.
            m_scaleCalibration.calibrateNow = 0;
            if (measured != 0.0f) {
                m_scaleCalibration.scale.value = m_scaleCalibration.knownSize / measured;
                out.m_scaleB.value = m_scaleCalibration.scale.value;
            }
        }
    }
    if (!m_scaleSource.enabled)
        return;
    if (m_scaleSource.mode == 2) {
        CResultValue v;
        // The factor comes from another tool's result. If that cannot be read, the values stay
        // unscaled and the method returns with no error.
        if (GetRefResultPacked(m_scaleSource.sourceId, 1920, v, -1, ctx.runKind) != 0 || !v.data)
            return;
        // The source's result must be a CNamedValue, as the cast does not check it.
        const auto* named = static_cast<const CNamedValue*>(v.data);
        out.m_scaleA.value = named->value;
        out.m_scaleA.unit = named->unit;
    } else {
        out.m_scaleA.value = m_scaleSource.factor.value;
        out.m_scaleA.unit = m_scaleSource.factor.unit;
    }
    // From here on everything that is a length is multiplied. The angle is left out, since a scale
    // does not change it, and so are the indices and the fitted lines and circles themselves.
    const float k = out.m_scaleA.value;
    values->value *= k;
    values->minimum *= k;
    values->maximum *= k;
    values->median *= k;
    values->average *= k;
    if (CEdgeLineFindOutput::CLineFitOutput* line = out.Line()) {
        line->straightness *= k;
        line->distance *= k;
    } else if (CEdgeLineFindOutput::CCircleFitOutput* circle = out.Circle()) {
        circle->roundness *= k;
        circle->minRadius *= k;
        circle->maxRadius *= k;
    }
}
