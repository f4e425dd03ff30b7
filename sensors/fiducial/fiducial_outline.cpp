/*
 * Build seeds a ring of four vertices, and Fit grows and measures it. Fit scans each box corner
 * cut off by a ring edge; accepted pixels are spliced into the ring, and the smaller triangles
 * left over are searched the same way. The ring is then made convex before the calipers turn
 * around it, since they rely on edges that turn one way. Vertices are referred to by their
 * position in m_vertices, which stays valid because dropped ones are merely unlinked and marked.
 * Build must run before Fit, and m_best starts as the plain box, so a fit that fails before the
 * calipers leaves that box as the result.
 */
#include "sensors/fiducial/fiducial_outline.h"

#include "foundation/alarm/alarm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// In pixels: shorter triangle sides are not refined, and a new vertex must lie farther than this
// from both ends of the edge it splits.
constexpr float kMinSide = 3.0f;
constexpr float kMinDepth = 1.0f;
// Far deeper than any real outline needs; keeps a pathological image from exhausting the stack.
constexpr int kMaxDepth = 4096;

// A null deadline means no time limit.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

// The pixels of the segment a -> b, max(|dx|, |dy|) + 1 of them, as offsets from a.
void Rasterise(CPackedPoint a, CPackedPoint b, std::vector<CPackedPoint>& out) {
    const int dx = b.x - a.x;
    const int dy = b.y - a.y;
    const int n = std::max(std::abs(dx), std::abs(dy));
    out.resize(static_cast<size_t>(n) + 1);
    for (int k = 0; k <= n; ++k) {
        // Equal end points give a single zero step; the division by 2 * n below could not handle
        // them.
        if (n == 0) {
            out[k] = CPackedPoint(0, 0);
            continue;
        }
        // Nearest pixel to the exact point, halves away from zero: symmetric in both directions.
        const auto at = [n, k](int d) {
            // With n = 4 and k = 1, d = 2 gives (4 + 4) / 8 = 1 and d = -2 gives -1, so an exact
            // half moves outwards either way.
            const int num = 2 * d * k;
            const int q = num >= 0 ? (num + n) / (2 * n) : -((-num + n) / (2 * n));
            return static_cast<int16_t>(q);
        };
        out[k] = CPackedPoint(at(dx), at(dy));
    }
}

// The cross product equals the distance only because the line directions passed in are normalised.
float DistanceToLine(const CShapeOffset& line, const CShapePoint& p) {
    return std::fabs(line.direction.Cross(p.Difference(line.origin)));
}

} // namespace

void CMeasuredRect::UpdateArea() {
    area = rect.corners[3].Distance(rect.corners[0]) * rect.corners[1].Distance(rect.corners[0]);
}

void CMeasuredRect::SetFromBox(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    rect.SetFromRect(CIntRect(left, top, right, bottom));
    UpdateArea();
}

void CMeasuredRect::UpdateBox() {
    rect.UpdateBoundingBox();
}

// Working state of one triangle: corner c and the ring edge va -> vb facing it. Each recursion
// level has its own, so a parent's lines survive the search of its children. The step lists hold
// offsets, not positions.
struct CFiducialOutline::CornerScan {
    CShapePoint c, a, b;
    float dCA = 0, dCB = 0, dAB = 0;
    CShapeOffset lineCA, lineCB, lineAB;
    CShapePoint chord;
    std::vector<CPackedPoint> runSteps, scanSteps, startSteps;
    int va = -1, vb = -1;
    CPackedPoint start;
    float ratio = 0.0f;

    // Scan-line length at depth i: the triangle narrows towards the corner.
    int ScanLength(int i) const {
        if (ratio == 0.0f)
            return 0;
        // With 11 scan steps and 6 start steps the ratio is about 1.83: depth 0 gives 0.83, cut to
        // 0 pixels, and depth 2 gives 4.5, cut to 4.
        const int n = static_cast<int>((i + 1) * ratio - 1.0f);
        return n > 0 ? n : 0;
    }
};

int CFiducialOutline::NewVertex(int x, int y) {
    Vertex v;
    v.x = static_cast<int16_t>(x);
    v.y = static_cast<int16_t>(y);
    v.alive = true;
    m_vertices.push_back(v);
    return static_cast<int>(m_vertices.size()) - 1;
}

// Splices v into the edge a -> b, and refuses when the two are no longer direct neighbours, so the
// ring cannot be torn.
bool CFiducialOutline::InsertBetween(int v, int a, int b) {
    if (m_vertices[a].next != b || m_vertices[b].prev != a)
        return false;
    m_vertices[v].prev = a;
    m_vertices[v].next = b;
    m_vertices[a].next = v;
    m_vertices[b].prev = v;
    return true;
}

