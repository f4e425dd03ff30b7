// Arc profiles of CSmoothLine and the arc geometry they need.

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/arc_chain.h"
#include "imaging/pixel/pixel_math.h"
#include "imaging/profile/smooth_line.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr float kTwoPi = 6.2831855f;

// The arc as an ellipse with axes along u, radii r1 and r2, about the centre.
struct CArcFrame {
    // Angles are measured from the first axis, not from the image's x axis, so only positions and
    // tangents are rotated later. A first axis of almost no length leaves u at (1, 0).
    explicit CArcFrame(const CProfileArc& arc) : c(arc.centre) {
        const CShapePoint a1 = arc.axis1.Difference(c);
        r1 = a1.Length();
        r2 = arc.axis2.Difference(c).Length();
        if (r1 > 0.000001f) {
            ux = a1.x / r1;
            uy = a1.y / r1;
        }
        // No rotation is needed only when the first axis points along +x. An axis along -x also
        // has uy near zero but means a half turn, hence the second test.
        rotate = std::fabs(uy) > 0.00001f || ux < -0.99999f;
        s = arc.forward ? 1.0f : -1.0f;
        startAngle = AngleOf(arc.start, a1);
        endAngle = AngleOf(arc.end, a1);
        sweep = ArcSweep(startAngle, endAngle, arc.forward);
    }
    // Cross and dot product share the factor |a1||d|, so atan2 needs no normalising. A point on
    // the centre has no direction and reads as angle 0.
    float AngleOf(const CShapePoint& q, const CShapePoint& a1) const {
        const CShapePoint d = q.Difference(c);
        if (d.Length() <= 0.000001f)
            return 0.0f;
        return std::atan2(a1.Cross(d), a1.Dot(d));
    }
    // Ellipse parameter of a polar angle; a degenerate first axis counts as a circle.
    float Parameter(float theta) const {
        // The point at parameter t is (r1 cos t, r2 sin t), so tan t is tan theta times r1 / r2.
        // With radii 10 and 5, 45 degrees gives atan2(0.707, 0.354), about 63.4 degrees, whose
        // point (4.47, 4.47) lies at 45 degrees again.
        const float ratio = r1 > 0.000001f ? r2 / r1 : 1.0f;
        return std::atan2(std::sin(theta), ratio * std::cos(theta));
    }
    // Point and unit-ish tangent at parameter t, in image coordinates.
    void At(float t, float& px, float& py, float& tx, float& ty) const {
        float x = r1 * std::cos(t), y = r2 * std::sin(t);
        tx = -r1 * std::sin(t);
        ty = r2 * std::cos(t);
        // Dividing by a whole-number root leaves the length only near one; the floor of 1 avoids
        // dividing by zero where the derivative vanishes.
        const int k = std::max(IntSqrt(static_cast<int>(tx * tx + ty * ty)), 1);
        tx /= static_cast<float>(k);
        ty /= static_cast<float>(k);
        if (rotate) {
            const float rx = x * ux - y * uy, ry = x * uy + y * ux;
            x = rx;
            y = ry;
            const float rtx = tx * ux - ty * uy, rty = tx * uy + ty * ux;
            tx = rtx;
            ty = rty;
        }
        px = c.x + x;
        py = c.y + y;
    }
    // Parameter step of about one pixel of arc length.
    float Step(float t) const {
        // The derivative's length is pixels of arc per unit of t, so its inverse moves about one
        // pixel: near 0.01 on a circle of radius 100.
        const float tx = -r1 * std::sin(t), ty = r2 * std::cos(t);
        return s / static_cast<float>(std::max(IntSqrt(static_cast<int>(tx * tx + ty * ty)), 1));
    }

    CShapePoint c;
    float r1 = 0, r2 = 0, ux = 1, uy = 0, s = 1;
    bool rotate = false;
    float startAngle = 0, endAngle = 0, sweep = 0;
};

} // namespace

