// What the edge line tools draw into the overlay: the fitted line or circle, the edges found before
// a fit (red) and the edges used (green), caliper pairs, and a cross at the frame's origin.
#include "foundation/thread/timing_utils.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/pixel/pixel_math.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/common/profile_plot.h"
#include "sensors/edge/edge_line_find_sensor.h"
#include "vision/profile/profile_edges.h"

#include <algorithm>
#include <cmath>

namespace {

// Colour numbers as CImageDraw takes them. kBlue marks the line from a circle's centre to its
// nearest edge point, kMaxColour the line to its farthest.
constexpr uint8_t kYellow = 6, kBlue = 1, kMaxColour = 3, kRed = 2, kGreen = 4;
constexpr double kPi = 3.14159265358979323846;

// Adds a half and cuts off the fraction, so for coordinates from zero up 7.4 gives 7 and 7.5 gives
// 8.
int Round(double v) {
    return static_cast<int>(std::trunc(v + 0.5));
}

CShapePoint ToPixel(const CTransform& t, double x, double y) {
    CShapePoint p;
    t.WorldToPixelPoint(CShapePoint(static_cast<float>(x), static_cast<float>(y)), p);
    return p;
}

void DrawPointList(CImageDraw& draw, const CZorArray<FPOINT>& points, uint8_t colour) {
    for (int i = 0; i < points.GetSize(); ++i)
        draw.SetPixel(Round(points[i].x), Round(points[i].y), colour);
}

// The pixel list rebuilt from the world list (after a fit, the kept points).
void RebuildPixels(const CTransform& t, const CZorArray<FPOINT>& world, CZorArray<FPOINT>& pixels) {
    // A failed resize ends the rebuild before an element is written, and the callers go on drawing
    // without being told.
    if (!pixels.SetSize(world.GetSize(), true))
        return;
    for (int i = 0; i < world.GetSize(); ++i) {
        const CShapePoint p = ToPixel(t, world[i].x, world[i].y);
        pixels[i].x = p.x;
        pixels[i].y = p.y;
    }
}

bool LineUsable(const float line[4]) {
    return double(line[0]) * line[0] + double(line[1]) * line[1] >= 0.9;
}

} // namespace

int CEdgeLineFindSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                                  CPort* port) {
    auto* out = static_cast<CEdgeLineFindOutput*>(base);
    // An output without a stored profile is not an error: nothing is sent and 0 is returned.
    if (!out || !image || out->m_profile.GetSize() == 0)
        return 0;
    const PlotSeries series = ToolPlotSeries(*this, *image, *out, session, port);
    switch (kind) {
    case 0:
        return SendProfileBytes(series, *out, out->m_profile);
    case 1:
        return SendProfileHistogram(series, *out, out->m_profile);
    case 2: {
        // The gradient is not kept in the output but computed again from the stored profile, with
        // the edge width set in the tool now.
        CZorArray<short> gradient;
        if (!ComputeGradientProfile(out->m_profile, gradient, m_edgeWidth))
            return SENSOR_ERR_STREAM;
        return SendProfileGradient(series, *out, gradient);
    }
    default:
        return SENSOR_ERR_INVALID;
    }
}

int CEdgeLineFindSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* output) {
    auto* out = static_cast<CEdgeLineFindOutput*>(output);
    if (!out || !ctx.imageManager || !ctx.transform)
        return 0;
    // The helpers' return values are dropped, so a fit that cannot be drawn still makes this call
    // return 0.
    if (out->IsTwoEdge())
        DrawCaliperResults(ctx, *out);
    else
        DrawSingleResults(ctx, *out);
    return 0;
}

