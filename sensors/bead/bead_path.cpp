/*
 * Walks along a path over an image, scans across the bead at each step and records its two edges,
 * centre and width. ScanSampler must be built first; its table turns an angle and an origin into a
 * grey profile along an arc. FollowBead places each scan from the previous centre and a smoothed
 * heading, thresholds the profile, and lets FindBeadEdges and ChooseEdgePair pick the edge pair
 * closest to the expected width. The scans in BeadPath are the shared state: a negative width
 * marks a scan without a bead. Once the walk has ended, CorrectBeadWidths shortens widths that
 * were measured at a slant.
 */
#include "sensors/bead/bead_path.h"

#include "foundation/alarm/alarm.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/fit/simplify_polyline.h"
#include "imaging/image/zor_image.h"
#include "imaging/profile/sample_image.h"
#include "vision/color/channel_statistics.h"
#include "vision/profile/profile_edges.h"
#include "vision/threshold/threshold_mgr.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr int kHistory = 39;
// A walk of more scans than this cannot lie inside any image the camera takes.
constexpr double kMaxScans = 1 << 22;

// A null deadline means no time limit.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

double Length(double x, double y) {
    return std::sqrt(x * x + y * y);
}

// Without a transform, pixel and world coordinates are the same, so widths come out in pixels.
CShapePoint ToWorld(const CTransform* t, const CShapePoint& p) {
    if (!t)
        return p;
    CShapePoint w;
    t->PixelToWorldPoint(p, w);
    return w;
}

CShapePoint ToPixel(const CTransform* t, const CShapePoint& w) {
    if (!t)
        return w;
    CShapePoint p;
    t->WorldToPixelPoint(w, p);
    return p;
}

double SquaredDistance(const CShapePoint& a, const CShapePoint& b) {
    const double dx = double(a.x) - b.x, dy = double(a.y) - b.y;
    return dx * dx + dy * dy;
}

// Squared distance from p to the segment a-b and the nearest point on it.
double SegmentDistance(const CShapePoint& p, const CShapePoint& a, const CShapePoint& b, CShapePoint& at) {
    const double vx = double(b.x) - a.x, vy = double(b.y) - a.y;
    const double wx = double(p.x) - a.x, wy = double(p.y) - a.y;
    // dot / len2 is the position of p's foot along a-b, so dot <= 0 lies before a and dot >= len2
    // beyond b. A zero-length segment counts as the point a, which also keeps the division below
    // away from zero.
    const double dot = vx * wx + vy * wy;
    const double len2 = vx * vx + vy * vy;
    if (dot <= 0.0 || len2 <= 0.0) {
        at = a;
        return wx * wx + wy * wy;
    }
    if (dot >= len2) {
        at = b;
        return SquaredDistance(p, b);
    }
    // With a = (0,0), b = (10,0) and p = (3,4), cross is 40 and len2 is 100, giving 1600 / 100 =
    // 16 and the nearest point (3,0).
    const double cross = vx * wy - vy * wx;
    const double t = dot / len2;
    at.Set(static_cast<float>(a.x + t * vx), static_cast<float>(a.y + t * vy));
    return cross * cross / len2;
}

// The median of the width history: its 20th smallest.
float Median(const float (&ring)[kHistory]) {
    // Sorting works on a copy because the caller overwrites the ring by position, oldest entry
    // first.
    float sorted[kHistory];
    std::copy(std::begin(ring), std::end(ring), sorted);
    std::nth_element(sorted, sorted + kHistory / 2, sorted + kHistory);
    return sorted[kHistory / 2];
}

bool Simplify(const std::vector<CShapePoint>& in, int tolerance, CZorArray<CShapePoint>& out) {
    return !in.empty() && SimplifyPolyline(in.data(), static_cast<int>(in.size()), tolerance, out, INT_MAX);
}

// G'(x): the gradient at the sample x and, before the last sample, the next one when it is
// stronger in the direction the edge needs (rising: the larger value; falling: the smaller).
float StrongGradient(const int16_t* g, int n, float x, bool rising) {
    int i = static_cast<int>(x);
    // Edge positions are fractional and may reach the ends of the profile; n must be at least 1
    // for this range to be valid.
    i = std::clamp(i, 0, n - 1);
    int v = g[i];
    if (i < n - 1)
        v = rising ? std::max<int>(v, g[i + 1]) : std::min<int>(v, g[i + 1]);
    return static_cast<float>(v);
}

// Pairs a first edge with a second edge about W' samples later. The edge lists must be in
// ascending order. A null g means that no gradient is known, and candidates are then judged by
// position alone.
struct PairSearch {
    const int16_t* g;
    int n;
    float wanted; // W'
    bool firstRising, secondRising;

    float GFirst(float x) const { return StrongGradient(g, n, x, firstRising); }
    float GSecond(float x) const { return StrongGradient(g, n, x, secondRising); }