bool CFiducialOutline::Unlink(int v) {
    Vertex& x = m_vertices[v];
    if (x.prev < 0 && x.next < 0)
        return false;
    if (x.prev >= 0)
        m_vertices[x.prev].next = x.next;
    if (x.next >= 0)
        m_vertices[x.next].prev = x.prev;
    x.prev = x.next = -1;
    return true;
}

// Lists live vertices by creation, not by ring position. The four extremes are created first, so
// while they are alive they fill entries 0 to 3, which Fit and the calipers use.
void CFiducialOutline::BuildIndex() {
    m_index.clear();
    for (int i = 0; i < static_cast<int>(m_vertices.size()); ++i)
        if (m_vertices[i].alive)
            m_index.push_back(i);
}

void CFiducialOutline::Build(const int16_t box[4], const CPackedPoint extremes[4], int threshold, bool bright,
                             int runLength) {
    m_vertices.clear();
    for (int i = 0; i < 4; ++i)
        NewVertex(extremes[i].x, extremes[i].y);
    BuildIndex();
    for (int i = 0; i < 4; ++i) {
        m_vertices[i].next = (i + 1) % 4;
        m_vertices[(i + 1) % 4].prev = i;
    }
    // The upright box is the first candidate; a caliper rectangle replaces it only when its area
    // is strictly smaller.
    m_best.SetFromBox(box[0], box[1], box[2], box[3]);
    std::copy(box, box + 4, m_box);
    m_image.threshold = threshold;
    m_image.bright = bright;
    m_runLength = runLength;
}

// Returns -78 when the triangle is too small or too flat to search. Callers take that as a corner
// with nothing to refine, not as a failure of the fit.
int CFiducialOutline::SetTriangle(CornerScan& s, CPackedPoint c, int a, int b) const {
    s.c = CShapePoint(c);
    s.a = CShapePoint(CPackedPoint(m_vertices[a].x, m_vertices[a].y));
    s.b = CShapePoint(CPackedPoint(m_vertices[b].x, m_vertices[b].y));
    s.va = a;
    s.vb = b;
    s.dCA = s.c.Distance(s.a);
    s.dCB = s.c.Distance(s.b);
    s.dAB = s.a.Distance(s.b);
    if (s.dCA < kMinSide || s.dCB < kMinSide || s.dAB < kMinSide)
        return -78;
    s.lineCA = CShapeOffset(s.c, s.a.Difference(s.c).Normalized());
    s.lineCB = CShapeOffset(s.c, s.b.Difference(s.c).Normalized());
    s.chord = s.b.Difference(s.a).Normalized();
    s.lineAB = CShapeOffset(s.a, s.chord);
    if (DistanceToLine(s.lineAB, s.c) < kMinDepth)
        return -78;
    s.runSteps.clear();
    if (m_runLength > 1) {
        // From the chord's middle, perpendicular to it, away from the corner into the mark.
        const CShapePoint m = s.a.Sum(s.chord.Scaled(0.5f * s.dAB));
        const CShapePoint p = s.chord.Perpendicular();
        Rasterise(m.ToPacked(), m.Sum(p.Scaled(m_runLength)).ToPacked(), s.runSteps);
    }
    const CPackedPoint pa = s.a.ToPacked(), pb = s.b.ToPacked();
    const float r = s.dCB / s.dCA;
    // Scan lines start along the longer side from c, unless it is more than twice the other, when
    // the shorter one is used. With dCA = 20, dCB = 30 picks CB (ratio 1.5) and dCB = 50 picks CA
    // (ratio 2.5). Equal sides and a ratio of exactly 2 go to CA.
    if ((s.dCB > s.dCA && r < 2.0f) || (s.dCB < s.dCA && s.dCA / s.dCB > 2.0f)) {
        Rasterise(pb, pa, s.scanSteps);
        Rasterise(c, pb, s.startSteps);
    } else {
        Rasterise(pa, pb, s.scanSteps);
        Rasterise(c, pa, s.startSteps);
    }
    s.start = c;
    s.ratio = s.scanSteps.empty() || s.startSteps.empty()
                  ? 0.0f
                  : static_cast<float>(s.scanSteps.size()) / static_cast<float>(s.startSteps.size());
    return 0;
}