int CEdgeLineFindSensor::DrawSingleResults(CInspectionContext& ctx, CEdgeLineFindOutput& out) {
    CImageDraw& draw = *ctx.imageManager;
    const CTransform& t = *ctx.transform;
    if (!out.m_nested)
        return SENSOR_ERR_STREAM;
    CZorArray<FPOINT>& world = out.m_points[CEdgeLineFindOutput::kSingleWorld];
    CZorArray<FPOINT>& pixels = out.m_points[CEdgeLineFindOutput::kSingleImage];
    if (CEdgeLineFindOutput::IsFitMode(out.m_mode)) {
        if (CEdgeLineFindOutput::CCircleFitOutput* circle = out.Circle()) {
            if (circle->circle.radius < 0)
                return SENSOR_ERR_STREAM;
            // The result of DrawCircle is ignored here: a circle too small or too large to draw
            // still leaves the edge points visible.
            DrawCircle(ctx, circle->circle, kYellow);
            const CShapePoint centre = ToPixel(t, circle->circle.centre.x, circle->circle.centre.y);
            if (m_showMinRadius) {
                const CShapePoint p = ToPixel(t, circle->circle.minPoint.x, circle->circle.minPoint.y);
                draw.DrawLine(Round(centre.x), Round(centre.y), Round(p.x), Round(p.y), 0, kBlue);
            }
            if (m_showMaxRadius) {
                const CShapePoint p = ToPixel(t, circle->circle.maxPoint.x, circle->circle.maxPoint.y);
                draw.DrawLine(Round(centre.x), Round(centre.y), Round(p.x), Round(p.y), 0, kMaxColour);
            }
        } else if (CEdgeLineFindOutput::CLineFitOutput* line = out.Line()) {
            if (!LineUsable(line->line))
                return SENSOR_ERR_STREAM;
            // The line itself has no ends. The first and last points kept by the fit supply them,
            // so an empty list draws no line.
            if (world.GetSize() > 0)
                DrawLineInRegion(ctx, line->line, world[0], world[world.GetSize() - 1], kYellow);
        } else {
            return SENSOR_ERR_STREAM;
        }
        // At this point the pixel list still holds the edges found before the fit, while the fit
        // has cut the world list down to the kept ones. Red therefore goes first, then the list is
        // replaced and drawn over in green: with 40 edges found and 34 kept, the 6 dropped ones
        // stay red. Rebuilding earlier would lose them.
        DrawPointList(draw, pixels, kRed);
        RebuildPixels(t, world, pixels);
    }
    DrawPointList(draw, pixels, kGreen);
    // The frame is already in pixels, as the inspection maps it back, so it must not go through
    // ToPixel.
    draw.DrawCross(Round(out.m_frame.origin.x), Round(out.m_frame.origin.y), 10, 0, kRed);
    return 0;
}

int CEdgeLineFindSensor::DrawCaliperResults(CInspectionContext& ctx, CEdgeLineFindOutput& out) {
    CImageDraw& draw = *ctx.imageManager;
    const CTransform& t = *ctx.transform;
    CZorArray<FPOINT>& world1 = out.m_points[CEdgeLineFindOutput::kFirstWorld];
    CZorArray<FPOINT>& world2 = out.m_points[CEdgeLineFindOutput::kSecondWorld];
    CZorArray<FPOINT>& pixels1 = out.m_points[CEdgeLineFindOutput::kFirstImage];
    CZorArray<FPOINT>& pixels2 = out.m_points[CEdgeLineFindOutput::kSecondImage];
    if (CEdgeLineFindOutput::IsFitMode(out.m_mode)) {
        if (CEdgeLineFindOutput::CCircleFitOutput* circle = out.Circle()) {
            if (circle->circle1.radius < 0 || circle->circle2.radius < 0)
                return SENSOR_ERR_STREAM;
            // Unlike in the single edge drawing, a circle that cannot be drawn ends the method,
            // before the points are reached.
            if (const int r = DrawCircle(ctx, circle->circle1, kYellow); r != 0)
                return r;
            if (const int r = DrawCircle(ctx, circle->circle2, kYellow); r != 0)
                return r;
        } else if (CEdgeLineFindOutput::CLineFitOutput* line = out.Line()) {
            if (!LineUsable(line->line1) || !LineUsable(line->line2))
                return SENSOR_ERR_STREAM;
            const int n1 = world1.GetSize(), n2 = world2.GetSize();
            if (n1 > 0)
                DrawLineInRegion(ctx, line->line1, world1[0], world1[n1 - 1], kYellow);
            if (n2 > 0)
                DrawLineInRegion(ctx, line->line2, world2[0], world2[n2 - 1], kYellow);
            if (n1 > 0 && n2 > 0) {
                // The centre line has no points of its own, so its ends come from the midpoints
                // between the two lists' first and last entries: (10, 4) and (10, 8) give (10, 6).
                // The fits may have kept different numbers of points, hence each list's own last
                // index.
                const FPOINT first{(world1[0].x + world2[0].x) / 2, (world1[0].y + world2[0].y) / 2};
                const FPOINT last{(world1[n1 - 1].x + world2[n2 - 1].x) / 2,
                                  (world1[n1 - 1].y + world2[n2 - 1].y) / 2};
                DrawLineInRegion(ctx, line->centreLine, first, last, kYellow);
            }
        } else {
            return SENSOR_ERR_STREAM;
        }
        DrawPointList(draw, pixels1, kRed);
        DrawPointList(draw, pixels2, kRed);
        RebuildPixels(t, world1, pixels1);
        RebuildPixels(t, world2, pixels2);
        DrawPointList(draw, pixels1, kGreen);
        DrawPointList(draw, pixels2, kGreen);
        return 0;
    }
    const CEdgeLineFindOutput::CPositionOutput* values = out.m_nested.get();
    // Modes 1 to 3 report the thickness of one particular pair, which is highlighted; other modes
    // have no single pair to show.
    if (values && out.m_mode >= 1 && out.m_mode <= 3) {
        const int index = out.m_mode == 1   ? values->minIndex
                          : out.m_mode == 2 ? values->maxIndex
                                            : values->medianIndex;
        // The index was found in the world lists and is used on the pixel lists, which hold the
        // same pairs in the same order. It is -1 when no pair was picked.
        if (index >= 0 && index < pixels1.GetSize() && index < pixels2.GetSize()) {
            const FPOINT& a = pixels1[index];
            const FPOINT& b = pixels2[index];
            draw.DrawLine(Round(a.x), Round(a.y), Round(b.x), Round(b.y), 0, kYellow);
            draw.DrawCross(Round(a.x), Round(a.y), 10, 0, kRed);
            draw.DrawCross(Round(b.x), Round(b.y), 10, 0, kRed);
        }
    }
    DrawPointList(draw, pixels1, kGreen);
    DrawPointList(draw, pixels2, kGreen);
    return 0;
}

