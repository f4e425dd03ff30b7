/*
 * Flattens a parallelogram or a ring-shaped band of an image into an upright rectangle, and maps
 * points between the two. WarpOcrRegion picks the copy routine by region type; the routine sizes
 * the output and fills it line by line through OcrSampleLine, which interpolates between source
 * pixels. CreateOcrWarp makes the matching coordinate map for the same region types. The copies
 * subtract the view's origin before sampling, while the maps work directly in the region's own
 * coordinates.
 */
#include "ocr/unwarp/ocr_unwarp.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/workimage/bordered_image.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// The copy routines also return this code for a view without pixels and for implausible lengths,
// not just for a failed allocation.
constexpr int kNoMemory = -64;
constexpr int kCancelled = -70;
constexpr int kBadRegion = -75;
// Full turn in single precision, as the band's sweep is measured.
constexpr double kTurnFloat = double(6.2831855f);
constexpr double kTurn = 6.283185307179586;
// Longer than any line through a 16-bit image: a damaged region (not a number, or far beyond any
// image) gives no unwarped image, as one too large to allocate.
constexpr double kMaxLength = 1e6;
// Sampling positions hold 21 integer bits; farther points clamp to this, far outside any image.
constexpr double kMaxCoordinate = 1e6;

bool Expired(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

double Length(double x, double y) {
    return std::sqrt(x * x + y * y);
}

bool Plausible(double length) {
    return length <= kMaxLength; // false for not a number
}

// Not a number becomes 0 because clamp would let it through, and converting it to an integer is
// undefined.
double SamplePosition(double v) {
    return std::isnan(v) ? 0.0 : std::clamp(v, -kMaxCoordinate, kMaxCoordinate);
}

} // namespace

void OcrSampleLine(uint8_t* dst, int32_t dstStep, double x0, double y0, double x1, double y1, int32_t n,
                   const OcrImageView& view) {
    if (n <= 0 || !view.pixels || view.width <= 0 || view.height <= 0)
        return;
    // n samples span n - 1 steps, which puts the first and last at the two ends. The maximum
    // avoids dividing by zero for a single sample.
    const int32_t m = std::max(n - 1, 1);
    x0 = SamplePosition(x0), y0 = SamplePosition(y0), x1 = SamplePosition(x1), y1 = SamplePosition(y1);
    // 10 fraction bits per axis.
    const int32_t dx = int32_t((x1 - x0) / m * 1024), dy = int32_t((y1 - y0) / m * 1024);
    int32_t gx = int32_t(x0 * 1024), gy = int32_t(y0 * 1024);
    const int32_t w = view.width, h = view.height;
    for (int32_t i = 0; i < n; ++i, gx += dx, gy += dy, dst += dstStep) {
        // The shift rounds down and the mask keeps the fraction positive, also left of the image:
        // -0.5 is held as -512, giving pixel -1 and fraction 512.
        const int32_t x = gx >> 10, y = gy >> 10, fx = gx & 1023, fy = gy & 1023;
        // The inspection keeps the region inside the window; the last row and column (and a
        // region that reaches past them) read their nearest pixels instead of what lies beyond.
        const int32_t xa = std::clamp(x, 0, w - 1), xb = std::clamp(x + 1, 0, w - 1);
        const uint8_t* ra = view.pixels + size_t(std::clamp(y, 0, h - 1)) * size_t(view.pitch);
        const uint8_t* rb = view.pixels + size_t(std::clamp(y + 1, 0, h - 1)) * size_t(view.pitch);
        // The first digit is the row, the second the column. The four weights add up to 1024 *
        // 1024, which the shift by 20 removes, so four pixels of 200 give 200.
        const int32_t p00 = ra[xa], p01 = ra[xb], p10 = rb[xa], p11 = rb[xb];
        *dst = uint8_t(
            (512 + fy * (p10 * (1024 - fx) + p11 * fx) + (1024 - fy) * (p00 * (1024 - fx) + p01 * fx)) >> 20);
    }
}

// Output rows run along A to B and follow each other along B to C. The fourth corner is implied,
// since D - A equals C - B.
int CopyParallelogram(CBorderedImage& out, const CShapePoint& a, const CShapePoint& b, const CShapePoint& c,
                      const OcrImageView& view, CAlarm* cancel) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("CopyParallelogram");
    CCpuTimingScope timing(statistic);
    if (!view.pixels)
        return kNoMemory;
    const float dX = c.x - b.x, dY = c.y - b.y; // D - A
    const float sX = b.x - a.x, sY = b.y - a.y; // B - A
    const float down = std::sqrt(dX * dX + dY * dY), across = std::sqrt(sX * sX + sY * sY);
    if (!Plausible(down) || !Plausible(across))
        return kNoMemory;
    // The extra one includes both edges: sides of 99 across and 19 down give 100 columns and 20
    // rows.
    const int32_t rows = int32_t(down) + 1;
    const int32_t width = int32_t(across) + 1;
    // AllocateSize takes the rows first, whereas Pixel takes the column first.
    if (out.AllocateSize(rows, width) != 0)
        return kNoMemory;
    const double stepX = rows > 1 ? double(dX) / (rows - 1) : 0.0,
                 stepY = rows > 1 ? double(dY) / (rows - 1) : 0.0;
    double px = a.x - view.originX, py = a.y - view.originY;
    for (int32_t i = 0; i < rows; ++i, px += stepX, py += stepY) {
        // Cancelling leaves the output allocated but only partly filled, so it must not be used
        // after kCancelled.
        if (Expired(cancel))
            return kCancelled;
        OcrSampleLine(out.Pixel(0, i), 1, px, py, px + sX, py + sY, width, view);
    }
    return 0;
}

