/*
 * Turns lines, polylines and rectangles into step arrays, where each entry is the offset to the
 * next pixel in an image of the given stride and a 0 closes the list. BresenhamSteps does the
 * stepping for all of them; the functions around it size the buffer, which must hold one entry
 * more than there are steps. Further helpers shorten a step array by merging steps, and bound or
 * reverse chains of direction codes.
 */
#include "imaging/geometry/chain_code.h"

#include <cstdlib>
#include <new>

namespace {

int Major(const _POINTPAIR& l) {
    const int dx = std::abs(l.second.x - l.first.x), dy = std::abs(l.second.y - l.first.y);
    return dx > dy ? dx : dy;
}

int* Alloc(std::unique_ptr<int[]>& out, int n) {
    out.reset(n > 0 ? new (std::nothrow) int[n] : nullptr);
    return out.get();
}

} // namespace

// For dx 5, dy 2 and stride 100, e starts at 1 and the steps are 1, 101, 1, 101, 1, which sum to
// 205 = 5 + 2 * 100. A negative limit means none; a smaller limit cuts the line short without
// changing its slope, as e uses the full extents.
int BresenhamSteps(int limit, int dx, int dy, int* out, int stride) {
    const int adx = std::abs(dx), ady = std::abs(dy);
    const bool xMajor = adx >= ady;
    const int major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
    const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -stride : stride;
    const int straight = xMajor ? sx : sy;
    const int diagonal = straight + (xMajor ? sy : sx);
    // The extra 1 for upward lines settles ties the other way, so a line and its reverse cover the
    // same pixels: (0,0) to (2,1) and back both pass (1,0).
    int e = major - 2 * minor - (dy < 0 ? 1 : 0);
    const int n = (limit >= 0 && limit < major) ? limit : major;
    for (int i = 0; i < n; ++i) {
        if (e < 0) {
            out[i] = diagonal;
            e += 2 * (major - minor);
        } else {
            out[i] = straight;
            e -= 2 * minor;
        }
    }
    out[n] = 0;
    return n;
}

// Grows the array but never shrinks it, so the return value, which leaves out the closing 0, tells
// how many steps are valid.
int BresenhamStepsIntoArray(int limit, int dx, int dy, CZorArray<int>& steps, int stride) {
    const int major = std::abs(dx) > std::abs(dy) ? std::abs(dx) : std::abs(dy);
    const int n = (limit >= 0 && limit < major) ? limit : major;
    // The array must hold the steps and the closing 0.
    if (steps.GetSize() < n + 1 && !steps.SetSize(n + 1, false))
        return 0;
    return BresenhamSteps(limit, dx, dy, steps.GetData(), stride);
}

int LineStepsAlloc(const _POINTPAIR& l, std::unique_ptr<int[]>& out, int stride) {
    const int n = Major(l) + 1;
    if (!Alloc(out, n))
        return 0;
    BresenhamSteps(-1, l.second.x - l.first.x, l.second.y - l.first.y, out.get(), stride);
    return n;
}

int LineStepsLimited(const _POINTPAIR& l, std::unique_ptr<int[]>& out, int stride, int limit) {
    // limit counts steps and n counts entries: a limit of 3 on a line of 5 steps gives 4 entries.
    int n = Major(l) + 1;
    if (limit >= 0 && limit + 1 < n)
        n = limit + 1;
    if (!Alloc(out, n))
        return 0;
    BresenhamSteps(n - 1, l.second.x - l.first.x, l.second.y - l.first.y, out.get(), stride);
    return n;
}

int PolylineSteps(const CPackedPoint* points, int count, std::unique_ptr<int[]>& out, int stride) {
    if (!points || count <= 0)
        return 0;
    // Starts at 1 for the single closing 0. Edges of 3 and 2 steps need 6 entries; the second edge
    // starts at index 3 and overwrites the 0 that ended the first.
    int total = 1;
    for (int i = 0; i + 1 < count; ++i)
        total += Major({points[i], points[i + 1]});
    if (!Alloc(out, total))
        return 0;
    int at = 0;
    for (int i = 0; i + 1 < count; ++i)
        at += BresenhamSteps(-1, points[i + 1].x - points[i].x, points[i + 1].y - points[i].y, out.get() + at,
                             stride);
    // Needed for a lone point, where no edge has written the 0.
    out[at] = 0;
    return total;
}

int LineStepsIntoArray(const _POINTPAIR& l, CZorArray<int>& steps, int stride, int limit, int /*growth*/) {
    int n = Major(l) + 1;
    if (limit >= 0 && limit + 1 < n)
        n = limit + 1;
    if (!steps.SetSize(n, false))
        return 0;
    BresenhamSteps(n - 1, l.second.x - l.first.x, l.second.y - l.first.y, steps.GetData(), stride);
    return n;
}