// For ends in (-pi, pi] the result lies in (0, 2 pi]; equal ends mean a whole turn. From 3.0 to
// -3.0 the end becomes 3.283, so the sweep is 0.283 forward and -0.283 + 6.283 = 6.0 backward.
float ArcSweep(float start, float end, bool forward) {
    while (start < 0)
        start += kTwoPi;
    while (end < 0)
        end += kTwoPi;
    float sweep = forward ? end - start : start - end;
    if (sweep <= 0)
        sweep += kTwoPi;
    return sweep;
}

// The angle is the true direction from the centre, not the ellipse parameter. Radii 10 and 5 at 90
// degrees give sqrt(2500 / 100) = 5.
float EllipseRadiusAtAngle(float r1, float r2, float angle) {
    if (r1 == r2)
        return r1;
    if (r1 == 0 && r2 == 0)
        return 0;
    const float s = std::sin(angle), c = std::cos(angle);
    return std::sqrt(r1 * r1 * r2 * r2 / (r1 * r1 * s * s + r2 * r2 * c * c));
}

// Simpson's rule over sqrt(1 + slope squared), where g is the semi-axis along the integration
// variable and l the other. The integrand grows without limit near the ends of that axis, which is
// why GetEllipticalArcLength changes axis from octant to octant.
float IntegrateEllipseArc(float g, float l, int centre, int from, int to) {
    const int16_t v0 = static_cast<int16_t>(from - centre);
    const float span = static_cast<float>(static_cast<int16_t>(to - centre) - v0);
    int m = 20;
    // Takes the fewest interval pairs that bring the nodes under 5 pixels apart, at most 20. A
    // span of 37 tries 18.5, 9.25 and 6.17, then stops at 4.625 with m = 4.
    for (int k = 1; k <= 20; ++k) {
        if (std::fabs(span / (2 * k)) < 5) {
            m = k;
            break;
        }
    }
    const float e = span / (2 * m);
    const float ratio = g != 0 ? (l * l) / (g * g) : 0.0f;
    float sum = 0.0f;
    for (int j = 0; j <= 2 * m; ++j) {
        const float v = v0 + j * e;
        if (v == g)
            continue; // the integrand's pole
        const float term = std::sqrt(1 + v * v * ratio / (g * g - v * v));
        if (!std::isfinite(term))
            continue; // a point beyond the ellipse adds no length
        const float weight = (j == 0 || j == 2 * m) ? 0.33333f : (j % 2 ? 1.33333f : 0.66667f);
        sum += e * weight * term;
    }
    return std::fabs(sum);
}