    // The first edge for the anchor (a later edge) near the target, moving the cursor.
    bool SelectFirst(const std::vector<float>& f, float a, float t, size_t& p, float& out) const {
        // The cursor p only has to look forward as long as successive anchors ascend. If the edge
        // under it already lies beyond the anchor, no first edge can precede this anchor.
        if (p >= f.size() || f[p] > a)
            return false;
        while (p < f.size() && f[p] <= t)
            ++p;
        if (p == 0) {
            out = f[0];
            return true;
        }
        // The remaining edges all lie at or before the target. The cursor stays at the end, which
        // makes BestPair stop: later anchors could only form wider pairs with this last edge.
        if (p >= f.size()) {
            out = f.back();
            return true;
        }
        const float lo = f[p - 1], hi = f[p];
        double k = 1.0;
        // k weighs the nearer candidate by its relative strength: a stronger hi raises k and is
        // taken sooner. A zero or opposite-signed gradient gives no usable ratio, so k falls back
        // to 1.
        if (g) {
            const double glo = GFirst(lo);
            k = glo != 0.0 ? GFirst(hi) / glo : -1.0;
            if (k < 0.0)
                k = 1.0;
        }
        // Compares the two candidate widths with W' by ratio instead of by difference. For a = 30,
        // W' = 10, lo = 15 and hi = 22 the widths are 15 and 8; 15 * 8 = 120 exceeds 100, so hi
        // wins, being off by a factor of 1.25 against 1.5.
        if (double(wanted) * wanted < double(a - lo) * (a - hi) * k && a > hi) {
            out = hi;
        } else {
            out = lo;
            // Puts the cursor back on lo. Left on hi, the opening test would refuse a next anchor
            // that lies before hi, although lo could still pair with it.
            --p;
        }
        return true;
    }

    // The second edge for the anchor (an earlier edge) near the target.
    bool SelectSecond(const std::vector<float>& s, float a, float t, float& out) const {
        if (s.empty() || s.back() < a)
            return false;
        int n = -1;
        // Searches from the end for the last edge before the target, so that s[n] and s[n + 1]
        // enclose it.
        for (int i = static_cast<int>(s.size()) - 1; i >= 0; --i)
            if (s[size_t(i)] < t) {
                n = i;
                break;
            }
        if (n < 0) {
            out = s[0];
            return true;
        }
        if (n == static_cast<int>(s.size()) - 1) {
            out = s[size_t(n)];
            return true;
        }
        const float lo = s[size_t(n)], hi = s[size_t(n) + 1];
        double k = 1.0;
        if (g) {
            const double ghi = GSecond(hi);
            k = ghi != 0.0 ? GSecond(lo) / ghi : -1.0;
            if (k < 0.0)
                k = 1.0;
        }
        // Mirror image of the rule in SelectFirst: lo is now the narrower pair. With a = 20, W' =
        // 10, lo = 28 and hi = 35, 15 * 8 = 120 exceeds 100 and lo is taken.
        out = double(wanted) * wanted < k * (hi - a) * (lo - a) && a < lo ? lo : hi;
        return true;
    }

    // Tries each second edge with its best first edge and keeps the cheapest pair. The cost adds
    // the distances of both edges from their expected positions and the error in width. With e1 =
    // 40, e2 = 60 and the pair 42, 61 it is 2 + 1 + 1 = 4. If no pair is found, first and second
    // keep the caller's values.
    void BestPair(const std::vector<float>& firsts, const std::vector<float>& seconds, float e1, float e2,
                  float& first, float& second) const {
        double best = 1e20;
        size_t p = 0;
        for (float s : seconds) {
            if (p >= firsts.size())
                break;
            float f = 0.0f;
            if (!SelectFirst(firsts, s, s - wanted, p, f))
                continue;
            double c1 = std::fabs(f - e1), c2 = std::fabs(s - e2), c3 = std::fabs(s - f - wanted);
            // Dividing by edge strength lets a strong edge lie farther from its expected place
            // than a weak one at the same cost.
            if (g) {
                const double gf = std::fabs(GFirst(f)), gs = std::fabs(GSecond(s));
                // A zero-strength candidate costs as much as any pair can.
                c1 = gf > 0.0 ? c1 / gf : 1e19;
                c2 = gs > 0.0 ? c2 / gs : 1e19;
                c3 = gf + gs > 0.0 ? c3 / (gf + gs) : 1e19;
            }
            // Even three terms of 1e19 stay below the initial 1e20, so a pair without strength is
            // still chosen when there is no other.
            const double cost = c1 + c2 + c3;
            if (cost < best) {
                best = cost;
                first = f;
                second = s;
            }
        }
    }
};

} // namespace

// ---- sampler ----

