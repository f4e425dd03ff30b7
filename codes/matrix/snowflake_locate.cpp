// SnowFlake location and sampling: binarisation of the window, dot analysis by flood fill, the four
// extreme corner dots (with diagonal rescans when two extremes are one dot), the dot grid laid or
// measured between them, sampling, orientation by the reserved dots and the reading order.
//
// Work image bits: 1 dot pixel, 2 corner scan, 4 tested ring or band, 8 measuring line, 16 sampled,
// 32 / 64 / 128 marks of the dot searches.
#include "codes/matrix/snowflake_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// These four bits are only set in this file and steer nothing here, while 32, 64 and 128 keep a
// dot from being examined again by the same search.
constexpr uint8_t kScanned = 2, kTested = 4, kMeasured = 8, kSampled = 16;
// Directions of the corner tests: the symbol lies up, down, left or right of the dot.
constexpr int kDirX[4] = {0, 0, -1, 1};
constexpr int kDirY[4] = {-1, 1, 0, 0};

// One pixel of difference in each axis still counts as the same dot.
bool Coincide(const SfPoint& a, const SfPoint& b) {
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1;
}

struct Vec {
    double x, y;
};

Vec Lerp(const Vec& a, const Vec& b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

Vec V(const SfPoint& p) {
    return {static_cast<double>(p.x), static_cast<double>(p.y)};
}

// Intersection of the lines p1-p2 and p3-p4; false when parallel.
bool Intersect(const Vec& p1, const Vec& p2, const Vec& p3, const Vec& p4, Vec& out) {
    // d is the cross product of the two directions and is near 0 for parallel lines, which would
    // blow up the divisions below. In that case out is left as it was.
    const double d = (p1.x - p2.x) * (p3.y - p4.y) - (p1.y - p2.y) * (p3.x - p4.x);
    if (std::fabs(d) < 1e-9)
        return false;
    const double a = p1.x * p2.y - p1.y * p2.x, b = p3.x * p4.y - p3.y * p4.x;
    out = {(a * (p3.x - p4.x) - (p1.x - p2.x) * b) / d, (a * (p3.y - p4.y) - (p1.y - p2.y) * b) / d};
    return true;
}

// count positions from p to q: even when the opposite side o1-o2 is parallel, else in perspective
// from the vanishing point where the two sides meet.
void SidePositions(const Vec& p, const Vec& q, const Vec& o1, const Vec& o2, int count, Vec* out) {
    const double ax = q.x - p.x, ay = q.y - p.y, bx = o2.x - o1.x, by = o2.y - o1.y;
    // A side that runs exactly along an axis is also handled as parallel, so its positions are
    // spaced evenly.
    const bool parallel = ax == 0 || ay == 0 || bx == 0 || by == 0 || ay * bx == by * ax;
    Vec v{};
    const bool vanishing = !parallel && Intersect(p, q, o1, o2, v);
    const double d0 = std::hypot(p.x - v.x, p.y - v.y), d1 = std::hypot(q.x - v.x, q.y - v.y);
    for (int k = 0; k < count; ++k) {
        const double t = count > 1 ? static_cast<double>(k) / (count - 1) : 0.0;
        // From 0.99 on the position is interpolated directly, so the last one falls on q itself.
        if (!vanishing || d0 < 1e-9 || d1 < 1e-9 || t >= 0.99) {
            out[k] = Lerp(p, q, t);
            continue;
        }
        // Interpolating the reciprocals of the distances gives the perspective spacing. With d0
        // 100 and d1 200 the middle position lies at 133.3 rather than 150, so positions crowd
        // towards the vanishing point.
        const double distance = 1.0 / ((1 - t) / d0 + t / d1);
        // Along the side, away from the vanishing point.
        const double ux = (p.x - v.x) / d0, uy = (p.y - v.y) / d0;
        const double sign = (q.x - v.x) * ux + (q.y - v.y) * uy >= 0 ? 1.0 : -1.0;
        out[k] = {v.x + sign * ux * distance, v.y + sign * uy * distance};
    }
}

} // namespace