namespace {
bool Adopt(CZorArray<int>& steps, const std::unique_ptr<int[]>& buffer, int n) {
    if (n <= 0 || !steps.SetSize(n, true))
        return false;
    for (int i = 0; i < n; ++i)
        steps[i] = buffer[i];
    return true;
}
} // namespace

bool SetFromLine(CZorArray<int>& steps, const _POINTPAIR& line, int stride, int limit) {
    std::unique_ptr<int[]> buffer;
    // Adopt takes the buffer by reference, so it sees the filled buffer whichever argument is
    // evaluated first.
    return Adopt(steps, buffer, LineStepsLimited(line, buffer, stride, limit));
}

bool SetFromPolyline(CZorArray<int>& steps, const CPackedPoint* points, int count, int stride) {
    std::unique_ptr<int[]> buffer;
    return Adopt(steps, buffer, PolylineSteps(points, count, buffer, stride));
}

bool SetFromRect(CZorArray<int>& steps, const CIntRect& r, int stride) {
    // The first corner is repeated to close the outline. Corners (0,0) and (3,2) give 10 steps and
    // 11 entries.
    const CPackedPoint outline[5] = {{r.x0, r.y0}, {r.x0, r.y1}, {r.x1, r.y1}, {r.x1, r.y0}, {r.x0, r.y0}};
    return SetFromPolyline(steps, outline, 5, stride);
}

// Merges neighbouring steps down to n entries, closing 0 included, while keeping the total
// displacement. Six entries a, b, c, d, f, 0 reduced to 4 become a+b, c+d, f, 0. Lengthening is
// refused, and n below 2 is accepted only when it equals the source size.
bool ResampleSteps(CZorArray<int>& into, const CZorArray<int>& source, int n) {
    const int c = source.GetSize();
    if (n > c || (n < 2 && n != c))
        return false;
    // Work from a private copy so that resampling in place reads unchanged steps.
    std::unique_ptr<int[]> src(c > 0 ? new (std::nothrow) int[c] : nullptr);
    if (c > 0 && !src)
        return false;
    for (int i = 0; i < c; ++i)
        src[i] = source[i];
    if (!into.SetSize(n, true))
        return n == 0;
    if (n < c && c > 1) {
        // e spreads the merges evenly: a group is written out whenever e is not negative, which
        // happens n - 2 times and leaves the last step and the 0 to follow.
        int e = n - c, sum = src[0], at = 0;
        for (int k = 1; k <= c - 2; ++k) {
            if (e >= 0) {
                if (at < n - 2)
                    into[at++] = sum;
                sum = 0;
                e += n - c;
            } else {
                e += n - 1;
            }
            sum += src[k];
        }
        // The last merged step carries the remaining displacement, then the closing 0.
        if (n >= 2)
            into[at++] = sum;
        while (at < n)
            into[at++] = 0;
    } else {
        for (int i = 0; i < n; ++i)
            into[i] = src[i];
    }
    return true;
}

bool ResampleStepsFraction(CZorArray<int>& into, const CZorArray<int>& source, int fraction) {
    if (fraction > 10000 || fraction < 0)
        return false;
    const int c = source.GetSize();
    if (fraction == 10000) {
        if (&into == &source)
            return true;
        return ResampleSteps(into, source, c);
    }
    // fraction is in ten-thousandths of the entries beyond two: 12 entries at 5000 give 5 + 2 = 7.
    // The 64-bit product avoids overflow on long arrays.
    const int n = c > 2 ? static_cast<int>(static_cast<int64_t>(fraction) * (c - 2) / 10000) + 2 : c;
    return ResampleSteps(into, source, n);
}

// Includes the start pixel, so a chain without codes gives a rectangle of that one pixel; both
// corners are inclusive.
void GetChainBoundingRect(CPackedPoint start, int length, const uint8_t* chain, CIntRect& rect) {
    int x = start.x, y = start.y;
    int x0 = x, x1 = x, y0 = y, y1 = y;
    for (int i = 0; i + 1 < length && chain[i] < kChainEnd; ++i) {
        x += kChainDx[chain[i]];
        y += kChainDy[chain[i]];
        x0 = x < x0 ? x : x0;
        x1 = x > x1 ? x : x1;
        y0 = y < y0 ? y : y0;
        y1 = y > y1 ? y : y1;
    }
    rect = CIntRect(x0, y0, x1, y1);
}

void ReverseDirectionChain(int n, uint8_t* chain) {
    // n counts the terminator, which stays in place, so the last code is at n - 2. Flipping bit 2
    // gives the opposite direction: 0, 1, 2 becomes 6, 5, 4. With an odd number of codes the
    // middle one meets itself, and the saved copies make it flip once.
    for (int i = 0, j = n - 2; i <= j; ++i, --j) {
        const uint8_t a = chain[i], b = chain[j];
        chain[i] = static_cast<uint8_t>(b ^ 4);
        chain[j] = static_cast<uint8_t>(a ^ 4);
    }
}