// Cuts the ellipse at its four diagonal points and integrates each piece along the axis on which
// its slope stays finite. Coinciding a and b give length 0, whereas ArcSweep takes equal ends as a
// whole turn.
float GetEllipticalArcLength(const CProfileArc& arc, CPackedPoint a, CPackedPoint b) {
    const CArcFrame f(arc);
    const CShapePoint a1 = arc.axis1.Difference(arc.centre);
    const float thetaA = f.AngleOf(CShapePoint(a), a1);
    const float thetaB = f.AngleOf(CShapePoint(b), a1);
    const int bx = static_cast<int>(arc.centre.x), cy = static_cast<int>(arc.centre.y);
    int ax = a.x, ay = a.y, ex = b.x, ey = b.y;
    if (f.rotate) {
        // Turns a pixel into the ellipse's own axes about the truncated centre. Both results are
        // computed before either argument is overwritten.
        auto toFrame = [&](int& x, int& y) {
            const float fx = bx + (x - bx) * f.ux + (y - cy) * f.uy + 0.5f;
            const float fy = cy + (y - cy) * f.ux - (x - bx) * f.uy + 0.5f;
            x = static_cast<int>(fx);
            y = static_cast<int>(fy);
        };
        toFrame(ax, ay);
        toFrame(ex, ey);
    }
    const float r1 = f.r1, r2 = f.r2;
    // The polar radius at 45 degrees, where sine and cosine squared are both one half; h is its
    // component along either axis.
    const float r45 = (r1 * r1 + r2 * r2) > 0 ? std::sqrt(2 * r1 * r1 * r2 * r2 / (r1 * r1 + r2 * r2)) : 0.0f;
    const int h = static_cast<int>(r45 * 0.707107f + 0.5f);
    int px[8], py[8];
    // Corner k ends octant k and starts octant k + 1 in the running direction. The octant index
    // can reach 8 after the wrap below, so corner 7 is the last one read.
    for (int k = 0; k < 8; ++k) {
        const int q = k % 4;
        px[k] = (q == 0 || q == 3) ? bx + h : bx - h;
        const bool upper = q < 2;
        py[k] = (upper == arc.forward) ? cy + h : cy - h;
    }
    float da = thetaA * 180.0f / 3.14159265f, db = thetaB * 180.0f / 3.14159265f;
    // Makes both angles grow in the running direction: for a backward arc 30 becomes 330 and -30
    // becomes 30, matching the mirrored corners.
    if (arc.forward) {
        if (da < 0)
            da += 360;
        if (db < 0)
            db += 360;
    } else {
        da = da > 0 ? 360 - da : -da;
        db = db > 0 ? 360 - db : -db;
    }
    auto octant = [](float d) {
        const float limits[4] = {45, 135, 225, 315};
        for (int k = 0; k < 4; ++k)
            if (d <= limits[k])
                return k;
        return 4;
    };
    const int i = octant(da);
    int j = octant(db);
    // An end behind the start belongs to the next turn: 300 to 20 degrees gives octants 3 and 4.
    // The second test catches the same octant, as in 100 to 50, which becomes 1 to 5.
    if (j < i || da > db)
        j += 4;
    // Odd octants run along x, even ones along y.
    auto piece = [&](int oct, int fx, int fy, int tx, int ty) {
        return oct % 2 ? IntegrateEllipseArc(r1, r2, bx, fx, tx) : IntegrateEllipseArc(r2, r1, cy, fy, ty);
    };
    float length;
    if (i == j) {
        length = piece(i, ax, ay, ex, ey);
    } else {
        length = piece(i, ax, ay, px[i], py[i]);
        for (int k = i; k <= j - 2; ++k)
            length += piece(k + 1, px[k], py[k], px[k + 1], py[k + 1]);
        length += piece(j, px[j - 1], py[j - 1], ex, ey);
    }
    return length;
}