int ScanSampler::Build(int r, int n, int arcDegrees) {
    // tableCount stays 0 until the table is complete, so a refused radius leaves a count of 0
    // behind.
    patterns.clear();
    tableCount = 0;
    radius = std::max(1, r);
    sampleWidth = std::clamp(n, 1, 100);
    arc = arcDegrees;
    // One direction per pixel of circumference, so neighbouring samples on the arc lie about one
    // pixel apart and a sample index doubles as an arc length in pixels.
    const int count = static_cast<int>(std::lround(kTwoPi * radius));
    if (count <= 0 || radius > 10000)
        return -64;
    patterns.resize(size_t(count) * size_t(sampleWidth));
    // Centres the n points on the radius: with n = 3 and radius 50 they lie at 49, 50 and 51.
    const double h = (sampleWidth - 1) / 2.0;
    // Directions split the full turn evenly: a running float sum of 1/R drifts by more than a pixel
    // over the turn and would tear the profile of every scan across angle 0.
    for (int i = 0; i < count; ++i) {
        const double angle = kTwoPi * i / count;
        const double s = std::sin(angle), c = std::cos(angle);
        // The n points run along the radius, across the profile: they average along the bead.
        int32_t x = static_cast<int32_t>((radius - h) * c * 2048.0);
        int32_t y = static_cast<int32_t>((radius - h) * s * 2048.0);
        const int32_t sx = static_cast<int32_t>(c * 2048.0), sy = static_cast<int32_t>(s * 2048.0);
        for (int k = 0; k < sampleWidth; ++k, x += sx, y += sy) {
            Entry& e = patterns[size_t(i) * size_t(sampleWidth) + size_t(k)];
            // Coordinates carry 11 fraction bits. The shift rounds down for negative values too,
            // and the mask gives the matching positive remainder: -3000 becomes -2 and 1096, since
            // -2 * 2048 + 1096 = -3000.
            e.dx = static_cast<int16_t>(x >> 11);
            e.dy = static_cast<int16_t>(y >> 11);
            const uint32_t u = uint32_t(x & 2047), v = uint32_t(y & 2047);
            e.u = static_cast<uint16_t>(u);
            e.v = static_cast<uint16_t>(v);
            // Bilinear weights for the pixel, its right neighbour, the diagonal one and the one
            // below. They add up to 2048 * 2048 = 2^22, which Sample relies on when it shifts by
            // 22.
            e.w[0] = (2048 - u) * (2048 - v);
            e.w[1] = (2048 - v) * u;
            e.w[2] = u * v;
            e.w[3] = (2048 - u) * v;
        }
    }
    tableCount = count;
    return 0;
}

int ScanSampler::SampleCount() const {
    // The arc length in pixels, rounded, plus one so that both ends get a sample: radius 50 and 90
    // degrees give 78.54 + 1.5, hence 80.
    return static_cast<int>(radius * (arc * kPi / 180.0) + 1.5);
}

// Reads the arc centred on theta around origin, in order of rising angle. Directions with no point
// inside the window are left out and the rest are packed together; firstIndex tells how many were
// dropped at the start, or is -1 if nothing was sampled. An empty result is not an error and
// returns 0.
int ScanSampler::Sample(const CSampleImage& image, CPackedPoint origin, double theta, CSmoothLine& profile,
                        int& firstIndex) const {
    firstIndex = -1;
    profile.Clear();
    profile.width = sampleWidth;
    if (!HasTable() || !image.rows)
        return 0;
    while (theta < 0.0)
        theta += kTwoPi;
    const double arcRadians = arc * kPi / 180.0;
    double start = theta - arcRadians / 2.0;
    while (start < 0.0)
        start += kTwoPi;
    const int count = SampleCount();
    if (count <= 0)
        return 0;
    if (!profile.SetSize(count, false) || !profile.ResizePositions(count))
        return -64;
    const CIntRect& w = image.window;
    const int first = static_cast<int>(std::lround(start * tableCount / kTwoPi));
    int kept = 0;
    for (int j = 0; j < count; ++j) {
        // The modulo carries the arc across angle 0, and also handles a start that rounds up to
        // tableCount itself.
        const int direction = (first + j) % tableCount;
        const Entry* e = &patterns[size_t(direction) * size_t(sampleWidth)];
        int sum = 0, points = 0;
        for (int k = 0; k < sampleWidth; ++k) {
            const int x = origin.x + e[k].dx, y = origin.y + e[k].dy;
            // The margin keeps the reads of the right and lower neighbours inside the window.
            if (!(w.x0 + 1 < x && x < w.x1 - 1 && w.y0 + 1 < y && y < w.y1 - 1))
                continue;
            const uint8_t* row = image.rows[y];
            const uint8_t* next = image.rows[y + 1];
            const uint64_t v = uint64_t(e[k].w[0]) * row[x] + uint64_t(e[k].w[1]) * row[x + 1] +
                               uint64_t(e[k].w[2]) * next[x + 1] + uint64_t(e[k].w[3]) * next[x];
            // Adding half of 2^22 before the shift rounds to the nearest grey value.
            sum += static_cast<int>((v + (1u << 21)) >> 22);
            ++points;
        }
        if (points == 0)
            continue;
        if (firstIndex < 0)
            firstIndex = j;
        // Averages only the points that were inside, so a scan partly over the border is not
        // darkened by the missing ones.
        profile[kept] = static_cast<uint8_t>(sum / points);
        const Entry& mid = e[sampleWidth / 2];
        // Stores where the sample was really taken, in 1/2048 pixel, so edge positions can be
        // turned into image points although samples may have been dropped.
        profile.positions[kept] =
            CQ11Point{(origin.x + mid.dx) * 2048 + mid.u, (origin.y + mid.dy) * 2048 + mid.v};
        ++kept;
    }
    profile.SetSize(kept, false);
    profile.ResizePositions(kept);
    return 0;
}

// ---- scans and paths ----

void BeadScan::Reset(const CShapePoint& p, const CTransform* t) {
    // Puts all points on p and marks the scan as having no bead. The profile, level, contrast and
    // strengths are not touched.
    firstEdge = secondEdge = centre = corrected = p;
    const CShapePoint w = ToWorld(t, p);
    firstEdgeWorld = secondEdgeWorld = centreWorld = correctedWorld = w;
    width = -1.0f;
    firstPos = secondPos = -1.0f;
}