// Rewrites each window pixel as plain 0 or 1, which also wipes marks left there by an earlier
// pass, and returns the number of pixels that are not dots. The window limits are inclusive.
int CSnowFlakeReader::Binarize(const uint8_t* grey) {
    int background = 0;
    auto set = [&](int x, int y, bool dot) {
        Pix(x, y) = dot ? 1 : 0;
        background += dot ? 0 : 1;
    };
    if (m_method == 0) {
        for (int y = m_top; y <= m_bottom; ++y)
            for (int x = m_left; x <= m_right; ++x) {
                const int g = grey[y * m_width + x];
                set(x, y, m_polarity ? g >= m_threshold : g < m_threshold);
            }
        return background;
    }
    // For blocks the threshold is a fraction of the local range, not a grey value. With
    // m_threshold 102 and a block from 50 to 150, dark dots are below 90 (f 0.4) and light dots
    // are at or above 110 (f 0.6).
    const double f = m_polarity ? 1.0 - m_threshold / 255.0 : m_threshold / 255.0;
    for (int by = m_top; by <= m_bottom; by += 16)
        for (int bx = m_left; bx <= m_right; bx += 16) {
            const int ex = std::min(bx + 15, m_right), ey = std::min(by + 15, m_bottom);
            int lo = 255, hi = 0;
            // Every second pixel in both directions is enough to estimate the block's range; the
            // classification further down visits all of them.
            for (int y = by; y <= ey; y += 2)
                for (int x = bx; x <= ex; x += 2) {
                    lo = std::min<int>(lo, grey[y * m_width + x]);
                    hi = std::max<int>(hi, grey[y * m_width + x]);
                }
            // A block with too little contrast holds no dots at all, since its level would only
            // split noise.
            const bool contrast = hi - lo > m_minContrast;
            const double level = f * hi + (1 - f) * lo;
            for (int y = by; y <= ey; ++y)
                for (int x = bx; x <= ex; ++x) {
                    const int g = grey[y * m_width + x];
                    set(x, y, contrast && (m_polarity ? g >= level : g < level));
                }
        }
    return background;
}

// Fills the 4-connected dot from a seed and returns its pixel count with the bounding box as left,
// top, right, bottom. A seed that is no dot or already carries the mark gives 0, so a dot is
// measured once per mark bit.
int CSnowFlakeReader::Flood(int x, int y, uint8_t mark, int box[4]) {
    box[0] = box[2] = x;
    box[1] = box[3] = y;
    if (!IsDot(x, y) || (Pix(x, y) & mark))
        return 0;
    int pending = 0, count = 0;
    Pix(x, y) |= mark;
    m_stack[pending++] = y * m_width + x;
    while (pending > 0) {
        const int at = m_stack[--pending];
        const int px = at % m_width, py = at / m_width;
        ++count;
        box[0] = std::min(box[0], px);
        box[1] = std::min(box[1], py);
        box[2] = std::max(box[2], px);
        box[3] = std::max(box[3], py);
        const int nx[4] = {px - 1, px + 1, px, px}, ny[4] = {py, py, py - 1, py + 1};
        for (int k = 0; k < 4; ++k) {
            if (!IsDot(nx[k], ny[k]) || (Pix(nx[k], ny[k]) & mark))
                continue;
            // A larger dot is judged on what was filled.
            if (pending >= kFloodLimit)
                continue;
            // The mark is set on pushing, not on popping, so a pixel reached from several
            // neighbours enters the stack only once.
            Pix(nx[k], ny[k]) |= mark;
            m_stack[pending++] = ny[k] * m_width + nx[k];
        }
    }
    return count;
}

