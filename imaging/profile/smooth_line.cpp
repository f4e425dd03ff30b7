/*
 * Reads grey or colour values along segments and polylines, one pixel apart, by bilinear
 * interpolation in 1/2048-pixel fixed point. SampleBetween and SamplePolyline turn end points into
 * a start, a unit direction and a count, size the value and position arrays, and let SampleRun
 * fill both. A wide run may keep fewer samples than asked; the caller then trims both arrays so
 * that sample i still belongs to position i. The point look-ups read these positions back, so they
 * need a sampling call first. Colour stores three interleaved bytes per sample but one position.
 */
#include "imaging/profile/smooth_line.h"

#include "foundation/alarm/alarm.h"
#include "imaging/shape/straight_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Cuts towards zero: 1.5 becomes 3072.
int32_t Q11(float v) {
    return static_cast<int32_t>(2048.0f * v);
}

// Bilinear value with the position held inside the window, for runs that leave it; the
// neighbour beyond the last row or column is the pixel itself.
int ClampedSample(const uint8_t* base, int pitch, const CIntRect& w, int32_t x, int32_t y) {
    x = std::clamp<int32_t>(x, w.x0 * 2048, w.x1 * 2048);
    y = std::clamp<int32_t>(y, w.y0 * 2048, w.y1 * 2048);
    const int ix = x >> 11, iy = y >> 11;
    // On the last column or row the fraction and the neighbour offset are both zero, so nothing
    // past the window is read.
    const int fx = ix < w.x1 ? (x & 2047) : 0, fy = iy < w.y1 ? (y & 2047) : 0;
    const uint8_t* p = base + ix + static_cast<intptr_t>(pitch) * iy;
    const int right = ix < w.x1 ? 1 : 0;
    const int down = iy < w.y1 ? pitch : 0;
    // The four weights add up to 2^22, and 2097152 is half of that, for rounding: halfway between
    // 10 and 21 gives 16. The sum for value 255 still fits an int.
    return ((2048 - fy) * ((2048 - fx) * p[0] + fx * p[right]) +
            fy * ((2048 - fx) * p[down] + fx * p[down + right]) + 2097152) >>
           22;
}

// The upper bounds are exclusive because interpolation also reads the pixel to the right and the
// one below. 64-bit arguments let a far run end be tested without wrapping.
bool RunInside(const CIntRect& w, int64_t x, int64_t y) {
    return x >= int64_t{w.x0} * 2048 && x < int64_t{w.x1} * 2048 && y >= int64_t{w.y0} * 2048 &&
           y < int64_t{w.y1} * 2048;
}

struct CPlanes {
    const uint8_t* p[3] = {};
    int count = 0;
    // Returns false when the planes asked for are absent; grey uses the first entry alone.
    bool Set(const CSampleImage& image, bool colour) {
        if (colour) {
            if (!image.HasColour())
                return false;
            p[0] = CSampleImage::Base(image.redRows, image.window, image.pitch);
            p[1] = CSampleImage::Base(image.greenRows, image.window, image.pitch);
            p[2] = CSampleImage::Base(image.blueRows, image.window, image.pitch);
            count = 3;
        } else {
            if (!image.rows)
                return false;
            p[0] = image.GreyBase();
            count = 1;
        }
        return true;
    }
};

} // namespace

bool ISmoothLine::GetShapePointAt(float index, CShapePoint& point) const {
    double x, y;
    if (!GetSubPixelPoint(index, x, y))
        return false;
    point.Set(static_cast<float>(x), static_cast<float>(y));
    return true;
}

// The receiver's current size decides how many bytes are taken, so it must be sized beforehand.
// firstByte counts bytes, and a negative one acts as 0.
void ISmoothLine::CopySamples(const ISmoothLine& source, int firstByte) {
    const int n = GetSize();
    if (n == 0 || !Resize(n, false))
        return;
    // With 100 source bytes, firstByte 95 and n = 10, five bytes are copied and the other five
    // repeat byte 99. With nothing to copy the result is all zeros.
    const int available = std::clamp(source.GetSize() - std::max(firstByte, 0), 0, n);
    if (available > 0)
        std::memcpy(GetData(), source.GetData() + std::max(firstByte, 0), static_cast<size_t>(available));
    // A part that reaches the end of the whole profile repeats its last value.
    const unsigned char fill = available > 0 ? (*this)[available - 1] : 0;
    for (int i = available; i < n; ++i)
        (*this)[i] = fill;
}

