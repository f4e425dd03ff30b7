#include "imaging/geometry/arc_chain.h"

#include "imaging/geometry/chain_code.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

int64_t Abs64(int64_t v) {
    return v < 0 ? -v : v;
}

int Sign(double v) {
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

int RoundHalfAway(double v) {
    return static_cast<int>(std::lround(v));
}

// Pixels of a trace with the clean-ups that keep it a thin 8-connected curve: repeats dropped,
// gaps bridged and square corners (two square steps at a right angle, where one diagonal step
// does) removed. The first pixel is never removed.
class PixelPath {
public:
    void Push(int x, int y) {
        if (!px.empty()) {
            // Bridge a gap one pixel at a time, diagonally first.
            while (std::max(std::abs(x - px.back().x), std::abs(y - px.back().y)) > 1)
                Add(px.back().x + Sign(x - px.back().x), px.back().y + Sign(y - px.back().y));
        }
        Add(x, y);
    }

    struct P {
        int x, y;
    };
    std::vector<P> px;

private:
    void Add(int x, int y) {
        while (true) {
            if (!px.empty() && px.back().x == x && px.back().y == y)
                return;
            const size_t n = px.size();
            if (n < 2) // px[0] stays
                break;
            const P& a = px[n - 2];
            const P& b = px[n - 1];
            const bool squareA = a.x == b.x || a.y == b.y, squareC = b.x == x || b.y == y;
            if (squareA && squareC && std::abs(a.x - x) == 1 && std::abs(a.y - y) == 1) {
                px.pop_back(); // square corner
                continue;
            }
            break;
        }
        px.push_back({x, y});
    }
};

// Trace of the whole ellipse u cos t + w sin t (relative to its centre, cross(u, w) > 0 so that t
// runs clockwise on the screen) from u back to u. Each piece of the ellipse between points where
// the tangent is diagonal is digitised along its major axis: in an arc flatter than the diagonal every column
// gets the pixel nearest to where the curve crosses it, in a steeper arc every row. The crossings are solved
// on the arc's own branch of the conic, so thin ellipses whose two sides pass within a pixel of each other
// never confuse one side with the other, and the octant follows the curve rather than the pixel. Only the
// half from u to -u is traced; the other half is its reflection through the centre, which keeps the trace
// symmetric as the full-ellipse region expects.
int TraceEllipse(int64_t ux, int64_t uy, int64_t wx, int64_t wy, uint8_t* out, int capacity) {
    const double Ux = double(ux), Uy = double(uy), Wx = double(wx), Wy = double(wy);
    // Conic A x^2 + B x y + C y^2 + F = 0 of the same ellipse.
    const double A = Uy * Uy + Wy * Wy, B = -2.0 * (Ux * Uy + Wx * Wy), C = Ux * Ux + Wx * Wx;
    const double m = Ux * Wy - Uy * Wx, F = -m * m;
    auto at = [&](double t, double& x, double& y) {
        x = Ux * std::cos(t) + Wx * std::sin(t);
        y = Uy * std::cos(t) + Wy * std::sin(t);
    };
    // Tangent -u sin t + w cos t is diagonal where tan t = (wx -+ wy) / (ux -+ uy).
    double cuts[4];
    int nCuts = 0;
    cuts[nCuts++] = 0.0;
    for (int sgn : {-1, 1}) {
        const double num = Wx + sgn * Wy, den = Ux + sgn * Uy;
        double t = std::atan2(num, den); // in (-pi, pi]; the solution repeats every pi
        if (t < 0)
            t += kPi;
        if (t > 0 && t < kPi)
            cuts[nCuts++] = t;
    }
    // At most three cuts: an insertion sort (std::sort's unrolled paths make g++ see reads past them).
    for (int i = 1; i < nCuts; ++i)
        for (int j = i; j > 0 && cuts[j] < cuts[j - 1]; --j)
            std::swap(cuts[j], cuts[j - 1]);
    cuts[nCuts] = kPi;

    PixelPath path;
    path.px.reserve(static_cast<size_t>(capacity / 2 + 4));
    path.Push(int(ux), int(uy));
    for (int k = 0; k < nCuts; ++k) {
        const double ta = cuts[k], tb = cuts[k + 1];
        if (tb <= ta)
            continue;
        const double tm = 0.5 * (ta + tb);
        const double tx = -Ux * std::sin(tm) + Wx * std::cos(tm), ty = -Uy * std::sin(tm) + Wy * std::cos(tm);
        const bool byColumns = std::fabs(tx) >= std::fabs(ty);
        double xa, ya, xb, yb, xm, ym;
        at(ta, xa, ya);
        at(tb, xb, yb);
        at(tm, xm, ym);
        // Along the major axis from a to b; the minor coordinate is the root on this arc's side:
        // the partial derivative of the conic across the arc keeps its sign (mg) over the arc.
        const double a = byColumns ? xa : ya, b = byColumns ? xb : yb;
        const double p2 = byColumns ? C : A; // coefficient of the minor coordinate squared
        const double p1 = B;                 // times major times minor
        const double p0 = byColumns ? A : C; // of the major coordinate squared
        const double mg = byColumns ? B * xm + 2 * C * ym : 2 * A * xm + B * ym;
        const double side = mg >= 0 ? 1.0 : -1.0;
        const int step = b >= a ? 1 : -1;
        const int first = step > 0 ? int(std::ceil(a - 1e-9)) : int(std::floor(a + 1e-9));
        const int last = step > 0 ? int(std::floor(b + 1e-9)) : int(std::ceil(b - 1e-9));
        for (int j = first; step > 0 ? j <= last : j >= last; j += step) {
            const double d = p1 * p1 * j * j - 4.0 * p2 * (p0 * j * j + F);
            const double root = std::sqrt(d > 0 ? d : 0.0);
            const double minor = (-p1 * j + side * root) / (2.0 * p2);
            const double other = (-p1 * j - side * root) / (2.0 * p2);
            int r = RoundHalfAway(minor);
            // Where the ellipse is thinner than a pixel both sides would take the same pixel and
            // the trace would have to step straight back at the tip: each side then takes the
            // pixel just outside the curve instead.
            if (RoundHalfAway(other) == r)
                r = minor < other ? int(std::floor(minor)) : int(std::ceil(minor));
            if (byColumns)
                path.Push(j, r);
            else
                path.Push(r, j);
            if (path.px.size() * 2 + 2 > static_cast<size_t>(capacity))
                return 0;
        }
    }
    path.Push(int(-ux), int(-uy));
    const auto& px = path.px;
    const int half = static_cast<int>(px.size()) - 1;
    if (half <= 0 || 2 * half + 1 > capacity)
        return 0; // outgrew its capacity: dropped, not truncated
    for (int i = 0; i < half; ++i) {
        const int dx = px[i + 1].x - px[i].x, dy = px[i + 1].y - px[i].y;
        int code = 0;
        while (kChainDx[code] != dx || kChainDy[code] != dy)
            ++code;
        out[i] = static_cast<uint8_t>(code);
        out[half + i] = static_cast<uint8_t>(code ^ 4);
    }
    out[2 * half] = kChainEnd;
    return 2 * half + 1;
}

int64_t Cross(CPackedPoint a, CPackedPoint b) {
    return int64_t(a.x) * b.y - int64_t(a.y) * b.x;
}

CPackedPoint Diff(CPackedPoint a, CPackedPoint b) {
    return CPackedPoint(a.x - b.x, a.y - b.y);
}

} // namespace