// Walks lines parallel to the chord from the corner inwards, so the first accepted pixel is about
// the farthest from the chord. That pixel becomes a vertex and splits the rest into two triangles.
// Finding nothing is success and returns 0; any other value ends the whole fit.
int CFiducialOutline::RefineCorner(CornerScan& s, CAlarm* deadline, int depth) {
    if (Expired(deadline))
        return -70;
    const int startCount = static_cast<int>(s.startSteps.size());
    const int scanCount = static_cast<int>(s.scanSteps.size());
    const int runCount = static_cast<int>(s.runSteps.size());
    bool found = false;
    CPackedPoint t;
    // Each position advances by the previous raster step, and the first step is zero: so the
    // first position of each line is tested twice and the first two lines start together.
    for (int i = 0; i < startCount - 2 && !found; ++i) {
        const CPackedPoint o = s.startSteps[std::max(i - 1, 0)];
        const CPackedPoint p(static_cast<int16_t>(s.start.x + o.x), static_cast<int16_t>(s.start.y + o.y));
        // This close to the chord a pixel would add nothing to the existing edge.
        if (DistanceToLine(s.lineAB, CShapePoint(p)) < kMinDepth)
            break;
        const int n = s.ScanLength(i);
        for (int j = 0; j < n; ++j) {
            const int k = std::max(j - 1, 0);
            if (k >= scanCount)
                break;
            const CPackedPoint q(static_cast<int16_t>(p.x + s.scanSteps[k].x),
                                 static_cast<int16_t>(p.y + s.scanSteps[k].y));
            if (!m_image.IsObject(q.x, q.y))
                continue;
            const CShapePoint fq(q);
            // Keeps the ends of the edge, and pixels next to them, from being picked as new
            // vertices.
            if (!(fq.Distance(s.a) > kMinSide && fq.Distance(s.b) > kMinSide))
                continue;
            bool accepted = true;
            if (m_runLength > 1) {
                // The run into the mark must stay on object pixels inside the box.
                for (int r = 0; r <= runCount - 2 && accepted; ++r) {
                    const CPackedPoint u(static_cast<int16_t>(q.x + s.runSteps[r].x - s.runSteps[0].x),
                                         static_cast<int16_t>(q.y + s.runSteps[r].y - s.runSteps[0].y));
                    accepted = InBox(u) && m_image.IsObject(u.x, u.y);
                }
            }
            if (accepted) {
                found = true;
                t = q;
                break;
            }
        }
    }
    if (Expired(deadline))
        return -70;
    // At the depth limit a found pixel is ignored and the edge stays as it is.
    if (!found || depth >= kMaxDepth)
        return 0;

    const int v = NewVertex(t.x, t.y);
    if (!InsertBetween(v, s.va, s.vb))
        return -78;
    // The parallel through t cuts off the part already searched. With c (20,0), a (10,0), b
    // (20,10) and t (17,3) it meets the sides at (14,0) and (20,6), leaving the triangles (14,0),
    // a, t and (20,6), t, b.
    const CShapeOffset line(CShapePoint(t), s.chord);
    CShapePoint c1, c2;
    const bool has1 = line.Intersect(s.lineCA, c1);
    const bool has2 = line.Intersect(s.lineCB, c2);
    const int b = s.vb;
    if (has1 && InBox(c1.ToPacked())) {
        CornerScan sub;
        if (SetTriangle(sub, c1.ToPacked(), s.va, v) == 0)
            if (const int r = RefineCorner(sub, deadline, depth + 1); r != 0)
                return r;
    }
    // The first search inserts between va and v, so v and b are still neighbours here.
    if (has2 && InBox(c2.ToPacked())) {
        CornerScan sub;
        if (SetTriangle(sub, c2.ToPacked(), v, b) == 0)
            if (const int r = RefineCorner(sub, deadline, depth + 1); r != 0)
                return r;
    }
    return 0;
}

// Goes round the ring in n steps. After a removal p stays put and is tested against its new
// neighbour; otherwise it moves on. Fewer than four vertices at the start of a step gives -78.
int CFiducialOutline::MakeConvex() {
    const int n = static_cast<int>(m_index.size());
    if (n < 4)
        return -78;
    int alive = n;
    int p = m_index[0];
    for (int k = 0; k < n; ++k) {
        if (m_vertices[p].next < 0 || alive < 4)
            return -78;
        const int q = m_vertices[p].next;
        const int s = m_vertices[q].next;
        if (s < 0)
            return -78;
        const int ux = m_vertices[q].x - m_vertices[p].x, uy = m_vertices[q].y - m_vertices[p].y;
        const int vx = m_vertices[s].x - m_vertices[q].x, vy = m_vertices[s].y - m_vertices[q].y;
        // The ring runs clockwise on the screen: convex corners turn positive, reflex ones go.
        if (static_cast<float>(ux * vy - uy * vx) < -0.00001f) {
            if (!Unlink(q))
                return -78;
            m_vertices[q].alive = false;
            --alive;
        } else {
            p = q;
        }
    }
    BuildIndex();
    return 0;
}