// Writes up to n samples from sample index at onwards and returns how many were kept, or -1 when a
// plane is missing. The caller must have sized both arrays for at + n samples; (ux, uy) is one
// pixel step along the line.
int CSmoothLine::SampleRun(float xs, float ys, float ux, float uy, int n, const CSampleImage& image,
                           bool colour, int at) {
    CPlanes planes;
    if (!planes.Set(image, colour))
        return -1;
    const CIntRect& w = image.window;
    const int pitch = image.pitch;
    const int32_t dxq = Q11(ux), dyq = Q11(uy);
    unsigned char* values = GetData() + static_cast<size_t>(at) * planes.count;
    CQ11Point* pos = positions.GetData() + at;
    if (width <= 1) {
        const int32_t x0 = xs > 0 ? Q11(xs) : 0, y0 = ys > 0 ? Q11(ys) : 0;
        // The window is a rectangle and the run is straight, so if both ends lie inside, every
        // sample does. The end is computed with the same truncated steps that the loop below adds.
        const int64_t xe = x0 + int64_t{dxq} * (n - 1), ye = y0 + int64_t{dyq} * (n - 1);
        if (RunInside(w, x0, y0) && RunInside(w, xe, ye)) {
            if (colour)
                SampleBilinearRunRgb(values, x0, y0, dxq, dyq, n, planes.p[0], planes.p[1], planes.p[2],
                                     pitch, pos);
            else
                SampleBilinearRun(values, x0, y0, dxq, dyq, n, planes.p[0], pitch, pos);
            return n;
        }
        // The run leaves the image: read the nearest pixels inside, keep the true positions.
        int32_t x = x0, y = y0;
        for (int i = 0; i < n; ++i) {
            pos[i] = {x, y};
            for (int c = 0; c < planes.count; ++c)
                values[i * planes.count + c] =
                    static_cast<uint8_t>(ClampedSample(planes.p[c], pitch, w, x, y));
            x += dxq;
            y += dyq;
        }
        return n;
    }
    const float h = (width - 1) * 0.5f;
    // The averaged points must lie more than two pixels inside the window, which leaves room for
    // the interpolation neighbours.
    const int32_t xlo = (w.x0 + 2) * 2048, xhi = (w.x1 - 2) * 2048;
    const int32_t ylo = (w.y0 + 2) * 2048, yhi = (w.y1 - 2) * 2048;
    float x = xs, y = ys;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const int32_t X = Q11(x), Y = Q11(y);
        // Starts half the width to one side and steps across the line by (uy, -ux). For direction
        // (1, 0) and width 5, py runs from Y + 2 pixels to Y - 2.
        int32_t px = static_cast<int32_t>(X - 2048.0f * h * uy);
        int32_t py = static_cast<int32_t>(Y + 2048.0f * h * ux);
        int sum[3] = {0, 0, 0};
        int used = 0;
        for (int k = 0; k < width; ++k) {
            if (xlo < px && px < xhi && ylo < py && py < yhi) {
                for (int c = 0; c < planes.count; ++c)
                    sum[c] += SampleBilinear(px, py, pitch, planes.p[c]);
                ++used;
            }
            px += dyq;
            py -= dxq;
        }
        // The mean covers just the points inside the window, so samples near the border are not
        // darkened. A sample with none is dropped, and later ones close up, which is why kept and
        // not i indexes the arrays.
        if (used > 0) {
            for (int c = 0; c < planes.count; ++c)
                values[kept * planes.count + c] = static_cast<unsigned char>(sum[c] / used);
            pos[kept] = {X, Y};
            ++kept;
        }
        x += ux;
        y += uy;
    }
    return kept;
}

namespace {
// Twice the extent of a 16-bit image: ends beyond it give positions that leave the 32-bit
// 1/2048-pixel arithmetic of the sampler.
constexpr float kMaxCoordinate = 131072.0f;

bool WithinSampledRange(float v) {
    // Also false for a value that is not a number, since any comparison with it fails.
    return std::fabs(v) <= kMaxCoordinate;
}
} // namespace