BeadPath::BeadPath() = default;

int BeadPath::SetPath(const CShapePoint* points, int count, const CTransform* transform) {
    // The transform is stored and the old scans are dropped even when no points are given; the two
    // path flags are then left as they were.
    settings.transform = transform;
    ClearScans();
    if (count < 1 || !points)
        return 0;
    scans.resize(size_t(count));
    for (int i = 0; i < count; ++i)
        scans[size_t(i)].Reset(points[i], transform);
    pathChanged = 1;
    pathTaught = 1;
    return 0;
}

int NearestSegment(const CShapePoint& p, const CShapePoint* line, int count, int start, CShapePoint* nearest,
                   double* squaredDistance) {
    // Searches only forward from start, so a caller that passes its last answer back in can never
    // be sent to an earlier segment. A single point yields segment 0 and the distance to that
    // point; an empty line yields distance 0 and leaves nearest unset.
    const int last = count - 2;
    if (last < 0) {
        if (nearest && count > 0)
            *nearest = line[0];
        if (squaredDistance)
            *squaredDistance = count > 0 ? SquaredDistance(p, line[0]) : 0.0;
        return 0;
    }
    int a = std::clamp(start, 0, last);
    double best = SquaredDistance(p, line[a]);
    CShapePoint bestPoint = line[a];
    int answer = a;
    for (int s = a; s <= last; ++s) {
        CShapePoint at;
        const double d = SegmentDistance(p, line[s], line[s + 1], at);
        // A tie goes to the later segment only where it continues the answer (a point at a shared
        // corner); a closed path's end segment must not take its start point from segment 0.
        if (d < best || (d == best && s == answer + 1)) {
            best = d;
            answer = s;
            bestPoint = at;
        }
    }
    if (nearest)
        *nearest = bestPoint;
    if (squaredDistance)
        *squaredDistance = best;
    return answer;
}

// Lists a and b hold the rising and the falling edges, and e1 and e2 are the expected positions.
// Both outputs are -1 unless a complete pair is found. A list with a single edge serves as the
// anchor for a search in the other list; only when both have several are the combinations weighed
// by cost.
void ChooseEdgePair(const std::vector<float>& a, const std::vector<float>& b, int polarity, float e1,
                    float e2, const int16_t* gradient, int gradientCount, float& first, float& second) {
    first = second = -1.0f;
    if ((polarity != 1 && polarity != 2) || a.empty() || b.empty())
        return;
    const float wanted = e2 - e1;
    // With polarity 1 the first edge rises (list A) and the second falls (list B); 2 the reverse.
    const PairSearch search{gradient, gradientCount, wanted, polarity == 1, polarity != 1};
    const size_t na = a.size(), nb = b.size();
    float f = -1.0f, s = -1.0f;
    size_t cursor = 0;
    if (polarity == 1) {
        if (na == 1 && nb == 1) {
            // With one edge on each side only the order is checked; the distance from the expected
            // width plays no part.
            if (b[0] > a[0])
                f = a[0], s = b[0];
        } else if (na == 1) {
            if (search.SelectSecond(b, a[0], a[0] + wanted, s))
                f = a[0];
        } else if (nb == 1) {
            if (search.SelectFirst(a, b[0], b[0] - wanted, cursor, f))
                s = b[0];
        } else {
            search.BestPair(a, b, e1, e2, f, s);
        }
    } else {
        if (na == 1 && nb == 1) {
            if (b[0] < a[0])
                f = b[0], s = a[0];
        } else if (na == 1) {
            if (search.SelectFirst(b, a[0], a[0] - wanted, cursor, f))
                s = a[0];
        } else if (nb == 1) {
            if (search.SelectSecond(a, b[0], b[0] + wanted, s))
                f = b[0];
        } else {
            search.BestPair(b, a, e1, e2, f, s);
        }
    }
    if (f >= 0.0f && s >= 0.0f) {
        first = f;
        second = s;
    }
}