// Walks the ellipse parameter in steps of about a pixel and averages the samples taken across the
// tangent at each point. Colour samples are interleaved, with one position for each triple. When
// the deadline ends the walk, the buffers still have their working size and hold no finished
// profile.
bool CSmoothLine::SampleArc(const CProfileArc& arc, const CSampleImage& image, int sampleWidth,
                            CAlarm* deadline, float from, float to, bool colour) {
    width = std::max(sampleWidth, 1);
    const float h = (width - 1) * 0.5f;
    const int planes = colour ? 3 : 1;
    const uint8_t* base[3];
    if (colour) {
        if (!image.HasColour())
            return false;
        base[0] = CSampleImage::Base(image.redRows, image.window, image.pitch);
        base[1] = CSampleImage::Base(image.greenRows, image.window, image.pitch);
        base[2] = CSampleImage::Base(image.blueRows, image.window, image.pitch);
    } else {
        if (!image.rows)
            return false;
        base[0] = image.GreyBase();
    }
    const CIntRect& w = image.window;
    const int pitch = image.pitch;
    // The margin keeps all four pixels of a bilinear sample inside the window. For columns 0 to 99
    // the accepted base pixels are 2 to 96.
    const int32_t xlo = (w.x0 + 2) * 2048, xhi = (w.x1 - 2) * 2048;
    const int32_t ylo = (w.y0 + 2) * 2048, yhi = (w.y1 - 2) * 2048;
    // The floor of 16 keeps the capacity positive, so that doubling it later makes room.
    int capacity = std::max(4 * ((w.x1 - w.x0) + (w.y1 - w.y0)), 16);
    if (!SetSize(capacity * planes, true) || !positions.SetSize(capacity, true))
        return false;

    const CArcFrame f(arc);
    const float thetaA = f.startAngle + f.s * f.sweep * from;
    const float thetaB = f.startAngle + f.s * f.sweep * to;
    const float tb = f.Parameter(thetaB);
    // The parameter span in the running direction, within one turn. Both ends are reduced to
    // (-pi, pi] independently, so ends that meet at the cut may come out a whole turn apart:
    // the span follows the angle span (the parameter keeps the half-turns of the angle).
    float span = f.s * (tb - f.Parameter(thetaA));
    while (span < 0.00001f)
        span += kTwoPi;
    while (span >= kTwoPi + 0.00001f)
        span -= kTwoPi;
    const float angleSpan = f.sweep * std::fabs(to - from);
    // On a full circle a rounded span of 0.00002 is lifted to a whole turn. With from equal to to,
    // the span of 0 has just become a whole turn and is put back to 0, giving no samples.
    if (angleSpan > kTwoPi / 2 && span < kTwoPi / 2)
        span += kTwoPi;
    else if (angleSpan < kTwoPi / 2 && span > kTwoPi / 2 + 0.5f)
        span = 0;
    float t = tb - f.s * span;

    int count = 0;
    // The end parameter itself is not sampled, so a closed arc does not repeat its first point.
    while (f.s > 0 ? t < tb : t > tb) {
        if (deadline && deadline->IsExpired())
            return false;
        float px, py, tx, ty;
        f.At(t, px, py, tx, ty);
        // The step must come before the skip below; otherwise a point outside the window would be
        // tried forever.
        t += f.Step(t);
        const int32_t X = static_cast<int32_t>(2048 * px), Y = static_cast<int32_t>(2048 * py);
        const int32_t TX = static_cast<int32_t>(2048 * tx), TY = static_cast<int32_t>(2048 * ty);
        // Starts half the width to one side along the normal and crosses over in unit steps: width
        // 3 samples at offsets -1, 0 and 1.
        int32_t qx = static_cast<int32_t>(X - TY * h), qy = static_cast<int32_t>(Y + TX * h);
        int sum[3] = {0, 0, 0};
        int used = 0;
        for (int k = 0; k < width; ++k) {
            if (xlo < qx && qx < xhi && ylo < qy && qy < yhi) {
                for (int c = 0; c < planes; ++c)
                    sum[c] += SampleBilinear(qx, qy, pitch, base[c]);
                ++used;
            }
            qx += TY;
            qy -= TX;
        }
        // A point with no sample inside the window gets no entry, so the index alone does not tell
        // the place on the arc; positions does.
        if (used == 0)
            continue;
        if (count == capacity) { // a long arc outgrows the window-sized estimate: grow
            capacity *= 2;
            if (!Resize(capacity * planes, false) || !positions.Resize(capacity, false))
                return false;
        }
        for (int c = 0; c < planes; ++c)
            (*this)[count * planes + c] = static_cast<unsigned char>(sum[c] / used);
        positions[count] = {X, Y};
        ++count;
    }
    return Resize(count * planes, true) && positions.Resize(count, true);
}