int FindChainCrossing(const CArcPoints& arc, const uint8_t* chain, int length, CPackedPoint target,
                      CPackedPoint& pixel, int sense) {
    pixel = arc.axisEnd1;
    const int codes = length - 1;
    if (target == arc.centre || codes <= 0)
        return 0;
    int64_t dx = target.x - arc.centre.x, dy = target.y - arc.centre.y;
    if (sense == -1) {
        dx = -dx;
        dy = -dy;
    }
    int64_t s = int64_t(arc.axisEnd1.x - arc.centre.x) * dy - int64_t(arc.axisEnd1.y - arc.centre.y) * dx;
    int x = arc.axisEnd1.x, y = arc.axisEnd1.y;
    int pos = 0;
    auto take = [&]() {
        const int c = chain[pos];
        s += kChainDx[c] * dy - kChainDy[c] * dx;
        x += kChainDx[c];
        y += kChainDy[c];
        pos = (pos + 1) % codes;
    };
    // Bounded walk: a closed chain around the centre crosses the ray within two turns.
    int budget = 2 * codes + 2;
    while (s <= 0 && budget-- > 0)
        take();
    do
        take();
    while (s > 0 && budget-- > 0);
    pixel = CPackedPoint(x, y);
    return pos;
}

int CutArcChain(const CArcPoints& arc, std::unique_ptr<uint8_t[]>& chain, int length,
                CPackedPoint& startPixel, int sense) {
    CPackedPoint endPixel;
    const int p = FindChainCrossing(arc, chain.get(), length, arc.start, startPixel, sense);
    const int q = FindChainCrossing(arc, chain.get(), length, arc.end, endPixel, sense);
    const int codes = length - 1;
    const int n = p < q ? q - p : codes - p + q;
    std::unique_ptr<uint8_t[]> cut(new (std::nothrow) uint8_t[n + 1]);
    if (!cut)
        return 0;
    for (int i = 0; i < n; ++i)
        cut[i] = chain[(p + i) % codes];
    cut[n] = kChainEnd;
    chain = std::move(cut);
    return n + 1;
}