// Expects a scan that has been Reset: finding no pair returns 0 and leaves width as it was, so it
// must already be negative. j0 is the firstIndex delivered by Sample.
int FindBeadEdges(BeadScan& scan, BeadWalkSettings& st, const ScanSampler& sampler, float expected, int j0) {
    scan.firstPos = scan.secondPos = -1.0f;
    const int n = scan.profile.GetSize();
    if (n <= 0)
        return 0;
    // On a full circle the profile is extended past its end, so that an edge lying across the seam
    // can be found. Otherwise edgeWidth is limited to the profile length; st is the caller's
    // object, so the lower value stays in force for later scans.
    if (sampler.arc >= 360)
        scan.profile.CopyProfileWrapped(scan.profile, st.edgeWidth);
    else if (st.edgeWidth > n)
        st.edgeWidth = static_cast<uint16_t>(n);
    // The expected width is a chord of the scan circle, so half its angle is asin(width / 2R).
    // With both radii 50, a width of 20 and an arc of 90 degrees, hw is 10.07 and the arc centre
    // 39.27, which puts the edges at about 29.2 and 49.3 when j0 is 0. The clamp keeps asin
    // defined for widths beyond the diameter.
    const double ratio = std::clamp(expected / (2.0 * sampler.worldRadius), 0.0, 1.0);
    const double hw = sampler.radius * std::asin(ratio);
    const double c = sampler.radius * sampler.arc * kPi / 360.0 - j0;
    const float e1 = static_cast<float>(c - hw), e2 = static_cast<float>(c + hw);

    std::vector<float> a, b;
    CZorArray<int16_t> g;
    const bool gradient = st.Gradient();
    if (!gradient) {
        CZorArray<short> la, lb;
        // In both polarities the list holding the first edges comes from the forward search and
        // the one holding the second edges from the reversed search.
        const int kind = st.edgePolarity == 1 ? 1 : 2;
        bool ok;
        if (st.edgePolarity == 1)
            ok = FindAllTransitions(scan.level, kind, st.edgeWidth, la, scan.profile) &&
                 FindAllTransitionsReversed(scan.level, kind, st.edgeWidth, lb, scan.profile);
        else
            ok = FindAllTransitionsReversed(scan.level, kind, st.edgeWidth, la, scan.profile) &&
                 FindAllTransitions(scan.level, kind, st.edgeWidth, lb, scan.profile);
        if (!ok)
            return -64;
        a.assign(la.GetData(), la.GetData() + la.GetSize());
        b.assign(lb.GetData(), lb.GetData() + lb.GetSize());
    } else {
        if (!ComputeGradientProfile(scan.profile, g, st.edgeWidth))
            return -78;
        CZorArray<float> la, lb;
        if (!FindAllGradientEdges(scan.level, 1, st.edgeWidth, la, g) ||
            !FindAllGradientEdges(scan.level, 2, st.edgeWidth, lb, g))
            return -64;
        a.assign(la.GetData(), la.GetData() + la.GetSize());
        b.assign(lb.GetData(), lb.GetData() + lb.GetSize());
    }
    float first = -1.0f, second = -1.0f;
    ChooseEdgePair(a, b, st.edgePolarity, e1, e2, gradient ? g.GetData() : nullptr, g.GetSize(), first,
                   second);
    if (!(first > 0.0f && second > 0.0f && first < second))
        return 0;
    CShapePoint p1, p2;
    if (!scan.profile.GetShapePointAt(first, p1) || !scan.profile.GetShapePointAt(second, p2))
        return 0;
    scan.firstPos = first;
    scan.secondPos = second;
    scan.firstEdge = p1;
    scan.secondEdge = p2;
    // The second edge stands as the corrected point until CorrectBeadWidths finds a shorter
    // crossing.
    scan.corrected = p2;
    scan.firstEdgeWorld = ToWorld(st.transform, p1);
    scan.secondEdgeWorld = ToWorld(st.transform, p2);
    scan.correctedWorld = scan.secondEdgeWorld;
    // The width is taken between the world points, so it is in world units, as is the expected
    // width.
    scan.width = static_cast<float>(std::sqrt(SquaredDistance(scan.firstEdgeWorld, scan.secondEdgeWorld)));
    scan.centre.Set((p1.x + p2.x) / 2.0f, (p1.y + p2.y) / 2.0f);
    scan.centreWorld.Set((scan.firstEdgeWorld.x + scan.secondEdgeWorld.x) / 2.0f,
                         (scan.firstEdgeWorld.y + scan.secondEdgeWorld.y) / 2.0f);
    if (gradient) {
        const int gn = g.GetSize();
        scan.firstStrength = g[std::clamp(static_cast<int>(std::lround(first)), 0, gn - 1)];
        scan.secondStrength = g[std::clamp(static_cast<int>(std::lround(second)), 0, gn - 1)];
    }
    return 0;
}

// ---- the walk ----

namespace {

struct Walk {
    BeadPath& run;
    const CShapePoint* L;
    int m; // index of the last point
    CShapePoint endDirection;
    int budget; // N

    // The walk has passed the end of the path at p.
    bool PastEnd(int g, const CShapePoint& p, int i) const {
        // Past the end means on the last segment and ahead of the last point in the path's final
        // direction. The index test holds this back for the first quarter of the budget: with 400
        // scans it can first apply at i = 101.
        return g == m - 1 &&
               (double(p.x) - L[m].x) * endDirection.x + (double(p.y) - L[m].y) * endDirection.y > 0.0 &&
               i > (budget >> 2);
    }
};

double SegmentAngle(const CShapePoint* L, int g) {
    return std::atan2(double(L[g + 1].y) - L[g].y, double(L[g + 1].x) - L[g].x);
}

} // namespace