// Takes one grey sample per chain code, before making the code's move, so positions fall on whole
// pixels.
bool CSmoothLine::SampleArcChain(const CProfileArc& arc, const CSampleImage& image, int sampleWidth) {
    width = std::max(sampleWidth, 1);
    if (!image.rows)
        return false;
    CArcPoints points;
    points.centre = arc.centre.ToPacked();
    points.axisEnd1 = arc.axis1.ToPacked();
    points.axisEnd2 = arc.axis2.ToPacked();
    points.start = arc.start.ToPacked();
    points.end = arc.end.ToPacked();
    std::unique_ptr<uint8_t[]> chain;
    CPackedPoint pixel;
    int n = TraceArc(points, chain, arc.forward ? 1 : -1, pixel);
    // A closed arc should begin at its given start point. If the rotation yields nothing, the
    // chain keeps the start it was traced with.
    if (n > 0 && points.start == points.end) {
        std::unique_ptr<uint8_t[]> rotated;
        CPackedPoint start = pixel;
        if (RotateChainToStart(points, n, chain.get(), rotated, start, true) && rotated) {
            chain = std::move(rotated);
            pixel = start;
        }
    }
    if (n <= 0)
        return false;
    if (!SetSize(n, true) || !positions.SetSize(n, true))
        return false;
    static const int kDx[9] = {1, 1, 0, -1, -1, -1, 0, 1, 0};
    static const int kDy[9] = {0, 1, 1, 1, 0, -1, -1, -1, 0};
    const CIntRect& w = image.window;
    const int wide = width;
    // An even width puts the extra pixel on the first side: width 4 gives 2 + 1 + 1 pixels, width
    // 3 gives 1 + 1 + 1.
    const int runA = static_cast<int>((wide - 1) * 0.5f + 0.5f), runB = static_cast<int>((wide - 1) * 0.5f);
    // Pixels are read through the row table and only inside the window: the chain of an arc
    // near the edge may itself leave the image.
    auto pixelAt = [&](int x, int y, int& sum) {
        if (x < w.x0 || x > w.x1 || y < w.y0 || y > w.y1)
            return false;
        sum += image.rows[y][x];
        return true;
    };
    int x = pixel.x, y = pixel.y;
    for (int i = 0; i < n; ++i) {
        const int code = std::clamp<int>(chain[i], 0, 8);
        int sum = 0, used = 0;
        used += pixelAt(x, y, sum);
        if (wide > 1) {
            // Two codes further or back is a quarter turn. Code 8 makes no move and borrows the
            // sides of code 0.
            const int side1 = code == 8 ? 6 : (code + 6) % 8, side2 = code == 8 ? 2 : (code + 2) % 8;
            for (int k = 1; k <= runA; ++k)
                used += pixelAt(x + k * kDx[side1], y + k * kDy[side1], sum);
            for (int k = 1; k <= runB; ++k)
                used += pixelAt(x + k * kDx[side2], y + k * kDy[side2], sum);
        }
        (*this)[i] = static_cast<unsigned char>(used ? sum / used : 0);
        // The entry is kept even with no pixel inside the window, where it reads 0, so index i
        // stays in step with the chain.
        positions[i] = {x * 2048, y * 2048};
        x += kDx[code];
        y += kDy[code];
    }
    return true;
}

// Finds the part in an existing whole profile by the samples nearest to its two ends, then sizes
// this buffer for samples first to end - 1. It copies no values and leaves positions alone.
bool CSmoothLine::ResizeForArcPart(const CProfileArc& arc, int& firstIndex, float from, float to,
                                   const CSmoothLine& whole, bool colour) {
    const CArcFrame f(arc);
    // The frame's angles start at the first axis, so its direction is added back to get image
    // coordinates.
    const float phi = arc.axis1.Difference(arc.centre).Angle();
    const float thetaA = f.startAngle + f.s * f.sweep * from;
    const float thetaB = f.startAngle + f.s * f.sweep * to;
    const float cx = static_cast<float>(static_cast<int>(arc.centre.x));
    const float cy = static_cast<float>(static_cast<int>(arc.centre.y));
    const float ra = EllipseRadiusAtAngle(f.r1, f.r2, thetaA), rb = EllipseRadiusAtAngle(f.r1, f.r2, thetaB);
    const float ax = (cx + ra * std::cos(thetaA + phi)) * 2048,
                ay = (cy + ra * std::sin(thetaA + phi)) * 2048;
    const float bx = (cx + rb * std::cos(thetaB + phi)) * 2048,
                by = (cy + rb * std::sin(thetaB + phi)) * 2048;
    const int count = whole.GetSampleCount();
    int first = 0, end = count;
    if (count >= 2) {
        auto nearest = [&](float px, float py) {
            int best = 0;
            float bestD = 0;
            for (int i = 0; i < count; ++i) {
                const float dx = whole.positions[i].x - px, dy = whole.positions[i].y - py;
                const float d = dx * dx + dy * dy;
                if (i == 0 || d < bestD) {
                    bestD = d;
                    best = i;
                }
            }
            return best;
        };
        first = nearest(ax, ay);
        end = nearest(bx, by);
        // Both ends nearest to sample 0 is read as the whole closed profile, not as an empty part.
        if (first == 0 && end == 0)
            end = count;
    }
    firstIndex = first;
    // A part crossing the start of the whole profile gets no samples.
    const int n = std::max(end - first, 0);
    return SetSize(colour ? 3 * n : n, true);
}
