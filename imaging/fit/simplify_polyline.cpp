/*
 * Thins a polyline by splitting each chord at its farthest point until the points between lie
 * close enough. SelectIndices decides on rounded coordinates and yields ascending indices; the
 * kept points are then copied from the unrounded input. The tolerance is in tenths of a coordinate
 * unit. Long stretches get extra points, so neighbours in the result are at most longestRun
 * indices apart.
 */
#include "imaging/fit/simplify_polyline.h"

#include "imaging/shape/straight_shapes.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Appends indices to a caller-sized buffer; each index is selected at most once per chord walk.
struct CSelection {
    int* indices;
    int count = 0;
    void Add(int i) { indices[count++] = i; }
};

// longestRun must be at least 2: half of 1 is 0, and the subdivision loop would never advance.
bool SelectIndices(const CPackedPoint* p, int count, int tolerance, int longestRun, CSelection& out) {
    if (count <= 0 || longestRun < 2)
        return false;
    const int first = 0;
    const int last = count - 1;
    // A closed line sets its repeated end point aside until the end. A chord between equal points
    // has length 0 and would hide all deviations.
    const bool closed = last > first && p[first] == p[last];
    const int end = closed ? last - 1 : last;
    out.Add(first);
    if (end <= first + 1) {
        if (end != first)
            out.Add(end);
        if (closed && last != end)
            out.Add(last);
        return true;
    }
    std::unique_ptr<int[]> stack(new (std::nothrow) int[count]);
    if (!stack)
        return false;
    int depth = 0;
    int e = first, f = end;
    const __int128 tol2 = static_cast<__int128>(tolerance) * tolerance;
    for (;;) {
        const int64_t cx = p[f].x - p[e].x, cy = p[f].y - p[e].y;
        int64_t best = 0;
        int farthest = -1;
        for (int j = e + 1; j < f; ++j) {
            const int64_t v = std::llabs((p[j].x - p[e].x) * cy - (p[j].y - p[e].y) * cx);
            if (farthest < 0 || v > best) {
                best = v;
                farthest = j;
            }
        }
        // 128-bit products: squared cross products of long chords overflow 64 bits.
        const __int128 chord2 = static_cast<__int128>(cx * cx + cy * cy);
        // The distance is best / chord length, compared in squares to avoid dividing. With
        // tolerance 15 and a chord from (0,0) to (10,0), a point at height 1 gives 10000 <= 22500
        // and is dropped; height 2 gives 40000 and splits.
        if (farthest < 0 || best == 0 || 100 * static_cast<__int128>(best) * best <= tol2 * chord2) {
            // A chord of 10 steps with longestRun 4 gains points at 2, 4 and 6; the remaining gap
            // of 4 is allowed.
            while (f - e > longestRun) {
                e += longestRun / 2;
                out.Add(e);
            }
            out.Add(f);
            if (depth == 0)
                break;
            e = f;
            f = stack[--depth];
        } else {
            // The old end waits while the nearer part is handled, so ends come off the stack in
            // ascending order.
            stack[depth++] = f;
            f = farthest;
        }
    }
    if (closed)
        out.Add(last);
    return true;
}

} // namespace

bool SimplifyPolyline(const CShapePoint* input, int count, int tolerance, CZorArray<CShapePoint>& output,
                      int longestRun) {
    if (!input || count <= 0)
        return false;
    std::unique_ptr<CPackedPoint[]> rounded(new (std::nothrow) CPackedPoint[count]);
    // Subdivision adds at most one index per longestRun / 2 steps: 2 * count bounds the selection.
    std::unique_ptr<int[]> indices(new (std::nothrow) int[2 * static_cast<size_t>(count) + 2]);
    if (!rounded || !indices)
        return false;
    for (int i = 0; i < count; ++i)
        rounded[i] = input[i].ToPacked();
    CSelection selection{indices.get()};
    if (!SelectIndices(rounded.get(), count, tolerance, longestRun, selection))
        return false;
    if (!output.SetSize(selection.count, true))
        return false;
    for (int i = 0; i < selection.count; ++i)
        output[i] = input[selection.indices[i]];
    return true;
}

// The selection is complete before output is allocated, so input and output may be the same
// object.
bool SimplifyPolyline(const CShapeOPPpointsPL& input, int tolerance, CShapeOPPpointsPL& output,
                      int longestRun) {
    CZorArray<CShapePoint> selected;
    if (!SimplifyPolyline(input.points.get(), input.count, tolerance, selected, longestRun))
        return false;
    if (!output.AllocatePoints(selected.GetSize()))
        return false;
    for (int i = 0; i < selected.GetSize(); ++i)
        output.points[i] = selected[i];
    output.UpdateBoundingBox();
    return true;
}