// Fills run.scans with one entry per accepted step. W is the width expected at the start and ps
// the size of a pixel in world units. A taught path is used as it is, any other is simplified
// first. Returns 0 also for a path with fewer than two points, and -70 once the deadline has
// expired.
int FollowBead(BeadPath& run, float W, float ps, CImageDraw& im, const ScanSampler& sampler,
               CThresholdMgr& thr, const CShapePoint* path, int count, bool taught, CAlarm* deadline) {
    CZorArray<CShapePoint> reduced;
    if (!taught && count > 0) {
        if (!SimplifyPolyline(path, count, 10, reduced, INT_MAX))
            return -64;
        // path now points into reduced, which therefore has to live as long as the function.
        path = reduced.GetData();
        count = reduced.GetSize();
    }
    if (Expired(deadline))
        return -70;
    run.ClearScans();
    const int m = count - 1;
    if (m < 1)
        return 0;
    const CShapePoint* L = path;
    double T = 0.0;
    for (int k = 0; k < m; ++k)
        T += std::sqrt(SquaredDistance(L[k], L[k + 1]));
    if (Expired(deadline))
        return -70;
    const int step = std::max(1, run.settings.stepPixels);
    const double scansWanted = 2.0 * T / step + 0.5;
    // Checked before the conversion below, since casting a non-finite or too large value to int is
    // undefined.
    if (!std::isfinite(scansWanted) || scansWanted >= kMaxScans)
        return -64;
    // Allows twice as many scans as a straight walk needs: a length of 500 at step 5 gives 200
    // instead of 100. The array gets one entry more because the loop prepares the next scan before
    // testing the index.
    const int N = static_cast<int>(scansWanted);
    run.scans.resize(size_t(N) + 1);
    const CZORImage* image = im.GetCurrentImage() ? im.GetCurrentImage() : im.GetImage();
    if (!image)
        return -78;
    const CSampleImage view = MakeSampleImage(*image);
    const CIntRect& window = view.window;
    const CTransform* t = run.settings.transform;
    const float pixel = ps > 0.0f ? ps : 1.0f;

    Walk walk{run, L, m, CShapePoint(L[m].x - L[m - 1].x, L[m].y - L[m - 1].y), N};
    const double a0 = std::atan2(double(L[1].y) - L[0].y, double(L[1].x) - L[0].x);
    double measured = a0, smoothed = a0, scanAngle = a0, extrapolated = a0;
    // Larger steps trust a new direction more: step 5 gives alpha 0.05, and from step 10 on it
    // stays at 0.1.
    const double alpha = std::min(step * 0.01, 0.1), beta = 1.0 - alpha;
    float history[kHistory];
    // Starting with W in all 39 places keeps the median at W until at least 20 widths have been
    // measured.
    std::fill(std::begin(history), std::end(history), W);
    int historyAt = 0;
    float E = W;
    run.found = 0;
    CShapePoint B = L[0];
    run.scans[0].Reset(B, t);
    double F = step;
    bool cont = true;
    int g = 0, gmax = 0;
    bool jump = false;
    // J is how far an edge may move between two scans, in pixels: the expected width plus one
    // step. E is in world units and has to be divided by the pixel size first.
    double J = E / pixel + F;
    CShapePoint previousCentre = B, currentCentre = B;
    int i = 0;
    // Each index advances within a bounded number of turns and corners; the bound only guards a
    // walk on a degenerate path.
    long guard = 64L * (N + 2) + 4L * m;

    while (i < N && guard-- > 0) {
        if (Expired(deadline))
            return -70;
        BeadScan& scan = run.scans[size_t(i)];
        if (i > 0) {
            g = NearestSegment(B, L, count, g, nullptr);
            if (walk.PastEnd(g, B, i))
                cont = false;
        }
        bool corner = false;
        // The walk point has reached a new segment. Segments are entered one at a time, and no
        // scan is taken in this turn; the heading is first set to the new segment.
        if (g > gmax) {
            ++gmax;
            g = gmax;
            corner = true;
        }
        if (!corner && cont) {
            F = step;
            // Rounded to the nearest pixel also below 0, where the origin mostly lies.
            const double ox = std::floor(B.x - sampler.radius * std::cos(scanAngle) + 0.5);
            const double oy = std::floor(B.y - sampler.radius * std::sin(scanAngle) + 0.5);
            int firstIndex = -1;
            // A walk point far outside the image samples nothing; the window test below stops it.
            if (std::fabs(ox) < 30000.0 && std::fabs(oy) < 30000.0) {
                const CPackedPoint origin(static_cast<int16_t>(ox), static_cast<int16_t>(oy));
                if (sampler.Sample(view, origin, scanAngle, scan.profile, firstIndex) != 0)
                    return -64;
            } else {
                scan.profile.Clear();
            }
            if (scan.profile.GetSize() > 0) {
                // Each scan is thresholded over its own profile: the manager fills its histogram
                // once between resets.
                thr.Reset();
                thr.SetCancel(deadline);
                if (thr.ComputeThresholdOverProfile(im, scan.profile) != 0)
                    return -78;
                scan.level = thr.GetThreshold();
                CChannelStatistics stats;
                thr.GetStatistics(stats);
                scan.contrast = stats.range;
                scan.statistics[0] = stats.minimum;
                scan.statistics[1] = stats.maximum;
                // Contrast is turned into a rounded percentage of 255 and must exceed the minimum:
                // 51 gives 20, which fails a minimum of 20.
                if ((scan.contrast * 100 + 127) / 255 > run.settings.minContrast) {
                    if (const int r = FindBeadEdges(scan, run.settings, sampler, E, firstIndex); r != 0)
                        return r;
                } else {
                    scan.width = -1.0f;
                }
            }
            if (scan.width > 0.0f) {
                g = NearestSegment(scan.centre, L, count, i == 0 ? 0 : g, nullptr);
                if (walk.PastEnd(g, scan.centre, i))
                    cont = false;
                if (g > gmax) {
                    // At a corner the edges may move farther, so the limit is doubled before the
                    // jump test.
                    J *= 2.0;
                    corner = true;
                }
                const BeadScan* before = i > 0 ? &run.scans[size_t(i) - 1] : nullptr;
                // If the scan before had no bead, its edges both lie on its walk point, and the
                // jump is measured from there. A rejected scan is reset to B and the segment
                // progress it suggested is undone.
                if (before && (std::sqrt(SquaredDistance(scan.firstEdge, before->firstEdge)) > J ||
                               std::sqrt(SquaredDistance(scan.secondEdge, before->secondEdge)) > J)) {
                    scan.Reset(B, t);
                    corner = false;
                    jump = true;
                    g = gmax;
                } else {
                    jump = false;
                }
            }
            gmax = std::max(gmax, g);
        }
        if (Expired(deadline))
            return -70;
        // The centre is the measured one or, without a bead, the walk point. Leaving the window
        // ends the walk, and the current scan is not kept.
        const CShapePoint& c = scan.centre;
        if (c.x < window.x0 || c.x > window.x1 || c.y < window.y0 || c.y > window.y1)
            cont = false;
        if (!cont)
            break;

        const bool noBead = scan.width < 0.0f;
        bool repeat = false;
        if (noBead && !corner) {
            // With no bead found, the scan is retried at the same index, turned by 0.1 rad per
            // turn towards the side the bead was bending to. With smoothed 0.01, measured 0.2 and
            // extrapolated 0.39 it tries 0.11, 0.21 and 0.31 and then gives up.
            if (smoothed < measured && scanAngle < extrapolated - 0.1) {
                scanAngle += 0.1;
                repeat = true;
            } else if (smoothed > measured && scanAngle > extrapolated + 0.1) {
                scanAngle -= 0.1;
                repeat = true;
            }
        }
        // Has to be read before scanAngle is set back to the smoothed heading below.
        const bool alongWalk = scanAngle == smoothed;
        if (!repeat) {
            if (i == 0) {
                previousCentre = run.scans[0].centre;
                // Only one centre exists yet, so the path's second point supplies the first
                // direction.
                currentCentre = L[1];
            } else if (!(corner && noBead)) {
                if (i == 1) {
                    previousCentre = run.scans[0].centre;
                    currentCentre = run.scans[1].centre;
                } else if (!scan.centre.IsEqual(currentCentre)) {
                    previousCentre = currentCentre;
                    currentCentre = scan.centre;
                }
            }
            // The retries ended without a bead. The walk moves on by one step along the smoothed
            // heading, and clearing jump lets the index advance.
            if (i > 0 && noBead && std::fabs(scanAngle - smoothed) > 0.05) {
                jump = false;
                currentCentre.Set(static_cast<float>(currentCentre.x + F * std::cos(smoothed)),
                                  static_cast<float>(currentCentre.y + F * std::sin(smoothed)));
            }
            if (!corner) {
                const double dx = double(currentCentre.x) - previousCentre.x;
                const double dy = double(currentCentre.y) - previousCentre.y;
                // Centres this close hardly define a direction, so the next step is doubled to get
                // clear of the spot. F returns to the normal step at the next scan.
                if (Length(dx, dy) < 0.5)
                    F *= 2.0;
                measured = std::atan2(dy, dx);
                // Brings the new direction within half a turn of the smoothed one, so the average
                // does not swing the long way round: with smoothed at 3.1, a measured -3.1 becomes
                // 3.183.
                while (measured - smoothed > kPi)
                    measured -= kTwoPi;
                while (smoothed - measured > kPi)
                    measured += kTwoPi;
                smoothed = alpha * measured + beta * smoothed;
            } else {
                // At a corner the old heading is dropped instead of averaged, because smoothing
                // would turn far too slowly.
                measured = smoothed = SegmentAngle(L, std::min(g, m - 1));
            }
            scanAngle = smoothed;
            extrapolated = 2.0 * measured - smoothed;
            if (scan.width > 0.0f) {
                history[historyAt] = scan.width;
                historyAt = (historyAt + 1) % kHistory;
                E = Median(history);
                ++run.found;
            }
            if (Expired(deadline))
                return -70;
        }
        // During scan 0 and retries of scan 1, currentCentre still holds the path's second point,
        // not a place the walk has reached, so the step starts from the first centre.
        const CShapePoint& base = (i == 0 || (i == 1 && repeat)) ? previousCentre : currentCentre;
        B.Set(static_cast<float>(base.x + F * std::cos(scanAngle)),
              static_cast<float>(base.y + F * std::sin(scanAngle)));
        // After a rejected jump the next scan gets four times the limit, so a bead that really
        // moved can be picked up again. This must come before jump is cleared below.
        if (jump && noBead && !repeat)
            J *= 4.0;
        else
            J = E / pixel + F;
        // A retry keeps its index, and so does a corner without a bead: that scan is taken again
        // along the new segment.
        if (!repeat && (!jump || !noBead || alongWalk) && (!corner || !noBead)) {
            ++i;
            jump = false;
        }
        // Also clears what a failed attempt left behind, since later code reads width to tell
        // whether a bead was found.
        if (i <= N)
            run.scans[size_t(i)].Reset(B, t);
    }
    if (Expired(deadline))
        return -70;
    // Cuts off the scan that was prepared or under way when the walk stopped.
    run.scans.resize(size_t(std::min(i, N)));
    run.found = static_cast<int32_t>(
        std::count_if(run.scans.begin(), run.scans.end(), [](const BeadScan& s) { return s.width > 0.0f; }));
    CorrectBeadWidths(run, deadline);
    return 0;
}