// Checks the surroundings of a corner candidate: the optional tests ask for enough dots on the
// side where the symbol should lie and for emptiness on the opposite side. The direction indexes
// kDirX and kDirY.
bool CSnowFlakeReader::AreaTests(const int box[4], int direction) {
    const int cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
    const int dx = kDirX[direction & 3], dy = kDirY[direction & 3];
    const int halfExtent = dx != 0 ? (box[2] - box[0] + 1) / 2 : (box[3] - box[1] + 1) / 2;
    // Both sizes are rounded up to even numbers. With m_upper 7, 35 becomes a length of 36 and the
    // depth is 18; with m_upper 10, the length is 50 and 25 becomes a depth of 26.
    int length = 5 * m_upper;
    length += length & 1;
    int depth = length / 2;
    depth += depth & 1;
    const int minRun = m_extentMin;
    // The band lies beyond the dot in the direction, centred across it.
    auto pixel = [&](int along, int across) {
        const int x = dx != 0 ? cx + dx * along : cx + across;
        const int y = dx != 0 ? cy + across : cy + dy * along;
        return std::pair<int, int>(x, y);
    };
    if (m_options & 4) {
        int total = 0;
        for (int a = 0; a < depth; ++a) {
            int run = 0;
            for (int c = -length / 2; c <= length / 2; ++c) {
                // The band starts four pixels past half the dot's extent, so the dot itself does
                // not count towards the total.
                const auto [x, y] = pixel(halfExtent + 4 + a, c);
                const bool dot = IsDot(x, y);
                if (Inside(x, y))
                    Pix(x, y) |= kTested;
                if (dot) {
                    ++run;
                    continue;
                }
                // Runs shorter than the smallest dot extent are ignored, so scattered specks
                // cannot add up to a symbol.
                if (run >= minRun)
                    total += run;
                run = 0;
            }
            // A run still open at the end of the line has met no background pixel to close it, so
            // it is added here.
            if (run >= minRun)
                total += run;
        }
        // The band needs at least the area of one smallest dot: with minRun 5, 25 pixels.
        if (total < minRun * minRun)
            return false;
    }
    if (m_options & 8) {
        // A square on the outward side of the dot: the quiet zone must be nearly empty.
        const int side = std::max(1, length / 4);
        int dots = 0;
        for (int a = 0; a < side; ++a)
            for (int c = -side / 2; c < side - side / 2; ++c) {
                const auto [x, y] = pixel(-(halfExtent + 4 + a), c);
                if (IsDot(x, y))
                    ++dots;
                if (Inside(x, y))
                    Pix(x, y) |= kTested;
            }
        // Some noise is tolerated: with minRun 5 up to 12 dot pixels pass and 13 fail.
        if (dots > minRun * minRun / 2)
            return false;
    }
    return true;
}

// Decides whether the dot at a seed can be a corner of the symbol and gives the centre of its box.
// The flood marks the dot even when a later test rejects it, so scans that skip the same mark do
// not judge it again.
bool CSnowFlakeReader::AnalyzeDot(int x, int y, int direction, uint8_t mark, SfPoint& centre) {
    int box[4];
    const int count = Flood(x, y, mark, box);
    if (count == 0)
        return false;
    const int w = box[2] - box[0] + 1, h = box[3] - box[1] + 1;
    // Besides the size limits, at least half of the box must be filled, which a round dot manages
    // and a thin slanted stroke does not. An 8 by 8 box needs 32 pixels.
    if (w < m_extentMin || w > m_extentMax || h < m_extentMin || h > m_extentMax || count < w * h / 2)
        return false;
    if (m_options & 2) {
        // The frame two pixels outside the box must hold no dot pixel, which rejects dots with
        // close neighbours. The loop goes on after a hit so that the whole frame gets its mark.
        bool clear = true;
        for (int yy = box[1] - 2; yy <= box[3] + 2; ++yy)
            for (int xx = box[0] - 2; xx <= box[2] + 2; ++xx) {
                if (yy != box[1] - 2 && yy != box[3] + 2 && xx != box[0] - 2 && xx != box[2] + 2)
                    continue;
                if (IsDot(xx, yy))
                    clear = false;
                if (Inside(xx, yy))
                    Pix(xx, yy) |= kTested;
            }
        if (!clear)
            return false;
    }
    if (!AreaTests(box, direction))
        return false;
    centre = {(box[0] + box[2]) / 2, (box[1] + box[3]) / 2};
    return true;
}

bool CSnowFlakeReader::ScanDiagonal(const SfPoint& rowDot, const SfPoint& colDot, int dx, int dy,
                                    int direction, SfPoint& found) {
    // Starts at the outer corner of the rectangle spanned by the two dots, in the row of rowDot
    // and the column of colDot, and moves the diagonals two pixels at a time towards rowDot. The
    // outermost acceptable dot is therefore met first.
    const int step = colDot.x <= rowDot.x ? 2 : -2;
    for (int sx = colDot.x;; sx += step) {
        if ((step > 0 && sx > rowDot.x) || (step < 0 && sx < rowDot.x))
            break;
        for (int x = sx, y = rowDot.y; dy > 0 ? y <= colDot.y : y >= colDot.y; x += dx, y += dy) {
            if (!Inside(x, y))
                break;
            if (!IsDot(x, y) || (Pix(x, y) & 32))
                continue;
            SfPoint c;
            if (!AnalyzeDot(x, y, direction, 32, c))
                continue;
            // Meeting one of the two known dots first means that no further corner lies outside
            // their connecting line.
            if (Coincide(c, rowDot) || Coincide(c, colDot))
                return false;
            found = c;
            return true;
        }
    }
    return false;
}