int CEdgeLineFindSensor::DrawLineInRegion(CInspectionContext& ctx, const float line[4], const FPOINT& first,
                                          const FPOINT& last, uint8_t colour) {
    const CTransform& t = *ctx.transform;
    const double a = line[0], b = line[1], c = line[2];
    double x0, y0, x1, y1;
    // Solves for the coordinate with the larger coefficient, so the division stays well away from
    // zero. With a = 0, b = 1, c = -5 both ends get y = 5; with a = 1, b = 0, c = -5 both get x =
    // 5.
    if (std::fabs(b) > std::fabs(a)) {
        x0 = first.x;
        x1 = last.x;
        y0 = -(c + a * x0) / b;
        y1 = -(c + a * x1) / b;
    } else {
        y0 = first.y;
        y1 = last.y;
        x0 = -(c + b * y0) / a;
        x1 = -(c + b * y1) / a;
    }
    const CShapePoint p0 = ToPixel(t, x0, y0), p1 = ToPixel(t, x1, y1);
    // One step for each pixel of the longer extent leaves no gaps: from (10, 10) to (50, 20) takes
    // 40 steps and sets 41 pixels. The points are interpolated in world units and mapped one by
    // one, so the line follows the calibration between its ends.
    const int steps = static_cast<int>(std::max(std::fabs(p1.x - p0.x), std::fabs(p1.y - p0.y)));
    for (int i = 0; i <= steps; ++i) {
        // When both ends fall within one pixel there are no steps, and the test avoids dividing
        // zero by zero; a single pixel is set.
        const double f = steps ? double(i) / steps : 0.0;
        const CShapePoint p = ToPixel(t, x0 + f * (x1 - x0), y0 + f * (y1 - y0));
        ctx.imageManager->SetPixel(Round(p.x), Round(p.y), colour);
    }
    return 0;
}

int CEdgeLineFindSensor::DrawCircle(CInspectionContext& ctx, const CCircleFitResult& circle, uint8_t colour) {
    const CTransform& t = *ctx.transform;
    CImageDraw& draw = *ctx.imageManager;
    // World radius divided by the world size of a pixel at the centre, so both limits below are in
    // pixels.
    const double pixelRadius = circle.radius / t.GetLocalPixelSizeAtWorld(circle.centre);
    if (pixelRadius < 1)
        return -8;
    if (pixelRadius > 5000) {
        DebugPrintf("CircleFit radius is huge (%lf)\r\n", pixelRadius);
        return -7;
    }
    // Picks an angle that gives chords of about 5 pixels, within 1 to 15 degrees. A radius of 50
    // pixels gives 5.7, cut to 5; a radius of 5 gives 57, held at 15; a radius of 1000 gives 0,
    // raised to 1.
    const int step = std::clamp(static_cast<int>(5 / pixelRadius * 180 / kPi), 1, 15);
    auto at = [&](int degrees) {
        return ToPixel(t, circle.centre.x + circle.radius * IntCosDeg(degrees) / 1000.0,
                       circle.centre.y + circle.radius * IntSinDeg(degrees) / 1000.0);
    };
    CShapePoint previous = at(0);
    for (int angle = step;; angle += step) {
        // The last angle is cut to 360 so that the outline closes even when the step does not
        // divide the circle: with step 7 the angles run 350, 357, 360.
        const int a = std::min(angle, 360);
        const CShapePoint p = at(a);
        draw.DrawLine(static_cast<int>(previous.x), static_cast<int>(previous.y), static_cast<int>(p.x),
                      static_cast<int>(p.y), 0, colour);
        previous = p;
        if (a == 360)
            break;
    }
    const CShapePoint centre = ToPixel(t, circle.centre.x, circle.centre.y);
    draw.DrawCross(Round(centre.x), Round(centre.y), 10, 0, kRed);
    return 0;
}