// ---- width correction ----

namespace {

// The point where the ray from o along d meets the line through a and b; false when parallel or
// behind the ray. between: the point must also lie between a and b.
bool RayMeets(const CShapePoint& o, double dx, double dy, const CShapePoint& a, const CShapePoint& b,
              bool between, CShapePoint& at, double& along) {
    // Solves o + t * d = a + u * e with cross products. For o = (0,0), d = (0,1), a = (-5,4) and b
    // = (5,4), den is -10 and t is -40 / -10 = 4, so the lines meet at (0,4).
    const double ex = double(b.x) - a.x, ey = double(b.y) - a.y;
    const double den = dx * ey - dy * ex;
    if (den == 0.0)
        return false;
    const double ax = double(a.x) - o.x, ay = double(a.y) - o.y;
    const double t = (ax * ey - ay * ex) / den;
    if (t < 0.0)
        return false;
    const double px = o.x + t * dx, py = o.y + t * dy;
    // The product is negative when the point lies between a and b and zero at the ends; the small
    // margin lets the end points count.
    if (between && (px - a.x) * (px - b.x) + (py - a.y) * (py - b.y) >= 1e-10)
        return false;
    at.Set(static_cast<float>(px), static_cast<float>(py));
    // d need not have unit length, so t is scaled to a distance.
    along = t * Length(dx, dy);
    return true;
}

} // namespace