// Each output column is one angle and each row one radius. Row 0 lies on the radius of axis1, even
// where that is the larger one.
int CopyAnnulus(CBorderedImage& out, const CShapeOPPpointsTA& band, const OcrImageView& view,
                CAlarm* cancel) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("CopyAnnulus");
    CCpuTimingScope timing(statistic);
    if (!view.pixels)
        return kNoMemory;
    const CShapePoint& m = band.centre;
    const double a1 = std::atan2(band.start.y - m.y, band.start.x - m.x);
    const double a2 = std::atan2(band.end.y - m.y, band.end.x - m.x);
    const double inner = Length(band.axis1.x - m.x, band.axis1.y - m.y);
    const double outer = Length(band.bandAxis1.x - m.x, band.bandAxis1.y - m.y);
    double sweep = a2 - a1;
    if (!Plausible(inner) || !Plausible(outer) || std::isnan(sweep))
        return kNoMemory;
    const int32_t r1 = int32_t(inner), r2 = int32_t(outer);
    // The angle difference must have the sign of the direction. Going forward from 170 to -170
    // degrees gives -340, corrected to 20; equal angles become a full turn.
    if (band.forward && sweep <= 0)
        sweep += kTurnFloat;
    else if (!band.forward && sweep >= 0)
        sweep -= kTurnFloat;
    const int32_t mean = (r1 + r2) / 2;
    double step = mean < 2 ? 1.0 : 1.0 / mean; // about one pixel a column at the mean radius
    const int32_t columns = std::max(int32_t(std::fabs(sweep) / step), 1);
    // Dividing again makes the whole number of steps cover the sweep exactly, sign included. At
    // mean radius 100 a quarter turn has 157 steps, hence 158 columns with both ends.
    step = sweep / columns;
    const int32_t rows = std::abs(r2 - r1);
    if (out.AllocateSize(rows, columns + 1) != 0)
        return kNoMemory;
    const double cx = m.x - view.originX, cy = m.y - view.originY;
    for (int32_t k = 0; k <= columns; ++k) {
        if (Expired(cancel))
            return kCancelled;
        const double t = a1 + k * step, cs = std::cos(t), sn = std::sin(t);
        // Stepping by the pitch writes down column k instead of along a row.
        OcrSampleLine(out.Pixel(k, 0), out.pitch, cx + r1 * cs, cy + r1 * sn, cx + r2 * cs, cy + r2 * sn,
                      rows, view);
    }
    return 0;
}

int WarpOcrRegion(CBorderedImage& out, const CShapeOPPpoints* region, const OcrImageView& view,
                  CAlarm* cancel) {
    static CTimingStatistic* const statistic =
        RegisterTimingStatistic("COCRSensor::COCRSensorOutput::WarpRoi");
    CTimingScope timing(statistic);
    if (!region)
        return kBadRegion;
    switch (region->GetType()) {
    case kShapeArcBand:
        return CopyAnnulus(out, static_cast<const CShapeOPPpointsTA&>(*region), view, cancel);
    case kShapeRect:
    case kShapeParallelogram: {
        // A rectangle is converted to corners too, so both shapes share one copy routine.
        CShapeOPPpointsPARA p;
        p.CopyConstructAlt(*region);
        return CopyParallelogram(out, p.corners[0], p.corners[1], p.corners[2], view, cancel);
    }
    default:
        return kBadRegion;
    }
}

bool CShapeWarp::InverseToInt(int16_t out[2], const double in[2]) const {
    double d[2];
    if (!Inverse(d, in))
        return false;
    // Clamping comes before the cast because an out-of-range conversion is undefined: -0.7 becomes
    // 0 and 40000 becomes 32767.
    out[0] = int16_t(std::clamp(std::trunc(d[0]), -32768.0, 32767.0));
    out[1] = int16_t(std::clamp(std::trunc(d[1]), -32768.0, 32767.0));
    return true;
}

