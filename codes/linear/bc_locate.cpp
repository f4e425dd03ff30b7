// Locating a code before a learning search: its bars' edges vote with their gradient directions
// for the dominant line angle, and the edges that run along the bars, projected across them, mark
// the band the bars fill.
#include "codes/linear/bc_sensor.h"

#include "foundation/alarm/alarm.h"
#include "foundation/thread/stop_watch.h"
#include "imaging/draw/image_draw.h"
#include "imaging/hough/hough_transform_line.h"
#include "imaging/image/image.h"
#include "imaging/image/image_buffer.h"
#include "inspection/sensor/inspection_context.h"
#include "vision/filters/edge_detection.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

int Fold(int d) {
    d %= 180;
    if (d > 90)
        d -= 180;
    if (d < -90)
        d += 180;
    return d;
}

// Signed difference of two orientations (degrees), in -90..90.
double OrientationDifference(double a, double b) {
    double d = std::fmod(a - b, 180.0);
    if (d > 90)
        d -= 180;
    if (d < -90)
        d += 180;
    return d;
}

} // namespace

int CBCSensor::LocateCode(CInspectionContext& ctx, CBCOutput& out, double lines[6]) {
    const CZORImage* image = Image(ctx);
    if (!image)
        return -64;
    CStopWatch watch;
    const CIntRect region = ctx.pixelRegion->GetBoundingBox();
    const CIntRect box(std::max<int>(region.x0, image->x0), std::max<int>(region.y0, image->y0),
                       std::min<int>(region.x1, image->x1), std::min<int>(region.y1, image->y1));
    if (box.x1 - box.x0 < 8 || box.y1 - box.y0 < 8)
        return -64;
    const CPackedPoint c0(box.x0, box.y0), c1(box.x1, box.y1);
    CImageBuffer grey, magnitude, direction;
    if (!grey.SetWindow(c0, c1, 1) || !grey.AllocateBuffer() || !magnitude.SetWindow(c0, c1, 1) ||
        !magnitude.AllocateBuffer() || !direction.SetWindow(c0, c1, 1) || !direction.AllocateBuffer())
        return -64;
    uint8_t* const* from = image->GetRows();
    uint8_t* const* to = grey.GetRows();
    for (int y = box.y0; y <= box.y1; ++y)
        std::copy(from[y] + box.x0, from[y] + box.x1 + 1, to[y] + box.x0);

    CEdgeDetection detect;
    if (!detect.SetImages(&grey, &magnitude))
        return -64;
    if (!detect.Detect(&direction, c0, c1, out.m_deadlines[0], 1, 15, 1, true))
        return out.m_deadlines[0] && out.m_deadlines[0]->IsExpired() ? -70 : -78;
    if (out.m_deadlines[0] && out.m_deadlines[0]->IsExpired())
        return -70;
    detect.Hysteresis(&direction, 30);

    // Every second row and column: position, gradient direction (a byte of half degrees), magnitude.
    std::vector<_IPOINT> points;
    std::vector<int> directions, magnitudes;
    uint8_t* const* m = magnitude.GetRows();
    uint8_t* const* d = direction.GetRows();
    for (int y = box.y0; y <= box.y1; y += 2)
        for (int x = box.x0; x <= box.x1; x += 2)
            if (m[y][x] > 0) {
                points.push_back(_IPOINT{static_cast<int16_t>(x), static_cast<int16_t>(y)});
                directions.push_back(d[y][x] * 2);
                magnitudes.push_back(m[y][x]);
            }
    if (points.size() < 4)
        return -78;
    const int n = static_cast<int>(points.size());
    CZorArray<_IPOINT> pointArray;
    CZorArray<int> directionArray, weightArray;
    if (!pointArray.SetSize(n, false) || !directionArray.SetSize(n, false) || !weightArray.SetSize(n, false))
        return -64;
    for (int i = 0; i < n; ++i) {
        pointArray[i] = points[i];
        directionArray[i] = directions[i];
        weightArray[i] = magnitudes[i];
    }
    CHoughTransformLine<_IPOINT, int> hough(c0, c1, false, 1, 2);
    if (!hough.SetPoints(pointArray) || !hough.VoteWithDirections(weightArray, directionArray))
        return -64;
    // The dominant angle is that of the lines' normal: the direction across the bars, along the
    // code (counter-clockwise, y upwards).
    const int codeAngle = Fold(static_cast<int>(std::lround(hough.FindDominantAngle())));
    out.angle = codeAngle;

    // Across the bars: the edges whose gradient runs along the code (within 10 degrees), by where
    // they lie along the bars.
    const double r = codeAngle * M_PI / 180.0;
    const double ux = std::cos(r), uy = -std::sin(r); // along the code, y downwards
    const double vx = -uy, vy = ux;                   // along the bars
    // The detector counts directions a quarter turn from the lines' angles.
    const double gradientAngle = codeAngle + 90.0;
    double lo = 1e30, hi = -1e30;
    for (const _IPOINT& p : points) {
        const double t = p.x * vx + p.y * vy;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    const int cells = static_cast<int>(hi - lo) + 1;
    if (cells < 2 || cells > 100000)
        return -78;
    std::vector<int64_t> histogram(static_cast<size_t>(cells), 0);
    for (int i = 0; i < n; ++i)
        if (std::fabs(OrientationDifference(directions[i], gradientAngle)) < 10)
            histogram[static_cast<size_t>(points[i].x * vx + points[i].y * vy - lo)] += magnitudes[i];
    const int64_t peak = *std::max_element(histogram.begin(), histogram.end());
    if (peak <= 0)
        return -78;
    int first = 0, last = cells - 1;
    while (histogram[static_cast<size_t>(first)] * 2 <= peak)
        ++first;
    while (histogram[static_cast<size_t>(last)] * 2 <= peak)
        --last;
    // The two lines along the code through the band's ends, their coefficients scaled by 10000 as
    // line coefficients are (the solver refuses determinants below 1).
    lines[0] = vx * 10000;
    lines[1] = vy * 10000;
    lines[2] = (lo + first) * 10000;
    lines[3] = vx * 10000;
    lines[4] = vy * 10000;
    lines[5] = (lo + last + 1) * 10000;
    (void)watch;
    return 0;
}