// An arc scan that crosses the bead at a slant measures it too wide. From each first edge a ray is
// sent across the smoothed centre line to the smoothed line of second edges, and the length of
// that ray replaces the width if it is smaller. With fewer than two beads, or when the deadline
// has expired before the rays are cast, the measured widths stay.
void CorrectBeadWidths(BeadPath& run, CAlarm* deadline) {
    std::vector<CShapePoint> centres, seconds;
    for (const BeadScan& s : run.scans)
        if (s.width > 0.0f) {
            centres.push_back(s.centre);
            seconds.push_back(s.secondEdge);
        }
    if (centres.size() < 2)
        return;
    CZorArray<CShapePoint> centreLine, secondLine;
    // Simplified before the conversion, so the tolerances 10 and 5 apply to pixel coordinates.
    if (!Simplify(centres, 10, centreLine) || !Simplify(seconds, 5, secondLine))
        return;
    const CTransform* t = run.settings.transform;
    for (int k = 0; k < centreLine.GetSize(); ++k)
        centreLine[k] = ToWorld(t, centreLine[k]);
    for (int k = 0; k < secondLine.GetSize(); ++k)
        secondLine[k] = ToWorld(t, secondLine[k]);
    if (Expired(deadline))
        return;
    const int nc = centreLine.GetSize(), ns = secondLine.GetSize();
    if (nc < 2 || ns < 2)
        return;
    int segment = 0;
    for (BeadScan& s : run.scans) {
        if (s.width < 0.0f)
            continue;
        const CShapePoint& o = s.firstEdgeWorld;
        CShapePoint q;
        // The search resumes at the previous scan's segment, which relies on the scans being in
        // walking order.
        segment = NearestSegment(o, centreLine.GetData(), nc, segment, &q);
        const bool onFirst = segment == 0, onLast = segment == nc - 2;
        double dx = double(q.x) - o.x, dy = double(q.y) - o.y;
        // On the end segments the nearest point may be the line's end itself, and the ray would
        // slant towards it. The segment's normal is used instead: direction (10,0) gives (0,10).
        // Its sign matters, as RayMeets refuses points behind the ray.
        if (onFirst || onLast) {
            const double ux = double(centreLine[segment + 1].x) - centreLine[segment].x;
            const double uy = double(centreLine[segment + 1].y) - centreLine[segment].y;
            dx = -uy;
            dy = ux;
        }
        // A first edge lying on the centre line gives no direction, so its width is kept.
        if (dx == 0.0 && dy == 0.0)
            continue;
        bool found = false;
        double best = 0.0;
        CShapePoint meet;
        for (int k = 0; k + 1 < ns; ++k) {
            CShapePoint at;
            double along = 0.0;
            // The second line may bend and be crossed more than once; the crossing nearest to the
            // first edge counts.
            if (RayMeets(o, dx, dy, secondLine[k], secondLine[k + 1], true, at, along) &&
                (!found || along < best)) {
                found = true;
                best = along;
                meet = at;
            }
        }
        // Near the ends the ray can pass beside the second line, so its outermost segment is
        // extended as a straight line.
        if (!found && (onFirst || onLast)) {
            const int k = onFirst ? 0 : ns - 2;
            found = RayMeets(o, dx, dy, secondLine[k], secondLine[k + 1], false, meet, best);
        }
        // Widths are only ever reduced. The first edge and the centre keep their measured
        // positions.
        if (found && best < s.width) {
            s.correctedWorld = meet;
            s.corrected = ToPixel(t, meet);
            s.width = static_cast<float>(best);
        }
    }
}