bool CSmoothLine::SampleBetween(const CShapePoint& p, const CShapePoint& q, const CSampleImage& image,
                                int sampleWidth, float from, float to, bool colour) {
    // Stored before any check, because the width marks drawn later use it.
    width = std::max(sampleWidth, 1);
    // from and to are fractions of the way from p to q, so 0 and 1 give the whole segment.
    const float xs = (1 - from) * p.x + from * q.x, ys = (1 - from) * p.y + from * q.y;
    const float xe = (1 - to) * p.x + to * q.x, ye = (1 - to) * p.y + to * q.y;
    const float dx = xe - xs, dy = ye - ys;
    // Points of a damaged record (not a number, or far beyond any image) give no line to sample.
    if (!WithinSampledRange(xs) || !WithinSampledRange(ys) || !WithinSampledRange(xe) || !WithinSampledRange(ye))
        return false;
    const float length = std::sqrt(dx * dx + dy * dy);
    // Samples sit at whole pixels from the start: a length of 10.7 gives 11, at 0 to 10, and the
    // last 0.7 stays unsampled.
    const int n = static_cast<int>(length) + 1;
    const int planes = colour ? 3 : 1;
    if (!SetSize(n * planes, true) || !positions.SetSize(n, true))
        return false;
    // A segment of no length is one sample at its point.
    const float ux = length > 0 ? dx / length : 0.0f, uy = length > 0 ? dy / length : 0.0f;
    const int kept = SampleRun(xs, ys, ux, uy, n, image, colour, 0);
    if (kept < 0)
        return false;
    // Values and positions are cut together; otherwise later look-ups would pair a value with the
    // wrong point.
    if (kept < n && (!Resize(kept * planes, true) || !positions.Resize(kept, true)))
        return false;
    return true;
}

bool CSmoothLine::SampleSegment(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                                int sampleWidth) {
    return SampleBetween(p0, p1, image, sampleWidth, 0.0f, 1.0f, false);
}

bool CSmoothLine::SampleSegmentColor(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                                     int sampleWidth) {
    return SampleBetween(p0, p1, image, sampleWidth, 0.0f, 1.0f, true);
}

// The last argument is ignored: the profile always runs from the given fraction to the line's
// second point.
bool CSmoothLine::SampleLine(const CLine& line, const CSampleImage& image, int sampleWidth, float from,
                             float) {
    return SampleBetween(CShapePoint(line.first), CShapePoint(line.second), image, sampleWidth, from, 1.0f,
                         false);
}

bool CSmoothLine::SampleSegmentPart(const CShapePoint& p0, const CShapePoint& p1, const CSampleImage& image,
                                    int sampleWidth, float from, float to) {
    return SampleBetween(p0, p1, image, sampleWidth, from, to, false);
}

// Appends grey samples to those already held and does not empty the arrays itself. When it fails
// midway, samples of earlier segments remain. A single point succeeds without adding any.
bool CSmoothLine::SamplePolyline(const CShapePoint* points, int count, const CSampleImage& image,
                                 int sampleWidth, CAlarm* deadline) {
    width = std::max(sampleWidth, 1);
    if (!points || count <= 0 || !image.rows)
        return false;
    // Distance from the current vertex to the next sample, which keeps the one-pixel spacing
    // across corners. A first segment of 10.4 gives 11 samples and carries 0.6, so the next
    // segment starts 0.6 in.
    float carried = 0.0f;
    for (int i = 0; i + 1 < count; ++i) {
        if (deadline && deadline->IsExpired())
            return false;
        const float xs = points[i].x, ys = points[i].y;
        // As for a line: the points of a damaged record give no path to sample.
        if (!WithinSampledRange(xs) || !WithinSampledRange(ys) || !WithinSampledRange(points[i + 1].x) ||
            !WithinSampledRange(points[i + 1].y))
            return false;
        const float dx = points[i + 1].x - xs, dy = points[i + 1].y - ys;
        const float length = std::sqrt(dx * dx + dy * dy);
        // The segment ends before the next sample is due, so just the distance is used up: 0.6
        // carried over a length of 0.2 leaves 0.4. The small margin also keeps repeated points out
        // of the division by length.
        if (length < carried + 0.000001f) {
            carried -= length;
            continue;
        }
        const int n = static_cast<int>(length - carried) + 1;
        // One byte per sample here, so the position count is also the offset into the values.
        const int old = positions.GetSize();
        if (!Resize(old + n, false) || !positions.Resize(old + n, false))
            return false;
        const float ux = dx / length, uy = dy / length;
        const int kept = SampleRun(xs + carried * ux, ys + carried * uy, ux, uy, n, image, false, old);
        if (kept < 0)
            return false;
        if (kept < n && (!Resize(old + kept, true) || !positions.Resize(old + kept, true)))
            return false;
        // Uses n and not kept: dropped samples still take up their length of the path.
        carried = carried + n - length;
    }
    return true;
}

// An index past the end wraps round, so with 10 positions index 12 gives sample 2; this suits
// profiles extended by CopyProfileWrapped. The other look-ups refuse such an index.
bool CSmoothLine::GetSamplePoint(int index, CPackedPoint& point) const {
    const int n = positions.GetSize();
    if (index < 0 || n == 0) {
        point = CPackedPoint(0, 0);
        return false;
    }
    const CQ11Point& q = positions[index % n];
    point = CPackedPoint(static_cast<int>(q.x / 2048.0 + 0.5), static_cast<int>(q.y / 2048.0 + 0.5));
    return true;
}