CParallelogramWarp::CParallelogramWarp(const CShapePoint& a, const CShapePoint& b, const CShapePoint& c)
    : m_x(a.x), m_y(a.y) {
    auto unit = [](double x, double y, double& ux, double& uy) {
        const double l = Length(x, y);
        // An edge without length has no direction, so the x axis stands in and the division by
        // zero is avoided.
        if (l <= 1e-6) {
            ux = 1;
            uy = 0;
        } else {
            ux = x / l;
            uy = y / l;
        }
    };
    unit(double(b.x) - a.x, double(b.y) - a.y, m_ax, m_ay);
    unit(double(c.x) - b.x, double(c.y) - b.y, m_bx, m_by);
    // The determinant of the two unit edges is zero when they are parallel and no inverse exists.
    const double det = m_bx * m_ay - m_by * m_ax;
    m_k = det != 0 ? 1.0 / det : 0.0; // a degenerate parallelogram maps every point to (0, 0)
}

bool CParallelogramWarp::Forward(int16_t out[2], const int16_t in[2]) const {
    const double x = m_x + in[0] * m_ax + in[1] * m_bx, y = m_y + in[0] * m_ay + in[1] * m_by;
    out[0] = int16_t(std::clamp(std::round(x), -32768.0, 32767.0));
    out[1] = int16_t(std::clamp(std::round(y), -32768.0, 32767.0));
    return true;
}

bool CParallelogramWarp::Inverse(double out[2], const double in[2]) const {
    const double dx = in[0] - m_x, dy = in[1] - m_y;
    // This solves the two linear equations of Forward. With corner (10, 20) and edges along x and
    // y, m_k is -1 and the point (15, 27) gives (5, 7).
    out[0] = (dy * m_bx - dx * m_by) * m_k;
    out[1] = (dx * m_ay - dy * m_ax) * m_k;
    return true;
}

CToroidWarp::CToroidWarp(const CShapeOPPpointsTA& band, int32_t width)
    : m_cx(band.centre.x), m_cy(band.centre.y) {
    m_r0 = Length(band.axis1.x - m_cx, band.axis1.y - m_cy);
    const double r1 = Length(band.bandAxis1.x - m_cx, band.bandAxis1.y - m_cy);
    // The sign tells whether rows grow outward or inward from the first radius. As an integer it
    // makes the tests in Forward and Inverse agree; a difference below one pixel counts as inward.
    m_extent = int32_t(r1 - m_r0);
    m_a0 = std::atan2(band.start.y - m_cy, band.start.x - m_cx);
    const double a2 = std::atan2(band.end.y - m_cy, band.end.x - m_cx);
    // Swapping the operands measures the sweep as positive in either direction; the sign returns
    // with m_step below.
    double h = band.forward ? a2 - m_a0 : m_a0 - a2;
    if (h <= 0)
        h += kTurn;
    m_step = h / std::max(width, 1);
    if (!band.forward)
        m_step = -m_step;
}

bool CToroidWarp::Forward(int16_t out[2], const int16_t in[2]) const {
    const double radius = m_extent >= 1 ? m_r0 + in[1] : m_r0 - in[1];
    const double angle = m_a0 + in[0] * m_step;
    out[0] = int16_t(std::clamp(std::trunc(std::cos(angle) * radius + m_cx), -32768.0, 32767.0));
    out[1] = int16_t(std::clamp(std::trunc(std::sin(angle) * radius + m_cy), -32768.0, 32767.0));
    return true;
}

bool CToroidWarp::Inverse(double out[2], const double in[2]) const {
    double angle = std::atan2(in[1] - m_cy, in[0] - m_cx) - m_a0;
    if (m_step < 0)
        angle = -angle;
    // A point just before the start wraps to nearly a full turn instead of a negative column. If
    // 100 columns cover half a turn, it lands just under 200.
    if (angle < 0)
        angle += kTurn;
    // The angle is positive by now but the step may be negative, so the sign of the quotient is
    // dropped.
    out[0] = m_step != 0 ? std::fabs(angle / m_step) : 0.0;
    const double r = Length(in[0] - m_cx, in[1] - m_cy);
    out[1] = m_extent <= 0 ? m_r0 - r : r - m_r0;
    return true;
}

// The caller owns the returned object. The result is null for a missing region, another shape or a
// failed allocation, and width matters only for a band.
CShapeWarp* CreateOcrWarp(const CShapeOPPpoints* region, int32_t width) {
    if (!region)
        return nullptr;
    switch (region->GetType()) {
    case kShapeArcBand:
        return new (std::nothrow) CToroidWarp(static_cast<const CShapeOPPpointsTA&>(*region), width);
    case kShapeParallelogram:
    case kShapeRect: {
        CShapeOPPpointsPARA p;
        p.CopyConstructAlt(*region);
        return new (std::nothrow) CParallelogramWarp(p.corners[0], p.corners[1], p.corners[2]);
    }
    default:
        return nullptr;
    }
}
