// Overlay marks of segment, line and path profiles, and the shape entry of the segment part.

#include "imaging/draw/image_draw.h"
#include "imaging/profile/smooth_line.h"
#include "imaging/profile/width_mark.h"
#include "imaging/shape/straight_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

int Round(float v) {
    return static_cast<int>(v + 0.5f);
}

} // namespace

// (ux, uy) must be a unit vector along the line; the bar runs at right angles to it through (x,
// y). Width 5 gives h = 2, so direction (1, 0) puts the ends at y + 2 and y - 2, the outermost
// points that a sampler of that width averages.
void DrawWidthBar(CImageDraw& draw, float x, float y, float ux, float uy, int width) {
    const float h = (width - 1) * 0.5f;
    const uint8_t red = GetDrawColors().Red.load();
    const int ax = Round(x - uy * h), ay = Round(y + ux * h);
    const int bx = Round(x + uy * h), by = Round(y - ux * h);
    draw.DrawLine(ax, ay, bx, by, 0, red);
    // Each end gets a cap along the line, five pixels to either side of the already rounded end,
    // so the caps meet the bar exactly.
    for (const auto& [ex, ey] : {std::pair{ax, ay}, std::pair{bx, by}})
        draw.DrawLine(Round(ex - 5 * ux), Round(ey - 5 * uy), Round(ex + 5 * ux), Round(ey + 5 * uy), 0, red);
}

bool ISmoothLine::SampleSegmentPart(const CShapeOPPpointsLS& segment, const CSampleImage& image, int width,
                                    float from, float to) {
    return SampleSegmentPart(segment.point1, segment.point2, image, width, from, to);
}

void CSmoothLine::DrawWidthMarkOnSegment(const CShapePoint& p0, const CShapePoint& p1,
                                         CImageDraw& draw) const {
    // The width is the one stored by the last sampling call; a profile one pixel wide has no
    // extent across to show.
    if (width < 2)
        return;
    const float dx = p1.x - p0.x, dy = p1.y - p0.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    // Coinciding points have no direction, and the division below needs a length above zero.
    if (length < 0.000001f)
        return;
    DrawWidthBar(draw, p0.x, p0.y, dx / length, dy / length, width);
}

void CSmoothLine::DrawWidthMarkOnSegment(const CShapeOPPpointsLS& segment, CImageDraw& draw) const {
    DrawWidthMarkOnSegment(segment.point1, segment.point2, draw);
}

void CSmoothLine::DrawWidthMarkOnLine(const CLine& line, CImageDraw& draw) const {
    DrawWidthMarkOnSegment(CShapePoint(line.first), CShapePoint(line.second), draw);
}

// The first segment alone carries the mark, so a path needs at least two points.
void CSmoothLine::DrawWidthMarkOnPath(const CShapeOPPpointsPL& path, CImageDraw& draw) const {
    if (path.count < 2 || !path.points)
        return;
    DrawWidthMarkOnSegment(path.points[0], path.points[1], draw);
}

void CSmoothLine::MarkStrongSamples(int threshold, CImageDraw& draw, const CZorArray<int16_t>& values) const {
    const int n = GetSampleCount();
    // Values are matched to samples by index, so a shorter array marks nothing at all.
    if (n == 0 || values.GetSize() < n)
        return;
    const uint8_t strong = GetDrawColors().White.load(), weak = GetDrawColors().DrawBlack.load();
    for (int i = 0; i < n; ++i) {
        // The comparison is strict: a magnitude equal to the threshold counts as weak.
        CPackedPoint p;
        if (GetSamplePoint(i, p))
            draw.SetPixelPacked(p, std::abs(values[i]) > threshold ? strong : weak);
    }
}

void CSmoothLine::MarkSamplesByLevel(int level, CImageDraw& draw) const {
    // A colour profile holds three bytes a sample: only as many samples as values are marked.
    const int n = std::min(GetSampleCount(), GetSize());
    const uint8_t below = GetDrawColors().White.load(), above = GetDrawColors().DrawBlack.load();
    for (int i = 0; i < n; ++i) {
        CPackedPoint p;
        // A value equal to level takes the second colour.
        if (GetSamplePoint(i, p))
            draw.SetPixelPacked(p, (*this)[i] < level ? below : above);
    }
}