// Repairs the corners when two neighbouring extremes are one dot, as with a nearly upright symbol
// whose top left dot is both topmost and leftmost. Going round the outline the corners keep the
// order A, D, B, C, which LayGrid and MeasureGrid rely on for their sides. False means a missing
// corner was not found.
bool CSnowFlakeReader::DiagonalCase() {
    SfPoint& A = m_corners[0];
    SfPoint& B = m_corners[1];
    SfPoint& C = m_corners[2];
    SfPoint& D = m_corners[3];
    const bool ac = Coincide(A, C), ad = Coincide(A, D), bc = Coincide(B, C), bd = Coincide(B, D);
    SfPoint n;
    // Triangle scans: A-C lines run down-left, A-D down-right, B-C up-left, B-D up-right.
    auto scanAC = [&] { return ScanDiagonal(A, C, -1, 1, 3, n); };
    auto scanAD = [&] { return ScanDiagonal(A, D, 1, 1, 2, n); };
    auto scanBC = [&] { return ScanDiagonal(B, C, -1, -1, 3, n); };
    auto scanBD = [&] { return ScanDiagonal(B, D, 1, -1, 2, n); };
    // Three distinct dots are known, so the fourth is sought along each of the three sides in
    // turn, beginning with the sides next to the doubled dot.
    if (ac && !bd) {
        if (scanAD())
            return A = n, true;
        if (scanBC())
            return C = n, true;
        // The new dot lies between D and B, so the roles move on by one: the doubled dot stays C,
        // the old D becomes A and the new dot becomes D. A must take the old D before D is
        // overwritten.
        if (scanBD())
            return A = D, D = n, true;
        return false;
    }
    if (ad && !bc) {
        if (scanAC())
            return A = n, true;
        if (scanBD())
            return D = n, true;
        if (scanBC())
            return A = C, C = n, true;
        return false;
    }
    if (bc && !ad) {
        if (scanAC())
            return C = n, true;
        if (scanBD())
            return B = n, true;
        if (scanAD())
            return B = D, D = n, true;
        return false;
    }
    if (bd && !ac) {
        if (scanAD())
            return D = n, true;
        if (scanBC())
            return B = n, true;
        if (scanAC())
            return B = C, C = n, true;
        return false;
    }
    // Only two distinct dots are known, the ends of one diagonal, so both ends of the other are
    // looked for.
    if (ac && bd) {
        if (scanAD())
            D = n;
        if (!scanBC())
            return false;
        C = n;
        return true;
    }
    if (ad && bc) {
        if (scanAC())
            C = n;
        if (!scanBD())
            return false;
        D = n;
        return true;
    }
    // Four separate dots need no rescan.
    return true;
}

// Finds the topmost, bottommost, leftmost and rightmost acceptable dots as A, B, C and D, each
// tested with the symbol on its inner side. The first dot to pass ends a scan, and a scan without
// one fails the whole search.
bool CSnowFlakeReader::FindCorners() {
    SfPoint A, B, C, D;
    bool found = false;
    for (int y = m_top; y <= m_bottom && !found; y += 2)
        for (int x = m_left; x <= m_right && !found; x += 2) {
            Pix(x, y) |= kScanned;
            if (IsDot(x, y) && !(Pix(x, y) & 128))
                found = AnalyzeDot(x, y, 1, 128, A);
        }
    if (!found)
        return false;
    found = false;
    for (int y = m_bottom; y >= m_top && !found; y -= 2)
        for (int x = m_left; x <= m_right && !found; x += 2) {
            Pix(x, y) |= kScanned;
            // B uses the same mark as A, so the dot taken as A, and those rejected on the way to
            // it, are skipped here.
            if (IsDot(x, y) && !(Pix(x, y) & 128))
                found = AnalyzeDot(x, y, 0, 128, B);
        }
    if (!found)
        return false;
    // The sideways scans cover only the rows between A and B, widened by this margin and kept
    // inside the image.
    const int margin = m_upper + m_lower;
    int low = std::min(B.y + margin, m_height - 1), high = std::max(A.y - margin, 0);
    if ((low - high) % 2 != 0 && low > high)
        --low;
    found = false;
    for (int x = m_left; x <= m_right && !found; x += 2)
        for (int y = low; y >= high && !found; --y)
            if (IsDot(x, y) && !(Pix(x, y) & 64))
                found = AnalyzeDot(x, y, 3, 64, C);
    if (!found)
        return false;
    found = false;
    for (int x = m_right; x >= m_left && !found; x -= 2)
        for (int y = high; y <= low && !found; ++y)
            if (IsDot(x, y) && !(Pix(x, y) & 64))
                found = AnalyzeDot(x, y, 2, 64, D);
    if (!found)
        return false;
    m_corners[0] = A;
    m_corners[1] = B;
    m_corners[2] = C;
    m_corners[3] = D;
    if (!DiagonalCase())
        return false;
    for (const SfPoint& p : m_corners)
        if (!Inside(p.x, p.y))
            return false;
    return true;
}

