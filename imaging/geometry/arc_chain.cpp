#include "imaging/geometry/arc_chain.h"

#include "imaging/geometry/chain_code.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using i128 = __int128;

struct Conic {
    int64_t A, B, C, F;
    // Exact value at a point given in doubled coordinates (2x, 2y), times 4.
    i128 At2(int64_t x2, int64_t y2) const {
        return i128(A) * x2 * x2 + i128(B) * x2 * y2 + i128(C) * y2 * y2 + i128(4) * F;
    }
};

// Octant of the tangent (tx, ty) measured clockwise on the screen from east, 1..8; octant k
// moves by (square, diagonal) codes kSquare[k], kDiagonal[k].
constexpr int kSquare[9] = {0, 0, 2, 2, 4, 4, 6, 6, 0};
constexpr int kDiagonal[9] = {0, 1, 1, 3, 3, 5, 5, 7, 7};

int Octant(i128 tx, i128 ty) {
    if (ty >= 0) {
        if (tx > 0)
            return ty < tx ? 1 : 2;
        return ty > -tx ? 3 : 4;
    }
    if (tx < 0)
        return -ty < -tx ? 5 : 6;
    return -ty > tx ? 7 : 8;
}

int64_t Abs64(int64_t v) {
    return v < 0 ? -v : v;
}

// Midpoint trace of the whole ellipse from u back to u, clockwise on the screen. The conic has
// no linear terms, so the gradient at (x, y) is (2Ax + By, Bx + 2Cy) and the clockwise tangent
// is (-gy, gx). In each octant the next pixel is the square or the diagonal move, whichever lies
// on the curve's side of their midpoint; the octant advances as the tangent turns.
int TraceEllipse(const Conic& q, int64_t ux, int64_t uy, uint8_t* out, int capacity) {
    int64_t x = ux, y = uy;
    auto tangentOctant = [&](int64_t px, int64_t py) {
        const i128 gx = i128(2) * q.A * px + i128(q.B) * py;
        const i128 gy = i128(q.B) * px + i128(2) * q.C * py;
        return Octant(-gy, gx);
    };
    int octant = tangentOctant(x, y);
    int turned = 0, n = 0;
    while (true) {
        if (n > 0 && x == ux && y == uy)
            break;
        // Close a trace that has come all the way round next to its start.
        if (turned >= 6 && n > 0 && Abs64(x - ux) <= 1 && Abs64(y - uy) <= 1) {
            for (int c = 0; c < 8; ++c)
                if (x + kChainDx[c] == ux && y + kChainDy[c] == uy) {
                    if (n >= capacity - 1)
                        return 0;
                    out[n++] = static_cast<uint8_t>(c);
                    break;
                }
            break;
        }
        if (n >= capacity - 1 || turned > 12)
            return 0; // outgrew its capacity: dropped, not truncated
        const int s = kSquare[octant], d = kDiagonal[octant];
        const int64_t mx = 2 * x + kChainDx[s] + kChainDx[d], my = 2 * y + kChainDy[s] + kChainDy[d];
        const bool midInside = q.At2(mx, my) < 0;
        const bool squareOutside = (octant & 1) != 0;
        const int code = midInside == squareOutside ? s : d;
        out[n++] = static_cast<uint8_t>(code);
        x += kChainDx[code];
        y += kChainDy[code];
        const int next = tangentOctant(x, y);
        const int delta = (next - octant + 8) % 8;
        if (delta >= 1 && delta <= 3) {
            octant = next;
            turned += delta;
        }
    }
    out[n++] = kChainEnd;
    return n;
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
    const Conic q{uy * uy + vy * vy, -2 * (ux * uy + vx * vy), ux * ux + vx * vx, -m * m};
    int length = TraceEllipse(q, ux, uy, buffer.get(), static_cast<int>(capacity));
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
        if (upSeen && kChainDy[c] > 0) {
            rowIndex = i;
            topX = x;
            topY = y;
            topFound = true;
            upSeen = false;
        } else if (leftSeen && kChainDx[c] > 0) {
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