bool CSmoothLine::GetSubPixelPoint(float index, double& x, double& y) const {
    const int n = positions.GetSize();
    const int k = static_cast<int>(index);
    if (k < 0 || k > n - 1) {
        x = y = 0.0;
        return false;
    }
    // The last sample has no successor to blend with, so any fraction beyond it is ignored.
    if (k == n - 1) {
        x = positions[k].x / 2048.0;
        y = positions[k].y / 2048.0;
        return true;
    }
    // Index 2.25 takes three quarters of sample 2 and one quarter of sample 3.
    const float f = index - k;
    x = (f * positions[k + 1].x + (1 - f) * positions[k].x) / 2048.0;
    y = (f * positions[k + 1].y + (1 - f) * positions[k].y) / 2048.0;
    return true;
}

bool CSmoothLine::GetSamplePointD(int index, double& x, double& y) const {
    if (index < 0 || index >= positions.GetSize()) {
        x = y = 0.0;
        return false;
    }
    x = positions[index].x / 2048.0;
    y = positions[index].y / 2048.0;
    return true;
}

bool CSmoothLine::GetSampleShapePoint(int index, CShapePoint& point) const {
    double x, y;
    if (!GetSamplePointD(index, x, y))
        return false;
    point.Set(static_cast<float>(x), static_cast<float>(y));
    return true;
}

// values needs one entry per position, at least up to index, and level should lie between the two
// values for the point to fall between the samples. With 100, 140 and level 110, f is 0.25.
bool CSmoothLine::GetCrossingPoint(int index, const unsigned char* values, int level, double& x,
                                   double& y) const {
    if (!values || index < 1 || index >= positions.GetSize())
        return false;
    const int a = values[index - 1], b = values[index];
    // Equal values cross nowhere in between: the earlier sample stands for the crossing.
    const float f =
        a == b ? 0.0f : std::fabs(static_cast<float>(a - level)) / std::fabs(static_cast<float>(a - b));
    const double xa = positions[index - 1].x / 2048.0, ya = positions[index - 1].y / 2048.0;
    x = xa + f * (positions[index].x / 2048.0 - xa);
    y = ya + f * (positions[index].y / 2048.0 - ya);
    return true;
}

// Sizes the values alone and samples nothing; CopySamples can then fill them from a whole profile.
// For a segment 100 long, from 0.25 to 0.5 gives 26 samples and firstIndex 26. firstIndex counts
// samples, even in colour.
bool CSmoothLine::ResizeForSegmentPart(const CShapePoint& p0, const CShapePoint& p1, int& firstIndex,
                                       float from, float to, bool colour) {
    const CShapePoint sa((1 - from) * p0.x + from * p1.x, (1 - from) * p0.y + from * p1.y);
    const CShapePoint sb((1 - to) * p0.x + to * p1.x, (1 - to) * p0.y + to * p1.y);
    const int n = static_cast<int>(sb.Distance(sa)) + 1;
    firstIndex = static_cast<int>(sa.Distance(p0)) + 1;
    return SetSize(colour ? 3 * n : n, true);
}

// Appends the first n bytes again so that a closed profile can be read past its seam: a b c d with
// n = 2 becomes a b c d a b. Larger n goes round again. Positions are left as they are.
void CSmoothLine::CopyProfileWrapped(const CSmoothLine& source, int n) {
    const CZorArray<unsigned char> values(source); // keeps the source's bytes if source is this
    const int count = values.GetSize();
    if (count == 0 || n < 0)
        return;
    if (!SetSize(count + n, true))
        return;
    for (int i = 0; i < count + n; ++i)
        (*this)[i] = values[i % count];
}

bool CSmoothLine::SampleSegment(const CShapeOPPpointsLS& segment, const CSampleImage& image,
                                int sampleWidth) {
    return SampleSegment(segment.point1, segment.point2, image, sampleWidth);
}

bool CSmoothLine::SampleSegmentColor(const CShapeOPPpointsLS& segment, const CSampleImage& image,
                                     int sampleWidth) {
    return SampleSegmentColor(segment.point1, segment.point2, image, sampleWidth);
}

bool CSmoothLine::SamplePolyline(const CShapeOPPpointsPL& path, const CSampleImage& image, int sampleWidth,
                                 CAlarm* deadline) {
    // A path without points passes null on, which the other overload turns down.
    return SamplePolyline(path.points.get(), path.count, image, sampleWidth, deadline);
}
