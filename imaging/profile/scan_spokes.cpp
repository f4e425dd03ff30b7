/*
 * Builds sets of straight pixel runs for scanning: one line, a fan around a centre, or parallel
 * copies of a template. Each Set call first drops the old set, then allocates the spoke records
 * and fills them with start, end and address steps, which the getters hand out by index. The set
 * owns the step arrays: one per spoke normally, a single common one for parallel spokes. The
 * shared flag tells Clear which case holds, so it and count must match what was built.
 */
#include "imaging/profile/scan_spokes.h"

#include "imaging/geometry/chain_code.h"
#include "imaging/geometry/line_math.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

constexpr int64_t kTurn = 360 * 16384;

// Rounds up for a >= 0 and b > 0: 10 over 4 gives 3.
int64_t CeilDiv(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

} // namespace

void CScanSpokes::Clear() {
    if (spokes) {
        // Parallel spokes point to one step array, which must be freed once; a set of one spoke
        // takes the loop, which comes to the same.
        if (shared && count > 1) {
            delete[] spokes[0].steps;
        } else {
            for (int i = 0; i < count; ++i)
                delete[] spokes[i].steps;
        }
    }
    delete[] spokes;
    spokes = nullptr;
    count = 0;
    shared = false;
}

bool CScanSpokes::MakeSpoke(CSpoke& spoke, int pitch, CPackedPoint start, CPackedPoint end) {
    spoke.startX = start.x;
    spoke.startY = start.y;
    spoke.endX = end.x;
    spoke.endY = end.y;
    std::unique_ptr<int[]> steps;
    // The unique_ptr holds the steps until the spoke takes them over; from then on Clear has to
    // free them.
    spoke.pixelCount = LineStepsAlloc(_POINTPAIR{start, end}, steps, pitch);
    spoke.steps = steps.release();
    return spoke.steps != nullptr;
}

int CScanSpokes::SetSingle(int pitch, CPackedPoint start, CPackedPoint end) {
    Clear();
    spokes = new (std::nothrow) CSpoke[1];
    if (!spokes)
        return -64;
    // The count is set before the steps are made, so a failure there still leaves one spoke, with
    // no pixels, and returns 0.
    count = 1;
    if (!MakeSpoke(spokes[0], pitch, start, end))
        spokes[0].pixelCount = 0; // the spoke stays, empty
    return 0;
}

int CScanSpokes::SetRadial(int pitch, CPackedPoint centre, uint32_t radii, int32_t, int32_t, int32_t,
                           int32_t angleOffset, const CIntRect& window, int rangeCount,
                           const int32_t* rangeStarts, const int32_t* rangeEnds, int32_t angleStep) {
    Clear();
    // Converts hundredths of a degree to Q14 degrees, rounded: 100 gives 16384, 1 gives 164.
    const int64_t e = (int64_t{angleStep} * 16384 + 50) / 100;
    if (e <= 0)
        return -65; // no spoke spacing: nothing sensible to build
    const bool ranged = rangeCount > 0 && rangeStarts && rangeEnds;
    int64_t n = 0;
    // A range whose end lies before its start passes through zero: 350 to 10 degrees spans 20.
    auto span = [&](int r) {
        int64_t t = int64_t{rangeEnds[r]} - rangeStarts[r];
        while (t < 0)
            t += kTurn;
        return t;
    };
    if (!ranged) {
        // Rounding up makes the spacing at most the one asked for: 7 degrees gives 52 spokes,
        // about 6.92 degrees apart.
        n = CeilDiv(kTurn, e);
    } else {
        // A range has a spoke at both ends, hence one more than its intervals; the loop below must
        // build exactly this many to fit the array.
        for (int r = 0; r < rangeCount; ++r)
            n += CeilDiv(span(r), e) + 1;
    }
    if (n <= 0 || n > 0x100000)
        return -64;
    spokes = new (std::nothrow) CSpoke[n];
    if (!spokes)
        return -64;
    // Both radii are signed 16-bit values: 0x00500014 means start 20, end 80.
    const int r1 = static_cast<int16_t>(radii & 0xFFFF), r2 = static_cast<int16_t>(radii >> 16);
    auto build = [&](int64_t theta) {
        // Brings the angle into 0 up to a full turn, also from below zero: -90 degrees becomes
        // 270.
        const int angle = static_cast<int>((theta % kTurn + kTurn) % kTurn);
        const int c = CosQ14(angle), s = SinQ14(angle);
        const CPackedPoint start(centre.x + r1 * c / 16384, centre.y + r1 * s / 16384);
        const CPackedPoint end(centre.x + r2 * c / 16384, centre.y + r2 * s / 16384);
        if (!IsPackedPointInRect(start, window) || !IsPackedPointInRect(end, window))
            return -65;
        if (!MakeSpoke(spokes[count], pitch, start, end))
            return -64;
        // Counted only once complete, so after an early return Clear and the getters see just the
        // finished spokes.
        ++count;
        return 0;
    };
    if (!ranged) {
        for (int64_t j = 0; j < n; ++j) {
            // Each angle is worked out from j rather than added up, so rounding does not build up
            // round the turn.
            const int result = build((int64_t{angleOffset} * n + j * kTurn) / n);
            if (result != 0)
                return result;
        }
    } else {
        for (int r = 0; r < rangeCount; ++r) {
            const int64_t t = span(r);
            const int64_t c = CeilDiv(t, e);
            // An empty range has no intervals but still gets one spoke; k = 1 avoids dividing by
            // zero.
            const int64_t k = c == 0 ? 1 : c;
            for (int64_t j = 0; j <= c; ++j) {
                const int result = build(((int64_t{angleOffset} + rangeStarts[r]) * k + j * t) / k);
                if (result != 0)
                    return result;
            }
        }
    }
    return 0;
}