// Reads one grid position as 0 or 1. The mode is the radius of the neighbourhood looked at, and 0
// looks at the centre pixel only.
int CSnowFlakeReader::Sample(int px, int py) const {
    const int r = m_mode;
    // Clamping keeps the whole neighbourhood inside the image. The image must measure at least 2r
    // + 1 pixels each way for the limits to be in order.
    px = std::clamp(px, r, m_width - 1 - r);
    py = std::clamp(py, r, m_height - 1 - r);
    uint8_t* work = m_work;
    work[py * m_width + px] |= kSampled;
    if (work[py * m_width + px] & 1)
        return 1;
    if (r == 0)
        return 0;
    // A position off its dot's centre still counts when enough nearby pixels are set: with
    // m_extentMin 8 four are needed, and never less than one.
    const int need = std::max(1, m_extentMin / 2);
    int dots = 0;
    for (int y = -r; y <= r; ++y)
        for (int x = -r; x <= r; ++x) {
            // Leaving out the four corners makes the area rounder; with radius 1 a cross of five
            // pixels remains.
            if (std::abs(x) == r && std::abs(y) == r)
                continue;
            uint8_t& p = work[(py + y) * m_width + px + x];
            p |= kSampled;
            if ((p & 1) && ++dots >= need)
                return 1;
        }
    return 0;
}

// Computes the sampling points from a known density, whose counts include the outer lines through
// the corner dots. Each point is the crossing of a row line and a column line between positions on
// opposite sides, so perspective is followed.
bool CSnowFlakeReader::LayGrid() {
    const Vec A = V(m_corners[0]), B = V(m_corners[1]), C = V(m_corners[2]), D = V(m_corners[3]);
    int w = m_densityW, h = m_densityH;
    if (w < h)
        std::swap(w, h);
    // The larger count goes along the longer of A-C and A-D.
    if (std::hypot(C.x - A.x, C.y - A.y) > std::hypot(D.x - A.x, D.y - A.y))
        std::swap(w, h);
    // This check must come before the position arrays are filled, as they hold kMaxGrid entries
    // each.
    if (w < 3 || h < 3 || w > kMaxGrid || h > kMaxGrid)
        return false;
    Vec top[kMaxGrid], bottom[kMaxGrid], left[kMaxGrid], right[kMaxGrid];
    // Each side is passed with its opposite side running the same way, since their meeting point
    // sets the perspective spacing.
    SidePositions(A, D, C, B, w, top);
    SidePositions(C, B, A, D, w, bottom);
    SidePositions(A, C, D, B, h, left);
    SidePositions(D, B, A, C, h, right);
    m_gridW = w;
    m_gridH = h;
    // Only inner lines become points, so a width of 22 gives 20 columns. They are stored from
    // index 0, in the same layout as MeasureGrid uses.
    for (int r = 1; r < h - 1; ++r)
        for (int c = 1; c < w - 1; ++c) {
            Vec p{};
            if (!Intersect(left[r], right[r], top[c], bottom[c], p))
                p = Lerp(left[r], right[r], static_cast<double>(c) / (w - 1));
            m_points[(r - 1) * kMaxGrid + c - 1] = {static_cast<int>(p.x), static_cast<int>(p.y)};
        }
    return true;
}