int CFiducialOutline::MinAreaRectangle(CAlarm* deadline) {
    if (Expired(deadline))
        return -70;
    // Needed even after MakeConvex, whose last step can still leave three vertices.
    if (m_index.size() < 4)
        return -78;
    struct Caliper {
        CShapeOffset line;
        CShapePoint edge;
        int anchor;
    };
    const auto pos = [this](int v) { return CShapePoint(CPackedPoint(m_vertices[v].x, m_vertices[v].y)); };
    const auto edgeOf = [&](int v) { return pos(m_vertices[v].next).Difference(pos(v)).Normalized(); };
    // Right, down, left and up: the lines touching the top, right, bottom and left extremes, in
    // the ring's clockwise order.
    static const CShapePoint kDirections[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    Caliper cal[4];
    for (int k = 0; k < 4; ++k) {
        cal[k].anchor = m_index[k];
        cal[k].line = CShapeOffset(pos(cal[k].anchor), kDirections[k]);
        cal[k].edge = edgeOf(cal[k].anchor);
    }
    const int count = static_cast<int>(m_index.size());
    CShapePoint total(1.0f, 0.0f);
    for (int iteration = 0; iteration < count && total.x > 0.0f; ++iteration) {
        CShapePoint rot[4];
        for (int k = 0; k < 4; ++k) {
            rot[k] = cal[k].edge;
            // Leaves the turn from the caliper line to its next edge, as cosine in x and sine in
            // y. A negative sine means the edge lies behind the line and counts as no turn.
            rot[k].MultiplyConjugate(cal[k].line.direction);
            rot[k] = rot[k].Normalized();
            if (rot[k].y < 0.0f)
                rot[k].SetUnitX();
        }
        int chosen = 0;
        CShapePoint c = rot[0];
        for (int k = 1; k < 4; ++k) {
            // Negative when rot[k] is the smaller turn: c = (0.8, 0.6) against (0.96, 0.28) gives
            // 0.224 - 0.576 = -0.352. Taking the smallest keeps the lines from cutting into the
            // polygon.
            if (c.x * rot[k].y - c.y * rot[k].x < 0.0f) {
                chosen = k;
                c = rot[k];
            }
        }
        // Turning the four lines by the same amount keeps them at right angles; just the chosen
        // one, now flush with its edge, moves on to the next vertex.
        for (Caliper& k : cal)
            k.line.direction.Multiply(c);
        Caliper& ch = cal[chosen];
        ch.anchor = m_vertices[ch.anchor].next;
        ch.line.origin = pos(ch.anchor);
        ch.edge = edgeOf(ch.anchor);

        CMeasuredRect r;
        bool ok = cal[0].line.Intersect(cal[3].line, r.rect.corners[0]);
        ok = ok && cal[0].line.Intersect(cal[1].line, r.rect.corners[1]);
        ok = ok && cal[1].line.Intersect(cal[2].line, r.rect.corners[2]);
        ok = ok && cal[2].line.Intersect(cal[3].line, r.rect.corners[3]);
        if (ok) {
            r.UpdateBox();
            r.UpdateArea();
            if (m_best.area > r.area)
                m_best = r;
        }
        // Sums up the turns; the loop ends once x is no longer positive, a quarter turn, after
        // which the same rectangles would come round again.
        total.Multiply(c);
    }
    return Expired(deadline) ? -70 : 0;
}

int CFiducialOutline::Fit(const CGreyAccess& image, CAlarm* deadline) {
    // The threshold and polarity given to Build must outlive the assignment of the caller's image
    // access.
    const int threshold = m_image.threshold;
    const bool bright = m_image.bright;
    m_image = image;
    m_image.threshold = threshold;
    m_image.bright = bright;
    if (m_index.size() < 4)
        return -78;
    // Corner i lies between extremes i and i + 1: top right between top and right, and so on
    // clockwise.
    const CPackedPoint corners[4] = {CPackedPoint(m_box[2], m_box[1]), CPackedPoint(m_box[2], m_box[3]),
                                     CPackedPoint(m_box[0], m_box[3]), CPackedPoint(m_box[0], m_box[1])};
    for (int i = 0; i < 4; ++i) {
        CornerScan scan;
        if (SetTriangle(scan, corners[i], m_index[i], m_index[(i + 1) % 4]) == 0)
            if (const int r = RefineCorner(scan, deadline, 0); r != 0)
                return r;
        if (Expired(deadline))
            return -70;
    }
    // The index was left alone during refinement, so m_index[0..3] still meant the extremes above;
    // now the new vertices must be included.
    BuildIndex();
    if (const int r = MakeConvex(); r != 0)
        return r;
    return MinAreaRectangle(deadline);
}