int EvenPointsOnLine(CPackedPoint from, CPackedPoint to, int requested, CPackedPoint* out) {
    const int dx = to.x - from.x, dy = to.y - from.y;
    // At most one point per pixel step of the longer axis, so no point comes twice.
    const int c = std::min(requested, std::max(std::abs(dx), std::abs(dy)) + 1);
    if (c <= 0)
        return 0;
    const int h = c < 2 ? 1 : c - 1;
    const int ax = std::abs(dx), ay = std::abs(dy);
    const int qx = ax / h, rx = ax % h, qy = ay / h, ry = ay % h;
    const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    // Each axis advances by its quotient and spreads the remainder by an error term. From 0 to 10
    // with 4 points: q = 3, r = 1, error -1, giving 0, 3, 7, 10. With two or more points the last
    // one lands on the end.
    int ex = rx - c / 2, ey = ry - c / 2;
    int x = from.x, y = from.y;
    for (int i = 0; i < c; ++i) {
        out[i] = CPackedPoint(x, y);
        if (ex < 0) {
            x += sx * qx;
            ex += rx;
        } else {
            x += sx * (qx + 1);
            ex += rx - h;
        }
        if (ey < 0) {
            y += sy * qy;
            ey += ry;
        } else {
            y += sy * (qy + 1);
            ey += ry - h;
        }
    }
    return c;
}

int CScanSpokes::SetParallel(int pitch, CPackedPoint origin, CPackedPoint templateEnd, CPackedPoint baseEnd,
                             int spacing) {
    Clear();
    std::unique_ptr<int[]> steps;
    const int pixels = LineStepsAlloc(_POINTPAIR{origin, templateEnd}, steps, pitch);
    if (!steps)
        return -64;
    const int length = std::max(std::abs(baseEnd.x - origin.x), std::abs(baseEnd.y - origin.y));
    // Both ends are always wanted for a spacing from 0 up: over a length of 100, 0 gives 2 spokes,
    // 2500 gives 27 and 10000 gives 101, one on every pixel.
    const int64_t wanted = length + 1 < 2 ? length + 1 : (int64_t{spacing} * (length - 1) + 5000) / 10000 + 2;
    const int requested = static_cast<int>(std::clamp<int64_t>(wanted, 0, length + 1));
    std::unique_ptr<CPackedPoint[]> points(new (std::nothrow) CPackedPoint[std::max(requested, 1)]);
    if (!points)
        return -64;
    const int made = EvenPointsOnLine(origin, baseEnd, requested, points.get());
    if (made == 0)
        return 0; // the template steps go with the unique_ptr
    spokes = new (std::nothrow) CSpoke[made];
    if (!spokes)
        return -64;
    const int offX = templateEnd.x - origin.x, offY = templateEnd.y - origin.y;
    // Released only after the last allocation has succeeded; until then an early return frees the
    // template steps.
    int32_t* sharedSteps = steps.release();
    for (int i = 0; i < made; ++i) {
        CSpoke& s = spokes[i];
        s.startX = points[i].x;
        s.startY = points[i].y;
        s.endX = static_cast<int16_t>(points[i].x + offX);
        s.endY = static_cast<int16_t>(points[i].y + offY);
        s.pixelCount = pixels;
        s.steps = sharedSteps;
    }
    count = made;
    shared = true;
    return 0;
}

// The steps stay owned by the set and are gone after the next Clear or Set call. A bad index
// leaves the outputs untouched.
bool CScanSpokes::GetSpoke(int index, const int32_t*& steps, int& pixelCount) const {
    if (index < 0 || index >= count)
        return false;
    steps = spokes[index].steps;
    pixelCount = spokes[index].pixelCount;
    return true;
}

bool CScanSpokes::GetStart(CPackedPoint& start, int index) const {
    if (index < 0 || index >= count)
        return false;
    start = CPackedPoint(spokes[index].startX, spokes[index].startY);
    return true;
}