namespace {

// Grid lines from a dot-count profile: the middle of each top plateau of a rise that is followed by
// a fall, accepted by their spacing against the running mean (gaps filled at the mean spacing);
// positions as fractions 0..1 of the profile, the two ends being the corner lines. The count found.
int ProfileLines(const int* profile, int n, double* out, int limit) {
    if (n < 3)
        return 0;
    // Counts summed over three neighbours, so that a ragged top is not taken for two rows.
    std::vector<int> smooth(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        smooth[static_cast<size_t>(k)] =
            profile[k] + (k > 0 ? profile[k - 1] : 0) + (k + 1 < n ? profile[k + 1] : 0);
    double peaks[1024];
    int peakCount = 0;
    int plateau = -1;
    // A plateau opens at a rise and closes at the next fall. Smoothed counts 2, 5, 5, 1 at
    // positions 4 to 7 give a peak at 5.5 before scaling. A high start without a rise, or a high
    // end without a fall, gives none.
    for (int k = 1; k < n && peakCount < 1024; ++k) {
        const int here = smooth[static_cast<size_t>(k)], before = smooth[static_cast<size_t>(k - 1)];
        if (here > before)
            plateau = k;
        else if (here < before && plateau >= 0) {
            peaks[peakCount++] = (plateau + k - 1) / 2.0 / (n - 1);
            plateau = -1;
        }
    }
    int count = 0;
    double previous = 0.0, sum = 0.0;
    int spaces = 0;
    auto accept = [&](double at) {
        if (count >= limit)
            return;
        sum += at - previous;
        ++spaces;
        previous = at;
        out[count++] = at;
    };
    // The extra pass at 1.0 stands for the far corner line: it can fill a gap before that line but
    // does not add the line itself.
    for (int i = 0; i <= peakCount && count < limit; ++i) {
        const bool last = i == peakCount;
        const double at = last ? 1.0 : peaks[i];
        const double distance = at - previous;
        // The first peak is accepted at whatever distance it has, and that distance from the start
        // begins the mean spacing.
        if (spaces == 0) {
            if (!last)
                accept(at);
            continue;
        }
        const double mean = sum / spaces;
        // A peak within half a spacing of the last line is a double of it and is dropped.
        if (distance <= mean / 2)
            continue;
        while (at - previous > 1.5 * mean && count < limit)
            accept(previous + mean);
        if (!last && at - previous > mean / 2)
            accept(at);
    }
    return count;
}

} // namespace

// Finds the number and position of the grid lines from the image when no density is given. The
// area between the corners is sampled as n by n points, dot pixels are counted per row and per
// column, and ProfileLines turns both profiles into lines.
bool CSnowFlakeReader::MeasureGrid() {
    const Vec A = V(m_corners[0]), B = V(m_corners[1]), C = V(m_corners[2]), D = V(m_corners[3]);
    // The corner dots are marked first so that they are not counted.
    int box[4];
    for (const SfPoint& p : m_corners)
        Flood(p.x, p.y, 32, box);
    // Half the C-D distance places the samples roughly two pixels apart or closer along that
    // diagonal's extent, and the limits also bound the n by n work.
    const int n = static_cast<int>(std::hypot(C.x - D.x, C.y - D.y)) / 2;
    if (n < 3 || n > 2048)
        return false;
    std::vector<int> rows(static_cast<size_t>(n), 0), columns(static_cast<size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / std::max(1, n - 1);
        // k moves from side A-D down to side C-B and i from side A-C across to D-B, so the
        // profiles follow a tilted symbol.
        const Vec from = Lerp(A, C, t), to = Lerp(D, B, t);
        for (int i = 0; i < n; ++i) {
            const Vec p = Lerp(from, to, static_cast<double>(i) / std::max(1, n - 1));
            const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
            if (!Inside(x, y))
                continue;
            uint8_t& px = Pix(x, y);
            px |= kMeasured;
            if ((px & 1) && !(px & 32)) {
                ++rows[static_cast<size_t>(k)];
                ++columns[static_cast<size_t>(i)];
            }
        }
    }
    double rowAt[kMaxGrid], colAt[kMaxGrid];
    const int hLines = ProfileLines(rows.data(), n, rowAt, kMaxGrid - 2);
    const int wLines = ProfileLines(columns.data(), n, colAt, kMaxGrid - 2);
    if (hLines < 1 || wLines < 1)
        return false;
    // The two corner lines are added so that the grid size means the same as in LayGrid; the limit
    // of kMaxGrid - 2 above leaves room for them.
    m_gridW = wLines + 2;
    m_gridH = hLines + 2;
    for (int r = 0; r < hLines; ++r)
        for (int c = 0; c < wLines; ++c) {
            // Where the line joining the row's side positions meets the column's: the bilinear point.
            const Vec from = Lerp(A, C, rowAt[r]), to = Lerp(D, B, rowAt[r]);
            const Vec p = Lerp(from, to, colAt[c]);
            m_points[r * kMaxGrid + c] = {static_cast<int>(p.x), static_cast<int>(p.y)};
        }
    return true;
}

bool CSnowFlakeReader::BuildGrid() {
    // The density is used only when it is set and no search is asked for; otherwise the grid is
    // measured.
    const bool laid = !m_densitySearch && m_densityW > 0;
    if (!(laid ? LayGrid() : MeasureGrid()))
        return false;
    // At least three inner lines each way are needed, the same limit that Orient applies.
    if (m_gridW < 5 || m_gridH < 5)
        return false;
    for (int r = 0; r < m_gridH - 2; ++r)
        for (int c = 0; c < m_gridW - 2; ++c) {
            const SfPoint& p = m_points[r * kMaxGrid + c];
            m_grid[r * kMaxGrid + c] = static_cast<uint8_t>(Sample(p.x, p.y));
        }
    return true;
}

// Returns which of four turns the symbol has, 1 to 4, or 0 when no pattern fits.
int CSnowFlakeReader::Orient() {
    const int R = m_gridH - 3, Q = m_gridW - 3;
    if (R < 2 || Q < 2)
        return 0;
    // These are the three dots at each inner corner, taken in one round from bottom left over
    // bottom right and top right to top left. Their order fixes the bit numbers that kOrientation
    // is compared with.
    const int points[12][2] = {{R - 1, 0}, {R, 0}, {R, 1},     {R, Q - 1}, {R, Q}, {R - 1, Q},
                               {1, Q},     {0, Q}, {0, Q - 1}, {0, 1},     {0, 0}, {1, 0}};
    int value = 0;
    for (int i = 0; i < 12; ++i)
        value |= m_grid[points[i][0] * kMaxGrid + points[i][1]] << i;
    // Starting at 4 accepts at most three wrong dots among the twelve, and on a tie the earlier
    // orientation stays.
    int best = 0, bestDistance = 4;
    for (int o = 0; o < 4; ++o) {
        int distance = 0;
        // Clearing the lowest set bit each time makes the loop run once per differing dot.
        for (int v = value ^ kOrientation[o]; v; v &= v - 1)
            ++distance;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = o + 1;
        }
    }
    return best;
}