int TraceArc(const CArcPoints& arc, std::unique_ptr<uint8_t[]>& chain, int direction,
             CPackedPoint& startPixel) {
    chain.reset();
    const CPackedPoint u = Diff(arc.axisEnd1, arc.centre), v = Diff(arc.axisEnd2, arc.centre);
    const int64_t ux = u.x, uy = u.y, vx = v.x, vy = v.y;
    const int64_t m = ux * vy - uy * vx;
    if ((Abs64(ux) <= 1 && Abs64(uy) <= 1) || (Abs64(vx) <= 1 && Abs64(vy) <= 1) || m == 0)
        return 0;
    const int64_t ry = Abs64(uy - vy) > Abs64(uy + vy) ? Abs64(uy - vy) : Abs64(uy + vy);
    const int64_t rx = Abs64(ux + vx) > Abs64(ux - vx) ? Abs64(ux + vx) : Abs64(ux - vx);
    const int64_t capacity = 4 * (ry + rx) + 1;
    if (capacity > 0x7FFFFFF)
        return 0;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
    if (!buffer)
        return 0;
    // Traced clockwise on the screen: the second axis is flipped when it lies anticlockwise.
    int length = m > 0 ? TraceEllipse(ux, uy, vx, vy, buffer.get(), static_cast<int>(capacity))
                       : TraceEllipse(ux, uy, -vx, -vy, buffer.get(), static_cast<int>(capacity));
    if (length == 0)
        return 0;
    const bool reverse = direction == -1 || (direction == 0 && m < 0);
    if (reverse)
        ReverseDirectionChain(length, buffer.get());
    chain = std::move(buffer);
    startPixel = arc.axisEnd1;
    if (arc.start == arc.end)
        return length;
    length = CutArcChain(arc, chain, length, startPixel, reverse ? -1 : 1);
    if (length == 0)
        chain.reset();
    return length;
}

int ArcStepArray(const CArcPoints& arc, int direction, CPackedPoint& startPixel, CZorArray<int>& steps,
                 int stride, CIntRect& rect) {
    std::unique_ptr<uint8_t[]> chain;
    const int length = TraceArc(arc, chain, direction, startPixel);
    if (length == 0 || !steps.SetSize(length, true))
        return 0;
    for (int i = 0; i + 1 < length; ++i)
        steps[i] = ChainCodeStep(chain[i], stride);
    steps[length - 1] = 0;
    GetChainBoundingRect(startPixel, length, chain.get(), rect);
    return length;
}

bool RotateChainToStart(const CArcPoints& arc, int length, const uint8_t* closed,
                        std::unique_ptr<uint8_t[]>& out, CPackedPoint& pixel, bool flag) {
    if (length <= 1 || !(arc.start == arc.end) || arc.start == pixel)
        return false;
    const int64_t m = Cross(Diff(arc.axisEnd1, arc.centre), Diff(arc.axisEnd2, arc.centre));
    if (m == 0)
        return false;
    const int sense = (m >= 0 || flag) ? 1 : -1;
    const int p = FindChainCrossing(arc, closed, length, arc.start, pixel, sense);
    const int codes = length - 1;
    out.reset(new (std::nothrow) uint8_t[length]);
    if (!out)
        return false;
    for (int i = 0; i < codes; ++i)
        out[i] = closed[(p + i) % codes];
    out[codes] = kChainEnd;
    return true;
}

int GetChainExtremes(const CArcPoints& arc, int length, const uint8_t* chain, CIntRect& rect, int& rowIndex,
                     CPackedPoint& point, int& columnIndex) {
    const int codes = length - 1;
    if (codes <= 0)
        return -1;
    bool upSeen = false, leftSeen = false, topFound = false, leftFound = false;
    int x = arc.axisEnd1.x, y = arc.axisEnd1.y;
    int topX = 0, topY = 0, leftX = 0, leftY = 0;
    // Two turns suffice: each event happens once per turn of a closed convex chain.
    for (int k = 0; k < 2 * codes && !(topFound && leftFound); ++k) {
        const int i = k % codes;
        const int c = chain[i];
        // At the sharp tip of a thin ellipse one pixel is both the end of the top row and the
        // top of the leftmost column: one code then fires both events, or the left event would
        // land a column too far right and the region would lose the tip.
        const bool top = upSeen && kChainDy[c] > 0, left = leftSeen && kChainDx[c] > 0 && !leftFound;
        if (top && !topFound) {
            rowIndex = i;
            topX = x;
            topY = y;
            topFound = true;
        }
        if (top)
            upSeen = false;
        if (left) {
            columnIndex = i;
            leftX = x;
            leftY = y;
            leftFound = true;
            leftSeen = false;
        }
        if (kChainDy[c] < 0)
            upSeen = true;
        if (kChainDx[c] < 0)
            leftSeen = true;
        x += kChainDx[c];
        y += kChainDy[c];
    }
    if (!topFound || !leftFound)
        return -1;
    rect = CIntRect(leftX, topY, 2 * arc.centre.x - leftX, 2 * arc.centre.y - topY);
    point = CPackedPoint(topX, leftY);
    return 0;
}