// Reads the data dots in the symbol's own order and returns how many were stored. Orient must have
// set the orientation first, because any value other than 1 to 3 is read as 4.
int CSnowFlakeReader::ExtractBits(uint8_t* bits) {
    const int rows = m_gridH - 2, cols = m_gridW - 2, R = rows - 1, Q = cols - 1;
    const bool square = m_gridW == m_gridH;
    // These are the same twelve positions that Orient reads; they carry no data.
    auto reserved = [&](int r, int c) {
        const bool top = r == 0, bottom = r == R, left = c == 0, right = c == Q;
        if ((top || bottom) && (left || right))
            return true;
        if ((top || bottom) && (c == 1 || c == Q - 1))
            return true;
        return (left || right) && (r == 1 || r == R - 1);
    };
    const int outer = m_orientation == 1 || m_orientation == 3 ? rows : cols;
    const int inner = m_orientation == 1 || m_orientation == 3 ? cols : rows;
    int n = 0;
    for (int i = 0; i < outer; ++i)
        for (int j = 0; j < inner; ++j) {
            int r = 0, c = 0;
            // Reading starts at the top left going right for 1, top right going down for 2, bottom
            // right going left for 3 and bottom left going up for 4.
            switch (m_orientation) {
            case 1:
                r = i, c = j;
                break;
            case 2:
                c = Q - i, r = j;
                break;
            case 3:
                r = R - i, c = Q - j;
                break;
            default:
                c = i, r = R - j;
                break;
            }
            // Square symbols also leave out the diagonal where both reading indices are equal. The
            // last condition keeps n within kBitCount, so further dots are dropped.
            if (reserved(r, c) || (square && i == j) || n >= kBitCount)
                continue;
            bits[n++] = m_grid[r * kMaxGrid + c];
        }
    // The found size is given with the larger count first, whichever way the symbol lies.
    m_foundW = std::max(m_gridW, m_gridH);
    m_foundH = std::min(m_gridW, m_gridH);
    return n;
}
